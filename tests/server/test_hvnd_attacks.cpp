// The real hvnd under attack from the internet, over loopback: floods of presence lists, of
// new accounts and of wrong passwords, and a crowd of idle referral connections. Legitimate
// telephones beside the attacker must keep being served, and hvnd's memory stays bounded.
#include "HvndClient.h"

#include <QFile>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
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

}  // namespace
}  // namespace hvn::server::test
