#pragma once
// The shared store of several hvnd nodes: one PostgreSQL database.
//
// Same tables as the embedded store (account, presence, invitation, schema_version). The schema
// is created or brought up to date at Open in one transaction, under an advisory lock so that
// nodes starting together do not race; a database of a newer schema version is refused.
//
// Presence between nodes: triggers on the presence table publish every row that appears, moves
// to another address or node, or goes away (NOTIFY on channel hvnd_presence, sent when the
// transaction commits). Each node listens and hands the changes made by the OTHER nodes to the
// presence listener; its own changes it knows already. Lease renewals publish nothing.
//
// Times: the node passes its own clock (milliseconds since the epoch); the rows hold the
// database server's clock, converted at every statement, so that nodes whose clocks differ still
// agree on when a lease ran out.
//
// Look-ups: every node keeps a copy of all presence rows in memory, loaded at Open and after a
// reconnect, changed by its own writes at once and by the others' through their notifications,
// so that FindPresence needs no round trip. Lease renewals are not published: a copy whose lease
// looks run out is checked against the database (and refreshed) before it is given up.
//
// Threads: three connections, each on a thread of its own (PgWorker), so that nothing on the
// event loop ever waits for the database. The node's own connection creates the schema and
// loads the copy at Open (on the caller's thread, before the node serves anyone), then moves to
// its thread: there it listens (its socket watched by that thread), reconnects, subscribes
// again and names the node again after a reconnect, and serves the synchronous calls (tests,
// tools), which wait for their turn on it. The running node's statements go through the
// "...Async" calls to the two other connections: one for
// accounts (registrations, changes, goodbyes), one for presence (the tick's batches, sweeps,
// rows read again); each runs its statements in order and the answers are delivered on the
// event loop. A database that is slow or drops packets thus holds up only those answers, never a
// keep-alive or a look-up; at most kMaxAccountJobs account requests wait, beyond that they are
// answered Unreachable at once.
//
// The connection may be lost while the node runs: calls then give Unreachable at once (but
// FindPresence answers from the copy for rows whose lease has not run out), the
// connection is retried in the background, the copy is read again on a worker, and Restored
// tells the node to write its registrations again (their rows may have lapsed meanwhile).
#include "server/IDirectoryStore.h"
#include "server/PgConnection.h"
#include "server/PgWorker.h"

#include <QHash>
#include <QObject>
#include <QSet>

#include <functional>
#include <memory>
#include <utility>

namespace hvn::server {

// One statement's outcome: the status and, when it failed, the database's words.
struct PgOutcome {
    StoreStatus st = StoreStatus::Ok;
    QString error;
};

class PgDirectoryStore : public QObject, public IDirectoryStore {
    Q_OBJECT
  public:
    static constexpr int kSchemaVersion = 2;

    explicit PgDirectoryStore(QObject* parent = nullptr);
    ~PgDirectoryStore() override;

    // Connects to `url` as node `node`, creates or migrates the schema. On failure `error`
    // says why (server unreachable, newer schema...).
    bool Open(const QString& url, const QString& node, QString* error);
    // Whether the listening connection is up (as last told by its thread).
    bool IsOpen() const;
    // Delay between two connection attempts of every connection while it is lost.
    void SetReconnectInterval(int ms);

    StoreStatus FindAccount(const QString& email, Account* out) override;
    StoreStatus CreateAccount(const Account& account) override;
    StoreStatus UpdateAccount(const QString& email, const Account& account) override;
    StoreStatus UpsertPresence(const QList<PresenceRecord>& records) override;
    StoreStatus RenewLeases(const QString& node, const QStringList& emails,
                            qint64 leaseUntilMs) override;
    StoreStatus RemovePresence(const QString& node, const QStringList& emails) override;
    StoreStatus RemoveNodePresence(const QString& node) override;
    StoreStatus FindPresence(const QString& email, qint64 nowMs, PresenceRecord* out) override;
    StoreStatus RemoveExpiredPresence(qint64 nowMs, QStringList* gone) override;
    StoreStatus AddInvitation(const Invitation& invitation) override;
    QString LastError() const override { return lastError_; }
    StoreStatus SaveProven(const QList<ProvenLogin>& logins) override;
    std::optional<bool> KnowsAccount(const QString& email) const override;
    bool IsShared() const override { return true; }

    void FindAccountAsync(const QString& email, AccountDone done) override;
    void CreateAccountAsync(const Account& account, StatusDone done) override;
    void UpdateAccountAsync(const QString& email, const Account& account, StatusDone done) override;
    void AddInvitationAsync(const Invitation& invitation, StatusDone done) override;
    void WritePresenceAsync(const PresenceBatch& b,
                            std::function<void(const PresenceBatchResult&)> done) override;
    void RemoveExpiredPresenceAsync(
        qint64 nowMs, std::function<void(StoreStatus, const QStringList&)> done) override;
    StoreStatus FindPresenceNow(const QString& email, qint64 nowMs, PresenceRecord* out) override;
    void Drain(int ms = 10000) override;

    static constexpr int kMaxAccountJobs = 1024;
    static constexpr int kMaxRefreshes = 1024;      // rows being read again at once
    static constexpr int kMaxHeldNotices = 100000;  // kept while the copy is read again

    struct Snapshot;

  signals:
    void Lost(const QString& error);
    void Restored();

  private:
    StoreStatus Note(const PgOutcome& o) const;
    bool HasDb() const { return db_ || noticesDb_; }
    // Runs `f` on the node's own connection and waits for it (the synchronous calls).
    PgOutcome Sync(const std::function<PgOutcome(PgConnection&)>& f);
    bool Migrate(QString* error);
    std::unique_ptr<PgWorker> OpenWorker(const QString& url, QString* error);
    void OnNotification(const QString& channel, const QByteArray& payload);
    void Apply(Snapshot s);
    void Reload();
    void Refresh(const QString& email, qint64 nowMs);
    bool AccountQueueFull();
    // Runs `work` on `worker` and `deliver` with its result on this object's thread.
    template <class R>
    void Run(PgWorker* worker, std::function<void(PgConnection&, R*)> work,
             std::function<void(R&)> deliver);
    // The copy and the set of accounts after a write of this node.
    void Created(const Account& a, StoreStatus st);
    void Updated(const QString& email, const Account& a, StoreStatus st);
    void Upserted(const QList<PresenceRecord>& records);
    void Renewed(const QString& node, const QStringList& emails, qint64 lease);
    void Removed(const QString& node, const QStringList& emails);

    // Every presence row (lease in this node's clock), valid while the connection is up.
    QHash<QString, PresenceRecord> presence_;
    qint64 clockOffsetMs_ = 0;  // database clock minus this node's clock

    std::unique_ptr<PgConnection> db_;     // the node's own connection, until Open has ended
    std::unique_ptr<PgWorker> noticesDb_;  // ... then on its thread
    bool connected_ = false;               // the listening connection is up
    QString node_;
    mutable QString lastError_;
    // Every account's e-mail (loaded at start, kept current by the account notices), so that
    // look-ups of people offline or unknown need no round trip.
    QSet<QString> accounts_;
    bool accountsKnown_ = false;

    std::unique_ptr<PgWorker> accountsDb_, presenceDb_;
    int inFlight_ = 0;     // posted to a worker, answer not delivered yet
    int accountJobs_ = 0;  // of them on the accounts worker
    QSet<QString> refreshing_;
    bool loading_ = false;  // the copy is being read again: notices are held
    QList<std::pair<QString, QByteArray>> held_;
    bool heldOverflow_ = false;
};

}  // namespace hvn::server
