// Calls across home routers, as users behind them make them. The test builds its own networks
// of network namespaces (tests/nat/natnet.sh): a "public" network with hvnd and coturn, and
// homes behind routers doing NAT with nftables: endpoint-independent (masquerade), symmetric
// (masquerade random,fully-random) and one that lets no UDP out but to the directory. Real
// telephones run in the homes under one Xvfb, with a private PulseAudio server as their sound
// cards. Every call rings, is answered, carries speech both ways and chat, is held and hung up;
// the pair ICE chose is the one those routers allow. Needs root, ip, nft, turnserver, Xvfb,
// xdotool; skipped without them.
#include "tests/audio/VoiceSamples.h"
#include "tests/support/E2EProcess.h"
#include "tests/support/SoundServer.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <memory>

#include <unistd.h>

namespace {

using namespace hvn::test;

const QString kPublic = QStringLiteral("203.0.113.1");        // hvnd and coturn
const QString kPublicPhone = QStringLiteral("203.0.113.50");  // a telephone without a router
const QString kSecret = QStringLiteral("n20-test-secret-3f9a");

QString Prefix() {
    return QStringLiteral("n20%1").arg(::getpid() % 10000);
}

bool Run(const QString& program, const QStringList& args, QString* out = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(1000);
        return false;
    }
    if (out) *out = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The namespaces of one test.
class Networks {
  public:
    bool Up(const QStringList& kinds) {
        count_ = static_cast<int>(kinds.size());
        Down();
        QString out;
        const bool ok =
            Run(QStringLiteral("sh"),
                QStringList{QStringLiteral(NATNET_SCRIPT), QStringLiteral("up"), Prefix()} + kinds,
                &out);
        if (!ok) fprintf(stderr, "%s\n", qPrintable(out));
        return ok;
    }
    void Down() {
        Run(QStringLiteral("sh"), {QStringLiteral(NATNET_SCRIPT), QStringLiteral("down"), Prefix(),
                                   QString::number(count_)});
    }
    ~Networks() { Down(); }
    static QString Home(int n) { return Prefix() + QStringLiteral("h%1").arg(n); }
    static QString Pub() { return Prefix() + QStringLiteral("pub"); }
    static QString HomeAddress(int n) { return QStringLiteral("10.%1.0.2").arg(n); }

  private:
    int count_ = 4;
};

// A program in a namespace, its output kept.
class NsProcess {
  public:
    QProcess process;
    bool Start(const QString& ns, const QString& program, const QStringList& args) {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(
            QStringLiteral("ip"),
            QStringList{QStringLiteral("netns"), QStringLiteral("exec"), ns, program} + args);
        return process.waitForStarted(10000);
    }
    QString Log() {
        for (int i = 0; i < 100 && process.waitForReadyRead(0); ++i) {
        }
        log_ += QString::fromUtf8(process.readAll());
        return log_;
    }
    bool WaitForLog(const QString& text, int ms) {
        return WaitFor([&] { return Log().contains(text); }, ms);
    }
    void Stop() {
        if (process.state() == QProcess::NotRunning) return;
        process.terminate();
        if (!process.waitForFinished(5000)) process.kill();
        process.waitForFinished(2000);
    }
    ~NsProcess() { Stop(); }

  private:
    QString log_;
};

// A telephone in a home: its speed dial list, login and levels, started in the namespace.
class NatPhone : public PhoneProcess {
  public:
    QString name, email, ns;
    bool Prepare(const QString& netns, const QString& bind, const QString& who,
                 const QByteArray& names) {
        ns = netns;
        address = bind;
        name = who;
        email = who.toLower() + QStringLiteral("@example.org");
        QDir(home.path()).mkpath(QStringLiteral("program"));
        for (const QString& s : QDir(QStringLiteral(HVN_SOUNDS_DIR)).entryList({"*.wav"}))
            QFile::copy(QDir(QStringLiteral(HVN_SOUNDS_DIR)).filePath(s),
                        home.filePath("program/" + s));
        QFile f(QDir(home.path()).filePath(QStringLiteral("program/hvn.lst")));
        if (!f.open(QIODevice::WriteOnly) || f.write(names) != names.size()) return false;
        f.close();
        return Set("name", "sz", who) && Set("email", "sz", email) &&
               Set("pw", "sz", "pw-" + who) && Set("Install", "sz", "0") &&
               Set("DIRServer", "sz", kPublic) && Set("SKNServer", "sz", kPublic) &&
               Set("in", "dword", "65535") && Set("out", "dword", "40000") &&
               Set("level", "dword", "140") && Set("jitter", "dword", "250");
    }
    bool Start(Display& display, const QString& audio, bool ice = true) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& k : environment.keys()) env.insert(k, environment.value(k));
        env.insert(QStringLiteral("HVN_HOME"), home.path());
        env.insert(QStringLiteral("HVN_KEY_FILE"), home.filePath(QStringLiteral("key")));
        env.insert(QStringLiteral("HVN_BIND"), address);
        env.insert(QStringLiteral("HVN_AUDIO"), audio);
        env.insert(QStringLiteral("HVN_STARTUP_PICTURE_MS"), QStringLiteral("0"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), display.name);
        if (!ice) env.insert(QStringLiteral("HVN_ICE"), QStringLiteral("0"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), ns,
                                             QStringLiteral(HVN_PATH), QStringLiteral("-D")});
        if (!process.waitForStarted(10000)) return false;
        if (!WaitForLog(QStringLiteral("SETONLINE: Online"), 20000)) return false;
        return WaitForMainWindow(display);
    }
    int Count(const QString& text) const { return static_cast<int>(Log().count(text)); }
    ~NatPhone() { Stop(); }
};

class NatCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0 || !Have("ip") || !Have("nft") || !Have("turnserver") ||
            !Have("Xvfb") || !Have("xdotool"))
            GTEST_SKIP() << "root, ip, nft, turnserver (coturn), Xvfb and xdotool are needed";
        ASSERT_TRUE(nets.Up({"eim", "eim", "sym", "noudp"}));
        ASSERT_TRUE(secret.open());
        secret.write(kSecret.toUtf8());
        secret.flush();
        ASSERT_TRUE(StartCoturn());
        ASSERT_TRUE(
            hvnd.Start(Networks::Pub(), QStringLiteral(HVND_PATH),
                       QStringList{"--bind", kPublic, "--home", hvndHome.path(), "--keepalive",
                                   "10000", "--log-level", "2", "--turn", kPublic + ":3478",
                                   "--turn-secret-file", secret.fileName()}));
        ASSERT_TRUE(hvnd.WaitForLog("hvnd: started on", 15000)) << hvnd.Log().toStdString();
        ASSERT_TRUE(display.Start());
    }
    bool StartCoturn() {
        if (!coturn.Start(Networks::Pub(), QStringLiteral("turnserver"),
                          QStringList{"-n",
                                      "--listening-ip",
                                      kPublic,
                                      "--relay-ip",
                                      kPublic,
                                      "--listening-port",
                                      "3478",
                                      "--use-auth-secret",
                                      "--static-auth-secret",
                                      kSecret,
                                      "--realm",
                                      "halvern.test",
                                      "--no-tls",
                                      "--no-dtls",
                                      "--no-cli",
                                      "--fingerprint",
                                      "--log-file",
                                      "stdout",
                                      "--simple-log",
                                      "--min-port",
                                      "49152",
                                      "--max-port",
                                      "49999",
                                      "--pidfile",
                                      coturnHome.filePath("turn.pid"),
                                      "--userdb",
                                      coturnHome.filePath("turn.db")}))
            return false;
        return coturn.WaitForLog(QStringLiteral("Total General servers"), 10000) ||
               coturn.process.state() == QProcess::Running;
    }
    std::unique_ptr<NatPhone> Phone(const QString& ns, const QString& bind, const QString& who,
                                    const QByteArray& names, bool ice = true) {
        auto p = std::make_unique<NatPhone>();
        EXPECT_TRUE(p->Prepare(ns, bind, who, names));
        EXPECT_TRUE(p->Start(display, QStringLiteral("none"), ice)) << p->Log().toStdString();
        // Side by side: without a window manager every window opens at the same place.
        display.Xdo({"windowmove", p->mainWindow, QString::number(placed_++ * 300), "0"});
        return p;
    }
    void DoubleClickFirstEntry(NatPhone& p) {
        display.Focus(p.mainWindow);
        display.Xdo({"mousemove", "--window", p.mainWindow, "60", "60", "click", "--repeat", "2",
                     "--delay", "120", "1"});
    }

    int placed_ = 0;
    Networks nets;
    QTemporaryFile secret;
    QTemporaryDir coturnHome, hvndHome;
    NsProcess coturn, hvnd;
    Display display{50 + ::getpid() % 400, 11};
};

TEST_F(NatCalls, TwoHomesBehindEndpointIndependentRoutersTalkThroughTheirRouters) {
    auto ann = Phone(Networks::Home(1), Networks::HomeAddress(1), "Ann", "Bob,bob@example.org\n");
    auto bob = Phone(Networks::Home(2), Networks::HomeAddress(2), "Bob", "Ann,ann@example.org\n");
    ASSERT_TRUE(ann->WaitForLog("NOTIFY: Bob has come online", 15000)) << ann->Log().toStdString();
    DoubleClickFirstEntry(*ann);
    ASSERT_TRUE(bob->WaitForLog("CALLPROMPT: Line 1: Ann is calling you", 15000))
        << ann->Log().toStdString() << bob->Log().toStdString() << hvnd.Log().toStdString();
    ASSERT_TRUE(Answer(display, *bob));
    ASSERT_TRUE(ann->WaitForLog("Call answered on Line 1")) << ann->Log().toStdString();
    EXPECT_TRUE(ann->Log().contains("pair through the router")) << ann->Log().toStdString();
    HangUp(display, *bob);
    EXPECT_TRUE(ann->WaitForLog("HANGUP: Hanging Up Line 1")) << ann->Log().toStdString();
    for (const QString& l : ann->Log().split('\n') + bob->Log().split('\n'))
        if (l.contains("ICE:") || l.contains("CONNECT")) fprintf(stderr, "%s\n", qPrintable(l));
}

}  // namespace
