#include "platform/AsyncSocket.h"

#include "platform/AsyncSocketImpl.h"
#include "platform/Paths.h"

#include <QMetaObject>

namespace hvn {

int TranslateSocketError(QAbstractSocket::SocketError e) {
    switch (e) {
        case QAbstractSocket::ConnectionRefusedError:
            return WSAECONNREFUSED;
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

AsyncSocketImpl::~AsyncSocketImpl() = default;

bool AsyncSocketImpl::HasData() const {
    if (stream_) return stream_->bytesAvailable() > 0;
    if (datagram_) return datagram_->hasPendingDatagrams();
    if (listener_) return listener_->hasPendingConnections();
    return false;
}

void AsyncSocketImpl::Detach() {
    owner_ = nullptr;
    if (stream_) stream_->disconnect(this);
    if (datagram_) datagram_->disconnect(this);
    if (listener_) listener_->disconnect(this);
    if (depth_ == 0) deleteLater();
}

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

void AsyncSocketImpl::QueueReceive() {
    if (notifyQueued_) return;
    notifyQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            notifyQueued_ = false;
            DeliverReceive();
        },
        Qt::QueuedConnection);
}

void AsyncSocketImpl::DeliverReceive() {
    if (!HasData()) {
        if (closePending_) DeliverClose(0);
        return;
    }
    if (!Enter()) return;
    readDuringHandler_ = false;
    if (listener_)
        owner_->OnAccept(0);
    else
        owner_->OnReceive(0);
    if (!Leave()) return;
    // Like the original library: another notification while data is left after a read.
    if (readDuringHandler_ && HasData())
        QueueReceive();
    else if (closePending_ && !HasData())
        DeliverClose(0);
}

void AsyncSocketImpl::DeliverClose(int error) {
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
    if (connecting_) return;
    closePending_ = true;
    if (HasData())
        QueueReceive();
    else
        DeliverClose(0);
}

void AsyncSocketImpl::AttachStream(QTcpSocket* s, bool accepted) {
    stream_ = s;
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

// ---- AsyncSocket -----------------------------------------------------------------------------

AsyncSocket::AsyncSocket() = default;

// Like the original socket classes, destroying a socket closes it.
AsyncSocket::~AsyncSocket() {
    Close();
}

QHostAddress AsyncSocket::DefaultBind() {
    return Paths::BindAddress();
}

bool AsyncSocket::Create(Kind kind, quint16 port, const QHostAddress& bind) {
    if (impl_) {
        lastError_ = WSAEINVAL;
        return false;
    }
    impl_ = new AsyncSocketImpl(this);
    kind_ = kind;
    lastError_ = 0;
    switch (kind) {
        case Kind::Listener: {
            auto* server = new QTcpServer;
            impl_->AttachListener(server);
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

bool AsyncSocket::Connect(const QString& address, quint16 port) {
    QHostAddress a;
    if (!a.setAddress(address.trimmed()) || a.protocol() != QAbstractSocket::IPv4Protocol) {
        lastError_ = WSAEINVAL;
        return false;
    }
    return Connect(a, port);
}

bool AsyncSocket::Connect(const QHostAddress& address, quint16 port) {
    if (!impl_ || !impl_->stream_ || address.isNull() ||
        address.protocol() != QAbstractSocket::IPv4Protocol || port == 0) {
        lastError_ = impl_ ? WSAEINVAL : WSAENOTCONN;
        return false;
    }
    impl_->connecting_ = true;
    impl_->stream_->connectToHost(address, port);
    return true;
}

bool AsyncSocket::Accept(AsyncSocket& into) {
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

int AsyncSocket::Receive(char* buf, int len) {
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

int AsyncSocket::ReceiveFrom(char* buf, int len, QHostAddress* from, quint16* fromPort) {
    if (!impl_ || !impl_->datagram_ || len < 0) {
        lastError_ = WSAENOTCONN;
        return -1;
    }
    impl_->readDuringHandler_ = true;
    if (!impl_->datagram_->hasPendingDatagrams()) {
        lastError_ = WSAEWOULDBLOCK;
        return -1;
    }
    const qint64 size = impl_->datagram_->pendingDatagramSize();
    QHostAddress addr;
    quint16 port = 0;
    const qint64 n = impl_->datagram_->readDatagram(buf, len, &addr, &port);
    if (from) *from = QHostAddress(addr.toIPv4Address());
    if (fromPort) *fromPort = port;
    lastError_ = size > len ? WSAEMSGSIZE : 0;
    return static_cast<int>(n);
}

int AsyncSocket::Send(const char* buf, int len) {
    if (!impl_ || !impl_->stream_ || impl_->stream_->state() != QAbstractSocket::ConnectedState) {
        lastError_ = WSAENOTCONN;
        return -1;
    }
    const qint64 n = impl_->stream_->write(buf, len);
    impl_->stream_->flush();
    return static_cast<int>(n);
}

qint64 AsyncSocket::BytesBuffered() const {
    return impl_ && impl_->stream_ ? impl_->stream_->bytesAvailable() : 0;
}

int AsyncSocket::SendTo(const char* buf, int len, const QHostAddress& to, quint16 port) {
    if (!impl_ || !impl_->datagram_) {
        lastError_ = WSAENOTCONN;
        return -1;
    }
    const qint64 n = impl_->datagram_->writeDatagram(buf, len, to, port);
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
    impl->Detach();
    if (impl->stream_) {
        impl->stream_->flush();
        impl->stream_->disconnectFromHost();
    }
    if (impl->datagram_) impl->datagram_->close();
    if (impl->listener_) impl->listener_->close();
}

bool AsyncSocket::SetNoDelay(bool on) {
    if (!impl_ || !impl_->stream_) return false;
    impl_->stream_->setSocketOption(QAbstractSocket::LowDelayOption, on ? 1 : 0);
    return true;
}

bool AsyncSocket::IsOpen() const {
    return impl_ != nullptr;
}

QHostAddress AsyncSocket::PeerAddress() const {
    if (impl_ && impl_->stream_) return QHostAddress(impl_->stream_->peerAddress().toIPv4Address());
    return {};
}

quint16 AsyncSocket::PeerPort() const {
    return impl_ && impl_->stream_ ? impl_->stream_->peerPort() : 0;
}

QHostAddress AsyncSocket::LocalAddress() const {
    if (!impl_) return {};
    if (impl_->stream_) return impl_->stream_->localAddress();
    if (impl_->datagram_) return impl_->datagram_->localAddress();
    if (impl_->listener_) return impl_->listener_->serverAddress();
    return {};
}

quint16 AsyncSocket::LocalPort() const {
    if (!impl_) return 0;
    if (impl_->stream_) return impl_->stream_->localPort();
    if (impl_->datagram_) return impl_->datagram_->localPort();
    if (impl_->listener_) return impl_->listener_->serverPort();
    return 0;
}

}  // namespace hvn
