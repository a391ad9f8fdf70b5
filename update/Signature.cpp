/*
 * Makes and checks Ed25519 detached signatures with libsodium, on byte arrays in memory and on an
 * installer file with its signature file. The public functions that call libsodium's signing
 * routines first make sure the library is initialised and the buffer sizes fit. VerifyInstaller
 * loads both files and hands them to VerifyData, turning each failure into a reason text.
 */
#include "update/Signature.h"

#include "update/CDownload.h"

#include <QFile>

#include <sodium.h>

namespace hvn {
namespace {

// sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so calling
// this before each operation is harmless.
bool Ready() {
    return sodium_init() >= 0;
}

// Always returns false, so a check can store its reason and leave in one statement; a null `why`
// drops the text.
bool Fail(QString* why, const QString& text) {
    if (why) *why = text;
    return false;
}

}  // namespace

bool MakeKeyPair(QByteArray* publicKey, QByteArray* secretKey) {
    if (!Ready()) return false;
    publicKey->resize(crypto_sign_PUBLICKEYBYTES);
    secretKey->resize(crypto_sign_SECRETKEYBYTES);
    return crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey->data()),
                               reinterpret_cast<unsigned char*>(secretKey->data())) == 0;
}

QByteArray SignData(const QByteArray& data, const QByteArray& secretKey) {
    if (!Ready() || secretKey.size() != crypto_sign_SECRETKEYBYTES) return {};
    QByteArray sig(crypto_sign_BYTES, '\0');
    if (crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(data.constData()),
                             static_cast<unsigned long long>(data.size()),
                             reinterpret_cast<const unsigned char*>(secretKey.constData())) != 0)
        return {};
    return sig;
}

bool VerifyData(const QByteArray& data, const QByteArray& signature, const QByteArray& publicKey) {
    // libsodium takes bare pointers and reads a fixed 64 and 32 bytes from them, so a shorter
    // array must be turned away before the call.
    if (!Ready() || signature.size() != crypto_sign_BYTES ||
        publicKey.size() != crypto_sign_PUBLICKEYBYTES)
        return false;
    return crypto_sign_verify_detached(
               reinterpret_cast<const unsigned char*>(signature.constData()),
               reinterpret_cast<const unsigned char*>(data.constData()),
               static_cast<unsigned long long>(data.size()),
               reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}

bool VerifyInstaller(const QString& installer, const QString& signatureFile,
                     const QByteArray& publicKey, QString* why) {
    if (publicKey.size() != kPublisherKeyBytes)
        return Fail(why, QStringLiteral("the publisher key is not set"));
    QFile sig(signatureFile);
    if (!sig.open(QIODevice::ReadOnly)) return Fail(why, QStringLiteral("no signature"));
    // Asking for 65 bytes exposes an overlong file without reading it all: a 200-byte file yields
    // 65 and is refused, and the reason then says 65.
    const QByteArray signature = sig.read(kSignatureBytes + 1);
    if (signature.size() != kSignatureBytes)
        return Fail(why, QStringLiteral("the signature is %1 bytes long").arg(signature.size()));
    QFile file(installer);
    if (!file.open(QIODevice::ReadOnly)) return Fail(why, QStringLiteral("no installer"));
    // The size is tested before readAll, which holds the whole installer in memory for the
    // one-shot check. A file of exactly 256 MiB still passes.
    if (file.size() > CDownload::kMaxFileSize)
        return Fail(why, QStringLiteral("the installer is too large"));
    const QByteArray data = file.readAll();
    if (!VerifyData(data, signature, publicKey))
        return Fail(why, QStringLiteral("the signature does not match"));
    return true;
}

}  // namespace hvn
