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
#include "server/IDirectoryStore.h"
#include "server/PasswordHash.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>

#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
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
    QString version = QStringLiteral("1.1.2");   // newest version announced ("%d.%d.%d")
    QString prompt;                              // upgrade prompt announced
    int keepAliveMs = 45000;                     // keep-alive interval announced and enforced
    std::uint8_t key = dirwire::kDefaultDirKey;  // scramble key
    QString node = QStringLiteral("hvnd");       // this node's name in the store
    HashCost hashCost = HashCost::Interactive();
    int hashThreads = 2;            // 0: password checks inline on the caller's thread
    int maxPendingHashes = 64;      // requests beyond this are dropped (the client repeats them)
    int resendMs = 2000;            // an unacknowledged presence notification is sent again after
    int maxWatched = 2000;          // entries of one presence list kept
    std::function<qint64()> clock;  // milliseconds; the system clock when empty
    int logLevel = 2;               // lines above this level are not even formatted
    IceConfig ice;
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

    const DirectoryConfig& Config() const { return config_; }

  private:
    struct Pending {
        quint64 token = 0;
        bool online = false;
        qint64 nextSendMs = 0;
        QByteArray datagram;
    };
    struct Registration {
        QString email;
        QString name;
        Endpoint source;
        qint64 lastSeenMs = 0;
        qint64 leaseSetMs = 0;
        quint64 generation = 0;
        QSet<QString> watching;
        qint64 lastListMs = -1;  // -1: no presence list since the registration
        bool askedForList = false;
        QHash<QString, Pending> pending;  // by the e-mail of the person concerned
    };
    struct Check {
        qint64 dueMs;
        quint64 generation;
        QString email;
        bool operator>(const Check& o) const { return dueMs > o.dueMs; }
    };
    struct HashResult {
        bool ok = false;     // the password matched (or the new hash was made)
        bool okNew = false;  // the new password matched instead (a repeated change)
        QByteArray newHash;  // a new hash, when one was asked for
    };

    qint64 Now() const;
    void Reply(const Endpoint& to, char command, const QByteArray& payload);
    void Log(int level, const QString& line) const;
    // Runs `work` off the thread (or inline) and `done` on this thread; false when too many
    // checks wait already.
    bool RunHash(std::function<HashResult()> work, std::function<void(HashResult)> done);

    void OnRegister(const Endpoint& from, const QList<QByteArray>& f);
    void OnKeepAlive(const Endpoint& from, const QList<QByteArray>& f);
    void OnLookup(const Endpoint& from, const QList<QByteArray>& f);
    void OnPresenceList(const Endpoint& from, const QList<QByteArray>& f);
    void OnPresenceAck(const Endpoint& from, const QList<QByteArray>& f);
    void OnChange(const Endpoint& from, const QList<QByteArray>& f);
    void OnGoodbye(const Endpoint& from, const QList<QByteArray>& f);

    void RegisterRefused(const Endpoint& from, const QString& email, const char* why);
    void ChangeResult(const Endpoint& from, const QString& email, char code, const char* why);
    void GoOnline(const Endpoint& from, const Account& account);
    void GoOffline(const QString& email, const char* why);
    void Watch(Registration& watcher, const QString& subject, const qint64 now);
    void Unwatch(Registration& watcher, const QString& subject);
    void Notify(Registration& watcher, const QString& subject, bool online);
    QByteArray PresenceFields(const QString& subject, bool online) const;
    void OnRemotePresence(const PresenceChange& change);
    void FlushPresence();

    IDirectoryStore& store_;
    IDatagramSink& sink_;
    std::unique_ptr<IceSignalling> ice_;
    qint64 lastIceSweepMs_ = 0;
    DirectoryConfig config_;
    Logger logger_;
    QThreadPool pool_;
    int pendingHashes_ = 0;
    quint64 nextToken_ = 1;
    quint64 nextGeneration_ = 1;
    qint64 lastSweepMs_ = 0;

    QHash<QString, Registration> online_;
    QHash<QString, QSet<QString>> watchers_;  // e-mail -> watchers' e-mails
    QSet<QString> withPending_;               // watchers with unacknowledged notifications
    std::priority_queue<Check, std::vector<Check>, std::greater<>> checks_;
    QHash<QString, PresenceRecord> upserts_;  // presence rows to write at the next tick
    QSet<QString> removals_;                  // presence rows to delete at the next tick
    QStringList renewals_;
};

// Splits a payload at ';' (a missing field reads as empty).
QList<QByteArray> SplitFields(const QByteArray& payload);

}  // namespace hvn::server
