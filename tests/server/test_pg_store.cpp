// The PostgreSQL store of hvnd against a real server: the store contract shared with the
// embedded store (run on both), presence between two nodes, leases, schema versions, a server
// lost and back.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

#include "server/PgDirectoryStore.h"
#include "server/SqliteDirectoryStore.h"
#include "tests/server/PgTestSupport.h"
#include "tests/support/PgCluster.h"

using namespace hvn::server;
using hvn::test::PgCluster;
using hvn::test::Spin;

namespace {

// The condition never comes true, so Spin can end only by its limit of ms. It serves where a test
// has nothing to wait for: to show that no further notice arrives, or to let a lease run out.
void Pause(int ms) {
    Spin([] { return false; }, ms);
}

// Lease ends and the times passed to the store's look-ups both come from this clock, in
// milliseconds since the epoch, so the two can be compared directly.
qint64 Now() {
    return QDateTime::currentMSecsSinceEpoch();
}

// The self-description holds a single quote, a semicolon and double quotes, so every account made
// here also tries the store's quoting. The times are fixed so that a test can compare them exactly
// after a round trip.
Account MakeAccount(const QString& email, const QString& name = QStringLiteral("Ann")) {
    Account a;
    a.email = email;
    a.name = name;
    a.passwordHash = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA";
    a.publicText = QStringLiteral("it's me; \"hi\"");
    a.cookie = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
    a.createdMs = a.updatedMs = 1700000000000;
    return a;
}

// The lease counts from this call and not from the moment the row is written, so a short lease is
// already running while the store works. The address is a host-order number: 0x7F000002 is
// 127.0.0.2.
PresenceRecord Online(const QString& email, const QString& node, qint64 leaseMs = 60000,
                      std::uint32_t address = 0x7F000002, std::uint16_t port = 40000) {
    PresenceRecord p;
    p.email = email;
    p.name = QStringLiteral("N ") + email;
    p.address = address;
    p.port = port;
    p.node = node;
    p.leaseUntilMs = Now() + leaseMs;
    return p;
}

// One PostgreSQL server for the whole program (each test empties the database first), stopped
// when the program ends.
PgCluster* cluster = nullptr;
// Starts the server on first use, so a run with only embedded-store tests never starts one. Later
// calls return the same object even if Start failed, which is why the fixtures check that Url() is
// not empty before they go on.
PgCluster& Cluster() {
    if (!cluster) {
        cluster = new PgCluster;
        cluster->Start();
    }
    return *cluster;
}
// If no test asked for the cluster the pointer is still null, and deleting null does nothing.
struct StopAtExit {
    ~StopAtExit() { delete cluster; }
};

// Dropping the schema with CASCADE takes the tables, the rows and the version record with it, so
// the next Open finds a database never used before. Call it while no store is open, since an open
// one would lose its tables. The GRANT gives back the rights that went with the old schema.
void EmptyDatabase() {
    Cluster().Sql(QStringLiteral(
        "DROP SCHEMA public CASCADE; CREATE SCHEMA public; GRANT ALL ON SCHEMA public TO public"));
}

// Returns null when Open fails and then puts the reason in error, if the caller gave one; on
// success error is left as it was. The node name is the one the store goes by among the others, so
// two stores opened together need different names.
std::unique_ptr<PgDirectoryStore> OpenPg(const QString& node, QString* error = nullptr) {
    auto store = std::make_unique<PgDirectoryStore>();
    QString why;
    if (!store->Open(Cluster().Url(), node, &why)) {
        if (error) *error = why;
        return nullptr;
    }
    return store;
}

// ---- The contract of the store interface, on both stores. ----

enum class Kind { Sqlite, Postgres };

// Each test runs once per Kind and reaches the store only through IDirectoryStore, so whatever it
// asserts has to hold for both implementations. A check that fits just one of them must look at
// GetParam() first.
class StoreContract : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        hvn::test::PgTestApp();
        if (GetParam() == Kind::Sqlite) {
            auto s = std::make_unique<SqliteDirectoryStore>();
            QString error;
            // The file lies in a directory made for this test alone, so it starts empty without
            // any counterpart to EmptyDatabase().
            ASSERT_TRUE(s->Open(dir_.filePath(QStringLiteral("hvnd.db")), &error))
                << error.toStdString();
            store_ = std::move(s);
        } else {
            ASSERT_FALSE(Cluster().Url().isEmpty()) << Cluster().Error().toStdString();
            // Must come before OpenPg: opening creates the tables, and emptying afterwards would
            // take them away from under the store.
            EmptyDatabase();
            store_ = OpenPg(QStringLiteral("node-a"));
            ASSERT_TRUE(store_);
        }
    }
    // Declared before store_ because members are destroyed in reverse order: the store closes its
    // file first, and then the directory is removed.
    QTemporaryDir dir_;
    std::unique_ptr<IDirectoryStore> store_;
};

TEST_P(StoreContract, AccountsWithHostileAddressesStayApart) {
    const QStringList emails = {
        QStringLiteral("o'brien@example.com"),
        QStringLiteral("x'); DELETE FROM account; --@example.com"),
        QStringLiteral("\"quoted\"@example.com"),
        QStringLiteral("a@b%' OR '1'='1"),
        QStringLiteral("zoë@例え.jp"),
    };
    // All accounts are written before the first is read, so an address that broke out of its SQL
    // statement and harmed other rows would show in the loop below.
    for (const QString& e : emails)
        ASSERT_EQ(store_->CreateAccount(MakeAccount(e)), StoreStatus::Ok);
    for (const QString& e : emails) {
        Account got;
        ASSERT_EQ(store_->FindAccount(e, &got), StoreStatus::Ok) << e.toStdString();
        EXPECT_EQ(got.email, e);
        EXPECT_EQ(got.publicText, MakeAccount(e).publicText);
        EXPECT_EQ(got.passwordHash, MakeAccount(e).passwordHash);
        EXPECT_EQ(got.createdMs, 1700000000000);
    }
    // Empty texts (no self-description, no cookie) are kept as empty texts.
    Account plain = MakeAccount(QStringLiteral("plain@example.com"));
    // QString() is null as well as empty, and a null string can easily end up as SQL NULL. The
    // store must accept it and give back something empty.
    plain.publicText = QString();
    plain.cookie = QString();
    ASSERT_EQ(store_->CreateAccount(plain), StoreStatus::Ok);
    Account gotPlain;
    ASSERT_EQ(store_->FindAccount(plain.email, &gotPlain), StoreStatus::Ok);
    EXPECT_TRUE(gotPlain.publicText.isEmpty());
    // The address stays the same here, so the update meets its own row under that address and must
    // not take it for a conflict. A null name has to pass as well.
    plain.name = QString();
    EXPECT_EQ(store_->UpdateAccount(plain.email, plain), StoreStatus::Ok);
    // A null output pointer asks for the status alone. The text "a@b" is only the beginning of a
    // stored address, so a match on part of the address would show here.
    EXPECT_EQ(store_->FindAccount(QStringLiteral("a@b"), nullptr), StoreStatus::NotFound);
    // Addresses are compared with regard to case: the stored one is o'brien in small letters.
    EXPECT_EQ(store_->FindAccount(QStringLiteral("O'BRIEN@example.com"), nullptr),
              StoreStatus::NotFound);
    // The same address again is a conflict and leaves the first account as it was.
    EXPECT_EQ(store_->CreateAccount(MakeAccount(emails[0], QStringLiteral("Mallory"))),
              StoreStatus::Conflict);
    // The two attempts differ in name, Ann against Mallory, so the name tells whether the refused
    // one overwrote anything.
    Account first;
    ASSERT_EQ(store_->FindAccount(emails[0], &first), StoreStatus::Ok);
    EXPECT_EQ(first.name, QStringLiteral("Ann"));
}

TEST_P(StoreContract, ChangeOfAddressToATakenOneChangesNothing) {
    ASSERT_EQ(store_->CreateAccount(MakeAccount(QStringLiteral("ann@x"))), StoreStatus::Ok);
    ASSERT_EQ(store_->CreateAccount(MakeAccount(QStringLiteral("bob@x"), QStringLiteral("Bob"))),
              StoreStatus::Ok);
    Account moved = MakeAccount(QStringLiteral("bob@x"), QStringLiteral("Ann Two"));
    // The first argument names the row to change and the record carries its new address. The
    // record also has a new name, so the checks below show that a refused update is refused whole:
    // ann@x does not become "Ann Two" while keeping its address.
    EXPECT_EQ(store_->UpdateAccount(QStringLiteral("ann@x"), moved), StoreStatus::Conflict);
    Account ann, bob;
    ASSERT_EQ(store_->FindAccount(QStringLiteral("ann@x"), &ann), StoreStatus::Ok);
    ASSERT_EQ(store_->FindAccount(QStringLiteral("bob@x"), &bob), StoreStatus::Ok);
    EXPECT_EQ(ann.name, QStringLiteral("Ann"));
    EXPECT_EQ(bob.name, QStringLiteral("Bob"));

    // The same change to a free address goes through, and the row moves: the old address finds
    // nothing afterwards. The quote tries the new address as SQL text too.
    moved.email = QStringLiteral("ann'new@x");
    EXPECT_EQ(store_->UpdateAccount(QStringLiteral("ann@x"), moved), StoreStatus::Ok);
    EXPECT_EQ(store_->FindAccount(QStringLiteral("ann@x"), nullptr), StoreStatus::NotFound);
    ASSERT_EQ(store_->FindAccount(QStringLiteral("ann'new@x"), &ann), StoreStatus::Ok);
    EXPECT_EQ(ann.name, QStringLiteral("Ann Two"));
    moved.email = QStringLiteral("fresh@x");
    // An update must not turn into an insert: with no row for nobody@x, fresh@x must not come into
    // being.
    EXPECT_EQ(store_->UpdateAccount(QStringLiteral("nobody@x"), moved), StoreStatus::NotFound);
    EXPECT_EQ(store_->FindAccount(QStringLiteral("fresh@x"), nullptr), StoreStatus::NotFound);
}

TEST_P(StoreContract, PresenceRowsLapseWithTheirLease) {
    const QString a = QStringLiteral("node-a"), b = QStringLiteral("node-b");
    // Two rows of node-a with 200 ms to live and one of node-b with a minute. The short ones are
    // told apart below by renewing just one of them.
    ASSERT_EQ(store_->UpsertPresence({Online(QStringLiteral("ann@x"), a, 200),
                                      Online(QStringLiteral("bob@x"), a, 200),
                                      Online(QStringLiteral("cy'@x"), b, 60000)}),
              StoreStatus::Ok);
    PresenceRecord got;
    ASSERT_EQ(store_->FindPresence(QStringLiteral("cy'@x"), Now(), &got), StoreStatus::Ok);
    EXPECT_EQ(got.address, 0x7F000002u);
    EXPECT_EQ(got.port, 40000);
    EXPECT_EQ(got.node, b);
    // Now() is read again after the row was built, so the two values differ by the time passed in
    // between; 2000 ms allows for a slow machine.
    EXPECT_NEAR(static_cast<double>(got.leaseUntilMs), static_cast<double>(Now() + 60000), 2000);
    // Renewed: ann stays; bob is not renewed; a renewal by another node touches nothing.
    ASSERT_EQ(store_->RenewLeases(a, {QStringLiteral("ann@x")}, Now() + 60000), StoreStatus::Ok);
    // Bob's row belongs to node-a, so node-b's call matches nothing and still returns Ok. That Ok
    // says the statement ran, not that a lease was extended.
    ASSERT_EQ(store_->RenewLeases(b, {QStringLiteral("bob@x")}, Now() + 60000), StoreStatus::Ok);
    // 400 ms is well past the 200 ms lease of bob, while ann now has a minute.
    QThread::msleep(400);
    // Nobody has removed the row yet; the look-up hides it because its lease ended before the time
    // given. Only the sweep below deletes it and reports the address.
    EXPECT_EQ(store_->FindPresence(QStringLiteral("bob@x"), Now(), nullptr), StoreStatus::NotFound);
    QStringList gone;
    ASSERT_EQ(store_->RemoveExpiredPresence(Now(), &gone), StoreStatus::Ok);
    EXPECT_EQ(gone, QStringList{QStringLiteral("bob@x")});
    EXPECT_EQ(store_->FindPresence(QStringLiteral("ann@x"), Now(), nullptr), StoreStatus::Ok);
    // Removal by a node that does not hold the row leaves it.
    ASSERT_EQ(store_->RemovePresence(b, {QStringLiteral("ann@x")}), StoreStatus::Ok);
    EXPECT_EQ(store_->FindPresence(QStringLiteral("ann@x"), Now(), nullptr), StoreStatus::Ok);
    // Clears all rows of one node at once without naming addresses; cy'@x stays because node-b
    // holds it.
    ASSERT_EQ(store_->RemoveNodePresence(a), StoreStatus::Ok);
    EXPECT_EQ(store_->FindPresence(QStringLiteral("ann@x"), Now(), nullptr), StoreStatus::NotFound);
    EXPECT_EQ(store_->FindPresence(QStringLiteral("cy'@x"), Now(), nullptr), StoreStatus::Ok);
}

TEST_P(StoreContract, InvitationsAreKept) {
    Invitation inv;
    inv.friendEmail = QStringLiteral("friend'); DROP TABLE invitation; --@x");
    inv.ownEmail = QStringLiteral("ann@x");
    inv.ownName = QStringLiteral("Ann");
    inv.message = QStringLiteral("come \"along\"");
    // The length is given because the first byte is zero and a plain C string would end there. The
    // literal is split because the hex escape would otherwise run on into "abc", whose letters are
    // hex digits too.
    inv.cookie = QByteArray(
        "\x00\x01\xff"
        "abc",
        6);
    inv.fromAddress = 0x7F000002;
    inv.createdMs = Now();
    EXPECT_EQ(store_->AddInvitation(inv), StoreStatus::Ok);
    // The same invitation again is no conflict: each call adds a row, hence the count of 2 below.
    EXPECT_EQ(store_->AddInvitation(inv), StoreStatus::Ok);
    if (GetParam() == Kind::Postgres) {
        // Both rows are alike, so min() simply gives the one value. The six cookie bytes read back
        // as 00 01 ff 61 62 63, which shows that the zero byte did not cut the cookie short.
        EXPECT_EQ(
            Cluster().Sql(QStringLiteral(
                "SELECT count(*), min(encode(cookie, 'hex')), min(friend_email) FROM invitation")),
            QStringLiteral("2|0001ff616263|") + inv.friendEmail);
    }
}

INSTANTIATE_TEST_SUITE_P(BothStores, StoreContract, ::testing::Values(Kind::Sqlite, Kind::Postgres),
                         [](const auto& info) {
                             return info.param == Kind::Sqlite ? "Sqlite" : "Postgres";
                         });

// ---- What only the shared store does. ----

class PgStore : public ::testing::Test {
  protected:
    void SetUp() override {
        hvn::test::PgTestApp();
        ASSERT_FALSE(Cluster().Url().isEmpty()) << Cluster().Error().toStdString();
        EmptyDatabase();
    }
};

// Collects notices in the order they arrive, so tests can address them by index. The listener
// keeps a pointer to this object, so it must stay where it is once attached.
struct Heard {
    QList<PresenceChange> changes;
    void Attach(IDirectoryStore& s) {
        s.SetPresenceListener([this](const PresenceChange& c) { changes << c; });
    }
};

TEST_F(PgStore, EachNodeHearsThePresenceChangesOfTheOthers) {
    auto a = OpenPg(QStringLiteral("node-a")), b = OpenPg(QStringLiteral("node-b"));
    ASSERT_TRUE(a && b);
    Heard heardA, heardB;
    heardA.Attach(*a);
    heardB.Attach(*b);

    // Address and port differ from the defaults of Online(), so the checks below cannot pass on
    // default values.
    ASSERT_EQ(a->UpsertPresence({Online(QStringLiteral("ann'@x"), QStringLiteral("node-a"), 60000,
                                        0x7F00000B, 41000)}),
              StoreStatus::Ok);
    ASSERT_TRUE(Spin([&] { return heardB.changes.size() == 1; }, 5000));
    EXPECT_TRUE(heardB.changes[0].online);
    EXPECT_EQ(heardB.changes[0].email, QStringLiteral("ann'@x"));
    EXPECT_EQ(heardB.changes[0].record.address, 0x7F00000Bu);
    EXPECT_EQ(heardB.changes[0].record.port, 41000);
    EXPECT_EQ(heardB.changes[0].record.node, QStringLiteral("node-a"));
    EXPECT_EQ(heardB.changes[0].record.name, QStringLiteral("N ann'@x"));

    // B finds the row without asking the database (its copy was changed by the notice).
    PresenceRecord seen;
    ASSERT_EQ(b->FindPresence(QStringLiteral("ann'@x"), Now(), &seen), StoreStatus::Ok);
    EXPECT_EQ(seen.address, 0x7F00000Bu);
    EXPECT_EQ(seen.node, QStringLiteral("node-a"));

    // A renewal is silent; the same row again at the same address too.
    ASSERT_EQ(a->RenewLeases(QStringLiteral("node-a"), {QStringLiteral("ann'@x")}, Now() + 90000),
              StoreStatus::Ok);
    // A notice that should not come cannot be waited for, so the test gives it time to arrive and
    // then checks that the count is still 1.
    Pause(300);
    EXPECT_EQ(heardB.changes.size(), 1);

    // The telephone moves to node B (its node stopped answering): A hears it.
    ASSERT_EQ(b->UpsertPresence({Online(QStringLiteral("ann'@x"), QStringLiteral("node-b"), 60000,
                                        0x7F00000B, 41001)}),
              StoreStatus::Ok);
    ASSERT_TRUE(Spin([&] { return heardA.changes.size() == 1; }, 5000));
    EXPECT_TRUE(heardA.changes[0].online);
    EXPECT_EQ(heardA.changes[0].record.node, QStringLiteral("node-b"));

    // This removal works because node-b holds the row since the takeover; the former holder's name
    // would match nothing.
    ASSERT_EQ(b->RemovePresence(QStringLiteral("node-b"), {QStringLiteral("ann'@x")}),
              StoreStatus::Ok);
    ASSERT_TRUE(Spin([&] { return heardA.changes.size() == 2; }, 5000));
    EXPECT_FALSE(heardA.changes[1].online);
    EXPECT_EQ(heardA.changes[1].email, QStringLiteral("ann'@x"));
    // A node never hears its own changes.
    Pause(200);
    // Still only the first notice, although B has since written and removed the row itself.
    EXPECT_EQ(heardB.changes.size(), 1);
}

TEST_F(PgStore, ARenewalOnAnotherNodeKeepsTheRowFound) {
    auto a = OpenPg(QStringLiteral("node-a")), b = OpenPg(QStringLiteral("node-b"));
    ASSERT_TRUE(a && b);
    int heard = 0;
    b->SetPresenceListener([&](const PresenceChange&) { ++heard; });
    ASSERT_EQ(a->UpsertPresence({Online(QStringLiteral("ann@x"), QStringLiteral("node-a"), 300),
                                 Online(QStringLiteral("bob@x"), QStringLiteral("node-a"), 300)}),
              StoreStatus::Ok);
    // B must have both rows in its copy before the renewal. As renewals send no notice, the copy
    // then keeps the old lease ends, which is the state this test needs.
    ASSERT_TRUE(Spin([&] { return heard == 2; }, 5000));
    ASSERT_EQ(a->RenewLeases(QStringLiteral("node-a"), {QStringLiteral("ann@x")}, Now() + 60000),
              StoreStatus::Ok);
    // Longer than the 300 ms leases, so both rows have run out by B's copy.
    Pause(400);
    // B's copy says both ran out; the database says Ann was renewed.
    PresenceRecord got;
    EXPECT_EQ(b->FindPresence(QStringLiteral("ann@x"), Now(), &got), StoreStatus::Ok);
    // The renewed lease had 60000 ms and about 400 have passed, so more than 50000 must be left.
    // The old lease from B's copy could not give that.
    EXPECT_GT(got.leaseUntilMs, Now() + 50000);
    EXPECT_EQ(b->FindPresence(QStringLiteral("bob@x"), Now(), nullptr), StoreStatus::NotFound);
    // A node started later loads the rows there are.
    auto c = OpenPg(QStringLiteral("node-c"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->FindPresence(QStringLiteral("ann@x"), Now(), nullptr), StoreStatus::Ok);
}

TEST_F(PgStore, RowsOfADeadNodeLapseAndTheSweeperTellsTheOthers) {
    auto a = OpenPg(QStringLiteral("node-a")), b = OpenPg(QStringLiteral("node-b")),
         c = OpenPg(QStringLiteral("node-c"));
    ASSERT_TRUE(a && b && c);
    Heard heardA, heardC;
    heardA.Attach(*a);
    heardC.Attach(*c);
    ASSERT_EQ(b->UpsertPresence({Online(QStringLiteral("bob@x"), QStringLiteral("node-b"), 300)}),
              StoreStatus::Ok);
    // The row stays in the database: closing a store does not remove its node's presence, and only
    // the sweep below does.
    b.reset();  // the node dies without a word
    // Both listeners must have the first notice before the sweep, or the counts checked afterwards
    // would not tell which change arrived.
    ASSERT_TRUE(
        Spin([&] { return heardA.changes.size() == 1 && heardC.changes.size() == 1; }, 5000));
    Pause(400);
    // Two nodes sweep at once: the row is reported once.
    QStringList goneA, goneC;
    ASSERT_EQ(a->RemoveExpiredPresence(Now(), &goneA), StoreStatus::Ok);
    ASSERT_EQ(c->RemoveExpiredPresence(Now(), &goneC), StoreStatus::Ok);
    // The two lists are joined, so a row reported by both sweeps would appear twice and fail the
    // comparison.
    EXPECT_EQ(goneA + goneC, QStringList{QStringLiteral("bob@x")});
    // A swept first, so the deletion was A's and C hears of it by notice.
    ASSERT_TRUE(Spin([&] { return heardC.changes.size() == 2; }, 5000));
    EXPECT_FALSE(heardC.changes[1].online);
    EXPECT_EQ(heardC.changes[1].email, QStringLiteral("bob@x"));
    EXPECT_EQ(heardA.changes.size(), 1);  // A swept it and knows
}

TEST_F(PgStore, SchemaIsCreatedOnceAndANewerOneIsRefused) {
    {
        auto a = OpenPg(QStringLiteral("node-a")), b = OpenPg(QStringLiteral("node-b"));
        ASSERT_TRUE(a && b);
        ASSERT_EQ(a->CreateAccount(MakeAccount(QStringLiteral("ann@x"))), StoreStatus::Ok);
    }
    EXPECT_EQ(
        Cluster().Sql(QStringLiteral("SELECT string_agg(version::text, ',') FROM schema_version")),
        QStringLiteral("2"));
    // Open again: the data stays.
    auto again = OpenPg(QStringLiteral("node-a"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->FindAccount(QStringLiteral("ann@x"), nullptr), StoreStatus::Ok);
    again.reset();

    Cluster().Sql(QStringLiteral("INSERT INTO schema_version VALUES (3)"));
    QString error;
    EXPECT_FALSE(OpenPg(QStringLiteral("node-a"), &error));
    EXPECT_TRUE(error.contains(QLatin1String("schema version 3"))) << error.toStdString();
    EXPECT_TRUE(error.contains(QLatin1String("newer"))) << error.toStdString();
    EXPECT_EQ(Cluster().Sql(QStringLiteral("SELECT count(*) FROM account")), QStringLiteral("1"));

    EmptyDatabase();
    Cluster().Sql(QStringLiteral("CREATE TABLE orders (id int)"));
    EXPECT_FALSE(OpenPg(QStringLiteral("node-a"), &error));
    EXPECT_TRUE(error.contains(QLatin1String("another program"))) << error.toStdString();
}

TEST_F(PgStore, UnreachableAtStartIsAClearError) {
    auto store = std::make_unique<PgDirectoryStore>();
    QString error;
    EXPECT_FALSE(store->Open(
        QStringLiteral("postgresql://hvnd@127.0.0.1:%1/hvnd").arg(hvn::test::FreeTcpPort()),
        QStringLiteral("node-a"), &error));
    EXPECT_TRUE(error.startsWith(QLatin1String("cannot reach the database")))
        << error.toStdString();
    // The object may still be called after a failed Open. It answers Unreachable and not NotFound,
    // so a caller can tell "could not ask" from "no such account".
    EXPECT_EQ(store->FindAccount(QStringLiteral("ann@x"), nullptr), StoreStatus::Unreachable);
}

// Stops and restarts the server.
TEST_F(PgStore, ServerLostAndBackGivesUnreachableThenWorksAgain) {
    auto a = OpenPg(QStringLiteral("node-a")), b = OpenPg(QStringLiteral("node-b"));
    ASSERT_TRUE(a && b);
    a->SetReconnectInterval(200);
    b->SetReconnectInterval(200);
    int lost = 0, restored = 0;
    QObject::connect(a.get(), &PgDirectoryStore::Lost, [&] { ++lost; });
    QObject::connect(a.get(), &PgDirectoryStore::Restored, [&] { ++restored; });
    Heard heardA;
    heardA.Attach(*a);
    ASSERT_EQ(a->CreateAccount(MakeAccount(QStringLiteral("ann@x"))), StoreStatus::Ok);
    ASSERT_EQ(b->UpsertPresence({Online(QStringLiteral("cy@x"), QStringLiteral("node-b"))}),
              StoreStatus::Ok);
    ASSERT_TRUE(Spin([&] { return heardA.changes.size() == 1; }, 5000));
    heardA.changes.clear();

    ASSERT_TRUE(Cluster().Stop());
    ASSERT_TRUE(Spin([&] { return lost == 1; }, 10000));
    EXPECT_EQ(a->UpdateAccount(QStringLiteral("ann@x"), MakeAccount(QStringLiteral("ann@x"), "X")),
              StoreStatus::Unreachable);
    EXPECT_EQ(a->FindAccount(QStringLiteral("ann@x"), nullptr), StoreStatus::Unreachable);
    EXPECT_EQ(a->UpsertPresence({Online(QStringLiteral("ann@x"), QStringLiteral("node-a"))}),
              StoreStatus::Unreachable);
    // Look-ups of people at other nodes answer from the copy as last known; nobody else is
    // said to be offline.
    EXPECT_EQ(a->FindPresence(QStringLiteral("cy@x"), Now(), nullptr), StoreStatus::Ok);
    EXPECT_EQ(a->FindPresence(QStringLiteral("nobody@x"), Now(), nullptr),
              StoreStatus::Unreachable);

    ASSERT_FALSE(Cluster().Start().isEmpty()) << Cluster().Error().toStdString();
    ASSERT_TRUE(Spin([&] { return restored == 1 && b->IsOpen(); }, 10000));
    Account ann;
    ASSERT_EQ(a->FindAccount(QStringLiteral("ann@x"), &ann), StoreStatus::Ok);
    EXPECT_EQ(ann.name, QStringLiteral("Ann"));  // the refused change left nothing behind
    // Listening again, and still known as node-a: B's change is heard, A's own is not.
    ASSERT_EQ(a->UpsertPresence({Online(QStringLiteral("ann@x"), QStringLiteral("node-a"))}),
              StoreStatus::Ok);
    ASSERT_EQ(b->UpsertPresence({Online(QStringLiteral("bob@x"), QStringLiteral("node-b"))}),
              StoreStatus::Ok);
    ASSERT_TRUE(Spin([&] { return !heardA.changes.isEmpty(); }, 5000));
    Pause(200);
    ASSERT_EQ(heardA.changes.size(), 1);
    EXPECT_EQ(heardA.changes[0].email, QStringLiteral("bob@x"));
}

// A static object is destroyed after main returns, when all tests have run, and this one takes the
// server down with it.
StopAtExit stopAtExit;

}  // namespace
