// The settings store and its key handle: names without case, types, limits, recursive delete,
// durability, and what a missing or damaged file gives.
#include "platform/RegKey.h"
#include "platform/RegistryStore.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

using namespace hvn;

namespace {

// Relative to a hive. Creating it also creates both parents, Software and Software\Brookfen.
const QString kHvn = QStringLiteral("Software\\Brookfen\\HVN");

// Gives each test a temporary folder holding the file of store_. The default store is pointed at a
// separate home folder there, so the two never share a file.
class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        qputenv("HVN_HOME", QFile::encodeName(tmp_.path() + "/home"));
        qputenv("HVN_KEY_FILE", QFile::encodeName(tmp_.path() + "/key/protect.key"));
        // Must follow the environment changes: the default store keeps its path until it is reset,
        // and would otherwise go on using the previous test's folder.
        RegistryStore::ResetDefault();
        file_ = tmp_.path() + "/registry.db";
        // Constructing a store does not create its file. The tests for missing and zero-length
        // files rely on that.
        store_ = std::make_unique<RegistryStore>(file_);
    }
    // Runs before the temporary folder is removed, so no default store is left on a deleted path.
    void TearDown() override { RegistryStore::ResetDefault(); }

    // Closes the store and opens the file anew, as the next start of the program would.
    void Reopen() {
        // Closed first on purpose. Assigning alone would open the new store while the old one
        // still held the file.
        store_.reset();
        store_ = std::make_unique<RegistryStore>(file_);
    }

    // A file that cannot be opened also gives an empty result, so a caller that needs real content
    // has to check for it.
    QByteArray FileBytes() const {
        QFile f(file_);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Replaces the whole content. A failed open ends only this helper, not the calling test.
    void WriteFile(const QByteArray& bytes) const {
        QFile f(file_);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    // Row count of one table, read behind the store's back.
    int64_t Rows(const char* table) const {
        // Starts at -1, so that a failure to open or query cannot pass for an empty table. Opening
        // read-only keeps the count from creating the file.
        sqlite3* db = nullptr;
        int64_t n = -1;
        if (sqlite3_open_v2(QFile::encodeName(file_).constData(), &db, SQLITE_OPEN_READONLY,
                            nullptr) == SQLITE_OK) {
            sqlite3_stmt* s = nullptr;
            // SQLite cannot bind a table name as a parameter, so it is joined into the text. Pass
            // only fixed names such as "keys" and "vals".
            const QByteArray sql = QByteArray("SELECT count(*) FROM ") + table;
            if (sqlite3_prepare_v2(db, sql.constData(), -1, &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW)
                n = sqlite3_column_int64(s, 0);
            sqlite3_finalize(s);
        }
        // Called even when opening failed, because SQLite usually hands out a handle then too.
        // Closing or finalizing null does nothing.
        sqlite3_close(db);
        return n;
    }

    QTemporaryDir tmp_;
    QString file_;
    std::unique_ptr<RegistryStore> store_;
};

// ---- names ----------------------------------------------------------------------------------

TEST(RegistryHive, ParsesLongAndShortNamesInAnyCase) {
    // An empty optional marks a name that must be refused. A hive followed by a path and a
    // shortened "HKL" are refused as well: the whole text has to be a hive name.
    const struct {
        const char* text;
        std::optional<Hive> hive;
    } cases[] = {
        {"HKEY_LOCAL_MACHINE", Hive::LocalMachine},
        {"hklm", Hive::LocalMachine},
        {"HKEY_CURRENT_USER", Hive::CurrentUser},
        {"HKCU", Hive::CurrentUser},
        {"hkey_classes_root", Hive::ClassesRoot},
        {"HkCr", Hive::ClassesRoot},
        {"", std::nullopt},
        {"HKEY_USERS", std::nullopt},
        {"HKLM\\Software", std::nullopt},
        {"HKL", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseHive(c.text), c.hive) << c.text;
    // Whatever HiveName() prints must parse back to the same hive.
    for (Hive h : {Hive::LocalMachine, Hive::CurrentUser, Hive::ClassesRoot})
        EXPECT_EQ(ParseHive(HiveName(h)), h);
}

TEST_F(RegistryTest, KeyNamesIgnoreCaseAndKeepTheirFirstSpelling) {
    ASSERT_EQ(store_->CreateKey(Hive::LocalMachine, kHvn), ERROR_SUCCESS);
    // The last spelling adds a backslash at each end, which is ignored. An empty part in the
    // middle of a path is refused instead, as RefusesBadNamesTypesAndSizes checks.
    for (const char* spelling : {"Software\\Brookfen\\HVN", "software\\brookfen\\hvn",
                                 "SOFTWARE\\BROOKFEN\\HVN", "\\Software\\Brookfen\\HVN\\"})
        EXPECT_EQ(store_->CheckKey(Hive::LocalMachine, spelling), ERROR_SUCCESS) << spelling;
    EXPECT_EQ(store_->CheckKey(Hive::LocalMachine, "Software\\Brookfen"), ERROR_SUCCESS)
        << "parents exist as keys";
    // The start of an existing name is not a match; each part of a path is compared whole.
    EXPECT_EQ(store_->CheckKey(Hive::LocalMachine, "Software\\Brookfe"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(store_->CheckKey(Hive::CurrentUser, kHvn), ERROR_FILE_NOT_FOUND)
        << "hives are separate";

    // The parents are spelled differently here and must be reused. A second "SOFTWARE" beside
    // "Software" would show up in the root list below.
    ASSERT_EQ(store_->CreateKey(Hive::LocalMachine, "SOFTWARE\\brookfen\\Other"), ERROR_SUCCESS);
    QStringList subs;
    ASSERT_EQ(store_->SubKeys(Hive::LocalMachine, "software\\BROOKFEN", &subs), ERROR_SUCCESS);
    EXPECT_EQ(subs, QStringList({"HVN", "Other"}));
    // An empty path names the hive's root. The list still holds two names from the call before, so
    // SubKeys() has to replace it and not append.
    ASSERT_EQ(store_->SubKeys(Hive::LocalMachine, "", &subs), ERROR_SUCCESS);
    EXPECT_EQ(subs, QStringList({"Software"}));
}

TEST_F(RegistryTest, ValueNamesIgnoreCaseAndKeepTheirFirstSpelling) {
    ASSERT_EQ(store_->CreateKey(Hive::LocalMachine, kHvn), ERROR_SUCCESS);
    ASSERT_EQ(store_->SetValue(Hive::LocalMachine, kHvn, "Install", RegValue::String("NF")),
              ERROR_SUCCESS);
    // Written again as "install": the same value.
    ASSERT_EQ(store_->SetValue(Hive::LocalMachine, kHvn, "install", RegValue::String("0")),
              ERROR_SUCCESS);
    for (const char* name : {"Install", "install", "INSTALL"}) {
        RegValue v;
        ASSERT_EQ(store_->GetValue(Hive::LocalMachine, "SOFTWARE\\brookfen\\hvn", name, &v),
                  ERROR_SUCCESS)
            << name;
        EXPECT_EQ(v, RegValue::String("0")) << name;
    }
    QList<RegNamedValue> values;
    ASSERT_EQ(store_->Values(Hive::LocalMachine, kHvn, &values), ERROR_SUCCESS);
    // The second write changed the data of the one value and left its name as "Install". Two
    // entries would mean that case made a new value.
    ASSERT_EQ(values.size(), 1);
    EXPECT_EQ(values[0].name, "Install");

    EXPECT_EQ(store_->DeleteValue(Hive::LocalMachine, kHvn, "INSTALL"), ERROR_SUCCESS);
    // With a null target only the result code is of interest: does the value exist?
    EXPECT_EQ(store_->GetValue(Hive::LocalMachine, kHvn, "Install", nullptr), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ListsAreSortedWithoutRegardToCase) {
    ASSERT_EQ(store_->CreateKey(Hive::LocalMachine, kHvn), ERROR_SUCCESS);
    // Written out of order and in mixed case. Sorting by character code would put every capital
    // first, giving B1, DIRServer, b2 in place of B1, b2, DIRServer.
    for (const char* name : {"saved", "DIRServer", "in", "Access", "b2", "B1", "email"})
        ASSERT_EQ(store_->SetValue(Hive::LocalMachine, kHvn, name, RegValue::Dword(1)),
                  ERROR_SUCCESS);
    for (const char* key : {"zeta", "Alpha", "beta"})
        ASSERT_EQ(store_->CreateKey(Hive::LocalMachine, kHvn + "\\" + key), ERROR_SUCCESS);
    QList<RegNamedValue> values;
    ASSERT_EQ(store_->Values(Hive::LocalMachine, kHvn, &values), ERROR_SUCCESS);
    QStringList names;
    for (const auto& v : values) names << v.name;
    EXPECT_EQ(names, QStringList({"Access", "B1", "b2", "DIRServer", "email", "in", "saved"}));
    QStringList subs;
    ASSERT_EQ(store_->SubKeys(Hive::LocalMachine, kHvn, &subs), ERROR_SUCCESS);
    EXPECT_EQ(subs, QStringList({"Alpha", "beta", "zeta"}));
}

// ---- types ----------------------------------------------------------------------------------

TEST_F(RegistryTest, EveryTypeRoundTripsThroughTheFile) {
    // Every byte value once, including NUL, so data that is cut at a NUL or converted as text
    // would not survive.
    QByteArray all;
    for (int i = 0; i < 256; ++i) all.append(static_cast<char>(i));
    // Covers empty data, text outside ASCII, a REG_SZ whose bytes are not valid UTF-8, and the
    // value with the empty name, which is stored like the others.
    const struct {
        const char* name;
        RegValue value;
    } cases[] = {
        {"emptyText", RegValue::String("")},
        {"text", RegValue::String(QString::fromUtf8("Jürgen Ødegård 電話"))},
        {"oddBytes", RegValue{REG_SZ, QByteArray("\x05\x64\xff\xfe", 4)}},
        {"emptyBytes", RegValue::Binary({})},
        {"allBytes", RegValue::Binary(all)},
        {"zero", RegValue::Dword(0)},
        {"minusOne", RegValue::Dword(0xFFFFFFFFu)},
        {"mixed", RegValue::Dword(0x12345678u)},
        {"", RegValue::String("default value")},
    };
    ASSERT_EQ(store_->CreateKey(Hive::CurrentUser, "T"), ERROR_SUCCESS);
    for (const auto& c : cases)
        ASSERT_EQ(store_->SetValue(Hive::CurrentUser, "T", c.name, c.value), ERROR_SUCCESS)
            << c.name;
    // Makes the values come from the file and not from anything the old store still held.
    Reopen();
    for (const auto& c : cases) {
        RegValue got;
        ASSERT_EQ(store_->GetValue(Hive::CurrentUser, "T", c.name, &got), ERROR_SUCCESS) << c.name;
        // The type is checked apart from the data, so a text that came back as binary fails even
        // with the right bytes.
        EXPECT_EQ(got.type, c.value.type) << c.name;
        EXPECT_EQ(got.data, c.value.data) << c.name;
    }
    // Numbers are four bytes, least significant first, as the registry stores them.
    EXPECT_EQ(RegValue::Dword(0x12345678u).data, QByteArray("\x78\x56\x34\x12", 4));
    // With all bits set the number must come back unsigned, not as -1.
    EXPECT_EQ(RegValue::Dword(0xFFFFFFFFu).ToDword(), 0xFFFFFFFFu);
}

TEST_F(RegistryTest, RefusesBadNamesTypesAndSizes) {
    ASSERT_EQ(store_->CreateKey(Hive::LocalMachine, "K"), ERROR_SUCCESS);
    // One character over the limit; exactly kMaxKeyNameChars is accepted below.
    const QString longName(kMaxKeyNameChars + 1, QLatin1Char('k'));
    EXPECT_EQ(store_->CreateKey(Hive::LocalMachine, "a\\\\b"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(store_->CreateKey(Hive::LocalMachine, longName), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(store_->CreateKey(Hive::LocalMachine, QString(kMaxKeyNameChars, 'k')), ERROR_SUCCESS);
    // A REG_DWORD must have exactly 4 bytes, so one less and one more are both refused. The last
    // entry is a single byte over the size limit.
    const struct {
        const char* what;
        RegValue value;
    } bad[] = {
        {"dword of 3 bytes", RegValue{REG_DWORD, QByteArray(3, 'x')}},
        {"dword of 5 bytes", RegValue{REG_DWORD, QByteArray(5, 'x')}},
        {"unknown type", RegValue{7, QByteArray("x")}},
        {"no type", RegValue{REG_NONE, QByteArray("x")}},
        {"too big", RegValue::Binary(QByteArray(kMaxValueBytes + 1, 'x'))},
    };
    for (const auto& c : bad)
        EXPECT_EQ(store_->SetValue(Hive::LocalMachine, "K", "v", c.value), ERROR_INVALID_PARAMETER)
            << c.what;
    // All the refused writes used the name "v", so this one look shows that none of them left
    // anything behind.
    EXPECT_EQ(store_->GetValue(Hive::LocalMachine, "K", "v", nullptr), ERROR_FILE_NOT_FOUND);
    // Exactly the limit is still allowed.
    EXPECT_EQ(store_->SetValue(Hive::LocalMachine, "K", "v",
                               RegValue::Binary(QByteArray(kMaxValueBytes, 'x'))),
              ERROR_SUCCESS);
    // SetValue() does not create keys. The check after it makes sure that the failed write did not
    // leave the key behind either.
    EXPECT_EQ(store_->SetValue(Hive::LocalMachine, "Missing", "v", RegValue::Dword(1)),
              ERROR_FILE_NOT_FOUND)
        << "a value needs its key";
    EXPECT_EQ(store_->CheckKey(Hive::LocalMachine, "Missing"), ERROR_FILE_NOT_FOUND);
}

// ---- delete ---------------------------------------------------------------------------------

TEST_F(RegistryTest, DeleteKeyTakesItsSubtreeAndNothingElse) {
    // "A\BB" begins with the same text as "A\B" but is its sibling. Deleting by plain text prefix
    // would take it too.
    for (const char* key : {"A\\B\\C\\D", "A\\BB", "A2"}) {
        ASSERT_EQ(store_->CreateKey(Hive::LocalMachine, key), ERROR_SUCCESS);
    }
    for (const char* key : {"A", "A\\B", "A\\B\\C", "A\\B\\C\\D", "A\\BB", "A2"})
        ASSERT_EQ(store_->SetValue(Hive::LocalMachine, key, "v", RegValue::String(key)),
                  ERROR_SUCCESS);
    // The same path in another hive must survive the delete.
    ASSERT_EQ(store_->CreateKey(Hive::CurrentUser, "A\\B"), ERROR_SUCCESS);
    // Counted after all the setup, so the delete alone accounts for the difference.
    const int64_t keysBefore = Rows("keys"), valsBefore = Rows("vals");

    ASSERT_EQ(store_->DeleteKey(Hive::LocalMachine, "a\\b"), ERROR_SUCCESS);
    for (const char* gone : {"A\\B", "A\\B\\C", "A\\B\\C\\D"})
        EXPECT_EQ(store_->CheckKey(Hive::LocalMachine, gone), ERROR_FILE_NOT_FOUND) << gone;
    for (const char* kept : {"A", "A\\BB", "A2"}) {
        RegValue v;
        EXPECT_EQ(store_->GetValue(Hive::LocalMachine, kept, "v", &v), ERROR_SUCCESS) << kept;
        EXPECT_EQ(v, RegValue::String(kept));
    }
    EXPECT_EQ(store_->CheckKey(Hive::CurrentUser, "A\\B"), ERROR_SUCCESS);
    // No orphans are left in the file: three keys and three values went.
    EXPECT_EQ(Rows("keys"), keysBefore - 3);
    // One value for each of A\B, A\B\C and A\B\C\D. Rows left under a deleted key could not be
    // seen through the store, which is why the file itself is counted.
    EXPECT_EQ(Rows("vals"), valsBefore - 3);

    EXPECT_EQ(store_->DeleteKey(Hive::LocalMachine, "A\\B"), ERROR_FILE_NOT_FOUND);
    // A hive's root cannot be deleted. The error differs from the one for a missing key, because
    // the root does exist.
    EXPECT_EQ(store_->DeleteKey(Hive::LocalMachine, ""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(store_->DeleteValue(Hive::LocalMachine, "A", "nothing"), ERROR_FILE_NOT_FOUND);
    // A recreated key starts empty.
    ASSERT_EQ(store_->CreateKey(Hive::LocalMachine, "A\\B"), ERROR_SUCCESS);
    // The old "v" and the old subkey C must not reappear under the new key of the same name.
    QList<RegNamedValue> values;
    QStringList subs;
    EXPECT_EQ(store_->Values(Hive::LocalMachine, "A\\B", &values), ERROR_SUCCESS);
    EXPECT_EQ(store_->SubKeys(Hive::LocalMachine, "A\\B", &subs), ERROR_SUCCESS);
    EXPECT_TRUE(values.isEmpty());
    EXPECT_TRUE(subs.isEmpty());
}

// ---- the file -------------------------------------------------------------------------------

TEST_F(RegistryTest, WritesAreSeenByAnotherConnectionAndAfterReopen) {
    RegistryStore other(file_);  // a second connection, as a second process would hold
    ASSERT_EQ(store_->CreateKey(Hive::LocalMachine, kHvn), ERROR_SUCCESS);
    EXPECT_EQ(other.CheckKey(Hive::LocalMachine, kHvn), ERROR_SUCCESS);
    // Each round crosses both ways: "saved" goes from store_ to the other connection and "out"
    // comes back. In round 3 these are 3 and 6. A connection that answered from old data would
    // return the number of the round before.
    for (uint32_t i = 0; i < 5; ++i) {
        ASSERT_EQ(store_->SetValue(Hive::LocalMachine, kHvn, "saved", RegValue::Dword(i)),
                  ERROR_SUCCESS);
        RegValue v;
        ASSERT_EQ(other.GetValue(Hive::LocalMachine, kHvn, "SAVED", &v), ERROR_SUCCESS);
        EXPECT_EQ(v.ToDword(), i);
        ASSERT_EQ(other.SetValue(Hive::LocalMachine, kHvn, "out", RegValue::Dword(i * 2)),
                  ERROR_SUCCESS);
        ASSERT_EQ(store_->GetValue(Hive::LocalMachine, kHvn, "out", &v), ERROR_SUCCESS);
        EXPECT_EQ(v.ToDword(), i * 2);
    }
    Reopen();
    RegValue v;
    ASSERT_EQ(store_->GetValue(Hive::LocalMachine, kHvn, "saved", &v), ERROR_SUCCESS);
    // The last round wrote i = 4.
    EXPECT_EQ(v.ToDword(), 4u);
}

TEST_F(RegistryTest, MissingFileReadsAsEmptyAndIsCreatedByTheFirstWriteOnly) {
    // Neither folder exists, so the first write has to create the path as well as the file.
    file_ = tmp_.path() + "/new/folder/registry.db";
    Reopen();
    QStringList subs;
    QList<RegNamedValue> values;
    EXPECT_EQ(store_->CheckKey(Hive::LocalMachine, kHvn), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(store_->GetValue(Hive::LocalMachine, kHvn, "name", nullptr), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(store_->Values(Hive::LocalMachine, kHvn, &values), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(store_->DeleteKey(Hive::LocalMachine, kHvn), ERROR_FILE_NOT_FOUND);
    // The root key exists even without a file, so here it is the value that is not found.
    EXPECT_EQ(store_->DeleteValue(Hive::LocalMachine, "", "x"), ERROR_FILE_NOT_FOUND);
    // SetValue() needs an existing key, so it cannot be the write that creates the file; only
    // CreateKey() can.
    EXPECT_EQ(store_->SetValue(Hive::LocalMachine, kHvn, "x", RegValue::Dword(1)),
              ERROR_FILE_NOT_FOUND);
    // The hive roots exist, empty.
    EXPECT_EQ(store_->CheckKey(Hive::LocalMachine, ""), ERROR_SUCCESS);
    EXPECT_EQ(store_->SubKeys(Hive::LocalMachine, "", &subs), ERROR_SUCCESS);
    EXPECT_TRUE(subs.isEmpty());
    RegKey key(*store_);
    EXPECT_EQ(key.Open(Hive::LocalMachine, kHvn), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(QFile::exists(file_)) << "reads never create the file";

    ASSERT_EQ(store_->CreateKey(Hive::LocalMachine, kHvn), ERROR_SUCCESS);
    ASSERT_TRUE(QFile::exists(file_));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file_).constData(), &st), 0);
    // The mask keeps just the permission bits: the owner may read and write, the group and others
    // get nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(store_->CheckKey(Hive::LocalMachine, kHvn), ERROR_SUCCESS);
}

TEST_F(RegistryTest, ZeroLengthFileIsAnEmptyStore) {
    // store_ exists already but has not been used, so it meets the empty file at its first
    // operation.
    WriteFile({});
    EXPECT_EQ(store_->CheckKey(Hive::LocalMachine, kHvn), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(store_->DeleteKey(Hive::LocalMachine, kHvn), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FileBytes().size(), 0) << "a read or a failed delete writes nothing";
    // Unlike a damaged file, an empty one may be turned into a store by the first CreateKey().
    ASSERT_EQ(store_->CreateKey(Hive::LocalMachine, kHvn), ERROR_SUCCESS);
    Reopen();
    EXPECT_EQ(store_->CheckKey(Hive::LocalMachine, kHvn), ERROR_SUCCESS);
}

// Files that are not a store of ours: every operation gives an error, none writes to the file.
TEST_F(RegistryTest, DamagedOrForeignFileGivesBadDbAndIsNeverOverwritten) {
    QByteArray garbage(8192, '\0');
    // The fixed seed gives the same bytes in every run, so a failure can be repeated.
    QRandomGenerator gen(1234);
    for (char& c : garbage) c = static_cast<char>(gen.bounded(256));
    // Runs SQL on the file through plain SQLite, past the store. It serves to build a foreign
    // database and to alter one that a store made.
    const auto makeDb = [this](const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(file_).constData(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    };
    // Each entry only describes how to make its file. The loop below runs it once the previous
    // case's file is gone.
    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"random bytes", [&] { WriteFile(garbage); }},
        {"text", [&] { WriteFile(QByteArray("[HKEY_LOCAL_MACHINE]\nname=Alice\n").repeated(50)); }},
        {"database header then garbage",
         [&] { WriteFile(QByteArray("SQLite format 3\0", 16) + garbage); }},
        {"another program's database",
         [&] { makeDb("CREATE TABLE notes(x); INSERT INTO notes VALUES(1)"); }},
        {"a store of a newer format",
         [&] {
             // Starts from a valid store, so the version number set afterwards is the only thing
             // that sets it apart.
             RegistryStore s(file_);
             ASSERT_EQ(s.CreateKey(Hive::LocalMachine, kHvn), ERROR_SUCCESS);
             makeDb("PRAGMA user_version = 2");
         }},
        {"our store with a page destroyed",
         [&] {
             {
                 // The inner scope closes the store before its bytes are read and changed.
                 RegistryStore s(file_);
                 ASSERT_EQ(s.CreateKey(Hive::LocalMachine, kHvn), ERROR_SUCCESS);
             }
             QByteArray b = FileBytes();
             // Without anything after the first 4096 bytes there would be nothing to damage.
             ASSERT_GT(b.size(), 4096);
             // Keeps the first 4096 bytes, SQLite's header among them, and puts garbage in place
             // of the rest. The file still looks like a database from its start.
             b.replace(4096, b.size() - 4096, garbage.left(b.size() - 4096));
             WriteFile(b);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The old store has to let go of the file before it is removed and a new one is made in
        // its place.
        store_.reset();
        QFile::remove(file_);
        c.make();
        const QByteArray before = FileBytes();
        // Also catches a maker that failed, since its own ASSERT ends only the lambda. Two empty
        // results would compare equal at the end and prove nothing.
        ASSERT_FALSE(before.isEmpty());
        Reopen();

        QStringList subs;
        RegValue v;
        // All seven operations run before any result is compared, the writes included, so each has
        // had its chance to touch the file.
        const long check = store_->CheckKey(Hive::LocalMachine, kHvn);
        const long get = store_->GetValue(Hive::LocalMachine, kHvn, "name", &v);
        const long list = store_->SubKeys(Hive::LocalMachine, "", &subs);
        const long create = store_->CreateKey(Hive::LocalMachine, kHvn);
        const long set = store_->SetValue(Hive::LocalMachine, kHvn, "name", RegValue::String("x"));
        const long del = store_->DeleteKey(Hive::LocalMachine, "Software");
        RegKey key(*store_);
        const long open = key.Open(Hive::LocalMachine, kHvn);
        // CreateKey() is among them: it creates a missing file, but must not replace one that it
        // cannot read.
        for (long r : {check, get, list, create, set, del, open}) EXPECT_EQ(r, ERROR_BADDB);
        // Closed before the comparison, so that anything written on closing would be seen too.
        store_.reset();
        EXPECT_EQ(FileBytes(), before) << "the damaged file must stay as it was";
    }
}

TEST_F(RegistryTest, FileRemovedUnderAnOpenStoreIsNoticed) {
    ASSERT_EQ(store_->CreateKey(Hive::LocalMachine, kHvn), ERROR_SUCCESS);
    // On a Unix system an open connection keeps working on a file whose name is gone. The store
    // has to look at the path again, or it would go on answering from the deleted file.
    ASSERT_TRUE(QFile::remove(file_));
    // SQLite's side files may not exist, so these results are not checked.
    QFile::remove(file_ + "-wal");
    QFile::remove(file_ + "-shm");
    EXPECT_EQ(store_->CheckKey(Hive::LocalMachine, kHvn), ERROR_FILE_NOT_FOUND);
    // Has to go into a new file at the old path. A second store proves it by finding "New" there
    // and nothing of the earlier key.
    ASSERT_EQ(store_->CreateKey(Hive::LocalMachine, "New"), ERROR_SUCCESS);
    RegistryStore fresh(file_);
    EXPECT_EQ(fresh.CheckKey(Hive::LocalMachine, "New"), ERROR_SUCCESS);
    EXPECT_EQ(fresh.CheckKey(Hive::LocalMachine, kHvn), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, DefaultStoreFollowsHvnHome) {
    EXPECT_EQ(RegistryStore::Default().FilePath(), tmp_.path() + "/home/registry.db");
    ASSERT_EQ(RegistryStore::Default().CreateKey(Hive::LocalMachine, kHvn), ERROR_SUCCESS);
    // Changing the variable does not move a default store that is already in use; only
    // ResetDefault() makes it read the variable again.
    qputenv("HVN_HOME", QFile::encodeName(tmp_.path() + "/home2"));
    EXPECT_EQ(RegistryStore::Default().FilePath(), tmp_.path() + "/home/registry.db")
        << "kept until reset";
    RegistryStore::ResetDefault();
    EXPECT_EQ(RegistryStore::Default().FilePath(), tmp_.path() + "/home2/registry.db");
    // The key created under the first home must not be visible from the second.
    EXPECT_EQ(RegistryStore::Default().CheckKey(Hive::LocalMachine, kHvn), ERROR_FILE_NOT_FOUND);
}

// The texts are compared whole, so any change of wording fails here. A code without a text of its
// own must at least show its number.
TEST(RegistryErrorText, GivesTheSystemDescriptions) {
    const struct {
        long code;
        const char* text;
    } cases[] = {
        {ERROR_SUCCESS, "The operation completed successfully."},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
        {ERROR_ACCESS_DENIED, "Access is denied."},
        {ERROR_INVALID_HANDLE, "The handle is invalid."},
        {ERROR_OUTOFMEMORY, "Not enough storage is available to complete this operation."},
        {ERROR_MORE_DATA, "More data is available."},
        {ERROR_BADDB, "The configuration registry database is corrupt."},
        {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
        {ERROR_CANTREAD, "The configuration registry key could not be read."},
        {ERROR_CANTWRITE, "The configuration registry key could not be written."},
        {ERROR_KEY_DELETED,
         "Illegal operation attempted on a registry key that has been marked for deletion."},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorText(c.code), c.text) << c.code;
    EXPECT_TRUE(ErrorText(99999).contains("99999"));
}

// ---- RegKey ---------------------------------------------------------------------------------

class RegKeyTest : public RegistryTest {
  protected:
    void SetUp() override {
        // Must come first: it makes the store that the key is opened on.
        RegistryTest::SetUp();
        key_ = std::make_unique<RegKey>(*store_);
        ASSERT_EQ(key_->Create(Hive::LocalMachine, kHvn), ERROR_SUCCESS);
        ASSERT_TRUE(key_->IsOpen());
    }
    // Belongs to the derived class, so it is destroyed before store_ in the base.
    std::unique_ptr<RegKey> key_;
};

TEST_F(RegKeyTest, QueryStringHonoursTheReadLimit) {
    // Tells a limit in characters from one in bytes: 63 of these pass a limit of 63 although they
    // take 126 bytes.
    const QString umlauts(63, QChar(0x00E4));  // 63 characters, 126 bytes of UTF-8
    // The entries come in pairs, one text exactly at the limit and one a character longer. A limit
    // of 0 admits only the empty text.
    const struct {
        QString text;
        int maxChars;
        long expected;
    } cases[] = {
        {QString(63, 'n'), 63, ERROR_SUCCESS},
        {QString(64, 'n'), 63, ERROR_MORE_DATA},
        {QString(127, 'e'), 127, ERROR_SUCCESS},
        {QString(128, 'e'), 127, ERROR_MORE_DATA},
        {QString(), 0, ERROR_SUCCESS},
        {"a", 0, ERROR_MORE_DATA},
        {umlauts, 63, ERROR_SUCCESS},
        {umlauts + "x", 63, ERROR_MORE_DATA},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(key_->SetString("name", c.text), ERROR_SUCCESS);
        // The marker shows whether a failed query touched the caller's string; a text over the
        // limit is refused whole and not handed over cut.
        QString out = "untouched";
        EXPECT_EQ(key_->QueryString("NAME", &out, c.maxChars), c.expected)
            << c.text.size() << " chars, limit " << c.maxChars;
        EXPECT_EQ(out, c.expected == ERROR_SUCCESS ? c.text : QString("untouched"));
    }
}

TEST_F(RegKeyTest, QueriesCheckTheType) {
    ASSERT_EQ(key_->SetString("text", "12"), ERROR_SUCCESS);
    ASSERT_EQ(key_->SetDword("number", 12), ERROR_SUCCESS);
    ASSERT_EQ(key_->SetBinary("bytes", "12"), ERROR_SUCCESS);
    // Written through the store and not through the handle, to show that the handle reads binary
    // data from either way in.
    ASSERT_EQ(store_->SetValue(Hive::LocalMachine, kHvn, "short", RegValue{REG_BINARY, "ab"}),
              ERROR_SUCCESS);
    QString s;
    uint32_t n = 0;
    QByteArray b;
    RegValue v;
    // Each typed query succeeds only for its own type. Nothing is converted: the text "12" is not
    // read as a number, nor the number 12 as text.
    const struct {
        const char* name;
        long asString, asDword, asBinary;
    } cases[] = {
        {"text", ERROR_SUCCESS, ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {"number", ERROR_INVALID_DATA, ERROR_SUCCESS, ERROR_INVALID_DATA},
        {"bytes", ERROR_INVALID_DATA, ERROR_INVALID_DATA, ERROR_SUCCESS},
        {"short", ERROR_INVALID_DATA, ERROR_INVALID_DATA, ERROR_SUCCESS},
        {"missing", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(key_->QueryString(c.name, &s, 63), c.asString) << c.name;
        EXPECT_EQ(key_->QueryDword(c.name, &n), c.asDword) << c.name;
        EXPECT_EQ(key_->QueryBinary(c.name, &b), c.asBinary) << c.name;
        // Without a type to check, QueryValue() accepts all of them and fails only when the value
        // is missing.
        EXPECT_EQ(key_->QueryValue(c.name, &v),
                  QByteArray(c.name) == "missing" ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS);
    }
    EXPECT_EQ(key_->QueryDword("number", &n), ERROR_SUCCESS);
    EXPECT_EQ(n, 12u);
}

TEST_F(RegKeyTest, OddTextBytesReachTheCallerRaw) {
    // An old scrambled password: code 5 first, then characters XOR-ed with 5, one of them >= 128.
    const QByteArray scrambled("\x05\x64\x77\xd3\x00tail", 9);
    // Goes through the store because SetString() takes text, and these bytes are not valid text.
    // The explicit length of 9 keeps the NUL and the "tail" behind it.
    ASSERT_EQ(store_->SetValue(Hive::LocalMachine, kHvn, "pw", RegValue{REG_SZ, scrambled}),
              ERROR_SUCCESS);
    RegValue v;
    ASSERT_EQ(key_->QueryValue("PW", &v), ERROR_SUCCESS);
    EXPECT_EQ(v.type, REG_SZ);
    // The raw query returns all 9 bytes, so a caller can undo the scrambling itself.
    EXPECT_EQ(v.data, scrambled);
    QString text;
    ASSERT_EQ(key_->QueryString("pw", &text, 63), ERROR_SUCCESS);
    // The bytes 05, 64, 77 and d3 give one character each. The last is not valid UTF-8 on its own,
    // yet still counts as one and does not make the query fail.
    EXPECT_EQ(text.size(), 4) << "text ends at the first NUL byte";
}

TEST_F(RegKeyTest, HandleStatesAndDeletedKey) {
    RegKey closed(*store_);
    QString s;
    // A handle that was never opened refuses reads, writes and deletes alike, before the name of
    // the value matters.
    EXPECT_FALSE(closed.IsOpen());
    EXPECT_EQ(closed.QueryString("name", &s, 63), ERROR_INVALID_HANDLE);
    EXPECT_EQ(closed.SetDword("in", 1), ERROR_INVALID_HANDLE);
    EXPECT_EQ(closed.DeleteValue("in"), ERROR_INVALID_HANDLE);
    // A failed Open() leaves the handle closed.
    EXPECT_EQ(closed.Open(Hive::LocalMachine, "Software\\Nobody"), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(closed.IsOpen());
    // A second handle on the key that key_ already holds, opened by another spelling. What it
    // writes must be visible through key_.
    ASSERT_EQ(closed.Open(Hive::LocalMachine, "software\\brookfen\\hvn"), ERROR_SUCCESS);
    ASSERT_EQ(closed.SetDword("in", 7), ERROR_SUCCESS);
    uint32_t n = 0;
    ASSERT_EQ(key_->QueryDword("IN", &n), ERROR_SUCCESS);
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(key_->DeleteValue("in"), ERROR_SUCCESS);
    EXPECT_EQ(key_->DeleteValue("in"), ERROR_FILE_NOT_FOUND);
    // Closing one handle brings back the state before Open(); key_ stays open for the steps below.
    closed.Close();
    EXPECT_FALSE(closed.IsOpen());
    EXPECT_EQ(closed.SetDword("in", 1), ERROR_INVALID_HANDLE);

    // The uninstaller deletes the whole key while the handle is open.
    ASSERT_EQ(store_->DeleteKey(Hive::LocalMachine, "Software\\Brookfen"), ERROR_SUCCESS);
    // ERROR_KEY_DELETED tells this apart from a handle that was never opened and from a value that
    // is merely missing.
    EXPECT_EQ(key_->QueryString("name", &s, 63), ERROR_KEY_DELETED);
    EXPECT_EQ(key_->SetString("name", "x"), ERROR_KEY_DELETED);
    EXPECT_EQ(store_->CheckKey(Hive::LocalMachine, kHvn), ERROR_FILE_NOT_FOUND)
        << "a write through a deleted handle does not bring the key back";
}

}  // namespace
