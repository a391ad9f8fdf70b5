/*
 * Runs a telephone dialog inside the fuzz process, with clock, timers, network and audio driven by
 * the caller. The constructor takes it through its start-up; then Advance moves the time, while
 * ConnectIn, AnswerConnect and IncomingCall play the far ends and pump the queued Qt events after
 * acting. Reset hangs up and clears what is left, so that one rig can be used again.
 */
#include "PhoneRig.h"

#include "audio/AudioEngineInstall.h"
#include "call/ControlIds.h"
#include "peer/PeerMessage.h"

#include <QDir>

#include <chrono>

namespace hvn::fuzz {

namespace {

// QApplication keeps references to these, so they must outlive it.
int g_argc = 1;
char g_name[] = "hvn_fuzz";
char* g_argv[] = {g_name, nullptr};

}  // namespace

PhoneRig::PhoneRig() {
    const QString home = ProcessHome();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app = std::make_unique<QApplication>(g_argc, g_argv);
    store = std::make_unique<RegistryStore>(QDir(home).filePath(QStringLiteral("registry.db")));

    FileAudioOptions fo;
    fo.clock = clock;  // no device thread; output discarded
    backend = std::make_shared<FileAudioBackend>(fo);

    CPhoneDlg::Deps d;
    d.prompter = &prompter;
    d.store = store.get();
    // Ownership of the timers goes to the caller; the rig keeps a bare pointer to fire them by
    // hand.
    d.makeTimers = [this](ITimerClient& c) {
        auto t = std::make_unique<FuzzTimers>(c);
        timers = t.get();
        return t;
    };
    d.bind = kPhone;
    d.installDir = QDir(home).filePath(QStringLiteral("program"));
    d.useTray = false;
    dlg = std::make_unique<CPhoneDlg>(d);

    AudioEngine::Deps ad;
    ad.backend = backend;
    // The engine's waits move the shared clock instead of blocking, and idle also pumps the
    // backend so that playback can go on.
    ad.sleep = [this](int ms) { clock->Advance(std::chrono::milliseconds(ms)); };
    ad.idle = [this] {
        clock->Advance(std::chrono::milliseconds(5));
        backend->Pump();
    };
    engine = InstallAudioEngine<PhoneComponent>(*dlg, std::move(ad));
    calls = CallControl::Install(*dlg);
    dlg->OnInitDialog();
    dlg->settings().name = QStringLiteral("Ann");
    dlg->settings().email = QStringLiteral("ann@example.org");
    dlg->settings().install = QStringLiteral("0");
    timers->Fire(ids::kTimerStartup);
    Pump();
    Check(calls->Listener() && calls->Voice(), "the telephone has no sockets after its start");
}

PhoneRig::~PhoneRig() {
    // The dialog goes while the store and prompter it was given by pointer still exist.
    if (dlg && !dlg->ended()) dlg->Quit(false);
    dlg.reset();
}

void PhoneRig::Pump() {
    // Outside an event loop a plain sendPostedEvents holds deferred deletes back, so they are
    // asked for by type. A delete may post new events, hence the repeated rounds.
    for (int i = 0; i < 12; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void PhoneRig::Advance(int ms) {
    clock->Advance(std::chrono::milliseconds(ms));
    backend->Pump();
    Pump();
}

int PhoneRig::ConnectIn(int n) {
    const int id = net.ConnectIn(Peer(n), 0, kPhone, kPeerPort);
    Pump();
    return id;
}

int PhoneRig::AnswerConnect(int error) {
    const std::vector<int> pending = net.PendingConnects();
    if (pending.empty()) return -1;
    net.AnswerConnect(pending.front(), error);
    Pump();
    return pending.front();
}

int PhoneRig::IncomingCall(int n) {
    const int id = ConnectIn(n);
    if (id < 0) return -1;
    net.SendIn(id, BuildCallerId(QStringLiteral("Bob"), QStringLiteral("bob@example.org")));
    Pump();
    if (dlg->line(1).state != kStateCalling || !calls->Prompt(1)) return -1;
    calls->AnswerPhone(1);
    Pump();
    return dlg->line(1).state == kStateTalking ? id : -1;
}

void PhoneRig::Reset() {
    for (int line : {1, 2})
        if (dlg->line(line).state != kStateIdle || dlg->line(line).connection) calls->HangUp(line);
    Pump();
    // Far ends still open are closed; what they were sent is dropped.
    for (int id : net.PendingConnects()) net.AnswerConnect(id, WSAECONNREFUSED);
    for (int id : net.OpenConnections()) net.CloseIn(id);
    Pump();
    // The play queue drains (a buffer the card holds comes back as it is played).
    for (int i = 0; i < 60 && engine->context().playQueue > 0; ++i) Advance(500);
    // The drain above stops after 60 rounds of 500 ms, 30 s on the rig's clock, even if the queue
    // is not empty.
    net.Collect();
    prompter.Clear();
}

}  // namespace hvn::fuzz
