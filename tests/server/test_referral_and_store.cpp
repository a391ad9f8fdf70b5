// The referral request check, the invitation it stores, and the store's schema handling.
#include "ServerTestSupport.h"
#include "server/ReferralRequest.h"
#include "server/SqliteDirectoryStore.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace hvn::server::test {
namespace {

// Rows of the invitation table, read with a connection of the test's own.
QList<QStringList> Invitations(const QString& db) {
    // Stays empty if the file cannot be opened or the query cannot be prepared, so a test that
    // expects rows should check the count before it uses an index.
    QList<QStringList> rows;
    sqlite3* h = nullptr;
    // Opened read-only beside the store's own connection, so it sees what the store has committed
    // and cannot change it.
    if (sqlite3_open_v2(QFile::encodeName(db).constData(), &h, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it has to be closed all
        // the same.
        sqlite3_close(h);
        return rows;
    }
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(h,
                       "SELECT friend_email, own_email, own_name, message, cookie, from_address "
                       "FROM invitation ORDER BY id",
                       -1, &s, nullptr);
    // If preparing failed the statement is null and the loop is skipped.
    while (s && sqlite3_step(s) == SQLITE_ROW) {
        QStringList row;
        // The index follows the column order of the SELECT. All columns are read as text, so the
        // address arrives as decimal digits.
        for (int c = 0; c < 6; ++c)
            row << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, c)));
        rows << row;
    }
    // The statement goes before the connection, because sqlite3_close refuses while a statement is
    // still open. Finalizing null does nothing.
    sqlite3_finalize(s);
    sqlite3_close(h);
    return rows;
}

class ReferralTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QString error;
        ASSERT_TRUE(store.Open(db(), &error)) << error.toStdString();
    }
    QString db() const { return dir.filePath(QStringLiteral("hvnd.db")); }
    // Declared before the store so that it is destroyed after it: the database is closed by the
    // time the directory is deleted.
    QTemporaryDir dir;
    SqliteDirectoryStore store;
};

TEST_F(ReferralTest, AWellFormedRequestIsStoredAndConfirmed) {
    // A session serves one request and holds the caller's address, which ends up in the stored row
    // as from_address.
    ReferralSession session(store, 0x7F000002);
    const QByteArray block =
        ReferralBlock("friend@example.com", "ann@example.com", "Ann", "Try it!\nAnn");
    // In pieces, as TCP may deliver it: nothing is answered before the last byte.
    EXPECT_TRUE(session.Feed(block.left(100)).reply.isEmpty());
    EXPECT_TRUE(session.Feed(block.mid(100, 900)).reply.isEmpty());
    // The block has 1024 bytes: 100 and 900 were fed above, and these last 24 complete it.
    const auto step = session.Feed(block.mid(1000));
    EXPECT_EQ(step.reply, QByteArray("\x02\x00\x53\x52", 4));
    EXPECT_TRUE(step.close);
    // The telephone's test: the first four bytes, least significant first, share a bit with
    // 0x52530002.
    const auto b = reinterpret_cast<const unsigned char*>(step.reply.constData());
    // The bytes 02 00 53 52 make 0x52530002, the mask itself, so the result is not zero. A refusal
    // is four zero bytes and shares no bit with it. The cast keeps the shift by 24 unsigned.
    EXPECT_NE((b[0] | b[1] << 8 | b[2] << 16 | static_cast<quint32>(b[3]) << 24) & 0x52530002u, 0u);
    const auto rows = Invitations(db());
    ASSERT_EQ(rows.size(), 1);
    // The forty letters are the cookie that ReferralBlock puts in when none is given. The address
    // 0x7F000002 is stored as the number 2130706434.
    EXPECT_EQ(rows[0], (QStringList{"friend@example.com", "ann@example.com", "Ann", "Try it!\nAnn",
                                    QString(40, QLatin1Char('a')), QString::number(0x7F000002)}));
}

TEST_F(ReferralTest, MalformedRequestsAreRefusedAndStoreNothing) {
    const QByteArray good = ReferralBlock("friend@example.com", "ann@example.com", "Ann", "Hi");
    // Overwrites bytes in place and keeps the length at 1024, so such a block is refused for its
    // content and not for its size.
    auto with = [&](int offset, const QByteArray& bytes) {
        QByteArray b = good;
        b.replace(offset, bytes.size(), bytes);
        return b;
    };
    // The offsets follow the block: markers at 0 and 4, fillers at 8 and 56 around the cookie at
    // 16, then the texts at 64, 128, 192 and 256. The "unterminated" cases fill a field to its
    // last byte, 64 or 768, and leave no room for the closing zero.
    struct Case {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"oversized", good + 'x'},
        {"twice the size", good + good},
        {"first marker", with(0, QByteArray("\x52\x53\x00\x02", 4))},
        {"second marker", with(4, QByteArray(4, '\0'))},
        {"Filler01", with(8, "Filler00")},
        {"Filler02", with(56, "Filler0x")},
        {"cookie with bytes after its end", with(16, QByteArray("abc\0def", 7))},
        {"friend e-mail unterminated", with(64, QByteArray(64, 'f'))},
        {"own e-mail unterminated", with(128, QByteArray(64, 'o'))},
        {"name unterminated", with(192, QByteArray(64, 'n'))},
        {"message unterminated", with(256, QByteArray(768, 'm'))},
        {"empty friend e-mail", with(64, QByteArray(1, '\0'))},
        {"control bytes in the friend e-mail", with(64, QByteArray("a\x01@b", 5))},
        {"zeros", QByteArray(1024, '\0')},
        {"junk", QByteArray(1024, '\xff')},
    };
    // Each case needs a session of its own, since one that has answered is finished.
    for (const Case& c : cases) {
        ReferralSession session(store, 0x7F000002);
        const auto step = session.Feed(c.bytes);
        EXPECT_EQ(step.reply, QByteArray(4, '\0')) << c.what;
        EXPECT_TRUE(step.close) << c.what;
        EXPECT_TRUE(session.Finished()) << c.what;
        // Once answered, the session takes nothing more.
        EXPECT_TRUE(session.Feed(good).reply.isEmpty()) << c.what;
    }
    // Checked once after the loop: a row left by any of the cases would show here.
    EXPECT_TRUE(Invitations(db()).isEmpty());
    // Short requests wait for more.
    for (int n : {0, 1, 8, 1023}) {
        // Even 1023 bytes, one short of a block, bring neither an answer nor a refusal.
        ReferralSession session(store, 0x7F000002);
        EXPECT_TRUE(session.Feed(good.left(n)).reply.isEmpty()) << n;
        EXPECT_FALSE(session.Finished()) << n;
    }
}

TEST_F(ReferralTest, FieldsAtTheirLimitsAndOddTextsAreKeptAsSent) {
    // The longest texts that fit: a field of 64 bytes holds 63 and the closing zero, the message
    // field of 768 holds 767.
    const QByteArray e63(63, 'e');
    const QByteArray msg767(767, 'm');
    const QByteArray sql = "x'); DELETE FROM invitation; --";
    ReferralSession session(store, 0x7F000003);
    // Neither address has an @ sign, so the check does not insist on one. The cookie is shorter
    // than its 40 bytes and must come back without padding.
    const auto step = session.Feed(ReferralBlock(e63, sql, "\xc3\x85sa", msg767, "12345"));
    EXPECT_EQ(step.reply, ReferralConfirmation());
    const auto rows = Invitations(db());
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0][0], QString::fromLatin1(e63));
    EXPECT_EQ(rows[0][1], QString::fromLatin1(sql));
    EXPECT_EQ(rows[0][2], QString::fromUtf8("\xc3\x85sa"));
    EXPECT_EQ(rows[0][3], QString::fromLatin1(msg767));
    EXPECT_EQ(rows[0][4], QStringLiteral("12345"));
}

// Names and messages that are not UTF-8 are read as Latin-1 whole, also when the bad byte is
// the last one; a friend's e-mail that is not UTF-8 is refused.
TEST_F(ReferralTest, TextThatIsNotUtf8IsLatin1ToTheLastByte) {
    ReferralSession a(store, 0x7F000003);
    EXPECT_EQ(a.Feed(ReferralBlock("f@example.org", "o@example.com", "Ren\xE9", "caf\xE9")).reply,
              ReferralConfirmation());
    const auto rows = Invitations(db());
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0][2], QString::fromUtf8("Ren\xc3\xa9"));
    EXPECT_EQ(rows[0][3], QString::fromUtf8("caf\xc3\xa9"));
    ReferralSession b(store, 0x7F000003);
    EXPECT_EQ(b.Feed(ReferralBlock("f@example.org\xE9", "o@example.com", "R", "m")).reply,
              QByteArray(4, '\0'));
}

TEST_F(ReferralTest, AStoreThatCannotWriteRefuses) {
    // The session is given a store that is already closed, so the invitation cannot be kept; the
    // sender must then get the refusal and not a confirmation.
    store.Close();
    ReferralSession session(store, 0x7F000002);
    EXPECT_EQ(session.Feed(ReferralBlock("f@example.com", "a@example.com", "A", "")).reply,
              ReferralRefusal());
}

TEST(SqliteDirectoryStoreTest, SchemaIsVersionedAndForeignFilesAreRefused) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("hvnd.db"));
    QString error;
    {
        SqliteDirectoryStore s;
        ASSERT_TRUE(s.Open(path, &error)) << error.toStdString();
        Account a{QStringLiteral("ann@example.com"),
                  QStringLiteral("Ann"),
                  "$argon2id$x",
                  true,
                  QStringLiteral("Hi"),
                  QStringLiteral("c"),
                  1,
                  2};
        EXPECT_EQ(s.CreateAccount(a), StoreStatus::Ok);
        EXPECT_EQ(s.CreateAccount(a), StoreStatus::Conflict);
        Account b = a;
        b.email = QStringLiteral("bob@example.com");
        EXPECT_EQ(s.CreateAccount(b), StoreStatus::Ok);
        b.email = a.email;
        // Bob's row would move to ann's address, which is taken.
        EXPECT_EQ(s.UpdateAccount(QStringLiteral("bob@example.com"), b), StoreStatus::Conflict);
        b.email = QStringLiteral("new@example.com");
        EXPECT_EQ(s.UpdateAccount(QStringLiteral("zed@example.com"), b), StoreStatus::NotFound);
    }
    {
        // Reopened: the data is there, the schema is not created twice.
        SqliteDirectoryStore s;
        ASSERT_TRUE(s.Open(path, &error)) << error.toStdString();
        Account a;
        ASSERT_EQ(s.FindAccount(QStringLiteral("ann@example.com"), &a), StoreStatus::Ok);
        EXPECT_EQ(a.publicText, QStringLiteral("Hi"));
        EXPECT_TRUE(a.listPublic);
    }
    // A newer schema and a file of another program are left alone.
    sqlite3* h = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &h);
    // Any version above the program's own will do; the store must refuse it and not try to work
    // with it.
    sqlite3_exec(h, "INSERT INTO schema_version VALUES (99)", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    {
        SqliteDirectoryStore s;
        EXPECT_FALSE(s.Open(path, &error));
        EXPECT_TRUE(error.contains(QStringLiteral("newer"))) << error.toStdString();
        // After the refused Open the store holds no database, so even an account that is in the
        // file gives Unreachable.
        EXPECT_EQ(s.FindAccount(QStringLiteral("ann@example.com"), nullptr),
                  StoreStatus::Unreachable);
    }
    const QString other = dir.filePath(QStringLiteral("other.db"));
    sqlite3_open(QFile::encodeName(other).constData(), &h);
    // A valid SQLite file, but with a table and no schema version, which marks it as not the
    // store's own.
    sqlite3_exec(h, "CREATE TABLE t (x)", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    // The same object is used for both refused files, so a failed Open must leave it fit for
    // another try.
    SqliteDirectoryStore s;
    EXPECT_FALSE(s.Open(other, &error));
    const QString junk = dir.filePath(QStringLiteral("junk.db"));
    QFile f(junk);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Not an SQLite file at all. The unchanged size checked below shows that the store did not
    // start a new database over it.
    f.write(QByteArray(8192, '\x55'));
    f.close();
    EXPECT_FALSE(s.Open(junk, &error));
    EXPECT_EQ(QFile(junk).size(), 8192);
}

TEST(SqliteDirectoryStoreTest, PresenceLeasesRunOutAndNodesClearTheirOwnRows) {
    QTemporaryDir dir;
    SqliteDirectoryStore s;
    QString error;
    ASSERT_TRUE(s.Open(dir.filePath(QStringLiteral("hvnd.db")), &error));
    // The leases end at 1000 and 5000. Such small numbers work because the store compares with the
    // time passed in and not with a clock, so the test needs no waiting.
    ASSERT_EQ(s.UpsertPresence(
                  {{QStringLiteral("a@x"), QStringLiteral("A"), 1, 2, QStringLiteral("n1"), 1000},
                   {QStringLiteral("b@x"), QStringLiteral("B"), 3, 4, QStringLiteral("n2"), 5000}}),
              StoreStatus::Ok);
    PresenceRecord r;
    EXPECT_EQ(s.FindPresence(QStringLiteral("a@x"), 999, &r), StoreStatus::Ok);
    EXPECT_EQ(s.FindPresence(QStringLiteral("a@x"), 1001, &r), StoreStatus::NotFound);
    // Only the holding node renews its row.
    EXPECT_EQ(s.RenewLeases(QStringLiteral("n2"), {QStringLiteral("a@x")}, 9000), StoreStatus::Ok);
    EXPECT_EQ(s.FindPresence(QStringLiteral("a@x"), 1001, &r), StoreStatus::NotFound);
    EXPECT_EQ(s.RenewLeases(QStringLiteral("n1"), {QStringLiteral("a@x")}, 9000), StoreStatus::Ok);
    EXPECT_EQ(s.FindPresence(QStringLiteral("a@x"), 1001, &r), StoreStatus::Ok);
    QStringList gone;
    // At 6000 the lease of b, 5000, is over, while a was renewed to 9000 and stays.
    EXPECT_EQ(s.RemoveExpiredPresence(6000, &gone), StoreStatus::Ok);
    EXPECT_EQ(gone, QStringList{QStringLiteral("b@x")});
    EXPECT_EQ(s.RemoveNodePresence(QStringLiteral("n1")), StoreStatus::Ok);
    // Asked with time 0, at which any of these leases would still run, so NotFound means that the
    // row is gone and has not merely lapsed.
    EXPECT_EQ(s.FindPresence(QStringLiteral("a@x"), 0, &r), StoreStatus::NotFound);
}

}  // namespace
}  // namespace hvn::server::test
