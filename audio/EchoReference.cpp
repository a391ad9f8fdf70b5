#include "audio/EchoReference.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace hvn {

namespace {

constexpr double kDriftWeight = 0.02;    // of each buffer's distance in the long average
constexpr int kResyncMs = 50;            // one reading this far off: the reference is set to it
constexpr int kShiftMs = 30;             // the long average this far off: moved by it
constexpr int kSettleMs = 5;             // the same over the first second after a start
constexpr int kWindowMs = 200;           // the lag is measured over this much of the microphone
constexpr int kHopMs = 100;              // this often
constexpr int kNearMs = 40;              // once known, the lags within this much of it
constexpr int kSearchMs = 256;           // the lags looked at before it is known
constexpr double kSure = 0.9;            // one measurement this clear is enough,
constexpr double kSureApart = 0.75;      // another lag correlating less than this of it
constexpr double kMinCorrelation = 0.3;  // below: no echo to measure (silence, the near end)
constexpr double kUnique = 0.9;          // another lag correlating this well: ambiguous
constexpr int kApartMs = 1;              // "another lag": this far from the best
constexpr double kMinRms = 50;           // of the reference's differences: the far end is speaking

}  // namespace

EchoReference::EchoReference(int rate, int targetLag)
    : rate_(rate),
      tail_(rate * kSearchMs / 1000),
      target_(targetLag),
      step_(std::max(1, rate / 8000)) {}

void EchoReference::Written(const int16_t* pcm, int n) {
    if (n <= 0) return;
    stream_.insert(stream_.end(), pcm, pcm + n);
    // What is written plays within a few seconds (the playout holds at most 2 s): older samples
    // than that have been heard and paired.
    const size_t max = static_cast<size_t>(4) * static_cast<size_t>(rate_);
    if (stream_.size() > max) {
        const size_t drop = stream_.size() - max;
        stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(drop));
        streamBase_ += static_cast<int64_t>(drop);
    }
}

void EchoReference::StreamReset() {
    stream_.clear();
    streamBase_ = 0;
    lastHeard_ = 0;
    refEnd_ = 0;
    refStarted_ = false;
    ForgetWindow();
}

void EchoReference::Reset() {
    StreamReset();
    lockedLag_ = -1;
    bias_ = 0;
}

void EchoReference::ForgetWindow() {
    mic_.clear();
    ref_.clear();
    sinceMeasure_ = 0;
    pendingLag_ = -1;
}

void EchoReference::Take(const int16_t* mic, int n, int64_t heard, std::deque<int16_t>& far) {
    if (n <= 0) return;
    const int64_t resync = static_cast<int64_t>(rate_) * kResyncMs / 1000;
    const bool still = refStarted_ && heard == lastHeard_;
    int64_t end = still ? refEnd_ : refEnd_ + n;
    // Where the position puts the reference: `bias_` behind it once the echo has been found
    // (the echo then sits where the filter is to have it).
    const int64_t at = heard - bias_;
    if (!refStarted_ || heard < lastHeard_ || std::llabs(at - end) > resync) {
        // A new stream, or a reading far off: the position is all there is to go by. After a
        // reading far off, where the echo then sits is looked for over all the lags.
        if (refStarted_) ForgetWindow();
        wide_ = refStarted_ || lockedLag_ < 0;
        end = at;
        refStarted_ = true;
        driftAvg_ = 0;
        settled_ = 0;
    } else if (!still && lockedLag_ < 0) {
        // Until the echo's lag is known the position's average steers: quickly over the first
        // second after a start (the first readings of a stream just started are often behind),
        // then slowly. Once the lag is known, the echo itself steers (Measure).
        const bool settling = settled_ < rate_;
        const double weight = std::max(kDriftWeight, settling ? 1.0 / (1 + settled_ / n) : 0.0);
        const double shiftAt =
            static_cast<double>(rate_) * (settling ? kSettleMs : kShiftMs) / 1000;
        driftAvg_ += weight * (static_cast<double>(at - end) - driftAvg_);
        if (std::abs(driftAvg_) > shiftAt) {
            const int64_t shift = std::llround(driftAvg_);
            end += shift;
            driftAvg_ -= static_cast<double>(shift);
            ForgetWindow();
        }
    }
    if (!still) settled_ += n;
    // The speaker cannot have played what was not written yet: a reference beyond it is moved
    // back to it, and the echo measured again.
    const int64_t writtenEnd = streamBase_ + static_cast<int64_t>(stream_.size());
    if (!still && end > writtenEnd && !stream_.empty()) {
        if (lockedLag_ >= 0)
            lockedLag_ = std::max(0, lockedLag_ - static_cast<int>(end - writtenEnd));
        bias_ += end - writtenEnd;
        end = writtenEnd;
        ForgetWindow();
        wide_ = true;
    }
    for (int64_t k = end - n; k < end; ++k) {
        const int64_t i = k - streamBase_;
        const int16_t v = !still && i >= 0 && i < static_cast<int64_t>(stream_.size())
                              ? stream_[static_cast<size_t>(i)]
                              : int16_t{0};
        far.push_back(v);
        ref_.push_back(v);
    }
    mic_.insert(mic_.end(), mic, mic + n);
    refEnd_ = end;
    lastHeard_ = heard;
    sinceMeasure_ += n;
    if (sinceMeasure_ >= rate_ * kHopMs / 1000) {
        sinceMeasure_ = 0;
        Measure();
    }
    // Only the last window and the lags are needed for a measurement.
    const size_t keep = static_cast<size_t>(rate_ * kWindowMs / 1000 + tail_ + 4 * step_);
    if (mic_.size() > 2 * keep) {
        const auto drop = static_cast<std::ptrdiff_t>(mic_.size() - keep);
        mic_.erase(mic_.begin(), mic_.begin() + drop);
        ref_.erase(ref_.begin(), ref_.begin() + drop);
    }
}

void EchoReference::Measure() {
    const int s = step_;
    const int wd = rate_ * kWindowMs / 1000 / s;  // window, measuring rate
    const int td = tail_ / s;                     // lags, measuring rate
    const size_t need = static_cast<size_t>((wd + td + 2) * s);
    if (mic_.size() < need) return;
    // Brought to the measuring rate (blocks of s ending at the newest sample), then first
    // differences: a voice's low frequencies would make every lag near the right one correlate.
    const int nd = wd + td + 1;
    std::vector<double> m(static_cast<size_t>(nd)), r(static_cast<size_t>(nd));
    const size_t base = mic_.size() - static_cast<size_t>(nd * s);
    for (int j = 0; j < nd; ++j) {
        double a = 0, b = 0;
        for (int k = 0; k < s; ++k) {
            a += mic_[base + static_cast<size_t>(j * s + k)];
            b += ref_[base + static_cast<size_t>(j * s + k)];
        }
        m[static_cast<size_t>(j)] = a;
        r[static_cast<size_t>(j)] = b;
    }
    for (int j = nd - 1; j > 0; --j) {
        m[static_cast<size_t>(j)] -= m[static_cast<size_t>(j - 1)];
        r[static_cast<size_t>(j)] -= r[static_cast<size_t>(j - 1)];
    }
    // The window is m[from, nd); the lag l pairs m[t] with r[t - l], l in [0, td).
    const int from = nd - wd;
    double em = 0;
    for (int t = from; t < nd; ++t) em += m[static_cast<size_t>(t)] * m[static_cast<size_t>(t)];
    double er = 0;
    for (int t = from; t < nd; ++t) er += r[static_cast<size_t>(t)] * r[static_cast<size_t>(t)];
    // Every lag looked for, or once the lag is known those near it.
    int lo = 0, hi = td;
    if (!wide_ && lockedLag_ >= 0) {
        const int near = rate_ / s * kNearMs / 1000;
        lo = std::clamp(lockedLag_ / s - near, 0, td - 1);
        hi = std::clamp(lockedLag_ / s + near + 1, lo + 1, td);
    }
    // The reference's energy at each lag (sliding), and whether the far end spoke at all.
    std::vector<double> energy(static_cast<size_t>(td));
    double farEnergy = 0;
    for (int l = 0; l < td; ++l) {
        energy[static_cast<size_t>(l)] = er;
        if (l >= lo && l < hi) farEnergy = std::max(farEnergy, er);
        const double in = r[static_cast<size_t>(from - l - 1)];
        const double out = r[static_cast<size_t>(nd - 1 - l)];
        er = std::max(0.0, er + in * in - out * out);
    }
    const double rms = std::sqrt(farEnergy / wd) / s;
    if (rms < kMinRms) return;  // the far end is silent: nothing to measure
    std::vector<double> rho(static_cast<size_t>(td), -1);
    for (int l = lo; l < hi; ++l) {
        double c = 0;
        const double* rp = r.data() + from - l;
        const double* mp = m.data() + from;
        for (int t = 0; t < wd; ++t) c += mp[t] * rp[t];
        const double e = energy[static_cast<size_t>(l)];
        if (e > 0 && em > 0) rho[static_cast<size_t>(l)] = c / std::sqrt(em * e);
    }
    const int best = static_cast<int>(std::max_element(rho.begin(), rho.end()) - rho.begin());
    const double top = rho[static_cast<size_t>(best)];
    double other = 0;
    const int apart = std::max(1, rate_ / s * kApartMs / 1000);
    for (int l = lo; l < hi; ++l)
        if (std::abs(l - best) > apart) other = std::max(other, rho[static_cast<size_t>(l)]);
    if (top < kMinCorrelation || other > kUnique * top) {
        pendingLag_ = -1;
        return;
    }
    // At the full rate around the best lag.
    int lag = best * s;
    if (s > 1) {
        const int w = wd * s;
        const size_t end = mic_.size();
        double bestRho = -2;
        for (int cand = std::max(0, best * s - s); cand <= std::min(tail_ - 1, best * s + s);
             ++cand) {
            double c = 0, e1 = 0, e2 = 0;
            for (size_t t = end - static_cast<size_t>(w); t < end; ++t) {
                const double dm = mic_[t] - mic_[t - 1];
                const double dr =
                    ref_[t - static_cast<size_t>(cand)] - ref_[t - static_cast<size_t>(cand) - 1];
                c += dm * dr;
                e1 += dm * dm;
                e2 += dr * dr;
            }
            const double v = e1 > 0 && e2 > 0 ? c / std::sqrt(e1 * e2) : -1;
            if (v > bestRho) bestRho = v, lag = cand;
        }
    }
    // Two measurements in a row must agree (within a third of a sample of the measuring rate:
    // at 48000 samples/s a lag 0.1 ms off already costs the filter much), or one be clear
    // beyond doubt: every moment the echo sits elsewhere than the filter has learned it, the
    // filter learns it anew.
    const int tolerance = std::max(1, s / 3);
    const bool agrees = (pendingLag_ >= 0 && std::abs(lag - pendingLag_) <= tolerance) ||
                        (top >= kSure && other < kSureApart * top);
    if (std::abs(lag - lockedLag_) <= tolerance && lockedLag_ >= 0) {
        pendingLag_ = -1;
        wide_ = false;
    } else if (!agrees) {
        pendingLag_ = lag;
    } else {
        // The echo now comes `d` samples later (earlier, if negative) than the filter has it
        // (or, the first time, than where the filter is to have it): the reference follows,
        // and what was paired so far is no longer a measure of the lag.
        const bool locked = lockedLag_ >= 0;
        const int want = lockedLag_ >= 0 ? lockedLag_ : target_ >= 0 ? target_ : lag;
        const int d = lag - want;
        lockedLag_ = want;
        if (d != 0) {
            refEnd_ -= d;
            bias_ += d;
            if (locked) ++shifts_;
            ForgetWindow();
        }
    }
}

}  // namespace hvn
