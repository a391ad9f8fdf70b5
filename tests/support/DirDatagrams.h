#pragma once
// A telephone's side of the directory protocol, spoken by a test: scrambled datagrams from a
// socket of its own to an hvnd, replies taken apart into their fields, presence notifications
// acknowledged and kept-alive as a telephone does.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QNetworkDatagram>
#include <QThread>
#include <QUdpSocket>

#include <functional>
#include <initializer_list>

#include "directory/DirWire.h"

namespace hvn::test {

struct DirReply {
    char command = 0;
    QList<QByteArray> fields;  // the payload split at ';', from field 1
    QByteArray Field(int n) const {
        return n >= 1 && n <= fields.size() ? fields[n - 1] : QByteArray();
    }
};

class DirPhone {
  public:
    // A socket on `bind` (a loopback address), any port, talking to `server`:`port`.
    DirPhone(const QString& bind, const QString& server, quint16 port, QByteArray email,
             QByteArray password = "pw", std::uint8_t key = dirwire::kDefaultDirKey)
        : email(std::move(email)),
          password(std::move(password)),
          server_(server),
          port_(port),
          key_(key) {
        bound_ = socket_.bind(QHostAddress(bind), 0);
        address = bind.toLatin1();
    }
    QByteArray email, password, address;
    // Keep-alives go out this often once registered (0: none).
    int keepAliveMs = 1000;

    bool Bound() const { return bound_; }
    void SetServer(const QString& server, quint16 port) {
        server_ = QHostAddress(server);
        port_ = port;
    }

    void Send(char command, const QByteArray& payload) {
        QByteArray d = command + payload;
        dirwire::Scramble(d, key_);
        socket_.writeDatagram(d, server_, port_);
    }
    void Register(const QByteArray& name) {
        Send('r', email + ';' + name + ';' + password + ";1.1.2;cookie;0;");
    }
    void Watch(const QList<QByteArray>& emails) { Send('u', email + ';' + emails.join(';')); }
    void Goodbye() {
        registered = false;
        Send('x', email + ';' + password);
    }

    // Reads what has arrived: presence notifications are acknowledged and kept in `notices`,
    // everything else in `inbox`; sends the keep-alive when it is due.
    void Service() {
        while (socket_.hasPendingDatagrams()) {
            const QNetworkDatagram d = socket_.receiveDatagram(dirwire::kMaxDatagram + 100);
            QByteArray data = d.data();
            if (data.isEmpty()) continue;
            dirwire::Scramble(data, key_);
            DirReply r;
            r.command = data[0];
            r.fields = data.mid(1).split(';');
            if (r.command == 'n') {
                Send('v', email + ';' + r.Field(7));
                notices << r;
            } else {
                if ((r.command == 'r' && r.Field(1) != "4") || r.command == 's') registered = true;
                inbox << r;
            }
        }
        if (registered && keepAliveMs > 0 &&
            (!sinceKeepAlive_.isValid() || sinceKeepAlive_.elapsed() >= keepAliveMs)) {
            sinceKeepAlive_.start();
            Send('s', email);
        }
    }
    // The first datagram of `command` in the inbox, taken out of it; command 0 when none.
    DirReply Take(char command) {
        for (qsizetype i = 0; i < inbox.size(); ++i)
            if (inbox[i].command == command) return inbox.takeAt(i);
        return {};
    }
    // The latest presence state heard of `who`: 1 online, 0 offline, -1 nothing heard.
    int Presence(const QByteArray& who) const {
        for (qsizetype i = notices.size() - 1; i >= 0; --i)
            if (notices[i].Field(1) == who) return notices[i].Field(6) == "2" ? 0 : 1;
        return -1;
    }
    // How often `who` was heard going offline.
    int OfflineNotices(const QByteArray& who) const {
        int n = 0;
        for (const DirReply& r : notices) n += r.Field(1) == who && r.Field(6) == "2";
        return n;
    }

    bool registered = false;
    QList<DirReply> inbox;
    QList<DirReply> notices;

  private:
    QUdpSocket socket_;
    bool bound_ = false;
    QHostAddress server_;
    quint16 port_;
    std::uint8_t key_;
    QElapsedTimer sinceKeepAlive_;
};

// Services `phones` every 10 ms until `done` or `ms` have passed.
inline bool RunPhones(std::initializer_list<DirPhone*> phones, const std::function<bool()>& done,
                      int ms) {
    QDeadlineTimer deadline(ms);
    for (;;) {
        for (DirPhone* p : phones) p->Service();
        if (done()) return true;
        if (deadline.hasExpired()) return false;
        QThread::msleep(10);
    }
}

// Sends `command` from `phone` (none when 0) and waits for an answer whose letter is one of
// `answers`, servicing `others` meanwhile; command 0 when none came.
inline DirReply Ask(DirPhone& phone, char command, const QByteArray& payload,
                    const QByteArray& answers, std::initializer_list<DirPhone*> others = {},
                    int ms = 5000) {
    if (command) phone.Send(command, payload);
    DirReply got;
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        phone.Service();
        for (DirPhone* p : others) p->Service();
        for (char a : answers) {
            got = phone.Take(a);
            if (got.command) return got;
        }
        QThread::msleep(5);
    }
    return got;
}

// Sends `command` from `phone` and waits for an answer `answer`, servicing `others`; the time to
// the answer in microseconds, -1 when none came within `ms`.
inline qint64 TimedAsk(DirPhone& phone, char command, const QByteArray& payload, char answer,
                       std::initializer_list<DirPhone*> others, int ms) {
    QElapsedTimer t;
    t.start();
    phone.Send(command, payload);
    while (t.elapsed() < ms) {
        phone.Service();
        for (DirPhone* p : others) p->Service();
        if (phone.Take(answer).command) return t.nsecsElapsed() / 1000;
        QThread::usleep(100);
    }
    return -1;
}

}  // namespace hvn::test
