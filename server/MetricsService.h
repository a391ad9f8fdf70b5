#pragma once
// Health and metrics of hvnd for Prometheus: a TCP listener on a loopback address that answers
// every HTTP request (GET /metrics, or anything) with the text exposition format and closes.
// Loopback only: the figures are for the operator's own scraper, never for the internet. At
// most 16 connections at once, each closed after 2 s or 4 kB of request.
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>

class QTcpServer;
class QTcpSocket;

namespace hvn::server {

class MetricsService : public QObject {
    Q_OBJECT
  public:
    using Render = std::function<QByteArray()>;
    explicit MetricsService(Render render, QObject* parent = nullptr);
    ~MetricsService() override;
    // Listens on 127.0.0.1:`port`; false with the reason in `error`.
    bool Start(quint16 port, QString* error);
    quint16 Port() const;

  private:
    void OnNewConnection();

    Render render_;
    QTcpServer* tcp_ = nullptr;
    QHash<QTcpSocket*, QByteArray> open_;
};

// One metric family in the text format: its HELP and TYPE lines, then one sample per label set
// ("" for none).
class MetricsText {
  public:
    void Family(const char* name, const char* type, const char* help);
    void Sample(const char* name, double value, const QByteArray& labels = {});
    QByteArray Take() { return std::move(out_); }

  private:
    QByteArray out_;
};

}  // namespace hvn::server
