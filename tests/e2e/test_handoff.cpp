// The real telephone, started as a user would: a second start hands its command over to the
// running one and ends, a plain start writes only the log header, and SIGTERM or SIGINT end the
// telephone with its settings saved. Every test has its own home and loopback address and
// kills whatever it started.
#include "platform/SingleInstance.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <vector>

static void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace hvn {
namespace {

QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "e2e_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    return *QCoreApplication::instance();
}

bool WaitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QThread::msleep(20);
    }
    return true;
}

class HandoffTest : public ::testing::Test {
  protected:
    // `bind`: the loopback address of this test's telephone, so tests may run side by side.
    void Prepare(const char* bind) {
        App();
        ASSERT_TRUE(tmp_.isValid());
        home_ = tmp_.filePath("home");
        ASSERT_TRUE(QDir().mkpath(home_));
        ASSERT_TRUE(QDir().mkpath(tmp_.filePath("run")));
        QFile::setPermissions(tmp_.filePath("run"), QFileDevice::ReadOwner |
                                                        QFileDevice::WriteOwner |
                                                        QFileDevice::ExeOwner);
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert("HVN_HOME", home_);
        env_.insert("HVN_KEY_FILE", tmp_.filePath("protect.key"));
        env_.insert("HVN_BIND", QString::fromLatin1(bind));
        env_.insert("QT_QPA_PLATFORM", "offscreen");
        env_.insert("HVN_AUDIO", "none");
        env_.insert("HVN_STARTUP_PICTURE_MS", "50");
        env_.insert("HVN_FORWARD_WAIT_MS", "300");
        env_.insert("XDG_RUNTIME_DIR", tmp_.filePath("run"));
        // This process asks the same home whether a telephone runs there.
        qputenv("HVN_HOME", QFile::encodeName(home_));

        // An installation that has run before, whose servers are on loopback: no first-run
        // questions, no look-up of the maker's servers.
        const QString key = QStringLiteral(R"(HKLM\Software\Brookfen\HVN)");
        const QStringList values[] = {
            {"Install", "sz", "0"},
            {"name", "sz", "E2E Tester"},
            {"email", "sz", "e2e@example.org"},
            {"in", "dword", "20000"},
            {"out", "dword", "40000"},
            {"level", "dword", "127"},
            {"QuickHelp", "dword", "0"},
            {"DIRServer", "sz", QString::fromLatin1(bind)},
            {"SKNServer", "sz", QString::fromLatin1(bind)},
        };
        for (const QStringList& v : values) {
            const auto [code, out] = Hvnreg(QStringList{"set", key} + v);
            ASSERT_EQ(code, 0) << out.toStdString();
        }
    }
    void TearDown() override {
        for (auto& p : started_) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(3000);
            }
        }
        qunsetenv("HVN_HOME");
    }

    QProcess& Start(const QStringList& args) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env_);
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->setWorkingDirectory(tmp_.path());
        p->start(QStringLiteral(HVN_PATH), args);
        EXPECT_TRUE(p->waitForStarted(5000));
        started_.push_back(std::move(p));
        return *started_.back();
    }
    std::pair<int, QString> Hvnreg(const QStringList& args) {
        QProcess p;
        p.setProcessEnvironment(env_);
        p.start(QStringLiteral(HVNREG_PATH), args);
        if (!p.waitForFinished(10000)) {
            p.kill();
            p.waitForFinished(2000);
            return {-1, QStringLiteral("hvnreg did not end")};
        }
        return {p.exitCode(),
                QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError())};
    }
    // Started and listening as the running telephone of this home.
    void WaitRunning(QProcess& p) {
        ASSERT_TRUE(WaitFor(
            [&] { return p.state() != QProcess::Running || SingleInstance::IsRunning(200); },
            15000));
        ASSERT_EQ(p.state(), QProcess::Running) << p.readAll().toStdString();
    }
    // The log without its time stamps: "TAG: text" per line.
    QStringList LogLines() const {
        QFile f(home_ + "/hvn.log");
        if (!f.open(QIODevice::ReadOnly)) return {};
        static const QRegularExpression stamp(
            QStringLiteral(R"(^\w{3} \w{3} \d\d \d\d:\d\d:\d\d \d{4} )"));
        QStringList out;
        for (const QString& l : QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)) {
            const auto m = stamp.match(l);
            out << (m.hasMatch() ? l.mid(m.capturedLength()) : "UNSTAMPED " + l);
        }
        return out;
    }
    bool LogHas(const QString& line) const { return LogLines().contains(line); }
    int LogCount(const QString& prefix) const {
        int n = 0;
        for (const QString& l : LogLines()) n += l.startsWith(prefix);
        return n;
    }
    QString HandoffFile() const { return home_ + "/program/hvn.msg"; }
    void PlainStartThenSignal(const char* bind, int sig);
    // Ends the telephone with a signal and waits for it.
    void Stop(QProcess& p, int sig) {
        ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), sig), 0);
        ASSERT_TRUE(p.waitForFinished(10000)) << "the telephone did not end on the signal";
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0) << p.readAll().toStdString();
    }

    QTemporaryDir tmp_;
    QString home_;
    QProcessEnvironment env_;
    std::vector<std::unique_ptr<QProcess>> started_;
};

TEST_F(HandoffTest, SecondStartHandsItsCallToTheRunningTelephoneAndEnds) {
    Prepare("127.0.41.1");
    QProcess& first = Start({"-d"});
    WaitRunning(first);
    ASSERT_TRUE(WaitFor([&] { return LogHas("INITIALIZE: Registering with Server..."); }, 10000))
        << LogLines().join('\n').toStdString();

    QElapsedTimer t;
    t.start();
    QProcess& second = Start({"call:Ann Lee;ann@example.org"});
    ASSERT_TRUE(second.waitForFinished(6000)) << "the forwarding start must end within 6 s";
    EXPECT_LT(t.elapsed(), 6000);
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);

    EXPECT_TRUE(WaitFor([&] { return LogHas("DIAL: Finding(1) Ann Lee - ann@example.org"); }, 5000))
        << LogLines().join('\n').toStdString();
    EXPECT_TRUE(WaitFor([&] { return !QFile::exists(HandoffFile()); }, 5000))
        << "the running telephone deletes the hand-off file";
    EXPECT_EQ(LogCount("STARTDEBUG: "), 1) << "the second start writes no log of its own";
    EXPECT_EQ(first.state(), QProcess::Running);
    Stop(first, SIGTERM);
}

// The home is the running telephone's from its first moment: a second start while the first
// still shows its start-up picture hands its command over and ends; it never becomes a second
// telephone on the same home.
TEST_F(HandoffTest, SecondStartDuringTheStartUpPictureHandsItsCommandOver) {
    Prepare("127.0.41.6");
    env_.insert("HVN_STARTUP_PICTURE_MS", "3000");
    QProcess& first = Start({"-d"});
    ASSERT_TRUE(WaitFor([&] { return SingleInstance::IsRunning(200); }, 5000))
        << "the first start claims its home before the picture";
    ASSERT_FALSE(LogHas("INITIALIZE: Registering with Server...")) << "still in the picture";
    QProcess& second = Start({"call:Ann Lee;ann@example.org"});
    ASSERT_TRUE(second.waitForFinished(6000)) << "the second start became a telephone";
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_FALSE(LogHas("INITIALIZE: Registering with Server...")) << "handed over during it";
    EXPECT_TRUE(
        WaitFor([&] { return LogHas("DIAL: Finding(1) Ann Lee - ann@example.org"); }, 10000))
        << LogLines().join('\n').toStdString();
    EXPECT_EQ(LogCount("STARTDEBUG: "), 1);
    EXPECT_EQ(LogCount("INITIALIZE: Registering with Server..."), 1);
    EXPECT_EQ(first.state(), QProcess::Running);
    Stop(first, SIGTERM);
}

TEST_F(HandoffTest, SecondStartWithoutCommandOnlyRaisesTheRunningTelephone) {
    Prepare("127.0.41.2");
    QProcess& first = Start({"-d"});
    WaitRunning(first);
    ASSERT_TRUE(WaitFor([&] { return LogHas("INITIALIZE: Registering with Server..."); }, 10000));
    // The directory client's first registration has gone out (its lines come when its
    // look-up ends, and then not again for 10 s).
    ASSERT_TRUE(
        WaitFor([&] { return LogCount("REGISTER: ") > 0 || LogCount("LOADCACHE: ") > 0; }, 30000))
        << LogLines().join(QLatin1Char(10)).toStdString();
    const int before = static_cast<int>(LogLines().size());

    QProcess& second = Start({});
    ASSERT_TRUE(second.waitForFinished(6000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(WaitFor([&] { return !QFile::exists(HandoffFile()); }, 5000))
        << "the empty hand-off file is read and deleted";
    QThread::msleep(200);
    EXPECT_EQ(LogCount("DIAL: "), 0);
    EXPECT_EQ(LogLines().size(), before) << LogLines().join('\n').toStdString();
    Stop(first, SIGTERM);
}

// A plain start writes only the log header; the signal ends the telephone as Quit does, without
// its question, and every setting is saved.
void HandoffTest::PlainStartThenSignal(const char* bind, int sig) {
    {
        Prepare(bind);
        QFile old(home_ + "/hvn.log");
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("Mon Dec 21 02:27:12 2026 OLD: from an earlier run\n");
        old.close();

        QProcess& phone = Start({});
        WaitRunning(phone);
        ASSERT_TRUE(WaitFor([&] { return LogCount("DUMPMIXERTYPE: ") == 1; }, 10000));
        // Past the second start-up phase (700 ms after the window came up).
        QThread::msleep(1200);
        ASSERT_EQ(phone.state(), QProcess::Running) << phone.readAll().toStdString();
        Stop(phone, sig);

        const QStringList lines = LogLines();
        ASSERT_GE(lines.size(), 3) << lines.join('\n').toStdString();
        EXPECT_EQ(lines[0], "STARTDEBUG: Program Starting, Version 1.1.2");
        EXPECT_TRUE(lines[1].startsWith("GETVERS: Linux - ")) << lines[1].toStdString();
        EXPECT_TRUE(lines[2].startsWith("DUMPMIXERTYPE: ")) << lines[2].toStdString();
        EXPECT_LE(lines.size(), 4) << lines.join('\n').toStdString();
        if (lines.size() == 4) {
            EXPECT_TRUE(lines[3].startsWith("GETBROWSERVERSION: "));
        }

        const auto [code, out] = Hvnreg({"list", R"(HKLM\Software\Brookfen\HVN)"});
        ASSERT_EQ(code, 0) << out.toStdString();
        // Names compare without letter case, as the store does: name -> type, value.
        std::map<QString, std::pair<QString, QString>> stored;
        for (const QString& l : out.split('\n', Qt::SkipEmptyParts)) {
            const QStringList f = l.split('\t');
            if (f.size() >= 3) stored[f[0].toLower()] = {f[1], f.mid(2).join('\t')};
        }
        const std::pair<const char*, const char*> expected[] = {
            {"install", "sz"},         {"cookie", "sz"},     {"name", "sz"},
            {"email", "sz"},           {"pw", "binary"},     {"SKNServer", "sz"},
            {"DIRServer", "sz"},       {"InstallDir", "sz"}, {"Access", "sz"},
            {"ForceHalfDuplex", "sz"}, {"ListPublic", "sz"}, {"PublicText", "sz"},
            {"in", "dword"},           {"out", "dword"},     {"level", "dword"},
            {"saved", "dword"},        {"jitter", "dword"},  {"QuickHelp", "dword"},
            {"updatestamp", "dword"}};
        for (const auto& [name, type] : expected) {
            auto it = stored.find(QString::fromLatin1(name).toLower());
            ASSERT_NE(it, stored.end()) << name << " was not saved:\n" << out.toStdString();
            EXPECT_EQ(it->second.first, QString::fromLatin1(type)) << name;
        }
        // What the telephone read at start went back as it was.
        EXPECT_EQ(stored["name"].second, "E2E Tester");
        EXPECT_EQ(stored["email"].second, "e2e@example.org");
        EXPECT_TRUE(stored["in"].second.startsWith("20000")) << stored["in"].second.toStdString();
        EXPECT_EQ(stored["dirserver"].second, QString::fromLatin1(bind));
        EXPECT_EQ(stored["installdir"].second, home_ + "/program");
        // The password ("NF": not set) is stored sealed, never as its text.
        const QByteArray pw = QByteArray::fromHex(stored["pw"].second.remove(' ').toLatin1());
        EXPECT_GE(pw.size(), 16) << stored["pw"].second.toStdString();
        EXPECT_NE(pw, QByteArray("NF"));
        EXPECT_FALSE(pw.startsWith("NF"));
    }
}

TEST_F(HandoffTest, PlainStartWritesOnlyTheHeaderAndSigtermSavesEverySetting) {
    PlainStartThenSignal("127.0.41.3", SIGTERM);
}

TEST_F(HandoffTest, PlainStartWritesOnlyTheHeaderAndSigintSavesEverySetting) {
    PlainStartThenSignal("127.0.41.4", SIGINT);
}

// A telephone whose start-up failed with a box still up: the peer port of its address is taken.
TEST_F(HandoffTest, SigtermEndsTheTelephoneWhileAMessageBoxWaits) {
    Prepare("127.0.41.7");
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress("127.0.41.7"), 7770));
    QProcess& phone = Start({"-d"});
    ASSERT_TRUE(WaitFor([&] { return LogCount("MESSAGEBOX: WINSOCK ERROR") > 0; }, 15000))
        << LogLines().join('\n').toStdString();
    ASSERT_EQ(phone.state(), QProcess::Running);  // the box waits for the user
    Stop(phone, SIGTERM);
    EXPECT_TRUE(LogHas("QUIT: Saving Settings"));
}

}  // namespace
}  // namespace hvn
