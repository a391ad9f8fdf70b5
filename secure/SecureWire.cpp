/*
 * Starts libsodium once and turns keys into text and back, with random bytes and a
 * timing-independent comparison beside them. KeyFromText accepts just what KeyText produces, so
 * one key has one text.
 */
#include "secure/SecureWire.h"

#include <sodium.h>

namespace hvn::secure {

bool Init() {
    // A static local is initialised once even when several threads arrive together; later calls
    // return the remembered result.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

QByteArray KeyText(QByteArrayView key) {
    return key.toByteArray().toBase64(QByteArray::Base64UrlEncoding |
                                      QByteArray::OmitTrailingEquals);
}

std::optional<QByteArray> KeyFromText(QByteArrayView text) {
    if (text.size() != kKeyTextChars) return std::nullopt;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return std::nullopt;
    }
    auto r = QByteArray::fromBase64Encoding(
        text.toByteArray(),
        QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!r || r.decoded.size() != kKeyBytes) return std::nullopt;
    // Only the canonical text of a key is accepted (the last character carries spare bits).
    if (KeyText(r.decoded) != text) return std::nullopt;
    return r.decoded;
}

QByteArray RandomBytes(int n) {
    QByteArray b(n, '\0');
    Init();
    randombytes_buf(b.data(), static_cast<size_t>(n));
    return b;
}

bool SameBytes(QByteArrayView a, QByteArrayView b) {
    if (a.size() != b.size()) return false;
    // Equal lengths are known here, so two empty views are equal and libsodium is not handed their
    // pointers, which may be null.
    if (a.isEmpty()) return true;
    return sodium_memcmp(a.data(), b.data(), static_cast<size_t>(a.size())) == 0;
}

}  // namespace hvn::secure
