// Window plumbing: the message port, real and manual timers, and the scripted message boxes.
#include "platform/Prompter.h"
#include "platform/WindowMessages.h"
#include "tests/platform/PlatformTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <ostream>

// Readable failure output for Qt texts.
static void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace hvn {
namespace {

using test::App;

// Runs the event loop for `ms` milliseconds.
void Spin(int ms) {
    // Each pass handles what is pending and may return at once, so the loop keeps polling until
    // the time is up. Tests use it to give an unwanted event the chance to show itself.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
}

// Runs the event loop until `done` or `ms` milliseconds have passed.
bool WaitFor(const std::function<bool()>& done, int ms = 3000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    // The condition is asked once more after the loop, so a result that arrives in the last pass
    // counts even when the time has just run out. It is therefore called repeatedly and must not
    // change what it tests.
    return done();
}

// Keeps a copy of each message and the thread it came on; got[i] and threads[i] belong to the same
// delivery. The hook `also` runs after both are stored, so what it posts or checks already finds
// the current message recorded.
struct Recorder : IMessageHandler {
    std::vector<WindowMessage> got;
    std::vector<QThread*> threads;
    std::function<void(const WindowMessage&)> also;
    void OnWindowMessage(const WindowMessage& msg) override {
        got.push_back(msg);
        threads.push_back(QThread::currentThread());
        if (also) also(msg);
    }
};

class MessagePortTest : public ::testing::Test {
  protected:
    void SetUp() override { App(); }
};

TEST_F(MessagePortTest, DeliversInPostingOrderWithParametersAndData) {
    Recorder r;
    MessagePort port(r);
    // Each field is derived from i so that a lost, swapped or reordered message shows. For i = 7
    // the id is kWmDirReply + 1, wparam 7, lparam -7 and the data "49"; the negative lparam proves
    // that the sign survives the queue.
    for (unsigned i = 0; i < 50; ++i)
        port.Post(kWmDirReply + (i % 3), i, -static_cast<std::intptr_t>(i),
                  QByteArray::number(i * 7));
    EXPECT_TRUE(r.got.empty()) << "Post must queue, not call the handler at once";
    port.DeliverPosted();
    ASSERT_EQ(r.got.size(), 50u);
    for (unsigned i = 0; i < 50; ++i) {
        EXPECT_EQ(r.got[i].id, kWmDirReply + (i % 3));
        EXPECT_EQ(r.got[i].wparam, i);
        EXPECT_EQ(r.got[i].lparam, -static_cast<std::intptr_t>(i));
        EXPECT_EQ(r.got[i].data, QByteArray::number(i * 7));
    }
}

TEST_F(MessagePortTest, MessagesPostedByTheHandlerComeAfterThoseAlreadyQueued) {
    Recorder r;
    MessagePort port(r);
    // The hook needs the port, so it is set after the port is built. It posts 3 while 1 is being
    // handled and 2 is still waiting; a port that called the handler directly or queued in front
    // would give 1, 3, 2.
    r.also = [&](const WindowMessage& m) {
        if (m.id == 1) port.Post(3);
    };
    port.Post(1);
    port.Post(2);
    Spin(20);
    ASSERT_EQ(r.got.size(), 3u);
    EXPECT_EQ(r.got[0].id, 1u);
    EXPECT_EQ(r.got[1].id, 2u);
    EXPECT_EQ(r.got[2].id, 3u);
}

TEST_F(MessagePortTest, PostFromOtherThreadsIsDeliveredOnThePortThreadInEachThreadsOrder) {
    Recorder r;
    MessagePort port(r);
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&port, t] {
            // wparam names the sending thread and lparam counts its messages from 0, which lets
            // the receiving side check the order per thread. The data is eight equal letters, 'a'
            // for thread 0 up to 'd' for thread 3, so a mix-up of payloads shows too.
            for (int i = 0; i < kEach; ++i)
                port.Post(kWmDiagLevel, static_cast<std::uintptr_t>(t), i, QByteArray(8, 'a' + t));
        });
    // Deliver while the threads are still posting.
    QElapsedTimer guard;
    guard.start();
    // The loop ends at 4 * 2000 = 8000 messages or after ten seconds, so a lost message ends in
    // the failed size check below and not in a hang.
    while (r.got.size() < static_cast<size_t>(kThreads * kEach) && guard.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Joining comes first so that nothing can be posted after the final DeliverPosted. It also has
    // to precede the first ASSERT, because that may return early and destroying a joinable
    // std::thread ends the program.
    for (auto& th : threads) th.join();
    port.DeliverPosted();
    ASSERT_EQ(r.got.size(), static_cast<size_t>(kThreads * kEach));
    // Holds the lparam expected next from each thread; a thread not seen before starts at 0
    // through operator[]. The order between different threads is left open, as it depends on
    // scheduling.
    std::map<std::uintptr_t, std::intptr_t> next;
    for (size_t i = 0; i < r.got.size(); ++i) {
        const WindowMessage& m = r.got[i];
        ASSERT_LT(m.wparam, static_cast<std::uintptr_t>(kThreads));
        EXPECT_EQ(m.lparam, next[m.wparam]) << "thread " << m.wparam << " out of order";
        // Continues from the number received and not from the one expected, so a single gap is
        // reported once and not again for each later message of that thread.
        next[m.wparam] = m.lparam + 1;
        EXPECT_EQ(m.data, QByteArray(8, static_cast<char>('a' + m.wparam)));
        EXPECT_EQ(r.threads[i], QCoreApplication::instance()->thread());
    }
}

TEST_F(MessagePortTest, MessagesStillQueuedWhenThePortGoesAreDropped) {
    Recorder r;
    {
        // The event loop does not run inside this block, so both messages are still queued when
        // the port is destroyed. The recorder outlives the port, and the Spin afterwards would let
        // a leftover event reach it.
        MessagePort port(r);
        port.Post(kWmHandoffCommand);
        port.Post(kWmQuit);
    }
    Spin(10);
    EXPECT_TRUE(r.got.empty());
}

// ---- timers ----------------------------------------------------------------------------------

struct TimerLog : ITimerClient {
    std::vector<int> fired;
    std::function<void(int)> also;
    void OnTimer(int id) override {
        fired.push_back(id);
        // Runs after the id is recorded, so an event whose handler kills its own timer is still
        // counted.
        if (also) also(id);
    }
    int Count(int id) const { return static_cast<int>(std::count(fired.begin(), fired.end(), id)); }
};

class QtTimersTest : public ::testing::Test {
  protected:
    void SetUp() override { App(); }
};

TEST_F(QtTimersTest, RepeatsUntilKilled) {
    TimerLog log;
    QtTimers timers(log);
    timers.SetTimer(4, 5);
    EXPECT_TRUE(timers.IsRunning(4));
    EXPECT_EQ(timers.Interval(4), 5);
    EXPECT_TRUE(WaitFor([&] { return log.Count(4) >= 3; }));
    timers.KillTimer(4);
    EXPECT_FALSE(timers.IsRunning(4));
    EXPECT_EQ(timers.Interval(4), -1);
    // Taken after the kill, so events up to that point do no harm. The 40 ms that follow are eight
    // intervals of 5 ms, enough for a timer still alive to raise the count.
    const int before = log.Count(4);
    Spin(40);
    EXPECT_EQ(log.Count(4), before);
}

TEST_F(QtTimersTest, SetTimerOnARunningIdRestartsItWithTheNewInterval) {
    TimerLog log;
    QtTimers timers(log);
    timers.SetTimer(10, 5);
    timers.SetTimer(10, 60000);  // the short one must be gone, not run beside the long one
    EXPECT_EQ(timers.Interval(10), 60000);
    // Twelve of the old 5 ms intervals pass here, while the new one of 60000 ms is far from due.
    Spin(60);
    EXPECT_EQ(log.Count(10), 0);
    // And back to short: fires again.
    timers.SetTimer(10, 5);
    EXPECT_TRUE(WaitFor([&] { return log.Count(10) >= 2; }));
}

TEST_F(QtTimersTest, RestartPushesTheFirstEventBack) {
    TimerLog log;
    QtTimers timers(log);
    timers.SetTimer(1, 150);
    Spin(75);
    timers.SetTimer(1, 150);  // restarted: the next event is 150 ms from now, not 75
    Spin(50);
    EXPECT_EQ(log.Count(1), 0);
    EXPECT_TRUE(WaitFor([&] { return log.Count(1) >= 1; }));
}

TEST_F(QtTimersTest, HandlerMayKillOrRestartItsOwnTimerAndOthers) {
    TimerLog log;
    QtTimers timers(log);
    // The hook changes the timer set from inside OnTimer, while QtTimers is still delivering an
    // event. Timer 2 keeps firing, so it also kills timer 3 again when that one is already
    // stopped.
    log.also = [&](int id) {
        if (id == 0) timers.KillTimer(0);        // a one-shot, as the start-up timer
        if (id == 1) timers.SetTimer(1, 60000);  // restart itself far away
        if (id == 2) timers.KillTimer(3);        // kill another one
    };
    timers.SetTimer(0, 3);
    timers.SetTimer(1, 3);
    timers.SetTimer(2, 2);
    // Timer 2 is due after 2 ms and kills this one long before its 50 ms are over, so its count
    // must stay 0.
    timers.SetTimer(3, 50);
    EXPECT_TRUE(WaitFor([&] { return log.Count(2) >= 2; }));
    Spin(60);  // past timer 3's interval: it must stay killed
    EXPECT_EQ(log.Count(0), 1);
    EXPECT_EQ(log.Count(1), 1);
    EXPECT_EQ(timers.Interval(1), 60000);
    EXPECT_GE(log.Count(2), 2);
    EXPECT_EQ(log.Count(3), 0);
    EXPECT_FALSE(timers.IsRunning(0));
    EXPECT_FALSE(timers.IsRunning(3));
}

TEST_F(QtTimersTest, DestroyingTheTimersStopsEveryTimer) {
    TimerLog log;
    {
        QtTimers timers(log);
        // No events are processed before the block ends, so neither 1 ms timer can have fired yet.
        // An entry in the log after the Spin would come from a timer that outlived its owner.
        timers.SetTimer(7, 1);
        timers.SetTimer(8, 1);
    }
    Spin(30);
    EXPECT_TRUE(log.fired.empty());
}

// No time passes here and no event loop runs: the test itself decides when a timer fires, and Fire
// reports whether the id was running.
TEST(ManualTimersTest, FireRunsOnlyRunningTimersAndHistoryKeepsEverySetTimer) {
    TimerLog log;
    ManualTimers timers(log);
    EXPECT_FALSE(timers.Fire(0)) << "not started";
    timers.SetTimer(0, 700);
    timers.SetTimer(10, 2000);
    timers.SetTimer(0, 700);  // restart: still one timer, both calls in the history
    EXPECT_EQ(timers.Interval(0), 700);
    EXPECT_EQ(timers.Interval(10), 2000);
    EXPECT_EQ(timers.Interval(1), -1);

    EXPECT_TRUE(timers.Fire(10));
    EXPECT_TRUE(timers.Fire(10)) << "a timer repeats until killed";
    EXPECT_TRUE(timers.Fire(0));
    timers.KillTimer(10);
    EXPECT_FALSE(timers.Fire(10));
    EXPECT_FALSE(timers.IsRunning(10));

    EXPECT_EQ(log.fired, (std::vector<int>{10, 10, 0}));
    // The history holds the SetTimer calls alone, in call order and with repeats; firing and
    // killing leave no trace in it.
    EXPECT_EQ(timers.History(), (std::vector<std::pair<int, int>>{{0, 700}, {10, 2000}, {0, 700}}));
}

TEST(ManualTimersTest, HandlerMayKillTheTimerItIsFiredFor) {
    TimerLog log;
    ManualTimers timers(log);
    log.also = [&](int id) { timers.KillTimer(id); };
    timers.SetTimer(1, 35000);
    // The result says that the timer was running when fired, not that it still is: the handler has
    // killed it by the time Fire returns.
    EXPECT_TRUE(timers.Fire(1));
    EXPECT_FALSE(timers.IsRunning(1));
    EXPECT_FALSE(timers.Fire(1));
    EXPECT_EQ(log.Count(1), 1);
}

// ---- scripted message boxes ------------------------------------------------------------------

struct FakeDialog : IModalDialog {
    int id;
    int field = 0;
    explicit FakeDialog(int i) : id(i) {}
    int DialogId() const override { return id; }
    // The value is neither IDOK nor IDCANCEL, so a prompter that ran the dialog itself would fail
    // the result checks.
    int Exec() override { return -100; }  // never run for real in tests
};

TEST(ScriptedPrompterTest, UnansweredBoxGetsTheDefaultOfItsButtonSet) {
    struct Case {
        unsigned style;
        int answer;
    };
    // The default is the declining answer: IDNO for yes/no, IDCANCEL for the other sets with more
    // than one button, even for abort/retry/ignore, which has no Cancel button. The icon bits
    // combined into the style must not change the choice.
    const Case cases[] = {
        {MB_OK, IDOK},
        {MB_OK | MB_ICONERROR, IDOK},
        {MB_YESNO, IDNO},
        {MB_YESNO | MB_ICONQUESTION, IDNO},
        {MB_OKCANCEL, IDCANCEL},
        {MB_YESNOCANCEL | MB_ICONWARNING, IDCANCEL},
        {MB_RETRYCANCEL, IDCANCEL},
        {MB_ABORTRETRYIGNORE, IDCANCEL},
    };
    for (const Case& c : cases) {
        ScriptedPrompter p;
        EXPECT_EQ(p.MessageBox("t", "Halvern", c.style), c.answer) << "style " << c.style;
    }
}

TEST(ScriptedPrompterTest, QueuedAnswersAreUsedInOrderThenDefaultsAgain) {
    ScriptedPrompter p;
    p.QueueAnswer(IDYES);
    p.QueueAnswer(IDRETRY);
    EXPECT_EQ(p.MessageBox("a", "Halvern", MB_YESNO), IDYES);
    EXPECT_EQ(p.MessageBox("b", "ERROR", MB_RETRYCANCEL | MB_ICONERROR), IDRETRY);
    EXPECT_EQ(p.MessageBox("c", "", MB_YESNO), IDNO);
    ASSERT_EQ(p.History().size(), 3u);
    EXPECT_EQ(p.History()[1].text, "b");
    EXPECT_EQ(p.History()[1].caption, "ERROR");
    EXPECT_EQ(p.History()[1].style, MB_RETRYCANCEL | MB_ICONERROR);
    EXPECT_EQ(p.History()[1].dialogId, 0);
    EXPECT_EQ(p.Texts(), (std::vector<QString>{"a", "b", "c"}));
    p.Clear();
    EXPECT_TRUE(p.History().empty());
}

TEST(ScriptedPrompterTest, OnShowSeesTheBoxBeforeItReturns) {
    ScriptedPrompter p;
    std::vector<QString> seen;
    // Turns true after MessageBox has returned, so the check inside the callback fails if the
    // callback comes late. The comparison of `seen` then proves that it ran exactly once.
    bool answered = false;
    p.OnShow([&](const ScriptedPrompter::Shown& s) {
        EXPECT_FALSE(answered);
        seen.push_back(s.text + "|" + s.caption);
    });
    p.MessageBox("Hangup all calls and quit?", "Halvern", MB_YESNO | MB_ICONQUESTION);
    answered = true;
    EXPECT_EQ(seen, (std::vector<QString>{"Hangup all calls and quit?|Halvern"}));
}

TEST(ScriptedPrompterTest, DialogsRunTheirScriptOrEndCancelledWithoutRunningThemselves) {
    ScriptedPrompter p;
    // The script stands for the user: it fills in the dialog and gives the result. The cast holds
    // because the dialog that takes this script, `a`, is a FakeDialog. One script serves one
    // DoModal, so `b` ends with IDCANCEL and its field untouched.
    p.QueueDialog([](IModalDialog& d) {
        static_cast<FakeDialog&>(d).field = 42;
        return IDOK;
    });
    FakeDialog a(130), b(137);
    EXPECT_EQ(p.DoModal(a), IDOK);
    EXPECT_EQ(a.field, 42);
    EXPECT_EQ(p.DoModal(b), IDCANCEL);
    EXPECT_EQ(b.field, 0);
    p.MessageBox("box", "Halvern", MB_OK);
    // Dialogs and message boxes share one history in the order shown: 130, 137, then the box.
    ASSERT_EQ(p.History().size(), 3u);
    EXPECT_EQ(p.History()[0].dialogId, 130);
    EXPECT_EQ(p.History()[1].dialogId, 137);
    EXPECT_EQ(p.Texts(), (std::vector<QString>{"box"})) << "Texts lists message boxes only";
}

}  // namespace
}  // namespace hvn
