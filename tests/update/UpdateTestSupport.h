#pragma once
// Helpers of the update tests: a scripted download server on a loopback address, a recording
// owner for the download client, and a loop that ticks the client until something holds.
#include "platform/Prompter.h"
#include "update/CDownload.h"
#include "update/Manifest.h"
#include "update/Signature.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

#include <cstdio>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

namespace hvn::test {

inline QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "update_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    return *QCoreApplication::instance();
}

// Writes `data` to `path` (replacing what was there).
inline void WriteFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// The publisher key pair of the tests (one per test program).
inline const std::pair<QByteArray, QByteArray>& TestPublisher() {
    static const std::pair<QByteArray, QByteArray> keys = [] {
        QByteArray pk, sk;
        MakeKeyPair(&pk, &sk);
        return std::pair{pk, sk};
    }();
    return keys;
}
inline QByteArray TestPublisherKey() {
    return TestPublisher().first;
}
// The ";<manifest signature hex>;<manifest hex>" a file information carries for `content` as
// `version`, signed by `secretKey` (default the tests' publisher).
inline QByteArray ManifestFields(const QByteArray& content, const char* version,
                                 QByteArray secretKey = {}) {
    int v[3] = {0, 0, 0};
    std::sscanf(version, "%d.%d.%d", &v[0], &v[1], &v[2]);
    const QByteArray m = MakeManifest(content, v[0], v[1], v[2]);
    if (secretKey.isEmpty()) secretKey = TestPublisher().second;
    return ';' + SignData(m, secretKey).toHex() + ';' + m.toHex();
}

// FILE.manifest and FILE.manifest.sig beside an installer served by hvnd, as the publisher's
// hvnsign leaves them.
inline void WriteManifestFiles(const QString& file, const QByteArray& content, int major, int minor,
                               int build) {
    const QByteArray m = MakeManifest(content, major, minor, build);
    WriteFile(file + ".manifest", m);
    WriteFile(file + ".manifest.sig", SignData(m, TestPublisher().second));
}

inline void Pump(int ms) {
    QElapsedTimer t;
    t.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    } while (t.elapsed() < ms);
}

// Records what the download shows; message boxes go to a scripted prompter.
struct RecordingOwner : IDownloadOwner {
    QStringList status, online, logs;
    ScriptedPrompter prompter;
    void ShowStatus(const QString& t) override { status << t; }
    void ShowOnline(const QString& t) override { online << t; }
    void Log(const QString& tag, const QString& text) override { logs << tag + ": " + text; }
    int MessageBox(const QString& text, const QString& caption, unsigned style) override {
        return prompter.MessageBox(text, caption, style);
    }
};

// A download server whose replies a test scripts. By default it serves `content` correctly;
// `script` may replace any reply. A reply is a list of parts written with a pause between them
// (so they arrive in separate reads), then the connection is closed; a part "<stall>" keeps it
// open and silent instead.
class ScriptedServer : public QObject {
  public:
    struct Request {
        int cmd = 0;
        qint64 offset = -1;
        qint64 len = -1;
        QByteArray line;
    };
    using Script = std::function<std::optional<QList<QByteArray>>(const Request&, int index)>;

    QByteArray content;
    std::uint32_t stamp = 4242;
    QByteArray signatureHex;
    // The version the signed manifest names; empty: no manifest in the file information.
    QByteArray manifestVersion = "1.2.0";
    Script script;
    QList<Request> requests;
    int partPauseMs = 30;

    bool Listen(const QHostAddress& address, quint16 port = 0) {
        connect(&server_, &QTcpServer::newConnection, this, [this] { OnConnection(); });
        return server_.listen(address, port);
    }
    quint16 port() const { return server_.serverPort(); }
    void Close() { server_.close(); }

    QList<QByteArray> Default(const Request& r) const {
        if (r.cmd == 1) {
            QByteArray b =
                "F" + QByteArray::number(content.size()) + ';' + QByteArray::number(stamp);
            if (!signatureHex.isEmpty() || !manifestVersion.isEmpty()) b += ';' + signatureHex;
            if (!manifestVersion.isEmpty())
                b += ManifestFields(content, manifestVersion.constData());
            return {b};
        }
        if (r.cmd == 2) return {content.mid(r.offset, r.len)};
        return {"error"};
    }
    QList<qint64> DataOffsets() const {
        QList<qint64> v;
        for (const auto& r : requests)
            if (r.cmd == 2) v << r.offset;
        return v;
    }
    int InfoRequests() const {
        int n = 0;
        for (const auto& r : requests) n += r.cmd == 1;
        return n;
    }

  private:
    void OnConnection() {
        while (QTcpSocket* s = server_.nextPendingConnection()) {
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            connect(s, &QTcpSocket::readyRead, this, [this, s] {
                if (!s->canReadLine()) return;
                Request r;
                r.line = s->readLine().trimmed();
                const int q = r.line.indexOf('?');
                const QUrlQuery query(QString::fromLatin1(r.line.mid(q + 1)));
                r.cmd = query.queryItemValue("cmd").toInt();
                if (query.hasQueryItem("offset"))
                    r.offset = query.queryItemValue("offset").toLongLong();
                if (query.hasQueryItem("len")) r.len = query.queryItemValue("len").toLongLong();
                const int index = int(requests.size());
                requests << r;
                QList<QByteArray> parts = Default(r);
                if (script)
                    if (auto p = script(r, index)) parts = *p;
                Send(s, parts);
            });
        }
    }
    void Send(QPointer<QTcpSocket> s, QList<QByteArray> parts) {
        if (!s) return;
        if (parts.isEmpty()) {
            s->disconnectFromHost();
            return;
        }
        // "<stall>": the server says nothing more and keeps the connection open.
        if (parts.first() == "<stall>") return;
        s->write(parts.takeFirst());
        s->flush();
        QTimer::singleShot(parts.isEmpty() ? 0 : partPauseMs, this,
                           [this, s, parts] { Send(s, parts); });
    }
    QTcpServer server_;
};

// A resolver that answers with fixed addresses (a name with several addresses cannot be had on
// loopback otherwise) and counts the look-ups.
struct FixedResolver {
    QList<QHostAddress> addresses;
    int error = 0;
    int lookups = 0;
    HostResolver Get() {
        return [this](const QString&, std::function<void(int, const QList<QHostAddress>&)> done) {
            ++lookups;
            QTimer::singleShot(0, [this, done] { done(error, addresses); });
        };
    }
};

// Ticks the download (mode 1 or 2) every few milliseconds until `until` holds or time runs out.
inline bool TickUntil(CDownload& d, const std::function<bool()>& until, int mode = 1,
                      int timeoutMs = 15000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (until()) return true;
        d.Step(mode);
        Pump(3);
    }
    return until();
}

}  // namespace hvn::test
