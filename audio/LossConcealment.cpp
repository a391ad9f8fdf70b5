#include "audio/LossConcealment.h"

#include <algorithm>
#include <cmath>

namespace hvn {

namespace {

uint8_t ToByte(float v) {
    return static_cast<uint8_t>(std::clamp(static_cast<int>(std::lround(v)) + 128, 0, 255));
}

}  // namespace

void LossConcealment::Reset() {
    history_.clear();
    period_ = 0;
    phase_ = 0;
    gap_ = 0;
}

int LossConcealment::FindPitch() const {
    // Normalised autocorrelation of the last 20 ms with the samples one lag earlier; a voiced
    // frame repeats its pitch period, anything else repeats the last 10 ms (a whole number of
    // short periods hides the seam at least as well as any other choice).
    const int n = static_cast<int>(history_.size());
    const int win = 160;
    if (n < win + kMaxPitch) return std::min(n, 80);
    const float* x = history_.data() + n - win;
    double best = 0;
    int bestLag = 80;
    for (int lag = kMinPitch; lag <= kMaxPitch; ++lag) {
        double xy = 0, yy = 0, xx = 0;
        for (int i = 0; i < win; ++i) {
            xy += x[i] * x[i - lag];
            yy += x[i - lag] * x[i - lag];
            xx += x[i] * x[i];
        }
        if (xx <= 0 || yy <= 0) continue;
        const double c = xy / std::sqrt(xx * yy);
        if (c > best) {
            best = c;
            bestLag = lag;
        }
    }
    if (best < 0.5) return 80;
    // Repeat at least 10 ms: a single short period sounds buzzy.
    int period = bestLag;
    while (period < 80) period += bestLag;
    return std::min(period, n);
}

float LossConcealment::Next() {
    const int n = static_cast<int>(history_.size());
    if (period_ <= 0 || n == 0) return 0.0f;
    const float v = history_[static_cast<size_t>(n - period_ + phase_)];
    phase_ = (phase_ + 1) % period_;
    return v;
}

std::vector<uint8_t> LossConcealment::Conceal(int n) {
    std::vector<uint8_t> out(static_cast<size_t>(std::max(n, 0)), 128);
    if (gap_ == 0) {
        period_ = history_.empty() ? 0 : FindPitch();
        phase_ = 0;
    }
    const int full = kFullMs * 8;
    const int silent = kSilentMs * 8;
    for (int i = 0; i < n; ++i, ++gap_) {
        if (gap_ >= silent || period_ == 0) continue;
        float v = Next();
        // The period just heard continues where it left off: history_.back() is followed by
        // the sample one period before it, as in the speech itself.
        const float gain =
            gap_ < full ? 1.0f : 1.0f - static_cast<float>(gap_ - full) / (silent - full);
        out[static_cast<size_t>(i)] = ToByte(v * gain);
    }
    return out;
}

void LossConcealment::Received(uint8_t* pcm, int n) {
    if (n <= 0) return;
    if (gap_ > 0 && gap_ < kSilentMs * 8 && period_ > 0) {
        // The substitute goes on under the start of the frame and fades out.
        const int full = kFullMs * 8;
        const int silent = kSilentMs * 8;
        const int len = std::min(kCrossFade, n);
        for (int i = 0; i < len; ++i) {
            const int g = gap_ + i;
            const float gain =
                g < full ? 1.0f
                         : std::max(0.0f, 1.0f - static_cast<float>(g - full) / (silent - full));
            const float sub = Next() * gain;
            const float w = static_cast<float>(i + 1) / (len + 1);
            const float in = static_cast<float>(pcm[i]) - 128.0f;
            pcm[i] = ToByte(w * in + (1 - w) * sub);
        }
    }
    gap_ = 0;
    for (int i = 0; i < n; ++i) history_.push_back(static_cast<float>(pcm[i]) - 128.0f);
    if (history_.size() > static_cast<size_t>(kHistory))
        history_.erase(history_.begin(), history_.end() - static_cast<std::ptrdiff_t>(kHistory));
}

}  // namespace hvn
