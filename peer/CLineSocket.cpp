#include "peer/CLineSocket.h"

#include "peer/PeerMessage.h"
#include "platform/MemoryNetwork.h"

#include <QHostInfo>
#include <QObject>

#include <algorithm>

namespace hvn {

CLineSocket::CLineSocket(ILineSocketOwner* owner, int line, int kind)
    : owner_(owner), line_(line), kind_(kind) {}

CLineSocket::~CLineSocket() {
    if (lookupContext_) lookupContext_->deleteLater();
}

std::unique_ptr<CLineSocket> CLineSocket::OpenListener(ILineSocketOwner* owner, quint16 port,
                                                       const QHostAddress& bind, int* error) {
    auto s = std::make_unique<CLineSocket>(owner, kLineNone, kSocketControl);
    if (!s->Create(Kind::Listener, port, bind) || !s->Listen(kListenBacklog)) {
        if (error) *error = s->LastError();
        return nullptr;
    }
    if (error) *error = 0;
    return s;
}

std::unique_ptr<CLineSocket> CLineSocket::OpenVoice(ILineSocketOwner* owner, quint16 port,
                                                    const QHostAddress& bind, int* error) {
    auto s = std::make_unique<CLineSocket>(owner, kLineNone, kSocketVoice);
    if (!s->Create(Kind::Datagram, port, bind)) {
        if (error) *error = s->LastError();
        return nullptr;
    }
    if (error) *error = 0;
    return s;
}

std::unique_ptr<CLineSocket> CLineSocket::AcceptLine(CLineSocket& listener, ILineSocketOwner* owner,
                                                     int line, int* noDelayError) {
    auto s = std::make_unique<CLineSocket>(owner, line, kSocketControl);
    if (!listener.Accept(*s)) return nullptr;
    const bool ok = s->SetNoDelay(true);
    if (noDelayError) *noDelayError = ok ? 0 : (s->LastError() ? s->LastError() : WSAEINVAL);
    return s;
}

std::unique_ptr<CLineSocket> CLineSocket::CreateControl(ILineSocketOwner* owner, int line,
                                                        const QHostAddress& bind) {
    // "Any address" is bound explicitly, in its dual-stack form, instead of leaving the socket
    // unbound: AsyncSocket takes a stream socket that is unbound when created for a closed one,
    // reports a close at once and then never the real one. Binding any address and any port
    // changes nothing else (Qt falls back to IPv4 where there is no IPv6).
    const bool any = bind.isNull() || bind == QHostAddress(QHostAddress::AnyIPv4);
    auto s = std::make_unique<CLineSocket>(owner, line, kSocketControl);
    if (!s->Create(Kind::Stream, 0, any ? QHostAddress(QHostAddress::Any) : bind)) return nullptr;
    s->awaitingConnect_ = true;
    return s;
}

bool CLineSocket::ConnectTo(const QString& address, quint16 port) {
    awaitingConnect_ = true;
    const QString text = address.trimmed();
    QHostAddress dotted;
    if (dotted.setAddress(text) && dotted.protocol() == QAbstractSocket::IPv4Protocol) {
        if (!Connect(dotted, port)) {
            awaitingConnect_ = false;
            return false;
        }
        SetNoDelay(true);
        return true;
    }
    // A host name: look it up on the event loop, then connect. The context object makes Qt drop
    // the answer when this socket is gone by then.
    if (lookupContext_) lookupContext_->deleteLater();
    lookupContext_ = new QObject;
    lookupToken_ = std::make_shared<char>();
    std::weak_ptr<char> token = lookupToken_;
    if (MemoryNetwork* net = MemoryNetwork::Current()) {  // a test's network knows its own names
        net->LookupHost(text, lookupContext_, [this, port, token](const QHostAddress& found) {
            if (!token.expired()) OnLookedUp(found, port);
        });
        return true;
    }
    QHostInfo::lookupHost(text, lookupContext_, [this, port, token](const QHostInfo& info) {
        if (token.expired()) return;  // this socket is gone or no longer waits for it
        QHostAddress found;
        for (const QHostAddress& a : info.addresses()) {
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                found = a;
                break;
            }
        }
        OnLookedUp(found, port);
    });
    return true;
}

void CLineSocket::OnLookedUp(const QHostAddress& address, quint16 port) {
    lookupToken_.reset();
    if (!address.isNull() && Connect(address, port)) {
        SetNoDelay(true);
        return;
    }
    awaitingConnect_ = false;
    const int error = address.isNull() ? WSAEHOSTUNREACH : LastError();
    if (owner_) owner_->ProcessPendingConnect(line_, error);  // may delete this
}

void CLineSocket::Close() {
    lookupToken_.reset();
    closingSelf_ = true;
    AsyncSocket::Close();
    closingSelf_ = false;
}

int CLineSocket::ReceiveRead(QByteArray& out) {
    out.resize(kReadMax);
    const int n = Receive(out.data(), kReadMax);
    out.resize(n > 0 ? n : 0);
    return n;
}

// Each handler reads its fields first and touches nothing of the socket after the owner's call,
// which may delete it.

void CLineSocket::OnReceive(int error) {
    AsyncSocket::OnReceive(error);
    if (closingSelf_ || !owner_) return;
    if (kind_ == kSocketVoice)
        owner_->ProcessPendingDataVoice(error);
    else if (line_ == kLineBusy)
        owner_->OnBusyReceive(this);
    else
        owner_->ProcessPendingData(line_);
}

void CLineSocket::OnAccept(int error) {
    AsyncSocket::OnAccept(error);
    if (closingSelf_ || !owner_) return;
    if (kind_ == kSocketVoice)
        owner_->OnVoiceAccept();
    else
        owner_->ProcessPendingAccept();
}

void CLineSocket::OnConnect(int error) {
    AsyncSocket::OnConnect(error);
    awaitingConnect_ = false;
    if (closingSelf_ || !owner_ || kind_ != kSocketControl || line_ == kLineBusy) return;
    owner_->ProcessPendingConnect(line_, error);
}

void CLineSocket::OnClose(int error) {
    AsyncSocket::OnClose(error);
    if (closingSelf_ || !owner_ || awaitingConnect_) return;
    if (kind_ == kSocketVoice)
        owner_->OnVoiceClose();
    else if (line_ == kLineBusy)
        owner_->OnBusyClose(this);
    else
        owner_->OnRemoteHangUp(line_);
}

int CLineSocket::SendTo(const char* buf, int len, const QHostAddress& to, quint16 port) {
    QByteArray wire;
    if (!guard_ || len < 0 || !guard_->Protect(to, port, QByteArrayView(buf, len), &wire))
        return AsyncSocket::SendTo(buf, len, to, port);
    if (wire.isEmpty()) {
        SetLastError(WSAEWOULDBLOCK);
        return -1;
    }
    const int n = AsyncSocket::SendTo(wire.constData(), static_cast<int>(wire.size()), to, port);
    return n < 0 ? n : len;
}

int CLineSocket::ReceiveFrom(char* buf, int len, QHostAddress* from, quint16* fromPort) {
    if (!guard_ || len < 0) return AsyncSocket::ReceiveFrom(buf, len, from, fromPort);
    // Datagrams the guard drops are skipped; a bounded number per call.
    char wire[kVoiceGuardRead];
    for (int i = 0; i < 256; ++i) {
        QHostAddress source;
        quint16 port = 0;
        const int n = AsyncSocket::ReceiveFrom(wire, sizeof wire, &source, &port);
        if (n < 0) return n;
        if (LastError() == WSAEMSGSIZE) continue;  // longer than any voice datagram
        QByteArray plain;
        QByteArrayView out(wire, n);
        switch (guard_->Unprotect(source, port, out, &plain)) {
            case IDatagramGuard::Verdict::Drop:
                continue;
            case IDatagramGuard::Verdict::Opened:
                out = plain;
                break;
            case IDatagramGuard::Verdict::Pass:
                break;
        }
        const int copy = static_cast<int>(std::min<qsizetype>(len, out.size()));
        std::copy(out.data(), out.data() + copy, buf);
        if (from) *from = source;
        if (fromPort) *fromPort = port;
        SetLastError(out.size() > len ? WSAEMSGSIZE : 0);
        return copy;
    }
    SetLastError(WSAEWOULDBLOCK);
    return -1;
}

}  // namespace hvn
