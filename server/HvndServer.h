#pragma once
// hvnd with its sockets: the directory service on a UDP socket and the referral service on a
// TCP listener, both on --bind ADDRESS and --port N, and the SQLite store in --home.
#include "server/DirectoryService.h"
#include "server/DirectoryStoreUrl.h"
#include "server/DownloadService.h"
#include "server/HvndOptions.h"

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
    // Connections served at once; more are closed at once.
    static constexpr int kMaxReferralConnections = 128;
    // A referral connection that has not sent its request by then is closed.
    static constexpr int kReferralTimeoutMs = 10000;
    static constexpr int kTickMs = 250;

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
    QHash<QTcpSocket*, std::shared_ptr<ReferralSession>> referrals_;
    bool started_ = false;
};

}  // namespace hvn::server
