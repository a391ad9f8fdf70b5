// A real hvnd on a real PostgreSQL whose connection misbehaves: the database freezes just as the
// node reconnects (a relay holds back what the node sends), or the database port's packets are
// dropped by nftables in a network namespace of the test's own. The telephones held by the node
// must keep having their keep-alives answered, nobody is reported offline, and the node comes
// back to the database once it answers again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <vector>

#include <sched.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>

#include "tests/server/TcpHoldProxy.h"
#include "tests/support/DirDatagrams.h"
#include "tests/support/HvndProcess.h"
#include "tests/support/PgCluster.h"

using namespace hvn::test;

namespace {

QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "hvnd_db_fault_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    return *QCoreApplication::instance();
}

constexpr int kKeepAliveMs = 1500;
const QByteArray kAnn = "ann@example.com";
const QByteArray kBob = "bob@example.com";
const QByteArray kCy = "cy@example.com";

class HvndDatabaseFaults : public ::testing::Test {
  protected:
    void StartDatabase() {
        App();
        url_ = pg_.Start();
        ASSERT_FALSE(url_.isEmpty()) << pg_.Error().toStdString();
    }
    // The node (another one when given) on `address` with `url`, a lease margin long enough for
    // the faults of the tests.
    bool StartNode(const QString& url, HvndProcess* node = nullptr,
                   const QString& address = QStringLiteral("127.0.0.1"),
                   int leaseMarginMs = 30000) {
        if (!node) node = &node_;
        return node->Start(
            address, FreeHvndPort(address),
            {QStringLiteral("--database"), url, QStringLiteral("--test-keepalive"),
             QString::number(kKeepAliveMs), QStringLiteral("--lease-margin"),
             QString::number(leaseMarginMs), QStringLiteral("--log-level"), QStringLiteral("1"),
             QStringLiteral("--identity"), home_.filePath(QStringLiteral("hvnd.key"))});
    }
    // Ann watches Bob; both registered at the node, Ann has heard Bob come online.
    void AnnWatchesBob() {
        ann_ =
            std::make_unique<DirPhone>(QStringLiteral("127.0.0.21"), node_.bind, node_.port, kAnn);
        bob_ =
            std::make_unique<DirPhone>(QStringLiteral("127.0.0.22"), node_.bind, node_.port, kBob);
        ann_->Register("Ann");
        ASSERT_EQ(Ask(*ann_, 0, {}, "r", {}, 10000).Field(1), QByteArray("0"));
        ASSERT_EQ(Ask(*ann_, 'u', kAnn + ';' + kBob, "u").command, 'u');
        bob_->Register("Bob");
        ASSERT_EQ(Ask(*bob_, 0, {}, "r", {ann_.get()}, 10000).Field(1), QByteArray("0"));
        ASSERT_TRUE(RunPhones(
            {ann_.get(), bob_.get()}, [&] { return ann_->Presence(kBob) == 1; }, 5000));
        // From here on the test sends every keep-alive itself and times its answer.
        ann_->keepAliveMs = bob_->keepAliveMs = 0;
    }
    // One round: Ann's and Bob's keep-alives and Ann's look-up of Bob; the times of the answers
    // in microseconds, -1 for one that did not come within a second. `also` and `more` are
    // serviced too.
    void Round(std::vector<qint64>* times, DirPhone* also = nullptr, DirPhone* more = nullptr) {
        node_.Log();  // a log pipe left full would stop the node
        if (more) more->Service();
        times->push_back(TimedAsk(*ann_, 's', kAnn, 's', {bob_.get()}, 1000));
        times->push_back(TimedAsk(*bob_, 's', kBob, 's', {ann_.get()}, 1000));
        times->push_back(TimedAsk(*ann_, 't', kBob, 'g', {bob_.get()}, 1000));
        if (also) also->Service();
        QThread::msleep(20);
    }
    // The slowest answer of 20 rounds while all is well.
    qint64 SlowestNormal() {
        std::vector<qint64> normal;
        for (int i = 0; i < 20; ++i) Round(&normal);
        EXPECT_EQ(std::count(normal.begin(), normal.end(), -1), 0);
        return *std::max_element(normal.begin(), normal.end());
    }
    // Every answer came, nearly all within ten times the slowest normal one (at least 1 ms).
    static void ExpectServed(const std::vector<qint64>& during, qint64 slowestNormal,
                             const char* what) {
        const qint64 bound = std::max<qint64>(1000, 10 * slowestNormal);
        std::vector<qint64> sorted = during;
        std::sort(sorted.begin(), sorted.end());
        const auto within = std::count_if(during.begin(), during.end(),
                                          [&](qint64 t) { return t >= 0 && t <= bound; });
        std::printf(
            "%s: %zu requests, %lld within %lld us, median %lld us, slowest %lld us "
            "(slowest before: %lld us)\n",
            what, during.size(), static_cast<long long>(within), static_cast<long long>(bound),
            static_cast<long long>(sorted.empty() ? -1 : sorted[sorted.size() / 2]),
            static_cast<long long>(sorted.empty() ? -1 : sorted.back()),
            static_cast<long long>(slowestNormal));
        EXPECT_GE(during.size(), 15u) << what;
        EXPECT_EQ(std::count(during.begin(), during.end(), -1), 0) << what;
        EXPECT_GE(within, static_cast<long>(during.size() * 9 / 10)) << what;
    }
    // Waits until `node` says `text`, with Ann and Bob (and `also`) keeping their registrations
    // alive meanwhile as telephones do.
    bool WaitKeepingAlive(HvndProcess& node, const QString& text, int ms,
                          DirPhone* also = nullptr) {
        ann_->keepAliveMs = bob_->keepAliveMs = 1000;
        return RunPhones(
            {ann_.get(), bob_.get()},
            [&] {
                if (also) also->Service();
                if (&node != &node_) node_.Log();
                return node.Log().contains(text);
            },
            ms);
    }
    // After the fault: the node is back at the database. A new account registers, every
    // telephone's row is there, Ann never heard Bob go offline, and hears it when he does.
    // `also` (at another node) keeps its registration alive meanwhile and has a row too.
    void ExpectRecovered(DirPhone* also = nullptr) {
        DirPhone cy(QStringLiteral("127.0.0.23"), node_.bind, node_.port, kCy);
        ann_->keepAliveMs = bob_->keepAliveMs = 1000;
        DirReply r;
        QElapsedTimer again;
        ASSERT_TRUE(RunPhones(
            {ann_.get(), bob_.get(), &cy},
            [&] {
                node_.Log();
                if (also) also->Service();
                // Registering again every 2 s until answered, as a telephone does (every 10 s).
                if (!again.isValid() || again.elapsed() > 2000) {
                    again.start();
                    cy.Register("Cy");
                }
                r = cy.Take('r');
                return r.command != 0;
            },
            30000))
            << node_.Log().toStdString();
        EXPECT_EQ(r.Field(1), QByteArray("0"));
        EXPECT_TRUE(RunPhones(
            {ann_.get(), bob_.get(), &cy},
            [&] {
                if (also) also->Service();
                return pg_.Sql(QStringLiteral("SELECT count(*) FROM presence")) ==
                       QString::number(also ? 4 : 3);
            },
            15000));
        EXPECT_EQ(ann_->OfflineNotices(kBob), 0);
        EXPECT_EQ(ann_->Take('e').command, 0) << "Ann was told she is not known";
        EXPECT_EQ(bob_->Take('e').command, 0) << "Bob was told he is not known";
        bob_->Goodbye();
        EXPECT_TRUE(RunPhones(
            {ann_.get(), &cy},
            [&] {
                if (also) also->Service();
                return ann_->Presence(kBob) == 0;
            },
            5000));
    }

    PgCluster pg_;
    QTemporaryDir home_;
    QString url_;
    HvndProcess node_;
    std::unique_ptr<DirPhone> ann_, bob_;
};

// The database restarts (every connection reset) and then hangs for 4 s just when the node's
// listening connection is back: while it subscribes to the notices again (LISTEN), or right
// after, while it names the node again. Neither may hold up the telephones.
struct FrozenAt {
    const char* name;
    QByteArray text, after;
};

void PrintTo(const FrozenAt& f, std::ostream* os) {
    *os << f.name;
}

class FrozenAfterReconnect : public HvndDatabaseFaults,
                             public ::testing::WithParamInterface<FrozenAt> {};

TEST_P(FrozenAfterReconnect, KeepAlivesAreAnswered) {
    ASSERT_NO_FATAL_FAILURE(StartDatabase());
    TcpHoldProxy relay(pg_.Port());
    ASSERT_NE(relay.Port(), 0);
    QString viaRelay = url_;
    viaRelay.replace(QStringLiteral(":%1/").arg(pg_.Port()),
                     QStringLiteral(":%1/").arg(relay.Port()));
    ASSERT_NE(viaRelay, url_);
    ASSERT_TRUE(StartNode(viaRelay)) << node_.Log().toStdString();
    ASSERT_NO_FATAL_FAILURE(AnnWatchesBob());
    const qint64 slowest = SlowestNormal();

    relay.HoldOnce(GetParam().text, 4000, GetParam().after);
    relay.CutAll();
    std::vector<qint64> before, during;
    QElapsedTimer t;
    t.start();
    while (relay.Holds() == 0 && t.elapsed() < 15000) Round(&before);
    ASSERT_EQ(relay.Holds(), 1) << node_.Log().toStdString();
    while (relay.Holding()) Round(&during);
    EXPECT_TRUE(node_.Log().contains(QStringLiteral("database unreachable")));
    ExpectServed(during, slowest, GetParam().name);
    EXPECT_EQ(std::count(before.begin(), before.end(), -1), 0);
    ASSERT_TRUE(WaitKeepingAlive(node_, QStringLiteral("database reachable again"), 15000))
        << node_.Log().toStdString();
    ExpectRecovered();
}

INSTANTIATE_TEST_SUITE_P(
    HvndDatabaseFaults, FrozenAfterReconnect,
    ::testing::Values(FrozenAt{"frozen while subscribing again", "LISTEN hvnd_presence", {}},
                      FrozenAt{"frozen while naming the node again", "set_config",
                               "LISTEN hvnd_account"}),
    [](const ::testing::TestParamInfo<FrozenAt>& info) {
        return std::string(info.index == 0 ? "WhileSubscribing" : "WhileNamingTheNode");
    });

bool Have(const char* program) {
    return QProcess::execute(QStringLiteral("sh"),
                             {QStringLiteral("-c"),
                              QStringLiteral("command -v %1 >/dev/null").arg(program)}) == 0;
}

bool Nft(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("nft"), args);
    return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Drops every packet to and from TCP `port` on this network namespace's loopback (false: the
// rule was refused); `port` 0 takes the rule away.
bool DropPort(quint16 port) {
    Nft({"delete", "table", "inet", "hvndpgdrop"});  // none yet: refused, nothing to do
    if (port == 0) return true;
    QTemporaryFile f;
    if (!f.open()) return false;
    f.write(QStringLiteral("table inet hvndpgdrop {\n  chain out {\n    type filter hook output "
                           "priority 0;\n    tcp dport %1 counter drop\n    tcp sport %1 "
                           "counter drop\n  }\n}\n")
                .arg(port)
                .toUtf8());
    f.flush();
    return Nft({"-f", f.fileName()});
}

// The database's packets dropped for longer than the node's connections take to give up on a
// silent server (5 s): the node says the database is unreachable, keeps answering, and is back
// once the packets flow again. With leases shorter than the outage, every row has lapsed when
// the nodes are back: a node that swept at once would delete the rows the other node is about
// to write again, and its watchers would hear those telephones go offline. In a network
// namespace of the test's own, where nftables rules touch nobody else.
struct Outage {
    const char* name;
    int leaseMarginMs;  // the lease: four keep-alive intervals and this
};

void PrintTo(const Outage& o, std::ostream* os) {
    *os << o.name;
}

class DatabasePacketsDropped : public HvndDatabaseFaults,
                               public ::testing::WithParamInterface<Outage> {};

TEST_P(DatabasePacketsDropped, KeepAlivesAreAnsweredAndNobodyHearsOffline) {
    const int margin = GetParam().leaseMarginMs;
    if (!Have("nft") || !Have("ip") || ::unshare(CLONE_NEWNET) != 0 ||
        QProcess::execute(QStringLiteral("ip"), {"link", "set", "lo", "up"}) != 0)
        GTEST_SKIP() << "needs root, ip and nft for a network namespace with nftables";
    ASSERT_NO_FATAL_FAILURE(StartDatabase());
    ASSERT_TRUE(StartNode(url_, nullptr, QStringLiteral("127.0.0.1"), margin))
        << node_.Log().toStdString();
    ASSERT_NO_FATAL_FAILURE(AnnWatchesBob());
    // Dan, at a second node of the same database, watches Bob too: he hears of him through the
    // database's notices.
    HvndProcess other;
    ASSERT_TRUE(StartNode(url_, &other, QStringLiteral("127.0.0.11"), margin))
        << other.Log().toStdString();
    DirPhone dan(QStringLiteral("127.0.0.25"), other.bind, other.port, "dan@example.com");
    dan.Register("Dan");
    ASSERT_EQ(Ask(dan, 0, {}, "r", {ann_.get(), bob_.get()}, 10000).Field(1), QByteArray("0"));
    ASSERT_EQ(Ask(dan, 'u', dan.email + ';' + kBob, "u", {ann_.get(), bob_.get()}).command, 'u');
    ASSERT_TRUE(RunPhones(
        {&dan}, [&] { return dan.Presence(kBob) == 1; }, 5000));
    const qint64 slowest = SlowestNormal();

    struct Undo {
        ~Undo() { DropPort(0); }
    } undo;
    ASSERT_TRUE(DropPort(pg_.Port()));
    // Cy registers meanwhile: not answered while nothing reaches the database.
    DirPhone cy(QStringLiteral("127.0.0.24"), node_.bind, node_.port, "cy2@example.com");
    cy.keepAliveMs = 0;
    cy.Register("Cy");
    std::vector<qint64> during;
    QElapsedTimer t;
    t.start();
    while (!node_.Log().contains(QStringLiteral("database unreachable")) && t.elapsed() < 20000)
        Round(&during, &cy, &dan);
    ASSERT_TRUE(node_.Log().contains(QStringLiteral("database unreachable")))
        << node_.Log().toStdString();
    const qint64 noticedMs = t.elapsed();
    // And a while longer, with the node trying to connect again into the void.
    // With short leases, until every row has lapsed.
    const qint64 untilMs =
        std::max<qint64>(noticedMs + 3000, margin < 30000 ? 4 * kKeepAliveMs + margin + 2000 : 0);
    while (t.elapsed() < untilMs) Round(&during, &cy, &dan);
    std::printf("packets dropped: the node said the database is unreachable after %lld ms\n",
                static_cast<long long>(noticedMs));
    ExpectServed(during, slowest, "database packets dropped");
    EXPECT_EQ(cy.Take('r').command, 0) << "answered without the database";
    EXPECT_EQ(ann_->OfflineNotices(kBob), 0);

    EXPECT_EQ(dan.OfflineNotices(kBob), 0);

    ASSERT_TRUE(DropPort(0));
    ASSERT_TRUE(WaitKeepingAlive(node_, QStringLiteral("database reachable again"), 20000, &dan))
        << node_.Log().toStdString();
    // Dan keeps his registration at the other node meanwhile, and never hears Bob go...
    ASSERT_TRUE(WaitKeepingAlive(other, QStringLiteral("database reachable again"), 20000, &dan))
        << other.Log().toStdString();
    ASSERT_NO_FATAL_FAILURE(ExpectRecovered(&dan));
    // ... until he does (Bob says goodbye at the end of ExpectRecovered).
    EXPECT_TRUE(RunPhones(
        {&dan}, [&] { return dan.Presence(kBob) == 0; }, 5000));
    EXPECT_EQ(dan.OfflineNotices(kBob), 1);
    EXPECT_EQ(dan.Take('e').command, 0) << "Dan was told he is not known";
}

INSTANTIATE_TEST_SUITE_P(HvndDatabaseFaults, DatabasePacketsDropped,
                         ::testing::Values(Outage{"ShorterThanALease", 30000},
                                           Outage{"LongerThanALease", 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
