// What the main window shows around calls and a conference (offscreen, real clicks and keys):
// the layout of two lines with their lights, hold marks and CONF box, the group box of the
// speed dial list, HOLD and TYPE showing their pressed state, the first Down in the list.
#include "call/BitmapButton.h"
#include "tests/call/WindowPhone.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QListWidget>
#include <QPushButton>

#include <gtest/gtest.h>

namespace hvn {
namespace {

using namespace test;
using namespace ids;

QRect Geometry(TestPhone& p, int id) {
    return p.dlg->Control(id)->geometry();
}

TEST(MainWindowFace, BothLinesWithTheirLightsHoldMarksAndConfNeverOverlap) {
    WindowPhone w;
    TestPhone a(Loopback(51), "Al", "al@example.org", true, nullptr, w.Installer());
    a.dlg->show();
    // The conference's look: both lines, their lights, their hold marks and CONF shown.
    const int shown[] = {kLine2Group,
                         kLine2,
                         kTx1,
                         kRx1,
                         kTx2,
                         kRx2,
                         kConference,
                         kOnHoldBitmap1,
                         kOnHoldText1,
                         kPartyHoldBitmap1,
                         kPartyHoldText1,
                         kOnHoldBitmap2,
                         kOnHoldText2,
                         kPartyHoldBitmap2,
                         kPartyHoldText2};
    for (int id : shown) a.dlg->Control(id)->show();
    auto* conf = a.dlg->ControlAs<QCheckBox>(kConference);
    EXPECT_FALSE(conf->text().contains('<')) << conf->text().toStdString();
    EXPECT_EQ(conf->text().remove('&'), "CONF.");
    // No two of these overlap, and no light or mark crosses the line-2 group box's frame.
    const QRect group = Geometry(a, kLine2Group);
    for (int x : shown) {
        for (int y : shown)
            if (x < y && x != kLine2Group && y != kLine2Group && !(x == kLine2 || y == kLine2)) {
                EXPECT_FALSE(Geometry(a, x).intersects(Geometry(a, y))) << x << " and " << y;
            }
        if (x == kLine2Group || x == kLine2) continue;
        const QRect r = Geometry(a, x);
        EXPECT_TRUE(!r.intersects(group) || group.adjusted(3, 3, -3, -3).contains(r))
            << x << " crosses the group box's edge";
    }
    // Each line's hold marks are under that line (line 1's above line 2).
    for (int id : {kOnHoldText1, kPartyHoldText1}) {
        EXPECT_GE(Geometry(a, id).top(), Geometry(a, kLine1).bottom()) << id;
        EXPECT_LE(Geometry(a, id).bottom(), group.top()) << id;
    }
    for (int id : {kOnHoldText2, kPartyHoldText2})
        EXPECT_GE(Geometry(a, id).top(), group.bottom()) << id;
    // The lights sit beside their own line.
    for (int id : {kTx1, kRx1})
        EXPECT_TRUE(Geometry(a, id).center().y() >= Geometry(a, kLine1).top() &&
                    Geometry(a, id).center().y() <= Geometry(a, kLine1).bottom())
            << id;
    for (int id : {kTx2, kRx2})
        EXPECT_TRUE(Geometry(a, id).center().y() >= group.top() &&
                    Geometry(a, id).center().y() <= group.bottom())
            << id;
    // The speed dial list under its group box caption.
    QGroupBox* listBox = nullptr;
    for (auto* g : a.dlg->findChildren<QGroupBox*>())
        if (g->title() == "Double-Click on an entry to call...") listBox = g;
    ASSERT_NE(listBox, nullptr);
    EXPECT_TRUE(listBox->isVisible());
    EXPECT_TRUE(listBox->geometry().contains(Geometry(a, kSpeedDialList)));
}

TEST(MainWindowFace, HoldAndTypeShowTheirPressedStateAsMuteDoes) {
    WindowPhone wa, wb;
    TestPhone a(Loopback(52), "Al", "al@example.org", true, nullptr, wa.Installer());
    TestPhone b(Loopback(53), "Bo", "bo@example.org", true, nullptr, wb.Installer());
    a.DialAddress(b.address);
    ASSERT_TRUE(WaitFor([&] { return b.prompt() != nullptr; }));
    b.prompt()->OnYes();
    ASSERT_TRUE(WaitFor([&] { return a.state() == kStateTalking; }));
    a.dlg->show();
    auto* hold = a.dlg->ControlAs<BitmapButton>(kHold);
    auto* type = a.dlg->ControlAs<BitmapButton>(kType);
    auto* mute = a.dlg->ControlAs<BitmapButton>(kMute);
    ASSERT_TRUE(hold && type && mute);
    EXPECT_EQ(hold->CurrentBitmap(), "HO&LDU");
    EXPECT_EQ(type->CurrentBitmap(), "&TYPEU");
    // MUTE shows its state; HOLD and TYPE now do the same.
    QTest::mouseClick(mute, Qt::LeftButton);
    EXPECT_EQ(mute->CurrentBitmap(), "&MUTED");
    QTest::mouseClick(hold, Qt::LeftButton);
    EXPECT_TRUE(a.state() & kHeldHere);
    EXPECT_EQ(hold->CurrentBitmap(), "HO&LDD");
    ASSERT_TRUE(WaitFor([&] { return (b.state() & kHeldByPeer) != 0; }));
    QTest::mouseClick(type, Qt::LeftButton);
    ASSERT_TRUE(wa.aux->chat()->isVisible());
    EXPECT_EQ(type->CurrentBitmap(), "&TYPED");
    // Released again: up.
    QTest::mouseClick(hold, Qt::LeftButton);
    EXPECT_FALSE(a.state() & kHeldHere);
    EXPECT_EQ(hold->CurrentBitmap(), "HO&LDU");
    ASSERT_TRUE(WaitFor([&] { return (b.state() & kHeldByPeer) == 0; }));
    // The chat window closed by its own close box: TYPE is up again.
    wa.aux->chat()->close();
    EXPECT_EQ(type->CurrentBitmap(), "&TYPEU");
    // The other side's chat window opened by the text it received shows on its TYPE too.
    QTest::mouseClick(type, Qt::LeftButton);
    QTest::keyClicks(wa.aux->chat()->ownBox(), "hi");
    a.dlg->port().DeliverPosted();
    ASSERT_TRUE(WaitFor([&] { return wb.aux->chat()->isVisible(); }));
    EXPECT_EQ(b.dlg->ControlAs<BitmapButton>(kType)->CurrentBitmap(), "&TYPED");
    // Hanging up leaves nothing pressed.
    a.calls->HangUp(1);
    EXPECT_EQ(hold->CurrentBitmap().back(), QChar('U'));
    EXPECT_EQ(type->CurrentBitmap().back(), QChar('U'));
}

TEST(MainWindowFace, TheFirstDownInTheSpeedDialListSelectsAnEntry) {
    WindowPhone w;
    TestPhone a(Loopback(54), "Al", "al@example.org", true, nullptr, w.Installer());
    auto* list = a.dlg->ControlAs<QListWidget>(kSpeedDialList);
    ASSERT_GE(list->count(), 1);
    for (const char* entry : {"Bo", "Cy"}) list->addItem(entry);
    list->setEnabled(true);
    ASSERT_TRUE(Activate(a.dlg.get()));
    a.dlg->Control(kNothing)->setFocus(Qt::OtherFocusReason);
    // Ctrl+J, then Down: an entry is selected (and Enter would dial it).
    Press(a.dlg.get(), Qt::Key_J, Qt::ControlModifier);
    ASSERT_EQ(QApplication::focusWidget(), list);
    EXPECT_TRUE(list->selectedItems().isEmpty());
    Press(a.dlg.get(), Qt::Key_Down);
    ASSERT_EQ(list->selectedItems().size(), 1);
    EXPECT_EQ(list->currentRow(), 0);  // the first entry, "[Call New User]"
    Press(a.dlg.get(), Qt::Key_Down);
    EXPECT_EQ(list->currentRow(), 1);
    EXPECT_TRUE(list->item(1)->isSelected());
}

}  // namespace
}  // namespace hvn
