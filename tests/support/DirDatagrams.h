#pragma once
// A telephone's side of the directory protocol, spoken by a test: scrambled datagrams from a
// socket of its own to an hvnd, and the replies taken apart into their fields.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QList>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include "directory/DirWire.h"

namespace hvn::test {

struct DirReply {
    char command = 0;
    QList<QByteArray> fields;  // the payload split at ';', from field 1
    QHostAddress from;
    quint16 fromPort = 0;
    QByteArray Field(int n) const { return n >= 1 && n <= fields.size() ? fields[n - 1] : QByteArray(); }
};

class DirPhone {
  public:
    // A socket on `bind` (a loopback address), any port; talks to `server`:`port`.
    DirPhone(const QString& bind, const QString& server, quint16 port,
             std::uint8_t key = dirwire::kDefaultDirKey)
        : server_(server), port_(port), key_(key) {
        socket_.bind(QHostAddress(bind), 0);
    }
    bool Bound() const { return socket_.state() == QAbstractSocket::BoundState; }
    quint16 LocalPort() const { return socket_.localPort(); }
    void SetServer(const QString& server, quint16 port) {
        server_ = QHostAddress(server);
        port_ = port;
    }

    void Send(char command, const QByteArray& payload) {
        QByteArray d = command + payload;
        dirwire::Scramble(d, key_);
        socket_.writeDatagram(d, server_, port_);
    }

    // The next datagram within `ms`; command 0 when none came.
    DirReply Next(int ms = 3000) {
        QDeadlineTimer deadline(ms);
        while (!socket_.hasPendingDatagrams()) {
            if (deadline.hasExpired() || !socket_.waitForReadyRead(int(deadline.remainingTime())))
                if (!socket_.hasPendingDatagrams()) return {};
        }
        const QNetworkDatagram d = socket_.receiveDatagram(dirwire::kMaxDatagram + 100);
        QByteArray data = d.data();
        DirReply r;
        if (data.isEmpty()) return r;
        dirwire::Scramble(data, key_);
        r.command = data[0];
        r.fields = data.mid(1).split(';');
        r.from = d.senderAddress();
        r.fromPort = static_cast<quint16>(d.senderPort());
        return r;
    }

    // The next datagram with `command` (others are kept in Skipped()), within `ms`.
    DirReply Expect(char command, int ms = 3000) {
        QDeadlineTimer deadline(ms);
        for (;;) {
            DirReply r = Next(int(std::max<qint64>(deadline.remainingTime(), 0)));
            if (r.command == 0 || r.command == command) return r;
            skipped_ << r;
        }
    }
    // The next presence notification about `email` within `ms`, acknowledged as a telephone does.
    DirReply ExpectPresence(const QByteArray& me, const QByteArray& email, int ms = 5000) {
        QDeadlineTimer deadline(ms);
        for (;;) {
            DirReply r = Expect('n', int(std::max<qint64>(deadline.remainingTime(), 0)));
            if (r.command == 0) return r;
            Send('v', me + ';' + r.Field(7));
            if (r.Field(1) == email) return r;
        }
    }
    QList<DirReply>& Skipped() { return skipped_; }
    void Drain() {
        while (Next(50).command != 0) {
        }
        skipped_.clear();
    }

  private:
    QUdpSocket socket_;
    QHostAddress server_;
    quint16 port_;
    std::uint8_t key_;
    QList<DirReply> skipped_;
};

}  // namespace hvn::test
