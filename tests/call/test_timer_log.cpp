// The timer log line: one-shot timers at level 1, repeating ticks only in detail.
#include "TestApp.h"

#include "call/CPhoneDlg.h"
#include "platform/RegistryStore.h"
#include "shell/DebugLog.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace hvn {
namespace {

// Sets a log level on a phone window, fires one timer by hand and reads the log file back to see
// whether the timer's line is there. Each case names the level, the timer and the expected answer.
// The log file has to be set before the window is made.
struct Case {
    int level;
    int timer;
    bool logged;
};

class TimerLog : public ::testing::TestWithParam<Case> {};

TEST_P(TimerLog, LineWrittenOnlyAtItsLevel) {
    const Case c = GetParam();
    test::App();
    QTemporaryDir tmp;
    SetLogFile(tmp.filePath("hvn.log"));
    RegistryStore store(tmp.filePath("registry.db"));
    ScriptedPrompter prompter;
    ManualTimers* timers = nullptr;
    CPhoneDlg::Deps d;
    d.prompter = &prompter;
    d.store = &store;
    d.installDir = tmp.path();
    d.useTray = false;
    d.makeTimers = [&](ITimerClient& client) {
        auto t = std::make_unique<ManualTimers>(client);
        // The window takes ownership of the timers; this pointer is kept to fire them and is valid
        // only inside the block below.
        timers = t.get();
        return t;
    };
    {
        CPhoneDlg dlg(d);
        dlg.debug().level = c.level;
        dlg.timers().SetTimer(c.timer, 1000);
        ASSERT_TRUE(timers->Fire(c.timer));
    }
    QFile log(tmp.filePath("hvn.log"));
    // A file that cannot be opened counts as empty, which suits the cases that expect no line.
    const QByteArray text = log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    const QByteArray line = "TIMER: Timer event on line " + QByteArray::number(c.timer) + "\n";
    EXPECT_EQ(text.contains(line), c.logged) << text.toStdString();
    SetLogFile(QString());
}

// Timer 10 shows the rule: silent at level 1, logged at 2. At level 0 even timer 1 is silent.
INSTANTIATE_TEST_SUITE_P(Cases, TimerLog,
                         ::testing::Values(Case{1, 1, true}, Case{1, 5, true}, Case{1, 10, false},
                                           Case{2, 10, true}, Case{1, 13, false}, Case{2, 13, true},
                                           Case{1, 400, false}, Case{2, 400, true},
                                           Case{1, 199, false}, Case{0, 1, false}));

}  // namespace
}  // namespace hvn
