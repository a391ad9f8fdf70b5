#include "platform/RegistryStore.h"

#include "platform/Paths.h"

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace hvn {
namespace {

// Marks a file as a store of ours ("HVNR"); a database without it is never written to.
constexpr int kApplicationId = 0x48564E52;
constexpr int kSchemaVersion = 1;
// How long a write waits for another process that holds the file.
constexpr int kBusyTimeoutMs = 5000;

// ASCII case folding: the comparison key of key and value names.
QString Fold(const QString& name) {
    QString folded = name;
    for (QChar& c : folded) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) c = QChar(c.unicode() + ('a' - 'A'));
    }
    return folded;
}

int64_t RootId(Hive hive) {
    return 1 + static_cast<int>(hive);
}

// Splits "Software\Brookfen\HVN" into its names. One leading and one trailing '\' are ignored;
// an empty name inside the path, or a name or path over the limits, is a bad parameter.
long SplitKey(const QString& key, QStringList* parts) {
    parts->clear();
    if (key.size() > kMaxKeyPathChars) return ERROR_INVALID_PARAMETER;
    QString trimmed = key;
    if (trimmed.startsWith(QLatin1Char('\\'))) trimmed.remove(0, 1);
    if (trimmed.endsWith(QLatin1Char('\\'))) trimmed.chop(1);
    if (trimmed.isEmpty()) return ERROR_SUCCESS;
    *parts = trimmed.split(QLatin1Char('\\'));
    for (const QString& part : *parts) {
        if (part.isEmpty() || part.size() > kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

bool ValidValueName(const QString& name) {
    return name.size() <= kMaxValueNameChars;
}

}  // namespace

// ---- result texts ---------------------------------------------------------------------------

QString ErrorText(long code) {
    switch (code) {
        case ERROR_SUCCESS:
            return QStringLiteral("The operation completed successfully.");
        case ERROR_FILE_NOT_FOUND:
            return QStringLiteral("The system cannot find the file specified.");
        case ERROR_ACCESS_DENIED:
            return QStringLiteral("Access is denied.");
        case ERROR_INVALID_HANDLE:
            return QStringLiteral("The handle is invalid.");
        case ERROR_INVALID_DATA:
            return QStringLiteral("The data is invalid.");
        case ERROR_OUTOFMEMORY:
            return QStringLiteral("Not enough storage is available to complete this operation.");
        case ERROR_INVALID_PARAMETER:
            return QStringLiteral("The parameter is incorrect.");
        case ERROR_MORE_DATA:
            return QStringLiteral("More data is available.");
        case ERROR_BADDB:
            return QStringLiteral("The configuration registry database is corrupt.");
        case ERROR_CANTOPEN:
            return QStringLiteral("The configuration registry key could not be opened.");
        case ERROR_CANTREAD:
            return QStringLiteral("The configuration registry key could not be read.");
        case ERROR_CANTWRITE:
            return QStringLiteral("The configuration registry key could not be written.");
        case ERROR_KEY_DELETED:
            return QStringLiteral(
                "Illegal operation attempted on a registry key that has been marked for deletion.");
        default:
            return QStringLiteral("Unknown error %1.").arg(code);
    }
}

// ---- hives and values -----------------------------------------------------------------------

std::optional<Hive> ParseHive(const QString& name) {
    const QString n = Fold(name);
    if (n == QLatin1String("hkey_local_machine") || n == QLatin1String("hklm"))
        return Hive::LocalMachine;
    if (n == QLatin1String("hkey_current_user") || n == QLatin1String("hkcu"))
        return Hive::CurrentUser;
    if (n == QLatin1String("hkey_classes_root") || n == QLatin1String("hkcr"))
        return Hive::ClassesRoot;
    return std::nullopt;
}

QString HiveName(Hive hive) {
    switch (hive) {
        case Hive::LocalMachine:
            return QStringLiteral("HKEY_LOCAL_MACHINE");
        case Hive::CurrentUser:
            return QStringLiteral("HKEY_CURRENT_USER");
        case Hive::ClassesRoot:
            return QStringLiteral("HKEY_CLASSES_ROOT");
    }
    return QString();
}

RegValue RegValue::String(const QString& text) {
    return {REG_SZ, text.toUtf8()};
}

RegValue RegValue::Dword(uint32_t number) {
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
    return {REG_DWORD, b};
}

RegValue RegValue::Binary(const QByteArray& bytes) {
    return {REG_BINARY, bytes};
}

std::optional<uint32_t> RegValue::ToDword() const {
    if (type != REG_DWORD || data.size() != 4) return std::nullopt;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
        n |= static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << (8 * i);
    return n;
}

std::optional<QString> RegValue::ToString() const {
    if (type != REG_SZ) return std::nullopt;
    const int nul = data.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? data : data.left(nul));
}

// ---- statements -----------------------------------------------------------------------------

struct RegistryStore::Stmt {
    sqlite3_stmt* s = nullptr;
    int rc = SQLITE_OK;

    Stmt(sqlite3* db, const char* sql) { rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
    ~Stmt() { sqlite3_finalize(s); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool Ok() const { return rc == SQLITE_OK && s; }
    void Bind(int i, int64_t v) { sqlite3_bind_int64(s, i, v); }
    void Bind(int i, const QString& text) {
        const QByteArray u = text.toUtf8();
        sqlite3_bind_text(s, i, u.constData(), static_cast<int>(u.size()), SQLITE_TRANSIENT);
    }
    void BindBlob(int i, const QByteArray& b) {
        // A null pointer would bind SQL NULL; an empty value is a zero-length blob.
        if (b.isEmpty())
            sqlite3_bind_zeroblob(s, i, 0);
        else
            sqlite3_bind_blob(s, i, b.constData(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    }
    int Step() { return rc = sqlite3_step(s); }
    int64_t Int(int col) const { return sqlite3_column_int64(s, col); }
    QString Text(int col) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
        return QString::fromUtf8(p, sqlite3_column_bytes(s, col));
    }
    QByteArray Blob(int col) const {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(s, col));
        const int n = sqlite3_column_bytes(s, col);
        return p && n > 0 ? QByteArray(p, n) : QByteArray();
    }
};

// ---- the store ------------------------------------------------------------------------------

namespace {
std::unique_ptr<RegistryStore>& DefaultSlot() {
    static std::unique_ptr<RegistryStore> store;
    return store;
}
}  // namespace

RegistryStore& RegistryStore::Default() {
    auto& slot = DefaultSlot();
    if (!slot) slot = std::make_unique<RegistryStore>(Paths::RegistryFile());
    return *slot;
}

void RegistryStore::ResetDefault() {
    DefaultSlot().reset();
}

RegistryStore::RegistryStore(const QString& path) : path_(path) {}

RegistryStore::~RegistryStore() {
    CloseDb();
}

void RegistryStore::CloseDb() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    empty_ = false;
    dev_ = ino_ = 0;
}

long RegistryStore::MapError(int rc, Need need) const {
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return ERROR_SUCCESS;
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
        case SQLITE_SCHEMA:
            return ERROR_BADDB;
        case SQLITE_NOMEM:
            return ERROR_OUTOFMEMORY;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        case SQLITE_CANTOPEN:
            return ERROR_CANTOPEN;
        case SQLITE_TOOBIG:
            return ERROR_INVALID_PARAMETER;
        default:  // busy beyond the time-out, I/O error, disk full, ...
            return need == Need::Read ? ERROR_CANTREAD : ERROR_CANTWRITE;
    }
}

long RegistryStore::Exec(const char* sql, Need need) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    return MapError(rc, need);
}

long RegistryStore::Begin(Need need) {
    return need == Need::Read ? Exec("BEGIN", Need::Read) : Exec("BEGIN IMMEDIATE", Need::Write);
}

long RegistryStore::Commit() {
    const long r = Exec("COMMIT", Need::Write);
    if (r != ERROR_SUCCESS) Rollback();
    return r;
}

void RegistryStore::Rollback() {
    if (db_ && !sqlite3_get_autocommit(db_))
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Reads the header and the schema in one statement (one snapshot: another process may be
// creating the tables right now). A zero-length or brand-new file is an empty store (empty_);
// anything that is not a store of ours in our format is ERROR_BADDB.
long RegistryStore::Validate() {
    Stmt s(
        db_,
        "SELECT (SELECT application_id FROM pragma_application_id()), "
        "(SELECT user_version FROM pragma_user_version()), "
        "(SELECT count(*) FROM sqlite_master), "
        "(SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('keys', 'vals'))");
    if (!s.Ok()) return MapError(s.rc, Need::Read);
    if (s.Step() != SQLITE_ROW) return MapError(s.rc, Need::Read);
    const int64_t appId = s.Int(0), version = s.Int(1), objects = s.Int(2), ours = s.Int(3);
    if (appId == 0 && version == 0 && objects == 0) {
        empty_ = true;
        return ERROR_SUCCESS;
    }
    if (appId != kApplicationId || version != kSchemaVersion || ours != 2) return ERROR_BADDB;
    empty_ = false;
    return ERROR_SUCCESS;
}

long RegistryStore::CreateSchema() {
    long r = Begin(Need::Write);
    if (r != ERROR_SUCCESS) return r;
    // Another process may have created the tables since we looked.
    if ((r = Validate()) != ERROR_SUCCESS || !empty_) {
        Rollback();
        return r;
    }
    static const char* const kSchema[] = {
        "CREATE TABLE keys(id INTEGER PRIMARY KEY, parent INTEGER REFERENCES keys(id), "
        "name TEXT NOT NULL, fold TEXT NOT NULL)",
        "CREATE UNIQUE INDEX keys_by_name ON keys(parent, fold)",
        "CREATE TABLE vals(key INTEGER NOT NULL REFERENCES keys(id), name TEXT NOT NULL, "
        "fold TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold)) "
        "WITHOUT ROWID",
        // The hive roots: ids 1, 2, 3 in the order of enum Hive.
        "INSERT INTO keys(id, parent, name, fold) VALUES "
        "(1, NULL, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine'), "
        "(2, NULL, 'HKEY_CURRENT_USER', 'hkey_current_user'), "
        "(3, NULL, 'HKEY_CLASSES_ROOT', 'hkey_classes_root')",
        "PRAGMA application_id = 1213615698",  // kApplicationId
        "PRAGMA user_version = 1",             // kSchemaVersion
    };
    static_assert(kApplicationId == 1213615698 && kSchemaVersion == 1);
    for (const char* sql : kSchema) {
        if ((r = Exec(sql, Need::Write)) != ERROR_SUCCESS) {
            Rollback();
            return r;
        }
    }
    if ((r = Commit()) != ERROR_SUCCESS) return r;
    empty_ = false;
    UseWal();
    return ERROR_SUCCESS;
}

// WAL: readers never wait for a writer and a commit costs one fsync. The mode is kept in the
// file, so this runs once, right after the tables were created. Switching needs the file to
// itself for a moment and SQLite does not wait for that, so other processes looking at the new
// file are waited out here; should that never succeed the store stays correct in rollback-journal
// mode, which is just as durable.
void RegistryStore::UseWal() {
    for (int waited = 0; waited < kBusyTimeoutMs; waited += 10) {
        Stmt s(db_, "PRAGMA journal_mode = WAL");
        const int rc = s.Ok() ? s.Step() : s.rc;
        if (rc == SQLITE_ROW) return;  // now "wal" (or a mode this file cannot leave)
        if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) return;
        ::usleep(10000);
    }
}

long RegistryStore::Open(Need need) {
    const QByteArray file = QFile::encodeName(path_);
    struct stat st {};
    bool exists = ::stat(file.constData(), &st) == 0;
    // The file was removed or replaced under an open connection: start again from the new one.
    if (db_ && (!exists || static_cast<uint64_t>(st.st_dev) != dev_ ||
                static_cast<uint64_t>(st.st_ino) != ino_))
        CloseDb();

    if (!db_) {
        if (!exists) {
            if (need != Need::Write) return ERROR_FILE_NOT_FOUND;
            if (!Paths::EnsureDir(QFileInfo(path_).absolutePath())) return ERROR_CANTOPEN;
            // Created here (not by SQLite) so that it is private; SQLite gives its -wal and -shm
            // files the mode of the database.
            const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0)
                ::close(fd);
            else if (errno != EEXIST)
                return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
            if (::stat(file.constData(), &st) != 0) return ERROR_CANTOPEN;
        }
        if (!S_ISREG(st.st_mode)) return ERROR_CANTOPEN;
        const int rc = sqlite3_open_v2(file.constData(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        if (rc != SQLITE_OK) {
            const bool denied = ::access(file.constData(), R_OK) != 0 && errno == EACCES;
            CloseDb();
            return denied ? ERROR_ACCESS_DENIED : MapError(rc, need);
        }
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        dev_ = static_cast<uint64_t>(st.st_dev);
        ino_ = static_cast<uint64_t>(st.st_ino);
        long r = Validate();
        if (r == ERROR_SUCCESS) r = Exec("PRAGMA synchronous = FULL", need);
        if (r != ERROR_SUCCESS) {
            CloseDb();
            return r;
        }
    } else if (empty_) {
        // Another process may have filled it meanwhile.
        if (const long r = Validate(); r != ERROR_SUCCESS) {
            CloseDb();
            return r;
        }
    }
    if (empty_) return need == Need::Write ? CreateSchema() : ERROR_FILE_NOT_FOUND;
    return ERROR_SUCCESS;
}

long RegistryStore::Resolve(const QStringList& parts, Hive hive, int64_t* id, long missing) {
    int64_t cur = RootId(hive);
    if (!parts.isEmpty()) {
        Stmt s(db_, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
        if (!s.Ok()) return MapError(s.rc, Need::Read);
        for (const QString& part : parts) {
            sqlite3_reset(s.s);
            s.Bind(1, cur);
            s.Bind(2, Fold(part));
            const int rc = s.Step();
            if (rc == SQLITE_DONE) return missing;
            if (rc != SQLITE_ROW) return MapError(rc, Need::Read);
            cur = s.Int(0);
        }
    }
    *id = cur;
    return ERROR_SUCCESS;
}

// Runs body inside one transaction of an open store: commits when it succeeds, else rolls back.
// Reads take a snapshot (BEGIN), writes the write lock at once (BEGIN IMMEDIATE) so that two
// processes wait for each other instead of failing on a lock upgrade. A reported corruption
// closes the connection so that the next call looks at the file afresh.
template <typename Body>
long RegistryStore::Transact(Need need, Body body) {
    long r = Open(need);
    if (r != ERROR_SUCCESS) return r;
    if (batchDepth_ > 0) {
        // Inside a batch: a savepoint, so that a failing operation undoes only itself.
        if ((r = Exec("SAVEPOINT op", Need::Write)) != ERROR_SUCCESS) return r;
        r = body();
        if (r != ERROR_SUCCESS) Exec("ROLLBACK TO op", Need::Write);
        Exec("RELEASE op", Need::Write);
        if (r == ERROR_BADDB) {
            batchDepth_ = 0;
            CloseDb();
        }
        return r;
    }
    if ((r = Begin(need)) == ERROR_SUCCESS) {
        r = body();
        if (r == ERROR_SUCCESS) r = need == Need::Read ? Exec("COMMIT", Need::Read) : Commit();
        if (r != ERROR_SUCCESS) Rollback();
    }
    if (r == ERROR_BADDB) CloseDb();
    return r;
}

long RegistryStore::BeginBatch() {
    if (batchDepth_ > 0) {
        ++batchDepth_;
        return ERROR_SUCCESS;
    }
    long r = Open(Need::Write);
    if (r != ERROR_SUCCESS) return r;
    if ((r = Begin(Need::Write)) != ERROR_SUCCESS) return r;
    batchDepth_ = 1;
    return ERROR_SUCCESS;
}

long RegistryStore::EndBatch() {
    if (batchDepth_ == 0) return ERROR_INVALID_HANDLE;
    if (--batchDepth_ > 0) return ERROR_SUCCESS;
    return db_ ? Commit() : ERROR_CANTWRITE;
}

long RegistryStore::CreateKey(Hive hive, const QString& key) {
    QStringList parts;
    if (const long r = SplitKey(key, &parts); r != ERROR_SUCCESS) return r;
    return Transact(Need::Write, [&]() -> long {
        Stmt find(db_, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
        Stmt add(db_, "INSERT INTO keys(parent, name, fold) VALUES (?1, ?2, ?3)");
        if (!find.Ok()) return MapError(find.rc, Need::Write);
        if (!add.Ok()) return MapError(add.rc, Need::Write);
        int64_t cur = RootId(hive);
        for (const QString& part : parts) {
            sqlite3_reset(find.s);
            find.Bind(1, cur);
            find.Bind(2, Fold(part));
            int rc = find.Step();
            if (rc == SQLITE_ROW) {
                cur = find.Int(0);
                continue;
            }
            if (rc != SQLITE_DONE) return MapError(rc, Need::Write);
            sqlite3_reset(add.s);
            add.Bind(1, cur);
            add.Bind(2, part);
            add.Bind(3, Fold(part));
            if ((rc = add.Step()) != SQLITE_DONE) return MapError(rc, Need::Write);
            cur = sqlite3_last_insert_rowid(db_);
        }
        return ERROR_SUCCESS;
    });
}

long RegistryStore::CheckKey(Hive hive, const QString& key) {
    QStringList parts;
    if (const long r = SplitKey(key, &parts); r != ERROR_SUCCESS) return r;
    const long r = Transact(Need::Read, [&]() -> long {
        int64_t id = 0;
        return Resolve(parts, hive, &id, ERROR_FILE_NOT_FOUND);
    });
    // The hive roots exist even before the file does (the only way a root is not found).
    return r == ERROR_FILE_NOT_FOUND && parts.isEmpty() ? ERROR_SUCCESS : r;
}

long RegistryStore::GetValue(Hive hive, const QString& key, const QString& name, RegValue* out) {
    QStringList parts;
    if (const long r = SplitKey(key, &parts); r != ERROR_SUCCESS) return r;
    if (!ValidValueName(name)) return ERROR_INVALID_PARAMETER;
    return Transact(Need::Read, [&]() -> long {
        int64_t id = 0;
        if (const long f = Resolve(parts, hive, &id, ERROR_FILE_NOT_FOUND); f != ERROR_SUCCESS)
            return f;
        Stmt s(db_, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
        if (!s.Ok()) return MapError(s.rc, Need::Read);
        s.Bind(1, id);
        s.Bind(2, Fold(name));
        const int rc = s.Step();
        if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
        if (rc != SQLITE_ROW) return MapError(rc, Need::Read);
        if (out) *out = RegValue{static_cast<uint32_t>(s.Int(0)), s.Blob(1)};
        return ERROR_SUCCESS;
    });
}

long RegistryStore::SetValue(Hive hive, const QString& key, const QString& name,
                             const RegValue& value) {
    QStringList parts;
    if (const long r = SplitKey(key, &parts); r != ERROR_SUCCESS) return r;
    if (!ValidValueName(name)) return ERROR_INVALID_PARAMETER;
    if (value.type != REG_SZ && value.type != REG_BINARY && value.type != REG_DWORD)
        return ERROR_INVALID_PARAMETER;
    if (value.type == REG_DWORD && value.data.size() != 4) return ERROR_INVALID_PARAMETER;
    if (value.data.size() > kMaxValueBytes) return ERROR_INVALID_PARAMETER;
    // A value needs its key, so only a value of a hive root may bring a missing store into being.
    return Transact(parts.isEmpty() ? Need::Write : Need::Change, [&]() -> long {
        int64_t id = 0;
        if (const long f = Resolve(parts, hive, &id, ERROR_FILE_NOT_FOUND); f != ERROR_SUCCESS)
            return f;
        // The name keeps the spelling of its first write.
        Stmt s(db_,
               "INSERT INTO vals(key, name, fold, type, data) VALUES (?1, ?2, ?3, ?4, ?5) "
               "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
        if (!s.Ok()) return MapError(s.rc, Need::Write);
        s.Bind(1, id);
        s.Bind(2, name);
        s.Bind(3, Fold(name));
        s.Bind(4, static_cast<int64_t>(value.type));
        s.BindBlob(5, value.data);
        return s.Step() == SQLITE_DONE ? ERROR_SUCCESS : MapError(s.rc, Need::Write);
    });
}

long RegistryStore::DeleteValue(Hive hive, const QString& key, const QString& name) {
    QStringList parts;
    if (const long r = SplitKey(key, &parts); r != ERROR_SUCCESS) return r;
    if (!ValidValueName(name)) return ERROR_INVALID_PARAMETER;
    return Transact(Need::Change, [&]() -> long {
        int64_t id = 0;
        if (const long f = Resolve(parts, hive, &id, ERROR_FILE_NOT_FOUND); f != ERROR_SUCCESS)
            return f;
        Stmt s(db_, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
        if (!s.Ok()) return MapError(s.rc, Need::Write);
        s.Bind(1, id);
        s.Bind(2, Fold(name));
        if (s.Step() != SQLITE_DONE) return MapError(s.rc, Need::Write);
        return sqlite3_changes(db_) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

long RegistryStore::DeleteKey(Hive hive, const QString& key) {
    QStringList parts;
    if (const long r = SplitKey(key, &parts); r != ERROR_SUCCESS) return r;
    if (parts.isEmpty()) return ERROR_ACCESS_DENIED;
    return Transact(Need::Change, [&]() -> long {
        int64_t id = 0;
        if (const long f = Resolve(parts, hive, &id, ERROR_FILE_NOT_FOUND); f != ERROR_SUCCESS)
            return f;
        // Values first: the second statement still needs the keys to find the subtree.
        static const char* const kDelete[] = {
            "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL "
            "SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
            "DELETE FROM vals WHERE key IN sub",
            "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL "
            "SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
            "DELETE FROM keys WHERE id IN sub",
        };
        for (const char* sql : kDelete) {
            Stmt s(db_, sql);
            if (!s.Ok()) return MapError(s.rc, Need::Write);
            s.Bind(1, id);
            if (s.Step() != SQLITE_DONE) return MapError(s.rc, Need::Write);
        }
        return ERROR_SUCCESS;
    });
}

long RegistryStore::SubKeys(Hive hive, const QString& key, QStringList* out) {
    QStringList parts;
    if (const long r = SplitKey(key, &parts); r != ERROR_SUCCESS) return r;
    QStringList names;
    long r = Transact(Need::Read, [&]() -> long {
        int64_t id = 0;
        if (const long f = Resolve(parts, hive, &id, ERROR_FILE_NOT_FOUND); f != ERROR_SUCCESS)
            return f;
        // fold is ASCII-lowered UTF-8, so its byte order is the case-insensitive order.
        Stmt s(db_, "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold");
        if (!s.Ok()) return MapError(s.rc, Need::Read);
        s.Bind(1, id);
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW) names.append(s.Text(0));
        return rc == SQLITE_DONE ? ERROR_SUCCESS : MapError(rc, Need::Read);
    });
    if (r == ERROR_FILE_NOT_FOUND && parts.isEmpty()) r = ERROR_SUCCESS;  // an empty hive
    if (out) *out = r == ERROR_SUCCESS ? names : QStringList();
    return r;
}

long RegistryStore::Values(Hive hive, const QString& key, QList<RegNamedValue>* out) {
    QStringList parts;
    if (const long r = SplitKey(key, &parts); r != ERROR_SUCCESS) return r;
    QList<RegNamedValue> values;
    long r = Transact(Need::Read, [&]() -> long {
        int64_t id = 0;
        if (const long f = Resolve(parts, hive, &id, ERROR_FILE_NOT_FOUND); f != ERROR_SUCCESS)
            return f;
        Stmt s(db_, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY fold");
        if (!s.Ok()) return MapError(s.rc, Need::Read);
        s.Bind(1, id);
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW)
            values.append({s.Text(0), RegValue{static_cast<uint32_t>(s.Int(1)), s.Blob(2)}});
        return rc == SQLITE_DONE ? ERROR_SUCCESS : MapError(rc, Need::Read);
    });
    if (r == ERROR_FILE_NOT_FOUND && parts.isEmpty()) r = ERROR_SUCCESS;
    if (out) *out = r == ERROR_SUCCESS ? values : QList<RegNamedValue>();
    return r;
}

}  // namespace hvn
