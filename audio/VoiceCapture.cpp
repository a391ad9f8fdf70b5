/*
 * Switches the microphone on and off and turns each filled capture buffer into voice datagrams for
 * the lines that take voice. MicOn opens the device, queues a fresh set of buffers and starts it;
 * from then on every buffer handed back enters OnMMData, which cleans and measures it, updates the
 * hang-over counter and, in tuning mode 0, passes it to Transmit before queueing it again.
 * Transmit relies on that counter already being updated, since it decides both whether to send and
 * which sequence number goes out. MicOff moves the buffers to a retired list, where each stays
 * until the device returns it.
 */
#include "audio/VoiceCapture.h"

#include "audio/VoiceTiming.h"
#include "platform/AsyncSocket.h"

#include <QHostAddress>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace hvn {

namespace {

// Tuning mode 1: input above this peak lowers the gain by 25 x peak - 4750 (25 at 191, 1625 at
// 255).
constexpr int kGainPeak = 190;

// Gives the loudest sample on one scale for both formats, so the hands-free level and the tuning
// thresholds need no second set of values. An 8-bit buffer yields its highest byte, about 128 in
// silence. A 16-bit peak of 12800 becomes 128 + 50 = 178; a sample of -32768 would give 128 + 128,
// so the cap holds it at 255. An empty buffer counts as 0.
int Peak(const WaveBuffer* b, bool wide) {
    if (!b->data || b->bufferLength == 0) return 0;
    if (!wide) return *std::max_element(b->data, b->data + b->bufferLength);
    // 16-bit samples, measured on the 8-bit scale the level and the gauge use.
    const int16_t* s = reinterpret_cast<const int16_t*>(b->data);
    int peak = 0;
    // Widened to int before abs, because the magnitude of -32768 does not fit in 16 bits.
    for (uint32_t i = 0; i < b->bufferLength / 2; ++i) peak = std::max(peak, std::abs(int{s[i]}));
    return 128 + std::min(127, peak / 256);
}

}  // namespace

VoiceCapture::VoiceCapture(AudioContext& ctx) : ctx_(ctx) {}

VoiceCapture::~VoiceCapture() = default;

bool VoiceCapture::IsCurrent(WaveBuffer* b) const {
    for (const auto& p : buffers_)
        if (p.get() == b) return true;
    return false;
}

// Moving the pointers out leaves the slots null, so IsCurrent stops matching these buffers at once
// while their memory stays alive for the device to hand back.
void VoiceCapture::RetireBuffers() {
    for (auto& p : buffers_)
        if (p) retired_.push_back(std::move(p));
}

void VoiceCapture::MicOn(int) {
    if (ctx_.muted || ctx_.micOn) return;
    CWaveIn& in = *ctx_.wavein;
    int r = in.Open(this, kCallbackWindow);
    ctx_.Log("MICON", QStringLiteral("wavein.Open returned %1").arg(r));
    if (r != kAudioOk) return;
    lostLogged_ = false;
    // All three buffers are queued before Start, so the device has somewhere to record from its
    // first sample. Their size is read from the context here, so a new bufferSize takes effect at
    // the next MicOn.
    for (auto& p : buffers_) {
        p = std::make_unique<WaveBuffer>();
        if (p->Init(static_cast<size_t>(ctx_.bufferSize)) != kAudioOk) {
            // No memory for a buffer: capture does not start, the mic stays off.
            in.Close(3);
            RetireBuffers();
            return;
        }
        in.PrepareHeader(p.get());
        in.AddBuffer(p.get());
    }
    r = in.Start();
    if (ctx_.Debugging()) {
        DebugLog("MICON", QStringLiteral("wavein.Start returned %1").arg(r));
        ctx_.host.SetStatus(QStringLiteral("Mic On"));
    }
    if (r != kAudioOk) {
        // A stream left open here would refuse every later MicOn (the handle is held).
        in.Close(3);
        RetireBuffers();
        return;
    }
    ctx_.diag->ShowMicState(true);
    // Set only once the device really runs; every earlier return leaves it false, so a later MicOn
    // can try again.
    ctx_.micOn = true;
}

void VoiceCapture::MicOff(int) {
    if (!ctx_.micOn) return;
    CWaveIn& in = *ctx_.wavein;
    int r = in.Stop();
    ctx_.Log("MICOFF", QStringLiteral("wavein.Stop returned %1").arg(r));
    r = in.Close(3);
    ctx_.Log("MICOFF", QStringLiteral("wavein.Close returned %1").arg(r));
    // The pointers are still needed here, so the headers are unprepared before RetireBuffers
    // empties the slots.
    for (auto& p : buffers_)
        if (p) in.UnprepareHeader(p.get());
    // The reset hands them back later; their blocks are freed when they arrive.
    RetireBuffers();
    if (ctx_.Debugging()) ctx_.host.SetStatus(QStringLiteral("Mic Off"));
    TxLightsOff();
    ctx_.diag->ShowMicState(false);
    ctx_.diag->SetLocalLevel(0);
    ctx_.micOn = false;
}

void VoiceCapture::TxLightsOff() {
    ctx_.host.SetTxLight(1, false);
    ctx_.host.SetTxLight(2, false);
}

void VoiceCapture::OnMMData(WaveBuffer* b) {
    // Decided once, up front: a current buffer may be cleaned, sent and queued again, a retired
    // one is only measured and then freed.
    const bool current = IsCurrent(b);
    auto retired =
        std::find_if(retired_.begin(), retired_.end(), [b](const auto& p) { return p.get() == b; });
    if (!current && retired == retired_.end()) return;  // not one of ours

    CWaveIn& in = *ctx_.wavein;
    PhoneSettings& s = ctx_.settings();
    ctx_.Detail("ONMMDATA", QStringLiteral("WaveIn Buffer Done"));
    in.UnprepareHeader(b);

    // Runs before the peak is taken, so the gate, the level display and the encoder all work on
    // the cleaned voice.
    if (onCaptured && current && b->data) onCaptured(b->data, static_cast<int>(b->bufferLength));
    const int peak = Peak(b, ctx_.voiceRate != 8000);
    ctx_.diag->SetLocalLevel(peak);

    const bool handsFree = ctx_.host.HandsFree();
    const bool talkHeld = ctx_.host.TalkHeld();
    // With a reload of 5, a loud buffer sets the counter to 5 and the next four quiet ones take it
    // to 4, 3, 2 and 1, all still sent. The fifth brings it to 0 and is held back unless talk is
    // held, and the lights go out on the sixth. Without hands-free every buffer reloads the
    // counter, so it never runs down.
    if (handsFree && peak < s.handsFreeLevel) {
        if (ctx_.hangOver > 0)
            --ctx_.hangOver;
        else if (!talkHeld)
            TxLightsOff();
    } else {
        ctx_.hangOver = hangOverReload;
    }

    switch (ctx_.tuningMode) {
        case 0:
            // A buffer handed back after MicOff is measured but never sent.
            if (current && b->data) Transmit(b->data, static_cast<int>(b->bufferLength));
            break;
        case 1:
            if (peak > kGainPeak) {
                const int reduction = 25 * peak - 4750;
                // The gain stops at 0: at a peak of 255 the reduction is 1625, which would take a
                // gain of 1000 below zero.
                s.micGain = std::max(0, s.micGain - reduction);
                const unsigned gain = static_cast<unsigned>(s.micGain);
                if (onGainTuned) onGainTuned(gain);
                in.SetMicVolume(gain);
                ctx_.diag->SetMicSlider(gain);
                ctx_.Log("ONMMDATA", QStringLiteral("reducing gain by %1").arg(reduction));
            }
            break;
        case 4:
            // A running average in which each new buffer weighs half: a level of 140 and a peak of
            // 150 give 145.
            ctx_.noiseLevel = (ctx_.noiseLevel + peak) / 2;
            break;
        case 5:
            if (peak >= s.handsFreeLevel) {
                s.forceHalfDuplex = false;
                if (onEchoHeard) onEchoHeard();
            }
            break;
        default:
            break;
    }

    if (current) {
        in.PrepareHeader(b);
        const int r = in.AddBuffer(b);
        // The flag keeps a lost device to one log entry, and Lost() reports it until the next
        // MicOn that opens the device clears it.
        if (r == kAudioNoDriver && !lostLogged_) {
            lostLogged_ = true;
            ctx_.Log("ONMMDATA", QStringLiteral("The recording device went away (wavein.AddBuffer "
                                                "returned %1): the call goes on without the "
                                                "microphone")
                                     .arg(r));
        }
    } else {
        // Frees the buffer, so nothing may touch `b` after this.
        retired_.erase(retired);
    }
}

void VoiceCapture::Transmit(const uint8_t* pcm, int length) {
    // Room for the payload only: the codec never writes past the datagram.
    uint8_t dgram[kDatagramSize] = {};
    // Carries the room into Compress and the number of bytes written out of it.
    int n = kPayloadRoom;
    // At the wideband rate every line codes the buffer itself (encodeForLine).
    const bool wide = ctx_.voiceRate != 8000;
    const int result = wide         ? 0
                       : ctx_.codec ? ctx_.codec->Compress(pcm, length, dgram + 2, &n)
                                    : CCompressor::kErrInvalHandle;
    if (wide) n = 0;
    if (result != 0) n = 0;
    ctx_.Detail(
        "ONMMDATA",
        QStringLiteral("Compressing returned %1 %2:%3").arg(result).arg(ctx_.bufferSize).arg(n));
    const bool handsFree = ctx_.host.HandsFree();
    // In hands-free mode the counter must still be above 0 or talk must be held; otherwise every
    // buffer goes out.
    const bool send = result == 0 && ctx_.wavein->IsOpen() &&
                      ((handsFree && ctx_.hangOver != 0) || !handsFree || ctx_.host.TalkHeld());
    if (!send) return;
    auto& lines = ctx_.host.Lines();
    AsyncSocket* socket = ctx_.host.VoiceSocket();
    for (int line = 1; line <= 2; ++line) {
        LineRecord& l = lines[static_cast<size_t>(line)];
        if (!LineTakesVoice(l)) continue;
        uint8_t own[kDatagramSize];
        // A positive result is the line's own payload, already placed two bytes in so the sequence
        // fits in front. -1 selects the shared GSM payload, which exists only at 8000 samples/s,
        // so at the wideband rate such a line is skipped. Skipping comes before the sequence is
        // advanced, so a buffer that yields nothing leaves no gap in the numbering.
        int m = encodeForLine
                    ? encodeForLine(line, pcm, length, ctx_.hangOver <= 1, own + 2, kPayloadRoom)
                    : -1;
        if (m == 0 || (m < 0 && wide)) continue;  // nothing for this line now
        uint8_t* out = m > 0 ? own : dgram;
        if (m < 0) m = n;
        // Sequence 0 marks the last datagram of a talk spurt (hang-over counter at 1).
        const uint16_t seq = ctx_.hangOver > 1
                                 ? static_cast<uint16_t>(static_cast<uint16_t>(l.voiceSequence) + 1)
                                 : 0;
        // Stored signed but read back as unsigned, so 32767 is followed by 32768 instead of a
        // negative number. After the 0 that ends a spurt the next one starts at 1.
        l.voiceSequence = static_cast<int16_t>(seq);
        out[0] = static_cast<uint8_t>(seq & 0xFF);
        out[1] = static_cast<uint8_t>(seq >> 8);
        ctx_.host.SetTxLight(line, true);
        int sent = -1;
        // Without a socket or a valid port nothing is sent and `sent` stays -1 for the log, though
        // the sequence has moved on.
        if (socket && l.voicePort > 0 && l.voicePort <= 65535)
            sent = socket->SendTo(reinterpret_cast<const char*>(out), m + 2,
                                  QHostAddress(l.peerAddress), static_cast<quint16>(l.voicePort));
        if (wide && seq == 1)
            ctx_.Log("VOICETIME",
                     QStringLiteral("Line %1 spurt sent at %2 ms").arg(line).arg(MonotonicMs()));
        ctx_.Detail("ONMMDATA", QStringLiteral("Sent %1 bytes Line %2 %3:%4")
                                    .arg(sent)
                                    .arg(line)
                                    .arg(l.peerAddress)
                                    .arg(l.voicePort));
    }
}

}  // namespace hvn
