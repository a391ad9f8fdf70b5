#pragma once
// Echo cancellation and noise suppression of the microphone, with speexdsp: what the speaker
// played (the far end) is taken away from what the microphone recorded (speex_echo_*, an
// adaptive filter as long as kTailMs), then speex_preprocess_* suppresses the residual echo and
// the steady background noise. The capture path runs it before the hands-free gate measures the
// buffer, so neither the echo of the other party nor the hiss of the room opens the gate.
//
// Pairing. On a device, by time: the play stream's samples as written, and for each recorded
// buffer the play position (audio/EchoReference.h, which also follows the echo when it moves).
// In lockstep (tests, benchmarks that hand buffers over in turn), by order: every played buffer
// is appended to the far-end queue as the device hands it back, every recorded buffer takes as
// many samples from its front (silence when it is empty), the queue kept shorter than kMaxLagMs.
//
// Samples are the voice format (8-bit unsigned, 8000 per second); frames of kFrame samples.
// UI thread only.
#include "audio/EchoReference.h"

#include <cstdint>
#include <deque>
#include <vector>

struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace hvn {

class EchoCanceller {
  public:
    static constexpr int kRate = 8000;
    static constexpr int kFrame = 160;    // 20 ms
    static constexpr int kTailMs = 80;    // echo path + device phase the filter covers
    static constexpr int kEchoAtMs = 24;  // where the echo is placed in it once found
    static constexpr int kMaxLagMs = 240;
    static constexpr int kNoiseSuppressDb = -25;

    EchoCanceller();
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    void SetEcho(bool on);
    void SetNoise(bool on);
    bool Echo() const { return echoOn_; }
    bool Noise() const { return noiseOn_; }
    bool Enabled() const { return echoOn_ || noiseOn_; }

    // What the speaker played, in order, as the device hands it back (pairing by order: tests
    // and benchmarks that hand buffers over in lockstep).
    void Played(const uint8_t* pcm, int n);

    // Pairing by time. The play stream's samples as written, in order; its reset (the position
    // goes back to 0).
    void Written(const uint8_t* pcm, int n);
    void StreamReset();
    // A recorded buffer that ended when the play stream had played `heard` samples (its
    // position): its far end is what the speaker played meanwhile, the samples up to `heard`
    // since the last buffer (silence for the time the stream stood still), cleaned in place.
    void ProcessHeard(uint8_t* pcm, int n, int64_t heard);
    // A recorded buffer, cleaned in place. A trailing part shorter than a frame is kept for the
    // next buffer's first frame (the output lags by less than one frame), so any length works.
    void Process(uint8_t* pcm, int n);
    // Forget the far end and restart adaptation (a new call).
    void Reset();
    const EchoReference& reference() const { return ref_; }

  private:
    void Create();
    void Destroy();

    SpeexEchoState_* echo_ = nullptr;
    SpeexPreprocessState_* pre_ = nullptr;
    bool echoOn_ = false;
    bool noiseOn_ = false;
    std::deque<int16_t> far_;
    EchoReference ref_{kRate, kEchoAtMs* kRate / 1000};  // the far end paired by time
    std::vector<int16_t> inCarry_;  // recorded samples waiting for a whole frame
    std::deque<uint8_t> outCarry_;  // cleaned samples waiting to be handed out
};

}  // namespace hvn
