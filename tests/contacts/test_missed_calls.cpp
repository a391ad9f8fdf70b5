// The missed-call list (combo box 1085): header, entries, clear line and the call-back question.
#include "contacts/CMissedCallList.h"
#include "platform/Prompter.h"
#include "platform/WindowMessages.h"
#include "tests/contacts/ContactsTestApp.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace hvn {
namespace {

struct Owner : IMessageHandler {
    std::vector<WindowMessage> got;
    void OnWindowMessage(const WindowMessage& m) override { got.push_back(m); }
};

// The list gets bare pointers to the port and the prompter. It is declared last and so destroyed
// first, before either of them goes away; keep that order when adding members.
class MissedCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        test::ContactsApp();
        list = std::make_unique<CMissedCallList>();
        port = std::make_unique<MessagePort>(owner);
        list->Attach(port.get(), kWmCallBack, &prompter);
        // A fixed clock makes the date column predictable: 7 March 2024, 9:05 shows as
        // 03/07-09:05.
        list->SetClock([] { return QDateTime(QDate(2024, 3, 7), QTime(9, 5)); });
    }
    QStringList Items() const {
        QStringList out;
        for (int i = 0; i < list->count(); ++i) out << list->itemText(i);
        return out;
    }
    Owner owner;
    std::unique_ptr<MessagePort> port;
    ScriptedPrompter prompter;
    std::unique_ptr<CMissedCallList> list;
};

TEST_F(MissedCalls, StartsWithTheHeaderOnly) {
    EXPECT_EQ(Items(), QStringList({"*** No New Callers ***"}));
    EXPECT_EQ(list->currentIndex(), 0);
}

TEST_F(MissedCalls, EntriesGoAboveTheClearLineOldestFirst) {
    list->AddMissedCall("Ann Lee", "ann@example.org");
    EXPECT_EQ(Items(), QStringList({"*** 1 New Calls ***",
                                    "03/07-09:05     Ann Lee                     \tann@example.org",
                                    "*** Clear Calls List ***"}));
    list->AddMissedCall("Bob", "bob@example.org");
    ASSERT_EQ(list->count(), 4);
    EXPECT_EQ(list->itemText(0), "*** 2 New Calls ***");
    EXPECT_TRUE(list->itemText(2).contains("Bob"));
    EXPECT_EQ(list->itemText(3), "*** Clear Calls List ***");
    EXPECT_EQ(list->currentIndex(), 0);
}

TEST_F(MissedCalls, ClearLineEmptiesTheList) {
    list->AddMissedCall("Ann", "a@x");
    list->AddMissedCall("Bob", "b@x");
    // Two entries fill rows 1 and 2, so the clear line is row 3. It clears without a question,
    // which the empty history below confirms.
    list->OnSelChange(3);
    EXPECT_EQ(Items(), QStringList({"*** No New Callers ***"}));
    EXPECT_TRUE(prompter.History().empty());
}

TEST_F(MissedCalls, HeaderDoesNothing) {
    list->AddMissedCall("Ann", "a@x");
    list->OnSelChange(0);
    EXPECT_TRUE(prompter.History().empty());
    EXPECT_EQ(list->count(), 3);
}

TEST_F(MissedCalls, CallBackAsksAndPostsNameAndEmailOnYes) {
    struct Case {
        int answer;
        bool posted;
    };
    for (const Case& c : {Case{IDYES, true}, Case{IDNO, false}}) {
        SCOPED_TRACE(c.answer);
        owner.got.clear();
        prompter.Clear();
        // Attaching again starts the list afresh. Without that the second round would still hold
        // the entry of the first one, and the final count of 1 would fail.
        list->Attach(port.get(), kWmCallBack, &prompter);
        list->AddMissedCall("Ann Marie Lee", "ann@example.org");
        prompter.QueueAnswer(c.answer);
        list->OnSelChange(1);
        ASSERT_EQ(prompter.History().size(), 1u);
        EXPECT_EQ(prompter.History()[0].text,
                  "Do you wish to call Ann Marie Lee (ann@example.org)");
        EXPECT_EQ(prompter.History()[0].caption, "Halvern");
        EXPECT_EQ(prompter.History()[0].style, MB_YESNO | MB_ICONQUESTION);
        // The call-back is posted, not sent: it waits in the port, so the owner is checked after
        // this delivery.
        port->DeliverPosted();
        ASSERT_EQ(owner.got.size(), c.posted ? 1u : 0u);
        if (c.posted) {
            EXPECT_EQ(owner.got[0].id, kWmCallBack);
            // Name and e-mail travel in one block with a NUL between them: 13 + 1 + 15 = 29 bytes.
            // The length is given because a QByteArray made from the bare literal would stop at
            // the NUL.
            EXPECT_EQ(owner.got[0].data, QByteArray("Ann Marie Lee\0ann@example.org", 29));
        }
        EXPECT_EQ(list->EntryCount(), 1);  // the entry stays either way
    }
}

TEST_F(MissedCalls, KeepsAtMostTheNewestEntries) {
    // Five more callers than fit: Caller0 to Caller4 are dropped from the top, which leaves
    // Caller5 on row 1.
    for (int i = 0; i < CMissedCallList::kMaxEntries + 5; ++i)
        list->AddMissedCall(QString("Caller%1").arg(i), QString("c%1@x").arg(i));
    EXPECT_EQ(list->EntryCount(), CMissedCallList::kMaxEntries);
    EXPECT_EQ(list->itemText(0), QString("*** %1 New Calls ***").arg(CMissedCallList::kMaxEntries));
    EXPECT_TRUE(list->itemText(1).contains("Caller5"));
    EXPECT_EQ(list->itemText(list->count() - 1), "*** Clear Calls List ***");
}

TEST(MissedCallEntry, ParsesWhatItFormats) {
    const QDateTime when(QDate(2024, 12, 31), QTime(23, 59));
    // The third name has blanks at both ends, where the padding of the name column adds its own;
    // the parsed name must still equal the given one.
    for (const QString& name : {QString("A"), QString("Ann Lee"), QString("  blanks  ")}) {
        QString n, e;
        ASSERT_TRUE(
            CMissedCallList::ParseEntry(CMissedCallList::FormatEntry(when, name, "e@x"), &n, &e));
        EXPECT_EQ(n, name);
        EXPECT_EQ(e, "e@x");
    }
    // Too short to hold an entry. The out pointers are null here, so the refusal must come before
    // anything is written through them.
    EXPECT_FALSE(CMissedCallList::ParseEntry("short\tx", nullptr, nullptr));
}

}  // namespace
}  // namespace hvn
