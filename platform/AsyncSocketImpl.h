#pragma once
// Internal: the Qt objects under an AsyncSocket and the event plumbing.
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

namespace hvn {

class AsyncSocket;

class AsyncSocketImpl : public QObject {
    Q_OBJECT
  public:
    explicit AsyncSocketImpl(AsyncSocket* owner) : owner_(owner) {}
    ~AsyncSocketImpl() override;

    // `accepted`: a connection taken from a listener, which may have closed before we looked.
    void AttachStream(QTcpSocket* s, bool accepted);
    void AttachDatagram(QUdpSocket* s);
    void AttachListener(QTcpServer* s);
    // The owner is going away: forget it, drop the sockets later.
    void Detach();

    AsyncSocket* owner_;
    QTcpSocket* stream_ = nullptr;
    QUdpSocket* datagram_ = nullptr;
    QTcpServer* listener_ = nullptr;
    bool connecting_ = false;
    bool readDuringHandler_ = false;
    bool notifyQueued_ = false;
    bool closePending_ = false;
    bool closeDelivered_ = false;
    int depth_ = 0;  // handlers of this socket on the stack

  private:
    bool Enter();
    bool Leave();  // false when the owner went away inside the handler
    void DeliverReceive();
    void QueueReceive();
    void DeliverClose(int error);
    void OnStreamConnected();
    void OnStreamError(QAbstractSocket::SocketError e);
    void OnStreamDisconnected();
    bool HasData() const;
};

int TranslateSocketError(QAbstractSocket::SocketError e);

}  // namespace hvn
