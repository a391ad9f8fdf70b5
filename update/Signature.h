#pragma once
// The publisher signature of an installer: an Ed25519 detached signature (64 bytes) over the
// whole installer file, made with the publisher's secret key (`hvnsign sign`) and checked with the
// publisher key (setting PublisherKey, default the key of the build) before the installer runs.
#include <QByteArray>
#include <QString>

namespace hvn {

inline constexpr int kPublisherKeyBytes = 32;
inline constexpr int kSignatureBytes = 64;
inline constexpr int kSecretKeyBytes = 64;

// A new key pair; false when the crypto library cannot start.
bool MakeKeyPair(QByteArray* publicKey, QByteArray* secretKey);
// The detached signature of `data`; empty for a secret key of the wrong size.
QByteArray SignData(const QByteArray& data, const QByteArray& secretKey);
// True only when `signature` is a valid signature of `data` by `publicKey`.
bool VerifyData(const QByteArray& data, const QByteArray& signature, const QByteArray& publicKey);
// Checks the file `installer` against the signature file `signatureFile` (exactly 64 bytes).
// False, with the reason in *why, for a missing, short or long signature file, an unreadable or
// too large installer, a key of the wrong size or a signature that does not match.
bool VerifyInstaller(const QString& installer, const QString& signatureFile,
                     const QByteArray& publicKey, QString* why = nullptr);

}  // namespace hvn
