// The speed dial editor (dialog 137) driven as a user would: clicking entries, typing, the
// buttons and their questions, and what DONE and Escape leave in hvn.lst.
#include "contacts/CSpeedDialDlg.h"
#include "contacts/EmailRule.h"
#include "tests/contacts/ContactsTestApp.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

namespace hvn {
namespace {

// Drives the speed dial editor through a shown window with simulated clicks and keys, so its own
// event handling runs as in use. A test first calls Open, which puts a chosen hvn.lst into a
// temporary folder and builds the dialog on that folder, then selects rows, types and presses
// buttons by id. Questions and error boxes go to the scripted prompter: an answer is queued before
// the step that asks, and the wording is read from the history afterwards. Results are read back
// from the rows, the fields and the file on disk.
class Editor : public ::testing::Test {
  protected:
    // A null array writes no file, while "" writes an empty one, so both starting states can be
    // set up. A failed ASSERT in here leaves only Open, not the test that called it.
    void Open(const QByteArray& file) {
        test::ContactsApp();
        if (!file.isNull()) {
            QFile f(dir.filePath("hvn.lst"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(file);
        }
        dlg = std::make_unique<CSpeedDialDlg>(nullptr, dir.path(), prompter);
        dlg->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    }
    QStringList Rows() const {
        QStringList out;
        for (int i = 0; i < dlg->listBox()->count(); ++i) out << dlg->listBox()->item(i)->text();
        return out;
    }
    void ClickRow(int row) {
        QListWidget* l = dlg->listBox();
        // The rectangle is in viewport coordinates, so the click has to go to the viewport and not
        // to the list widget. The row must exist.
        const QRect r = l->visualItemRect(l->item(row));
        QTest::mouseClick(l->viewport(), Qt::LeftButton, {}, r.center());
    }
    // Types key by key instead of calling setText, so the field emits the edit signals a user
    // would cause. An empty text just leaves the field cleared.
    void Set(QLineEdit* e, const QString& text) {
        e->setFocus();
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Delete);
        QTest::keyClicks(e, text);
    }
    // The ids used below: 1 is DONE, 1064 Delete, 1065 Update and 1066 Add.
    void Press(int id) { QTest::mouseClick(dlg->button(id), Qt::LeftButton); }
    // The marker text tells a file that is not there from one that is empty.
    QByteArray File() {
        QFile f(dir.filePath("hvn.lst"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    QString LastBox() const {
        return prompter.History().empty() ? QString() : prompter.History().back().text;
    }

    QTemporaryDir dir;
    ScriptedPrompter prompter;
    // Declared last and so destroyed first, while the prompter it was given still exists.
    std::unique_ptr<CSpeedDialDlg> dlg;
};

TEST_F(Editor, OpensSortedAndEditsAnEntry) {
    Open("bob,b@x\nAnn,a@x\nno comma line\n");
    EXPECT_EQ(dlg->windowTitle(), "Speed Dial List");
    EXPECT_EQ(Rows(), (QStringList{"Ann\ta@x", "bob\tb@x"}));
    ClickRow(1);
    EXPECT_EQ(dlg->nameEdit()->text(), "bob");
    EXPECT_EQ(dlg->emailEdit()->text(), "b@x");
    EXPECT_EQ(dlg->statusText()->text(), "");
    EXPECT_FALSE(dlg->changed());
    Set(dlg->nameEdit(), "Bobby");
    EXPECT_EQ(dlg->statusText()->text(), "Need to Update");
    // Update removes the blanks around the address and turns it to lower case; the name keeps its
    // case.
    Set(dlg->emailEdit(), " BOB@Example.org ");
    Press(1065);
    EXPECT_EQ(Rows(), (QStringList{"Ann\ta@x", "Bobby\tbob@example.org"}));
    EXPECT_EQ(dlg->statusText()->text(), "Entry Updated");
    EXPECT_EQ(dlg->listBox()->currentRow(), 1);
    EXPECT_EQ(File(), "bob,b@x\nAnn,a@x\nno comma line\n");  // nothing written before DONE
    Press(1);
    EXPECT_FALSE(dlg->isVisible());
    // DONE writes the entries in sorted order. The line without a comma never showed in the list,
    // yet it is kept, at the end.
    EXPECT_EQ(File(), "Ann,a@x\nBobby,bob@example.org\nno comma line\n");
}

TEST_F(Editor, TheInstructionsShowTheKeysUnderlinedNotAsAmpersands) {
    Open("");
    auto* help = dlg->findChild<QLabel*>("instructions");
    ASSERT_NE(help, nullptr);
    QTextDocument shown;
    // The label has to state RichText explicitly: with automatic detection the plain branch would
    // run and the tags would end up in the comparison.
    if (help->textFormat() == Qt::RichText)
        shown.setHtml(help->text());
    else
        shown.setPlainText(help->text());
    EXPECT_EQ(shown.toPlainText(),
              "To Delete an entry, select it from the list and press Delete.\n\nTo Add and "
              "entry, fill in the blanks and press Add.\n\nTo change an entry select it from the "
              "list, make the changes, and press Update.\n\nWhen you are done, press DONE.");
    EXPECT_TRUE(help->text().contains("<u>D</u>elete"));
}

TEST_F(Editor, AddChecksInOrder) {
    Open("ann,a@x\n");
    struct Step {
        QString name, email, box;
        QLineEdit* (CSpeedDialDlg::*focus)() const;
    };
    // Each row passes the checks that stopped the rows above it. In the fifth, "Ann" and "A@X"
    // both match the one entry once letter case is ignored, and the address box is the one shown,
    // so the address is compared before the name.
    const Step steps[] = {
        {"", "", "Please enter a name", &CSpeedDialDlg::nameEdit},
        {"Ann2", "", "Names can contain only A-Z, a-z, space and :\nPlease re-enter the name",
         &CSpeedDialDlg::nameEdit},
        {"Dr: Who", "", "Please enter an email address", &CSpeedDialDlg::emailEdit},
        {"Dr: Who", "who at x", EmailRuleMessage(), &CSpeedDialDlg::emailEdit},
        {"Ann", "A@X",
         "a@x is already on your speed dial list as ann.\nPlease edit that entry, or "
         "enter a new name.",
         &CSpeedDialDlg::emailEdit},
        {"Ann", "new@x",
         "Ann is already on your speed dial list.\nPlease edit that entry, or "
         "enter a new name.",
         &CSpeedDialDlg::nameEdit},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.box.toStdString());
        Set(dlg->nameEdit(), s.name);
        Set(dlg->emailEdit(), s.email);
        Press(1066);
        EXPECT_EQ(LastBox(), s.box);
        EXPECT_EQ(QApplication::focusWidget(), (dlg.get()->*s.focus)());
        EXPECT_EQ(Rows().size(), 1);
    }
    // A letter, a dot and a letter is an address; blanks around it are removed.
    Set(dlg->nameEdit(), "Cy");
    Set(dlg->emailEdit(), "  c.d ");
    Press(1066);
    EXPECT_EQ(Rows(), (QStringList{"ann\ta@x", "Cy\tc.d"}));
    EXPECT_EQ(dlg->nameEdit()->text(), "");
    EXPECT_FALSE(dlg->changed());
    // Captions: the program's name for the two "Please enter" boxes, Halvern for the others.
    EXPECT_EQ(prompter.History()[0].caption, "hvn");
    EXPECT_EQ(prompter.History()[1].caption, "Halvern");
}

TEST_F(Editor, UpdateOfAnotherEntryMayTakeAnExistingName) {
    Open("Ann,a@x\nBob,b@x\n");
    ClickRow(1);
    Set(dlg->nameEdit(), "ann");
    Press(1065);
    // Add refuses "Ann" beside "ann", but Update accepts it, so names in the list are not
    // necessarily unique.
    EXPECT_EQ(Rows(), (QStringList{"Ann\ta@x", "ann\tb@x"}));
    Set(dlg->nameEdit(), "a,b");
    Press(1065);
    EXPECT_EQ(LastBox(), "Names cannot contain ',' or ';'\nPlease re-enter the name");
    EXPECT_EQ(dlg->nameEdit()->selectedText(), "a,b");
}

TEST_F(Editor, UnsavedChangesAreOfferedWhenAnotherEntryIsClicked) {
    Open("Ann,a@x\nBob,b@x\nCy,c@x\n");
    ClickRow(0);
    Set(dlg->emailEdit(), "ann@x");
    // Queued before the click, because the question is asked and answered while ClickRow is still
    // running.
    prompter.QueueAnswer(IDYES);
    ClickRow(2);
    EXPECT_EQ(LastBox(),
              "You have made changes that haven't been saved, do you wish to save them?");
    EXPECT_EQ(prompter.History().back().caption, "CONFIRM");
    // Saved through Update, which selects the entry it wrote: that one shows, not Cy.
    EXPECT_EQ(Rows()[0], "Ann\tann@x");
    EXPECT_EQ(dlg->nameEdit()->text(), "Ann");
    EXPECT_EQ(dlg->emailEdit()->text(), "ann@x");
    // No: the changes go, the clicked entry shows.
    Set(dlg->emailEdit(), "zzz@x");
    prompter.QueueAnswer(IDNO);
    ClickRow(1);
    EXPECT_EQ(Rows()[0], "Ann\tann@x");
    EXPECT_EQ(dlg->nameEdit()->text(), "Bob");
}

TEST_F(Editor, DeleteAsksAndEscapeDiscardsEverything) {
    Open("Ann,a@x\nBob,b@x\n");
    Press(1064);  // nothing selected: nothing happens
    EXPECT_TRUE(prompter.History().empty());
    ClickRow(0);
    // No answer is queued, which the prompter treats as a refusal, so the entry stays.
    Press(1064);  // No
    EXPECT_EQ(LastBox(), "Are you sure you want to delete Ann\ta@x?");
    EXPECT_EQ(Rows().size(), 2);
    prompter.QueueAnswer(IDYES);
    Press(1064);
    EXPECT_EQ(Rows(), QStringList{"Bob\tb@x"});
    EXPECT_EQ(dlg->nameEdit()->text(), "");
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    EXPECT_FALSE(dlg->isVisible());
    // The deletion changed only the list in memory, and Escape closes without writing it.
    EXPECT_EQ(File(), "Ann,a@x\nBob,b@x\n");
}

TEST_F(Editor, DoneWithUnsavedChangesThatFailStaysOpen) {
    Open("Ann,a@x\n");
    ClickRow(0);
    Set(dlg->emailEdit(), "bad address");
    prompter.QueueAnswer(IDYES);
    // Yes tries to save the entry first; "bad address" fails the address rule, and that failure
    // stops both the writing and the closing.
    Press(1);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(LastBox(), EmailRuleMessage());
    EXPECT_EQ(File(), "Ann,a@x\n");
}

TEST_F(Editor, DoneWithANewEntryOfANameAlreadyListedStaysOpenWithWhatWasTyped) {
    Open("Ann,a@x\n");
    // A new person typed under a name the list has (letter case aside), then DONE and Yes.
    Set(dlg->nameEdit(), "ann");
    Set(dlg->emailEdit(), "ann2@x");
    prompter.QueueAnswer(IDYES);
    // With no row selected, Yes follows the rules of Add and not those of Update, so the name must
    // be new. ann2@x is not listed, which leaves the name check to stop it.
    Press(1);
    EXPECT_EQ(LastBox(),
              "ann is already on your speed dial list.\nPlease edit that entry, or "
              "enter a new name.");
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(dlg->nameEdit()->text(), "ann");
    EXPECT_EQ(dlg->emailEdit()->text(), "ann2@x");
    EXPECT_EQ(File(), "Ann,a@x\n");
}

TEST_F(Editor, AFileThatCannotBeWrittenIsACriticalError) {
    Open(QByteArray());  // no file: an empty list
    EXPECT_TRUE(Rows().isEmpty());
    dlg.reset();
    QTemporaryDir gone;
    // This subfolder is never created, so the dialog cannot make its file there.
    const QString folder = gone.filePath("missing");
    dlg = std::make_unique<CSpeedDialDlg>(nullptr, folder, prompter);
    dlg->show();
    Set(dlg->nameEdit(), "Ann");
    Set(dlg->emailEdit(), "a@x");
    Press(1066);
    Press(1);
    EXPECT_EQ(LastBox(), "Unable to save database of names");
    EXPECT_EQ(prompter.History().back().caption, "CRITICAL ERROR");
    // Unlike a refused entry, a failed write does not keep the dialog open.
    EXPECT_FALSE(dlg->isVisible());
}

}  // namespace
}  // namespace hvn
