// A telephone on a machine without sound keeps the terminal it was started from readable: ALSA's
// library would print every failed step of every device retry there. The machine's sound is
// taken away by an ALSA configuration that names no card.
#include "tests/support/E2EProcess.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <tuple>

namespace {

using namespace hvn::test;

TEST(NoSoundE2E, TheTerminalGetsNoAlsaMessages) {
    if (!Have("Xvfb")) GTEST_SKIP() << "Xvfb is needed";
    Display display;
    ASSERT_TRUE(display.Start());
    PhoneProcess settings;  // its home and settings (a user who set up the telephone before)
    QTemporaryDir& home = settings.home;
    for (const auto& [value, type, data] : {std::tuple{"name", "sz", "Al"},
                                            {"email", "sz", "al@example.org"},
                                            {"pw", "sz", "pw"},
                                            {"Install", "sz", "0"},
                                            {"DIRServer", "sz", "127.0.0.1"},
                                            {"in", "dword", "20000"},
                                            {"out", "dword", "40000"},
                                            {"level", "dword", "127"}})
        ASSERT_TRUE(settings.Set(value, type, data)) << value;
    ASSERT_TRUE(settings.Set("DIRServer", "sz", Address(6)));  // a directory that is not there
    QFile conf(home.filePath("asound.conf"));
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write("# no card, no default device\n");
    conf.close();
    QProcess hvn;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HVN_HOME", home.path());
    env.insert("HVN_KEY_FILE", home.filePath("key"));
    env.insert("HVN_BIND", Address(5));
    env.insert("HVN_AUDIO", "alsa");
    env.insert("ALSA_CONFIG_PATH", conf.fileName());
    env.insert("HVN_STARTUP_PICTURE_MS", "0");
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", display.name);
    env.remove("HVN_ALSA_MESSAGES");
    hvn.setProcessEnvironment(env);
    hvn.start(QStringLiteral(HVN_PATH), {"-d"});
    ASSERT_TRUE(hvn.waitForStarted(10000));
    auto log = [&] {
        QFile f(home.filePath("hvn.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    // Past the audio set-up and into the first minutes of its retries.
    ASSERT_TRUE(WaitFor([&] { return log().contains("Registering with Server..."); }, 20000))
        << log().toStdString();
    QThread::msleep(4000);
    hvn.terminate();
    if (!hvn.waitForFinished(10000)) hvn.kill();
    hvn.waitForFinished(2000);
    const QString terminal =
        QString::fromLocal8Bit(hvn.readAllStandardError() + hvn.readAllStandardOutput());
    EXPECT_FALSE(terminal.contains("ALSA lib")) << terminal.left(2000).toStdString();
    // The telephone did try the devices (the log has it, for whoever looks there).
    EXPECT_TRUE(log().contains("Initializing Audio...")) << log().toStdString();
}

}  // namespace
