#pragma once
// Echo cancellation and noise suppression at the wideband rate (an Opus call's 16-bit devices),
// with speexdsp as the original's path does it (audio/EchoCanceller.h): what the speaker played
// is taken away from what the microphone recorded by an adaptive filter kTailMs long, then the
// preprocessor suppresses the residual echo and the steady noise. Paired as there: on a device by
// time (Written, StreamReset, ProcessHeard with the play position: audio/EchoReference.h); in
// lockstep by order (Played buffers queued as the device hands them back, kept under kMaxLagMs,
// every recorded buffer takes as many samples from the front). Frames of 20 ms, which is the
// wideband path's buffer: no lag is added.
// UI thread only.
#include "audio/EchoReference.h"

#include <cstdint>
#include <deque>
#include <vector>

struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace hvn {

class WidebandEcho {
  public:
    static constexpr int kTailMs = 80;
    static constexpr int kEchoAtMs = 24;
    static constexpr int kMaxLagMs = 240;
    static constexpr int kNoiseSuppressDb = -25;

    explicit WidebandEcho(int rate);
    ~WidebandEcho();
    WidebandEcho(const WidebandEcho&) = delete;
    WidebandEcho& operator=(const WidebandEcho&) = delete;

    int rate() const { return rate_; }
    void Set(bool echo, bool noise);
    void Played(const int16_t* pcm, int n);
    // Pairing by time: the play stream's samples as written; its reset (position back to 0); a
    // recorded buffer that ended when the stream had played `heard` samples, cleaned in place.
    void Written(const int16_t* pcm, int n);
    void StreamReset();
    void ProcessHeard(int16_t* pcm, int n, int64_t heard);
    const EchoReference& reference() const { return ref_; }
    // Cleans `n` samples in place (whole 20 ms frames; a trailing part is left as recorded).
    void Process(int16_t* pcm, int n);
    void Reset();

  private:
    int rate_, frame_;
    SpeexEchoState_* echo_ = nullptr;
    SpeexPreprocessState_* pre_ = nullptr;
    bool echoOn_ = false, noiseOn_ = false;
    std::deque<int16_t> far_;
    EchoReference ref_;
};

}  // namespace hvn
