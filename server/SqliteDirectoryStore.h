#pragma once
// The embedded store of hvnd: one SQLite file (DIR/hvnd.db) for one node.
//
// The schema carries its version in the table schema_version; a new or older file is brought up
// to date in one transaction at Open, a file of a newer version or not of ours is refused.
// Account and invitation writes are committed with synchronous=FULL before the call returns;
// presence rows are cheap to rebuild and are written in batches by the node. Every statement is
// prepared once and bound with parameters; nothing from outside ever becomes SQL text.
#include "server/IDirectoryStore.h"

#include <QString>

#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace hvn::server {

class SqliteDirectoryStore : public IDirectoryStore {
  public:
    static constexpr int kSchemaVersion = 1;

    SqliteDirectoryStore();
    ~SqliteDirectoryStore() override;
    SqliteDirectoryStore(const SqliteDirectoryStore&) = delete;
    SqliteDirectoryStore& operator=(const SqliteDirectoryStore&) = delete;

    // Opens (creating when missing) the file and brings its schema up to date. On failure
    // `error` says why and the store stays closed (every call then gives Unreachable).
    bool Open(const QString& path, QString* error);
    void Close();
    bool IsOpen() const { return db_ != nullptr; }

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

  private:
    mutable QString lastError_;
    class Stmt;
    enum Sql : int;
    StoreStatus Map(int rc) const;
    StoreStatus Exec(const char* sql);
    Stmt& Prepared(Sql which);
    StoreStatus Begin();
    StoreStatus Commit();
    void Rollback();
    bool Migrate(QString* error);

    sqlite3* db_ = nullptr;
    std::unique_ptr<Stmt[]> stmts_;
};

}  // namespace hvn::server
