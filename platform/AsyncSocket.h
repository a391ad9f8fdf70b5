#pragma once
// Asynchronous sockets in the manner of the original platform's socket classes: a subclass
// overrides OnReceive, OnAccept, OnConnect and OnClose, which arrive on the UI thread.
//
// - A receive notification repeats while data is left after a handler that read, so a handler
//   may take one message per notification.
// - A handler may delete the very socket whose event it handles: the Qt objects underneath are
//   released later by the event loop and nothing of the socket is touched after the handler.
// - Every socket binds to Paths::BindAddress() unless told otherwise.
// - While a MemoryNetwork is installed (platform/MemoryNetwork.h: tests, fuzz targets), a socket
//   created lives in it and takes nothing of the machine's network.
#include <QHostAddress>
#include <QString>

#include <memory>

namespace hvn {

// Error numbers in the style of the original socket library.
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;

class AsyncSocketImpl;

class AsyncSocket {
  public:
    enum class Kind { None, Stream, Datagram, Listener };
    // The most a stream socket holds of what arrived and was not read yet; beyond it the
    // kernel's flow control holds the sender back. Datagrams are bounded by the kernel alone.
    static constexpr qint64 kStreamReadBuffer = 64 * 1024;

    AsyncSocket();
    virtual ~AsyncSocket();
    AsyncSocket(const AsyncSocket&) = delete;
    AsyncSocket& operator=(const AsyncSocket&) = delete;

    // Creates a listening stream socket on `port` (Listen then starts it), a datagram socket
    // bound to `port`, or an unconnected stream socket (port 0: any). False with LastError set.
    bool Create(Kind kind, quint16 port = 0, const QHostAddress& bind = DefaultBind());
    bool Listen(int backlog);
    // Starts a connection; OnConnect reports the outcome. False when it fails at once (address
    // text that is no IPv4 address, socket not created).
    bool Connect(const QString& address, quint16 port);
    bool Connect(const QHostAddress& address, quint16 port);
    // Takes the next pending connection into `into` (which must be fresh).
    bool Accept(AsyncSocket& into);

    // Stream: up to len bytes; 0 when the peer has closed and nothing is left; -1 when nothing
    // is there (LastError WSAEWOULDBLOCK).
    int Receive(char* buf, int len);
    // Datagram: one datagram, cut to len (LastError WSAEMSGSIZE when cut); -1 when none waits.
    // (Virtual, with SendTo: a subclass may protect its datagrams, see peer/CLineSocket.h.)
    virtual int ReceiveFrom(char* buf, int len, QHostAddress* from, quint16* fromPort);
    int Send(const char* buf, int len);
    virtual int SendTo(const char* buf, int len, const QHostAddress& to, quint16 port);
    void Close();

    bool SetNoDelay(bool on);
    Kind kind() const { return kind_; }
    bool IsOpen() const;
    QHostAddress PeerAddress() const;
    quint16 PeerPort() const;
    QHostAddress LocalAddress() const;
    quint16 LocalPort() const;
    int LastError() const { return lastError_; }
    // Stream: bytes received and not read yet, in this process.
    qint64 BytesBuffered() const;

    static QHostAddress DefaultBind();

  protected:
    virtual void OnReceive(int error) {}
    virtual void OnAccept(int error) {}
    virtual void OnConnect(int error) {}
    virtual void OnClose(int error) {}
    void SetLastError(int error) { lastError_ = error; }

  private:
    friend class AsyncSocketImpl;
    Kind kind_ = Kind::None;
    int lastError_ = 0;
    AsyncSocketImpl* impl_ = nullptr;  // owned; released with deleteLater
    QHostAddress listenAddress_;
    quint16 listenPort_ = 0;
};

}  // namespace hvn
