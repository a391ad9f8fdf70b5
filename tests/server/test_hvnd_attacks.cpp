// The real hvnd under attack from the internet, over loopback: floods of presence lists, of
// new accounts and of wrong passwords, and a crowd of idle referral connections. Legitimate
// telephones beside the attacker must keep being served, and hvnd's memory stays bounded.
#include "HvndClient.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace hvn::server::test {
namespace {

// Resident memory of a process in kB (VmRSS).
qint64 ResidentKb(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

using HvndAttackTest = HvndProcessTest;

// 30 accounts each send a presence list of 2000 made-up e-mails, in chunks of about 4400
// bytes as fast as the socket takes them. Without a budget each account costs megabytes; with
// a node-wide budget of 20,000 entries the node grows by a few megabytes only.
TEST_F(HvndAttackTest, PresenceListFloodStaysWithinTheBudget) {
    Start({QStringLiteral("--max-watched"), QStringLiteral("20000"),
           QStringLiteral("--hash-threads"), QStringLiteral("2")});
    constexpr int kAccounts = 30;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kAccounts; ++i) {
        clients.push_back(std::make_unique<Client>(Address(20 + i), server()));
        clients.back()->Send(
            'r', Registration("flood" + QByteArray::number(i) + "@example.com", "F", "pw"));
    }
    for (int i = 0; i < kAccounts; ++i) {
        const auto r = clients[i]->WaitFor('r', 20000);
        ASSERT_TRUE(r) << i << Log().toStdString();
        ASSERT_EQ(r->field(1), "0");
    }
    QThread::msleep(300);
    const qint64 before = ResidentKb(hvnd.processId());
    ASSERT_GT(before, 0);
    for (int i = 0; i < kAccounts; ++i) {
        const QByteArray own = "flood" + QByteArray::number(i) + "@example.com";
        QByteArray chunk = own;
        for (int e = 0; e < 2000; ++e) {
            const QByteArray fake =
                "nobody" + QByteArray::number(i * 2000 + e) + "@made-up.example";
            if (chunk.size() + 1 + fake.size() > 4400) {
                clients[i]->Send('u', chunk);
                chunk = own;
            }
            chunk += ';' + fake;
        }
        clients[i]->Send('u', chunk);
    }
    // Every list is acknowledged (chunk by chunk) and the node still answers.
    for (int i = 0; i < kAccounts; ++i) ASSERT_TRUE(clients[i]->WaitFor('u', 5000)) << i;
    Client probe(Address(9), server());
    probe.Send('t', "flood0@example.com");
    ASSERT_TRUE(probe.WaitFor('g', 5000));
    const qint64 after = ResidentKb(hvnd.processId());
    std::printf("presence flood: %lld kB before, %lld kB after %d lists of 2000\n",
                static_cast<long long>(before), static_cast<long long>(after), kAccounts);
    EXPECT_LT(after - before, 8 * 1024) << "kB grown";
    EXPECT_TRUE(Log().contains(QStringLiteral("at their limit")));
}

// Sends `count` registrations at `perSecond` from `sockets` ports of one address, each made by
// `make(i)`, reading and dropping whatever comes back; returns after the last one.
void Flood(std::vector<std::unique_ptr<Client>>& sockets, int count, int perSecond,
           const std::function<QByteArray(int)>& make, const std::function<void()>& meanwhile) {
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < count; ++i) {
        while (t.elapsed() * perSecond < static_cast<qint64>(i) * 1000) {
            meanwhile();
            QThread::usleep(500);
        }
        sockets[static_cast<size_t>(i) % sockets.size()]->Send('r', make(i));
        if (i % 16 == 0)
            for (auto& s : sockets)
                while (s->Receive(0)) {
                }
    }
}

// Legitimate telephones log in while one address floods the node with registrations. The
// node restarted after their accounts were made, so nothing of them is in its memory: only the
// order and the limits of the password checks decide.
class LoginFloodTest : public HvndProcessTest {
  protected:
    void MakeAccounts(int n) {
        Start({QStringLiteral("--hash-threads"), QStringLiteral("2")});
        for (int i = 0; i < n; ++i) {
            phones.push_back(std::make_unique<Client>(Address(30 + i), server()));
            phones.back()->Send('r', Own(i));
            const auto r = phones.back()->WaitFor('r', 10000);
            ASSERT_TRUE(r && r->field(1) == "0") << i;
        }
        Stop();
        Start({QStringLiteral("--hash-threads"), QStringLiteral("2")});
        for (int i = 0; i < 8; ++i)
            attacker.push_back(std::make_unique<Client>(Address(60), server()));
    }
    QByteArray Own(int i) {
        return Registration("owner" + QByteArray::number(i) + "@example.com", "Owner", "right");
    }
    // Each telephone registers (again after 10 s when unanswered, as telephones do) while
    // `flood` runs; how many were registered within 20 s.
    int LoginsDuring(const std::function<void(const std::function<void()>&)>& flood) {
        std::vector<int> state(phones.size(), 0);  // 0 not sent, 1 sent once, 2 twice, 3 done
        std::vector<qint64> sentAt(phones.size(), 0);
        QElapsedTimer t;
        t.start();
        auto service = [&] {
            for (size_t i = 0; i < phones.size(); ++i) {
                if (state[i] == 3) continue;
                if (auto d = phones[i]->Receive(0); d && d->command == 'r') {
                    EXPECT_EQ(d->field(1), "1") << i;
                    state[i] = 3;
                    continue;
                }
                // The first registrations go one by one from the second second on.
                const bool firstDue = state[i] == 0 && t.elapsed() >= 1000 + 100 * qint64(i);
                const bool againDue = state[i] == 1 && t.elapsed() - sentAt[i] >= 10000;
                if (firstDue || againDue) {
                    phones[i]->Send('r', Own(static_cast<int>(i)));
                    sentAt[i] = t.elapsed();
                    ++state[i];
                }
            }
        };
        flood(service);
        while (t.elapsed() < 21000 &&
               std::count(state.begin(), state.end(), 3) < static_cast<long>(phones.size())) {
            service();
            QThread::msleep(2);
        }
        return static_cast<int>(std::count(state.begin(), state.end(), 3));
    }
    std::vector<std::unique_ptr<Client>> phones, attacker;
};

// 300 new accounts per second from one address for 10 s: at least 9 of 10 telephones that
// register again are answered, and a new account from elsewhere is still made.
TEST_F(LoginFloodTest, NewAccountFloodFromOneAddress) {
    MakeAccounts(10);
    const int registered = LoginsDuring([&](const std::function<void()>& meanwhile) {
        Flood(
            attacker, 3000, 300,
            [](int i) { return "new" + QByteArray::number(i) + "@spam.example;S;pw;1.1.2;c;0;"; },
            meanwhile);
    });
    std::printf("new-account flood: %d of %zu telephones registered\n", registered, phones.size());
    EXPECT_GE(registered, 9) << Log().toStdString().substr(0, 4000);
    Client newcomer(Address(50), server());
    newcomer.Send('r', Registration("newcomer@example.com", "N", "pw"));
    const auto r = newcomer.WaitFor('r', 10000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->field(1), "0");
}

// 100 wrong passwords per second for the owner's account from one address: the owner still
// logs in, and the guesser's checks stop costing the node.
TEST_F(LoginFloodTest, WrongPasswordFloodFromOneAddress) {
    MakeAccounts(1);
    const int registered = LoginsDuring([&](const std::function<void()>& meanwhile) {
        Flood(
            attacker, 800, 100,
            [](int i) {
                return "owner0@example.com;X;guess" + QByteArray::number(i) + ";1.1.2;c;0;";
            },
            meanwhile);
    });
    EXPECT_EQ(registered, 1) << Log().toStdString().substr(0, 4000);
    const QString log = Log();
    const int checked = static_cast<int>(log.count(QStringLiteral("refused (wrong password)")));
    std::printf("wrong-password flood: owner registered %d, %d of 800 guesses checked\n",
                registered, checked);
    EXPECT_LE(checked, 20);
}

// Another address keeps 200 look-ups in flight at all times (each answer is followed by the
// next request at once), so that the node's socket is never empty, though never so full that
// the kernel drops what others send: a telephone registering a new account meanwhile is still
// answered (the password check's answer comes back through the event loop), and so is its
// look-up of someone online.
TEST_F(HvndAttackTest, AStreamWithoutPausesHoldsUpNoRegistration) {
    Start({QStringLiteral("--log-level"), QStringLiteral("1"), QStringLiteral("--hash-threads"),
           QStringLiteral("2")});
    Client bob(Address(31), server());
    bob.Send('r', Registration("bob@example.com", "Bob", "pw"));
    ASSERT_TRUE(bob.WaitFor('r', 10000));
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread flood([&] {
        constexpr int kSockets = 4, kInFlight = 50;
        std::vector<std::unique_ptr<Client>> sockets;
        for (int i = 0; i < kSockets; ++i)
            sockets.push_back(std::make_unique<Client>(Address(70), server()));
        std::vector<int> inFlight(kSockets, 0);
        QElapsedTimer quiet;
        quiet.start();
        for (long i = 0; !stop;) {
            for (int s = 0; s < kSockets; ++s)
                for (; inFlight[s] < kInFlight; ++inFlight[s], ++i)
                    sockets[s]->Send('t', "nobody" + QByteArray::number(i % 1000) + "@example.com");
            sent = i;
            for (int s = 0; s < kSockets; ++s)
                while (sockets[s]->Receive(0)) {
                    inFlight[s] = std::max(0, inFlight[s] - 1);
                    quiet.start();
                }
            // Answers lost (or not sent): the window starts again.
            if (quiet.elapsed() > 100) {
                std::fill(inFlight.begin(), inFlight.end(), 0);
                quiet.start();
            }
        }
    });
    QThread::msleep(500);
    // The telephone repeats its registration until answered (every 2 s here; every 10 s a real
    // one does), within the login limits of its address.
    Client ann(Address(30), server());
    QElapsedTimer t;
    t.start();
    std::optional<Datagram> r;
    while (!r && t.elapsed() < 12000) {
        ann.Send('r', Registration("ann@example.com", "Ann", "pw"));
        r = ann.WaitFor('r', 2000);
    }
    const qint64 registeredMs = t.elapsed();
    std::optional<Datagram> g;
    for (int i = 0; i < 10 && !g; ++i) {
        ann.Send('t', "bob@example.com");
        g = ann.WaitFor('g', 500);
    }
    stop = true;
    flood.join();
    std::printf("stream of %ld look-ups: the registration answered after %lld ms\n", sent.load(),
                static_cast<long long>(registeredMs));
    ASSERT_TRUE(r) << "no answer to the registration during the stream";
    EXPECT_EQ(r->field(1), "0");
    EXPECT_TRUE(g) << "no answer to the look-up during the stream";
}

// One address opens 128 connections to the referral port and sends nothing: a telephone
// elsewhere still has its invitation stored and confirmed, and the idle ones are closed.
TEST_F(HvndAttackTest, IdleReferralConnectionsOfOneAddressLockNobodyOut) {
    Start();
    std::vector<int> idle;
    const sockaddr_in to = Sockaddr(server(), kPort);
    for (int i = 0; i < 128; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in b = Sockaddr(Address(70), 0);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&b), sizeof b);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        idle.push_back(fd);
    }
    QThread::msleep(300);
    int closed = 0;
    const QByteArray request =
        ReferralBlock("friend@example.org", "ann@example.com", "Ann", "Call me");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Exchange(server(), request, &closed, 3000, Address(71)),
                  QByteArray("\x02\x00\x53\x52", 4))
            << i;
    // Every idle connection is closed within the deadline (5 s): reading gives end of file or
    // a reset.
    QElapsedTimer t;
    t.start();
    int open = static_cast<int>(idle.size());
    while (open > 0 && t.elapsed() < 8000) {
        open = 0;
        for (int& fd : idle) {
            if (fd < 0) continue;
            pollfd p{fd, POLLIN, 0};
            char c;
            if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) {
                ::close(fd);
                fd = -1;
            } else {
                ++open;
            }
        }
        QThread::msleep(50);
    }
    EXPECT_EQ(open, 0);
    for (int fd : idle)
        if (fd >= 0) ::close(fd);
}

// The metrics endpoint on loopback: what the node holds and what it refused, as the
// operator's scraper reads it.
TEST_F(HvndAttackTest, MetricsSayWhatTheNodeHoldsAndRefused) {
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    Start({QStringLiteral("--metrics-port"), QString::number(port)});
    Client ann(Address(30), server());
    ann.Send('r', Registration("ann@example.com", "Ann", "pw"));
    ASSERT_TRUE(ann.WaitFor('r', 10000));
    Client spam(Address(31), server());
    for (int i = 0; i < 12; ++i)
        spam.Send('r', Registration("spam" + QByteArray::number(i) + "@example.com", "S", "pw"));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(spam.WaitFor('r', 10000)) << i;
    auto scrape = [&] {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        EXPECT_TRUE(s.waitForConnected(3000));
        s.write("GET /metrics HTTP/1.0\r\n\r\n");
        QByteArray got;
        while (s.waitForReadyRead(3000)) got += s.readAll();
        return got;
    };
    const QByteArray m = scrape();
    EXPECT_TRUE(m.startsWith("HTTP/1.0 200 OK")) << m.toStdString();
    EXPECT_TRUE(m.contains("\nhvnd_online_users 6\n")) << m.toStdString();
    EXPECT_TRUE(m.contains("\nhvnd_requests_total{kind=\"register\"} 13\n")) << m.toStdString();
    EXPECT_TRUE(m.contains("\nhvnd_dropped_total{reason=\"login_limited\"} 7\n"))
        << m.toStdString();
    EXPECT_TRUE(m.contains("\nhvnd_database_up 1\n"));
    EXPECT_TRUE(m.contains("# TYPE hvnd_password_checks gauge"));
    // Loopback only: not on the node's public address.
    QTcpSocket outside;
    outside.connectToHost(server(), port);
    EXPECT_FALSE(outside.waitForConnected(1000));
}

}  // namespace
}  // namespace hvn::server::test
