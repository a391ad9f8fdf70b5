// Voice datagrams on UDP 7770 into a telephone in a call, from the point where they enter: the
// voice socket's read notification. Line 1 is in a call reached through the protocol (the peer
// connected, said who it is, the user answered), so the receive path runs as in a real call:
// matching by the sender's address, the port probe, the sequence number, decode, the jitter
// pause and the play queue, with the sound card's clock moving under it.
//
// Input: a sequence of steps, each one byte `op` and its operands:
//   op % 8 = 0..3  a datagram (16-bit length modulo 2200, then the bytes) from the source
//                  (op / 8) % 4: 0 the peer at port 7770, 1 the peer at another port (16 bits),
//                  2 an address that is no line's, 3 the peer, the datagram repeated 1..64 times
//   4              the sound card's clock moves 0..315 ms (one byte)
//   5              the jitter timer fires (if it runs)
//   6              the user toggles (op / 8) % 3: 0 hands-free, 1 "Force Half Duplex", 2 TALK
//   7              the jitter setting changes (one byte picks auto, 100, 250, 500 or 1000 ms)
// After the input the jitter pause ends and the clock runs until the play queue is empty.
#include "FuzzSupport.h"
#include "PhoneRig.h"
#include "audio/JitterControl.h"
#include "audio/VoiceReceiver.h"
#include "call/ControlIds.h"

namespace {

using namespace hvn;
using namespace hvn::fuzz;

PhoneRig* g = nullptr;
int g_callId = -1;

void EnsureCall() {
    const LineRecord& r = g->dlg->line(1);
    if (g_callId >= 0 && r.state == kStateTalking && r.connection) return;
    g->Reset();
    g_callId = g->IncomingCall(0);
    Check(g_callId >= 0, "no call on line 1");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g = new PhoneRig;  // lives as long as the process
    EnsureCall();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    EnsureCall();
    const QHostAddress peer = PhoneRig::Peer(0);
    const QHostAddress stranger(QStringLiteral("127.0.0.99"));
    auto datagram = [](const QHostAddress& from, quint16 port, const QByteArray& bytes) {
        g->net.DatagramIn(from, port, PhoneRig::kPhone, kPeerPort, bytes);
    };
    Input in(data, size);
    int toggles[3] = {0, 0, 0};
    static const int kToggle[] = {ids::kCmdHandsFree, ids::kCmdForceHalfDuplex};
    while (in.More()) {
        const std::uint8_t op = in.U8();
        switch (op % 8) {
            case 0:
            case 1:
            case 2:
            case 3: {
                const int source = (op / 8) % 4;
                if (source == 0) {
                    datagram(peer, kPeerPort, in.Piece(2200));
                } else if (source == 1) {
                    const quint16 port = in.U16();
                    datagram(peer, port, in.Piece(2200));
                } else if (source == 2) {
                    datagram(stranger, kPeerPort, in.Piece(2200));
                } else {
                    const int times = in.U8() % 64 + 1;
                    const QByteArray bytes = in.Piece(2200);
                    for (int i = 0; i < times; ++i) datagram(peer, kPeerPort, bytes);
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
            case 6: {
                const int which = (op / 8) % 3;
                ++toggles[which];
                if (which < 2)
                    g->dlg->OnCommand(kToggle[which]);
                else
                    g->dlg->talkHeld() = !g->dlg->talkHeld();  // as the TALK button holds it
                g->Pump();
                break;
            }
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
    // Datagrams never end a call.
    const LineRecord& r = g->dlg->line(1);
    Check(r.state == kStateTalking && r.connection, "voice datagrams ended the call");
    // Back to where the next input starts: hands-free, duplex and TALK as before, the jitter pause
    // over, the play queue drained (every buffer handed to the card comes back).
    for (int which : {0, 1})
        if (toggles[which] % 2) g->dlg->OnCommand(kToggle[which]);
    g->dlg->talkHeld() = 0;
    // A half-duplex spell may have left the speaker closed (turning "Force Half Duplex" off does
    // not open it again): microphone and speaker on, as the answer left them.
    g->engine->SpeakerOn(1);
    // Datagrams still waiting are read as the clock runs, and may start a spurt (and its pause)
    // of their own. The microphone is off meanwhile: capturing, cancelling the echo of and
    // encoding the silence of the drain took half of each input's time and tests nothing.
    g->engine->MicOff(1);
    g->dlg->OnCommand(JitterControl::kCmd500);
    for (int i = 0; i < 240; ++i) {
        g->timers->Fire(ids::kTimerJitter);
        if (g->engine->context().playQueue == 0 && g->net.Idle()) break;
        g->Advance(500);
    }
    Check(g->engine->context().playQueue == 0, "the play queue does not drain");
    g->engine->MicOn(1);
    g->net.TakeDatagramsOut();
    g->net.TakeOut(g_callId);
    return 0;
}
