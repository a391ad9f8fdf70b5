// libFuzzer target: hvnd carrying calls across routers, datagram by datagram through the real
// directory service (no socket), on a store that lives for the whole run.
//
// Every input starts a fresh service on which Ann (source 0) and Bob (source 1) are registered
// and have said that they take ICE calls, Cy (source 2) is registered without saying so, and
// Ann has just looked Bob up. Source 3 is a stranger.
//
// Input: records, each one byte of control, a 2-byte little-endian length and that many bytes of
// datagram in clear text (scrambled here before the service sees it). Control bits 0-1 pick the
// source; bit 7 set moves the clock on by (bits 3-6 + 1) x 2 s and runs the service's tick first.
//
// Checked, for every datagram the service sends:
//  - it goes to one of the sources, is at most a directory datagram;
//  - "c" (relays and TURN credentials) only to a source that asked for them;
//  - "i" only while an "i" request is handled, at most one for each, to a source that said it
//    takes ICE calls, never more than the request plus the sender's e-mail and name;
//  - its fields: e-mail, name, a valid session, "o" or "a", and a description that passes the
//    telephone's own checks and is exactly what those checks give back;
//  - an offer only from a source that looked the callee up within the look-up window; an answer
//    only for a session offered to the one answering, once; trickled candidates only between
//    the two of an offered session (the callee's after its answer), at most kMaxTrickles each
//    way, exactly as the telephone's checks give them back;
//  - from each source no more than the burst and one a second after it.
#include "FuzzSupport.h"
#include "directory/DirWire.h"
#include "ice/IceText.h"
#include "server/DirectoryService.h"
#include "server/IceSignalling.h"
#include "server/SqliteDirectoryStore.h"

#include <QHash>
#include <QSet>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

namespace {

using namespace hvn;
using namespace hvn::server;
using hvn::fuzz::Check;

constexpr int kSources = 4;
const Endpoint kSource[kSources] = {
    {0xCB00710B, 40000}, {0xCB00710C, 40001}, {0xCB00710D, 40002}, {0xCB007163, 40003}};
const char* const kEmail[3] = {"ann@example.org", "bob@example.org", "cy@example.org"};
constexpr qsizetype kMaxField = 255;  // an e-mail or a name, as the service keeps them

int SourceIndex(const Endpoint& e) {
    for (int i = 0; i < kSources; ++i)
        if (kSource[i] == e) return i;
    return -1;
}

QByteArray Wire(char command, const QByteArray& payload) {
    QByteArray d = command + payload;
    dirwire::Scramble(d, dirwire::kDefaultDirKey);
    return d;
}

// What the service was asked and what it may answer: the rules, kept from the outside.
struct Rules {
    qint64 now = 0;
    int handling = -1;     // the source whose datagram is being handled
    QByteArray request;    // that datagram, in clear text
    int forwardedNow = 0;  // "i" sent for it
    bool askedCapability[kSources] = {};
    bool saidIce[kSources] = {};
    QHash<QByteArray, qint64> lookups;  // "source\ne-mail" -> time
    QHash<QByteArray, int> offeredTo;   // session -> source the offer went to
    QSet<QByteArray> answered;
    QHash<QByteArray, int> offeredBy;  // session -> source that offered it
    QHash<QByteArray, int> trickles;   // session + direction -> candidates forwarded
    int forwardedFrom[kSources] = {};
    qint64 firstForwardMs[kSources] = {};

    static QByteArray Key(int source, const QByteArray& email) {
        return QByteArray::number(source) + '\n' + email;
    }

    void Heard(int source, const QByteArray& clear) {
        handling = source;
        request = clear;
        forwardedNow = 0;
        if (clear.isEmpty()) return;
        const QList<QByteArray> f = ice::Fields(clear.mid(1));
        if (clear[0] == 'c') {
            askedCapability[source] = true;
            if (f.value(1) == "ice1") saidIce[source] = true;
        }
        if (clear[0] == 't') lookups[Key(source, f.value(0))] = now;
    }

    void Sent(const Endpoint& to, const QByteArray& datagram) {
        const int dest = SourceIndex(to);
        Check(dest >= 0, "a datagram to an address that sent nothing");
        Check(!datagram.isEmpty() && datagram.size() <= dirwire::kMaxDatagram,
              "a datagram larger than the directory's");
        QByteArray clear = datagram;
        dirwire::Scramble(clear, dirwire::kDefaultDirKey);
        if (clear[0] == 'c') Check(askedCapability[dest], "relays to a source that never asked");
        if (clear[0] != 'i') return;
        Check(handling >= 0 && !request.isEmpty() && request[0] == 'i',
              "a signal forwarded without a signal request");
        Check(++forwardedNow == 1, "one signal request forwarded twice");
        Check(saidIce[dest], "a signal to a source that never said it takes ICE calls");
        Check(clear.size() <= request.size() + 2 * kMaxField + 2, "a forwarded signal grew");

        const QList<QByteArray> f = ice::Fields(clear.mid(1));
        Check(f.size() >= 4 && !f[0].isEmpty() && f[0].size() <= kMaxField &&
                  f[1].size() <= kMaxField,
              "a sender's e-mail or name out of bounds");
        Check(ice::ValidSession(f[2]), "a forwarded signal with a bad session");
        if (f[3] == "t") return Trickled(dest, f);
        Check(f.size() == 10, "a forwarded signal of other than ten fields");
        Check(f[3] == "o" || f[3] == "a", "a forwarded signal of neither kind");
        const std::optional<ice::IceDescription> d = ice::ParseDescription(f, 4);
        Check(d.has_value(), "a forwarded description the telephone refuses");
        Check(ice::Fields(ice::EncodeDescription(*d)) == f.mid(4),
              "a forwarded description other than the checked one");

        // The request: callee or caller; session; kind; description.
        const QList<QByteArray> in = ice::Fields(request.mid(1));
        Check(in.value(1) == f[2] && in.value(2) == f[3], "session or kind changed on the way");
        if (f[3] == "o") {
            const auto l = lookups.constFind(Key(handling, in.value(0)));
            Check(l != lookups.cend() && now - *l <= IceSignalling::kLookupWindowMs,
                  "an offer from a source that did not look the callee up");
            offeredTo[f[2]] = dest;
            offeredBy[f[2]] = handling;
        } else {
            const auto o = offeredTo.constFind(f[2]);
            Check(o != offeredTo.cend() && *o == handling,
                  "an answer for a session not offered to the one answering");
            Check(!answered.contains(f[2]), "a session answered twice");
            answered.insert(f[2]);
        }
        CountForward();
    }

    void CountForward() {
        if (forwardedFrom[handling]++ == 0) firstForwardMs[handling] = now;
        Check(forwardedFrom[handling] <=
                  IceSignalling::kBurst + 1 +
                      (now - firstForwardMs[handling]) / IceSignalling::kRefillMs,
              "more signals from one source than the rate allows");
    }

    // Trickled candidates: only between the two of an offered session (the callee's once it
    // answered), as checked, a bounded number each way.
    void Trickled(int dest, const QList<QByteArray>& f) {
        Check(f.size() == 7, "forwarded candidates of other than seven fields");
        const std::optional<ice::IceTrickle> t = ice::ParseTrickle(f, 4);
        Check(t.has_value(), "forwarded candidates the telephone refuses");
        Check(ice::Fields(ice::EncodeTrickle(*t)) == f.mid(4),
              "forwarded candidates other than the checked ones");
        const QList<QByteArray> in = ice::Fields(request.mid(1));
        Check(in.value(1) == f[2] && in.value(2) == "t", "session or kind changed on the way");
        const auto to = offeredTo.constFind(f[2]);
        const auto by = offeredBy.constFind(f[2]);
        Check(to != offeredTo.cend() && by != offeredBy.cend(), "candidates for no offer");
        const bool fromCaller = handling == *by && dest == *to;
        const bool fromCallee = handling == *to && dest == *by && answered.contains(f[2]);
        Check(fromCaller || fromCallee, "candidates between others than a session's two");
        Check(++trickles[f[2] + (fromCaller ? "c" : "a")] <= IceSignalling::kMaxTrickles,
              "more candidates for one session than allowed");
        CountForward();
    }
};

class Sink : public IDatagramSink {
  public:
    Rules* rules = nullptr;
    void SendDatagram(const Endpoint& to, const QByteArray& datagram) override {
        if (rules) rules->Sent(to, datagram);
    }
};

SqliteDirectoryStore& Store() {
    static QTemporaryDir dir(hvn::fuzz::ProcessHome() + QStringLiteral("/store-XXXXXX"));
    static SqliteDirectoryStore store;
    static const bool open = [] {
        QString error;
        return store.Open(dir.filePath(QStringLiteral("hvnd.db")), &error);
    }();
    Check(open, "the store did not open");
    return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Sink sink;
    Rules rules;
    rules.now = 1'800'000'000'000;
    DirectoryConfig config;
    config.keepAliveMs = 10000;
    config.hashThreads = 0;
    config.hashCost = HashCost::Minimum();
    config.clock = [&rules] { return rules.now; };
    config.ice.relays = QStringLiteral("203.0.113.1:3478");
    config.ice.secret = "shared-with-coturn";
    DirectoryService service(Store(), sink, config);
    service.Start();
    sink.rules = &rules;
    auto send = [&](int source, const QByteArray& clear) {
        rules.Heard(source, clear);
        service.OnDatagram(kSource[source], Wire(clear[0], clear.mid(1)));
        rules.handling = -1;
    };
    for (int i = 0; i < 3; ++i)
        send(i,
             QByteArray("r") + kEmail[i] + ";Who" + QByteArray::number(i) + ";pw;1.1.2;cookie;0;");
    send(0, QByteArray("c") + kEmail[0] + ";ice1");
    send(1, QByteArray("c") + kEmail[1] + ";ice1");
    send(0, QByteArray("t") + kEmail[1]);

    std::size_t i = 0;
    while (i + 3 <= size) {
        const std::uint8_t control = data[i];
        const std::size_t len = std::min<std::size_t>(data[i + 1] | data[i + 2] << 8, size - i - 3);
        i += 3;
        if (control & 0x80) {
            rules.now += 2000 * (((control >> 3) & 0x0F) + 1);
            service.OnTick();
        }
        const QByteArray clear(reinterpret_cast<const char*>(data + i),
                               static_cast<qsizetype>(len));
        i += len;
        if (clear.isEmpty()) continue;
        send(control & 0x03, clear);
    }
    sink.rules = nullptr;
    service.Stop();
    return 0;
}
