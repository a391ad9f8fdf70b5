/*
 * Checks bytes strictly as UTF-8 and decodes them only if they pass. The check comes first because
 * QString::fromUtf8 does not fail on bad input but puts replacement characters in its place. On
 * failure the caller's string is left untouched; empty input is valid.
 */
#include "server/Utf8.h"

namespace hvn::server {

bool IsUtf8(const QByteArray& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len;
        char32_t cp;
        // C0 and C1 are left out because they could only encode values below 80 in two bytes.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;  // a continuation byte first, an overlong lead, or above U+10FFFF
        }
        if (i + len > n) return false;  // cut at the end
        for (int k = 1; k < len; ++k) {
            const unsigned char cc = p[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC goes 2, 82, 20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past the Unicode range.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

bool DecodeUtf8(const QByteArray& bytes, QString* out) {
    if (!IsUtf8(bytes)) return false;
    *out = QString::fromUtf8(bytes);
    return true;
}

}  // namespace hvn::server
