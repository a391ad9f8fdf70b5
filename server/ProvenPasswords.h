#pragma once
// Passwords that were proven recently, so that a telephone registering again with the password
// it proved a moment ago (its keep-alives went unanswered, its node restarted or died) costs a
// keyed BLAKE2b instead of a full Argon2id check.
//
// What is kept per account is a 32-byte tag: BLAKE2b keyed with a random secret of this
// process, over the e-mail, the stored Argon2id string and the password. It is safe because:
// - it is written only after a full Argon2id check succeeded (or the account was created with
//   that password), and matches only that e-mail with that very password and stored hash: a
//   changed password (a new stored string) no longer matches, a wrong one never does (2^-256);
// - without the secret a tag says nothing about the password and cannot be tested against
//   guesses. The secret is random and stays in this process's memory, unless the nodes of a
//   shared database are given one key file (--login-cache-key): then the tags are also kept in
//   the database, where any node can check them, and the key is never in the database, so that
//   a stolen database still needs an Argon2id per guess (its password hashes) - the tags are
//   useless without the file. Whoever can read a node's memory or key file reads the passwords
//   of the requests in that memory too;
// - it lapses after `lifetimeMs`, and the table holds at most `maxEntries` (oldest out first).
// Comparisons take constant time.
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QtGlobal>

#include <array>
#include <deque>

namespace hvn::server {

class ProvenPasswords {
  public:
    // `key`: the secret (its BLAKE2b is used); empty for a random one.
    explicit ProvenPasswords(qint64 lifetimeMs = 24LL * 3600 * 1000, int maxEntries = 1 << 20,
                             const QByteArray& key = {});

    // `password` was proven for `email`, whose stored hash is `hash`.
    void Remember(const QString& email, const QByteArray& hash, const QByteArray& password,
                  qint64 now);
    // True when `password` was proven for `email` with stored hash `hash` within the lifetime.
    bool Matches(const QString& email, const QByteArray& hash, const QByteArray& password,
                 qint64 now) const;
    void Forget(const QString& email);
    // The tag of a proven password, as kept in a shared store.
    QByteArray Tag(const QString& email, const QByteArray& hash, const QByteArray& password) const;
    // True when `tag`, proven at `provenMs`, is that of `password` and still within the lifetime.
    bool MatchesTag(const QString& email, const QByteArray& hash, const QByteArray& password,
                    const QByteArray& tag, qint64 provenMs, qint64 now) const;
    int Size() const { return static_cast<int>(tags_.size()); }

  private:
    using Digest = std::array<unsigned char, 32>;
    struct Entry {
        Digest tag;
        qint64 provenMs;
    };
    Digest TagOf(const QString& email, const QByteArray& hash, const QByteArray& password) const;

    qint64 lifetimeMs_;
    int maxEntries_;
    std::array<unsigned char, 32> key_;
    QHash<QString, Entry> tags_;
    std::deque<std::pair<qint64, QString>> order_;  // (proven at, e-mail), oldest first
};

}  // namespace hvn::server
