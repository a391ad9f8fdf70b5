#pragma once
// The sockets two telephones talk over: an AsyncSocket that knows its owner, its line and its
// kind, and hands each of its events to the owner (the main window, or the line model it
// delegates to). All events arrive on the UI thread.
//
// Dispatch, kind 2 (control stream) / kind 1 (voice datagram):
//   receive  ProcessPendingData(line); busy connection: OnBusyReceive(this) /
//   ProcessPendingDataVoice accept   ProcessPendingAccept() / OnVoiceAccept() connect
//   ProcessPendingConnect(line, error)                             / (nothing) close
//   OnRemoteHangUp(line); busy connection: OnBusyClose(this)       / OnVoiceClose()
// A handler may delete the very socket whose event it handles; nothing of the socket is touched
// after the owner's handler returns.
#include "platform/AsyncSocket.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QString>

#include <memory>

class QObject;

namespace hvn {

class CLineSocket;

inline constexpr quint16 kPeerPort = 7770;  // control connections and voice datagrams
inline constexpr int kListenBacklog = 3;
inline constexpr int kSocketVoice = 1;    // kind: the voice datagram socket
inline constexpr int kSocketControl = 2;  // kind: listening socket and control connections
inline constexpr int kLineNone = 0;       // line of the listening and the voice socket
inline constexpr int kLineBusy = -1;      // line of a busy connection (a refused second caller)
// The voice socket reads a guarded datagram into a buffer of this size.
inline constexpr int kVoiceGuardRead = 4096;

class ILineSocketOwner {
  public:
    virtual ~ILineSocketOwner() = default;
    // Data on line 1 or 2's control connection: read once (CLineSocket::ReceiveRead), walk it.
    virtual void ProcessPendingData(int line) = 0;
    // Datagrams on the voice socket; error is the notification's error code (0 normally).
    virtual void ProcessPendingDataVoice(int error) = 0;
    // A connection waits on the listening socket.
    virtual void ProcessPendingAccept() = 0;
    // An outgoing connection of the line completed (error 0) or failed (socket error code).
    virtual void ProcessPendingConnect(int line, int error) = 0;
    // The peer closed the line's control connection.
    virtual void OnRemoteHangUp(int line) = 0;
    // Data on a busy connection (a caller ID there is a missed call); the owner reads it.
    virtual void OnBusyReceive(CLineSocket* busy) = 0;
    // The peer closed a busy connection: the owner closes and deletes it.
    virtual void OnBusyClose(CLineSocket* busy) = 0;
    // Events a datagram socket never has: the owner shows its "ProcessPendingAcceptVoice"
    // ("INFO") and "VOICE CLOSE" boxes.
    virtual void OnVoiceAccept() = 0;
    virtual void OnVoiceClose() = 0;
};

// Protects the voice datagrams of the calls that are encrypted (secure/CallSession.h), on the
// voice socket, so that the voice path itself does not change. Called on the UI thread.
class IDatagramGuard {
  public:
    virtual ~IDatagramGuard() = default;
    // A datagram about to be sent: false sends it as it is; true sends *wire instead (nothing
    // when *wire is empty).
    virtual bool Protect(const QHostAddress& to, quint16 port, QByteArrayView plain,
                         QByteArray* wire) = 0;
    enum class Verdict { Pass, Opened, Drop };
    // A datagram received: Pass hands it on as it is, Opened hands *plain on, Drop drops it.
    virtual Verdict Unprotect(const QHostAddress& from, quint16 port, QByteArrayView wire,
                              QByteArray* plain) = 0;
};

class CLineSocket : public AsyncSocket {
  public:
    CLineSocket(ILineSocketOwner* owner, int line, int kind);
    ~CLineSocket() override;

    ILineSocketOwner* owner() const { return owner_; }
    int line() const { return line_; }
    int kind() const { return kind_; }
    void SetLine(int line) { line_ = line; }
    bool IsBusyConnection() const { return line_ == kLineBusy; }

    // The listening socket (line 0, kind 2): created and listening with a backlog of 3.
    // Null with *error set (the socket library's code) when either step fails.
    static std::unique_ptr<CLineSocket> OpenListener(ILineSocketOwner* owner, quint16 port,
                                                     const QHostAddress& bind, int* error);
    // The voice socket (line 0, kind 1), bound to port. Null with *error set on failure.
    static std::unique_ptr<CLineSocket> OpenVoice(ILineSocketOwner* owner, quint16 port,
                                                  const QHostAddress& bind, int* error);
    // Takes the next pending connection of `listener` into a new control socket of `line`
    // (1, 2 or kLineBusy) with no-delay set. Null when nothing was pending. *noDelayError is 0,
    // or the socket error when no-delay could not be set (the caller logs and hangs up).
    static std::unique_ptr<CLineSocket> AcceptLine(CLineSocket& listener, ILineSocketOwner* owner,
                                                   int line, int* noDelayError = nullptr);
    // A control connection of `line` (kind 2) on any local port, not yet connected.
    static std::unique_ptr<CLineSocket> CreateControl(ILineSocketOwner* owner, int line,
                                                      const QHostAddress& bind = DefaultBind());

    // Starts connecting a control socket made by CreateControl to address:port and sets
    // no-delay. The address is dotted text or a host name; a name is looked up first (without
    // blocking), and a name that gives no IPv4 address ends in ProcessPendingConnect with
    // WSAEHOSTUNREACH. False (LastError set) only when a dotted address cannot be connected to
    // at once; completion or failure otherwise arrives as the connect event.
    bool ConnectTo(const QString& address, quint16 port = kPeerPort);

    // Closes the socket. Unlike AsyncSocket::Close, no event of this socket reaches the owner
    // while it closes: a stream socket that closes itself would otherwise report its own close
    // at once (OnRemoteHangUp inside HangUp). Call it through a CLineSocket pointer.
    void Close();

    // One read of a control connection, at most kReadMax bytes. Returns Receive's result: the
    // byte count (out holds them), 0 when the peer closed, -1 when nothing was there.
    int ReceiveRead(QByteArray& out);

    // The voice socket: every datagram passes the guard (null: none).
    void SetDatagramGuard(IDatagramGuard* guard) { guard_ = guard; }
    int ReceiveFrom(char* buf, int len, QHostAddress* from, quint16* fromPort) override;
    int SendTo(const char* buf, int len, const QHostAddress& to, quint16 port) override;

  protected:
    void OnReceive(int error) override;
    void OnAccept(int error) override;
    void OnConnect(int error) override;
    void OnClose(int error) override;

  private:
    void OnLookedUp(const QHostAddress& address, quint16 port);

    ILineSocketOwner* owner_;
    int line_;
    int kind_;
    bool closingSelf_ = false;
    // An outgoing connection not yet reported by the connect event: a close event then is no
    // hang-up (the connect event reports the outcome), so it is not passed on.
    bool awaitingConnect_ = false;
    // Receives the host-name look-up; released with deleteLater so a handler that deletes this
    // socket inside the look-up's callback is safe. The answer is dropped once the token it
    // was started with is gone (socket deleted or closed, or a newer ConnectTo).
    QObject* lookupContext_ = nullptr;
    std::shared_ptr<char> lookupToken_;
    IDatagramGuard* guard_ = nullptr;
};

}  // namespace hvn
