// Load tool of hvnd on PostgreSQL: the same telephones' requests against one node on SQLite, one
// node on PostgreSQL and two nodes (127.0.0.1 and 127.0.0.11) on one PostgreSQL server, each
// next to a trivial UDP echo loop measured in the same run with the same generator. Prints
// keep-alives and look-ups per second with their 99th-percentile latency.
//
//   hvnd_cluster_load [--hvnd PATH] [--accounts N] [--sockets N] [--window N]
//
// The PostgreSQL server is a private one started with scripts/pgcluster.sh. Accounts are seeded
// straight into the stores with one password hash of libsodium's minimum cost, so that the
// registrations that put every telephone online check quickly.
//
// The generator runs one thread per node (one for the echo loop of one node, two echo loops for
// two), each with its own source ports, up to --window requests in flight per port (closed
// loop); a reply is matched to the oldest request of its port. In the two-node run every
// telephone is registered at one node and looks up people of both, so half the look-ups answer
// from the database (the person is held by the other node).
#include "directory/DirWire.h"
#include "server/PasswordHash.h"
#include "server/PgDirectoryStore.h"
#include "server/SqliteDirectoryStore.h"
#include "tests/bench/LoadSupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using hvn::bench::Addr;
using hvn::bench::Echo;
using hvn::bench::Email;
using hvn::bench::PortOf;
using hvn::bench::SendFrom;
using hvn::bench::SourceOf;
using hvn::bench::UdpSocket;
using hvn::bench::Wire;

struct Result {
    long requests = 0;
    long lost = 0;
    double seconds = 0;
    std::vector<double> latUs;
    double rate() const { return seconds > 0 ? requests / seconds : 0; }
    double p99() const {
        if (latUs.empty()) return 0;
        std::vector<double> l = latUs;
        std::sort(l.begin(), l.end());
        return l[std::min(l.size() - 1, l.size() * 99 / 100)];
    }
};

// One generator: `sockets` send requests make(i) for i in [first, first + count) to `to`,
// request i from socket i % sockets; `accept` says whether a datagram answers a request.
Result Drive(const std::vector<int>& sockets, const sockaddr_in& to, long first, long count,
             int window, const std::function<QByteArray(long)>& make,
             const std::function<bool(const char*, ssize_t)>& accept) {
    Result r;
    r.latUs.reserve(static_cast<size_t>(count));
    const size_t n = sockets.size();
    std::vector<std::deque<Clock::time_point>> inflight(n);
    std::vector<long> next(n);
    for (size_t s = 0; s < n; ++s) next[s] = static_cast<long>(s);
    std::vector<pollfd> fds(n);
    for (size_t s = 0; s < n; ++s) fds[s] = {sockets[s], POLLIN, 0};
    auto send = [&](size_t s) {
        while (static_cast<int>(inflight[s].size()) < window && next[s] < count) {
            const QByteArray d = make(first + next[s]);
            const std::uint32_t source = SourceOf(first + next[s], 0);
            next[s] += static_cast<long>(n);
            inflight[s].push_back(Clock::now());
            SendFrom(sockets[s], source, to, d);
        }
    };
    const auto start = Clock::now();
    for (size_t s = 0; s < n; ++s) send(s);
    char buf[5000];
    for (;;) {
        bool busy = false;
        for (size_t s = 0; s < n; ++s) busy = busy || !inflight[s].empty();
        if (!busy) break;
        const int ready = ::poll(fds.data(), n, 100);
        const auto now = Clock::now();
        if (ready <= 0) {
            for (size_t s = 0; s < n; ++s) {
                while (!inflight[s].empty() &&
                       now - inflight[s].front() > std::chrono::seconds(2)) {
                    inflight[s].pop_front();
                    ++r.lost;
                }
                send(s);
            }
            continue;
        }
        for (size_t s = 0; s < n; ++s) {
            if (!(fds[s].revents & POLLIN)) continue;
            for (;;) {
                const ssize_t got = ::recv(sockets[s], buf, sizeof buf, 0);
                if (got <= 0) break;
                if (!accept(buf, got) || inflight[s].empty()) continue;
                r.latUs.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - inflight[s].front())
                        .count());
                inflight[s].pop_front();
                ++r.requests;
            }
            send(s);
        }
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

// The generators of one phase, one thread each, started together; their results summed.
struct Lane {
    std::vector<int> sockets;
    sockaddr_in to;
    long first = 0, count = 0;
};
Result DriveLanes(const std::vector<Lane>& lanes, int window,
                  const std::function<QByteArray(long)>& make,
                  const std::function<bool(const char*, ssize_t)>& accept) {
    std::vector<Result> results(lanes.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < lanes.size(); ++i)
        threads.emplace_back([&, i] {
            results[i] = Drive(lanes[i].sockets, lanes[i].to, lanes[i].first, lanes[i].count,
                               window, make, accept);
        });
    for (auto& t : threads) t.join();
    Result sum;
    for (const Result& r : results) {
        sum.requests += r.requests;
        sum.lost += r.lost;
        sum.seconds = std::max(sum.seconds, r.seconds);
        sum.latUs.insert(sum.latUs.end(), r.latUs.begin(), r.latUs.end());
    }
    return sum;
}

struct Node {
    explicit Node(const char* address) : ip(address) {}
    const char* ip;
    quint16 port = 0;
    QProcess process;
};

// The nodes' identity key, in the run's own folder (without it a node without --home keeps
// its key in the user's configuration).
QString gIdentity;

bool StartNode(Node& node, const QString& hvnd, const QStringList& storeArgs) {
    node.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int probe = UdpSocket(node.ip);
        node.port = PortOf(probe);
        ::close(probe);
        node.process.start(hvnd,
                           QStringList{QStringLiteral("--bind"), QString::fromLatin1(node.ip),
                                       QStringLiteral("--port"), QString::number(node.port),
                                       QStringLiteral("--keepalive"), QStringLiteral("120000"),
                                       QStringLiteral("--log-level"), QStringLiteral("1"),
                                       QStringLiteral("--identity"), gIdentity} +
                               storeArgs);
        if (!node.process.waitForStarted(5000)) return false;
        if (!node.process.waitForFinished(1000)) return true;
    }
    return false;
}

void StopNode(Node& node) {
    node.process.terminate();
    if (!node.process.waitForFinished(10000)) node.process.kill();
    node.process.waitForFinished(2000);
}

struct Figures {
    Result echo, keep, look, offline, unknown;
    long registered = 0;
};

// Registers every account at its node, then measures keep-alives, look-ups and the echo.
Figures Run(std::vector<Node*> nodes, long accounts, int socketCount, int window) {
    Figures f;
    const size_t k = nodes.size();
    // Telephone i belongs to node i % k, sends from the ports of its node's lane.
    std::vector<Lane> lanes(k);
    const long per = accounts / static_cast<long>(k);
    for (size_t n = 0; n < k; ++n) {
        for (int s = 0; s < socketCount; ++s) lanes[n].sockets.push_back(UdpSocket("0.0.0.0"));
        lanes[n].to = Addr(nodes[n]->ip, nodes[n]->port);
        lanes[n].first = static_cast<long>(n) * per;
        lanes[n].count = per;
    }
    auto is = [](char c) { return [c](const char* b, ssize_t n) { return n > 0 && b[0] == c; }; };
    const QByteArray tail = ";1.1.2;" + QByteArray(40, 'c') + ";0;";
    const Result reg = DriveLanes(
        lanes, 1, [&](long i) { return Wire('r', Email(i) + ";User;load-password" + tail); },
        is('r'));
    f.registered = reg.requests;
    // The database rows of a registration are written at the node's next tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    {
        std::vector<std::unique_ptr<Echo>> echoes;
        std::vector<Lane> echoLanes = lanes;
        for (size_t n = 0; n < k; ++n) {
            echoes.push_back(std::make_unique<Echo>(nodes[n]->ip));
            echoLanes[n].to = Addr(nodes[n]->ip, echoes.back()->port());
        }
        f.echo = DriveLanes(
            echoLanes, window, [&](long i) { return Wire('s', Email(i)); },
            [](const char*, ssize_t) { return true; });
    }
    // The first keep-alive after a registration is also answered with an "m" (send the presence
    // list): one round first, so that the figures are those of the steady state.
    DriveLanes(
        lanes, window, [&](long i) { return Wire('s', Email(i)); }, is('s'));
    f.keep = DriveLanes(
        lanes, window, [&](long i) { return Wire('s', Email(i)); }, is('s'));
    // Look-ups of people picked at random among all: in two nodes, half are at the other node.
    std::vector<std::mt19937> rng;
    for (size_t n = 0; n < k; ++n) rng.emplace_back(7 + n);
    std::vector<Lane> lookLanes = lanes;
    f.look = DriveLanes(
        lookLanes, window,
        [&](long i) {
            // Each lane's thread uses only its own generator.
            const size_t n = static_cast<size_t>(i / per);
            std::uniform_int_distribution<long> pick(0, per * static_cast<long>(k) - 1);
            return Wire('t', Email(pick(rng[std::min(n, k - 1)])));
        },
        [](const char* b, ssize_t n) { return n > 0 && (b[0] == 'g' || b[0] == 'e'); });
    // Look-ups of people with an account who never registered (seeded beyond `accounts`), and
    // of addresses nobody has.
    f.offline = DriveLanes(
        lookLanes, window, [&](long i) { return Wire('t', Email(accounts + i)); }, is('e'));
    f.unknown = DriveLanes(
        lookLanes, window,
        [&](long i) { return Wire('t', "nobody" + QByteArray::number(i) + "@load.example"); },
        is('e'));
    for (Lane& l : lanes)
        for (int fd : l.sockets) ::close(fd);
    return f;
}

// The telephones of a node that dies: all register at node A, A is killed, and all register
// at node B from the same sources. With one login cache key their passwords proven at A are
// accepted at B without Argon2id. Prints how long until every one is registered at B.
void Failover(const QString& hvnd, const QString& url, const QString& keyFile, long accounts,
              int socketCount, int window) {
    Node a("127.0.0.1"), b("127.0.0.11");
    const QStringList args = {QStringLiteral("--database"), url,
                              QStringLiteral("--login-cache-key"), keyFile};
    if (!StartNode(a, hvnd, args) || !StartNode(b, hvnd, args)) return;
    auto is = [](char c) { return [c](const char* p, ssize_t n) { return n > 0 && p[0] == c; }; };
    const QByteArray tail = ";1.1.2;" + QByteArray(40, 'c') + ";0;";
    auto make = [&](long i) { return Wire('r', Email(i) + ";User;load-password" + tail); };
    std::vector<Lane> lanes(1);
    for (int s = 0; s < socketCount; ++s) lanes[0].sockets.push_back(UdpSocket("0.0.0.0"));
    lanes[0].to = Addr(a.ip, a.port);
    lanes[0].count = accounts;
    const Result atA = DriveLanes(lanes, 1, make, is('r'));
    // The proven passwords reach the database at A's next ticks.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    ::kill(static_cast<pid_t>(a.process.processId()), SIGKILL);
    a.process.waitForFinished(5000);
    lanes[0].to = Addr(b.ip, b.port);
    const Result atB = DriveLanes(lanes, window, make, is('r'));
    std::printf(
        "\nfailover: %ld telephones registered at node A (%.0f/s); A killed; %ld "
        "registered again at node B in %.1f s (%.0f/s, p99 %.0f us)%s\n",
        atA.requests, atA.rate(), atB.requests, atB.seconds, atB.rate(), atB.p99(),
        atB.lost ? " (some lost and not repeated)" : "");
    StopNode(b);
    for (int fd : lanes[0].sockets) ::close(fd);
}

void Print(const char* what, const Figures& f) {
    const double echo = f.echo.rate();
    std::printf(
        "%-34s echo %8.0f/s p99 %5.0f us | keep-alives %8.0f/s p99 %5.0f us (%.2f x echo)"
        " | look-ups %8.0f/s p99 %5.0f us (%.2f x echo)",
        what, echo, f.echo.p99(), f.keep.rate(), f.keep.p99(), echo > 0 ? f.keep.rate() / echo : 0,
        f.look.rate(), f.look.p99(), echo > 0 ? f.look.rate() / echo : 0);
    if (f.keep.lost + f.look.lost) std::printf("  (%ld lost)", f.keep.lost + f.look.lost);
    std::printf(
        "\n%-34s look-ups of people offline %8.0f/s p99 %5.0f us (%.2f x echo) | of "
        "nobody %8.0f/s p99 %5.0f us (%.2f x echo)",
        "", f.offline.rate(), f.offline.p99(), echo > 0 ? f.offline.rate() / echo : 0,
        f.unknown.rate(), f.unknown.p99(), echo > 0 ? f.unknown.rate() / echo : 0);
    if (f.offline.lost + f.unknown.lost)
        std::printf("  (%ld lost)", f.offline.lost + f.unknown.lost);
    std::printf("\n");
}

QString RunScript(const QString& script, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(script, args);
    p.waitForFinished(120000);
    return p.exitCode() == 0 ? QString::fromUtf8(p.readAllStandardOutput()).trimmed() : QString();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString hvnd = QStringLiteral(HVND_PATH);
    long accounts = 20000;
    int socketCount = 32, window = 4;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--hvnd"))
            hvnd = args[i + 1];
        else if (args[i] == QLatin1String("--accounts"))
            accounts = args[i + 1].toLong();
        else if (args[i] == QLatin1String("--sockets"))
            socketCount = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--window"))
            window = args[i + 1].toInt();
        else {
            std::fprintf(stderr, "unknown argument %s\n", qPrintable(args[i]));
            return 2;
        }
    }
    if (accounts < 2 || socketCount < 1 || window < 1) return 2;
    const QByteArray hash =
        hvn::server::HashPassword("load-password", hvn::server::HashCost::Minimum());
    const qint64 now = QDateTime::currentMSecsSinceEpoch();

    // Stores on tmpfs where there is one: the figures are those of the service, not of the disk.
    const QString tmp =
        QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    QTemporaryDir home(tmp + QStringLiteral("/hvnd_cluster_load-XXXXXX"));
    QFile::setPermissions(home.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                           QFile::ReadOther | QFile::ExeOther);
    const QString script = QStringLiteral(HVN_SOURCE_DIR "/scripts/pgcluster.sh");
    const QString cluster = home.filePath(QStringLiteral("pg"));
    gIdentity = home.filePath(QStringLiteral("hvnd.key"));

    std::printf("seeding %ld accounts into SQLite and PostgreSQL ...\n", accounts);
    std::fflush(stdout);
    {
        hvn::server::SqliteDirectoryStore store;
        QString error;
        if (!store.Open(home.filePath(QStringLiteral("hvnd.db")), &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        for (long i = 0; i < 2 * accounts; ++i)
            store.CreateAccount({QString::fromLatin1(Email(i)),
                                 QStringLiteral("User %1").arg(i),
                                 hash,
                                 false,
                                 {},
                                 {},
                                 now,
                                 now});
    }
    const QString url = RunScript(
        script, {QStringLiteral("start"), cluster, QString::number(40000 + ::getpid() % 20000)});
    if (url.isEmpty()) {
        std::fprintf(stderr, "cannot start PostgreSQL with %s\n", qPrintable(script));
        return 1;
    }
    {
        hvn::server::PgDirectoryStore store;
        QString error;
        if (!store.Open(url, QStringLiteral("seed"), &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            RunScript(script, {QStringLiteral("stop"), cluster});
            return 1;
        }
        // The schema made by the store; the accounts in one statement of a connection of its own.
        hvn::server::PgConnection seed(url);
        if (!seed.Open()) {
            std::fprintf(stderr, "%s\n", qPrintable(seed.LastError()));
            RunScript(script, {QStringLiteral("stop"), cluster});
            return 1;
        }
        seed.Exec(
            "INSERT INTO account SELECT 'user' || i || '@load.example', 'User ' || i, $1, false, "
            "'', '', $2, $2 FROM generate_series(0, $3 - 1) AS i",
            {hash, QByteArray::number(now),
             QByteArray::number(static_cast<qlonglong>(2 * accounts))});
    }

    std::printf("%ld telephones, %d source ports per node, %d requests in flight per port\n\n",
                accounts, socketCount, window);
    Figures sqlite, pg1, pg2;
    {
        Node n("127.0.0.1");
        if (!StartNode(n, hvnd, {QStringLiteral("--home"), home.path()})) return 1;
        sqlite = Run({&n}, accounts, socketCount, window);
        StopNode(n);
    }
    {
        Node n("127.0.0.1");
        if (!StartNode(n, hvnd, {QStringLiteral("--database"), url})) return 1;
        pg1 = Run({&n}, accounts, socketCount, window);
        StopNode(n);
    }
    {
        Node a("127.0.0.1"), b("127.0.0.11");
        if (!StartNode(a, hvnd, {QStringLiteral("--database"), url}) ||
            !StartNode(b, hvnd, {QStringLiteral("--database"), url}))
            return 1;
        pg2 = Run({&a, &b}, accounts, socketCount, window);
        StopNode(a);
        StopNode(b);
    }
    {
        const QString keyFile = home.filePath(QStringLiteral("login.key"));
        QFile key(keyFile);
        if (key.open(QIODevice::WriteOnly))
            key.write(QByteArray(32, 'k') + QByteArray::number(now));
        key.close();
        QFile::setPermissions(keyFile, QFile::ReadOwner | QFile::WriteOwner);
        Failover(hvnd, url, keyFile, accounts, socketCount, window);
    }
    RunScript(script, {QStringLiteral("stop"), cluster});

    Print("one node, SQLite", sqlite);
    Print("one node, PostgreSQL", pg1);
    Print("two nodes, one PostgreSQL", pg2);
    std::printf("\nregistered: %ld, %ld, %ld of %ld\n", sqlite.registered, pg1.registered,
                pg2.registered, accounts);
    const double ka = pg1.keep.rate() / std::max(1.0, sqlite.keep.rate());
    const double two = pg2.keep.rate() / std::max(1.0, pg1.keep.rate());
    std::printf("keep-alives on PostgreSQL / on SQLite (one node): %.2f\n", ka);
    std::printf("keep-alives of two nodes / of one node (PostgreSQL): %.2f (echo: %.2f)\n", two,
                pg2.echo.rate() / std::max(1.0, pg1.echo.rate()));
    std::printf("look-ups at least half the echo rate: %s (SQLite), %s (PostgreSQL), %s (two)\n",
                sqlite.look.rate() >= 0.5 * sqlite.echo.rate() ? "yes" : "NO",
                pg1.look.rate() >= 0.5 * pg1.echo.rate() ? "yes" : "NO",
                pg2.look.rate() >= 0.5 * pg2.echo.rate() ? "yes" : "NO");
    return 0;
}
