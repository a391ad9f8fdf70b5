/*
 * Provides sockets that report through callbacks, built on Qt's TCP, UDP and server classes or on
 * an in-memory network when one is current. The owner holds an AsyncSocket; Create or Accept gives
 * it an AsyncSocketImpl, which takes the Qt signals or memory events and calls OnReceive,
 * OnAccept, OnConnect or OnClose on it. Data waits in the Qt object or memory queue until the
 * handler fetches it, and that fetch sets readDuringHandler_, which decides whether another
 * notification follows. A listener needs Create, then Listen; an outgoing stream needs Create,
 * then Connect. Close separates the two objects at once, while the impl is deleted later, when no
 * callback is running in it.
 */
#include "platform/AsyncSocket.h"

#include "platform/AsyncSocketImpl.h"
#include "platform/MemoryNetwork.h"
#include "platform/Paths.h"

#include <QMetaObject>

#include <algorithm>

namespace hvn {

int TranslateSocketError(QAbstractSocket::SocketError e) {
    switch (e) {
        case QAbstractSocket::ConnectionRefusedError:
            return WSAECONNREFUSED;
        // An orderly close by the far end is no error, so OnClose can be given 0 for it.
        case QAbstractSocket::RemoteHostClosedError:
            return 0;
        case QAbstractSocket::HostNotFoundError:
            return WSAEHOSTUNREACH;
        case QAbstractSocket::SocketTimeoutError:
            return WSAETIMEDOUT;
        case QAbstractSocket::NetworkError:
            return WSAENETUNREACH;
        case QAbstractSocket::AddressInUseError:
            return WSAEADDRINUSE;
        case QAbstractSocket::SocketAddressNotAvailableError:
            return WSAEADDRNOTAVAIL;
        case QAbstractSocket::DatagramTooLargeError:
            return WSAEMSGSIZE;
        default:
            return WSAECONNRESET;
    }
}

// ---- AsyncSocketImpl -------------------------------------------------------------------------

AsyncSocketImpl::~AsyncSocketImpl() {
    // The memory socket is shared and may outlive this object, so the back pointer is cleared, but
    // not if it already points to another impl.
    if (mem_ && mem_->impl == this) mem_->impl = nullptr;
}

bool AsyncSocketImpl::IsListener() const {
    return listener_ || (mem_ && mem_->kind == static_cast<int>(AsyncSocket::Kind::Listener));
}

// For a listener, a waiting connection counts as data, which lets DeliverReceive serve every kind
// of socket.
bool AsyncSocketImpl::HasData() const {
    if (mem_) return mem_->HasData();
    if (stream_) return stream_->bytesAvailable() > 0;
    if (datagram_) return datagram_->hasPendingDatagrams();
    if (listener_) return listener_->hasPendingConnections();
    return false;
}

// Cuts the link to the owner and stops the Qt signals. Inside a callback depth_ is above 0 and the
// deletion is left to the last Leave, since the code that made the callback still uses this
// object.
void AsyncSocketImpl::Detach() {
    owner_ = nullptr;
    if (stream_) stream_->disconnect(this);
    if (datagram_) datagram_->disconnect(this);
    if (listener_) listener_->disconnect(this);
    if (depth_ == 0) deleteLater();
}

// Enter and Leave bracket each call to the owner, because a handler may close or destroy its own
// socket. Example: OnReceive calls Close at depth 1, Detach clears owner_ but does not delete,
// then Leave brings the depth to 0, schedules the deletion and returns false. After a false from
// either, owner_ is null and must not be used.
bool AsyncSocketImpl::Enter() {
    if (!owner_) return false;
    ++depth_;
    return true;
}

bool AsyncSocketImpl::Leave() {
    --depth_;
    if (owner_) return true;
    if (depth_ == 0) deleteLater();
    return false;
}

// Several requests before the event loop runs merge into one notification. Being queued, it also
// never runs a handler inside the caller.
void AsyncSocketImpl::QueueReceive() {
    if (notifyQueued_) return;
    notifyQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the delivery, so that data still left afterwards can queue the next
            // notification.
            notifyQueued_ = false;
            DeliverReceive();
        },
        Qt::QueuedConnection);
}

void AsyncSocketImpl::DeliverReceive() {
    if (!HasData()) {
        // A datagram socket's notification that finds nothing (another notification took the
        // data first) must still be answered with a read: until one, Qt sends no further
        // notification for this socket, and every later datagram would wait unread for good.
        if (datagram_ && !mem_) datagram_->readDatagram(nullptr, 0);
        // A close is held back while there is unread data and is delivered here once nothing is
        // left.
        if (closePending_) DeliverClose(0);
        return;
    }
    if (!Enter()) return;
    // Reset for each handler call, so that it tells whether this call read anything. With 10 bytes
    // waiting and 4 read, the 6 left bring another OnReceive; a handler that reads nothing is not
    // called again for the same bytes, which would loop without end.
    readDuringHandler_ = false;
    if (IsListener())
        owner_->OnAccept(0);
    else
        owner_->OnReceive(0);
    // False means that the handler closed the socket, so neither more data nor a close may be
    // reported.
    if (!Leave()) return;
    // Like the original library: another notification while data is left after a read. Qt
    // notifies again by itself for datagrams left after a read; a second notification of ours
    // for them would find them taken.
    if (readDuringHandler_ && HasData() && (mem_ || !datagram_))
        QueueReceive();
    else if (closePending_ && !HasData())
        DeliverClose(0);
}

void AsyncSocketImpl::DeliverClose(int error) {
    // One closing can be reported by both the error and the disconnected signal. The flag is set
    // before the callback, so OnClose runs at most once for a connection.
    if (closeDelivered_) return;
    closeDelivered_ = true;
    if (!Enter()) return;
    owner_->OnClose(error);
    Leave();
}

void AsyncSocketImpl::OnStreamConnected() {
    connecting_ = false;
    if (!Enter()) return;
    owner_->OnConnect(0);
    Leave();
}

// An error while connecting is the outcome of Connect and goes to OnConnect, for example
// WSAECONNREFUSED; a later one ends the connection and goes to OnClose. If unread data delays that
// close, DeliverReceive reports it later with 0.
void AsyncSocketImpl::OnStreamError(QAbstractSocket::SocketError e) {
    if (connecting_) {
        connecting_ = false;
        if (!Enter()) return;
        owner_->OnConnect(TranslateSocketError(e));
        Leave();
        return;
    }
    if (e == QAbstractSocket::RemoteHostClosedError) return;  // disconnected() reports it
    closePending_ = true;
    if (HasData())
        QueueReceive();
    else
        DeliverClose(TranslateSocketError(e));
}

void AsyncSocketImpl::OnStreamDisconnected() {
    // A connection that was never made has nothing to close; its failure belongs to OnConnect.
    if (connecting_) return;
    closePending_ = true;
    if (HasData())
        QueueReceive();
    else
        DeliverClose(0);
}

void AsyncSocketImpl::AttachStream(QTcpSocket* s, bool accepted) {
    stream_ = s;
    // A socket from nextPendingConnection starts as a child of the server. Taking it over lets the
    // connection outlive its listener and ties its life to this object.
    s->setParent(this);
    // Unbounded, a fast sender would grow this process without limit.
    s->setReadBufferSize(AsyncSocket::kStreamReadBuffer);
    connect(s, &QTcpSocket::readyRead, this, &AsyncSocketImpl::DeliverReceive);
    connect(s, &QTcpSocket::connected, this, &AsyncSocketImpl::OnStreamConnected);
    connect(s, &QTcpSocket::errorOccurred, this, &AsyncSocketImpl::OnStreamError);
    connect(s, &QTcpSocket::disconnected, this, &AsyncSocketImpl::OnStreamDisconnected);
    // An accepted connection may already hold data or be closed before we looked.
    if (s->bytesAvailable() > 0) QueueReceive();
    if (accepted && s->state() == QAbstractSocket::UnconnectedState) {
        // No disconnected signal will follow for a socket that is already closed, so the close is
        // noted here. The queued notification delivers it after the data, and not while Accept is
        // still running.
        closePending_ = true;
        QueueReceive();
    }
}

void AsyncSocketImpl::AttachDatagram(QUdpSocket* s) {
    datagram_ = s;
    s->setParent(this);
    connect(s, &QUdpSocket::readyRead, this, &AsyncSocketImpl::DeliverReceive);
}

void AsyncSocketImpl::AttachListener(QTcpServer* s) {
    listener_ = s;
    s->setParent(this);
    connect(s, &QTcpServer::newConnection, this, &AsyncSocketImpl::DeliverReceive);
}

void AsyncSocketImpl::AttachMemory(std::shared_ptr<MemorySocket> s, bool accepted) {
    mem_ = std::move(s);
    // From here on the memory socket reports to this object, so what arrived earlier has to be
    // checked for by hand below.
    mem_->impl = this;
    mem_->accepted = accepted;
    if (HasData()) QueueReceive();
    if (accepted && mem_->farClosed) {
        closePending_ = true;
        QueueReceive();
    }
}

void AsyncSocketImpl::MemoryReadable() {
    QueueReceive();
}

// The state is examined when the queued call runs, not when it is made, so data that has arrived
// by then is still read before OnClose.
void AsyncSocketImpl::MemoryClosed(int error) {
    QMetaObject::invokeMethod(
        this,
        [this, error] {
            if (connecting_) return;
            closePending_ = true;
            if (HasData())
                QueueReceive();
            else
                DeliverClose(error);
        },
        Qt::QueuedConnection);
}

// Reports success (0) as well as failure of a memory connect. Being queued, it cannot call
// OnConnect before Connect has returned to the owner.
void AsyncSocketImpl::MemoryConnected(int error) {
    QMetaObject::invokeMethod(
        this,
        [this, error] {
            connecting_ = false;
            if (!Enter()) return;
            owner_->OnConnect(error);
            Leave();
        },
        Qt::QueuedConnection);
}

// ---- AsyncSocket -----------------------------------------------------------------------------

AsyncSocket::AsyncSocket() = default;

// Like the original socket classes, destroying a socket closes it.
AsyncSocket::~AsyncSocket() {
    Close();
}

QHostAddress AsyncSocket::DefaultBind() {
    return Paths::BindAddress();
}

// Opens one socket of the given kind. A failure after this first check leaves impl_ set, so Close
// has to come before the next attempt.
bool AsyncSocket::Create(Kind kind, quint16 port, const QHostAddress& bind) {
    if (impl_) {
        lastError_ = WSAEINVAL;
        return false;
    }
    impl_ = new AsyncSocketImpl(this);
    kind_ = kind;
    lastError_ = 0;
    // A current memory network takes the place of Qt's sockets for this object from here on; the
    // other methods recognise that by mem_.
    if (MemoryNetwork* net = MemoryNetwork::Current(); net && kind != Kind::None) {
        auto s = net->NewSocket(static_cast<int>(kind), bind, port);
        impl_->AttachMemory(s, false);
        // A datagram socket is bound at once, as there is no later step for it; a listener is
        // bound in Listen.
        if (kind == Kind::Datagram && !net->Bind(*s, &lastError_)) return false;
        listenPort_ = port;
        return true;
    }
    switch (kind) {
        case Kind::Listener: {
            auto* server = new QTcpServer;
            impl_->AttachListener(server);
            // Qt's server binds only when it starts to listen, so address and port are kept for
            // Listen.
            listenAddress_ = bind;
            listenPort_ = port;
            return true;
        }
        case Kind::Datagram: {
            auto* udp = new QUdpSocket;
            impl_->AttachDatagram(udp);
            if (!udp->bind(bind, port)) {
                lastError_ = TranslateSocketError(udp->error());
                return false;
            }
            return true;
        }
        case Kind::Stream: {
            auto* tcp = new QTcpSocket;
            // An outgoing stream is tied to a local address only when a particular one is given.
            // Otherwise the system picks the local end when connecting, and port is not used.
            if (!bind.isNull() && bind != QHostAddress(QHostAddress::AnyIPv4))
                tcp->bind(bind, port);
            impl_->AttachStream(tcp, false);
            return true;
        }
        case Kind::None:
            break;
    }
    lastError_ = WSAEINVAL;
    return false;
}

bool AsyncSocket::Listen(int backlog) {
    if (impl_ && impl_->mem_ && impl_->IsListener() && impl_->mem_->net) {
        // A backlog of 0 or less becomes 1, so that at least one caller can wait.
        impl_->mem_->backlog = backlog > 0 ? backlog : 1;
        return impl_->mem_->net->Bind(*impl_->mem_, &lastError_);
    }
    if (!impl_ || !impl_->listener_) {
        lastError_ = WSAEINVAL;
        return false;
    }
    impl_->listener_->setListenBacklogSize(backlog);
    // Pending connections wait in the kernel until accepted, as with the original library.
    impl_->listener_->setMaxPendingConnections(backlog > 0 ? backlog : 1);
    if (!impl_->listener_->listen(listenAddress_, listenPort_)) {
        lastError_ = TranslateSocketError(impl_->listener_->serverError());
        return false;
    }
    return true;
}

// Takes a dotted IPv4 address only. Host names are not looked up and fail with WSAEINVAL.
bool AsyncSocket::Connect(const QString& address, quint16 port) {
    QHostAddress a;
    if (!a.setAddress(address.trimmed()) || a.protocol() != QAbstractSocket::IPv4Protocol) {
        lastError_ = WSAEINVAL;
        return false;
    }
    return Connect(a, port);
}

// True means only that the attempt has started; OnConnect brings the outcome.
bool AsyncSocket::Connect(const QHostAddress& address, quint16 port) {
    if (impl_ && impl_->mem_) {
        MemorySocket& m = *impl_->mem_;
        if (m.kind != static_cast<int>(Kind::Stream) || !m.net || address.isNull() ||
            address.protocol() != QAbstractSocket::IPv4Protocol || port == 0 ||
            !m.net->Connect(m, address, port)) {
            lastError_ = WSAEINVAL;
            return false;
        }
        // Setting this after the call is early enough, because MemoryConnected queues the step
        // that clears it.
        impl_->connecting_ = true;
        return true;
    }
    if (!impl_ || !impl_->stream_ || address.isNull() ||
        address.protocol() != QAbstractSocket::IPv4Protocol || port == 0) {
        lastError_ = impl_ ? WSAEINVAL : WSAENOTCONN;
        return false;
    }
    // Set before the call, so that an error signalled from within connectToHost already counts as
    // a failed connect.
    impl_->connecting_ = true;
    impl_->stream_->connectToHost(address, port);
    return true;
}

// Moves the oldest waiting connection into `into`, closing whatever that held. `into` must not be
// the listener itself, which would be closed too. When nothing waits, `into` is left as it was.
bool AsyncSocket::Accept(AsyncSocket& into) {
    if (impl_ && impl_->mem_ && impl_->IsListener()) {
        auto& pending = impl_->mem_->pending;
        // Accepting counts as reading: with three callers waiting and one taken per OnAccept,
        // DeliverReceive queues a further call until none is left.
        impl_->readDuringHandler_ = true;
        if (pending.empty()) {
            lastError_ = WSAEWOULDBLOCK;
            return false;
        }
        std::shared_ptr<MemorySocket> s = std::move(pending.front());
        pending.pop_front();
        into.Close();
        into.impl_ = new AsyncSocketImpl(&into);
        into.kind_ = Kind::Stream;
        into.impl_->AttachMemory(std::move(s), true);
        return true;
    }
    if (!impl_ || !impl_->listener_) {
        lastError_ = WSAEINVAL;
        return false;
    }
    QTcpSocket* s = impl_->listener_->nextPendingConnection();
    if (!s) {
        lastError_ = WSAEWOULDBLOCK;
        return false;
    }
    impl_->readDuringHandler_ = true;
    into.Close();
    into.impl_ = new AsyncSocketImpl(&into);
    into.kind_ = Kind::Stream;
    into.impl_->AttachStream(s, true);
    return true;
}

// Returns the number of bytes read, 0 once the connection has closed and its data is used up, or
// -1 with the reason in lastError_. WSAEWOULDBLOCK means nothing is there yet.
int AsyncSocket::Receive(char* buf, int len) {
    if (impl_ && impl_->mem_ && impl_->mem_->kind == static_cast<int>(Kind::Stream) && len >= 0) {
        MemorySocket& m = *impl_->mem_;
        impl_->readDuringHandler_ = true;
        if (m.in.isEmpty()) {
            if (impl_->closePending_ || m.farClosed) return 0;
            lastError_ = WSAEWOULDBLOCK;
            return -1;
        }
        // What does not fit stays for the next call: with 10 bytes waiting and a len of 4, this
        // returns 4 and keeps 6.
        const int n = static_cast<int>(std::min<qsizetype>(len, m.in.size()));
        std::copy(m.in.constData(), m.in.constData() + n, buf);
        m.in.remove(0, n);
        return n;
    }
    if (!impl_ || !impl_->stream_ || len < 0) {
        lastError_ = WSAENOTCONN;
        return -1;
    }
    impl_->readDuringHandler_ = true;
    if (impl_->stream_->bytesAvailable() <= 0) {
        if (impl_->closePending_ || impl_->stream_->state() == QAbstractSocket::UnconnectedState)
            return 0;
        lastError_ = WSAEWOULDBLOCK;
        return -1;
    }
    return static_cast<int>(impl_->stream_->read(buf, len));
}

// Takes one whole datagram per call. If it is longer than the buffer the rest is lost: 100 bytes
// into a buffer of 60 return 60 with lastError_ set to WSAEMSGSIZE, so a positive result alone
// does not prove a complete datagram.
int AsyncSocket::ReceiveFrom(char* buf, int len, QHostAddress* from, quint16* fromPort) {
    if (impl_ && impl_->mem_ && impl_->mem_->kind == static_cast<int>(Kind::Datagram) && len >= 0) {
        auto& queue = impl_->mem_->datagrams;
        impl_->readDuringHandler_ = true;
        if (queue.empty()) {
            lastError_ = WSAEWOULDBLOCK;
            return -1;
        }
        const MemoryNetwork::Datagram d = std::move(queue.front());
        queue.pop_front();
        const int n = static_cast<int>(std::min<qsizetype>(len, d.bytes.size()));
        std::copy(d.bytes.constData(), d.bytes.constData() + n, buf);
        if (from) *from = d.from;
        if (fromPort) *fromPort = d.fromPort;
        lastError_ = d.bytes.size() > len ? WSAEMSGSIZE : 0;
        return n;
    }
    if (!impl_ || !impl_->datagram_ || len < 0) {
        lastError_ = WSAENOTCONN;
        return -1;
    }
    impl_->readDuringHandler_ = true;
    if (!impl_->datagram_->hasPendingDatagrams()) {
        lastError_ = WSAEWOULDBLOCK;
        return -1;
    }
    // Has to be asked before the read, which removes the datagram and its size with it.
    const qint64 size = impl_->datagram_->pendingDatagramSize();
    QHostAddress addr;
    quint16 port = 0;
    const qint64 n = impl_->datagram_->readDatagram(buf, len, &addr, &port);
    // Turns an IPv4 address in IPv6-mapped form into the plain one, so that it compares equal to
    // other IPv4 addresses.
    if (from) *from = QHostAddress(addr.toIPv4Address());
    if (fromPort) *fromPort = port;
    lastError_ = size > len ? WSAEMSGSIZE : 0;
    return static_cast<int>(n);
}

int AsyncSocket::Send(const char* buf, int len) {
    if (impl_ && impl_->mem_) {
        MemorySocket& m = *impl_->mem_;
        if (m.kind != static_cast<int>(Kind::Stream) || !m.connected || m.closedHere || len < 0) {
            lastError_ = WSAENOTCONN;
            return -1;
        }
        m.out.append(buf, len);
        // Beyond the limit the oldest bytes are dropped and the newest kept; the sender still gets
        // the full len back.
        if (m.out.size() > MemoryNetwork::kMaxKeptBytes)
            m.out.remove(0, m.out.size() - MemoryNetwork::kMaxKeptBytes);
        return len;
    }
    if (!impl_ || !impl_->stream_ || impl_->stream_->state() != QAbstractSocket::ConnectedState) {
        lastError_ = WSAENOTCONN;
        return -1;
    }
    const qint64 n = impl_->stream_->write(buf, len);
    // write only puts the bytes in Qt's buffer. Flushing hands them to the system now instead of
    // at the next turn of the event loop.
    impl_->stream_->flush();
    return static_cast<int>(n);
}

// Counts received bytes that Receive has not fetched yet, not bytes waiting to be sent.
qint64 AsyncSocket::BytesBuffered() const {
    if (impl_ && impl_->mem_) return impl_->mem_->in.size();
    return impl_ && impl_->stream_ ? impl_->stream_->bytesAvailable() : 0;
}

int AsyncSocket::SendTo(const char* buf, int len, const QHostAddress& to, quint16 port) {
    if (impl_ && impl_->mem_) {
        MemorySocket& m = *impl_->mem_;
        if (m.kind != static_cast<int>(Kind::Datagram) || !m.net || len < 0) {
            lastError_ = WSAENOTCONN;
            return -1;
        }
        // The result is len whatever becomes of the datagram, as UDP promises no delivery.
        m.net->SendDatagram(m, QByteArray(buf, len), to, port);
        return len;
    }
    if (!impl_ || !impl_->datagram_) {
        lastError_ = WSAENOTCONN;
        return -1;
    }
    const qint64 n = impl_->datagram_->writeDatagram(buf, len, to, port);
    // Written on failure only, so after a successful send lastError_ may still hold an older
    // error.
    if (n < 0) lastError_ = TranslateSocketError(impl_->datagram_->error());
    return static_cast<int>(n);
}

void AsyncSocket::Close() {
    if (!impl_) return;
    // Forget the owner first: closing may report synchronously, and a socket closed by its
    // owner hears nothing more (the peer sees the close).
    AsyncSocketImpl* impl = impl_;
    impl_ = nullptr;
    kind_ = Kind::None;
    if (impl->mem_ && impl->mem_->net) impl->mem_->net->Closed(*impl->mem_);
    // This may already schedule the deletion, but deleteLater waits for the event loop, so impl
    // stays valid for the steps below.
    impl->Detach();
    if (impl->stream_) {
        // The Qt socket is destroyed along with impl, so buffered bytes are offered to the system
        // now.
        impl->stream_->flush();
        impl->stream_->disconnectFromHost();
    }
    if (impl->datagram_) impl->datagram_->close();
    if (impl->listener_) impl->listener_->close();
}

bool AsyncSocket::SetNoDelay(bool on) {
    // A memory stream has no delay to switch off, so it just reports success.
    if (impl_ && impl_->mem_) return impl_->mem_->kind == static_cast<int>(Kind::Stream);
    if (!impl_ || !impl_->stream_) return false;
    impl_->stream_->setSocketOption(QAbstractSocket::LowDelayOption, on ? 1 : 0);
    return true;
}

bool AsyncSocket::IsOpen() const {
    // True from Create or Accept until Close, connected or not. A close by the far end does not
    // change it.
    return impl_ != nullptr;
}

QHostAddress AsyncSocket::PeerAddress() const {
    if (impl_ && impl_->mem_) return impl_->mem_->connected ? impl_->mem_->peer : QHostAddress();
    if (impl_ && impl_->stream_) return QHostAddress(impl_->stream_->peerAddress().toIPv4Address());
    return {};
}

quint16 AsyncSocket::PeerPort() const {
    if (impl_ && impl_->mem_) return impl_->mem_->connected ? impl_->mem_->peerPort : 0;
    return impl_ && impl_->stream_ ? impl_->stream_->peerPort() : 0;
}

QHostAddress AsyncSocket::LocalAddress() const {
    if (!impl_) return {};
    if (impl_->mem_) return impl_->mem_->local;
    if (impl_->stream_) return impl_->stream_->localAddress();
    if (impl_->datagram_) return impl_->datagram_->localAddress();
    if (impl_->listener_) return impl_->listener_->serverAddress();
    return {};
}

// After a bind to port 0 this is how to learn the port the system chose; a Qt listener has one
// only once Listen has succeeded.
quint16 AsyncSocket::LocalPort() const {
    if (!impl_) return 0;
    if (impl_->mem_) return impl_->mem_->localPort;
    if (impl_->stream_) return impl_->stream_->localPort();
    if (impl_->datagram_) return impl_->datagram_->localPort();
    if (impl_->listener_) return impl_->listener_->serverPort();
    return 0;
}

}  // namespace hvn
