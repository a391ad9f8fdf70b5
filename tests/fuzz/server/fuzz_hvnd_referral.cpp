// libFuzzer target: hvnd's referral request handling fed the bytes of one connection, with no
// socket. The input is cut into up to three reads at offsets taken from its first four bytes.
//
// Checked: nothing is answered before 1024 bytes have arrived; the answer is the confirmation
// or the refusal and always closes; more than 1024 bytes are always refused; a confirmed
// request is exactly the bytes the parser accepted.
#include "server/ReferralRequest.h"
#include "server/SqliteDirectoryStore.h"

#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace hvn::server;

void Check(bool ok) {
    if (!ok) std::abort();
}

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
    if (size < 4) return 0;
    const QByteArray all(reinterpret_cast<const char*>(data + 4), static_cast<qsizetype>(size - 4));
    qsizetype cut1 = (data[0] | data[1] << 8) % (all.size() + 1);
    qsizetype cut2 = (data[2] | data[3] << 8) % (all.size() + 1);
    if (cut2 < cut1) std::swap(cut1, cut2);
    ReferralSession session(Store(), 0x7F000002);
    QByteArray fed;
    bool answered = false;
    for (const QByteArray& piece : {all.left(cut1), all.mid(cut1, cut2 - cut1), all.mid(cut2)}) {
        fed += piece;
        const ReferralSession::Step step = session.Feed(piece);
        if (answered) {
            Check(step.reply.isEmpty());
            continue;
        }
        if (fed.size() < kReferralRequestBytes) {
            Check(step.reply.isEmpty() && !step.close);
            continue;
        }
        if (step.reply.isEmpty()) {
            // Only a read of nothing leaves a complete request unanswered... which cannot be.
            Check(false);
        }
        answered = true;
        Check(step.close);
        Check(step.reply == ReferralConfirmation() || step.reply == ReferralRefusal());
        if (fed.size() > kReferralRequestBytes) Check(step.reply == ReferralRefusal());
        if (step.reply == ReferralConfirmation())
            Check(ParseReferral(fed.left(kReferralRequestBytes), nullptr) == ReferralParse::Ok);
    }
    Check(answered == (all.size() >= kReferralRequestBytes));
    return 0;
}
