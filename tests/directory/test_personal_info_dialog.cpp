// The personal information dialog (156) driven as a user would: typing into the fields,
// clicking the check box and OK; every check in its order, with its message and focus.
#include "contacts/EmailRule.h"
#include "directory/ui/CPersonalInfoDlg.h"
#include "tests/directory/DirTestSupport.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace hvn {
namespace {

// The dialog gets pointers to the fixture's variables, so tests compare these to see what was
// written back and when. Input goes through simulated keys and clicks, which also exercises focus,
// length limits and key handling.
class PersonalInfo : public ::testing::Test {
  protected:
    // The variables are filled first because the dialog takes its starting values from them. A
    // second call replaces the earlier dialog, so a test can open several in turn.
    void Open(QString n = {}, QString e = {}, QString p = {}, int l = 0, QString d = {}) {
        test::DirApp();
        name = n;
        email = e;
        password = p;
        listPublic = l;
        description = d;
        dlg = std::make_unique<CPersonalInfoDlg>(nullptr, &name, &email, &password, &listPublic,
                                                 &description, prompter);
        dlg->show();
        // Focus and keys need a window that is really shown; without the wait the first key
        // presses could be lost.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    }
    // Adds to what the field holds instead of replacing it, so a field with a wrong value must be
    // emptied with Clear first.
    void Type(QWidget* w, const QString& text) {
        w->setFocus();
        QTest::keyClicks(w, text);
    }
    void Clear(QLineEdit* e) {
        e->setFocus();
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Delete);
    }
    void ClickOk() { QTest::mouseClick(dlg->findChild<QPushButton*>("ctl1"), Qt::LeftButton); }
    // Gives an empty text before the first message. LastCaption has no such case and needs a
    // message to have been shown.
    QString LastBox() const {
        return prompter.History().empty() ? "" : prompter.History().back().text;
    }
    QString LastCaption() const { return prompter.History().back().caption; }

    ScriptedPrompter prompter;
    QString name, email, password, description;
    int listPublic = 0;
    // Declared after the variables and the prompter, so the dialog goes before the things it
    // refers to.
    std::unique_ptr<CPersonalInfoDlg> dlg;
};

TEST_F(PersonalInfo, OpensEmptyWithTheExplanationForANewcomer) {
    Open();
    EXPECT_TRUE(dlg->explanation()->isVisible());
    EXPECT_EQ(dlg->windowTitle(), "Change My Personal Information");
    EXPECT_EQ(dlg->passwordEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dlg->verifyEdit()->echoMode(), QLineEdit::Password);
    // A filled form shows the values and no explanation.
    Open("Ann", "ann@x", "pw", 1, "Hi");
    EXPECT_FALSE(dlg->explanation()->isVisible());
    EXPECT_EQ(dlg->nameEdit()->text(), "Ann");
    EXPECT_EQ(dlg->verifyEdit()->text(), "pw");
    EXPECT_TRUE(dlg->publicBox()->isChecked());
    EXPECT_EQ(dlg->descriptionEdit()->toPlainText(), "Hi");
}

TEST_F(PersonalInfo, ChecksInOrderKeepTheDialogOpen) {
    Open();
    // focus is a function, so the widget is fetched from the dialog when the step is checked.
    struct Step {
        std::function<void()> edit;
        QString box, caption;
        QLineEdit* PersonalInfo::*unused = nullptr;
        std::function<QWidget*()> focus;
    };
    // The steps build on each other: each edit starts from the fields the step before left behind
    // and repairs just the one refused. Reordering the rows would change which check fails first.
    const std::vector<Step> steps = {
        {[] {}, "Please enter a name", "", nullptr, [this] { return dlg->nameEdit(); }},
        {[this] { Type(dlg->nameEdit(), "Ann;Lee"); },
         "Names cannot contain ',' or ';'\nPlease re-enter the name", "Halvern", nullptr,
         [this] { return dlg->nameEdit(); }},
        {[this] {
             Clear(dlg->nameEdit());
             Type(dlg->nameEdit(), "Ann Lee");
         },
         "Please enter an email address", "", nullptr, [this] { return dlg->emailEdit(); }},
        {[this] { Type(dlg->emailEdit(), "ann lee@x"); }, EmailRuleMessage(), "Halvern", nullptr,
         [this] { return dlg->emailEdit(); }},
        {[this] {
             Clear(dlg->emailEdit());
             Type(dlg->emailEdit(), "  Ann@Example.ORG ");
         },
         "Please enter a password", "", nullptr, [this] { return dlg->passwordEdit(); }},
        {[this] { Type(dlg->passwordEdit(), "a;b"); },
         "Passwords cannot contain ';'\nPlease re-enter the password", "Halvern", nullptr,
         [this] { return dlg->passwordEdit(); }},
        {[this] {
             Clear(dlg->passwordEdit());
             Type(dlg->passwordEdit(), "s3cret");
             // Differs from the first password in the case of the last letter alone, so the
             // comparison must heed case.
             Type(dlg->verifyEdit(), "s3creT");
         },
         "The second password you entered does not match the first one", "", nullptr,
         [this] { return dlg->verifyEdit(); }},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.box.toStdString());
        s.edit();
        ClickOk();
        EXPECT_EQ(LastBox(), s.box);
        EXPECT_EQ(LastCaption(), s.caption);
        EXPECT_TRUE(dlg->isVisible());
        // The focus must land on the refused field, so that the user can correct it at once.
        EXPECT_EQ(QApplication::focusWidget(), s.focus());
        EXPECT_EQ(name, "");  // nothing written yet
    }
    Clear(dlg->verifyEdit());
    Type(dlg->verifyEdit(), "s3cret");
    // By default the click would fall on the middle of the widget, which may lie beyond the label
    // and do nothing; 5 pixels from the left it hits the box.
    QTest::mouseClick(dlg->publicBox(), Qt::LeftButton, {},
                      QPoint(5, dlg->publicBox()->height() / 2));
    Type(dlg->descriptionEdit(), "Likes calls");
    // Taken before OK, so that an unchanged count shows that the accepted form brings up no
    // message.
    const size_t boxes = prompter.History().size();
    ClickOk();
    EXPECT_EQ(prompter.History().size(), boxes);
    EXPECT_EQ(dlg->dialogResult(), IDOK);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(name, "Ann Lee");
    EXPECT_EQ(email, "ann@example.org");  // lower case, blanks gone
    EXPECT_EQ(password, "s3cret");
    EXPECT_EQ(listPublic, 1);
    EXPECT_EQ(description, "Likes calls");
}

TEST_F(PersonalInfo, TheDescriptionStopsAtFiftyCharacters) {
    // 49 characters leave room for one: b is the 50th and goes in silently, c is refused with a
    // beep. The cursor staying at 50 shows that the refusal moves nothing.
    Open("Ann", "ann@x", "pw", 0, QString(49, 'a'));
    QPlainTextEdit* d = dlg->descriptionEdit();
    d->setFocus();
    d->moveCursor(QTextCursor::End);
    QTest::keyClicks(d, "b");
    EXPECT_EQ(dlg->beeps(), 0);
    QTest::keyClicks(d, "c");
    EXPECT_EQ(dlg->beeps(), 1);
    EXPECT_EQ(d->toPlainText(), QString(49, 'a') + "b");
    EXPECT_EQ(d->textCursor().position(), 50);
}

TEST_F(PersonalInfo, TabLeavesTheDescriptionForTheButtons) {
    // A keyboard user tabs through the form: from the description on to OK, which Return
    // presses; no tab character lands in the description.
    Open("Ann", "ann@x", "pw", 0, "");
    QPlainTextEdit* d = dlg->descriptionEdit();
    d->setFocus();
    QTest::keyClicks(d, "Likes tea");
    // A plain text editor takes Tab as input by default, so the dialog has to make it move the
    // focus instead.
    QTest::keyClick(d, Qt::Key_Tab);
    EXPECT_EQ(d->toPlainText(), "Likes tea");
    EXPECT_EQ(dlg->focusWidget(), dlg->findChild<QPushButton*>("ctl1"));
    QTest::keyClick(dlg->focusWidget(), Qt::Key_Return);
    EXPECT_EQ(dlg->dialogResult(), IDOK);
    EXPECT_EQ(description, "Likes tea");
}

TEST_F(PersonalInfo, NameEmailAndPasswordStopAt255Characters) {
    // The directory keeps at most 255 bytes of each: a longer name would be refused at the
    // registration with the wrong-password message.
    Open();
    // 45 characters more than fit: the surplus keys must be dropped while the first 255 stay.
    const QString longText = QString(300, 'n');
    for (QLineEdit* e : {dlg->nameEdit(), dlg->emailEdit(), dlg->passwordEdit()}) {
        e->setFocus();
        QTest::keyClicks(e, longText);
        EXPECT_EQ(e->text().size(), 255) << e->objectName().toStdString();
    }
}

TEST_F(PersonalInfo, CancelWritesNothing) {
    Open("Ann", "ann@x", "pw", 0, "");
    // A text and the check box are both changed before Cancel, so the checks below cover a string
    // and a number that must stay as they were.
    Clear(dlg->nameEdit());
    Type(dlg->nameEdit(), "Bob");
    QTest::mouseClick(dlg->publicBox(), Qt::LeftButton, {},
                      QPoint(5, dlg->publicBox()->height() / 2));
    QTest::mouseClick(dlg->findChild<QPushButton*>("ctl2"), Qt::LeftButton);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->dialogResult(), IDCANCEL);
    EXPECT_EQ(name, "Ann");
    EXPECT_EQ(listPublic, 0);
}

}  // namespace
}  // namespace hvn
