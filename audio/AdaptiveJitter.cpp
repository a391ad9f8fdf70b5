#include "audio/AdaptiveJitter.h"

#include <algorithm>
#include <vector>

namespace hvn {

void AdaptiveJitter::Arrived(int spurt, int64_t seq, int64_t nowMs, int frameMs) {
    figures_.push_back({nowMs, spurt, nowMs - seq * frameMs});
    // A flood cannot grow the window without bound: a few seconds of 40 ms frames at most.
    while (figures_.size() > 1024) figures_.pop_front();
}

int AdaptiveJitter::TargetMs(int64_t nowMs) {
    while (!figures_.empty() && figures_.front().at < nowMs - kWindowMs) figures_.pop_front();
    if (figures_.size() < 4) return std::clamp(kInitialMs + extraMs_, kMinMs, kMaxMs);
    // Lateness against the earliest frame of the same spurt in the kReferenceMs before it. The
    // playout leaves out quiet frames until it holds no more than the target ahead of the
    // earliest arrivals, so a frame later than those by more than the target comes too late,
    // whichever frame started the spurt (a first frame that came late, as the first capture of
    // a call often does, would make every later frame look early). Only recent frames serve as
    // the reference: clocks that drift apart do not pile up into a delay, and a new spurt
    // restarts the sequence.
    std::vector<int64_t> late;
    late.reserve(figures_.size());
    std::deque<const Figure*> earliest;  // rising transit: the front is the reference
    int spurt = 0;
    for (const Figure& f : figures_) {
        if (earliest.empty() || f.spurt != spurt) {
            earliest.clear();
            spurt = f.spurt;
        }
        while (!earliest.empty() && earliest.back()->transit >= f.transit) earliest.pop_back();
        earliest.push_back(&f);
        while (earliest.front()->at < f.at - kReferenceMs) earliest.pop_front();
        late.push_back(f.transit - earliest.front()->transit);
    }
    // The delay that costs least: each millisecond of delay against kLateCostMs for every
    // percent of frames that would come too late. A calm network gets a high percentile for
    // little delay; a rough one trades a few late frames (concealed) for much less delay.
    std::sort(late.begin(), late.end());
    const double cost = kLateCostMs;
    const double n = static_cast<double>(late.size());
    int64_t p = late.back();
    double best = static_cast<double>(p);
    for (size_t i = 0; i < late.size(); ++i) {
        const double c =
            static_cast<double>(late[i]) + cost * 100.0 * (n - 1 - static_cast<double>(i)) / n;
        if (c < best) {
            best = c;
            p = late[i];
        }
    }
    return static_cast<int>(std::clamp<int64_t>(p + kMarginMs + extraMs_, kMinMs, kMaxMs));
}

}  // namespace hvn
