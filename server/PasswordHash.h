#pragma once
// Passwords of hvnd's accounts: kept only as libsodium's crypto_pwhash_str (Argon2id, salted,
// parameters inside the string). The cost is a setting of the service; the default is
// libsodium's interactive limits (2 passes over 64 MiB, about 90 ms on one core of a 2020s PC),
// which bounds how many registrations a core can check per second.
#include <QByteArray>

#include <cstddef>

namespace hvn::server {

struct HashCost {
    unsigned long long opsLimit;
    std::size_t memLimit;

    static HashCost Interactive();
    // The least libsodium accepts: for tests and fuzzing only, never for a service.
    static HashCost Minimum();
};

// The hash string of `password`; empty when libsodium fails (out of memory).
QByteArray HashPassword(const QByteArray& password, HashCost cost);
// True when `password` matches `hash` (a crypto_pwhash_str string); false for anything else.
bool VerifyPassword(const QByteArray& password, const QByteArray& hash);

}  // namespace hvn::server
