#pragma once
// Packet-loss concealment for received voice: a frame that never came is replaced by a
// substitute made of the last frames heard, repeated one pitch period at a time and faded to
// silence, as GSM 06.11 recommends for full-rate speech (the first 20 ms at full level, then
// fading, silent after 320 ms). The first good frame after a substitute is cross-faded in, so
// neither the start nor the end of a gap clicks.
//
// Samples are the voice format: 8-bit unsigned, silence 128, 8000 per second. UI thread only.
#include <cstdint>
#include <vector>

namespace hvn {

class LossConcealment {
  public:
    static constexpr int kHistory = 480;   // 60 ms of past speech kept
    static constexpr int kFullMs = 20;     // first part of a gap at full level
    static constexpr int kSilentMs = 320;  // a gap is silent from here on
    static constexpr int kCrossFade = 40;  // 5 ms of overlap at each junction
    static constexpr int kMinPitch = 20;   // 400 Hz
    static constexpr int kMaxPitch = 160;  // 50 Hz

    // A frame that arrived, in place: after a substitute its start is cross-faded from the
    // substitute's continuation.
    void Received(uint8_t* pcm, int n);
    // The substitute for `n` missing samples (the next part of the current gap).
    std::vector<uint8_t> Conceal(int n);
    // A new talk spurt: nothing of the last one is repeated.
    void Reset();

    // Samples concealed since the last frame that arrived.
    int GapSamples() const { return gap_; }
    // The gap has faded out completely: substitutes are silence from here on.
    bool Faded() const { return gap_ >= kSilentMs * 8; }

  private:
    float Next();  // one sample of the substitute (before the fade)
    int FindPitch() const;

    std::vector<float> history_;  // the last kHistory samples heard, centred on 0
    int period_ = 0;              // samples repeated; 0: nothing to repeat
    int phase_ = 0;               // position within the repeated period
    int gap_ = 0;
};

}  // namespace hvn
