#pragma once
// The download service of hvnd: serves one installer file, and its publisher signature, to the
// telephone's and the updater's download client.
//
// One request per connection, one line "GET /skein/getfile.cgi?QUERY\n" (a "\r\n" ending is
// taken too); the reply is the bare body, then the service closes the connection.
//   cmd=1&file=1                   "F<size>;<stamp>;<signature hex>" (the signature part is
//                                  left out while the installer has no 64-byte signature file),
//                                  then ";<manifest signature hex>;<manifest hex>" when
//                                  FILE.manifest and FILE.manifest.sig are there
//                                  (update/Manifest.h)
//   cmd=2&file=1&offset=N&len=L    L bytes (at most 65536) of the file from N, fewer at its end
//   anything else                  "error"
// The stamp is the first four bytes of the BLAKE2b hash of the file, in decimal: it changes when
// the file's content does. A request line longer than 512 bytes, or one that does not come
// within 10 seconds, gets "error" too. The installer is read again whenever it changed on disk.
#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <cstdint>

class QTcpServer;
class QTcpSocket;

namespace hvn {

class DownloadService : public QObject {
    Q_OBJECT
  public:
    struct Options {
        QString installer;    // the file served as file 1
        QString signature{};  // its signature file; empty: installer + ".sig"
        QHostAddress bind = QHostAddress(QHostAddress::AnyIPv4);
        quint16 port = 80;
        int requestTimeoutMs = 10000;
    };
    static constexpr int kMaxRequestLine = 512;
    static constexpr int kMaxPiece = 65536;

    explicit DownloadService(Options options, QObject* parent = nullptr);
    ~DownloadService() override;

    // Starts listening; false (with the reason in *why) when the port cannot be had.
    bool Start(QString* why = nullptr);
    quint16 port() const;

    // The reply to one request line (without its line feed); public for tests.
    QByteArray Reply(const QByteArray& line);
    // The stamp of the installer as served now (0 when it cannot be read).
    std::uint32_t Stamp();

  private:
    void OnConnection();
    bool Refresh();

    Options options_;
    QTcpServer* server_ = nullptr;
    QByteArray content_;
    QByteArray signature_;
    QByteArray manifest_, manifestSignature_;
    std::uint32_t stamp_ = 0;
    QDateTime mtime_;
    qint64 size_ = -1;
    bool loaded_ = false;
};

}  // namespace hvn
