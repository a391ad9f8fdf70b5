// Two real telephones talking through the network emulator: 5 % random loss and 40 ms of jitter
// (normal, standard deviation, on 30 ms base delay) both ways, loss concealment and the adaptive
// jitter delay on. Speech made by espeak-ng goes both ways at once; each side's playback holds
// the other's speech (most of its 120 ms frames, waveform for waveform, wherever the playout put
// them), the relay lost datagrams, and the telephones filled the missing slots. Needs Xvfb,
// xdotool and espeak-ng.
#include "tests/audio/VoiceSamples.h"
#include "tests/audio/WavPhone.h"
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

class Phone : public WavPhone {
  public:
    bool Start(Display& display, const QString& bind, const QString& who) {
        return WavPhone::Start(display, bind, who,
                               {{"jitter", "dword", "250"},
                                {"AdaptiveJitter", "sz", "1"},
                                {"LossConcealment", "sz", "1"},
                                // The microphone is not cleaned, so the speech can be compared
                                // with libgsm's decoding (echo cancellation: the benchmark).
                                {"EchoCancellation", "sz", "0"},
                                {"NoiseSuppression", "sz", "0"},
                                // GSM 06.10 and our own concealment (Opus conceals for itself).
                                {"WidebandVoice", "sz", "0"}});
    }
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

// The share of `ref`'s speaking 120 ms frames found in `out`, waveform for waveform (normalised
// correlation >= 0.85) anywhere in it: the adaptive playout stretches and shortens, so no frame's
// place is assumed. Another phrase, or noise, matches next to nothing.
double FramesHeard(const QByteArray& ref, const QByteArray& out) {
    auto at = [](const QByteArray& a, qsizetype i) { return uint8_t(a[i]) - 128.0; };
    std::vector<double> o(static_cast<size_t>(out.size()));
    for (qsizetype i = 0; i < out.size(); ++i) o[static_cast<size_t>(i)] = at(out, i);
    // Energy of every 960-sample stretch of the output.
    std::vector<double> energy(o.size() + 1, 0);
    for (size_t i = 0; i < o.size(); ++i) energy[i + 1] = energy[i] + o[i] * o[i];
    int speaking = 0, heard = 0;
    for (qsizetype f = 0; f + 960 <= ref.size(); f += 960) {
        std::vector<double> x(960);
        double xx = 0;
        for (int i = 0; i < 960; ++i) {
            x[size_t(i)] = at(ref, f + i);
            xx += x[size_t(i)] * x[size_t(i)];
        }
        if (std::sqrt(xx / 960) < 8) continue;  // a pause
        ++speaking;
        auto corr = [&](size_t to) {
            const double yy = energy[to + 960] - energy[to];
            if (yy <= 0) return 0.0;
            double xy = 0;
            for (size_t i = 0; i < 960; ++i) xy += x[i] * o[to + i];
            return xy / std::sqrt(xx * yy);
        };
        // Every offset: speech decorrelates within a couple of samples.
        double m = 0;
        for (size_t to = 0; to + 960 <= o.size(); ++to) m = std::max(m, corr(to));
        if (m >= 0.85) ++heard;
    }
    return speaking ? static_cast<double>(heard) / speaking : 0;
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

    ASSERT_TRUE(DialByAddress(display, ann, Address(4)));
    ASSERT_TRUE(Answer(display, bob)) << bob.Log().toStdString();
    ASSERT_TRUE(ann.WaitForLog("Call answered on Line 1")) << ann.Log().toStdString();
    EXPECT_TRUE(bob.WaitForLog("MICON: wavein.Start returned 0"));
    EXPECT_TRUE(ann.WaitForLog("MICON: wavein.Start returned 0"));

    QThread::msleep(9000);  // both phrases are under seven seconds
    HangUp(display, bob);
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
    const double atBob = FramesHeard(refAtBob, ReadVoiceWav(bob.Out()));
    const double atAnn = FramesHeard(refAtAnn, ReadVoiceWav(ann.Out()));
    // The measure tells speech apart: Ann's phrase is not in Ann's own playback.
    const double control = FramesHeard(refAtBob, ReadVoiceWav(ann.Out()));
    EXPECT_LT(control, 0.2) << "another phrase is not taken for this one";
    // The playout's figures of both, for a failure's message.
    QString figures;
    for (const QString& l : (ann.Log() + bob.Log()).split(QLatin1Char('\n')))
        if (l.contains(QLatin1String("PLAYOUT")) || l.contains(QLatin1String("MICON")))
            figures += l + QLatin1Char('\n');
    figures += QStringLiteral("relay: %1 of %2 datagrams lost\n").arg(net.lost()).arg(net.sent());
    // 5 % of the frames are lost and the frame after each loss decodes a little differently:
    // measured 0.72 .. 1.0 here (of about 20 speaking frames each way).
    EXPECT_GE(atBob, 0.6) << "Ann's speech in Bob's playback\n" << figures.toStdString();
    EXPECT_GE(atAnn, 0.6) << "Bob's speech in Ann's playback\n" << figures.toStdString();
    // The telephones filled what the link lost (each logs its playout when the call ends).
    const int filled = Filled(ann.Log()) + Filled(bob.Log());
    EXPECT_GT(filled, 0) << ann.Log().toStdString() << bob.Log().toStdString();
}

}  // namespace
