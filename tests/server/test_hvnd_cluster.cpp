// Several hvnd processes over one PostgreSQL server, driven with directory datagrams as the
// telephones send them: presence, look-ups and accounts across nodes, a node killed, the database
// lost while the nodes run, and the database unreachable or too new at start.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include "tests/support/DirDatagrams.h"
#include "tests/support/HvndProcess.h"
#include "tests/support/PgCluster.h"

using namespace hvn::test;

namespace {

QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "hvnd_cluster_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    return *QCoreApplication::instance();
}

// Keep-alive interval of the nodes in these tests: a registration not heard of for three
// intervals goes offline; presence rows of a dead node lapse after four and the lease margin
// (one more interval here), swept every interval.
constexpr int kKeepAliveMs = 1500;

const QByteArray kAnn = "o'brien@example.com";
// No ';' in them: it separates the fields of a datagram.
const QByteArray kBob = "bob\"') DROP TABLE account --@example.com";
const QByteArray kCy = "cy' OR '1'='1@example.com";

class HvndCluster : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        url_ = pg_.Start();
        ASSERT_FALSE(url_.isEmpty()) << pg_.Error().toStdString();
    }
    // Node n (1 or 2) on 127.0.0.1 and 127.0.0.11.
    bool StartNode(HvndProcess& node, int n) {
        const QString address = n == 1 ? QStringLiteral("127.0.0.1") : QStringLiteral("127.0.0.11");
        const quint16 port = node.port ? node.port : FreeHvndPort(address);
        QStringList args = {QStringLiteral("--database"),       url_,
                            QStringLiteral("--test-keepalive"), QString::number(kKeepAliveMs),
                            QStringLiteral("--lease-margin"),   QString::number(leaseMarginMs_),
                            QStringLiteral("--log-level"),      QStringLiteral("2"),
                            QStringLiteral("--identity"),       IdentityFile()};
        if (!keyFile_.isEmpty()) args << QStringLiteral("--login-cache-key") << keyFile_;
        return node.Start(address, port, args);
    }
    static bool Registered(DirPhone& phone, const QByteArray& name, const QByteArray& status,
                           std::initializer_list<DirPhone*> others = {}) {
        phone.Register(name);
        const DirReply r = Ask(phone, 0, {}, "r", others, 10000);
        return r.command == 'r' && r.Field(1) == status;
    }
    // Ann registers with Bob on her list, then Bob: Ann sees him online.
    static void BobOnlineForAnn(DirPhone& ann, DirPhone& bob) {
        ASSERT_TRUE(Registered(ann, "Ann", "0"));
        ASSERT_EQ(Ask(ann, 'u', kAnn + ';' + kBob, "u").command, 'u');
        ASSERT_TRUE(Registered(bob, "Bob", "0", {&ann}));
        ASSERT_TRUE(RunPhones(
            {&ann, &bob}, [&] { return ann.Presence(kBob) == 1; }, 5000));
    }
    // The nodes' identity key, shared by the nodes of the database, in the test's own folder.
    QString IdentityFile() const { return home_.filePath(QStringLiteral("hvnd.key")); }
    PgCluster pg_;
    QTemporaryDir home_;
    QString url_;
    int leaseMarginMs_ = kKeepAliveMs;
    QString keyFile_;
};

TEST_F(HvndCluster, TwoNodesServeOneDirectory) {
    HvndProcess n1, n2;
    ASSERT_TRUE(StartNode(n1, 1)) << n1.Log().toStdString();
    ASSERT_TRUE(StartNode(n2, 2)) << n2.Log().toStdString();
    DirPhone ann(QStringLiteral("127.0.0.21"), n1.bind, n1.port, kAnn);
    DirPhone bob(QStringLiteral("127.0.0.22"), n2.bind, n2.port, kBob);
    DirPhone cy(QStringLiteral("127.0.0.23"), n2.bind, n2.port, kCy);

    // Ann, at the first node, watches Bob and Cy before they come.
    ASSERT_TRUE(Registered(ann, "Ann", "0")) << n1.Log().toStdString();
    ASSERT_EQ(Ask(ann, 'u', kAnn + ';' + kBob + ';' + kCy, "u").command, 'u');
    // Bob registers at the second node: Ann hears him come online, with his address.
    ASSERT_TRUE(Registered(bob, "Bob", "0", {&ann}));
    ASSERT_TRUE(RunPhones(
        {&ann, &bob}, [&] { return ann.Presence(kBob) == 1; }, 5000));
    EXPECT_EQ(ann.notices.last().Field(3), QByteArray("127.0.0.22"));
    EXPECT_EQ(ann.notices.last().Field(2), QByteArray("Bob"));
    // Bob's list names Ann, who is online at the other node: he hears so at once.
    ASSERT_EQ(Ask(bob, 'u', kBob + ';' + kAnn, "u", {&ann}).command, 'u');
    ASSERT_TRUE(RunPhones(
        {&ann, &bob}, [&] { return bob.Presence(kAnn) == 1; }, 5000));
    EXPECT_EQ(bob.notices.last().Field(3), QByteArray("127.0.0.21"));

    // Look-ups across the nodes answer the other's address; unknown people are no users.
    const DirReply found = Ask(ann, 't', kBob, "ge", {&bob});
    ASSERT_EQ(found.command, 'g');
    EXPECT_EQ(found.Field(1), kBob);
    EXPECT_EQ(found.Field(3), QByteArray("127.0.0.22"));
    EXPECT_EQ(Ask(bob, 't', kAnn, "ge", {&ann}).Field(3), QByteArray("127.0.0.21"));
    const DirReply nobody = Ask(ann, 't', "nobody' OR ''='@example.com", "ge", {&bob});
    EXPECT_EQ(nobody.command, 'e');
    EXPECT_EQ(nobody.Field(2), QByteArray("3"));

    // Cy registers at the second node: Ann hears it.
    ASSERT_TRUE(Registered(cy, "Cy", "0", {&ann, &bob}));
    ASSERT_TRUE(RunPhones(
        {&ann, &bob, &cy}, [&] { return ann.Presence(kCy) == 1; }, 5000));
    // Bob says goodbye: Ann, at the other node, hears him go offline.
    bob.Goodbye();
    ASSERT_TRUE(RunPhones(
        {&ann, &cy}, [&] { return ann.Presence(kBob) == 0; }, 5000));
    EXPECT_EQ(Ask(ann, 't', kBob, "ge", {&cy}).Field(2), QByteArray("1"));  // a user, offline

    // The accounts are shared: Bob's password is checked at the first node too.
    DirPhone bobAtOne(QStringLiteral("127.0.0.22"), n1.bind, n1.port, kBob, "wrong");
    ASSERT_TRUE(Registered(bobAtOne, "Bob", "4", {&ann, &cy}));
    bobAtOne.password = "pw";
    ASSERT_TRUE(Registered(bobAtOne, "Bob", "1", {&ann, &cy}));
    ASSERT_TRUE(RunPhones(
        {&ann, &cy, &bobAtOne}, [&] { return ann.Presence(kBob) == 1; }, 5000));
    EXPECT_EQ(pg_.Sql(QStringLiteral("SELECT count(*) FROM account")), QStringLiteral("3"));

    // Cy's telephone moves to the first node while the second still runs (it rotated): Dan, who
    // watches Cy from the second node, never hears Cy go offline, also after the time at which
    // the second node's registration of Cy would have expired.
    DirPhone dan(QStringLiteral("127.0.0.24"), n2.bind, n2.port, "dan@example.com");
    ASSERT_TRUE(Registered(dan, "Dan", "0", {&ann, &cy, &bobAtOne}));
    ASSERT_EQ(Ask(dan, 'u', "dan@example.com;" + kCy, "u", {&ann, &cy, &bobAtOne}).command, 'u');
    ASSERT_TRUE(RunPhones(
        {&ann, &cy, &bobAtOne, &dan}, [&] { return dan.Presence(kCy) == 1; }, 5000));
    cy.SetServer(n1.bind, n1.port);
    cy.registered = false;
    ASSERT_TRUE(Registered(cy, "Cy", "1", {&ann, &bobAtOne, &dan}));
    RunPhones(
        {&ann, &cy, &bobAtOne, &dan}, [] { return false; }, 4 * kKeepAliveMs);
    EXPECT_EQ(dan.OfflineNotices(kCy), 0);
    EXPECT_EQ(ann.OfflineNotices(kCy), 0);
    EXPECT_EQ(Ask(dan, 't', kCy, "ge", {&ann, &cy, &bobAtOne}).command, 'g');
    EXPECT_EQ(pg_.Sql(QStringLiteral(
                  "SELECT node FROM presence WHERE email = 'cy'' OR ''1''=''1@example.com'")),
              QStringLiteral("127.0.0.1:%1").arg(n1.port));
}

TEST_F(HvndCluster, ADeadNodesTelephonesMoveOrLapse) {
    HvndProcess n1, n2;
    ASSERT_TRUE(StartNode(n1, 1)) << n1.Log().toStdString();
    ASSERT_TRUE(StartNode(n2, 2)) << n2.Log().toStdString();
    DirPhone ann(QStringLiteral("127.0.0.21"), n1.bind, n1.port, kAnn);
    DirPhone bob(QStringLiteral("127.0.0.22"), n2.bind, n2.port, kBob);
    DirPhone cy(QStringLiteral("127.0.0.23"), n2.bind, n2.port, kCy);
    ASSERT_TRUE(Registered(ann, "Ann", "0"));
    ASSERT_EQ(Ask(ann, 'u', kAnn + ';' + kBob + ';' + kCy, "u").command, 'u');
    ASSERT_TRUE(Registered(bob, "Bob", "0", {&ann}));
    ASSERT_TRUE(Registered(cy, "Cy", "0", {&ann, &bob}));
    ASSERT_TRUE(RunPhones(
        {&ann, &bob, &cy}, [&] { return ann.Presence(kBob) == 1 && ann.Presence(kCy) == 1; },
        5000));

    // Bob invites a friend through his node's referral service just before it dies.
    {
        QByteArray request(1024, '\0');
        const char head[] = {0x52, 0x53, 0x00, 0x01, 0x52, 0x53, 0x01, 0x00};
        request.replace(0, 8, QByteArray(head, 8));
        request.replace(8, 8, "Filler01");
        request.replace(16, 40, QByteArray(40, 'c'));
        request.replace(56, 8, "Filler02");
        const QByteArray friendEmail = "zed'); DELETE FROM invitation --@example.com";
        request.replace(64, friendEmail.size(), friendEmail);
        request.replace(128, kBob.size(), kBob);
        request.replace(192, 3, "Bob");
        QTcpSocket tcp;
        tcp.connectToHost(n2.bind, n2.port);
        ASSERT_TRUE(tcp.waitForConnected(3000));
        tcp.write(request);
        ASSERT_TRUE(tcp.waitForReadyRead(5000));
        const QByteArray reply = tcp.read(4);
        ASSERT_EQ(reply.size(), 4);
        EXPECT_NE(qFromLittleEndian<quint32>(reply.constData()) & 0x52530002u, 0u);
    }
    n2.Kill9();
    // Bob's telephone gets no keep-alive answers and registers at the next address: the first
    // node. Cy's telephone is gone with its node.
    bob.registered = false;
    bob.SetServer(n1.bind, n1.port);
    ASSERT_TRUE(Registered(bob, "Bob", "1", {&ann}));
    // Cy's row lapses with its lease; Ann hears Cy go offline, never Bob.
    ASSERT_TRUE(RunPhones(
        {&ann, &bob}, [&] { return ann.Presence(kCy) == 0; }, 6 * kKeepAliveMs + 5000))
        << n1.Log().toStdString();
    EXPECT_EQ(ann.OfflineNotices(kBob), 0);
    EXPECT_EQ(ann.Presence(kBob), 1);
    EXPECT_EQ(Ask(ann, 't', kBob, "ge", {&bob}).Field(3), QByteArray("127.0.0.22"));
    EXPECT_EQ(Ask(ann, 't', kCy, "ge", {&bob}).command, 'e');
    EXPECT_EQ(pg_.Sql(QStringLiteral("SELECT string_agg(node, ',' ORDER BY node) FROM presence")),
              QStringLiteral("127.0.0.1:%1,127.0.0.1:%1").arg(n1.port));
    // Nothing of the accounts and invitations is lost with the node.
    EXPECT_EQ(pg_.Sql(QStringLiteral("SELECT count(*) FROM account")), QStringLiteral("3"));
    EXPECT_EQ(pg_.Sql(QStringLiteral("SELECT friend_email FROM invitation")),
              QStringLiteral("zed'); DELETE FROM invitation --@example.com"));

    // The second node comes back: Cy registers there again and Ann hears it.
    ASSERT_TRUE(StartNode(n2, 2)) << n2.Log().toStdString();
    cy.registered = false;
    ASSERT_TRUE(Registered(cy, "Cy", "1", {&ann, &bob}));
    ASSERT_TRUE(RunPhones(
        {&ann, &bob, &cy}, [&] { return ann.Presence(kCy) == 1; }, 5000));
}

TEST_F(HvndCluster, ANodeStoppedCleanlyLetsItsTelephonesMoveWithoutGoingOffline) {
    HvndProcess n1, n2;
    ASSERT_TRUE(StartNode(n1, 1)) << n1.Log().toStdString();
    ASSERT_TRUE(StartNode(n2, 2)) << n2.Log().toStdString();
    DirPhone ann(QStringLiteral("127.0.0.21"), n1.bind, n1.port, kAnn);
    DirPhone bob(QStringLiteral("127.0.0.22"), n2.bind, n2.port, kBob);
    ASSERT_NO_FATAL_FAILURE(BobOnlineForAnn(ann, bob));

    n2.Stop();
    EXPECT_EQ(n2.WaitForExit(5000), 0);
    // Bob is still found where he is while his telephone finds the other node.
    RunPhones(
        {&ann}, [] { return false; }, 500);
    EXPECT_EQ(Ask(ann, 't', kBob, "ge").Field(3), QByteArray("127.0.0.22"));
    bob.registered = false;
    bob.SetServer(n1.bind, n1.port);
    ASSERT_TRUE(Registered(bob, "Bob", "1", {&ann}));
    RunPhones(
        {&ann, &bob}, [] { return false; }, 2 * kKeepAliveMs);
    EXPECT_EQ(ann.OfflineNotices(kBob), 0);
    EXPECT_EQ(ann.Presence(kBob), 1);
}

// A telephone as the real one moves on: its own e-mail answered "not known" makes it register
// afresh at the same node; two keep-alives unanswered, then two registrations unanswered (10 s
// each), make it register at the next node.
class MovingPhone {
  public:
    MovingPhone(DirPhone& phone, QByteArray name, HvndProcess& next)
        : phone_(phone), name_(std::move(name)), next_(next) {}
    void Step() {
        const DirReply e = phone_.Take('e');
        if (e.command && e.Field(1) == phone_.email) {
            phone_.registered = false;
            phone_.Register(name_);
        }
        int answers = 0;
        for (const DirReply& r : phone_.inbox) answers += r.command == 's' || r.command == 'r';
        phone_.inbox.clear();
        if (answers > 0 || !phone_.registered) {
            lastAnswer_.start();
            return;
        }
        if (!lastAnswer_.isValid()) lastAnswer_.start();
        // Two keep-alive intervals, then 10 s for each of the two unanswered registrations.
        if (!moved_ && lastAnswer_.elapsed() > 2 * kKeepAliveMs + 20000) {
            moved_ = true;
            phone_.SetServer(next_.bind, next_.port);
            phone_.registered = false;
            phone_.Register(name_);
        }
    }
    bool Moved() const { return moved_; }

  private:
    DirPhone& phone_;
    QByteArray name_;
    HvndProcess& next_;
    QElapsedTimer lastAnswer_;
    bool moved_ = false;
};

// Watchers at the surviving node count the offline notices: a node restarted (killed and
// started again, then stopped and started) and a node killed for good. Telephones that come
// back are never reported offline; the one that stopped with the dead node lapses between two
// keep-alive intervals plus the lease margin and five intervals plus the margin after the kill.
TEST_F(HvndCluster, NoWatcherHearsOfflineForATelephoneThatComesBack) {
    leaseMarginMs_ = 35000;
    HvndProcess n1, n2;
    ASSERT_TRUE(StartNode(n1, 1)) << n1.Log().toStdString();
    ASSERT_TRUE(StartNode(n2, 2)) << n2.Log().toStdString();
    const QByteArray kDan = "dan@example.com";
    DirPhone ann(QStringLiteral("127.0.0.21"), n2.bind, n2.port, kAnn);
    DirPhone bob(QStringLiteral("127.0.0.22"), n1.bind, n1.port, kBob);
    DirPhone cy(QStringLiteral("127.0.0.23"), n1.bind, n1.port, kCy);
    DirPhone dan(QStringLiteral("127.0.0.24"), n1.bind, n1.port, kDan);
    ASSERT_TRUE(Registered(ann, "Ann", "0"));
    ASSERT_EQ(Ask(ann, 'u', kAnn + ';' + kBob + ';' + kCy + ';' + kDan, "u").command, 'u');
    ASSERT_TRUE(Registered(bob, "Bob", "0", {&ann}));
    ASSERT_TRUE(Registered(cy, "Cy", "0", {&ann, &bob}));
    ASSERT_TRUE(Registered(dan, "Dan", "0", {&ann, &bob, &cy}));
    MovingPhone mb(bob, "Bob", n2), mc(cy, "Cy", n2), md(dan, "Dan", n2);
    bool cyStopped = false;
    auto run = [&](const std::function<bool()>& done, int ms) {
        return RunPhones(
            {&ann, &bob, &cy, &dan},
            [&] {
                mb.Step();
                if (!cyStopped) mc.Step();
                md.Step();
                return done();
            },
            ms);
    };
    ASSERT_TRUE(run(
        [&] {
            return ann.Presence(kBob) == 1 && ann.Presence(kCy) == 1 && ann.Presence(kDan) == 1;
        },
        5000));

    // Restarts: the node killed and started again at once, then stopped and started.
    for (int round = 0; round < 2; ++round) {
        if (round == 0)
            n1.Kill9();
        else
            n1.Stop();
        ASSERT_TRUE(StartNode(n1, 1)) << n1.Log().toStdString();
        n1.Log();
        run([] { return false; }, 4 * kKeepAliveMs);
        ASSERT_TRUE(n1.Log().contains(QStringLiteral("r 127.0.0.24")))
            << "Dan registered again: " << n1.Log().toStdString();
        EXPECT_FALSE(mb.Moved() || mc.Moved() || md.Moved()) << round;
    }
    EXPECT_EQ(ann.OfflineNotices(kBob) + ann.OfflineNotices(kCy) + ann.OfflineNotices(kDan), 0);

    // Killed for good: Bob and Dan move to the second node; Cy's telephone stops with it.
    cy.keepAliveMs = 0;
    cyStopped = true;
    QElapsedTimer sinceKill;
    n1.Kill9();
    sinceKill.start();
    ASSERT_TRUE(
        run([&] { return ann.Presence(kCy) == 0; }, 5 * kKeepAliveMs + leaseMarginMs_ + 10000))
        << n2.Log().toStdString();
    const qint64 lapsed = sinceKill.elapsed();
    std::printf("killed node: Cy offline for Ann %lld ms after the kill\n",
                static_cast<long long>(lapsed));
    EXPECT_GE(lapsed, 2 * kKeepAliveMs + leaseMarginMs_ - 1000);
    EXPECT_TRUE(mb.Moved() && md.Moved());
    run([] { return false; }, 2 * kKeepAliveMs);
    EXPECT_EQ(ann.OfflineNotices(kBob), 0);
    EXPECT_EQ(ann.OfflineNotices(kDan), 0);
    EXPECT_EQ(ann.OfflineNotices(kCy), 1);
    EXPECT_EQ(Ask(ann, 't', kBob, "ge", {&bob, &dan}).Field(3), QByteArray("127.0.0.22"));
    EXPECT_EQ(Ask(ann, 't', kCy, "ge", {&bob, &dan}).command, 'e');
}

// Nodes given the same login cache key: a telephone that proved its password at one node
// registers at the other without a new Argon2id check; a wrong password is still refused.
TEST_F(HvndCluster, APasswordProvenAtOneNodeIsAcceptedAtTheOther) {
    QTemporaryDir keys;
    keyFile_ = keys.filePath(QStringLiteral("login.key"));
    QFile key(keyFile_);
    ASSERT_TRUE(key.open(QIODevice::WriteOnly));
    key.write(QByteArray(48, 'k'));
    key.close();
    HvndProcess n1, n2;
    ASSERT_TRUE(StartNode(n1, 1)) << n1.Log().toStdString();
    ASSERT_TRUE(StartNode(n2, 2)) << n2.Log().toStdString();
    DirPhone ann(QStringLiteral("127.0.0.21"), n1.bind, n1.port, kAnn);
    ASSERT_TRUE(Registered(ann, "Ann", "0"));
    ASSERT_TRUE(RunPhones(
        {&ann}, [&] { return pg_.Sql(QStringLiteral("SELECT count(*) FROM proven_login")) == "1"; },
        5000));
    EXPECT_EQ(pg_.Sql(QStringLiteral("SELECT count(*) FROM proven_login WHERE position('pw' in "
                                     "encode(tag, 'escape')) > 0")),
              QStringLiteral("0"));
    n1.Kill9();
    ann.registered = false;
    ann.SetServer(n2.bind, n2.port);
    ASSERT_TRUE(Registered(ann, "Ann", "1"));
    EXPECT_TRUE(n2.Log().contains(QStringLiteral("online (password proven before)")))
        << n2.Log().toStdString();
    DirPhone mallory(QStringLiteral("127.0.0.29"), n2.bind, n2.port, kAnn, "guess");
    EXPECT_TRUE(Registered(mallory, "M", "4"));
}

TEST_F(HvndCluster, DatabaseLostWhileRunning) {
    HvndProcess n1, n2;
    ASSERT_TRUE(StartNode(n1, 1)) << n1.Log().toStdString();
    ASSERT_TRUE(StartNode(n2, 2)) << n2.Log().toStdString();
    DirPhone ann(QStringLiteral("127.0.0.21"), n1.bind, n1.port, kAnn);
    DirPhone bob(QStringLiteral("127.0.0.22"), n2.bind, n2.port, kBob);
    ASSERT_NO_FATAL_FAILURE(BobOnlineForAnn(ann, bob));
    {
        DirPhone cy(QStringLiteral("127.0.0.23"), n2.bind, n2.port, kCy);
        ASSERT_TRUE(Registered(cy, "Cy", "0", {&ann, &bob}));
        cy.Goodbye();
        ASSERT_TRUE(RunPhones(
            {&ann, &bob, &cy},
            [&] { return pg_.Sql(QStringLiteral("SELECT count(*) FROM presence")) == "2"; }, 5000));
    }

    ASSERT_TRUE(pg_.Stop());
    ASSERT_TRUE(n1.WaitForLog(QStringLiteral("database unreachable"), 10000));
    // Keep-alives of the telephones held are still answered, for longer than a registration
    // would last without them.
    ann.inbox.clear();
    RunPhones(
        {&ann, &bob}, [] { return false; }, 4 * kKeepAliveMs);
    int answered = 0;
    for (const DirReply& r : ann.inbox) answered += r.command == 's';
    EXPECT_GE(answered, 3);
    EXPECT_EQ(ann.Take('e').command, 0);
    EXPECT_EQ(ann.OfflineNotices(kBob), 0);
    // Look-ups of people offline or unknown are answered from the node's memory: Cy, whose
    // account was made at the other node, is not online; a made-up address is nobody.
    const DirReply cy = Ask(ann, 't', kCy, "ge", {&bob}, 3000);
    EXPECT_EQ(cy.command, 'e');
    EXPECT_EQ(cy.Field(2), QByteArray("1"));
    const DirReply nobody = Ask(ann, 't', "nobody@example.com", "ge", {&bob}, 3000);
    EXPECT_EQ(nobody.command, 'e');
    EXPECT_EQ(nobody.Field(2), QByteArray("3"));
    // A change of personal information is refused with "database unreachable".
    const QByteArray change = kAnn + ";Ann;pw;" + kAnn + ";Ann Changed;pw;0;";
    const DirReply refused = Ask(ann, 'w', change, "w", {&bob}, 10000);
    ASSERT_EQ(refused.command, 'w');
    EXPECT_EQ(refused.Field(1), QByteArray("6"));

    ASSERT_FALSE(pg_.Start().isEmpty()) << pg_.Error().toStdString();
    ASSERT_TRUE(n1.WaitForLog(QStringLiteral("database reachable again"), 15000));
    // The refused change left nothing behind; the same change now succeeds.
    EXPECT_EQ(
        pg_.Sql(QStringLiteral("SELECT name FROM account WHERE email = 'o''brien@example.com'")),
        QStringLiteral("Ann"));
    DirReply accepted;
    ASSERT_TRUE(RunPhones(
        {&ann, &bob},
        [&] {
            accepted = Ask(ann, 'w', change, "w", {&bob}, 3000);
            return accepted.command == 'w' && accepted.Field(1) == "0";
        },
        15000))
        << accepted.Field(1).constData();
    EXPECT_EQ(
        pg_.Sql(QStringLiteral("SELECT name FROM account WHERE email = 'o''brien@example.com'")),
        QStringLiteral("Ann Changed"));
    // Both nodes wrote their registrations again and presence flows as before.
    ASSERT_TRUE(RunPhones(
        {&ann, &bob},
        [&] { return pg_.Sql(QStringLiteral("SELECT count(*) FROM presence")) == "2"; }, 10000));
    bob.Goodbye();
    ASSERT_TRUE(RunPhones(
        {&ann}, [&] { return ann.Presence(kBob) == 0; }, 5000));
}

TEST_F(HvndCluster, AHangingDatabaseHoldsUpOnlyWhatNeedsIt) {
    HvndProcess n1;
    ASSERT_TRUE(StartNode(n1, 1)) << n1.Log().toStdString();
    DirPhone ann(QStringLiteral("127.0.0.21"), n1.bind, n1.port, kAnn);
    DirPhone bob(QStringLiteral("127.0.0.22"), n1.bind, n1.port, kBob);
    DirPhone cy(QStringLiteral("127.0.0.23"), n1.bind, n1.port, kCy);
    ASSERT_NO_FATAL_FAILURE(BobOnlineForAnn(ann, bob));
    // From here on the test sends every keep-alive itself and times its answer.
    ann.keepAliveMs = bob.keepAliveMs = 0;
    // One round: Ann's and Bob's keep-alives and Ann's look-up of Bob (online here). The times
    // of the answers in microseconds, -1 for one that did not come within a second.
    auto round = [&](std::vector<qint64>* times) {
        n1.Log();  // a log pipe left full would stop the node
        QThread::msleep(1);
        times->push_back(TimedAsk(ann, 's', kAnn, 's', {&bob, &cy}, 1000));
        times->push_back(TimedAsk(bob, 's', kBob, 's', {&ann, &cy}, 1000));
        times->push_back(TimedAsk(ann, 't', kBob, 'g', {&bob, &cy}, 1000));
    };
    std::vector<qint64> normal;
    for (int i = 0; i < 20; ++i) round(&normal);
    ASSERT_EQ(std::count(normal.begin(), normal.end(), -1), 0);
    const qint64 slowestNormal = *std::max_element(normal.begin(), normal.end());
    const qint64 bound = 10 * slowestNormal;

    // The database hangs for longer than three keep-alive intervals: the node sweeps lapsed
    // rows and renews leases meanwhile, and a new account registers.
    struct Resume {
        PgCluster& pg;
        ~Resume() { pg.Signal(SIGCONT); }
    } resume{pg_};
    ASSERT_TRUE(pg_.Signal(SIGSTOP));
    cy.Register("Cy");
    std::vector<qint64> hanging;
    QElapsedTimer stopped;
    stopped.start();
    while (stopped.elapsed() < 3 * kKeepAliveMs - 1000) round(&hanging);
    // Ann invites a friend through the referral service (answered within its 5 s deadline).
    QTcpSocket referral;
    referral.connectToHost(n1.bind, n1.port);
    ASSERT_TRUE(referral.waitForConnected(3000));
    QByteArray request(1024, '\0');
    request.replace(0, 8, QByteArray("\x52\x53\x00\x01\x52\x53\x01\x00", 8));
    request.replace(8, 8, "Filler01");
    request.replace(16, 40, QByteArray(40, 'c'));
    request.replace(56, 8, "Filler02");
    request.replace(64, 15, "zed@example.com");
    request.replace(128, kAnn.size(), kAnn);
    request.replace(192, 3, "Ann");
    referral.write(request);
    ASSERT_TRUE(referral.waitForBytesWritten(1000));
    while (stopped.elapsed() < 3 * kKeepAliveMs + 500) round(&hanging);
    // Not answered while the database hangs (else it did not hang, and this proves nothing).
    const DirReply early = cy.Take('r');
    EXPECT_EQ(early.command, 0);
    referral.waitForReadyRead(0);
    EXPECT_EQ(referral.bytesAvailable(), 0);
    ASSERT_TRUE(pg_.Signal(SIGCONT));
    // The invitation stored, then confirmed.
    ASSERT_TRUE(referral.bytesAvailable() >= 4 || referral.waitForReadyRead(3000));
    const QByteArray confirmation = referral.read(4);
    EXPECT_EQ(confirmation, QByteArray("\x02\x00\x53\x52", 4));

    std::vector<qint64> sorted = hanging;
    std::sort(sorted.begin(), sorted.end());
    const auto within = std::count_if(hanging.begin(), hanging.end(),
                                      [&](qint64 t) { return t >= 0 && t <= bound; });
    std::printf(
        "normal: slowest of %zu answers %lld us; database hanging: %zu requests, %lld "
        "within %lld us, median %lld us, slowest %lld us\n",
        normal.size(), static_cast<long long>(slowestNormal), hanging.size(),
        static_cast<long long>(within), static_cast<long long>(bound),
        static_cast<long long>(sorted[sorted.size() / 2]), static_cast<long long>(sorted.back()));
    EXPECT_EQ(std::count(hanging.begin(), hanging.end(), -1), 0);
    EXPECT_GE(within, static_cast<long>(hanging.size() * 9 / 10));
    EXPECT_GE(hanging.size(), 30u);

    // The database back: Cy's registration is answered (a new account), nothing is lost.
    ann.keepAliveMs = bob.keepAliveMs = 1000;
    DirReply late;
    ASSERT_TRUE(RunPhones(
        {&ann, &bob, &cy},
        [&] {
            late = cy.Take('r');
            return late.command != 0;
        },
        15000))
        << n1.Log().toStdString();
    EXPECT_EQ(late.Field(1), QByteArray("0"));
    EXPECT_EQ(ann.OfflineNotices(kBob), 0);
    EXPECT_EQ(pg_.Sql(QStringLiteral("SELECT count(*) FROM account")), QStringLiteral("3"));
    EXPECT_EQ(pg_.Sql(QStringLiteral("SELECT friend_email FROM invitation")),
              QStringLiteral("zed@example.com"));
    EXPECT_TRUE(RunPhones(
        {&ann, &bob, &cy},
        [&] { return pg_.Sql(QStringLiteral("SELECT count(*) FROM presence")) == "3"; }, 10000));
    // Presence flows as before: Ann hears Bob go.
    bob.Goodbye();
    EXPECT_TRUE(RunPhones(
        {&ann, &cy}, [&] { return ann.Presence(kBob) == 0; }, 5000));
}

TEST_F(HvndCluster, UnreachableOrNewerDatabaseAtStartIsRefused) {
    HvndProcess nowhere;
    const quint16 port = FreeHvndPort(QStringLiteral("127.0.0.1"));
    nowhere.Start(QStringLiteral("127.0.0.1"), port,
                  {QStringLiteral("--database"),
                   QStringLiteral("postgresql://hvnd:secret@127.0.0.1:%1/hvnd").arg(FreeTcpPort()),
                   QStringLiteral("--identity"), IdentityFile()});
    const int rc = nowhere.WaitForExit(15000);
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, -1);
    EXPECT_TRUE(nowhere.Log().contains(QLatin1String("cannot reach the database")))
        << nowhere.Log().toStdString();
    EXPECT_FALSE(nowhere.Log().contains(QLatin1String("secret")));

    {
        HvndProcess first;
        ASSERT_TRUE(StartNode(first, 1));  // creates the schema
    }
    pg_.Sql(QStringLiteral("INSERT INTO schema_version VALUES (9)"));
    HvndProcess newer;
    newer.Start(QStringLiteral("127.0.0.1"), port,
                {QStringLiteral("--database"), url_, QStringLiteral("--identity"), IdentityFile()});
    const int rc2 = newer.WaitForExit(15000);
    EXPECT_NE(rc2, 0);
    EXPECT_NE(rc2, -1);
    EXPECT_TRUE(newer.Log().contains(QLatin1String("schema version 9, newer than this hvnd")))
        << newer.Log().toStdString();
}

}  // namespace
