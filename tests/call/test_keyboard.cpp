// The telephone with the keyboard alone (offscreen windows, keys delivered through the window as
// the window system delivers them): Enter presses no command button of the main window, the
// tuning wizard's last page takes Enter as Done, and the key commands of the main window.
#include "audio/ui/TuningWizard.h"
#include "tests/call/WindowPhone.h"

#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace hvn {
namespace {

using namespace test;
using namespace ids;

TEST(MainWindowKeys, EnterPressesNoCommandButtonWhereverTheFocusIs) {
    WindowPhone k;
    TestPhone a(Loopback(31), "Al", "al@example.org", true, nullptr, k.Installer());
    a.dlg->settings().saved = 300;  // $1.00 over all calls
    a.dlg->ShowSavings();
    ASSERT_TRUE(Activate(a.dlg.get()));
    QWidget* nothing = a.dlg->Control(kNothing);
    ASSERT_EQ(QApplication::focusWidget(), nothing);
    // Enter on the focus keeper: no editor, no question, nothing.
    Press(a.dlg.get(), Qt::Key_Return);
    Press(a.dlg.get(), Qt::Key_Enter);
    Settle(20);
    EXPECT_TRUE(Dialogs(a).empty());
    EXPECT_TRUE(a.boxes().isEmpty());
    // The arrow keys walk the focus over the buttons; Enter on each of them does nothing.
    QSet<QWidget*> visited;
    bool reachedClear = false;
    for (int i = 0; i < 30 && !reachedClear; ++i) {
        Press(a.dlg.get(), Qt::Key_Down);
        QWidget* f = QApplication::focusWidget();
        if (f == a.dlg->Control(kClearCounters)) reachedClear = true;
        if (f && qobject_cast<QPushButton*>(f) && !visited.contains(f)) {
            visited.insert(f);
            Press(a.dlg.get(), Qt::Key_Return);
            Settle(10);
        }
    }
    if (!reachedClear) {
        a.dlg->Control(kClearCounters)->setFocus(Qt::TabFocusReason);
        Press(a.dlg.get(), Qt::Key_Return);
    }
    Settle(20);
    EXPECT_EQ(a.dlg->settings().saved, 300);
    EXPECT_EQ(a.text(kSavingsAll), "$1.00");
    EXPECT_TRUE(Dialogs(a).empty());
    EXPECT_FALSE(a.dlg->ended());
    // Focus on the editor's button itself: Enter still does not open it (Space would).
    a.dlg->Control(kEditSpeedDial)->setFocus(Qt::TabFocusReason);
    Press(a.dlg.get(), Qt::Key_Return);
    Settle(20);
    EXPECT_TRUE(Dialogs(a).empty());
    Press(a.dlg.get(), Qt::Key_Space);
    Settle(20);
    EXPECT_EQ(Dialogs(a), std::vector<int>{kDlgSpeedDial});
    // No button of the window is a default button, now or by taking the focus.
    for (QPushButton* b : a.dlg->findChildren<QPushButton*>()) {
        if (b->window() != a.dlg.get()) continue;  // the helper windows' own buttons
        EXPECT_FALSE(b->isDefault()) << b->text().toStdString();
        EXPECT_FALSE(b->autoDefault()) << b->text().toStdString();
    }
}

// Runs the wizard for real (its own event loop) with the steps of `drive` typed meanwhile.
int RunWizard(WindowPhone& k, TestPhone& a, const std::function<void(TuningWizard&)>& drive) {
    int result = -1;
    a.prompter.QueueDialog([&](IModalDialog& d) {
        auto& w = dynamic_cast<TuningWizard&>(d);
        QTimer::singleShot(0, &w, [&] {
            drive(w);
            if (::testing::Test::HasFatalFailure()) w.reject();
        });
        // A wizard the test could not finish ends all the same.
        QTimer::singleShot(20000, &w, [&] { w.reject(); });
        result = w.Exec();
        return result;
    });
    a.dlg->MenuAction(kCmdTuneAudio)->trigger();
    return result;
}

// Up to the end of the noise measurement (the echo countdown runs).
void ToTheEchoCountdown(TuningWizard& w) {
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w, 3000));
    for (int i = 0; i < 3; ++i) Press(&w, Qt::Key_Return);  // Next, Next, Start
    ASSERT_EQ(w.step(), 4);
    auto& timers = dynamic_cast<ManualTimers&>(w.timers());
    for (int i = 0; i < TuningWizard::kNoiseSeconds; ++i) timers.Fire(TuningWizard::kTimerNoise);
    ASSERT_EQ(w.step(), 5);
}

void FinishEcho(TuningWizard& w) {
    auto& timers = dynamic_cast<ManualTimers&>(w.timers());
    for (int i = 0; i < TuningWizard::kEchoSeconds; ++i) timers.Fire(TuningWizard::kTimerEcho);
}

TEST(TuningWizardKeys, EnterOnTheLastPageIsDoneAndKeepsTheLevels) {
    WindowPhone k;
    TestPhone a(Loopback(32), "Al", "al@example.org", true, nullptr, k.Installer(true));
    PhoneSettings& s = a.dlg->settings();
    s.micGain = 20000;
    s.speakerVolume = 40000;
    s.handsFreeLevel = 150;
    const int result = RunWizard(k, a, [&](TuningWizard& w) {
        ToTheEchoCountdown(w);
        if (::testing::Test::HasFatalFailure()) return;
        k.engine->SetNoiseLevel(140);
        FinishEcho(w);
        ASSERT_TRUE(w.button(TuningWizard::kDone)->isVisible());
        EXPECT_EQ(w.text(TuningWizard::kMiddleText).left(16), "Congratulations!");
        Press(&w, Qt::Key_Return);
    });
    EXPECT_EQ(result, IDOK);
    // Done keeps the wizard's levels (the speaker at its top, the gain it left) and saves them.
    EXPECT_NE(s.speakerVolume, 40000);
    PhoneSettings stored;
    a.dlg->settingsStore().LoadSettings(stored);
    EXPECT_EQ(stored.speakerVolume, s.speakerVolume);
    EXPECT_EQ(stored.handsFreeLevel, s.handsFreeLevel);
}

TEST(TuningWizardKeys, EnterDuringTheCountdownsCancelsNothingAndTheLastPageStillTakesDone) {
    WindowPhone k;
    TestPhone a(Loopback(33), "Al", "al@example.org", true, nullptr, k.Installer(true));
    PhoneSettings& s = a.dlg->settings();
    s.speakerVolume = 40000;
    bool sawEnd = false;
    const int result = RunWizard(k, a, [&](TuningWizard& w) {
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w, 3000));
        for (int i = 0; i < 3; ++i) Press(&w, Qt::Key_Return);
        auto& timers = dynamic_cast<ManualTimers&>(w.timers());
        // Enter while the noise countdown runs (Next is gone): the wizard goes on.
        timers.Fire(TuningWizard::kTimerNoise);
        Press(&w, Qt::Key_Return);
        Press(&w, Qt::Key_Enter);
        ASSERT_TRUE(w.isVisible());
        for (int i = 1; i < TuningWizard::kNoiseSeconds; ++i)
            timers.Fire(TuningWizard::kTimerNoise);
        // And during the echo countdown.
        timers.Fire(TuningWizard::kTimerEcho);
        Press(&w, Qt::Key_Return);
        ASSERT_TRUE(w.isVisible());
        FinishEcho(w);
        sawEnd = w.button(TuningWizard::kDone)->isVisible();
        Press(&w, Qt::Key_Return);
    });
    EXPECT_TRUE(sawEnd);
    EXPECT_EQ(result, IDOK);
    EXPECT_NE(s.speakerVolume, 40000);
}

TEST(TuningWizardKeys, EscapeStillCancelsAndRestoresTheLevels) {
    WindowPhone k;
    TestPhone a(Loopback(34), "Al", "al@example.org", true, nullptr, k.Installer(true));
    PhoneSettings& s = a.dlg->settings();
    s.speakerVolume = 40000;
    const int result = RunWizard(k, a, [&](TuningWizard& w) {
        ToTheEchoCountdown(w);
        if (::testing::Test::HasFatalFailure()) return;
        FinishEcho(w);
        Press(&w, Qt::Key_Escape);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(s.speakerVolume, 40000);
}

// Ctrl+Shift+8 as a quick typist types it: the modifiers are let go before the 8.
void TypeCallByAddressFast(QWidget* window) {
    QWindow* w = window->windowHandle();
    QTest::keyPress(w, Qt::Key_Control);
    QTest::keyPress(w, Qt::Key_Shift, Qt::ControlModifier);
    QTest::keyPress(w, Qt::Key_Asterisk, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyRelease(w, Qt::Key_Control, Qt::ShiftModifier);
    QTest::keyRelease(w, Qt::Key_Shift);
    QTest::keyRelease(w, Qt::Key_8);
}

// The dialog of the call by address, run for real, with `typed` typed where its focus is and
// then `end` (Return or Escape); the texts of the message boxes it showed meanwhile.
void QueueAddressDialog(TestPhone& p, QStringList typed, Qt::Key end, int* result) {
    p.prompter.QueueDialog([&p, typed, end, result](IModalDialog& d) {
        auto& box = dynamic_cast<CNewNameDlg&>(d);
        QTimer::singleShot(0, &box, [&box, typed, end] {
            // As a user waits for the dialog with its cursor in the first field.
            if (!QTest::qWaitForWindowActive(&box, 3000) ||
                !QTest::qWaitFor([&box] { return QApplication::focusWidget() == box.nameEdit(); },
                                 3000))
                return box.reject();
            for (const QString& t : typed) {
                QTest::keyClicks(QApplication::focusWidget(), t);
                Press(&box, Qt::Key_Return);  // each entry is confirmed with Enter
            }
            if (box.isVisible()) Press(&box, end);
        });
        QTimer::singleShot(10000, &box, [&box] { box.reject(); });
        *result = box.Exec();
        return *result;
    });
}

TEST(CallByAddressKeys, TheAddressTypedInTheDialogRingsTheOtherTelephone) {
    TestPhone a(Loopback(35), "Al", "al@example.org");
    TestPhone b(Loopback(36), "Bo", "bo@example.org");
    ASSERT_TRUE(Activate(a.dlg.get()));
    int result = -1;
    QueueAddressDialog(a, {b.address}, Qt::Key_Return, &result);
    TypeCallByAddressFast(a.dlg.get());
    ASSERT_TRUE(WaitFor([&] { return result != -1; }, 15000));
    EXPECT_EQ(result, IDOK);
    ASSERT_TRUE(WaitFor([&] { return b.prompt() != nullptr; }));
    EXPECT_EQ(a.text(kLine1), b.address);
    EXPECT_TRUE(a.boxes().isEmpty());
    b.prompt()->OnYes();
    ASSERT_TRUE(WaitFor([&] { return a.state() == kStateTalking; }));
}

TEST(CallByAddressKeys, WhatTheDialogCannotUseGetsAMessageNeverSilence) {
    TestPhone a(Loopback(37), "Al", "al@example.org");
    ASSERT_TRUE(Activate(a.dlg.get()));
    struct Case {
        QString typed;
        QString message;
    };
    const Case cases[] = {
        {"", "Please enter the address of the telephone to call, for example 127.0.0.3."},
        {"bob@example.org", "\"bob@example.org\" is not an address Halvern can call."},
        {"127.0.0.3 please", "\"127.0.0.3 please\" is not an address Halvern can call."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        a.prompter.Clear();
        int result = -1;
        QueueAddressDialog(a, {c.typed}, Qt::Key_Escape, &result);
        TypeCallByAddressFast(a.dlg.get());
        ASSERT_TRUE(WaitFor([&] { return result != -1; }));
        ASSERT_EQ(a.boxes().size(), 1);
        EXPECT_TRUE(a.boxes().front().startsWith(c.message)) << a.boxes().front().toStdString();
        EXPECT_EQ(result, IDCANCEL);  // the dialog stayed; Escape ended it
        EXPECT_EQ(a.state(), kStateIdle);
    }
}

TEST(MainWindowKeys, CtrlJTypedFastPutsTheFocusOnTheSpeedDialList) {
    TestPhone a(Loopback(38), "Al", "al@example.org");
    ASSERT_TRUE(Activate(a.dlg.get()));
    a.dlg->Control(kNothing)->setFocus(Qt::OtherFocusReason);
    QWindow* w = a.dlg->windowHandle();
    QTest::keyPress(w, Qt::Key_Control);
    QTest::keyPress(w, Qt::Key_J, Qt::ControlModifier);
    QTest::keyRelease(w, Qt::Key_Control);
    QTest::keyRelease(w, Qt::Key_J);
    EXPECT_EQ(QApplication::focusWidget(), a.dlg->Control(kSpeedDialList));
    // A J typed on its own later is no command.
    a.dlg->Control(kNothing)->setFocus(Qt::OtherFocusReason);
    Press(a.dlg.get(), Qt::Key_J);
    EXPECT_EQ(QApplication::focusWidget(), a.dlg->Control(kNothing));
}

}  // namespace
}  // namespace hvn
