// The directory service's answers to every request, driven datagram by datagram against a real
// SQLite file, with the clock in the test's hand.
#include "ServerTestSupport.h"
#include "server/DirectoryService.h"
#include "server/LoginGuard.h"
#include "server/SendGuard.h"
#include "server/SqliteDirectoryStore.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace hvn::server::test {
namespace {

const Endpoint kAnn{0x7F000002, 40000};
const Endpoint kBob{0x7F000003, 40001};
const Endpoint kStranger{0x7F000009, 40000};
constexpr int kKeepAlive = 10000;

// The real store, with a status forced on account updates (what a full disk or a lost
// database server would give).
class FaultyStore : public SqliteDirectoryStore {
  public:
    std::optional<StoreStatus> updateFails;
    StoreStatus UpdateAccount(const QString& email, const Account& a) override {
        if (updateFails) return *updateFails;
        return SqliteDirectoryStore::UpdateAccount(email, a);
    }
};

class DirectoryServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QString error;
        ASSERT_TRUE(store.Open(dir.filePath(QStringLiteral("hvnd.db")), &error))
            << error.toStdString();
        DirectoryConfig config;
        config.keepAliveMs = kKeepAlive;
        config.prompt = QStringLiteral("Get the new one");
        config.version = QStringLiteral("1.2.3");
        config.hashThreads = 0;
        config.hashCost = HashCost::Minimum();
        config.clock = [this] { return now; };
        service = std::make_unique<DirectoryService>(store, sink, config);
        service->Start();
    }

    void Send(const Endpoint& from, char command, const QByteArray& payload) {
        service->OnDatagram(from, Wire(command, payload));
    }
    // Everything sent since the last call.
    std::vector<Datagram> Sent() { return sink.Take(); }
    // The only datagram sent since the last call.
    Datagram One() {
        auto s = Sent();
        EXPECT_EQ(s.size(), 1u);
        return s.empty() ? Datagram{} : s.front();
    }
    void Register(const Endpoint& from, const QByteArray& email, const QByteArray& password,
                  const QByteArray& name = "Ann") {
        Send(from, 'r',
             email + ';' + name + ';' + password + ";1.1.2;" + QByteArray(40, 'c') + ";0;");
    }
    void Advance(qint64 ms) {
        // In steps, as the node's tick runs.
        for (qint64 t = 0; t < ms; t += 250) {
            now += 250;
            service->OnTick();
        }
    }
    std::optional<Account> AccountOf(const QString& email) {
        Account a;
        if (store.FindAccount(email, &a) != StoreStatus::Ok) return std::nullopt;
        return a;
    }

    QTemporaryDir dir;
    FaultyStore store;
    RecordingSink sink;
    qint64 now = 1'700'000'000'000;
    std::unique_ptr<DirectoryService> service;
};

TEST_F(DirectoryServiceTest, FirstRegistrationCreatesTheAccountWithAHashOnly) {
    Register(kAnn, "ann@example.com", "s3cret");
    const Datagram r = One();
    EXPECT_EQ(r.to, kAnn);
    EXPECT_EQ(r.command, 'r');
    EXPECT_EQ(r.payload, "0;1.2.3;10000;Get the new one");
    const auto a = AccountOf(QStringLiteral("ann@example.com"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, QStringLiteral("Ann"));
    EXPECT_TRUE(a->passwordHash.startsWith("$argon2id$"));
    EXPECT_FALSE(a->passwordHash.contains("s3cret"));
    EXPECT_TRUE(service->IsOnline(QStringLiteral("ann@example.com")));

    // Again with the same password: registered, not created.
    Register(kAnn, "ann@example.com", "s3cret");
    EXPECT_EQ(One().field(1), "1");
}

TEST_F(DirectoryServiceTest, WrongPasswordIsRefusedWithStatus4AndChangesNothing) {
    Register(kAnn, "ann@example.com", "s3cret");
    Sent();
    Advance(1000);
    Register(kStranger, "ann@example.com", "guess", "Mallory");
    const Datagram r = One();
    EXPECT_EQ(r.to, kStranger);
    EXPECT_EQ(r.command, 'r');
    EXPECT_EQ(r.field(1), "4");
    EXPECT_EQ(service->SourceOf(QStringLiteral("ann@example.com")), kAnn);
    EXPECT_EQ(AccountOf(QStringLiteral("ann@example.com"))->name, QStringLiteral("Ann"));
}

TEST_F(DirectoryServiceTest, UnacceptableRegistrationsAreRefusedAndStoreNothing) {
    const QByteArray big(4000, 'x');
    struct Case {
        const char* what;
        QByteArray payload;
    } cases[] = {
        {"empty e-mail", ";Ann;pw;1.1.2;c;0;"},
        {"missing fields", "ann@x.com"},
        {"4000-character e-mail", big + ";Ann;pw;1.1.2;c;0;"},
        {"4000-character name", "ann@x.com;" + big + ";pw;1.1.2;c;0;"},
        {"4000-character password", "ann@x.com;Ann;" + big + ";1.1.2;c;0;"},
        {"4000-character description", "ann@x.com;Ann;pw;1.1.2;c;1;" + big},
        {"control byte in the e-mail", "ann\n@x.com;Ann;pw;1.1.2;c;0;"},
        {"not UTF-8", "ann\xff\xfe@x.com;Ann;pw;1.1.2;c;0;"},
        {"e-mail ending in half a character", "ann@x.com\xE9;Ann;pw;1.1.2;c;0;"},
        {"name ending in half a character", "ann@x.com;Ren\xE9;pw;1.1.2;c;0;"},
        {"name ending in 3 of 4 bytes", "ann@x.com;Ann\xF0\x9F\x98;pw;1.1.2;c;0;"},
        {"description ending in half a character", "ann@x.com;Ann;pw;1.1.2;c;1;caf\xC3"},
        {"overlong slash", "ann@x.com;A\xC0\xAF;pw;1.1.2;c;0;"},
        {"surrogate", "ann@x.com;A\xED\xA0\x80;pw;1.1.2;c;0;"},
    };
    for (const Case& c : cases) {
        Send(kAnn, 'r', c.payload);
        const auto s = Sent();
        ASSERT_EQ(s.size(), 1u) << c.what;
        EXPECT_EQ(s[0].command, 'r') << c.what;
        EXPECT_EQ(s[0].field(1), "4") << c.what;
    }
    EXPECT_EQ(service->OnlineCount(), 0);
    EXPECT_FALSE(AccountOf(QStringLiteral("ann@x.com")));
}

TEST_F(DirectoryServiceTest, EmailsWithQuotesAndSqlAreOrdinaryKeys) {
    const QByteArray odd[] = {
        "o'brien\"@example.com",
        "x') OR 1=1 -- DROP TABLE account@example.com",
        "' OR '1'='1",
        "robert%_@example.com",
    };
    for (const QByteArray& e : odd) {
        Register(kAnn, e, "pw");
        EXPECT_EQ(One().field(1), "0") << e.constData();
        Send(kBob, 't', e);
        const Datagram g = One();
        EXPECT_EQ(g.command, 'g') << e.constData();
        EXPECT_EQ(g.field(1), e);
    }
    // Each is its own account; the table is still there and a look-alike is not a user.
    for (const QByteArray& e : odd) EXPECT_TRUE(AccountOf(QString::fromUtf8(e))) << e.constData();
    Send(kBob, 't', "o'brien@example.com");
    EXPECT_EQ(One().payload, "o'brien@example.com;3");
    // A look-up stops at a ';': nobody registered "semi".
    Send(kBob, 't', "semi;colon@example.com");
    EXPECT_EQ(One().payload, "semi;3");
}

TEST_F(DirectoryServiceTest, KeepAlivesCountOnlyFromTheRegistrationsSource) {
    Register(kAnn, "ann@example.com", "pw");
    Sent();
    Send(kAnn, 's', "ann@example.com");
    auto s = Sent();
    ASSERT_GE(s.size(), 1u);
    EXPECT_EQ(s[0].to, kAnn);
    EXPECT_EQ(s[0].command, 's');
    EXPECT_EQ(s[0].payload, "1.2.3;10000;0;Get the new one");
    // No presence list came yet: the telephone is told to send it again when it is not answered.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].command, 'm');
    EXPECT_EQ(s[1].payload, "0");
    Send(kAnn, 's', "ann@example.com");
    EXPECT_EQ(Sent().size(), 1u);  // "m" only once

    // A stranger's keep-alives neither get a keep-alive answer nor keep Ann online.
    for (int i = 0; i < 4; ++i) {
        Advance(kKeepAlive);
        Send(kStranger, 's', "ann@example.com");
        for (const Datagram& d : Sent()) EXPECT_NE(d.command, 's') << i;
    }
    EXPECT_FALSE(service->IsOnline(QStringLiteral("ann@example.com")));
    // Her own keep-alive now tells her that her registration is gone.
    Send(kAnn, 's', "ann@example.com");
    EXPECT_EQ(One().payload, "ann@example.com;1");
}

TEST_F(DirectoryServiceTest, LookUpAnswers) {
    Register(kAnn, "ann@example.com", "pw");
    Register(kBob, "bob@example.com", "pw2", "Bob");
    Send(kBob, 'x', "bob@example.com;pw2");
    Sent();
    ASSERT_FALSE(service->IsOnline(QStringLiteral("bob@example.com")));
    struct Case {
        QByteArray email;
        char command;
        QByteArray payload;
    } cases[] = {
        {"ann@example.com", 'g', "ann@example.com;Ann;127.0.0.2;7770;1;0"},
        {"bob@example.com", 'e', "bob@example.com;1"},  // a user, not online
        {"nobody@example.com", 'e', "nobody@example.com;3"},
        {"ANN@example.com", 'e', "ANN@example.com;3"},  // e-mails match exactly
        {"", 'e', ";3"},
        {QByteArray(4000, 'a'), 'e', QByteArray(255, 'a') + ";3"},
    };
    for (const Case& c : cases) {
        Send(kStranger, 't', c.email);
        const Datagram d = One();
        EXPECT_EQ(d.to, kStranger);
        EXPECT_EQ(d.command, c.command) << c.email.left(40).constData();
        EXPECT_EQ(d.payload, c.payload) << c.email.left(40).constData();
    }
}

TEST_F(DirectoryServiceTest, WatcherHearsComingResendsUntilAcknowledgedAndHearsGoing) {
    Register(kBob, "bob@example.com", "pw", "Bob");
    Sent();
    Send(kBob, 'u', "bob@example.com;ann@example.com;carl@example.com");
    EXPECT_EQ(One().command, 'u');  // acknowledged, nobody online yet

    Register(kAnn, "ann@example.com", "pw");
    auto s = Sent();
    ASSERT_EQ(s.size(), 2u);
    const Datagram n = s[0].command == 'n' ? s[0] : s[1];
    EXPECT_EQ(n.to, kBob);
    EXPECT_EQ(n.command, 'n');
    EXPECT_EQ(n.fields().mid(0, 6),
              (QList<QByteArray>{"ann@example.com", "Ann", "127.0.0.2", "7770", "1", "0"}));
    const QByteArray token = n.field(7);
    EXPECT_FALSE(token.isEmpty());

    // Not acknowledged: the same notice comes again after 2, 4, 8 and 16 s, then no more until
    // Bob is heard from again (an address that never reads them is not flooded).
    std::vector<qint64> resentAt;
    const qint64 first = now;
    for (int second = 1; second <= 40; ++second) {
        Advance(1000);
        if (second % 5 == 0) {
            Send(kAnn, 's', "ann@example.com");
            Send(kBob, 's', "bob@example.com");
        }
        for (const Datagram& d : Sent())
            if (d.command == 'n' && d.to == kBob && d.field(7) == token)
                resentAt.push_back((now - first) / 1000);
    }
    EXPECT_EQ(resentAt, (std::vector<qint64>{2, 6, 14, 30, 35, 40}))
        << "four resends, then one with each keep-alive";
    // An acknowledgement from elsewhere does not count; Bob's own does.
    Send(kStranger, 'v', "bob@example.com;" + token);
    EXPECT_EQ(service->PendingNotifications(QStringLiteral("bob@example.com")), 1);
    Send(kBob, 'v', "bob@example.com;" + token);
    EXPECT_EQ(service->PendingNotifications(QStringLiteral("bob@example.com")), 0);
    Sent();
    Advance(4000);
    for (const Datagram& d : Sent()) EXPECT_NE(d.command, 'n');

    // Ann stops sending keep-alives: three intervals later Bob hears she went offline.
    Sent();
    bool offline = false;
    for (int i = 0; i < 4 * kKeepAlive / 5000 && !offline; ++i) {
        Advance(5000);
        Send(kBob, 's', "bob@example.com");
        for (const Datagram& d : Sent())
            if (d.command == 'n') {
                EXPECT_EQ(d.field(1), "ann@example.com");
                EXPECT_EQ(d.field(6), "2");
                EXPECT_NE(d.field(7), token);
                offline = true;
            }
    }
    EXPECT_TRUE(offline);
    EXPECT_FALSE(service->IsOnline(QStringLiteral("ann@example.com")));
}

// A registration and presence lists sent with a forged source: the address they name never
// reads or acknowledges anything. Over a minute it receives at most 4 times what was sent in its
// name, plus a first burst (4 kB of replies, 8 notices) - never a multiple that grows with the
// number of people online, the resends or the time.
TEST_F(DirectoryServiceTest, AnAddressThatNeverAnswersIsNotFlooded) {
    const Endpoint victim{0x7F000063, 5000};
    // The attacker's own telephones, which read and acknowledge everything: 200 people online,
    // each at an address of its own.
    QByteArray list = "w@example.com";
    for (int i = 0; i < 200; ++i) {
        const QByteArray email = "s" + QByteArray::number(i) + "@example.com";
        Register({0x7F010000u + static_cast<std::uint32_t>(i), 20000}, email, "pw", "S");
        list += ';' + email;
    }
    Register({0x7F000032, 30000}, "w@example.com", "pw", "W");
    Sent();

    qint64 in = 0, out = 0;
    auto forged = [&](char command, const QByteArray& payload) {
        const QByteArray d = Wire(command, payload);
        in += d.size();
        service->OnDatagram(victim, d);
    };
    auto count = [&] {
        for (const Datagram& d : Sent())
            if (d.to.address == victim.address) out += 1 + d.payload.size();
    };
    forged('r', "w@example.com;W;pw;1.1.2;" + QByteArray(40, 'c') + ";0;");
    for (int i = 0; i < 14; ++i) forged('u', list.left(4000));
    for (int i = 0; i < 20; ++i) forged('r', QByteArray());  // junk: refused
    count();
    for (int second = 0; second < 60; ++second) {
        Advance(1000);
        if (second % 9 == 0) {
            forged('s', "w@example.com");  // keeps the forged registration
            for (int i = 0; i < 200; ++i)
                Send({0x7F010000u + static_cast<std::uint32_t>(i), 20000}, 's',
                     "s" + QByteArray::number(i) + "@example.com");
        }
        count();
    }
    ASSERT_TRUE(service->IsOnline(QStringLiteral("w@example.com")));
    ASSERT_EQ(service->SourceOf(QStringLiteral("w@example.com")), victim);
    const double ratio = static_cast<double>(out) / static_cast<double>(in);
    std::printf("reflection: %lld bytes in, %lld bytes out (%.2f x)\n", static_cast<long long>(in),
                static_cast<long long>(out), ratio);
    EXPECT_LE(out, 4 * in + 4096 + 8 * 64) << "in " << in << " out " << out;
    EXPECT_LT(ratio, 3.0) << "in " << in << " out " << out;

    // The same list from a telephone that reads its notices: all 200 arrive.
    const Endpoint reader{0x7F000064, 5001};
    Register(reader, "w@example.com", "pw", "W");
    Sent();
    Send(reader, 'u', list.left(4000));
    QSet<QByteArray> heard;
    for (int second = 0; second < 20 && heard.size() < 200; ++second) {
        if (second % 9 == 0)
            for (int i = 0; i < 200; ++i)
                Send({0x7F010000u + static_cast<std::uint32_t>(i), 20000}, 's',
                     "s" + QByteArray::number(i) + "@example.com");
        for (const Datagram& d : Sent())
            if (d.command == 'n' && d.to == reader) {
                heard.insert(d.field(1));
                Send(reader, 'v', "w@example.com;" + d.field(7));
            }
        Advance(1000);
    }
    EXPECT_EQ(heard.size(), 200);
}

// Watched entries are budgeted per source address and for the node; an entry beyond is not
// kept, a registration that goes frees its entries.
TEST_F(DirectoryServiceTest, PresenceListsShareTheBudgetsOfTheirAddressAndTheNode) {
    DirectoryConfig config = service->Config();
    config.maxWatchedPerAddress = 100;
    config.maxWatchedTotal = 150;
    service = std::make_unique<DirectoryService>(store, sink, config);
    service->Start();
    auto listOf = [](const QByteArray& own, int from, int n) {
        QByteArray l = own;
        for (int i = from; i < from + n; ++i) l += ";p" + QByteArray::number(i) + "@example.com";
        return l;
    };
    const Endpoint shared1{0x7F000040, 1000}, shared2{0x7F000040, 1001}, other{0x7F000041, 1000};
    Register(shared1, "a@example.com", "pw");
    Register(shared2, "b@example.com", "pw");
    Register(other, "c@example.com", "pw");
    Send(shared1, 'u', listOf("a@example.com", 0, 80));
    Send(shared2, 'u', listOf("b@example.com", 0, 80));
    EXPECT_EQ(service->WatchedEntriesOf(shared1.address), 100);
    Send(other, 'u', listOf("c@example.com", 0, 80));
    EXPECT_EQ(service->WatchedEntriesOf(other.address), 50);
    EXPECT_EQ(service->WatchedEntries(), 150);

    // Only what was kept is reported: b's 21st entry never.
    Sent();
    Register({0x7F000050, 1}, "p19@example.com", "pw");
    Register({0x7F000050, 2}, "p20@example.com", "pw");
    int toB19 = 0, toB20 = 0;
    for (const Datagram& d : Sent())
        if (d.command == 'n' && d.to == shared2) {
            toB19 += d.field(1) == "p19@example.com";
            toB20 += d.field(1) == "p20@example.com";
        }
    EXPECT_EQ(toB19, 1);
    EXPECT_EQ(toB20, 0);

    // a says goodbye: its entries are free for c's next list.
    Send(shared1, 'x', "a@example.com;pw");
    EXPECT_EQ(service->WatchedEntriesOf(shared1.address), 20);
    Advance(3000);
    Send(other, 'u', listOf("c@example.com", 0, 80));
    EXPECT_EQ(service->WatchedEntriesOf(other.address), 80);
    EXPECT_EQ(service->WatchedEntries(), 100);
}

// Wrong passwords from many addresses slow down the guessing of that account, not its owner
// at an address it logged in from; new accounts are limited per address. (Proven passwords are
// switched off here, so that every login is checked.)
TEST_F(DirectoryServiceTest, GuessersAreSlowedPerAddressAndPerAccount) {
    DirectoryConfig config = service->Config();
    config.provenLifetimeMs = 0;
    service = std::make_unique<DirectoryService>(store, sink, config);
    service->Start();
    Register(kAnn, "ann@example.com", "right");
    ASSERT_EQ(One().field(1), "0");
    auto answered = [&](const Endpoint& from, const QByteArray& password) {
        Register(from, "ann@example.com", password);
        const auto s = Sent();
        return s.empty() ? QByteArray("none") : s.front().field(1);
    };
    int checked = 0;
    for (int a = 0; a < 20; ++a)
        for (int i = 0; i < 10; ++i)
            checked += answered({0x7F020000u + static_cast<std::uint32_t>(a), 1}, "wrong") == "4";
    EXPECT_LE(checked, 10) << "guesses checked from 20 addresses";
    EXPECT_EQ(answered(kAnn, "right"), "1") << "the owner at her address";
    EXPECT_EQ(answered({0x7F030000, 1}, "right"), "none") << "elsewhere: after the guessers";
    Advance(6000);
    EXPECT_EQ(answered({0x7F030000, 1}, "right"), "1");

    // New accounts: five at once from one address, then one every five seconds.
    int created = 0;
    for (int i = 0; i < 20; ++i) {
        Register({0x7F040000, static_cast<std::uint16_t>(i)},
                 "new" + QByteArray::number(i) + "@example.com", "pw");
        created += !Sent().empty();
    }
    EXPECT_EQ(created, 5);
    Advance(5000);
    Register({0x7F040000, 1}, "late@example.com", "pw");
    EXPECT_EQ(One().field(1), "0");
}

TEST_F(DirectoryServiceTest, PresenceListGetsTheCurrentStateAfterItsAcknowledgement) {
    Register(kAnn, "ann@example.com", "pw");
    Register(kBob, "bob@example.com", "pw", "Bob");
    Sent();
    Send(kBob, 'u', "bob@example.com;nobody@example.com;ann@example.com");
    auto s = Sent();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].command, 'u');
    EXPECT_EQ(s[1].command, 'n');
    EXPECT_EQ(s[1].field(1), "ann@example.com");
    EXPECT_EQ(s[1].field(6), "0");
    Send(kBob, 'v', "bob@example.com;" + s[1].field(7));

    // A list from another source is not taken.
    Send(kStranger, 'u', "bob@example.com;ann@example.com");
    EXPECT_TRUE(Sent().empty());

    // Chunks sent together make one list; a list sent later replaces it.
    Advance(5000);
    Send(kBob, 'u', "bob@example.com;x1@example.com");
    Send(kBob, 'u', "bob@example.com;ann@example.com");
    s = Sent();
    ASSERT_EQ(s.size(), 3u);  // two acknowledgements and Ann online
    Send(kBob, 'v', "bob@example.com;" + s[2].field(7));
    Advance(5000);
    Send(kBob, 'u', "bob@example.com;x1@example.com");
    Sent();
    Send(kAnn, 'x', "ann@example.com;pw");
    for (const Datagram& d : Sent()) EXPECT_NE(d.to, kBob) << "Bob no longer watches Ann";
}

TEST_F(DirectoryServiceTest, GoodbyeNeedsThePasswordAndTheSource) {
    Register(kAnn, "ann@example.com", "pw");
    Register(kBob, "bob@example.com", "pw", "Bob");
    Send(kBob, 'u', "bob@example.com;ann@example.com");
    const QByteArray token = Sent().back().field(7);
    Send(kBob, 'v', "bob@example.com;" + token);
    Sent();

    Send(kAnn, 'x', "ann@example.com;wrong");
    Send(kStranger, 'x', "ann@example.com;pw");
    EXPECT_TRUE(service->IsOnline(QStringLiteral("ann@example.com")));
    EXPECT_TRUE(Sent().empty());
    Send(kAnn, 'x', "ann@example.com;pw");
    EXPECT_FALSE(service->IsOnline(QStringLiteral("ann@example.com")));
    const Datagram n = One();  // no answer to Ann, an offline notice to Bob
    EXPECT_EQ(n.to, kBob);
    EXPECT_EQ(n.command, 'n');
    EXPECT_EQ(n.field(6), "2");
}

TEST_F(DirectoryServiceTest, ChangeResultCodes) {
    Register(kBob, "bob@example.com", "bobpw", "Bob");
    Sent();
    struct Case {
        const char* what;
        QByteArray request;  // email;name;password;newEmail;newName;newPassword;L;text
        std::optional<StoreStatus> storeFails;
        char code;
        QString storedUnder;  // the account afterwards ("" = unchanged check skipped)
        QString storedName;
    } cases[] = {
        {"name and listing",
         "ann@example.com;Ann;pw;ann@example.com;Annie;pw;1;Hi there",
         {},
         '0',
         "ann@example.com",
         "Annie"},
        {"wrong password",
         "ann@example.com;Annie;nope;ann@example.com;Eve;nope;0;",
         {},
         '4',
         "ann@example.com",
         "Annie"},
        {"no such account", "zed@example.com;Z;pw;zed@example.com;Z;pw;0;", {}, '4', "", ""},
        {"e-mail and password at once",
         "ann@example.com;Annie;pw;new@example.com;Annie;pw2;0;",
         {},
         '4',
         "ann@example.com",
         "Annie"},
        {"e-mail of another account",
         "ann@example.com;Annie;pw;bob@example.com;Annie;pw;0;",
         {},
         '7',
         "ann@example.com",
         "Annie"},
        {"database error", "ann@example.com;Annie;pw;ann@example.com;Eve;pw;0;", StoreStatus::Error,
         '3', "ann@example.com", "Annie"},
        {"database unreachable", "ann@example.com;Annie;pw;ann@example.com;Eve;pw;0;",
         StoreStatus::Unreachable, '6', "ann@example.com", "Annie"},
        {"new values refused",
         "ann@example.com;Annie;pw;ann@example.com;;pw;0;",
         {},
         '5',
         "ann@example.com",
         "Annie"},
        {"e-mail",
         "ann@example.com;Annie;pw;ann2@example.com;Annie;pw;0;",
         {},
         '1',
         "ann2@example.com",
         "Annie"},
        {"the same again (answer lost)",
         "ann@example.com;Annie;pw;ann2@example.com;Annie;pw;0;",
         {},
         '1',
         "ann2@example.com",
         "Annie"},
        {"password",
         "ann2@example.com;Annie;pw;ann2@example.com;Annie;pw3;0;",
         {},
         '2',
         "ann2@example.com",
         "Annie"},
        {"password again (answer lost)",
         "ann2@example.com;Annie;pw;ann2@example.com;Annie;pw3;0;",
         {},
         '2',
         "ann2@example.com",
         "Annie"},
    };
    Register(kAnn, "ann@example.com", "pw");
    Sent();
    for (const Case& c : cases) {
        store.updateFails = c.storeFails;
        Send(kAnn, 'w', c.request);
        store.updateFails.reset();
        const Datagram w = One();
        EXPECT_EQ(w.to, kAnn) << c.what;
        EXPECT_EQ(w.command, 'w') << c.what;
        EXPECT_EQ(w.payload, QByteArray(1, c.code)) << c.what;
        if (!c.storedUnder.isEmpty()) {
            const auto a = AccountOf(c.storedUnder);
            ASSERT_TRUE(a) << c.what;
            EXPECT_EQ(a->name, c.storedName) << c.what;
            if (&c == &cases[0]) {
                EXPECT_TRUE(a->listPublic);
                EXPECT_EQ(a->publicText, QStringLiteral("Hi there"));
            }
        }
    }
    EXPECT_FALSE(AccountOf(QStringLiteral("ann@example.com")));
    // The registration moved with the e-mail; the new password is the one that counts now.
    EXPECT_TRUE(service->IsOnline(QStringLiteral("ann2@example.com")));
    EXPECT_FALSE(service->IsOnline(QStringLiteral("ann@example.com")));
    Register(kAnn, "ann2@example.com", "pw", "Annie");
    EXPECT_EQ(One().field(1), "4");
    Register(kAnn, "ann2@example.com", "pw3", "Annie");
    EXPECT_EQ(One().field(1), "1");
}

TEST_F(DirectoryServiceTest, JunkIsDroppedAndTheServiceGoesOn) {
    const QByteArray junk[] = {
        QByteArray(),
        QByteArray(1, 'r'),
        QByteArray("\x00\x01\x02", 3),
        QByteArray(4501, 'r'),  // over the datagram limit
        QByteArray("zzzz"),     // unknown command
        QByteArray("s") + QByteArray(4000, ';'),
        QByteArray("v;;;;;;;;;;"),
        QByteArray("u") + QByteArray(4499, 'a'),
    };
    for (const QByteArray& j : junk) service->OnDatagram(kStranger, j);
    for (const Datagram& d : Sent()) EXPECT_TRUE(d.command == 'e' || d.command == 'r');
    Register(kAnn, "ann@example.com", "pw");
    EXPECT_EQ(One().field(1), "0");
}

TEST_F(DirectoryServiceTest, PresenceRowsFollowTheNodesRegistrations) {
    Register(kAnn, "ann@example.com", "pw");
    Advance(250);  // the batch is written at the tick
    PresenceRecord rec;
    ASSERT_EQ(store.FindPresence(QStringLiteral("ann@example.com"), now, &rec), StoreStatus::Ok);
    EXPECT_EQ(rec.address, kAnn.address);
    EXPECT_EQ(rec.port, kAnn.port);
    EXPECT_GT(rec.leaseUntilMs, now + 3 * kKeepAlive);
    // Keep-alives over several intervals renew the lease.
    for (int i = 0; i < 6; ++i) {
        Advance(kKeepAlive / 2);
        Send(kAnn, 's', "ann@example.com");
    }
    ASSERT_EQ(store.FindPresence(QStringLiteral("ann@example.com"), now, &rec), StoreStatus::Ok);
    EXPECT_GT(rec.leaseUntilMs, now + kKeepAlive);
    Send(kAnn, 'x', "ann@example.com;pw");
    Advance(250);
    EXPECT_EQ(store.FindPresence(QStringLiteral("ann@example.com"), now, &rec),
              StoreStatus::NotFound);
}

// A burst of registrations reaches the embedded store (which writes on the event loop) over
// several ticks of at most 1024 rows each, so that no tick holds up the datagrams for long; in
// the end every row is there as last registered, and none of a telephone that left meanwhile.
TEST_F(DirectoryServiceTest, ABurstOfRegistrationsIsWrittenOverSeveralShortTicks) {
    constexpr int kPhones = 2500;
    auto email = [](int i) { return "p" + QByteArray::number(i) + "@example.com"; };
    auto from = [](int i, quint16 port) {
        return Endpoint{0x7F100000u + static_cast<quint32>(i), port};
    };
    for (int i = 0; i < kPhones; ++i) Register(from(i, 40000), email(i), "pw");
    // One left again, one registered again from another port, before any tick.
    Send(from(7, 40000), 'x', email(7) + ";pw");
    Register(from(8, 40001), email(8), "pw");
    auto rows = [&] {
        int n = 0;
        PresenceRecord rec;
        for (int i = 0; i < kPhones; ++i)
            n += store.FindPresence(QString::fromLatin1(email(i)), now, &rec) == StoreStatus::Ok;
        return n;
    };
    Advance(250);
    const int first = rows();
    EXPECT_LE(first, 1024);
    EXPECT_GT(first, 0);
    Advance(750);
    EXPECT_EQ(rows(), kPhones - 1);
    PresenceRecord rec;
    EXPECT_EQ(store.FindPresence(QString::fromLatin1(email(7)), now, &rec), StoreStatus::NotFound);
    ASSERT_EQ(store.FindPresence(QString::fromLatin1(email(8)), now, &rec), StoreStatus::Ok);
    EXPECT_EQ(rec.port, 40001);
    // Each was answered at once all the same.
    int answered = 0;
    for (const Datagram& d : Sent()) answered += d.command == 'r' && d.field(1) == "0";
    EXPECT_EQ(answered, kPhones);
}

}  // namespace
}  // namespace hvn::server::test

namespace hvn::server::test {
namespace {

// Password checks on their threads: other requests are answered meanwhile, and beyond the
// limit of waiting checks a request is dropped (the telephone repeats it) instead of queueing
// without bound.
TEST(DirectoryServiceThreadsTest, ChecksRunBesideTheLoopAndTheirQueueIsBounded) {
    int argc = 1;
    char name[] = "server_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    SqliteDirectoryStore store;
    QString error;
    ASSERT_TRUE(store.Open(dir.filePath(QStringLiteral("hvnd.db")), &error));
    RecordingSink sink;
    DirectoryConfig config;
    config.hashThreads = 1;
    config.maxPendingHashes = 2;
    config.hashCost = HashCost::Interactive();
    DirectoryService service(store, sink, config);
    service.Start();
    for (int i = 0; i < 5; ++i)
        service.OnDatagram(
            {0x7F000002, static_cast<std::uint16_t>(40000 + i)},
            Wire('r', "user" + QByteArray::number(i) + "@example.com;U;pw;1.1.2;c;0;"));
    EXPECT_EQ(service.PendingHashes(), 2);
    service.OnDatagram(kStranger, Wire('t', "user0@example.com"));
    auto sent = sink.Take();
    ASSERT_EQ(sent.size(), 1u);  // the look-up's answer, before any registration finished
    EXPECT_EQ(sent[0].payload, "user0@example.com;3");
    service.WaitForHashes();
    sent = sink.Take();
    ASSERT_EQ(sent.size(), 2u);
    for (const Datagram& d : sent) {
        EXPECT_EQ(d.command, 'r');
        EXPECT_EQ(d.field(1), "0");
    }
    EXPECT_EQ(service.OnlineCount(), 2);
}

}  // namespace
}  // namespace hvn::server::test

namespace hvn::server::test {
namespace {

// A flood of forged sources fills the tables of the send and login limits: a telephone at a
// new address still has its request answered (within four times its size) and its existing
// account checked, and addresses silent for a minute make room.
TEST(CrowdedLimitsTest, ANewAddressIsStillServedWhenTheTablesAreFull) {
    SendGuardConfig sc;
    sc.maxAddresses = 100;
    SendGuard send(sc);
    LoginGuardConfig lc;
    lc.maxAddresses = 100;
    LoginGuard login(lc);
    qint64 now = 1'000'000;
    const char* why = "";
    for (std::uint32_t a = 1; a <= 100; ++a) {
        send.Heard(a, 30, now);
        ASSERT_TRUE(login.Admit(a, QStringLiteral("x@example.com"), false, now, &why));
    }
    ASSERT_EQ(send.Addresses(), 100);
    const std::uint32_t phone = 5000;
    send.Heard(phone, 25, now);
    EXPECT_TRUE(send.MayReply(phone, 100, now)) << "four times the request";
    EXPECT_FALSE(send.MayReply(phone, 100, now)) << "and no more";
    EXPECT_FALSE(send.MayNotify(phone, 60, now));
    EXPECT_EQ(login.Admit(phone, QStringLiteral("ann@example.com"), false, now, &why),
              LoginClass::Suspect);
    EXPECT_FALSE(login.Admit(phone, QStringLiteral("new@example.com"), true, now, &why));
    // A minute later the silent ones make room: the telephone gets a place of its own.
    now += 61000;
    send.Heard(phone, 25, now);
    EXPECT_EQ(send.Addresses(), 1);
    EXPECT_TRUE(send.MayReply(phone, 1000, now));
    EXPECT_EQ(login.Admit(phone, QStringLiteral("new@example.com"), true, now, &why),
              LoginClass::New);
}

}  // namespace
}  // namespace hvn::server::test
