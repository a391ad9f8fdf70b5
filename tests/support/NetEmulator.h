#pragma once
// A network emulator for tests and benchmarks: a UDP relay on loopback between two telephones
// (or two voice engines) that delays, jitters, loses, duplicates and reorders datagrams, seeded
// so that a run repeats. Optionally it relays the TCP control connection too, unchanged.
//
//   A  --udp-->  faceA (the address A takes for B)  ==link A->B==>  faceB  --udp-->  B
//   A  <--udp--  faceA                              <==link B->A==  faceB  <--udp--  B
//
// Each direction has its own LinkModel. A datagram's delay is base + a normal random variable
// with standard deviation `jitterMs` (the "jitter"), never less than 0; datagrams whose delays
// cross are delivered out of order, as on a real path. `reorder` holds a share of datagrams back
// by `reorderMs` on top. Loss is random (Bernoulli, `loss`) or bursty (Gilbert-Elliott: from the
// good state the link turns bad with probability `geP` per datagram, from the bad state good
// again with `geR`; every datagram in the bad state is lost: mean burst 1/geR, loss share
// geP/(geP+geR)). `duplicate` sends a share twice (the copy 0..10 ms later).
//
// Time: in real time (the default) a 1 ms Qt timer delivers what is due; with a manual clock the
// test calls Pump() after moving its clock. UI thread only.
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace hvn::test {

struct LinkProfile {
    double baseMs = 20;
    double jitterMs = 0;  // standard deviation of the normal delay variation
    double loss = 0;      // random loss share
    double geP = 0;       // Gilbert-Elliott: good -> bad per datagram (0: no bursts)
    double geR = 1;       // bad -> good
    double duplicate = 0;
    double reorder = 0;
    double reorderMs = 0;
    uint32_t seed = 1;

    // Bursty loss of `share` in bursts of `meanBurst` datagrams on average.
    static LinkProfile Bursts(double share, double meanBurst, uint32_t seed = 1) {
        LinkProfile p;
        p.geR = 1.0 / meanBurst;
        p.geP = share * p.geR / (1.0 - share);
        p.seed = seed;
        return p;
    }
};

// The fate of each datagram on one direction: the delays of its copies (none: lost).
class LinkModel {
  public:
    explicit LinkModel(const LinkProfile& p) : p_(p), rng_(p.seed) {}
    std::vector<double> Next() {
        std::uniform_real_distribution<double> u(0, 1);
        bool lost = false;
        if (p_.geP > 0) {
            if (bad_)
                bad_ = u(rng_) >= p_.geR;
            else
                bad_ = u(rng_) < p_.geP;
            lost = bad_;
        }
        if (!lost && p_.loss > 0 && u(rng_) < p_.loss) lost = true;
        const double jitter =
            p_.jitterMs > 0 ? std::normal_distribution<double>(0, p_.jitterMs)(rng_) : 0;
        const double held = p_.reorder > 0 && u(rng_) < p_.reorder ? p_.reorderMs : 0;
        const bool dup = p_.duplicate > 0 && u(rng_) < p_.duplicate;
        const double dupGap = u(rng_) * 10;
        ++sent_;
        if (lost) {
            ++lost_;
            return {};
        }
        const double d = std::max(0.0, p_.baseMs + jitter) + held;
        if (dup) return {d, d + dupGap};
        return {d};
    }
    int Sent() const { return sent_; }
    int Lost() const { return lost_; }

  private:
    LinkProfile p_;
    std::mt19937 rng_;
    bool bad_ = false;
    int sent_ = 0;
    int lost_ = 0;
};

class UdpRelay {
  public:
    struct Side {
        QHostAddress face;     // address (and port) the relay listens on for this side
        quint16 facePort = 0;  // 0: any
        QHostAddress peer;     // the endpoint behind it
        quint16 peerPort = 0;
    };
    using Clock = std::function<double()>;  // milliseconds

    // `a`: faces A (A sends here, the relay delivers A's traffic from here to ... no: see below).
    // sideA.face is where A sends (A believes it is B); sideA.peer is A itself. Likewise sideB.
    UdpRelay(Side a, Side b, LinkProfile aToB, LinkProfile bToA, Clock clock = {})
        : a_(std::move(a)), b_(std::move(b)), ab_(aToB), ba_(bToA), clock_(std::move(clock)) {
        if (!clock_) {
            const auto t0 = std::chrono::steady_clock::now();
            clock_ = [t0] {
                return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                 t0)
                    .count();
            };
            timer_ = std::make_unique<QTimer>();
            timer_->setTimerType(Qt::PreciseTimer);
            QObject::connect(timer_.get(), &QTimer::timeout, [this] { Pump(); });
            timer_->start(1);
        }
        ok_ = sockA_.bind(a_.face, a_.facePort) && sockB_.bind(b_.face, b_.facePort);
        QObject::connect(&sockA_, &QUdpSocket::readyRead, [this] { Read(sockA_, true); });
        QObject::connect(&sockB_, &QUdpSocket::readyRead, [this] { Read(sockB_, false); });
    }
    bool ok() const { return ok_; }
    quint16 PortA() const { return sockA_.localPort(); }
    quint16 PortB() const { return sockB_.localPort(); }

    // Also relay the TCP control connection: a connection to sideA.face:port is connected on
    // from sideB.face to sideB's... peer on the same port (and the other way round).
    bool RelayTcp(quint16 port) {
        for (int dir = 0; dir < 2; ++dir) {
            auto server = std::make_unique<QTcpServer>();
            const Side& in = dir == 0 ? a_ : b_;
            const Side& out = dir == 0 ? b_ : a_;
            if (!server->listen(in.face, port)) return false;
            QTcpServer* s = server.get();
            QObject::connect(s, &QTcpServer::newConnection, [this, s, out, port] {
                while (QTcpSocket* c = s->nextPendingConnection()) {
                    auto* up = new QTcpSocket(c);
                    up->bind(out.face);
                    up->connectToHost(out.peer, port);
                    auto pipe = [](QTcpSocket* from, QTcpSocket* to) {
                        QObject::connect(from, &QTcpSocket::readyRead, to, [from, to] {
                            if (to->state() == QAbstractSocket::ConnectedState)
                                to->write(from->readAll());
                        });
                        QObject::connect(from, &QTcpSocket::disconnected, to,
                                         [to] { to->disconnectFromHost(); });
                    };
                    QObject::connect(up, &QTcpSocket::connected, c, [c, up] {
                        if (c->bytesAvailable()) up->write(c->readAll());
                    });
                    pipe(c, up);
                    pipe(up, c);
                    QObject::connect(c, &QTcpSocket::disconnected, c, &QObject::deleteLater);
                }
            });
            servers_.push_back(std::move(server));
        }
        return true;
    }

    // Delivers what is due by now.
    void Pump() {
        const double now = clock_();
        while (!due_.empty() && due_.begin()->first <= now) {
            auto node = due_.extract(due_.begin());
            const Pending& p = node.mapped();
            QUdpSocket& from = p.toB ? sockB_ : sockA_;
            const Side& to = p.toB ? b_ : a_;
            from.writeDatagram(p.data, to.peer, to.peerPort);
            ++delivered_;
        }
    }
    int Delivered() const { return delivered_; }
    int Waiting() const { return static_cast<int>(due_.size()); }
    LinkModel& AToB() { return ab_; }
    LinkModel& BToA() { return ba_; }

  private:
    struct Pending {
        QByteArray data;
        bool toB;
    };
    void Read(QUdpSocket& s, bool fromA) {
        while (s.hasPendingDatagrams()) {
            QByteArray d(static_cast<int>(std::max<qint64>(s.pendingDatagramSize(), 0)), 0);
            s.readDatagram(d.data(), d.size());
            const double now = clock_();
            for (double delay : (fromA ? ab_ : ba_).Next())
                due_.emplace(now + delay + 1e-6 * static_cast<double>(seq_++), Pending{d, fromA});
        }
    }

    Side a_, b_;
    LinkModel ab_, ba_;
    Clock clock_;
    std::unique_ptr<QTimer> timer_;
    QUdpSocket sockA_, sockB_;
    std::vector<std::unique_ptr<QTcpServer>> servers_;
    std::multimap<double, Pending> due_;
    uint64_t seq_ = 0;
    int delivered_ = 0;
    bool ok_ = false;
};

}  // namespace hvn::test
