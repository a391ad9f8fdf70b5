#pragma once
// The real hvnd process of a test with its log, a telephone's directory socket to speak to
// it, and the loopback addresses of one test process.
#include "ServerTestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace hvn::server::test {

inline constexpr quint16 kPort = 17770;

// Loopback addresses of this test process, so that test programs can run side by side.
inline QString Address(int n) {
    const int pid = static_cast<int>(::getpid());
    return QStringLiteral("127.%1.%2.%3").arg(200 + pid % 50).arg((pid / 50) % 250 + 1).arg(n);
}
inline constexpr std::uint8_t kKey = 77;

inline sockaddr_in Sockaddr(const QString& address, quint16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.toLatin1().constData(), &a.sin_addr);
    return a;
}

// One telephone's directory socket.
class Client {
  public:
    Client(const QString& address, const QString& server) : server_(Sockaddr(server, kPort)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = Sockaddr(address, 0);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    ~Client() { ::close(fd_); }
    void SendRaw(const QByteArray& d) {
        ::sendto(fd_, d.constData(), static_cast<size_t>(d.size()), 0,
                 reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
    }
    void Send(char command, const QByteArray& payload) { SendRaw(Wire(command, payload, kKey)); }
    // The next datagram within `ms`, only from the server's address and port.
    std::optional<Datagram> Receive(int ms) {
        QElapsedTimer t;
        t.start();
        // Looked at once at least (ms 0: only what has arrived).
        for (bool first = true; first || t.elapsed() < ms; first = false) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<qint64>(0, ms - t.elapsed()))) <= 0)
                continue;
            char buf[5000];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            EXPECT_EQ(from.sin_addr.s_addr, server_.sin_addr.s_addr) << "reply from elsewhere";
            EXPECT_EQ(from.sin_port, server_.sin_port);
            EXPECT_LE(n, 4500);
            return Clear({}, QByteArray(buf, static_cast<int>(n)), kKey);
        }
        return std::nullopt;
    }
    // Waits for a datagram with `command` (others are skipped), sending `keepAlive` every 300 ms
    // meanwhile when given.
    std::optional<Datagram> WaitFor(char command, int ms, const QByteArray& keepAlive = {},
                                    std::vector<Datagram>* skipped = nullptr) {
        QElapsedTimer t;
        t.start();
        qint64 lastKeepAlive = -1000;
        while (t.elapsed() < ms) {
            if (!keepAlive.isEmpty() && t.elapsed() - lastKeepAlive >= 300) {
                lastKeepAlive = t.elapsed();
                Send('s', keepAlive);
            }
            auto d = Receive(100);
            if (d && d->command == command) return d;
            if (d && skipped) skipped->push_back(*d);
        }
        return std::nullopt;
    }

  private:
    int fd_ = -1;
    sockaddr_in server_;
};

// One referral connection (from `from` when given): sends `request`, returns what came back
// within `waitMs`; `closedAfterMs` says when the service closed it (-1: it did not).
inline QByteArray Exchange(const QString& address, const QByteArray& request, int* closedAfterMs,
                           int waitMs = 3000, const QString& from = QString()) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!from.isEmpty()) {
        const sockaddr_in b = Sockaddr(from, 0);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&b), sizeof b);
    }
    const sockaddr_in a = Sockaddr(address, kPort);
    QByteArray got;
    *closedAfterMs = -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return got;
    }
    if (!request.isEmpty()) {
        const ssize_t n =
            ::send(fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL);
        (void)n;
    }
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < waitMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[2048];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            *closedAfterMs = static_cast<int>(t.elapsed());
            break;
        }
        got.append(buf, static_cast<int>(n));
    }
    ::close(fd);
    return got;
}

// The real hvnd on Address(1), port kPort, with a home of its own; its log in the home.
class HvndProcessTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (hvnd.state() != QProcess::NotRunning) {
            hvnd.kill();
            hvnd.waitForFinished(5000);
        }
    }
    QString server() const { return Address(1); }
    QString db() const { return home.filePath(QStringLiteral("hvnd.db")); }
    QString logFile() const { return home.filePath(QStringLiteral("hvnd.log")); }
    QString Log() const {
        QFile f(logFile());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    void Start(QStringList extra = {}) {
        ASSERT_TRUE(home.isValid());
        QStringList args = {QStringLiteral("--bind"),      server(),
                            QStringLiteral("--home"),      home.path(),
                            QStringLiteral("--port"),      QString::number(kPort),
                            QStringLiteral("--key"),       QString::number(kKey),
                            QStringLiteral("--log-level"), QStringLiteral("2")};
        args << extra;
        hvnd.setStandardErrorFile(logFile());
        hvnd.start(QStringLiteral(HVND_PATH), args);
        ASSERT_TRUE(hvnd.waitForStarted(5000));
        // Ready once it answers a look-up.
        Client probe(Address(9), server());
        bool up = false;
        for (int i = 0; i < 50 && !up; ++i) {
            probe.Send('t', "probe@example.com");
            up = probe.Receive(100).has_value();
        }
        ASSERT_TRUE(up) << Log().toStdString();
    }
    // Stops it with SIGTERM; returns its log.
    QString Stop() {
        ::kill(static_cast<pid_t>(hvnd.processId()), SIGTERM);
        EXPECT_TRUE(hvnd.waitForFinished(10000));
        EXPECT_EQ(hvnd.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(hvnd.exitCode(), 0);
        return Log();
    }
    QByteArray Registration(const QByteArray& email, const QByteArray& name,
                            const QByteArray& password) {
        return email + ';' + name + ';' + password + ";1.1.2;" + QByteArray(40, 'c') + ";0;";
    }

    QTemporaryDir home;
    QProcess hvnd;
};

}  // namespace hvn::server::test
