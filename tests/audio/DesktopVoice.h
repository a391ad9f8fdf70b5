#pragma once
// Two real telephones on a private PulseAudio server (ALSA's default device through the pulse
// plugin), talking over a clean loopback line, measured word by word as a listener would: was the
// word heard, how late (mouth to ear, at the word's start and at its end), and how close it
// sounds to what was said (log-spectral distance and loudness-envelope correlation). Used by the
// desktop voice test and by its benchmark, which runs every combination of settings.
//
// Each telephone records from a pipe source of its own and plays into a null sink of its own;
// both the source and the sink's monitor are recorded with parec from the start of the call, and
// the two recordings are lined up by sampling their sizes at the same moments, so the delay is
// the time from the microphone to the speaker, not a guess at the recorders' start-up.
#include "tests/audio/VoiceSamples.h"
#include "tests/support/E2EProcess.h"
#include "tests/support/SoundServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <ostream>
#include <vector>

#include <sched.h>

namespace hvn::test::desktop {

// What a call between two real telephones on the private sound server needs.
inline bool HaveDesktopTools() {
    return SoundServer::Available() && Have("Xvfb") && Have("xdotool") && Have("espeak-ng");
}
constexpr const char* kDesktopToolsNeeded =
    "pulseaudio, pactl, parec, libasound2-plugins, Xvfb, xdotool and espeak-ng are needed";

// ---- listening --------------------------------------------------------------------------

inline double Sample(const QByteArray& v, qsizetype i) {
    return i >= 0 && i < v.size() ? static_cast<uint8_t>(v[i]) - 128.0 : 0.0;
}

// RMS of each 20 ms frame around silence.
inline std::vector<double> Envelope(const QByteArray& v, qsizetype from = 0, qsizetype n = -1) {
    if (n < 0) n = v.size() - from;
    std::vector<double> e;
    for (qsizetype at = 0; at + 160 <= n; at += 160) {
        double sum = 0;
        for (int i = 0; i < 160; ++i) {
            const double d = Sample(v, from + at + i);
            sum += d * d;
        }
        e.push_back(std::sqrt(sum / 160));
    }
    return e;
}

inline double Correlation(const std::vector<double>& a, const std::vector<double>& b) {
    const size_t n = std::min(a.size(), b.size());
    if (n < 2) return -1;
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
    ma /= n, mb /= n;
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < n; ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : -1;
}

// Where `said` sounds best in `heard` between samples `from` and `to` (start positions): the
// envelope correlation at 20 ms steps, then the sample by waveform correlation nearby.
struct Found {
    qsizetype at = -1;
    double envelope = -1;
};
inline Found FindWord(const QByteArray& heard, const QByteArray& said, qsizetype from,
                      qsizetype to) {
    Found best;
    const std::vector<double> s = Envelope(said);
    from = std::max<qsizetype>(0, from);
    to = std::min<qsizetype>(to, heard.size() - said.size());
    for (qsizetype at = from; at <= to; at += 40) {
        const double c = Correlation(Envelope(heard, at, said.size()), s);
        if (c > best.envelope) best = {at, c};
    }
    if (best.at < 0) return best;
    // Refine to the sample: the waveform's correlation within 25 ms.
    double bestDot = -1e300;
    qsizetype bestAt = best.at;
    for (qsizetype at = best.at - 200; at <= best.at + 200; ++at) {
        if (at < 0 || at + said.size() > heard.size()) continue;
        double dot = 0;
        for (qsizetype i = 0; i < said.size(); i += 2)
            dot += Sample(heard, at + i) * Sample(said, i);
        if (dot > bestDot) bestDot = dot, bestAt = at;
    }
    best.at = bestAt;
    best.envelope = Correlation(Envelope(heard, bestAt, said.size()), s);
    return best;
}

// Where the waveform of `said` matches `heard` best over the whole of it, between samples `from`
// and `to` (start positions): a 120 ms stretch of made-up sound or of silence changes a phrase's
// loudness envelope enough for FindWord's envelope search to settle on a place a few hundred
// milliseconds off, where the spectra are compared against the wrong sounds; the rest of the
// phrase still lines up sample for sample with what was said. -1 when there is no room.
inline qsizetype AlignWaveform(const QByteArray& heard, const QByteArray& said, qsizetype from,
                               qsizetype to) {
    from = std::max<qsizetype>(0, from);
    to = std::min<qsizetype>(to, heard.size() - said.size());
    auto dot = [&](qsizetype at, int step) {
        double d = 0;
        for (qsizetype i = 0; i < said.size(); i += step)
            d += Sample(heard, at + i) * Sample(said, i);
        return d;
    };
    qsizetype best = -1;
    double bestDot = -1e300;
    for (qsizetype at = from; at <= to; at += 4)
        if (const double d = dot(at, 4); d > bestDot) bestDot = d, best = at;
    if (best < 0) return best;
    const qsizetype coarse = best;
    bestDot = -1e300;
    for (qsizetype at = std::max(from, coarse - 8); at <= std::min(to, coarse + 8); ++at)
        if (const double d = dot(at, 2); d > bestDot) bestDot = d, best = at;
    return best;
}

// Log-spectral distance (dB) of `heard` (from `at`) against `said`, levels matched: per 20 ms
// frame, Hann window, 256-point power spectrum floored 50 dB below the reference's mean power,
// RMS of the difference over the 129 bins, averaged over the frames in which `said` speaks
// (within 20 dB of its loudest frame).
inline double LogSpectralDistance(const QByteArray& heard, qsizetype at, const QByteArray& said) {
    constexpr int kFrame = 160, kFft = 256, kBins = kFft / 2 + 1;
    double es = 0, eh = 0;
    for (qsizetype i = 0; i < said.size(); ++i) {
        es += Sample(said, i) * Sample(said, i);
        eh += Sample(heard, at + i) * Sample(heard, at + i);
    }
    const double gain = eh > 0 ? std::sqrt(es / eh) : 1.0;
    auto spectrum = [&](const QByteArray& v, qsizetype from, double g) {
        std::vector<double> p(kBins);
        std::vector<std::complex<double>> x(kFft);
        for (int i = 0; i < kFrame; ++i)
            x[i] = g * Sample(v, from + i) * (0.5 - 0.5 * std::cos(2 * M_PI * i / (kFrame - 1)));
        for (int k = 0; k < kBins; ++k) {
            std::complex<double> sum = 0;
            for (int i = 0; i < kFrame; ++i)
                sum += x[i] * std::polar(1.0, -2 * M_PI * k * i / kFft);
            p[k] = std::norm(sum);
        }
        return p;
    };
    std::vector<std::vector<double>> ref, got;
    std::vector<double> energy;
    double mean = 0;
    for (qsizetype f = 0; f + kFrame <= said.size(); f += kFrame) {
        ref.push_back(spectrum(said, f, 1.0));
        got.push_back(spectrum(heard, at + f, gain));
        energy.push_back(std::accumulate(ref.back().begin(), ref.back().end(), 0.0));
        mean += energy.back() / kBins;
    }
    if (ref.empty()) return 99;
    mean /= ref.size();
    const double floor = mean * 1e-5;
    const double loudest = *std::max_element(energy.begin(), energy.end());
    double total = 0;
    int frames = 0;
    for (size_t f = 0; f < ref.size(); ++f) {
        if (energy[f] < loudest * 0.01) continue;
        double sum = 0;
        for (int k = 0; k < kBins; ++k) {
            const double d = 10 * std::log10(std::max(ref[f][k], floor)) -
                             10 * std::log10(std::max(got[f][k], floor));
            sum += d * d;
        }
        total += std::sqrt(sum / kBins);
        ++frames;
    }
    return frames ? total / frames : 99;
}

// The first and last 20 ms frame of `v` (from `at`, `n` samples) louder than `threshold` RMS;
// -1 when none.
// (20 ms windows in 5 ms steps).
inline std::pair<qsizetype, qsizetype> Sounding(const QByteArray& v, qsizetype at, qsizetype n,
                                                double threshold) {
    qsizetype first = -1, last = -1;
    for (qsizetype w = 0; w + 160 <= n; w += 40) {
        double sum = 0;
        for (int i = 0; i < 160; ++i) sum += Sample(v, at + w + i) * Sample(v, at + w + i);
        if (std::sqrt(sum / 160) > threshold) {
            if (first < 0) first = w;
            last = w;
        }
    }
    if (first < 0) return {-1, -1};
    return {at + first, at + last + 160};
}

// ---- the call -----------------------------------------------------------------------------

// The settings a telephone starts with. Levels: tuned (the wizard's three levels stored) or not
// (the wizard opens at start and is cancelled, as a new user does).
struct Settings {
    QString name;         // shown in the figures
    bool tuned = false;   // in, out, level stored
    QString jitter;       // "" = never chosen (a new installation), "1" automatic, else ms
    QString adaptive;     // "" = the default, "1", "0"
    QString concealment;  // "" = the default (on), "1", "0"
    QString echo;         // as above
    QString noise;        // as above
    // "0": GSM 06.10 (the playout of the original's voice), as with an older peer; "": the
    // default (Opus between two new telephones).
    QString wideband = QStringLiteral("0");
};
// Test listings name a combination, not its bytes.
inline void PrintTo(const Settings& s, std::ostream* os) {
    *os << s.name.toStdString();
}

struct WordFigures {
    bool heard = false;
    double envelope = -1;
    double lsd = 99;
    double floorLsd = 99;  // libgsm alone on the same word
    // The same two against what the microphone took (a server that resamples the microphone,
    // as PipeWire's 48 kHz graph does with an 8 kHz pipe, changes the word before any telephone).
    double micLsd = 99;
    double micFloorLsd = 99;
    double startMs = 0;  // mouth to ear at the word's first sound
    double endMs = 0;    // at its last sound
    // Where the word's first sound is in the speaker's microphone recording and in the
    // listener's speaker recording (bytes, 8000/s), -1 when not found; and the monotonic clock
    // (ms) at those moments (RunCall), 0 when unknown.
    qsizetype saidAt = -1, heardAt = -1;
    // Mouth to ear over the whole word: where its waveform matches best (no threshold, so a soft
    // start the hands-free gate kept back does not count).
    double wholeMs = 0;
    double mouthAt = 0, earAt = 0;
};

// Where the time of a word went (ms, the mean over the words whose spurt both logs show): from
// the speaker's mouth (the microphone's recording) to the first datagram of its talk spurt, the
// network and the receiving program's event loop, the jitter pause, and from the pause's end to
// the listener's ear (the speaker's recording). What the device held when the spurt started to
// play is the playout's own figure. Only Opus calls log these moments. The first part holds the
// 20 ms frame and, with tuned levels, the wait for the word to reach the hands-free level (the
// soft start before it is never sent, so the word's first sound is heard later by that much);
// `whole` is the words' delay over their whole waveform, which that wait does not move.
struct Breakdown {
    int words = 0;
    double capture = 0, network = 0, pause = 0, play = 0, held = 0, total = 0, whole = 0;
};

struct DirectionFigures {
    std::vector<WordFigures> words;
    int Heard() const {
        return static_cast<int>(std::count_if(words.begin(), words.end(),
                                              [](const WordFigures& w) { return w.heard; }));
    }
    double Mean(double WordFigures::*f, bool heardOnly = true) const {
        double s = 0;
        int n = 0;
        for (const WordFigures& w : words)
            if (w.heard || !heardOnly) s += w.*f, ++n;
        return n ? s / n : 0;
    }
    double Max(double WordFigures::*f) const {
        double m = -1e9;
        for (const WordFigures& w : words)
            if (w.heard) m = std::max(m, w.*f);
        return m;
    }
};

struct CallFigures {
    bool ok = false;
    QString error;
    DirectionFigures annToBob, bobToAnn;
    QString annPlayout, bobPlayout;    // the playout's counters from each log
    QString annCodec, bobCodec;        // the voice codec each log says the call settled on
    int annPauses = 0, bobPauses = 0;  // jitter pauses the play streams took
    int dropped = 0;                   // voice datagrams the loss rule dropped
    // Where each direction's time went (Opus calls).
    Breakdown annToBobTime, bobToAnnTime;
};

class Phone : public PhoneProcess {
  public:
    bool Start(Display& display, const QString& bind, const QString& who, const Settings& s) {
        address = bind;
        bool ok = Set("name", "sz", who) && Set("email", "sz", who.toLower() + "@example.org") &&
                  Set("Install", "sz", "0");
        if (s.tuned)
            ok = ok && Set("in", "dword", "65535") && Set("out", "dword", "40000") &&
                 Set("level", "dword", "140");
        auto flag = [&](const char* name, const QString& v) {
            if (!v.isEmpty()) ok = ok && Set(QString::fromLatin1(name), "sz", v);
        };
        if (!s.jitter.isEmpty()) ok = ok && Set("jitter", "dword", s.jitter);
        flag("AdaptiveJitter", s.adaptive);
        flag("LossConcealment", s.concealment);
        flag("EchoCancellation", s.echo);
        flag("NoiseSuppression", s.noise);
        flag("WidebandVoice", s.wideband);
        if (!ok) return false;
        QDir().mkpath(home.filePath("program"));
        for (const QString& f : QDir(QStringLiteral(HVN_SOUNDS_DIR)).entryList({"*.wav"}))
            QFile::copy(QDir(QStringLiteral(HVN_SOUNDS_DIR)).filePath(f),
                        home.filePath("program/" + f));
        if (!s.tuned) {
            // Never tuned: the wizard opens at start; this user cancels it.
            whileStarting = [this, &display] {
                for (const QString& w :
                     display.Windows(QStringLiteral("Audio Tuning Wizard"), process.processId()))
                    display.Keys(w, {QStringLiteral("key"), QStringLiteral("Escape")});
            };
        }
        const bool launched = Launch(display, bind, QStringLiteral("alsa"), QStringLiteral("-d"));
        whileStarting = nullptr;
        return launched && WaitForMainWindow(display);
    }
    ~Phone() { Stop(); }
    // What the log says the call's voice codec is ("Opus 48 kHz", "GSM 06.10"), empty if none.
    QString Codec() const {
        const QString log = Log();
        const QLatin1String key("voice codec: ");
        const qsizetype at = log.lastIndexOf(key);
        return at < 0 ? QString()
                      : log.mid(at + key.size(), log.indexOf('\n', at) - at - key.size());
    }
    QString Playout() const {
        const QString log = Log();
        const qsizetype at = log.lastIndexOf(QLatin1String("PLAYOUT: "));
        return at < 0 ? QString() : log.mid(at + 9, log.indexOf('\n', at) - at - 9);
    }
};

// Lines up two recordings that grow in real time: samples to add to a position in `a` to find
// the same moment in `b` (the median of their size differences sampled together).
class Aligner {
  public:
    Aligner(QString a, QString b) : a_(std::move(a)), b_(std::move(b)) {}
    void Sample() {
        const qint64 sa = QFileInfo(a_).size(), sb = QFileInfo(b_).size();
        if (sa > 0 && sb > 0) d_.push_back(sb - sa);
        // The monotonic clock against each recording's length (8 bytes a millisecond).
        const double now = static_cast<double>(MonotonicMs());
        if (sa > 0) ta_.push_back(now - sa / 8.0);
        if (sb > 0) tb_.push_back(now - sb / 8.0);
    }
    // The monotonic clock (ms) when recording `a` (or `b`) held byte `at`; 0 without samples.
    double TimeA(qsizetype at) const { return at < 0 ? 0 : Median(ta_) + at / 8.0; }
    double TimeB(qsizetype at) const { return at < 0 ? 0 : Median(tb_) + at / 8.0; }
    qint64 Offset() const {
        if (d_.empty()) return 0;
        std::vector<qint64> d = d_;
        std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
        return d[d.size() / 2];
    }

  private:
    static double Median(std::vector<double> v) {
        if (v.empty()) return 0;
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    }
    static int64_t MonotonicMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    QString a_, b_;
    std::vector<qint64> d_;
    std::vector<double> ta_, tb_;
};

// The moments the logs name ("VOICETIME: Line 1 spurt sent at 123 ms"), in order, with the
// figure after "holding" where there is one.
struct LogMoment {
    double at = 0, held = -1;
};
inline std::vector<LogMoment> Moments(const QString& log, const QString& what) {
    std::vector<LogMoment> out;
    const QString key = QStringLiteral("VOICETIME: Line 1 spurt %1 at ").arg(what);
    for (qsizetype at = log.indexOf(key); at >= 0; at = log.indexOf(key, at + 1)) {
        const QString line = log.mid(at + key.size(), log.indexOf('\n', at) - at - key.size());
        LogMoment m;
        m.at = line.section(' ', 0, 0).toDouble();
        if (const qsizetype h = line.indexOf(QLatin1String("holding ")); h >= 0)
            m.held = line.mid(h + 8).section(' ', 0, 0).toDouble();
        out.push_back(m);
    }
    return out;
}

// Each heard word's time split at the moments both logs show: the first datagram of the spurt
// the word starts (sent from 60 ms before its first sound on, within 250 ms), its arrival and
// its first play.
inline Breakdown Split(const std::vector<WordFigures>& words, const QString& senderLog,
                       const QString& receiverLog) {
    const auto sent = Moments(senderLog, QStringLiteral("sent"));
    const auto got = Moments(receiverLog, QStringLiteral("received"));
    const auto plays = Moments(receiverLog, QStringLiteral("plays"));
    auto first = [](const std::vector<LogMoment>& v, double from, double within) {
        for (const LogMoment& m : v)
            if (m.at >= from && m.at <= from + within) return &m;
        return static_cast<const LogMoment*>(nullptr);
    };
    Breakdown b;
    for (const WordFigures& w : words) {
        if (!w.heard || w.mouthAt == 0 || w.earAt == 0) continue;
        const LogMoment* s = first(sent, w.mouthAt - 60, 310);
        const LogMoment* r = s ? first(got, s->at, 200) : nullptr;
        const LogMoment* p = r ? first(plays, r->at, 1000) : nullptr;
        if (!p) continue;
        ++b.words;
        b.capture += s->at - w.mouthAt;
        b.network += r->at - s->at;
        b.pause += p->at - r->at;
        b.play += w.earAt - p->at;
        b.held += p->held;
        b.total += w.earAt - w.mouthAt;
        b.whole += w.wholeMs;
    }
    if (b.words > 0)
        for (double* f : {&b.capture, &b.network, &b.pause, &b.play, &b.held, &b.total, &b.whole})
            *f /= b.words;
    return b;
}

// The words each side says, 2 s apart (Ann's at 0, 2, 4 ... s, Bob's in between).
inline std::vector<QByteArray> Words(const QString& dir, const QStringList& texts) {
    std::vector<QByteArray> out;
    for (const QString& t : texts) {
        QByteArray w = Speak(t, dir + "/word.wav");
        // espeak-ng's leading and trailing silence off: the word itself.
        auto [first, last] = Sounding(w, 0, w.size(), 2.0);
        if (first < 0) return {};
        out.push_back(w.mid(first, last - first));
    }
    return out;
}

struct Voices {
    std::vector<QByteArray> ann, bob;
    bool ok() const { return ann.size() == 6 && bob.size() == 6; }
};

inline Voices MakeVoices(const QString& dir) {
    return {Words(dir, {"one", "two", "three", "four", "five", "six"}),
            Words(dir, {"seven", "eight", "nine", "ten", "eleven", "twelve"})};
}

// Longer utterances (about 1.3 s of speech in every 2 s): most datagrams carry speech, so a loss
// is mostly a loss of speech.
inline Voices MakePhrases(const QString& dir) {
    return {Words(dir, {"one two three", "four five six", "seven eight nine", "ten eleven twelve",
                        "red green blue", "north south east"}),
            Words(dir, {"alpha bravo charlie", "delta echo foxtrot", "golf hotel india",
                        "juliet kilo lima", "mike november oscar", "papa quebec romeo"})};
}

// What the listener heard of `said`: each word found in `micRec` (what the speaker's microphone
// took), then in `spkRec` (what the listener's speaker played) after it, within 1.8 s.
// `offsetAt(p)`: samples to add to position p of `micRec` for the same moment in `spkRec` (a
// microphone whose clock drifts moves it during a call); `micWindow` > 0: each word is looked for
// only that many samples after the last one.
inline DirectionFigures Measure(const QByteArray& micRec, const QByteArray& spkRec,
                                const std::function<qint64(qsizetype)>& offsetAt,
                                const std::vector<QByteArray>& said, qsizetype micWindow = -1) {
    DirectionFigures d;
    qsizetype searchFrom = 0;
    for (const QByteArray& w : said) {
        WordFigures f;
        const Found m =
            FindWord(micRec, w, searchFrom, micWindow > 0 ? searchFrom + micWindow : micRec.size());
        if (m.at < 0 || m.envelope < 0.99) {
            d.words.push_back(f);
            continue;
        }
        searchFrom = m.at + w.size();
        const qint64 offset = offsetAt(m.at);
        const qsizetype expect = m.at + offset;
        // Within 1.8 s: the next word follows 2 s later (a word later than that is lost).
        const Found h = FindWord(spkRec, w, expect, expect + 18 * 800);
        f.envelope = h.envelope;
        f.heard = h.at >= 0 && h.envelope >= 0.8;
        // The spectra are compared where the waveform lines up (AlignWaveform). A copy that is
        // silent all through the search has no best place: its distance is that of the silence
        // where it was expected (left out, a word lost whole would count as no distance at all).
        const qsizetype lsdAt = h.at >= 0 ? AlignWaveform(spkRec, w, expect, expect + 18 * 800)
                                          : std::min<qsizetype>(expect, spkRec.size() - w.size());
        if (lsdAt >= 0) {
            if (h.at >= 0) f.wholeMs = (lsdAt - expect) / 8.0;
            f.lsd = LogSpectralDistance(spkRec, lsdAt, w);
            f.floorLsd = LogSpectralDistance(LibGsmRoundTrip(w, static_cast<int>(w.size())), 0, w);
            const QByteArray took = micRec.mid(m.at, w.size());
            const qsizetype micAt =
                h.at >= 0 ? AlignWaveform(spkRec, took, expect, expect + 18 * 800) : lsdAt;
            if (micAt >= 0) {
                f.micLsd = LogSpectralDistance(spkRec, micAt, took);
                f.micFloorLsd = LogSpectralDistance(
                    LibGsmRoundTrip(took, static_cast<int>(took.size())), 0, took);
            }
        }
        if (h.at >= 0) {
            double loudest = 0;
            for (double e : Envelope(w)) loudest = std::max(loudest, e);
            const double threshold = loudest * 0.1;
            const auto [s0, s1] = Sounding(micRec, m.at, w.size(), threshold);
            // The listener's copy may be quieter (the speaker level): the same share of its own
            // loudest frame.
            double heardLoudest = 0;
            for (double e : Envelope(spkRec, h.at, w.size()))
                heardLoudest = std::max(heardLoudest, e);
            const auto [h0, h1] =
                Sounding(spkRec, h.at - 1600, w.size() + 4000, heardLoudest * 0.1);
            if (s0 >= 0 && h0 >= 0) {
                f.saidAt = s0;
                f.heardAt = h0;
                f.startMs = (h0 - offset - s0) / 8.0;
                f.endMs = (h1 - offset - s1) / 8.0;
            }
        }
        d.words.push_back(f);
    }
    return d;
}
inline DirectionFigures Measure(const QByteArray& micRec, const QByteArray& spkRec, qint64 offset,
                                const std::vector<QByteArray>& said) {
    return Measure(
        micRec, spkRec, [offset](qsizetype) { return offset; }, said);
}

// Drops `percent` of the voice datagrams (UDP to port 7770 longer than a port probe) leaving
// this network namespace's loopback with nftables, every (100 / percent)th one, so that the runs
// compared with each other lose the same share in the same spread (random drops gave one run
// half as many losses again as the other); 0 takes the rule away. With the telephones' addresses
// (`to`), each direction is counted on its own: one count over both, when both send all the time,
// takes every 10th from the same side (each alternate datagram is the other's), so one direction
// lost 15 % and the other 3 %. The caller runs in a network namespace of its own (OwnNetwork).
inline bool DropVoice(int percent, const QStringList& to = {}) {
    auto nft = [](const QStringList& args) {
        QProcess p;
        p.start(QStringLiteral("nft"), args);
        return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit &&
               p.exitCode() == 0;
    };
    nft({"delete", "table", "inet", "hvnvoiceloss"});  // none yet: refused, nothing to do
    if (percent <= 0) return true;
    const int every = std::max(1, 100 / percent);
    QString each;
    for (const QString& a : to.isEmpty() ? QStringList{QString()} : to)
        each += QStringLiteral(
                    "    %1udp dport 7770 udp length > 40 numgen inc mod %2 == 0 "
                    "counter drop\n")
                    .arg(a.isEmpty() ? QString() : QStringLiteral("ip daddr %1 ").arg(a))
                    .arg(every);
    const QString rules = QStringLiteral(
                              "table inet hvnvoiceloss {\n  chain out {\n    type filter hook "
                              "output priority 0;\n%1  }\n}\n")
                              .arg(each);
    QTemporaryFile f;
    if (!f.open()) return false;
    f.write(rules.toUtf8());
    f.flush();
    return nft({"-f", f.fileName()});
}

// Datagrams the rules dropped so far (all directions).
inline int DroppedVoice() {
    QProcess p;
    p.start(QStringLiteral("nft"), {"list", "table", "inet", "hvnvoiceloss"});
    p.waitForFinished(5000);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    int sum = -1;
    for (qsizetype at = out.indexOf(QLatin1String("packets ")); at >= 0;
         at = out.indexOf(QLatin1String("packets "), at + 8))
        sum = std::max(sum, 0) + out.mid(at + 8).section(' ', 0, 0).toInt();
    return sum;
}

// Moves this process into a network namespace of its own (anonymous: no name to collide with),
// its loopback up: the telephones it starts and the nftables rules it adds live there. False
// without the right to (not root) or without ip and nft.
inline bool OwnNetwork() {
    if (!Have("nft") || !Have("ip")) return false;
    if (::unshare(CLONE_NEWNET) != 0) return false;
    return QProcess::execute(QStringLiteral("ip"), {"link", "set", "lo", "up"}) == 0;
}

// Both telephones started on `server` with `s` (Ann at Address(addressBase), Bob next), their
// microphones fed, and a call between them up: Ann dials, Bob answers, both microphones on.
// Empty when the call is up; otherwise what went wrong.
inline QString StartCall(SoundServer& server, Phone& ann, Phone& bob, const Settings& s,
                         Display& display, int addressBase) {
    ann.environment = server.Env("ann_spk", "ann_mic");
    bob.environment = server.Env("bob_spk", "bob_mic");
    if (!server.Feed("ann_mic") || !server.Feed("bob_mic")) return "no microphone feeds";
    if (!ann.Start(display, Address(addressBase), "Ann", s))
        return "Ann did not start: " + ann.Log();
    if (!bob.Start(display, Address(addressBase + 1), "Bob", s))
        return "Bob did not start: " + bob.Log();
    if (!DialByAddress(display, ann, bob.address) || !Answer(display, bob) ||
        !ann.WaitForLog("Call answered on Line 1") ||
        !bob.WaitForLog("MICON: wavein.Start returned 0") ||
        !ann.WaitForLog("MICON: wavein.Start returned 0"))
        return "no call: " + ann.Log() + "\n" + bob.Log();
    return {};
}

// Both microphones and both speakers recorded from now on, each direction's pair lined up by
// sampling the recordings' sizes while the call goes on (Sample).
struct Recordings {
    explicit Recordings(SoundServer& server)
        : annToBob(server.RecordingPath("ann_mic"), server.RecordingPath("bob_spk")),
          bobToAnn(server.RecordingPath("bob_mic"), server.RecordingPath("ann_spk")) {
        server.Record("ann_mic", false);
        server.Record("bob_mic", false);
        server.Record("ann_spk");
        server.Record("bob_spk");
    }
    void Sample() {
        annToBob.Sample();
        bobToAnn.Sample();
    }
    // Samples for `ms`.
    void SampleFor(qint64 ms) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            Sample();
            QThread::msleep(25);
        }
    }
    Aligner annToBob, bobToAnn;
};

// Ann's and Bob's words `first` to `first + count - 1` in turns, one a second (Ann's at 0, 2,
// 4 ... s, Bob's in between), then `tailMs` for the last to arrive, the recordings sampled all
// along.
inline void TalkInTurns(SoundServer& server, const Voices& voices, int first, int count,
                        Recordings& rec, qint64 tailMs) {
    QElapsedTimer clock;
    clock.start();
    for (int i = first; i < first + count; ++i) {
        for (int side = 0; side < 2; ++side) {
            const qint64 due = ((i - first) * 2 + side) * 1000;
            while (clock.elapsed() < due) {
                rec.Sample();
                QThread::msleep(25);
            }
            if (side == 0)
                server.Say("ann_mic", voices.ann[static_cast<size_t>(i)]);
            else
                server.Say("bob_mic", voices.bob[static_cast<size_t>(i)]);
        }
    }
    rec.SampleFor(tailMs);
}

// One call between Ann and Bob with `s`, words both ways; `lossPercent` of the voice datagrams
// dropped on the way (OwnNetwork first). On a private PulseAudio, or on another server with the
// same interface (PipeWireServer).
template <class Server = SoundServer>
CallFigures RunCall(const Settings& s, const Voices& voices, Display& display, int addressBase = 2,
                    int lossPercent = 0) {
    CallFigures out;
    Server server{{"ann_spk", "bob_spk"}, {"ann_mic", "bob_mic"}};
    if (!server.Start()) {
        out.error = "the sound server did not start: " + server.Log();
        return out;
    }
    Phone ann, bob;
    out.error = StartCall(server, ann, bob, s, display, addressBase);
    if (!out.error.isEmpty()) return out;
    if (lossPercent > 0 && !DropVoice(lossPercent, {ann.address, bob.address})) {
        out.error = "nft refused the loss rule";
        return out;
    }
    Recordings rec(server);
    rec.SampleFor(1500);  // the first second of a call: the streams settle
    TalkInTurns(server, voices, 0, 6, rec, 3500);
    if (lossPercent > 0) {
        out.dropped = DroppedVoice();
        DropVoice(0);
    }
    HangUp(display, bob);
    ann.WaitForLog("HANGUP: Hanging Up Line 1");
    bob.WaitForLog("HANGUP: Hanging Up Line 1");
    QThread::msleep(300);
    server.StopRecordings();
    // HVN_KEEP_CALL=DIR keeps the four recordings (8-bit 8 kHz raw), the two logs and the
    // recorders' offsets there, for a listener to hear what the figures say.
    if (const QByteArray keep = qgetenv("HVN_KEEP_CALL"); !keep.isEmpty()) {
        QDir().mkpath(QString::fromLocal8Bit(keep));
        for (const char* n : {"ann_mic", "bob_mic", "ann_spk", "bob_spk"}) {
            QFile f(QString::fromLocal8Bit(keep) + "/" + n + ".raw");
            if (f.open(QIODevice::WriteOnly)) f.write(server.Recorded(n));
        }
        for (auto [n, ph] : {std::pair{"ann", &ann}, std::pair{"bob", &bob}}) {
            QFile f(QString::fromLocal8Bit(keep) + "/" + n + ".log");
            if (f.open(QIODevice::WriteOnly)) f.write(ph->Log().toUtf8());
        }
        QFile f(QString::fromLocal8Bit(keep) + "/offsets.txt");
        if (f.open(QIODevice::WriteOnly))
            f.write(QByteArray::number(rec.annToBob.Offset()) + " " +
                    QByteArray::number(rec.bobToAnn.Offset()) + "\n");
    }
    out.annToBob = Measure(server.Recorded("ann_mic"), server.Recorded("bob_spk"),
                           rec.annToBob.Offset(), voices.ann);
    out.bobToAnn = Measure(server.Recorded("bob_mic"), server.Recorded("ann_spk"),
                           rec.bobToAnn.Offset(), voices.bob);
    for (auto [d, al] :
         {std::pair{&out.annToBob, &rec.annToBob}, std::pair{&out.bobToAnn, &rec.bobToAnn}})
        for (WordFigures& w : d->words) {
            w.mouthAt = al->TimeA(w.saidAt);
            w.earAt = al->TimeB(w.heardAt);
        }
    out.annToBobTime = Split(out.annToBob.words, ann.Log(), bob.Log());
    out.bobToAnnTime = Split(out.bobToAnn.words, bob.Log(), ann.Log());
    out.annPauses = static_cast<int>(ann.Log().count(QLatin1String("CWAVEOUT_PAUSE")));
    out.bobPauses = static_cast<int>(bob.Log().count(QLatin1String("CWAVEOUT_PAUSE")));
    out.annCodec = ann.Codec();
    out.bobCodec = bob.Codec();
    out.annPlayout = ann.Playout();
    out.bobPlayout = bob.Playout();
    out.ok = true;
    return out;
}

// The aims on a clean line: every word heard, quality within 1 dB of the original path (which
// measures within 0.5 dB of libgsm alone, so 1.5 dB above libgsm alone on each word's mean),
// mouth to ear at a word's end at most 150 ms with the adaptive or automatic delay and at most
// the fixed delay + 60 ms with a fixed one, beyond the capture buffer (120 ms) that every datagram
// waits for before it is sent: a fixed pause starts when the spurt's first datagram arrives.
constexpr double kCaptureBufferMs = 120;
// What a shared, loaded machine adds to the mean of a few words (its scheduling moves a
// frame's arrival by a few milliseconds, which the adaptive pause follows): measured runs of the
// same build differ by up to 20 ms.
constexpr double kMachineNoiseMs = 25;
inline bool FixedDelay(const Settings& s) {
    return !s.jitter.isEmpty() && s.jitter != "1" && s.adaptive == "0";
}
// Opus between two telephones of this version sends 20 ms buffers.
constexpr double kOpusCaptureBufferMs = 20;
inline bool Opus(const Settings& s) {
    return s.wideband != QLatin1String("0");
}
// Opus with the adaptive or automatic delay: at most 70 ms (one 20 ms frame, a pause of one frame
// on a calm line, the device's 10 ms low water and what the sound server holds; measured 59 to
// 78 ms at the words' start and end on a loaded 2-core machine). With a fixed delay the playout
// holds the delay and a frame's slack beyond the frame: the fixed delay + 40 ms + the buffer.
constexpr double kOpusAimMs = 70;
inline double DelayAimMs(const Settings& s) {
    if (Opus(s))
        return FixedDelay(s) ? s.jitter.toDouble() + 40 + kOpusCaptureBufferMs : kOpusAimMs;
    return FixedDelay(s) ? s.jitter.toDouble() + 60 + kCaptureBufferMs : 150;
}

}  // namespace hvn::test::desktop
