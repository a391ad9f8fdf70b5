/*
 * Plays the part of the kernel's sockets with records in memory. Each socket is a MemorySocket in
 * a map by id, shared with the implementation object of its owner. Far-end calls find a record by
 * id or by bound address, change its queues and flags, and then tell impl if there is one; calls
 * from the owner's side are handed the record itself. Closing only marks a record, which can still
 * be looked up until Collect erases it. There are no locks, so all of it belongs on one thread.
 */
#include "platform/MemoryNetwork.h"

#include "platform/AsyncSocket.h"
#include "platform/AsyncSocketImpl.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

namespace hvn {

namespace {

MemoryNetwork* g_current = nullptr;

// MemorySocket::kind is a plain int, so the enum's values are converted once here for the
// comparisons below.
constexpr int kStream = static_cast<int>(AsyncSocket::Kind::Stream);
constexpr int kDatagram = static_cast<int>(AsyncSocket::Kind::Datagram);
constexpr int kListener = static_cast<int>(AsyncSocket::Kind::Listener);

QHostAddress V4(const QHostAddress& a) {
    bool ok = false;
    const quint32 v4 = a.toIPv4Address(&ok);
    return ok ? QHostAddress(v4) : a;
}

bool IsAny(const QHostAddress& a) {
    return a.isNull() || a == QHostAddress(QHostAddress::AnyIPv4) ||
           a == QHostAddress(QHostAddress::Any) || a == QHostAddress(QHostAddress::AnyIPv6);
}

// A socket bound to any address takes every destination, otherwise the addresses must be equal.
// The port is left to the caller.
bool Matches(const QHostAddress& bound, const QHostAddress& to) {
    return IsAny(bound) || V4(bound) == V4(to);
}

}  // namespace

// What counts as data depends on the kind: unread bytes, whole datagrams, or for a listener the
// connections waiting for Accept.
bool MemorySocket::HasData() const {
    if (kind == kStream) return !in.isEmpty();
    if (kind == kDatagram) return !datagrams.empty();
    if (kind == kListener) return !pending.empty();
    return false;
}

MemoryNetwork::MemoryNetwork() {
    g_current = this;
}

MemoryNetwork::~MemoryNetwork() {
    for (auto& [id, s] : sockets_) {
        // The records can outlive the network through the implementation's shared pointer, so
        // their way back to it is cut before impl is told anything.
        s->net = nullptr;
        // Streams not closed at either end see a reset, also those whose connect is still
        // unanswered. Datagram sockets and listeners get no event.
        if (s->kind == kStream && !s->closedHere && !s->farClosed) {
            s->farClosed = true;
            if (s->impl) s->impl->MemoryClosed(WSAECONNRESET);
        }
    }
    // A network installed after this one stays current.
    if (g_current == this) g_current = nullptr;
}

MemoryNetwork* MemoryNetwork::Current() {
    return g_current;
}

// The pointer is good only while the record is in the map; Collect may end that.
MemorySocket* MemoryNetwork::Find(int id) const {
    auto it = sockets_.find(id);
    return it == sockets_.end() ? nullptr : it->second.get();
}

bool MemoryNetwork::Exists(int id) const {
    return Find(id) != nullptr;
}

// Closed records are skipped because they stay in the map until Collect and would otherwise still
// hold their port.
MemorySocket* MemoryNetwork::FindBound(int kind, const QHostAddress& to, quint16 port) const {
    for (const auto& [id, s] : sockets_)
        if (s->kind == kind && s->bound && !s->closedHere && s->localPort == port &&
            Matches(s->local, to))
            return s.get();
    return nullptr;
}

// Runs from 49152 to 65535 and then starts again. Whether the port is taken is not looked at here;
// Bind compares it with the other sockets.
quint16 MemoryNetwork::EphemeralPort() {
    const quint16 p = nextPort_;
    nextPort_ = nextPort_ >= 65535 ? 49152 : static_cast<quint16>(nextPort_ + 1);
    return p;
}

// Only records the address and port; the socket is not found by FindBound until Bind succeeds. Ids
// rise and are not reused, so the map's order is the order of creation.
std::shared_ptr<MemorySocket> MemoryNetwork::NewSocket(int kind, const QHostAddress& bind,
                                                       quint16 port) {
    auto s = std::make_shared<MemorySocket>();
    s->id = nextId_++;
    s->kind = kind;
    s->net = this;
    s->local = IsAny(bind) ? QHostAddress(QHostAddress::AnyIPv4) : V4(bind);
    s->localPort = port;
    sockets_[s->id] = s;
    return s;
}

bool MemoryNetwork::Bind(MemorySocket& s, int* error) {
    if (s.localPort == 0) s.localPort = EphemeralPort();
    for (const auto& [id, o] : sockets_) {
        // Only sockets of the same kind compete, so a listener and a datagram socket may have the
        // same port number, as with TCP and UDP.
        if (o.get() == &s || o->kind != s.kind || !o->bound || o->closedHere) continue;
        if (o->localPort == s.localPort &&
            (IsAny(o->local) || IsAny(s.local) || V4(o->local) == V4(s.local))) {
            if (error) *error = WSAEADDRINUSE;
            return false;
        }
    }
    s.bound = true;
    return true;
}

// Notes the target and sets connecting, nothing more: the socket is then listed by PendingConnects
// until AnswerConnect or CloseIn settles it. A second call while connecting or connected is
// refused.
bool MemoryNetwork::Connect(MemorySocket& s, const QHostAddress& to, quint16 port) {
    if (s.connecting || s.connected || s.closedHere) return false;
    if (s.localPort == 0) s.localPort = EphemeralPort();
    if (IsAny(s.local))
        s.local = V4(to).isLoopback() ? QHostAddress(QHostAddress::LocalHost)
                                      : QHostAddress(QStringLiteral("10.0.0.1"));
    s.peer = V4(to);
    s.peerPort = port;
    s.connecting = true;
    return true;
}

void MemoryNetwork::SendDatagram(MemorySocket& s, const QByteArray& bytes, const QHostAddress& to,
                                 quint16 port) {
    // An unbound sender is bound at its first datagram, which gives it a port that answers can be
    // sent to.
    if (!s.bound) {
        int error = 0;
        Bind(s, &error);
    }
    // The receiver needs an address it can answer, so a socket bound to any address appears as
    // loopback.
    const QHostAddress from = IsAny(s.local) ? QHostAddress(QHostAddress::LocalHost) : s.local;
    if (MemorySocket* target = FindBound(kDatagram, to, port)) {
        // When the receiver's queue is full the datagram is lost without a word to the sender, as
        // with UDP. It does not go to out_ either.
        if (static_cast<int>(target->datagrams.size()) < kMaxPendingDatagrams) {
            target->datagrams.push_back({from, s.localPort, V4(to), port, bytes});
            if (target->impl) target->impl->MemoryReadable();
        }
        return;
    }
    out_.push_back({from, s.localPort, V4(to), port, bytes});
    while (static_cast<int>(out_.size()) > kMaxKeptDatagrams) out_.pop_front();
}

// The bytes in out are left alone, so TakeOut still gives what was written before the close. With
// impl null, later calls from the far end tell nobody.
void MemoryNetwork::Closed(MemorySocket& s) {
    s.closedHere = true;
    s.impl = nullptr;
    s.connecting = false;
    s.in.clear();
    s.datagrams.clear();
    // Connections a listener never handed out are closed with it.
    for (auto& p : s.pending) p->closedHere = true;
    // These records are in sockets_ too; the mark set above makes ClosedHere true for them and
    // lets Collect erase them.
    s.pending.clear();
}

void MemoryNetwork::LookupHost(const QString& name, QObject* context,
                               std::function<void(const QHostAddress&)> done) {
    auto it = hosts_.find(name.toLower());
    // The answer is settled now and only delivered later: an AddHost after this call does not
    // change it.
    const QHostAddress found = it == hosts_.end() ? QHostAddress() : it->second;
    QMetaObject::invokeMethod(
        context, [done = std::move(done), found] { done(found); }, Qt::QueuedConnection);
}

void MemoryNetwork::AddHost(const QString& name, const QHostAddress& address) {
    hosts_[name.toLower()] = V4(address);
}

// ---- far ends -------------------------------------------------------------------------------

int MemoryNetwork::ConnectIn(const QHostAddress& from, quint16 fromPort, const QHostAddress& to,
                             quint16 port) {
    MemorySocket* listener = FindBound(kListener, to, port);
    // With a backlog of 1 a second connection is refused until the listener has handed out the
    // first.
    if (!listener || static_cast<int>(listener->pending.size()) >= listener->backlog) return -1;
    auto s = NewSocket(kStream, to, port);
    s->bound = false;  // an accepted connection holds no port of its own
    s->local = V4(to);
    s->peer = V4(from);
    s->peerPort = fromPort ? fromPort : EphemeralPort();
    s->connected = true;
    // The connection counts as connected before Accept takes it. It has no impl yet, so bytes from
    // SendIn simply gather in its buffer.
    listener->pending.push_back(s);
    if (listener->impl) listener->impl->MemoryReadable();
    return s->id;
}

bool MemoryNetwork::SendIn(int id, const QByteArray& bytes) {
    MemorySocket* s = Find(id);
    if (!s || s->kind != kStream || !s->connected || s->closedHere || s->farClosed) return false;
    // The bytes are taken whole or not at all: with 65000 waiting, 536 more just fit into 65536
    // and 537 are refused.
    if (s->in.size() + bytes.size() > kMaxPendingBytes) return false;
    if (bytes.isEmpty()) return true;
    s->in += bytes;
    if (s->impl) s->impl->MemoryReadable();
    return true;
}

void MemoryNetwork::CloseIn(int id, bool reset) {
    MemorySocket* s = Find(id);
    if (!s || s->kind != kStream || s->closedHere || s->farClosed) return;
    // Must come before farClosed is set: an owner still waiting for its connect gets a refusal as
    // the result, not a close.
    if (s->connecting) {  // refused before it was answered
        AnswerConnect(id, WSAECONNREFUSED);
        return;
    }
    s->farClosed = true;
    // After an orderly close the unread bytes stay for the owner to read; a reset discards them.
    if (reset) s->in.clear();
    if (s->impl) s->impl->MemoryClosed(reset ? WSAECONNRESET : 0);
}

QByteArray MemoryNetwork::TakeOut(int id) {
    MemorySocket* s = Find(id);
    if (!s) return {};
    QByteArray out;
    out.swap(s->out);
    return out;
}

// An unknown id counts as closed, because Collect erases only records that were closed here.
bool MemoryNetwork::ClosedHere(int id) const {
    const MemorySocket* s = Find(id);
    return !s || s->closedHere;
}

std::vector<int> MemoryNetwork::PendingConnects() const {
    std::vector<int> ids;
    for (const auto& [id, s] : sockets_)
        if (s->kind == kStream && s->connecting && !s->closedHere) ids.push_back(id);
    return ids;
}

std::vector<int> MemoryNetwork::OpenConnections() const {
    std::vector<int> ids;
    for (const auto& [id, s] : sockets_)
        if (s->kind == kStream && s->connected && !s->closedHere && !s->farClosed)
            ids.push_back(id);
    return ids;
}

QHostAddress MemoryNetwork::ConnectTarget(int id) const {
    const MemorySocket* s = Find(id);
    return s ? s->peer : QHostAddress();
}

void MemoryNetwork::AnswerConnect(int id, int error) {
    MemorySocket* s = Find(id);
    if (!s || !s->connecting || s->closedHere) return;
    // Cleared before impl is told, so a second answer for the same connection is ignored.
    s->connecting = false;
    s->connected = error == 0;
    if (s->impl) s->impl->MemoryConnected(error);
}

bool MemoryNetwork::DatagramIn(const QHostAddress& from, quint16 fromPort, const QHostAddress& to,
                               quint16 port, const QByteArray& bytes) {
    MemorySocket* s = FindBound(kDatagram, to, port);
    // Unlike in SendDatagram, the caller learns of a full queue here, from the result.
    if (!s || static_cast<int>(s->datagrams.size()) >= kMaxPendingDatagrams) return false;
    s->datagrams.push_back({V4(from), fromPort, V4(to), port, bytes});
    if (s->impl) s->impl->MemoryReadable();
    return true;
}

std::vector<MemoryNetwork::Datagram> MemoryNetwork::TakeDatagramsOut() {
    std::vector<Datagram> v(out_.begin(), out_.end());
    out_.clear();
    return v;
}

void MemoryNetwork::Collect() {
    out_.clear();
    for (auto it = sockets_.begin(); it != sockets_.end();) {
        // erase returns the next iterator, so the loop advances by itself only past records that
        // stay.
        if (it->second->closedHere)
            it = sockets_.erase(it);
        else
            ++it;
    }
}

bool MemoryNetwork::Idle() const {
    // A record without impl has no reader and is passed over. A connection not yet accepted shows
    // up through its listener's queue instead.
    for (const auto& [id, s] : sockets_)
        if (!s->closedHere && s->impl && s->HasData()) return false;
    return true;
}

// A connection that the far end closed still counts until its owner closes it too, and so does one
// waiting in a listener's queue.
int MemoryNetwork::OpenSocketCount() const {
    int n = 0;
    for (const auto& [id, s] : sockets_)
        if (!s->closedHere) ++n;
    return n;
}

}  // namespace hvn
