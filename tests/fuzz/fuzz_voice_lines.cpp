// Voice datagrams on UDP 7770 into a telephone with both lines up: line 1 and line 2 each in a
// call reached through the protocol (two far ends called, the user answered both; line 1 waits
// on hold), or both lines in a conference. The receive path runs as in such calls: matching
// each datagram to its line by the sender's address and port, each line's own decoder, the
// interleaving of two voices in one play stream, the jitter pause, the play queue.
//
// Input: one byte, the lines' set-up (% 2): 0 line 1 held and line 2 talking, 1 both lines in
// conference. Then a sequence of steps, each one byte `op` and its operands:
//   op % 8 = 0..3  a datagram (16-bit length modulo 2200, then the bytes) from the source
//                  (op / 8) % 4: 0 the first far end (line 1) at 7770, 1 the second (line 2) at
//                  7770, 2 the second at another port (16 bits), 3 an address that is no line's
//   4              the sound card's clock moves 0..315 ms (one byte)
//   5              the jitter timer fires (if it runs)
//   6              the user selects line (op / 8) % 2 + 1 (holding the other, as the radio
//                  buttons do) or, when (op / 16) % 2, toggles HOLD on the current line
//   7              the jitter setting changes (one byte picks auto, 100, 250, 500 or 1000 ms)
// After the input the clock runs, the microphone off, until the play queue is empty.
#include "FuzzSupport.h"
#include "PhoneRig.h"
#include "audio/JitterControl.h"
#include "audio/VoiceReceiver.h"
#include "call/ControlIds.h"
#include "call/HoldTalk.h"
#include "peer/PeerMessage.h"

namespace {

using namespace hvn;
using namespace hvn::fuzz;

PhoneRig* g = nullptr;
int g_call[3] = {-1, -1, -1};

bool Up(int line) {
    const LineRecord& r = g->dlg->line(line);
    return (r.state & 0xf) >= kStateTalking && r.connection;
}

// Line 1 with the first far end, line 2 with the second, both answered by the user.
void EnsureCalls() {
    if (g_call[1] >= 0 && g_call[2] >= 0 && Up(1) && Up(2)) return;
    g->Reset();
    g_call[1] = g->IncomingCall(0);
    Check(g_call[1] >= 0, "no call on line 1");
    g_call[2] = g->ConnectIn(1);
    Check(g_call[2] >= 0, "the second caller was not accepted");
    g->net.SendIn(g_call[2], BuildCallerId(QStringLiteral("Cy"), QStringLiteral("cy@example.org")));
    g->Pump();
    Check(g->dlg->line(2).state == kStateCalling && g->calls->Prompt(2), "line 2 did not ring");
    g->calls->AnswerPhone(2);
    g->Pump();
    Check(Up(1) && Up(2), "both lines are not up");
}

// The lines as the set-up byte asks: line 2 current and line 1 held, or both in conference
// (taken off hold, as the conference's start does).
void SetUp(int mode) {
    if (g->dlg->currentLine() != 2) g->calls->SelectLine(2);
    if (mode == 0) {
        if (!(g->dlg->line(1).state & kHeldHere)) {
            g->dlg->setCurrentLine(1);
            g->calls->holdTalk().OnHold(true);
            g->dlg->setCurrentLine(2);
        }
        if (g->dlg->line(2).state & kHeldHere) g->calls->holdTalk().OnHold(true);
        for (int n : {1, 2})
            if ((g->dlg->line(n).state & 0xf) == kStateConference)
                g->dlg->line(n).state = (g->dlg->line(n).state & ~0xf) | kStateTalking;
        return;
    }
    for (int n : {1, 2}) {
        if (g->dlg->line(n).state & kHeldHere) {
            g->dlg->setCurrentLine(n);
            g->calls->holdTalk().OnHold(true);
        }
    }
    g->dlg->setCurrentLine(2);
    for (int n : {1, 2}) g->dlg->line(n).state = kStateConference;
    g->engine->MicOn(1);
    g->engine->SpeakerOn(1);
    g->Pump();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g = new PhoneRig;  // lives as long as the process
    EnsureCalls();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both calls afresh for every input: what the lines went through before (holds, a
    // conference, a line switched) is no part of this one.
    g_call[1] = g_call[2] = -1;
    EnsureCalls();
    Input in(data, size);
    const int mode = in.U8() % 2;
    SetUp(mode);
    const QHostAddress first = PhoneRig::Peer(0), second = PhoneRig::Peer(1);
    const QHostAddress stranger(QStringLiteral("127.0.0.99"));
    auto datagram = [](const QHostAddress& from, quint16 port, const QByteArray& bytes) {
        g->net.DatagramIn(from, port, PhoneRig::kPhone, kPeerPort, bytes);
    };
    while (in.More()) {
        const std::uint8_t op = in.U8();
        switch (op % 8) {
            case 0:
            case 1:
            case 2:
            case 3: {
                const int source = (op / 8) % 4;
                if (source == 0) {
                    datagram(first, kPeerPort, in.Piece(2200));
                } else if (source == 1) {
                    datagram(second, kPeerPort, in.Piece(2200));
                } else if (source == 2) {
                    const quint16 port = in.U16();
                    datagram(second, port, in.Piece(2200));
                } else {
                    datagram(stranger, kPeerPort, in.Piece(2200));
                }
                g->Pump();
                break;
            }
            case 4:
                g->Advance((in.U8() % 64) * 5);
                break;
            case 5:
                g->timers->Fire(ids::kTimerJitter);
                g->Pump();
                break;
            case 6:
                if ((op / 16) % 2)
                    g->calls->holdTalk().OnHold(true);
                else
                    g->calls->SelectLine((op / 8) % 2 + 1);
                g->Pump();
                break;
            case 7: {
                static const int kJitter[] = {JitterControl::kCmdAuto, JitterControl::kCmd100,
                                              JitterControl::kCmd250, JitterControl::kCmd500,
                                              JitterControl::kCmd1000};
                g->dlg->OnCommand(kJitter[in.U8() % 5]);
                break;
            }
        }
        const int queue = g->engine->context().playQueue;
        Check(queue >= 0 && queue <= VoiceReceiver::kMaxPlayQueue, "play queue out of bounds");
    }
    // Datagrams never end a call, on either line.
    Check(Up(1) && Up(2), "voice datagrams ended a call");
    // The play queue drains (the microphone off meanwhile: its silence tests nothing here).
    g->engine->SpeakerOn(g->dlg->currentLine());
    g->engine->MicOff(0);
    g->dlg->OnCommand(JitterControl::kCmd500);
    for (int i = 0; i < 240; ++i) {
        g->timers->Fire(ids::kTimerJitter);
        if (g->engine->context().playQueue == 0 && g->net.Idle()) break;
        g->Advance(500);
    }
    Check(g->engine->context().playQueue == 0, "the play queue does not drain");
    g->engine->MicOn(g->dlg->currentLine());
    g->net.TakeDatagramsOut();
    for (int n : {1, 2}) g->net.TakeOut(g_call[n]);
    return 0;
}
