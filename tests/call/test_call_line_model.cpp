// The line model against the rules a user sees: which dial takes the selected speed-dial entry,
// when the speed dial list and the call buttons follow a line's state, the MUTE bitmaps and the
// keys of the speed dial list.
#include "call/BitmapButton.h"
#include "call/HoldTalk.h"
#include "shell/CPhoneApp.h"
#include "tests/call/CallHarness.h"

#include <QListWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace hvn {
namespace {

using namespace ids;
using test::Loopback;
using test::TestPhone;

// A telephone whose speed dial list has one entry, selected, and whose directory look-ups are
// recorded as "line e-mail".
class LineModel : public ::testing::Test {
  protected:
    void SetUp() override {
        phone = std::make_unique<TestPhone>(Loopback(81), "Ann", "ann@x", false);
        // The window's own speed dial list (control 1072) with the entry selected.
        phone->calls->SpeedDial().AddToSpeedDial("Sel", "sel@x");
        auto* list = phone->dlg->ControlAs<QListWidget>(ids::kSpeedDialList);
        // If the entry were missing, findItems() would be empty and value(0) would give null. That
        // clears the selection instead of crashing, and the look-up checks fail afterwards.
        list->setCurrentItem(list->findItems("Sel", Qt::MatchExactly).value(0));
        // The hook accepts every look-up and delivers no answer, so a dialled line stays in
        // kStateFinding until the test hangs it up.
        phone->dlg->ext.dirLookup = [this](int line, const QString& email) {
            lookups << QStringLiteral("%1 %2").arg(line).arg(email);
            return true;
        };
    }
    ManualTimers& timers() { return *phone->timers; }
    std::unique_ptr<TestPhone> phone;
    QStringList lookups;
};

// Each case dials another way and compares the name stored on the line and the look-up sent. An
// empty e-mail is recorded as "1 " with the blank after the line number, which sets it apart from
// "1 sel@x", the selected entry leaking into a dial that did not ask for it.
TEST_F(LineModel, OnlyADialWithoutArgumentsTakesTheSelectedEntry) {
    struct Case {
        const char* how;
        std::function<void(TestPhone&)> dial;
        QString name, lookup;
    };
    const Case cases[] = {
        {"double-click", [](TestPhone& p) { p.calls->Dial(); }, "Sel", "1 sel@x"},
        {"command call: with empty fields",
         [](TestPhone& p) {
             // RunCommand takes its text from PendingCommand(), so the text has to be stored
             // first.
             PendingCommand() = "call:";
             p.dlg->RunCommand(true);
         },
         "", "1 "},
        {"command hvn: without an address",
         [](TestPhone& p) {
             PendingCommand() = "hvn:";
             p.dlg->RunCommand(true);
         },
         "", "1 "},
        {"call-back of an entry without name and e-mail",
         [](TestPhone& p) {
             // The single zero byte stands for an entry whose texts are both empty. Post only
             // queues the message; DeliverPosted runs it at once, so the line has its new state
             // when the lambda returns.
             p.dlg->port().Post(kWmCallBack, 0, 0, QByteArray(1, '\0'));
             p.dlg->port().DeliverPosted();
         },
         "", "1 "},
        {"command with a name only",
         [](TestPhone& p) {
             PendingCommand() = "call:Cy";
             p.dlg->RunCommand(true);
         },
         "Cy", "1 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        lookups.clear();
        c.dial(*phone);
        EXPECT_EQ(phone->state(), kStateFinding);
        EXPECT_EQ(phone->line().name, c.name);
        EXPECT_EQ(lookups, QStringList{c.lookup});
        phone->calls->HangUp(1);
    }
}

TEST_F(LineModel, SpeedDialListIsDisabledFromTheMomentLineOneLeavesIdle) {
    test::RawCallee callee;
    ASSERT_TRUE(callee.Listen(Loopback(82)));
    timers().Fire(kTimerStartup);  // the sockets
    // No directory server answers in this test, so the online flag is set by hand; the list stays
    // disabled while the phone is offline.
    phone->dlg->online() = 1;
    struct Case {
        const char* how;
        std::function<void()> start;
        int state;
    };
    // Declared outside the case's lambda so that the connection outlives it and still stands when
    // the list is checked.
    test::RawPeer caller;
    const Case cases[] = {
        {"dial", [&] { phone->calls->Dial(); }, kStateFinding},
        {"dial by address", [&] { phone->DialAddress(Loopback(82)); }, kStateCalling},
        {"incoming call",
         [&] {
             // An ASSERT inside the lambda leaves only the lambda. The state check after c.start()
             // is what stops the test if the connection failed.
             ASSERT_TRUE(caller.ConnectTo(phone->address, Loopback(83)));
             ASSERT_TRUE(test::WaitFor([&] { return phone->state() != kStateIdle; }));
         },
         kStateCalling},
    };
    QWidget* list = phone->dlg->Control(kSpeedDialList);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // Setting the online flag directly refreshes nothing, so the first case needs this call to
        // enable the list.
        phone->calls->UpdateButtons();
        ASSERT_TRUE(list->isEnabled());
        c.start();
        ASSERT_EQ(phone->state(), c.state);
        // There is no UpdateButtons call between start and this check: the change of state itself
        // has to disable the list, and HangUp has to enable it again.
        EXPECT_FALSE(list->isEnabled());
        phone->calls->HangUp(1);
        EXPECT_TRUE(list->isEnabled());
    }
}

TEST_F(LineModel, ChatWindowGoesAwayWhenLineOneHasNoCall) {
    bool chatShown = false;
    int typeCommands = 0;
    phone->dlg->ext.auxVisibility = [&] { return std::array<bool, 3>{chatShown, false, false}; };
    // The hook plays the chat window: it claims kType by returning true, flips the visibility and
    // counts, and returns false for every other command.
    phone->dlg->ext.commandHooks.push_back([&](int id) {
        if (id != kType) return false;
        ++typeCommands;
        chatShown = !chatShown;
        return true;
    });
    struct Case {
        int state;
        bool chatShown;
        int typeCommands;
    };
    // Idle and calling close a shown chat with one command. Talking keeps it, also while the call
    // is held, and a hidden chat gets no command.
    const Case cases[] = {
        {kStateIdle, true, 1},    {kStateCalling, true, 1},
        {kStateTalking, true, 0}, {kStateTalking | kHeldHere, true, 0},
        {kStateIdle, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            QStringLiteral("state %1 chat %2").arg(c.state).arg(c.chatShown).toStdString());
        phone->line(1).state = c.state;
        chatShown = c.chatShown;
        typeCommands = 0;
        phone->calls->UpdateButtons();
        EXPECT_EQ(typeCommands, c.typeCommands);
        // One toggle hides a window that was shown, so it stays visible only where it was shown
        // and no command came.
        EXPECT_EQ(chatShown, c.chatShown && c.typeCommands == 0);
    }
    phone->line(1).state = kStateIdle;
}

// The bitmap depends on two flags: disabled gives "&MUTEX" whether muted or not, otherwise muted
// picks "&MUTED" or "&MUTEU". The pressed state changes nothing.
TEST_F(LineModel, MuteShowsOneBitmapForUpFocusedAndPressed) {
    auto* mute = phone->dlg->ControlAs<BitmapButton>(kMute);
    ASSERT_TRUE(mute);
    struct Case {
        bool muted, down, enabled;
        QString bitmap;
    };
    const Case cases[] = {
        {false, false, true, "&MUTEU"},  {false, true, true, "&MUTEU"},
        {true, false, true, "&MUTED"},   {true, true, true, "&MUTED"},
        {false, false, false, "&MUTEX"}, {true, true, false, "&MUTEX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bitmap.toStdString());
        // kMute is a toggle, so it is sent only when the state differs from the row. Starting
        // unmuted, that is at the third, fifth and sixth rows.
        if (phone->calls->holdTalk().Muted() != c.muted) phone->dlg->OnCommand(kMute);
        mute->setEnabled(c.enabled);
        // Set after setEnabled, because Qt releases a pressed button when it becomes disabled and
        // the last row would lose its pressed state.
        mute->setDown(c.down);
        EXPECT_EQ(mute->CurrentBitmap(), c.bitmap);
        mute->setDown(false);
        mute->setEnabled(true);
    }
}

TEST_F(LineModel, EnterInTheSpeedDialListDialsAndCtrlJGoesThere) {
    auto* list = phone->dlg->ControlAs<QListWidget>(kSpeedDialList);
    list->addItem(QStringLiteral("Sel"));
    list->setCurrentRow(0);
    phone->dlg->online() = 1;
    // A disabled widget does not take the focus, so the list has to be enabled before the loop
    // calls setFocus on it.
    phone->calls->UpdateButtons();
    phone->dlg->show();
    QWidget* elsewhere = phone->dlg->Control(kMissedCalls);
    struct Case {
        const char* how;
        QWidget* focus;
        int key;
        Qt::KeyboardModifiers mods;
        QWidget* focusAfter;  // null: not looked at (the prompt takes it)
        QStringList lookups;
    };
    // Return and the keypad's Enter are different key codes in Qt, so both are tried. On another
    // control Return neither dials nor moves the focus, and Ctrl+J moves the focus without
    // dialling.
    const Case cases[] = {
        {"Return in the list", list, Qt::Key_Return, Qt::NoModifier, nullptr, {"1 sel@x"}},
        {"keypad Enter in the list", list, Qt::Key_Enter, Qt::KeypadModifier, nullptr, {"1 sel@x"}},
        {"Return elsewhere", elsewhere, Qt::Key_Return, Qt::NoModifier, elsewhere, {}},
        {"Ctrl+J", elsewhere, Qt::Key_J, Qt::ControlModifier, list, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        lookups.clear();
        test::Settle(20);  // the prompt of the case before has gone
        c.focus->setFocus();
        ASSERT_EQ(phone->dlg->focusWidget(), c.focus);
        QTest::keyClick(c.focus, static_cast<Qt::Key>(c.key), c.mods);
        // Delivers whatever the key press posted, so that a dial started by a message is recorded
        // before the comparison.
        phone->dlg->port().DeliverPosted();
        EXPECT_EQ(lookups, c.lookups);
        if (c.focusAfter) {
            EXPECT_EQ(phone->dlg->focusWidget(), c.focusAfter);
        }
        // Also runs after the two cases that dial nothing, so it has to be harmless on an idle
        // line.
        phone->calls->HangUp(1);
    }
    phone->dlg->hide();
}

}  // namespace
}  // namespace hvn
