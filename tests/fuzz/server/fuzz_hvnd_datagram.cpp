// libFuzzer target: hvnd's directory service fed datagram by datagram, with no socket.
//
// Input: a sequence of records, each one byte of control, a 2-byte little-endian length and
// that many bytes of datagram in clear text (scrambled here before the service sees it, so that
// the fuzzer works on the text). Control bits 0-1 pick one of four source addresses, bit 2 a
// second port of that address; bit 7 set moves the clock on by (bits 3-6 + 1) x 2 s and runs the
// service's tick first. Every input starts a fresh service on a store that lives for the whole
// run (one SQLite file in a temporary folder), with the cheapest password hash.
//
// Checked: every datagram the service sends goes to one of the sources it heard from, is at most
// 4500 bytes, unscrambles to one of the server's commands, and a presence notice carries seven
// fields.
#include "directory/DirWire.h"
#include "server/DirectoryService.h"
#include "server/SqliteDirectoryStore.h"

#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using namespace hvn::server;

void Check(bool ok) {
    if (!ok) std::abort();
}

const Endpoint kSources[8] = {
    {0x7F000002, 40000}, {0x7F000003, 40000}, {0x7F000004, 40000}, {0x0A000001, 7770},
    {0x7F000002, 40001}, {0x7F000003, 40001}, {0x7F000004, 40001}, {0x0A000001, 7771},
};

class CheckingSink : public IDatagramSink {
  public:
    void SendDatagram(const Endpoint& to, const QByteArray& datagram) override {
        bool known = false;
        for (const Endpoint& e : kSources) known = known || e == to;
        Check(known);
        Check(!datagram.isEmpty() && datagram.size() <= hvn::dirwire::kMaxDatagram);
        QByteArray clear = datagram;
        hvn::dirwire::Scramble(clear, hvn::dirwire::kDefaultDirKey);
        Check(std::strchr("rsegnumw", clear[0]) != nullptr);
        if (clear[0] == 'n') Check(clear.count(';') == 6);
    }
};

SqliteDirectoryStore& Store() {
    static QTemporaryDir dir;
    static SqliteDirectoryStore store;
    static bool open = [] {
        QString error;
        return store.Open(dir.filePath(QStringLiteral("hvnd.db")), &error);
    }();
    Check(open);
    return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static CheckingSink sink;
    qint64 now = 1'700'000'000'000;
    DirectoryConfig config;
    config.keepAliveMs = 10000;
    config.hashThreads = 0;
    config.hashCost = HashCost::Minimum();
    config.clock = [&now] { return now; };
    DirectoryService service(Store(), sink, config);
    service.Start();
    std::size_t i = 0;
    while (i + 3 <= size) {
        const std::uint8_t control = data[i];
        const std::size_t len = std::min<std::size_t>(data[i + 1] | data[i + 2] << 8, size - i - 3);
        i += 3;
        if (control & 0x80) {
            now += 2000 * (((control >> 3) & 0x0F) + 1);
            service.OnTick();
        }
        QByteArray d(reinterpret_cast<const char*>(data + i), static_cast<qsizetype>(len));
        i += len;
        hvn::dirwire::Scramble(d, hvn::dirwire::kDefaultDirKey);
        service.OnDatagram(kSources[control & 0x07], d);
    }
    now += 120000;
    service.OnTick();
    service.Stop();
    return 0;
}
