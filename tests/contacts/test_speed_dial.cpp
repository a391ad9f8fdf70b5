// The speed dial list (control 1072) over hvn.lst: load order, presence marks and their sounds
// and notices, the accessibility prefix, the look-up by name or e-mail, the presence list and
// the choice of the entry to call.
#include "contacts/SpeedDialBook.h"
#include "platform/Prompter.h"
#include "platform/audio/SoundPlayer.h"
#include "tests/contacts/ContactsTestApp.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QListWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace hvn {
namespace {

// Drives a speed dial book over a real list widget and a names file in a temporary folder.
// Everything the book asks of its surroundings goes through the host callbacks, which read the
// fixture's fields or record the call in them, so a test sets a field, acts on the book and then
// looks at the list, the file, the sounds, the notices or the prompter's history. A test writes
// the file first and then loads it, because the book is made in SetUp while the folder is still
// empty.
class SpeedDial : public ::testing::Test {
  protected:
    void SetUp() override {
        test::ContactsApp();
        SpeedDialBook::Host host;
        // The callbacks capture the fixture, not the values, so a test can change access or online
        // at any time and the book sees it at its next question.
        host.access = [this] { return access; };
        host.online = [this] { return online; };
        host.buddyStart = [this] { ++buddyStarts; };
        host.newName = [this](QString* name, QString* email) {
            // Any answer but IDOK leaves the name and the address untouched, as a cancelled dialog
            // would.
            if (newNameAnswer != IDOK) return newNameAnswer;
            *name = newName.first;
            *email = newName.second;
            return IDOK;
        };
        host.playSound = [this](const QString& file, unsigned flags) {
            sounds << QStringLiteral("%1/%2").arg(file).arg(flags);
        };
        host.notify = [this](const QString& text) { notices << text; };
        list_ = std::make_unique<QListWidget>();
        book = std::make_unique<SpeedDialBook>(list_.get(), dir.path(), prompter, host);
    }
    void WriteFile(const QByteArray& bytes) {
        QFile f(dir.filePath("hvn.lst"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QByteArray FileBytes() {
        QFile f(dir.filePath("hvn.lst"));
        // The marker tells a file that is not there from one that is empty.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    QStringList Shown() const {
        QStringList out;
        for (int i = 0; i < list_->count(); ++i) out << list_->item(i)->text();
        return out;
    }
    int Image(const QString& shown) const {
        for (int i = 0; i < list_->count(); ++i)
            if (list_->item(i)->text() == shown)
                return list_->item(i)->data(SpeedDialBook::kImageRole).toInt();
        // No such text in the list; 0 would be mistaken for the offline picture.
        return -1;
    }
    void SelectShown(const QString& shown) {
        for (int i = 0; i < list_->count(); ++i)
            if (list_->item(i)->text() == shown) list_->setCurrentRow(i);
    }

    QTemporaryDir dir;
    std::unique_ptr<QListWidget> list_;
    ScriptedPrompter prompter;
    // Declared after the list, the folder and the prompter it works with, so it is destroyed
    // before them.
    std::unique_ptr<SpeedDialBook> book;
    bool access = false, online = false;
    int buddyStarts = 0;
    int newNameAnswer = IDOK;
    std::pair<QString, QString> newName;
    QStringList sounds, notices;
};

TEST_F(SpeedDial, LoadsSortedWithEveryoneOffline) {
    WriteFile("bob,b.example\nAnn,a.example\n");
    book->LoadSpeedDial(true);
    EXPECT_EQ(Shown(), (QStringList{"[Call New User]", "Ann", "bob"}));
    // An entry is a state digit, the name, a comma and the address; 2 stands for offline. The file
    // has bob first, but the list is sorted by bytes, and "A" (0x41) comes before "b" (0x62).
    EXPECT_EQ(book->EntryTexts(), (QStringList{"2Ann,a.example", "2bob,b.example"}));
    EXPECT_EQ(Image("Ann"), 0);
    EXPECT_EQ(buddyStarts, 0);  // offline: no presence list
    // A missing file is an empty list, silently.
    QFile::remove(dir.filePath("hvn.lst"));
    online = true;
    book->LoadSpeedDial(false);
    EXPECT_EQ(Shown(), QStringList{"[Call New User]"});
    EXPECT_TRUE(prompter.History().empty());
    EXPECT_EQ(buddyStarts, 1);  // reloaded while online: the list is sent again
    EXPECT_EQ(book->BuildBuddyList(), "");
}

TEST_F(SpeedDial, PresenceMovesOnlineFirstWithSoundAndNotice) {
    WriteFile("bob,b.example\nAnn,a.example\nCy,c.example\n");
    book->LoadSpeedDial(true);
    EXPECT_EQ(book->BuddyUpdate("b.example", "1"), SpeedDialBook::Change::CameOnline);
    // Coming online turns bob's leading 2 into a 1, which sorts him ahead of Ann in spite of his
    // letter.
    EXPECT_EQ(Shown(), (QStringList{"[Call New User]", "bob", "Ann", "Cy"}));
    EXPECT_EQ(Image("bob"), 1);
    EXPECT_EQ(sounds, QStringList{QStringLiteral("on.wav/%1").arg(kSndAsync | kSndNoStop)});
    EXPECT_EQ(notices, QStringList{"bob has come online"});
    // The same state again changes nothing and is silent.
    EXPECT_EQ(book->BuddyUpdate("b.example", "0"), SpeedDialBook::Change::Unchanged);
    EXPECT_EQ(sounds.size(), 1);
    // A save writes the list order: bob first.
    ASSERT_TRUE(book->SaveSpeedDial());
    // The state digit is not written to the file, only the name and the address.
    EXPECT_EQ(FileBytes(), "bob,b.example\nAnn,a.example\nCy,c.example\n");
    // Letter case matters in the address.
    EXPECT_EQ(book->BuddyUpdate("A.example", "1"), SpeedDialBook::Change::NotFound);
    // "x" means offline, while both "1" and "0" above counted as online. With the digit 2 back,
    // bob sorts behind Ann and Cy, since capitals come before small letters.
    EXPECT_EQ(book->BuddyUpdate("b.example", "x"), SpeedDialBook::Change::WentOffline);
    EXPECT_EQ(Shown(), (QStringList{"[Call New User]", "Ann", "Cy", "bob"}));
    EXPECT_EQ(sounds.last(), QStringLiteral("off.wav/%1").arg(kSndAsync));
    EXPECT_EQ(notices.last(), "bob has gone offline");
    // Addresses only, in list order, with semicolons between them and none at the end.
    EXPECT_EQ(book->BuildBuddyList(), "a.example;c.example;b.example");
}

// The marks in front of the names as they are drawn: a ring offline, a dot online, every entry
// with its own, the same mark for the same state.
TEST_F(SpeedDial, EveryEntryShowsThePresenceMarkOfItsState) {
    WriteFile("bob,b.example\nAnn,a.example\n");
    book->LoadSpeedDial(true);
    book->BuddyUpdate("b.example", "1");
    auto picture = [this](const QString& name) {
        for (int i = 0; i < book->list()->count(); ++i)
            if (book->list()->item(i)->text() == name)
                return book->list()->item(i)->icon().pixmap(10, 10).toImage();
        return QImage();
    };
    // These pictures hide the fixture's flag of the same name for the rest of the test.
    const QImage online = picture("bob"), offline = picture("Ann");
    ASSERT_FALSE(online.isNull());
    ASSERT_FALSE(offline.isNull());
    EXPECT_NE(online, offline);
    // Not a blank: some pixel of each mark is painted.
    for (const QImage& mark : {online, offline}) {
        bool painted = false;
        for (int y = 0; y < mark.height() && !painted; ++y)
            for (int x = 0; x < mark.width() && !painted; ++x)
                painted = qAlpha(mark.pixel(x, y)) > 0;
        EXPECT_TRUE(painted);
    }
    // Ann comes online too: her mark becomes the online one.
    book->BuddyUpdate("a.example", "1");
    // Compared pixel by pixel with the mark that bob got earlier.
    EXPECT_EQ(picture("Ann"), online);
}

TEST_F(SpeedDial, AccessibilityPrefixes) {
    access = true;
    WriteFile("Ann,a@x\n");
    book->LoadSpeedDial(true);
    // Four spaces stand where "On, " would, so names start at the same character in both states.
    // The notices below use the bare name.
    EXPECT_EQ(Shown(), (QStringList{"[Call New User]", "    Ann"}));
    book->BuddyUpdate("a@x", "1");
    EXPECT_EQ(Shown(), (QStringList{"[Call New User]", "On, Ann"}));
    EXPECT_EQ(notices, QStringList{"Ann has come online"});
    book->AddToSpeedDial("Bob", "b@x");
    EXPECT_EQ(Shown(), (QStringList{"[Call New User]", "On, Ann", "    Bob"}));
    book->BuddyUpdate("a@x", "x");
    EXPECT_EQ(notices.last(), "Ann has gone offline");
    EXPECT_EQ(Shown(), (QStringList{"[Call New User]", "    Ann", "    Bob"}));
    access = false;
    // The flag alone does not change texts already in the list; this call writes them again
    // without the prefix.
    book->RefreshDisplayTexts();
    EXPECT_EQ(Shown(), (QStringList{"[Call New User]", "Ann", "Bob"}));
}

TEST_F(SpeedDial, IsInSpeedDialIsExactAndSaysWhichEntry) {
    WriteFile("Ann,a@x\n");
    book->LoadSpeedDial(true);
    struct Case {
        QString name, email;
        bool found;
        QString message;
    };
    // Found by address under another name, found by name under another address, and not found
    // because only the letter case differs. The message names the half of the entry that the user
    // did not type.
    const Case cases[] = {
        {"Other", "a@x", true,
         "a@x is already on your speed dial list as Ann.\nPlease use that entry."},
        {"Ann", "new@x", true,
         "Ann is already on your speed dial list as a@x.\nPlease use that entry."},
        {"ann", "A@x", false, ""},
    };
    for (const Case& c : cases) {
        prompter.Clear();
        // With false the message is shown, with true the same answer comes silently.
        EXPECT_EQ(book->IsInSpeedDial(c.name, c.email, false), c.found);
        if (c.found) {
            ASSERT_EQ(prompter.History().size(), 1u);
            EXPECT_EQ(prompter.History()[0].text, c.message);
            EXPECT_EQ(prompter.History()[0].caption, "Halvern");
        } else {
            EXPECT_TRUE(prompter.History().empty());
        }
        prompter.Clear();
        EXPECT_EQ(book->IsInSpeedDial(c.name, c.email, true), c.found);
        EXPECT_TRUE(prompter.History().empty());  // quiet
    }
}

TEST_F(SpeedDial, ResolveSelectedEntry) {
    WriteFile("Ann,a@x\n");
    book->LoadSpeedDial(true);
    QString name, email;
    EXPECT_FALSE(book->ResolveSelectedEntry(name, email));  // nothing selected
    SelectShown("Ann");
    ASSERT_TRUE(book->ResolveSelectedEntry(name, email));
    EXPECT_EQ(name, "Ann");
    EXPECT_EQ(email, "a@x");

    // "[Call New User]": a person already listed is refused with the message.
    SelectShown("[Call New User]");
    newName = {"Annie", "a@x"};
    EXPECT_FALSE(book->ResolveSelectedEntry(name, email));
    EXPECT_EQ(prompter.Texts().back(),
              "a@x is already on your speed dial list as Ann.\nPlease use that entry.");
    // Cancelled: no call.
    newNameAnswer = IDCANCEL;
    EXPECT_FALSE(book->ResolveSelectedEntry(name, email));
    // A new person goes on the list and into the file before the call.
    newNameAnswer = IDOK;
    SelectShown("[Call New User]");
    newName = {"Bob", "b@x"};
    ASSERT_TRUE(book->ResolveSelectedEntry(name, email));
    EXPECT_EQ(name, "Bob");
    EXPECT_EQ(email, "b@x");
    // The test never saves by itself, so the file shows that resolving the entry did.
    EXPECT_EQ(FileBytes(), "Ann,a@x\nBob,b@x\n");
}

TEST_F(SpeedDial, SaveFailureTellsTheUserAndKeepsTheFile) {
    WriteFile("Ann,a@x\n");
    book->LoadSpeedDial(true);
    // This folder was never created, so no file can be opened in it and the save has to fail.
    book->SetFolder(dir.filePath("gone"));
    EXPECT_FALSE(book->SaveSpeedDial());
    ASSERT_EQ(prompter.History().size(), 1u);
    EXPECT_EQ(prompter.History()[0].text, "Unable to save database of names");
    EXPECT_EQ(prompter.History()[0].caption, "CRITICAL ERROR");
    EXPECT_EQ(prompter.History()[0].style, MB_OK | MB_ICONERROR);
    // Item 0 and Ann are still listed after the failed save.
    EXPECT_EQ(list_->count(), 2);
}

TEST_F(SpeedDial, HostileFileLoadsWithoutHarmAndSavesBackWhole) {
    QByteArray bytes = "Ann,a@x\n";
    bytes += QByteArray(10000, 'q') + "\n";
    bytes += QByteArray("\x00\x01\x02,bin\n", 9);
    // A length is given because the text starts with a zero byte, where a QByteArray built from a
    // plain C string would end.
    bytes += "no comma\n";
    bytes += QByteArray("\xc3\x28,\xa0\xa1\n");
    WriteFile(bytes);
    book->LoadSpeedDial(true);
    EXPECT_EQ(list_->count(), 3);  // item 0, Ann, the invalid UTF-8 line
    ASSERT_TRUE(book->SaveSpeedDial());
    NamesFileContent again;
    ASSERT_TRUE(NamesFile::Load(dir.filePath("hvn.lst"), &again));
    // Two entries and three unusable lines account for all five lines written above.
    EXPECT_EQ(again.entries.size(), 2u);
    EXPECT_EQ(again.unusable.size(), 3u);  // kept, not lost
    EXPECT_TRUE(FileBytes().contains(QByteArray(10000, 'q')));
}

TEST(CompareEntries, NullFirstThenUnsignedBytes) {
    const QString a = "1bob,b", b = "2Ann,a", c = "2Ann", d = QString::fromUtf8("2\xc3\xa9");
    // A null entry sorts before any text, and two nulls are equal.
    EXPECT_LT(SpeedDialBook::CompareEntries(nullptr, &a), 0);
    EXPECT_GT(SpeedDialBook::CompareEntries(&a, nullptr), 0);
    EXPECT_EQ(SpeedDialBook::CompareEntries(nullptr, nullptr), 0);
    // The state digit decides before the name: "1" is less than "2", although "b" is greater than
    // "A".
    EXPECT_LT(SpeedDialBook::CompareEntries(&a, &b), 0);  // online first
    EXPECT_LT(SpeedDialBook::CompareEntries(&c, &b), 0);  // a prefix first
    // In UTF-8 the accented letter starts with 0xC3, which is 195 unsigned and so comes after "A"
    // (65). Compared as signed chars it would be -61 and come first.
    EXPECT_LT(SpeedDialBook::CompareEntries(&b, &d), 0);  // bytes above 0x7F after ASCII
    const QString upper = "2Zed", lower = "2ann";
    // No folding of letter case: "Z" (0x5A) comes before "a" (0x61).
    EXPECT_LT(SpeedDialBook::CompareEntries(&upper, &lower), 0);
}

}  // namespace
}  // namespace hvn
