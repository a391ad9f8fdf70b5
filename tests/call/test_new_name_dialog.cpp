// The New Name dialog (130) in its three forms, driven as a user would: typing and OK.
#include "call/CNewNameDlg.h"
#include "contacts/EmailRule.h"
#include "tests/call/TestApp.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace hvn {
namespace {

// The dialog works on pointers to the fixture's strings, so the tests read its results from name,
// email and message after OK.
class NewName : public ::testing::Test {
  protected:
    // May be called again within a test: it clears the strings and replaces the dialog, but the
    // prompter's history carries over. A start name of "*" selects the direct address form, and a
    // null message pointer the form without a message box.
    void Open(QString startName, bool withMessage) {
        test::App();
        name = startName;
        email.clear();
        message.clear();
        dlg = std::make_unique<CNewNameDlg>(nullptr, &name, &email,
                                            withMessage ? &message : nullptr, &prompter);
        dlg->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    }
    void Fill(const QString& n, const QString& e) {
        // Typing adds to what a field holds, so the old text is selected and deleted first. An
        // empty argument therefore leaves the field empty.
        for (auto [edit, text] : {std::pair{dlg->nameEdit(), n}, std::pair{dlg->emailEdit(), e}}) {
            edit->setFocus();
            edit->selectAll();
            QTest::keyClick(edit, Qt::Key_Delete);
            QTest::keyClicks(edit, text);
        }
    }
    void Ok() { QTest::mouseClick(dlg->findChild<QPushButton*>("ctl1"), Qt::LeftButton); }
    QString LastBox() const {
        return prompter.History().empty() ? QString() : prompter.History().back().text;
    }

    ScriptedPrompter prompter;
    QString name, email, message;
    // Declared last so that it is destroyed first, while the strings and the prompter it points to
    // still exist.
    std::unique_ptr<CNewNameDlg> dlg;
};

TEST_F(NewName, ChecksTheNameAndTheAddress) {
    Open("[Call New User]", false);
    EXPECT_EQ(dlg->windowTitle(), "New Name");
    EXPECT_TRUE(dlg->nameEdit()->text().isEmpty());  // fields start empty
    EXPECT_FALSE(dlg->messageEdit()->isVisible());
    struct Case {
        QString name, email, box, caption;
        // The field that must get the focus after the refusal; null skips that check.
        QLineEdit* (CNewNameDlg::*focus)() const;
    };
    // Each row has one bad field and one good one, so the box shown can only come from the bad
    // one.
    const Case cases[] = {
        {"", "a@x", "Please enter a name with more than 1 character", "ERROR", nullptr},
        {"Ann,Lee", "a@x", "Names cannot contain ',' or ';'\nPlease re-enter the name", "Halvern",
         &CNewNameDlg::nameEdit},
        {"Ann", " ann@x", EmailRuleMessage(), "Halvern", &CNewNameDlg::emailEdit},  // no trimming
        {"Ann", "ann(at)x", EmailRuleMessage(), "Halvern", &CNewNameDlg::emailEdit},
    };
    // All rows share one dialog, so a refused OK must leave it open for the next row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box.toStdString());
        Fill(c.name, c.email);
        Ok();
        EXPECT_EQ(LastBox(), c.box);
        EXPECT_EQ(prompter.History().back().caption, c.caption);
        EXPECT_TRUE(dlg->isVisible());
        if (c.focus) {
            EXPECT_EQ(QApplication::focusWidget(), (dlg.get()->*c.focus)());
            // The refused text is selected, so the user's next typing replaces it.
            EXPECT_FALSE((dlg.get()->*c.focus)()->selectedText().isEmpty());
        }
    }
    // A single letter is a name; the address is stored in lower case.
    Fill("A", "Ann@Example.ORG");
    Ok();
    EXPECT_EQ(dlg->dialogResult(), IDOK);
    EXPECT_FALSE(dlg->isVisible());
    // The start name "[Call New User]" has been overwritten through the pointer.
    EXPECT_EQ(name, "A");
    EXPECT_EQ(email, "ann@example.org");
}

TEST_F(NewName, MessageFormKeepsAtMost510Characters) {
    Open("", true);
    EXPECT_TRUE(dlg->messageEdit()->isVisible());
    EXPECT_TRUE(dlg->findChild<QLabel*>("ctl1112")->isVisible());
    Fill("Bob", "bob@x");
    dlg->messageEdit()->setFocus();
    QTest::keyClicks(dlg->messageEdit(), QString(520, 'm'));
    // Of 520 typed characters the box keeps 511, and OK stores 510 of them, so the last one shown
    // is dropped.
    EXPECT_EQ(dlg->messageEdit()->toPlainText().size(), 511);
    Ok();
    EXPECT_EQ(dlg->dialogResult(), IDOK);
    EXPECT_EQ(message, QString(510, 'm'));
    // Tab leaves the message for the buttons; no tab character is typed into it.
    Open("", true);
    Fill("Bob", "bob@x");
    dlg->messageEdit()->setFocus();
    QTest::keyClicks(dlg->messageEdit(), "Hi");
    QTest::keyClick(dlg->messageEdit(), Qt::Key_Tab);
    EXPECT_EQ(dlg->messageEdit()->toPlainText(), "Hi");
    EXPECT_EQ(dlg->focusWidget(), dlg->findChild<QPushButton*>("ctl1"));
    // Without a message buffer the window is shorter.
    const int tall = dlg->height();
    // The height is read before this call because Open destroys the earlier dialog.
    Open("", false);
    EXPECT_LT(dlg->height(), tall);
}

TEST_F(NewName, DirectAddressModeTakesAnAddressAndSaysWhatItCannotUse) {
    Open("*", false);
    EXPECT_TRUE(dlg->directAddress());
    // Something that is no address: a message, and the dialog stays for another try.
    Fill("Bob", "not an address :)");
    Ok();
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(LastBox().startsWith("\"not an address :)\" is not an address Halvern can call."));
    EXPECT_EQ(QApplication::focusWidget(), dlg->emailEdit());
    // The address typed where the focus starts, then Enter.
    Fill("127.0.0.3", "");
    dlg->nameEdit()->setFocus();
    QTest::keyClick(dlg->nameEdit(), Qt::Key_Return);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->dialogResult(), IDOK);
    EXPECT_EQ(email, "127.0.0.3");
    EXPECT_EQ(name, "127.0.0.3");
    // The older form, "IP" and the address below, and a name for the line with the address.
    for (const auto& [first, shown] : {std::pair{QString("IP"), QString("127.0.0.3")},
                                       std::pair{QString("Bob"), QString("Bob")}}) {
        Open("*", false);
        Fill(first, "127.0.0.3");
        Ok();
        EXPECT_EQ(dlg->dialogResult(), IDOK);
        EXPECT_EQ(email, "127.0.0.3");
        EXPECT_EQ(name, shown);
    }
}

}  // namespace
}  // namespace hvn
