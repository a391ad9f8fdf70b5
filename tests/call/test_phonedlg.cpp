// The main window offscreen: start-up in two phases and its log, the debug keys, the controls
// and menu it shows, the jitter choice from the settings, Quit with and without calls, the timer
// gate, commands from the start and from the hand-off file, and the About box.
#include "TestApp.h"

#include "call/CPhoneDlg.h"
#include "call/ControlIds.h"
#include "platform/Prompter.h"
#include "platform/RegKey.h"
#include "platform/RegistryStore.h"
#include "platform/WindowMessages.h"
#include "shell/CPhoneApp.h"
#include "shell/Command.h"
#include "shell/DebugLog.h"
#include "shell/PhoneSettings.h"
#include "shell/ui/CAboutBox.h"

#include <QAbstractButton>
#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

// Fontconfig keeps a few blocks of its font cache until the process ends; they are not ours.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer calls this function by its fixed name, hence the C linkage outside the
    // namespace. The pattern is matched against the names in a leak's stack, so a leak that does
    // not pass through fontconfig is still reported.
    return "leak:libfontconfig.so\n";
}

namespace hvn {
namespace {

using namespace ids;
using test::App;

// The tests seed the window's settings under this key and open it again to see what the window
// saved, in both cases under Hive::LocalMachine.
const QString kKey = QString::fromLatin1(kSettingsKey);

// Gives each test its own temporary folder, registry store, scripted message boxes and hand-driven
// timers. A test stores settings, builds the window with Make() and runs the first start-up phase
// with OnInitDialog(). The second phase runs only when the test fires kTimerStartup, and whatever
// the window posts to itself waits for port().DeliverPosted(). No real time has to pass for
// either.
class PhoneDlgTest : public ::testing::Test {
  public:  // the table cases reach into the fixture
    // The variables are set before the store and the window exist, so whatever reads them finds
    // paths inside this test's folder. PendingCommand() is shared by the whole process, so a
    // command left by an earlier test has to go before a window can pick it up.
    void SetUp() override {
        App();
        ASSERT_TRUE(tmp_.isValid());
        qputenv("HVN_HOME", QFile::encodeName(tmp_.filePath("home")));
        qputenv("HVN_KEY_FILE", QFile::encodeName(tmp_.filePath("protect.key")));
        SetLogFile(QString());
        store_ = std::make_unique<RegistryStore>(tmp_.filePath("registry.db"));
        PendingCommand().clear();
    }
    // The window goes first, while the store and the prompter it holds plain pointers to are still
    // alive and the environment still names this test's folder.
    void TearDown() override {
        dlg_.reset();
        PendingCommand().clear();
        qunsetenv("HVN_HOME");
        qunsetenv("HVN_KEY_FILE");
    }

    // Values in the settings key (created when missing).
    void Store(std::initializer_list<std::pair<const char*, RegValue>> values) {
        // Create() is also used on a key that already exists: a test calls StoreConfigured() and
        // then Store() with one more value, which replaces that value and leaves the others alone.
        RegKey key(*store_);
        ASSERT_EQ(key.Create(Hive::LocalMachine, kKey), ERROR_SUCCESS);
        // A failed ASSERT returns from this helper only; the calling test carries on, though it is
        // marked as failed.
        for (const auto& [name, v] : values)
            ASSERT_EQ(key.SetValue(QString::fromLatin1(name), v), ERROR_SUCCESS) << name;
    }
    // An installation that has run before: installed, personal information and audio tuned.
    void StoreConfigured() {
        // Each value keeps a branch of the second phase quiet: Install other than "1" skips the
        // installation, a name other than "NF" skips the personal information, and a level other
        // than 0xFFFFFFFF skips the tuning. No jitter value is stored, so the window starts as if
        // no mode had been chosen.
        Store({{"Install", RegValue::String("0")},
               {"name", RegValue::String("Me Myself")},
               {"email", RegValue::String("me@example.org")},
               {"in", RegValue::Dword(20000)},
               {"out", RegValue::Dword(40000)},
               {"level", RegValue::Dword(127)},
               {"QuickHelp", RegValue::Dword(0)}});
    }

    // The window on a fresh home, its timers manual; not yet initialised.
    CPhoneDlg& Make(bool useTray = false) {
        CPhoneDlg::Deps d;
        d.prompter = &prompter_;
        d.store = store_.get();
        // The window receives ownership of the timers and the fixture keeps only a plain pointer
        // for firing them. That pointer is good for as long as this window lives; the next Make()
        // brings a new one.
        d.makeTimers = [this](ITimerClient& c) {
            auto t = std::make_unique<ManualTimers>(c);
            timers_ = t.get();
            return t;
        };
        d.installDir = InstallDir();
        d.useTray = useTray;
        // Counts how often the end is reported, so a test can tell one end from two.
        d.onEnded = [this] { ++ended_; };
        // The new window is built before the assignment destroys the old one. In a test that loops
        // over cases, a reference returned by an earlier Make() is dead from here on.
        dlg_ = std::make_unique<CPhoneDlg>(std::move(d));
        return *dlg_;
    }
    // Runs the first phase only. The command has to be in place before OnInitDialog(), which takes
    // the debug level from it and decides whether the log starts afresh. Hooks added after Start()
    // miss everything the first phase did, which many tests use to begin with empty records.
    CPhoneDlg& Start(const QString& command) {
        PendingCommand() = command;
        CPhoneDlg& dlg = Make();
        dlg.OnInitDialog();
        return dlg;
    }
    // Builds the path and creates nothing; the cookie test has to make the folder before it writes
    // into it.
    QString InstallDir() const { return tmp_.filePath("install"); }

    // Every extension point writes a line to the log, so its place among the window's own lines
    // shows; commands, timers and hang-ups are also counted.
    void Hook(CPhoneDlg& dlg) {
        // The hooks below capture with [=] because mark is a local that is gone once Hook()
        // returns, so each needs its own copy. The lines are written at debug level 0 too, which
        // lets tests started with "call:x" still check the order of the steps.
        auto mark = [](const QString& what) { DebugLog("HOOK", what); };
        auto& e = dlg.ext;
        e.mixerReport = [] { return QStringLiteral("test mixer"); };
        e.createAuxWindows = [=] { mark("aux windows"); };
        e.registerUrlProtocol = [=] { mark("url protocol"); };
        e.createQuickHelp = [=](bool show) { mark(QStringLiteral("quick help %1").arg(show)); };
        // loadServerOk_ is read when the hook runs, not when it is set. False makes the second
        // phase stop here and quit the telephone.
        e.loadServer = [=, this] {
            mark("load server");
            return loadServerOk_;
        };
        e.initWave = [=] { mark("init wave"); };
        e.startCompression = [=] { mark("start compression"); };
        // False stands for a refused installation: the window then shows an error box and ends
        // without starting the clients.
        e.doInstall = [=, this] {
            mark("install");
            return installOk_;
        };
        e.changePersonalInfo = [=] { mark("personal info"); };
        e.startClients = [=] { mark("download client"); };
        e.startRegistration = [=] { mark("registration"); };
        e.replaceUpdater = [=] { mark("replace updater"); };
        // The flag becomes part of the line: "load names 1" is the first load during start-up,
        // while a later reload passes false.
        e.loadNames = [=](bool first) {
            mark(QStringLiteral("load names %1").arg(first));
            return true;
        };
        e.saveNames = [=] { mark("save names"); };
        // Only recorded, not written to the log, so tests that use it compare dials_.
        e.dial = [this](const QString& n, const QString& m) { dials_.push_back({n, m}); };
        e.hangUp = [=, this](int line) {
            mark(QStringLiteral("hang up %1").arg(line));
            hangUps_.push_back(line);
        };
        // Returning false leaves the command to the window: Exit still asks its question and About
        // still opens its box with this hook in place.
        e.commandHooks.push_back([this](int id) {
            commands_.push_back(id);
            return false;
        });
        // An id recorded here is the proof that an event passed the timer gate; a dropped event
        // leaves no entry.
        e.timerHooks.push_back([this](int id) {
            timersSeen_.push_back(id);
            return true;
        });
        // Registered out of order: Quit runs them in its own fixed order.
        e.teardown = {{QStringLiteral("Deleting Chat Dialog"), [=] { mark("delete chat"); }},
                      {QStringLiteral("Freeing Names"), [=] { mark("free names"); }},
                      {QStringLiteral("Closing Voice"), [=] { mark("close voice"); }},
                      {QStringLiteral("Deleting Answer Dialogs"), [=] { mark("delete prompts"); }},
                      {QStringLiteral("Closing Control"), [=] { mark("close control"); }}};
    }

    // The log without its time stamps: "TAG: text" per line.
    QStringList LogLines() const {
        // A log that does not exist reads as an empty list, not as a failure. Tests that index
        // into the result therefore check its size first.
        QFile f(LogFilePath());
        if (!f.open(QIODevice::ReadOnly)) return {};
        QStringList out;
        // Matches a stamp such as "Mon Dec 21 02:27:12 2026 " with its trailing blank, 25
        // characters, and leaves "OLD: from an earlier run" of the planted line. The expression is
        // static so it is compiled once.
        static const QRegularExpression stamp(
            QStringLiteral(R"(^\w{3} \w{3} \d\d \d\d:\d\d:\d\d \d{4} )"));
        for (const QString& l : QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)) {
            // Without a match the captured length is 0, so the line is kept whole: the test fails,
            // but the odd line still shows up in the comparison.
            const auto m = stamp.match(l);
            EXPECT_TRUE(m.hasMatch()) << l.toStdString();
            out << l.mid(m.capturedLength());
        }
        return out;
    }
    // The three lines that open a fresh log. The version line is asked for at run time because it
    // depends on the machine, and the mixer text comes from the hook in Hook(), so the list fits
    // only windows that were hooked.
    QStringList Header() const {
        return {"STARTDEBUG: Program Starting, Version 1.1.2", "GETVERS: " + GetVers(),
                "DUMPMIXERTYPE: test mixer"};
    }
    // Opening with WriteOnly empties the file, so it holds exactly this one line. The line carries
    // a proper stamp, so LogLines() accepts it and a test can see whether it survived.
    void PrepareOldLog() {
        QFile f(LogFilePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("Mon Dec 21 02:27:12 2026 OLD: from an earlier run\n");
    }
    // isHidden() tells whether the control itself was hidden. isVisible() would be false for every
    // control here as long as the window has not been shown, and many tests do not show it.
    bool MarkShown() const { return !dlg_->Control(kDebugMark)->isHidden(); }
    QString MarkText() const { return dlg_->ControlAs<QLabel>(kDebugMark)->text(); }
    // startsWith() gives a bool, which adds 1 for a match and 0 otherwise.
    int Count(const QStringList& lines, const QString& prefix) const {
        int n = 0;
        for (const QString& l : lines) n += l.startsWith(prefix);
        return n;
    }

    // Members are destroyed from the last to the first. The folder is declared first so it
    // outlives the store whose file lies in it, and the window is declared after the store and the
    // prompter it points to.
    QTemporaryDir tmp_;
    std::unique_ptr<RegistryStore> store_;
    ScriptedPrompter prompter_;
    // Not owned, and dangling once the window that owns the timers is gone.
    ManualTimers* timers_ = nullptr;
    std::unique_ptr<CPhoneDlg> dlg_;
    int ended_ = 0;
    bool loadServerOk_ = true;
    bool installOk_ = true;
    std::vector<std::pair<QString, QString>> dials_;
    std::vector<int> hangUps_;
    std::vector<int> commands_;
    std::vector<int> timersSeen_;
};

// ---- start-up --------------------------------------------------------------------------------

TEST_F(PhoneDlgTest, StartWithDashDLogsEveryStepOfBothPhasesInOrder) {
    StoreConfigured();
    PendingCommand() = QStringLiteral("-d");
    CPhoneDlg& dlg = Make();
    Hook(dlg);
    // Planted before OnInitDialog(), so its absence from the exact list below shows that the old
    // file was replaced and not appended to.
    PrepareOldLog();
    EXPECT_TRUE(dlg.OnInitDialog());
    EXPECT_EQ(dlg.debug().level, 1);
    EXPECT_TRUE(dlg.startupCommandWaits());
    EXPECT_EQ(dlg.Status(), "Initializing Halvern");
    EXPECT_TRUE(MarkShown());
    EXPECT_EQ(MarkText(), "d");
    // The second phase waits for timer 0 (700 ms, once).
    EXPECT_EQ(timers_->History(), (std::vector<std::pair<int, int>>{{kTimerStartup, 700}}));
    // The comparison is exact, so one line more, less or out of place fails. That is how the
    // hooks' places among the window's own steps are pinned down, for instance that the URL
    // protocol comes after the jitter setting and before the timer.
    QStringList first = Header();
    first << "ONINITDIALOG: Initializing Halvern"
          << "ONINITDIALOG: Loading Names"
          << "HOOK: load names 1"
          << "ONINITDIALOG: Creating  Chat Window"
          << "ONINITDIALOG: Creating  MessageBox Window"
          << "ONINITDIALOG: Creating  Diag Window"
          << "HOOK: aux windows"
          << "ONINITDIALOG: Hiding Line 2"
          << "ONINITDIALOG: Setting Saved Text"
          << "ONINITDIALOG: Setting Jitter"
          << "HOOK: url protocol"
          << "ONINITDIALOG: Starting Timer";
    EXPECT_EQ(LogLines(), first) << "the old log is deleted first";
    // A fresh installation (no jitter mode chosen) starts with the adaptive delay.
    EXPECT_EQ(commands_, (std::vector<int>{kCmdJitterAuto, kCmdJitter500, kCmdJitterAdaptive}));

    // Fire() takes the place of the 700 ms. The whole second phase runs inside this call, so the
    // log can be read right afterwards.
    ASSERT_TRUE(timers_->Fire(kTimerStartup));
    EXPECT_FALSE(timers_->IsRunning(kTimerStartup)) << "timer 0 runs once";
    // Continues the list of the first phase, so the check also shows that the second phase starts
    // no new log.
    QStringList second = first;
    second << "TIMER: Timer event on line 0"
           << "INITIALIZE: Creating  Tip Window"
           << "HOOK: quick help 0"
           << "INITIALIZE: Initializing Winsock..."
           << "INITWINSOCK: Initializing Winsock"
           << "INITIALIZE: Initializing Servers..."
           << "HOOK: load server"
           << "INITIALIZE: Initializing Audio..."
           << "HOOK: init wave"
           << "HOOK: start compression"
           << "HOOK: download client"
           << "INITIALIZE: Registering with Server..."
           << "HOOK: registration"
           << "HOOK: replace updater";
    EXPECT_EQ(LogLines(), second);
    // The registration step is the last to set the status line; the updater is replaced after it
    // without changing the text.
    EXPECT_EQ(dlg.Status(), "Registering with Server...");
    EXPECT_TRUE(prompter_.History().empty());
}

// Nothing is stored beforehand, so the settings key does not exist when the window looks for it.
// Only a minimum is asked for, so the test does not depend on how many lines the misses produce.
TEST_F(PhoneDlgTest, MissingSettingsKeyIsLoggedByTheStoreWhenLoggingIsOn) {
    PendingCommand() = QStringLiteral("-d");
    CPhoneDlg& dlg = Make();
    Hook(dlg);
    dlg.OnInitDialog();
    const QStringList lines = LogLines();
    EXPECT_GE(Count(lines, "LOADSETTINGS: "), 1) << ::testing::PrintToString(lines);
}

// Each row differs from the configured installation in one respect and lists the hooks the second
// phase must then call, in order. The first phase runs for each row as well, but its lines are
// removed before the second starts.
TEST_F(PhoneDlgTest, SecondPhaseBranchesFollowTheSettings) {
    struct Case {
        const char* what;
        // Takes the fixture as a parameter because the table's lambdas capture nothing; this is
        // why the fixture's members are public.
        std::function<void(PhoneDlgTest&)> store;
        bool loadServerOk, installOk;
        QStringList expectHooks;  // HOOK lines of the second phase
        bool ends;
        int commandTune;  // times the tuning command was given
    };
    const QStringList all = {"quick help 0",      "load server",     "init wave",
                             "start compression", "download client", "registration",
                             "replace updater"};
    const std::vector<Case> cases = {
        {"configured", [](PhoneDlgTest& t) { t.StoreConfigured(); }, true, true, all, false, 0},
        {"first run",
         [](PhoneDlgTest& t) {
             t.StoreConfigured();
             t.Store({{"Install", RegValue::String("1")}});
         },
         true,
         true,
         {"quick help 0", "load server", "init wave", "start compression", "install",
          "download client", "registration", "replace updater"},
         false,
         0},
        {"installation refused",
         [](PhoneDlgTest& t) {
             t.StoreConfigured();
             // The stored value is the same as in the row before and only the hook's answer
             // differs. The list stops at "install", and the window ends without calling a single
             // teardown hook, unlike the row where the sockets fail.
             t.Store({{"Install", RegValue::String("1")}});
         },
         true,
         false,
         {"quick help 0", "load server", "init wave", "start compression", "install"},
         true,
         0},
        {"no personal information",
         [](PhoneDlgTest& t) {
             t.StoreConfigured();
             // "NF" in place of a name means that no personal information has been given. The
             // question comes before the clients and the registration start.
             t.Store({{"name", RegValue::String("NF")}});
         },
         true,
         true,
         {"quick help 0", "load server", "init wave", "start compression", "personal info",
          "download client", "registration", "replace updater"},
         false,
         0},
        {"never tuned",
         [](PhoneDlgTest& t) {
             t.StoreConfigured();
             // A level with all bits set marks audio that was never tuned. The hook list stays the
             // same because tuning is given as a command, which is counted through commands_.
             t.Store({{"level", RegValue::Dword(0xFFFFFFFFu)}});
         },
         true, true, all, false, 1},
        {"quick help shown",
         [](PhoneDlgTest& t) {
             t.StoreConfigured();
             t.Store({{"QuickHelp", RegValue::Dword(1)}});
         },
         true,
         true,
         {"quick help 1", "load server", "init wave", "start compression", "download client",
          "registration", "replace updater"},
         false,
         0},
        {"sockets cannot be set up",
         [](PhoneDlgTest& t) { t.StoreConfigured(); },
         false,
         true,
         {"quick help 0", "load server", "close control", "close voice", "delete prompts",
          "delete chat", "save names", "free names"},
         true,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // StoreConfigured() rewrites only its own values, so others, such as the jitter that Quit
        // saves, would leak into the next row. On the first round there is no key yet, which is
        // why only the KeyExists() check below counts.
        store_->DeleteKey(Hive::LocalMachine, kKey);
        ASSERT_FALSE(store_->KeyExists(Hive::LocalMachine, kKey));
        c.store(*this);
        loadServerOk_ = c.loadServerOk;
        installOk_ = c.installOk;
        commands_.clear();
        ended_ = 0;
        prompter_.Clear();
        // Drops the lines of the previous row. The command "call:x" does not start a new log, so
        // nothing else would clear them.
        QFile::remove(LogFilePath());
        PendingCommand() = QStringLiteral("call:x");  // leaves the log alone, level 0
        CPhoneDlg& dlg = Make();
        Hook(dlg);
        dlg.OnInitDialog();
        // Removes the hook lines of the first phase, such as "load names 1", so that only those of
        // the second are compared.
        QFile::remove(LogFilePath());
        ASSERT_TRUE(timers_->Fire(kTimerStartup));
        // The end is posted and not carried out inside Fire(), so ended_ would still be 0 without
        // this call.
        dlg.port().DeliverPosted();
        QStringList hooks;
        // Six is the length of "HOOK: ", which leaves just the text given to mark().
        for (const QString& l : LogLines())
            if (l.startsWith("HOOK: ")) hooks << l.mid(6);
        EXPECT_EQ(hooks, c.expectHooks);
        EXPECT_EQ(ended_ == 1, c.ends);
        EXPECT_EQ(std::count(commands_.begin(), commands_.end(), kCmdTuneAudio), c.commandTune);
        // Only the refused installation tells the user anything. When the sockets cannot be set up
        // the telephone ends without a box.
        if (!c.installOk) {
            ASSERT_EQ(prompter_.History().size(), 1u);
            EXPECT_EQ(prompter_.History()[0].text, "Halvern not installed.");
            EXPECT_EQ(prompter_.History()[0].caption, "Halvern");
            // Only the icon bits are compared, so the choice of buttons does not matter to this
            // test.
            EXPECT_EQ(prompter_.History()[0].style & kMbIconMask, MB_ICONERROR);
        } else {
            EXPECT_TRUE(prompter_.History().empty());
        }
    }
}

// The debug switches and an empty command start a new log, while a call command leaves the old one
// untouched. That is checked with the planted line: it must be gone in the first kind and be the
// only line in the second.
TEST_F(PhoneDlgTest, CommandLineDecidesTheLevelAndWhetherTheLogStartsAfresh) {
    struct Case {
        const char* command;
        int level;
        bool header;       // old log replaced by the header
        const char* mark;  // nullptr: hidden
    };
    const Case cases[] = {
        {"", 0, true, nullptr},
        {"-d", 1, true, "d"},
        {"-D", 2, true, "D"},
        {"call:Ann Lee;ann@example.org", 0, false, nullptr},
        {"hvn:ann@example.org", 0, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        StoreConfigured();
        PrepareOldLog();
        PendingCommand() = QString::fromLatin1(c.command);
        CPhoneDlg& dlg = Make();
        Hook(dlg);
        // These hooks would write even at level 0 and spoil the check for an untouched log. The
        // mixer report stays, as the third header line comes from it. Extension points may be
        // empty; the window skips them.
        dlg.ext.loadNames = nullptr;  // keep the hook lines out of the log
        dlg.ext.createAuxWindows = nullptr;
        dlg.ext.registerUrlProtocol = nullptr;
        dlg.OnInitDialog();
        EXPECT_EQ(dlg.debug().level, c.level);
        // Any command that is not empty counts as waiting, the debug switches included.
        EXPECT_EQ(dlg.startupCommandWaits(), c.command[0] != '\0');
        EXPECT_EQ(MarkShown(), c.mark != nullptr);
        if (c.mark) {
            EXPECT_EQ(MarkText(), c.mark);
        }
        const QStringList lines = LogLines();
        if (c.header) {
            ASSERT_GE(lines.size(), 3);
            EXPECT_EQ(lines.mid(0, 3), Header());
            EXPECT_EQ(Count(lines, "OLD: "), 0);
        } else {
            EXPECT_EQ(lines, QStringList{"OLD: from an earlier run"});
        }
    }
}

TEST_F(PhoneDlgTest, PlainStartWritesOnlyTheHeaderAndKeepsTheIndicatorHidden) {
    StoreConfigured();
    PrepareOldLog();
    PendingCommand().clear();
    CPhoneDlg& dlg = Make();
    Hook(dlg);
    // Hooks and their lines belong to other components; here only the window's own lines count.
    dlg.ext = CPhoneDlg::Extensions{};
    dlg.OnInitDialog();
    ASSERT_TRUE(timers_->Fire(kTimerStartup));
    EXPECT_EQ(dlg.debug().level, 0);
    EXPECT_FALSE(MarkShown());
    EXPECT_FALSE(dlg.startupCommandWaits());
    const QStringList lines = LogLines();
    // Must stop the test when lines are missing, because the checks below index into the list.
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], "STARTDEBUG: Program Starting, Version 1.1.2");
    EXPECT_EQ(lines[1], "GETVERS: " + GetVers());
    EXPECT_TRUE(lines[2].startsWith("DUMPMIXERTYPE: ")) << lines[2].toStdString();
    // At most one browser line follows, nothing else.
    EXPECT_LE(lines.size(), 4);
    if (lines.size() == 4) {
        EXPECT_TRUE(lines[3].startsWith("GETBROWSERVERSION: "));
    }
    // Nothing is logged afterwards either, until logging is switched on.
    timers_->SetTimer(kTimerCallTick, 2000);
    // With logging on, a timer event writes a TIMER line, as the second phase shows. At level 0
    // the same event must leave the log as it was.
    timers_->Fire(kTimerCallTick);
    dlg.RunCommand(true);
    EXPECT_EQ(LogLines(), lines);
}

// ---- debug keys ------------------------------------------------------------------------------

class DebugKeysTest : public PhoneDlgTest {
  protected:
    // The command "call:x" gives level 0 without touching the log, so whatever the tests see
    // afterwards comes from the keys. The window is really shown here because the key events go to
    // one of its controls.
    CPhoneDlg& Shown() {
        StoreConfigured();
        CPhoneDlg& dlg = Start(QStringLiteral("call:x"));  // starts at level 0, log untouched
        dlg.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        return dlg;
    }
    // The key goes to a control inside the window, as a user's key would.
    void Key(Qt::KeyboardModifiers mods) {
        QTest::keyClick(dlg_->Control(kSpeedDialList), Qt::Key_D, mods);
    }
};

TEST_F(DebugKeysTest, CtrlDTwiceWritesTheHeaderThenDebugOff) {
    CPhoneDlg& dlg = Shown();
    PrepareOldLog();
    Key(Qt::ControlModifier);
    EXPECT_EQ(dlg.debug().level, 1);
    EXPECT_TRUE(MarkShown());
    EXPECT_EQ(MarkText(), "d");
    QStringList lines = LogLines();
    ASSERT_GE(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith("STARTDEBUG: ")) << "old log deleted, header first";
    // The header can be three or four lines, depending on whether a browser line is written, so
    // its length is remembered and not assumed.
    const int afterFirst = static_cast<int>(lines.size());

    Key(Qt::ControlModifier);
    EXPECT_EQ(dlg.debug().level, 0);
    EXPECT_FALSE(MarkShown());
    lines = LogLines();
    // Exactly one line more: switching off appends to the log and does not start it again.
    ASSERT_EQ(lines.size(), afterFirst + 1);
    EXPECT_EQ(lines.last(), "STOPDEBUG: Debug Off");
    EXPECT_EQ(Count(lines, "STARTDEBUG: "), 1);
}

// Shows that the header belongs to the change from off to on. Going from level 1 to 2 keeps the
// log and only changes the mark.
TEST_F(DebugKeysTest, CtrlDThenCtrlShiftDRaisesTheLevelWithoutASecondHeader) {
    CPhoneDlg& dlg = Shown();
    Key(Qt::ControlModifier);
    ASSERT_EQ(MarkText(), "d");
    Key(Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(dlg.debug().level, 2);
    EXPECT_TRUE(MarkShown());
    EXPECT_EQ(MarkText(), "D");
    // The log keeps growing.
    dlg.Dial(QStringLiteral("Ann Lee"), QStringLiteral("ann@example.org"));
    const QStringList lines = LogLines();
    EXPECT_EQ(Count(lines, "STARTDEBUG: "), 1);
    // Hook() was not called, so no dial hook is set and the window reports the call itself. The
    // line appearing at the end shows that logging went on after the level changed.
    EXPECT_EQ(lines.last(), "DIAL: Finding(1) Ann Lee - ann@example.org");
}

// Ctrl+D goes from 0 to 1 and from 1 back to 0. Ctrl+Shift+D goes to 2 from 0 or 1, and from 2
// back to 0. Both ways out of level 0 write the header.
TEST_F(DebugKeysTest, CtrlShiftDFromOffAndAtLevelTwo) {
    CPhoneDlg& dlg = Shown();
    Key(Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(dlg.debug().level, 2);
    EXPECT_EQ(MarkText(), "D");
    EXPECT_EQ(Count(LogLines(), "STARTDEBUG: "), 1);
    Key(Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(dlg.debug().level, 0);
    EXPECT_FALSE(MarkShown());
    EXPECT_EQ(LogLines().last(), "STOPDEBUG: Debug Off");
    // A plain D, or D with Alt only, is no debug key.
    Key(Qt::NoModifier);
    Key(Qt::AltModifier);
    EXPECT_EQ(dlg.debug().level, 0);
}

// ---- the controls and the menu ---------------------------------------------------------------

QString Caption(QWidget* w) {
    // The caption property wins over the widget's own text. A control that has no such property
    // and is neither a button nor a label gives an empty string, so a row that expects a text
    // would fail for it.
    if (w->property("caption").isValid()) return w->property("caption").toString();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    return {};
}

TEST_F(PhoneDlgTest, ControlsOfTheWindowWithTheirTextsAndVisibilityAtStart) {
    StoreConfigured();
    CPhoneDlg& dlg = Start(QStringLiteral("call:x"));
    EXPECT_EQ(dlg.windowTitle(), "Halvern");
    struct Case {
        int id;
        const char* text;  // nullptr: not checked (list, combo, pictures, numbers)
        bool visible;
    };
    const Case cases[] = {
        {kSpeedDialList, nullptr, true},
        {kEditSpeedDial, "Edit Speed Di&al List", true},
        {kMissedCalls, nullptr, true},
        {kQuit, "&QUIT", true},
        {kSend, "&SEND", true},
        {kHangUp, "HANG&UP", false},
        {kHold, "HO&LD", false},
        {kMute, "&MUTE", false},
        {kType, "&TYPE", false},
        {kTalkButton, "TALK", false},
        {kTalkPicture, nullptr, false},
        {kNothing, "NOTHING", true},
        {kLine1, "Line 1 - Idle", true},
        {kLine2, "Line 2 - Idle", false},
        {kLine2Group, nullptr, false},
        {kLogo, nullptr, true},
        {kStatusLine, "Initializing Halvern", true},
        {kOnlineText, nullptr, true},
        {kTx1, "Tx", false},
        {kRx1, "Rx", false},
        {kTx2, "Tx", false},
        {kRx2, "Rx", false},
        {kOnHoldBitmap1, nullptr, false},
        {kPartyHoldBitmap1, nullptr, false},
        {kOnHoldText1, nullptr, false},
        {kPartyHoldText1, nullptr, false},
        {kOnHoldBitmap2, nullptr, false},
        {kPartyHoldBitmap2, nullptr, false},
        {kOnHoldText2, nullptr, false},
        {kPartyHoldText2, nullptr, false},
        {kSavingsCall, nullptr, true},
        {kSavingsAll, nullptr, true},
        {kCallTime, nullptr, true},
        {kClearCounters, "Clear Counte&rs", true},
        {kJitterBar, nullptr, true},
        {kDebugMark, "d", false},
        {kConference, "&CONF.", false},
        {kTButton, "T", false},
    };
    // Each control must carry its number twice, as the ctrlId property and in its object name, for
    // example "ctl" followed by the id. The window is not shown in this test, so visibility is
    // read from isHidden().
    for (const Case& c : cases) {
        QWidget* w = dlg.Control(c.id);
        ASSERT_NE(w, nullptr) << "control " << c.id;
        EXPECT_EQ(w->property("ctrlId").toInt(), c.id);
        EXPECT_EQ(w->objectName(), QStringLiteral("ctl%1").arg(c.id));
        if (c.text) {
            EXPECT_EQ(Caption(w), QString::fromLatin1(c.text)) << "control " << c.id;
        }
        EXPECT_EQ(!w->isHidden(), c.visible) << "control " << c.id;
    }
    auto* line1 = dlg.ControlAs<QAbstractButton>(kLine1);
    EXPECT_FALSE(line1->isEnabled());
    EXPECT_FALSE(line1->isChecked());
    // No control has this number: asking for an unknown id gives a null pointer and nothing worse.
    EXPECT_EQ(dlg.Control(4242), nullptr);
}

// The cookie an installation leaves in its folder is used (once); a file of that name in the
// folder the telephone happens to be started from is not its business.
TEST_F(PhoneDlgTest, TheCookieFileIsReadFromTheInstallationFolder) {
    StoreConfigured();
    ASSERT_TRUE(QDir().mkpath(InstallDir()));
    ASSERT_TRUE(QDir().mkpath(tmp_.filePath("elsewhere")));
    auto write = [](const QString& path, const QByteArray& text) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    // The line end belongs to the file and not to the cookie; the check below expects the sixteen
    // characters alone.
    write(QDir(InstallDir()).filePath("hvn.ck"), "0123456789ABCDEF\n");
    write(tmp_.filePath("elsewhere/hvn.ck"), "FEDCBA9876543210\n");
    // The current directory belongs to the whole process. It is put back right after Start(),
    // before the checks, so that later tests do not run from a folder that is about to be deleted.
    const QString cwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(tmp_.filePath("elsewhere")));
    CPhoneDlg& dlg = Start(QString());
    QDir::setCurrent(cwd);
    EXPECT_EQ(dlg.settings().cookie, "0123456789ABCDEF");
    EXPECT_FALSE(QFile::exists(QDir(InstallDir()).filePath("hvn.ck"))) << "used once";
    EXPECT_TRUE(QFile::exists(tmp_.filePath("elsewhere/hvn.ck"))) << "not the telephone's file";
}

// The accessibility command keeps its setting: it is saved at once and the speed dial list is
// reloaded (its names carry the accessibility prefix while the features are on).
TEST_F(PhoneDlgTest, TheAccessibilityCommandSavesTheSettingAndReloadsTheSpeedDialList) {
    StoreConfigured();
    CPhoneDlg& dlg = Start(QString());
    std::vector<bool> loads;
    // Set after Start(), so the load during start-up is not recorded and the one entry expected
    // below is the reload.
    dlg.ext.loadNames = [&](bool first) {
        loads.push_back(first);
        return true;
    };
    // The command toggles, so it is given twice: the first switches the features on, the second
    // off again.
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        loads.clear();
        dlg.OnCommand(kCmdAccessibility);
        EXPECT_EQ(dlg.settings().access, on);
        EXPECT_EQ(dlg.MenuAction(kCmdAccessibility)->isChecked(), on);
        // Reads the value through a key of its own while the window is still running, which shows
        // that it was written with the command and not left for Quit.
        RegKey key(*store_);
        ASSERT_EQ(key.Open(Hive::LocalMachine, kKey), ERROR_SUCCESS);
        QString stored;
        EXPECT_EQ(key.QueryString("Access", &stored, 63), ERROR_SUCCESS);
        EXPECT_EQ(stored, on ? "1" : "0") << "saved with the command";
        EXPECT_EQ(loads, std::vector<bool>{false}) << "the list reloaded, not a first load";
        // The picture of the talk button follows the setting too, so it must change in both
        // directions.
        const QString talk = dlg.Control(kTalkPicture)->property("bitmap").toString();
        EXPECT_EQ(talk, on ? "TALKTU" : "TALKU");
    }
}

TEST_F(PhoneDlgTest, MenuCommandsWithTheirTexts) {
    StoreConfigured();
    CPhoneDlg& dlg = Start(QStringLiteral("call:x"));
    struct Case {
        int id;
        const char* text;
    };
    const Case cases[] = {
        {kCmdExit, "&Exit"},
        {kCmdHandsFree, "&Hands Free"},
        {kCmdDoNotDisturb, "&Do Not Disturb"},
        {kCmdQuickHelp, "&Quick Help"},
        {kCmdTuneAudio, "&Tune Audio"},
        // The jitter items with their mnemonics (Alt+O, C, then A or 1 to 4).
        {kCmdJitterAuto, "&Automatic Compensation"},
        {kCmdJitter100, "&1. Slightly Choppy"},
        {kCmdJitter250, "&2. Choppy"},
        {kCmdJitter500, "&3. Moderately Choppy"},
        {kCmdJitter1000, "&4. Very Choppy"},
        {kCmdDiagnostics, "&Sound Diagnostics"},
        {kCmdForceHalfDuplex, "&Force Half Duplex"},
        {kCmdPersonalInfo, "Change &My Personal Information"},
        {kCmdPersonalInfo2, "&Change My Personal Info"},
        {kCmdAccessibility, "&Enable Accessibility Features"},
        {kCmdPublicPhoneBook, "&View Public Phone Book"},
        {kCmdGettingStarted, "&Getting Started"},
        {kCmdOnlineHelp, "Online &Help And Support"},
        {kCmdSupportEmail, "&Send Email To Customer Support"},
        {kCmdAbout, "&About HVN..."},
    };
    for (const Case& c : cases) {
        QAction* a = dlg.MenuAction(c.id);
        ASSERT_NE(a, nullptr) << c.id;
        EXPECT_EQ(a->text(), QString::fromLatin1(c.text)) << c.id;
        // The action carries its command id as data, so the id can be had from the action alone.
        EXPECT_EQ(a->data().toInt(), c.id);
    }
    EXPECT_TRUE(dlg.MenuAction(kCmdHandsFree)->isChecked()) << "hands-free is on at start";
    EXPECT_FALSE(dlg.MenuAction(kCmdDoNotDisturb)->isChecked());
    // A menu command reaches the window's command handling.
    Hook(dlg);
    dlg.MenuAction(kCmdDiagnostics)->trigger();
    // The window was hooked after start-up, so the jitter commands given there are not in the list
    // and the triggered command is the only entry.
    EXPECT_EQ(commands_, (std::vector<int>{kCmdDiagnostics}));
}

// Only the four delays offered in the menu are accepted, and only by exact match. Values such as
// 333 or 750 are not rounded to a neighbour: they select automatic compensation with a delay of 0.
// A missing value is another case, covered by the start-up test, which ends with the adaptive
// command.
TEST_F(PhoneDlgTest, StoredJitterSelectsItsMenuItemOrAutomaticCompensation) {
    struct Case {
        std::uint32_t stored;
        int checked;
        bool automatic;
        int delay;
    };
    const Case cases[] = {
        {100, kCmdJitter100, false, 100}, {250, kCmdJitter250, false, 250},
        {500, kCmdJitter500, false, 500}, {1000, kCmdJitter1000, false, 1000},
        {333, kCmdJitterAuto, true, 0},   {1, kCmdJitterAuto, true, 0},
        {0, kCmdJitterAuto, true, 0},     {750, kCmdJitterAuto, true, 0},
    };
    const int all[] = {kCmdJitterAuto, kCmdJitter100, kCmdJitter250, kCmdJitter500, kCmdJitter1000};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        StoreConfigured();
        Store({{"jitter", RegValue::Dword(c.stored)}});
        CPhoneDlg& dlg = Start(QStringLiteral("call:x"));
        // All five items are looked at, so a second item left checked would fail as well.
        for (int id : all)
            EXPECT_EQ(dlg.MenuAction(id)->isChecked(), id == c.checked) << "menu " << id;
        EXPECT_EQ(dlg.settings().jitterAuto, c.automatic);
        EXPECT_EQ(dlg.settings().jitterDelay, c.delay);
    }
}

// ---- Quit ------------------------------------------------------------------------------------

TEST_F(PhoneDlgTest, QuitWithoutACallAsksNothingTearsDownSavesAndEnds) {
    StoreConfigured();
    CPhoneDlg& dlg = Start(QStringLiteral("-d"));
    Hook(dlg);
    // Removes the start-up lines so that the list below is the log of Quit alone.
    QFile::remove(LogFilePath());
    EXPECT_TRUE(dlg.Quit());
    EXPECT_TRUE(prompter_.History().empty());
    EXPECT_TRUE(hangUps_.empty());
    EXPECT_EQ(dlg.timerGate(), -1);
    // A step logs its QUIT line even when no teardown is registered for it, as with the
    // compressor. Saving the names falls under "Saving Settings", and freeing them comes last
    // without a line of its own. The order is Quit's, not the order of registration in Hook().
    EXPECT_EQ(LogLines(),
              (QStringList{"QUIT: Program stoping", "QUIT: Closing Control", "HOOK: close control",
                           "QUIT: Closing Voice", "HOOK: close voice", "QUIT: Deleting Compressor",
                           "QUIT: Deleting Download", "QUIT: Deleting Answer Dialogs",
                           "HOOK: delete prompts", "QUIT: Deleting Quick Help",
                           "QUIT: Deleting Chat Dialog", "HOOK: delete chat",
                           "QUIT: Deleting Diagnostics Dialog", "QUIT: Saving Settings",
                           "HOOK: save names", "HOOK: free names"}));
    // The settings reached the store.
    RegKey key(*store_);
    // StoreConfigured() writes neither "jitter" nor "pw", so finding them shows that Quit saved
    // the settings.
    ASSERT_EQ(key.Open(Hive::LocalMachine, kKey), ERROR_SUCCESS);
    uint32_t jitter = 0;
    EXPECT_EQ(key.QueryDword("jitter", &jitter), ERROR_SUCCESS);
    QByteArray pw;
    EXPECT_EQ(key.QueryBinary("pw", &pw), ERROR_SUCCESS);
    // Ends with the quit message, once.
    EXPECT_FALSE(dlg.ended());
    dlg.port().DeliverPosted();
    EXPECT_TRUE(dlg.ended());
    EXPECT_EQ(ended_, 1);
    // It still returns true, but neither runs the teardown again nor reports a second end.
    EXPECT_TRUE(dlg.Quit()) << "a second Quit does nothing more";
    dlg.port().DeliverPosted();
    EXPECT_EQ(Count(LogLines(), "HOOK: close control"), 1);
    EXPECT_EQ(ended_, 1);
}

TEST_F(PhoneDlgTest, QuitWithACallAsksOnceAndNoGoesOn) {
    struct Case {
        bool line1, line2;
    };
    // One busy line is enough for the question, whichever it is, and two busy lines still give
    // only one question.
    for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(::testing::Message() << c.line1 << c.line2);
        prompter_.Clear();
        timersSeen_.clear();
        ended_ = 0;
        StoreConfigured();
        CPhoneDlg& dlg = Start(QStringLiteral("call:x"));
        Hook(dlg);
        if (c.line1) dlg.line(1).state = kStateTalking;
        // A held call carries an extra bit beside its state; it must count as busy like any other.
        if (c.line2) dlg.line(2).state = kStateTalking | kHeldHere;
        dlg.timers().SetTimer(kTimerCallTick, 2000);
        // While the question is up the window is quitting: timer events are ignored.
        int firedDuringBox = -1;
        // The callback runs while the box is up, inside Quit(). That is the only moment at which
        // the closed gate can be seen when the answer is No.
        prompter_.OnShow([&](const ScriptedPrompter::Shown&) {
            EXPECT_EQ(dlg.timerGate(), -1);
            timers_->Fire(kTimerCallTick);
            firedDuringBox = static_cast<int>(timersSeen_.size());
        });
        // Has to be queued before Quit(), which gets its answer before it returns.
        prompter_.QueueAnswer(IDNO);
        EXPECT_FALSE(dlg.Quit());
        ASSERT_EQ(prompter_.History().size(), 1u);
        const auto& box = prompter_.History()[0];
        EXPECT_EQ(box.text, "Hangup all calls and quit?");
        EXPECT_EQ(box.caption, "Halvern");
        EXPECT_EQ(box.style, MB_YESNO | MB_ICONQUESTION);
        // The counter started at -1, so 0 shows both that the callback ran and that the event was
        // dropped.
        EXPECT_EQ(firedDuringBox, 0);
        // No: everything goes on.
        EXPECT_EQ(dlg.timerGate(), 10);
        EXPECT_TRUE(hangUps_.empty());
        EXPECT_EQ(Count(LogLines(), "HOOK: close"), 0);
        dlg.port().DeliverPosted();
        EXPECT_FALSE(dlg.ended());
        // The same timer gets through now, so the event during the box was held back by the gate
        // and not by a stopped timer.
        timers_->Fire(kTimerCallTick);
        EXPECT_EQ(timersSeen_, (std::vector<int>{kTimerCallTick}));
        // The callback holds references to this round's variables and window, which are gone in
        // the next round, so it must be taken out here.
        prompter_.OnShow(nullptr);
    }
}

TEST_F(PhoneDlgTest, QuitAnsweredYesHangsUpTheBusyLinesThenTearsDown) {
    struct Case {
        bool line1, line2;
        std::vector<int> hung;
    };
    const Case cases[] = {{true, false, {1}}, {false, true, {2}}, {true, true, {1, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.line1 << c.line2);
        hangUps_.clear();
        ended_ = 0;
        prompter_.Clear();
        StoreConfigured();
        CPhoneDlg& dlg = Start(QStringLiteral("call:x"));
        Hook(dlg);
        // Calling and conference are used here where the test above uses talking and held, so the
        // question is seen to depend on more than one state.
        if (c.line1) dlg.line(1).state = kStateCalling;
        if (c.line2) dlg.line(2).state = kStateConference;
        QFile::remove(LogFilePath());
        prompter_.QueueAnswer(IDYES);
        EXPECT_TRUE(dlg.Quit());
        EXPECT_EQ(prompter_.History().size(), 1u);
        EXPECT_EQ(hangUps_, c.hung);
        // The window runs at level 0, so only hook lines appear, without the QUIT lines. The
        // hang-ups must come first, while the control and voice parts are still there.
        QStringList expected;
        for (int l : c.hung) expected << QStringLiteral("HOOK: hang up %1").arg(l);
        expected << "HOOK: close control"
                 << "HOOK: close voice"
                 << "HOOK: delete prompts"
                 << "HOOK: delete chat"
                 << "HOOK: save names"
                 << "HOOK: free names";
        EXPECT_EQ(LogLines(), expected);
        // Timers are ignored from now on.
        dlg.timers().SetTimer(kTimerCallTick, 2000);
        // After Yes the gate stays shut, so even a timer set later must not reach the hooks.
        timersSeen_.clear();
        timers_->Fire(kTimerCallTick);
        EXPECT_TRUE(timersSeen_.empty());
        dlg.port().DeliverPosted();
        EXPECT_EQ(ended_, 1);
    }
}

TEST_F(PhoneDlgTest, QuitWithoutTheQuestionHangsUpAtOnce) {
    StoreConfigured();
    CPhoneDlg& dlg = Start(QStringLiteral("call:x"));
    Hook(dlg);
    dlg.line(1).state = kStateTalking;
    // The argument drops only the question. The busy line is still hung up and the teardown still
    // ends the telephone.
    EXPECT_TRUE(dlg.Quit(false));
    EXPECT_TRUE(prompter_.History().empty());
    EXPECT_EQ(hangUps_, (std::vector<int>{1}));
    dlg.port().DeliverPosted();
    EXPECT_EQ(ended_, 1);
}

// All three ways must end up in the same question. The answer is No each time, so the window
// survives and can be examined afterwards.
TEST_F(PhoneDlgTest, QuitButtonExitAndCloseBoxAllAskTheSameQuestion) {
    const std::vector<std::pair<const char*, std::function<void(CPhoneDlg&)>>> ways = {
        {"QUIT button", [](CPhoneDlg& d) { d.ControlAs<QAbstractButton>(kQuit)->click(); }},
        {"Exit", [](CPhoneDlg& d) { d.MenuAction(kCmdExit)->trigger(); }},
        {"close box", [](CPhoneDlg& d) { d.close(); }},
    };
    for (const auto& [what, how] : ways) {
        SCOPED_TRACE(what);
        prompter_.Clear();
        StoreConfigured();
        CPhoneDlg& dlg = Start(QStringLiteral("call:x"));
        Hook(dlg);
        dlg.show();
        dlg.line(1).state = kStateTalking;
        prompter_.QueueAnswer(IDNO);
        how(dlg);
        EXPECT_EQ(prompter_.Texts(), (std::vector<QString>{"Hangup all calls and quit?"}));
        EXPECT_TRUE(dlg.isVisible()) << "No: the window stays";
        dlg.port().DeliverPosted();
        EXPECT_FALSE(dlg.ended());
        // Escape does not end the telephone.
        QTest::keyClick(&dlg, Qt::Key_Escape);
        EXPECT_TRUE(dlg.isVisible());
        // Still the one box from before: Escape does not raise the question again.
        EXPECT_EQ(prompter_.History().size(), 1u);
    }
}

TEST_F(PhoneDlgTest, TimerGateLetsEventsThroughOnlyWhileNotQuitting) {
    StoreConfigured();
    CPhoneDlg& dlg = Start(QStringLiteral("call:x"));
    Hook(dlg);
    // The gate holds 10 while events pass and -1 once the window is quitting.
    EXPECT_EQ(dlg.timerGate(), 10);
    for (int id : {kTimerNoAnswer1, kTimerJitter, kTimerCallTick, kTimerDirFirst, kTimerOnline})
        dlg.timers().SetTimer(id, 1000);
    for (int id : {kTimerNoAnswer1, kTimerJitter, kTimerCallTick, kTimerDirFirst, kTimerOnline})
        timers_->Fire(id);
    EXPECT_EQ(timersSeen_, (std::vector<int>{kTimerNoAnswer1, kTimerJitter, kTimerCallTick,
                                             kTimerDirFirst, kTimerOnline}));
    // No line is busy, so this quits without a question and needs no queued answer.
    dlg.Quit();
    timersSeen_.clear();
    for (int id : {kTimerNoAnswer1, kTimerCallTick, kTimerOnline}) timers_->Fire(id);
    EXPECT_TRUE(timersSeen_.empty());
}

// ---- commands --------------------------------------------------------------------------------

TEST_F(PhoneDlgTest, RunCommandFromTheStartAndFromTheHandoffFile) {
    // A command reaches the window by two routes: PendingCommand(), filled before the start and
    // run with RunCommand(true), or a file in the installation folder announced by
    // kWmHandoffCommand. The rows check that both understand the same commands.
    struct Case {
        const char* command;
        bool viaFile;
        std::vector<std::pair<QString, QString>> dials;
    };
    const std::vector<Case> cases = {
        {"call:Ann Lee;ann@example.org", false, {{"Ann Lee", "ann@example.org"}}},
        {"call:Ann Lee;ann@example.org", true, {{"Ann Lee", "ann@example.org"}}},
        {"hvn:call:Bo;bo@example.org", true, {{"Bo", "bo@example.org"}}},
        {"hvn:cy@example.org", false, {{"cy@example.org", "cy@example.org"}}},
        {"hangup:", true, {}},
        {"hvn:hangup:", false, {}},
        {"", true, {}},
        {"-d", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.command << (c.viaFile ? " via file" : ""));
        StoreConfigured();
        // In the file rows the window starts without a command, so a dial can only come from the
        // file.
        CPhoneDlg& dlg = Start(c.viaFile ? QString() : QString::fromLatin1(c.command));
        Hook(dlg);
        dials_.clear();
        if (c.viaFile) {
            ASSERT_TRUE(WriteHandoffFile(InstallDir(), QString::fromLatin1(c.command)));
            dlg.port().Post(kWmHandoffCommand, 0x1234, 0x5678);  // parameters mean nothing
            dlg.port().DeliverPosted();
            // The file is removed once read; otherwise a later message would run the same command
            // again.
            EXPECT_FALSE(QFile::exists(InstallDir() + "/hvn.msg"));
        } else {
            dlg.RunCommand(true);
        }
        EXPECT_EQ(dials_, c.dials);
        EXPECT_TRUE(PendingCommand().isEmpty());
    }
}

TEST_F(PhoneDlgTest, HandoffMessageWithoutAFileDoesNothingAndCallBackDials) {
    StoreConfigured();
    CPhoneDlg& dlg = Start(QStringLiteral("call:Ann Lee;ann@example.org"));
    Hook(dlg);
    dlg.port().Post(kWmHandoffCommand);
    dlg.port().DeliverPosted();
    EXPECT_TRUE(dials_.empty()) << "the waiting start-up command is not the hand-off's";
    EXPECT_TRUE(PendingCommand().isEmpty());
    // The name and address are separated by a zero byte: 7 + 1 + 15 = 23. The length must be
    // given, because QByteArray would otherwise stop at that zero and lose the address.
    dlg.port().Post(kWmCallBack, 0, 0, QByteArray("Ann Lee\0ann@example.org", 23));
    dlg.port().DeliverPosted();
    EXPECT_EQ(dials_, (std::vector<std::pair<QString, QString>>{{"Ann Lee", "ann@example.org"}}));
}

// Hook() is not called, so no dial hook is set. The window then shows the call in its status line
// and, with logging on, writes the same text to the log.
TEST_F(PhoneDlgTest, DialWithoutCallControlShowsFindingAndLogsIt) {
    StoreConfigured();
    CPhoneDlg& dlg = Start(QStringLiteral("-d"));
    ASSERT_TRUE(WriteHandoffFile(InstallDir(), "call:Ann Lee;ann@example.org"));
    dlg.port().Post(kWmHandoffCommand);
    dlg.port().DeliverPosted();
    EXPECT_EQ(dlg.Status(), "Finding(1) Ann Lee - ann@example.org");
    EXPECT_EQ(LogLines().last(), "DIAL: Finding(1) Ann Lee - ann@example.org");
}

// ---- tray, About -----------------------------------------------------------------------------

TEST_F(PhoneDlgTest, WithoutATrayMinimiseNeverHidesTheWindow) {
    StoreConfigured();
    PendingCommand() = QStringLiteral("call:x");
    CPhoneDlg& dlg = Make(/*useTray=*/true);
    Hook(dlg);
    int hidAux = 0;
    dlg.ext.hideAux = [&] { ++hidAux; };
    // The test is about a machine without a tray, so it is skipped where there is one. This comes
    // before OnInitDialog(), since the window was asked to use a tray.
    if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "a tray is available here";
    dlg.OnInitDialog();
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    dlg.showMinimized();
    // Gives the event loop a moment to deliver the change of state, so that a window that wrongly
    // hid itself would be caught.
    QTest::qWait(20);
    EXPECT_FALSE(dlg.hiddenToTray());
    EXPECT_FALSE(dlg.isHidden());
    EXPECT_EQ(hidAux, 0);
}

TEST_F(PhoneDlgTest, TrayMessageBringsTheWindowAndTheRememberedWindowsBack) {
    StoreConfigured();
    CPhoneDlg& dlg = Start(QStringLiteral("call:x"));
    Hook(dlg);
    std::vector<std::array<bool, 3>> shown;
    dlg.ext.showAux = [&](std::array<bool, 3> v) { shown.push_back(v); };
    // Stands in for a window already sent to the tray; the message alone has to bring it back.
    dlg.hide();
    dlg.port().Post(kWmTrayNotify, kTrayIconId, 0);
    dlg.port().DeliverPosted();
    EXPECT_TRUE(dlg.isVisible());
    // Only the single call matters here, not which of the three windows it names.
    ASSERT_EQ(shown.size(), 1u);
}

TEST_F(PhoneDlgTest, AboutCommandShowsTheBoxWithTheAvailableVersion) {
    StoreConfigured();
    CPhoneDlg& dlg = Start(QStringLiteral("call:x"));
    // availableVersion() returns a reference, so the version can be put in place before the box is
    // opened.
    dlg.availableVersion() = {1, 2, 0};
    QString available;
    bool enabled = false;
    // The callback runs in place of the user while the box is open, and what it returns is the
    // result of the dialog. The texts are copied out because the box need not outlive the call.
    prompter_.QueueDialog([&](IModalDialog& d) {
        // The prompter hands over the general dialog type; the cast checks that it really is the
        // About box before its texts are read.
        auto* box = dynamic_cast<CAboutBox*>(&d);
        EXPECT_NE(box, nullptr);
        if (!box) return IDCANCEL;
        available = box->availableText();
        enabled = box->getNewEnabled();
        return IDOK;
    });
    dlg.OnCommand(kCmdAbout);
    ASSERT_EQ(prompter_.History().size(), 1u);
    EXPECT_EQ(prompter_.History()[0].dialogId, kDlgAbout);
    EXPECT_EQ(available, "Version Currently Available 1.2.0");
    EXPECT_TRUE(enabled);
    dlg.port().DeliverPosted();
    EXPECT_FALSE(dlg.ended()) << "OK only closes the box";
}

TEST_F(PhoneDlgTest, GetNewVersionEndsThePhoneAtOnceWithoutTheHangUpQuestion) {
    StoreConfigured();
    CPhoneDlg& dlg = Start(QStringLiteral("call:x"));
    Hook(dlg);
    // A busy line would make Quit ask, so the missing question below means something.
    dlg.line(1).state = kStateTalking;
    dlg.availableVersion() = {1, 1, 3};
    prompter_.QueueDialog([](IModalDialog& d) {
        auto* box = dynamic_cast<CAboutBox*>(&d);
        if (box) box->ClickGetNewVersion();
        return IDOK;
    });
    dlg.OnCommand(kCmdAbout);
    dlg.port().DeliverPosted();
    EXPECT_TRUE(dlg.ended());
    // The About box went through the same prompter and is in its history, so the check uses
    // Texts(), where the hang-up question would show.
    EXPECT_TRUE(prompter_.Texts().empty()) << "no hang-up question";
    EXPECT_TRUE(hangUps_.empty());
}

}  // namespace
}  // namespace hvn
