// Load tool of hvnd: starts the real hvnd on loopback over a store seeded with many accounts and
// drives it from many source ports, then prints requests per second and the 99th-percentile
// latency of registrations, keep-alives and look-ups next to a trivial UDP echo loop measured in
// the same run with the same load generator.
//
//   hvnd_load [--hvnd PATH] [--accounts N] [--sockets N] [--window N] [--new-accounts-seconds S]
//             [--rounds N]
//
// After the phases, --rounds (3) more rounds of echo, keep-alives and look-ups of people online
// show how the ratios to the echo vary within one run.
//
// Seeding: registering 100,000 accounts through the service would take an hour, since every
// first registration computes the slow password hash. The tool writes the accounts straight into
// the SQLite store through the store interface, all with one hash computed once at libsodium's
// minimum cost, so that their registrations check quickly; the cost of real registrations (new
// accounts at the service's own cost) is measured in a phase of its own.
//
// The generator is one thread with one socket per source port, each with up to --window
// requests in flight (closed loop); a reply is matched to the oldest request of its socket.
// Every account speaks from a loopback address of its own (127.2.0.0 onwards, chosen per
// datagram with IP_PKTINFO), as telephones on the internet do, so that the node's per-address
// limits meet the load they are made for.
#include "directory/DirWire.h"
#include "server/PasswordHash.h"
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
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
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

const char* kServerAddress = "127.0.0.1";

struct Result {
    const char* what;
    long requests = 0;
    long lost = 0;
    long cutOff = 0;  // still in flight when the time ran out
    double seconds = 0;
    double p50Us = 0, p99Us = 0;
    // The longest time without any answer while requests were in flight, and when it began
    // (seconds after the phase's start): a pause of the node shows here, not in the p99.
    double maxGapMs = 0, maxGapAtS = 0;
    double rate() const { return seconds > 0 ? requests / seconds : 0; }
};

// Sends the requests make(i) for i in [0, count), request i from socket i % sockets, with at
// most `window` in flight per socket; `accept` says whether a received datagram answers a
// request (others, like an "m", are skipped). Requests unanswered after 5 s count as lost.
Result Drive(const char* what, std::vector<int>& sockets, const sockaddr_in& to, long count,
             int window, const std::function<QByteArray(long)>& make,
             const std::function<bool(const char*, ssize_t)>& accept, double maxSeconds = 1e9,
             long sourceBase = 0) {
    Result r{what};
    std::vector<double> lat;
    lat.reserve(static_cast<size_t>(count));
    const size_t n = sockets.size();
    std::vector<std::deque<Clock::time_point>> inflight(n);
    std::vector<long> next(n);
    for (size_t s = 0; s < n; ++s) next[s] = static_cast<long>(s);
    std::vector<pollfd> fds(n);
    for (size_t s = 0; s < n; ++s) fds[s] = {sockets[s], POLLIN, 0};
    const auto start = Clock::now();
    auto send = [&](size_t s) {
        while (static_cast<int>(inflight[s].size()) < window && next[s] < count) {
            const QByteArray d = make(next[s]);
            const std::uint32_t source = SourceOf(next[s], sourceBase);
            next[s] += static_cast<long>(n);
            inflight[s].push_back(Clock::now());
            SendFrom(sockets[s], source, to, d);
        }
    };
    for (size_t s = 0; s < n; ++s) send(s);
    auto lastAnswer = start;
    char buf[5000];
    for (;;) {
        bool busy = false;
        for (size_t s = 0; s < n; ++s) busy = busy || !inflight[s].empty();
        if (!busy) break;
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (elapsed > maxSeconds) {
            for (auto& q : inflight) {
                r.cutOff += static_cast<long>(q.size());
                q.clear();
            }
            break;
        }
        const int ready = ::poll(fds.data(), n, 100);
        const auto now = Clock::now();
        if (ready <= 0) {
            // Give up on requests older than 5 s.
            for (size_t s = 0; s < n; ++s)
                while (!inflight[s].empty() &&
                       now - inflight[s].front() > std::chrono::seconds(5)) {
                    inflight[s].pop_front();
                    ++r.lost;
                }
            for (size_t s = 0; s < n; ++s) send(s);
            continue;
        }
        for (size_t s = 0; s < n; ++s) {
            if (!(fds[s].revents & POLLIN)) continue;
            for (;;) {
                const ssize_t got = ::recv(sockets[s], buf, sizeof buf, 0);
                if (got <= 0) break;
                if (!accept(buf, got) || inflight[s].empty()) continue;
                const auto t = Clock::now();
                const double gap =
                    std::chrono::duration<double, std::milli>(t - lastAnswer).count();
                if (gap > r.maxGapMs) {
                    r.maxGapMs = gap;
                    r.maxGapAtS = std::chrono::duration<double>(lastAnswer - start).count();
                }
                lastAnswer = t;
                lat.push_back(
                    std::chrono::duration<double, std::micro>(t - inflight[s].front()).count());
                inflight[s].pop_front();
                ++r.requests;
            }
            send(s);
        }
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!lat.empty()) {
        std::sort(lat.begin(), lat.end());
        r.p50Us = lat[lat.size() / 2];
        r.p99Us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
    return r;
}

void Print(const Result& r, double echoRate) {
    std::printf("%-44s %9ld req %8.0f req/s  p50 %7.0f us  p99 %7.0f us  %5.2f x echo", r.what,
                r.requests, r.rate(), r.p50Us, r.p99Us, echoRate > 0 ? r.rate() / echoRate : 0);
    if (r.maxGapMs >= 50)
        std::printf("  (no answer for %.0f ms from %.2f s)", r.maxGapMs, r.maxGapAtS);
    if (r.lost) std::printf("  (%ld lost)", r.lost);
    if (r.cutOff) std::printf("  (%ld in flight at the end)", r.cutOff);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString hvnd = QStringLiteral(HVND_PATH);
    long accounts = 100000;
    int socketCount = 64, window = 1;
    double newAccountSeconds = 5;
    int rounds = 3;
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
        else if (args[i] == QLatin1String("--new-accounts-seconds"))
            newAccountSeconds = args[i + 1].toDouble();
        else if (args[i] == QLatin1String("--rounds"))
            rounds = args[i + 1].toInt();
        else {
            std::fprintf(stderr, "unknown argument %s\n", qPrintable(args[i]));
            return 2;
        }
    }
    if (accounts < 1 || socketCount < 1 || window < 1 || rounds < 0) return 2;

    // A home on tmpfs where there is one: the figures are those of the service, not of the disk.
    QTemporaryDir home(QDir(QStringLiteral("/dev/shm")).exists()
                           ? QStringLiteral("/dev/shm/hvnd_load-XXXXXX")
                           : QDir::tempPath() + QStringLiteral("/hvnd_load-XXXXXX"));
    const QString db = home.filePath(QStringLiteral("hvnd.db"));
    {
        std::printf("seeding %ld accounts into %s ...\n", accounts, qPrintable(db));
        std::fflush(stdout);
        hvn::server::SqliteDirectoryStore store;
        QString error;
        if (!store.Open(db, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        const QByteArray hash =
            hvn::server::HashPassword("load-password", hvn::server::HashCost::Minimum());
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const auto t0 = Clock::now();
        for (long i = 0; i < accounts; ++i) {
            hvn::server::Account a{QString::fromLatin1(Email(i)),
                                   QStringLiteral("User %1").arg(i),
                                   hash,
                                   false,
                                   {},
                                   {},
                                   now,
                                   now};
            if (store.CreateAccount(a) != hvn::server::StoreStatus::Ok) {
                std::fprintf(stderr, "seeding failed at %ld\n", i);
                return 1;
            }
        }
        std::printf("seeded in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
    }

    // A free port: the kernel's choice for a UDP socket, also free for TCP with luck; retried.
    quint16 port = 0;
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int probe = UdpSocket(kServerAddress);
        port = PortOf(probe);
        ::close(probe);
        server.start(
            hvnd, {QStringLiteral("--bind"), QString::fromLatin1(kServerAddress),
                   QStringLiteral("--home"), home.path(), QStringLiteral("--port"),
                   QString::number(port), QStringLiteral("--keepalive"), QStringLiteral("120000"),
                   QStringLiteral("--log-level"), QStringLiteral("1")});
        if (!server.waitForStarted(5000)) {
            std::fprintf(stderr, "cannot start %s\n", qPrintable(hvnd));
            return 1;
        }
        if (!server.waitForFinished(700)) break;
    }
    if (server.state() != QProcess::Running) return 1;

    auto residentKb = [&] {
        QFile f(QStringLiteral("/proc/%1/status").arg(server.processId()));
        if (!f.open(QIODevice::ReadOnly)) return -1LL;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        return -1LL;
    };
    const long long rssBefore = residentKb();
    // The echo loop: a thread that sends every datagram back, on another port.
    auto echo = std::make_unique<Echo>(kServerAddress);
    const quint16 echoPort = echo->port();

    std::vector<int> sockets;
    for (int i = 0; i < socketCount; ++i) sockets.push_back(UdpSocket("0.0.0.0"));
    const sockaddr_in dir = Addr(kServerAddress, port);
    const sockaddr_in echoTo = Addr(kServerAddress, echoPort);
    auto is = [](char c) { return [c](const char* b, ssize_t n) { return n > 0 && b[0] == c; }; };
    std::mt19937 rng(7);

    std::printf("\nhvnd on %s:%u, %d source ports, %d requests in flight per port\n",
                kServerAddress, port, socketCount, window);
    const long echoCount = std::max(accounts, 100000L);
    const Result echoR = Drive(
        "UDP echo loop (baseline)", sockets, echoTo, echoCount, window,
        [&](long i) { return Wire('s', Email(i)); }, [](const char*, ssize_t) { return true; });
    const double echoRate = echoR.rate();
    // Registrations: one in flight per port, as a telephone has one.
    const QByteArray tail = ";1.1.2;" + QByteArray(40, 'c') + ";0;";
    const Result regR = Drive(
        "registrations (seeded, minimum-cost hash)", sockets, dir, accounts, 1,
        [&](long i) { return Wire('r', Email(i) + ";User;load-password" + tail); }, is('r'));
    // Every telephone sends its presence list after registering (here of people not online,
    // so that no notices cross the keep-alives).
    const Result listR = Drive(
        "presence lists", sockets, dir, accounts, window,
        [&](long i) {
            return Wire('u', Email(i) + ";friend" + QByteArray::number(i) +
                                 "@elsewhere.example;other" + QByteArray::number(i) +
                                 "@elsewhere.example");
        },
        is('u'));
    const long long rssOnline = residentKb();
    const Result keepR = Drive(
        "keep-alives", sockets, dir, accounts, window, [&](long i) { return Wire('s', Email(i)); },
        is('s'));
    // The same telephones register again (their node restarted, their keep-alives were lost):
    // the password each proved a moment ago is accepted without Argon2id.
    const Result againR = Drive(
        "registrations again (proven passwords)", sockets, dir, accounts, 1,
        [&](long i) { return Wire('r', Email(i) + ";User;load-password" + tail); }, is('r'));
    // ... and send their presence lists again, as telephones do after registering (without it,
    // each one's next keep-alive is answered with an "m" too, asking for the list).
    const Result listAgainR = Drive(
        "presence lists again", sockets, dir, accounts, window,
        [&](long i) {
            return Wire('u', Email(i) + ";friend" + QByteArray::number(i) +
                                 "@elsewhere.example;other" + QByteArray::number(i) +
                                 "@elsewhere.example");
        },
        is('u'));
    std::uniform_int_distribution<long> pick(0, accounts - 1);
    const Result lookR = Drive(
        "look-ups (online people)", sockets, dir, accounts, window,
        [&](long) { return Wire('t', Email(pick(rng))); },
        [](const char* b, ssize_t n) { return n > 0 && (b[0] == 'g' || b[0] == 'e'); });
    // New accounts from four telephones at a time: the hash, not the queue, sets the pace.
    std::vector<int> few(sockets.begin(), sockets.begin() + std::min<size_t>(4, sockets.size()));
    const Result newR = Drive(
        "registrations (new accounts, service's hash)", few, dir, 1000000, 1,
        [&](long i) {
            return Wire('r', "new" + QByteArray::number(i) + "@load.example;New;pw-" +
                                 QByteArray::number(i) + tail);
        },
        is('r'), newAccountSeconds, 1 << 20);
    // The echo again, after: the machine's state may have changed during the run.
    const Result echo2 = Drive(
        "UDP echo loop (again, after)", sockets, echoTo, echoCount, window,
        [&](long i) { return Wire('s', Email(i)); }, [](const char*, ssize_t) { return true; });

    // Rounds: each ratio beside the echo measured just before it.
    struct Round {
        Result echo, keep, look;
    };
    std::vector<Round> more;
    for (int k = 0; k < rounds; ++k) {
        Round round;
        round.echo = Drive(
            "UDP echo loop", sockets, echoTo, echoCount, window,
            [&](long i) { return Wire('s', Email(i)); }, [](const char*, ssize_t) { return true; });
        round.keep = Drive(
            "keep-alives", sockets, dir, accounts, window,
            [&](long i) { return Wire('s', Email(i)); }, is('s'));
        round.look = Drive(
            "look-ups (online people)", sockets, dir, accounts, window,
            [&](long) { return Wire('t', Email(pick(rng))); },
            [](const char* b, ssize_t n) { return n > 0 && (b[0] == 'g' || b[0] == 'e'); });
        more.push_back(round);
    }

    std::printf("\n");
    Print(echoR, echoRate);
    Print(regR, echoRate);
    Print(againR, echoRate);
    Print(listR, echoRate);
    Print(listAgainR, echoRate);
    Print(keepR, echoRate);
    Print(lookR, echoRate);
    Print(newR, echoRate);
    Print(echo2, echoRate);
    double keepMin = keepR.rate() / echoRate, keepMax = keepMin;
    double lookMin = lookR.rate() / echoRate, lookMax = lookMin;
    double keepP99 = keepR.p99Us, lookP99 = lookR.p99Us;
    for (size_t k = 0; k < more.size(); ++k) {
        const Round& round = more[k];
        const double e = round.echo.rate();
        std::printf("\nround %zu\n", k + 2);
        Print(round.echo, e);
        Print(round.keep, e);
        Print(round.look, e);
        keepP99 = std::max(keepP99, round.keep.p99Us);
        lookP99 = std::max(lookP99, round.look.p99Us);
        if (e <= 0) continue;
        keepMin = std::min(keepMin, round.keep.rate() / e);
        keepMax = std::max(keepMax, round.keep.rate() / e);
        lookMin = std::min(lookMin, round.look.rate() / e);
        lookMax = std::max(lookMax, round.look.rate() / e);
    }
    std::printf(
        "\nover %zu rounds: keep-alives %.2f-%.2f x echo, look-ups (online) %.2f-%.2f x echo\n",
        more.size() + 1, keepMin, keepMax, lookMin, lookMax);
    std::printf(
        "\nmemory: %lld kB at start, %lld kB with %ld online (each with a presence list "
        "of 2): %.0f bytes per online user\n",
        rssBefore, rssOnline, accounts,
        accounts > 0 ? (rssOnline - rssBefore) * 1024.0 / static_cast<double>(accounts) : 0);
    std::printf(
        "\npassword hash of the service: Argon2id, libsodium interactive limits "
        "(opslimit %llu, memlimit %zu MiB), checked on one thread per core\n",
        hvn::server::HashCost::Interactive().opsLimit,
        hvn::server::HashCost::Interactive().memLimit >> 20);
    std::printf(
        "aim: keep-alives and look-ups at least 0.5 x echo in every round: %s, %s; p99 under "
        "2 ms: %s, %s\n",
        keepMin >= 0.5 ? "yes" : "NO", lookMin >= 0.5 ? "yes" : "NO", keepP99 < 2000 ? "yes" : "NO",
        lookP99 < 2000 ? "yes" : "NO");

    echo.reset();
    server.terminate();
    server.waitForFinished(10000);
    for (int fd : sockets) ::close(fd);
    return 0;
}
