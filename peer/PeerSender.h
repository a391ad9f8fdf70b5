#pragma once
// Sending what PeerMessage.h builds: a control message in one send call on a line's connection,
// a datagram from the voice socket. Every send reports the socket library's last error with a
// result of -1, which the sender logs with its own text ("Unable to send Caller ID: %d", ...).
#include "platform/AsyncSocket.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace hvn {

struct SendResult {
    int result = -1;  // bytes sent, or -1
    int error = 0;    // the socket's last error when result is -1
    bool Failed() const { return result == -1; }
};

class PeerSender {
  public:
    // One message, one send call. No connection (null) fails with WSAENOTCONN.
    static SendResult Send(AsyncSocket* connection, const QByteArray& message);
    // A datagram to a dotted IPv4 address text (the line's peer address) and port. Text that is
    // not a dotted IPv4 address fails with WSAEINVAL: look a host name up first (a connected
    // control socket's PeerAddress() is the resolved address).
    static SendResult SendTo(AsyncSocket* voice, const QString& address, quint16 port,
                             QByteArrayView datagram);
    // The one-byte port probe "0" a caller sends right after its caller ID.
    static SendResult SendPortProbe(AsyncSocket* voice, const QString& address, quint16 port);
};

}  // namespace hvn
