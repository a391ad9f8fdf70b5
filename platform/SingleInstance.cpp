#include "platform/SingleInstance.h"

#include "platform/Paths.h"
#include "platform/WindowMessages.h"

#include <QLocalSocket>

namespace hvn {
namespace {

constexpr qint64 kMaxRequest = 64;  // requests are short lines; anything longer is dropped

bool SendLine(const QByteArray& line, int timeoutMs) {
    QLocalSocket s;
    s.connectToServer(Paths::InstanceSocketName());
    if (!s.waitForConnected(timeoutMs)) return false;
    if (!line.isEmpty()) {
        s.write(line + '\n');
        if (!s.waitForBytesWritten(timeoutMs)) return false;
        // The running side answers "ok" once the request is queued on its UI thread.
        if (!s.waitForReadyRead(timeoutMs)) return false;
        if (!s.readAll().startsWith("ok")) return false;
    }
    s.disconnectFromServer();
    return true;
}

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::OnConnection);
}

SingleInstance::~SingleInstance() {
    server_.close();
}

bool SingleInstance::Listen() {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    const QString name = Paths::InstanceSocketName();
    // Ask first: with access options Qt binds in a temporary folder and renames the socket over
    // the final name, so listen() alone would take the name from a telephone that still runs.
    if (IsRunning(300)) return false;
    QLocalServer::removeServer(name);  // left behind by an instance that died
    return server_.listen(name);
}

void SingleInstance::OnConnection() {
    while (QLocalSocket* s = server_.nextPendingConnection()) {
        connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        auto serve = [this, s] {
            if (!s->canReadLine()) {
                if (s->bytesAvailable() > kMaxRequest) s->abort();
                return;
            }
            const QByteArray line = s->readLine(kMaxRequest).trimmed();
            const bool raise = line == "raise";
            bool ok = false;
            const unsigned msg = line.startsWith("post ") ? line.mid(5).toUInt(&ok, 0) : 0;
            // The channel carries the hand-off message only: any other number could make the
            // window do what no second start may ask (end without saving, say).
            const bool good = raise || (ok && msg == kWmHandoffCommand);
            s->write(good ? "ok\n" : "bad\n");
            s->flush();
            if (good) Request(raise ? "raise" : "post");
        };
        connect(s, &QLocalSocket::readyRead, this, serve);
        // A request that came in with the connection (while nobody was serving) is there now.
        serve();
    }
}

void SingleInstance::Request(const QByteArray& kind) {
    const unsigned what = kind == "raise" ? 0u : kWmHandoffCommand;
    if (what == 0 && onRaise)
        onRaise();
    else if (what != 0 && onMessage)
        onMessage(what);
    else
        waiting_.push_back(what);
}

void SingleInstance::Serve(std::function<void()> raise, std::function<void(unsigned)> message) {
    onRaise = std::move(raise);
    onMessage = std::move(message);
    const std::vector<unsigned> waiting = std::move(waiting_);
    waiting_.clear();
    for (unsigned what : waiting) Request(what == 0 ? "raise" : "post");
}

bool SingleInstance::IsRunning(int timeoutMs) {
    return SendLine({}, timeoutMs);
}

bool SingleInstance::Raise(int timeoutMs) {
    return SendLine("raise", timeoutMs);
}

bool SingleInstance::Post(unsigned msg, int timeoutMs) {
    return SendLine("post " + QByteArray::number(msg), timeoutMs);
}

}  // namespace hvn
