#pragma once
// The directory service of hvnd without its socket: takes one received datagram (source and
// bytes) at a time and sends its answers through an IDatagramSink, so that tests and the fuzz
// target drive the very code the service runs.
//
// What it keeps in memory, per node: every registration that is online (e-mail, name, the
// registration datagram's source, when it was last heard of, whom it watches) and the presence
// notifications each watcher has not acknowledged yet. Keep-alives, look-ups of people online
// here and acknowledgements touch only that memory; the store is written for registrations,
// changes, goodbyes, expiries and lease renewals, presence rows in one batch per tick.
//
// Password checks run on a small thread pool (the hash is slow on purpose) and finish on the
// service's thread; with hashThreads 0 they run inline (tests, fuzzing). Everything else runs on
// the thread that owns the service.
#include "directory/DirWire.h"
#include "secure/SealedLogin.h"
#include "secure/ServerIdentity.h"
#include "server/IDirectoryStore.h"
#include "server/LoginGuard.h"
#include "server/PasswordHash.h"
#include "server/ProvenPasswords.h"
#include "server/SendGuard.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QThreadPool>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <queue>
#include <unordered_set>
#include <utility>
#include <vector>

namespace hvn::server {

struct Endpoint {
    std::uint32_t address = 0;  // IPv4, host byte order
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};
QString EndpointText(const Endpoint& e);

class IDatagramSink {
  public:
    virtual ~IDatagramSink() = default;
    // `datagram` is ready for the wire (command character, scrambled payload).
    virtual void SendDatagram(const Endpoint& to, const QByteArray& datagram) = 0;
};

class IceSignalling;

// Calls across home routers (server/IceSignalling.h).
struct IceConfig {
    QString relays;     // "203.0.113.10:3478 ..." coturn servers given to telephones (empty: none)
    QByteArray secret;  // coturn's static-auth-secret (empty: no TURN credentials)
    int credentialSeconds = 12 * 3600;  // lifetime of the TURN credentials handed out
};

struct DirectoryConfig {
    QString version = QStringLiteral("1.1.2");  // newest version announced ("%d.%d.%d")
    QString prompt;                             // upgrade prompt announced
    int keepAliveMs = 45000;                    // keep-alive interval announced and enforced
    // A presence row lasts four keep-alive intervals and this margin: after its node died, a
    // telephone takes up to two intervals and 30 s (two keep-alives and two registrations
    // unanswered) to register at another node, whose row must find the old one still there.
    int leaseMarginMs = 60000;
    std::uint8_t key = dirwire::kDefaultDirKey;  // scramble key
    QString node = QStringLiteral("hvnd");       // this node's name in the store
    HashCost hashCost = HashCost::Interactive();
    int hashThreads = 2;  // 0: password checks inline on the caller's thread
    // Password checks waiting or running; beyond, a request is dropped (the client repeats it),
    // or a waiting one of a lower class makes room for it (known accounts first, then new
    // accounts, then addresses or accounts with recent wrong passwords).
    int maxPendingHashes = 4096;
    int maxPendingNew = 256;     // of them new accounts
    int maxPendingSuspect = 64;  // of them from addresses or for accounts with wrong guesses
    LoginGuardConfig login;      // per-address and per-account limits of password checks
    // A password proven this recently is accepted again without Argon2id (ProvenPasswords.h);
    // 0 turns this off.
    qint64 provenLifetimeMs = 24LL * 3600 * 1000;
    // The key of the proven-password tags, the same at every node of a shared store: then the
    // tags are kept in the store too and any node accepts them. Empty: a random key, memory only.
    QByteArray provenKey;
    int resendMs = 2000;    // an unacknowledged presence notification is sent again after
    int maxWatched = 2000;  // entries of one presence list kept
    // Entries of all presence lists held by this node, and of the lists of the registrations
    // of one IPv4 address; entries beyond are not kept (those people are never reported).
    int maxWatchedTotal = 2000000;
    int maxWatchedPerAddress = 20000;
    // Sends of one presence notice while it is not acknowledged: at once, then after resendMs,
    // twice that, four times that... ; then it waits for the watcher's next keep-alive.
    int maxNoticeSends = 5;
    SendGuardConfig guard;          // what may be sent to one address
    std::function<qint64()> clock;  // milliseconds; the system clock when empty
    int logLevel = 2;               // lines above this level are not even formatted
    IceConfig ice;
    // The node's identity: key requests ('k') are answered and sealed logins ('z') opened with
    // it (secure/SealedLogin.h). Without it neither is served.
    std::optional<secure::ServerKeyPair> identity;
    // Registrations, changes and goodbyes that carry the password in the clear are refused.
    bool refuseOldLogin = false;
};

// Limits of the text fields the service accepts (bytes of UTF-8).
inline constexpr int kMaxEmailBytes = 255;
inline constexpr int kMaxNameBytes = 255;
inline constexpr int kMaxPasswordBytes = 255;
inline constexpr int kMaxPublicTextBytes = 255;
inline constexpr int kMaxCookieBytes = 64;
// A presence list chunk arriving this soon after the previous one continues that list; later
// it starts a new list (the telephone sends all chunks of one list at once).
inline constexpr int kListContinuationMs = 2000;
// The port at which telephones accept calls, given in look-up answers.
inline constexpr int kCallPort = 7770;

class DirectoryService : public QObject {
    Q_OBJECT
  public:
    // Log levels: 1 start, stop and failures; 2 one line per request.
    using Logger = std::function<void(int level, const QString& line)>;

    DirectoryService(IDirectoryStore& store, IDatagramSink& sink, DirectoryConfig config,
                     Logger logger = {}, QObject* parent = nullptr);
    ~DirectoryService() override;

    // Forgets the presence rows a previous run of this node left behind.
    void Start();
    // Takes this node's registrations out of the store (a clean stop); a shared store keeps
    // them until their leases run out, for the telephones to move to another node.
    void Stop();

    // One received datagram as it came off the wire (scrambled); at most kMaxDatagram bytes are
    // looked at, longer ones are dropped.
    void OnDatagram(const Endpoint& from, const QByteArray& datagram);
    // Expiries, lease renewals, resends and the presence batch; call it every few hundred ms.
    void OnTick();
    // Writes the presence row of every registration held here again (the shared database was
    // unreachable and the rows may have lapsed meanwhile).
    void RewritePresence();
    // Waits until every password check in flight has finished and delivered its result.
    void WaitForHashes();

    // What the service holds (for the log, tests and the load tool).
    int OnlineCount() const { return static_cast<int>(online_.size()); }
    bool IsOnline(const QString& email) const { return online_.contains(email); }
    Endpoint SourceOf(const QString& email) const;
    int PendingNotifications(const QString& watcher) const;
    int PendingHashes() const { return pendingHashes_; }
    const SendGuard& Guard() const { return guard_; }
    qint64 WatchedEntries() const { return watchedTotal_; }
    int WatchedEntriesOf(std::uint32_t address) const { return watchedByAddress_.value(address); }
    quint64 WatchesRefused() const { return watchesRefused_; }
    quint64 ProvenHits() const { return provenHits_; }
    quint64 LoginsRefused() const { return login_.Refused(); }
    quint64 HashesDropped() const { return hashesDropped_; }
    int RunningHashes() const { return runningHashes_; }
    // Datagrams received by command: r s t u v w x, then anything else.
    const std::array<quint64, 8>& Requests() const { return requests_; }
    quint64 Oversized() const { return oversized_; }
    double StoreSeconds() const { return storeSeconds_; }
    quint64 StoreCalls() const { return storeCalls_; }
    quint64 StoreFailures() const { return storeFailures_; }

    const DirectoryConfig& Config() const { return config_; }

  private:
    struct Pending {
        quint64 token = 0;
        bool online = false;
        int sends = 0;
        qint64 lastSentMs = 0;
        qint64 nextSendMs = 0;  // kParked: sent maxNoticeSends times, waits for a keep-alive
        QByteArray datagram;
    };
    static constexpr qint64 kParked = std::numeric_limits<qint64>::max();
    struct Registration {
        QString email;
        QString name;
        Endpoint source;
        qint64 lastSeenMs = 0;
        qint64 leaseSetMs = 0;
        quint64 generation = 0;
        // A standard set: a small one costs a few hundred bytes (a QSet allocates a span of
        // 128 places at its first entry).
        std::unordered_set<QString> watching;
        qint64 lastListMs = -1;  // -1: no presence list since the registration
        bool askedForList = false;
        QHash<QString, Pending> pending;  // by the e-mail of the person concerned
        QByteArray callKey;               // the telephone's call key, from a sealed login
    };

    struct Check {
        qint64 dueMs;
        quint64 generation;
        QString email;
        bool operator>(const Check& o) const { return dueMs > o.dueMs; }
    };
    struct HashResult {
        bool ok = false;      // the password matched (or the new hash was made)
        bool okNew = false;   // the new password matched instead (a repeated change)
        QByteArray newHash;   // a new hash, when one was asked for
        bool cached = false;  // accepted as a recently proven password, without Argon2id
    };

    qint64 Now() const;
    // How long a presence row lasts unless renewed (renewed after two keep-alive intervals).
    qint64 LeaseMs() const;
    // The store's account look-up, timed for the metrics; `done` runs when the store answers
    // (at once on the embedded store), and must be wrapped by Later.
    void FindAccountThen(const QString& email, IDirectoryStore::AccountDone done);
    // `fn` made ready to run later, when the store answers: only while this service exists, and
    // with the reply key of the sealed request being handled now (its answer is sealed with it).
    template <class F>
    auto Later(F fn) {
        return [self = QPointer<DirectoryService>(this), key = answerKey_,
                fn = std::move(fn)](auto&&... args) mutable {
            if (!self) return;
            const QByteArray outer = std::exchange(self->answerKey_, key);
            fn(std::forward<decltype(args)>(args)...);
            self->answerKey_ = outer;
        };
    }
    void Reply(const Endpoint& to, char command, const QByteArray& payload);
    void Log(int level, const QString& line) const;
    // Runs `work` off the thread (or inline) and `done` on this thread; false when too many
    // checks wait already.
    bool RunHash(LoginClass c, std::function<HashResult()> work,
                 std::function<void(HashResult)> done);
    void DispatchHashes();

    void OnRegister(const Endpoint& from, const QList<QByteArray>& f);
    void OnKeepAlive(const Endpoint& from, const QList<QByteArray>& f);
    void OnLookup(const Endpoint& from, const QList<QByteArray>& f);
    // The registration of the e-mail in `field` if it registered from `from`; otherwise
    // nothing, with the reason logged under the request's command letter.
    Registration* RegisteredFrom(char command, const Endpoint& from, const QByteArray& field,
                                 QString* email);
    void OnPresenceList(const Endpoint& from, const QList<QByteArray>& f);
    void OnPresenceAck(const Endpoint& from, const QList<QByteArray>& f);
    void OnChange(const Endpoint& from, const QList<QByteArray>& f);
    void OnGoodbye(const Endpoint& from, const QList<QByteArray>& f);
    // The sealed login (secure/SealedLogin.h): the key request and the sealed requests.
    void OnKeyRequest(const Endpoint& from, int size);
    void OnSealed(const Endpoint& from, const QByteArray& sealed);
    bool SealAnswer(char command, QByteArray* datagram);

    // A registration's fields, carried through the store's answers and the password check.
    struct Register {
        Endpoint from;
        QString email, name, cookie, text;
        bool listPublic = false;
        QByteArray password, callKey;
    };
    void RegisterWithAccount(const Register& reg, StoreStatus st, const Account& account);
    // The account is stored: online and answered, or (store failed) not answered.
    void RegisterStored(const Register& reg, StoreStatus st, const Account& a, bool created,
                        bool cached);
    void RegisterRefused(const Endpoint& from, const QString& email, const char* why);
    void LookupAnswered(const Endpoint& from, const QString& email, StoreStatus st);
    // A change's fields, carried through the store's answers.
    struct Change {
        Endpoint from;
        QString email, newEmail, newName, text;
        bool listPublic = false, emailChange = false, passwordChange = false;
        QByteArray password, newPassword;
    };
    void ChangeWithAccount(const Change& ch, const QString& target, StoreStatus st,
                           const Account& account);
    void ChangeStored(const Endpoint& from, const QString& email, const QString& newEmail,
                      const QString& newName, bool emailChange, bool passwordChange,
                      const QByteArray& password, const QByteArray& newPassword, bool repeated,
                      const Account& a, StoreStatus st);
    void GoodbyeWithAccount(const Endpoint& from, const QString& email, const QByteArray& password,
                            quint64 generation, const Account& account);
    void ChangeResult(const Endpoint& from, const QString& email, char code, const char* why);
    void GoOnline(const Endpoint& from, const Account& account, const QByteArray& callKey = {});
    void GoOffline(const QString& email, const char* why);
    // False when a budget of watched entries is used up.
    bool Watch(Registration& watcher, const QString& subject);
    // Empties the watcher's presence list.
    void ForgetWatching(Registration& watcher);
    void MoveWatchCount(std::uint32_t from, std::uint32_t to, int n);
    void Notify(Registration& watcher, const QString& subject, bool online);
    // Queues a notice for `watcher` about `subject` (fields without the token) and sends it
    // when the send guard lets it go.
    void QueueNotice(Registration& watcher, const QString& subject, bool online,
                     const QByteArray& fields);
    void SendNotice(Registration& watcher, Pending& p, qint64 now);
    QByteArray PresenceFields(const QString& subject, bool online) const;
    void OnRemotePresence(const PresenceChange& change);
    void FlushPresence();

    IDirectoryStore& store_;
    IDatagramSink& sink_;
    std::unique_ptr<IceSignalling> ice_;
    qint64 lastIceSweepMs_ = 0;
    DirectoryConfig config_;
    SendGuard guard_;
    qint64 lastGuardSweepMs_ = 0;
    Logger logger_;
    QThreadPool pool_;
    int pendingHashes_ = 0;  // waiting or running
    int runningHashes_ = 0;
    struct HashJob {
        std::function<HashResult()> work;
        std::function<void(HashResult)> done;
    };
    std::deque<HashJob> hashQueues_[kLoginClasses];
    LoginGuard login_;
    ProvenPasswords proven_;
    quint64 provenHits_ = 0;
    QHash<QString, ProvenLogin> provenWrites_;  // for the store at the next tick
    // Remembers a password just proven by Argon2id (or set), here and for the other nodes.
    void Proven(const QString& email, const QByteArray& hash, const QByteArray& password,
                qint64 now);
    // True when the password was proven recently, here or (through `account`) at another node.
    bool WasProven(const Account& account, const QByteArray& password, qint64 now);
    quint64 hashesDropped_ = 0;
    std::array<quint64, 8> requests_{};
    quint64 oversized_ = 0;
    double storeSeconds_ = 0;
    quint64 storeCalls_ = 0;
    quint64 storeFailures_ = 0;
    quint64 nextGeneration_ = 1;
    qint64 lastSweepMs_ = 0;

    QHash<QString, Registration> online_;
    // e-mail -> watchers' e-mails (a list: most people have one watcher or a few)
    QHash<QString, QList<QString>> watchers_;
    qint64 watchedTotal_ = 0;
    QHash<std::uint32_t, int> watchedByAddress_;
    quint64 watchesRefused_ = 0;
    QSet<QString> withPending_;  // watchers with unacknowledged notifications
    std::priority_queue<Check, std::vector<Check>, std::greater<>> checks_;
    QHash<QString, PresenceRecord> upserts_;  // presence rows to write at the next tick
    QSet<QString> removals_;                  // presence rows to delete at the next tick
    QStringList renewals_;
    bool flushing_ = false;  // a batch of presence writes is with the store
    static constexpr qsizetype kEmbeddedBatchRows = 1024;  // rows per batch on the embedded store
    bool sweeping_ = false;        // a sweep of lapsed rows is with the store
    qint64 sweepHeldUntilMs_ = 0;  // no sweep before this (the database was away)
    // Sealed logins: the ids seen; the reply key of the sealed request being answered (set while
    // it is handled, and again when its password check delivers) and its call key.
    secure::ReplayGuard replay_;
    QByteArray answerKey_;
    QByteArray sealedCallKey_;
};

// Splits a payload at ';' (a missing field reads as empty).
QList<QByteArray> SplitFields(const QByteArray& payload);

}  // namespace hvn::server
