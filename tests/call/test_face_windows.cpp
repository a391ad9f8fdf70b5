// The helper windows on their own, driven as a user drives them (offscreen): the message
// window's notices, the quick help texts and sizes, the placement against the screen edges,
// the chat window's streaming and cleaning, the diagnostics sliders and keys, the wizard's steps.
#include "audio/ui/SoundDiagnosticsWindow.h"
#include "audio/ui/TuningWizard.h"
#include "call/AuxPlacement.h"
#include "call/HelpTexts.h"
#include "call/MessageWindow.h"
#include "call/QuickHelpWindow.h"
#include "peer/ui/ChatWindow.h"
#include "platform/WindowMessages.h"
#include "tests/call/TestApp.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

namespace hvn {
namespace {

using test::App;

std::function<std::unique_ptr<ITimers>(ITimerClient&)> Manual(ManualTimers** out) {
    return [out](ITimerClient& c) {
        auto t = std::make_unique<ManualTimers>(c);
        *out = t.get();
        return t;
    };
}

// Records what a window posts to the main window.
class Inbox : public IMessageHandler {
  public:
    Inbox() : port(*this) {}
    void OnWindowMessage(const WindowMessage& m) override { got.push_back(m); }
    std::vector<WindowMessage> Take() {
        port.DeliverPosted();
        auto out = std::move(got);
        got.clear();
        return out;
    }
    MessagePort port;
    std::vector<WindowMessage> got;
};

// ---- message window ---------------------------------------------------------------------------

TEST(MessageWindowTest,
     TwoNoticesWithinSevenSecondsShowTogetherAndVanishSevenSecondsAfterTheSecond) {
    App();
    ManualTimers* timers = nullptr;
    MessageWindow w(nullptr, Manual(&timers));
    w.Notify(QStringLiteral("Al is online"));
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.windowTitle(), "Message From Halvern");
    EXPECT_EQ(timers->Interval(MessageWindow::kTimerNotice), 7000);
    // Three seconds later (the timer has not fired) a second notice comes.
    w.Notify(QStringLiteral("Bo is offline"));
    EXPECT_EQ(w.text(), "Al is online\nBo is offline");
    // Restarted by the second notice: two SetTimer calls of 7000 ms, the window still up.
    ASSERT_EQ(timers->History().size(), 2u);
    EXPECT_EQ(timers->History().back(), std::make_pair(MessageWindow::kTimerNotice, 7000));
    EXPECT_TRUE(w.isVisible());
    ASSERT_TRUE(timers->Fire(MessageWindow::kTimerNotice));
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.text(), "");
    EXPECT_FALSE(timers->IsRunning(MessageWindow::kTimerNotice));
    // After it vanished a notice stands alone again.
    w.Notify(QStringLiteral("Cy is online"));
    EXPECT_EQ(w.text(), "Cy is online");
}

TEST(MessageWindowTest, StickyNoticeHasNoOkAndStaysUntilClosed) {
    App();
    ManualTimers* timers = nullptr;
    MessageWindow w(nullptr, Manual(&timers));
    w.Notify(QStringLiteral("Al is online"));
    w.ShowSticky(QStringLiteral("Starting Conference"));
    EXPECT_EQ(w.text(), "Starting Conference");
    EXPECT_FALSE(w.okShown());
    EXPECT_FALSE(timers->IsRunning(MessageWindow::kTimerNotice));
    EXPECT_TRUE(w.isVisible());
    w.CloseNotice();
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(w.okShown());
    // OK on a passing notice hides it and stops its timer.
    w.Notify(QStringLiteral("Bo is online"));
    QTest::mouseClick(w.findChild<QPushButton*>(QStringLiteral("ctl1")), Qt::LeftButton);
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(timers->IsRunning(MessageWindow::kTimerNotice));
}

// ---- quick help -------------------------------------------------------------------------------

TEST(QuickHelpTest, TextsOfTheTablesExactly) {
    const std::vector<std::pair<int, QString>> cases = {
        {1083,
         "This is the quick help window.  As you move the mouse over various parts of "
         "Halvern, a brief explanation will be displayed here.\n\nTo get started using "
         "Halvern, double-click on \"call new user\"."},
        {1009, "Press this button to quit Halvern."},
        {1087,
         "This shows how much long distance savings you are experiencing.  It is based on "
         "$.10 per minute, the standard discounted non-international discount rate.\n\n"
         "Because Halvern doesn't charge for talk time, you truly are experiencing savings "
         "by using this product."},
        {1026,
         "This gauge shows how loud the other party's voice is (before it is played on "
         "your speaker).  "},
        {22799, "Enable this to tunr on Visually Impaired Accessibility features."},
        {22782,
         "Select this to bring up more menu choices that allow you to select various "
         "levels of choppines compensation."},
        {22802,
         "Select this to view our public phone book.  Not all users of Halvern are on this "
         "directory, only those who have chosen to be listed here are."},
    };
    for (const auto& [id, text] : cases) EXPECT_EQ(HelpText(id), text) << id;
    // Every row of both tables has its text.
    for (int id : {1072, 1067, 1085, 1035, 1037, 1070, 1071, 1041, 1106, 1015, 1004, 1073,
                   1012, 1008, 1116, 1110, 1016, 1049, 1023, 1053, 1051, 1101, 1103})
        EXPECT_FALSE(HelpText(id).isEmpty()) << id;
    EXPECT_TRUE(HelpText(4242).isEmpty());
}

TEST(QuickHelpTest, ControlAndMenuHelpResizeToTheirRowsAndOtherIdsChangeNothing) {
    App();
    std::int32_t setting = 0;
    QuickHelpWindow w(nullptr, &setting);
    EXPECT_EQ(w.windowTitle(), "Quick Help");
    EXPECT_DOUBLE_EQ(w.scale(), 183 * 0.0054644807);
    EXPECT_EQ(w.text(), HelpText(1083));
    EXPECT_EQ(w.height(), static_cast<int>(200 * w.scale()));
    w.ShowControlHelp(1072);
    EXPECT_EQ(w.text(), HelpText(1072));
    EXPECT_EQ(w.height(), static_cast<int>(340 * w.scale()));
    // Outside the table: nothing happens, however odd the id.
    for (int id : {1005, -1, -2147483647 - 1, 2147483647, 22772}) {
        w.ShowControlHelp(id);
        EXPECT_EQ(w.text(), HelpText(1072)) << id;
    }
    w.ShowControlHelp(0);
    EXPECT_EQ(w.text(), HelpText(1083));
    w.ShowMenuHelp(22797);
    EXPECT_EQ(w.text(), HelpText(22797));
    EXPECT_EQ(w.height(), static_cast<int>(260 * w.scale()));
    for (int id : {1072, 0, 99999, -5}) {
        w.ShowMenuHelp(id);
        EXPECT_EQ(w.text(), HelpText(22797)) << id;
    }
    w.ShowMenuHelp(-1);
    EXPECT_EQ(w.text(), HelpText(1083));
    EXPECT_EQ(w.currentRow(), -1);
}

TEST(QuickHelpTest, PlacedRightOfTheMainWindowAndPushedBackInsideTheScreen) {
    App();
    std::int32_t setting = 0;
    QuickHelpWindow w(nullptr, &setting);
    const QRect screen(0, 0, 1024, 768);
    w.Place(QRect(100, 50, 380, 560), screen);
    EXPECT_EQ(w.frameGeometry().left(), 480);
    EXPECT_EQ(w.frameGeometry().top(), 50);
    // 140, or more where the default text needs more (the window never cuts its text off).
    EXPECT_GE(w.height(), 140);
    EXPECT_LE(w.height(), static_cast<int>(QuickHelpWindow::kDefaultHeight * w.scale()));
    EXPECT_EQ(setting, 1);
    // A main window at the right edge: the quick help ends 5 pixels inside.
    w.Place(QRect(700, 50, 380, 560), screen);
    EXPECT_EQ(w.frameGeometry().right(), screen.right() - 5);
    w.close();
    EXPECT_EQ(setting, 0);
}

// ---- placement --------------------------------------------------------------------------------

TEST(PlacementTest, ChatUnderTheMainWindowMovesItUpAtTheScreenBottom) {
    const QRect screen(0, 0, 1024, 768);
    placement::Placed p = placement::Chat(QRect(100, 50, 380, 300), screen);
    EXPECT_EQ(p.main, QRect(100, 50, 380, 300));
    EXPECT_EQ(p.child, QRect(100, 350, 380, 210));
    // Bottom at 700: the main window moves up so that its bottom is at 768 - 1 - 245.
    p = placement::Chat(QRect(100, 400, 380, 300), screen);
    EXPECT_EQ(p.main.bottom(), screen.bottom() - 245);
    EXPECT_EQ(p.main.height(), 300);
    EXPECT_EQ(p.child.bottom(), screen.bottom() - 35);
    EXPECT_EQ(p.child.top(), p.main.bottom() + 1);
    // A window too tall to move up that far keeps its top at 0; the chat still ends on screen.
    p = placement::Chat(QRect(100, 100, 380, 700), screen);
    EXPECT_EQ(p.main.top(), 0);
    EXPECT_EQ(p.child.bottom(), screen.bottom() - 35);
}

TEST(PlacementTest, DiagnosticsAndQuickHelpMakeRoomAtTheEdges) {
    const QRect screen(0, 0, 1024, 768);
    QRect m = placement::ForDiagnostics(QRect(500, 400, 380, 300), screen);
    EXPECT_EQ(m.right() + 415, screen.right());
    EXPECT_EQ(m.bottom(), screen.bottom() - 265);
    EXPECT_EQ(placement::ForDiagnostics(QRect(10, 10, 380, 300), screen), QRect(10, 10, 380, 300));
    m = placement::ForQuickHelp(QRect(800, 10, 380, 300), screen);
    EXPECT_EQ(m.right() + 180, screen.right());
    EXPECT_EQ(placement::ForQuickHelp(QRect(900, 10, 1200, 300), screen).left(), 0);
    const QRect d = placement::Diagnostics(QRect(600, 500, 380, 260), QSize(410, 226), screen);
    EXPECT_EQ(d.right(), screen.right() - 5);
    EXPECT_EQ(d.bottom(), screen.bottom() - 35);
}

// ---- chat window ------------------------------------------------------------------------------

TEST(ChatWindowTest, EveryChangeIsPostedAsTheCharactersAddedEnterOrOneBackspace) {
    App();
    Inbox inbox;
    ChatWindow w(nullptr, &inbox.port);
    w.show();
    EXPECT_EQ(w.windowTitle(), "Type Here To The Other Party");
    QPlainTextEdit* own = w.ownBox();
    own->setFocus();
    QTest::keyClicks(own, "abc");
    auto got = inbox.Take();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, kWmChat);
    EXPECT_EQ(got[0].wparam, 3u);  // the length argument is at least 3
    EXPECT_EQ(got[0].data, QByteArray("a\0\0\0", 4));
    EXPECT_EQ(got[2].data.left(1), "c");
    QTest::keyClick(own, Qt::Key_Return);
    got = inbox.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, QByteArray("\r\n\0\0", 4));
    // Three characters selected and deleted at once: one backspace.
    QTest::keyClicks(own, "xyz");
    inbox.Take();
    for (int i = 0; i < 3; ++i) QTest::keyClick(own, Qt::Key_Left, Qt::ShiftModifier);
    QTest::keyClick(own, Qt::Key_Delete);
    got = inbox.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, QByteArray("\b\0\0\0", 4));
    // A long paste is one message with exactly what was added.
    own->moveCursor(QTextCursor::End);
    own->insertPlainText(QString(5000, QLatin1Char('q')));
    got = inbox.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].wparam, 5000u);
    EXPECT_EQ(got[0].data, QByteArray(5000, 'q') + QByteArray(1, '\0'));
}

TEST(ChatWindowTest, CleaningOfReceivedText) {
    const std::vector<std::pair<QByteArray, QByteArray>> cases = {
        {"abc", "abc"},
        {"a\r\nb", "a\r\nb"},
        {"a\nb", "a"},  // a lone line feed cuts
        {QByteArray("a\x07"
                    "b"),
         "ab"},  // a BEL goes
        {QByteArray("a\x07\x07"
                    "b"),
         "a"},                              // a second BEL right after cuts
        {QByteArray("ok\xc3\xa9x"), "ok"},  // above 127 cuts
        {QByteArray("\x08"), "\x08"},
        {QByteArray("a\x01"
                    "b"),
         "a"},
        {QByteArray("\x07"), ""},
        {QByteArray(), ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(ChatWindow::CleanPeerText(in), out) << in.toHex().constData();
}

TEST(ChatWindowTest, PeerTextAppendsBackspaceDeletesOneAndTheClearMarkEmptiesTheBoxes) {
    App();
    Inbox inbox;
    ChatWindow w(nullptr, &inbox.port);
    w.ShowPeerText(1, "hello");
    w.ShowPeerText(1, "\r\n");
    w.ShowPeerText(1, "wor");
    w.ShowPeerText(1, "\b");
    EXPECT_EQ(w.lineBox(1)->toPlainText(), "hello\nwo");
    w.ShowPeerText(2, "two");
    EXPECT_EQ(w.lineBox(2)->toPlainText(), "two");
    EXPECT_TRUE(w.lineBox(2)->isHidden());
    QTest::keyClicks(w.ownBox(), "mine");
    inbox.Take();
    w.ShowPeerText(1, QByteArray(1, ChatWindow::kClearMark));
    EXPECT_EQ(w.ownBox()->toPlainText(), "");
    EXPECT_EQ(w.lineBox(1)->toPlainText(), "");
    // Clearing is not typing: nothing goes to the peers.
    EXPECT_TRUE(inbox.Take().empty());
    // Typing after the clear sends what is typed, never leftovers.
    QTest::keyClicks(w.ownBox(), "z");
    auto got = inbox.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data.left(1), "z");
}

TEST(ChatWindowTest, AnyBytesOfAnyLengthFromAPeerKeepTheBoxBounded) {
    App();
    ChatWindow w(nullptr, nullptr);
    QByteArray junk;
    for (int i = 0; i < 70000; ++i) junk.append(static_cast<char>((i * 7919) & 0xFF));
    for (int i = 0; i < 256; ++i) w.ShowPeerText(1, junk.mid(i));
    for (int i = 0; i < 40; ++i) w.ShowPeerText(1, QByteArray(4066, 'x'));
    const int n = w.lineBox(1)->document()->characterCount();
    EXPECT_LE(n, ChatWindow::kBoxLimit + 1);
    EXPECT_GT(n, 4066);
    // The latest text is what stays.
    EXPECT_TRUE(w.lineBox(1)->toPlainText().endsWith(QString(4066, QLatin1Char('x'))));
}

// A peer streaming text without line breaks: the box holds one long line near its limit, and
// every message used to lay that whole line out again. The same messages with a line break in
// each, shown in the same run, set the pace; both end with the same latest text.
TEST(ChatWindowTest, ALongLineFromAPeerIsLaidOutOncePerRefreshNotOncePerMessage) {
    App();
    // Every change of a box's document lays its last paragraph out again: with one long line
    // of nearly 30000 characters that costs about 100 ms. A burst of messages must change the
    // document a few times (once per refresh), not once per message.
    const auto run = [](const QByteArray& message, QString* shown) {
        ChatWindow w(nullptr, nullptr);
        w.show();
        QCoreApplication::processEvents();
        int changes = 0;
        QObject::connect(w.lineBox(1)->document(), &QTextDocument::contentsChange,
                         [&changes](int, int, int) { ++changes; });
        for (int i = 0; i < 256; ++i) {
            w.ShowPeerText(1, message);
            QCoreApplication::processEvents();
        }
        *shown = w.lineBox(1)->toPlainText();
        QCoreApplication::processEvents();
        return changes;
    };
    const auto expected = [](const QString& one) {
        const QString all = one.repeated(256);
        const qsizetype over = all.size() - ChatWindow::kBoxLimit;
        return all.mid(((over + ChatWindow::kBoxTrim - 1) / ChatWindow::kBoxTrim) *
                       ChatWindow::kBoxTrim);
    };
    QByteArray noBreak;
    for (int i = 0; i < 255; ++i) noBreak.append(static_cast<char>('a' + i % 26));
    const QByteArray withBreak = noBreak.left(253) + "\r\n";
    QString shortLines;
    QString longLine;
    run(withBreak, &shortLines);
    const int changes = run(noBreak, &longLine);
    EXPECT_EQ(shortLines, expected(QString::fromLatin1(noBreak.left(253)) + QLatin1Char('\n')));
    EXPECT_EQ(longLine, expected(QString::fromLatin1(noBreak)));
    // The first message shows at once, the rest within refreshes at most every 200 ms.
    EXPECT_LT(changes, 64) << changes << " changes of the document for 256 messages";
}

TEST(ChatWindowTest, BoxesFollowTheWindowSize) {
    App();
    ChatWindow w(nullptr, nullptr);
    w.resize(400, 230);
    w.show();
    EXPECT_EQ(w.ownBox()->geometry(), QRect(10, 10, 380, 100));
    EXPECT_EQ(w.lineBox(1)->geometry(), QRect(10, 120, 185, 100));
    EXPECT_EQ(w.findChild<QLabel*>(QStringLiteral("ctl1100"))->geometry(),
              QRect(205, 120, 185, 100));
}

// ---- diagnostics window -----------------------------------------------------------------------

class FakeMixer : public IDiagnosticsMixer {
  public:
    int max = 65535;
    int volume = 40000;
    unsigned mic = 20000;
    std::vector<unsigned> setVolumes, setMics;
    int VolumeMax() override { return max; }
    int Volume() override { return volume; }
    void SetVolume(unsigned v) override {
        setVolumes.push_back(v);
        volume = static_cast<int>(v);
    }
    unsigned MicVolume() override { return mic; }
    void SetMicVolume(unsigned v) override {
        setMics.push_back(v);
        mic = v;
    }
};

class DiagnosticsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        w = std::make_unique<SoundDiagnosticsWindow>(nullptr, &inbox.port, &mixer, 200,
                                                     Manual(&timers));
        w->show();
    }
    QSlider* slider(int id) { return qobject_cast<QSlider*>(w->Control(id)); }
    void KeyUp(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QTest::keyRelease(w.get(), static_cast<Qt::Key>(key), mods);
    }
    Inbox inbox;
    FakeMixer mixer;
    ManualTimers* timers = nullptr;
    std::unique_ptr<SoundDiagnosticsWindow> w;
};

TEST_F(DiagnosticsTest, SlidersStartFromTheLevelsAndTheMixer) {
    EXPECT_EQ(w->windowTitle(), "Sound Diagnostics");
    EXPECT_EQ(slider(1049)->value(), 182);  // level 200
    EXPECT_EQ(w->micValue(), 10000);        // gain 20000
    EXPECT_EQ(slider(1053)->value(), 32767 - 10000);
    EXPECT_EQ(w->speakerMax(), 32767);
    EXPECT_EQ(slider(1051)->value(), 32767 - 20000);
    // A level outside 127..255 at creation shows at the top.
    SoundDiagnosticsWindow odd(nullptr, nullptr, &mixer, 9000);
    EXPECT_EQ(qobject_cast<QSlider*>(odd.Control(1049))->value(), 127);
    // A mixer whose maximum cannot be read.
    FakeMixer broken;
    broken.max = -10;  // a negative half: the whole range
    SoundDiagnosticsWindow b(nullptr, nullptr, &broken, 200);
    EXPECT_EQ(b.speakerMax(), 65535);
}

TEST_F(DiagnosticsTest, KeysStepTheLevelsWithinTheirRanges) {
    KeyUp(Qt::Key_M, Qt::ShiftModifier);
    EXPECT_EQ(w->micValue(), 12048);
    auto got = inbox.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, kWmDiagLevel);
    EXPECT_EQ(got[0].wparam, 1u);
    EXPECT_EQ(got[0].lparam, 24096);
    EXPECT_EQ(mixer.setMics.back(), 24096u);
    // H down ten times ends at 127 and stays there.
    for (int i = 0; i < 12; ++i) KeyUp(Qt::Key_H);
    EXPECT_EQ(w->handsFreeLevel(), 127);
    for (int i = 0; i < 20; ++i) KeyUp(Qt::Key_H, Qt::ShiftModifier);
    EXPECT_EQ(w->handsFreeLevel(), 255);
    EXPECT_EQ(slider(1049)->value(), 127);
    for (int i = 0; i < 40; ++i) KeyUp(Qt::Key_S, Qt::ShiftModifier);
    EXPECT_EQ(w->speakerValue(), 32767);
    for (const auto& m : inbox.Take()) {
        EXPECT_GE(m.lparam, 0);
        EXPECT_LE(m.lparam, m.wparam == 0 ? 255 : 65535);
    }
    for (unsigned v : mixer.setVolumes) EXPECT_LE(v, 65535u);
}

TEST_F(DiagnosticsTest, CtrlKeysChangeNothingHereAndReachTheMainWindow) {
    QWidget owner;
    SoundDiagnosticsWindow child(&owner, &inbox.port, &mixer, 200);
    struct Spy : QObject {
        QList<std::pair<int, bool>> keys;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::KeyRelease)
                keys.push_back(
                    {static_cast<QKeyEvent*>(e)->key(),
                     (static_cast<QKeyEvent*>(e)->modifiers() & Qt::ControlModifier) != 0});
            return false;
        }
    } spy;
    owner.installEventFilter(&spy);
    QTest::keyPress(&child, Qt::Key_Control);
    QTest::keyRelease(&child, Qt::Key_H, Qt::ControlModifier);
    EXPECT_EQ(child.handsFreeLevel(), 200);
    ASSERT_FALSE(spy.keys.isEmpty());
    EXPECT_TRUE(spy.keys.contains(std::make_pair(static_cast<int>(Qt::Key_H), true)));
}

TEST_F(DiagnosticsTest, SliderActionsAndDragsFollowTheRules) {
    QSlider* speaker = slider(1051);
    // Value within 1024 of the top: page up gives exactly M.
    w->SetSpeakerSlider(2 * (32767 - 500));
    speaker->triggerAction(QAbstractSlider::SliderPageStepSub);
    EXPECT_EQ(w->speakerValue(), 32767);
    EXPECT_EQ(speaker->value(), 0);
    // Dragging the hands-free thumb to position 150: level 232.
    QSlider* hf = slider(1049);
    hf->setSliderDown(true);
    hf->setSliderPosition(150);
    hf->setSliderDown(false);
    EXPECT_EQ(w->handsFreeLevel(), 232);
    auto got = inbox.Take();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().wparam, 0u);
    EXPECT_EQ(got.back().lparam, 232);
    // Keys on the focused slider: Page Down lowers the microphone by 1024.
    QSlider* mic = slider(1053);
    mic->setFocus();
    QTest::keyClick(mic, Qt::Key_PageDown);
    EXPECT_EQ(w->micValue(), 10000 - 1024);
}

TEST_F(DiagnosticsTest, FiguresResetAndQuickHelpIdsAndFollowTheMixer) {
    w->ShowDelay(87, 1);
    w->ShowRemoteDuplex(1, 1);
    w->SetRemoteHandsFree(9999, 1);  // beyond the bar: its top
    EXPECT_EQ(qobject_cast<QLabel*>(w->Control(1106))->text(), "87");
    EXPECT_EQ(qobject_cast<QLabel*>(w->Control(1105))->text(), "Full");
    w->ShowDuplex(true);
    EXPECT_EQ(qobject_cast<QLabel*>(w->Control(1118))->text(),
              "You have a Full Duplex sound card.");
    w->ResetLine(1);
    EXPECT_EQ(qobject_cast<QLabel*>(w->Control(1106))->text(), "");
    EXPECT_EQ(qobject_cast<QLabel*>(w->Control(1105))->text(), "");
    EXPECT_EQ(SoundDiagnosticsWindow::HelpId(1145), 1106);
    EXPECT_EQ(SoundDiagnosticsWindow::HelpId(1143), 1110);
    EXPECT_EQ(SoundDiagnosticsWindow::HelpId(1121), 1101);
    EXPECT_EQ(SoundDiagnosticsWindow::HelpId(1118), 0);
    // The mouse over the microphone slider asks for its help.
    QTest::mouseMove(w->Control(1053), QPoint(5, 5));
    QTest::mouseMove(w->Control(1053), QPoint(6, 8));
    bool asked = false;
    for (const auto& m : inbox.Take()) asked |= m.id == kWmQuickHelp && m.wparam == 1053u;
    EXPECT_TRUE(asked);
    // The mixer changed outside the program: the next 400 ms tick follows it.
    EXPECT_EQ(timers->Interval(SoundDiagnosticsWindow::kTimerFollow), 400);
    mixer.volume = 10000;
    timers->Fire(SoundDiagnosticsWindow::kTimerFollow);
    EXPECT_EQ(w->speakerValue(), 5000);
    auto got = inbox.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].wparam, 2u);
    EXPECT_EQ(got[0].lparam, 10000);
    w->hide();
    EXPECT_FALSE(timers->IsRunning(SoundDiagnosticsWindow::kTimerFollow));
}

// ---- tuning wizard ----------------------------------------------------------------------------

TEST(TuningWizardTest, StepsTextsTimersAndTheSpeakerKeys) {
    App();
    std::vector<std::pair<int, long long>> sent;
    ManualTimers* timers = nullptr;
    TuningWizard w(
        nullptr,
        [&](int wp, long long lp) {
            sent.push_back({wp, lp});
        },
        Manual(&timers));
    w.OnInitDialog();
    w.show();
    EXPECT_EQ(w.windowTitle(), "Audio Tuning Wizard");
    EXPECT_EQ(w.text(1062),
              "You are running the Audio Tuning Wizard.  The first step is to tune "
              "the microphone.");
    EXPECT_EQ(w.text(1060), "\nNow Press Next.");
    EXPECT_EQ(w.trackbar()->value(), 32767);
    ASSERT_EQ(sent.size(), 1u);
    QTest::mouseClick(w.button(1061), Qt::LeftButton);
    EXPECT_TRUE(w.text(1059).startsWith("Please adjust the slider"));
    // The speaker step: plus near the top gives 32767, minus takes a tenth.
    w.trackbar()->setValue(32000);
    QTest::keyClick(&w, Qt::Key_Plus);
    EXPECT_EQ(w.trackbar()->value(), 32767);
    EXPECT_EQ(sent.back(), std::make_pair(1, 65534LL));
    QTest::keyClick(&w, Qt::Key_Minus);
    EXPECT_EQ(w.trackbar()->value(), 29490);
    EXPECT_EQ(sent.back(), std::make_pair(1, 58980LL));
    QTest::mouseClick(w.button(1061), Qt::LeftButton);
    EXPECT_EQ(w.button(1061)->text(), "Start");
    EXPECT_TRUE(w.trackbar()->isHidden());
    QTest::mouseClick(w.button(1061), Qt::LeftButton);
    EXPECT_TRUE(w.button(1061)->isHidden());
    for (int i = 9; i >= 1; --i) {
        timers->Fire(TuningWizard::kTimerNoise);
        EXPECT_EQ(w.text(1059), QString("Please be quiet for %1 seconds, so we can tune your "
                                        "microphone")
                                    .arg(i));
    }
    timers->Fire(TuningWizard::kTimerNoise);
    EXPECT_FALSE(timers->IsRunning(TuningWizard::kTimerNoise));
    EXPECT_EQ(w.text(1059), "Please be quiet for 3 seconds, so we can tune your microphone");
    timers->Fire(TuningWizard::kTimerEcho);
    EXPECT_EQ(w.text(1059), "Please be quiet for 2 seconds, so we can compensate for echo");
    timers->Fire(TuningWizard::kTimerEcho);
    timers->Fire(TuningWizard::kTimerEcho);
    EXPECT_TRUE(w.button(1)->isVisible());
    EXPECT_TRUE(w.text(1059).startsWith("Congratulations!"));
    // Six mode steps in all: start, three presses, the noise timer's press, the echo end.
    int steps = 0;
    for (const auto& [wp, lp] : sent) steps += wp == 0;
    EXPECT_EQ(steps, 6);
}

}  // namespace
}  // namespace hvn
