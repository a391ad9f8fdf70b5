// The real hvnd program on a loopback address of this test, spoken to over UDP and TCP as the
// telephones speak to it. Passwords are checked at the service's real cost here.
#include "HvndClient.h"
#include "ServerTestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

namespace hvn::server::test {
namespace {

// Reads the service's database file over a second, read-only connection and flattens the result:
// columns joined with '|', rows with newlines, so two columns "Robert" and 1 become "Robert|1".
// The result is empty when no row matches, and also when the file cannot be opened or the
// statement does not compile.
QString QueryText(const QString& db, const char* sql) {
    sqlite3* h = nullptr;
    QString out;
    if (sqlite3_open_v2(QFile::encodeName(db).constData(), &h, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        // The service may hold a lock while it writes; wait up to 2 s for it instead of failing at
        // once as busy.
        sqlite3_busy_timeout(h, 2000);
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(h, sql, -1, &s, nullptr) == SQLITE_OK) {
            QStringList rows;
            while (sqlite3_step(s) == SQLITE_ROW) {
                QStringList cols;
                for (int c = 0; c < sqlite3_column_count(s); ++c)
                    cols << QString::fromUtf8(
                        reinterpret_cast<const char*>(sqlite3_column_text(s, c)));
                rows << cols.join(QLatin1Char('|'));
            }
            out = rows.join(QLatin1Char('\n'));
        }
        // Must come before the close, which refuses a connection that still has a statement. After
        // a failed prepare the pointer is null and this does nothing.
        sqlite3_finalize(s);
    }
    // Needed after a failed open too, because SQLite usually hands out a handle even then.
    sqlite3_close(h);
    return out;
}

TEST_F(HvndProcessTest, DirectoryServiceOverUdp) {
    // The 1000 ms interval sets the timing of the whole test: three missed intervals, after which
    // Ann counts as offline, are 3 s.
    Start({QStringLiteral("--test-keepalive"), QStringLiteral("1000"), QStringLiteral("--version"),
           QStringLiteral("1.4.0"), QStringLiteral("--prompt"), QStringLiteral("Get 1.4.0 now")});
    Client ann(Address(2), server());
    Client bob(Address(3), server());
    Client stranger(Address(4), server());

    // Registrations: first one creates the account, a wrong password is refused.
    ann.Send('r', Registration("ann@example.com", "Ann", "Ann-pass-41"));
    auto r = ann.WaitFor('r', 5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, "0;1.4.0;1000;Get 1.4.0 now");
    stranger.Send('r', Registration("ann@example.com", "Mallory", "Guess-pass-77"));
    r = stranger.WaitFor('r', 5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->field(1), "4");
    // Password checks do not hold up the others: a look-up sent after Bob's registration is
    // answered before it.
    bob.Send('r', Registration("bob@example.com", "Bob", "Bob-pass-42"));
    bob.Send('t', "ann@example.com");
    // Receive takes whichever datagram comes next, so the order of the two answers is what gets
    // checked here; waiting for 'g' alone would not show it.
    auto first = bob.Receive(5000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->command, 'g');
    ASSERT_TRUE(bob.WaitFor('r', 5000));

    // Look-ups.
    stranger.Send('t', "ann@example.com");
    auto g = stranger.WaitFor('g', 2000);
    ASSERT_TRUE(g);
    // Name and address are still those of Ann's own registration, so the refused one from
    // Address(4) replaced neither.
    EXPECT_EQ(g->payload, "ann@example.com;Ann;" + Address(2).toLatin1() + ";7770;1;0");
    stranger.Send('t', "nobody@example.com");
    auto e = stranger.WaitFor('e', 2000);
    ASSERT_TRUE(e);
    // Code 3 answers for an address without an account. An account that exists but is offline gets
    // code 1, as Ann and Bob do further down.
    EXPECT_EQ(e->payload, "nobody@example.com;3");

    // Presence: the list is acknowledged, then Ann's state comes, again and again until Bob
    // acknowledges it.
    bob.Send('u', "bob@example.com;nobody@example.com;ann@example.com");
    ASSERT_TRUE(bob.WaitFor('u', 2000));
    auto n = bob.WaitFor('n', 2000);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->field(1), "ann@example.com");
    EXPECT_EQ(n->field(6), "0");
    // The token ties a notice to its acknowledgement: a resend carries the same one, and Bob
    // returns it in his 'v' to stop the repeats.
    const QByteArray token = n->field(7);
    ASSERT_FALSE(token.isEmpty());
    auto again = bob.WaitFor('n', 4000, "bob@example.com");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->field(7), token);
    bob.Send('v', "bob@example.com;" + token);
    // Restarts Ann's three intervals just before the clock starts, so that the bounds on sinceAnn
    // below count from her last sign of life.
    ann.Send('s', "ann@example.com");
    QElapsedTimer sinceAnn;
    sinceAnn.start();
    // The 2500 ms must stay below the 3000 ms after which Ann lapses; a notice in this window can
    // then only be a resend, not the news that she went offline.
    EXPECT_FALSE(bob.WaitFor('n', 2500, "bob@example.com")) << "resent after acknowledgement";

    // Keep-alives for Ann from a stranger get nothing and do not keep her online: three missed
    // intervals later Bob hears her go offline.
    std::vector<Datagram> strangerGot;
    QElapsedTimer t;
    t.start();
    std::optional<Datagram> gone;
    // Each pass takes at most about 300 ms, so the stranger's keep-alives come well within every
    // 1000 ms interval. If they counted for Ann, she would never lapse and the loop would run out
    // at 6 s.
    while (!gone && t.elapsed() < 6000) {
        stranger.Send('s', "ann@example.com");
        if (auto d = stranger.Receive(50)) strangerGot.push_back(*d);
        gone = bob.WaitFor('n', 250, "bob@example.com");
    }
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->field(1), "ann@example.com");
    EXPECT_EQ(gone->field(6), "2");
    // Not before three intervals ran out, and soon after.
    EXPECT_GE(sinceAnn.elapsed(), 3000);
    // The 1500 ms above the three intervals leave room for the service to notice the lapse and for
    // the polling above.
    EXPECT_LE(sinceAnn.elapsed(), 4500);
    for (const Datagram& d : strangerGot) EXPECT_NE(d.command, 's');
    bob.Send('v', "bob@example.com;" + gone->field(7));
    // Ann's own keep-alive now tells her to register again.
    ann.Send('s', "ann@example.com");
    e = ann.WaitFor('e', 2000);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->payload, "ann@example.com;1");

    // Changes of personal information.
    struct Case {
        // Address, name and password as they are now, then the new address, name and password, the
        // public flag and the public text. The cases run in order, so the later ones already name
        // Bob as Robert.
        QByteArray request;
        QByteArray code;
    } changes[] = {
        {"bob@example.com;Bob;Bob-pass-42;bob@example.com;Robert;Bob-pass-42;1;Hello", "0"},
        {"bob@example.com;Robert;wrong-pass;bob@example.com;Rob;wrong-pass;0;", "4"},
        {"bob@example.com;Robert;Bob-pass-42;ann@example.com;Robert;Bob-pass-42;1;Hello", "7"},
    };
    for (const Case& c : changes) {
        bob.Send('w', c.request);
        auto w = bob.WaitFor('w', 5000, "bob@example.com");
        ASSERT_TRUE(w) << c.request.constData();
        EXPECT_EQ(w->payload, c.code) << c.request.constData();
    }
    // The values of the first case survive: the refused second one would have left "Rob|0|", and
    // the third would have moved Bob to Ann's address.
    EXPECT_EQ(QueryText(db(),
                        "SELECT name, list_public, public_text FROM account WHERE "
                        "email = 'bob@example.com'"),
              QStringLiteral("Robert|1|Hello"));

    // Junk and oversized fields change nothing and the service keeps answering.
    stranger.SendRaw(QByteArray(4500, '\x01'));
    stranger.SendRaw(QByteArray(6000, 'r'));
    stranger.SendRaw("r");
    stranger.Send('r', QByteArray(4000, 'a') + ";" + QByteArray(4000, 'b'));
    stranger.Send('w', "bob@example.com;" + QByteArray(4000, 'x'));
    stranger.Send('t', "x'); DROP TABLE account; --");
    // Sent last, as the proof for all the junk before it: an answer with Bob's name shows the
    // service alive and the account table still there.
    stranger.Send('t', "bob@example.com");
    g = stranger.WaitFor('g', 5000);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->field(2), "Robert");

    // Goodbye: a wrong password leaves Bob online, his own takes him offline.
    bob.Send('x', "bob@example.com;wrong-pass");
    // Passwords are checked while other requests are being answered, so an immediate look-up could
    // overtake the goodbye and find Bob online whatever its outcome.
    QThread::msleep(500);
    stranger.Send('t', "bob@example.com");
    ASSERT_TRUE(stranger.WaitFor('g', 2000));
    bob.Send('x', "bob@example.com;Bob-pass-42");
    std::optional<Datagram> offline;
    // Look-ups may still find Bob online until his password has been checked, so ask again, up to
    // 30 times, until one is refused.
    for (int i = 0; i < 30 && !offline; ++i) {
        QThread::msleep(100);
        stranger.Send('t', "bob@example.com");
        auto d = stranger.Receive(200);
        if (d && d->command == 'e') offline = d;
    }
    ASSERT_TRUE(offline) << Log().toStdString();
    EXPECT_EQ(offline->payload, "bob@example.com;1");

    // The log is read after stopping, as it must also hold the "stopped" line.
    const QString log = Stop();
    EXPECT_TRUE(log.contains(QStringLiteral("started on"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("stopped"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("r ") + Address(2)));
    for (const char* pw : {"Ann-pass-41", "Guess-pass-77", "Bob-pass-42", "wrong-pass"})
        EXPECT_FALSE(log.contains(QLatin1String(pw))) << pw;
    // Every password used above contains "pass", so this one word would reveal any of them stored
    // as plain text.
    EXPECT_FALSE(QueryText(db(), "SELECT pwhash FROM account").contains(QStringLiteral("pass")));
}

// The referral service: one connection per request.
TEST_F(HvndProcessTest, ReferralServiceOverTcp) {
    Start();
    int closed = 0;
    const QByteArray request =
        ReferralBlock("friend@example.org", "ann@example.com", "Ann", "Call me on Halvern!");
    // The length is given because the second byte is zero; without it the array would end after
    // the first byte.
    EXPECT_EQ(Exchange(server(), request, &closed), QByteArray("\x02\x00\x53\x52", 4));
    EXPECT_GE(closed, 0) << "the connection stays open after the confirmation";
    EXPECT_EQ(QueryText(db(), "SELECT friend_email, own_email, own_name, message FROM invitation"),
              QStringLiteral("friend@example.org|ann@example.com|Ann|Call me on Halvern!"));

    struct Case {
        const char* what;
        QByteArray bytes;
    } refused[] = {
        {"junk", QByteArray(1024, '\x7f')},
        {"oversized", request + QByteArray(3000, 'z')},
        {"unterminated friend",
         [&] {
             QByteArray b = request;
             // Fills the 64 bytes at offset 64 completely, leaving no room for a terminating zero.
             b.replace(64, 64, QByteArray(64, 'f'));
             return b;
         }()},
    };
    for (const Case& c : refused) {
        // A refusal is four zero bytes followed by the close, whatever was wrong with the request.
        EXPECT_EQ(Exchange(server(), c.bytes, &closed), QByteArray(4, '\0')) << c.what;
        EXPECT_GE(closed, 0) << c.what;
    }
    // A request that never completes is closed after the service's time-out.
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(Exchange(server(), request.left(500), &closed, 15000).isEmpty());
    EXPECT_GE(closed, 0);
    // The client itself would wait 15 s, so ending before 14 s shows that the service closed the
    // connection.
    EXPECT_LT(t.elapsed(), 14000);
    // Only the first request left a row; neither the refused ones nor the incomplete one did.
    EXPECT_EQ(QueryText(db(), "SELECT count(*) FROM invitation"), QStringLiteral("1"));
    Stop();
}

TEST(HvndCommandLineTest, HelpAndBadArguments) {
    QTemporaryDir home;
    auto run = [&](const QStringList& args, int* code) {
        QProcess p;
        p.start(QStringLiteral(HVND_PATH), args);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(p.waitForFinished(10000));
        *code = p.exitCode();
        return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    };
    int code = -1;
    const QString help = run({QStringLiteral("--help")}, &code);
    EXPECT_EQ(code, 0);
    for (const char* opt : {"--bind", "--home", "--port", "--version", "--prompt", "--keepalive",
                            "--key", "--log-level"})
        EXPECT_TRUE(help.contains(QLatin1String(opt))) << opt;
    const QString bind = Address(1);
    const QStringList base = {QStringLiteral("--bind"), bind, QStringLiteral("--home"),
                              home.path()};
    // The first two lack --bind and the last gives an IPv6 address; the others add one bad option
    // to a valid base. A prompt with ';' would break the registration reply, where ';' separates
    // the fields. The intervals refused here are why the tests use --test-keepalive for short
    // ones.
    const QStringList bad[] = {
        {},
        {QStringLiteral("--home"), home.path()},
        base + QStringList{QStringLiteral("--port"), QStringLiteral("70000")},
        base + QStringList{QStringLiteral("--key"), QStringLiteral("256")},
        base + QStringList{QStringLiteral("--version"), QStringLiteral("1.2")},
        base + QStringList{QStringLiteral("--log-level"), QStringLiteral("3")},
        base + QStringList{QStringLiteral("--prompt"), QStringLiteral("a;b")},
        base + QStringList{QStringLiteral("--keepalive")},
        base + QStringList{QStringLiteral("--keepalive"), QStringLiteral("5000")},
        base + QStringList{QStringLiteral("--keepalive"), QStringLiteral("3600000")},
        base + QStringList{QStringLiteral("--frobnicate")},
        {QStringLiteral("--bind"), QStringLiteral("::1"), QStringLiteral("--home"), home.path()},
    };
    for (const QStringList& args : bad) {
        const QString out = run(args, &code);
        EXPECT_EQ(code, 2) << args.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("Usage"))) << out.toStdString();
    }
    // A home that cannot be created.
    QFile plain(home.filePath(QStringLiteral("file")));
    // A plain file in the middle of the path stops the directory from being created even for root,
    // which missing permissions would not.
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QString out = run({QStringLiteral("--bind"), bind, QStringLiteral("--home"),
                             home.filePath(QStringLiteral("file/sub")), QStringLiteral("--port"),
                             QString::number(kPort)},
                            &code);
    // Exit code 1 is a failed start with well-formed arguments; 2 is kept for bad arguments.
    EXPECT_EQ(code, 1) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("in the way")) ||
                out.contains(QStringLiteral("Not a directory")))
        << out.toStdString();
    // A database file that cannot be written says why.
    QTemporaryDir other;
    // A directory takes the database's file name, so opening it fails for any user.
    ASSERT_TRUE(QDir(other.path()).mkdir(QStringLiteral("hvnd.db")));
    const QString dbOut = run({QStringLiteral("--bind"), bind, QStringLiteral("--home"),
                               other.path(), QStringLiteral("--port"), QString::number(kPort)},
                              &code);
    EXPECT_EQ(code, 1) << dbOut.toStdString();
    EXPECT_TRUE(dbOut.contains(QStringLiteral("Is a directory"))) << dbOut.toStdString();
}

}  // namespace
}  // namespace hvn::server::test
