#pragma once
// hvnd with its sockets: the directory service on a UDP socket and the referral service on a
// TCP listener, both on --bind ADDRESS and --port N, and the SQLite store in --home.
#include "server/DirectoryService.h"
#include "server/DirectoryStoreUrl.h"
#include "server/DownloadService.h"
#include "server/HvndOptions.h"
#include "server/MetricsService.h"

#include <QHash>
#include <QObject>
#include <QTimer>

#include <memory>

class QTcpServer;
class QTcpSocket;
class QUdpSocket;

namespace hvn::server {

class ReferralSession;

class HvndServer : public QObject, public IDatagramSink {
    Q_OBJECT
  public:
    // Referral connections served at once; when all are taken the oldest is closed for a new
    // one. One IPv4 address holds at most kMaxReferralPerAddress; more from it are closed at
    // once, so that one address never locks the others out.
    static constexpr int kMaxReferralConnections = 512;
    static constexpr int kMaxReferralPerAddress = 8;
    // A referral connection that has not sent its request by then is closed (the telephone
    // sends its 1024 bytes at once).
    static constexpr int kReferralTimeoutMs = 5000;
    static constexpr int kTickMs = 250;
    static constexpr int kDatagramsPerRead = 256;

    explicit HvndServer(HvndOptions options, QObject* parent = nullptr);
    ~HvndServer() override;

    // Opens the store and the sockets; on failure `error` says what failed.
    bool Start(QString* error);
    void Stop();

    void SendDatagram(const Endpoint& to, const QByteArray& datagram) override;
    void Log(int level, const QString& line) const;

  private:
    void OnReadyRead();
    void OnNewConnection();

    HvndOptions options_;
    OpenedStore store_;  // SQLite, or PostgreSQL shared with other nodes
    std::unique_ptr<DirectoryService> service_;
    QUdpSocket* udp_ = nullptr;
    QTcpServer* tcp_ = nullptr;
    QTimer tick_;
    std::unique_ptr<DownloadService> download_;
    std::unique_ptr<MetricsService> metrics_;
    QByteArray RenderMetrics() const;
    quint64 referralsRefused_ = 0;
    struct Referral {
        std::shared_ptr<ReferralSession> session;
        quint32 address = 0;
        qint64 startMs = 0;
    };
    QHash<QTcpSocket*, Referral> referrals_;
    QHash<quint32, int> referralsByAddress_;
    void DropReferral(QTcpSocket* s);
    bool started_ = false;
};

}  // namespace hvn::server
