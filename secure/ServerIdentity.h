#pragma once
// hvnd's long-term identity: an X25519 key pair kept in one file (`hvnd --identity FILE`). The
// telephones pin its public key and seal their logins to it (secure/SealedLogin.h).
//
// File: "HVNDKEY1" followed by the 32-byte secret key, 40 bytes, mode 0600, owned by the user
// that runs hvnd. It is made at the first start (never over an existing file). A file of another
// size or header, not a regular file, owned by someone else, or readable or writable by group
// or others is refused: hvnd then does not start, rather than run with a key others may hold.
#include <QByteArray>
#include <QString>

#include <optional>

namespace hvn::secure {

struct ServerKeyPair {
    QByteArray publicKey;  // 32 bytes
    QByteArray secretKey;  // 32 bytes
};

inline constexpr char kServerKeyMagic[] = "HVNDKEY1";
inline constexpr int kServerKeyFileBytes = 8 + 32;

// Reads the key file; nullopt with *why when it is missing or refused.
std::optional<ServerKeyPair> LoadServerIdentity(const QString& path, QString* why = nullptr);
// Reads the key file, or makes it when it does not exist (0600, its folder made 0700).
std::optional<ServerKeyPair> LoadOrCreateServerIdentity(const QString& path,
                                                        QString* why = nullptr);

}  // namespace hvn::secure
