#pragma once
// The adaptive jitter delay: follows the measured arrival jitter instead of counting underruns.
// Every received frame notes how late it came against the earliest of the recent frames of its
// talk spurt (arrival time minus sequence x frame length, less the least such value of the frames
// of the same spurt in the kReferenceMs before it); the target delay is the lateness that costs
// least over the figures of the last kWindowMs (each ms of delay against kLateCostMs per percent of
// frames later than it), plus the playout's own margin. Old figures leave the window, so the delay
// shrinks again when the network calms down. The delay is applied where it costs no speech: as the
// pause before a talk spurt and by leaving out quiet frames while more than the target is buffered
// (VoicePlayout).
#include <cstdint>
#include <deque>

namespace hvn {

class AdaptiveJitter {
  public:
    static constexpr int kWindowMs = 30000;  // figures older than this are forgotten
    static constexpr int kLateCostMs = 20;   // delay worth one percent fewer late frames
    static constexpr int kMarginMs = 5;      // on top of the chosen lateness
    static constexpr int kMinMs = 20;
    static constexpr int kMaxMs = 1000;
    // Before any figure: what a calm line needs (the desktop's own path, a few milliseconds of
    // jitter). A rougher line shows itself within the first spurt, whose late frames are filled.
    static constexpr int kInitialMs = 20;
    // How far back the earliest frame a frame's lateness is taken against may lie.
    static constexpr int kReferenceMs = 2000;
    // A peer whose clock runs slow or fast (1 % is 20 ms in kReferenceMs) makes every frame later
    // or earlier than the one before: in a spurt of at least kDriftSpanMs the earliest transits
    // of its first and last kDriftPartMs tell the rate (at most kMaxDrift), which is taken out
    // before the lateness is measured: the drift itself is the playout's to absorb in the pauses,
    // not a reason for more delay.
    static constexpr int kDriftSpanMs = 4000;
    static constexpr int kDriftPartMs = 1000;
    static constexpr double kMaxDrift = 0.02;

    // A frame of spurt `spurt` with (extended) sequence `seq` arrived at `nowMs`.
    void Arrived(int spurt, int64_t seq, int64_t nowMs, int frameMs);
    // The delay to aim at (ms), from the figures of the last kWindowMs before `nowMs`.
    int TargetMs(int64_t nowMs);
    // `extraMs` the playout itself needs (its low-water mark) is added to every target.
    void SetExtraMs(int ms) { extraMs_ = ms; }
    void Clear() { figures_.clear(); }
    int Figures() const { return static_cast<int>(figures_.size()); }

    // The rate (ms per ms) at which the earliest transits move, from the longest spurt in the
    // window: > 0 for a peer whose clock runs slow; 0 when no spurt is long enough.
    double Drift() const;

  private:
    struct Figure {
        int64_t at;
        int spurt;
        int64_t transit;  // arrival - seq x frame length
    };
    std::deque<Figure> figures_;
    int extraMs_ = 0;
};

}  // namespace hvn
