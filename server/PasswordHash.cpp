/*
 * Hashes passwords with libsodium and verifies them against a stored hash string. Both functions
 * go through Ready, which initialises the library once, and report failure by an empty hash or
 * false.
 */
#include "server/PasswordHash.h"

#include <sodium.h>

namespace hvn::server {

namespace {
bool Ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}
}  // namespace

HashCost HashCost::Interactive() {
    return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

HashCost HashCost::Minimum() {
    return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

// An empty result means failure, for instance too little memory for cost.memLimit, and must not be
// stored as a hash.
QByteArray HashPassword(const QByteArray& password, HashCost cost) {
    if (!Ready()) return {};
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.constData(),
                          static_cast<unsigned long long>(password.size()), cost.opsLimit,
                          cost.memLimit) != 0)
        return {};
    return QByteArray(out);
}

bool VerifyPassword(const QByteArray& password, const QByteArray& hash) {
    // A valid string leaves room for its final zero within crypto_pwhash_STRBYTES.
    if (!Ready() || hash.isEmpty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
    // crypto_pwhash_str_verify wants a zero-terminated string.
    const QByteArray z(hash.constData(), hash.size());
    return crypto_pwhash_str_verify(z.constData(), password.constData(),
                                    static_cast<unsigned long long>(password.size())) == 0;
}

}  // namespace hvn::server
