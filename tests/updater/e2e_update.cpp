// The update hand-off with real programs: a telephone installed by the real installer, the real
// updater started as the telephone would start it ("hvnup 1"), an installer signed with hvnsign.
// The updater waits for the telephone to end, checks the signature and runs the installer, which
// replaces the programs and starts the new telephone; a tampered installer is deleted and the old
// telephone started again. Each test has its own home, desktop and loopback address.
#include "../support/E2EProcess.h"
#include "platform/DataProtection.h"
#include "platform/RegKey.h"
#include "platform/RegistryStore.h"
#include "platform/SingleInstance.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

namespace hvn {
namespace {

QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "update_e2e_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

bool WaitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (done()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(50);
    }
    return done();
}

QByteArray Hash(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// The processes whose program file is exactly `exe` (our own copies in a temporary folder).
QList<qint64> ProcessesOf(const QString& exe) {
    QList<qint64> pids;
    const QString want = QFileInfo(exe).canonicalFilePath();
    for (const QString& d : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const qint64 pid = d.toLongLong(&ok);
        if (!ok) continue;
        QString target = QFile::symLinkTarget("/proc/" + d + "/exe");
        target.remove(" (deleted)");
        if (!target.isEmpty() && (target == want || target == exe)) pids << pid;
    }
    return pids;
}

class UpdateE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        ASSERT_TRUE(root.isValid());
        home = root.filePath("home");
        program = home + "/program";
        QDir().mkpath(home);
        env = QProcessEnvironment::systemEnvironment();
        env.insert("HVN_HOME", home);
        env.insert("HOME", root.filePath("user"));
        env.insert("XDG_DATA_HOME", root.filePath("user/.local/share"));
        env.insert("XDG_CONFIG_HOME", root.filePath("user/.config"));
        env.insert("HVN_KEY_FILE", root.filePath("key"));
        env.insert("HVN_BIND", test::Address(1));
        env.insert("HVN_AUDIO", "none");
        env.insert("HVN_STARTUP_PICTURE_MS", "0");
        env.insert("HVN_FORWARD_WAIT_MS", "0");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // This process looks for the telephone of the same home.
        oldHome = qgetenv("HVN_HOME");
        qputenv("HVN_HOME", home.toLocal8Bit());

        // The installed telephone (the installer of this build), set up and never asking.
        ASSERT_EQ(Run("/bin/sh", {HVN_INSTALLER, program, "--no-start"}), 0);
        ASSERT_TRUE(QFile::exists(program + "/hvn"));
        oldPhone = Hash(program + "/hvn");
        oldUpdater = Hash(program + "/hvnup");
        RegistryStore store(home + "/registry.db");
        RegKey key(store);
        ASSERT_EQ(key.Create(Hive::LocalMachine, "Software\\Brookfen\\HVN"), ERROR_SUCCESS);
        key.SetString("Install", "0");
        key.SetString("DIRServer", test::Address(2));
        key.SetDword("in", 20000);
        key.SetDword("out", 40000);
        key.SetDword("level", 127);
        key.SetString("name", "Ann Lee");
        key.SetString("email", "ann@example.org");
        // The publisher key of this test.
        const QString secret = root.filePath("publisher.key");
        QProcess p;
        p.start(HVNSIGN_PATH, {"keygen", secret});
        ASSERT_TRUE(p.waitForFinished(10000));
        ASSERT_EQ(p.exitCode(), 0);
        key.SetString("PublisherKey", QString::fromLatin1(p.readAllStandardOutput().trimmed()));
        secretKey = secret;
    }
    void TearDown() override {
        for (qint64 pid : ProcessesOf(program + "/hvn")) ::kill(pid_t(pid), SIGTERM);
        for (qint64 pid : ProcessesOf(program + "/hvnup")) ::kill(pid_t(pid), SIGTERM);
        WaitFor([&] { return ProcessesOf(program + "/hvn").isEmpty(); }, 5000);
        qputenv("HVN_HOME", oldHome);
    }
    void SetValue(const QString& name, const RegValue& v) {
        RegistryStore store(home + "/registry.db");
        RegKey key(store);
        ASSERT_EQ(key.Create(Hive::LocalMachine, "Software\\Brookfen\\HVN"), ERROR_SUCCESS);
        ASSERT_EQ(key.SetValue(name, v), ERROR_SUCCESS);
    }
    int Run(const QString& prog, const QStringList& args) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(prog, args);
        if (!p.waitForFinished(30000)) return -1;
        return p.exitCode();
    }
    bool StartDetached(const QString& prog, const QStringList& args, qint64* pid = nullptr) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProgram(prog);
        p.setArguments(args);
        p.setWorkingDirectory(program);
        return p.startDetached(pid);
    }
    bool PhoneRuns() { return SingleInstance::IsRunning(300); }
    // Leaves a downloaded installer as the telephone would: update.run and its signature.
    void PlaceInstaller(const QString& from) {
        QFile::remove(program + "/update.run");
        ASSERT_TRUE(QFile::copy(from, program + "/update.run"));
        ASSERT_EQ(Run(HVNSIGN_PATH, {"sign", secretKey, program + "/update.run"}), 0);
    }
    void EndPhone() {
        for (qint64 pid : ProcessesOf(program + "/hvn")) ::kill(pid_t(pid), SIGTERM);
        ASSERT_TRUE(WaitFor([&] { return !PhoneRuns(); }, 10000));
    }
    // An installation package's values: installation pending, the personal information filled
    // and the password sealed with the key of this home.
    void PackageValues() {
        SetValue("Install", RegValue::String("1"));
        SetValue("rname", RegValue::String("Cy Ref"));
        SetValue("remail", RegValue::String("cy@example.org"));
        qputenv("HVN_KEY_FILE", root.filePath("key").toLocal8Bit());
        const auto sealed = Protect("secret-pw");
        ASSERT_TRUE(sealed.has_value());
        SetValue("pw", RegValue::Binary(*sealed));
    }
    // The installation's first questions (the question, the licence, the personal information),
    // each answered with Return as a user who goes on would.
    void AnswerFirstQuestions(test::Display& display, qint64 pid, const QString& main) {
        const QString question = display.WaitForWindow("Halvern", pid, 15000, main);
        ASSERT_FALSE(question.isEmpty()) << Log().toStdString();
        display.Keys(question, {"key", "Return"});
        const QString license = display.WaitForWindow("End User License", pid, 30000);
        ASSERT_FALSE(license.isEmpty());
        display.Keys(license, {"key", "Return"});
        const QString info = display.WaitForWindow("Change My Personal Information", pid, 30000);
        ASSERT_FALSE(info.isEmpty());
        display.Keys(info, {"key", "Return"});
    }
    void ThroughHvnd(bool tampered);
    void FirstRun(bool chosenFolder);
    // Next, Next, Start, then Done once the measurements have run (Done takes the place of
    // Next in the button row): true when the wizard closed.
    bool CompleteWizard(test::Display& display, const QString& wizard) {
        const QString geometry = display.Xdo({"getwindowgeometry", "--shell", wizard});
        int width = 0, height = 0;
        for (const QString& line : geometry.split('\n')) {
            if (line.startsWith("WIDTH=")) width = line.mid(6).toInt();
            if (line.startsWith("HEIGHT=")) height = line.mid(7).toInt();
        }
        if (width <= 0 || height <= 0) return false;
        const QStringList click = {"mousemove",
                                   "--window",
                                   wizard,
                                   QString::number(width - 135),
                                   QString::number(height - 24),
                                   "click",
                                   "1"};
        for (int i = 0; i < 3; ++i) {
            display.Xdo(click);
            QThread::msleep(300);
        }
        // The countdowns (noise, then echo) take about 13 s; meanwhile the place is empty.
        return WaitFor(
            [&] {
                if (!display.Xdo({"search", "--name", "^Audio Tuning Wizard$"}).contains(wizard))
                    return true;
                display.Xdo(click);
                return false;
            },
            30000);
    }
    QString RegText(const QString& name) {
        RegistryStore store(home + "/registry.db");
        RegValue v;
        if (store.GetValue(Hive::LocalMachine, "Software\\Brookfen\\HVN", name, &v) !=
            ERROR_SUCCESS)
            return "<none>";
        return v.ToString().value_or("<not text>");
    }
    static QString DesktopLine(const QString& file, const QString& key) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) return "<missing>";
        for (const QString& line : QString::fromUtf8(f.readAll()).split('\n'))
            if (line.startsWith(key + "=")) return line.mid(key.size() + 1);
        return "<none>";
    }
    QString Log() {
        QFile f(home + "/hvn.log");
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    QTemporaryDir root;
    QString home, program, secretKey;
    QProcessEnvironment env;
    QByteArray oldHome, oldPhone, oldUpdater;
};

TEST_F(UpdateE2E, TheUpdaterWaitsForThePhoneChecksTheSignatureAndInstalls) {
    // The newer installer: from the build (-DHVN_NEWER_VERSION) or named by the environment
    // (HVN_NEWER_INSTALLER and HVN_NEWER_VERSION).
#ifdef HVN_NEWER_INSTALLER
    QString newer = HVN_NEWER_INSTALLER;
    QString newerVersion = HVN_NEWER_VERSION;
#else
    QString newer = HVN_INSTALLER;
    QString newerVersion = HVN_VERSION_TEXT;
#endif
    if (!qEnvironmentVariableIsEmpty("HVN_NEWER_INSTALLER")) {
        newer = qEnvironmentVariable("HVN_NEWER_INSTALLER");
        newerVersion = qEnvironmentVariable("HVN_NEWER_VERSION");
    }
    const bool isNewer = newerVersion != HVN_VERSION_TEXT;
    // An installer of the running version is refused (never a downgrade or the same release
    // again: the refusal has tests of its own), so the hand-off needs a newer one.
    if (!isNewer)
        GTEST_SKIP() << "needs the installer of a newer version: configure with "
                        "-DHVN_NEWER_VERSION=1.2.0 or set HVN_NEWER_INSTALLER";
    ASSERT_TRUE(StartDetached(program + "/hvn", {}));
    ASSERT_TRUE(WaitFor([&] { return PhoneRuns(); }, 15000));
    PlaceInstaller(newer);
    ASSERT_TRUE(StartDetached(program + "/hvnup", {"1"}));
    // While the telephone runs nothing is installed.
    QThread::msleep(2500);
    EXPECT_TRUE(QFile::exists(program + "/update.run"));
    EXPECT_EQ(Hash(program + "/hvn"), oldPhone);
    EXPECT_FALSE(ProcessesOf(program + "/hvnup").isEmpty());
    EndPhone();
    // The installer replaces the programs and starts the new telephone.
    ASSERT_TRUE(WaitFor([&] { return PhoneRuns(); }, 20000));
    EXPECT_TRUE(WaitFor([&] { return ProcessesOf(program + "/hvnup").isEmpty(); }, 10000));
    // The updater was renewed: in place, or left as hvnup1 when it still ran while the installer
    // did (swapped in at the next start).
    EXPECT_TRUE(QFile::exists(program + "/hvnup1") || Hash(program + "/hvnup") != oldUpdater);
    EXPECT_NE(Hash(program + "/hvn"), oldPhone);
    // The new telephone, started with its log on, says which version it is; the settings stay.
    EndPhone();
    QFile::remove(home + "/hvn.log");  // the header of this start only
    ASSERT_TRUE(StartDetached(program + "/hvn", {"-d"}));
    ASSERT_TRUE(WaitFor([&] { return Log().contains("Program Starting, Version"); }, 15000));
    EXPECT_TRUE(Log().contains("Program Starting, Version " + newerVersion)) << Log().toStdString();
    ASSERT_TRUE(WaitFor([&] { return !QFile::exists(program + "/hvnup1"); }, 15000));
    EXPECT_NE(Hash(program + "/hvnup"), oldUpdater);
    RegistryStore store(home + "/registry.db");
    RegValue v;
    ASSERT_EQ(store.GetValue(Hive::LocalMachine, "Software\\Brookfen\\HVN", "name", &v),
              ERROR_SUCCESS);
    EXPECT_EQ(v.ToString().value_or(""), "Ann Lee");
}

TEST_F(UpdateE2E, ATamperedInstallerIsDeletedAndTheOldPhoneRestarted) {
    PlaceInstaller(HVN_INSTALLER);
    {
        // One byte changed after signing.
        QFile f(program + "/update.run");
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.seek(f.size() / 2);
        char c = 0;
        f.getChar(&c);
        f.seek(f.size() / 2);
        f.putChar(char(c ^ 0x20));
    }
    ASSERT_TRUE(StartDetached(program + "/hvnup", {"1"}));
    ASSERT_TRUE(WaitFor([&] { return PhoneRuns(); }, 20000));
    EXPECT_FALSE(QFile::exists(program + "/update.run"));
    EXPECT_FALSE(QFile::exists(program + "/update.run.sig"));
    EXPECT_FALSE(QFile::exists(program + "/hvnup1"));  // nothing was installed
    EXPECT_EQ(Hash(program + "/hvn"), oldPhone);
}

TEST_F(UpdateE2E, AnyOtherArgumentRestartsThePhoneAtOnce) {
    ASSERT_TRUE(StartDetached(program + "/hvnup", {"3"}));
    ASSERT_TRUE(WaitFor([&] { return PhoneRuns(); }, 20000));
    EXPECT_TRUE(WaitFor([&] { return ProcessesOf(program + "/hvnup").isEmpty(); }, 10000));
}

// The whole way: hvnd announces 1.2.0 and serves a signed installer; the telephone fetches it in
// pieces while online, resumes after a restart, verifies it, offers the update (answered Yes on
// a real display), hands over to the updater and ends; the updater installs; the new telephone
// has the user's settings, names and password.
void UpdateE2E::ThroughHvnd(bool tampered) {
    if (!test::Have("Xvfb") || !test::Have("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
    QString newer = qEnvironmentVariable("HVN_NEWER_INSTALLER");
    QString newerVersion = qEnvironmentVariable("HVN_NEWER_VERSION");
#ifdef HVN_NEWER_INSTALLER
    if (newer.isEmpty()) {
        newer = HVN_NEWER_INSTALLER;
        newerVersion = HVN_NEWER_VERSION;
    }
#endif
    if (newer.isEmpty() && tampered) {
        // Nothing of it runs: the announced version is enough.
        newer = HVN_INSTALLER;
        newerVersion = QStringLiteral("1.2.0");
    }
    if (newer.isEmpty()) GTEST_SKIP() << "needs the newer installer (-DHVN_NEWER_VERSION=1.2.0)";
    // The download is paced (one piece a second), so hvnd serves a small signed installer that
    // hands over to the newer one: the same path, a few seconds long.
    const QString served = root.filePath("serve/halvern-" + newerVersion + ".run");
    QDir().mkpath(root.filePath("serve"));
    {
        QFile f(served);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        QByteArray script = "#!/bin/sh\nversion=\"" + newerVersion.toLatin1() + "\"\n";
        for (int i = 0; i < 40; ++i)
            script += "# padding padding padding padding padding padding\n";
        script += "exec /bin/sh '" + newer.toLocal8Bit() + "' \"$@\"\n";
        f.write(script);
    }
    ASSERT_EQ(Run(HVNSIGN_PATH, {"sign", secretKey, served}), 0);
    if (tampered) {
        // Changed after signing (the signature file stays the publisher's).
        QFile f(served);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.seek(20);
        f.write("X");
    }
    QFile servedFile(served);
    ASSERT_TRUE(servedFile.open(QIODevice::ReadOnly));
    const QByteArray servedBytes = servedFile.readAll();
    ASSERT_GT(servedBytes.size(), 2048);

    // The user's identity, password and names, which must survive the update.
    qputenv("HVN_KEY_FILE", root.filePath("key").toLocal8Bit());
    const auto sealed = Protect("secret-pw");
    ASSERT_TRUE(sealed.has_value());
    SetValue("pw", RegValue::Binary(*sealed));
    SetValue("DownloadServer", RegValue::String(test::Address(2)));
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress(test::Address(2)), 0));
    const quint16 port = probe.serverPort();
    probe.close();
    SetValue("DownloadPort", RegValue::Dword(port));

    QProcess hvnd;
    hvnd.setProcessChannelMode(QProcess::ForwardedChannels);
    hvnd.start(HVND_PATH, {"--bind", test::Address(2), "--home", root.filePath("hvnd"), "--version",
                           newerVersion, "--prompt", "Faster calls", "--installer", served,
                           "--download-port", QString::number(port), "--keepalive", "10000"});
    ASSERT_TRUE(hvnd.waitForStarted(5000));

    test::Display display;
    ASSERT_TRUE(display.Start());
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", display.name);
    const QString partial = program + "/update_" + newerVersion + ".run";
    auto size = [](const QString& f) { return QFileInfo(f).size(); };

    // First run: online, the first pieces arrive, then the telephone ends mid-way.
    qint64 pid = 0;
    ASSERT_TRUE(StartDetached(program + "/hvn", {"-d"}, &pid));
    ASSERT_TRUE(WaitFor([&] { return size(partial) >= 1024; }, 30000)) << Log().toStdString();
    EndPhone();
    const qint64 kept = size(partial);
    EXPECT_EQ(QFileInfo(partial).permissions() & 0077, QFile::Permissions());  // the user's only
    ASSERT_LT(kept, servedBytes.size());
    const QByteArray namesBefore = [&] {
        QFile f(program + "/hvn.lst");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    // Second run: resumes from the partial file, verifies, offers once.
    ASSERT_TRUE(StartDetached(program + "/hvn", {"-d"}, &pid));
    const QString main = display.WaitForWindow("Halvern", pid, 15000);
    ASSERT_FALSE(main.isEmpty());
    if (tampered) {
        // Checked before it is offered: the user is told once, in plain words, the log says why,
        // nothing is left to install and the file is not fetched again.
        const QString told = display.WaitForWindow("Halvern", pid, 40000, main);
        ASSERT_FALSE(told.isEmpty()) << Log().toStdString();
        EXPECT_TRUE(Log().contains("Update refused")) << Log().toStdString();
        EXPECT_TRUE(Log().contains("it is not the file the publisher signed"));
        EXPECT_TRUE(Log().contains(QString("OldFileSize:%1 ").arg(kept))) << Log().toStdString();
        display.Keys(told, {"key", "Return"});
        const int pieces = int(Log().count("GETDATA"));
        QThread::msleep(3500);  // three ticks of the download
        EXPECT_EQ(int(Log().count("GETDATA")), pieces);
        for (const QString& f : {program + "/update.run", partial, program + "/update.run.sig"})
            EXPECT_FALSE(QFile::exists(f)) << f.toStdString();
        EXPECT_TRUE(display.Windows("Halvern", pid).size() == 1);  // no offer came
        EXPECT_TRUE(PhoneRuns());
        EndPhone();
        EXPECT_EQ(Hash(program + "/hvn"), oldPhone);
        hvnd.terminate();
        hvnd.waitForFinished(5000);
        return;
    }
    ASSERT_TRUE(WaitFor([&] { return QFile::exists(program + "/update.run"); }, 40000))
        << Log().toStdString();
    EXPECT_TRUE(Log().contains(QString("OldFileSize:%1 ").arg(kept))) << Log().toStdString();
    const QString box = display.WaitForWindow("Halvern", pid, 30000, main);
    ASSERT_FALSE(box.isEmpty());
    {
        QFile f(program + "/update.run");
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), servedBytes);
    }
    display.Keys(box, {"key", "Return"});

    // The updater waits for the end and checks the signature: it installs, and the new telephone
    // runs; or it deletes a tampered installer, and the old telephone runs again.
    ASSERT_TRUE(
        WaitFor([&] { return ProcessesOf(program + "/hvn").contains(pid) == false; }, 15000));
    ASSERT_TRUE(WaitFor([&] { return PhoneRuns(); }, 30000));
    EXPECT_TRUE(QFile::exists(program + "/hvnup1") || Hash(program + "/hvnup") != oldUpdater);
    if (tampered) {
        EXPECT_FALSE(QFile::exists(program + "/update.run"));
        EXPECT_FALSE(QFile::exists(program + "/update.run.sig"));
        EXPECT_EQ(Hash(program + "/hvn"), oldPhone);
    }
    EndPhone();
    // The header of this start only, not one an earlier start left in the log.
    QFile::remove(home + "/hvn.log");
    ASSERT_TRUE(StartDetached(program + "/hvn", {"-d"}, &pid));
    ASSERT_TRUE(WaitFor([&] { return Log().contains("Program Starting, Version"); }, 15000));
    const QString want = tampered ? QString(HVN_VERSION_TEXT) : newerVersion;
    EXPECT_TRUE(Log().contains("Program Starting, Version " + want)) << Log().toStdString();
    EndPhone();
    RegistryStore store(home + "/registry.db");
    RegValue v;
    ASSERT_EQ(store.GetValue(Hive::LocalMachine, "Software\\Brookfen\\HVN", "name", &v),
              ERROR_SUCCESS);
    EXPECT_EQ(v.ToString().value_or(""), "Ann Lee");
    ASSERT_EQ(store.GetValue(Hive::LocalMachine, "Software\\Brookfen\\HVN", "pw", &v),
              ERROR_SUCCESS);
    EXPECT_EQ(Unprotect(v.data).value_or(QByteArray()), "secret-pw");
    QFile names(program + "/hvn.lst");
    EXPECT_EQ(names.open(QIODevice::ReadOnly) ? names.readAll() : QByteArray(), namesBefore);
    hvnd.terminate();
    hvnd.waitForFinished(5000);
}

// A signed older release is never installed: installed at 1.2.0, the updater is handed the
// publisher-signed 1.1.2 installer; it refuses it and the running version keeps running.
TEST_F(UpdateE2E, TheUpdaterRefusesASignedOlderRelease) {
#ifndef HVN_NEWER_INSTALLER
    GTEST_SKIP() << "needs the newer installer (-DHVN_NEWER_VERSION=1.2.0)";
#else
    ASSERT_EQ(Run("/bin/sh", {HVN_NEWER_INSTALLER, program, "--no-start"}), 0);
    // No updater was running: it is replaced in place, no hvnup1 is left.
    EXPECT_FALSE(QFile::exists(program + "/hvnup1"));
    EXPECT_NE(Hash(program + "/hvnup"), oldUpdater);
    ASSERT_TRUE(StartDetached(program + "/hvn", {}));
    ASSERT_TRUE(WaitFor([&] { return PhoneRuns(); }, 15000));
    EndPhone();  // the new telephone put the new updater in place
    const QByteArray installed = Hash(program + "/hvn");
    ASSERT_NE(installed, oldPhone);
    PlaceInstaller(HVN_INSTALLER);  // signed by the publisher: a real release, an older one
    ASSERT_TRUE(QFile::exists(program + "/update.run.manifest"));
    ASSERT_TRUE(StartDetached(program + "/hvnup", {"1"}));
    ASSERT_TRUE(WaitFor([&] { return PhoneRuns(); }, 20000));
    EXPECT_FALSE(QFile::exists(program + "/update.run"));
    EXPECT_FALSE(QFile::exists(program + "/hvnup1"));
    EXPECT_EQ(Hash(program + "/hvn"), installed);
    EndPhone();
    QFile::remove(home + "/hvn.log");
    ASSERT_TRUE(StartDetached(program + "/hvn", {"-d"}));
    ASSERT_TRUE(WaitFor([&] { return Log().contains("Program Starting, Version"); }, 15000));
    EXPECT_TRUE(Log().contains("Program Starting, Version " HVN_NEWER_VERSION))
        << Log().toStdString();
#endif
}

// hvnd announces 1.3.0 and serves the publisher-signed installer of 1.1.2: the telephone never
// fetches it, never offers it; the user is told once why.
TEST_F(UpdateE2E, ARollbackAnnouncedAsNewerIsRefusedBeforeItIsFetched) {
    if (!test::Have("Xvfb") || !test::Have("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
    const QString served = root.filePath("serve/halvern-1.3.0.run");
    QDir().mkpath(root.filePath("serve"));
    ASSERT_TRUE(QFile::copy(HVN_INSTALLER, served));
    ASSERT_EQ(Run(HVNSIGN_PATH, {"sign", secretKey, served}), 0);  // signed as what it is
    SetValue("DownloadServer", RegValue::String(test::Address(2)));
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress(test::Address(2)), 0));
    const quint16 port = probe.serverPort();
    probe.close();
    SetValue("DownloadPort", RegValue::Dword(port));
    QProcess hvnd;
    hvnd.setProcessChannelMode(QProcess::ForwardedChannels);
    hvnd.start(HVND_PATH, {"--bind", test::Address(2), "--home", root.filePath("hvnd"), "--version",
                           "1.3.0", "--installer", served, "--download-port", QString::number(port),
                           "--keepalive", "10000"});
    ASSERT_TRUE(hvnd.waitForStarted(5000));
    test::Display display;
    ASSERT_TRUE(display.Start());
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", display.name);
    qint64 pid = 0;
    ASSERT_TRUE(StartDetached(program + "/hvn", {"-d"}, &pid));
    const QString main = display.WaitForWindow("Halvern", pid, 15000);
    ASSERT_FALSE(main.isEmpty());
    const QString told = display.WaitForWindow("Halvern", pid, 30000, main);
    ASSERT_FALSE(told.isEmpty()) << Log().toStdString();
    EXPECT_TRUE(Log().contains("it is version 1.1.2, not newer than the version you have"))
        << Log().toStdString();
    EXPECT_FALSE(Log().contains("GETDATA"));
    display.Keys(told, {"key", "Return"});
    EXPECT_TRUE(WaitFor([&] { return display.Windows("Halvern", pid).size() == 1; }, 5000));
    EXPECT_FALSE(QFile::exists(program + "/update.run"));
    EXPECT_FALSE(QFile::exists(program + "/update_1.3.0.run"));
    EXPECT_TRUE(PhoneRuns());
    hvnd.terminate();
    hvnd.waitForFinished(5000);
}

// In front of hvnd's download service: the first connection is accepted, its request read, and
// then nothing is ever said on it (a stalled server); every later one is passed through.
class StallingProxy : public QObject {
  public:
    QTcpServer server;
    quint16 target = 0;
    QHostAddress address;
    int connections = 0;
    bool Listen(const QHostAddress& a, quint16 to) {
        address = a;
        target = to;
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* in = server.nextPendingConnection()) {
                if (connections++ == 0) continue;  // kept open, never answered
                auto* out = new QTcpSocket(in);
                out->connectToHost(address, target);
                connect(in, &QTcpSocket::readyRead, out, [in, out] { out->write(in->readAll()); });
                connect(out, &QTcpSocket::connected, out, [in, out] { out->write(in->readAll()); });
                connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
                connect(out, &QTcpSocket::disconnected, in, [in, out] {
                    in->write(out->readAll());
                    in->disconnectFromHost();
                });
                connect(in, &QTcpSocket::disconnected, in, &QObject::deleteLater);
            }
        });
        return server.listen(a, 0);
    }
};

// A download server that accepts a request and then says nothing holds the download only until
// the read deadline; the download then goes on and completes.
TEST_F(UpdateE2E, ADownloadServerThatStallsIsLeftAndTheDownloadCompletes) {
    const QString served = root.filePath("serve/halvern-1.2.0.run");
    QDir().mkpath(root.filePath("serve"));
    {
        QFile f(served);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\nversion=\"1.2.0\"\n" + QByteArray(2000, '#') + "\nexit 0\n");
    }
    ASSERT_EQ(Run(HVNSIGN_PATH, {"sign", secretKey, served}), 0);
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress(test::Address(2)), 0));
    const quint16 port = probe.serverPort();
    probe.close();
    QProcess hvnd;
    hvnd.setProcessChannelMode(QProcess::ForwardedChannels);
    hvnd.start(HVND_PATH, {"--bind", test::Address(2), "--home", root.filePath("hvnd"), "--version",
                           "1.2.0", "--installer", served, "--download-port", QString::number(port),
                           "--keepalive", "10000"});
    ASSERT_TRUE(hvnd.waitForStarted(5000));
    StallingProxy proxy;
    ASSERT_TRUE(proxy.Listen(QHostAddress(test::Address(2)), port));
    SetValue("DownloadServer", RegValue::String(test::Address(2)));
    SetValue("DownloadPort", RegValue::Dword(proxy.server.serverPort()));
    ASSERT_TRUE(StartDetached(program + "/hvn", {"-d"}));
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(WaitFor([&] { return QFile::exists(program + "/update.run"); }, 60000))
        << Log().toStdString();
    EXPECT_TRUE(Log().contains("No reply within 10000 ms")) << Log().toStdString();
    EXPECT_GE(proxy.connections, 2);
    EndPhone();
    hvnd.terminate();
    hvnd.waitForFinished(5000);
}

TEST_F(UpdateE2E, DownloadResumeOfferAndInstallThroughHvnd) {
    ThroughHvnd(false);
}

TEST_F(UpdateE2E, ATamperedDownloadIsDeletedAndTheOldPhoneRunsAgain) {
    ThroughHvnd(true);
}

// A first start of an installed telephone with an installation package's settings walks the
// installation on a real display, registers the desktop entries and the hvn: handler (which
// xdg-open then uses to reach the running telephone), and the uninstaller takes it all away again
// but for what stays.
void UpdateE2E::FirstRun(bool chosenFolder) {
    if (!test::Have("Xvfb") || !test::Have("xdotool") || !test::Have("xdg-open"))
        GTEST_SKIP() << "needs Xvfb, xdotool and xdg-open";
    const QString defaultFolder = program;
    if (chosenFolder) {
        // sh halvern-1.1.2.run ~/Apps/Halvern: everything follows the folder.
        program = root.filePath("user/Apps/Halvern");
        ASSERT_EQ(Run("/bin/sh", {HVN_INSTALLER, program, "--no-start"}), 0);
    }
    ASSERT_NO_FATAL_FAILURE(PackageValues());
    const QString user = root.filePath("user");
    const QString apps = user + "/.local/share/applications";
    const QString desktop = user + "/Desktop";

    test::Display display;
    ASSERT_TRUE(display.Start());
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", display.name);
    env.insert("XDG_CURRENT_DESKTOP", "");
    env.insert("BROWSER", "");
    qint64 pid = 0;
    ASSERT_TRUE(StartDetached(program + "/hvn", {"-d"}, &pid));
    const QString main = display.WaitForWindow("Halvern", pid, 15000);
    ASSERT_FALSE(main.isEmpty());
    // The questions, in order, each answered as a user who goes on would.
    ASSERT_NO_FATAL_FAILURE(AnswerFirstQuestions(display, pid, main));
    // The audio tuning wizard; this user first leaves it with Cancel: asked whether to quit the
    // installation, the user says No and gets the wizard again, and goes through it to Done.
    const QString wizard = display.WaitForWindow("Audio Tuning Wizard", pid, 30000);
    ASSERT_FALSE(wizard.isEmpty());
    display.Keys(wizard, {"key", "Escape"});
    const QString quit = display.WaitForWindow("Halvern", pid, 15000, main);
    ASSERT_FALSE(quit.isEmpty()) << "no quit question";
    display.Keys(quit, {"key", "Escape"});  // No
    const QString again = display.WaitForWindow("Audio Tuning Wizard", pid, 15000);
    ASSERT_FALSE(again.isEmpty()) << "the wizard did not come again";
    ASSERT_TRUE(CompleteWizard(display, again));
    // The Getting Started page: no browser here, so the user is told the address.
    const QString noBrowser = display.WaitForWindow("Halvern", pid, 20000, main);
    ASSERT_FALSE(noBrowser.isEmpty());
    display.Keys(noBrowser, {"key", "Return"});
    ASSERT_TRUE(WaitFor([&] { return Log().contains("Registering with Server..."); }, 15000))
        << Log().toStdString();

    // What the installation left.
    RegistryStore store(home + "/registry.db");
    RegValue v;
    ASSERT_EQ(store.GetValue(Hive::LocalMachine, "Software\\Brookfen\\HVN", "Install", &v),
              ERROR_SUCCESS);
    EXPECT_EQ(v.ToString().value_or(""), "0");
    EXPECT_TRUE(QFile::exists(desktop + "/halvern.desktop"));
    EXPECT_TRUE(QFile::exists(apps + "/halvern.desktop"));
    EXPECT_TRUE(QFile::exists(apps + "/halvern-uninstall.desktop"));
    EXPECT_TRUE(QFile::exists(home + "/windows/hvnuninstall"));
    // The menu shows our icon: the entries name it, it is in the user's icon theme at the usual
    // sizes (the artwork of the tree), and the entries are valid, without a warning.
    const QString icons = user + "/.local/share/icons/hicolor";
    for (const char* size : {"16x16", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"}) {
        const QString installed = icons + "/" + size + "/apps/halvern.png";
        EXPECT_EQ(Hash(installed), Hash(QString(HVN_SOURCE_DIR) + "/resources/icons/hicolor/" +
                                        size + "/apps/halvern.png"))
            << installed.toStdString();
        EXPECT_FALSE(Hash(installed).isEmpty());
    }
    for (const QString& entry : {desktop + "/halvern.desktop", apps + "/halvern.desktop",
                                 apps + "/halvern-uninstall.desktop"}) {
        QFile f(entry);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        EXPECT_TRUE(text.contains("\nIcon=halvern\n")) << text.toStdString();
        for (const char* key : {"\nComment=", "\nKeywords=", "\nTryExec=", "\nStartupWMClass="})
            EXPECT_TRUE(text.contains(key)) << key << " in " << text.toStdString();
        if (test::Have("desktop-file-validate")) {
            QProcess v;
            v.setProcessChannelMode(QProcess::MergedChannels);
            v.start("desktop-file-validate", {entry});
            ASSERT_TRUE(v.waitForFinished(10000));
            EXPECT_EQ(v.exitCode(), 0);
            EXPECT_EQ(v.readAll().trimmed(), "") << entry.toStdString();
        }
    }
    // The window class the launcher names is the one of the telephone's window.
    EXPECT_TRUE(display.Xdo({"search", "--class", "^Halvern$"}).split('\n').contains(main));
    QFile names(program + "/hvn.lst");
    ASSERT_TRUE(names.open(QIODevice::ReadOnly));
    const QByteArray namesText = names.readAll();
    EXPECT_TRUE(namesText.contains("cy@example.org"));
    // Everything the telephone writes is the user's alone.
    EXPECT_EQ(QFileInfo(program + "/hvn.lst").permissions() & 0077, QFile::Permissions());
    // The folder is the installation: the setting, the entries and the handler name it, the
    // data lives there.
    EXPECT_EQ(RegText("InstallDir"), program);
    EXPECT_EQ(DesktopLine(apps + "/halvern.desktop", "Exec"), program + "/hvn %u");
    {
        RegistryStore s(home + "/registry.db");
        RegValue v;
        ASSERT_EQ(s.GetValue(Hive::ClassesRoot, "hvn\\shell\\open\\command", "", &v),
                  ERROR_SUCCESS);
        EXPECT_EQ(v.ToString().value_or(""), program + "/hvn %1");
    }
    if (chosenFolder) {
        EXPECT_FALSE(QFile::exists(defaultFolder + "/hvn.lst"));
    }
    {
        QProcess q;
        q.setProcessEnvironment(env);
        q.start("xdg-mime", {"query", "default", "x-scheme-handler/hvn"});
        ASSERT_TRUE(q.waitForFinished(10000));
        EXPECT_EQ(q.readAllStandardOutput().trimmed(), "halvern.desktop");
    }
    // The desktop's opener hands the address to the running telephone.
    EXPECT_EQ(Run("xdg-open", {"hvn:call:Ann Lee;ann@example.org"}), 0);
    EXPECT_TRUE(WaitFor(
        [&] { return Log().contains("DIAL: Finding(1) Ann Lee - ann@example.org"); }, 15000))
        << Log().toStdString();

    // The uninstaller from its place outside the installation folder, while the telephone
    // runs: it asks to end it first (Enter: Yes), then whether to delete the user's contacts
    // too (Enter: the default, keep them), then says it is done.
    qint64 upid = 0;
    ASSERT_TRUE(StartDetached(home + "/windows/hvnuninstall", {}, &upid));
    QStringList seen;
    auto next = [&] {
        QString found;
        WaitFor(
            [&] {
                for (const QString& w : display.Windows("Halvern Uninstall", upid))
                    if (!seen.contains(w)) found = w;
                return !found.isEmpty();
            },
            30000);
        seen << found;
        return found;
    };
    const QString dlg = next();
    ASSERT_FALSE(dlg.isEmpty());
    {
        // A second uninstaller meanwhile only says that one runs already.
        qint64 second = 0;
        ASSERT_TRUE(StartDetached(home + "/windows/hvnuninstall", {}, &second));
        const QString busy = display.WaitForWindow("Halvern Uninstall", second, 30000);
        ASSERT_FALSE(busy.isEmpty());
        display.Keys(busy, {"key", "Return"});
        EXPECT_TRUE(WaitFor(
            [&] { return !ProcessesOf(home + "/windows/hvnuninstall").contains(second); }, 10000));
        EXPECT_TRUE(QFile::exists(program + "/hvn"));
    }
    display.Keys(dlg, {"key", "Return"});
    for (const char* step : {"end the telephone", "keep the contacts", "done"}) {
        const QString box = next();
        ASSERT_FALSE(box.isEmpty()) << step;
        if (QString(step) == "keep the contacts") {
            EXPECT_FALSE(PhoneRuns());
        }
        display.Keys(box, {"key", "Return"});
    }
    ASSERT_TRUE(WaitFor([&] { return !QFile::exists(home + "/windows/hvnuninstall"); }, 10000));
    EXPECT_FALSE(QFile::exists(desktop + "/halvern.desktop"));
    EXPECT_FALSE(QFile::exists(apps + "/halvern.desktop"));
    EXPECT_FALSE(QFile::exists(apps + "/halvern-uninstall.desktop"));
    EXPECT_FALSE(QFile::exists(icons + "/48x48/apps/halvern.png"));
    // The programs are gone; the user's contacts stay, unchanged, and nothing else.
    QStringList left =
        QDir(program).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    left.sort();
    left.removeAll("hvncache.ds");  // written once a directory server answered
    EXPECT_EQ(left, QStringList{"hvn.lst"}) << left.join(' ').toStdString();
    QFile kept(program + "/hvn.lst");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), namesText);
    // The telephone ended before anything went: it wrote nothing back, complained of nothing.
    EXPECT_FALSE(Log().contains("CRITICAL ERROR")) << Log().toStdString();
    RegistryStore after(home + "/registry.db");
    EXPECT_FALSE(after.KeyExists(Hive::LocalMachine, "Software\\Brookfen\\HVN"));
    EXPECT_FALSE(after.KeyExists(
        Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Halvern"));
    EXPECT_TRUE(after.KeyExists(Hive::ClassesRoot, "hvn\\shell\\open\\command"));
    EXPECT_TRUE(QFile::exists(home + "/hvn.log"));
    if (chosenFolder) {
        EXPECT_TRUE(QFile::exists(defaultFolder + "/hvn"));
    }  // not touched
}

// The first-run installation's tuning step: Cancel asks whether to quit; Yes ends the telephone
// with "Halvern not installed.", and the next start runs the installation again.
TEST_F(UpdateE2E, CancellingTheTuningWizardAsksToQuitTheInstallation) {
    if (!test::Have("Xvfb") || !test::Have("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
    // An installation package's values: the personal information starts filled.
    ASSERT_NO_FATAL_FAILURE(PackageValues());
    test::Display display;
    ASSERT_TRUE(display.Start());
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", display.name);
    env.insert("BROWSER", "");
    qint64 pid = 0;
    ASSERT_TRUE(StartDetached(program + "/hvn", {"-d"}, &pid));
    const QString main = display.WaitForWindow("Halvern", pid, 15000);
    ASSERT_FALSE(main.isEmpty());
    ASSERT_NO_FATAL_FAILURE(AnswerFirstQuestions(display, pid, main));
    const QString wizard = display.WaitForWindow("Audio Tuning Wizard", pid, 30000);
    ASSERT_FALSE(wizard.isEmpty());
    display.Keys(wizard, {"key", "Escape"});
    const QString quit = display.WaitForWindow("Halvern", pid, 15000, main);
    ASSERT_FALSE(quit.isEmpty()) << "no quit question";
    display.Keys(quit, {"key", "Return"});  // Yes
    const QString notInstalled = display.WaitForWindow("Halvern", pid, 15000, main);
    ASSERT_FALSE(notInstalled.isEmpty());
    display.Keys(notInstalled, {"key", "Return"});
    EXPECT_TRUE(WaitFor([&] { return ProcessesOf(program + "/hvn").isEmpty(); }, 15000));
    EXPECT_EQ(RegText("Install"), "1");
}

// The installer's own behaviour: a cut-off installer leaves no folder and says so; installing
// over a running telephone tells the user to restart it.
TEST_F(UpdateE2E, TheInstallerStopsCleanlyAndSaysWhatTheUserMustDo) {
    QFile full(HVN_INSTALLER);
    ASSERT_TRUE(full.open(QIODevice::ReadOnly));
    const QByteArray bytes = full.readAll();
    for (double part : {0.02, 0.5, 0.99}) {
        SCOPED_TRACE(part);
        const QString cut = root.filePath("cut.run"), folder = root.filePath("cut-folder");
        {
            QFile f(cut);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes.left(qsizetype(bytes.size() * part)));
        }
        QProcess p;
        p.setProcessEnvironment(env);
        p.start("/bin/sh", {cut, folder, "--no-start"});
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_NE(p.exitCode(), 0);
        EXPECT_TRUE(p.readAllStandardError().contains("nothing was installed"));
        EXPECT_FALSE(QFileInfo::exists(folder));
    }
    ASSERT_TRUE(StartDetached(program + "/hvn", {}));
    ASSERT_TRUE(WaitFor([&] { return PhoneRuns(); }, 15000));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start("/bin/sh", {HVN_INSTALLER, program});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_TRUE(p.readAllStandardOutput().contains(
        "Halvern is running: quit it and start it again to use version " HVN_VERSION_TEXT));
    EXPECT_EQ(ProcessesOf(program + "/hvn").size(), 1);  // none started beside it
}

TEST_F(UpdateE2E, FirstRunInstallationHandlerAndUninstall) {
    FirstRun(false);
}

TEST_F(UpdateE2E, InstallingIntoAChosenFolderWorksFully) {
    FirstRun(true);
}

}  // namespace
}  // namespace hvn
