#include "server/HvndServer.h"

#include "directory/DirWire.h"
#include "server/PgDirectoryStore.h"
#include "server/ReferralRequest.h"

#include <QDateTime>
#include <QDir>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <cstdio>

namespace hvn::server {

HvndServer::HvndServer(HvndOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

HvndServer::~HvndServer() {
    Stop();
}

void HvndServer::Log(int level, const QString& line) const {
    if (level > options_.logLevel || level <= 0) return;
    const QByteArray text =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")).toUtf8() +
        " hvnd: " + line.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
    std::fflush(stderr);
}

bool HvndServer::Start(QString* error) {
    if (!options_.home.isEmpty()) {
        if (!QDir().mkpath(options_.home)) {
            *error = QStringLiteral("cannot create %1").arg(options_.home);
            return false;
        }
        QFile::setPermissions(options_.home, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner);
    }
    const QString url =
        options_.database.isEmpty() ? DefaultDatabaseUrl(options_.home) : options_.database;
    const QString db = RedactedDatabaseUrl(url);
    // The node's name in a shared database: its address and port, which differ between nodes;
    // a node bound to every address is named by its machine instead.
    const QString host = options_.bind == QHostAddress::AnyIPv4 ? QSysInfo::machineHostName()
                                                                : options_.bind.toString();
    const QString node = QStringLiteral("%1:%2").arg(host).arg(options_.port);
    store_ = OpenDirectoryStore(url, node, error);
    if (!store_.store) return false;

    DirectoryConfig config;
    config.version = options_.version;
    config.prompt = options_.prompt;
    config.keepAliveMs = options_.keepAliveMs;
    config.key = options_.key;
    config.logLevel = options_.logLevel;
    config.node = node;
    config.ice.relays = options_.turn;
    config.ice.relays.replace(QLatin1Char(','), QLatin1Char(' '));
    if (!options_.turnSecretFile.isEmpty()) {
        QFile secret(options_.turnSecretFile);
        if (!secret.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1").arg(options_.turnSecretFile);
            return false;
        }
        config.ice.secret = secret.read(4096).trimmed();
        if (config.ice.secret.isEmpty()) {
            *error = QStringLiteral("%1 holds no secret").arg(options_.turnSecretFile);
            return false;
        }
    }
    service_ = std::make_unique<DirectoryService>(
        *store_.store, *this, config, [this](int level, const QString& line) { Log(level, line); });

    udp_ = new QUdpSocket(this);
    if (!udp_->bind(options_.bind, options_.port)) {
        *error = QStringLiteral("cannot bind UDP %1:%2: %3")
                     .arg(options_.bind.toString())
                     .arg(options_.port)
                     .arg(udp_->errorString());
        return false;
    }
    udp_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 << 20);
    udp_->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 4 << 20);
    connect(udp_, &QUdpSocket::readyRead, this, &HvndServer::OnReadyRead);

    tcp_ = new QTcpServer(this);
    if (!tcp_->listen(options_.bind, options_.port)) {
        *error = QStringLiteral("cannot listen on TCP %1:%2: %3")
                     .arg(options_.bind.toString())
                     .arg(options_.port)
                     .arg(tcp_->errorString());
        return false;
    }
    connect(tcp_, &QTcpServer::newConnection, this, &HvndServer::OnNewConnection);

    if (!options_.installer.isEmpty()) {
        DownloadService::Options d;
        d.installer = options_.installer;
        d.bind = options_.bind;
        d.port = options_.downloadPort;
        download_ = std::make_unique<DownloadService>(d);
        QString why;
        if (!download_->Start(&why)) {
            *error = QStringLiteral("cannot listen on TCP %1:%2 for downloads: %3")
                         .arg(options_.bind.toString())
                         .arg(options_.downloadPort)
                         .arg(why);
            return false;
        }
        Log(1, QStringLiteral("serving %1 for download on TCP %2:%3")
                   .arg(options_.installer, options_.bind.toString())
                   .arg(options_.downloadPort));
    }

    service_->Start();
    if (store_.shared) {
        // The database gone and back: the node answered keep-alives meanwhile; its rows may
        // have lapsed, so it writes every registration it holds again.
        connect(store_.shared, &PgDirectoryStore::Lost, this, [this](const QString& why) {
            Log(1, QStringLiteral("database unreachable (%1): keep-alives answered, changes "
                                  "refused until it is back")
                       .arg(why));
        });
        connect(store_.shared, &PgDirectoryStore::Restored, this, [this] {
            Log(1, QStringLiteral("database reachable again"));
            service_->RewritePresence();
        });
    }
    connect(&tick_, &QTimer::timeout, service_.get(), &DirectoryService::OnTick);
    tick_.start(kTickMs);
    started_ = true;
    Log(1, QStringLiteral("started on %1:%2 (UDP directory, TCP referral), store %3, "
                          "keep-alive %4 ms, version %5")
               .arg(options_.bind.toString())
               .arg(options_.port)
               .arg(db)
               .arg(options_.keepAliveMs)
               .arg(options_.version));
    if (options_.keepAliveMs < 10000 || options_.keepAliveMs > 120000)
        Log(1, QStringLiteral("telephones use 45000 ms instead of a keep-alive interval of %1 ms")
                   .arg(options_.keepAliveMs));
    return true;
}

void HvndServer::Stop() {
    if (!started_) return;
    started_ = false;
    tick_.stop();
    service_->WaitForHashes();
    service_->Stop();
    const int online = service_->OnlineCount();
    for (auto it = referrals_.begin(); it != referrals_.end(); ++it) {
        it.key()->disconnect(this);
        it.key()->abort();
        it.key()->deleteLater();
    }
    referrals_.clear();
    if (tcp_) tcp_->close();
    if (udp_) udp_->close();
    service_.reset();
    store_ = {};
    Log(1, QStringLiteral("stopped (%1 online)").arg(online));
}

void HvndServer::SendDatagram(const Endpoint& to, const QByteArray& datagram) {
    if (udp_) udp_->writeDatagram(datagram, QHostAddress(to.address), to.port);
}

void HvndServer::OnReadyRead() {
    // One more byte than a datagram may have, so that an oversized one is seen and dropped.
    char buffer[dirwire::kMaxDatagram + 1];
    while (udp_ && udp_->hasPendingDatagrams()) {
        QHostAddress sender;
        quint16 port = 0;
        const qint64 n = udp_->readDatagram(buffer, sizeof buffer, &sender, &port);
        if (n < 0) break;
        bool ipv4 = false;
        const quint32 address = sender.toIPv4Address(&ipv4);
        if (!ipv4) continue;
        service_->OnDatagram(Endpoint{address, port},
                             QByteArray::fromRawData(buffer, static_cast<qsizetype>(n)));
    }
}

void HvndServer::OnNewConnection() {
    while (QTcpSocket* s = tcp_->nextPendingConnection()) {
        if (referrals_.size() >= kMaxReferralConnections) {
            Log(1, QStringLiteral("referral %1: too many connections, closed")
                       .arg(s->peerAddress().toString()));
            s->abort();
            s->deleteLater();
            continue;
        }
        bool ipv4 = false;
        const quint32 address = s->peerAddress().toIPv4Address(&ipv4);
        auto session = std::make_shared<ReferralSession>(
            *store_.store, ipv4 ? address : 0,
            [this](int level, const QString& line) { Log(level, line); });
        referrals_.insert(s, session);
        auto finish = [this, s] {
            if (!referrals_.remove(s)) return;
            s->disconnect(this);
            s->deleteLater();
        };
        connect(s, &QTcpSocket::readyRead, this, [this, s, session, finish] {
            const ReferralSession::Step step = session->Feed(s->readAll());
            if (!step.reply.isEmpty()) s->write(step.reply);
            if (step.close) {
                s->disconnectFromHost();
                if (s->state() == QAbstractSocket::UnconnectedState) finish();
            }
        });
        connect(s, &QTcpSocket::disconnected, this, finish);
        connect(s, &QTcpSocket::errorOccurred, this, [s, finish](QAbstractSocket::SocketError) {
            if (s->state() == QAbstractSocket::UnconnectedState) finish();
        });
        QTimer::singleShot(kReferralTimeoutMs, s, [this, s, finish] {
            if (!referrals_.contains(s)) return;
            Log(2, QStringLiteral("referral %1: no request within %2 ms, closed")
                       .arg(s->peerAddress().toString())
                       .arg(kReferralTimeoutMs));
            s->abort();
            finish();
        });
    }
}

}  // namespace hvn::server
