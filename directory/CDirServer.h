#pragma once
// The telephone's directory client: registers the user, keeps the registration alive, looks
// people up by e-mail, sends the presence list, submits changes of personal information and
// says goodbye. One UDP socket on a port of the system's choice; every datagram goes to port
// 7770 of the current server address and is framed as in directory/DirWire.h.
//
// The client does only the protocol's bookkeeping. Each datagram it accepts (from the current
// server address only, at most 4500 bytes) is posted unscrambled to the owner as WM_DIRREPLY
// (0x402: wparam the length, data the text); two unanswered keep-alives post WM_DIRLOST (0x403).
//
// Timers (of the main window, passed in through OnDirTimer): 198 resend a change of personal
// information (20 s), 199 resend the presence list (50 s after "m" '0', then 10 s), 200
// registration retries (10 s) and keep-alives (the keep-alive interval), 201/202 resend the
// look-up of line 1/2 (10 s).
//
// Registration states (DirState): 0 stopped, 1 resolving or about to register, 2 registration
// sent once, 3 sent twice, 4 registered, 5 one keep-alive unanswered, 6 two unanswered.
//
// A client without any address (look-up failed and no cache) sends nothing; timer 200 then
// starts a new look-up every 10 s. No password is ever written to the log.
#include "directory/DNSWnd.h"
#include "directory/ServerList.h"
#include "platform/AsyncSocket.h"
#include "secure/DirectoryLogin.h"

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace hvn {

class IPrompter;
class ITimers;
class MessagePort;

class CDirServer : public AsyncSocket {
  public:
    static constexpr int kTimerChange = 198;
    static constexpr int kTimerBuddy = 199;
    static constexpr int kTimerRegister = 200;  // 201, 202: look-ups of lines 1, 2
    static constexpr int kRetryMs = 10000;
    static constexpr int kChangeRetryMs = 20000;
    static constexpr int kBuddyFirstRetryMs = 50000;
    static constexpr int kDefaultKeepAliveMs = 20000;
    static constexpr int kKeepAliveCountdown = 1200;
    static constexpr int kChunk = 900;
    static constexpr const char* kVersion = "1.1.2";

    struct Deps {
        ITimers* timers = nullptr;
        IPrompter* prompter = nullptr;
        QHostAddress bind;          // the telephone's address
        QString folder;             // where hvncache.ds lives
        std::uint8_t key = 0;       // the scramble key (setting DIRKey)
        QString host;               // the directory server's host name (setting DIRServer)
        DNSWnd::Resolver resolver;  // empty: the system's
        quint16 serverPort = 7770;
    };

    explicit CDirServer(Deps deps);
    ~CDirServer() override;

    void SetHostName(const QString& host) { deps_.host = host; }
    void SetKey(std::uint8_t key) { deps_.key = key; }
    void SetFolder(const QString& folder) { deps_.folder = folder; }
    void SetDebug(int level) { debug_ = level; }
    // The sealed login (secure/DirectoryLogin.h): registrations, changes and goodbyes go sealed
    // to the server's pinned key, after a key request; answers to them count only sealed.
    // Null: the old login, the password in the clear. `onKey` hears every key answer's verdict.
    using KeyHook = std::function<void(secure::DirectoryLogin::Verdict)>;
    void SetLogin(std::shared_ptr<secure::DirectoryLogin> login, KeyHook onKey = {}) {
        login_ = std::move(login);
        onKey_ = std::move(onKey);
    }

    // -1 when owner is missing; else stores the identity, starts the look-up, state 1.
    int StartRegistration(const QString& name, const QString& email, const QString& password,
                          const QString& cookie, const MessagePort* owner, int debug,
                          bool listPublic, const QString& publicText);
    void StopRegistration();
    int DirLookup(int line, const QString& name, const QString& email);
    void StopLookup(int line);
    void BuddyStart(const QString& email, const QString& list);
    void ChangeNames(const QString& newName, const QString& newEmail, const QString& newPassword,
                     bool listPublic, const QString& publicText);
    void SetTimeout(const QString& text);
    void SetUseCache(QChar c) { useCache_ = c; }
    // A further request (command and payload) to the current server, only while registered
    // (states 4 to 6); false when nothing was sent.
    bool SendRequest(char command, const QString& payload);
    // Ids 198..202; false for any other id.
    bool OnDirTimer(int id);
    // "x" to the server, the timers stopped, the pending-change warning. Once.
    void SayGoodbye();

    int state() const { return state_; }
    const ServerList& servers() const { return servers_; }
    int keepAliveInterval() const { return keepAliveInterval_; }
    bool changePending() const { return changePending_; }
    QString pendingBuddyList() const { return pendingBuddyList_; }
    QString email() const { return email_; }
    QChar useCache() const { return useCache_; }
    std::pair<QString, QString> pendingLookup(int line) const {
        return lookups_.at(static_cast<size_t>(line));
    }
    // The presence list cut as BuddyStart sends it.
    static QStringList Chunks(const QString& list);

    // One datagram received from the current server, still scrambled (OnReceive's step for
    // each datagram; the fuzzer feeds it directly).
    void HandleDatagram(QByteArray block);

  protected:
    void OnReceive(int error) override;
    void OnClose(int error) override;

  private:
    void Register(char kind);
    int MySendTo(char command, const QString& payload);
    void StartDns();
    void OnHostResolved(int error);
    QString Listing() const;  // "L;text"
    QString RegistrationPayload() const;
    QString ChangePayload() const;
    void OnKeyAnswer(const QByteArray& payload);
    QString CachePath() const;
    void Log(const char* tag, const QString& text) const;
    // Per-packet and per-tick lines: only when logging in detail.
    void LogDetail(const char* tag, const QString& text) const;
    void Box(const QString& text, const QString& caption, unsigned style);

    Deps deps_;
    std::unique_ptr<DNSWnd> dnsWnd_;
    ServerList servers_;
    QString name_, email_, password_, cookie_;
    QString newName_, newEmail_, newPassword_;
    QString publicText_;
    bool listPublic_ = false;
    // The listing the server knows while a change is outstanding: back in force if refused.
    QString keptPublicText_;
    bool keptListPublic_ = false;
    bool changePending_ = false;
    const MessagePort* owner_ = nullptr;
    int state_ = 0;
    int debug_ = 0;
    bool buddyTimer_ = false;
    std::array<std::pair<QString, QString>, 3> lookups_{};
    QChar useCache_;
    int keepAliveInterval_ = kDefaultKeepAliveMs;
    QString pendingBuddyList_;
    int keepAliveCountdown_ = 0;
    bool saidGoodbye_ = false;
    bool retrying_ = false;  // the look-up in progress is the no-address retry
    std::shared_ptr<secure::DirectoryLogin> login_;
    KeyHook onKey_;
};

}  // namespace hvn
