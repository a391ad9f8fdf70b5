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
// The connection may be lost while the node runs: calls then give Unreachable at once (but
// FindPresence answers from the copy for rows whose lease has not run out), the
// connection is retried in the background, and Restored tells the node to write its
// registrations again (their rows may have lapsed meanwhile).
#include "server/IDirectoryStore.h"
#include "server/PgConnection.h"

#include <QHash>
#include <QObject>
#include <QSet>

#include <memory>

namespace hvn::server {

class PgDirectoryStore : public QObject, public IDirectoryStore {
    Q_OBJECT
  public:
    static constexpr int kSchemaVersion = 2;

    explicit PgDirectoryStore(QObject* parent = nullptr);
    ~PgDirectoryStore() override;

    // Connects to `url` as node `node`, creates or migrates the schema. On failure `error`
    // says why (server unreachable, newer schema...).
    bool Open(const QString& url, const QString& node, QString* error);
    bool IsOpen() const { return db_ && db_->IsOpen(); }
    PgConnection* Connection() const { return db_.get(); }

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

  signals:
    void Lost(const QString& error);
    void Restored();

  private:
    StoreStatus Status(const PgResult& r) const;
    bool Migrate(QString* error);
    bool Identify();
    void OnNotification(const QString& channel, const QByteArray& payload);
    bool LoadPresence();
    StoreStatus QueryPresence(const QString& email, qint64 nowMs, PresenceRecord* out);

    // Every presence row (lease in this node's clock), valid while the connection is up.
    QHash<QString, PresenceRecord> presence_;
    qint64 clockOffsetMs_ = 0;  // database clock minus this node's clock

    std::unique_ptr<PgConnection> db_;
    QString node_;
    mutable QString lastError_;
    // Every account's e-mail (loaded at start, kept current by the account notices), so that
    // look-ups of people offline or unknown need no round trip.
    QSet<QString> accounts_;
    bool accountsKnown_ = false;
    bool LoadAccounts();
};

}  // namespace hvn::server
