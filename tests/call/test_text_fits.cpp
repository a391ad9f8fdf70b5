// Nothing a user must read is cut off (offscreen, with the fonts the machine has): every quick
// help text fits the quick help window's text area at the height it takes for that text, and
// every caption of the main window and of its helper windows fits its control, in the states
// the windows are shown in.
#include "audio/ui/SoundDevicesDlg.h"
#include "audio/ui/SoundDiagnosticsWindow.h"
#include "audio/ui/TuningWizard.h"
#include "call/BitmapButton.h"
#include "call/CNewNameDlg.h"
#include "call/CPhoneDlg.h"
#include "call/CallControl.h"
#include "call/CallPrompt.h"
#include "call/Components.h"
#include "call/ControlIds.h"
#include "call/HelpTexts.h"
#include "call/MessageWindow.h"
#include "call/QuickHelpWindow.h"
#include "contacts/CSpeedDialDlg.h"
#include "directory/ui/CPersonalInfoDlg.h"
#include "peer/ui/ChatWindow.h"
#include "platform/Prompter.h"
#include "platform/RegistryStore.h"
#include "shell/ui/CAboutBox.h"
#include "shell/ui/CLicenseDlg.h"
#include "tests/call/TestApp.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace hvn {
namespace {

using namespace ids;
using test::App;

// The height the label's wrapped text takes, measured on its own (not through the label).
int WrappedTextHeight(const QLabel& l) {
    // Both helpers work out the text area the same way: the contents rectangle less the margin on
    // all four sides. They must stay in step, because the wrapping width used here decides the
    // height that TextAreaHeight's result is compared with.
    const QRect area = l.contentsRect().adjusted(l.margin(), l.margin(), -l.margin(), -l.margin());
    // The rectangle is 100000 high so that only the width limits the text. The height returned is
    // what the wrapped lines really take, even where the label is too short for them.
    return QFontMetrics(l.font())
        .boundingRect(QRect(0, 0, area.width(), 100000), Qt::TextWordWrap | int(l.alignment()),
                      l.text())
        .height();
}

// The text area of the label: its contents rectangle inside its margin, clipped by the window.
int TextAreaHeight(const QLabel& l) {
    const QRect area = l.contentsRect().adjusted(l.margin(), l.margin(), -l.margin(), -l.margin());
    const QWidget* w = l.window();
    // The area is moved into window coordinates and cut at the window's edges, so a label reaching
    // past the bottom counts only with its visible part. An area 120 high that starts at y 40 in a
    // window 140 high gives 100.
    const QRect inWindow = QRect(l.mapTo(w, area.topLeft()), area.size()) & w->rect();
    return inWindow.height();
}

// One window is reused for all the texts, so each one is also shown after a different one, at
// whatever height that left behind. The ids in the tables have to be kept in line with the help
// texts by hand.
TEST(TextFitsTest, EveryQuickHelpTextFitsTheWindowAtItsHeight) {
    App();
    std::int32_t setting = 0;
    QuickHelpWindow w(nullptr, &setting);
    // Child controls carry the object name "ctl" followed by their id, and the label is found that
    // way.
    auto* label = w.findChild<QLabel*>(QStringLiteral("ctl%1").arg(QuickHelpWindow::kTextId));
    ASSERT_NE(label, nullptr);
    auto check = [&](const char* how, int id) {
        // Changing the text or the height only marks the layout for a later update, and no event
        // loop runs here. Activating it gives the label its new geometry at once; without this the
        // old area would be measured.
        w.layout()->activate();
        // An empty text would fit anywhere and prove nothing. Inside a lambda a failed ASSERT
        // leaves only the lambda, so the loops go on with the next id.
        ASSERT_FALSE(label->text().isEmpty()) << how << ' ' << id;
        EXPECT_LE(WrappedTextHeight(*label), TextAreaHeight(*label))
            << how << ' ' << id << " (window " << w.width() << 'x' << w.height() << ")";
    };
    // Shown as the user opens it (height 140) with the default text.
    w.Place(QRect(100, 50, 380, 560), QRect(0, 0, 1280, 1024));
    check("placed", QuickHelpWindow::kDefaultTextId);
    const int controls[] = {1072, 1009, 1016, 1067, 1015, 1049, 1085, 1004, 1023,
                            1035, 1073, 1053, 1037, 1012, 1026, 1070, 1008, 1051,
                            1071, 1087, 1101, 1041, 1116, 1103, 1106, 1110};
    for (int id : controls) {
        // The id must have a row of its own with a height; otherwise the height comparison below
        // would be against nothing.
        ASSERT_GT(QuickHelpWindow::ControlRowHeight(id), 0) << id;
        w.ShowControlHelp(id);
        EXPECT_EQ(w.text(), HelpText(id));
        // Where the row's height is enough the window keeps exactly that height.
        EXPECT_GE(w.height(), static_cast<int>(QuickHelpWindow::ControlRowHeight(id) * w.scale()));
        check("control", id);
    }
    const int menus[] = {22788, 22797, 22772, 22783, 22780, 22786, 22789, 22800, 22799,
                         22792, 22771, 22793, 22795, 22775, 22777, 22779, 22782, 22781,
                         22774, 22776, 22778, 22785, 22787, 22801, 22802};
    for (int id : menus) {
        w.ShowMenuHelp(id);
        EXPECT_EQ(w.text(), HelpText(id));
        // Menu ids have their heights in a look-up separate from that of the controls.
        EXPECT_GE(w.height(), static_cast<int>(QuickHelpWindow::MenuRowHeight(id) * w.scale()));
        check("menu", id);
    }
    // An id that is not in the table above must still leave a text that is not empty and fits. The
    // id passed to check serves only to label a failure.
    w.ShowMenuHelp(-1);
    check("default", QuickHelpWindow::kDefaultTextId);
}

TEST(TextFitsTest, AShortTextKeepsTheRowsHeight) {
    App();
    std::int32_t setting = 0;
    QuickHelpWindow w(nullptr, &setting);
    // "Press this button to quit Halvern." needs two or three lines: the row's 60 stay.
    w.ShowControlHelp(1009);
    // Equality matters here: the test above accepts a window higher than its row, so one that grew
    // for every text would pass there and fail here.
    EXPECT_EQ(w.height(), static_cast<int>(60 * w.scale()));
}

// Captions that do not fit their controls, in `window` and its children that are shown.
QStringList ClippedCaptions(QWidget& window) {
    QStringList clipped;
    // Describes a control for the failure message, for example: QLabel ctl12 "Ready" (80x16).
    auto name = [](QWidget* w, const QString& text) {
        return QStringLiteral("%1 %2 \"%3\" (%4x%5)")
            .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName(), text)
            .arg(w->width())
            .arg(w->height());
    };
    for (QWidget* w : window.findChildren<QWidget*>()) {
        // isVisibleTo asks whether the control would show if the window did, so the window itself
        // need not be on the screen. The second condition leaves out dialogs that are children of
        // this window but windows of their own; they are measured when they are passed in
        // themselves.
        if (!w->isVisibleTo(&window) || w->window() != &window) continue;
        // The order of the casts matters: QPushButton is also a QAbstractButton, so it has to be
        // tried first or it would be measured like a check box.
        if (auto* l = qobject_cast<QLabel*>(w)) {
            // A label with a picture or without text has no caption to cut.
            if (l->text().isEmpty() || !l->pixmap().isNull()) continue;
            const QRect area = l->contentsRect();
            const QFontMetrics fm(l->font());
            // With the mnemonic flag an ampersand takes no width: "E&xit" is measured as "Exit".
            // Without the wrap flag a long text stays on its line and shows up as too wide; with
            // it, the text shows up as too high.
            const int flags =
                (l->wordWrap() ? int(Qt::TextWordWrap) : 0) | int(Qt::TextShowMnemonic);
            const QRect need = fm.boundingRect(QRect(0, 0, area.width(), 100000), flags, l->text());
            if (need.width() > area.width() || need.height() > area.height())
                clipped << name(w, l->text());
        } else if (auto* b = qobject_cast<QPushButton*>(w)) {
            // Bitmap buttons draw their captions into their own pictures (with the accessibility
            // features on they are ordinary buttons); the focus keeper shows nothing at all.
            auto* bitmap = qobject_cast<BitmapButton*>(b);
            if (b->text().isEmpty() || b->objectName() == QStringLiteral("ctl%1").arg(kNothing) ||
                (bitmap && bitmap->ownerDrawn()))
                continue;
            // The style's margins around the caption, as the button draws it.
            QStyleOptionButton opt;
            // initFrom copies the button's state, font metrics and palette, which the style may
            // use when it works out the margins.
            opt.initFrom(b);
            opt.text = b->text();
            // The style turns the size of the bare caption into the size of a whole button, with
            // frame and padding.
            const QSize need = b->style()->sizeFromContents(
                QStyle::CT_PushButton, &opt,
                QFontMetrics(b->font()).size(Qt::TextShowMnemonic, b->text()), b);
            // The width is compared with the style's margins included, the height only with one
            // line of the font. A button 20 high with a font 15 high passes even if the style
            // would like 25.
            if (need.width() > b->width() || QFontMetrics(b->font()).height() > b->height())
                clipped << name(w, b->text());
        } else if (auto* c = qobject_cast<QAbstractButton*>(w)) {
            // Check and radio boxes: box, gap and caption.
            if (c->text().isEmpty()) continue;
            // For these buttons the size hint already includes the box, the gap and the text, so
            // it can be compared with the control directly.
            const QSize need = c->sizeHint();
            if (need.width() > c->width() || need.height() > c->height())
                clipped << name(w, c->text());
        } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
            // Only the width of the title matters, as it stands in the frame's top line.
            // horizontalAdvance knows no mnemonics, so an ampersand in a title is counted as a
            // character.
            if (!g->title().isEmpty() &&
                QFontMetrics(g->font()).horizontalAdvance(g->title()) > g->width())
                clipped << name(w, g->title());
        }
    }
    return clipped;
}

// Guards the other tests, which all expect an empty list: a checker that found nothing would let
// them pass. It takes a button, a plain label, a wrapped label and a check box, first at the size
// they ask for and then a little smaller.
TEST(TextFitsTest, TheCheckFindsCutCaptions) {
    App();
    QWidget window;
    auto* button = new QPushButton(QStringLiteral("Clear Counte&rs"), &window);
    auto* label = new QLabel(QStringLiteral("Registered with the phone book"), &window);
    auto* wrapped =
        new QLabel(QStringLiteral("one two three four five six seven eight nine ten"), &window);
    wrapped->setWordWrap(true);
    auto* box = new QCheckBox(QStringLiteral("Show me on the Public Phone Book"), &window);
    button->setGeometry(0, 0, button->sizeHint().width(), button->sizeHint().height());
    label->setGeometry(0, 40, label->sizeHint().width(), label->sizeHint().height());
    // A wrapped label's height depends on its width, so the height is asked for at exactly the 60
    // it gets.
    wrapped->setGeometry(0, 80, 60, wrapped->heightForWidth(60));
    box->setGeometry(0, 300, box->sizeHint().width(), box->sizeHint().height());
    window.resize(400, 400);
    window.show();
    EXPECT_EQ(ClippedCaptions(window), QStringList{});
    // Three controls lose width; the wrapped label keeps its 60 and loses height, the direction in
    // which wrapped text overflows. There is no layout in the window that could undo the new
    // sizes.
    button->resize(button->width() - 12, button->height());
    label->resize(label->width() - 8, label->height());
    wrapped->resize(60, wrapped->height() - 8);
    box->resize(box->width() - 8, box->height());
    EXPECT_EQ(ClippedCaptions(window).size(), 4)
        << ClippedCaptions(window).join('\n').toStdString();
}

// The main window with all its components, its sockets and devices never started.
class WindowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        ASSERT_TRUE(home.isValid());
        store = std::make_unique<RegistryStore>(home.filePath(QStringLiteral("t.db")));
        CPhoneDlg::Deps deps;
        deps.prompter = &prompter;
        deps.store = store.get();
        deps.useTray = false;
        // Timers run only when a test fires them, so no tick can change a caption between setting
        // a state and measuring it.
        deps.makeTimers = [](ITimerClient& c) { return std::make_unique<ManualTimers>(c); };
        deps.bind = QHostAddress(QStringLiteral("127.0.0.1"));
        deps.installDir = home.filePath(QStringLiteral("program"));
        dlg = std::make_unique<CPhoneDlg>(deps);
        // The components are installed before OnInitDialog, and quick help is set to 0 before it
        // too, so that the dialog starts with both in place.
        InstallComponents(*dlg);
        dlg->settings().quickHelp = 0;
        dlg->OnInitDialog();
        dlg->show();
    }
    void TearDown() override {
        // Tests leave lines talking or calling. Both records, counted from 1, are put back to
        // their defaults first, so Quit meets no call in progress.
        for (int n = 1; n <= 2; ++n) dlg->line(n) = LineRecord{};
        dlg->Quit(false);
        dlg.reset();
    }
    // The dialog gets plain pointers to the prompter and the store. As the last member it is
    // destroyed first, so these outlive it even without the reset in TearDown.
    QTemporaryDir home;
    ScriptedPrompter prompter;
    std::unique_ptr<RegistryStore> store;
    std::unique_ptr<CPhoneDlg> dlg;
};

TEST_F(WindowsTest, MainWindowCaptionsFitIdleAndInACall) {
    // The members of ext are hooks that may be empty, so each is tested before it is called.
    if (dlg->ext.setOnline) dlg->ext.setOnline(true);
    dlg->SetStatus(QStringLiteral("Registered with the phone book"));
    EXPECT_EQ(ClippedCaptions(*dlg), QStringList{}) << "idle";
    if (dlg->ext.setOnline) dlg->ext.setOnline(false);
    EXPECT_EQ(ClippedCaptions(*dlg), QStringList{}) << "offline";

    // A reference into the dialog's own record: the writes below take effect there without being
    // stored back.
    LineRecord& l = dlg->line(1);
    l.state = kStateTalking;
    l.callerName = QStringLiteral("Bo Baxter");
    dlg->setCurrentLine(1);
    dlg->currentTicks() = 61;
    dlg->settings().saved = 1234;
    dlg->ShowSavings();
    if (dlg->ext.updateButtons) dlg->ext.updateButtons();
    dlg->SetTxLight(1, true);
    dlg->SetRxLight(1, true);
    // Everything a conference on both lines shows.
    for (int id : {kLine2, kLine2Group, kConference, kTx2, kRx2, kOnHoldBitmap1, kOnHoldText1,
                   kPartyHoldText1, kOnHoldText2, kPartyHoldText2, kDebugMark})
        if (QWidget* w = dlg->Control(id)) w->show();
    // The checker skips hidden controls, so the show calls above are what brings the second line,
    // the hold texts and the marks into the check.
    EXPECT_EQ(ClippedCaptions(*dlg), QStringList{}) << "in a call";
    // The accessibility features turn the command buttons into ordinary captioned buttons.
    dlg->OnCommand(kCmdAccessibility);
    // If the command had not switched the features on, the owner-drawn buttons would be skipped
    // again and the check below would pass without measuring them.
    ASSERT_TRUE(dlg->settings().access);
    EXPECT_EQ(ClippedCaptions(*dlg), QStringList{}) << "in a call, accessibility features on";
}

TEST_F(WindowsTest, TheFocusKeeperAtTheRightEdgeShowsNothingWithTheFocus) {
    // Activating the window hands the focus to NOTHING, a narrow button at the right edge; it
    // must show the window's grey and no focus mark.
    QWidget* nothing = dlg->Control(kNothing);
    ASSERT_NE(nothing, nullptr);
    dlg->activateWindow();
    // A widget has the focus only while its window is active, so the test waits, for up to 2000
    // ms, before it sets the focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get(), 2000));
    nothing->setFocus(Qt::ActiveWindowFocusReason);
    ASSERT_TRUE(nothing->hasFocus());
    const QImage shown = nothing->grab().toImage();
    // An empty picture would have no pixels to count and would pass as clean grey.
    ASSERT_FALSE(shown.isNull());
    int other = 0;
    // Each comparison adds 0 or 1, so the sum is the number of pixels that are not the grey 192,
    // 192, 192. A focus frame or a button edge would raise it above 0.
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            other += shown.pixelColor(x, y) != QColor(192, 192, 192);
    EXPECT_EQ(other, 0) << "of " << shown.width() << 'x' << shown.height() << " pixels";
}

TEST_F(WindowsTest, HelperWindowCaptionsFit) {
    dlg->OnCommand(kType);
    auto* chat = dlg->findChild<ChatWindow*>();
    // The window is looked up as a child of the dialog; finding none means that the command did
    // not open it.
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(ClippedCaptions(*chat), QStringList{}) << "chat";
    dlg->OnCommand(kCmdDiagnostics);
    auto* diag = dlg->findChild<SoundDiagnosticsWindow*>();
    ASSERT_NE(diag, nullptr);
    // The fields are filled with values before measuring, as a blank label would be skipped. They
    // stay in place for both duplex states.
    diag->ShowDelay(42, 1);
    diag->ShowRemoteDuplex(1, 1);
    diag->ShowPacketCount(QStringLiteral("123456"), 1);
    diag->ShowPlayQueue(QStringLiteral("2"));
    diag->ShowJitter(QStringLiteral("0 / 2 3"));
    diag->ShowConnection(QStringLiteral("through the router"), 1);
    diag->ShowDuplex(true);
    EXPECT_EQ(ClippedCaptions(*diag), QStringList{}) << "diagnostics, full duplex";
    diag->ShowDuplex(false);
    EXPECT_EQ(ClippedCaptions(*diag), QStringList{}) << "diagnostics, half duplex";

    CallControl* calls = CallControl::Of(*dlg);
    ASSERT_NE(calls, nullptr);
    LineRecord& two = dlg->line(2);
    two.state = kStateCalling;
    two.callerName = QStringLiteral("Cy Carver");
    two.callerEmail = QStringLiteral("cy@example.org");
    auto* prompt = new CallPrompt(*calls, 2, CallPrompt::kIncoming);
    prompt->Open();
    EXPECT_EQ(ClippedCaptions(*prompt), QStringList{}) << "prompt";
    // deleteLater works only once control returns to an event loop, so the prompt is hidden at
    // once.
    prompt->hide();
    prompt->deleteLater();

    // This window and the next are local objects with the dialog as parent. They go at the end of
    // the test, before TearDown deletes the dialog, so the parent never deletes them itself.
    TuningWizard wizard(dlg.get(), [](int, long long) {});
    wizard.OnInitDialog();
    wizard.show();
    EXPECT_EQ(ClippedCaptions(wizard), QStringList{}) << "wizard";

    QString name = QStringLiteral("Ann Archer"), email = QStringLiteral("ann@example.org");
    QString password, description = QStringLiteral("Gardener in Halvern");
    int listPublic = 1;
    CPersonalInfoDlg info(dlg.get(), &name, &email, &password, &listPublic, &description, prompter);
    info.show();
    EXPECT_EQ(ClippedCaptions(info), QStringList{}) << "personal information";
}

TEST_F(WindowsTest, DialogCaptionsFit) {
    // The notices get manual timers too, so none can run out while two of them are being measured.
    MessageWindow messages(dlg.get(),
                           [](ITimerClient& c) { return std::make_unique<ManualTimers>(c); });
    messages.Notify(QStringLiteral("Bo Baxter is now online"));
    messages.Notify(QStringLiteral("Cy Carver is now offline"));
    EXPECT_EQ(ClippedCaptions(messages), QStringList{}) << "two notices";
    messages.ShowSticky(QStringLiteral("Starting Conference"));
    EXPECT_EQ(ClippedCaptions(messages), QStringList{}) << "sticky notice";
    messages.CloseNotice();

    QString name, email, message;
    CNewNameDlg newName(dlg.get(), &name, &email, &message, &prompter);
    newName.show();
    EXPECT_EQ(ClippedCaptions(newName), QStringList{}) << "new name with message";
    // A null message pointer selects the form without the message field, the second layout to be
    // measured.
    CNewNameDlg plain(dlg.get(), &name, &email, nullptr, &prompter);
    plain.show();
    EXPECT_EQ(ClippedCaptions(plain), QStringList{}) << "new name";

    // Runs the box once with the lowest numbers and once with high ones, as its captions may
    // differ. The first number is printed as an int because a std::uint8_t would come out as a
    // character.
    for (const std::array<std::uint8_t, 3>& available :
         {std::array<std::uint8_t, 3>{0, 0, 0}, std::array<std::uint8_t, 3>{9, 9, 9}}) {
        CAboutBox about(available, home.filePath(QStringLiteral("program")), dlg.get());
        about.show();
        EXPECT_EQ(ClippedCaptions(about), QStringList{}) << "about, newer " << int(available[0]);
    }
    // The list comes from this function, not from the machine's sound hardware, so the same long
    // names are measured everywhere, for capture and for playback.
    SoundDevicesDlg devices(
        [](bool capture) {
            std::vector<AudioDeviceInfo> list = {
                {QStringLiteral("default"), QStringLiteral("The sound server's default")}};
            list.push_back({QStringLiteral("sysdefault:CARD=PCH"),
                            capture ? QStringLiteral("HDA Intel PCH, ALC892 Analog (capture)")
                                    : QStringLiteral("HDA Intel PCH, ALC892 Analog")});
            return list;
        },
        QString(), QString(), dlg.get());
    devices.show();
    EXPECT_EQ(ClippedCaptions(devices), QStringList{}) << "sound devices";
    CSpeedDialDlg speedDial(dlg.get(), home.path(), prompter);
    speedDial.show();
    EXPECT_EQ(ClippedCaptions(speedDial), QStringList{}) << "speed dial editor";
    CLicenseDlg license(dlg.get());
    license.show();
    EXPECT_EQ(ClippedCaptions(license), QStringList{}) << "license";
}

}  // namespace
}  // namespace hvn
