// The call key in the presence rows of hvnd's PostgreSQL store, between store instances (nodes)
// on one real server: every way a node's copy of the rows gets a key (the copy read at start,
// the change notices), a key changed in place, what an older node's write and a key of the
// wrong length leave, and that a key-only change tells no watcher.
#include "server/PgDirectoryStore.h"
#include "tests/server/PgTestSupport.h"
#include "tests/support/PgCluster.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <memory>

namespace hvn {
namespace {

using server::PgDirectoryStore;
using server::PresenceChange;
using server::PresenceRecord;
using server::StoreStatus;
using test::Spin;

qint64 Now() {
    return QDateTime::currentMSecsSinceEpoch();
}

class PgCallKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        test::PgTestApp();
        ASSERT_FALSE(pg.Start().isEmpty()) << pg.Error().toStdString();
    }
    std::unique_ptr<PgDirectoryStore> Open(const QString& node) {
        auto s = std::make_unique<PgDirectoryStore>();
        QString why;
        EXPECT_TRUE(s->Open(pg.Url(), node, &why)) << why.toStdString();
        return s;
    }
    static PresenceRecord Bob(const QByteArray& key, std::uint16_t port = 40000) {
        return PresenceRecord{
            QStringLiteral("bob@example.org"), QStringLiteral("Bob"), 0x7F000003, port,
            QStringLiteral("node-a"),          Now() + 60000,         key};
    }
    static QByteArray KeyIn(PgDirectoryStore& s) {
        PresenceRecord r;
        if (s.FindPresenceNow(QStringLiteral("bob@example.org"), Now(), &r) != StoreStatus::Ok)
            return "(none)";
        return r.callKey;
    }

    test::PgCluster pg;
};

TEST_F(PgCallKeys, EveryNodesCopyHasTheKeyTheRowHolds) {
    const QByteArray k1(32, '\x11'), k2(32, '\x22');
    auto a = Open(QStringLiteral("node-a"));
    auto c = Open(QStringLiteral("node-c"));  // running before the row is written
    int heard = 0;
    c->SetPresenceListener([&](const PresenceChange&) { ++heard; });
    ASSERT_EQ(a->UpsertPresence({Bob(k1)}), StoreStatus::Ok);
    // By the notice, and in the copy a node reads at start.
    EXPECT_TRUE(Spin([&] { return KeyIn(*c) == k1; }, 5000)) << KeyIn(*c).toHex().constData();
    EXPECT_EQ(heard, 1);
    auto b = Open(QStringLiteral("node-b"));
    EXPECT_EQ(KeyIn(*b), k1);

    // Bob registers again where he was with another key: the copies follow, no watcher is told
    // (nothing they see changed).
    ASSERT_EQ(a->UpsertPresence({Bob(k2)}), StoreStatus::Ok);
    EXPECT_TRUE(Spin([&] { return KeyIn(*c) == k2 && KeyIn(*b) == k2; }, 5000));
    EXPECT_EQ(heard, 1);
    // From another port with no key (the old login): the key goes, the move is told.
    ASSERT_EQ(a->UpsertPresence({Bob({}, 40001)}), StoreStatus::Ok);
    EXPECT_TRUE(Spin([&] { return KeyIn(*c).isEmpty() && heard == 2; }, 5000));
    ASSERT_EQ(a->UpsertPresence({Bob(k1)}), StoreStatus::Ok);
    EXPECT_TRUE(Spin([&] { return KeyIn(*c) == k1; }, 5000));

    // A key of the wrong length in the database is no key, in the notice and at start.
    pg.Sql(QStringLiteral("UPDATE presence SET call_key = decode(repeat('ab', 16), 'hex')"));
    EXPECT_TRUE(Spin([&] { return KeyIn(*c).isEmpty(); }, 5000));
    EXPECT_TRUE(KeyIn(*Open(QStringLiteral("node-d"))).isEmpty());

    // A node that writes keys keeps a row's key on a renewal; an older node (one that does not
    // say it writes keys) that moves the row to itself takes the key away.
    ASSERT_EQ(a->UpsertPresence({Bob(k1)}), StoreStatus::Ok);
    EXPECT_TRUE(Spin([&] { return KeyIn(*c) == k1; }, 5000));
    ASSERT_EQ(a->RenewLeases(QStringLiteral("node-a"), {QStringLiteral("bob@example.org")},
                             Now() + 90000),
              StoreStatus::Ok);
    pg.Sql(
        QStringLiteral("UPDATE presence SET lease_until = lease_until + 1000"));  // older renewal
    EXPECT_EQ(pg.Sql(QStringLiteral("SELECT length(call_key) FROM presence")),
              QStringLiteral("32"));
    pg.Sql(QStringLiteral("UPDATE presence SET node = 'older:7770'"));
    EXPECT_EQ(pg.Sql(QStringLiteral("SELECT call_key IS NULL FROM presence")), QStringLiteral("t"));
    EXPECT_TRUE(Spin([&] { return KeyIn(*c).isEmpty(); }, 5000));
}

}  // namespace
}  // namespace hvn
