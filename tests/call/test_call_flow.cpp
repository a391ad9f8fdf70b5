// Calls between whole telephones in one process over real loopback sockets: dial by address,
// ring, answer, hold, hang-up from either side, busy, no answer, refusal, failed connects.
#include "tests/call/CallHarness.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace hvn {
namespace {

using namespace ids;
using test::FileName;
using test::Loopback;
using test::TestPhone;
using test::WaitFor;

// Two complete telephones, A and B, are built for each test, and a third joins where a test needs
// another caller. Ring and Talk bring them to a ringing or an answered call through the same dial
// dialog and prompt a user works with. What a telephone does to itself shows as soon as the call
// returns, while its effect on the other one must cross a socket and is awaited with WaitFor.
// Timers are manual, so a time-out or call tick happens when a test fires it.
class CallFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        a = std::make_unique<TestPhone>(Loopback(2), "Ann", "ann@example.org");
        b = std::make_unique<TestPhone>(Loopback(3), "Bob", "bob@example.org");
        // A telephone without its listener could not be rung, so the test stops here and prints
        // the message boxes shown during start-up.
        ASSERT_TRUE(a->calls->Listener()) << a->boxes().join("|").toStdString();
        ASSERT_TRUE(b->calls->Listener()) << b->boxes().join("|").toStdString();
    }
    void TearDown() override {
        // c is null in tests that made no third telephone, and the reset then does nothing.
        c.reset();
        b.reset();
        a.reset();
    }

    // A calls B by address and B's prompt rings.
    void Ring() {
        // DialAddress delivers the posted dial key before it returns, so A's state can be checked
        // without running the event loop. B learns of the call from its socket and needs the wait.
        a->DialAddress(b->address);
        ASSERT_EQ(a->state(), kStateCalling);
        ASSERT_TRUE(WaitFor([&] { return b->prompt() != nullptr; }));
    }
    void Talk() {
        Ring();
        b->prompt()->OnYes();
        // B talks as soon as Yes is pressed; A follows when the answer has arrived, so A is the
        // one to wait for.
        ASSERT_TRUE(WaitFor([&] { return a->state() == kStateTalking; }));
    }

    std::unique_ptr<TestPhone> a, b, c;
};

TEST_F(CallFlow, DialByAddressRingsTheCalleeWithTheCallersName) {
    Ring();
    // The dialog was given "IP" as the name and the address in the e-mail box; the line takes the
    // address for its name.
    EXPECT_EQ(a->line().name, b->address);
    EXPECT_EQ(a->prompt()->Text(), QString("Calling %1\nPlease Wait...").arg(b->address));
    // Caller and callee share one prompt class. For the caller it is a waiting box: Yes is hidden
    // and No becomes "Hangup".
    EXPECT_TRUE(a->prompt()->yesButton()->isHidden());
    EXPECT_EQ(a->prompt()->noButton()->text(), "Hangup");
    // Only the first two sounds are compared, so the order is fixed but later log entries do not
    // matter.
    EXPECT_EQ(a->played().mid(0, 2), QStringList({"dial.wav", "mutedring.wav"}));
    EXPECT_TRUE(a->sounds.Looping());

    EXPECT_EQ(b->state(), kStateCalling);
    EXPECT_EQ(b->line().outgoing, 0);
    EXPECT_EQ(b->line().peerAddress, a->address);
    EXPECT_EQ(b->line().callerName, "Ann");
    EXPECT_EQ(b->line().callerEmail, "ann@example.org");
    // The version is the third field of the caller ID: "1.1.2" is read into the bytes 1, 1 and 2.
    EXPECT_EQ(b->line().peerVersion, (std::array<std::uint8_t, 3>{1, 1, 2}));
    EXPECT_EQ(b->prompt()->Text(), "Ann is calling you.  Answer the Phone?");
    EXPECT_EQ(b->prompt()->windowTitle(), "Phone Call");
    EXPECT_EQ(FileName(b->sounds.Playing()), "ring.wav");
    EXPECT_TRUE(b->sounds.Looping());
    EXPECT_EQ(b->timers->Interval(1), 35000);
    // The caller is new to B: added to the speed dial list.
    EXPECT_TRUE(b->calls->SpeedDial().IsInSpeedDial("Ann", "ann@example.org", true));
}

TEST_F(CallFlow, AnswerPutsBothLinesTalkingWithTheCallTick) {
    Talk();
    for (TestPhone* p : {a.get(), b.get()}) {
        EXPECT_EQ(p->state(), kStateTalking);
        EXPECT_EQ(p->timers->Interval(kTimerCallTick), 2000);
        // On both sides the prompt must be gone and the looping ring stopped, or they would
        // outlast the ringing.
        EXPECT_EQ(p->prompt(), nullptr);
        EXPECT_FALSE(p->sounds.IsPlaying());
        EXPECT_EQ(p->dlg->currentLine(), 1);
        EXPECT_TRUE(p->visible(kHangUp));
        EXPECT_TRUE(p->visible(kHold));
        EXPECT_FALSE(p->visible(kLogo));
    }
    // A ring timer left running would fire in the middle of the call.
    EXPECT_FALSE(b->timers->IsRunning(1));
    EXPECT_EQ(b->text(kLine1), "Ann");
    // The caller has sent its own version with the caller ID; it gets the callee's back with the
    // answer.
    EXPECT_EQ(a->line().peerVersion, (std::array<std::uint8_t, 3>{1, 1, 2}));
}

// A direct dial that was cancelled leaves line 1 current. Answering the next call selects the
// line that is already current: nothing is held, nothing is sent (a caller that got the hold and
// its release in one read could stay held in silence).
TEST_F(CallFlow, AnsweringOnTheCurrentLineSendsNoHold) {
    QTemporaryDir logDir;
    SetLogFile(logDir.filePath("hvn.log"));
    a->dlg->StartDebug(1);
    b->dlg->StartDebug(1);
    b->dlg->setCurrentLine(1);
    Talk();
    // Selecting the current talking line again, as the LINE 1 button does, changes nothing.
    b->calls->SelectLine(1);
    // Gives an unwanted hold message time to reach A; checked at once, the states would look right
    // even if one were on its way.
    test::Settle(200);
    EXPECT_EQ(a->state(), kStateTalking);
    EXPECT_EQ(b->state(), kStateTalking);
    QFile log(logDir.filePath("hvn.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    // The states alone cannot prove this, since a hold followed by its release also ends in plain
    // talking. The log would still show that it was sent.
    EXPECT_FALSE(text.contains("ONHOLD")) << text.toStdString();
    SetLogFile(QString());
}

TEST_F(CallFlow, HoldShowsOnBothSidesAndHoldAgainClearsThem) {
    Talk();
    a->dlg->OnCommand(kHold);
    // The hold flags are bits added to kStateTalking. Comparing the whole value also proves that
    // the side holding and the side held do not set each other's flag.
    ASSERT_TRUE(WaitFor([&] { return b->state() == (kStateTalking | kHeldByPeer); }));
    EXPECT_EQ(a->state(), kStateTalking | kHeldHere);
    EXPECT_TRUE(a->visible(kPartyHoldText1));
    EXPECT_EQ(a->text(kPartyHoldText1), "Your party is on hold");
    EXPECT_TRUE(b->visible(kOnHoldText1));
    EXPECT_EQ(b->text(kOnHoldText1), "You are on hold");
    EXPECT_FALSE(b->visible(kPartyHoldText1));

    // The same command toggles, so the second one takes the flag off again and releases the peer.
    a->dlg->OnCommand(kHold);
    ASSERT_TRUE(WaitFor([&] { return b->state() == kStateTalking; }));
    EXPECT_EQ(a->state(), kStateTalking);
    EXPECT_FALSE(a->visible(kPartyHoldText1));
    EXPECT_FALSE(b->visible(kOnHoldText1));
}

TEST_F(CallFlow, HangUpOnEitherSideLeavesBothIdle) {
    // Both passes use the same two telephones, so the second call also proves that the first
    // hang-up left the lines fit for use.
    for (bool callerHangsUp : {true, false}) {
        SCOPED_TRACE(callerHangsUp ? "caller hangs up" : "callee hangs up");
        Talk();
        TestPhone& local = callerHangsUp ? *a : *b;
        TestPhone& remote = callerHangsUp ? *b : *a;
        local.dlg->OnCommand(kHangUp);
        // The side that hangs up is idle on return; the other side must first notice it through
        // its socket.
        EXPECT_EQ(local.state(), kStateIdle);
        ASSERT_TRUE(WaitFor([&] { return remote.state() == kStateIdle; }));
        for (TestPhone* p : {a.get(), b.get()}) {
            EXPECT_EQ(p->text(kLine1), "Line 1 - Idle");
            EXPECT_FALSE(p->dlg->Control(kLine1)->isEnabled());
            EXPECT_EQ(p->line().connection, nullptr);
            // The voice port belongs to the call and must be back at 7770 for the next one.
            EXPECT_EQ(p->line().voicePort, 7770);
            EXPECT_FALSE(p->timers->IsRunning(kTimerCallTick));
            EXPECT_FALSE(p->visible(kHangUp));
            EXPECT_EQ(p->played().last(), "hangup.wav");
        }
        // An answered call is no missed call.
        EXPECT_EQ(b->missed()->EntryCount(), 0);
        // Empties the sound logs so that the next pass is judged by its own sounds.
        a->sounds.Clear();
        b->sounds.Clear();
    }
}

TEST_F(CallFlow, SecondCallerRingsOnTheFreeLineTwoAndAnsweringHoldsLineOne) {
    Talk();
    c = std::make_unique<TestPhone>(Loopback(4), "Cy", "cy@example.org");
    c->DialAddress(b->address);
    ASSERT_TRUE(WaitFor([&] { return b->prompt(2) != nullptr; }));
    EXPECT_EQ(b->state(2), kStateCalling);
    EXPECT_EQ(b->state(1), kStateTalking);
    // Answers by line number instead of through the prompt's Yes button.
    b->calls->AnswerPhone(2);
    ASSERT_TRUE(WaitFor([&] { return c->state() == kStateTalking; }));
    EXPECT_EQ(b->state(2), kStateTalking);
    // Line 1 was the current line: answering line 2 put it on hold, and its party sees it.
    EXPECT_EQ(b->state(1), kStateTalking | kHeldHere);
    ASSERT_TRUE(WaitFor([&] { return a->state() == (kStateTalking | kHeldByPeer); }));
}

TEST_F(CallFlow, CallerWhileBothLinesAreBusyGetsBusyAndIsAMissedCall) {
    Talk();
    // Line 2 is taken by a connection that has not said who it is yet.
    test::RawPeer second;
    ASSERT_TRUE(second.ConnectTo(b->address, Loopback(6)));
    ASSERT_TRUE(WaitFor([&] { return b->state(2) == kStateCalling; }));
    c = std::make_unique<TestPhone>(Loopback(4), "Cy", "cy@example.org");
    QString playingDuringBox;
    // The callback runs while the box is being shown, the one moment at which the busy tone and
    // the line state behind the box can be seen. Afterwards the tone has stopped.
    c->prompter.OnShow([&](const ScriptedPrompter::Shown&) {
        playingDuringBox = FileName(c->sounds.Playing()) + (c->sounds.Looping() ? " loop" : "");
        // The line is already idle when the box is up.
        EXPECT_EQ(c->state(), kStateIdle);
    });
    c->DialAddress(b->address);
    ASSERT_TRUE(WaitFor([&] { return !c->boxes().isEmpty(); }));
    EXPECT_EQ(c->boxes().first(), QString("%1's line is busy").arg(b->address));
    EXPECT_EQ(playingDuringBox, "busy.wav loop");
    EXPECT_FALSE(c->sounds.IsPlaying());
    ASSERT_TRUE(WaitFor([&] { return b->missed()->EntryCount() == 1; }));
    // Row 0 is the heading with the count, so the first missed call is in row 1.
    EXPECT_EQ(b->missed()->itemText(0), "*** 1 New Calls ***");
    QString name, email;
    ASSERT_TRUE(CMissedCallList::ParseEntry(b->missed()->itemText(1), &name, &email));
    EXPECT_EQ(name, "Cy");
    EXPECT_EQ(email, "cy@example.org");
    // The busy connection goes when the caller closes it; the call goes on.
    ASSERT_TRUE(WaitFor([&] { return b->calls->BusyConnectionCount() == 0; }));
    EXPECT_EQ(b->state(), kStateTalking);
    EXPECT_EQ(a->state(), kStateTalking);
}

TEST_F(CallFlow, SeveralBusyCallersAtOnceAreEachClosedOnTheirOwn) {
    Talk();
    test::RawPeer second;
    ASSERT_TRUE(second.ConnectTo(b->address, Loopback(6)));
    ASSERT_TRUE(WaitFor([&] { return b->state(2) == kStateCalling; }));
    c = std::make_unique<TestPhone>(Loopback(4), "Cy", "cy@example.org");
    TestPhone d(Loopback(5), "Di", "di@example.org");
    c->DialAddress(b->address);
    d.DialAddress(b->address);
    ASSERT_TRUE(WaitFor([&] { return !c->boxes().isEmpty() && !d.boxes().isEmpty(); }));
    ASSERT_TRUE(WaitFor([&] { return b->missed()->EntryCount() == 2; }));
    ASSERT_TRUE(WaitFor([&] { return b->calls->BusyConnectionCount() == 0; }));
    EXPECT_EQ(b->state(), kStateTalking);
}

// The time-out and a press of No must end alike: B is idle at once with a missed call, and A is
// told that nobody answered.
TEST_F(CallFlow, UnansweredCallTimesOutIntoAMissedCallAndDidntAnswer) {
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "No pressed" : "35 s time-out");
        Ring();
        if (refuse)
            b->prompt()->OnNo();
        else
            ASSERT_TRUE(b->timers->Fire(1));
        EXPECT_EQ(b->state(), kStateIdle);
        EXPECT_EQ(b->prompt(), nullptr);
        EXPECT_FALSE(b->sounds.Looping());
        ASSERT_TRUE(WaitFor([&] { return a->state() == kStateIdle; }));
        ASSERT_FALSE(a->boxes().isEmpty());
        EXPECT_EQ(a->boxes().last(), QString("%1 didn't answer").arg(b->address));
        QString name, email;
        // The entry is the last row but one. With one missed call the heading is row 0, the entry
        // row 1 and the count 3, so 3 - 2 gives row 1.
        ASSERT_TRUE(CMissedCallList::ParseEntry(b->missed()->itemText(b->missed()->count() - 2),
                                                &name, &email));
        EXPECT_EQ(name, "Ann");
        EXPECT_EQ(email, "ann@example.org");
        // Ringing set the volume to its maximum... (no audio engine here: nothing to check)
        a->prompter.Clear();
    }
    // Both passes came from the same caller, and repeated calls are kept as separate entries.
    EXPECT_EQ(b->missed()->EntryCount(), 2);
}

TEST_F(CallFlow, CallerHangingUpWhileRingingIsAMissedCall) {
    Ring();
    // On the caller's prompt, No gives up the call. B neither answered nor refused, yet it must
    // stop ringing, drop its prompt and timer, and note the missed call.
    a->prompt()->OnNo();  // "Hangup"
    EXPECT_EQ(a->state(), kStateIdle);
    ASSERT_TRUE(WaitFor([&] { return b->state() == kStateIdle; }));
    EXPECT_EQ(b->prompt(), nullptr);
    EXPECT_EQ(b->missed()->EntryCount(), 1);
    EXPECT_FALSE(b->timers->IsRunning(1));
}

TEST_F(CallFlow, ConnectionRefusedAsksAfterTheLineIsIdle) {
    // -1 is replaced only when a box is shown, so the check below also fails if none ever was.
    int stateDuringBox = -1;
    a->prompter.OnShow([&](const ScriptedPrompter::Shown&) { stateDuringBox = a->state(); });
    a->DialAddress(Loopback(9));  // nothing listens there
    ASSERT_TRUE(WaitFor([&] { return !a->boxes().isEmpty(); }));
    EXPECT_EQ(a->boxes().first(),
              "(10061)UNABLE TO CONNECT TO OTHER PARTY!\nWould you like to view the "
              "troubleshooting page for further information");
    EXPECT_EQ(a->prompter.History().back().caption, "Halvern");
    // The text ends in a question, so the box needs Yes and No buttons.
    EXPECT_EQ(a->prompter.History().back().style, MB_YESNO);
    EXPECT_EQ(stateDuringBox, kStateIdle);
    EXPECT_EQ(a->prompt(), nullptr);
}

TEST_F(CallFlow, AnAddressThatCannotBeReachedEndsTheAttemptWithAMessage) {
    // A host name that does not resolve fails at the connection; text that is no address at
    // all, or nothing, is refused by the dialog itself. Each says so.
    const std::pair<QString, QString> cases[] = {
        {"no-such-host.invalid", "UNABLE TO CONNECT"},
        {"no such host!", "is not an address Halvern can call"},
        {"", "Please enter the address of the telephone to call"},
    };
    for (const auto& [address, message] : cases) {
        SCOPED_TRACE(address.toStdString());
        // Removes the previous case's boxes, so that the first box found below belongs to this
        // address.
        a->prompter.Clear();
        a->DialAddress(address);
        // Resolving a host name can take long, hence 15 seconds. When the dialog itself refuses
        // the text the line is idle already and this returns at once; the wait for a box then does
        // the work.
        ASSERT_TRUE(WaitFor([&] { return a->state() == kStateIdle; }, 15000));
        ASSERT_TRUE(WaitFor([&] { return !a->boxes().isEmpty(); }, 15000));
        EXPECT_TRUE(a->boxes().first().contains(message)) << a->boxes().first().toStdString();
    }
}

TEST_F(CallFlow, LinkQualityRequestsAreAnsweredAndTimed) {
    Talk();
    // B's settings are what its replies report, so A must end up with these values, the first two
    // scaled to percentages.
    b->dlg->settings().micGain = 65534;
    b->dlg->settings().speakerVolume = 32768;
    b->dlg->settings().handsFreeLevel = 140;
    for (int tick = 0; tick < 3; ++tick) {
        ASSERT_TRUE(a->timers->Fire(kTimerCallTick));
        // Each tick sends one request and counts it as open, and the reply sets the counter back
        // to 0. Waiting for that in each round keeps it from growing to the limit at which a call
        // is ended.
        EXPECT_EQ(a->line().lqmCounter, 1);
        ASSERT_TRUE(WaitFor([&] { return a->line().lqmCounter == 0; }));
    }
    // The reply crosses a real socket, so the time differs from run to run and only its range can
    // be checked.
    EXPECT_GE(a->line().roundTrip, 0);
    EXPECT_LT(a->line().roundTrip, 5000);
    EXPECT_EQ(a->line().remoteLevel, 140);
    EXPECT_EQ(a->line().remoteMic, 99);  // 65534 × 0.0015259022 = 99.998, truncated
    // 32768 × 0.0015259022 = 50.0008, truncated to 50.
    EXPECT_EQ(a->line().remoteSpeaker, 50);
    EXPECT_EQ(a->line().remoteReserved, 0);
    EXPECT_EQ(a->dlg->currentTicks(), 3);
    // Call time is counted in ticks, not read from a clock: 3 ticks of 2 seconds give 0:06,
    // although the test takes far less.
    EXPECT_EQ(a->text(kCallTime), "0:06");
}

TEST_F(CallFlow, HangUpOfAnIdleLineIsHarmless) {
    a->calls->HangUp(1);
    a->calls->HangUp(2);
    // 0 and 7 are no line numbers, as the lines are 1 and 2. Such a call must change nothing.
    a->calls->HangUp(0);
    a->calls->HangUp(7);
    EXPECT_EQ(a->state(1), kStateIdle);
    EXPECT_EQ(a->text(kLine1), "Line 1 - Idle");
}

}  // namespace
}  // namespace hvn
