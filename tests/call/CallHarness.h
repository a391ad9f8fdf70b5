#pragma once
// Whole telephones in one test process, talking over real loopback sockets on port 7770: each
// has its own settings store, installation folder and bind address, a scripted prompter,
// manual timers and a recording sound player. Also a raw peer (a bare TCP socket that plays a
// telephone's part byte by byte) and a fake audio engine that records what call control asks.
#include "call/CNewNameDlg.h"
#include "call/CPhoneDlg.h"
#include "call/CallControl.h"
#include "call/CallPrompt.h"
#include "call/ControlIds.h"
#include "contacts/CMissedCallList.h"
#include "peer/PeerMessage.h"
#include "platform/Prompter.h"
#include "platform/RegistryStore.h"
#include "platform/audio/RecordingSoundPlayer.h"
#include "shell/DebugLog.h"
#include "tests/call/TestApp.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <memory>

#include <unistd.h>

namespace hvn::test {

// Loopback addresses of this test process: 127.A.B.n with A and B from the process id, so
// tests running side by side never share an address on the fixed port 7770.
inline QString Loopback(int n) {
    const int pid = static_cast<int>(::getpid());
    return QStringLiteral("127.%1.%2.%3").arg(100 + pid % 100).arg((pid / 100) % 250).arg(n);
}

// Every path of the process under one temporary home, set before anything looks at a path.
inline void UseTemporaryHome() {
    static QTemporaryDir* home = [] {
        auto* d = new QTemporaryDir;
        qputenv("HVN_HOME", d->path().toUtf8());
        qputenv("HVN_KEY_FILE", d->filePath(QStringLiteral("protect.key")).toUtf8());
        qputenv("HVN_AUDIO", "none");
        return d;
    }();
    (void)home;
}

inline bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Runs the event loop a while, for events that must not come.
inline void Settle(int ms = 100) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

inline QString FileName(const QString& path) {
    return QFileInfo(path).fileName();
}

// An audio engine that only records what it is asked.
class FakeAudio : public IAudioControl {
  public:
    QStringList calls;
    bool fullDuplex = true;
    bool muted = false;
    int volume = -1;
    RecordingSoundPlayer sounds;

    void MicOn(int line) override { calls << QStringLiteral("MicOn %1").arg(line); }
    void MicOff(int line) override { calls << QStringLiteral("MicOff %1").arg(line); }
    void SpeakerOn(int line) override { calls << QStringLiteral("SpeakerOn %1").arg(line); }
    void SpeakerOff(int line) override { calls << QStringLiteral("SpeakerOff %1").arg(line); }
    void SetVolume(int value) override {
        volume = value;
        calls << QStringLiteral("SetVolume %1").arg(value);
    }
    void PlayBeep() override { calls << QStringLiteral("PlayBeep"); }
    bool FullDuplex() const override { return fullDuplex; }
    // Both forms of the voice notification, so this double fits the interface as it changes.
    void ProcessPendingDataVoice() { calls << QStringLiteral("Voice"); }
    void ProcessPendingDataVoice(int) { calls << QStringLiteral("Voice"); }
    void StartCallJitter() override { calls << QStringLiteral("StartCallJitter"); }
    void EvaluateJitter() override { calls << QStringLiteral("EvaluateJitter"); }
    void OnLineIdle(int line) override { calls << QStringLiteral("OnLineIdle %1").arg(line); }
    bool Muted() const override { return muted; }
    void SetMuted(bool on) override {
        muted = on;
        calls << QStringLiteral("SetMuted %1").arg(on);
    }
    ISoundPlayer& Sounds() override { return sounds; }
};

class TestPhone {
  public:
    QTemporaryDir dir;
    std::unique_ptr<RegistryStore> store;
    ScriptedPrompter prompter;
    ManualTimers* timers = nullptr;
    RecordingSoundPlayer sounds;
    std::unique_ptr<CPhoneDlg> dlg;
    CallControl* calls = nullptr;
    QString address;

    // `started`: runs the start-up up to the sockets (Initialize through timer 0).
    // `install`: further components, plugged in after call control and before the start.
    TestPhone(const QString& bind, const QString& name, const QString& email, bool started = true,
              IAudioControl* audio = nullptr, const std::function<void(TestPhone&)>& install = {})
        : address(bind) {
        UseTemporaryHome();
        App();
        store = std::make_unique<RegistryStore>(dir.filePath(QStringLiteral("registry.db")));
        CPhoneDlg::Deps d;
        d.prompter = &prompter;
        d.store = store.get();
        d.makeTimers = [this](ITimerClient& c) {
            auto t = std::make_unique<ManualTimers>(c);
            timers = t.get();
            return t;
        };
        d.bind = QHostAddress(bind);
        d.installDir = dir.filePath(QStringLiteral("program"));
        d.useTray = false;
        dlg = std::make_unique<CPhoneDlg>(d);
        dlg->audio = audio;
        calls = CallControl::Install(*dlg, audio ? nullptr : &sounds);
        if (install) install(*this);
        dlg->OnInitDialog();
        dlg->settings().name = name;
        dlg->settings().email = email;
        dlg->settings().install = QStringLiteral("0");
        if (started) timers->Fire(ids::kTimerStartup);
    }
    ~TestPhone() {
        if (dlg && !dlg->ended()) dlg->Quit(false);
        dlg.reset();
    }

    LineRecord& line(int n = 1) { return dlg->line(n); }
    int state(int n = 1) { return dlg->line(n).state; }
    CallPrompt* prompt(int n = 1) { return calls->Prompt(n); }
    CMissedCallList* missed() { return dlg->ControlAs<CMissedCallList>(ids::kMissedCalls); }
    QString text(int id) {
        if (auto* l = dlg->ControlAs<QLabel>(id)) return l->text();
        if (auto* b = dlg->ControlAs<QAbstractButton>(id)) return b->text();
        return {};
    }
    bool visible(int id) { return !dlg->Control(id)->isHidden(); }
    QStringList boxes() const {
        QStringList out;
        for (const QString& t : prompter.Texts()) out << t;
        return out;
    }
    // The file names played, "STOP" for each stop.
    QStringList played() const {
        QStringList out;
        for (const QString& s : sounds.Log()) out << FileName(s);
        return out;
    }

    // The direct dial by address, with the New Name dialog filled in as a user would.
    void DialAddress(const QString& to) {
        prompter.QueueDialog([to](IModalDialog& d) {
            auto& box = dynamic_cast<CNewNameDlg&>(d);
            box.nameEdit()->setText(QStringLiteral("IP"));
            box.emailEdit()->setText(to);
            box.OnOK();
            return box.dialogResult();
        });
        dlg->port().Post(kWmDialKey, 56);
        dlg->port().DeliverPosted();
    }
};

// A bare peer: a TCP socket that says exactly the bytes a test gives it.
class RawPeer {
  public:
    QTcpSocket socket;
    QByteArray received;

    // Connects to a telephone's port 7770 from `from`.
    bool ConnectTo(const QString& to, const QString& from) {
        socket.bind(QHostAddress(from), 0);
        socket.connectToHost(QHostAddress(to), kPeerPort);
        return WaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; });
    }
    void Send(const QByteArray& bytes) {
        socket.write(bytes);
        socket.flush();
        socket.waitForBytesWritten(1000);
    }
    // Reads what arrived so far (pumping the event loop for `ms`).
    QByteArray Take(int ms = 100) {
        Settle(ms);
        received += socket.readAll();
        QByteArray out = received;
        received.clear();
        return out;
    }
    bool WaitForBytes(int n, int ms = 3000) {
        return WaitFor(
            [&] {
                received += socket.readAll();
                return received.size() >= n;
            },
            ms);
    }
    bool Closed() { return socket.state() == QAbstractSocket::UnconnectedState; }
};

// A bare callee: listens on `address`:7770 and keeps the connections it accepts.
class RawCallee {
  public:
    QTcpServer server;
    std::vector<QTcpSocket*> connections;
    bool Listen(const QString& address) {
        if (!server.listen(QHostAddress(address), kPeerPort)) return false;
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) connections.push_back(s);
        });
        return true;
    }
    QTcpSocket* last() { return connections.empty() ? nullptr : connections.back(); }
};

}  // namespace hvn::test
