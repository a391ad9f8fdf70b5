// The telephone's handling of directory datagrams, end to end inside one process: the client's
// unscrambling and bookkeeping (CDirServer) and what the window does with the reply
// (DirReplies), with timers that never fire by themselves and boxes answered from the input.
//
// Input: byte 0 chooses the situation (bit 0: line 1 is finding bob@x, bit 1: line 2 is, bit 2:
// boxes answer Yes); the rest is one datagram as it comes off the wire (command byte, scrambled
// payload), at most 4500 bytes.
#include "directory/CDirServer.h"
#include "directory/DirReplies.h"
#include "directory/DirWire.h"
#include "platform/Prompter.h"
#include "platform/WindowMessages.h"
#include "shell/DebugLog.h"
#include "shell/PhoneSettings.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace hvn;

namespace {

// Stands in for the window on both sides of the directory client. A posted kWmDirReply reaches
// OnWindowMessage, which hands its data to replies; replies works back through the overrides,
// which either note the effect in a field or pass the request on to dir. Fired timers enter by
// OnTimer and go straight to dir.
class Host : public IDirReplyHost, public IMessageHandler, public ITimerClient {
  public:
    PhoneSettings settings;
    DebugState debug{2};
    std::array<std::uint8_t, 3> version{};
    // Lines are numbered 1 and 2 and index these arrays directly, so element 0 stays unused.
    QString prompt, email[3], name[3];
    ScriptedPrompter boxes;
    // Not owned: Context holds the client. It is null until the initializer sets it, so no message
    // or timer may be delivered before that.
    CDirServer* dir = nullptr;
    DirReplies replies{*this};
    int steps = 0;

    // Handed out by reference, so a change made through it stays for later inputs; the target sets
    // only the lines' email and name anew.
    PhoneSettings& Settings() override { return settings; }
    const DebugState& Debug() override { return debug; }
    std::array<std::uint8_t, 3>& AvailableVersion() override { return version; }
    QString& UpgradePrompt() override { return prompt; }
    QString LineEmail(int line) override { return email[line]; }
    QString LineName(int line) override { return name[line]; }
    void SetLineAddress(int line, const QString& a) override { steps += a.size(); }
    // An empty email marks a line that is no longer finding anyone; Connect ends the search the
    // same way.
    void HangUp(int line) override { email[line].clear(); }
    void Connect(int line) override { email[line].clear(); }
    void SetStatus(const QString& t) override { steps += t.size(); }
    void SetOnline(int on) override { steps += on; }
    void BuddyUpdate(const QString& e, const QString& p) override { steps += e.size() + p.size(); }
    QString BuildBuddyList() override { return QStringLiteral("bob@x;cy@x"); }
    bool OfferUpdate() override { return false; }
    bool CommandWaits() override { return false; }
    void RunPendingCommand() override {}
    void StartReferral(const QString&, const QString&, const QString&) override { ++steps; }
    void ChangePersonalInfo() override { ++steps; }
    void StartBrowser(const QString&) override { ++steps; }
    void SaveSettings() override { ++steps; }
    void EnablePersonalInfoMenus() override { ++steps; }
    void PlaySoundSync(const QString&) override { ++steps; }
    // The client's prompter is this same object, so one queued answer serves whichever of the two
    // asks first.
    int MessageBox(const QString& text, const QString& caption, unsigned style) override {
        return boxes.MessageBox(text, caption, style);
    }
    void StartRegistration() override { ++steps; }
    void StopRegistration() override { dir->StopRegistration(); }
    void StopLookup(int line) override { dir->StopLookup(line); }
    void BuddyStart(const QString& e, const QString& l) override { dir->BuddyStart(e, l); }
    void SetTimeout(const QString& t) override { dir->SetTimeout(t); }
    void SetUseCache(QChar c) override { dir->SetUseCache(c); }

    void OnWindowMessage(const WindowMessage& m) override {
        if (m.id == kWmDirReply) replies.OnDirReply(m.data);
    }
    void OnTimer(int id) override { dir->OnDirTimer(id); }
};

// The members are filled in this order because port and timers are built on *host, and dir takes
// its timers and prompter from them.
struct Context {
    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<Host> host;
    std::unique_ptr<MessagePort> port;
    std::unique_ptr<ManualTimers> timers;
    std::unique_ptr<CDirServer> dir;
};

Context* g = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Static because QCoreApplication keeps referring to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "fuzz_dir_reply";
    static char* argv[] = {name, nullptr};
    g = new Context;
    g->app = std::make_unique<QCoreApplication>(argc, argv);
    SetLogFile(QStringLiteral("/dev/null"));
    g->host = std::make_unique<Host>();
    g->port = std::make_unique<MessagePort>(*g->host);
    g->timers = std::make_unique<ManualTimers>(*g->host);
    CDirServer::Deps d;
    d.timers = g->timers.get();
    d.prompter = &g->host->boxes;
    d.bind = QHostAddress(QStringLiteral("127.0.0.1"));
    d.key = dirwire::kDefaultDirKey;
    d.host = QStringLiteral("dir.invalid");
    // A look-up that never answers: the client stays without an address and never sends.
    d.resolver = [](const QString&, QObject*, std::function<void(int, QList<QHostAddress>)>) {};
    g->dir = std::make_unique<CDirServer>(d);
    g->host->dir = g->dir.get();
    g->host->settings.email = QStringLiteral("me@x");
    // Registration starts once per process, so each input meets the client in the state the inputs
    // before it left.
    g->dir->StartRegistration(QStringLiteral("Me"), QStringLiteral("me@x"), QStringLiteral("pw"),
                              QStringLiteral("C00K1E"), g->port.get(), 2, true,
                              QStringLiteral("Hi"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    Host& h = *g->host;
    for (int line = 1; line <= 2; ++line) {
        const bool finding = flags & (1u << (line - 1));
        h.email[line] = finding ? QStringLiteral("bob@x") : QString();
        h.name[line] = finding ? QStringLiteral("Bob") : QString();
    }
    if (flags & 4) h.boxes.QueueAnswer(IDYES);
    // Copies the input, leaving out the flag byte and cutting at kMaxDatagram. An input of one
    // byte gives an empty datagram, which is handled too.
    QByteArray datagram(reinterpret_cast<const char*>(data + 1),
                        static_cast<qsizetype>(std::min<size_t>(size - 1, dirwire::kMaxDatagram)));
    g->dir->HandleDatagram(datagram);
    // Replies posted to the port wait until this call, which runs OnWindowMessage.
    g->port->DeliverPosted();
    // Timers the datagram started run once, as they would later.
    for (int id = CDirServer::kTimerChange; id <= CDirServer::kTimerRegister + 2; ++id)
        g->timers->Fire(id);
    // Delivers what the timers posted; otherwise it would wait in the port and be mixed into the
    // next input.
    g->port->DeliverPosted();
    // The boxes live on with the host, so an answer this input did not use must not be left for
    // the next.
    h.boxes.Clear();
    return 0;
}
