/*
 * Keeps accounts, presence leases and invitations in one SQLite file. Open creates the file, sets
 * the connection up, migrates the schema and prepares the statements, in that order, because each
 * stage needs the one before. After that a call fetches its statement through Prepared, binds,
 * steps, and turns the SQLite result into a StoreStatus with Map. Calls that touch several rows,
 * or check before they write, run between Begin and Commit and roll back on failure. The
 * connection and the prepared statements are shared by all calls, so a statement has one use at a
 * time.
 */
#include "server/SqliteDirectoryStore.h"

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <iterator>

#include <fcntl.h>
#include <unistd.h>

namespace hvn::server {

namespace {
// A locked file is waited for this long before a statement gives Unreachable: the node's event
// loop must not stall behind another process (the sqlite3 shell, a backup).
constexpr int kBusyTimeoutMs = 250;

// Version 1. Accounts are keyed by the e-mail address exactly as registered.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE account (
    email        TEXT PRIMARY KEY NOT NULL,
    name         TEXT NOT NULL,
    pwhash       BLOB NOT NULL,
    list_public  INTEGER NOT NULL DEFAULT 0,
    public_text  TEXT NOT NULL DEFAULT '',
    cookie       TEXT NOT NULL DEFAULT '',
    created_ms   INTEGER NOT NULL,
    updated_ms   INTEGER NOT NULL
);
CREATE TABLE presence (
    email        TEXT PRIMARY KEY NOT NULL,
    name         TEXT NOT NULL,
    address      INTEGER NOT NULL,
    port         INTEGER NOT NULL,
    node         TEXT NOT NULL,
    lease_until  INTEGER NOT NULL
);
CREATE INDEX presence_lease ON presence(lease_until);
CREATE INDEX presence_node ON presence(node);
CREATE TABLE invitation (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    friend_email TEXT NOT NULL,
    own_email    TEXT NOT NULL,
    own_name     TEXT NOT NULL,
    message      TEXT NOT NULL,
    cookie       BLOB NOT NULL,
    from_address INTEGER NOT NULL,
    created_ms   INTEGER NOT NULL,
    sent_ms      INTEGER
);
)sql";
}  // namespace

// Owns one prepared statement and finalizes it when destroyed. The binding calls return the object
// so that they can be chained; their result codes are not looked at.
class SqliteDirectoryStore::Stmt {
  public:
    sqlite3_stmt* s = nullptr;

    ~Stmt() { sqlite3_finalize(s); }
    // Call once per object, since a second call would overwrite s without finalizing it. The
    // persistent flag tells SQLite that the statement will be kept for long and reused.
    bool Prepare(sqlite3* db, const char* sql) {
        return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) == SQLITE_OK;
    }
    // Clears the previous use; call before binding.
    Stmt& Reset() {
        // The reset must come first: SQLite refuses to bind to a statement that is still in the
        // middle of its rows. Clearing the bindings keeps values of the last call from leaking
        // into this one.
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        return *this;
    }
    Stmt& Bind(int i, qint64 v) {
        sqlite3_bind_int64(s, i, v);
        return *this;
    }
    Stmt& Bind(int i, const QString& text) {
        const QByteArray u = text.toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the text, which it must because u is gone when this
        // method returns. A null QString becomes empty text, not NULL.
        sqlite3_bind_text(s, i, u.constData(), static_cast<int>(u.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // An empty array is stored as a blob of length zero rather than NULL, which the NOT NULL
    // columns pwhash and cookie would refuse.
    Stmt& BindBlob(int i, const QByteArray& b) {
        if (b.isEmpty())
            sqlite3_bind_zeroblob(s, i, 0);
        else
            sqlite3_bind_blob(s, i, b.constData(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
        return *this;
    }
    int Step() { return sqlite3_step(s); }
    // One step of a statement that yields no more rows to read, made ready for its next use.
    int Run() {
        // The code is saved before the reset so that the caller sees the result of the step.
        // Resetting at once also ends the statement's hold on the database, so that a following
        // COMMIT or ROLLBACK finds it idle.
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc;
    }
    qint64 Int(int col) const { return sqlite3_column_int64(s, col); }
    QString Text(int col) const {
        // The text is fetched before its length: the fetch may convert the value to UTF-8, and the
        // byte count must be that of the converted form. The pointer lasts only until the next
        // step or reset, hence the copy.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
        return QString::fromUtf8(p, sqlite3_column_bytes(s, col));
    }
    QByteArray Blob(int col) const {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(s, col));
        const int n = sqlite3_column_bytes(s, col);
        // SQLite gives a null pointer for a blob of length zero, so that case becomes an empty
        // array.
        return p && n > 0 ? QByteArray(p, n) : QByteArray();
    }
};

// Each value is an index into kStatements and stmts_, so the order here must match the order of
// the SQL texts. kSqlCount stays last because it sizes the array.
enum SqliteDirectoryStore::Sql : int {
    kFindAccount,
    kInsertAccount,
    kUpdateAccount,
    kAccountExists,
    kUpsertPresence,
    kRenewLease,
    kRemovePresence,
    kRemoveNode,
    kFindPresence,
    kExpired,
    kRemoveExpired,
    kInsertInvitation,
    kSqlCount
};

namespace {
// In the order of enum Sql. The numbers ?1, ?2 and so on are the positions given to Bind, and the
// column order of a SELECT is the one its reader passes to Text, Int and Blob.
const char* const kStatements[] = {
    "SELECT email, name, pwhash, list_public, public_text, cookie, created_ms, updated_ms "
    "FROM account WHERE email = ?1",
    "INSERT INTO account (email, name, pwhash, list_public, public_text, cookie, created_ms, "
    "updated_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
    "UPDATE account SET email = ?2, name = ?3, pwhash = ?4, list_public = ?5, public_text = ?6, "
    "cookie = ?7, updated_ms = ?8 WHERE email = ?1",
    "SELECT 1 FROM account WHERE email = ?1",
    "INSERT INTO presence (email, name, address, port, node, lease_until) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(email) DO UPDATE SET name = excluded.name, "
    "address = excluded.address, port = excluded.port, node = excluded.node, "
    "lease_until = excluded.lease_until",
    "UPDATE presence SET lease_until = ?3 WHERE email = ?1 AND node = ?2",
    "DELETE FROM presence WHERE email = ?1 AND node = ?2",
    "DELETE FROM presence WHERE node = ?1",
    "SELECT email, name, address, port, node, lease_until FROM presence "
    "WHERE email = ?1 AND lease_until >= ?2",
    "SELECT email FROM presence WHERE lease_until < ?1",
    "DELETE FROM presence WHERE lease_until < ?1",
    "INSERT INTO invitation (friend_email, own_email, own_name, message, cookie, from_address, "
    "created_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
};
}  // namespace

SqliteDirectoryStore::SqliteDirectoryStore() = default;

SqliteDirectoryStore::~SqliteDirectoryStore() {
    Close();
}

void SqliteDirectoryStore::Close() {
    // The statements are finalized before the connection goes; sqlite3_close_v2 would otherwise
    // keep the connection alive behind the scenes until the last of them was finalized.
    stmts_.reset();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

// Turns an SQLite result code into the store's status and, on failure, records the text that
// LastError returns. A success leaves the earlier text in place.
StoreStatus SqliteDirectoryStore::Map(int rc) const {
    // Extended codes carry the primary code in their low byte: 1555, a primary key violation,
    // gives 19, SQLITE_CONSTRAINT. Without the mask the cases below would miss them.
    const int primary = rc & 0xFF;
    if (primary != SQLITE_OK && primary != SQLITE_ROW && primary != SQLITE_DONE) {
        const QString message = QString::fromUtf8(db_ ? sqlite3_errmsg(db_) : "not open");
        const QString kind = QString::fromUtf8(sqlite3_errstr(rc));
        lastError_ = message == kind ? message : QStringLiteral("%1 (%2)").arg(message, kind);
    }
    switch (primary) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return StoreStatus::Ok;
        // Any broken constraint ends here, a duplicate primary key as well as a NULL in a NOT NULL
        // column.
        case SQLITE_CONSTRAINT:
            return StoreStatus::Conflict;
        // Conditions of the file or its locks rather than of the request, which may pass by
        // themselves.
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_CANTOPEN:
        case SQLITE_IOERR:
            return StoreStatus::Unreachable;
        default:
            return StoreStatus::Error;
    }
}

StoreStatus SqliteDirectoryStore::Exec(const char* sql) {
    if (!db_) return StoreStatus::Unreachable;
    return Map(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

SqliteDirectoryStore::Stmt& SqliteDirectoryStore::Prepared(Sql which) {
    // The array exists only after a successful Open, so callers test db_ first. The reference is
    // to the shared statement: asking for the same one again wipes the bindings and rows of the
    // earlier use.
    return stmts_[which].Reset();
}

StoreStatus SqliteDirectoryStore::Begin() {
    // IMMEDIATE takes the write lock at the start. A plain BEGIN would take it at the first write,
    // where a transaction that had already read could fail halfway with SQLITE_BUSY.
    return Exec("BEGIN IMMEDIATE");
}

StoreStatus SqliteDirectoryStore::Commit() {
    const StoreStatus st = Exec("COMMIT");
    // A COMMIT that fails, for example on a busy file, can leave the transaction open, and the
    // next BEGIN would then be refused.
    if (st != StoreStatus::Ok) Rollback();
    return st;
}

void SqliteDirectoryStore::Rollback() {
    // Autocommit is off only inside a transaction. SQLite rolls back by itself after some errors,
    // and a second ROLLBACK would then be an error of its own.
    if (db_ && !sqlite3_get_autocommit(db_))
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool SqliteDirectoryStore::Open(const QString& path, QString* error) {
    // Catches a missing or extra SQL text at compile time, but not two texts in the wrong order.
    static_assert(std::size(kStatements) == kSqlCount);
    // Opening again replaces the earlier connection, and fail closes whatever has been opened so
    // far, so a failed Open leaves db_ null.
    Close();
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        Close();
        return false;
    };
    const QByteArray file = QFile::encodeName(path);
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Created here so that the file (and SQLite's -wal and -shm files after it) is private.
    const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Saved at once, because the calls that build the message may change errno.
        const int e = errno;
        return fail(QFileInfo::exists(path)
                        ? QStringLiteral("cannot write %1: %2")
                              .arg(path, QString::fromLocal8Bit(std::strerror(e)))
                        : QStringLiteral("cannot create %1: %2")
                              .arg(path, QString::fromLocal8Bit(std::strerror(e))));
    }
    ::close(fd);
    // SQLite usually hands back a connection even when opening fails, which is why the message can
    // be read from it and why fail still has to close it.
    if (sqlite3_open_v2(file.constData(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return fail(QStringLiteral("cannot open %1: %2")
                        .arg(path, QString::fromUtf8(db_ ? sqlite3_errmsg(db_) : "no memory")));
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    if (Exec("PRAGMA journal_mode = WAL") != StoreStatus::Ok ||
        Exec("PRAGMA synchronous = FULL") != StoreStatus::Ok)
        return fail(QStringLiteral("cannot use %1: %2").arg(path, lastError_));
    QString why;
    // Must come before the loop below: preparing a statement fails while the tables it names do
    // not exist.
    if (!Migrate(&why)) return fail(why);
    stmts_ = std::make_unique<Stmt[]>(kSqlCount);
    for (int i = 0; i < kSqlCount; ++i)
        if (!stmts_[i].Prepare(db_, kStatements[i]))
            return fail(QStringLiteral("%1: %2").arg(path, QString::fromUtf8(sqlite3_errmsg(db_))));
    return true;
}

// Checks whose file this is and brings its schema up to date, all in one transaction, so that a
// failure leaves the file as it was and two processes opening it together cannot both create the
// tables.
bool SqliteDirectoryStore::Migrate(QString* error) {
    if (Begin() != StoreStatus::Ok) {
        *error = QStringLiteral("database locked or not a database");
        return false;
    }
    auto fail = [&](const QString& why) {
        Rollback();
        *error = why;
        return false;
    };
    // Returns the first column of the first row, or -1 when the query fails or yields nothing, so
    // that callers can tell a failure from a count of 0.
    auto count = [&](const char* sql) -> int {
        sqlite3_stmt* s = nullptr;
        int n = -1;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            n = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
        return n;
    };
    // The first real read of the file's content. Zero entries mean a new or empty file, which gets
    // the schema; a file with entries must prove to be ours.
    const int tables = count("SELECT count(*) FROM sqlite_master");
    if (tables < 0) return fail(QStringLiteral("not a database"));
    int version = 0;
    if (tables > 0) {
        if (count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                  "name = 'schema_version'") != 1)
            return fail(QStringLiteral("a database of another program"));
        // max() over an empty table is NULL, which reads as 0 and so falls under the damaged case
        // below.
        version = count("SELECT max(version) FROM schema_version");
        if (version < 1) return fail(QStringLiteral("a damaged schema_version table"));
        if (version > kSchemaVersion)
            return fail(QStringLiteral("schema version %1 is newer than this hvnd (%2)")
                            .arg(version)
                            .arg(kSchemaVersion));
    } else {
        if (sqlite3_exec(db_, "CREATE TABLE schema_version (version INTEGER NOT NULL)", nullptr,
                         nullptr, nullptr) != SQLITE_OK)
            return fail(QString::fromUtf8(sqlite3_errmsg(db_)));
    }
    // Each step brings version n-1 to n; later versions add their step here.
    if (version < 1 && sqlite3_exec(db_, kSchemaV1, nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(QString::fromUtf8(sqlite3_errmsg(db_)));
    // The new version is added as a row beside any older ones, which is why max(version) is the
    // one read. It is written in the same transaction as the tables, so neither can be there
    // without the other.
    if (version < kSchemaVersion) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO schema_version (version) VALUES (?1)", -1, &s,
                           nullptr);
        sqlite3_bind_int(s, 1, kSchemaVersion);
        const int rc = sqlite3_step(s);
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) return fail(QString::fromUtf8(sqlite3_errmsg(db_)));
    }
    // Commit has already rolled back when it fails, so fail is not needed here.
    if (Commit() != StoreStatus::Ok) {
        *error = QStringLiteral("cannot write the schema");
        return false;
    }
    return true;
}

// The e-mail must match exactly as stored, since the column has no case-folding collation. out may
// be null to ask only whether the account exists.
StoreStatus SqliteDirectoryStore::FindAccount(const QString& email, Account* out) {
    if (!db_) return StoreStatus::Unreachable;
    Stmt& s = Prepared(kFindAccount).Bind(1, email);
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return StoreStatus::NotFound;
    if (rc != SQLITE_ROW) return Map(rc);
    if (out) {
        out->email = s.Text(0);
        out->name = s.Text(1);
        out->passwordHash = s.Blob(2);
        out->listPublic = s.Int(3) != 0;
        out->publicText = s.Text(4);
        out->cookie = s.Text(5);
        out->createdMs = s.Int(6);
        out->updatedMs = s.Int(7);
    }
    // The statement stopped on a row, and until it is reset it keeps a read transaction open on
    // the file. The values are copied out before this.
    sqlite3_reset(s.s);
    return StoreStatus::Ok;
}

// A single INSERT is its own transaction, so no Begin is needed. An e-mail already registered
// breaks the primary key and comes back as Conflict.
StoreStatus SqliteDirectoryStore::CreateAccount(const Account& a) {
    if (!db_) return StoreStatus::Unreachable;
    Stmt& s = Prepared(kInsertAccount)
                  .Bind(1, a.email)
                  .Bind(2, a.name)
                  .BindBlob(3, a.passwordHash)
                  .Bind(4, qint64{a.listPublic})
                  .Bind(5, a.publicText)
                  .Bind(6, a.cookie)
                  .Bind(7, a.createdMs)
                  .Bind(8, a.updatedMs);
    return Map(s.Run());
}

// Rewrites the account stored under email, which may also move it to the new address a.email. The
// creation time is not touched, whatever a.createdMs holds.
StoreStatus SqliteDirectoryStore::UpdateAccount(const QString& email, const Account& a) {
    if (!db_) return StoreStatus::Unreachable;
    if (StoreStatus st = Begin(); st != StoreStatus::Ok) return st;
    // A changed address is looked up first so that a taken one gives Conflict. The write lock from
    // Begin keeps another process from registering it between this check and the update.
    if (a.email != email) {
        Stmt& e = Prepared(kAccountExists).Bind(1, a.email);
        const int rc = e.Run();
        if (rc == SQLITE_ROW) {
            Rollback();
            return StoreStatus::Conflict;
        }
        if (rc != SQLITE_DONE) {
            Rollback();
            return Map(rc);
        }
    }
    Stmt& s = Prepared(kUpdateAccount)
                  .Bind(1, email)
                  .Bind(2, a.email)
                  .Bind(3, a.name)
                  .BindBlob(4, a.passwordHash)
                  .Bind(5, qint64{a.listPublic})
                  .Bind(6, a.publicText)
                  .Bind(7, a.cookie)
                  .Bind(8, a.updatedMs);
    const int rc = s.Run();
    if (rc != SQLITE_DONE) {
        Rollback();
        return Map(rc);
    }
    // An UPDATE that matches no row still succeeds in SQLite; the change count is what shows that
    // no such account exists.
    if (sqlite3_changes(db_) == 0) {
        Rollback();
        return StoreStatus::NotFound;
    }
    return Commit();
}

// Writes the batch in one transaction: all records or none, and one commit instead of one per
// record. If an e-mail occurs twice, the later record wins.
StoreStatus SqliteDirectoryStore::UpsertPresence(const QList<PresenceRecord>& records) {
    if (!db_) return StoreStatus::Unreachable;
    if (records.isEmpty()) return StoreStatus::Ok;
    if (StoreStatus st = Begin(); st != StoreStatus::Ok) return st;
    for (const PresenceRecord& r : records) {
        Stmt& s = Prepared(kUpsertPresence)
                      .Bind(1, r.email)
                      .Bind(2, r.name)
                      .Bind(3, qint64{r.address})
                      .Bind(4, qint64{r.port})
                      .Bind(5, r.node)
                      .Bind(6, r.leaseUntilMs);
        const int rc = s.Run();
        if (rc != SQLITE_DONE) {
            Rollback();
            return Map(rc);
        }
    }
    return Commit();
}

StoreStatus SqliteDirectoryStore::RenewLeases(const QString& node, const QStringList& emails,
                                              qint64 leaseUntilMs) {
    if (!db_) return StoreStatus::Unreachable;
    if (emails.isEmpty()) return StoreStatus::Ok;
    if (StoreStatus st = Begin(); st != StoreStatus::Ok) return st;
    for (const QString& email : emails) {
        // An e-mail with no row, or whose row now belongs to another node, is passed over and the
        // result is still Ok.
        Stmt& s = Prepared(kRenewLease).Bind(1, email).Bind(2, node).Bind(3, leaseUntilMs);
        const int rc = s.Run();
        if (rc != SQLITE_DONE) {
            Rollback();
            return Map(rc);
        }
    }
    return Commit();
}

StoreStatus SqliteDirectoryStore::RemovePresence(const QString& node, const QStringList& emails) {
    if (!db_) return StoreStatus::Unreachable;
    if (emails.isEmpty()) return StoreStatus::Ok;
    if (StoreStatus st = Begin(); st != StoreStatus::Ok) return st;
    for (const QString& email : emails) {
        // The node is part of the condition: if a telephone has moved from node A to node B, a
        // late removal by A leaves B's row alone.
        Stmt& s = Prepared(kRemovePresence).Bind(1, email).Bind(2, node);
        const int rc = s.Run();
        if (rc != SQLITE_DONE) {
            Rollback();
            return Map(rc);
        }
    }
    return Commit();
}

// Drops all rows of one node in a single statement; Ok also when it had none.
StoreStatus SqliteDirectoryStore::RemoveNodePresence(const QString& node) {
    if (!db_) return StoreStatus::Unreachable;
    Stmt& s = Prepared(kRemoveNode).Bind(1, node);
    return Map(s.Run());
}

// A lease counts up to and including its last millisecond: with lease_until 5000 the row is found
// at 5000 and not at 5001. RemoveExpiredPresence uses the exact opposite test, so a row is never
// both.
StoreStatus SqliteDirectoryStore::FindPresence(const QString& email, qint64 nowMs,
                                               PresenceRecord* out) {
    if (!db_) return StoreStatus::Unreachable;
    Stmt& s = Prepared(kFindPresence).Bind(1, email).Bind(2, nowMs);
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return StoreStatus::NotFound;
    if (rc != SQLITE_ROW) return Map(rc);
    if (out) {
        out->email = s.Text(0);
        out->name = s.Text(1);
        out->address = static_cast<std::uint32_t>(s.Int(2));
        out->port = static_cast<std::uint16_t>(s.Int(3));
        out->node = s.Text(4);
        out->leaseUntilMs = s.Int(5);
    }
    sqlite3_reset(s.s);
    return StoreStatus::Ok;
}

// Collects the expired e-mails and then deletes those rows. Both statements use the same nowMs
// under one write lock, so the list names exactly the rows deleted. gone is appended to, not
// cleared, and is filled before the commit, so use it only when the result is Ok.
StoreStatus SqliteDirectoryStore::RemoveExpiredPresence(qint64 nowMs, QStringList* gone) {
    if (!db_) return StoreStatus::Unreachable;
    if (StoreStatus st = Begin(); st != StoreStatus::Ok) return st;
    Stmt& q = Prepared(kExpired).Bind(1, nowMs);
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW)
        if (gone) gone->append(q.Text(0));
    // Ends the read before the delete, or before the rollback if a step failed.
    sqlite3_reset(q.s);
    if (rc != SQLITE_DONE) {
        Rollback();
        return Map(rc);
    }
    Stmt& d = Prepared(kRemoveExpired).Bind(1, nowMs);
    rc = d.Run();
    if (rc != SQLITE_DONE) {
        Rollback();
        return Map(rc);
    }
    return Commit();
}

// Leaves sent_ms NULL and lets SQLite assign the id. Nothing is checked for duplicates, so the
// same invitation stored twice gives two rows.
StoreStatus SqliteDirectoryStore::AddInvitation(const Invitation& inv) {
    if (!db_) return StoreStatus::Unreachable;
    Stmt& s = Prepared(kInsertInvitation)
                  .Bind(1, inv.friendEmail)
                  .Bind(2, inv.ownEmail)
                  .Bind(3, inv.ownName)
                  .Bind(4, inv.message)
                  .BindBlob(5, inv.cookie)
                  .Bind(6, qint64{inv.fromAddress})
                  .Bind(7, inv.createdMs);
    return Map(s.Run());
}

}  // namespace hvn::server
