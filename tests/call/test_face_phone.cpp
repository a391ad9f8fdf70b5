// The telephone's face on whole telephones over loopback (offscreen windows, manual timers):
// the savings display, Clear Counters, chat from one telephone to the other, the conference of
// three telephones, do-not-disturb, quick help fed by the menus and the mouse, the tuning wizard
// with the real voice engine on WAV-file devices.
#include "audio/AudioEngine.h"
#include "audio/AudioEngineInstall.h"
#include "audio/AudioTuning.h"
#include "audio/ui/TuningWizard.h"
#include "call/AuxWindows.h"
#include "call/Conference.h"
#include "call/HelpTexts.h"
#include "call/MainCommands.h"
#include "platform/audio/AudioClock.h"
#include "platform/audio/FileAudioBackend.h"
#include "tests/call/CallHarness.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace hvn {
namespace {

using namespace test;
using namespace ids;

// A telephone with its face: helper windows, main commands and conference.
struct Face {
    // All three pointers stay null until the telephone runs the installer. The engine stays null
    // for good unless the installer was made with withEngine, so tests without sound must not use
    // it.
    AuxWindows* aux = nullptr;
    MainCommands* commands = nullptr;
    AudioEngine* engine = nullptr;
    std::vector<ManualTimers*> windowTimers;
    // The returned function captures this and writes into the Face when the telephone calls it, so
    // the Face has to outlive that call. The tests keep it as a fixture member or declare it
    // before the telephones, which are then destroyed first.
    std::function<void(TestPhone&)> Installer(bool withEngine = false, bool fullDuplex = true) {
        return [this, withEngine, fullDuplex](TestPhone& p) {
            if (withEngine) {
                FileAudioOptions o;
                o.fullDuplex = fullDuplex;
                o.clock = std::make_shared<ManualAudioClock>();
                AudioEngine::Deps d;
                d.backend = std::make_shared<FileAudioBackend>(o);
                // The engine's waits return at once, and its clock is a manual one, so sound tests
                // do not depend on real time.
                d.sleep = [](int) {};
                engine = InstallAudioEngine<PhoneComponent>(*p.dlg, d);
            }
            // The engine must be installed before this line, because the helper windows receive
            // the pointer as it is now. Setting it later would leave them with null.
            aux = AuxWindows::Install(*p.dlg, engine);
            aux->makeTimers = [this](ITimerClient& c) {
                auto t = std::make_unique<ManualTimers>(c);
                // The caller gets ownership of the timers. The list keeps raw pointers, which are
                // valid only as long as that owner keeps the object.
                windowTimers.push_back(t.get());
                return t;
            };
            // A fixed screen makes the window placement checks independent of the display the
            // tests run on.
            aux->setScreen(QRect(0, 0, 1280, 1024));
            commands = MainCommands::Install(*p.dlg, aux);
            Conference::Install(*p.dlg, aux);
        };
    }
};

class FacePhones : public ::testing::Test {
  protected:
    // Dials, answers the prompt on the called side and returns once the caller is talking. It
    // waits for the caller only, not for the state of the called side. An ASSERT that fails here
    // leaves this helper but not the test that called it.
    void Call(TestPhone& from, TestPhone& to) {
        from.DialAddress(to.address);
        ASSERT_TRUE(WaitFor([&] { return to.prompt() != nullptr; }));
        to.prompt()->OnYes();
        ASSERT_TRUE(WaitFor([&] { return from.state() == kStateTalking; }));
    }
    Face fa, fb;
};

// A tick counts two seconds, so 61 ticks are 122 seconds, shown as 2:02. The savings grow by ten
// cents a minute and the two odd seconds do not show: 122 seconds give $0.20.
TEST_F(FacePhones, SixtyOneTicksShowTwoMinutesTwoSecondsAndTwentyCentsAndClearCountersRestarts) {
    TestPhone a(Loopback(1), "Al", "al@example.org", true, nullptr, fa.Installer());
    TestPhone b(Loopback(2), "Bo", "bo@example.org", true, nullptr, fb.Installer());
    // The total starts from zero, so that it must equal the savings of this one call below.
    a.dlg->settings().saved = 0;
    Call(a, b);
    // Each tick asks the peer for a link-quality reply; it answers before the next tick.
    auto tick = [&] {
        ASSERT_TRUE(a.timers->Fire(kTimerCallTick));
        ASSERT_TRUE(WaitFor([&] { return a.line().lqmCounter == 0; }));
    };
    for (int i = 0; i < 61; ++i) tick();
    // The diagnostics window shows the round trip and the peer's levels.
    EXPECT_FALSE(qobject_cast<QLabel*>(fa.aux->diagnostics()->Control(1106))->text().isEmpty());
    EXPECT_EQ(a.text(kCallTime), "2:02");
    EXPECT_EQ(a.text(kSavingsCall), "$0.20");
    EXPECT_EQ(a.text(kSavingsAll), "$0.20");
    // The counters are cleared while the call is still running. All three displays go back to
    // zero, including the total, and counting goes on from there.
    QTest::mouseClick(a.dlg->ControlAs<QPushButton>(kClearCounters), Qt::LeftButton);
    EXPECT_EQ(a.text(kCallTime), "0:00");
    EXPECT_EQ(a.text(kSavingsCall), "$0.00");
    EXPECT_EQ(a.text(kSavingsAll), "$0.00");
    // 30 ticks of two seconds make 60 seconds, which is 1:00 and ten cents. Anything left over
    // from before the clearing would show up here.
    for (int i = 0; i < 30; ++i) tick();
    EXPECT_EQ(a.text(kCallTime), "1:00");
    EXPECT_EQ(a.text(kSavingsAll), "$0.10");
}

TEST_F(FacePhones, TypingArrivesOnTheOtherSideEnterIsANewLineAndDeletingThreeDeletesOne) {
    TestPhone a(Loopback(1), "Al", "al@example.org", true, nullptr, fa.Installer());
    TestPhone b(Loopback(2), "Bo", "bo@example.org", true, nullptr, fb.Installer());
    Call(a, b);
    // TYPE shows the chat window right under the main window.
    QTest::mouseClick(a.dlg->ControlAs<QPushButton>(kType), Qt::LeftButton);
    ChatWindow* chat = fa.aux->chat();
    ASSERT_TRUE(chat->isVisible());
    // QRect::bottom() is the last row inside the frame, so the first free row below the main
    // window is one further down.
    EXPECT_EQ(chat->geometry().top(), a.dlg->frameGeometry().bottom() + 1);
    QPlainTextEdit* own = chat->ownBox();
    QTest::keyClicks(own, "abc");
    // Typing only posts a message to the main window. The test delivers it by hand, and only then
    // can the text travel to the other telephone.
    a.dlg->port().DeliverPosted();
    QPlainTextEdit* there = fb.aux->chat()->lineBox(1);
    ASSERT_TRUE(WaitFor([&] { return there->toPlainText() == "abc"; }));
    // The other side's window came up by itself.
    EXPECT_TRUE(fb.aux->chat()->isVisible());
    QTest::keyClick(own, Qt::Key_Return);
    QTest::keyClicks(own, "xyz");
    a.dlg->port().DeliverPosted();
    ASSERT_TRUE(WaitFor([&] { return there->toPlainText() == "abc\nxyz"; }));
    // Three times Shift+Left selects "xyz", and Delete removes the whole selection in Al's box.
    // The other side is told of one deletion only, so it loses just the last character. Afterwards
    // the two boxes differ: "abc" and a new line here, "abc", a new line and "xy" there.
    for (int i = 0; i < 3; ++i) QTest::keyClick(own, Qt::Key_Left, Qt::ShiftModifier);
    QTest::keyClick(own, Qt::Key_Delete);
    a.dlg->port().DeliverPosted();
    ASSERT_TRUE(WaitFor([&] { return there->toPlainText() == "abc\nxy"; }));
    EXPECT_EQ(own->toPlainText(), "abc\n");
    // Hanging up clears the boxes on both sides; the chat window goes with the call.
    a.calls->HangUp(1);
    ASSERT_TRUE(WaitFor([&] { return b.state() == kStateIdle; }));
    EXPECT_EQ(there->toPlainText(), "");
    // Al's own box is emptied by his own hang-up, while Bo's box is emptied when the end of the
    // call reaches him.
    EXPECT_EQ(own->toPlainText(), "");
    EXPECT_FALSE(chat->isVisible());
}

TEST_F(FacePhones, ChatFromAPeerOfAnyBytesNeverBreaksTheWindow) {
    TestPhone b(Loopback(2), "Bo", "bo@example.org", true, nullptr, fb.Installer());
    // A raw peer sends hand-made bytes, so the test can deliver messages that the chat window of a
    // real telephone would not produce.
    RawPeer peer;
    ASSERT_TRUE(peer.ConnectTo(b.address, Loopback(9)));
    peer.Send(
        QByteArray("\x01"
                   "Ra;ra@x;1.1.2;"));
    ASSERT_TRUE(WaitFor([&] { return b.prompt() != nullptr; }));
    b.prompt()->OnYes();
    ASSERT_TRUE(WaitFor([&] { return b.state() == kStateTalking; }));
    peer.Send(
        QByteArray("\x07"
                   "hi\x07 there\xff\xfe junk"));
    ASSERT_TRUE(WaitFor([&] { return !fb.aux->chat()->lineBox(1)->toPlainText().isEmpty(); }));
    // The byte 7 inside the text is dropped, and nothing from the byte 0xff onwards is shown, so
    // "junk" is missing too.
    EXPECT_EQ(fb.aux->chat()->lineBox(1)->toPlainText(), "hi there");
    QByteArray big(4067, 'z');
    // The leading 7 marks the block as chat, as in the message above. The other 4066 bytes are
    // text, so the 30 blocks carry 121980 characters in all.
    big[0] = 7;
    for (int i = 0; i < 30; ++i) peer.Send(big);
    // There is no end state to wait for, since the box may drop text at its limit. The test
    // therefore gives the blocks a fixed time to arrive.
    Settle(300);
    // Only the upper bound is checked, as how much text is kept depends on how the box trims it.
    // The call itself must survive the flood.
    EXPECT_LE(fb.aux->chat()->lineBox(1)->toPlainText().size(), ChatWindow::kBoxLimit);
    EXPECT_EQ(b.state(), kStateTalking);
}

TEST_F(FacePhones, HungUpAnnouncedWithAccessibilityAndDoNotDisturbShowsItsText) {
    TestPhone a(Loopback(1), "Al", "al@example.org", true, nullptr, fa.Installer());
    TestPhone b(Loopback(2), "Bo", "bo@example.org", true, nullptr, fb.Installer());
    // Only Bo switches accessibility on, so the announcement of Al's hang-up is expected in Bo's
    // message window.
    b.dlg->OnCommand(kCmdAccessibility);
    Call(a, b);
    a.calls->HangUp(1);
    ASSERT_TRUE(WaitFor([&] { return b.state() == kStateIdle; }));
    EXPECT_TRUE(fb.aux->messages()->isVisible());
    EXPECT_EQ(fb.aux->messages()->text(), "Al has Hungup");
    // The registration hooks are replaced by counters. Switching do-not-disturb on must stop the
    // registration exactly once, and switching it off must start it exactly once.
    int stopped = 0, started = 0;
    a.dlg->ext.stopRegistration = [&] { ++stopped; };
    a.dlg->ext.startRegistration = [&] { ++started; };
    a.dlg->MenuAction(kCmdDoNotDisturb)->trigger();
    EXPECT_EQ(a.text(kOnlineText), "Do Not Disturb...");
    EXPECT_TRUE(a.dlg->MenuAction(kCmdDoNotDisturb)->isChecked());
    EXPECT_EQ(stopped, 1);
    a.dlg->MenuAction(kCmdDoNotDisturb)->trigger();
    EXPECT_FALSE(a.dlg->MenuAction(kCmdDoNotDisturb)->isChecked());
    EXPECT_EQ(started, 1);
}

TEST_F(FacePhones, ChatAtTheScreenBottomMovesTheMainWindowUpAndClosingLeavesItThere) {
    TestPhone a(Loopback(1), "Al", "al@example.org", true, nullptr, fa.Installer());
    TestPhone b(Loopback(2), "Bo", "bo@example.org", true, nullptr, fb.Installer());
    Call(a, b);
    const QRect screen(0, 0, 1280, 1024);
    fa.aux->setScreen(screen);
    a.dlg->show();
    // The frame height is known only after show(). The move puts the bottom row of the window at
    // 999, which leaves 24 rows above the screen's last row 1023, too few for the chat window.
    a.dlg->move(100, 1000 - a.dlg->frameGeometry().height());
    Settle(50);
    QTest::mouseClick(a.dlg->ControlAs<QPushButton>(kType), Qt::LeftButton);
    ASSERT_TRUE(fa.aux->chat()->isVisible());
    // The main window ends at row 1023 - 245 = 778 and the chat window at 1023 - 35 = 988. The 210
    // rows between them are the chat window's height when it sits directly below.
    EXPECT_EQ(a.dlg->frameGeometry().bottom(), screen.bottom() - 245);
    EXPECT_EQ(fa.aux->chat()->geometry().bottom(), screen.bottom() - 35);
    // The raised position is kept to show that closing the chat window does not move the main
    // window back down.
    const QPoint moved = a.dlg->pos();
    QTest::mouseClick(a.dlg->ControlAs<QPushButton>(kType), Qt::LeftButton);
    EXPECT_FALSE(fa.aux->chat()->isVisible());
    EXPECT_EQ(a.dlg->pos(), moved);
}

TEST_F(FacePhones, CtrlKeysInTheChatWindowReachTheMainWindowsCommands) {
    TestPhone a(Loopback(1), "Al", "al@example.org", true, nullptr, fa.Installer());
    TestPhone b(Loopback(2), "Bo", "bo@example.org", true, nullptr, fb.Installer());
    Call(a, b);
    a.dlg->OnCommand(kType);
    ChatWindow* chat = fa.aux->chat();
    // The test checks only that the level changes, so it does not depend on the level the
    // telephone starts with.
    const int before = a.dlg->debug().level;
    // Ctrl+D typed in the chat box switches the debug log as it does in the main window.
    QTest::keyPress(chat->ownBox(), Qt::Key_Control);
    QTest::keyClick(chat->ownBox(), Qt::Key_D, Qt::ControlModifier);
    QTest::keyRelease(chat->ownBox(), Qt::Key_Control);
    EXPECT_NE(a.dlg->debug().level, before);
    a.dlg->StopDebug();
}

TEST_F(FacePhones, ActivatingTheWindowGivesTheFocusToTheHiddenControlAndEnterThereDoesNothing) {
    TestPhone a(Loopback(1), "Al", "al@example.org", true, nullptr, fa.Installer());
    a.dlg->show();
    // The focus first goes to another control. Otherwise the check below could pass without the
    // activation having moved it.
    a.dlg->Control(kQuit)->setFocus();
    // The event is sent by hand because an offscreen window cannot count on being activated by a
    // window system. sendEvent handles it before it returns, so no waiting is needed.
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(a.dlg.get(), &activate);
    EXPECT_EQ(a.dlg->focusWidget(), a.dlg->Control(kNothing));
    QTest::keyClick(a.dlg->Control(kNothing), Qt::Key_Return);
    Settle(50);
    // Enter can press a default button in a dialog. With the focus on the hidden control it must
    // neither end the telephone nor open a message box.
    EXPECT_FALSE(a.dlg->ended());
    EXPECT_TRUE(a.boxes().isEmpty());
}

TEST_F(FacePhones, QuickHelpFollowsTheMenusAndTheMouseButSkipsHiddenCallButtons) {
    TestPhone a(Loopback(1), "Al", "al@example.org", true, nullptr, fa.Installer());
    a.dlg->show();
    QuickHelpWindow* help = fa.aux->quickHelp();
    ASSERT_NE(help, nullptr);
    // The window may be shown or hidden at the start. The menu command toggles it, so it is
    // triggered only when the window is hidden.
    if (!help->isVisible()) a.dlg->MenuAction(kCmdQuickHelp)->trigger();
    ASSERT_TRUE(help->isVisible());
    EXPECT_EQ(help->frameGeometry().left(), a.dlg->frameGeometry().right() + 1);
    fa.commands->OnMenuHelp(kCmdHandsFree);
    EXPECT_EQ(help->text(), HelpText(kCmdHandsFree));
    // An identifier of -1 means that no menu entry is selected any more, and the window falls back
    // to the general text 1083.
    fa.commands->OnMenuHelp(-1);
    EXPECT_EQ(help->text(), HelpText(1083));
    QTest::mouseMove(a.dlg->Control(kQuit), QPoint(10, 10));
    EXPECT_EQ(help->text(), HelpText(kQuit));
    // No call: HANGUP is hidden and explains nothing.
    fa.commands->OnHover(kHangUp);
    // The text of the last explained control stays, rather than the window going empty.
    EXPECT_EQ(help->text(), HelpText(kQuit));
    // Help for a diagnostics control arrives as message 0x504.
    a.dlg->port().Post(kWmQuickHelp, 1049);
    a.dlg->port().DeliverPosted();
    EXPECT_EQ(help->text(), HelpText(1049));
    // An identifier without a help text leaves the shown text alone, so 1049 remains.
    a.dlg->port().Post(kWmQuickHelp, 777777);
    a.dlg->port().DeliverPosted();
    EXPECT_EQ(help->text(), HelpText(1049));
    a.dlg->MenuAction(kCmdQuickHelp)->trigger();
    EXPECT_FALSE(help->isVisible());
    // Hiding the window through the menu is also recorded in the settings.
    EXPECT_EQ(a.dlg->settings().quickHelp, 0);
}

// This is the refused case: the telephones have no audio object, so the parties cannot offer the
// compression and Al is told so for his lines. The successful conference is tested further below.
TEST_F(FacePhones, ConferenceOfThreeTelephonesPutsEveryLineInConference) {
    Face fc;
    TestPhone a(Loopback(1), "Al", "al@example.org", true, nullptr, fa.Installer());
    TestPhone b(Loopback(2), "Bo", "bo@example.org", true, nullptr, fb.Installer());
    TestPhone c(Loopback(3), "Cy", "cy@example.org", true, nullptr, fc.Installer());
    // A quality level the conference needs on every side (no real card here).
    for (TestPhone* p : {&a, &b, &c}) p->dlg->audio = nullptr;
    // Bo calls Al (line 1); Cy calls Al, who answers on line 2.
    Call(b, a);
    c.DialAddress(a.address);
    ASSERT_TRUE(WaitFor([&] { return a.prompt(2) != nullptr; }));
    a.prompt(2)->OnYes();
    ASSERT_TRUE(WaitFor([&] { return c.state() == kStateTalking; }));
    EXPECT_TRUE(a.visible(kConference));
    EXPECT_TRUE(a.visible(kLine2));
    EXPECT_TRUE(a.visible(kLine2Group));
    // Without a sound card offering a low rate the parties cannot take part.
    QTest::mouseClick(a.dlg->ControlAs<QCheckBox>(kConference), Qt::LeftButton);
    EXPECT_TRUE(fa.aux->messages()->isVisible());
    EXPECT_EQ(fa.aux->messages()->text(), "Starting Conference");
    // Two boxes are awaited because Al has two lines. The text is checked for the first only.
    ASSERT_TRUE(WaitFor([&] { return a.boxes().size() >= 2; }));
    EXPECT_EQ(a.boxes()[0],
              "Line 1 is unable to perform a conference (000)\nTheir Sound card "
              "doesn't support the compression necessary");
    EXPECT_FALSE(fa.aux->messages()->isVisible());
    // After the refusal no third call was placed from Bo to Cy, so Bo's second line is still idle.
    EXPECT_EQ(b.state(2), kStateIdle);
}

// A sound card that offers both low rates, so a party can take part in a conference.
class ConferenceAudio : public FakeAudio {
  public:
    // With level 2 in both directions a party passes the compression check that fails above, where
    // audio is null.
    int QualityLevelIn() const override { return 2; }
    int QualityLevelOut() const override { return 2; }
};

TEST_F(FacePhones, ConferenceOfThreeTelephonesEndsWithBothLinesInConferenceOnEachSide) {
    Face fc;
    // The telephones hold pointers to these objects. Declared first, they are destroyed last and
    // outlive the telephones.
    ConferenceAudio audioA, audioB, audioC;
    TestPhone a(Loopback(1), "Al", "al@example.org", true, &audioA, fa.Installer());
    TestPhone b(Loopback(2), "Bo", "bo@example.org", true, &audioB, fb.Installer());
    TestPhone c(Loopback(3), "Cy", "cy@example.org", true, &audioC, fc.Installer());
    Call(b, a);
    c.DialAddress(a.address);
    ASSERT_TRUE(WaitFor([&] { return a.prompt(2) != nullptr; }));
    a.prompt(2)->OnYes();
    ASSERT_TRUE(WaitFor([&] { return c.state() == kStateTalking; }));
    // Answering line 2 held line 1; the conference takes it off hold again.
    EXPECT_EQ(a.state(1), kStateTalking | kHeldHere);
    QTest::mouseClick(a.dlg->ControlAs<QCheckBox>(kConference), Qt::LeftButton);
    EXPECT_EQ(fa.aux->messages()->text(), "Starting Conference");
    EXPECT_FALSE(fa.aux->messages()->okShown());
    // The three telephones switch at different moments, so the wait covers all six line states.
    // They are printed on failure to show which side was left behind.
    ASSERT_TRUE(WaitFor([&] {
        for (TestPhone* p : {&a, &b, &c})
            if (p->state(1) != kStateConference || p->state(2) != kStateConference) return false;
        return true;
    })) << a.state(1)
        << a.state(2) << " " << b.state(1) << b.state(2) << " " << c.state(1) << c.state(2);
    // A refusal would have left a message box, so an empty list shows that both parties accepted.
    EXPECT_TRUE(a.boxes().empty());
    EXPECT_FALSE(fa.aux->messages()->isVisible());
    // Bo placed the third call to Cy on its line 2; Cy took it on its free line 2 unasked.
    EXPECT_EQ(b.line(2).name, "Cy");
    EXPECT_EQ(c.prompt(2), nullptr);
    EXPECT_EQ(a.text(kLine1), "Bo");
    EXPECT_EQ(a.text(kLine2), "Cy");
    // Bo's held line was taken off hold at Al's side: nobody is held any more.
    EXPECT_FALSE(a.visible(kOnHoldBitmap1));
    EXPECT_FALSE(a.visible(kConference));
    // Hanging up one party leaves the others in conference.
    c.calls->HangUp(1);
    ASSERT_TRUE(WaitFor([&] { return a.state(2) == kStateIdle; }));
    EXPECT_EQ(a.state(1), kStateConference);
}

TEST_F(FacePhones, PartyAlreadyTalkingElsewhereIsRefused) {
    ConferenceAudio audioA, audioB, audioC;
    Face fc;
    TestPhone a(Loopback(1), "Al", "al@example.org", true, &audioA, fa.Installer());
    TestPhone b(Loopback(2), "Bo", "bo@example.org", true, &audioB, fb.Installer());
    TestPhone c(Loopback(3), "Cy", "cy@example.org", true, &audioC, fc.Installer());
    Call(b, a);
    c.DialAddress(a.address);
    ASSERT_TRUE(WaitFor([&] { return a.prompt(2) != nullptr; }));
    a.prompt(2)->OnYes();
    ASSERT_TRUE(WaitFor([&] { return c.state() == kStateTalking; }));
    // The state is set directly, which saves a fourth telephone. There is no real call behind it.
    b.line(2).state = kStateTalking;  // Bo also talks on its line 2
    QTest::mouseClick(a.dlg->ControlAs<QCheckBox>(kConference), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return !a.boxes().isEmpty(); }));
    EXPECT_EQ(a.boxes()[0],
              "Line 1 is unable to perform a conference (225)\nThey are already "
              "talking with another party");
    // The made-up state is taken back before Bo's telephone is destroyed, so it does not end with
    // a call that never existed.
    b.line(2).state = kStateIdle;
    // Nothing is supposed to happen, so there is no condition to wait for. The pause gives a
    // wrongly placed third call time to reach Cy.
    Settle(100);
    EXPECT_EQ(c.state(2), kStateIdle);
}

TEST_F(FacePhones, TuningWizardWithMeasuredNoise140SetsTheLevelTo165AndDoneSavesIt) {
    TestPhone a(Loopback(1), "Al", "al@example.org", true, nullptr, fa.Installer(true));
    ASSERT_NE(fa.engine, nullptr);
    PhoneSettings& s = a.dlg->settings();
    // The starting levels differ from those the wizard sets, so that each change can be seen.
    s.micGain = 20000;
    s.speakerVolume = 40000;
    s.handsFreeLevel = 150;
    // The function runs when the menu command below opens the dialog, so it must be queued before
    // that. Its return value is the dialog's result, and the checks inside it run while the wizard
    // is active.
    a.prompter.QueueDialog([&](IModalDialog& d) {
        auto& w = dynamic_cast<TuningWizard&>(d);
        w.OnInitDialog();
        EXPECT_EQ(fa.engine->TuningMode(), 1);
        // The levels run at their maxima while the wizard works.
        EXPECT_EQ(s.micGain, 65535);
        EXPECT_EQ(s.handsFreeLevel, 127);
        QTest::mouseClick(w.button(TuningWizard::kNext), Qt::LeftButton);
        EXPECT_EQ(fa.engine->TuningMode(), 2);
        // The speaker volume is twice the trackbar position, and the plus key moves it by 1000.
        w.trackbar()->setValue(10000);
        QTest::keyClick(&w, Qt::Key_Plus);  // 11000: speaker volume 22000
        EXPECT_EQ(s.speakerVolume, 22000);
        QTest::mouseClick(w.button(TuningWizard::kNext), Qt::LeftButton);
        QTest::mouseClick(w.button(TuningWizard::kNext), Qt::LeftButton);
        EXPECT_EQ(fa.engine->TuningMode(), 4);
        // This replaces a real measurement. The ten timer calls that follow end the noise step,
        // and the level becomes (140 + 190) / 2 = 165.
        fa.engine->SetNoiseLevel(140);
        for (int i = 0; i < 10; ++i)
            dynamic_cast<ManualTimers&>(w.timers()).Fire(TuningWizard::kTimerNoise);
        EXPECT_EQ(fa.engine->TuningMode(), 5);
        EXPECT_EQ(s.handsFreeLevel, 165);
        EXPECT_EQ(fa.aux->diagnostics()->handsFreeLevel(), 165);
        // Three timer calls end the echo step, and the wizard reaches its last mode.
        for (int i = 0; i < 3; ++i)
            dynamic_cast<ManualTimers&>(w.timers()).Fire(TuningWizard::kTimerEcho);
        EXPECT_EQ(fa.engine->TuningMode(), 6);
        QTest::mouseClick(w.button(TuningWizard::kDone), Qt::LeftButton);
        return IDOK;
    });
    // The whole wizard run queued above happens inside this call, and the engine has left tuning
    // when it returns.
    a.dlg->MenuAction(kCmdTuneAudio)->trigger();
    EXPECT_EQ(fa.engine->TuningMode(), 0);
    EXPECT_EQ(s.handsFreeLevel, 165);
    EXPECT_EQ(s.speakerVolume, 22000);
    // Saved: a fresh read of the store has them.
    PhoneSettings stored;
    a.dlg->settingsStore().LoadSettings(stored);
    EXPECT_EQ(stored.handsFreeLevel, 165);
    EXPECT_EQ(stored.speakerVolume, 22000);
}

TEST_F(FacePhones, TuningWizardCancelledDuringTheSpeakerStepRestoresTheThreeLevels) {
    TestPhone a(Loopback(1), "Al", "al@example.org", true, nullptr, fa.Installer(true));
    PhoneSettings& s = a.dlg->settings();
    s.micGain = 20000;
    s.speakerVolume = 40000;
    s.handsFreeLevel = 150;
    a.prompter.QueueDialog([&](IModalDialog& d) {
        auto& w = dynamic_cast<TuningWizard&>(d);
        w.OnInitDialog();
        QTest::mouseClick(w.button(TuningWizard::kNext), Qt::LeftButton);
        QTest::keyClick(&w, Qt::Key_Minus);
        // This makes sure the volume really was changed, so that finding 40000 after the cancel
        // proves a restore.
        EXPECT_NE(s.speakerVolume, 40000);
        return IDCANCEL;
    });
    a.dlg->MenuAction(kCmdTuneAudio)->trigger();
    EXPECT_EQ(fa.engine->TuningMode(), 0);
    EXPECT_EQ(s.micGain, 20000);
    EXPECT_EQ(s.speakerVolume, 40000);
    EXPECT_EQ(s.handsFreeLevel, 150);
    EXPECT_FALSE(fa.engine->Sounds().IsPlaying());
}

TEST(AudioTuningTest, LevelHalfwayBetweenTheNoiseAndOneHundredNinety) {
    // The level is (noise + 190) / 2 with a half dropped: 127 gives 158.5 and so 158, 255 gives
    // 222.5 and so 222. Noise above 190 gives a level below the noise.
    const std::vector<std::pair<int, int>> cases = {{140, 165}, {130, 160}, {127, 158}, {190, 190},
                                                    {0, 95},    {255, 222}, {141, 165}};
    for (const auto& [noise, level] : cases)
        EXPECT_EQ(AudioTuning::LevelFromNoise(noise), level) << noise;
}

TEST_F(FacePhones, EchoTestRingsOnlyOnAFullDuplexCard) {
    for (bool full : {true, false}) {
        SCOPED_TRACE(full ? "full duplex" : "half duplex");
        // Each pass needs its own Face, because the installer overwrites the pointers and the
        // previous telephone is gone by then.
        Face f;
        TestPhone a(Loopback(1), "Al", "al@example.org", true, nullptr, f.Installer(true, full));
        ASSERT_EQ(f.engine->FullDuplex(), full);
        const bool forced = a.dlg->settings().forceHalfDuplex;
        AudioTuning& t = *f.aux->tuning();
        // Without the wizard's window the steps are driven directly: four of them lead from mode 0
        // to mode 4, the noise measurement.
        for (int i = 0; i < 4; ++i) t.OnAudioTune(AudioTuning::kStepMode, 0);
        EXPECT_EQ(f.engine->TuningMode(), 4);
        f.engine->SetNoiseLevel(130);
        // Leaving mode 4 takes over the noise, (130 + 190) / 2 = 160, and starts the ring if the
        // card can play and record at once. The next step must silence it.
        t.OnAudioTune(AudioTuning::kStepMode, 0);
        EXPECT_EQ(a.dlg->settings().handsFreeLevel, 160);
        EXPECT_EQ(f.engine->Sounds().IsPlaying(), full);
        t.OnAudioTune(AudioTuning::kStepMode, 0);
        EXPECT_FALSE(f.engine->Sounds().IsPlaying());
        EXPECT_EQ(a.dlg->settings().forceHalfDuplex, forced);
        // No wizard ends the tuning here, so the mode is reset by hand before the telephone goes
        // away.
        f.engine->SetTuningMode(0);
    }
}

TEST_F(FacePhones, TheRingsFullVolumeIsNoLevelTheDiagnosticsWindowTakesOver) {
    TestPhone a(Loopback(1), "Al", "al@example.org", true, nullptr, fa.Installer());
    TestPhone b(Loopback(2), "Bo", "bo@example.org", true, nullptr, fb.Installer(true));
    b.dlg->settings().speakerVolume = 40000;
    b.dlg->OnCommand(kCmdDiagnostics);
    SoundDiagnosticsWindow* diag = fb.aux->diagnostics();
    ASSERT_TRUE(diag->isVisible());
    auto* follow = dynamic_cast<ManualTimers*>(&diag->timers());
    ASSERT_TRUE(follow->IsRunning(SoundDiagnosticsWindow::kTimerFollow));
    a.DialAddress(b.address);
    ASSERT_TRUE(WaitFor([&] { return b.prompt() != nullptr; }));
    EXPECT_EQ(fb.engine->wavestream().GetVolume(), 65535);  // the ring
    // The timer compares the mixer with the settings and reports a change by a posted message, so
    // the delivery has to follow. The ring's 65535 must not replace the user's 40000.
    follow->Fire(SoundDiagnosticsWindow::kTimerFollow);
    b.dlg->port().DeliverPosted();
    EXPECT_EQ(b.dlg->settings().speakerVolume, 40000);
    b.prompt()->OnYes();
    ASSERT_TRUE(WaitFor([&] { return a.state() == kStateTalking; }));
    EXPECT_EQ(fb.engine->wavestream().GetVolume(), 40000);
    // During the call a change made outside the program is followed.
    fb.engine->wavestream().SetVolume(30000);
    // The same timer call that was ignored during the ring now takes the new mixer volume over
    // into the settings.
    follow->Fire(SoundDiagnosticsWindow::kTimerFollow);
    b.dlg->port().DeliverPosted();
    EXPECT_EQ(b.dlg->settings().speakerVolume, 30000);
}

TEST_F(FacePhones, LevelsFromMessagesAndTheWizardStayInTheirRanges) {
    TestPhone a(Loopback(1), "Al", "al@example.org", true, nullptr, fa.Installer(true));
    PhoneSettings& s = a.dlg->settings();
    // The values lie below zero, just above 65535 and at both ends of an int. Doubling the
    // largest, as the wizard does with its trackbar position, would overflow an int unless it is
    // limited first.
    for (long long v : {-5LL, 70000LL, 2147483647LL, -2147483647LL}) {
        a.dlg->port().Post(kWmDiagLevel, 1, static_cast<std::intptr_t>(v));
        a.dlg->port().Post(kWmDiagLevel, 2, static_cast<std::intptr_t>(v));
        a.dlg->port().Post(kWmDiagLevel, 0, static_cast<std::intptr_t>(v));
        a.dlg->port().Post(kWmTuning, 1, static_cast<std::intptr_t>(v));
        a.dlg->port().DeliverPosted();
        EXPECT_GE(s.micGain, 0);
        EXPECT_LE(s.micGain, 65535);
        EXPECT_GE(s.speakerVolume, 0);
        EXPECT_LE(s.speakerVolume, 65535);
        EXPECT_GE(s.handsFreeLevel, 0);
        EXPECT_LE(s.handsFreeLevel, 255);
        // The mixer is checked as well as the settings, since a value could be limited in one and
        // reach the other unlimited.
        const int mixer = fa.engine->wavestream().GetVolume();
        EXPECT_GE(mixer, 0);
        EXPECT_LE(mixer, 65535);
    }
}

}  // namespace
}  // namespace hvn
