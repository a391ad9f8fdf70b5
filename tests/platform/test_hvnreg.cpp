// The hvnreg tool, run as its own process on the store of a temporary HVN_HOME.
#include "platform/DataProtection.h"
#include "platform/RegistryStore.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hvn;

namespace {

// The long spelling of the hive. Tests mix it with HKLM and with other letter case to show that
// all of them reach the same key.
const QString kHvnKey = QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Brookfen\\HVN");

// HVNREG_EXE overrides the path the build gives (HVNREG_PATH).
QString ToolPath() {
    const QByteArray env = qgetenv("HVNREG_EXE");
    if (!env.isEmpty()) return QFile::decodeName(env);
#ifdef HVNREG_PATH
    return QStringLiteral(HVNREG_PATH);
#else
    // An empty path makes SetUp fail with a hint on how to supply the tool.
    return QString();
#endif
}

struct Result {
    // Stays -1 if the process did not start, crashed or ran out of time, so it matches none of the
    // expected exit codes.
    int exit = -1;
    QByteArray out, err;
};

// Two sides work on the same registry.db: the tool as a child process, through Run, and this
// process, through Store(). A test can therefore write on one side and check on the other.
class HvnregTool : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        tool_ = ToolPath();
        ASSERT_TRUE(!tool_.isEmpty() && QFile::exists(tool_))
            << "hvnreg not found (build the hvnreg target or set HVNREG_EXE): "
            << tool_.toStdString();
        home_ = tmp_.path() + "/home";
        qputenv("HVN_HOME", QFile::encodeName(home_));
        qputenv("HVN_KEY_FILE", QFile::encodeName(tmp_.path() + "/key/protect.key"));
        RegistryStore::ResetDefault();
    }
    void TearDown() override { RegistryStore::ResetDefault(); }

    // Returns without waiting, so several processes can run at once. The caller owns the result
    // and must pass it to Finish, which deletes it. The child inherits HVN_KEY_FILE from the
    // environment prepared in SetUp.
    QProcess* Start(const QStringList& args) {
        auto* p = new QProcess;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HVN_HOME", home_);
        p->setProcessEnvironment(env);
        p->start(tool_, args);
        return p;
    }
    // Waits up to 20 seconds, then kills a process that is still running, so a hanging tool fails
    // one test and does not block the whole run. The output is collected before the process object
    // is deleted.
    static Result Finish(QProcess* p) {
        Result r;
        if (p->waitForFinished(20000) && p->exitStatus() == QProcess::NormalExit)
            r.exit = p->exitCode();
        else
            p->kill(), p->waitForFinished(2000);
        r.out = p->readAllStandardOutput();
        r.err = p->readAllStandardError();
        delete p;
        return r;
    }
    Result Run(const QStringList& args) { return Finish(Start(args)); }
    // Opens the file on first use only, so a test decides whether the tool or this process touches
    // it first. The store then stays open until the fixture is destroyed.
    RegistryStore& Store() {
        if (!store_) store_ = std::make_unique<RegistryStore>(home_ + "/registry.db");
        return *store_;
    }

    // Members are destroyed in reverse order: store_ lets go of its file before tmp_ deletes the
    // folder.
    QTemporaryDir tmp_;
    QString tool_, home_;
    std::unique_ptr<RegistryStore> store_;
};

TEST_F(HvnregTool, SetThenListAndGet) {
    // Covers three spellings of one key and the input forms of the types: -1 wraps to 0xffffffff,
    // 0x1F4 is 256 + 240 + 4 = 500, and hex bytes may have spaces and mixed case.
    const QStringList sets[] = {
        {"set", kHvnKey, "name", "sz", "Alice Ödegård"},
        {"set", "HKLM\\Software\\Brookfen\\HVN", "in", "dword", "-1"},
        {"set", "hklm\\software\\brookfen\\hvn", "jitter", "dword", "0x1F4"},
        {"set", kHvnKey, "Install", "sz", "0"},
        {"set", kHvnKey, "blob", "binary", "00 ff 7A"},
        {"set", kHvnKey + "\\Sub", "x", "dword", "1"},
    };
    for (const QStringList& args : sets) {
        const Result r = Run(args);
        EXPECT_EQ(r.exit, 0) << args.join(' ').toStdString() << ": " << r.err.toStdString();
        EXPECT_TRUE(r.err.isEmpty());
    }
    const Result list = Run({"list", "HKLM\\SOFTWARE\\Brookfen\\HVN"});
    ASSERT_EQ(list.exit, 0) << list.err.toStdString();
    // Subkeys come before values, and values are sorted by name without regard to case: "in"
    // stands before "Install", which plain byte order would put first of all.
    EXPECT_EQ(QString::fromUtf8(list.out), QString::fromUtf8("Sub\tkey\n"
                                                             "blob\tbinary\t00ff7a\n"
                                                             "in\tdword\t4294967295 (0xffffffff)\n"
                                                             "Install\tsz\t0\n"
                                                             "jitter\tdword\t500 (0x000001f4)\n"
                                                             "name\tsz\tAlice Ödegård\n"));
    // Unlike list, get prints the data alone, without name or type. "NAME" and "install" differ in
    // case from the stored names and are still found.
    const struct {
        const char* name;
        const char* shown;
    } gets[] = {{"NAME", "Alice Ödegård\n"},
                {"in", "4294967295 (0xffffffff)\n"},
                {"blob", "00ff7a\n"},
                {"install", "0\n"}};
    for (const auto& g : gets) {
        const Result r = Run({"get", kHvnKey, g.name});
        EXPECT_EQ(r.exit, 0) << g.name;
        EXPECT_EQ(QString::fromUtf8(r.out), QString::fromUtf8(g.shown)) << g.name;
    }
    // What the tool wrote, this process reads from the file.
    RegValue v;
    ASSERT_EQ(Store().GetValue(Hive::LocalMachine, "Software\\Brookfen\\HVN", "name", &v),
              ERROR_SUCCESS);
    EXPECT_EQ(v, RegValue::String(QString::fromUtf8("Alice Ödegård")));
    ASSERT_EQ(Store().GetValue(Hive::LocalMachine, "Software\\Brookfen\\HVN", "jitter", &v),
              ERROR_SUCCESS);
    EXPECT_EQ(v.ToDword(), 500u);
}

TEST_F(HvnregTool, DwordTextsAcceptedInRange) {
    // Accepted values run from -2147483648 to 4294967295. Negative ones wrap by 2^32, so the
    // lowest becomes 4294967296 - 2147483648 = 2147483648. For hex the value counts and not the
    // number of digits, so sixteen digits with leading zeros pass.
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"0", "0 (0x00000000)"},
        {"4294967295", "4294967295 (0xffffffff)"},
        {"-2147483648", "2147483648 (0x80000000)"},
        {"0x0", "0 (0x00000000)"},
        {"0XfFfF", "65535 (0x0000ffff)"},
        {"0x00000000FFFFFFFF", "4294967295 (0xffffffff)"},
    };
    for (const auto& c : cases) {
        // Each round overwrites the same value, so the get that follows shows this case's text.
        ASSERT_EQ(Run({"set", "HKCU\\T", "n", "dword", c.text}).exit, 0) << c.text;
        const Result r = Run({"get", "HKCU\\T", "n"});
        EXPECT_EQ(r.out, QByteArray(c.shown) + "\n") << c.text;
    }
}

TEST_F(HvnregTool, ErrorsGoToStderrWithNonzeroExit) {
    // Gives the key one real value, so the "no value" cases fail on the value name and not on a
    // missing key.
    ASSERT_EQ(Run({"set", kHvnKey, "name", "sz", "Alice"}).exit, 0);
    // Exit code 2 means the command itself is wrong: its arguments, key, type or data. Exit code 1
    // means a well-formed command found no such key or value. The dword cases lie just past the
    // limits, such as 4294967296 and -2147483649. Binary data takes no odd digit count and no 0x
    // prefix, though dword accepts the prefix.
    const struct {
        QStringList args;
        int exit;
        const char* says;
    } cases[] = {
        {{}, 2, "usage"},
        {{"frobnicate", kHvnKey}, 2, "unknown command"},
        {{"get", kHvnKey}, 2, "wrong number of arguments"},
        {{"set", kHvnKey, "a", "sz"}, 2, "wrong number of arguments"},
        {{"list", "HKEY_USERS\\Software"}, 2, "bad key"},
        {{"list", "Software\\Brookfen"}, 2, "bad key"},
        {{"list", "HKLM\\Software\\Nobody"}, 1, "no key HKEY_LOCAL_MACHINE\\Software\\Nobody"},
        {{"get", "HKLM\\Software\\Nobody", "name"}, 1, "no key"},
        {{"get", kHvnKey, "nothing"}, 1, "no value 'nothing'"},
        {{"delete", kHvnKey, "nothing"}, 1, "no value 'nothing'"},
        {{"delete", "HKLM\\Software\\Nobody"}, 1, "no key"},
        {{"delete", "HKLM"}, 2, "hive cannot be deleted"},
        {{"set", kHvnKey, "b", "binary", "abc"}, 2, "bad hex"},
        {{"set", kHvnKey, "b", "binary", "zz"}, 2, "bad hex"},
        {{"set", kHvnKey, "b", "binary", "0x12"}, 2, "bad hex"},
        {{"set", kHvnKey, "d", "dword", "4294967296"}, 2, "bad dword"},
        {{"set", kHvnKey, "d", "dword", "-2147483649"}, 2, "bad dword"},
        {{"set", kHvnKey, "d", "dword", "0x100000000"}, 2, "bad dword"},
        {{"set", kHvnKey, "d", "dword", "12abc"}, 2, "bad dword"},
        {{"set", kHvnKey, "d", "dword", ""}, 2, "bad dword"},
        {{"set", kHvnKey, "d", "qword", "1"}, 2, "unknown type"},
    };
    for (const auto& c : cases) {
        const std::string cmd = c.args.join(' ').toStdString();
        const Result r = Run(c.args);
        EXPECT_EQ(r.exit, c.exit) << cmd;
        // A script reading standard output must not mistake an error text for data.
        EXPECT_TRUE(r.out.isEmpty()) << cmd;
        EXPECT_TRUE(r.err.contains(c.says)) << cmd << ": " << r.err.toStdString();
    }
    // Nothing was changed by the refused commands.
    QList<RegNamedValue> values;
    ASSERT_EQ(Store().Values(Hive::LocalMachine, "Software\\Brookfen\\HVN", &values),
              ERROR_SUCCESS);
    // Only the value set at the start may exist; a "b" or "d" here would mean that a refused set
    // still wrote something.
    ASSERT_EQ(values.size(), 1);
    EXPECT_EQ(values[0].name, "name");
}

TEST_F(HvnregTool, DeletesValuesAndWholeKeys) {
    ASSERT_EQ(Run({"set", kHvnKey, "name", "sz", "Alice"}).exit, 0);
    ASSERT_EQ(Run({"set", kHvnKey, "email", "sz", "a@example.org"}).exit, 0);
    // Setting a value creates the missing keys on the way, here both Deep and Deeper.
    ASSERT_EQ(Run({"set", kHvnKey + "\\Deep\\Deeper", "x", "dword", "1"}).exit, 0);
    EXPECT_EQ(Run({"delete", kHvnKey, "NAME"}).exit, 0);
    // Only direct subkeys are listed, so Deeper does not appear.
    EXPECT_EQ(Run({"list", kHvnKey}).out, "Deep\tkey\nemail\tsz\ta@example.org\n");
    // Removes the key with everything below it, again found in other letter case.
    EXPECT_EQ(Run({"delete", "HKLM\\software\\BROOKFEN"}).exit, 0);
    EXPECT_EQ(Run({"list", "HKLM\\Software"}).out, "");
    EXPECT_EQ(Store().CheckKey(Hive::LocalMachine, "Software\\Brookfen\\HVN\\Deep"),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(HvnregTool, ShowsAProtectedPasswordOnlyAsHexAndOddTextEscaped) {
    // Sealed in this process, with the key file SetUp chose under the temporary folder.
    const std::optional<QByteArray> sealed = Protect("hunter2-secret");
    ASSERT_TRUE(sealed.has_value());
    ASSERT_EQ(Store().CreateKey(Hive::LocalMachine, "Software\\Brookfen\\HVN"), ERROR_SUCCESS);
    // Both values are written through the store directly, as the test needs exact bytes, some of
    // which are not valid text.
    ASSERT_EQ(Store().SetValue(Hive::LocalMachine, "Software\\Brookfen\\HVN", "pw",
                               RegValue::Binary(*sealed)),
              ERROR_SUCCESS);
    // An old scrambled text password with a control character, a line feed and a stray byte.
    ASSERT_EQ(Store().SetValue(Hive::LocalMachine, "Software\\Brookfen\\HVN", "old",
                               RegValue{REG_SZ, QByteArray("\x05pq\nr\xff", 6)}),
              ERROR_SUCCESS);
    const Result list = Run({"list", kHvnKey});
    ASSERT_EQ(list.exit, 0) << list.err.toStdString();
    // Bytes 05, 0a and ff are shown as \x05, \x0a and \xff, while p, q and r stay as they are. A
    // raw line feed would split the entry and break the format of one line per value.
    EXPECT_EQ(list.out, "old\tsz\t\\x05pq\\x0ar\\xff\npw\tbinary\t" + sealed->toHex() + "\n");
    const Result get = Run({"get", kHvnKey, "pw"});
    EXPECT_EQ(get.out, sealed->toHex() + "\n");
}

TEST_F(HvnregTool, DamagedStoreIsReportedAndLeftAlone) {
    QDir().mkpath(home_);
    const QByteArray garbage = QByteArray("not a database, just bytes ").repeated(100);
    {
        QFile f(home_ + "/registry.db");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(garbage);
    }
    // Reading, writing and deleting are each tried, since any of them might otherwise replace the
    // file with a new store.
    for (const QStringList& args :
         {QStringList{"list", "HKLM"}, QStringList{"set", kHvnKey, "name", "sz", "x"},
          QStringList{"delete", kHvnKey}}) {
        const Result r = Run(args);
        EXPECT_EQ(r.exit, 1) << args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains("The configuration registry database is corrupt."))
            << r.err.toStdString();
    }
    QFile f(home_ + "/registry.db");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Compares the whole content. This test never calls Store(), so the tool is the only one to
    // open the file as a database.
    EXPECT_EQ(f.readAll(), garbage);
}

// Processes of one home share the file: simultaneous writers wait for each other.
TEST_F(HvnregTool, ParallelProcessesAllLand) {
    constexpr int kWriters = 8;
    std::vector<QProcess*> running;
    // All writers are started before the first is waited for; calling Run here would execute them
    // one after another and test no overlap.
    for (int i = 0; i < kWriters; ++i)
        running.push_back(
            Start({"set", kHvnKey, QStringLiteral("v%1").arg(i), "dword", QString::number(i)}));
    for (QProcess* p : running) {
        const Result r = Finish(p);
        EXPECT_EQ(r.exit, 0) << r.err.toStdString();
    }
    QList<RegNamedValue> values;
    // The store is first opened here, after the last writer has ended, so this process takes no
    // part in the contest for the file.
    ASSERT_EQ(Store().Values(Hive::LocalMachine, "Software\\Brookfen\\HVN", &values),
              ERROR_SUCCESS);
    ASSERT_EQ(values.size(), kWriters);
    // Index and name agree because v0 to v7 have one digit each. With more than ten writers, text
    // order would place v10 before v2.
    for (int i = 0; i < kWriters; ++i) {
        EXPECT_EQ(values[i].name, QStringLiteral("v%1").arg(i));
        EXPECT_EQ(values[i].value.ToDword(), static_cast<uint32_t>(i));
    }
}

}  // namespace
