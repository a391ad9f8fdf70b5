// Opus voice datagrams into a telephone in a call that agreed on Opus, from where they enter: the
// voice socket's read notification. Line 1 is in a call reached through the protocol (the peer's
// caller ID offered Opus, the user answered), so the wideband path runs as in a real call: the
// sequence order, the packets kept encoded, decode, Opus's FEC and concealment for what is
// missing, the burst limit, the jitter pause, the 20 ms buffers at 48000 samples/s, with the
// sound card's clock moving under it.
//
// Input: a sequence of steps, each one byte `op` and its operands:
//   op % 8 = 0  a datagram as it comes (16-bit length modulo 1200, then the bytes)
//            1  a real Opus frame (one byte picks a tone's pitch and level, or silence for DTX)
//               made by an encoder here, then changed as a peer gone wrong would: one byte
//               (op / 8) % 4: 0 as it is, 1 cut to n bytes, 2 one byte replaced, 3 its TOC byte
//               replaced; sent with the next sequence number plus a signed step (one byte)
//            2  a GSM payload of 1..3 blocks of input bytes (a peer that falls back)
//            3  the sequence number set (16 bits); 0 ends a spurt
//            4  the sound card's clock moves 0..315 ms (one byte)
//            5  one byte picks: the playout's timer fires, the jitter pause's, or the call
//               tick's step that tells the Opus encoder the loss the playout saw
//            6  the same datagram again, 1..16 times (the last one sent)
//            7  the jitter setting changes (one byte picks auto, adaptive, 100 or 250 ms)
// Built with HVN_FUZZ_DEVICE_RATE=44100 (fuzz_opus_receive_44k), the sound card gives only that
// rate: Opus runs at 48000 and what it decodes or conceals is resampled to the card's rate.
// After the input the spurt ends, the clock runs until the play queue is empty, and the line
// still speaks Opus: nothing a peer sends changes what was agreed, or ends the call.
#include "FuzzSupport.h"
#include "PhoneRig.h"
#include "audio/JitterControl.h"
#include "audio/OpusVoice.h"
#include "audio/VoiceCodec.h"
#include "audio/VoiceReceiver.h"
#include "call/ControlIds.h"
#include "peer/PeerMessage.h"

#include <chrono>
#include <cmath>

namespace {

using namespace hvn;
using namespace hvn::fuzz;

#ifdef HVN_FUZZ_DEVICE_RATE
constexpr int kDeviceRate = HVN_FUZZ_DEVICE_RATE;
#else
constexpr int kDeviceRate = 48000;
#endif

PhoneRig* g = nullptr;
int g_callId = -1;
std::unique_ptr<IVoiceEncoder> g_encoder;

bool InOpusCall() {
    const LineRecord& r = g->dlg->line(1);
    return g_callId >= 0 && r.state == kStateTalking && r.connection &&
           g->engine->opus().Kind(1) == VoiceCodecKind::kOpus;
}

void EnsureCall() {
    if (InOpusCall()) return;
    g->Reset();
    g_callId = g->ConnectIn(0);
    Check(g_callId >= 0, "the telephone refused the connection");
    g->net.SendIn(g_callId,
                  BuildCallerId(QStringLiteral("Bob"), QStringLiteral("bob@example.org"),
                                kProgramVersion, {QString::fromLatin1(OpusVoice::kOfferFeature)}));
    g->Pump();
    Check(g->dlg->line(1).state == kStateCalling && g->calls->Prompt(1), "no ringing");
    g->calls->AnswerPhone(1);
    g->Pump();
    Check(InOpusCall(), "the call did not settle on Opus");
    Check(g->engine->context().voiceRate == kDeviceRate, "the devices are not at their rate");
}

// One 20 ms frame of a tone (`pick` chooses its pitch and level; 0 silence).
QByteArray OpusFrame(std::uint8_t pick) {
    static double phase = 0;
    std::vector<int16_t> pcm(960, 0);
    if (pick != 0) {
        const double hz = 100.0 + (pick % 32) * 150.0;
        const double level = 500.0 * (1 + pick / 32);
        for (int16_t& s : pcm) {
            s = static_cast<int16_t>(level * std::sin(phase));
            phase += 2 * M_PI * hz / 48000;
        }
    }
    std::uint8_t out[kOpusMaxPacket];
    const int n = g_encoder->Encode(pcm.data(), 960, out, sizeof out);
    return n > 0 ? QByteArray(reinterpret_cast<const char*>(out), n) : QByteArray();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g = new PhoneRig;  // lives as long as the process
    // The playout's pauses and waits follow the sound card's clock that the input moves.
    g->engine->opus().playout().SetClock([] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(g->clock->Now()).count();
    });
    // The rates the sound card takes (the first that opens is used).
    g->engine->opus().wideRates = {kDeviceRate};
    g_encoder = CreateOpusEncoder(OpusSettings{});
    Check(g_encoder != nullptr, "no Opus encoder");
    EnsureCall();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    EnsureCall();
    const QHostAddress peer = PhoneRig::Peer(0);
    quint16 seq = 1;
    QByteArray last;
    auto send = [&](const QByteArray& payload) {
        QByteArray d;
        d.append(static_cast<char>(seq & 0xFF));
        d.append(static_cast<char>(seq >> 8));
        d.append(payload);
        last = d;
        g->net.DatagramIn(peer, kPeerPort, PhoneRig::kPhone, kPeerPort, d);
        g->Pump();
    };
    Input in(data, size);
    while (in.More()) {
        const std::uint8_t op = in.U8();
        switch (op % 8) {
            case 0: {
                last = in.Piece(1200);
                g->net.DatagramIn(peer, kPeerPort, PhoneRig::kPhone, kPeerPort, last);
                g->Pump();
                break;
            }
            case 1: {
                QByteArray p = OpusFrame(in.U8());
                const std::uint8_t a = in.U8(), b = in.U8();
                switch ((op / 8) % 4) {
                    case 1:
                        p.truncate(a % (p.size() + 1));
                        break;
                    case 2:
                        if (!p.isEmpty()) p[a % p.size()] = static_cast<char>(b);
                        break;
                    case 3:
                        if (!p.isEmpty()) p[0] = static_cast<char>(a);
                        break;
                    default:
                        break;
                }
                seq = static_cast<quint16>(seq + 1 + static_cast<std::int8_t>(in.U8()) / 16);
                send(p);
                break;
            }
            case 2: {
                const int blocks = in.U8() % 3 + 1;
                QByteArray p = in.Bytes(static_cast<std::size_t>(blocks) * 65);
                p.resize(blocks * 65, '\0');
                ++seq;
                send(p);
                break;
            }
            case 3:
                seq = in.U16();
                break;
            case 4:
                g->Advance((in.U8() % 64) * 5);
                break;
            case 5: {
                // The voice path's own timers; the call tick's share of it (the loss each Opus
                // encoder is told) directly, as call control's other checks of a silent far
                // end are not what this target is about.
                const int which = in.U8() % 3;
                if (which == 0) g->timers->Fire(WidebandPlayout::kTimerPlayout);
                if (which == 1) g->timers->Fire(ids::kTimerJitter);
                if (which == 2) g->engine->opus().CallTick();
                g->Pump();
                break;
            }
            case 6: {
                const int times = in.U8() % 16 + 1;
                for (int i = 0; i < times && !last.isEmpty(); ++i)
                    g->net.DatagramIn(peer, kPeerPort, PhoneRig::kPhone, kPeerPort, last);
                g->Pump();
                break;
            }
            case 7: {
                static const int kJitter[] = {JitterControl::kCmdAuto, JitterControl::kCmdAdaptive,
                                              JitterControl::kCmd100, JitterControl::kCmd250};
                g->dlg->OnCommand(kJitter[in.U8() % 4]);
                break;
            }
        }
        const int queue = g->engine->context().playQueue;
        Check(queue >= 0 && queue <= VoiceReceiver::kMaxPlayQueue, "play queue out of bounds");
    }
    // Nothing a peer sends ends the call or changes the codec agreed on.
    Check(InOpusCall(), "Opus voice datagrams ended the call or its agreement");
    // The spurt ends, the card plays out what it holds.
    seq = 0;
    send(OpusFrame(0));
    g->engine->MicOff(1);
    g->dlg->OnCommand(JitterControl::kCmd100);
    for (int i = 0; i < 240; ++i) {
        g->timers->Fire(WidebandPlayout::kTimerPlayout);
        g->timers->Fire(ids::kTimerJitter);
        if (g->engine->context().playQueue == 0 && g->net.Idle()) break;
        g->Advance(100);
    }
    Check(g->engine->context().playQueue == 0, "the play queue does not drain");
    g->engine->MicOn(1);
    g->net.TakeDatagramsOut();
    g->net.TakeOut(g_callId);
    return 0;
}
