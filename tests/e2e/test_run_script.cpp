// The README's way to several telephones on one machine, as a newcomer takes it: scripts/run.sh
// starts hvnd and the first telephone, `--phone 2` and `--phone 3` the next ones (their own
// homes and addresses, the first one's hvnd). Each asks who its user is, runs the tuning wizard
// and then shows "Online". Under Xvfb, typed with xdotool; every program stops at the end.
#include "tests/support/E2EProcess.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>

#if defined(HVND_PATH) && defined(HVN_SOURCE_DIR)

namespace {

using namespace hvn::test;

// One run of scripts/run.sh in a session of its own (so that stopping it stops hvnd too).
class RunScript {
  public:
    QProcess process;
    QString home;  // the telephone's HVN_HOME

    bool Start(const Display& display, const QString& userHome, const QStringList& args,
               const QString& bind, const QString& directory, const QString& phoneHome) {
        home = phoneHome;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("HVN_HOME"));
        env.insert(QStringLiteral("HOME"), userHome);
        env.insert(
            QStringLiteral("HVN_BUILD_DIR"),
            QFileInfo(QStringLiteral(HVN_PATH)).dir().absoluteFilePath(QStringLiteral("../..")));
        env.insert(QStringLiteral("HVN_BIND"), bind);
        env.insert(QStringLiteral("HVN_DIRECTORY"), directory);
        env.insert(QStringLiteral("HVN_KEY_FILE"), userHome + QStringLiteral("/key"));
        env.insert(QStringLiteral("HVN_AUDIO"), QStringLiteral("none"));
        env.insert(QStringLiteral("HVN_STARTUP_PICTURE_MS"), QStringLiteral("0"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), display.name);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        QStringList all = {QStringLiteral("bash"),
                           QStringLiteral(HVN_SOURCE_DIR) + QStringLiteral("/scripts/run.sh"),
                           QStringLiteral("--no-build")};
        all << args << QStringLiteral("-d");
        process.start(QStringLiteral("setsid"), all);
        return process.waitForStarted(5000);
    }
    QString Log() const {
        QFile f(home + QStringLiteral("/hvn.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    bool WaitForLog(const QString& text, int ms) const {
        return WaitFor([&] { return Log().contains(text); }, ms);
    }
    void Stop() {
        if (process.state() == QProcess::NotRunning) return;
        const auto group = -static_cast<pid_t>(process.processId());
        ::kill(group, SIGTERM);
        if (!process.waitForFinished(10000)) ::kill(group, SIGKILL);
        process.waitForFinished(2000);
        // Every program of the session (hvn, hvnd) has ended, not only the script.
        if (!WaitFor([&] { return ::kill(group, 0) != 0; }, 10000)) ::kill(group, SIGKILL);
    }
    ~RunScript() { Stop(); }
};

class RunScriptE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Have("Xvfb") || !Have("xdotool") || !Have("setsid"))
            GTEST_SKIP() << "Xvfb, xdotool and setsid are needed";
        ASSERT_TRUE(display.Start());
    }
    // The first start as the README tells it: who you are, OK, the tuning wizard, then Online.
    void FirstStart(RunScript& run, const QString& name) {
        // The title of the window the process of `run` shows (run.sh starts hvn as its child).
        auto window = [&](const QString& title) {
            QString found;
            WaitFor(
                [&] {
                    const QString ids = display.Xdo(
                        {"search", "--onlyvisible", "--name", QStringLiteral("^%1$").arg(title)});
                    for (const QString& id : ids.split('\n', Qt::SkipEmptyParts)) {
                        const QString pid = display.Xdo({"getwindowpid", id});
                        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
                        if (!stat.open(QIODevice::ReadOnly)) continue;
                        // Field 6: the session, the one run.sh was started in.
                        const QList<QByteArray> f = stat.readAll().split(' ');
                        if (f.size() > 5 && f[5].toLongLong() == run.process.processId()) {
                            found = id;
                            return true;
                        }
                    }
                    return false;
                },
                20000);
            return found;
        };
        const QString info = window(QStringLiteral("Change My Personal Information"));
        ASSERT_FALSE(info.isEmpty()) << run.Log().toStdString();
        display.Keys(info, {"type", "--delay", "20", name});
        display.Keys(info, {"key", "Tab", "type", "--delay", "20",
                            name.toLower() + QStringLiteral("@example.org")});
        display.Keys(info, {"key", "Tab", "type", "--delay", "20", "pw-" + name});
        display.Keys(info, {"key", "Tab", "type", "--delay", "20", "pw-" + name});
        display.Keys(info, {"key", "Return"});
        const QString wizard = window(QStringLiteral("Audio Tuning Wizard"));
        ASSERT_FALSE(wizard.isEmpty()) << run.Log().toStdString();
        EXPECT_FALSE(run.Log().contains("SETONLINE: Online"));  // the wizard comes first
        display.Keys(wizard, {"key", "Escape"});
        ASSERT_TRUE(run.WaitForLog("SETONLINE: Online", 20000)) << run.Log().toStdString();
    }
    void TearDown() override {
        // The installed programs are read-only; the temporary home goes all the same.
        QProcess::execute(QStringLiteral("chmod"), {"-R", "u+w", userHome.path()});
    }
    Display display;
    QTemporaryDir userHome;
};

TEST_F(RunScriptE2E, TheFirstSecondAndThirdTelephoneEachReachOnline) {
    const QString data = userHome.path() + QStringLiteral("/.local/share/");
    RunScript first, second, third;
    ASSERT_TRUE(first.Start(display, userHome.path(), {}, Address(2), Address(1),
                            data + QStringLiteral("halvern")));
    FirstStart(first, QStringLiteral("Ann"));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(second.Start(display, userHome.path(), {"--phone", "2"}, Address(3), Address(1),
                             data + QStringLiteral("halvern-2")));
    FirstStart(second, QStringLiteral("Bob"));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(third.Start(display, userHome.path(), {"--phone", "3"}, Address(4), Address(1),
                            data + QStringLiteral("halvern-3")));
    FirstStart(third, QStringLiteral("Cy"));
    // Three homes of their own, one account each in the one hvnd.
    for (const char* h : {"halvern", "halvern-2", "halvern-3"})
        EXPECT_TRUE(QFile::exists(data + h + QStringLiteral("/hvn.log"))) << h;
    EXPECT_TRUE(QFile::exists(data + QStringLiteral("halvern/hvnd/hvnd.db")));
}

}  // namespace

#else
TEST(RunScriptE2E, NeedsHvnd) {
    GTEST_SKIP() << "hvnd is not part of this build";
}
#endif
