#pragma once
// Small helpers shared by the login and the call encryption: libsodium's start-up, and keys
// written as text (URL-safe base64 without padding: 43 characters for 32 bytes), which is how a
// key appears in a setting ("host#key"), in hvnd's answers and on the screen.
#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace hvn::secure {

inline constexpr int kKeyBytes = 32;
inline constexpr int kKeyTextChars = 43;

// sodium_init once; false when libsodium cannot start (then nothing here may be used).
bool Init();

QByteArray KeyText(QByteArrayView key);
// Exactly kKeyTextChars characters of the URL-safe alphabet that decode to 32 bytes.
std::optional<QByteArray> KeyFromText(QByteArrayView text);

// Random bytes from libsodium.
QByteArray RandomBytes(int n);

// Constant-time comparison of two byte strings of the same length (false when the lengths
// differ).
bool SameBytes(QByteArrayView a, QByteArrayView b);

}  // namespace hvn::secure
