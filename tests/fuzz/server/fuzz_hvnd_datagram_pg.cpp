// libFuzzer target: hvnd's directory service fed datagram by datagram, on the PostgreSQL store
// (the store of several nodes), with no socket.
//
// Input: as fuzz_hvnd_datagram's (its corpus is shared): a sequence of records, each one byte of
// control, a 2-byte little-endian length and that many bytes of datagram in clear text (scrambled
// here before the service sees it). Control bits 0-2 pick one of eight sources (four addresses,
// two ports each); bit 7 set moves the clock on by (bits 3-6 + 1) x 2 s and runs the service's
// tick first.
//
// One private PostgreSQL cluster per process, started in LLVMFuzzerInitialize and stopped at
// exit (also when a check or a sanitizer stops the process). Every input starts from empty tables
// (TRUNCATE) holding one account, owner@x.com, whose password is random for the process, and a
// fresh store and service; the cheapest password hash, checks inline. The store's answers (from
// its worker threads) are all delivered before the next datagram or tick.
//
// Checked: every datagram the service sends goes to a source it heard from, is at most 4500
// bytes and unscrambles to one of the server's commands, a presence notice carries seven fields;
// what goes to one address stays within what the send guard allows for what came from it (no
// address here can acknowledge a notice: the tokens are random); the owner's account is exactly
// as it was and the owner never online (no input knows the password); the store keeps its
// connection (no statement broke it).
#include "directory/DirWire.h"
#include "server/DirectoryService.h"
#include "server/PasswordHash.h"
#include "server/PgConnection.h"
#include "server/PgDirectoryStore.h"
#include "tests/support/PgCluster.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QRandomGenerator>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/common_interface_defs.h>
#define HVN_FUZZ_DEATH_CALLBACK 1
#endif
#endif

namespace {

using namespace hvn::server;

const Endpoint kSources[8] = {
    {0x7F000002, 40000}, {0x7F000003, 40000}, {0x7F000004, 40000}, {0x0A000001, 7770},
    {0x7F000002, 40001}, {0x7F000003, 40001}, {0x7F000004, 40001}, {0x0A000001, 7771},
};
const char* const kOwner = "owner@x.com";

std::unique_ptr<hvn::test::PgCluster> cluster;
std::unique_ptr<PgConnection> admin;  // resets the tables between inputs
QByteArray ownerPassword;
QByteArray ownerHash;

void StopCluster() {
    admin.reset();
    if (cluster && !cluster->Stop())
        std::fprintf(stderr, "the PostgreSQL cluster did not stop: %s\n",
                     qPrintable(cluster->Error()));
    cluster.reset();
}

void Check(bool ok) {
    if (ok) return;
    StopCluster();
    std::abort();
}

// The owner's row as text, every column.
QByteArray OwnerRow() {
    const PgResult r = admin->Exec("SELECT a::text FROM account a WHERE email = $1", {kOwner});
    Check(r.Ok() && r.Rows() == 1);
    return r.Value(0, 0);
}

class CheckingSink : public IDatagramSink {
  public:
    QHash<std::uint32_t, qint64> sentBytes;
    QHash<std::uint32_t, int> sentNotices;

    void SendDatagram(const Endpoint& to, const QByteArray& datagram) override {
        bool known = false;
        for (const Endpoint& e : kSources) known = known || e == to;
        Check(known);
        Check(!datagram.isEmpty() && datagram.size() <= hvn::dirwire::kMaxDatagram);
        QByteArray clear = datagram;
        hvn::dirwire::Scramble(clear, hvn::dirwire::kDefaultDirKey);
        Check(std::strchr("rsegnumw", clear[0]) != nullptr);
        if (clear[0] == 'n') {
            Check(clear.count(';') == 6);
            ++sentNotices[to.address];
        } else {
            sentBytes[to.address] += datagram.size();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    if (!QFile::exists(QStringLiteral("/usr/lib/postgresql/15/bin/pg_ctl"))) {
        std::fprintf(stderr, "PostgreSQL 15 is not installed: nothing to fuzz\n");
        std::_Exit(77);  // the corpus replay's "skipped"
    }
    // The store's connection reads its notifications through a socket notifier.
    static QCoreApplication app(*argc, *argv);
    cluster = std::make_unique<hvn::test::PgCluster>();
    const QString url = cluster->Start();
    if (url.isEmpty()) {
        std::fprintf(stderr, "the PostgreSQL cluster did not start: %s\n",
                     qPrintable(cluster->Error()));
        std::abort();
    }
    std::atexit(StopCluster);
#ifdef HVN_FUZZ_DEATH_CALLBACK
    __sanitizer_set_death_callback(StopCluster);
#endif
    // Commits need not wait for the disk: nothing here outlives the process.
    admin = std::make_unique<PgConnection>(url);
    Check(admin->Open(30));
    Check(admin->Exec("ALTER SYSTEM SET synchronous_commit = off").Ok());
    Check(admin->Exec("ALTER SYSTEM SET fsync = off").Ok());
    Check(admin->Exec("SELECT pg_reload_conf()").Ok());
    {
        // The schema, made by the store itself.
        PgDirectoryStore store;
        QString error;
        if (!store.Open(url, QStringLiteral("fuzz"), &error)) {
            std::fprintf(stderr, "the store did not open: %s\n", qPrintable(error));
            Check(false);
        }
    }
    for (int i = 0; i < 16; ++i)
        ownerPassword.append(static_cast<char>('a' + QRandomGenerator::system()->bounded(26)));
    ownerHash = HashPassword(ownerPassword, HashCost::Minimum());
    Check(!ownerHash.isEmpty());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Check(admin->Exec("TRUNCATE account, presence, invitation, proven_login").Ok());
    Check(admin
              ->Exec("INSERT INTO account (email, name, pwhash, list_public, public_text, cookie, "
                     "created_ms, updated_ms) VALUES ($1, 'Owner', $2, true, 'Hello', "
                     "'cccccccccccccccccccccccccccccccccccccccc', 1, 1)",
                     {kOwner, ownerHash})
              .Ok());
    const QByteArray ownerBefore = OwnerRow();

    PgDirectoryStore store;
    QString error;
    Check(store.Open(cluster->Url(), QStringLiteral("fuzz"), &error));

    CheckingSink sink;
    qint64 now = 1'700'000'000'000;
    const qint64 start = now;
    DirectoryConfig config;
    config.keepAliveMs = 10000;
    config.hashThreads = 0;
    config.hashCost = HashCost::Minimum();
    config.node = QStringLiteral("fuzz");
    config.clock = [&now] { return now; };
    QHash<std::uint32_t, qint64> heardBytes;
    {
        DirectoryService service(store, sink, config);
        service.Start();
        std::size_t i = 0;
        while (i + 3 <= size) {
            const std::uint8_t control = data[i];
            const std::size_t len =
                std::min<std::size_t>(data[i + 1] | data[i + 2] << 8, size - i - 3);
            i += 3;
            if (control & 0x80) {
                now += 2000 * (((control >> 3) & 0x0F) + 1);
                service.OnTick();
                store.Drain();
            }
            QByteArray d(reinterpret_cast<const char*>(data + i), static_cast<qsizetype>(len));
            i += len;
            hvn::dirwire::Scramble(d, hvn::dirwire::kDefaultDirKey);
            const Endpoint& from = kSources[control & 0x07];
            heardBytes[from.address] += d.size();
            service.OnDatagram(from, d);
            // The store answers on its worker threads: every answer is in before the next
            // datagram, so that an input does the same each time.
            store.Drain();
        }
        now += 120000;
        service.OnTick();
        store.Drain();
        Check(!service.IsOnline(QString::fromLatin1(kOwner)));

        // What went to each address: replies within the credit its datagrams gave, notices
        // within the first burst an address that proved nothing gets (again after it was
        // forgotten as idle).
        const SendGuardConfig& g = service.Guard().Config();
        const qint64 idlePeriods = 1 + (now - start) / g.idleMs;
        for (auto it = sink.sentBytes.cbegin(); it != sink.sentBytes.cend(); ++it) {
            if (service.Guard().IsProven(it.key(), now)) continue;
            Check(it.value() <=
                  g.replyBurstBytes * idlePeriods + g.replyRatio * heardBytes.value(it.key()));
        }
        for (auto it = sink.sentNotices.cbegin(); it != sink.sentNotices.cend(); ++it) {
            if (service.Guard().IsProven(it.key(), now)) continue;
            Check(it.value() <= g.firstBurst * idlePeriods);
        }
        service.Stop();
        store.Drain();
    }
    Check(store.IsOpen());
    Check(OwnerRow() == ownerBefore);
    return 0;
}
