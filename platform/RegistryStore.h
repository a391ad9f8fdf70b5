#pragma once
// The settings store: our stand-in for the registry.
//
// One SQLite file per installation home (Paths::RegistryFile()) holds the three hives. A key is a
// path of names separated by '\' ("Software\Brookfen\HVN"); creating a key creates its parents.
// Values are typed: text (REG_SZ, UTF-8 bytes), bytes (REG_BINARY) or a 32-bit number (REG_DWORD,
// four bytes little-endian). Key and value names are compared with ASCII case folding; a name
// keeps the spelling it had when it was first created ("Install" written later as "install" stays
// "Install"), as the registry does.
//
// Every write is one transaction committed with synchronous=FULL in WAL mode, so it is on disk
// when the call returns and a crash never leaves half of it. Two processes of the same home may
// use the file at once; a busy file is waited for (up to five seconds) before a write fails.
//
// A missing file is created by the first write only; reads of a missing file give
// ERROR_FILE_NOT_FOUND. A file that is not a store of ours (garbage, another program's database,
// a newer format) is never written to: every operation then gives ERROR_BADDB.
//
// Not thread-safe: each store belongs to the thread that uses it (the UI thread).
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

struct sqlite3;

namespace hvn {

// Win32-style result codes returned by every registry operation.
constexpr long ERROR_SUCCESS = 0;
constexpr long ERROR_FILE_NOT_FOUND = 2;
constexpr long ERROR_ACCESS_DENIED = 5;
constexpr long ERROR_INVALID_HANDLE = 6;
constexpr long ERROR_INVALID_DATA = 13;  // value of another type than the query asks for
constexpr long ERROR_OUTOFMEMORY = 14;
constexpr long ERROR_INVALID_PARAMETER = 87;  // bad name, type or size
constexpr long ERROR_MORE_DATA = 234;
constexpr long ERROR_BADDB = 1009;
constexpr long ERROR_CANTOPEN = 1011;
constexpr long ERROR_CANTREAD = 1012;
constexpr long ERROR_CANTWRITE = 1013;
constexpr long ERROR_KEY_DELETED = 1018;

// The system's description of a result code ("The system cannot find the file specified.").
QString ErrorText(long code);

// Value types (the registry's numbers).
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;

// Limits, as the registry has them; longer names or data give ERROR_INVALID_PARAMETER.
constexpr int kMaxKeyNameChars = 255;      // one component of a key path
constexpr int kMaxKeyPathChars = 1024;     // a whole key path
constexpr int kMaxValueNameChars = 16383;  // a value name
constexpr int kMaxValueBytes = 1 << 20;    // the data of one value

enum class Hive { LocalMachine, CurrentUser, ClassesRoot };

// "HKEY_LOCAL_MACHINE", "HKLM", "HKEY_CURRENT_USER", "HKCU", "HKEY_CLASSES_ROOT", "HKCR", in
// any letter case; nullopt for anything else.
std::optional<Hive> ParseHive(const QString& name);
// The long name: "HKEY_LOCAL_MACHINE".
QString HiveName(Hive hive);

// One value: its type and its data bytes exactly as stored.
struct RegValue {
    uint32_t type = REG_NONE;
    QByteArray data;

    static RegValue String(const QString& text);  // REG_SZ, UTF-8, no terminator
    static RegValue Dword(uint32_t number);       // REG_DWORD, little-endian
    static RegValue Binary(const QByteArray& bytes);

    // The number of a REG_DWORD of four bytes; nullopt for anything else.
    std::optional<uint32_t> ToDword() const;
    // The text of a REG_SZ, decoded from UTF-8 up to the first NUL byte; nullopt for other types.
    std::optional<QString> ToString() const;

    bool operator==(const RegValue&) const = default;
};

struct RegNamedValue {
    QString name;
    RegValue value;
};

class RegistryStore {
  public:
    explicit RegistryStore(const QString& path);
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    // The store of this program's home (Paths::RegistryFile() at first use).
    static RegistryStore& Default();
    // Forgets the default store so that the next Default() follows a changed HVN_HOME (tests).
    static void ResetDefault();

    const QString& FilePath() const { return path_; }

    // Creates the key and any missing parents; success when it exists already.
    long CreateKey(Hive hive, const QString& key);
    // ERROR_SUCCESS when the key exists, ERROR_FILE_NOT_FOUND when it does not, else the error
    // that prevented the look-up (ERROR_BADDB, ...). The hive root ("") always exists.
    long CheckKey(Hive hive, const QString& key);
    bool KeyExists(Hive hive, const QString& key) { return CheckKey(hive, key) == ERROR_SUCCESS; }

    // ERROR_FILE_NOT_FOUND when the key or the value does not exist.
    long GetValue(Hive hive, const QString& key, const QString& name, RegValue* out);
    // The key must exist (ERROR_FILE_NOT_FOUND otherwise). Types REG_SZ, REG_BINARY and
    // REG_DWORD (exactly four bytes) only.
    long SetValue(Hive hive, const QString& key, const QString& name, const RegValue& value);
    long DeleteValue(Hive hive, const QString& key, const QString& name);
    // Deletes the key with all its subkeys and values in one transaction. A hive root cannot be
    // deleted (ERROR_ACCESS_DENIED).
    long DeleteKey(Hive hive, const QString& key);

    // Names of the direct subkeys, sorted without regard to case.
    long SubKeys(Hive hive, const QString& key, QStringList* out);
    // The values of the key, sorted by name without regard to case.
    long Values(Hive hive, const QString& key, QList<RegNamedValue>* out);

    // Groups the writes that follow into one transaction: none of them reaches the file until
    // the matching EndBatch commits, so a crash in the middle leaves the store as it was. Each
    // operation inside still succeeds or fails on its own (a savepoint each). Batches nest.
    long BeginBatch();
    long EndBatch();

    // BeginBatch / EndBatch for a scope.
    class Batch {
      public:
        explicit Batch(RegistryStore& store) : store_(store), rc_(store.BeginBatch()) {}
        ~Batch() {
            if (rc_ == 0) store_.EndBatch();
        }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

      private:
        RegistryStore& store_;
        long rc_;
    };

  private:
    // Read: never creates the file. Change: writes to an existing store only. Write: creates the
    // file and its tables when missing.
    enum class Need { Read, Change, Write };
    struct Stmt;

    template <typename Body>
    long Transact(Need need, Body body);
    long Open(Need need);
    void CloseDb();
    long Validate();
    long CreateSchema();
    void UseWal();
    long Resolve(const QStringList& parts, Hive hive, int64_t* id, long missing);
    long Exec(const char* sql, Need need);
    long Begin(Need need);
    long Commit();
    void Rollback();
    long MapError(int rc, Need need) const;

    QString path_;
    sqlite3* db_ = nullptr;
    int batchDepth_ = 0;
    bool empty_ = false;  // the open file holds no tables yet (new or zero-length)
    uint64_t dev_ = 0, ino_ = 0;
};

}  // namespace hvn
