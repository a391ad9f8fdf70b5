#include "audio/VoicePlayback.h"

#include <QElapsedTimer>

#include <cmath>

namespace hvn {

namespace {

// The beep's wait ends at the latest after this much time or this many idle steps, whatever the
// device reports (a paused or silent device would otherwise hold the window for ever).
constexpr int kBeepWaitMaxMs = 2000;
constexpr int kBeepWaitMaxSteps = 400;
constexpr int kIdleStepMs = 5;

}  // namespace

VoicePlayback::VoicePlayback(AudioContext& ctx, VoiceCapture& capture, JitterControl& jitter)
    : ctx_(ctx), capture_(capture), jitter_(jitter) {}

VoicePlayback::~VoicePlayback() = default;

int VoicePlayback::SpeakerOn(int) {
    if (ctx_.speakerOn) return kAudioOk;
    const int r = ctx_.wavestream->OpenPlayStream(this, kCallbackWindow);
    ctx_.Log("SPEAKERON", QStringLiteral("wavestream.OpenPlayStream returned %1").arg(r));
    if (r != kAudioOk) return r;
    if (ctx_.Debugging()) ctx_.host.SetStatus(QStringLiteral("Speaker On"));
    ctx_.diag->ShowSpeakerState(true);
    ctx_.speakerOn = true;
    lostLogged_ = false;
    written_ = 0;
    if (onStreamReset) onStreamReset();
    return kAudioOk;
}

int VoicePlayback::SpeakerOff(int) {
    if (!ctx_.speakerOn) return kAudioOk;
    // Closing resets the stream: every queued buffer still comes back through OnWomDone.
    const int r = ctx_.wavestream->ClosePlayStream(3);
    if (ctx_.Debugging()) {
        DebugLog("SPEAKEROFF", QStringLiteral("wavestream.ClosePlayStream returned %1").arg(r));
        ctx_.host.SetStatus(QStringLiteral("Speaker Off"));
    }
    ctx_.diag->ShowSpeakerState(false);
    ctx_.speakerOn = false;
    written_ = 0;
    if (onStreamReset) onStreamReset();
    return r;
}

int VoicePlayback::Queued() {
    const int pos = ctx_.wavestream->GetPosition();
    if (pos < 0) return 0;
    return static_cast<int>(std::max<int64_t>(0, written_ - pos));
}

void VoicePlayback::Free(WaveBuffer* b) {
    owned_.erase(b);
}

bool VoicePlayback::WriteReceived(std::unique_ptr<WaveBuffer> buffer) {
    WaveBuffer* b = buffer.get();
    b->user = kReceived;
    owned_[b] = std::move(buffer);
    const int r = ctx_.wavestream->PlayStream(b);
    ctx_.Detail("PROCESSPENDINGDATAVOICE", QStringLiteral("Playstream returned %1").arg(r));
    if (r != kAudioOk) {
        if (r == kAudioNoDriver && !lostLogged_) {
            lostLogged_ = true;
            ctx_.Log("PROCESSPENDINGDATAVOICE",
                     QStringLiteral("The play device went away (wavestream.PlayStream returned "
                                    "%1): the call goes on without sound")
                         .arg(r));
        }
        Free(b);
        return false;
    }
    ++ctx_.playQueue;
    written_ += b->bufferLength;
    if (onWritten) onWritten(b->data, static_cast<int>(b->bufferLength));
    jitter_.PacketWritten();
    return true;
}

void VoicePlayback::OnWomDone(WaveBuffer* b) {
    auto it = owned_.find(b);
    if (it == owned_.end()) return;  // not ours (or already freed)
    CWaveOut& out = *ctx_.wavestream;
    if (b->user == kBeep) {
        if (onPlayed && b->data) onPlayed(b->data, static_cast<int>(b->bufferLength));
        out.UnprepareHeader(b);
        Free(b);
        return;
    }
    // The echo test plays the same sound over and over.
    if (ctx_.tuningMode == 5 && out.PlayStream(b) == kAudioOk) return;

    --ctx_.playQueue;
    if (onPlayed && b->data && ctx_.speakerOn) onPlayed(b->data, static_cast<int>(b->bufferLength));
    if (onBufferDone) onBufferDone();
    ctx_.diag->ShowPlayQueue(QString::number(ctx_.playQueue));
    jitter_.CountUnderrun();
    out.UnprepareHeader(b);
    ctx_.Detail("ONWODONE", QStringLiteral("WaveHeader de-allocated at %1, play queue now at %2")
                                .arg(reinterpret_cast<quintptr>(b), 0, 16)
                                .arg(ctx_.playQueue));
    Free(b);
    if (ctx_.playQueue != 0) return;
    ctx_.host.SetRxLight(1, false);
    ctx_.host.SetRxLight(2, false);
    out.Reset();
    written_ = 0;
    if (onStreamReset) onStreamReset();
    // The remote talk spurt is over: in half duplex the microphone takes over again. Only when
    // the stream drained while playing: buffers handed back by a SpeakerOff (hang-up, TALK) leave
    // the devices as the one who closed the speaker set them.
    if (ctx_.HalfDuplex() && ctx_.speakerOn) {
        SpeakerOff(0);
        capture_.MicOn(0);
    }
}

std::vector<uint8_t> VoicePlayback::BeepSamples() {
    std::vector<uint8_t> v(kBeepBytes);
    for (int i = 0; i < kBeepBytes; ++i) {
        const double s = std::sin(2.0 * M_PI * 1000.0 * i / 8000.0);
        v[static_cast<size_t>(i)] =
            static_cast<uint8_t>(128 + static_cast<int>(std::trunc(127.0 * s)));
    }
    return v;
}

void VoicePlayback::PlayBeep() {
    auto buffer = std::make_unique<WaveBuffer>();
    const std::vector<uint8_t> samples = toDevice ? toDevice(BeepSamples()) : BeepSamples();
    const int bytes = static_cast<int>(samples.size());
    if (bytes == 0 || buffer->Init(static_cast<size_t>(bytes)) != kAudioOk) return;
    std::copy(samples.begin(), samples.end(), buffer->data);
    WaveBuffer* b = buffer.get();
    const bool wasOn = ctx_.speakerOn;
    SpeakerOn(0);
    b->user = kBeep;
    owned_[b] = std::move(buffer);
    if (ctx_.wavestream->PlayStream(b) != kAudioOk) {
        Free(b);
    } else {
        if (onWritten) onWritten(b->data, static_cast<int>(b->bufferLength));
        QElapsedTimer waited;
        waited.start();
        for (int step = 0; step < kBeepWaitMaxSteps && waited.elapsed() < kBeepWaitMaxMs; ++step) {
            const int pos = ctx_.wavestream->GetPosition();
            if (pos < 0 || pos >= bytes) break;
            if (idle)
                idle();
            else if (ctx_.sleep)
                ctx_.sleep(kIdleStepMs);
        }
    }
    // A speaker that was on before plays on (a call is up on the other line).
    if (!wasOn) SpeakerOff(0);
}

}  // namespace hvn
