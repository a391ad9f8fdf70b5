// Two real telephones talking through the network emulator: 5 % random loss and 40 ms of jitter
// (normal, standard deviation, on 30 ms base delay) both ways, loss concealment and the adaptive
// jitter delay on. Speech made by espeak-ng goes both ways at once; each side's playback holds
// the other's speech (its loudness follows the speech's, 20 ms at a time), the relay lost
// datagrams, and the telephones filled the missing slots. Needs Xvfb, xdotool and espeak-ng.
#include "tests/audio/VoiceSamples.h"
#include "tests/support/E2EProcess.h"
#include "tests/support/NetEmulator.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <numeric>

namespace {

using namespace hvn::test;

class Phone : public PhoneProcess {
  public:
    QString In() const { return home.filePath(QStringLiteral("in.wav")); }
    QString Out() const { return home.filePath(QStringLiteral("out.wav")); }
    bool Start(Display& display, const QString& bind, const QString& who) {
        address = bind;
        const bool set = Set("name", "sz", who) &&
                         Set("email", "sz", who.toLower() + "@example.org") &&
                         Set("Install", "sz", "0") && Set("in", "dword", "20000") &&
                         Set("out", "dword", "40000") && Set("level", "dword", "127") &&
                         Set("jitter", "dword", "250") && Set("AdaptiveJitter", "sz", "1") &&
                         Set("LossConcealment", "sz", "1");
        if (!set) return false;
        if (!Launch(display, bind, QStringLiteral("file:%1,%2").arg(In(), Out()))) return false;
        mainWindow = display.WaitForWindow(QStringLiteral("Halvern"), process.processId());
        return !mainWindow.isEmpty();
    }
    void Stop() {
        if (process.state() == QProcess::NotRunning) return;
        process.terminate();
        if (!process.waitForFinished(10000)) process.kill();
        process.waitForFinished(2000);
    }
    ~Phone() { Stop(); }
};

// The emulator on a thread of its own (the test's waits sleep).
class Emulator {
  public:
    Emulator(UdpRelay::Side a, UdpRelay::Side b, LinkProfile ab, LinkProfile ba) {
        thread_ = QThread::create([=, this] {
            UdpRelay relay(a, b, ab, ba);
            ok_ = relay.ok() && relay.RelayTcp(7770);
            ready_ = true;
            // An event loop of this thread (no busy polling: the telephones need the CPU).
            QEventLoop loop;
            QTimer stopper;
            QObject::connect(&stopper, &QTimer::timeout, [&] {
                if (stop_) loop.quit();
            });
            stopper.start(10);
            loop.exec();
            lost_ = relay.AToB().Lost() + relay.BToA().Lost();
            sent_ = relay.AToB().Sent() + relay.BToA().Sent();
        });
        thread_->start();
        while (!ready_) QThread::msleep(5);
    }
    ~Emulator() { Stop(); }
    void Stop() {
        if (!thread_) return;
        stop_ = true;
        thread_->wait();
        delete thread_;
        thread_ = nullptr;
    }
    bool ok() const { return ok_; }
    int lost() const { return lost_; }
    int sent() const { return sent_; }

  private:
    QThread* thread_ = nullptr;
    std::atomic<bool> ready_{false}, stop_{false}, ok_{false};
    std::atomic<int> lost_{0}, sent_{0};
};

std::vector<double> Envelope(const QByteArray& a) {
    std::vector<double> e;
    for (qsizetype f = 0; f + 160 <= a.size(); f += 160) {
        double s = 0;
        for (qsizetype i = f; i < f + 160; ++i) s += std::pow(uint8_t(a[i]) - 128.0, 2);
        e.push_back(std::sqrt(s / 160));
    }
    return e;
}

// Correlation of r[from, from+n) with o[lag, lag+n).
double Correlation(const std::vector<double>& r, size_t from, const std::vector<double>& o,
                   size_t lag, size_t n) {
    double mr = 0, mo = 0;
    for (size_t i = 0; i < n; ++i) mr += r[from + i], mo += o[lag + i];
    mr /= n;
    mo /= n;
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < n; ++i) {
        sab += (r[from + i] - mr) * (o[lag + i] - mo);
        saa += (r[from + i] - mr) * (r[from + i] - mr);
        sbb += (o[lag + i] - mo) * (o[lag + i] - mo);
    }
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0;
}

// How well `out` follows the loudness of `ref`: 20 ms envelopes, one second at a time, each
// second at its best offset within half a second of where the whole phrase fits best (the
// adaptive playout stretches and shortens as the jitter asks); the mean over the seconds with
// speech.
double EnvelopeSimilarity(const QByteArray& ref, const QByteArray& out) {
    const auto r = Envelope(ref), o = Envelope(out);
    if (o.size() < r.size()) return -1;
    size_t global = 0;
    double best = -2;
    for (size_t lag = 0; lag + r.size() <= o.size(); ++lag)
        if (const double c = Correlation(r, 0, o, lag, r.size()); c > best) best = c, global = lag;
    double sum = 0;
    int windows = 0;
    for (size_t from = 0; from + 50 <= r.size(); from += 50) {
        double energy = 0;
        for (size_t i = from; i < from + 50; ++i) energy += r[i];
        if (energy / 50 < 3) continue;  // a pause
        double w = -1;
        for (size_t lag = global + from > 25 ? global + from - 25 : 0;
             lag <= global + from + 25 && lag + 50 <= o.size(); ++lag)
            w = std::max(w, Correlation(r, from, o, lag, 50));
        sum += w;
        ++windows;
    }
    return windows ? sum / windows : -1;
}

int Filled(const QString& log) {
    const auto m =
        QRegularExpression(QStringLiteral("PLAYOUT: frames (\\d+), late (\\d+), filled (\\d+)"))
            .match(log);
    return m.hasMatch() ? m.captured(3).toInt() : -1;
}

TEST(VoiceExtrasE2E, SpeechCrossesALossyJitteryLinkBothWaysWithConcealment) {
    if (!Have("Xvfb") || !Have("xdotool") || !Have("espeak-ng"))
        GTEST_SKIP() << "Xvfb, xdotool and espeak-ng are needed";
    static int argc = 1;
    static char name[] = "voice_extras_e2e";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);

    Display display(50 + ::getpid() % 400, 13);
    ASSERT_TRUE(display.Start());
    Phone ann, bob;
    ASSERT_TRUE(
        SpeakToWav("Hello Bob, this is Ann calling over a bad line. Can you hear me?", ann.In()));
    ASSERT_TRUE(SpeakToWav("Hi Ann. Bob here, I hear you fine, the gaps are filled in.", bob.In()));
    // Ann takes the relay's first face for Bob, Bob takes its second for Ann.
    LinkProfile link;
    link.baseMs = 30;
    link.jitterMs = 40;
    link.loss = 0.05;
    link.seed = 11;
    LinkProfile back = link;
    back.seed = 12;
    Emulator net({QHostAddress(Address(4)), 7770, QHostAddress(Address(2)), 7770},
                 {QHostAddress(Address(5)), 7770, QHostAddress(Address(3)), 7770}, link, back);
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(ann.Start(display, Address(2), "Ann")) << ann.Log().toStdString();
    ASSERT_TRUE(bob.Start(display, Address(3), "Bob")) << bob.Log().toStdString();

    display.Keys(ann.mainWindow, {"keydown", "ctrl", "keydown", "shift", "key", "8", "keyup",
                                  "shift", "keyup", "ctrl"});
    const QString dialog = display.WaitForWindow(QStringLiteral("New Name"), ann.pid());
    ASSERT_FALSE(dialog.isEmpty());
    display.Keys(dialog, {"type", "--delay", "20", "IP"});
    display.Keys(dialog, {"key", "Tab"});
    display.Keys(dialog, {"type", "--delay", "20", Address(4)});
    display.Keys(dialog, {"key", "Return"});
    const QString prompt = display.WaitForWindow(QStringLiteral("Phone Call"), bob.pid());
    ASSERT_FALSE(prompt.isEmpty()) << bob.Log().toStdString();
    display.Keys(prompt, {"key", "Return"});
    ASSERT_TRUE(ann.WaitForLog("Call answered on Line 1")) << ann.Log().toStdString();
    EXPECT_TRUE(bob.WaitForLog("MICON: wavein.Start returned 0"));
    EXPECT_TRUE(ann.WaitForLog("MICON: wavein.Start returned 0"));

    QThread::msleep(9000);  // both phrases are under seven seconds
    display.Keys(bob.mainWindow, {"keydown", "alt", "key", "u", "keyup", "alt"});
    EXPECT_TRUE(bob.WaitForLog("HANGUP: Hanging Up Line 1"));
    EXPECT_TRUE(ann.WaitForLog("HANGUP: Hanging Up Line 1"));
    ann.Stop();
    bob.Stop();
    net.Stop();
    EXPECT_GT(net.lost(), 0) << "the link lost datagrams (of " << net.sent() << ")";

    const QByteArray annSays = ReadVoiceWav(ann.In());
    const QByteArray bobSays = ReadVoiceWav(bob.In());
    const QByteArray refAtBob = LibGsmRoundTrip(annSays, static_cast<int>(annSays.size()));
    const QByteArray refAtAnn = LibGsmRoundTrip(bobSays, static_cast<int>(bobSays.size()));
    const double atBob = EnvelopeSimilarity(refAtBob, ReadVoiceWav(bob.Out()));
    const double atAnn = EnvelopeSimilarity(refAtAnn, ReadVoiceWav(ann.Out()));
    // The playout's figures of both, for a failure's message.
    QString figures;
    for (const QString& l : (ann.Log() + bob.Log()).split(QLatin1Char('\n')))
        if (l.contains(QLatin1String("PLAYOUT")) || l.contains(QLatin1String("MICON")))
            figures += l + QLatin1Char('\n');
    // Measured here: 0.75 .. 0.8 (silence or noise in the playback: below 0.3).
    EXPECT_GE(atBob, 0.6) << "Ann's speech in Bob's playback\n" << figures.toStdString();
    EXPECT_GE(atAnn, 0.6) << "Bob's speech in Ann's playback\n" << figures.toStdString();
    // The telephones filled what the link lost (each logs its playout when the call ends).
    const int filled = Filled(ann.Log()) + Filled(bob.Log());
    EXPECT_GT(filled, 0) << ann.Log().toStdString() << bob.Log().toStdString();
}

}  // namespace
