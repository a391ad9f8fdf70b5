#pragma once
// A network inside the process, for tests and fuzz targets. While one is installed every
// AsyncSocket created lives in it instead of the kernel's: no address or port of the machine is
// taken, nothing leaves the process, and the test plays every far end itself through the calls
// below. The sockets behave as real ones do for their owners: events arrive from the event loop
// (never inside the call that caused them), a receive notification repeats while data is left,
// a close is reported after the data before it has been read.
//
// Datagrams sent to an address where a socket of this network is bound reach it; the others are
// kept for the test (TakeDatagramsOut). Connections placed by a socket wait until the test
// answers them (AnswerConnect). Host names resolve only to what AddHost said.
//
// Everything on the thread of the event loop. One network at a time.
#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QObject;

namespace hvn {

struct MemorySocket;

class MemoryNetwork {
  public:
    struct Datagram {
        QHostAddress from;
        quint16 fromPort = 0;
        QHostAddress to;
        quint16 toPort = 0;
        QByteArray bytes;
    };
    // Output kept per connection and datagrams kept for the test, at most: older output is
    // dropped beyond it, so a far end that never looks costs no memory.
    static constexpr int kMaxKeptBytes = 1 << 20;
    static constexpr int kMaxKeptDatagrams = 1024;
    // Bytes (as AsyncSocket::kStreamReadBuffer) and datagrams waiting to be read by one socket,
    // at most: beyond it SendIn/DatagramIn refuse, as flow control would hold the far end back.
    static constexpr int kMaxPendingBytes = 64 * 1024;
    static constexpr int kMaxPendingDatagrams = 4096;

    MemoryNetwork();   // installs it
    ~MemoryNetwork();  // uninstalls; sockets still open become closed ones
    MemoryNetwork(const MemoryNetwork&) = delete;
    MemoryNetwork& operator=(const MemoryNetwork&) = delete;

    static MemoryNetwork* Current();

    // ---- the far ends ----
    // A far end at from:fromPort connects to a listener at to:port. The connection's id, or -1
    // when nothing listens there or its backlog is full (refused).
    int ConnectIn(const QHostAddress& from, quint16 fromPort, const QHostAddress& to, quint16 port);
    // Bytes from the far end of connection `id`; false when the connection is closed (either
    // way) or the reader's buffer is full.
    bool SendIn(int id, const QByteArray& bytes);
    // The far end closes connection `id`; with `reset` it is an error (connection reset).
    void CloseIn(int id, bool reset = false);
    // What our side wrote on connection `id` since the last call.
    QByteArray TakeOut(int id);
    // Our side closed it (or never took it from the listener and the listener closed).
    bool ClosedHere(int id) const;
    bool Exists(int id) const;
    // Connections our sockets placed that wait for the far end's answer, oldest first.
    std::vector<int> PendingConnects() const;
    // Connections open at both ends (accepted, answered, or waiting in a listener's queue).
    std::vector<int> OpenConnections() const;
    QHostAddress ConnectTarget(int id) const;
    // The far end accepts (error 0) or refuses (a socket error code) a placed connection.
    void AnswerConnect(int id, int error = 0);
    // A datagram from from:fromPort to to:port; false when no socket of ours is bound there or
    // its queue is full.
    bool DatagramIn(const QHostAddress& from, quint16 fromPort, const QHostAddress& to,
                    quint16 port, const QByteArray& bytes);
    std::vector<Datagram> TakeDatagramsOut();
    // Forgets every connection, pending connect and kept datagram whose socket of ours is
    // closed (ids of live ones stay valid).
    void Collect();
    void AddHost(const QString& name, const QHostAddress& address);
    int OpenSocketCount() const;
    // Nothing waits to be read by a socket of ours (data, datagrams, connections).
    bool Idle() const;

    // ---- for AsyncSocket and the look-up of CLineSocket ----
    std::shared_ptr<MemorySocket> NewSocket(int kind, const QHostAddress& bind, quint16 port);
    // Binds (datagram) or starts listening (listener): false with *error when the address and
    // port are taken.
    bool Bind(MemorySocket& s, int* error);
    bool Connect(MemorySocket& s, const QHostAddress& to, quint16 port);
    void SendDatagram(MemorySocket& s, const QByteArray& bytes, const QHostAddress& to,
                      quint16 port);
    void Closed(MemorySocket& s);
    // Answers `name` on the event loop: `done(address)` with a null address when unknown;
    // nothing when `context` is gone by then.
    void LookupHost(const QString& name, QObject* context,
                    std::function<void(const QHostAddress&)> done);

  private:
    MemorySocket* Find(int id) const;
    MemorySocket* FindBound(int kind, const QHostAddress& to, quint16 port) const;
    quint16 EphemeralPort();

    std::map<int, std::shared_ptr<MemorySocket>> sockets_;
    std::deque<Datagram> out_;
    std::map<QString, QHostAddress> hosts_;
    int nextId_ = 1;
    quint16 nextPort_ = 49152;
};

// One socket of ours in a MemoryNetwork (shared by the network and the socket's implementation).
struct MemorySocket {
    int id = 0;
    int kind = 0;  // AsyncSocket::Kind as a number
    MemoryNetwork* net = nullptr;
    QHostAddress local;
    quint16 localPort = 0;
    QHostAddress peer;
    quint16 peerPort = 0;
    bool bound = false;
    int backlog = 1;
    // Stream.
    QByteArray in;
    QByteArray out;
    bool connecting = false;
    bool connected = false;
    bool farClosed = false;
    bool closedHere = false;
    bool accepted = false;  // taken from its listener
    // Datagram.
    std::deque<MemoryNetwork::Datagram> datagrams;
    // Listener: connections waiting for Accept.
    std::deque<std::shared_ptr<MemorySocket>> pending;
    // The owner's implementation object, told of events; null while none (accepted but not yet
    // taken, or closed).
    class AsyncSocketImpl* impl = nullptr;

    bool HasData() const;
};

}  // namespace hvn
