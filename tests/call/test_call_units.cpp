// Call control alone (no peer): the audio steps of hang-up, TALK and MUTE against a recording
// audio engine, the remote level steps, the link-quality counter and clock, the prompt, and the
// New Name dialog.
#include "call/HoldTalk.h"
#include "call/LinkQuality.h"
#include "tests/call/CallHarness.h"

#include <gtest/gtest.h>

namespace hvn {
namespace {

using namespace ids;
using test::FakeAudio;
using test::FileName;
using test::Loopback;
using test::TestPhone;

// Gives each test a fresh telephone on line address 31 wired to a recording audio engine, so a
// test drives the call code and then reads the engine's list of calls. The telephone gets a plain
// pointer to `audio`. Members are destroyed in reverse order, so declaring `audio` first keeps it
// alive until the telephone is gone.
class WithAudio : public ::testing::Test {
  protected:
    void SetUp() override {
        phone = std::make_unique<TestPhone>(Loopback(31), "Ann", "ann@x", false, &audio);
    }
    FakeAudio audio;
    std::unique_ptr<TestPhone> phone;
};

TEST_F(WithAudio, HangingUpLineTwoLeavesLineOneAlone) {
    phone->line(1).state = kStateTalking;
    phone->line(2).state = kStateTalking;
    phone->timers->SetTimer(kTimerCallTick, 2000);
    // A nonzero count, so that a reset by the hang-up would show. The first hang-up must leave it
    // at 7 and the second must bring it to 0.
    phone->dlg->currentTicks() = 7;
    phone->calls->HangUp(2);
    EXPECT_FALSE(audio.calls.contains("MicOff 2"));
    EXPECT_TRUE(phone->timers->IsRunning(kTimerCallTick));
    EXPECT_EQ(phone->dlg->currentTicks(), 7);
    EXPECT_EQ(phone->dlg->currentLine(), 1);  // the talking line is selected again

    audio.calls.clear();
    phone->line(2).state = kStateTalking;
    phone->calls->HangUp(1);
    EXPECT_TRUE(audio.calls.contains("SpeakerOff 1"));
    EXPECT_TRUE(audio.calls.contains("MicOff 1"));
    EXPECT_FALSE(phone->timers->IsRunning(kTimerCallTick));
    EXPECT_EQ(phone->dlg->currentTicks(), 0);
    EXPECT_EQ(FileName(audio.sounds.Playing()), "hangup.wav");
}

TEST_F(WithAudio, TalkTurnsAHalfDuplexLineToSendingAndBack) {
    struct Case {
        bool fullDuplex;
        bool handsFree;
        QStringList press, release;
    };
    // Half duplex closes the speaker before it opens the microphone, while full duplex leaves the
    // speaker alone. With hands-free on, the release records nothing, so the microphone stays
    // open. Without it, the release closes the microphone first and then reopens the speaker.
    const Case cases[] = {
        {false, true, {"SpeakerOff 1", "MicOn 1"}, {}},
        {false, false, {"SpeakerOff 1", "MicOn 1"}, {"MicOff 1", "SpeakerOn 1"}},
        // Full duplex: the press opens the microphone too (every press, not only the first).
        {true, false, {"MicOn 1"}, {"MicOff 1", "SpeakerOn 1"}},
        {true, true, {"MicOn 1"}, {}},
    };
    // All rows share one telephone, so each sets the duplex mode, hands-free, line state and
    // current line again instead of relying on what the row before left.
    for (const Case& c : cases) {
        SCOPED_TRACE(
            QString("full %1 hands-free %2").arg(c.fullDuplex).arg(c.handsFree).toStdString());
        audio.fullDuplex = c.fullDuplex;
        phone->dlg->handsFree() = c.handsFree;
        phone->line(1).state = kStateTalking;
        phone->dlg->setCurrentLine(1);
        audio.calls.clear();
        phone->calls->holdTalk().TalkPressed();
        // Compares the whole list, so an extra call or a changed order fails as well as a missing
        // one. Clearing the list before the press and again before the release keeps the two
        // halves apart.
        EXPECT_EQ(audio.calls, c.press);
        EXPECT_EQ(phone->dlg->talkHeld(), 1);
        EXPECT_TRUE(phone->visible(kTx1));
        audio.calls.clear();
        phone->calls->holdTalk().TalkReleased();
        EXPECT_EQ(audio.calls, c.release);
        EXPECT_EQ(phone->dlg->talkHeld(), 0);
        EXPECT_FALSE(phone->visible(kTx1));
    }
}

TEST_F(WithAudio, TalkOnAHeldLineDoesNothing) {
    // Hold is a flag added to the talking state, not a state of its own, so a check for talking
    // alone would let TALK through here.
    phone->line(1).state = kStateTalking | kHeldHere;
    phone->dlg->setCurrentLine(1);
    phone->calls->holdTalk().TalkPressed();
    EXPECT_EQ(phone->dlg->talkHeld(), 0);
    EXPECT_TRUE(audio.calls.isEmpty());
}

TEST_F(WithAudio, MuteTogglesTheMicrophoneAndItsBitmap) {
    phone->dlg->setCurrentLine(1);
    phone->dlg->OnCommand(kMute);
    EXPECT_TRUE(audio.muted);
    // Only the last recorded call is checked, so mute may do other audio work as long as it ends
    // with the microphone in the right state.
    EXPECT_EQ(audio.calls.last(), "MicOff 1");
    EXPECT_EQ(phone->dlg->Control(kMute)->property("bitmap").toString(), "&MUTED");
    phone->dlg->OnCommand(kMute);
    EXPECT_FALSE(audio.muted);
    EXPECT_EQ(audio.calls.last(), "MicOn 1");
    EXPECT_EQ(phone->dlg->Control(kMute)->property("bitmap").toString(), "&MUTEU");
}

TEST(RemoteLevels, StepsAreTruncatedAndKeptInRange) {
    struct Case {
        int value;
        bool up;
        int max;
        int expected;
    };
    // A step is five percent of the current value, and the result is truncated, not the step: 127
    // down is 120.65, giving 120, where taking off a truncated step of 6 would give 121. 65000 up
    // would be 68250 and stops at 65535, and -5 down stops at 0. Zero stays zero, and 19 up is
    // 19.95, which is 19 again.
    const Case cases[] = {
        {20000, false, 65535, 19000}, {40000, true, 65535, 42000}, {127, true, 255, 133},
        {127, false, 255, 120},       {65000, true, 65535, 65535}, {0, true, 65535, 0},
        {19, true, 255, 19},          {-5, false, 255, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HoldTalk::StepLevel(c.value, c.up, c.max), c.expected)
            << c.value << (c.up ? " up" : " down");
}

TEST(LinkQualityCounter, CountsFromTheFirstUnansweredRequest) {
    TestPhone phone(Loopback(32), "Ann", "ann@x", false);
    // Milliseconds, kept by the line as whole seconds and a remainder: 1'700'000'000 and 123. The
    // clock reads this variable by reference, so adding to `now` moves time without waiting.
    std::int64_t now = 1'700'000'000'123;
    phone.calls->linkQuality().SetClock([&] { return now; });
    LineRecord& r = phone.line(1);
    r.state = kStateTalking;
    phone.calls->linkQuality().DoLQM(1, LinkQuality::kSend);
    EXPECT_EQ(r.lqmCounter, 1);
    EXPECT_EQ(r.lqmSendSec, 1'700'000'000);
    EXPECT_EQ(r.lqmSendMs, 123);
    now += 2000;
    phone.calls->linkQuality().DoLQM(1, LinkQuality::kSend);
    EXPECT_EQ(r.lqmCounter, 2);
    EXPECT_EQ(r.lqmSendMs, 123);  // the send time stays
    // The reply comes 950 ms after the second request but 2950 ms after the first. The round trip
    // must be 2950, because a repeated request does not restart the measurement.
    now += 950;
    phone.calls->linkQuality().DoLQM(1, LinkQuality::kReceive);
    EXPECT_EQ(r.lqmCounter, 0);
    EXPECT_EQ(r.roundTrip, 2950);
    // Counters out of range do nothing.
    for (int odd : {-3, 31, 1000}) {
        r.lqmCounter = odd;
        phone.calls->linkQuality().DoLQM(1, LinkQuality::kSend);
        EXPECT_EQ(r.lqmCounter, odd);
        EXPECT_EQ(phone.state(), kStateTalking);
    }
    // A reply nobody asked for, long after: the round trip stays a number, the line up.
    r.lqmCounter = 0;
    // With a send time of zero the elapsed time is the whole clock value, about 1.7 million
    // million milliseconds. That does not fit in 32 bits, so the round trip is held at the largest
    // 32-bit value instead of wrapping.
    r.lqmSendSec = 0;
    r.lqmSendMs = 0;
    phone.calls->linkQuality().DoLQM(1, LinkQuality::kReceive);
    EXPECT_EQ(r.roundTrip, std::numeric_limits<std::int32_t>::max());
}

TEST(LinkQualityCounter, OnlyLineOneIsMonitoredAndAHeldCallStillIs) {
    TestPhone phone(Loopback(33), "Ann", "ann@x", false);
    phone.line(2).state = kStateTalking;
    phone.timers->SetTimer(kTimerCallTick, 2000);
    phone.timers->Fire(kTimerCallTick);
    EXPECT_EQ(phone.line(2).lqmCounter, 0);
    phone.line(1).state = kStateTalking | kHeldHere;
    phone.timers->Fire(kTimerCallTick);
    EXPECT_EQ(phone.line(1).lqmCounter, 1);
    EXPECT_EQ(phone.dlg->currentTicks(), 1);
}

TEST(Prompt, DismissingItStopsTheRingWhateverDismissedIt) {
    TestPhone phone(Loopback(34), "Ann", "ann@x", false);
    phone.line(1).state = kStateCalling;
    phone.line(1).callerName = "Cy";
    auto* p = new CallPrompt(*phone.calls, 1, CallPrompt::kIncoming);
    phone.dlg->prompt(1) = p;
    p->Open();
    EXPECT_EQ(p->Text(), "Cy is calling you.  Answer the Phone?");
    EXPECT_TRUE(phone.sounds.Looping());
    EXPECT_TRUE(p->isVisible());
    phone.calls->HangUp(1);  // the caller went away
    EXPECT_EQ(phone.calls->Prompt(1), nullptr);
    EXPECT_FALSE(phone.sounds.IsPlaying());
}

TEST(Prompt, ACallersNameIsShownAsWrittenNotAsMarkup) {
    // The name comes from the caller: markup in it must not style the window or load images.
    TestPhone phone(Loopback(35), "Ann", "ann@x", false);
    phone.line(1).state = kStateCalling;
    phone.line(1).callerName = "<h1>URGENT</h1><img src=\"/x.png\">";
    auto* p = new CallPrompt(*phone.calls, 1, CallPrompt::kIncoming);
    phone.dlg->prompt(1) = p;
    p->Open();
    QLabel* shown = nullptr;
    for (QLabel* l : p->findChildren<QLabel*>())
        if (l->text().contains("URGENT")) shown = l;
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->text(),
              "<h1>URGENT</h1><img src=\"/x.png\"> is calling you.  Answer the Phone?");
    // The text alone proves little, because a label returns its markup unchanged from text(). By
    // default QLabel guesses the format and would render this name as rich text, so the format
    // must be plain explicitly.
    EXPECT_EQ(shown->textFormat(), Qt::PlainText);
    // The status line of the window, which names the people of a call, too.
    ASSERT_NE(phone.dlg->ControlAs<QLabel>(ids::kStatusLine), nullptr);
    EXPECT_EQ(phone.dlg->ControlAs<QLabel>(ids::kStatusLine)->textFormat(), Qt::PlainText);
    phone.calls->HangUp(1);
}

TEST(NewNameDialog, ChecksNameAndAddress) {
    // Qt widgets need an application object first, and this test builds the dialog without a
    // telephone.
    test::App();
    struct Case {
        QString startName, name, email;
        bool ended;
        int result;
        QString box;
        QString storedEmail;
    };
    const QString rule = CNewNameDlg::EmailRuleMessage();
    const Case cases[] = {
        {"", "", "a@b", false, IDCANCEL, "Please enter a name with more than 1 character", ""},
        {"", "A,B", "a@b", false, IDCANCEL,
         "Names cannot contain ',' or ';'\nPlease re-enter the name", ""},
        {"", "A", "Ann@Example.org", true, IDOK, "", "ann@example.org"},
        {"", "Ann", " ann@x.org", false, IDCANCEL, rule, ""},
        {"", "Ann", "ann x@y", false, IDCANCEL, rule, ""},
        {"", "Ann", "a.b", true, IDOK, "", "a.b"},
        // The call by address: the address in the first field, or a name there and the
        // address below ("IP" standing for no name); anything else is refused with a message.
        {"*", "IP", " 127.0.0.3 ", true, IDOK, "", "127.0.0.3"},
        {"*", "127.0.0.3", "", true, IDOK, "", "127.0.0.3"},
        {"*", " phone-2.example.org ", "", true, IDOK, "", "phone-2.example.org"},
        {"*", "::1", "", true, IDOK, "", "::1"},
        {"*", "Bob", "127.0.0.3", true, IDOK, "", "127.0.0.3"},
        {"*", "", "127.0.0.3", true, IDOK, "", "127.0.0.3"},
        {"*", "IP", "no email rule here", false, IDCANCEL,
         "\"no email rule here\" is not an address Halvern can call.\nPlease enter the other "
         "telephone's address, for example 127.0.0.3, or its host name.",
         ""},
        {"*", "bob@example.org", "", false, IDCANCEL,
         "\"bob@example.org\" is not an address Halvern can call.\nPlease enter the other "
         "telephone's address, for example 127.0.0.3, or its host name.",
         ""},
        {"*", "", "", false, IDCANCEL,
         "Please enter the address of the telephone to call, for example 127.0.0.3.", ""},
        {"*", "IP", "", false, IDCANCEL,
         "Please enter the address of the telephone to call, for example 127.0.0.3.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.startName + "|" + c.name + "|" + c.email).toStdString());
        ScriptedPrompter prompter;
        // The dialog receives pointers to these strings, so the start name has to be in place
        // before it is constructed.
        QString name = c.startName, email, message;
        CNewNameDlg box(nullptr, &name, &email, nullptr, &prompter);
        box.nameEdit()->setText(c.name);
        box.emailEdit()->setText(c.email);
        EXPECT_EQ(box.OnOK(), c.ended);
        EXPECT_EQ(box.dialogResult(), c.result);
        // Looks at the first message only; an empty expectation means that no message appeared.
        EXPECT_EQ(prompter.Texts().empty() ? QString() : prompter.Texts().front(), c.box);
        // The stored address is compared only for accepted entries, so the empty last column of
        // the refused rows is not checked.
        if (c.ended) {
            EXPECT_EQ(email, c.storedEmail);
        }
    }
}

TEST(NewNameDialog, KeepsTheFirst510CharactersOfTheMessage) {
    test::App();
    ScriptedPrompter prompter;
    QString name, email, message;
    CNewNameDlg box(nullptr, &name, &email, &message, &prompter);
    // OnOK refuses a missing name or a bad address, so both are filled in validly to reach the
    // storing of the message.
    box.nameEdit()->setText("Ann");
    box.emailEdit()->setText("a@b");
    box.messageEdit()->setPlainText(QString(600, 'm'));
    // Two limits apply in turn: the edit field cuts the 600 characters as soon as they are set,
    // and OnOK then stores no more than the message limit.
    EXPECT_EQ(box.messageEdit()->toPlainText().size(), CNewNameDlg::kMessageEditMax);
    ASSERT_TRUE(box.OnOK());
    EXPECT_EQ(message.size(), CNewNameDlg::kMessageMax);
}

}  // namespace
}  // namespace hvn
