/*
 * Serves one installer over TCP from a copy held in memory. OnConnection waits for a full line on
 * each socket, Reply parses it, and Refresh first brings the copy and the signatures up to date
 * with the disk. A client asks for size and stamp with cmd=1, then collects the content piece by
 * piece with cmd=2, each on a new connection.
 */
#include "server/DownloadService.h"

#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <sodium.h>

namespace hvn {
namespace {

constexpr int kSignatureBytes = 64;
constexpr int kMaxManifest = 512;

// Signs and blanks fail the digit test, and 12 digits cannot overflow a qint64. A number above max
// is still written to *out, so use it only when the result is true.
bool ReadNumber(const QUrlQuery& q, const char* name, qint64 max, qint64* out) {
    const QString text = q.queryItemValue(QString::fromLatin1(name));
    if (text.isEmpty() || text.size() > 12) return false;
    for (QChar c : text)
        if (!c.isDigit()) return false;
    *out = text.toLongLong();
    return *out <= max;
}

}  // namespace

DownloadService::DownloadService(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
    if (options_.signature.isEmpty())
        options_.signature = options_.installer + QStringLiteral(".sig");
}

DownloadService::~DownloadService() = default;

bool DownloadService::Start(QString* why) {
    server_ = new QTcpServer(this);
    if (!server_->listen(options_.bind, options_.port)) {
        if (why) *why = server_->errorString();
        return false;
    }
    connect(server_, &QTcpServer::newConnection, this, &DownloadService::OnConnection);
    return true;
}

quint16 DownloadService::port() const {
    return server_ ? server_->serverPort() : 0;
}

bool DownloadService::Refresh() {
    const QFileInfo info(options_.installer);
    if (!info.isFile()) {
        loaded_ = false;
        return false;
    }
    // Reading and hashing the whole installer is costly, so it happens only when time or size
    // differ, or after a failed load cleared loaded_.
    if (!loaded_ || info.lastModified() != mtime_ || info.size() != size_) {
        QFile f(options_.installer);
        if (!f.open(QIODevice::ReadOnly)) {
            loaded_ = false;
            return false;
        }
        content_ = f.readAll();
        mtime_ = info.lastModified();
        size_ = info.size();
        unsigned char hash[crypto_generichash_BYTES];
        crypto_generichash(hash, sizeof hash,
                           reinterpret_cast<const unsigned char*>(content_.constData()),
                           static_cast<unsigned long long>(content_.size()), nullptr, 0);
        // The first hash byte is the highest: 01 02 03 04 gives 16909060.
        stamp_ = (std::uint32_t(hash[0]) << 24) | (std::uint32_t(hash[1]) << 16) |
                 (std::uint32_t(hash[2]) << 8) | std::uint32_t(hash[3]);
        loaded_ = true;
    }
    // The signature is small: read it for every answer, so a new one is served at once.
    QFile s(options_.signature);
    // Asking for one byte more than a signature has makes a longer file come out as 65 bytes and
    // be dropped, not cut to 64.
    signature_ = s.open(QIODevice::ReadOnly) ? s.read(kSignatureBytes + 1) : QByteArray();
    if (signature_.size() != kSignatureBytes) signature_.clear();
    // The publisher's signed manifest (version, size, hash) beside the installer.
    QFile m(options_.installer + QStringLiteral(".manifest"));
    manifest_ = m.open(QIODevice::ReadOnly) ? m.read(kMaxManifest + 1) : QByteArray();
    QFile ms(options_.installer + QStringLiteral(".manifest.sig"));
    manifestSignature_ = ms.open(QIODevice::ReadOnly) ? ms.read(kSignatureBytes + 1) : QByteArray();
    // Reply tests only manifest_, so clearing it also withholds a manifest whose signature is
    // missing or of the wrong length.
    if (manifest_.size() > kMaxManifest || manifestSignature_.size() != kSignatureBytes)
        manifest_.clear();
    return true;
}

std::uint32_t DownloadService::Stamp() {
    return Refresh() ? stamp_ : 0;
}

QByteArray DownloadService::Reply(const QByteArray& rawLine) {
    static const QByteArray kError("error");
    QByteArray line = rawLine;
    while (line.endsWith('\r') || line.endsWith('\n')) line.chop(1);
    const QByteArray prefix("GET /skein/getfile.cgi?");
    if (!line.startsWith(prefix)) return kError;
    const QUrlQuery q(QString::fromLatin1(line.mid(prefix.size())));
    qint64 cmd = 0, file = 0;
    if (!ReadNumber(q, "cmd", 9, &cmd) || !ReadNumber(q, "file", 9, &file) || file != 1)
        return kError;
    if (!Refresh()) return kError;
    if (cmd == 1) {
        QByteArray body =
            "F" + QByteArray::number(content_.size()) + ';' + QByteArray::number(stamp_);
        // With a manifest but no installer signature the field stays, empty, to keep the
        // positions: F1000;42;;SIG;MANIFEST.
        if (!signature_.isEmpty() || !manifest_.isEmpty()) body += ';' + signature_.toHex();
        if (!manifest_.isEmpty())
            body += ';' + manifestSignature_.toHex() + ';' + manifest_.toHex();
        return body;
    }
    if (cmd == 2) {
        qint64 offset = 0, len = 0;
        // An offset equal to the size is allowed and gives an empty body. Of 100000 bytes, offset
        // 65536 with len 65536 returns the last 34464.
        if (!ReadNumber(q, "offset", content_.size(), &offset) ||
            !ReadNumber(q, "len", kMaxPiece, &len) || len == 0)
            return kError;
        return content_.mid(offset, len);
    }
    return kError;
}

void DownloadService::OnConnection() {
    while (QTcpSocket* s = server_->nextPendingConnection()) {
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        auto* timer = new QTimer(s);
        timer->setSingleShot(true);
        // Cutting the readyRead link keeps later bytes from causing a second answer.
        // disconnectFromHost still sends what was written before it closes.
        auto answer = [this, s, timer](const QByteArray& body) {
            timer->stop();
            s->disconnect(this);
            s->write(body);
            s->disconnectFromHost();
        };
        connect(timer, &QTimer::timeout, s, [answer] { answer("error"); });
        connect(s, &QTcpSocket::readyRead, this, [this, s, answer] {
            if (s->canReadLine()) {
                // The two extra bytes leave room for the line ending after 512 bytes of request.
                answer(Reply(s->readLine(kMaxRequestLine + 2)));
            } else if (s->bytesAvailable() > kMaxRequestLine) {
                answer("error");
            }
        });
        timer->start(options_.requestTimeoutMs);
    }
}

}  // namespace hvn
