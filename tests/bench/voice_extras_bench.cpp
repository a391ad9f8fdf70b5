// The voice extras' figures, measured in one run, through the network emulator
// (tests/support/NetEmulator.h) between two voice engines on WAV-file sound cards whose manual
// clocks move in lockstep with the emulator's (5 ms steps), so the runs repeat exactly:
//
//  1. Loss concealment: espeak-ng speech sent as one continuous stream (hands-free off) over a
//     link losing 5 % and 10 % at random and 5 % in bursts of 3 (Gilbert-Elliott). The receiver
//     plays with gaps (missing slots silent) and with concealment; each playback is compared with
//     the loss-free decoding (libgsm alone) by the log-spectral distance: per 20 ms frame
//     (Hann window, 256-point spectrum, power floored 50 dB below the reference's mean), the RMS
//     difference in dB over the bins, averaged over the frames where the reference speaks.
//     Aim: concealment at least 30 % closer at 5 % random loss.
//  2. Echo cancellation: the far end (speech) is played; the microphone hears it back 30, 80 and
//     120 ms later, 6 dB down, low-pass filtered with a second reflection, plus noise, and from
//     5 s on the near end's own speech. Figures: echo return loss enhancement (mic / output
//     energy while only the far end speaks) after convergence, the convergence time (first
//     0.5 s window from which the ERLE stays at 20 dB or more), and the similarity (correlation of
//     20 ms envelopes) of the output with the clean near end while both speak. Aim: >= 20 dB
//     within 2 s, similarity >= 0.9.
//  3. Jitter: talk spurts (hands-free on) over a link with 20 and 60 ms jitter (normal, standard
//     deviation) on 40 ms base delay: mouth-to-ear delay at each spurt's start and the share of
//     late frames (not there when their turn came) for fixed 100 ms, fixed 250 ms, the original
//     automatic mode and the adaptive mode (with concealment). Aim: adaptive delay <= automatic,
//     with no more late frames.
//
// Run: build-dir/tests/bench/voice_extras_bench  (docs/voice-extras.md)
#include "audio/AudioEngine.h"
#include "audio/EchoCanceller.h"
#include "platform/AsyncSocket.h"
#include "platform/Prompter.h"
#include "platform/WindowMessages.h"
#include "platform/audio/AudioClock.h"
#include "platform/audio/FileAudioBackend.h"
#include "tests/audio/VoiceSamples.h"
#include "tests/bench/VoiceBenchHost.h"
#include "tests/support/NetEmulator.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace hvn {
namespace {

using test::LibGsmRoundTrip;
using test::LinkProfile;
using test::ReadVoiceWav;
using test::UdpRelay;
using test::WriteVoiceWav;

// Timers on the lockstep clock.
class StepTimers : public ITimers {
  public:
    explicit StepTimers(ITimerClient& c) : client_(c) {}
    void SetTimer(int id, int ms) override { running_[id] = {ms, now_ + ms}; }
    void KillTimer(int id) override { running_.erase(id); }
    bool IsRunning(int id) const override { return running_.count(id) != 0; }
    int Interval(int id) const override {
        auto it = running_.find(id);
        return it == running_.end() ? -1 : it->second.first;
    }
    void AdvanceTo(int64_t now) {
        for (;;) {
            int id = -1;
            int64_t due = now + 1;
            for (auto& [i, t] : running_)
                if (t.second <= now && t.second < due) id = i, due = t.second;
            if (id < 0) break;
            now_ = due;
            running_[id].second = due + std::max(1, running_[id].first);
            client_.OnTimer(id);
        }
        now_ = now;
    }

  private:
    ITimerClient& client_;
    std::map<int, std::pair<int, int64_t>> running_;
    int64_t now_ = 0;
};

using Host = bench::BenchHostOf<StepTimers>;

class Socket : public AsyncSocket {
  public:
    AudioEngine* engine = nullptr;
    int late = 0;  // original path: a datagram found the stream drained in mid-spurt
    int received = 0;

  protected:
    void OnReceive(int error) override {
        if (!engine) return;
        AudioContext& c = engine->context();
        if (c.playQueue == 0 && c.host.Lines()[1].receivedSequence != 0) ++late;
        ++received;
        engine->ProcessPendingDataVoice(error);
    }
};

int64_t g_now = 0;

struct Phone {
    Host host;
    Socket voice;
    std::shared_ptr<ManualAudioClock> clock = std::make_shared<ManualAudioClock>();
    std::shared_ptr<FileAudioBackend> backend;
    std::unique_ptr<AudioEngine> engine;
    Phone(const QString& bind, const QString& in, const QString& out) {
        FileAudioOptions o;
        o.inputPath = in;
        o.outputPath = out;
        o.clock = clock;
        backend = std::make_shared<FileAudioBackend>(o);
        AudioEngine::Deps d;
        d.backend = backend;
        d.sleep = [](int) {};
        d.clockMs = [] { return g_now; };
        d.deviceLister = [](bool) { return std::vector<AudioDeviceInfo>{}; };
        engine = bench::StartEngine(host, voice, bind, std::move(d));
    }
    ~Phone() {
        engine.reset();
        voice.Close();
    }
};

// Two engines joined through the emulator; `run` moves every clock in 5 ms steps.
struct Call {
    Phone a, b;
    std::unique_ptr<UdpRelay> relay;
    Call(const QString& dir, const QByteArray& tape, LinkProfile ab, int n)
        : a(QStringLiteral("127.0.0.%1").arg(n), dir + "/in.wav", QString()),
          b(QStringLiteral("127.0.0.%1").arg(n + 1), QString(), dir + "/out.wav") {
        (void)tape;
        g_now = 0;
        UdpRelay::Side sa{QHostAddress(QStringLiteral("127.0.0.%1").arg(n + 2)), 0,
                          QHostAddress(QStringLiteral("127.0.0.%1").arg(n)), a.voice.LocalPort()};
        UdpRelay::Side sb{QHostAddress(QStringLiteral("127.0.0.%1").arg(n + 3)), 0,
                          QHostAddress(QStringLiteral("127.0.0.%1").arg(n + 1)),
                          b.voice.LocalPort()};
        LinkProfile ba = ab;
        ba.loss = 0;
        ba.geP = 0;
        relay = std::make_unique<UdpRelay>(sa, sb, ab, ba, [] { return double(g_now); });
        a.host.lines[1] = LineRecord{};
        a.host.Talk(sa.face.toString(), relay->PortA());
        b.host.Talk(sb.face.toString(), relay->PortB());
    }
    void Start() {
        b.engine->SpeakerOn(1);
        a.engine->MicOn(1);
    }
    void Run(int ms) {
        for (int t = 0; t < ms; t += 5) {
            g_now += 5;
            for (Phone* p : {&a, &b}) {
                p->clock->Advance(std::chrono::milliseconds(5));
                p->backend->Pump();
                p->host.timers.AdvanceTo(g_now);
            }
            for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
            const int before = b.voice.received;
            const int waiting = relay->Waiting();
            relay->Pump();
            if (relay->Waiting() < waiting) {
                // The relay sent: wait until the receiver read it.
                for (int i = 0; i < 200 && b.voice.received == before; ++i)
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            }
            for (int i = 0; i < 2; ++i) QCoreApplication::processEvents();
        }
    }
};

// ---- spectra ----------------------------------------------------------------------------------

std::vector<double> PowerSpectrum(const uint8_t* x) {
    constexpr int kN = 256;
    std::vector<std::complex<double>> v(kN);
    for (int i = 0; i < 160; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / 159);
        v[static_cast<size_t>(i)] = (x[i] - 128.0) * w;
    }
    // Radix-2 FFT.
    for (int i = 1, j = 0; i < kN; ++i) {
        int bit = kN >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(v[static_cast<size_t>(i)], v[static_cast<size_t>(j)]);
    }
    for (int len = 2; len <= kN; len <<= 1) {
        const std::complex<double> wl = std::polar(1.0, -2 * M_PI / len);
        for (int i = 0; i < kN; i += len) {
            std::complex<double> w = 1;
            for (int k = 0; k < len / 2; ++k) {
                auto& a = v[static_cast<size_t>(i + k)];
                auto& b = v[static_cast<size_t>(i + k + len / 2)];
                const auto t = b * w;
                b = a - t;
                a = a + t;
                w *= wl;
            }
        }
    }
    std::vector<double> p(kN / 2 + 1);
    for (size_t i = 0; i < p.size(); ++i) p[i] = std::norm(v[i]);
    return p;
}

// Mean log-spectral distance (dB) of `out` from `ref` over the frames where `ref` speaks.
double LogSpectralDistance(const QByteArray& ref, const QByteArray& out) {
    const int frames = static_cast<int>(std::min(ref.size(), out.size()) / 160);
    std::vector<std::vector<double>> r(static_cast<size_t>(frames));
    double mean = 0;
    std::vector<double> energy(static_cast<size_t>(frames));
    for (int f = 0; f < frames; ++f) {
        r[static_cast<size_t>(f)] =
            PowerSpectrum(reinterpret_cast<const uint8_t*>(ref.data()) + f * 160);
        energy[static_cast<size_t>(f)] = std::accumulate(r[static_cast<size_t>(f)].begin(),
                                                         r[static_cast<size_t>(f)].end(), 0.0);
        mean += energy[static_cast<size_t>(f)];
    }
    mean /= std::max(frames, 1);
    const double floor = mean / 129 * 1e-5;
    double sum = 0;
    int n = 0;
    for (int f = 0; f < frames; ++f) {
        if (energy[static_cast<size_t>(f)] < mean * 1e-3) continue;  // the reference is silent
        const auto o = PowerSpectrum(reinterpret_cast<const uint8_t*>(out.data()) + f * 160);
        double d2 = 0;
        for (size_t k = 0; k < o.size(); ++k) {
            const double d = 10 * std::log10(r[static_cast<size_t>(f)][k] + floor) -
                             10 * std::log10(o[k] + floor);
            d2 += d * d;
        }
        sum += std::sqrt(d2 / static_cast<double>(o.size()));
        ++n;
    }
    return n ? sum / n : 0;
}

// Where the reference's audio starts in `out`: the first of its 960-sample buffers found whole.
int Offset(const QByteArray& ref, const QByteArray& out) {
    for (int k = 0; k + 960 <= ref.size(); k += 960) {
        const QByteArray chunk = ref.mid(k, 960);
        if (chunk.count(char(128)) > 900) continue;
        const qsizetype at = out.indexOf(chunk);
        if (at >= 0) return static_cast<int>(at) - k;
    }
    return -1;
}

QByteArray Speech(const QString& dir, const QString& name, const QString& text, int minSamples) {
    QByteArray s = test::Speak(text, dir + "/" + name + ".wav");
    if (s.isEmpty()) {
        std::printf("   (espeak-ng missing: speech-like noise bursts instead)\n");
        s = test::Speechlike<QByteArray>(minSamples);
    }
    while (s.size() < minSamples) s += s;
    return s.left(minSamples);
}

// ---- 1. concealment -----------------------------------------------------------------------

double PlayedDistance(const QString& dir, const QByteArray& tape, const LinkProfile& link,
                      bool conceal, int* lost, int* concealedSlots) {
    WriteVoiceWav(dir + "/in.wav", tape);
    double lsd = -1;
    {
        Call c(dir, tape, link, 31);
        c.a.host.handsFree = false;
        c.b.host.settings.jitterDelay = 250;
        c.b.host.settings.lossConcealment = conceal;
        c.b.engine->extras().playout().SetAlwaysTimed(true);
        c.Start();
        c.Run(tape.size() / 8 + 1000);
        *lost = c.relay->AToB().Lost();
        *concealedSlots = c.b.engine->extras().playout().stats().concealedSlots;
    }
    const QByteArray out = ReadVoiceWav(dir + "/out.wav");
    const QByteArray ref = LibGsmRoundTrip(tape, static_cast<int>(tape.size()));
    const int at = Offset(ref, out);
    if (at < 0) return -1;
    lsd = LogSpectralDistance(ref, out.mid(at, ref.size()));
    return lsd;
}

bool Concealment(const QString& dir) {
    std::printf("1. Loss concealment (log-spectral distance from the loss-free decoding, dB)\n");
    const QByteArray tape = Speech(
        dir, QStringLiteral("plc"),
        QStringLiteral("The quick brown fox jumps over the lazy dog. A telephone call should "
                       "survive a lossy network without clicks and gaps. Please call me back "
                       "tomorrow morning at nine, and bring the blue folder with the papers."),
        8000 * 60);
    struct Case {
        const char* name;
        LinkProfile link;
    } cases[] = {
        {"5 % random",
         [] {
             LinkProfile p;
             p.loss = 0.05;
             p.seed = 5;
             return p;
         }()},
        {"10 % random",
         [] {
             LinkProfile p;
             p.loss = 0.10;
             p.seed = 10;
             return p;
         }()},
        {"5 % bursts of 3", LinkProfile::Bursts(0.05, 3, 53)},
    };
    bool ok = true;
    for (const Case& c : cases) {
        int lostG = 0, lostC = 0, slotsG = 0, slotsC = 0;
        const double gaps = PlayedDistance(dir, tape, c.link, false, &lostG, &slotsG);
        const double conc = PlayedDistance(dir, tape, c.link, true, &lostC, &slotsC);
        const double better = gaps > 0 ? 100 * (gaps - conc) / gaps : 0;
        std::printf(
            "   %-16s lost %3d of %3d datagrams: gaps %5.2f dB, concealment %5.2f dB "
            "(%4.1f %% closer; %d slots filled)\n",
            c.name, lostC, static_cast<int>(tape.size() / 960), gaps, conc, better, slotsC);
        if (&c == &cases[0]) {
            std::printf("   aim at 5 %% random: >= 30 %% closer: %s\n",
                        better >= 30 ? "met" : "NOT met");
            ok = better >= 30;
        }
    }
    std::printf("\n");
    return ok;
}

// ---- 2. echo cancellation --------------------------------------------------------------------

uint8_t Byte(double v) {
    return static_cast<uint8_t>(std::clamp(static_cast<int>(std::lround(v)) + 128, 0, 255));
}

bool Echo(const QString& dir) {
    std::printf("2. Echo cancellation and noise suppression (speexdsp), 120 ms buffers\n");
    const int n = 960 * 84;  // whole capture buffers, 10 s
    const QByteArray farSpeech = Speech(
        dir, QStringLiteral("far"),
        QStringLiteral("Hello, can you hear me well? I am calling from the office. The weather "
                       "is fine here, and the meeting starts at ten. Let me know."),
        n);
    const QByteArray nearSpeech =
        Speech(dir, QStringLiteral("near"),
               QStringLiteral("Yes, I hear you. I am at home on the laptop speakers today."), n);
    bool ok = true;
    for (int delayMs : {30, 80, 120}) {
        const int d = delayMs * 8;
        std::mt19937 rng(7);
        std::normal_distribution<double> noise(0, 1.0);  // about -42 dB of full scale (8 bit)
        std::vector<double> echo(n), nearClean(n), mic(n);
        double lp = 0;
        for (int i = 0; i < n; ++i) {
            const double x1 = i >= d ? static_cast<uint8_t>(farSpeech[i - d]) - 128.0 : 0;
            const double x2 = i >= d + 40 ? static_cast<uint8_t>(farSpeech[i - d - 40]) - 128.0 : 0;
            lp = 0.6 * lp + 0.4 * (0.5 * x1 + 0.15 * x2);  // attenuated, low-pass, reflection
            echo[static_cast<size_t>(i)] = lp;
            nearClean[static_cast<size_t>(i)] =
                i >= 5 * 8000 ? static_cast<uint8_t>(nearSpeech[i - 5 * 8000]) - 128.0 : 0;
            mic[static_cast<size_t>(i)] = lp + nearClean[static_cast<size_t>(i)] + noise(rng);
        }
        EchoCanceller aec;
        aec.SetEcho(true);
        aec.SetNoise(true);
        std::vector<uint8_t> out(n);
        const int block = 960;
        // Paired by time, as the telephone does: the playback buffer of a period is written
        // before the capture buffer of the same period completes, and the play position then
        // says that period has been played.
        for (int b = 0; b + block <= n; b += block) {
            aec.Written(reinterpret_cast<const uint8_t*>(farSpeech.data()) + b, block);
            std::vector<uint8_t> m(block);
            for (int i = 0; i < block; ++i)
                m[static_cast<size_t>(i)] = Byte(mic[static_cast<size_t>(b + i)]);
            aec.ProcessHeard(m.data(), block, b + block);
            std::copy(m.begin(), m.end(), out.begin() + b);
        }
        // ERLE per 0.5 s window while only the far end speaks (the first 5 s).
        auto erleAt = [&](int from, int to) {
            double e = 0, r = 0;
            for (int i = from; i < to; ++i) {
                e += mic[static_cast<size_t>(i)] * mic[static_cast<size_t>(i)];
                const double o = out[static_cast<size_t>(i)] - 128.0;
                r += o * o;
            }
            return 10 * std::log10((e + 1e-9) / (r + 1.0 * (to - from) * 0.01));
        };
        double converged = -1;
        for (int w = 0; w + 4000 <= 5 * 8000; w += 4000) {
            bool stays = true;
            for (int v = w; v + 4000 <= 5 * 8000; v += 4000) {
                // Windows where the far end is silent tell nothing.
                double e = 0;
                for (int i = v; i < v + 4000; ++i)
                    e += echo[static_cast<size_t>(i)] * echo[static_cast<size_t>(i)];
                if (e / 4000 < 4) continue;
                stays = stays && erleAt(v, v + 4000) >= 20;
            }
            if (stays) {
                converged = w / 8000.0;
                break;
            }
        }
        const double erle = erleAt(3 * 8000, 5 * 8000);
        // Envelope similarity in double talk (5 s to the end), at the lag the cleaning adds
        // (speexdsp's preprocessor delays by up to one frame).
        auto similarity = [&](int lag) {
            std::vector<double> ea, eb;
            for (int f = 5 * 8000; f + 160 + lag <= n; f += 160) {
                double a = 0, b2 = 0;
                for (int i = f; i < f + 160; ++i) {
                    a += nearClean[static_cast<size_t>(i)] * nearClean[static_cast<size_t>(i)];
                    const double o = out[static_cast<size_t>(i + lag)] - 128.0;
                    b2 += o * o;
                }
                ea.push_back(std::sqrt(a / 160));
                eb.push_back(std::sqrt(b2 / 160));
            }
            const double ma = std::accumulate(ea.begin(), ea.end(), 0.0) / ea.size();
            const double mb = std::accumulate(eb.begin(), eb.end(), 0.0) / eb.size();
            double sab = 0, saa = 0, sbb = 0;
            for (size_t i = 0; i < ea.size(); ++i) {
                sab += (ea[i] - ma) * (eb[i] - mb);
                saa += (ea[i] - ma) * (ea[i] - ma);
                sbb += (eb[i] - mb) * (eb[i] - mb);
            }
            return sab / std::sqrt(saa * sbb + 1e-12);
        };
        double sim = -1;
        int simLag = 0;
        for (int lag = 0; lag <= 480; lag += 8)
            if (const double v = similarity(lag); v > sim) sim = v, simLag = lag;
        const bool met = erle >= 20 && converged >= 0 && converged <= 2.0 && sim >= 0.9;
        std::printf(
            "   echo delay %3d ms: ERLE %5.1f dB after convergence, converged after %s s, "
            "near-end envelope similarity %.3f (at %d ms)  (%s)\n",
            delayMs, erle,
            converged < 0 ? "never" : QByteArray::number(converged, 'f', 1).constData(), sim,
            simLag / 8, met ? "aims met" : "aims NOT met");
        ok = ok && met;
    }
    std::printf("\n");
    return ok;
}

// ---- 3. jitter ------------------------------------------------------------------------------

struct JitterFigures {
    double meanDelayMs = 0;
    double lateShare = 0;
    int spurts = 0;
};

JitterFigures JitterRun(const QString& dir, double jitterMs, int mode) {
    // 16 spurts of 1.2 .. 2.4 s with 1 s pauses between.
    QByteArray tape;
    std::vector<int> starts;
    for (int k = 0; k < 48; ++k) {
        tape += QByteArray(8000, char(128));
        starts.push_back(static_cast<int>(tape.size()));
        tape += test::Speechlike<QByteArray>(960 * (10 + (k * 7) % 11), 100 + k);
    }
    tape += QByteArray(8000, char(128));
    WriteVoiceWav(dir + "/in.wav", tape);
    LinkProfile link;
    link.baseMs = 40;
    link.jitterMs = jitterMs;
    link.seed = static_cast<uint32_t>(jitterMs);
    JitterFigures f;
    int late = 0, frames = 0;
    {
        Call c(dir, tape, link, 41);
        c.a.host.settings.handsFreeLevel = 150;
        PhoneSettings& s = c.b.host.settings;
        switch (mode) {
            case 0:
                c.b.engine->OnCommand(JitterControl::kCmd100);
                break;
            case 1:
                c.b.engine->OnCommand(JitterControl::kCmd250);
                break;
            case 2:
                c.b.engine->OnCommand(JitterControl::kCmdAuto);
                c.b.engine->StartCallJitter();
                break;
            default:
                c.b.engine->OnCommand(JitterControl::kCmdAdaptive);
                s.lossConcealment = true;
                break;
        }
        c.Start();
        for (int t = 0; t < tape.size() / 8 + 1500; t += 2000) {
            c.Run(2000);
            c.b.engine->EvaluateJitter();  // the call tick
        }
        frames = c.b.voice.received;
        late = mode == 3 ? c.b.engine->extras().playout().stats().lateSlots : c.b.voice.late;
    }
    const QByteArray out = ReadVoiceWav(dir + "/out.wav");
    // Each spurt: its first and its last sound in the playback, against the tape.
    auto loud = [&](qsizetype i) { return std::abs(static_cast<uint8_t>(out[i]) - 128) >= 10; };
    std::vector<qsizetype> onsets;
    qsizetype from = 0;
    for (int st : starts) {
        qsizetype i = std::max<qsizetype>(from, st);
        while (i < out.size() && !loud(i)) ++i;
        if (i >= out.size()) break;
        onsets.push_back(i);
        from = i + 8000;
    }
    double sum = 0;
    for (size_t k = 0; k < onsets.size(); ++k) {
        const qsizetype limit = k + 1 < onsets.size() ? onsets[k + 1] : out.size();
        qsizetype e = limit - 1;
        while (e > onsets[k] && !loud(e)) --e;
        const int tapeEnd = k + 1 < starts.size() ? starts[k + 1] - 8000 : tape.size() - 8000;
        sum += ((onsets[k] - starts[k]) + (e + 1 - tapeEnd)) / 16.0;
        ++f.spurts;
    }
    f.meanDelayMs = f.spurts ? sum / f.spurts : 0;
    f.lateShare = frames ? 100.0 * late / frames : 0;
    return f;
}

bool Jitter(const QString& dir) {
    std::printf(
        "3. Jitter: mouth-to-ear delay (mean of each spurt's start and end) and late "
        "frames, 40 ms base delay\n");
    const char* names[] = {"fixed 100 ms", "fixed 250 ms", "automatic (original)",
                           "adaptive (new)"};
    bool ok = true;
    for (double j : {20.0, 60.0}) {
        std::printf("   jitter %.0f ms (normal, standard deviation):\n", j);
        JitterFigures fig[4];
        for (int m = 0; m < 4; ++m) {
            fig[m] = JitterRun(dir, j, m);
            std::printf("     %-22s delay %6.1f ms, late frames %5.2f %%  (%d spurts)\n", names[m],
                        fig[m].meanDelayMs, fig[m].lateShare, fig[m].spurts);
        }
        const bool met =
            fig[3].meanDelayMs <= fig[2].meanDelayMs + 0.5 && fig[3].lateShare <= fig[2].lateShare;
        std::printf("     aim (adaptive delay <= automatic, no more late frames): %s\n",
                    met ? "met" : "NOT met");
        ok = ok && met;
    }
    std::printf("\n");
    return ok;
}

int Run() {
    QTemporaryDir dir;
    std::printf("Voice extras figures (one run, through the network emulator)\n\n");
    const bool plc = Concealment(dir.path());
    const bool aec = Echo(dir.path());
    const bool jit = Jitter(dir.path());
    return plc && aec && jit ? 0 : 1;
}

}  // namespace
}  // namespace hvn

int main(int argc, char** argv) {
    qputenv("HVN_AUDIO", "none");
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    qputenv("HVN_HOME", home.path().toLocal8Bit());
    return hvn::Run();
}
