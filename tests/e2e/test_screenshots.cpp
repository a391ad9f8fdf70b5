// The pictures of the documentation show the program as it is: hvnshots (under Xvfb) takes them
// from real states of three telephones of its own, and says what each main window showed.
#include "tests/support/E2EProcess.h"

#include <QDir>
#include <QtEndian>

#include <gtest/gtest.h>

#ifdef HVNSHOTS_PATH

namespace {

using namespace hvn::test;

TEST(ScreenshotsE2E, ThePicturesComeFromRealStatesAndCoverEveryWindow) {
    if (!Have("Xvfb")) GTEST_SKIP() << "Xvfb is needed";
    Display display;
    ASSERT_TRUE(display.Start());
    QTemporaryDir home, out;
    QProcess shots;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HVN_HOME", home.path());
    env.insert("HVN_KEY_FILE", home.filePath("key"));
    env.insert("HVN_AUDIO", "file:,");
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", display.name);
    shots.setProcessEnvironment(env);
    shots.start(QStringLiteral(HVNSHOTS_PATH), {out.path()});
    ASSERT_TRUE(shots.waitForFinished(120000));
    const QString report = QString::fromUtf8(shots.readAllStandardOutput());
    EXPECT_EQ(shots.exitCode(), 0) << report.toStdString();
    // Every window of the set, the ones added last too.
    for (const char* name : {"startup", "main-idle", "prompt", "main-call", "chat",
                             "main-two-lines", "main-conference", "diagnostics", "quickhelp-placed",
                             "quickhelp", "wizard", "personal-info", "speed-dial-editor",
                             "new-name", "call-by-address", "about", "sound-devices"}) {
        SCOPED_TRACE(name);
        QFile f(QDir(out.path()).filePath(QString::fromLatin1(name) + ".png"));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray png = f.read(24);
        ASSERT_TRUE(png.startsWith("\x89PNG"));
        // The width in the picture's header: a whole window, not an empty grab.
        EXPECT_GT(qFromBigEndian<quint32>(png.constData() + 16), 100u);
    }
    // What the main window showed: only texts the real window shows.
    auto line = [&](const QString& picture) {
        for (const QString& l : report.split('\n'))
            if (l.startsWith("wrote " + picture + ".png")) return l;
        return QString();
    };
    const QString idle = line("main-idle");
    EXPECT_TRUE(idle.contains("list: [Call New User], Bo Baxter, Cy Carver, Di Dalton"))
        << idle.toStdString();
    EXPECT_TRUE(idle.contains("online: Online")) << idle.toStdString();
    EXPECT_FALSE(report.contains("call new user"));
    EXPECT_FALSE(report.contains("Registered with the phone book"));
    EXPECT_TRUE(line("main-call").contains("line 1: Bo Baxter (5)")) << report.toStdString();
    EXPECT_TRUE(line("main-two-lines").contains("line 2: Cy Carver (5)")) << report.toStdString();
    EXPECT_TRUE(line("main-conference").contains("line 1: Bo Baxter (7) | line 2: Cy Carver (7)"))
        << report.toStdString();
}

}  // namespace

#endif
