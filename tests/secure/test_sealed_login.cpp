// The sealed directory login and hvnd's identity file.
#include "secure/SealedLogin.h"
#include "secure/SecureWire.h"
#include "secure/ServerIdentity.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sodium.h>

#include <sys/stat.h>

namespace hvn::secure {
namespace {

// One server's side of the exchange: its key pair and the guard that remembers the boxes it
// accepted. The guard lives as long as the Server, so the order of Open calls within a test
// matters: a box accepted once is Replayed the next time.
struct Server {
    ServerKeyPair keys;
    ReplayGuard guard;
    Server() {
        // The directory and the key file in it are deleted when the constructor returns; only the
        // pair held in memory is used afterwards.
        QTemporaryDir dir;
        keys = *LoadOrCreateServerIdentity(dir.filePath(QStringLiteral("id.key")));
    }
    OpenStatus Open(const QByteArray& sealed, qint64 now, SealedRequest* out = nullptr) {
        return OpenRequest(keys.publicKey, keys.secretKey, sealed, now, guard, out);
    }
};

// Fresh random keys make each request differ even for an equal payload, so comparing them after
// opening shows that they came through the box.
SealedRequest Request(const QByteArray& payload) {
    SealedRequest r;
    r.command = 'r';
    r.payload = payload;
    r.replyKey = RandomBytes(32);
    r.callKey = RandomBytes(32);
    return r;
}

TEST(SealedLogin, TheServerOpensWhatWasSealedToItAndTheBoxHidesThePassword) {
    Server s;
    const QByteArray payload = "ann@example.org;Ann;s3cret-pass;1.1.2;ABCD;0;";
    const SealedRequest req = Request(payload);
    const QByteArray sealed = SealRequest(s.keys.publicKey, 1'700'000'000, req);
    ASSERT_FALSE(sealed.isEmpty());
    EXPECT_FALSE(sealed.contains("s3cret-pass"));
    EXPECT_FALSE(sealed.contains("ann@example.org"));
    SealedRequest got;
    // Opened ten seconds after the sealing time, which is still inside the window: the two times
    // need not be equal.
    ASSERT_EQ(s.Open(sealed, 1'700'000'010, &got), OpenStatus::Ok);
    EXPECT_EQ(got.command, 'r');
    EXPECT_EQ(got.payload, payload);
    EXPECT_EQ(got.replyKey, req.replyKey);
    EXPECT_EQ(got.callKey, req.callKey);
}

TEST(SealedLogin, ReplayedStaleForeignAndBrokenBoxesAreRefused) {
    Server s;
    Server other;
    const qint64 now = 1'700'000'000;
    const QByteArray good = SealRequest(s.keys.publicKey, now, Request("a;b;c;1.1.2;;0;"));
    // This acceptance enters the box into the guard; the Replayed results below depend on it.
    ASSERT_EQ(s.Open(good, now), OpenStatus::Ok);
    // The same datagram again, a moment later and a minute later.
    EXPECT_EQ(s.Open(good, now + 1), OpenStatus::Replayed);
    EXPECT_EQ(s.Open(good, now + 60), OpenStatus::Replayed);
    // After the window the time alone refuses it (the guard has forgotten it by then).
    EXPECT_EQ(s.Open(good, now + 3 * kSealWindowSeconds), OpenStatus::Stale);

    QByteArray flipped = SealRequest(s.keys.publicKey, now, Request("x"));
    // One bit is turned in the middle and the length is kept, so the box is not Malformed and
    // fails only when it is opened.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
    // None of these was accepted before, so Replayed cannot mask the expected status. Length
    // matters first: 0 and 40 bytes are Malformed, while 300 bytes of junk are long enough to be
    // tried and end as NotOpened. The two shifted times lie five seconds outside the window, one
    // on either side.
    struct Case {
        const char* what;
        QByteArray sealed;
        qint64 at;
        OpenStatus want;
    } cases[] = {
        {"sealed to another server", SealRequest(other.keys.publicKey, now, Request("x")), now,
         OpenStatus::NotOpened},
        {"one bit changed", flipped, now, OpenStatus::NotOpened},
        {"too old", SealRequest(s.keys.publicKey, now - kSealWindowSeconds - 5, Request("x")), now,
         OpenStatus::Stale},
        {"from the future",
         SealRequest(s.keys.publicKey, now + kSealWindowSeconds + 5, Request("x")), now,
         OpenStatus::Stale},
        {"empty", QByteArray(), now, OpenStatus::Malformed},
        {"truncated", good.left(40), now, OpenStatus::Malformed},
        {"junk", QByteArray(300, 'j'), now, OpenStatus::NotOpened},
    };
    for (const Case& c : cases) EXPECT_EQ(s.Open(c.sealed, c.at), c.want) << c.what;
}

TEST(SealedLogin, TheGuardIsBoundedAndForgetsAfterTheWindow) {
    ReplayGuard guard(3);
    const qint64 now = 1000;
    EXPECT_EQ(guard.Admit("a", now), OpenStatus::Ok);
    EXPECT_EQ(guard.Admit("b", now), OpenStatus::Ok);
    EXPECT_EQ(guard.Admit("c", now), OpenStatus::Ok);
    EXPECT_EQ(guard.Admit("d", now), OpenStatus::GuardFull);
    // A known entry is reported as Replayed even while the guard is full, so fullness does not
    // hide a replay.
    EXPECT_EQ(guard.Admit("a", now + 5), OpenStatus::Replayed);
    // A box stamped one window ahead stays acceptable for two windows, so its entry has to last
    // that long. Two seconds later a, b and c are gone and d fits, which leaves a size of 1.
    EXPECT_EQ(guard.Admit("d", now + 2 * kSealWindowSeconds + 2), OpenStatus::Ok);
    EXPECT_EQ(guard.size(), 1);
}

TEST(SealedLogin, AnswersOpenOnlyWithTheirReplyKey) {
    const QByteArray key = RandomBytes(32);
    const QByteArray sealed = SealAnswer(key, "r1;1.1.2;45000;");
    ASSERT_EQ(OpenAnswer(key, sealed), QByteArray("r1;1.1.2;45000;"));
    EXPECT_FALSE(OpenAnswer(RandomBytes(32), sealed));
    QByteArray changed = sealed;
    // Writing detaches this copy, so the original stays intact for the checks that follow.
    changed[30] = static_cast<char>(changed[30] ^ 4);
    EXPECT_FALSE(OpenAnswer(key, changed));
    EXPECT_FALSE(OpenAnswer(key, sealed.left(10)));
    EXPECT_FALSE(OpenAnswer(key.left(16), sealed));
}

TEST(SealedLogin, KeyAnswerAndKeyText) {
    const QByteArray key = RandomBytes(32);
    const QByteArray payload = BuildKeyAnswerPayload(key, 1'700'000'123);
    auto a = ParseKeyAnswerPayload(payload);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->key, key);
    EXPECT_EQ(a->serverTime, 1'700'000'123);
    // At six bits a character, 32 bytes need 43 characters without padding; hence 42 is one too
    // few below, and an added A one too many.
    EXPECT_EQ(KeyText(key).size(), kKeyTextChars);
    EXPECT_EQ(KeyFromText(KeyText(key)), key);
    // Each entry breaks the payload in its own way: nothing at all, missing fields, a short key,
    // another leading number, a negative time, a padded key. The literals after "1;abc;5" have no
    // comma between them and join into one entry starting with "2;".
    for (const char* bad : {"", "1;", "1;abc;5",
                            "2;"
                            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA;5",
                            "1;AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA;-1",
                            "1;AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=;5"})
        EXPECT_FALSE(ParseKeyAnswerPayload(bad)) << bad;
    // Wrong lengths and alphabets.
    EXPECT_FALSE(KeyFromText(KeyText(key).left(42)));
    EXPECT_FALSE(KeyFromText(KeyText(key) + "A"));
    EXPECT_FALSE(KeyFromText("+++++++++++++++++++++++++++++++++++++++++++"));
    EXPECT_EQ(BuildKeyRequest().size(), kKeyRequestBytes);
}

TEST(ServerIdentityFile, MadeOnceWithMode0600AndRefusedWhenOthersMayReadIt) {
    QTemporaryDir dir;
    // The folder "sub" does not exist yet, so creating the identity has to create it too.
    const QString path = dir.filePath(QStringLiteral("sub/hvnd.key"));
    QString why;
    auto first = LoadOrCreateServerIdentity(path, &why);
    ASSERT_TRUE(first) << why.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The second call must read the existing file; a newly made pair would differ in both keys.
    auto again = LoadOrCreateServerIdentity(path, &why);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->publicKey, first->publicKey);
    EXPECT_EQ(again->secretKey, first->secretKey);
    // The public key is the secret key's.
    unsigned char pk[32];
    // Derives the X25519 public key from the secret one again, which shows that the two halves
    // belong together.
    crypto_scalarmult_base(pk, reinterpret_cast<const unsigned char*>(first->secretKey.data()));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(pk), 32), first->publicKey);

    ::chmod(QFile::encodeName(path).constData(), 0644);
    // A file with the wrong mode is an error, not a reason to make a new identity.
    EXPECT_FALSE(LoadOrCreateServerIdentity(path, &why));
    EXPECT_TRUE(why.contains(QStringLiteral("0600"))) << why.toStdString();

    const QString shortFile = dir.filePath(QStringLiteral("short.key"));
    {
        QFile f(shortFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("HVNDKEY1abc");
        // With owner-only access the refusal below comes from the contents, not from the mode. The
        // block closes the file, and so flushes it, before it is loaded.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    EXPECT_FALSE(LoadServerIdentity(shortFile, &why));
    // Unlike LoadOrCreateServerIdentity, this call treats a missing file as a failure.
    EXPECT_FALSE(LoadServerIdentity(dir.filePath(QStringLiteral("missing.key")), &why));
}

}  // namespace
}  // namespace hvn::secure
