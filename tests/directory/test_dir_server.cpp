// The directory client against a fake server on loopback: registration and keep-alive states,
// rotation through the server list and the cache file, presence acknowledgements and chunks,
// changes, goodbye, and datagrams that must be dropped.
#include "directory/CDirServer.h"
#include "platform/WindowMessages.h"
#include "tests/directory/DirOwner.h"
#include "tests/directory/DirTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>

#include <gtest/gtest.h>

namespace hvn {
namespace {

using test::FakeDirServer;
using Owner = test::DirOwner;
using test::Loop;
using test::Pump;

// Runs the directory client against a fake server on loopback addresses, with time moved by hand.
// SetUp builds the message port, the timers and the server; a test then calls Make to create the
// client and Start to register it. Datagrams travel through sockets and collect in the server's
// got list, while what the client posts collects in the owner, so Pump has to run the event loop
// before either can be checked. Tests fire the timers themselves, and the owner passes each tick
// on to the client.
class DirServer : public ::testing::Test {
  protected:
    void SetUp() override {
        test::DirApp();
        port = std::make_unique<MessagePort>(owner);
        timers = std::make_unique<ManualTimers>(owner);
        ASSERT_TRUE(server.Bind(Loop(1)));
    }
    // Must come before Start. The resolver notes the host in lookups and answers through a zero
    // timer, so the result arrives from the event loop and not inside the call; this is why state
    // 1 can still be seen right after Start. The timer is tied to ctx, so the answer is dropped if
    // that object is gone.
    void Make(std::vector<QString> resolved, int error = 0) {
        CDirServer::Deps d;
        d.timers = timers.get();
        d.prompter = &prompter;
        // A known address of its own lets a test check the sender of a datagram and lets a
        // stranger aim at the client.
        d.bind = QHostAddress(Loop(9));
        d.folder = dir.path();
        d.key = dirwire::kDefaultDirKey;
        d.host = "dir.test";
        d.resolver = [this, resolved, error](const QString& host, QObject* ctx,
                                             std::function<void(int, QList<QHostAddress>)> done) {
            lookups << host;
            QList<QHostAddress> list;
            for (const QString& a : resolved) list << QHostAddress(a);
            QTimer::singleShot(0, ctx, [done, error, list] { done(error, list); });
        };
        client = std::make_unique<CDirServer>(d);
        owner.dir = client.get();
    }
    void Start(bool listPublic = true) {
        client->StartRegistration("Me", "me@x", "pw1", "C00K1E", port.get(), 0, listPublic, "Hi");
    }
    // Counts from the start of the test, so n includes the registration and all earlier datagrams.
    bool WaitGot(size_t n) {
        return Pump([&] { return server.got.size() >= n; });
    }
    void WaitReplies(int n) {
        ASSERT_TRUE(Pump([&] { return static_cast<int>(owner.Replies().size()) >= n; }))
            << owner.Replies().size();
    }
    // Registered: the registration sent and answered.
    void Register() {
        // Leaves one datagram in server.got and one reply in the owner, so tests that begin here
        // count on from two.
        Make({Loop(1)});
        Start();
        ASSERT_TRUE(WaitGot(1));
        server.Reply("r0;1.1.2;0;");
        WaitReplies(1);
        ASSERT_EQ(client->state(), 4);
    }

    QTemporaryDir dir;
    Owner owner;
    std::unique_ptr<MessagePort> port;
    std::unique_ptr<ManualTimers> timers;
    ScriptedPrompter prompter;
    FakeDirServer server;
    // Declared after the port, the timers and the prompter it uses, so it is destroyed before
    // them.
    std::unique_ptr<CDirServer> client;
    QStringList lookups;
};

TEST_F(DirServer, RegistersKeepsAliveAndCachesTheList) {
    Make({Loop(1)});
    Start();
    EXPECT_EQ(client->state(), 1);
    ASSERT_TRUE(WaitGot(1));
    EXPECT_EQ(server.got[0].text, "rme@x;Me;pw1;1.1.2;C00K1E;1;Hi");
    EXPECT_EQ(server.got[0].from, QHostAddress(Loop(9)));
    EXPECT_EQ(client->state(), 2);
    // 10 seconds while the registration is unanswered; the answer below lengthens it to 20.
    EXPECT_EQ(timers->Interval(200), 10000);
    // hvncache.ds: the byte count, then the address.
    QFile cache(QDir(dir.path()).filePath("hvncache.ds"));
    ASSERT_TRUE(cache.open(QIODevice::ReadOnly));
    const QByteArray bytes = cache.readAll();
    // One address makes 1 + 4 = 5 bytes, the address with its high byte first.
    ASSERT_EQ(bytes.size(), 5);
    EXPECT_EQ(bytes[0], 4);
    EXPECT_EQ(QHostAddress(qFromBigEndian<quint32>(bytes.constData() + 1)), QHostAddress(Loop(1)));

    server.Reply("r0;1.1.2;0;");
    WaitReplies(1);
    EXPECT_EQ(owner.Replies()[0], "r0;1.1.2;0;");
    EXPECT_EQ(client->state(), 4);
    EXPECT_EQ(timers->Interval(200), 20000);
    timers->Fire(200);
    ASSERT_TRUE(WaitGot(2));
    EXPECT_EQ(server.got[1].text, "sme@x");
    EXPECT_EQ(client->state(), 5);
    server.Reply("s1.1.2;20000;1;");
    WaitReplies(2);
    EXPECT_EQ(client->state(), 4);
}

TEST_F(DirServer, NotListedSendsAnEmptyText) {
    Make({Loop(1)});
    Start(false);
    ASSERT_TRUE(WaitGot(1));
    // The last field stays, though empty: Start passes "Hi" here too, but the text goes out only
    // for a listed entry.
    EXPECT_EQ(server.got[0].text, "rme@x;Me;pw1;1.1.2;C00K1E;0;");
}

TEST_F(DirServer, TwoUnansweredKeepAlivesGoOfflineAndRegisterAgain) {
    Register();
    // The first tick moves state 4 to 5, the second 5 to 6, and the third gives up and registers
    // again. The server then holds four datagrams: registration, two keep-alives, registration.
    timers->Fire(200);  // keep-alive 1
    timers->Fire(200);  // keep-alive 2, 10 s
    EXPECT_EQ(client->state(), 6);
    EXPECT_EQ(timers->Interval(200), 10000);
    timers->Fire(200);
    ASSERT_TRUE(WaitGot(4));
    EXPECT_EQ(server.Texts().mid(1),
              (QStringList{"sme@x", "sme@x", "rme@x;Me;pw1;1.1.2;C00K1E;1;Hi"}));
    EXPECT_TRUE(Pump([&] { return owner.Lost() == 1; }));
    EXPECT_EQ(client->state(), 2);
}

TEST_F(DirServer, RotatesThroughTheCachedListThenLooksUpAgain) {
    FakeDirServer second;
    ASSERT_TRUE(second.Bind(Loop(2)));
    // The look-up fails: the two addresses of hvncache.ds stand in.
    {
        QFile f(QDir(dir.path()).filePath("hvncache.ds"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // One byte with the value 8: two addresses of 4 bytes each.
        QByteArray b(1, 8);
        for (int n : {1, 2}) {
            quint32 a = QHostAddress(Loop(n)).toIPv4Address();
            char be[4];
            qToBigEndian(a, be);
            b.append(be, 4);
        }
        f.write(b);
    }
    Make({}, 11001);
    Start();
    ASSERT_TRUE(WaitGot(1));
    // An address gets two registrations before the next tick moves on, so the ticks from here lead
    // to the first server again, the second, the second again, and then the new look-up.
    timers->Fire(200);
    ASSERT_TRUE(WaitGot(2));
    timers->Fire(200);  // two unanswered: next address
    ASSERT_TRUE(Pump([&] { return second.got.size() == 1; }));
    timers->Fire(200);
    ASSERT_TRUE(Pump([&] { return second.got.size() == 2; }));
    EXPECT_EQ(lookups.size(), 1);
    timers->Fire(200);  // the list is used up: a new look-up, and the first address again
    // Has to be checked before any pumping: the look-up's answer is still waiting in the event
    // loop, and the registration that follows it starts the timer again.
    EXPECT_FALSE(timers->IsRunning(200));
    ASSERT_TRUE(WaitGot(3));
    EXPECT_EQ(lookups.size(), 2);
    EXPECT_EQ(client->servers().index(), 0);
    // The answer from the second address is not heard now: only the current server counts.
    second.Reply("r0;1.1.2;0;");
    // The condition is never true, so this only lets 100 ms pass, in which a wrongly accepted
    // reply would show up.
    test::Pump([] { return false; }, 100);
    EXPECT_TRUE(owner.Replies().isEmpty());
    EXPECT_EQ(client->state(), 2);
}

TEST_F(DirServer, AddressesSeparatedByCommasAreTheListInTheirOrder) {
    // The first node does not answer; the telephone moves to the second and registers there.
    FakeDirServer second;
    ASSERT_TRUE(second.Bind(Loop(2)));
    Make({Loop(5)});
    // The blank after the first comma is removed, and the word and the empty last piece are
    // skipped, which leaves two addresses.
    client->SetHostName(QStringLiteral("%1, %2,not-an-address,").arg(Loop(1), Loop(2)));
    Start();
    ASSERT_TRUE(WaitGot(1));
    EXPECT_TRUE(lookups.isEmpty());  // no name to look up
    ASSERT_EQ(client->servers().count(), 2);
    timers->Fire(200);
    ASSERT_TRUE(WaitGot(2));
    timers->Fire(200);
    ASSERT_TRUE(Pump([&] { return second.got.size() == 1; }));
    EXPECT_EQ(second.got[0].text, "rme@x;Me;pw1;1.1.2;C00K1E;1;Hi");
    // "r1" leads to the registered state just as "r0" does.
    second.Reply("r1;1.1.2;0;");
    WaitReplies(1);
    EXPECT_EQ(client->state(), 4);
    // A list without any address is a failed look-up: the cache stands in.
    client->SetHostName(QStringLiteral(",junk,"));
    client->StartRegistration("Me", "me@x", "pw1", "C00K1E", port.get(), 0, true, "Hi");
    ASSERT_TRUE(Pump([&] { return client->state() == 2; }));
    EXPECT_EQ(client->servers().count(), 2);  // hvncache.ds of the list above
}

TEST_F(DirServer, WithoutAnyAddressItSendsNothingAndLooksAgain) {
    Make({}, 11001);  // no cache file either
    Start();
    // The timer runs although nothing was sent, since its tick is what starts the next look-up.
    ASSERT_TRUE(Pump([&] { return timers->IsRunning(200); }));
    EXPECT_TRUE(client->servers().empty());
    // With an address known, both calls would send a datagram at once; the empty server.got at the
    // end shows that they do not here.
    client->DirLookup(1, "Bob", "bob@x");
    client->ChangeNames("Me", "me@x", "pw2", false, "");
    timers->Fire(200);
    ASSERT_TRUE(Pump([&] { return lookups.size() == 2; }));
    test::Pump([] { return false; }, 100);
    EXPECT_TRUE(server.got.empty());
}

TEST_F(DirServer, DropsDatagramsFromOtherAddressesAndSurvivesJunk) {
    Register();
    FakeDirServer stranger;
    ASSERT_TRUE(stranger.Bind(Loop(3), 0));
    stranger.Send("nbob@x;Bob;1.2.3.4;7770;1;0;tok", QHostAddress(Loop(9)), client->LocalPort());
    test::Pump([] { return false; }, 100);
    EXPECT_EQ(owner.Replies().size(), 1);
    // Junk, fields of 4000 characters, a datagram far above 4500 bytes, a zero byte.
    const QString big(4000, QLatin1Char('A'));
    // The sender of the last datagram received is the address and port on which the client
    // listens.
    server.Send("g" + big + ";" + big, server.got.back().from, server.got.back().port);
    server.Send(QString(9000, QLatin1Char('w')), server.got.back().from, server.got.back().port);
    // Goes out through the socket itself instead of Send, so these four bytes travel exactly as
    // written.
    QByteArray raw("\x01\x02\xff\xfe", 4);
    server.socket.writeDatagram(raw, server.got.back().from, server.got.back().port);
    server.Send(QStringLiteral("n%1;;;;;;t0k").arg(QChar(0)), server.got.back().from,
                server.got.back().port);
    // One reply comes from Register, so at least three of the four datagrams above must have been
    // passed on.
    WaitReplies(4);
    // The first of them was 1 + 4000 + 1 + 4000 = 8002 characters long; index 0 is the
    // registration's reply.
    EXPECT_EQ(owner.got[1].data.size(), 4500);  // cut at 4500 bytes
    EXPECT_LE(static_cast<int>(owner.got[2].wparam), 4500 + 64);
}

TEST_F(DirServer, AcknowledgesPresenceAndSendsTheListInChunks) {
    Register();
    server.Reply("nbob@x;Bob;1.2.3.4;7770;1;0;T123");
    // Has no token field, and is acknowledged all the same, with an empty token.
    server.Reply("nbob@x;Bob");
    ASSERT_TRUE(WaitGot(3));
    EXPECT_EQ(server.got[1].text, "vme@x;T123");
    EXPECT_EQ(server.got[2].text, "vme@x;");
    // 900 characters or fewer in one datagram...
    QStringList people;
    for (int i = 0; i < 100; ++i)
        people << QStringLiteral("p%1@x.example").arg(i, 3, 10, QChar('0'));
    // An address has 14 characters, so 100 of them and 99 separators make 1499. The first 899 are
    // exactly 60 addresses (60 * 15 - 1) and fit in one datagram. A chunk of 900 or more that ends
    // between addresses needs at least 61 of them, or 914 characters.
    const QString list = people.join(';');  // 1499 characters
    client->BuddyStart("me@x", list.left(899));
    const QStringList chunks = CDirServer::Chunks(list);
    ASSERT_GE(chunks.size(), 2);
    for (int i = 0; i + 1 < chunks.size(); ++i) {
        EXPECT_GE(chunks[i].size(), 900);
        // The joined length of the chunks so far is the index of the character after them. It must
        // be a separator, or an address would be split between two datagrams.
        EXPECT_TRUE(list.mid(chunks.mid(0, i + 1).join(';').size(), 1) == ";");
    }
    EXPECT_EQ(chunks.join(';'), list);
    client->BuddyStart("me@x", list);
    // The four before the chunks are the registration, two acknowledgements and the short list.
    ASSERT_TRUE(WaitGot(4 + static_cast<size_t>(chunks.size())));
    EXPECT_EQ(server.got[3].text, "ume@x;" + list.left(899));
    for (int i = 0; i < chunks.size(); ++i)
        EXPECT_EQ(server.got[4 + static_cast<size_t>(i)].text, "ume@x;" + chunks[i]);
    // "m" '0': the unacknowledged list goes again after 50 s, then every 10 s; "u" ends it.
    server.Reply("m0");
    ASSERT_TRUE(Pump([&] { return timers->Interval(199) == 50000; }));
    timers->Fire(199);
    // All chunks are sent again, not just a part of the list.
    ASSERT_TRUE(WaitGot(4 + 2 * static_cast<size_t>(chunks.size())));
    EXPECT_EQ(timers->Interval(199), 10000);
    server.Reply("ume@x");
    ASSERT_TRUE(Pump([&] { return !timers->IsRunning(199); }));
    EXPECT_TRUE(client->pendingBuddyList().isEmpty());
}

TEST_F(DirServer, KeepAliveIntervalFromTheServer) {
    Register();
    struct Case {
        const char* timeout;
        int interval;
        bool restarted;
    };
    // The rows share one client, so their order matters: the second 60000 changes nothing and
    // leaves the timer alone, while the second 5000 restarts it. 120000 is still accepted; 120001
    // falls back to 45000, as does text that is not a number.
    const Case cases[] = {
        {"5000", 45000, true},    {"5000", 45000, true},  // out of range: applied every time
        {"60000", 60000, true},   {"60000", 60000, false}, {"junk", 45000, true},
        {"120000", 120000, true}, {"120001", 45000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        // The history grows when a timer is set, so comparing sizes shows a restart even where the
        // interval stays the same.
        const size_t before = timers->History().size();
        client->SetTimeout(c.timeout);
        EXPECT_EQ(client->keepAliveInterval(), c.interval);
        EXPECT_EQ(timers->History().size() > before, c.restarted);
    }
}

TEST_F(DirServer, ChangeOfPersonalInformation) {
    Register();
    client->ChangeNames("New", "new@x", "pw2", true, "Hey");
    client->ChangeNames("New", "new@x", "pw2", true, "Hey");
    ASSERT_EQ(prompter.Texts().size(), 1u);
    EXPECT_EQ(prompter.Texts()[0], "change already in progress");
    ASSERT_TRUE(WaitGot(2));
    test::Pump([] { return false; }, 50);
    // Still two: the second ChangeNames was refused with a box and sent nothing.
    EXPECT_EQ(server.got.size(), 2u);
    // The old address, name and password come first, then the new ones with the listing flag and
    // the text.
    EXPECT_EQ(server.got[1].text, "wme@x;Me;pw1;new@x;New;pw2;1;Hey");
    EXPECT_EQ(timers->Interval(198), 20000);
    timers->Fire(198);  // unanswered: sent again
    ASSERT_TRUE(WaitGot(3));
    EXPECT_EQ(server.got[2].text, server.got[1].text);
    server.Reply("w0");
    WaitReplies(2);
    // The server answered only "w0"; the client adds the data it had asked for, so the owner
    // learns what the answer refers to.
    EXPECT_EQ(owner.Replies()[1], "w0;new@x;New;pw2;1;Hey");
    EXPECT_FALSE(client->changePending());
    EXPECT_FALSE(timers->IsRunning(198));
    // The accepted identity is the one registered from now on.
    timers->Fire(200);
    ASSERT_TRUE(WaitGot(4));
    EXPECT_EQ(server.got[3].text, "snew@x");
}

TEST_F(DirServer, ARefusedChangeKeepsTheOldIdentity) {
    Register();
    client->ChangeNames("New", "new@x", "pw2", false, "");
    ASSERT_TRUE(WaitGot(2));
    server.Reply("w4");
    WaitReplies(2);
    EXPECT_EQ(owner.Replies()[1], "w4;new@x;New;pw2;0;");
    timers->Fire(200);
    ASSERT_TRUE(WaitGot(3));
    EXPECT_EQ(server.got[2].text, "sme@x");
    // The listing too: a later registration carries the one the server still has, not the
    // refused one.
    timers->Fire(200);  // keep-alive 2, 10 s
    timers->Fire(200);
    ASSERT_TRUE(WaitGot(5));
    // Index 4, after the registration, the change and two keep-alives. The refused change had
    // asked for no listing and an empty text.
    EXPECT_EQ(server.got[4].text, "rme@x;Me;pw1;1.1.2;C00K1E;1;Hi");
}

TEST_F(DirServer, GoodbyeAndThePendingChangeWarning) {
    Register();
    client->ChangeNames("New", "new@x", "pw2", false, "");
    client->SayGoodbye();
    ASSERT_TRUE(WaitGot(3));
    // The change is still unanswered, so the goodbye carries the old address and password.
    EXPECT_EQ(server.got[2].text, "xme@x;pw1");
    EXPECT_EQ(client->state(), 0);
    ASSERT_EQ(prompter.History().size(), 1u);
    EXPECT_TRUE(prompter.History()[0].text.startsWith(
        "Your change of personal information request is still pending."));
    EXPECT_EQ(prompter.History()[0].style, MB_OK | MB_ICONERROR);
    // Destroying the client after a goodbye must not send a second one: the count stays at
    // registration, change and goodbye.
    client.reset();  // once only
    test::Pump([] { return false; }, 50);
    EXPECT_EQ(server.got.size(), 3u);
}

TEST_F(DirServer, LookUpsRepeatUntilStopped) {
    Register();
    client->DirLookup(2, "Bob", "bob@x");
    EXPECT_EQ(timers->Interval(202), 10000);
    // DirLookup sends the first request itself and this tick the second; look-up 2 runs on timer
    // 202.
    timers->Fire(202);
    ASSERT_TRUE(WaitGot(3));
    EXPECT_EQ(server.Texts().mid(1), (QStringList{"tbob@x", "tbob@x"}));
    client->StopLookup(2);
    EXPECT_FALSE(timers->IsRunning(202));
    EXPECT_TRUE(client->pendingLookup(2).second.isEmpty());
}

TEST_F(DirServer, NoPasswordInTheLog) {
    // Set before the client is made, so the log covers the registration, the change and the
    // goodbye, each of which carries a password. Both passwords begin with Zq9, so one search
    // finds either.
    SetLogFile(dir.filePath("hvn.log"));
    Make({Loop(1)});
    client->StartRegistration("Me", "me@x", "Zq9-pw", "C00K1E", port.get(), 2, false, "");
    ASSERT_TRUE(WaitGot(1));
    server.Reply("r0;1.1.2;0;");
    WaitReplies(1);
    client->ChangeNames("Me", "me@x", "Zq9-new", false, "");
    ASSERT_TRUE(WaitGot(2));
    server.Reply("w0");
    WaitReplies(2);
    client->SayGoodbye();
    SetLogFile(QString());
    QFile f(dir.filePath("hvn.log"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray log = f.readAll();
    // Shows that the log was written at all; without this the next check would also pass on an
    // empty file.
    EXPECT_TRUE(log.contains("REGISTER"));
    EXPECT_FALSE(log.contains("Zq9")) << log.constData();
}

TEST(ServerListTest, CacheFileForms) {
    QTemporaryDir dir;
    const QString path = dir.filePath("hvncache.ds");
    ServerList l;
    l.LoadNames({QHostAddress("10.0.0.1"), QHostAddress("::1"), QHostAddress("10.0.0.2"),
                 QHostAddress("10.0.0.3")});
    // Four given, three kept: the IPv6 address is dropped, as the cache holds 4 bytes for each
    // address.
    EXPECT_EQ(l.count(), 3);
    l.SaveCache(path);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // 0c is 12, the byte count of three addresses.
    EXPECT_EQ(f.readAll(), QByteArray::fromHex("0c0a0000010a0000020a000003"));
    f.close();
    // First byte 10: two addresses, the two bytes after them ignored.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromHex("0a0a0000090a000008ffff"));
    f.close();
    ServerList c;
    ASSERT_EQ(c.LoadCache(path), 0);
    EXPECT_EQ(c.count(), 2);
    EXPECT_EQ(c.Current(), QHostAddress("10.0.0.9"));
    // A header longer than the file: only whole addresses present count; empty file; missing.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The header claims 255 bytes but only 4 follow, which gives one address. Loading replaces the
    // two held before.
    f.write(QByteArray::fromHex("ff0a000009"));
    f.close();
    ASSERT_EQ(c.LoadCache(path), 0);
    EXPECT_EQ(c.count(), 1);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    EXPECT_EQ(c.LoadCache(path), -1);
    EXPECT_EQ(c.LoadCache(dir.filePath("none")), -1);
    // More than 63 addresses: 63 kept.
    QList<QHostAddress> many;
    for (int i = 0; i < 80; ++i) many << QHostAddress(quint32(0x0A000000 + i));
    l.LoadNames(many);
    // 63 * 4 = 252 still fits in the single count byte of the cache file, while 64 * 4 = 256 would
    // not.
    EXPECT_EQ(l.count(), 63);
}

}  // namespace
}  // namespace hvn
