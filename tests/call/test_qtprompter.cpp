// The real message boxes offscreen: each style's buttons and icon, the answer of every button,
// and the answer of a box closed without one.
#include "TestApp.h"

#include "platform/ui/QtPrompter.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace hvn {
namespace {

using test::App;

// Shows a box and, once it is up, hands it to `act` (which must end it).
int WithBox(const QString& text, const QString& caption, unsigned style,
            const std::function<void(QMessageBox&)>& act) {
    // Set by the poll from inside the message box's own event loop. It lets the check at the end
    // tell a box that never appeared from one that gave a wrong answer.
    bool acted = false;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The result is null until a message box is the active modal widget, so early ticks do
        // nothing and the next one tries again. The timer keeps ticking after the box is found,
        // and `acted` stops a second call of `act`.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || acted) return;
        acted = true;
        act(*box);
    });
    // The timer has to be running before MessageBox is called, because that call returns only when
    // the box has ended. Ticks are delivered by the event loop that runs meanwhile.
    poll.start();
    // Never leave a box up: the test fails instead of hanging.
    QTimer::singleShot(5000, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->done(0);
    });
    QtPrompter prompter;
    const int answer = prompter.MessageBox(text, caption, style);
    EXPECT_TRUE(acted) << "the box never came up";
    return answer;
}

TEST(QtPrompterTest, EveryButtonOfEveryStyleGivesItsAnswer) {
    App();
    using B = QMessageBox::StandardButton;
    struct Case {
        unsigned style;
        std::vector<std::pair<B, int>> buttons;
    };
    // Each row pairs a style with its full set of buttons and the answer each must give. The same
    // row supplies both the expected button set and the clicks, so a new style needs one line
    // here.
    const std::vector<Case> cases = {
        {MB_OK, {{B::Ok, IDOK}}},
        {MB_OKCANCEL, {{B::Ok, IDOK}, {B::Cancel, IDCANCEL}}},
        {MB_ABORTRETRYIGNORE, {{B::Abort, IDABORT}, {B::Retry, IDRETRY}, {B::Ignore, IDIGNORE}}},
        {MB_YESNOCANCEL, {{B::Yes, IDYES}, {B::No, IDNO}, {B::Cancel, IDCANCEL}}},
        {MB_YESNO, {{B::Yes, IDYES}, {B::No, IDNO}}},
        {MB_RETRYCANCEL, {{B::Retry, IDRETRY}, {B::Cancel, IDCANCEL}}},
    };
    for (const Case& c : cases) {
        QMessageBox::StandardButtons all;
        for (const auto& [b, answer] : c.buttons) all |= b;
        // A click ends the box, so every button gets a fresh one: MB_YESNOCANCEL opens three
        // boxes, each of which must show all three buttons.
        for (const auto& [b, answer] : c.buttons) {
            SCOPED_TRACE(::testing::Message() << "style " << c.style << " button " << b);
            QMessageBox::StandardButtons shown;
            const int got = WithBox("Hangup all calls and quit?", "Halvern", c.style,
                                    [&, b = b](QMessageBox& box) {
                                        // The buttons are read before the click, while the box is
                                        // still up, and compared after it has ended.
                                        shown = box.standardButtons();
                                        box.button(b)->click();
                                    });
            EXPECT_EQ(shown, all);
            EXPECT_EQ(got, answer);
        }
    }
}

TEST(QtPrompterTest, TextCaptionAndIcon) {
    App();
    struct Case {
        unsigned icon;
        QMessageBox::Icon shown;
    };
    const Case cases[] = {{0, QMessageBox::NoIcon},
                          {MB_ICONERROR, QMessageBox::Critical},
                          {MB_ICONQUESTION, QMessageBox::Question},
                          {MB_ICONWARNING, QMessageBox::Warning},
                          {MB_ICONINFORMATION, QMessageBox::Information}};
    for (const Case& c : cases) {
        QString text, caption;
        // For the first row this start value equals the expected icon, so there it is the text and
        // caption checks that prove the lambda ran.
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        WithBox("Halvern not installed.", "Halvern", MB_OK | c.icon, [&](QMessageBox& box) {
            text = box.text();
            caption = box.windowTitle();
            icon = box.icon();
            box.button(QMessageBox::Ok)->click();
        });
        EXPECT_EQ(text, "Halvern not installed.");
        EXPECT_EQ(caption, "Halvern");
        EXPECT_EQ(icon, c.shown) << "style icon " << c.icon;
    }
}

TEST(QtPrompterTest, NamesInTheTextAreShownAsWrittenNotAsMarkup) {
    // "%s is not currently a user of Halvern." with a name a caller chose.
    App();
    // Starts as a value other than the expected one, so the check passes only if the box itself
    // reported plain text.
    Qt::TextFormat format = Qt::AutoText;
    QString text;
    WithBox("<h1>URGENT</h1> - x@y is not currently a user of Halvern.", "Halvern", MB_OK,
            [&](QMessageBox& box) {
                format = box.textFormat();
                text = box.text();
                box.button(QMessageBox::Ok)->click();
            });
    // This is the check that matters: with Qt::AutoText the h1 tag would make Qt draw a heading,
    // while text() would still return the same string.
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(text, "<h1>URGENT</h1> - x@y is not currently a user of Halvern.");
}

TEST(QtPrompterTest, BoxClosedWithoutAButtonGivesTheCancelLikeAnswer) {
    App();
    struct Case {
        unsigned style;
        int answer;
    };
    // MB_YESNO has no Cancel button, so No is its answer, and MB_OK has nothing but IDOK to give.
    const Case cases[] = {
        {MB_OK, IDOK}, {MB_YESNO, IDNO}, {MB_OKCANCEL, IDCANCEL}, {MB_YESNOCANCEL, IDCANCEL}};
    for (const Case& c : cases) {
        // reject() ends the dialog as the Escape key does, with no button clicked.
        const int got = WithBox("t", "Halvern", c.style, [](QMessageBox& box) { box.reject(); });
        EXPECT_EQ(got, c.answer) << "style " << c.style;
    }
}

}  // namespace
}  // namespace hvn
