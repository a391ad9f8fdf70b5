#pragma once
// The look-up window of a client: resolves a host name in the background and delivers the
// result on the UI thread as message 0x401 to itself, which then calls the client's
// OnHostResolved with the error (0 = success). The addresses stay here until the next look-up.
//
// The resolver is QHostInfo unless a test gives its own.
#include "platform/WindowMessages.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace hvn {

class DNSWnd : public QObject, public IMessageHandler {
    Q_OBJECT
  public:
    // Answers a look-up by calling `done(error, addresses)` later, on the UI thread.
    using Resolver = std::function<void(const QString& host, QObject* context,
                                        std::function<void(int, QList<QHostAddress>)> done)>;

    explicit DNSWnd(std::function<void(int error)> onResolved, Resolver resolver = {},
                    QObject* parent = nullptr);
    ~DNSWnd() override;

    // `host` is a name, or IPv4 addresses separated by commas ("10.0.0.5,10.0.0.6"), which are
    // taken as the resolved list in that order (entries that are not addresses are skipped).
    void StartLookup(const QString& host);
    bool busy() const { return busy_; }
    const QList<QHostAddress>& addresses() const { return addresses_; }
    void OnWindowMessage(const WindowMessage& msg) override;

    // The resolver new look-up windows use (tests replace it); empty: QHostInfo.
    static Resolver& DefaultResolver();

  private:
    std::function<void(int)> onResolved_;
    Resolver resolver_;
    std::unique_ptr<MessagePort> port_;
    QList<QHostAddress> addresses_;
    bool busy_ = false;
};

}  // namespace hvn
