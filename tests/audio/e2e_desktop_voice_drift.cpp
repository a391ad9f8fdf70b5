// Clock drift on the real path: two telephones on a private PulseAudio server call each other over
// loopback while Ann's microphone runs 1 % fast and Bob's 1 % slow against the sound server's
// speakers (the pipe sources take samples at the pace the test writes them, so each telephone's
// capture clock, and with it the datagrams it sends, runs that much off; the test counts the
// datagrams each side sends per second with nftables and prints it). Bob's playout gets 1 % more
// voice than his speaker plays, Ann's 1 % less. Words are spoken all through a 40 s call, in which
// 1 % adds up to 400 ms, ten times the jitter delay: every word is heard in time, the last words
// as soon after they are said as the first ones (no growing delay), sounding as the codec makes
// them, and the playout's counts of made-up audio stay small (no endless substitute). Needs root (a
// network namespace of the test's own for the counters), nft and ip, pulseaudio, the pulse ALSA
// plugin, Xvfb, xdotool and espeak-ng.
#include "tests/audio/DesktopVoice.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

namespace {

using namespace hvn::test;
using namespace hvn::test::desktop;

constexpr int kWords = 20;            // each side, 2 s apart, interleaved: 40 s of speech
constexpr int kEdgeWords = 5;         // the first and the last words compared
constexpr double kGrowthMs = 50;      // the last words may come this much later than the first
constexpr double kRateSlack = 0.004;  // measured capture speed against the one fed

struct DriftCase {
    Settings settings;
    double annSpeed = 1.0;  // Ann's microphone clock against real time
    double bobSpeed = 1.0;
};
void PrintTo(const DriftCase& c, std::ostream* os) {
    *os << c.settings.name.toStdString() << " (Ann " << c.annSpeed << ", Bob " << c.bobSpeed << ")";
}

// Lines up two recordings whose clocks run apart: for a position in `a`, the samples to add for
// the same moment in `b`, from their sizes sampled together around the time `a` was there.
class DriftAligner {
  public:
    DriftAligner(QString a, QString b) : a_(std::move(a)), b_(std::move(b)) {}
    void Sample() {
        const qint64 sa = QFileInfo(a_).size(), sb = QFileInfo(b_).size();
        if (sa > 0 && sb > 0) s_.emplace_back(sa, sb);
    }
    qint64 OffsetAt(qsizetype at) const {
        std::vector<qint64> d;
        for (auto [sa, sb] : s_)
            if (std::abs(sa - at) <= 4000) d.push_back(sb - sa);
        if (d.empty()) {
            // Nothing sampled within half a second: the nearest sample.
            qint64 best = 0, dist = -1;
            for (auto [sa, sb] : s_)
                if (dist < 0 || std::abs(sa - at) < dist) dist = std::abs(sa - at), best = sb - sa;
            return best;
        }
        std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
        return d[d.size() / 2];
    }
    // Samples per second `a` grew by, against `b` taken as real time (8000 per second).
    double Speed() const {
        if (s_.size() < 20) return 0;
        const auto& [a0, b0] = s_[s_.size() / 10];
        const auto& [a1, b1] = s_.back();
        return b1 > b0 ? static_cast<double>(a1 - a0) / static_cast<double>(b1 - b0) : 0;
    }

  private:
    QString a_, b_;
    std::vector<std::pair<qint64, qint64>> s_;
};

// Counts the datagrams to the voice port sent to each address (a call's few probes among them),
// in this network namespace (OwnNetwork first). Nothing is dropped.
class DatagramCounter {
  public:
    bool Start(const QStringList& to) {
        to_ = to;
        QString rules = QStringLiteral(
            "table inet hvndriftcount {\n  chain out {\n    type filter hook output priority 0;\n");
        for (const QString& a : to)
            rules += QStringLiteral("    ip daddr %1 udp dport 7770 counter\n").arg(a);
        rules += QStringLiteral("  }\n}\n");
        QTemporaryFile f;
        if (!f.open()) return false;
        f.write(rules.toUtf8());
        f.flush();
        if (!Nft({"-f", f.fileName()})) return false;
        clock_.start();
        return true;
    }
    // Notes the counts now.
    void Sample() {
        QProcess p;
        p.start(QStringLiteral("nft"), {"list", "table", "inet", "hvndriftcount"});
        if (!p.waitForFinished(5000)) return;
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        std::vector<qint64> counts;
        for (const QString& a : to_) {
            const QRegularExpression re(
                QStringLiteral("ip daddr %1 .*packets (\\d+)").arg(QRegularExpression::escape(a)));
            const auto m = re.match(out);
            if (!m.hasMatch()) return;
            counts.push_back(m.captured(1).toLongLong());
        }
        samples_.push_back({clock_.elapsed(), counts});
    }
    // Datagrams per second sent to the `i`th address, by a least-squares line through the
    // samples from `fromMs` on.
    double Rate(size_t i, qint64 fromMs) const {
        double n = 0, st = 0, sc = 0, stt = 0, stc = 0;
        for (const auto& [t, c] : samples_) {
            if (t < fromMs) continue;
            const double x = t / 1000.0, y = static_cast<double>(c[i]);
            n += 1, st += x, sc += y, stt += x * x, stc += x * y;
        }
        const double den = n * stt - st * st;
        return n >= 5 && den > 0 ? (n * stc - st * sc) / den : 0;
    }
    qint64 ElapsedMs() const { return clock_.elapsed(); }
    ~DatagramCounter() { Nft({"delete", "table", "inet", "hvndriftcount"}); }

  private:
    static bool Nft(const QStringList& args) {
        QProcess p;
        p.start(QStringLiteral("nft"), args);
        return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit &&
               p.exitCode() == 0;
    }
    QStringList to_;
    QElapsedTimer clock_;
    std::vector<std::pair<qint64, std::vector<qint64>>> samples_;
};

struct DriftFigures {
    bool ok = false;
    QString error;
    DirectionFigures annToBob, bobToAnn;
    QString annPlayout, bobPlayout, annCodec, bobCodec;
    double annSends = 0, bobSends = 0;        // voice datagrams per second
    double annMicSpeed = 0, bobMicSpeed = 0;  // microphone samples per speaker sample
    int annLogLines = 0, bobLogLines = 0;
};

DriftFigures RunDriftCall(const DriftCase& c, const Voices& voices, Display& display) {
    DriftFigures out;
    SoundServer server{{"ann_spk", "bob_spk"}, {"ann_mic", "bob_mic"}};
    if (!server.Start()) {
        out.error = "the sound server did not start: " + server.Log();
        return out;
    }
    Phone ann, bob;
    ann.environment = server.Env("ann_spk", "ann_mic");
    bob.environment = server.Env("bob_spk", "bob_mic");
    server.Feed("ann_mic", c.annSpeed);
    server.Feed("bob_mic", c.bobSpeed);
    if (!ann.Start(display, Address(2), "Ann", c.settings) ||
        !bob.Start(display, Address(3), "Bob", c.settings)) {
        out.error = "a telephone did not start: " + ann.Log() + "\n" + bob.Log();
        return out;
    }
    DatagramCounter sent;
    if (!sent.Start({bob.address, ann.address})) {
        out.error = "nft refused the counting rules";
        return out;
    }
    if (!DialByAddress(display, ann, bob.address) || !Answer(display, bob) ||
        !ann.WaitForLog("Call answered on Line 1") ||
        !bob.WaitForLog("MICON: wavein.Start returned 0") ||
        !ann.WaitForLog("MICON: wavein.Start returned 0")) {
        out.error = "no call: " + ann.Log() + "\n" + bob.Log();
        return out;
    }
    server.Record("ann_mic", false);
    server.Record("bob_mic", false);
    server.Record("ann_spk");
    server.Record("bob_spk");
    DriftAligner annToBob(server.RecordingPath("ann_mic"), server.RecordingPath("bob_spk"));
    DriftAligner bobToAnn(server.RecordingPath("bob_mic"), server.RecordingPath("ann_spk"));
    const qint64 callFrom = sent.ElapsedMs();
    QElapsedTimer clock;
    clock.start();
    qint64 nextCount = 0;
    auto waitUntil = [&](qint64 due) {
        while (clock.elapsed() < due) {
            annToBob.Sample();
            bobToAnn.Sample();
            if (clock.elapsed() >= nextCount) {
                sent.Sample();
                nextCount += 500;
            }
            QThread::msleep(25);
        }
    };
    waitUntil(1500);  // the first second of a call: the streams settle
    for (int i = 0; i < kWords; ++i) {
        waitUntil(1500 + i * 2000);
        server.Say("ann_mic", voices.ann[static_cast<size_t>(i)]);
        waitUntil(1500 + i * 2000 + 1000);
        server.Say("bob_mic", voices.bob[static_cast<size_t>(i)]);
    }
    waitUntil(1500 + kWords * 2000 + 1500);
    HangUp(display, bob);
    ann.WaitForLog("HANGUP: Hanging Up Line 1");
    bob.WaitForLog("HANGUP: Hanging Up Line 1");
    QThread::msleep(300);
    server.StopRecordings();
    // Datagrams per second from the time the words start (the call's first burst left out).
    out.annSends = sent.Rate(0, callFrom + 1500);
    out.bobSends = sent.Rate(1, callFrom + 1500);
    out.annMicSpeed = annToBob.Speed();
    out.bobMicSpeed = bobToAnn.Speed();
    // Each word is looked for within 2.6 s of the last one in the microphone's recording.
    const qsizetype window = 2600 * 8;
    out.annToBob = Measure(
        server.Recorded("ann_mic"), server.Recorded("bob_spk"),
        [&](qsizetype at) { return annToBob.OffsetAt(at); }, voices.ann, window);
    out.bobToAnn = Measure(
        server.Recorded("bob_mic"), server.Recorded("ann_spk"),
        [&](qsizetype at) { return bobToAnn.OffsetAt(at); }, voices.bob, window);
    out.annCodec = ann.Codec();
    out.bobCodec = bob.Codec();
    out.annPlayout = ann.Playout();
    out.bobPlayout = bob.Playout();
    out.ok = true;
    return out;
}

// A count from the playout's line ("late 3"), -1 when it is not there.
int Count(const QString& playout, const char* what) {
    const auto m =
        QRegularExpression(QStringLiteral("%1 (\\d+)").arg(QLatin1String(what))).match(playout);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

double EdgeMean(const DirectionFigures& d, bool last) {
    double s = 0;
    int n = 0;
    const int size = static_cast<int>(d.words.size());
    for (int i = last ? size - kEdgeWords : 0; i < (last ? size : kEdgeWords); ++i)
        if (i >= 0 && i < size && d.words[static_cast<size_t>(i)].heard)
            s += d.words[static_cast<size_t>(i)].endMs, ++n;
    return n ? s / n : 1e9;
}

void Print(const DriftCase& c, const char* dir, double speed, const DirectionFigures& d) {
    std::printf(
        "%-26s %s (speaker's clock %+.0f %%): heard %d/%zu, delay first %d words %.0f ms, "
        "last %d words %.0f ms, all %.0f ms, distance above the codec alone %.2f dB, envelope "
        "%.3f\n",
        qPrintable(c.settings.name), dir, (speed - 1) * 100, d.Heard(), d.words.size(), kEdgeWords,
        EdgeMean(d, false), kEdgeWords, EdgeMean(d, true), d.Mean(&WordFigures::endMs),
        d.Mean(&WordFigures::lsd, false) - d.Mean(&WordFigures::floorLsd, false),
        d.Mean(&WordFigures::envelope, false));
    std::printf("%-26s %s each word's delay at its end (ms):", qPrintable(c.settings.name), dir);
    for (const WordFigures& w : d.words)
        if (w.heard)
            std::printf(" %.0f", w.endMs);
        else
            std::printf(" LOST");
    std::printf("\n");
}

void Hold(const DriftCase& c, const char* dir, const DirectionFigures& d) {
    SCOPED_TRACE(std::string(qPrintable(c.settings.name)) + " " + dir);
    EXPECT_EQ(d.Heard(), kWords) << "every word heard";
    EXPECT_LE(d.Mean(&WordFigures::lsd, false) - d.Mean(&WordFigures::floorLsd, false), 1.5)
        << "the quality of the codec alone";
    EXPECT_GE(d.Mean(&WordFigures::envelope, false), 0.95);
    // In time as the desktop voice test holds it (the mean over the call's words), and the last
    // words no later than the first ones.
    EXPECT_LE(d.Mean(&WordFigures::endMs), DelayAimMs(c.settings) + kMachineNoiseMs)
        << "mouth to ear at the words' end";
    EXPECT_LE(EdgeMean(d, true), EdgeMean(d, false) + kGrowthMs) << "no growing delay";
    EXPECT_LE(d.Max(&WordFigures::endMs), DelayAimMs(c.settings) + 60 + kMachineNoiseMs)
        << "and at each word's end";
}

// What the playout made up in a call of kWords * 2 s (about 350 GSM frames, 2000 Opus frames):
// a slot or frame filled now and then, not one every few seconds for as long as the clocks
// drift apart.
void HoldPlayout(const DriftCase& c, const char* who, const QString& playout) {
    SCOPED_TRACE(std::string(qPrintable(c.settings.name)) + " playout " + who);
    ASSERT_FALSE(playout.isEmpty()) << "the playout's counters are logged";
    if (Opus(c.settings)) {
        EXPECT_LE(Count(playout, "concealed"), 10) << qPrintable(playout);
        EXPECT_EQ(Count(playout, "restarts"), 0) << qPrintable(playout);
    } else {
        EXPECT_LE(Count(playout, "late"), 6) << qPrintable(playout);
        EXPECT_LE(Count(playout, "filled"), 3) << qPrintable(playout);
        EXPECT_EQ(Count(playout, "restarts"), 0) << qPrintable(playout);
    }
}

class DesktopVoiceDrift : public ::testing::TestWithParam<DriftCase> {
  protected:
    void SetUp() override {
        if (!HaveDesktopTools()) GTEST_SKIP() << kDesktopToolsNeeded;
        if (!OwnNetwork()) GTEST_SKIP() << "a network namespace of our own (root, ip, nft)";
        QStringList ann, bob;
        const char* numbers[] = {"one",     "two",       "three",    "four",     "five",
                                 "six",     "seven",     "eight",    "nine",     "ten",
                                 "eleven",  "twelve",    "thirteen", "fourteen", "fifteen",
                                 "sixteen", "seventeen", "eighteen", "nineteen", "twenty"};
        const char* letters[] = {"alpha",   "bravo",  "charlie", "delta",    "echo",
                                 "foxtrot", "golf",   "hotel",   "india",    "juliet",
                                 "kilo",    "lima",   "mike",    "november", "oscar",
                                 "papa",    "quebec", "romeo",   "sierra",   "tango"};
        for (int i = 0; i < kWords; ++i)
            ann << QString::fromLatin1(numbers[i]), bob << QString::fromLatin1(letters[i]);
        voices = {Words(tmp.path(), ann), Words(tmp.path(), bob)};
        ASSERT_EQ(voices.ann.size(), static_cast<size_t>(kWords)) << "espeak-ng spoke";
        ASSERT_EQ(voices.bob.size(), static_cast<size_t>(kWords)) << "espeak-ng spoke";
        ASSERT_TRUE(display.Start());
    }
    QTemporaryDir tmp;
    Voices voices;
    Display display{60 + ::getpid() % 400, 31};
};

TEST_P(DesktopVoiceDrift, TheCallGoesOnInTimeWhileTheClocksDriftApart) {
    const DriftCase& c = GetParam();
    const DriftFigures f = RunDriftCall(c, voices, display);
    ASSERT_TRUE(f.ok) << f.error.toStdString();
    const char* codec = Opus(c.settings) ? "Opus" : "GSM";
    EXPECT_TRUE(f.annCodec.startsWith(QLatin1String(codec))) << qPrintable(f.annCodec);
    EXPECT_TRUE(f.bobCodec.startsWith(QLatin1String(codec))) << qPrintable(f.bobCodec);
    // A datagram carries one capture buffer: its nominal rate.
    const double nominal = 1000.0 / (Opus(c.settings) ? kOpusCaptureBufferMs : kCaptureBufferMs);
    std::printf(
        "%-26s codec %s; Ann sends %.3f datagrams/s (%.4f of nominal, microphone %.4f), "
        "Bob %.3f/s (%.4f, microphone %.4f)\n",
        qPrintable(c.settings.name), qPrintable(f.annCodec), f.annSends, f.annSends / nominal,
        f.annMicSpeed, f.bobSends, f.bobSends / nominal, f.bobMicSpeed);
    Print(c, "Ann->Bob", c.annSpeed, f.annToBob);
    Print(c, "Bob->Ann", c.bobSpeed, f.bobToAnn);
    std::printf("%-26s playout Ann: %s\n%-26s playout Bob: %s\n", qPrintable(c.settings.name),
                qPrintable(f.annPlayout), qPrintable(c.settings.name), qPrintable(f.bobPlayout));
    // The premise: each microphone runs at the speed it is fed, and so does what its telephone
    // sends (a telephone whose gate never closes sends one datagram per capture buffer).
    EXPECT_NEAR(f.annMicSpeed, c.annSpeed, kRateSlack);
    EXPECT_NEAR(f.bobMicSpeed, c.bobSpeed, kRateSlack);
    if (!c.settings.tuned) {
        EXPECT_NEAR(f.annSends / nominal, c.annSpeed, kRateSlack);
        EXPECT_NEAR(f.bobSends / nominal, c.bobSpeed, kRateSlack);
    }
    Hold(c, "Ann->Bob", f.annToBob);
    Hold(c, "Bob->Ann", f.bobToAnn);
    HoldPlayout(c, "Ann", f.annPlayout);
    HoldPlayout(c, "Bob", f.bobPlayout);
}

// Ann's microphone 1 % fast (Bob's playout gets more than it plays), Bob's 1 % slow (Ann's gets
// less): both drifts in one call. A new installation's settings untuned (the wizard cancelled:
// both send all the time, one talk spurt for the whole call) and tuned (a spurt per word), on GSM
// 06.10, and untuned on Opus. With HVN_DRIFT_FIGURES set, the same call without drift as well,
// for the figures beside them (left out of the suite's running time otherwise).
std::vector<DriftCase> Cases() {
    std::vector<DriftCase> cases{
        {Settings{"NewInstallationUntuned", false, "", "", "", "", ""}, 1.01, 0.99},
        {Settings{"NewInstallationTuned", true, "", "", "", "", ""}, 1.01, 0.99},
        {Settings{"OpusNewInstallationUntuned", false, "", "", "", "", "", ""}, 1.01, 0.99}};
    if (qEnvironmentVariableIsSet("HVN_DRIFT_FIGURES"))
        cases.push_back({Settings{"NoDriftUntuned", false, "", "", "", "", ""}, 1.0, 1.0});
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Calls, DesktopVoiceDrift, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.settings.name.toStdString(); });

}  // namespace
