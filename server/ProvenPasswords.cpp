/*
 * Remembers successful password checks as keyed BLAKE2b tags, so that a repeat is verified by
 * computing one digest. Remember stores a tag with its time and Matches checks against that table,
 * while Tag and MatchesTag do the same for a tag the caller keeps. They share TagOf and one key,
 * so a tag is recognised only by objects built from the same key. A queue of proof times bounds
 * the table and may hold places whose entry has changed or gone.
 */
#include "server/ProvenPasswords.h"

#include <sodium.h>

namespace hvn::server {

ProvenPasswords::ProvenPasswords(qint64 lifetimeMs, int maxEntries, const QByteArray& key)
    : lifetimeMs_(lifetimeMs), maxEntries_(maxEntries) {
    if (sodium_init() < 0) qFatal("libsodium cannot start");
    // A given key of any length is hashed down to the 32 bytes of key_. With a random key, tags
    // cannot be checked by another object.
    if (key.isEmpty())
        randombytes_buf(key_.data(), key_.size());
    else
        crypto_generichash(key_.data(), key_.size(),
                           reinterpret_cast<const unsigned char*>(key.constData()),
                           static_cast<unsigned long long>(key.size()), nullptr, 0);
}

QByteArray ProvenPasswords::Tag(const QString& email, const QByteArray& hash,
                                const QByteArray& password) const {
    const Digest t = TagOf(email, hash, password);
    return QByteArray(reinterpret_cast<const char*>(t.data()), static_cast<qsizetype>(t.size()));
}

bool ProvenPasswords::MatchesTag(const QString& email, const QByteArray& hash,
                                 const QByteArray& password, const QByteArray& tag, qint64 provenMs,
                                 qint64 now) const {
    // The length is checked first because the comparison reads 32 bytes of the tag. A proof time
    // may lie up to 60000 ms ahead: at now 1000000, 1060000 passes and 1060001 is refused.
    if (tag.size() != 32 || now - provenMs > lifetimeMs_ || provenMs > now + 60000) return false;
    const Digest t = TagOf(email, hash, password);
    return sodium_memcmp(t.data(), tag.constData(), t.size()) == 0;
}

ProvenPasswords::Digest ProvenPasswords::TagOf(const QString& email, const QByteArray& hash,
                                               const QByteArray& password) const {
    crypto_generichash_state st;
    crypto_generichash_init(&st, key_.data(), key_.size(), 32);
    // Each part with its length first, so that no two triples give the same input.
    auto part = [&st](const QByteArray& b) {
        const quint32 n = static_cast<quint32>(b.size());
        crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(&n), sizeof n);
        crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(b.constData()),
                                  static_cast<unsigned long long>(b.size()));
    };
    part(email.toUtf8());
    part(hash);
    part(password);
    Digest t;
    crypto_generichash_final(&st, t.data(), t.size());
    return t;
}

void ProvenPasswords::Remember(const QString& email, const QByteArray& hash,
                               const QByteArray& password, qint64 now) {
    if (maxEntries_ <= 0) return;
    while (!order_.empty() && (static_cast<int>(tags_.size()) >= maxEntries_ ||
                               now - order_.front().first > lifetimeMs_)) {
        const auto& [at, who] = order_.front();
        auto it = tags_.find(who);
        // The times must agree: for an e-mail proven at 100 and again at 500, the place of 100
        // goes but the entry stays. The pop comes last because `at` and `who` refer into the front
        // element.
        if (it != tags_.end() && it->provenMs == at) tags_.erase(it);
        order_.pop_front();
    }
    tags_.insert(email, Entry{TagOf(email, hash, password), now});
    order_.emplace_back(now, email);
    // Entries proven again leave stale places in the order; they are skipped when reached.
    if (order_.size() > static_cast<size_t>(maxEntries_) * 2 + 16) {
        std::deque<std::pair<qint64, QString>> kept;
        for (auto& o : order_) {
            auto it = tags_.constFind(o.second);
            if (it != tags_.cend() && it->provenMs == o.first) kept.push_back(std::move(o));
        }
        order_.swap(kept);
    }
}

bool ProvenPasswords::Matches(const QString& email, const QByteArray& hash,
                              const QByteArray& password, qint64 now) const {
    const auto it = tags_.constFind(email);
    if (it == tags_.cend() || now - it->provenMs > lifetimeMs_) return false;
    const Digest t = TagOf(email, hash, password);
    return sodium_memcmp(t.data(), it->tag.data(), t.size()) == 0;
}

void ProvenPasswords::Forget(const QString& email) {
    // The place in order_ stays until Remember reaches or compacts it.
    tags_.remove(email);
}

}  // namespace hvn::server
