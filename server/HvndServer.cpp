/*
 * Runs one node of the directory. Start opens the store, reads the key files, builds the
 * DirectoryService around them and then opens the sockets; the timer and the service's own start
 * come last. Datagrams go from OnReadyRead to the service, and SendDatagram writes to the same UDP
 * socket. Each TCP connection gets a ReferralSession and is counted in two maps, by socket and by
 * address, which have to change together. Stop takes things down so that users go before what they
 * use.
 */
#include "server/HvndServer.h"

#include "secure/SecureWire.h"
#include "secure/ServerIdentity.h"

#include "directory/DirWire.h"
#include "server/PgDirectoryStore.h"
#include "server/ReferralRequest.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace hvn::server {

HvndServer::HvndServer(HvndOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

HvndServer::~HvndServer() {
    Stop();
}

void HvndServer::Log(int level, const QString& line) const {
    // Level 0 and below are never printed, so a log level of 0 silences the node completely.
    if (level > options_.logLevel || level <= 0) return;
    // The line is put together first and written in one call, then flushed, so that it is out even
    // if the process ends right after.
    const QByteArray text =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")).toUtf8() +
        " hvnd: " + line.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
    std::fflush(stderr);
}

// started_ is set only once everything has been opened, so after a failure Stop returns at once.
// Each failure leaves its reason in *error.
bool HvndServer::Start(QString* error) {
    if (!options_.home.isEmpty()) {
        // mkpath also succeeds for a folder that is already there, which is the normal case at a
        // restart.
        if (!QDir().mkpath(options_.home)) {
            const QFileInfo info(options_.home);
            *error = info.exists() && !info.isDir()
                         ? QStringLiteral("cannot create %1: a file of that name is in the way")
                               .arg(options_.home)
                         : QStringLiteral("cannot create %1: %2")
                               .arg(options_.home, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        // Applied at each start, so an existing folder is narrowed to its owner as well. It holds
        // the default database and the identity key.
        QFile::setPermissions(options_.home, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner);
    }
    const QString url =
        options_.database.isEmpty() ? DefaultDatabaseUrl(options_.home) : options_.database;
    // The form for the log line below. The full URL, which may carry a password, goes only to
    // OpenDirectoryStore.
    const QString db = RedactedDatabaseUrl(url);
    // The node's name in a shared database: its address and port, which differ between nodes;
    // a node bound to every address is named by its machine instead.
    const QString host = options_.bind == QHostAddress::AnyIPv4 ? QSysInfo::machineHostName()
                                                                : options_.bind.toString();
    // A machine called alpha, bound to every address on port 7770, becomes alpha:7770.
    const QString node = QStringLiteral("%1:%2").arg(host).arg(options_.port);
    store_ = OpenDirectoryStore(url, node, error);
    if (!store_.store) return false;

    DirectoryConfig config;
    config.version = options_.version;
    config.prompt = options_.prompt;
    config.keepAliveMs = options_.keepAliveMs;
    config.leaseMarginMs = options_.leaseMarginMs;
    if (!options_.loginCacheKey.isEmpty()) {
        QFile f(options_.loginCacheKey);
        if (!f.open(QIODevice::ReadOnly)) {
            *error =
                QStringLiteral("cannot read %1: %2").arg(options_.loginCacheKey, f.errorString());
            return false;
        }
        // The bytes are taken as they are, unlike the TURN secret below, which is trimmed. A line
        // feed at the end belongs to the key, so the file has to be the same byte for byte at the
        // nodes that share it.
        config.provenKey = f.read(4096);
        if (config.provenKey.size() < 32) {
            *error = QStringLiteral("%1 holds %2 bytes; a login cache key needs at least 32")
                         .arg(options_.loginCacheKey)
                         .arg(config.provenKey.size());
            return false;
        }
        // Only a warning: the node starts all the same.
        if (f.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup))
            Log(1, QStringLiteral("%1 is readable by others; make it mode 0600")
                       .arg(options_.loginCacheKey));
    }
    config.key = options_.key;
    config.logLevel = options_.logLevel;
    config.node = node;
    config.ice.relays = options_.turn;
    // The command line separates the servers with commas, the service's configuration with blanks:
    // A:1,B:2 becomes A:1 B:2.
    config.ice.relays.replace(QLatin1Char(','), QLatin1Char(' '));
    if (!options_.turnSecretFile.isEmpty()) {
        QFile secret(options_.turnSecretFile);
        if (!secret.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1").arg(options_.turnSecretFile);
            return false;
        }
        // Text files usually end in a line feed, which would otherwise become part of the secret
        // and spoil the credentials made with it. A file of blanks only ends up empty and is
        // refused.
        config.ice.secret = secret.read(4096).trimmed();
        if (config.ice.secret.isEmpty()) {
            *error = QStringLiteral("%1 holds no secret").arg(options_.turnSecretFile);
            return false;
        }
    }
    // Having no path for a key is allowed and leaves config.identity unset. Having a path whose
    // key cannot be loaded or made stops the start.
    if (IdentityPath(options_).isEmpty()) {
        Log(1, QStringLiteral("no --identity (and no --home): sealed logins are not served, "
                              "telephones of this version cannot log in here"));
    } else {
        QString why;
        config.identity = secure::LoadOrCreateServerIdentity(IdentityPath(options_), &why);
        if (!config.identity) {
            *error = why;
            return false;
        }
        Log(1, QStringLiteral("identity %1")
                   .arg(QString::fromLatin1(secure::KeyText(config.identity->publicKey))));
    }
    config.refuseOldLogin = options_.refuseOldLogin;
    config.maxWatchedTotal = options_.maxWatchedTotal;
    config.maxWatchedPerAddress = options_.maxWatchedPerAddress;
    // The lower bound keeps one thread even if Qt cannot tell the number of cores.
    config.hashThreads =
        options_.hashThreads > 0 ? options_.hashThreads : std::max(1, QThread::idealThreadCount());
    // The service works on the store held by store_ and reports through this object, so both have
    // to outlive it; Stop therefore resets service_ before store_.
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
    // 4 << 20 is 4194304 bytes, to hold bursts that arrive while the event loop is busy. Set after
    // bind because Qt applies socket options only to an open socket; the system may grant less.
    udp_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 << 20);
    udp_->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 4 << 20);
    connect(udp_, &QUdpSocket::readyRead, this, &HvndServer::OnReadyRead);

    tcp_ = new QTcpServer(this);
    // The same number as the UDP port; the two protocols have separate port spaces, so they do not
    // collide.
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
        // d.signature stays empty, which makes the DownloadService look for the installer's name
        // with .sig added.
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

    if (options_.metricsPort) {
        // The callback reads service_ and store_ at each request, so the metrics service has to be
        // gone before either of them.
        metrics_ = std::make_unique<MetricsService>([this] { return RenderMetrics(); });
        if (!metrics_->Start(options_.metricsPort, error)) return false;
    }
    // Comes after the last step that can fail, so a port already taken ends the start before the
    // service has begun its work.
    service_->Start();
    // Null for the embedded store, which has no connection to lose.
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
    // The tick runs on the event loop, so no datagram is read while it lasts. One that takes more
    // than 200 ms is logged for that reason.
    connect(&tick_, &QTimer::timeout, this, [this] {
        QElapsedTimer t;
        t.start();
        service_->OnTick();
        if (t.elapsed() > 200)
            Log(1, QStringLiteral("a tick took %1 ms (expiries, resends, database writes)")
                       .arg(t.elapsed()));
    });
    tick_.start(kTickMs);
    started_ = true;
    Log(1, QStringLiteral("started on %1:%2 (UDP directory, TCP referral), store %3, "
                          "keep-alive %4 ms, version %5")
               .arg(options_.bind.toString())
               .arg(options_.port)
               .arg(db)
               .arg(options_.keepAliveMs)
               .arg(options_.version));
    if (metrics_)
        Log(1, QStringLiteral("metrics on http://127.0.0.1:%1/metrics").arg(metrics_->Port()));
    // The parser keeps --keepalive inside this range, so on the command line only --test-keepalive
    // leads here.
    if (options_.keepAliveMs < 10000 || options_.keepAliveMs > 120000)
        Log(1, QStringLiteral("telephones use 45000 ms instead of a keep-alive interval of %1 ms")
                   .arg(options_.keepAliveMs));
    return true;
}

void HvndServer::Stop() {
    // Makes a second call do nothing, such as the one from the destructor after an explicit Stop.
    if (!started_) return;
    started_ = false;
    // No tick may start during the shutdown. The password checks still running are then waited for
    // before the service is stopped.
    tick_.stop();
    service_->WaitForHashes();
    service_->Stop();
    // Read now because the closing log line is written after the service is gone.
    const int online = service_->OnlineCount();
    for (auto it = referrals_.begin(); it != referrals_.end(); ++it) {
        // Has to come before abort: abort emits disconnected, which would call DropReferral and
        // erase from referrals_ while this loop walks through it.
        it.key()->disconnect(this);
        it.key()->abort();
        it.key()->deleteLater();
    }
    referrals_.clear();
    referralsByAddress_.clear();
    if (tcp_) tcp_->close();
    if (udp_) udp_->close();
    // First the metrics, whose callback reads the service, then the service, which uses the store,
    // and the store last.
    metrics_.reset();
    service_.reset();
    store_ = {};
    Log(1, QStringLiteral("stopped (%1 online)").arg(online));
}

QByteArray HvndServer::RenderMetrics() const {
    MetricsText m;
    const DirectoryService& d = *service_;
    m.Family("hvnd_up", "gauge", "1 while the node serves");
    m.Sample("hvnd_up", 1);
    m.Family("hvnd_online_users", "gauge", "Registrations online at this node");
    m.Sample("hvnd_online_users", d.OnlineCount());
    m.Family("hvnd_requests_total", "counter", "Datagrams received, by command");
    // The position is the index into Requests(), so the order here has to match the order in which
    // the service counts, and the 8 in the loop has to match the number of names.
    static const char* const kinds[] = {"register", "keepalive", "lookup",  "presence_list",
                                        "ack",      "change",    "goodbye", "other"};
    for (int i = 0; i < 8; ++i)
        m.Sample("hvnd_requests_total", static_cast<double>(d.Requests()[static_cast<size_t>(i)]),
                 QByteArray("kind=\"") + kinds[i] + '"');
    m.Family("hvnd_dropped_total", "counter", "What was not sent or not done, by reason");
    // The last counter is kept by OnNewConnection; the others come from the service and its send
    // guard.
    const std::pair<const char*, quint64> drops[] = {
        {"oversized_datagram", d.Oversized()},
        {"reply_over_budget", d.Guard().RepliesDropped()},
        {"notice_held", d.Guard().NoticesHeld()},
        {"login_limited", d.LoginsRefused()},
        {"password_queue_full", d.HashesDropped()},
        {"watch_budget", d.WatchesRefused()},
        {"referral_per_address", referralsRefused_},
    };
    for (const auto& [reason, n] : drops)
        m.Sample("hvnd_dropped_total", static_cast<double>(n),
                 QByteArray("reason=\"") + reason + '"');
    m.Family("hvnd_password_checks", "gauge", "Password checks waiting or running");
    // Running checks are part of the pending count, so they are taken off: 7 pending with 3
    // running shows 4 waiting.
    m.Sample("hvnd_password_checks", d.PendingHashes() - d.RunningHashes(), "state=\"waiting\"");
    m.Sample("hvnd_password_checks", d.RunningHashes(), "state=\"running\"");
    m.Family("hvnd_password_threads", "gauge", "Threads checking passwords");
    m.Sample("hvnd_password_threads", d.Config().hashThreads);
    m.Family("hvnd_proven_password_hits_total", "counter",
             "Logins accepted on a recently proven password without Argon2id");
    m.Sample("hvnd_proven_password_hits_total", static_cast<double>(d.ProvenHits()));
    m.Family("hvnd_watched_entries", "gauge", "Entries of the presence lists held");
    m.Sample("hvnd_watched_entries", static_cast<double>(d.WatchedEntries()));
    m.Family("hvnd_send_guard_addresses", "gauge", "Addresses whose traffic is accounted");
    m.Sample("hvnd_send_guard_addresses", d.Guard().Addresses());
    m.Family("hvnd_referral_connections", "gauge", "Referral connections open");
    m.Sample("hvnd_referral_connections", referrals_.size());
    m.Family("hvnd_database_up", "gauge", "1 while the database answers");
    // The embedded store has no connection state and is reported as up.
    m.Sample("hvnd_database_up", store_.shared ? (store_.shared->IsOpen() ? 1 : 0) : 1);
    m.Family("hvnd_database_seconds", "summary", "Time of the account look-ups in the database");
    // Sum and count together give the mean: 1.5 seconds over 300 calls is 5 ms each.
    m.Sample("hvnd_database_seconds_sum", d.StoreSeconds());
    m.Sample("hvnd_database_seconds_count", static_cast<double>(d.StoreCalls()));
    m.Family("hvnd_database_failures_total", "counter", "Account look-ups that failed");
    m.Sample("hvnd_database_failures_total", static_cast<double>(d.StoreFailures()));
    return m.Take();
}

// Does nothing until Start has made the socket. The address is a number in host byte order, the
// form toIPv4Address gives in OnReadyRead.
void HvndServer::SendDatagram(const Endpoint& to, const QByteArray& datagram) {
    if (udp_) udp_->writeDatagram(datagram, QHostAddress(to.address), to.port);
}

void HvndServer::OnReadyRead() {
    // One more byte than a datagram may have, so that an oversized one is seen and dropped.
    char buffer[dirwire::kMaxDatagram + 1];
    // At most kDatagramsPerRead at a time, then back to the event loop (which calls again while
    // datagrams wait): under a steady stream the socket is never empty, and the tick, the
    // answers of the password checks and of the database would otherwise wait for a lull.
    for (int i = 0; i < kDatagramsPerRead && udp_ && udp_->hasPendingDatagrams(); ++i) {
        QHostAddress sender;
        quint16 port = 0;
        const qint64 n = udp_->readDatagram(buffer, sizeof buffer, &sender, &port);
        // A read error ends this round. An empty datagram gives 0 and is passed on like the
        // others.
        if (n < 0) break;
        bool ipv4 = false;
        const quint32 address = sender.toIPv4Address(&ipv4);
        // An Endpoint holds a 32-bit address, so a sender without an IPv4 form could not be
        // answered.
        if (!ipv4) continue;
        // fromRawData does not copy: the array points into buffer, which the next round
        // overwrites. Whoever keeps the bytes beyond this call needs a copy of its own.
        service_->OnDatagram(Endpoint{address, port},
                             QByteArray::fromRawData(buffer, static_cast<qsizetype>(n)));
    }
}

// One connection can get here several times, through disconnected, errorOccurred and the timeout.
// The look-up lets only the first call through, so the count for the address goes down once per
// connection.
void HvndServer::DropReferral(QTcpSocket* s) {
    const auto it = referrals_.constFind(s);
    if (it == referrals_.cend()) return;
    auto a = referralsByAddress_.find(it->address);
    // An entry that reaches 0 is removed, so the map holds only addresses with open connections
    // and not each one ever seen.
    if (a != referralsByAddress_.end() && --*a <= 0) referralsByAddress_.erase(a);
    referrals_.erase(it);
    s->disconnect(this);
    // Deleted later because this often runs inside one of the socket's own signals, where deleting
    // it at once would pull it from under Qt.
    s->deleteLater();
}

void HvndServer::OnNewConnection() {
    while (QTcpSocket* s = tcp_->nextPendingConnection()) {
        bool ipv4 = false;
        // A peer without an IPv4 form yields 0, so such peers share one count.
        const quint32 address = s->peerAddress().toIPv4Address(&ipv4);
        // Tested before the total, so that an address at its own limit cannot push out somebody
        // else's connection.
        if (referralsByAddress_.value(address) >= kMaxReferralPerAddress) {
            ++referralsRefused_;
            Log(2, QStringLiteral("referral %1: %2 connections from this address already, closed")
                       .arg(s->peerAddress().toString())
                       .arg(kMaxReferralPerAddress));
            s->abort();
            s->deleteLater();
            continue;
        }
        if (referrals_.size() >= kMaxReferralConnections) {
            // All taken: the oldest has had the most time to send its request.
            QTcpSocket* oldest = nullptr;
            qint64 oldestMs = std::numeric_limits<qint64>::max();
            for (auto it = referrals_.cbegin(); it != referrals_.cend(); ++it)
                if (it->startMs < oldestMs) {
                    oldestMs = it->startMs;
                    oldest = it.key();
                }
            // Logged before abort, which clears the peer address.
            Log(1, QStringLiteral("referral %1: %2 connections open, the oldest (%3) closed")
                       .arg(s->peerAddress().toString())
                       .arg(kMaxReferralConnections)
                       .arg(oldest->peerAddress().toString()));
            oldest->abort();
            // abort may already have dropped it through the disconnected signal, in which case
            // this call finds nothing. The pointer still holds then, as the deletion waits for the
            // event loop.
            DropReferral(oldest);
        }
        // Shared by the map entry and the readyRead handler. The function given to SetLater does
        // not hold the session, as that would make it keep itself alive.
        auto session = std::make_shared<ReferralSession>(
            *store_.store, ipv4 ? address : 0,
            [this](int level, const QString& line) { Log(level, line); });
        referrals_.insert(s, Referral{session, address, QDateTime::currentMSecsSinceEpoch()});
        ++referralsByAddress_[address];
        // Bounds what one peer can make the node hold in memory; Qt stops reading from the
        // connection when the buffer is full.
        s->setReadBufferSize(2048);
        auto finish = [this, s] { DropReferral(s); };
        // The reply is written first, since disconnectFromHost sends what is waiting before it
        // closes. If the socket is closed at once, finish is called directly; a repeated call is
        // harmless because DropReferral looks the socket up.
        auto answer = [s, finish](const ReferralSession::Step& step) {
            if (!step.reply.isEmpty()) s->write(step.reply);
            if (step.close) {
                s->disconnectFromHost();
                if (s->state() == QAbstractSocket::UnconnectedState) finish();
            }
        };
        // The invitation is stored on the store's own time (a database elsewhere never holds
        // up the event loop); the answer goes out when it is stored, if the connection is still
        // there.
        session->SetLater(
            [this, guard = QPointer<QTcpSocket>(s), answer](const ReferralSession::Step& step) {
                // Two tests: guard turns null when the socket is deleted, and the look-up covers a
                // socket that is dropped but still waiting for its deletion.
                if (guard && referrals_.contains(guard.data())) answer(step);
            });
        // TCP may deliver a request in parts, so the session is fed whatever has arrived and says
        // in each step whether to reply or close.
        connect(s, &QTcpSocket::readyRead, this,
                [s, session, answer] { answer(session->Feed(s->readAll())); });
        connect(s, &QTcpSocket::disconnected, this, finish);
        // An error that leaves the connection open does not end the session.
        connect(s, &QTcpSocket::errorOccurred, this, [s, finish](QAbstractSocket::SocketError) {
            if (s->state() == QAbstractSocket::UnconnectedState) finish();
        });
        // Counted from the moment of accepting, not from the last byte, so sending slowly does not
        // extend it. With the socket as its context the call lapses when the socket is deleted.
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
