/*
 * Wraps the socket's send calls so that each yields a SendResult, turning away a null socket or an
 * address that is not IPv4 text before the socket is touched.
 */
#include "peer/PeerSender.h"

#include "peer/PeerMessage.h"

#include <QHostAddress>

namespace hvn {

namespace {

SendResult Outcome(const AsyncSocket& s, int result) {
    SendResult r;
    r.result = result;
    // A socket can fail without recording an error, so the fallback keeps a result of -1 from
    // being paired with error 0.
    if (result == -1) r.error = s.LastError() != 0 ? s.LastError() : WSAENOTCONN;
    return r;
}

}  // namespace

SendResult PeerSender::Send(AsyncSocket* connection, const QByteArray& message) {
    if (!connection) return SendResult{-1, WSAENOTCONN};
    return Outcome(*connection,
                   connection->Send(message.constData(), static_cast<int>(message.size())));
}

SendResult PeerSender::SendTo(AsyncSocket* voice, const QString& address, quint16 port,
                              QByteArrayView datagram) {
    if (!voice) return SendResult{-1, WSAENOTCONN};
    QHostAddress to;
    // setAddress also parses IPv6 text: "::1" gets past it and is refused by the protocol check.
    if (!to.setAddress(address.trimmed()) || to.protocol() != QAbstractSocket::IPv4Protocol)
        return SendResult{-1, WSAEINVAL};
    return Outcome(*voice,
                   voice->SendTo(datagram.data(), static_cast<int>(datagram.size()), to, port));
}

SendResult PeerSender::SendPortProbe(AsyncSocket* voice, const QString& address, quint16 port) {
    return SendTo(voice, address, port, BuildPortProbe());
}

}  // namespace hvn
