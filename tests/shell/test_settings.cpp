// The settings store of the telephone: every value read with its limit and default, the cookie
// file, the jitter mapping, the password forms, the full write and its error boxes.
#include "shell/PhoneSettings.h"

#include "platform/DataProtection.h"
#include "platform/Prompter.h"
#include "platform/RegKey.h"
#include "platform/RegistryStore.h"
#include "shell/DebugLog.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hvn {
namespace {

// Path of the settings key as a QString. The helpers and tests open it under Hive::LocalMachine,
// so what they put in and read back by hand is the same key that SettingsStore loads and saves.
const QString kKey = QString::fromLatin1(kSettingsKey);
// The marker a text member holds when its value is missing, too long or of the wrong type. It is
// an ordinary string: a password that reads as NF is sealed and written as NF by the next save.
const QString NF = QStringLiteral("NF");
const QString kDefault = QString::fromLatin1(kDefaultCookie);

// Builds the scrambled password form: the key byte first, then each clear byte XORed with it. With
// k=5, "ab" (61 62) becomes 05 64 67. Applying the same XOR again gives back the clear text. The
// keys used here, 3, 5 and 31, are control characters, which none of the plain password cases
// begins with.
QByteArray Scramble(char k, const QByteArray& clear) {
    QByteArray out(1, k);
    for (char c : clear) out += static_cast<char>(c ^ k);
    return out;
}

// One call of the log callback, kept so that tests can count the lines and search them for a
// password.
struct LogLine {
    QString tag, text;
};

// A fresh home, key file, store file and installation folder for every test.
class SettingsTest : public ::testing::Test {
  public:  // the table cases reach into the fixture
    // The environment is set before the store and settings are built. The variables outlive the
    // test, but the next SetUp sets both again, so a test may point HVN_KEY_FILE elsewhere without
    // putting it back. The install folder is really created, because WriteFile makes no folders
    // and hvn.ck has to go there.
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        qputenv("HVN_HOME", QFile::encodeName(tmp_.filePath("home")));
        qputenv("HVN_KEY_FILE", QFile::encodeName(tmp_.filePath("keys/protect.key")));
        installDir_ = tmp_.filePath("install");
        ASSERT_TRUE(QDir().mkpath(installDir_));
        storePath_ = tmp_.filePath("registry.db");
        MakeStore();
    }

    // A store on a file never used before (no journal of an earlier case lying about).
    void FreshStore() {
        // The counter gives registry-1.db, registry-2.db and so on, so table cases in one test
        // cannot see each other's values. Log lines, recorded boxes and hvn.ck are not reset here;
        // a case that counts them has to clear them itself.
        storePath_ = tmp_.filePath(QStringLiteral("registry-%1.db").arg(++stores_));
        MakeStore();
    }

    // Builds the store on the current storePath_ and new settings on top of it. The old settings
    // go first, because they were built on the store that the next assignment destroys. A test
    // that changes storePath_ must call this again for the change to take effect.
    void MakeStore() {
        settings_.reset();
        store_ = std::make_unique<RegistryStore>(storePath_);
        settings_ = std::make_unique<SettingsStore>(
            *store_, prompter_,
            [this](const QString& tag, const QString& text) {
                // Records instead of printing. The callback captures the fixture, and debug_ is
                // passed by address, so a test can change debug_.level later without rebuilding
                // the settings.
                log_.push_back({tag, text});
            },
            &debug_);
        // Needed after each rebuild, since the folder belongs to the SettingsStore object just
        // made. It keeps the full read on the test's own hvn.ck.
        settings_->SetCookieDir(installDir_);
    }

    // Values put there by hand, as an installation or an older version would.
    void Put(const QString& name, const RegValue& v) {
        // Create is used rather than Open, so a value can be put whether or not the key exists
        // yet; an existing key keeps its other values. An ASSERT that fails in here leaves this
        // helper, not the test that called it.
        RegKey key(*store_);
        ASSERT_EQ(key.Create(Hive::LocalMachine, kKey), ERROR_SUCCESS);
        ASSERT_EQ(key.SetValue(name, v), ERROR_SUCCESS) << name.toStdString();
    }
    void PutText(const QString& name, const QString& text) { Put(name, RegValue::String(text)); }
    void PutNumber(const QString& name, uint32_t n) { Put(name, RegValue::Dword(n)); }
    // Leaves a key without values, which is a different case from no key: the load then succeeds
    // and uses another set of defaults.
    void CreateKey() {
        RegKey key(*store_);
        ASSERT_EQ(key.Create(Hive::LocalMachine, kKey), ERROR_SUCCESS);
    }
    // Reads the stored value directly, past the limits and defaults of LoadSettings, so a test
    // sees the exact type and bytes. A missing key and a missing value both give nullopt, and Open
    // is used so that looking does not create the key.
    std::optional<RegValue> Get(const QString& name) {
        RegKey key(*store_);
        RegValue v;
        if (key.Open(Hive::LocalMachine, kKey) != ERROR_SUCCESS) return std::nullopt;
        if (key.QueryValue(name, &v) != ERROR_SUCCESS) return std::nullopt;
        return v;
    }

    // Replaces the whole file. The QFile closes as it goes out of scope, so the bytes are on file
    // before the next step reads them.
    void WriteFile(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    QString CookieFile() const { return installDir_ + QStringLiteral("/hvn.ck"); }

    // Starts from a default PhoneSettings, so a member that the read leaves alone shows its
    // default. Tests that must tell "left alone" from "set to the default" start from Sentinel()
    // instead. The result of the load is dropped unless ok is given.
    PhoneSettings Load(bool referrer = false, bool* ok = nullptr) {
        PhoneSettings s;
        const bool r = settings_->LoadSettings(s, referrer);
        if (ok) *ok = r;
        return s;
    }

    // Joins tags as well as texts, so one search finds a password that slipped into either.
    QString AllLogText() const {
        QString all;
        for (const auto& l : log_) all += l.tag + QStringLiteral(": ") + l.text + '\n';
        return all;
    }

    // Members are destroyed in reverse order, so the declaration order matters: settings_ goes
    // first, then the log, prompter and store it was built on, and the temporary folder last,
    // after the store that has its file there.
    QTemporaryDir tmp_;
    QString installDir_, storePath_;
    int stores_ = 0;
    std::unique_ptr<RegistryStore> store_;
    ScriptedPrompter prompter_;
    std::vector<LogLine> log_;
    DebugState debug_{2};
    std::unique_ptr<SettingsStore> settings_;
};

// ---- no key at all ----------------------------------------------------------------------------

// Values the window gave the members; "not read" members must keep them.
PhoneSettings Sentinel() {
    // Fills members with values unlike those a load without a key sets, such as 7 where -1 is
    // expected, "x" where NF is expected and quickHelp 0 where 1 is expected. A member that was
    // wrongly skipped, or wrongly overwritten, then shows up.
    PhoneSettings s;
    s.install = QStringLiteral("keep-install");
    s.cookie = QStringLiteral("abcd");
    s.name = s.email = s.pw = s.rname = s.remail = QStringLiteral("x");
    s.sknServer = s.dirServer = QStringLiteral("host");
    s.installDir = QStringLiteral("/keep");
    s.access = s.forceHalfDuplex = s.listPublic = true;
    s.publicText = QStringLiteral("keep-text");
    s.micGain = s.speakerVolume = s.handsFreeLevel = 7;
    s.saved = 77;
    s.jitterDelay = 250;
    s.jitterAuto = true;
    s.quickHelp = 0;
    s.updateStamp = 9;
    return s;
}

// Expects a struct that was filled by Sentinel() before the load; the last group is compared with
// a new Sentinel(). The referrer's name and address become NF here in both kinds of read, whereas
// a full read with the key present leaves them alone.
void ExpectMissingKeyColumn(const PhoneSettings& s) {
    EXPECT_EQ(s.name, NF);
    EXPECT_EQ(s.email, NF);
    EXPECT_EQ(s.pw, NF);
    EXPECT_EQ(s.rname, NF);
    EXPECT_EQ(s.remail, NF);
    EXPECT_EQ(s.micGain, -1);
    EXPECT_EQ(s.speakerVolume, -1);
    EXPECT_EQ(s.handsFreeLevel, -1);
    EXPECT_EQ(s.quickHelp, 1);
    EXPECT_EQ(s.cookie, kDefault);
    EXPECT_EQ(s.dirServer, QStringLiteral(HVN_DEFAULT_DIR_SERVER));
    EXPECT_EQ(s.sknServer, QStringLiteral(HVN_DEFAULT_SKN_SERVER));
    // The voice extras start on.
    EXPECT_TRUE(s.lossConcealment);
    EXPECT_TRUE(s.echoCancel);
    EXPECT_TRUE(s.noiseSuppress);
    EXPECT_TRUE(s.jitterAdaptive);
    EXPECT_TRUE(s.wideband);
    // Not read: as the window had them.
    const PhoneSettings before = Sentinel();
    EXPECT_EQ(s.install, before.install);
    EXPECT_EQ(s.installDir, before.installDir);
    EXPECT_EQ(s.access, before.access);
    EXPECT_EQ(s.forceHalfDuplex, before.forceHalfDuplex);
    EXPECT_EQ(s.listPublic, before.listPublic);
    EXPECT_EQ(s.publicText, before.publicText);
    EXPECT_EQ(s.saved, before.saved);
    EXPECT_EQ(s.jitterDelay, before.jitterDelay);
    EXPECT_EQ(s.jitterAuto, before.jitterAuto);
    EXPECT_EQ(s.updateStamp, before.updateStamp);
}

TEST_F(SettingsTest, FirstStartOnCleanMachine) {
    // A default struct rather than Sentinel(), because the point is what a first start ends up
    // with: the load reports false, and install keeps the empty text it was created with.
    PhoneSettings fresh;  // as the window creates them
    EXPECT_FALSE(settings_->LoadSettings(fresh));
    EXPECT_EQ(fresh.name, NF);
    EXPECT_EQ(fresh.email, NF);
    EXPECT_EQ(fresh.pw, NF);
    EXPECT_EQ(fresh.quickHelp, 1);
    EXPECT_EQ(fresh.micGain, -1);
    EXPECT_EQ(fresh.speakerVolume, -1);
    EXPECT_EQ(fresh.handsFreeLevel, -1);
    EXPECT_TRUE(fresh.install.isEmpty());  // so the installation runs
    EXPECT_FALSE(QFile::exists(storePath_)) << "a read must not create the store";
    EXPECT_TRUE(prompter_.History().empty());
}

// Three different states of the store must look the same to the caller: false, plus the fixed set
// of members. An unreadable file is thus handled like a clean machine when reading.
TEST_F(SettingsTest, MissingKeyTouchesOnlyTheListedMembers) {
    struct Case {
        const char* what;
        std::function<void(SettingsTest&)> prepare;
    } cases[] = {
        {"no store file", [](SettingsTest&) {}},
        {"store without the key",
         [](SettingsTest& t) {
             // Another key makes the store file exist and be valid, so this case fails on the key
             // lookup and not on a missing file.
             RegKey other(*t.store_);
             ASSERT_EQ(other.Create(Hive::LocalMachine, "Software\\Brookfen\\Other"),
                       ERROR_SUCCESS);
         }},
        {"store file is garbage",
         [](SettingsTest& t) { t.WriteFile(t.storePath_, QByteArray(4096, '\x5a')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreshStore();
        c.prepare(*this);
        WriteFile(CookieFile(), "beef\n");  // not looked at without a key
        for (bool referrer : {false, true}) {
            // Filled again for each kind of read; otherwise the second pass could succeed on
            // values left by the first.
            PhoneSettings s = Sentinel();
            EXPECT_FALSE(settings_->LoadSettings(s, referrer));
            ExpectMissingKeyColumn(s);
        }
        EXPECT_TRUE(QFile::exists(CookieFile()));
    }
}

// ---- one value at a time ----------------------------------------------------------------------

TEST_F(SettingsTest, EmptyKeyGivesTheValueMissingDefaults) {
    // An existing key makes the load return true even with nothing in it. Two defaults differ from
    // the case without a key: install becomes NF instead of being left alone, and quickHelp
    // becomes -1 instead of 1.
    CreateKey();
    bool ok = false;
    const PhoneSettings s = Load(false, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(s.install, NF);
    EXPECT_EQ(s.cookie, kDefault);
    EXPECT_EQ(s.name, NF);
    EXPECT_EQ(s.email, NF);
    EXPECT_EQ(s.pw, NF);
    EXPECT_EQ(s.sknServer, QStringLiteral(HVN_DEFAULT_SKN_SERVER));
    EXPECT_EQ(s.dirServer, QStringLiteral(HVN_DEFAULT_DIR_SERVER));
    // This default is not a constant: it is built from HVN_HOME, which SetUp points into the
    // temporary folder.
    EXPECT_EQ(s.installDir, tmp_.filePath("home") + QStringLiteral("/program"));
    EXPECT_FALSE(s.access);
    EXPECT_FALSE(s.forceHalfDuplex);
    EXPECT_FALSE(s.listPublic);
    EXPECT_TRUE(s.publicText.isEmpty());
    EXPECT_EQ(s.micGain, -1);
    EXPECT_EQ(s.quickHelp, -1);
    EXPECT_EQ(s.speakerVolume, -1);
    EXPECT_EQ(s.handsFreeLevel, -1);
    EXPECT_EQ(s.saved, 0);
    EXPECT_EQ(s.jitterDelay, 500);
    EXPECT_FALSE(s.jitterAuto);
    EXPECT_EQ(s.updateStamp, 0u);
    // The full read leaves the referrer values alone.
    EXPECT_EQ(s.rname, PhoneSettings{}.rname);
}

// Which member a value lands in, for the table tests.
QString TextMember(const PhoneSettings& s, const QString& name) {
    // The comparison is exact, including upper and lower case. A text value added to the limits
    // table needs a line here too; without one the test fails at ADD_FAILURE instead of quietly
    // comparing an empty string.
    if (name == "Install") return s.install;
    if (name == "cookie") return s.cookie;
    if (name == "name") return s.name;
    if (name == "email") return s.email;
    if (name == "SKNServer") return s.sknServer;
    if (name == "DIRServer") return s.dirServer;
    if (name == "InstallDir") return s.installDir;
    if (name == "PublicText") return s.publicText;
    if (name == "rname") return s.rname;
    if (name == "remail") return s.remail;
    ADD_FAILURE() << "no member for " << name.toStdString();
    return {};
}

// A number outside 0 to 255 is treated as missing, not cut down to its low byte: 256 reads as 0x5A
// and not as 0, and 0xFFFFFFFF as 0x5A and not as 255. A stored 0 is a proper value and stays 0.
TEST_F(SettingsTest, DirKeyIsAByteWithTheSharedDefault) {
    CreateKey();
    EXPECT_EQ(Load().dirKey, 0x5Au);  // missing
    const struct {
        uint32_t stored, read;
    } cases[] = {{0, 0}, {255, 255}, {17, 17}, {256, 0x5A}, {0xFFFFFFFF, 0x5A}};
    for (const auto& c : cases) {
        PutNumber("DIRKey", c.stored);
        EXPECT_EQ(Load().dirKey, c.read) << c.stored;
    }
}

// Text over the limit is dropped whole, never shortened. A name of 63 characters comes back
// complete, while one of 64 reads as NF. Each row gives the longest length accepted, and the
// missing column gives the default of that value.
TEST_F(SettingsTest, ReadLimitsLongerTextCountsAsMissing) {
    const QString program = tmp_.filePath("home") + QStringLiteral("/program");
    struct Case {
        const char* name;
        int limit;
        QString missing;  // what a too-long value reads as
        bool referrer;
    } cases[] = {
        {"Install", 63, NF, false},
        {"cookie", 63, kDefault, false},
        {"name", 63, NF, false},
        {"email", 127, NF, false},
        {"SKNServer", 63, QStringLiteral(HVN_DEFAULT_SKN_SERVER), false},
        {"DIRServer", 63, QStringLiteral(HVN_DEFAULT_DIR_SERVER), false},
        {"InstallDir", 254, program, false},
        {"PublicText", 63, QString(), false},
        {"rname", 63, NF, true},
        {"remail", 127, NF, true},
    };
    for (const auto& c : cases) {
        const QString name = QString::fromLatin1(c.name);
        SCOPED_TRACE(c.name);
        // Hexadecimal digits, so that the cookie check lets the cookie through.
        const QString atLimit(c.limit, QLatin1Char('a'));
        PutText(name, atLimit);
        // The referrer flag picks the read that fills the member: rname and remail come from the
        // referrer read, the other rows from the full read.
        EXPECT_EQ(TextMember(Load(c.referrer), name), atLimit);
        PutText(name, atLimit + QLatin1Char('a'));
        EXPECT_EQ(TextMember(Load(c.referrer), name), c.missing);
    }
    // The limit counts characters, not bytes of UTF-8.
    PutText("name", QString(63, QChar(0x00E9)));
    // The letter takes two bytes in UTF-8, so 63 of them are 126 bytes and would fail a limit of
    // 63 bytes.
    EXPECT_EQ(Load().name, QString(63, QChar(0x00E9)));
}

// No conversion is tried between types. The text "5" does not become a gain of 5, the text "1"
// does not switch jitter to automatic, and a binary value of four zero bytes is not taken for the
// number 0 although its size would fit.
TEST_F(SettingsTest, ValueOfTheWrongTypeGetsItsDefault) {
    PutNumber("name", 42);
    PutNumber("Access", 1);
    Put("email", RegValue::Binary("a@b.c"));
    PutText("in", "5");
    PutText("jitter", "1");
    Put("QuickHelp", RegValue::Binary(QByteArray(4, '\0')));
    const PhoneSettings s = Load();
    EXPECT_EQ(s.name, NF);
    EXPECT_FALSE(s.access);
    EXPECT_EQ(s.email, NF);
    EXPECT_EQ(s.micGain, -1);
    EXPECT_EQ(s.jitterDelay, 500);
    EXPECT_FALSE(s.jitterAuto);
    EXPECT_EQ(s.quickHelp, -1);
}

// The same 32 bits are read by the type of the member: 0xFFFFFFFF is -1 in the signed gain, while
// 0xFFFFFFF0 stays a large unsigned stamp. 65535 must stay 65535, which a cut to 16 signed bits
// would turn into -1.
TEST_F(SettingsTest, NumbersAreThirtyTwoBitsWithMinusOneSigned) {
    PutNumber("in", 0xFFFFFFFFu);
    PutNumber("out", 65535);
    PutNumber("level", 200);
    PutNumber("saved", 123456);
    PutNumber("QuickHelp", 0);
    PutNumber("updatestamp", 0xFFFFFFF0u);
    PhoneSettings s = Load();
    EXPECT_EQ(s.micGain, -1);
    EXPECT_EQ(s.speakerVolume, 65535);
    EXPECT_EQ(s.handsFreeLevel, 200);
    EXPECT_EQ(s.saved, 123456);
    EXPECT_EQ(s.quickHelp, 0);
    EXPECT_EQ(s.updateStamp, 0xFFFFFFF0u);
    // Writing back must give the same bits, so a gain of -1 is stored as 0xFFFFFFFF and not left
    // out.
    ASSERT_TRUE(settings_->SaveSettings(s));
    EXPECT_EQ(Get("in")->ToDword(), 0xFFFFFFFFu);
    EXPECT_EQ(Get("updatestamp")->ToDword(), 0xFFFFFFF0u);
}

// The match is on the exact text, so "yes" and "1 " with a space are both off. Saving then writes
// a plain "1" or "0" in place of what was there, also for a flag that was absent.
TEST_F(SettingsTest, FlagIsOnExactlyWhenTheTextIsOne) {
    struct Case {
        std::optional<QString> stored;
        bool on;
    } cases[] = {
        {QStringLiteral("1"), true},   {QStringLiteral("0"), false}, {QStringLiteral("yes"), false},
        {QStringLiteral("1 "), false}, {QStringLiteral(""), false},  {std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(absent)").toStdString());
        // A new store per case, since the save below writes the three flags and the absent case
        // would otherwise find them.
        FreshStore();
        CreateKey();
        for (const char* name : {"Access", "ForceHalfDuplex", "ListPublic"})
            if (c.stored) PutText(name, *c.stored);
        PhoneSettings s = Load();
        EXPECT_EQ(s.access, c.on);
        EXPECT_EQ(s.forceHalfDuplex, c.on);
        EXPECT_EQ(s.listPublic, c.on);
        ASSERT_TRUE(settings_->SaveSettings(s));
        const QString written = c.on ? "1" : "0";
        for (const char* name : {"Access", "ForceHalfDuplex", "ListPublic"}) {
            const auto v = Get(name);
            ASSERT_TRUE(v);
            EXPECT_EQ(v->type, REG_SZ);
            EXPECT_EQ(v->ToString(), written) << name;
        }
    }
}

// The stored number doubles as a mode: 1 means automatic and reads as a delay of 0, while other
// numbers are the delay itself. With no value the delay is 500 and adaptive mode is on. A stored 0
// is a real delay of 0 and not automatic.
TEST_F(SettingsTest, JitterOneMeansAutomatic) {
    struct Case {
        std::optional<uint32_t> stored;
        int delay;
        bool automatic;
        bool adaptive;  // only an installation that never chose a mode starts adaptive
    } cases[] = {
        {1u, 0, true, false},  {250u, 250, false, false},   {std::nullopt, 500, false, true},
        {0u, 0, false, false}, {1000u, 1000, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "absent");
        // The save writes the adaptive choice as a value of its own, so in a reused store no later
        // case would count as one that never chose a mode.
        FreshStore();
        CreateKey();
        if (c.stored) PutNumber("jitter", *c.stored);
        PhoneSettings s = Load();
        EXPECT_EQ(s.jitterDelay, c.delay);
        EXPECT_EQ(s.jitterAuto, c.automatic);
        EXPECT_EQ(s.jitterAdaptive, c.adaptive);
        ASSERT_TRUE(settings_->SaveSettings(s));
        // Adaptive is saved as automatic, for a telephone that knows no adaptive mode.
        EXPECT_EQ(Get("jitter")->ToDword(), c.automatic || c.adaptive ? 1u : uint32_t(c.delay));
        // Read again: the mode chosen before stays (adaptive is its own value).
        EXPECT_EQ(Load().jitterAdaptive, c.adaptive);
    }
    // Automatic wins over whatever delay the member holds.
    PhoneSettings s = Load();
    // The store still holds the last case, a delay of 1000 with adaptive off, so the 1 written
    // below can come only from jitterAuto.
    s.jitterAuto = true;
    s.jitterDelay = 250;
    ASSERT_TRUE(settings_->SaveSettings(s));
    EXPECT_EQ(Get("jitter")->ToDword(), 1u);
}

// ---- the cookie ---------------------------------------------------------------------------------

TEST_F(SettingsTest, CookieFromFileOrStoreThenChecked) {
    // The line from the file ends at a line feed, CR LF, a NUL or 254 characters. If it is empty,
    // the stored cookie is used. Whatever was chosen is then checked for hexadecimal digits, and a
    // failure gives the default cookie, not the stored one. So "12xz" in the file loses a good
    // stored "12ab".
    const QByteArray tenKb(10 * 1024, 'a');
    struct Case {
        const char* what;
        // An absent file and an empty one are separate inputs, as are an absent value and an empty
        // one below: a stored empty cookie stays empty, while no stored cookie gives the default.
        std::optional<QByteArray> file;  // hvn.ck contents
        std::optional<QString> stored;   // the `cookie` value
        QString expected;
    } cases[] = {
        {"stored hex stays", std::nullopt, QStringLiteral("12ab"), QStringLiteral("12ab")},
        {"stored non-hex replaced", std::nullopt, QStringLiteral("12xz"), kDefault},
        {"stored empty stays empty", std::nullopt, QStringLiteral(""), QString()},
        {"nothing stored", std::nullopt, std::nullopt, kDefault},
        {"file wins", QByteArray("beef\n"), QStringLiteral("12ab"), QStringLiteral("beef")},
        {"file without line feed", QByteArray("BEEF"), QStringLiteral("12ab"),
         QStringLiteral("BEEF")},
        {"file with CR LF", QByteArray("beef\r\n"), QStringLiteral("12ab"), QStringLiteral("beef")},
        {"only the first line", QByteArray("cafe\n1234\n"), std::nullopt, QStringLiteral("cafe")},
        {"empty file gives the stored one", QByteArray(""), QStringLiteral("12ab"),
         QStringLiteral("12ab")},
        {"empty first line gives the stored one", QByteArray("\n99\n"), QStringLiteral("12ab"),
         QStringLiteral("12ab")},
        {"file cookie is checked too", QByteArray("12xz\n"), QStringLiteral("12ab"), kDefault},
        {"binary junk", QByteArray("\xff\xfe\x01\x80zz\x7f", 7), QStringLiteral("12ab"), kDefault},
        {"NUL first is an empty line", QByteArray("\0beef\n", 6), QStringLiteral("12ab"),
         QStringLiteral("12ab")},
        {"NUL ends the line", QByteArray("be\0ef\n", 6), QStringLiteral("12ab"),
         QStringLiteral("be")},
        {"10 kB line: the first 254 characters", tenKb, QStringLiteral("12ab"),
         QString(254, QLatin1Char('a'))},
        {"254 characters and a line feed", QByteArray(254, 'b') + "\n", std::nullopt,
         QString(254, QLatin1Char('b'))},
        {"junk beyond 254 is never read", QByteArray(254, 'c') + "zz\n", std::nullopt,
         QString(254, QLatin1Char('c'))},
        {"junk within 254 fails the check", QByteArray(253, 'c') + "zz\n", std::nullopt, kDefault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreshStore();
        CreateKey();
        if (c.stored) PutText("cookie", *c.stored);
        // FreshStore does not clear the install folder; the cases stay apart because each load
        // removes the file it read.
        if (c.file) WriteFile(CookieFile(), *c.file);
        EXPECT_EQ(Load().cookie, c.expected);
        // The file goes even when its line was empty or failed the check, so a bad hvn.ck spoils
        // one start and not the following ones.
        EXPECT_FALSE(QFile::exists(CookieFile())) << "hvn.ck is used once";
    }
}

// The load takes the cookie into memory and removes the file, so until a save it exists nowhere
// else. The second load finds no file and must get the value from the store.
TEST_F(SettingsTest, CookieFromFileIsStoredByTheNextSave) {
    PutText("cookie", "12ab");
    WriteFile(CookieFile(), "c0ffee\n");
    PhoneSettings s = Load();
    ASSERT_TRUE(settings_->SaveSettings(s));
    EXPECT_EQ(Get("cookie")->ToString(), QStringLiteral("c0ffee"));
    EXPECT_EQ(Load().cookie, QStringLiteral("c0ffee"));
}

TEST_F(SettingsTest, CookieFileThatIsNotARegularFileIsLeftAlone) {
    PutText("cookie", "12ab");
    // A FIFO would block a plain open; a folder cannot be read as a file.
    ASSERT_EQ(::mkfifo(QFile::encodeName(CookieFile()).constData(), 0600), 0);
    // Reaching the next line is part of the test: a read that opened the FIFO in the plain way
    // would wait here for a writer.
    EXPECT_EQ(Load().cookie, QStringLiteral("12ab"));
    EXPECT_TRUE(QFileInfo(CookieFile()).exists());
    // Frees the name, so that a folder can take it for the second half of the test.
    ASSERT_TRUE(QFile::remove(CookieFile()));
    ASSERT_TRUE(QDir().mkdir(CookieFile()));
    EXPECT_EQ(Load().cookie, QStringLiteral("12ab"));
    EXPECT_TRUE(QFileInfo(CookieFile()).isDir());
}

// The current directory belongs to the whole process, so the results are collected first, the
// directory is put back, and only then are they checked. The second call finds the file gone and
// gives NF.
TEST_F(SettingsTest, ReadCookieFileDefaultsToTheCurrentDirectory) {
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(installDir_));
    WriteFile(CookieFile(), "abc123\n");
    const QString got = SettingsStore::ReadCookieFile();
    const bool gone = !QFile::exists(CookieFile());
    const QString none = SettingsStore::ReadCookieFile();
    QDir::setCurrent(before);
    EXPECT_EQ(got, QStringLiteral("abc123"));
    EXPECT_TRUE(gone);
    EXPECT_EQ(none, NF);
}

// ---- the password -------------------------------------------------------------------------------

TEST_F(SettingsTest, PasswordFormsOnRead) {
    // A text value can hold the password scrambled or plain, and the result must be valid UTF-8
    // without control characters. Scrambled, 05 64 67 gives "ab"; a lone 05 holds no password and
    // gives NF. The raw REG_SZ rows pass bytes that RegValue::String could not express, such as
    // invalid UTF-8.
    struct Case {
        const char* what;
        RegValue stored;
        QString expected;
    } cases[] = {
        {"scrambled with k=5", RegValue{REG_SZ, Scramble(5, "s3cret pw")},
         QStringLiteral("s3cret pw")},
        {"scrambled with k=31", RegValue{REG_SZ, Scramble(31, "~Zz 09")}, QStringLiteral("~Zz 09")},
        {"scrambled UTF-8 bytes", RegValue{REG_SZ, Scramble(3, "p\xc3\xa4ss")},
         QString::fromUtf8("p\xc3\xa4ss")},
        {"plain", RegValue::String("hunter2"), QStringLiteral("hunter2")},
        {"plain UTF-8", RegValue::String(QString::fromUtf8("p\xc3\xa4ss")),
         QString::fromUtf8("p\xc3\xa4ss")},
        {"plain 255 bytes", RegValue{REG_SZ, QByteArray(255, 'p')}, QString(255, QChar('p'))},
        {"plain 256 bytes", RegValue{REG_SZ, QByteArray(256, 'p')}, NF},
        {"empty text", RegValue{REG_SZ, QByteArray()}, NF},
        {"only the key byte", RegValue{REG_SZ, QByteArray("\x05")}, NF},
        {"scrambled byte equal to k gives 0",
         RegValue{REG_SZ, Scramble(5, QByteArray("ab\x00", 3))}, NF},
        {"scrambled control character", RegValue{REG_SZ, Scramble(5, "a\x01")}, NF},
        {"scrambled invalid UTF-8", RegValue{REG_SZ, Scramble(5, "\xff\xfe")}, NF},
        {"plain invalid UTF-8", RegValue{REG_SZ, QByteArray("ab\xff\xfe")}, NF},
        {"plain with a control character", RegValue{REG_SZ, QByteArray("ab\tc")}, NF},
        {"NUL ends the text", RegValue{REG_SZ, QByteArray("abc\0def", 7)}, QStringLiteral("abc")},
        {"number", RegValue::Dword(1234), NF},
        {"binary garbage", RegValue::Binary("not a protected block at all, really"), NF},
        {"empty binary", RegValue::Binary(QByteArray()), NF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the same value, so one store serves the whole table.
        Put("pw", c.stored);
        EXPECT_EQ(Load().pw, c.expected);
    }
}

// Whatever form the installation left, the first save turns it into a sealed binary value. The
// marker NF is sealed in the same way, so the type alone does not tell that a password was set.
TEST_F(SettingsTest, PasswordIsWrittenProtectedAndReadBack) {
    struct Case {
        const char* what;
        RegValue stored;  // what the installation left
        QString password;
    } cases[] = {
        {"scrambled k=5", RegValue{REG_SZ, Scramble(5, "Zq9-secret")},
         QStringLiteral("Zq9-secret")},
        {"plain", RegValue::String("Zq9-plain"), QStringLiteral("Zq9-plain")},
        {"marker NF", RegValue::String("NF"), NF},
        {"nothing stored", RegValue{}, NF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreshStore();
        CreateKey();
        // REG_NONE marks the row that stores nothing; its password then reads as NF.
        if (c.stored.type != REG_NONE) Put("pw", c.stored);
        PhoneSettings s = Load();
        ASSERT_EQ(s.pw, c.password);
        ASSERT_TRUE(settings_->SaveSettings(s));
        const auto v = Get("pw");
        ASSERT_TRUE(v);
        EXPECT_EQ(v->type, REG_BINARY);
        EXPECT_FALSE(v->data.contains(c.password.toUtf8()));
        // Opening the block directly shows that it holds exactly the UTF-8 bytes of the password,
        // with no scrambling left inside.
        EXPECT_EQ(Unprotect(v->data), std::optional<QByteArray>(c.password.toUtf8()));
        EXPECT_EQ(Load().pw, c.password);
        // A new seal each time: the block changes although the password does not.
        ASSERT_TRUE(settings_->SaveSettings(s));
        EXPECT_NE(Get("pw")->data, v->data);
        EXPECT_EQ(Load().pw, c.password);
    }
}

TEST_F(SettingsTest, ProtectedBlockThatCannotBeOpenedReadsAsNotFound) {
    // There is no key yet, so this load fails and just supplies the defaults; the save below
    // creates the key.
    PhoneSettings s = Load();
    s.pw = QStringLiteral("Zq9-secret");
    ASSERT_TRUE(settings_->SaveSettings(s));
    const QByteArray good = Get("pw")->data;
    // Shows that the unchanged block opens, so the failures below come from the damage and not
    // from a bad seal.
    ASSERT_EQ(Load().pw, s.pw);

    struct Case {
        const char* what;
        QByteArray block;
    } cases[] = {
        {"one bit changed in the ciphertext",
         [&] {
             QByteArray b = good;
             // XOR with 1 flips a single bit and keeps the length, so a check of size or header
             // alone would not notice it.
             b[b.size() - 20] = static_cast<char>(b[b.size() - 20] ^ 0x01);
             return b;
         }()},
        {"header changed",
         [&] {
             QByteArray b = good;
             b[0] = 'X';
             return b;
         }()},
        {"cut short", good.left(good.size() - 1)},
        {"oversized", good + QByteArray(1 << 16, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Put("pw", RegValue::Binary(c.block));
        EXPECT_EQ(Load().pw, NF);
    }

    // Sealed with another user's key.
    Put("pw", RegValue::Binary(good));
    qputenv("HVN_KEY_FILE", QFile::encodeName(tmp_.filePath("otherkeys/protect.key")));
    // Sealing something makes sure a key exists at the new path. The good block then fails because
    // the key is a different one, not because there is none.
    ASSERT_TRUE(Protect("make the other key"));
    EXPECT_EQ(Load().pw, NF);
    EXPECT_FALSE(AllLogText().contains(s.pw));
}

TEST_F(SettingsTest, PasswordIsNeverLoggedNorShown) {
    const QString pw = QStringLiteral("Zq9-secret");
    debug_.level = 2;
    Put("pw", RegValue{REG_SZ, Scramble(5, pw.toUtf8())});
    PhoneSettings s = Load();
    ASSERT_EQ(s.pw, pw);
    ASSERT_TRUE(settings_->SaveSettings(s));
    // A block that fails to open, and a text value that is not a password, are logged.
    QByteArray bad = Get("pw")->data;
    // Flips one bit in the last byte, so that the block still looks binary and complete but cannot
    // be opened.
    bad[bad.size() - 1] = static_cast<char>(bad[bad.size() - 1] ^ 0x80);
    Put("pw", RegValue::Binary(bad));
    EXPECT_EQ(Load().pw, NF);
    // The trailing control character makes the text unacceptable while the whole password is still
    // in it, so a log line that quoted the refused value would give it away.
    Put("pw", RegValue{REG_SZ, pw.toUtf8() + "\x01"});
    EXPECT_EQ(Load().pw, NF);
    // Without lines in the log, the search for the password at the end would pass and prove
    // nothing.
    EXPECT_GE(log_.size(), 2u);

    // A key file the data protection refuses (its folder is writable by others): the password
    // is not written, the failure is shown like a failed write, and nothing shows the password.
    const QString openDir = tmp_.filePath("open");
    ASSERT_TRUE(QDir().mkpath(openDir));
    // The mode is set by chmod because the mode of a newly made folder is reduced by the umask.
    ASSERT_EQ(::chmod(QFile::encodeName(openDir).constData(), 0777), 0);
    qputenv("HVN_KEY_FILE", QFile::encodeName(openDir + "/protect.key"));
    PutText("pw", "previous");
    // The result is true although the password could not be written: it tells that the key was
    // opened for writing, not that each value got there. Failed values are reported through the
    // boxes.
    ASSERT_TRUE(settings_->SaveSettings(s));
    ASSERT_EQ(prompter_.History().size(), 2u);
    EXPECT_EQ(prompter_.History()[0].text, QStringLiteral("[Setting SubKey pw - 1013]"));
    EXPECT_EQ(prompter_.History()[1].text, ErrorText(ERROR_CANTWRITE));
    // A failed seal leaves the earlier value in place; the password is not written in clear as a
    // way out.
    EXPECT_EQ(Get("pw")->ToString(), QStringLiteral("previous"));
    EXPECT_EQ(Get("name")->ToString(), s.name) << "the other values are still written";

    EXPECT_FALSE(AllLogText().contains(pw)) << AllLogText().toStdString();
    for (const auto& shown : prompter_.History()) EXPECT_FALSE(shown.text.contains(pw));
}

// ---- the full write -----------------------------------------------------------------------------

PhoneSettings Distinct() {
    // The texts and numbers differ from one another, so two values written under each other's
    // names would be noticed. Automatic and adaptive jitter are both off, because either would
    // store 1 in place of the delay of 250.
    PhoneSettings s;
    s.install = QStringLiteral("0");
    s.cookie = QStringLiteral("00ff");
    s.name = QStringLiteral("Ann Example");
    s.email = QStringLiteral("ann@example.org");
    s.pw = QStringLiteral("Zq9-secret");
    s.sknServer = QStringLiteral("skn.test");
    s.dirServer = QStringLiteral("dir.test");
    s.installDir = QStringLiteral("/opt/hvn");
    s.access = true;
    s.forceHalfDuplex = false;
    s.listPublic = true;
    s.publicText = QString::fromUtf8("Hi, caf\xc3\xa9");
    s.micGain = 1000;
    s.speakerVolume = 2000;
    s.handsFreeLevel = 130;
    s.saved = 40;
    s.jitterDelay = 250;
    s.jitterAuto = false;
    s.lossConcealment = true;
    s.echoCancel = false;
    s.noiseSuppress = true;
    s.jitterAdaptive = false;
    s.captureDevice = QStringLiteral("sysdefault:CARD=Headset");
    s.playbackDevice = QString();
    s.wideband = false;
    s.quickHelp = 0;
    s.updateStamp = 77;
    return s;
}

TEST_F(SettingsTest, SaveWritesEveryValueWithItsType) {
    PutText("Install", "NF");  // spelt as an installation spells it
    const PhoneSettings s = Distinct();
    ASSERT_TRUE(settings_->SaveSettings(s));
    EXPECT_TRUE(prompter_.History().empty());

    // Fixes the type as well as the bytes: flags are the texts "1" and "0", levels and stamps are
    // numbers. The key byte is not set in Distinct(), so its row expects the default.
    struct Expect {
        const char* name;
        RegValue value;
    } table[] = {
        {"install", RegValue::String("0")},
        {"cookie", RegValue::String("00ff")},
        {"name", RegValue::String("Ann Example")},
        {"email", RegValue::String("ann@example.org")},
        {"SKNServer", RegValue::String("skn.test")},
        {"DIRServer", RegValue::String("dir.test")},
        {"InstallDir", RegValue::String("/opt/hvn")},
        {"Access", RegValue::String("1")},
        {"ForceHalfDuplex", RegValue::String("0")},
        {"ListPublic", RegValue::String("1")},
        {"PublicText", RegValue{REG_SZ, QByteArray("Hi, caf\xc3\xa9")}},
        {"in", RegValue::Dword(1000)},
        {"out", RegValue::Dword(2000)},
        {"level", RegValue::Dword(130)},
        {"saved", RegValue::Dword(40)},
        {"jitter", RegValue::Dword(250)},
        {"QuickHelp", RegValue::Dword(0)},
        {"updatestamp", RegValue::Dword(77)},
        {"DIRKey", RegValue::Dword(0x5A)},
        {"LossConcealment", RegValue::String("1")},
        {"EchoCancellation", RegValue::String("0")},
        {"NoiseSuppression", RegValue::String("1")},
        {"AdaptiveJitter", RegValue::String("0")},
        {"CaptureDevice", RegValue::String("sysdefault:CARD=Headset")},
        {"PlaybackDevice", RegValue::String("")},
        {"WidebandVoice", RegValue::String("0")},
    };
    for (const auto& e : table) {
        SCOPED_TRACE(e.name);
        const auto v = Get(e.name);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->type, e.value.type);
        EXPECT_EQ(v->data, e.value.data);
    }
    // Checked apart from the table, because a sealed block has different bytes after each save and
    // cannot be compared with a fixed value.
    const auto pw = Get("pw");
    ASSERT_TRUE(pw);
    EXPECT_EQ(pw->type, REG_BINARY);
    EXPECT_FALSE(pw->data.contains("Zq9-secret"));

    // Exactly these values: "install" is the same value as "Install".
    QList<RegNamedValue> all;
    ASSERT_EQ(store_->Values(Hive::LocalMachine, kKey, &all), ERROR_SUCCESS);
    // The 26 rows and the password make 27 values. Had the save added "install" beside the
    // "Install" put in above, there would be 28. A new value in the save needs a row in the table,
    // or this count fails.
    EXPECT_EQ(all.size(), int(std::size(table)) + 1);

    // And everything reads back as it was.
    const PhoneSettings r = Load();
    EXPECT_EQ(r.lossConcealment, s.lossConcealment);
    EXPECT_EQ(r.echoCancel, s.echoCancel);
    EXPECT_EQ(r.noiseSuppress, s.noiseSuppress);
    EXPECT_EQ(r.jitterAdaptive, s.jitterAdaptive);
    EXPECT_EQ(r.captureDevice, s.captureDevice);
    // The member was a null QString and comes back from an empty stored text; Qt treats the two as
    // equal.
    EXPECT_EQ(r.playbackDevice, s.playbackDevice);
    EXPECT_EQ(r.wideband, s.wideband);
    EXPECT_EQ(r.install, s.install);
    EXPECT_EQ(r.cookie, s.cookie);
    EXPECT_EQ(r.name, s.name);
    EXPECT_EQ(r.email, s.email);
    EXPECT_EQ(r.pw, s.pw);
    EXPECT_EQ(r.sknServer, s.sknServer);
    EXPECT_EQ(r.dirServer, s.dirServer);
    EXPECT_EQ(r.installDir, s.installDir);
    EXPECT_EQ(r.access, s.access);
    EXPECT_EQ(r.forceHalfDuplex, s.forceHalfDuplex);
    EXPECT_EQ(r.listPublic, s.listPublic);
    EXPECT_EQ(r.publicText, s.publicText);
    EXPECT_EQ(r.micGain, s.micGain);
    EXPECT_EQ(r.speakerVolume, s.speakerVolume);
    EXPECT_EQ(r.handsFreeLevel, s.handsFreeLevel);
    EXPECT_EQ(r.saved, s.saved);
    EXPECT_EQ(r.jitterDelay, s.jitterDelay);
    EXPECT_EQ(r.jitterAuto, s.jitterAuto);
    EXPECT_EQ(r.quickHelp, s.quickHelp);
    EXPECT_EQ(r.updateStamp, s.updateStamp);
}

// The two reads share one function but fill separate members. Starting from Sentinel() shows that
// neither touches the members of the other, and that the cookie file waits for the full read.
TEST_F(SettingsTest, ReferrerReadTakesOnlyTheReferrer) {
    PutText("rname", "Bob");
    PutText("remail", "bob@example.org");
    PutText("name", "Ann");
    WriteFile(CookieFile(), "beef\n");
    PhoneSettings s = Sentinel();
    ASSERT_TRUE(settings_->LoadSettings(s, true));
    EXPECT_EQ(s.rname, QStringLiteral("Bob"));
    EXPECT_EQ(s.remail, QStringLiteral("bob@example.org"));
    EXPECT_EQ(s.name, Sentinel().name);
    EXPECT_EQ(s.cookie, Sentinel().cookie);
    EXPECT_TRUE(QFile::exists(CookieFile())) << "only the full read takes hvn.ck";
    // The full read leaves them, and the write never stores them.
    s = Sentinel();
    ASSERT_TRUE(settings_->LoadSettings(s));
    EXPECT_EQ(s.rname, Sentinel().rname);
    // Changed on purpose before the save: the store must still say Bob, so the referrer in memory
    // never replaces the stored one.
    s.rname = QStringLiteral("changed");
    ASSERT_TRUE(settings_->SaveSettings(s));
    EXPECT_EQ(Get("rname")->ToString(), QStringLiteral("Bob"));
}

// Without the key there is nowhere to write any value, so the save returns false after one log
// line and shows no boxes, unlike a single value that fails.
TEST_F(SettingsTest, KeyThatCannotBeCreatedOnlyLogs) {
    struct Case {
        const char* what;
        std::function<void(SettingsTest&)> spoil;
    } cases[] = {
        {"store file is garbage",
         [](SettingsTest& t) { t.WriteFile(t.storePath_, QByteArray(8192, '\x33')); }},
        {"store folder is a file",
         [](SettingsTest& t) {
             t.WriteFile(t.tmp_.filePath("blocker"), "x");
             // A path below a regular file cannot be created as a folder. MakeStore is called
             // again because the store built by FreshStore has the earlier path.
             t.storePath_ = t.tmp_.filePath("blocker/registry.db");
             t.MakeStore();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreshStore();
        c.spoil(*this);
        // Drops the lines of the case before, so the count of one below belongs to this save.
        log_.clear();
        debug_.level = 0;  // written at any level
        EXPECT_FALSE(settings_->SaveSettings(Distinct()));
        ASSERT_EQ(log_.size(), 1u);
        EXPECT_EQ(log_[0].tag, QStringLiteral("REGISTRYUPDATE"));
        EXPECT_EQ(log_[0].text, QStringLiteral("Unable to create key."));
        EXPECT_TRUE(prompter_.History().empty());
    }
}

TEST_F(SettingsTest, FailedValueShowsTwoBoxesAndTheRestIsWritten) {
    // Values over the store's size limit cannot be written; everything else must be.
    PhoneSettings s = Distinct();
    // One byte over the limit, since each of these letters is one byte in UTF-8. Two values at
    // different places in the write are made too long, to show that the save carries on after
    // each.
    s.name = QString(kMaxValueBytes + 1, QLatin1Char('n'));
    s.publicText = QString(kMaxValueBytes + 1, QLatin1Char('t'));
    // Gives the name an earlier value, which must survive the failed write. PublicText has none,
    // so it must stay absent.
    PutText("name", "old name");
    EXPECT_TRUE(settings_->SaveSettings(s));

    const auto& shown = prompter_.History();
    ASSERT_EQ(shown.size(), 4u);
    // Each failed value gives a pair of boxes, first its name and the error number, then the
    // system's text for that number. The pairs come in the order of writing, so name is before
    // PublicText.
    const QString texts[] = {"[Setting SubKey name - 87]", ErrorText(ERROR_INVALID_PARAMETER),
                             "[Setting SubKey PublicText - 87]",
                             ErrorText(ERROR_INVALID_PARAMETER)};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(shown[i].text, texts[i]);
        EXPECT_EQ(shown[i].caption, QStringLiteral("Halvern"));
        EXPECT_EQ(shown[i].style, MB_OK | MB_ICONERROR);
        EXPECT_EQ(shown[i].dialogId, 0);
    }
    EXPECT_EQ(texts[1], QStringLiteral("The parameter is incorrect."));
    EXPECT_EQ(Get("name")->ToString(), QStringLiteral("old name"));
    EXPECT_FALSE(Get("PublicText"));
    EXPECT_EQ(Get("email")->ToString(), s.email);
    EXPECT_EQ(Get("updatestamp")->ToDword(), 77u) << "the values after a failure are written";
}

TEST_F(SettingsTest, WriteSettingValueErrorPaths) {
    struct Case {
        const char* what;
        // Runs after the key was opened, so a case can spoil a handle that was good a moment
        // before.
        std::function<void(RegKey&, SettingsTest&)> prepare;
        uint32_t type;
        QByteArray data;
        long code;
    } cases[] = {
        {"closed handle", [](RegKey& k, SettingsTest&) { k.Close(); }, REG_SZ, "x",
         ERROR_INVALID_HANDLE},
        {"key deleted after it was opened",
         [](RegKey&, SettingsTest& t) {
             // Deletes the key through the store while the handle stays open. The next case gets
             // it back from its own Create.
             ASSERT_EQ(t.store_->DeleteKey(Hive::LocalMachine, kKey), ERROR_SUCCESS);
         },
         REG_DWORD, RegValue::Dword(3).data, ERROR_KEY_DELETED},
        {"number of the wrong size", [](RegKey&, SettingsTest&) {}, REG_DWORD, "abc",
         ERROR_INVALID_PARAMETER},
        {"success", [](RegKey&, SettingsTest&) {}, REG_SZ, "fine", ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The boxes are counted per case, so those of the case before must go.
        prompter_.Clear();
        RegKey key(*store_);
        ASSERT_EQ(key.Create(Hive::LocalMachine, kKey), ERROR_SUCCESS);
        c.prepare(key, *this);
        // The code of the store comes back unchanged, and the same number appears in the first
        // box. The type is the caller's choice: the last row stores text under a name that the
        // full save writes as a number.
        EXPECT_EQ(settings_->WriteSettingValue(key, "saved", c.type, c.data), c.code);
        if (c.code == ERROR_SUCCESS) {
            EXPECT_TRUE(prompter_.History().empty());
            EXPECT_EQ(Get("saved")->data, c.data);
            continue;
        }
        ASSERT_EQ(prompter_.Texts().size(), 2u);
        EXPECT_EQ(prompter_.Texts()[0], QStringLiteral("[Setting SubKey saved - %1]").arg(c.code));
        EXPECT_EQ(prompter_.Texts()[1], ErrorText(c.code));
        for (const auto& shown : prompter_.History()) {
            EXPECT_EQ(shown.caption, QStringLiteral("Halvern"));
            EXPECT_EQ(shown.style, MB_OK | MB_ICONERROR);
        }
    }
}

}  // namespace
}  // namespace hvn
