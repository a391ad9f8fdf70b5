/*
 * Builds and reads the messages of the sealed login for both ends. A telephone asks for the
 * server's key, seals its request to that key and later opens the answer with the reply key it put
 * inside; the server opens the box first and only then checks version, time and id, in that order.
 * The sealing functions give an empty array on failure and the readers nullopt or a status, so
 * callers must test the result before they use it. Between calls only ReplayGuard keeps anything.
 */
#include "secure/SealedLogin.h"

#include "secure/SecureWire.h"

#include <QtEndian>

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace hvn::secure {

namespace {

// Authenticated with every sealed answer but not sent along. Both ends must use the same text, or
// the tag check in OpenAnswer fails.
constexpr char kAnswerAd[] = "halvern directory answer 1";

const unsigned char* U(QByteArrayView v) {
    return reinterpret_cast<const unsigned char*>(v.data());
}
unsigned char* U(QByteArray& v) {
    return reinterpret_cast<unsigned char*>(v.data());
}

}  // namespace

QByteArray BuildKeyRequest() {
    QByteArray d(kKeyRequestBytes, '\0');
    d[0] = kKeyRequestCommand;
    return d;
}

QByteArray BuildKeyAnswerPayload(QByteArrayView serverKey, qint64 serverTime) {
    return "1;" + KeyText(serverKey) + ';' + QByteArray::number(serverTime);
}

std::optional<KeyAnswer> ParseKeyAnswerPayload(QByteArrayView payload) {
    // Exactly three fields are needed. The time must be positive and at most 12 characters long,
    // so adding or subtracting the window cannot overflow.
    const QList<QByteArray> f = payload.toByteArray().split(';');
    if (f.size() != 3 || f[0] != "1") return std::nullopt;
    auto key = KeyFromText(f[1]);
    bool ok = false;
    const qint64 t = f[2].toLongLong(&ok);
    if (!key || !ok || t <= 0 || f[2].size() > 12) return std::nullopt;
    return KeyAnswer{*key, t};
}

QByteArray SealRequest(QByteArrayView serverKey, qint64 serverTime, const SealedRequest& r) {
    if (!Init() || serverKey.size() != 32 || r.replyKey.size() != 32) return {};
    QByteArray inner;
    inner.reserve(kSealHeaderBytes + r.payload.size());
    inner += '\x01';
    char t[8];
    qToLittleEndian<qint64>(serverTime, t);
    inner.append(t, 8);
    inner += RandomBytes(kSealIdBytes);
    inner += r.replyKey;
    // The place of the call key is always filled, since OpenRequest reads by fixed offsets. 32
    // zero bytes mean that there is none and come out there as an empty callKey.
    inner += r.callKey.size() == 32 ? r.callKey : QByteArray(32, '\0');
    inner += r.command;
    inner += r.payload;
    QByteArray sealed(inner.size() + static_cast<qsizetype>(crypto_box_SEALBYTES), '\0');
    crypto_box_seal(U(sealed), U(inner), static_cast<unsigned long long>(inner.size()),
                    U(serverKey));
    // This clear copy holds the payload, so it is wiped once sealed. The caller's own request is
    // left as it is.
    sodium_memzero(inner.data(), static_cast<size_t>(inner.size()));
    return sealed;
}

const char* OpenStatusText(OpenStatus s) {
    switch (s) {
        case OpenStatus::Ok:
            return "ok";
        case OpenStatus::Malformed:
            return "malformed";
        case OpenStatus::NotOpened:
            return "not sealed to this server's key";
        case OpenStatus::Stale:
            return "outside the time window";
        case OpenStatus::Replayed:
            return "replayed";
        case OpenStatus::GuardFull:
            return "too many logins within the window";
    }
    return "?";
}

void ReplayGuard::Expire(qint64 now) {
    // Expiry times are appended in growing order as long as the clock does not step back, so
    // looking at the front is enough.
    while (!order_.empty() && order_.front().first <= now) {
        seen_.remove(order_.front().second);
        order_.pop_front();
    }
}

// At now = 1000 a box stamped as late as 1090 is accepted, and it would stay within the window
// until 1180. Its id is kept with the expiry 1181, so Expire lets it go in the first second in
// which the time check refuses the box anyway.
OpenStatus ReplayGuard::Admit(QByteArrayView id, qint64 now) {
    Expire(now);
    const QByteArray key = id.toByteArray();
    if (seen_.contains(key)) return OpenStatus::Replayed;
    if (static_cast<int>(seen_.size()) >= capacity_) return OpenStatus::GuardFull;
    // Remembered for as long as a box with this id could still be in the time window.
    const qint64 until = now + 2LL * kSealWindowSeconds + 1;
    seen_.insert(key, until);
    order_.emplace_back(until, key);
    return OpenStatus::Ok;
}

OpenStatus OpenRequest(QByteArrayView serverPublic, QByteArrayView serverSecret,
                       QByteArrayView sealed, qint64 nowSeconds, ReplayGuard& guard,
                       SealedRequest* out) {
    if (!Init() || serverPublic.size() != 32 || serverSecret.size() != 32)
        return OpenStatus::NotOpened;
    // The box adds 48 bytes and the header takes 90, so 138 bytes with an empty payload is the
    // shortest input. With less, the fixed offsets used below would run past the end.
    if (sealed.size() < static_cast<qsizetype>(crypto_box_SEALBYTES) + kSealHeaderBytes)
        return OpenStatus::Malformed;
    QByteArray inner(sealed.size() - static_cast<qsizetype>(crypto_box_SEALBYTES), '\0');
    if (crypto_box_seal_open(U(inner), U(sealed), static_cast<unsigned long long>(sealed.size()),
                             U(serverPublic), U(serverSecret)) != 0)
        return OpenStatus::NotOpened;
    auto wipe = [&] { sodium_memzero(inner.data(), static_cast<size_t>(inner.size())); };
    if (inner[0] != '\x01') {
        wipe();
        return OpenStatus::Malformed;
    }
    const qint64 t = qFromLittleEndian<qint64>(inner.constData() + 1);
    // Checked before the guard is asked, so that a box out of time takes up no place among the
    // remembered ids.
    if (t < nowSeconds - kSealWindowSeconds || t > nowSeconds + kSealWindowSeconds) {
        wipe();
        return OpenStatus::Stale;
    }
    const OpenStatus admitted =
        guard.Admit(QByteArrayView(inner).sliced(9, kSealIdBytes), nowSeconds);
    if (admitted != OpenStatus::Ok) {
        wipe();
        return admitted;
    }
    SealedRequest r;
    // Offsets in the opened box: reply key 25, call key 57, command 89, payload from 90. These are
    // copies, taken before the wipe clears inner.
    r.replyKey = inner.mid(9 + kSealIdBytes, 32);
    const QByteArray call = inner.mid(9 + kSealIdBytes + 32, 32);
    if (call != QByteArray(32, '\0')) r.callKey = call;
    r.command = inner[kSealHeaderBytes - 1];
    r.payload = inner.mid(kSealHeaderBytes);
    wipe();
    if (out) *out = std::move(r);
    return OpenStatus::Ok;
}

QByteArray SealAnswer(QByteArrayView replyKey, QByteArrayView answer) {
    if (!Init() || replyKey.size() != 32) return {};
    QByteArray out(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + answer.size() +
                       crypto_aead_xchacha20poly1305_ietf_ABYTES,
                   '\0');
    // A fresh random nonce goes in front in the clear, because opening needs it. With the 16-byte
    // tag at the end the result is 40 bytes longer than the answer.
    randombytes_buf(out.data(), crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        U(out) + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &len, U(answer),
        static_cast<unsigned long long>(answer.size()),
        reinterpret_cast<const unsigned char*>(kAnswerAd), sizeof kAnswerAd - 1, nullptr, U(out),
        U(replyKey));
    return out;
}

std::optional<QByteArray> OpenAnswer(QByteArrayView replyKey, QByteArrayView sealed) {
    constexpr qsizetype kOver =
        crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES;
    if (!Init() || replyKey.size() != 32 || sealed.size() < kOver) return std::nullopt;
    QByteArray plain(sealed.size() - kOver, '\0');
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            U(plain), &len, nullptr, U(sealed) + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
            static_cast<unsigned long long>(sealed.size() -
                                            crypto_aead_xchacha20poly1305_ietf_NPUBBYTES),
            reinterpret_cast<const unsigned char*>(kAnswerAd), sizeof kAnswerAd - 1, U(sealed),
            U(replyKey)) != 0)
        return std::nullopt;
    plain.resize(static_cast<qsizetype>(len));
    return plain;
}

}  // namespace hvn::secure
