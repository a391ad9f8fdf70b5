// libFuzzer target: hvnd's download service fed one request line, as its connection handler
// hands it over (server/DownloadService.h); the installer it serves is a file of the process's
// temporary folder with its signature and a manifest beside it.
//
// Checked: every reply is "error", the file information (always the same text, whatever else
// the line holds), or a piece of the installer of at most 64 KiB; never anything else.
#include "server/DownloadService.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace hvn;

void Check(bool ok) {
    if (!ok) std::abort();
}

struct Served {
    QTemporaryDir dir;
    QByteArray content;
    QByteArray information;
    std::unique_ptr<DownloadService> service;
    Served() {
        // Bytes 0x80..0xff only: no piece of the file looks like "error" or "F...".
        content.resize(5000);
        for (int i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>(0x80 | ((i * 37 + i / 251) & 0x7f));
        auto write = [this](const QString& name, const QByteArray& bytes) {
            QFile f(dir.filePath(name));
            Check(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
        };
        write("halvern.run", content);
        write("halvern.run.sig", QByteArray(64, '\x11'));
        write("halvern.run.manifest", "version 1.2.0\nsize 5000\n");
        write("halvern.run.manifest.sig", QByteArray(64, '\x22'));
        DownloadService::Options o;
        o.installer = dir.filePath("halvern.run");
        service = std::make_unique<DownloadService>(o);
        information = service->Reply("GET /skein/getfile.cgi?cmd=1&file=1");
        Check(information.startsWith("F5000;"));
    }
};

Served& S() {
    static int argc = 1;
    static char name[] = "fuzz_hvnd_download";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static Served served;
    return served;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Served& s = S();
    const QByteArray line(reinterpret_cast<const char*>(data),
                          static_cast<qsizetype>(std::min<std::size_t>(size, 600)));
    const QByteArray reply = s.service->Reply(line);
    if (reply == "error") return 0;
    if (reply.startsWith('F')) {
        Check(reply == s.information);
        return 0;
    }
    Check(reply.size() <= DownloadService::kMaxPiece);
    Check(reply.isEmpty() || s.content.indexOf(reply) >= 0);
    return 0;
}
