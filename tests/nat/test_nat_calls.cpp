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
#include <map>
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
    ~Networks() {
        // HVN_NAT_HOLD=S keeps the networks S seconds for a look at them (nft list ruleset).
        if (const int s = qEnvironmentVariableIntValue("HVN_NAT_HOLD"); s > 0) QThread::sleep(s);
        Down();
    }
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
    // Dials as a link or the command line does ("call:Name;e-mail"): a second start in the same
    // home hands the command to this telephone.
    bool Call(const NatPhone& callee) {
        QProcess p;
        p.setProcessEnvironment(process.processEnvironment());
        p.start(QStringLiteral("ip"),
                {QStringLiteral("netns"), QStringLiteral("exec"), ns, QStringLiteral(HVN_PATH),
                 QStringLiteral("call:%1;%2").arg(callee.name, callee.email)});
        return p.waitForFinished(15000) && p.exitCode() == 0;
    }
    ~NatPhone() { Stop(); }
};

// RMS of each 20 ms frame around silence (128).
std::vector<double> Envelope(const QByteArray& v) {
    std::vector<double> e;
    for (qsizetype at = 0; at + 160 <= v.size(); at += 160) {
        double sum = 0;
        for (int i = 0; i < 160; ++i) {
            const double d = static_cast<uint8_t>(v[at + i]) - 128.0;
            sum += d * d;
        }
        e.push_back(std::sqrt(sum / 160));
    }
    return e;
}

// How well the loudness of `said` over time is found in `heard` (best lag): -1..1.
double Heard(const QByteArray& heard, const QByteArray& said) {
    const std::vector<double> h = Envelope(heard), s = Envelope(said);
    double best = -1;
    if (s.size() < 10 || h.size() < s.size()) return best;
    const size_t m = s.size();
    double ms = 0;
    for (double x : s) ms += x;
    ms /= m;
    double ss = 0;
    for (double x : s) ss += (x - ms) * (x - ms);
    for (size_t lag = 0; lag + m <= h.size(); ++lag) {
        double mh = 0;
        for (size_t i = 0; i < m; ++i) mh += h[lag + i];
        mh /= m;
        double sh = 0, cross = 0;
        for (size_t i = 0; i < m; ++i) {
            sh += (h[lag + i] - mh) * (h[lag + i] - mh);
            cross += (h[lag + i] - mh) * (s[i] - ms);
        }
        if (sh > 0 && ss > 0) best = std::max(best, cross / std::sqrt(sh * ss));
    }
    return best;
}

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
        ASSERT_TRUE(SoundServer::Available()) << "pulseaudio, parec, pactl, libasound2-plugins";
        ASSERT_TRUE(sound.Start()) << sound.Log().toStdString();
        for (const char* phrase :
             {"Hello, this is the caller speaking.", "Yes, I hear you well, go on."})
            phrases.push_back(Speak(QString::fromLatin1(phrase), tmp.filePath("p.wav")));
        for (const QByteArray& p : phrases) ASSERT_GT(p.size(), 4000) << "espeak-ng spoke";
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
                                      coturnHome.filePath("turn.log"),
                                      "--simple-log",
                                      "--min-port",
                                      "49152",
                                      "--max-port",
                                      "49999",
                                      "--pidfile",
                                      coturnHome.filePath("turn.pid"),
                                      "--userdb",
                                      coturnHome.filePath("turn.db"),
                                      "--verbose"}))
            return false;
        return coturn.WaitForLog(QStringLiteral("Total General servers"), 10000) ||
               coturn.process.state() == QProcess::Running;
    }
    QString CoturnLog() {
        coturn.Stop();  // its log is complete once it has ended
        QString all = coturn.Log() + QDir(coturnHome.path()).entryList().join(' ');
        for (const QString& f : QDir(coturnHome.path()).entryList({"turn*.log"})) {
            QFile file(coturnHome.filePath(f));
            if (file.open(QIODevice::ReadOnly)) all += QString::fromUtf8(file.readAll());
        }
        return all;
    }
    std::unique_ptr<NatPhone> Phone(const QString& ns, const QString& bind, const QString& who,
                                    const QByteArray& names, bool ice = true) {
        auto p = std::make_unique<NatPhone>();
        EXPECT_TRUE(p->Prepare(ns, bind, who, names));
        p->environment = sound.Env(who + "_spk", who + "_mic");
        EXPECT_TRUE(sound.Feed(who + "_mic") && sound.Record(who + "_spk"));
        EXPECT_TRUE(p->Start(display, QStringLiteral("alsa"), ice)) << p->Log().toStdString();
        // Side by side: without a window manager every window opens at the same place.
        display.Xdo({"windowmove", p->mainWindow, QString::number(placed_++ * 300), "0"});
        return p;
    }
    void DoubleClickFirstEntry(NatPhone& p) {
        display.Focus(p.mainWindow);
        display.Xdo({"mousemove", "--window", p.mainWindow, "60", "60", "click", "--repeat", "2",
                     "--delay", "120", "1"});
    }

    void Alt(NatPhone& p, const char* letter) {
        display.Keys(p.mainWindow, {"keydown", "alt", "key", letter, "keyup", "alt"});
    }

    int placed_ = 0;
    Networks nets;
    SoundServer sound{{"Ann_spk", "Bob_spk", "Cy_spk", "Dee_spk", "Pat_spk"},
                      {"Ann_mic", "Bob_mic", "Cy_mic", "Dee_mic", "Pat_mic"}};
    QTemporaryDir tmp;
    std::vector<QByteArray> phrases;
    QTemporaryFile secret;
    QTemporaryDir coturnHome, hvndHome;
    NsProcess coturn, hvnd;
    Display display{50 + ::getpid() % 400, 11};
};

// Who calls whom, and the path their routers allow.
struct CallCase {
    const char* caller;
    const char* callee;
    const char* path;  // the kind of pair in the caller's log; "" for a direct call
};

TEST_F(NatCalls, EveryKindOfRouterCallsAndTalks) {
    // Ann and Bob behind endpoint-independent routers, Cy behind a symmetric one, Dee behind one
    // that lets no UDP out; Pat on a public address with a telephone of today's wire.
    std::map<QString, std::unique_ptr<NatPhone>> phone;
    phone["Ann"] = Phone(Networks::Home(1), Networks::HomeAddress(1), "Ann", "");
    phone["Bob"] = Phone(Networks::Home(2), Networks::HomeAddress(2), "Bob", "");
    phone["Cy"] = Phone(Networks::Home(3), Networks::HomeAddress(3), "Cy", "");
    phone["Dee"] = Phone(Networks::Home(4), Networks::HomeAddress(4), "Dee", "");
    phone["Pat"] = Phone(Networks::Pub(), kPublicPhone, "Pat", "", false);
    for (auto& [n, p] : phone) ASSERT_TRUE(p->mainWindow.size()) << n.toStdString();
    // Pat's telephone says nothing of ICE: hvnd answers look-ups for Pat as it always did.
    EXPECT_FALSE(phone["Pat"]->Log().contains("ICE:"));

    const CallCase cases[] = {
        {"Ann", "Bob", "through the router"},
        {"Bob", "Ann", "through the router"},
        {"Cy", "Ann", "relayed"},
        {"Ann", "Cy", "relayed"},
        {"Dee", "Bob", "relayed"},
        {"Bob", "Dee", "relayed"},
        {"Ann", "Pat", ""},
    };
    for (const CallCase& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 calls %2").arg(c.caller, c.callee).toStdString());
        NatPhone& a = *phone[c.caller];
        NatPhone& b = *phone[c.callee];
        const int answeredBefore = a.Count("Call answered on Line 1");
        const int promptsBefore = b.Count("is calling you");
        const int hangUpsBefore = a.Count("HANGUP: Hanging Up Line 1");
        const int pairsBefore = a.Count("ICE: Line 1: pair");
        const int heldBefore = b.Count("ONHOLD: Line 1 status remotely set to 261");
        const int resumedBefore = b.Count("ONHOLD: Line 1 status remotely set to 5");
        ASSERT_TRUE(a.Call(b));
        ASSERT_TRUE(WaitFor([&] { return b.Count("is calling you") > promptsBefore; }, 15000))
            << a.Log().toStdString() << b.Log().toStdString() << hvnd.Log().toStdString()
            << CoturnLog().toStdString();
        ASSERT_TRUE(Answer(display, b));
        ASSERT_TRUE(
            WaitFor([&] { return a.Count("Call answered on Line 1") > answeredBefore; }, 10000))
            << a.Log().toStdString() << CoturnLog().toStdString();
        // The path taken.
        if (*c.path) {
            EXPECT_EQ(a.Count("ICE: Line 1: pair"), pairsBefore + 1);
            EXPECT_TRUE(
                a.Log().section("ICE: Line 1: pair", -1).startsWith(QStringLiteral(" ") + c.path))
                << a.Log().section("ICE: Line 1: pair", -1).left(200).toStdString();
        } else {
            EXPECT_EQ(a.Count("ICE: Line 1: pair"), pairsBefore) << "a direct call";
            EXPECT_TRUE(a.Log().contains(
                QStringLiteral("CONNECT: Calling %1 @ %2 on Line 1").arg(b.name, kPublicPhone)));
        }
        // Speech both ways: each hears the other's words.
        const qsizetype atB = sound.Recorded(b.name + "_spk").size();
        const qsizetype atA = sound.Recorded(a.name + "_spk").size();
        sound.Say(a.name + "_mic", phrases[0]);
        WaitFor([&] { return sound.Pending(a.name + "_mic") == 0; }, 20000);
        QThread::msleep(1200);
        sound.Say(b.name + "_mic", phrases[1]);
        WaitFor([&] { return sound.Pending(b.name + "_mic") == 0; }, 20000);
        QThread::msleep(1200);
        EXPECT_GT(Heard(sound.Recorded(b.name + "_spk").mid(atB), phrases[0]), 0.7)
            << "the callee hears the caller";
        EXPECT_GT(Heard(sound.Recorded(a.name + "_spk").mid(atA), phrases[1]), 0.7)
            << "the caller hears the callee";
        // Hold and back: the peer sees it (the control connection carries it).
        Alt(a, "l");
        EXPECT_TRUE(WaitFor(
            [&] { return b.Count("ONHOLD: Line 1 status remotely set to 261") > heldBefore; },
            5000))
            << a.Log().right(3000).toStdString() << b.Log().right(3000).toStdString();
        Alt(a, "l");
        EXPECT_TRUE(WaitFor(
            [&] { return b.Count("ONHOLD: Line 1 status remotely set to 5") > resumedBefore; },
            5000));
        // The callee hangs up; the caller's line goes too.
        HangUp(display, b);
        EXPECT_TRUE(
            WaitFor([&] { return a.Count("HANGUP: Hanging Up Line 1") > hangUpsBefore; }, 10000))
            << a.Log().toStdString();
        QThread::msleep(1700);  // the ICE ends are released
    }
}

}  // namespace
