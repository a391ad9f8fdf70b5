// Real telephones (hvn processes) on one machine, driven as a user would: each test starts its
// own X server (Xvfb), telephones with their own HVN_HOME and HVN_BIND, and presses keys and
// answers windows with xdotool. What is checked is what the user sees: windows by their titles
// and the debug log's lines (every telephone runs with -d).
//
// Keys: xdotool releases a chord's keys in the order it pressed them, so a chord that acts on
// the release of its last key while Ctrl is held is typed as keydown ctrl ... key X ... keyup.
// Message boxes block the telephone that shows them; a test answers them with Return.
#include "tests/support/E2EProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <vector>

namespace {

using namespace hvn::test;

class Phone : public PhoneProcess {
  public:
    QString name;

    bool Start(Display& display, const QString& bind, const QString& who,
               bool privateCalls = true) {
        address = bind;
        name = who;
        // Private 0: every call in the clear, as from an older telephone.
        if (!privateCalls &&
            !Set(QStringLiteral("Private"), QStringLiteral("dword"), QStringLiteral("0")))
            return false;
        if (!Set(QStringLiteral("name"), QStringLiteral("sz"), who) ||
            !Set(QStringLiteral("email"), QStringLiteral("sz"), who.toLower() + "@example.org") ||
            !Set(QStringLiteral("Install"), QStringLiteral("sz"), QStringLiteral("0")) ||
            // Tuned levels: a telephone without them opens the tuning wizard at start.
            !Set(QStringLiteral("in"), QStringLiteral("dword"), QStringLiteral("20000")) ||
            !Set(QStringLiteral("out"), QStringLiteral("dword"), QStringLiteral("40000")) ||
            !Set(QStringLiteral("level"), QStringLiteral("dword"), QStringLiteral("127")))
            return false;
        // In detail, so the call tick's lines show that timer 10 runs.
        if (!Launch(display, bind, QStringLiteral("none"), QStringLiteral("-D"))) return false;
        return WaitFor(
            [&] {
                const QStringList w =
                    display.Windows(QStringLiteral("Halvern"), process.processId());
                if (w.size() != 1) return false;
                mainWindow = w.first();
                return true;
            },
            10000);
    }
    ~Phone() {
        if (process.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(process.processId()), SIGCONT);
        process.terminate();
        if (!process.waitForFinished(5000)) process.kill();
        process.waitForFinished(2000);
    }
    int Count(const QString& text) const { return static_cast<int>(Log().count(text)); }
};

class CallsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Have("Xvfb") || !Have("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
        ASSERT_TRUE(display.Start());
    }

    std::unique_ptr<Phone> StartPhone(int n, const QString& who, bool privateCalls = true) {
        auto p = std::make_unique<Phone>();
        EXPECT_TRUE(p->Start(display, Address(n), who, privateCalls)) << who.toStdString() << "\n"
                                                                      << p->Log().toStdString();
        return p;
    }

    // Ctrl+Shift+8 on the caller's window, then the New Name dialog: name "IP", the address.
    void DialByAddress(Phone& caller, const QString& to) {
        display.Keys(caller.mainWindow, {"keydown", "ctrl", "keydown", "shift", "key", "8", "keyup",
                                         "shift", "keyup", "ctrl"});
        QString dialog;
        ASSERT_TRUE(WaitFor(
            [&] {
                const QStringList w = display.Windows(QStringLiteral("New Name"), caller.pid());
                if (w.isEmpty()) return false;
                dialog = w.first();
                return true;
            },
            10000));
        display.Keys(dialog, {"type", "--delay", "20", "IP"});
        display.Keys(dialog, {"key", "Tab"});
        display.Keys(dialog, {"type", "--delay", "20", to});
        display.Keys(dialog, {"key", "Return"});
    }

    QString WaitForWindow(const QString& title, const Phone& p, int ms = 10000,
                          const QString& except = QString()) {
        return display.WaitForWindow(title, p.pid(), ms, except);
    }

    // Yes on the callee's ringing prompt.
    void Answer(Phone& callee) {
        const QString prompt = WaitForWindow(QStringLiteral("Phone Call"), callee);
        ASSERT_FALSE(prompt.isEmpty());
        display.Keys(prompt, {"key", "Return"});
    }

    // A message box of `p` (a second window titled "Halvern"): Return closes it.
    void CloseBox(Phone& p) {
        const QString box = WaitForWindow(QStringLiteral("Halvern"), p, 10000, p.mainWindow);
        ASSERT_FALSE(box.isEmpty());
        display.Keys(box, {"key", "Return"});
    }

    void Alt(Phone& p, const char* letter) {
        display.Keys(p.mainWindow, {"keydown", "alt", "key", letter, "keyup", "alt"});
    }

    Display display;
};

TEST_F(CallsE2E, DialAnswerHoldAndHangUp) {
    auto a = StartPhone(2, "Ann");
    auto b = StartPhone(3, "Bob");
    DialByAddress(*a, b->address);
    ASSERT_TRUE(b->WaitForLog("CALLPROMPT: Line 1: Ann is calling you.  Answer the Phone?"))
        << b->Log().toStdString();
    ASSERT_TRUE(a->WaitForLog(QStringLiteral("Calling %1\nPlease Wait...").arg(b->address)));
    Answer(*b);
    ASSERT_TRUE(a->WaitForLog("Call answered on Line 1"));
    // Both lines talking: the call tick runs on both sides.
    EXPECT_TRUE(a->WaitForLog("TIMER: Timer event on line 10", 5000));
    EXPECT_TRUE(b->WaitForLog("TIMER: Timer event on line 10", 5000));
    EXPECT_TRUE(display.Windows(QStringLiteral("Phone Call"), b->pid()).isEmpty());

    Alt(*a, "l");  // HO&LD
    EXPECT_TRUE(a->WaitForLog("ONHOLD: Line 1 status set to 21"));
    EXPECT_TRUE(b->WaitForLog("ONHOLD: Line 1 status remotely set to 261"));
    Alt(*a, "l");
    EXPECT_TRUE(a->WaitForLog("ONHOLD: Line 1 status set to 5"));
    EXPECT_TRUE(b->WaitForLog("ONHOLD: Line 1 status remotely set to 5"));

    Alt(*b, "u");  // HANG&UP
    EXPECT_TRUE(b->WaitForLog("HANGUP: Hanging Up Line 1"));
    EXPECT_TRUE(a->WaitForLog("HANGUP: Hanging Up Line 1"));
}

// HOLD pressed twice while the peer is busy (stopped here, so that both messages wait in its
// socket and arrive in one read): the peer is held and then let go, not left held. In the clear
// (a caller that does not encrypt, as an older telephone) the two messages share one read; in
// a private call they are two records in one read.
TEST_F(CallsE2E, HoldAndUnholdArrivingTogetherBothReachThePeer) {
    for (const bool privateCall : {false, true}) {
        SCOPED_TRACE(privateCall ? "private call" : "call in the clear");
        auto a = StartPhone(2, "Ann", privateCall);
        auto b = StartPhone(3, "Bob");
        DialByAddress(*a, b->address);
        Answer(*b);
        ASSERT_TRUE(a->WaitForLog("Call answered on Line 1")) << a->Log().toStdString();
        ASSERT_TRUE(b->WaitForLog(privateCall ? "Line 1: private, code"
                                              : "Line 1: This call is not private"))
            << b->Log().toStdString();

        ASSERT_EQ(::kill(static_cast<pid_t>(b->pid()), SIGSTOP), 0);
        Alt(*a, "l");  // HO&LD
        EXPECT_TRUE(a->WaitForLog("ONHOLD: Line 1 status set to 21"));
        Alt(*a, "l");
        EXPECT_TRUE(a->WaitForLog("ONHOLD: Line 1 status set to 5"));
        ::kill(static_cast<pid_t>(b->pid()), SIGCONT);

        EXPECT_TRUE(b->WaitForLog("ONHOLD: Line 1 status remotely set to 261"))
            << b->Log().toStdString();
        EXPECT_TRUE(b->WaitForLog("ONHOLD: Line 1 status remotely set to 5"))
            << b->Log().toStdString();
        if (!privateCall) {
            // Both holds came in one read (with a link-quality request, maybe).
            bool together = false;
            for (const QString& line : b->Log().split(QLatin1Char('\n')))
                together |= line.contains("PROCESSPENDINGDATA: (03)") && line.count("(03)") >= 2;
            EXPECT_TRUE(together) << b->Log().toStdString();
        }
        Alt(*a, "u");  // HANG&UP
        EXPECT_TRUE(b->WaitForLog("HANGUP: Hanging Up Line 1"));
    }
}

TEST_F(CallsE2E, SecondCallerRingsOnLineTwoAndAThirdIsBusyAndAMissedCall) {
    auto a = StartPhone(2, "Ann");
    auto b = StartPhone(3, "Bob");
    auto c = StartPhone(4, "Cy");
    auto d = StartPhone(5, "Di");
    DialByAddress(*a, b->address);
    Answer(*b);
    ASSERT_TRUE(a->WaitForLog("Call answered on Line 1"));
    // Line 1 talks: Cy's call rings on Bob's free line 2.
    DialByAddress(*c, b->address);
    ASSERT_TRUE(b->WaitForLog("Call ringing on Line 2")) << b->Log().toStdString();
    ASSERT_TRUE(b->WaitForLog("Line 2: Cy is calling you")) << b->Log().toStdString();
    // Both lines busy: Di gets the busy reply.
    DialByAddress(*d, b->address);
    ASSERT_TRUE(
        d->WaitForLog(QStringLiteral("MESSAGEBOX: Halvern: %1's line is busy").arg(b->address)))
        << d->Log().toStdString();
    CloseBox(*d);
    EXPECT_TRUE(b->WaitForLog("ADDMISSEDCALL: Missed call from Di (di@example.org)"));
    // Bob's call goes on: no hang-up on either side.
    EXPECT_EQ(b->Count("HANGUP"), 0);
    EXPECT_EQ(a->Count("HANGUP"), 0);
}

TEST_F(CallsE2E, CallLeftRingingFor35Seconds) {
    auto a = StartPhone(2, "Ann");
    auto b = StartPhone(3, "Bob");
    DialByAddress(*a, b->address);
    ASSERT_TRUE(b->WaitForLog("is calling you"));
    ASSERT_TRUE(a->WaitForLog(
        QStringLiteral("MESSAGEBOX: Halvern: %1 didn't answer").arg(b->address), 45000));
    EXPECT_TRUE(b->WaitForLog("ADDMISSEDCALL: Missed call from Ann (ann@example.org)", 1000));
    EXPECT_TRUE(b->WaitForLog("HANGUP: Hanging Up Line 1", 1000));
    EXPECT_TRUE(a->WaitForLog("HANGUP: Hanging Up Line 1", 5000));
    CloseBox(*a);
}

// The caller gives up while the callee's telephone rings (the Hangup of its "Calling" prompt:
// HANG UP itself is for calls that are up) and calls again at once or a little later: every
// call rings, and the callee's telephone counts each one given up as missed.
TEST_F(CallsE2E, CallingAgainAfterGivingUpWhileItRangRingsAgain) {
    auto a = StartPhone(2, "Ann");
    auto b = StartPhone(3, "Bob");
    for (int pause : {0, 500, 2000}) {
        SCOPED_TRACE(pause);
        const int rings = b->Count("is calling you");
        const int missed = b->Count("ADDMISSEDCALL: Missed call from Ann");
        DialByAddress(*a, b->address);
        ASSERT_TRUE(WaitFor([&] { return b->Count("is calling you") > rings; }, 15000))
            << a->Log().right(3000).toStdString();
        const QString prompt = WaitForWindow(QStringLiteral("Phone Call"), *a);
        ASSERT_FALSE(prompt.isEmpty());
        display.Keys(prompt, {"key", "Return"});  // Hangup
        EXPECT_TRUE(WaitFor(
            [&] { return b->Count("ADDMISSEDCALL: Missed call from Ann") > missed; }, 5000));
        QThread::msleep(pause);
    }
}

TEST_F(CallsE2E, StoppedPeerEndsTheCallAfterThirtyRequests) {
    auto a = StartPhone(2, "Ann");
    auto b = StartPhone(3, "Bob");
    DialByAddress(*a, b->address);
    Answer(*b);
    ASSERT_TRUE(a->WaitForLog("Call answered on Line 1"));
    ASSERT_EQ(::kill(static_cast<pid_t>(b->pid()), SIGSTOP), 0);
    ASSERT_TRUE(a->WaitForLog(
        "MESSAGEBOX: Halvern: The call has abnormally terminated (No response from LQM)", 105000));
    // The line was hung up before the message.
    const QString log = a->Log();
    EXPECT_LT(log.indexOf("HANGUP: Hanging Up Line 1"), log.indexOf("No response from LQM"));
    EXPECT_GE(log.indexOf("HANGUP: Hanging Up Line 1"), 0);
    ::kill(static_cast<pid_t>(b->pid()), SIGCONT);
    CloseBox(*a);
}

}  // namespace
