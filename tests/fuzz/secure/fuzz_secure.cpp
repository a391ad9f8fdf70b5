// Arbitrary bytes where a peer or a server has its say in the privacy code: the first byte picks
// the entry, the rest is cut into reads (a 2-byte little-endian length, then that many bytes).
//   0  the callee's session after its commit: the caller's bytes
//   1  the caller's session after its caller ID: the callee's bytes
//   2  an established session: records on the stream, then the same reads as datagrams
//   3  hvnd's sealed-request opener, the key answer parser and the answer opener; each read
//      also as the file of contacts' keys (hvn.keys)
// What must hold: no crash, nothing handed on before the session is private (or, for the caller,
// clear), nothing forged opens, and the keys file reads back as it was written.
#include "secure/CallSession.h"
#include "secure/ContactKeys.h"
#include "secure/SealedLogin.h"
#include "secure/SecureWire.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace hvn::secure;

namespace {

std::vector<QByteArray> Reads(const uint8_t* data, size_t size) {
    std::vector<QByteArray> out;
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t n = (data[at] | (data[at + 1] << 8)) % 4200;
        at += 2;
        const size_t take = std::min(n, size - at);
        out.emplace_back(reinterpret_cast<const char*>(data + at), static_cast<qsizetype>(take));
        at += take;
    }
    return out;
}

const CallIdentity& Id() {
    static const CallIdentity id = MakeCallIdentity();
    return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::vector<QByteArray> reads = Reads(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
        case 1: {
            const bool callee = data[0] % 4 == 0;
            CallSession s(callee ? CallSession::Role::Callee : CallSession::Role::Caller, Id());
            if (callee) s.Start();
            for (const QByteArray& r : reads) {
                const CallSession::Output o = s.Feed(r);
                const bool mayDeliver =
                    s.IsPrivate() || (!callee && s.state() == CallSession::State::Clear);
                if (!o.deliver.empty() && !mayDeliver) std::abort();
                if (o.failed) break;
            }
            break;
        }
        case 2: {
            CallSession a(CallSession::Role::Caller, Id());
            CallSession b(CallSession::Role::Callee, MakeCallIdentity());
            auto x = a.Feed(b.Start());
            auto y = b.Feed(x.send.at(0));
            auto z = a.Feed(y.send.at(0));
            b.Feed(z.send.at(0));
            if (!a.IsPrivate() || !b.IsPrivate()) std::abort();
            for (const QByteArray& r : reads) {
                QByteArray plain;
                if (b.OpenDatagram(r, &plain) == CallSession::Opened::Ok) std::abort();  // forged
            }
            for (const QByteArray& r : reads) {
                const CallSession::Output o = b.Feed(r);
                if (!o.deliver.empty()) std::abort();  // no record was sealed by a
                if (o.failed) break;
            }
            break;
        }
        default: {
            static const QByteArray pub = [] {
                QByteArray k(32, '\0');
                return k;
            }();
            static const QByteArray sec = RandomBytes(32);
            ReplayGuard guard(64);
            for (const QByteArray& r : reads) {
                SealedRequest req;
                OpenRequest(pub, sec, r, 1'700'000'000, guard, &req);
                ParseKeyAnswerPayload(r);
                if (OpenAnswer(QByteArray(32, 'k'), r)) std::abort();
                KeyFromText(r);
                ContactKeys keys{QString()};
                keys.Parse(r);
                const QByteArray text = keys.Text();
                ContactKeys again{QString()};
                again.Parse(text);
                if (keys.Size() > ContactKeys::kMaxEntries || again.Text() != text) std::abort();
            }
            break;
        }
    }
    return 0;
}
