#pragma once
// Internal: the Qt objects under an AsyncSocket and the event plumbing.
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <memory>

namespace hvn {

class AsyncSocket;
struct MemorySocket;

class AsyncSocketImpl : public QObject {
    Q_OBJECT
  public:
    explicit AsyncSocketImpl(AsyncSocket* owner) : owner_(owner) {}
    ~AsyncSocketImpl() override;

    // `accepted`: a connection taken from a listener, which may have closed before we looked.
    void AttachStream(QTcpSocket* s, bool accepted);
    void AttachDatagram(QUdpSocket* s);
    void AttachListener(QTcpServer* s);
    // A socket of the in-process network (platform/MemoryNetwork.h) instead of a Qt one.
    void AttachMemory(std::shared_ptr<MemorySocket> s, bool accepted);
    // The in-process network's events: data or a connection waits, the far end closed, a placed
    // connection was answered. Each is delivered from the event loop.
    void MemoryReadable();
    void MemoryClosed(int error);
    void MemoryConnected(int error);
    bool IsListener() const;
    // The owner is going away: forget it, drop the sockets later.
    void Detach();

    AsyncSocket* owner_;
    QTcpSocket* stream_ = nullptr;
    QUdpSocket* datagram_ = nullptr;
    QTcpServer* listener_ = nullptr;
    std::shared_ptr<MemorySocket> mem_;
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
