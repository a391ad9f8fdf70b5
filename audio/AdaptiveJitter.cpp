#include "audio/AdaptiveJitter.h"

#include <algorithm>
#include <map>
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
    // Lateness against the first frame of the same spurt, which the playout starts from: the
    // sender's clock and ours need not agree, and a new spurt restarts the sequence. A frame
    // earlier than the first counts as on time.
    std::map<int, int64_t> earliest;
    for (const Figure& f : figures_) earliest.emplace(f.spurt, f.transit);
    std::vector<int64_t> late;
    late.reserve(figures_.size());
    for (const Figure& f : figures_)
        late.push_back(std::max<int64_t>(0, f.transit - earliest[f.spurt]));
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
