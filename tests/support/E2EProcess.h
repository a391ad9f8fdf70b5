#pragma once
// Real telephones in a test: loopback addresses of this test process, an X server of its own
// (Xvfb) driven with xdotool, and hvn processes with their own HVN_HOME started with -d. The
// test program defines HVN_PATH and HVNREG_PATH (the programs under test).
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <functional>

#include <unistd.h>

namespace hvn::test {

// Loopback addresses of this test process (port 7770 is fixed; tests may run side by side).
inline QString Address(int n) {
    const int pid = static_cast<int>(::getpid());
    return QStringLiteral("127.%1.%2.%3").arg(100 + pid % 100).arg((pid / 100) % 250 + 1).arg(n);
}

// Polls `done` every 100 ms for up to `ms` milliseconds.
inline bool WaitFor(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(100);
    }
    return true;
}

// `program` is on the PATH.
inline bool Have(const char* program) {
    return !QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty();
}

// An Xvfb server of this test. Display numbers are tried from `first` on in steps of `step`
// (from the process id, so that test programs running side by side pick apart).
class Display {
  public:
    explicit Display(int first = 40 + ::getpid() % 400, int step = 7)
        : first_(first), step_(step) {}
    QProcess xvfb;
    QString name;
    bool Start() {
        for (int n = first_; n < 900; n += step_) {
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
    // Runs xdotool on this display; its standard output.
    QString Xdo(const QStringList& args) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), name);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("xdotool"), args);
        p.waitForFinished(10000);
        return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
    }
    // Visible windows titled exactly `title` that belong to process `pid`.
    QStringList Windows(const QString& title, qint64 pid) {
        QStringList out;
        const QString ids = Xdo({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                 QStringLiteral("--name"), QStringLiteral("^%1$").arg(title)});
        for (const QString& id : ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            if (Xdo({QStringLiteral("getwindowpid"), id}).toLongLong() == pid) out << id;
        return out;
    }
    // The first such window other than `except`, waiting up to `ms`; empty when none came.
    QString WaitForWindow(const QString& title, qint64 pid, int ms = 10000,
                          const QString& except = QString()) {
        QString found;
        WaitFor(
            [&] {
                for (const QString& w : Windows(title, pid))
                    if (w != except) {
                        found = w;
                        return true;
                    }
                return false;
            },
            ms);
        return found;
    }
    void Focus(const QString& window) {
        Xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
    }
    void Keys(const QString& window, const QStringList& steps) {
        Focus(window);
        Xdo(steps);
    }

  private:
    int first_;
    int step_;
};

// One hvn process with a home of its own, and its debug log.
class PhoneProcess {
  public:
    QTemporaryDir home;
    QProcess process;
    QString address;
    QString mainWindow;
    // Further environment of the process (a sound server's, say).
    QProcessEnvironment environment;

    // Sets a value of the telephone's key in this home with hvnreg.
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
    // Starts "hvn <logSwitch>" on `display`, bound to `bind`, with the sound card `audio`
    // (HVN_AUDIO); true once its log says it registers with the server. "-D" logs in detail,
    // with the per-tick lines.
    bool Launch(const Display& display, const QString& bind, const QString& audio,
                const QString& logSwitch = QStringLiteral("-d")) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& k : environment.keys()) env.insert(k, environment.value(k));
        env.insert(QStringLiteral("HVN_HOME"), home.path());
        env.insert(QStringLiteral("HVN_KEY_FILE"), home.filePath(QStringLiteral("key")));
        env.insert(QStringLiteral("HVN_BIND"), bind);
        env.insert(QStringLiteral("HVN_AUDIO"), audio);
        env.insert(QStringLiteral("HVN_STARTUP_PICTURE_MS"), QStringLiteral("0"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), display.name);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(HVN_PATH), {logSwitch});
        if (!process.waitForStarted(10000)) return false;
        return WaitFor(
            [&] {
                if (whileStarting) whileStarting();
                return Log().contains("Registering with Server...");
            },
            15000);
    }
    // Called while Launch waits for the telephone to come up (to answer a window it opens).
    std::function<void()> whileStarting;
    QString Log() const {
        QFile f(QDir(home.path()).filePath(QStringLiteral("hvn.log")));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll());
    }
    bool WaitForLog(const QString& text, int ms = 10000) const {
        return WaitFor([&] { return Log().contains(text); }, ms);
    }
    qint64 pid() const { return process.processId(); }
    // Waits for the telephone's main window after Launch; true once it shows.
    bool WaitForMainWindow(Display& display) {
        mainWindow = display.WaitForWindow(QStringLiteral("Halvern"), process.processId());
        return !mainWindow.isEmpty();
    }
    // Ends the telephone as the session would (its output files are completed).
    void Stop() {
        if (process.state() == QProcess::NotRunning) return;
        process.terminate();
        if (!process.waitForFinished(10000)) process.kill();
        process.waitForFinished(2000);
    }
};

// `from` dials `address` as a user does: Ctrl+Shift+8, then the New Name dialog with the name
// "IP" and the address. False when the dialog did not open.
inline bool DialByAddress(Display& display, const PhoneProcess& from, const QString& address) {
    display.Keys(from.mainWindow, {"keydown", "ctrl", "keydown", "shift", "key", "8", "keyup",
                                   "shift", "keyup", "ctrl"});
    const QString dialog = display.WaitForWindow(QStringLiteral("New Name"), from.pid());
    if (dialog.isEmpty()) return false;
    display.Keys(dialog, {"type", "--delay", "20", "IP"});
    display.Keys(dialog, {"key", "Tab"});
    display.Keys(dialog, {"type", "--delay", "20", address});
    display.Keys(dialog, {"key", "Return"});
    return true;
}

// `callee` answers the call prompt with Return. False when no prompt came.
inline bool Answer(Display& display, const PhoneProcess& callee) {
    const QString prompt = display.WaitForWindow(QStringLiteral("Phone Call"), callee.pid());
    if (prompt.isEmpty()) return false;
    display.Keys(prompt, {"key", "Return"});
    return true;
}

// `who` hangs up with Alt+U.
inline void HangUp(Display& display, const PhoneProcess& who) {
    display.Keys(who.mainWindow, {"keydown", "alt", "key", "u", "keyup", "alt"});
}

}  // namespace hvn::test
