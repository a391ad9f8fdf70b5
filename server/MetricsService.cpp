/*
 * Answers connections with a text rendered on demand, and formats the samples of such a text.
 * Start opens the listener, whose signal runs OnNewConnection; an accepted socket gathers its
 * request in open_ until a blank line or the size limit, then render_ supplies the body. A socket
 * is in open_ as long as it still has to be cleaned up.
 */
#include "server/MetricsService.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cmath>

namespace hvn::server {

namespace {
constexpr int kMaxConnections = 16;
constexpr int kMaxRequestBytes = 4096;
constexpr int kDeadlineMs = 2000;
}  // namespace

void MetricsText::Family(const char* name, const char* type, const char* help) {
    out_ += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
}

void MetricsText::Sample(const char* name, double value, const QByteArray& labels) {
    out_ += name;
    if (!labels.isEmpty()) out_ += '{' + labels + '}';
    out_ += ' ';
    // Whole numbers below 1e15 fit a qint64 and print without an exponent: 2000000000 stays as it
    // is, where nine digits of 'g' would give 2e+09.
    out_ += std::floor(value) == value && std::fabs(value) < 1e15
                ? QByteArray::number(static_cast<qint64>(value))
                : QByteArray::number(value, 'g', 9);
    out_ += '\n';
}

MetricsService::MetricsService(Render render, QObject* parent)
    : QObject(parent), render_(std::move(render)) {}

MetricsService::~MetricsService() {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
        // abort() may emit disconnected, whose handler removes from open_ and would upset this
        // loop.
        it.key()->disconnect(this);
        it.key()->abort();
        delete it.key();
    }
}

bool MetricsService::Start(quint16 port, QString* error) {
    tcp_ = new QTcpServer(this);
    if (!tcp_->listen(QHostAddress::LocalHost, port)) {
        *error = QStringLiteral("cannot listen on TCP 127.0.0.1:%1 for metrics: %2")
                     .arg(port)
                     .arg(tcp_->errorString());
        return false;
    }
    connect(tcp_, &QTcpServer::newConnection, this, &MetricsService::OnNewConnection);
    return true;
}

quint16 MetricsService::Port() const {
    return tcp_ ? tcp_->serverPort() : 0;
}

void MetricsService::OnNewConnection() {
    while (QTcpSocket* s = tcp_->nextPendingConnection()) {
        if (open_.size() >= kMaxConnections) {
            s->abort();
            s->deleteLater();
            continue;
        }
        open_.insert(s, {});
        s->setReadBufferSize(kMaxRequestBytes);
        auto finish = [this, s] {
            // The reply, the disconnected signal and the deadline can all end up here; only the
            // first finds the entry.
            if (!open_.remove(s)) return;
            s->disconnect(this);
            s->deleteLater();
        };
        connect(s, &QTcpSocket::readyRead, this, [this, s, finish] {
            QByteArray& got = open_[s];
            // Reads only what the limit leaves: with 4000 bytes held, at most 96 more.
            got += s->read(kMaxRequestBytes - got.size());
            if (!got.contains("\r\n\r\n") && !got.contains("\n\n") && got.size() < kMaxRequestBytes)
                return;
            const QByteArray body = render_();
            s->write(
                "HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n"
                "Content-Length: " +
                QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            s->disconnectFromHost();
            if (s->state() == QAbstractSocket::UnconnectedState) finish();
        });
        connect(s, &QTcpSocket::disconnected, this, finish);
        // With the socket as context, the timer lapses if the socket is deleted first.
        QTimer::singleShot(kDeadlineMs, s, [s, finish] {
            s->abort();
            finish();
        });
    }
}

}  // namespace hvn::server
