#pragma once
// Per-user data protection: seals data (the directory password) so that it is never readable at
// rest and only this user can open it again.
//
// The key is 32 random bytes in the file Paths::ProtectionKeyFile() ($HVN_KEY_FILE, else
// ~/.config/halvern/protect.key), created by the first Protect with mode 0600 inside a folder of
// mode 0700. A key file that is not a regular file of exactly 32 bytes owned by this user with no
// permissions for group or others, or that lies in a folder others may write to, is refused:
// Protect and Unprotect then fail. There is no fall-back key.
//
// Sealed block: "HVNP" | version 1 | 24-byte nonce | XChaCha20-Poly1305 ciphertext and tag. The
// first five bytes are authenticated with the data. A block that was changed, cut short, sealed
// with another key or in another format gives nullopt, never other bytes.
#include <QByteArray>
#include <QString>

#include <optional>

namespace hvn {

// Seals plain (which may be empty). nullopt when the key cannot be read or created; *why then
// says what went wrong.
std::optional<QByteArray> Protect(const QByteArray& plain, QString* why = nullptr);
// Opens a block made by Protect with this user's key. Never creates a key.
std::optional<QByteArray> Unprotect(const QByteArray& sealed, QString* why = nullptr);

// Size of a sealed block for plain of n bytes: header, nonce and tag.
constexpr int kProtectOverhead = 4 + 1 + 24 + 16;
// Largest block Unprotect accepts (a setting is far smaller; bounds untrusted input).
constexpr int kMaxSealedBytes = 1 << 20;

}  // namespace hvn
