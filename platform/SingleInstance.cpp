#include "platform/SingleInstance.h"

#include "platform/Paths.h"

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
        connect(s, &QLocalSocket::readyRead, this, [this, s] {
            if (!s->canReadLine()) {
                if (s->bytesAvailable() > kMaxRequest) s->abort();
                return;
            }
            const QByteArray line = s->readLine(kMaxRequest).trimmed();
            if (line == "raise") {
                s->write("ok\n");
                if (onRaise) onRaise();
            } else if (line.startsWith("post ")) {
                bool ok = false;
                const unsigned msg = line.mid(5).toUInt(&ok, 0);
                s->write(ok ? "ok\n" : "bad\n");
                if (ok && onMessage) onMessage(msg);
            } else {
                s->write("bad\n");
            }
            s->flush();
        });
    }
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
