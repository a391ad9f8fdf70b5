// Feeds arbitrary reads to the line model's ProcessPendingData on a line with a live control
// connection: a real telephone window (offscreen), its call control, and a peer at the other end
// of a loopback connection that swallows whatever the telephone answers.
//
// Input: byte 0 picks the line's state before the read (talking, held here, held by the peer,
// calling out, just accepted, conference); the rest is one read of the connection. After each
// input the line is put back to a known state (hung up and reconnected when the read ended the
// call), so inputs do not depend on each other.
#include "call/CPhoneDlg.h"
#include "call/CallControl.h"
#include "call/ControlIds.h"
#include "contacts/ISpeedDial.h"
#include "platform/Prompter.h"
#include "platform/RegistryStore.h"
#include "platform/WindowMessages.h"
#include "platform/audio/RecordingSoundPlayer.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QListWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

using namespace hvn;

const char* kPhoneAddress = "127.77.0.2";
const char* kPeerAddress = "127.77.0.3";

struct Context {
    std::unique_ptr<QApplication> app;
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<RegistryStore> store;
    ScriptedPrompter prompter;
    ManualTimers* timers = nullptr;
    RecordingSoundPlayer sounds;
    std::unique_ptr<CPhoneDlg> dlg;
    CallControl* calls = nullptr;
    QTcpServer peer;  // the other telephone: accepts and swallows
};

Context* g = nullptr;

void Pump(int ms) {
    QDeadlineTimer deadline(ms);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } while (!deadline.hasExpired());
}

// Line 1 placed to the peer and answered: state 5 with a live connection.
bool EstablishCall() {
    LineRecord& r = g->dlg->line(1);
    if (r.state == kStateTalking && r.connection) return true;
    g->calls->HangUp(1);
    r.name = r.email = r.address = QString::fromLatin1(kPeerAddress);
    if (!g->calls->Connect(1)) return false;
    QDeadlineTimer deadline(3000);
    while (!deadline.hasExpired() &&
           !(r.connection && r.connection->IsOpen() && r.connection->PeerPort() != 0)) {
        Pump(1);
    }
    Pump(2);
    if (!r.connection) return false;
    static const QByteArray answer(
        "\x02"
        "Bob;1.1.2;",
        11);
    g->calls->HandleRead(1, answer);
    return r.state == kStateTalking;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("HVN_AUDIO", "none");
    g = new Context;
    const QString shm = QStringLiteral("/dev/shm");
    g->home = std::make_unique<QTemporaryDir>(
        QDir(shm).exists() ? shm + QStringLiteral("/hvn-fuzz-XXXXXX") : QString());
    qputenv("HVN_HOME", g->home->path().toUtf8());
    qputenv("HVN_KEY_FILE", g->home->filePath(QStringLiteral("key")).toUtf8());
    g->app = std::make_unique<QApplication>(*argc, *argv);
    g->store = std::make_unique<RegistryStore>(g->home->filePath(QStringLiteral("registry.db")));
    CPhoneDlg::Deps d;
    d.prompter = &g->prompter;
    d.store = g->store.get();
    d.makeTimers = [](ITimerClient& c) {
        auto t = std::make_unique<ManualTimers>(c);
        g->timers = t.get();
        return t;
    };
    d.bind = QHostAddress(QString::fromLatin1(kPhoneAddress));
    d.installDir = g->home->filePath(QStringLiteral("program"));
    d.useTray = false;
    g->dlg = std::make_unique<CPhoneDlg>(d);
    g->calls = CallControl::Install(*g->dlg, &g->sounds);
    g->dlg->OnInitDialog();
    g->dlg->settings().name = QStringLiteral("Ann");
    g->dlg->settings().email = QStringLiteral("ann@example.org");
    g->dlg->settings().install = QStringLiteral("0");
    g->timers->Fire(0);
    if (!g->calls->Listener()) std::abort();
    if (!g->peer.listen(QHostAddress(QString::fromLatin1(kPeerAddress)), kPeerPort)) std::abort();
    QObject::connect(&g->peer, &QTcpServer::newConnection, [] {
        while (QTcpSocket* s = g->peer.nextPendingConnection()) {
            QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->readAll(); });
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    });
    if (!EstablishCall()) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (!EstablishCall()) std::abort();
    LineRecord& r = g->dlg->line(1);
    switch (data[0] % 6) {
        case 0:
            break;
        case 1:
            r.state = kStateTalking | kHeldHere;
            break;
        case 2:
            r.state = kStateTalking | kHeldByPeer;
            break;
        case 3:
            r.state = kStateCalling;  // placed, waiting for the answer
            break;
        case 4:
            r.state = kStateCalling;  // accepted, waiting for the caller ID
            r.outgoing = 0;
            break;
        case 5:
            r.state = kStateConference;
            break;
    }
    const QByteArray read(reinterpret_cast<const char*>(data) + 1,
                          static_cast<qsizetype>(size - 1));
    g->calls->HandleRead(1, read);

    // What one read may do to the line: leave it up in a known state or hang it up cleanly.
    if (r.state == kStateIdle && r.connection) std::abort();
    if (g->calls->Prompt(1) && r.state != kStateCalling) std::abort();
    // Back to a known state for the next input.
    if (r.state != kStateTalking || r.outgoing != 1 || g->calls->Prompt(1)) g->calls->HangUp(1);
    r.outgoing = 1;
    g->prompter.Clear();
    g->sounds.Clear();
    // The speed dial list (control 1072, hvn.lst) starts empty again.
    g->dlg->ControlAs<QListWidget>(ids::kSpeedDialList)->clear();
    Pump(0);
    return 0;
}
