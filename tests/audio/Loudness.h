// Listening to recordings: whether a phrase is heard (the loudness of each 20 ms frame over time,
// its envelope, and where the phrase's envelope correlates best with the recording's), and how
// much of a signal's energy lies at one tone.
#pragma once

#include <QByteArray>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hvn::test {

// RMS of each frame of `frame` 16-bit samples.
inline std::vector<double> Envelope16(const std::vector<int16_t>& v, int frame) {
    std::vector<double> e;
    for (size_t at = 0; at + frame <= v.size(); at += frame) {
        double sum = 0;
        for (int i = 0; i < frame; ++i) sum += double(v[at + i]) * v[at + i];
        e.push_back(std::sqrt(sum / frame));
    }
    return e;
}

// RMS of each 20 ms frame (160 samples of 8 bits) around silence (128).
inline std::vector<double> Envelope8(const QByteArray& v) {
    std::vector<double> e;
    for (qsizetype at = 0; at + 160 <= v.size(); at += 160) {
        double sum = 0;
        for (int i = 0; i < 160; ++i) {
            const double d = static_cast<uint8_t>(v[at + i]) - 128.0;
            sum += d * d;
        }
        e.push_back(std::sqrt(sum / 160));
    }
    return e;
}

struct EnvelopeMatch {
    double correlation = -1;  // of the envelopes, at the best lag
    size_t lag = 0;           // frame of `heard` where `said` starts
    double level = 0;         // RMS of `heard` there / RMS of `said`
};

// Where the envelope `s` of a phrase sounds best in the envelope `h` of a recording.
inline EnvelopeMatch BestLag(const std::vector<double>& h, const std::vector<double>& s) {
    EnvelopeMatch best;
    if (s.size() < 10 || h.size() < s.size()) return best;
    const size_t m = s.size();
    double ms = 0;
    for (double x : s) ms += x;
    ms /= m;
    double ss = 0;
    for (double x : s) ss += (x - ms) * (x - ms);
    for (size_t lag = 0; lag + m <= h.size(); ++lag) {
        double mh = 0;
        for (size_t i = 0; i < m; ++i) mh += h[lag + i];
        mh /= m;
        double sh = 0, cross = 0, eh = 0, es = 0;
        for (size_t i = 0; i < m; ++i) {
            sh += (h[lag + i] - mh) * (h[lag + i] - mh);
            cross += (h[lag + i] - mh) * (s[i] - ms);
            eh += h[lag + i] * h[lag + i];
            es += s[i] * s[i];
        }
        if (sh <= 0 || ss <= 0) continue;
        const double c = cross / std::sqrt(sh * ss);
        if (c > best.correlation) best = {c, lag, std::sqrt(eh / es)};
    }
    return best;
}

// The share of the signal's energy at `hz` (Goertzel over 100 ms blocks).
inline double ShareAt(const QByteArray& pcm, double hz) {
    constexpr int kBlock = 800;
    double at = 0, total = 0;
    const double coeff = 2 * std::cos(2 * M_PI * hz / 8000.0);
    for (int start = 0; start + kBlock <= pcm.size(); start += kBlock) {
        double s1 = 0, s2 = 0;
        for (int i = 0; i < kBlock; ++i) {
            const double x = static_cast<unsigned char>(pcm[start + i]) - 128.0;
            total += x * x;
            const double s = x + coeff * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        at += 2 * (s1 * s1 + s2 * s2 - coeff * s1 * s2) / kBlock;
    }
    return total > 0 ? at / total : 0;
}

}  // namespace hvn::test
