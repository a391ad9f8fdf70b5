// The download client's handling of what the download server sends back (file information, data
// pieces, refusals, any bytes, any sizes, replies in several reads), the telephone's variant and
// the updater's, on the in-process network: the target is every download server.
//
// Input: byte 0 chooses the situation (bit 0: the updater's variant; bit 1: a partial file is
// left from an earlier run; bit 2: the silent moments of a call, 256-byte pieces; bit 3: the
// look-up fails; bits 4-5: 1 to 4 server addresses). Bytes 1-2: the size of the server's file
// (modulo 3000), byte 3 its stamp, byte 4 the seed of its bytes; with bit 1, bytes 5-6 the size of
// the partial file (a beginning of the server's file, or with the size's top bit any bytes of the
// input). Then, for every connection the client places, one control byte: bits 0-1 how it is
// answered (0, 1: accepted; 2: refused; 3: reset right after accepting); bits 2-4 the reply
// (0-3: the true reply; 4: a piece of the input as the whole reply; 5: "error"; 6: file information
// with a size and stamp from the input; 7: the true reply with bytes of the input after it);
// bits 5-6 into how many reads it is split; bit 7: the server keeps the connection open after it.
//
// Checked: no file in the folder but the partial file, the installer and its signature; while
// the data come, the partial file is exactly the bytes received and never longer than the
// announced size; when every reply so far was true, the partial file is the beginning of the
// server's file, and a finished download leaves the server's file whole; every connection is
// closed once the client is gone; the client never waits for a reply on no connection, nor asks
// for data of a file it has whole.
#include "FuzzSupport.h"
#include "platform/AsyncSocket.h"
#include "platform/MemoryNetwork.h"
#include "platform/Prompter.h"
#include "update/CDownload.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QUrlQuery>

#include <cstdint>
#include <memory>

namespace {

using namespace hvn;
using namespace hvn::fuzz;

constexpr quint16 kPort = 8080;

struct Owner : IDownloadOwner {
    int shown = 0;
    void ShowStatus(const QString& t) override { shown += int(t.size()); }
    void ShowOnline(const QString& t) override { shown += int(t.size()); }
    void Log(const QString& tag, const QString& text) override {
        shown += int(tag.size() + text.size());
    }
    int MessageBox(const QString&, const QString&, unsigned) override { return IDOK; }
};

struct Context {
    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<MemoryNetwork> net;
    QString dir;
};
Context* g = nullptr;
int g_argc = 1;
char g_name[] = "fuzz_download";
char* g_argv[] = {g_name, nullptr};

QByteArray FileBytes(int size, std::uint8_t seed) {
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i) b[i] = char('a' + (i * (seed | 1) + i / 89 + seed) % 23);
    return b;  // letters a..w only: never "error"
}

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void Pump() {
    for (int i = 0; i < 4; ++i) QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g = new Context;  // lives as long as the process
    g->dir = QDir(ProcessHome()).filePath(QStringLiteral("install"));
    g->app = std::make_unique<QCoreApplication>(g_argc, g_argv);
    g->net = std::make_unique<MemoryNetwork>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t flags = in.U8();
    const bool updater = flags & 1;
    const int mode = flags & 4 ? 2 : 1;
    const int fileSize = in.U16() % 3000;
    const std::uint32_t stamp = in.U8();
    const QByteArray content = FileBytes(fileSize, in.U8());

    EmptyHome();
    QDir().mkpath(g->dir);
    const QString partialName =
        updater ? CDownload::InstallerFileName() : QStringLiteral("update_9.9.9.run");
    const QString partialPath = QDir(g->dir).filePath(partialName);
    // Whether everything the client has seen so far is true: its file is then the server's.
    bool honest = true;
    if (flags & 2) {
        const std::uint16_t n = in.U16();
        QByteArray old = n & 0x8000 ? in.Bytes(n & 0x7FF) : content.left((n & 0x7FFF) % 3100);
        if (old != content.left(old.size())) honest = false;
        QFile f(partialPath);
        Check(f.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the partial file");
        f.write(old);
    }

    QList<QHostAddress> addresses;
    for (int i = 0; i <= ((flags >> 4) & 3); ++i) addresses << QHostAddress(0x0A000001u + i);
    const int lookupError = flags & 8 ? 11001 : 0;
    HostResolver resolver = [&](const QString&,
                                std::function<void(int, const QList<QHostAddress>&)> done) {
        QTimer::singleShot(0, g->app.get(), [done, lookupError, addresses] {
            done(lookupError, lookupError ? QList<QHostAddress>() : addresses);
        });
    };

    Owner owner;
    std::array<std::uint8_t, 3> available{9, 9, 9};
    std::uint32_t stampSetting = 0;
    auto d = std::make_unique<CDownload>(
        updater ? CDownload::Variant::Updater : CDownload::Variant::Telephone,
        DownloadServer{QStringLiteral("dl.test"), kPort}, g->dir, resolver);
    d->SetAvailableVersion(&available);
    d->SetProgramVersion(1, 0, 0);
    Check(d->Start(&owner, flags & 0x40, &stampSetting) == 0, "the download does not start");

    struct Answer {
        int id;
        std::uint8_t control;
        bool sent = false;
    };
    std::vector<Answer> answered;
    int idleTicks = 0;
    for (int tick = 0; tick < 400 && idleTicks < 40; ++tick) {
        d->Step(mode);
        Pump();
        bool acted = false;
        for (int id : g->net->PendingConnects()) {
            const std::uint8_t control = in.U8();
            acted = true;
            switch (control & 3) {
                case 2:
                    g->net->AnswerConnect(id, WSAECONNREFUSED);
                    break;
                case 3:
                    g->net->AnswerConnect(id);
                    g->net->CloseIn(id, true);
                    break;
                default:
                    g->net->AnswerConnect(id);
                    answered.push_back({id, control});
                    break;
            }
        }
        Pump();
        for (Answer& a : answered) {
            if (a.sent || !g->net->Exists(a.id)) continue;
            const QByteArray request = g->net->TakeOut(a.id);
            if (request.isEmpty()) continue;
            acted = true;
            a.sent = true;
            Check(request.startsWith("GET /skein/getfile.cgi?") && request.endsWith('\n') &&
                      request.count('\n') == 1,
                  "a request that is not one GET line");
            const QUrlQuery query(
                QString::fromLatin1(request.mid(request.indexOf('?') + 1).trimmed()));
            const int cmd = query.queryItemValue(QStringLiteral("cmd")).toInt();
            const qint64 offset = query.queryItemValue(QStringLiteral("offset")).toLongLong();
            const qint64 len = query.queryItemValue(QStringLiteral("len")).toLongLong();
            Check(cmd == 1 || cmd == 2, "a request for no known command");
            if (cmd == 2) {
                Check(len == 256 || len == 1024, "a data request of an odd length");
                Check(offset == qint64(d->received()) && d->received() < d->fileSize(),
                      "a data request for no missing part of the file");
            }
            QByteArray truth = cmd == 1 ? "F" + QByteArray::number(content.size()) + ';' +
                                              QByteArray::number(stamp)
                                        : content.mid(offset, len);
            QByteArray reply;
            const int kind = (a.control >> 2) & 7;
            if (kind <= 3) {
                reply = truth;
            } else {
                honest = false;
                if (kind == 4) reply = in.Piece(2048);
                if (kind == 5) reply = "error";
                if (kind == 6)
                    reply = "F" + QByteArray::number(in.U16() * (in.U8() + 1)) + ';' +
                            QByteArray::number(in.U8());
                if (kind == 7) reply = truth + in.Piece(512);
            }
            const int parts = 1 + ((a.control >> 5) & 3);
            const qsizetype step = reply.size() / parts + 1;
            for (qsizetype at = 0; at < reply.size(); at += step) {
                g->net->SendIn(a.id, reply.mid(at, step));
                Pump();
            }
            if (!(a.control & 0x80)) g->net->CloseIn(a.id);
            Pump();
        }
        idleTicks = acted ? 0 : idleTicks + 1;

        // What must hold after every tick.
        const QStringList names = QDir(g->dir).entryList(
            QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        for (const QString& n : names)
            Check(n == partialName || n == CDownload::InstallerFileName() ||
                      n == CDownload::SignatureFileName(),
                  "a file in the folder that the download should not make");
        Check(d->fileSize() <= CDownload::kMaxFileSize, "a file size beyond the largest");
        const int s = d->state();
        const bool receiving = s >= CDownload::kConnectData && s <= CDownload::kWaitData;
        if (receiving) {
            Check(d->received() <= d->fileSize(), "more received than the file holds");
            Check(QFileInfo(partialPath).size() == qint64(d->received()),
                  "the partial file is not what was received");
            if (honest)
                Check(ReadAll(partialPath) == content.left(d->received()),
                      "true replies gave a partial file that is not the server's file");
        }
        if (s == CDownload::kWaitInfo || s == CDownload::kWaitData || s == CDownload::kWaitVerify)
            Check(g->net->OpenSocketCount() > 0, "waiting for a reply on no connection");
        if (d->IsDone() || s == CDownload::kStopped || !d->alive()) break;
    }

    if (d->IsDone()) {
        const QString installer = QDir(g->dir).filePath(CDownload::InstallerFileName());
        Check(QFileInfo(installer).size() == qint64(d->fileSize()),
              "a finished download of another size than announced");
        if (honest) Check(ReadAll(installer) == content, "true replies gave another installer");
        if (!updater)
            Check(!QFileInfo::exists(partialPath), "the partial file stays after the end");
    }
    d.reset();
    Pump();
    Check(g->net->OpenSocketCount() == 0, "a connection stays open after the download is gone");
    for (int id : g->net->OpenConnections()) g->net->CloseIn(id);
    Pump();
    g->net->Collect();
    return 0;
}
