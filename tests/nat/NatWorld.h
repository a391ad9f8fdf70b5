#pragma once
// The world of the NAT tests and figures: network namespaces made by tests/nat/natnet.sh (a
// "public" network with hvnd and coturn, homes behind routers doing NAT with nftables), real
// telephones in the homes under one Xvfb, with a private PulseAudio server as their sound cards.
// Needs root, ip, nft, turnserver, Xvfb, xdotool, xclip, espeak-ng and PulseAudio. The program
// defines HVN_PATH, HVNREG_PATH, HVND_PATH, NATNET_SCRIPT and HVN_SOUNDS_DIR.
#include "tests/audio/Loudness.h"
#include "tests/audio/VoiceSamples.h"
#include "tests/support/E2EProcess.h"
#include "tests/support/SoundServer.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>

#include <unistd.h>

namespace hvn::test::nat {

using namespace hvn::test;

const QString kPublic = QStringLiteral("203.0.113.1");         // hvnd and coturn
const QString kPublicPhone = QStringLiteral("203.0.113.50");   // a telephone without a router
const QString kPublicPhone2 = QStringLiteral("203.0.113.51");  // another one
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
    QString diagnosticsWindow;  // once OpenDiagnostics has shown it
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
        auto p = StartCall(callee);
        return p->waitForFinished(15000) && p->exitCode() == 0;
    }
    std::unique_ptr<QProcess> StartCall(const NatPhone& callee) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(process.processEnvironment());
        p->start(QStringLiteral("ip"),
                 {QStringLiteral("netns"), QStringLiteral("exec"), ns, QStringLiteral(HVN_PATH),
                  QStringLiteral("call:%1;%2").arg(callee.name, callee.email)});
        return p;
    }
    ~NatPhone() { Stop(); }
};

// RMS of each 20 ms frame around silence (128).
inline std::vector<double> Envelope(const QByteArray& v) {
    return Envelope8(v);
}

// How well the loudness of `said` over time is found in `heard` (best lag): -1..1.
inline double Heard(const QByteArray& heard, const QByteArray& said) {
    return BestLag(Envelope8(heard), Envelope8(said)).correlation;
}

class NatWorld {
  public:
    // Everything this world needs is installed and the process runs as root.
    static bool Available() {
        return ::geteuid() == 0 && Have("ip") && Have("nft") && Have("turnserver") &&
               Have("Xvfb") && Have("xdotool") && Have("xclip") && Have("espeak-ng") &&
               SoundServer::Available();
    }
    // Networks, coturn, hvnd, the X server, the sound server and the phrases; what failed, or "".
    QString Start() {
        if (!nets.Up({"eim", "eim", "sym", "noudp"})) return QStringLiteral("networks");
        if (!secret.open()) return QStringLiteral("secret file");
        secret.write(kSecret.toUtf8());
        secret.flush();
        if (!StartCoturn()) return QStringLiteral("coturn: ") + coturn.Log();
        if (!hvnd.Start(Networks::Pub(), QStringLiteral(HVND_PATH),
                        QStringList{"--bind", kPublic, "--home", hvndHome.path(), "--keepalive",
                                    "10000", "--log-level", "2", "--turn", kPublic + ":3478",
                                    "--turn-secret-file", secret.fileName()}) ||
            !hvnd.WaitForLog("hvnd: started on", 15000))
            return QStringLiteral("hvnd: ") + hvnd.Log();
        if (!display.Start()) return QStringLiteral("Xvfb");
        if (!sound.Start()) return QStringLiteral("sound server: ") + sound.Log();
        for (const char* phrase :
             {"Hello, this is the caller speaking.", "Yes, I hear you well, go on."})
            phrases.push_back(Speak(QString::fromLatin1(phrase), tmp.filePath("p.wav")));
        for (const QByteArray& p : phrases)
            if (p.size() < 4000) return QStringLiteral("espeak-ng");
        return {};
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
        p->environment = sound.Env(who + "_spk", who + "_mic");
        if (!p->Prepare(ns, bind, who, names) || !sound.Feed(who + "_mic") ||
            !sound.Record(who + "_spk") || !p->Start(display, QStringLiteral("alsa"), ice)) {
            fprintf(stderr, "%s did not start:\n%s\n", qPrintable(who), qPrintable(p->Log()));
            return p;
        }
        // Side by side: without a window manager every window opens at the same place.
        display.Xdo({"windowmove", p->mainWindow, QString::number(placed_++ * 300), "0"});
        return p;
    }
    void DoubleClickFirstEntry(NatPhone& p) {
        display.Focus(p.mainWindow);
        display.Xdo({"mousemove", "--window", p.mainWindow, "60", "60", "click", "--repeat", "2",
                     "--delay", "120", "1"});
    }

    // The caller gives up while the callee's telephone rings: Hangup on its "Calling" prompt.
    bool GiveUp(NatPhone& caller) {
        const QString prompt = display.WaitForWindow(QStringLiteral("Phone Call"), caller.pid());
        if (prompt.isEmpty()) return false;
        display.Keys(prompt, {"key", "Return"});
        return true;
    }

    // Options > Sound Diagnostics, as the user opens it; false when no window came.
    bool OpenDiagnostics(NatPhone& p) {
        display.Keys(p.mainWindow, {"keydown", "alt", "key", "o", "keyup", "alt"});
        display.Keys(p.mainWindow, {"key", "s"});
        p.diagnosticsWindow =
            display.WaitForWindow(QStringLiteral("Sound Diagnostics"), p.pid(), 10000);
        return !p.diagnosticsWindow.isEmpty();
    }

    // What the diagnostics window shows as line 1's connection, read as a user copies it.
    QString ConnectionShown(NatPhone& p) {
        // The value of the "Connection:" row of the remote settings box.
        return TextAt(p.diagnosticsWindow, 312, 157);
    }

    // `from` types a line into its chat window (opened with Alt+T unless it shows already).
    bool Chat(NatPhone& from, const QString& text) {
        const QString title = QStringLiteral("Type Here To The Other Party");
        QString chat = display.WaitForWindow(title, from.pid(), 0);
        if (chat.isEmpty()) {
            Alt(from, "t");
            chat = display.WaitForWindow(title, from.pid(), 5000);
        }
        if (chat.isEmpty()) return false;
        // Into the upper box, where one types (a click in the other party's box, say to copy
        // from it, takes the keyboard there).
        display.Xdo({"windowraise", chat});
        display.Xdo({"mousemove", "--window", chat, "24", "16", "click", "1"});
        display.Keys(chat, {"type", "--delay", "20", text});
        return true;
    }
    // What the chat window of `p` shows in its line 1 box (the other party's words); "" while
    // the window is closed or the box empty.
    QString ChatShown(NatPhone& p) {
        const QString chat =
            display.WaitForWindow(QStringLiteral("Type Here To The Other Party"), p.pid(), 0);
        if (chat.isEmpty()) return {};
        // The box sits in the lower left quarter, as the window lays it out for its height.
        const QString geometry = display.Xdo({"getwindowgeometry", chat});
        static const QRegularExpression size(QStringLiteral("Geometry: (\\d+)x(\\d+)"));
        const QRegularExpressionMatch m = size.match(geometry);
        if (!m.hasMatch()) return {};
        const int lowerTop = (m.captured(2).toInt() - 30) / 2 + 20;
        return TextAt(chat, 24, lowerTop + 8);
    }

    // The text at a point of a window, read as a user copies it: a triple click selects it and
    // the X selection gives it back. "" when there is nothing to select there (the selection
    // keeps the mark set before the click).
    QString TextAt(const QString& window, int x, int y) {
        const QByteArray mark = "(nothing selected " + QByteArray::number(++marks_) + ")";
        QFile markFile(tmp.filePath(QStringLiteral("mark")));
        if (!markFile.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            markFile.write(mark) != mark.size())
            return QStringLiteral("(mark not written)");
        markFile.close();
        QProcess owner;  // holds the mark as the primary selection until the telephone takes it
        owner.setProcessEnvironment(XEnvironment());
        owner.start(QStringLiteral("xclip"),
                    {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                     QStringLiteral("primary"), QStringLiteral("-i"), markFile.fileName()});
        if (!owner.waitForStarted(5000)) return QStringLiteral("(xclip did not start)");
        if (!WaitFor([&] { return Selection() == mark; }, 5000))
            return QStringLiteral("(no selection)");
        display.Xdo({"windowraise", window});
        display.Xdo({"mousemove", "--window", window, QString::number(x), QString::number(y),
                     "click", "--repeat", "3", "--delay", "80", "1"});
        QByteArray shown;
        WaitFor(
            [&] {
                shown = Selection();
                return shown != mark;
            },
            1500);
        owner.kill();
        owner.waitForFinished(2000);
        return shown == mark ? QString() : QString::fromUtf8(shown);
    }
    QProcessEnvironment XEnvironment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display.name);
        return env;
    }
    QByteArray Selection() {
        QProcess p;
        p.setProcessEnvironment(XEnvironment());
        p.start(QStringLiteral("xclip"),
                {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("primary")});
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(1000);
            return {};
        }
        return p.readAllStandardOutput();
    }

    void Alt(NatPhone& p, const char* letter) {
        display.Keys(p.mainWindow, {"keydown", "alt", "key", letter, "keyup", "alt"});
    }

    int placed_ = 0;
    int marks_ = 0;
    Networks nets;
    SoundServer sound{{"Ann_spk", "Bob_spk", "Cy_spk", "Dee_spk", "Pat_spk", "Quin_spk"},
                      {"Ann_mic", "Bob_mic", "Cy_mic", "Dee_mic", "Pat_mic", "Quin_mic"}};
    QTemporaryDir tmp;
    std::vector<QByteArray> phrases;
    QTemporaryFile secret;
    QTemporaryDir coturnHome, hvndHome;
    NsProcess coturn, hvnd;
    Display display{50 + ::getpid() % 400, 11};
};

}  // namespace hvn::test::nat
