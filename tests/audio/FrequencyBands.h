#pragma once
// Power by frequency for the voice tests and benchmarks: the share of a recording's power in a
// band of frequencies (is there speech above 4 kHz?), and the log-spectral distance of a signal
// from a clean reference. Plain C++: a radix-2 FFT over Hann-windowed frames.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace hvn::test {

inline void Fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double ang = -2 * M_PI / static_cast<double>(len);
        const std::complex<double> wl(std::cos(ang), std::sin(ang));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= wl;
            }
        }
    }
}

// Power spectrum (n/2 + 1 bins) of `n` samples from `at` (n a power of two), Hann window.
inline std::vector<double> PowerSpectrum(const std::vector<double>& x, size_t at, size_t n) {
    std::vector<std::complex<double>> a(n);
    for (size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / (n - 1));
        a[i] = at + i < x.size() ? x[at + i] * w : 0.0;
    }
    Fft(a);
    std::vector<double> p(n / 2 + 1);
    for (size_t k = 0; k <= n / 2; ++k) p[k] = std::norm(a[k]);
    return p;
}

struct BandFigures {
    double share = 0;      // power in [lo, hi) / power in [100 Hz, rate/2)
    double bandDb = -200;  // mean power in the band, dB
    int frames = 0;        // frames that carried sound
};

// Over 1024-sample frames that carry sound (RMS above `floor`, in the samples' own units).
inline BandFigures BandShare(const std::vector<double>& x, int rate, double lo, double hi,
                             double floor) {
    const size_t n = 1024;
    double band = 0, all = 0;
    BandFigures f;
    for (size_t at = 0; at + n <= x.size(); at += n) {
        double e = 0;
        for (size_t i = 0; i < n; ++i) e += x[at + i] * x[at + i];
        if (std::sqrt(e / n) < floor) continue;
        ++f.frames;
        const auto p = PowerSpectrum(x, at, n);
        for (size_t k = 0; k < p.size(); ++k) {
            const double hz = static_cast<double>(k) * rate / n;
            if (hz < 100) continue;
            all += p[k];
            if (hz >= lo && hz < hi) band += p[k];
        }
    }
    if (all > 0) f.share = band / all;
    if (f.frames > 0 && band > 0) f.bandDb = 10 * std::log10(band / f.frames);
    return f;
}

inline std::vector<double> ToDouble(const std::vector<int16_t>& v) {
    return std::vector<double>(v.begin(), v.end());
}

// Log-spectral distance (dB) of `test` from `ref` (same rate, aligned): per 20 ms frame (`frame`
// samples, zero-padded to a power of two), Hann window, power floored 50 dB below the
// reference's mean power, RMS of the dB differences over the bins, averaged over the frames in
// which the reference speaks (RMS above `floor`).
inline double LogSpectralDistance(const std::vector<double>& ref, const std::vector<double>& test,
                                  size_t frame, double floor) {
    size_t n = 1;
    while (n < frame) n <<= 1;
    double meanPower = 0;
    for (double v : ref) meanPower += v * v;
    meanPower = ref.empty() ? 1 : meanPower / ref.size();
    const double minPower = std::max(meanPower * frame * 1e-5, 1e-9);
    double sum = 0;
    int frames = 0;
    for (size_t at = 0; at + frame <= std::min(ref.size(), test.size()); at += frame) {
        double e = 0;
        for (size_t i = 0; i < frame; ++i) e += ref[at + i] * ref[at + i];
        if (std::sqrt(e / frame) < floor) continue;
        std::vector<double> r(ref.begin() + at, ref.begin() + at + frame);
        std::vector<double> t(test.begin() + at, test.begin() + at + frame);
        const auto pr = PowerSpectrum(r, 0, n), pt = PowerSpectrum(t, 0, n);
        double d = 0;
        for (size_t k = 0; k < pr.size(); ++k) {
            const double a = 10 * std::log10(std::max(pr[k], minPower));
            const double b = 10 * std::log10(std::max(pt[k], minPower));
            d += (a - b) * (a - b);
        }
        sum += std::sqrt(d / pr.size());
        ++frames;
    }
    return frames ? sum / frames : 0;
}

}  // namespace hvn::test
