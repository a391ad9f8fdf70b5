// The libpq wrapper against a real PostgreSQL server started for the test.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalSpy>

#include "server/PgConnection.h"
#include "tests/server/PgTestSupport.h"
#include "tests/support/PgCluster.h"

using hvn::server::PgConnection;
using hvn::test::PgCluster;
using hvn::test::Spin;

namespace {

// One PostgreSQL server is started for the whole suite, as a start per test would be slow. Tables
// and data therefore outlast a single test, which is why the tests use table and channel names of
// their own.
class PgConnectionTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        hvn::test::PgTestApp();
        cluster_ = new PgCluster;
        // An empty URL means that the start failed. That is checked in SetUp(), so every test
        // reports the reason.
        url_ = cluster_->Start();
    }
    static void TearDownTestSuite() {
        delete cluster_;
        cluster_ = nullptr;
    }
    // A fatal failure here keeps the test body from running without a server.
    void SetUp() override { ASSERT_FALSE(url_.isEmpty()) << cluster_->Error().toStdString(); }
    // Static because the suite-wide functions are static and gtest creates a new fixture object
    // for each test.
    static PgCluster* cluster_;
    static QString url_;
};
PgCluster* PgConnectionTest::cluster_ = nullptr;
QString PgConnectionTest::url_;

TEST_F(PgConnectionTest, ValuesTravelAsParametersAndComeBackUnchanged) {
    PgConnection db(url_);
    ASSERT_TRUE(db.Open()) << db.LastError().toStdString();
    ASSERT_TRUE(db.Exec("CREATE TABLE IF NOT EXISTS t_values (k text PRIMARY KEY, v text)").Ok());
    // Texts that would break if pasted into SQL or a format string: quotes, a statement, a
    // backslash, a placeholder, non-ASCII letters and an empty text. Each is used as a key and,
    // with "!" added, as a value.
    const QList<QByteArray> hostile = {
        "o'brien@example.com", "x'); DROP TABLE t_values; --",      "\"quoted\"@example.com",
        "back\\slash$1;%s",    QStringLiteral("Zoë 電話").toUtf8(), "",
    };
    for (const QByteArray& value : hostile) {
        const auto ins =
            db.Exec("INSERT INTO t_values (k, v) VALUES ($1, $2)", {value, value + "!"});
        ASSERT_TRUE(ins.Ok()) << ins.Error().toStdString();
        EXPECT_EQ(ins.Affected(), 1);
    }
    for (const QByteArray& value : hostile) {
        const auto sel = db.Exec("SELECT v FROM t_values WHERE k = $1", {value});
        ASSERT_EQ(sel.Rows(), 1) << value.constData();
        // The added "!" makes the value differ from its key, and gives even the empty key a value
        // that can be recognised.
        EXPECT_EQ(sel.Value(0, 0), value + "!");
    }
    // One row for each entry of the list above, so the number must change with it. It also shows
    // that the DROP TABLE text was stored and not run.
    EXPECT_EQ(db.Exec("SELECT count(*) FROM t_values").Value(0, 0), QByteArray::number(6));
    // A NULL parameter is SQL NULL, not an empty text.
    ASSERT_TRUE(
        db.Exec("INSERT INTO t_values (k, v) VALUES ($1, $2)", {"null", QByteArray()}).Ok());
    // QByteArray() is null, while the "" in the list is empty but not null; the first becomes NULL
    // and the second was stored as a text.
    const auto null = db.Exec("SELECT v FROM t_values WHERE k = 'null'");
    EXPECT_TRUE(null.IsNull(0, 0));
    // A constraint violation is a failed statement with its SQLSTATE, and the connection stays.
    const auto dup = db.Exec("INSERT INTO t_values (k, v) VALUES ($1, 'x')", {hostile[0]});
    EXPECT_FALSE(dup.Ok());
    // PostgreSQL's code for a unique violation: the key was already inserted by the first loop.
    EXPECT_EQ(dup.State(), QByteArray("23505"));
    EXPECT_TRUE(db.IsOpen());
    // A zero byte would cut the value short inside libpq: refused, and nothing matches.
    const auto zero = db.Exec("SELECT v FROM t_values WHERE k = $1",
                              {QByteArray("o'brien@example.com\0tail", 24)});
    // The 24 bytes are the 19 of the address, the zero byte and "tail". Cut at the zero, the value
    // would equal a stored key and find its row, so zero rows shows that it was not sent
    // shortened.
    EXPECT_FALSE(zero.Ok());
    EXPECT_EQ(zero.Rows(), 0);
    EXPECT_TRUE(db.IsOpen());
}

TEST_F(PgConnectionTest, NotificationsArriveThroughTheEventLoop) {
    PgConnection listener(url_), sender(url_);
    ASSERT_TRUE(listener.Open());
    ASSERT_TRUE(sender.Open());
    ASSERT_TRUE(listener.Listen(QStringLiteral("t_channel")));
    // LISTEN takes no parameters in PostgreSQL, so a channel name cannot travel as one and an
    // unsuitable name has to be refused.
    EXPECT_FALSE(listener.Listen(QStringLiteral("bad; channel")));
    QList<QByteArray> got;
    QObject::connect(&listener, &PgConnection::Notification,
                     [&](const QString& channel, const QByteArray& payload) {
                         if (channel == QLatin1String("t_channel")) got << payload;
                     });
    ASSERT_TRUE(sender.Exec("SELECT pg_notify('t_channel', $1)", {"one;it's"}).Ok());
    ASSERT_TRUE(sender.Exec("SELECT pg_notify('t_channel', $1)", {"two"}).Ok());
    // The handler runs from the event loop, so the test has to keep that loop turning until both
    // payloads are in or 5 seconds have passed.
    ASSERT_TRUE(Spin([&] { return got.size() == 2; }, 5000));
    EXPECT_EQ(got, (QList<QByteArray>{"one;it's", "two"}));

    // A notification that arrives while the listener runs a statement is handed out afterwards,
    // from the event loop.
    got.clear();
    ASSERT_TRUE(sender.Exec("SELECT pg_notify('t_channel', 'during')").Ok());
    // Sleeping does not run the event loop, so the notification has time to reach the listener's
    // socket but is not handled yet.
    QThread::msleep(100);
    ASSERT_TRUE(listener.Exec("SELECT 1").Ok());
    // Exec() must not call the handler from inside itself, or callers would be re-entered in the
    // middle of a statement. Delivery follows once the loop runs.
    EXPECT_TRUE(got.isEmpty());
    ASSERT_TRUE(Spin([&] { return got.size() == 1; }, 5000));
    EXPECT_EQ(got.value(0), QByteArray("during"));
}

TEST_F(PgConnectionTest, UnreachableServerIsAClearError) {
    PgConnection db(
        QStringLiteral("postgresql://hvnd@127.0.0.1:%1/hvnd").arg(hvn::test::FreeTcpPort()));
    // The port was free a moment ago, so nothing should be listening there.
    EXPECT_FALSE(db.Open(2));
    EXPECT_TRUE(db.LastError().contains(QLatin1String("refused")) ||
                db.LastError().contains(QLatin1String("connect")))
        << db.LastError().toStdString();
    // A statement on a connection that did not open gives a failed result that can be examined
    // like any other.
    EXPECT_FALSE(db.Exec("SELECT 1").Ok());
}

// Stops and restarts the server of the suite.
TEST_F(PgConnectionTest, ServerStoppedAndStartedAgainIsLostAndRestored) {
    PgConnection db(url_), sender(url_);
    // Short, so that several attempts fit into the 600 ms wait below, about one every 200 ms.
    db.SetReconnectInterval(200);
    ASSERT_TRUE(db.Open());
    ASSERT_TRUE(db.Listen(QStringLiteral("t_back")));
    QSignalSpy lost(&db, &PgConnection::Lost), restored(&db, &PgConnection::Restored);
    QList<QByteArray> got;
    QObject::connect(&db, &PgConnection::Notification,
                     [&](const QString&, const QByteArray& payload) { got << payload; });

    ASSERT_TRUE(cluster_->Stop());
    // The server closes the connection: seen without any statement running.
    ASSERT_TRUE(Spin([&] { return lost.count() == 1; }, 10000));
    EXPECT_FALSE(db.IsOpen());
    const auto failed = db.Exec("SELECT 1");
    EXPECT_FALSE(failed.Ok());
    EXPECT_TRUE(failed.Error().contains(QLatin1String("unreachable")));
    // The condition is never true, so this simply runs the event loop for 600 ms.
    Spin([] { return false; }, 600);  // a few failed attempts meanwhile
    EXPECT_EQ(restored.count(), 0);
    // Failed attempts are silent: the loss is announced once, not again for each attempt.
    EXPECT_EQ(lost.count(), 1);

    // `db` keeps the URL it was made with, so it can come back only if the server is reachable
    // there again.
    ASSERT_FALSE(cluster_->Start().isEmpty()) << cluster_->Error().toStdString();
    ASSERT_TRUE(Spin([&] { return restored.count() == 1; }, 10000));
    EXPECT_TRUE(db.IsOpen());
    EXPECT_EQ(db.Exec("SELECT 41 + 1").Value(0, 0), QByteArray("42"));
    // Subscribed again after the reconnect.
    ASSERT_TRUE(sender.Open());
    // PostgreSQL drops subscriptions with the session, and the test called Listen() once, before
    // the stop. The payload can arrive only if the connection subscribed again by itself.
    ASSERT_TRUE(sender.Exec("SELECT pg_notify('t_back', 'again')").Ok());
    ASSERT_TRUE(Spin([&] { return got.contains("again"); }, 5000));
}

}  // namespace

namespace {

struct ScriptRun {
    // Stays -1 when the script could not be started or did not finish in time, which matches none
    // of the expected codes.
    int code = -1;
    QString out, err;
};
ScriptRun RunClusterScript(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral(HVN_SOURCE_DIR "/scripts/pgcluster.sh"), args);
    ScriptRun r;
    if (!p.waitForFinished(90000)) {
        p.kill();
        p.waitForFinished(2000);
        return r;
    }
    r.code = p.exitCode();
    // Trimming removes the line end after the script's output, so a printed URL can be compared
    // and opened as it is.
    r.out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    r.err = QString::fromUtf8(p.readAllStandardError()).trimmed();
    return r;
}

TEST(PgClusterScript, BadUseIsRefusedWithItsReason) {
    QTemporaryDir dir;
    // QTemporaryDir creates its folder for the owner alone; this lets other users read and enter
    // it too.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ReadOther | QFile::ExeOther);
    const QString folder = dir.filePath(QStringLiteral("c"));
    // Calls with a wrong form end with 2 and the usage text, while well-formed calls that cannot
    // be carried out end with 1 and a reason.
    const struct {
        QStringList args;
        int code;
        const char* says;
    } cases[] = {
        {{}, 2, "usage"},
        {{QStringLiteral("begin"), folder}, 2, "usage"},
        {{QStringLiteral("start"), folder, QStringLiteral("55x")}, 1, "PORT must be a number"},
        {{QStringLiteral("stop"), folder}, 1, "no cluster in"},
        {{QStringLiteral("url"), folder}, 1, "no cluster in"},
    };
    for (const auto& c : cases) {
        const ScriptRun r = RunClusterScript(c.args);
        EXPECT_EQ(r.code, c.code) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(c.says))) << r.err.toStdString();
    }
    // Started, it cannot be started twice; stopped, it starts again with its data.
    const QString port = QString::number(hvn::test::FreeTcpPort());
    const ScriptRun first = RunClusterScript({QStringLiteral("start"), folder, port});
    ASSERT_EQ(first.code, 0) << first.err.toStdString();
    // The script prints the connection URL on standard output, and the test connects with exactly
    // this text.
    EXPECT_EQ(first.out, QStringLiteral("postgresql://hvnd@127.0.0.1:%1/hvnd").arg(port));
    const ScriptRun twice = RunClusterScript({QStringLiteral("start"), folder, port});
    EXPECT_EQ(twice.code, 1);
    EXPECT_TRUE(twice.err.contains(QLatin1String("already running"))) << twice.err.toStdString();
    EXPECT_EQ(RunClusterScript({QStringLiteral("url"), folder}).out, first.out);
    {
        // This test does not use the fixture above, so it has to call PgTestApp() itself before
        // making a connection. The block ends the connection before the cluster is stopped.
        hvn::test::PgTestApp();
        PgConnection db(first.out);
        ASSERT_TRUE(db.Open());
        ASSERT_TRUE(db.Exec("CREATE TABLE kept (v text)").Ok());
        ASSERT_TRUE(db.Exec("INSERT INTO kept VALUES ($1)", {"it's here"}).Ok());
    }
    EXPECT_EQ(RunClusterScript({QStringLiteral("stop"), folder}).code, 0);
    // The same folder and port are used again, so the URL from the first start stays valid and the
    // table should still be there.
    ASSERT_EQ(RunClusterScript({QStringLiteral("start"), folder, port}).code, 0);
    {
        PgConnection db(first.out);
        ASSERT_TRUE(db.Open());
        EXPECT_EQ(db.Exec("SELECT v FROM kept").Value(0, 0), QByteArray("it's here"));
    }
    EXPECT_EQ(RunClusterScript({QStringLiteral("stop"), folder}).code, 0);
}

}  // namespace
