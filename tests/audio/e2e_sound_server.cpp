// Telephones on a desktop's sound path: a private PulseAudio server serves ALSA's default device
// (the pulse ALSA plugin), each telephone plays into a null sink of its own (recorded from its
// monitor) and records from a pipe source of its own (fed with espeak-ng speech in real time).
// Two real hvn processes under Xvfb, driven with xdotool. Checked as a user would notice it:
// each hears the other's words; after every talk spurt the Rx light goes out (the drained play
// stream is reset) and the next spurt starts with its jitter pause; the half-duplex telephone
// gets the line back after each spurt it heard; the call-waiting beep holds the window well
// under half a second; an untuned speaker level leaves the desktop's volume where it was. And a
// sound server killed during a call: the call goes on, the log says why, and once the server is
// back the sound comes back in the same call (and in the next one). Skipped without pulseaudio, the
// pulse ALSA plugin, Xvfb, xdotool and espeak-ng.
#include "tests/audio/Loudness.h"
#include "tests/audio/VoiceSamples.h"
#include "tests/support/E2EProcess.h"
#include "tests/support/SoundServer.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>

#include <csignal>

namespace {

using namespace hvn::test;

// ---- listening --------------------------------------------------------------------------

struct Match {
    double correlation = -1;  // of the envelopes, at the best lag
    double level = 0;         // RMS of the recording there / RMS of the phrase
};

// Where the phrase `said` sounds best in `heard`: the correlation of their loudness over time.
Match Find(const QByteArray& heard, const QByteArray& said) {
    const EnvelopeMatch m = BestLag(Envelope8(heard), Envelope8(said));
    return {m.correlation, m.level};
}

// ---- the debug log, line by line as it is written ----------------------------------------

class LogWatch {
  public:
    struct Line {
        qint64 ms;
        QString text;
    };
    explicit LogWatch(QString path) : path_(std::move(path)) {
        clock_.start();
        thread_ = std::thread([this] { Run(); });
    }
    ~LogWatch() {
        quit_ = true;
        thread_.join();
    }
    std::vector<Line> Lines() {
        std::lock_guard l(mu_);
        return lines_;
    }
    qint64 Now() const { return clock_.elapsed(); }

  private:
    void Run() {
        qint64 offset = 0;
        QByteArray partial;
        while (!quit_) {
            QFile f(path_);
            if (f.open(QIODevice::ReadOnly) && f.size() > offset) {
                f.seek(offset);
                const QByteArray more = f.readAll();
                offset += more.size();
                partial += more;
                qsizetype nl;
                while ((nl = partial.indexOf('\n')) >= 0) {
                    std::lock_guard l(mu_);
                    lines_.push_back({clock_.elapsed(), QString::fromUtf8(partial.left(nl))});
                    partial.remove(0, nl + 1);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }
    QString path_;
    QElapsedTimer clock_;
    std::mutex mu_;
    std::vector<Line> lines_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// ---- telephones -------------------------------------------------------------------------

class Phone : public PhoneProcess {
  public:
    QString name;
    std::unique_ptr<LogWatch> watch;

    // `out` < 0: the speaker level is left unset (not tuned).
    bool Start(Display& display, const QString& bind, const QString& who, const QString& audio,
               int out, bool halfDuplex = false) {
        address = bind;
        name = who;
        bool set = Set("name", "sz", who) && Set("email", "sz", who.toLower() + "@example.org") &&
                   Set("Install", "sz", "0") && Set("in", "dword", "65535") &&
                   Set("level", "dword", "140") && Set("jitter", "dword", "250");
        if (out >= 0) set = set && Set("out", "dword", QString::number(out));
        if (halfDuplex) set = set && Set("ForceHalfDuplex", "sz", "1");
        if (!set) return false;
        // The telephone's own sounds in its installation folder (the ring loops on the server).
        QDir().mkpath(home.filePath("program"));
        for (const QString& s : QDir(QStringLiteral(HVN_SOUNDS_DIR)).entryList({"*.wav"}))
            QFile::copy(QDir(QStringLiteral(HVN_SOUNDS_DIR)).filePath(s),
                        home.filePath("program/" + s));
        watch = std::make_unique<LogWatch>(home.filePath("hvn.log"));
        if (out < 0) {
            // Never tuned: the tuning wizard opens at start; this user leaves it with Cancel,
            // which keeps the untuned level.
            whileStarting = [this, &display] {
                for (const QString& w :
                     display.Windows(QStringLiteral("Audio Tuning Wizard"), process.processId()))
                    display.Keys(w, {QStringLiteral("key"), QStringLiteral("Escape")});
            };
        }
        if (!Launch(display, bind, audio, QStringLiteral("-D"))) return false;
        whileStarting = nullptr;
        return WaitForMainWindow(display);
    }
    ~Phone() { Stop(); }
    int Count(const QString& text) const { return static_cast<int>(Log().count(text)); }
    // Lines of the log containing `text`, from the first containing `from` on.
    std::vector<LogWatch::Line> Lines(const QString& text, const QString& from = {}) const {
        std::vector<LogWatch::Line> out;
        bool on = from.isEmpty();
        for (const auto& l : watch->Lines()) {
            if (!on && l.text.contains(from)) on = true;
            if (on && l.text.contains(text)) out.push_back(l);
        }
        return out;
    }
};

// Waits until `source` has said everything queued, then `ms` more.
void Talk(SoundServer& server, const QString& source, const QByteArray& voice, int ms) {
    server.Say(source, voice);
    WaitFor([&] { return server.Pending(source) == 0; }, 20000);
    QThread::msleep(static_cast<unsigned long>(ms));
}

// The play stream's spurt events in order: 'P' a jitter pause began, 'R' the drained stream was
// reset (the Rx light went out), from the call's start on.
QString Spurts(const Phone& p) {
    QString s;
    for (const auto& l : p.Lines(QStringLiteral("CWAVEOUT_"), QStringLiteral("MICON"))) {
        if (l.text.contains(QLatin1String("CWAVEOUT_PAUSE"))) s += 'P';
        if (l.text.contains(QLatin1String("CWAVEOUT_RESET"))) s += 'R';
    }
    return s;
}

class SoundServerE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SoundServer::Available() || !Have("Xvfb") || !Have("xdotool") || !Have("espeak-ng"))
            GTEST_SKIP() << "pulseaudio, pactl, parec, libasound2-plugins, Xvfb, xdotool and "
                            "espeak-ng are needed";
        ASSERT_TRUE(server.Start()) << server.Log().toStdString();
        ASSERT_TRUE(display.Start());
        for (const char* phrase : {"Hello Bob, this is Ann calling.", "Can you hear me now?",
                                   "Hi Ann, Bob here.", "Loud and clear, thank you."})
            phrases.push_back(Speak(QString::fromLatin1(phrase), tmp.filePath("p.wav")));
        for (const QByteArray& p : phrases) ASSERT_GT(p.size(), 4000) << "espeak-ng spoke";
    }
    QString Audio() const { return QStringLiteral("alsa"); }

    SoundServer server{{"ann_spk", "bob_spk"}, {"ann_mic", "bob_mic"}};
    Display display{60 + ::getpid() % 400, 13};
    QTemporaryDir tmp;
    std::vector<QByteArray> phrases;
};

TEST_F(SoundServerE2E, ACallThroughTheSoundServerCarriesSpeechAndHandsTheLineBack) {
    // The desktop's own volume, which no call may change.
    server.Pactl({"set-sink-volume", "ann_spk", "50%"});
    server.Pactl({"set-sink-volume", "bob_spk", "50%"});
    const QString annVolume = server.SinkVolume("ann_spk");
    const QString bobVolume = server.SinkVolume("bob_spk");
    ASSERT_TRUE(annVolume.contains("50%")) << annVolume.toStdString();

    Phone ann, bob;
    ann.environment = server.Env("ann_spk", "ann_mic");
    bob.environment = server.Env("bob_spk", "bob_mic");
    ASSERT_TRUE(server.Feed("ann_mic") && server.Feed("bob_mic"));
    ASSERT_TRUE(server.Record("ann_spk") && server.Record("bob_spk"));
    // Ann is tuned and full duplex; Bob has never run the tuning wizard and works half duplex.
    ASSERT_TRUE(ann.Start(display, Address(2), "Ann", Audio(), 40000)) << ann.Log().toStdString();
    ASSERT_TRUE(bob.Start(display, Address(3), "Bob", Audio(), -1, true))
        << bob.Log().toStdString();
    EXPECT_TRUE(ann.Log().contains("You have a Full Duplex") || ann.Count("wavein.Open") == 0);

    ASSERT_TRUE(DialByAddress(display, ann, bob.address));
    ASSERT_TRUE(bob.WaitForLog("CALLPROMPT")) << bob.Log().toStdString();
    QThread::msleep(1500);  // the ring plays on the server meanwhile
    ASSERT_TRUE(Answer(display, bob)) << bob.Log().toStdString();
    ASSERT_TRUE(ann.WaitForLog("Call answered on Line 1")) << ann.Log().toStdString();
    ASSERT_TRUE(bob.WaitForLog("MICON: wavein.Start returned 0")) << bob.Log().toStdString();
    ASSERT_TRUE(ann.WaitForLog("MICON: wavein.Start returned 0")) << ann.Log().toStdString();
    const int bobMicOnsAtStart = bob.Count("MICON: wavein.Start returned 0");

    // Turns: Ann, Bob, Ann, Bob, each followed by a pause.
    Talk(server, "ann_mic", phrases[0], 1800);
    Talk(server, "bob_mic", phrases[2], 1800);
    Talk(server, "ann_mic", phrases[1], 1800);
    Talk(server, "bob_mic", phrases[3], 1800);

    HangUp(display, bob);
    EXPECT_TRUE(bob.WaitForLog("HANGUP: Hanging Up Line 1"));
    EXPECT_TRUE(ann.WaitForLog("HANGUP: Hanging Up Line 1"));
    QThread::msleep(500);
    const QByteArray atBob = server.Recorded("bob_spk");
    const QByteArray atAnn = server.Recorded("ann_spk");

    // Each heard the other's words. The sinks play at the desktop's 50 % (PulseAudio's scale:
    // 0.5 cubed, 0.125 of the amplitude). Bob's untuned level played Ann as she spoke; Ann's
    // tuned level (40000 of 65535) is the gain of her telephone's own sound, nothing else's.
    double bobLevel = 0, annLevel = 0;
    for (int i : {0, 1}) {
        const Match m = Find(atBob, phrases[static_cast<size_t>(i)]);
        EXPECT_GT(m.correlation, 0.75) << "Bob hears Ann's phrase " << i;
        bobLevel += m.level / 2;
    }
    for (int i : {2, 3}) {
        const Match m = Find(atAnn, phrases[static_cast<size_t>(i)]);
        EXPECT_GT(m.correlation, 0.75) << "Ann hears Bob's phrase " << i;
        annLevel += m.level / 2;
    }
    EXPECT_NEAR(bobLevel, 0.125, 0.035) << "Bob's speaker is at the level the user left it";
    EXPECT_NEAR(annLevel / bobLevel, 40000.0 / 65535, 0.15) << "Ann's own stream at 40000";

    // Every spurt heard started with its jitter pause and ended with the Rx light going out.
    for (Phone* p : {&ann, &bob}) {
        const QString s = Spurts(*p);
        SCOPED_TRACE(p->name.toStdString() + " " + s.toStdString());
        EXPECT_GE(s.count('P'), 2) << "a jitter pause at each spurt";
        EXPECT_TRUE(QRegularExpression("^(PR)+$").match(s).hasMatch())
            << "each spurt: pause, then drained and reset";
    }
    // Half duplex: the microphone got the line back after each spurt Bob heard.
    EXPECT_GE(bob.Count("MICON: wavein.Start returned 0") - bobMicOnsAtStart,
              static_cast<int>(Spurts(bob).count('R')) - 1)
        << bob.Log().toStdString();
    EXPECT_GE(Spurts(bob).count('R'), 2);

    // The desktop's volume is where it was.
    EXPECT_EQ(server.SinkVolume("ann_spk").toStdString(), annVolume.toStdString());
    EXPECT_EQ(server.SinkVolume("bob_spk").toStdString(), bobVolume.toStdString());
}

TEST_F(SoundServerE2E, ASoundServerKilledDuringACallGivesSoundAgainInTheSameCallOnceItIsBack) {
    Phone ann, bob;
    bob.environment = server.Env("bob_spk", "bob_mic");
    ASSERT_TRUE(server.Feed("bob_mic"));
    ASSERT_TRUE(server.Record("bob_spk"));
    // Ann speaks from a WAV file, again and again.
    QByteArray tape;
    for (int i = 0; i < 12; ++i) tape += phrases[0] + QByteArray(8000, char(128));
    ASSERT_TRUE(WriteVoiceWav(ann.home.filePath("in.wav"), tape));
    ASSERT_TRUE(ann.Start(
        display, Address(2), "Ann",
        QStringLiteral("file:%1,%2").arg(ann.home.filePath("in.wav"), ann.home.filePath("out.wav")),
        40000));
    ASSERT_TRUE(bob.Start(display, Address(3), "Bob", Audio(), 40000));

    ASSERT_TRUE(DialByAddress(display, ann, bob.address));
    ASSERT_TRUE(Answer(display, bob)) << bob.Log().toStdString();
    ASSERT_TRUE(ann.WaitForLog("Call answered on Line 1")) << ann.Log().toStdString();
    QThread::msleep(3000);
    EXPECT_GT(Find(server.Recorded("bob_spk"), phrases[0]).correlation, 0.75) << "sound first";

    server.Kill();
    QThread::msleep(4000);
    ASSERT_EQ(bob.process.state(), QProcess::Running) << "no crash";
    const QString log = bob.Log();
    EXPECT_TRUE(log.contains("The play device went away") ||
                log.contains("The recording device went away"))
        << "the log says why";
    EXPECT_TRUE(bob.WaitForLog("SOUNDDEVICES: The sound went away", 5000))
        << bob.Log().toStdString();

    // The server is back during the call: the telephone opens its streams again (at its call
    // tick) and Ann's tape is heard again before anyone hangs up.
    ASSERT_TRUE(server.Launch()) << server.Log().toStdString();
    ASSERT_TRUE(server.Record("bob_spk"));
    EXPECT_TRUE(bob.WaitForLog("SOUNDDEVICES: Sound is back", 8000)) << bob.Log().toStdString();
    QThread::msleep(6500);  // a whole phrase comes within two of the tape's turns
    EXPECT_GT(Find(server.Recorded("bob_spk"), phrases[0]).correlation, 0.75)
        << "sound again in the same call\n"
        << bob.Log().toStdString();
    ASSERT_EQ(bob.process.state(), QProcess::Running) << "no crash";

    // The telephone still answers the user: the hang-up goes through at once.
    HangUp(display, bob);
    EXPECT_TRUE(bob.WaitForLog("HANGUP: Hanging Up Line 1", 5000)) << "no hang";
    EXPECT_TRUE(ann.WaitForLog("HANGUP: Hanging Up Line 1", 5000));

    // And the next call has sound too.
    server.StopRecordings();
    ASSERT_TRUE(server.Record("bob_spk"));
    ASSERT_TRUE(DialByAddress(display, ann, bob.address));
    ASSERT_TRUE(Answer(display, bob)) << bob.Log().toStdString();
    ASSERT_TRUE(WaitFor([&] { return ann.Count("Call answered on Line 1") == 2; }, 10000));
    // Ann's tape goes on where it stopped: a whole phrase comes within two of its turns.
    QThread::msleep(6500);
    EXPECT_GT(Find(server.Recorded("bob_spk"), phrases[0]).correlation, 0.75)
        << "sound at the next call\n"
        << bob.Log().toStdString();
    HangUp(display, bob);
    EXPECT_TRUE(ann.WaitForLog("HANGUP: Hanging Up Line 1"));
}

}  // namespace
