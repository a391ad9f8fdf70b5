// Voice between real telephones: two hvn processes on one machine, each with its own home, bind
// address and WAV-file sound card (HVN_AUDIO=file:in.wav,out.wav), under their own X server,
// driven with xdotool as a user would. Ann's capture file holds speech made by espeak-ng; after
// the call, Bob's playback file holds it exactly as libgsm alone decodes it, and Ann's holds
// Bob's. Needs Xvfb, xdotool and espeak-ng (skipped without them).
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include "platform/audio/WavFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>

#include <unistd.h>

extern "C" {
#include <gsm.h>
}

namespace {

QString Address(int n) {
    const int pid = static_cast<int>(::getpid());
    return QStringLiteral("127.%1.%2.%3").arg(100 + pid % 100).arg((pid / 100) % 250 + 1).arg(n);
}

bool WaitFor(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(50);
    }
    return true;
}

bool Have(const char* program) {
    return !QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty();
}

QByteArray Voice(const QString& path) {
    hvn::WavSound s;
    QString error;
    if (!hvn::ReadWavFile(path, &s, &error)) return {};
    return hvn::ToVoice(s);
}

// libgsm alone on the capture buffers: WAV49 blocks of 320 samples, fresh codec states.
QByteArray LibGsmRoundTrip(const QByteArray& tape, int samples) {
    gsm enc = gsm_create();
    gsm dec = gsm_create();
    int one = 1;
    gsm_option(enc, GSM_OPT_WAV49, &one);
    gsm_option(dec, GSM_OPT_WAV49, &one);
    QByteArray out;
    gsm_signal pcm[160];
    gsm_byte block[65];
    for (int at = 0; at + 320 <= samples; at += 320) {
        for (int half = 0; half < 2; ++half) {
            for (int i = 0; i < 160; ++i) {
                const int k = at + half * 160 + i;
                const int u = k < tape.size() ? static_cast<uint8_t>(tape[k]) : 128;
                pcm[i] = static_cast<gsm_signal>((u - 128) * 256);
            }
            gsm_encode(enc, pcm, block + half * 32);
        }
        for (int half = 0; half < 2; ++half) {
            gsm_decode(dec, block + half * 33, pcm);
            for (int i = 0; i < 160; ++i)
                out.append(static_cast<char>(std::clamp((pcm[i] + 128) >> 8, -128, 127) + 128));
        }
    }
    gsm_destroy(enc);
    gsm_destroy(dec);
    return out;
}

class Display {
  public:
    QProcess xvfb;
    QString name;
    bool Start() {
        for (int n = 50 + ::getpid() % 400; n < 900; n += 11) {
            if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) ||
                QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
                continue;
            name = QStringLiteral(":%1").arg(n);
            xvfb.start(QStringLiteral("Xvfb"),
                       {name, QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp")});
            if (!xvfb.waitForStarted(5000)) return false;
            if (WaitFor([&] { return QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)); },
                        5000))
                return true;
            xvfb.kill();
            xvfb.waitForFinished(2000);
        }
        return false;
    }
    ~Display() {
        xvfb.terminate();
        if (!xvfb.waitForFinished(3000)) xvfb.kill();
    }
    QString Xdo(const QStringList& args) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), name);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("xdotool"), args);
        p.waitForFinished(10000);
        return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
    }
    QStringList Windows(const QString& title, qint64 pid) {
        QStringList out;
        const QString ids = Xdo({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                 QStringLiteral("--name"), QStringLiteral("^%1$").arg(title)});
        for (const QString& id : ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            if (Xdo({QStringLiteral("getwindowpid"), id}).toLongLong() == pid) out << id;
        return out;
    }
    QString WaitForWindow(const QString& title, qint64 pid) {
        QString found;
        WaitFor(
            [&] {
                const QStringList w = Windows(title, pid);
                if (w.isEmpty()) return false;
                found = w.first();
                return true;
            },
            10000);
        return found;
    }
    void Keys(const QString& window, const QStringList& steps) {
        Xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
        Xdo(steps);
    }
};

class Phone {
  public:
    QTemporaryDir home;
    QProcess process;
    QString address;
    QString mainWindow;

    QString In() const { return home.filePath(QStringLiteral("in.wav")); }
    QString Out() const { return home.filePath(QStringLiteral("out.wav")); }

    bool Set(const QString& value, const QString& type, const QString& data) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HVN_HOME"), home.path());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(HVNREG_PATH),
                {QStringLiteral("set"), QStringLiteral("HKLM\\Software\\Brookfen\\HVN"), value,
                 type, data});
        return p.waitForFinished(10000) && p.exitCode() == 0;
    }

    bool Start(Display& display, const QString& bind, const QString& who, int jitterMs) {
        address = bind;
        const bool set = Set("name", "sz", who) &&
                         Set("email", "sz", who.toLower() + "@example.org") &&
                         Set("Install", "sz", "0") && Set("in", "dword", "20000") &&
                         Set("out", "dword", "40000") && Set("level", "dword", "127") &&
                         Set("jitter", "dword", QString::number(jitterMs));
        if (!set) return false;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HVN_HOME"), home.path());
        env.insert(QStringLiteral("HVN_KEY_FILE"), home.filePath(QStringLiteral("key")));
        env.insert(QStringLiteral("HVN_BIND"), bind);
        env.insert(QStringLiteral("HVN_AUDIO"), QStringLiteral("file:%1,%2").arg(In(), Out()));
        env.insert(QStringLiteral("HVN_STARTUP_PICTURE_MS"), QStringLiteral("0"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), display.name);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(HVN_PATH), {QStringLiteral("-d")});
        if (!process.waitForStarted(10000)) return false;
        if (!WaitFor([&] { return Log().contains("Registering with Server..."); }, 15000))
            return false;
        mainWindow = display.WaitForWindow(QStringLiteral("Halvern"), process.processId());
        return !mainWindow.isEmpty();
    }
    // Ends the telephone as the session would (the output file is completed).
    void Stop() {
        if (process.state() == QProcess::NotRunning) return;
        process.terminate();
        if (!process.waitForFinished(10000)) process.kill();
        process.waitForFinished(2000);
    }
    ~Phone() { Stop(); }
    QString Log() const {
        QFile f(QDir(home.path()).filePath(QStringLiteral("hvn.log")));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll());
    }
    bool WaitForLog(const QString& text, int ms = 10000) const {
        return WaitFor([&] { return Log().contains(text); }, ms);
    }
    qint64 pid() const { return process.processId(); }
};

bool Speak(const QString& text, const QString& path) {
    QProcess p;
    p.start(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), path, text});
    return p.waitForFinished(20000) && p.exitCode() == 0;
}

TEST(VoiceE2E, SpeechCrossesACallBothWaysBitForBit) {
    if (!Have("Xvfb") || !Have("xdotool") || !Have("espeak-ng"))
        GTEST_SKIP() << "Xvfb, xdotool and espeak-ng are needed";
    Display display;
    ASSERT_TRUE(display.Start());
    Phone ann, bob;
    ASSERT_TRUE(Speak("Hello Bob, this is Ann calling.", ann.In()));
    ASSERT_TRUE(Speak("Hi Ann. Bob here, I hear you.", bob.In()));
    ASSERT_TRUE(ann.Start(display, Address(2), "Ann", 250)) << ann.Log().toStdString();
    ASSERT_TRUE(bob.Start(display, Address(3), "Bob", 250)) << bob.Log().toStdString();

    // Ann dials Bob by address (Ctrl+Shift+8, then the New Name dialog); Bob answers.
    display.Keys(ann.mainWindow, {"keydown", "ctrl", "keydown", "shift", "key", "8", "keyup",
                                  "shift", "keyup", "ctrl"});
    const QString dialog = display.WaitForWindow(QStringLiteral("New Name"), ann.pid());
    ASSERT_FALSE(dialog.isEmpty());
    display.Keys(dialog, {"type", "--delay", "20", "IP"});
    display.Keys(dialog, {"key", "Tab"});
    display.Keys(dialog, {"type", "--delay", "20", bob.address});
    display.Keys(dialog, {"key", "Return"});
    const QString prompt = display.WaitForWindow(QStringLiteral("Phone Call"), bob.pid());
    ASSERT_FALSE(prompt.isEmpty()) << bob.Log().toStdString();
    display.Keys(prompt, {"key", "Return"});
    ASSERT_TRUE(ann.WaitForLog("Call answered on Line 1")) << ann.Log().toStdString();
    EXPECT_TRUE(bob.WaitForLog("MICON: wavein.Start returned 0"));
    EXPECT_TRUE(ann.WaitForLog("MICON: wavein.Start returned 0"));

    // Both phrases are under three seconds; talk for four, then Bob hangs up.
    QThread::msleep(4000);
    display.Keys(bob.mainWindow, {"keydown", "alt", "key", "u", "keyup", "alt"});
    EXPECT_TRUE(bob.WaitForLog("HANGUP: Hanging Up Line 1"));
    EXPECT_TRUE(ann.WaitForLog("HANGUP: Hanging Up Line 1"));
    ann.Stop();
    bob.Stop();

    const QByteArray annSays = Voice(ann.In());
    const QByteArray bobSays = Voice(bob.In());
    ASSERT_FALSE(annSays.isEmpty());
    ASSERT_FALSE(bobSays.isEmpty());
    const QByteArray atBob = Voice(bob.Out());
    const QByteArray atAnn = Voice(ann.Out());
    // The whole phrase and some silence after it, as libgsm alone decodes them. The first
    // buffers of the answering side may reach the caller before its speaker is open: compare
    // from the fourth buffer on (the decoder ran through the first ones all the same).
    const int annLen = static_cast<int>((annSays.size() / 960 + 2) * 960);
    const int bobLen = static_cast<int>((bobSays.size() / 960 + 2) * 960);
    const QByteArray refAtBob = LibGsmRoundTrip(annSays, annLen);
    const QByteArray refAtAnn = LibGsmRoundTrip(bobSays, bobLen).mid(3 * 960);
    ASSERT_GT(refAtBob.size() - refAtBob.count(char(128)), 8000) << "the reference is speech";
    ASSERT_GT(refAtAnn.size() - refAtAnn.count(char(128)), 8000) << "the reference is speech";
    EXPECT_GE(atBob.indexOf(refAtBob), 0) << "Ann's speech in Bob's playback, bit for bit";
    EXPECT_GE(atAnn.indexOf(refAtAnn), 0) << "Bob's speech in Ann's playback, bit for bit";
}

}  // namespace
