#pragma once
// What the play stream held as the earliest of the recent frames were written: tells a peer whose
// clock runs slow against the speaker's from jitter. On a line with jitter some frames come late
// and find the stream short, but the earliest ones find it at the delay the playout holds it to.
// When the peer's clock runs slow every frame comes a little later than the one before (1 % is
// 1.2 ms a 120 ms frame), so even the earliest find less and less, until the stream runs dry in
// the middle of speech and made-up sound fills it, again and again for as long as the call lasts.
// The playouts lengthen a quiet frame by what the earliest ones lack (as they shorten one by what
// is too much when the peer's clock runs fast), so the delay stays where the mode puts it and the
// difference between the clocks is taken from the pauses. UI thread only.
#include <algorithm>
#include <cstdint>
#include <deque>

namespace hvn {

class PlayoutDrift {
  public:
    // The recent frames: a few of them, so that one in time is among them on a line with
    // jitter, over a time in which a slow clock loses little (1 % of 600 ms: 6 ms).
    static constexpr int kWindowMs = 600;
    static constexpr int kSpanMs = 300;  // no figure before frames this far apart were seen

    void Clear() { notes_.clear(); }
    // A frame is written at `nowMs` into a stream that holds `queued` samples.
    void Note(int64_t nowMs, int queued) {
        notes_.push_back({nowMs, queued});
        while (notes_.size() > 1 && notes_.front().at < nowMs - kWindowMs) notes_.pop_front();
        while (notes_.size() > 256) notes_.pop_front();
    }
    // The most the stream held as the recent frames were written, each figure less what a peer
    // clock that runs slow by `drift` (ms per ms, AdaptiveJitter::Drift) has taken since, in
    // samples at `perMs` a millisecond; -1 before kSpanMs of them.
    int Most(int64_t nowMs, double drift = 0, int perMs = 8) const {
        if (notes_.empty() || notes_.back().at - notes_.front().at < kSpanMs) return -1;
        double most = 0;
        for (const Note_& n : notes_)
            most = std::max(most, n.queued - drift * static_cast<double>((nowMs - n.at) * perMs));
        return static_cast<int>(most);
    }
    // The stream was lengthened (`samples` > 0) or shortened by a quiet frame's change: every
    // recent frame would have found that much more or less.
    void Moved(int samples) {
        for (Note_& n : notes_) n.queued += samples;
    }

  private:
    struct Note_ {
        int64_t at;
        int queued;
    };
    std::deque<Note_> notes_;
};

}  // namespace hvn
