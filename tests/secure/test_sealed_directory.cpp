// hvnd's side of the sealed login: the key request, sealed registrations, changes and goodbyes,
// replays, and the refusal of the old login, driven datagram by datagram against a real SQLite
// file with the clock in the test's hand.
#include "secure/SealedLogin.h"
#include "secure/SecureWire.h"
#include "server/DirectoryService.h"
#include "server/SqliteDirectoryStore.h"
#include "tests/server/ServerTestSupport.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace hvn::server::test {
namespace {

const Endpoint kAnn{0x7F000002, 40000};
const Endpoint kBob{0x7F000003, 40001};

class SealedDirectory : public ::testing::Test {
  protected:
    void Start(bool refuseOld, int hashThreads = 0) {
        ASSERT_TRUE(dir.isValid());
        QString error;
        ASSERT_TRUE(store.Open(dir.filePath(QStringLiteral("hvnd.db")), &error));
        identity = secure::LoadOrCreateServerIdentity(dir.filePath(QStringLiteral("id.key")));
        ASSERT_TRUE(identity);
        DirectoryConfig config;
        config.keepAliveMs = 10000;
        config.hashThreads = hashThreads;
        config.hashCost = HashCost::Minimum();
        config.clock = [this] { return now; };
        config.identity = identity;
        config.refuseOldLogin = refuseOld;
        service = std::make_unique<DirectoryService>(
            store, sink, config, [this](int, const QString& line) { log << line; });
        service->Start();
    }
    // A sealed request as the telephone sends it (scrambled datagram).
    QByteArray Sealed(char command, const QByteArray& payload, QByteArray* replyKey,
                      const QByteArray& callKey = {}, qint64 skewSeconds = 0,
                      const QByteArray& serverKey = {}) {
        secure::SealedRequest r;
        r.command = command;
        r.payload = payload;
        r.replyKey = secure::RandomBytes(32);
        r.callKey = callKey;
        *replyKey = r.replyKey;
        return Wire(secure::kSealedCommand,
                    secure::SealRequest(serverKey.isEmpty() ? identity->publicKey : serverKey,
                                        now / 1000 + skewSeconds, r));
    }
    // The single answer, opened with the reply key.
    QByteArray OpenedAnswer(const QByteArray& replyKey) {
        auto s = sink.Take();
        EXPECT_EQ(s.size(), 1u);
        if (s.empty()) return {};
        EXPECT_EQ(s[0].command, secure::kSealedCommand);
        auto opened = secure::OpenAnswer(replyKey, s[0].payload);
        EXPECT_TRUE(opened);
        return opened.value_or(QByteArray());
    }
    static QByteArray Registration(const QByteArray& email, const QByteArray& password) {
        return email + ";Ann;" + password + ";1.1.2;" + QByteArray(40, 'c') + ";0;";
    }

    QTemporaryDir dir;
    SqliteDirectoryStore store;
    RecordingSink sink;
    std::optional<secure::ServerKeyPair> identity;
    std::unique_ptr<DirectoryService> service;
    qint64 now = 1'700'000'000'000;
    QStringList log;
};

TEST_F(SealedDirectory, KeyRequestIsAnsweredOnlyWhenPaddedAndNeverLargerThanTheRequest) {
    Start(false);
    service->OnDatagram(kAnn, Wire('k', QByteArray(10, '\0')));
    EXPECT_TRUE(sink.Take().empty());
    QByteArray request = secure::BuildKeyRequest();
    dirwire::Scramble(request, dirwire::kDefaultDirKey);
    service->OnDatagram(kAnn, request);
    auto s = sink.Take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].command, 'k');
    EXPECT_LE(s[0].payload.size() + 1, request.size());
    auto answer = secure::ParseKeyAnswerPayload(s[0].payload);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->key, identity->publicKey);
    EXPECT_EQ(answer->serverTime, now / 1000);
}

TEST_F(SealedDirectory, SealedRegistrationGoesOnlineWithItsCallKeyAndAReplayIsRefused) {
    Start(false);
    const QByteArray callKey = secure::RandomBytes(32);
    QByteArray replyKey;
    const QByteArray datagram =
        Sealed('r', Registration("ann@example.org", "pass-one"), &replyKey, callKey);
    service->OnDatagram(kAnn, datagram);
    const QByteArray answer = OpenedAnswer(replyKey);
    EXPECT_TRUE(answer.startsWith("r0;")) << answer.toStdString();
    EXPECT_TRUE(service->IsOnline(QStringLiteral("ann@example.org")));
    // The look-up gives the call key as field 7; old telephones read six fields.
    service->OnDatagram(kBob, Wire('t', "ann@example.org"));
    auto found = sink.Take();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].command, 'g');
    EXPECT_EQ(found[0].field(6), "0");
    EXPECT_EQ(found[0].field(7), secure::KeyText(callKey));

    // The very datagram again, from the same source and from another one.
    service->OnDatagram(kAnn, datagram);
    service->OnDatagram(kBob, datagram);
    EXPECT_TRUE(sink.Take().empty());
    EXPECT_EQ(log.filter(QStringLiteral("replayed")).size(), 2) << log.join('\n').toStdString();
    EXPECT_EQ(service->SourceOf(QStringLiteral("ann@example.org")), kAnn);
    // The password never reaches the log.
    EXPECT_TRUE(log.filter(QStringLiteral("pass-one")).isEmpty());
}

TEST_F(SealedDirectory, WrongPasswordStaleBoxesAndBoxesForAnotherKey) {
    Start(false);
    QByteArray key;
    service->OnDatagram(kAnn, Sealed('r', Registration("ann@example.org", "right"), &key));
    EXPECT_TRUE(OpenedAnswer(key).startsWith("r0;"));
    service->OnDatagram(kAnn, Sealed('r', Registration("ann@example.org", "wrong"), &key));
    EXPECT_TRUE(OpenedAnswer(key).startsWith("r4;"));
    const auto other = secure::LoadOrCreateServerIdentity(dir.filePath(QStringLiteral("o.key")));
    service->OnDatagram(
        kAnn, Sealed('r', Registration("ann@example.org", "right"), &key, {}, 0, other->publicKey));
    service->OnDatagram(kAnn, Sealed('r', Registration("ann@example.org", "right"), &key, {},
                                     -secure::kSealWindowSeconds - 10));
    service->OnDatagram(kAnn, Sealed('t', "ann@example.org", &key));
    EXPECT_TRUE(sink.Take().empty());
}

TEST_F(SealedDirectory, SealedChangeAndGoodbye) {
    Start(false);
    QByteArray key;
    service->OnDatagram(kAnn, Sealed('r', Registration("ann@example.org", "old-pw"), &key));
    ASSERT_TRUE(OpenedAnswer(key).startsWith("r0;"));
    service->OnDatagram(
        kAnn, Sealed('w', "ann@example.org;Ann;old-pw;ann@example.org;Ann;new-pw;0;", &key));
    EXPECT_EQ(OpenedAnswer(key), QByteArray("w2"));
    service->OnDatagram(kAnn, Sealed('x', "ann@example.org;new-pw", &key));
    EXPECT_FALSE(service->IsOnline(QStringLiteral("ann@example.org")));
}

TEST_F(SealedDirectory, RefuseOldLoginTurnsThePasswordInTheClearAway) {
    Start(true);
    service->OnDatagram(kBob, Wire('r', Registration("bob@example.org", "pw")));
    auto s = sink.Take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].command, 'r');
    EXPECT_EQ(s[0].field(1), "4");
    EXPECT_FALSE(service->IsOnline(QStringLiteral("bob@example.org")));
    QByteArray key;
    service->OnDatagram(kBob, Sealed('r', Registration("bob@example.org", "pw"), &key));
    EXPECT_TRUE(OpenedAnswer(key).startsWith("r0;"));
    // A goodbye in the clear (anyone who heard the password could send it) changes nothing.
    service->OnDatagram(kBob, Wire('x', "bob@example.org;pw"));
    EXPECT_TRUE(service->IsOnline(QStringLiteral("bob@example.org")));
    service->OnDatagram(kBob, Wire('w', "bob@example.org;Bob;pw;bob@example.org;Bob;x;0;"));
    s = sink.Take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].payload, "4");
}

TEST_F(SealedDirectory, OldTelephonesKeepTheOldLoginWhenNotRefused) {
    Start(false);
    service->OnDatagram(kBob, Wire('r', Registration("bob@example.org", "pw")));
    auto s = sink.Take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].command, 'r');
    EXPECT_EQ(s[0].field(1), "0");
    service->OnDatagram(kAnn, Wire('t', "bob@example.org"));
    s = sink.Take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].fields().size(), 6);  // no call key for a telephone of the old login
}

// While a sealed registration's password is checked, a forged plain one from the same source
// (anyone can put that source on a datagram) gets its own answer in the clear, which the
// telephone ignores; the sealed answer still goes to the sealed request.
TEST_F(SealedDirectory, AForgedPlainRequestDuringASealedOneIsNotAnsweredWithItsKey) {
    int argc = 1;
    char name[] = "secure_directory_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    Start(false, 1);
    QByteArray key;
    service->OnDatagram(kAnn, Sealed('r', Registration("ann@example.org", "right"), &key));
    service->WaitForHashes();
    ASSERT_TRUE(OpenedAnswer(key).startsWith("r0;"));
    // The forged one first: its check ends first, while the sealed one still waits.
    service->OnDatagram(kAnn, Wire('r', Registration("ann@example.org", "forged")));
    service->OnDatagram(kAnn, Sealed('r', Registration("ann@example.org", "right"), &key));
    service->WaitForHashes();
    auto s = sink.Take();
    ASSERT_EQ(s.size(), 2u);
    int sealedOk = 0, clear = 0;
    for (const Datagram& d : s) {
        if (d.command == secure::kSealedCommand) {
            auto opened = secure::OpenAnswer(key, d.payload);
            ASSERT_TRUE(opened);
            EXPECT_TRUE(opened->startsWith("r1;")) << opened->toStdString();
            ++sealedOk;
        } else {
            EXPECT_EQ(d.command, 'r');
            ++clear;
        }
    }
    EXPECT_EQ(sealedOk, 1);
    EXPECT_EQ(clear, 1);
}

}  // namespace
}  // namespace hvn::server::test
