#include "audio/AdaptiveJitter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace hvn {

void AdaptiveJitter::Arrived(int spurt, int64_t seq, int64_t nowMs, int frameMs) {
    figures_.push_back({nowMs, spurt, nowMs - seq * frameMs});
    // A flood cannot grow the window without bound: a few seconds of 40 ms frames at most.
    while (figures_.size() > 1024) figures_.pop_front();
}

double AdaptiveJitter::Drift() const {
    double rate = 0;
    int64_t longest = 0;
    for (size_t b = 0; b < figures_.size();) {
        size_t e = b;
        while (e < figures_.size() && figures_[e].spurt == figures_[b].spurt) ++e;
        const int64_t from = figures_[b].at, to = figures_[e - 1].at;
        if (to - from >= kDriftSpanMs && to - from > longest) {
            // The earliest transit of the first, the middle and the last part: a clock that runs
            // off moves them alike in both halves; a step (a sound server that stalled and let
            // the sender's capture out at once) moves one half only and is no drift.
            const int64_t mid = (from + to) / 2;
            int64_t first = INT64_MAX, middle = INT64_MAX, last = INT64_MAX;
            for (size_t i = b; i < e; ++i) {
                const int64_t at = figures_[i].at, t = figures_[i].transit;
                if (at < from + kDriftPartMs) first = std::min(first, t);
                if (std::llabs(at - mid) * 2 < kDriftPartMs) middle = std::min(middle, t);
                if (at > to - kDriftPartMs) last = std::min(last, t);
            }
            longest = to - from;
            const double half = static_cast<double>(to - from - kDriftPartMs) / 2;
            const double r1 = static_cast<double>(middle - first) / half;
            const double r2 = static_cast<double>(last - middle) / half;
            const bool steady = middle != INT64_MAX && r1 * r2 > 0 &&
                                std::abs(r1 - r2) <= 0.5 * std::max(std::abs(r1), std::abs(r2));
            rate = steady ? (r1 + r2) / 2 : 0;
        }
        b = e;
    }
    return std::clamp(rate, -kMaxDrift, kMaxDrift);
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
    // The drift taken out: transits as if both clocks ran alike.
    const double drift = Drift();
    auto transit = [drift](const Figure& f) {
        return f.transit - static_cast<int64_t>(std::llround(drift * static_cast<double>(f.at)));
    };
    std::vector<int64_t> late;
    late.reserve(figures_.size());
    std::deque<const Figure*> earliest;  // rising transit: the front is the reference
    int spurt = 0;
    for (const Figure& f : figures_) {
        if (earliest.empty() || f.spurt != spurt) {
            earliest.clear();
            spurt = f.spurt;
        }
        while (!earliest.empty() && transit(*earliest.back()) >= transit(f)) earliest.pop_back();
        earliest.push_back(&f);
        while (earliest.front()->at < f.at - kReferenceMs) earliest.pop_front();
        late.push_back(transit(f) - transit(*earliest.front()));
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
