/*
 * Reads a fixed-size invitation request that may arrive in pieces, stores it and answers with four
 * bytes. Feed collects the bytes and asks ParseReferral for a verdict after each piece; nothing is
 * answered while the request is incomplete. A malformed request is refused without touching the
 * store, and a valid one is confirmed only once the store reports Ok. The answer is either
 * returned by Feed or handed to later_, and a session handles one request.
 */
#include "server/ReferralRequest.h"

#include "server/Utf8.h"

#include <QDateTime>
#include <QHostAddress>

#include <cstring>

namespace hvn::server {

namespace {

constexpr unsigned char kMarker1[4] = {0x52, 0x53, 0x00, 0x01};
constexpr unsigned char kMarker2[4] = {0x52, 0x53, 0x01, 0x00};

// The zero-terminated text of field [offset, offset + size); false when it has no terminator.
bool Terminated(const QByteArray& d, int offset, int size, QByteArray* out) {
    const char* p = d.constData() + offset;
    // The search stops at the field's end, so a field without a zero is refused rather than
    // running on into the next one. Bytes after the first zero are ignored.
    const void* z = std::memchr(p, 0, static_cast<size_t>(size));
    if (!z) return false;
    *out = QByteArray(p, static_cast<const char*>(z) - p);
    return true;
}

bool Printable(const QByteArray& b) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast, UTF-8 letters would
    // count as control characters.
    for (char c : b)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

// UTF-8 when the bytes are UTF-8, else Latin-1 (older telephones write their code page).
QString Text(const QByteArray& b) {
    QString s;
    return DecodeUtf8(b, &s) ? s : QString::fromLatin1(b);
}

}  // namespace

ReferralParse ParseReferral(const QByteArray& d, ReferralRequest* out) {
    // A short buffer is Incomplete even if its first bytes are already wrong. Past these two
    // checks the size is exact, which the fixed offsets below rely on.
    if (d.size() < kReferralRequestBytes) return ReferralParse::Incomplete;
    if (d.size() > kReferralRequestBytes) return ReferralParse::Malformed;
    if (std::memcmp(d.constData(), kMarker1, 4) != 0 ||
        std::memcmp(d.constData() + 4, kMarker2, 4) != 0 ||
        std::memcmp(d.constData() + 8, "Filler01", 8) != 0 ||
        std::memcmp(d.constData() + 56, "Filler02", 8) != 0)
        return ReferralParse::Malformed;
    // The cookie: printable characters, then only zero bytes.
    QByteArray cookie = d.mid(16, 40);
    // A cookie filling all 40 bytes needs no terminator, unlike the text fields.
    const int nul = cookie.indexOf('\0');
    if (nul >= 0) {
        for (int i = nul; i < cookie.size(); ++i)
            if (cookie[i] != '\0') return ReferralParse::Malformed;
        cookie.truncate(nul);
    }
    if (!Printable(cookie)) return ReferralParse::Malformed;
    QByteArray friendEmail, ownEmail, ownName, message;
    if (!Terminated(d, 64, 64, &friendEmail) || !Terminated(d, 128, 64, &ownEmail) ||
        !Terminated(d, 192, 64, &ownName) || !Terminated(d, 256, 768, &message))
        return ReferralParse::Malformed;
    // The sender's own e-mail and name may be empty. The message is not checked for control
    // characters, so line breaks in it pass.
    if (friendEmail.isEmpty() || !Printable(friendEmail) || !Printable(ownEmail) ||
        !Printable(ownName))
        return ReferralParse::Malformed;
    QString friendText;
    // The friend's e-mail must be valid UTF-8; the other texts fall back to Latin-1.
    if (!DecodeUtf8(friendEmail, &friendText)) return ReferralParse::Malformed;
    // Filled only after every check has passed, so a failed parse leaves the caller's request as
    // it was.
    if (out) {
        out->cookie = cookie;
        out->friendEmail = friendText;
        out->ownEmail = Text(ownEmail);
        out->ownName = Text(ownName);
        out->message = Text(message);
    }
    return ReferralParse::Ok;
}

QByteArray ReferralConfirmation() {
    // The explicit length is needed because the second byte is zero, where a plain C string would
    // end.
    return QByteArray("\x02\x00\x53\x52", 4);
}

QByteArray ReferralRefusal() {
    return QByteArray(4, '\0');
}

ReferralSession::ReferralSession(IDirectoryStore& store, std::uint32_t fromAddress, Logger logger,
                                 std::function<qint64()> clock)
    : store_(store), from_(fromAddress), logger_(std::move(logger)), clock_(std::move(clock)) {}

ReferralSession::Step ReferralSession::Feed(const QByteArray& bytes) {
    if (finished_) return {};
    const QString from = QHostAddress(from_).toString();
    // Never hold more than one byte beyond a request: that byte already makes it oversized.
    buffer_ += bytes.left(kReferralRequestBytes + 1 - buffer_.size());
    ReferralRequest req;
    const ReferralParse p = ParseReferral(buffer_, &req);
    if (p == ReferralParse::Incomplete) return {};
    // Set before the store is asked, so bytes arriving while its answer is pending cannot add a
    // second invitation.
    finished_ = true;
    auto log = [&](int level, const QString& line) {
        if (logger_) logger_(level, line);
    };
    if (p == ReferralParse::Malformed) {
        log(2, QStringLiteral("referral %1: %2, refused")
                   .arg(from, buffer_.size() > kReferralRequestBytes
                                  ? QStringLiteral("more than 1024 bytes")
                                  : QStringLiteral("not a referral request")));
        return {ReferralRefusal(), true};
    }
    Invitation inv;
    inv.friendEmail = req.friendEmail;
    inv.ownEmail = req.ownEmail;
    inv.ownName = req.ownName;
    inv.message = req.message;
    inv.cookie = req.cookie;
    inv.fromAddress = from_;
    inv.createdMs = clock_ ? clock_() : QDateTime::currentMSecsSinceEpoch();
    // Captures copies and not the session, so it can still run from the store's callback after the
    // session is gone.
    auto answer = [logger = logger_, from, own = req.ownEmail,
                   friendEmail = req.friendEmail](StoreStatus st) -> Step {
        if (st != StoreStatus::Ok) {
            if (logger)
                logger(1, QStringLiteral("referral %1: %2 -> %3 not stored, refused")
                              .arg(from, own, friendEmail));
            return {ReferralRefusal(), true};
        }
        if (logger)
            logger(
                2,
                QStringLiteral("referral %1: %2 invites %3, stored").arg(from, own, friendEmail));
        return {ReferralConfirmation(), true};
    };
    // Without later_ the store is called synchronously and its result returned at once; otherwise
    // the empty step below means the answer will come through later_.
    if (!later_) return answer(store_.AddInvitation(inv));
    store_.AddInvitationAsync(inv, [answer, later = later_](StoreStatus st) { later(answer(st)); });
    return {};
}

}  // namespace hvn::server
