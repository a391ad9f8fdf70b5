/*
 * Turns a host name or a comma-separated list into IPv4 addresses. Each route ends in the same
 * completion step, which stores the addresses and posts a message to this object; handling that
 * message calls the client back.
 */
#include "directory/DNSWnd.h"

#include <QHostInfo>
#include <QPointer>
#include <QTimer>

namespace hvn {

// Returns a reference, so assigning to it changes the resolver for windows built later; existing
// ones keep their own copy.
DNSWnd::Resolver& DNSWnd::DefaultResolver() {
    static Resolver r;
    return r;
}

DNSWnd::DNSWnd(std::function<void(int)> onResolved, Resolver resolver, QObject* parent)
    : QObject(parent),
      onResolved_(std::move(onResolved)),
      resolver_(resolver ? std::move(resolver) : DefaultResolver()) {
    setObjectName(QStringLiteral("DNSWnd"));
    port_ = std::make_unique<MessagePort>(*this, this);
}

DNSWnd::~DNSWnd() = default;

void DNSWnd::StartLookup(const QString& host) {
    busy_ = true;
    // A resolver may answer after this object is gone; the guarded pointer then turns the answer
    // into nothing.
    QPointer<DNSWnd> self(this);
    auto done = [self](int error, QList<QHostAddress> addresses) {
        if (!self) return;
        self->addresses_ = std::move(addresses);
        self->port_->Post(kWmDnsLookup, 0, static_cast<std::intptr_t>(error) << 16);
    };
    // Addresses separated by commas (a site without DNS naming the nodes of its directory) are
    // the resolved list itself, in their order; delivered later, as a look-up is.
    if (host.contains(QLatin1Char(','))) {
        QList<QHostAddress> list;
        for (const QString& part : host.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            QHostAddress a;
            if (a.setAddress(part.trimmed()) && a.protocol() == QAbstractSocket::IPv4Protocol)
                list << a;
        }
        QTimer::singleShot(0, this, [done, list] { done(list.isEmpty() ? 11001 : 0, list); });
        return;
    }
    if (resolver_) {
        resolver_(host, this, done);
        return;
    }
    QHostInfo::lookupHost(host, this, [done](const QHostInfo& info) {
        QList<QHostAddress> v4;
        for (const QHostAddress& a : info.addresses())
            if (a.protocol() == QAbstractSocket::IPv4Protocol) v4 << a;
        const int error = info.error() != QHostInfo::NoError ? 11001 : v4.isEmpty() ? 11004 : 0;
        done(error, v4);
    });
}

void DNSWnd::OnWindowMessage(const WindowMessage& msg) {
    if (msg.id != kWmDnsLookup) return;
    // Cleared before the callback, which may start another look-up and set it again.
    busy_ = false;
    const int error = static_cast<int>((msg.lparam >> 16) & 0xFFFF);
    if (onResolved_) onResolved_(error);
}

}  // namespace hvn
