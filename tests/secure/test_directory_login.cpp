// The telephone's directory client with the sealed login against a real hvnd process on
// loopback: trust on first use, a key given with the server's name, a changed key refused
// without the password ever leaving, the sealed goodbye, and --refuse-old-login.
#include "directory/CDirServer.h"
#include "platform/WindowMessages.h"
#include "secure/SecureWire.h"
#include "secure/ServerIdentity.h"
#include "tests/directory/DirOwner.h"
#include "tests/directory/DirTestSupport.h"
#include "tests/support/HvndProcess.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace hvn {
namespace {

using Owner = test::DirOwner;
using test::Loop;
using test::Pump;

class DirectoryLoginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::DirApp();
        port = std::make_unique<MessagePort>(owner);
        timers = std::make_unique<ManualTimers>(owner);
    }
    void StartHvnd(const QStringList& extra = {}) {
        udp = test::FreeHvndPort(Loop(1));
        ASSERT_NE(udp, 0);
        ASSERT_TRUE(hvnd.Start(Loop(1), udp,
                               QStringList{"--home", home.path(), "--log-level", "2"} + extra))
            << hvnd.Log().toStdString();
        auto id = secure::LoadServerIdentity(home.filePath("hvnd.key"));
        ASSERT_TRUE(id);
        serverKey = id->publicKey;
    }
    // A client with the sealed login pinned to `pinned` (empty: trust on first use).
    void Make(const QByteArray& pinned, bool sealed = true) {
        CDirServer::Deps d;
        d.timers = timers.get();
        d.prompter = &prompter;
        d.bind = QHostAddress(Loop(9));
        d.folder = dir.path();
        d.key = dirwire::kDefaultDirKey;
        d.host = Loop(1);
        d.serverPort = udp;
        client = std::make_unique<CDirServer>(d);
        owner.dir = client.get();
        if (sealed) {
            login = std::make_shared<secure::DirectoryLogin>(pinned, secure::RandomBytes(32));
            client->SetLogin(login, [this](auto v) { verdicts.push_back(v); });
        }
        client->StartRegistration("Me", "me@example.org", "pw-Sesame-1", "C00K1E", port.get(), 0,
                                  false, "");
    }

    QTemporaryDir dir, home;
    Owner owner;
    ScriptedPrompter prompter;
    std::unique_ptr<MessagePort> port;
    std::unique_ptr<ManualTimers> timers;
    test::HvndProcess hvnd;
    quint16 udp = 0;
    QByteArray serverKey;
    std::shared_ptr<secure::DirectoryLogin> login;
    std::vector<secure::DirectoryLogin::Verdict> verdicts;
    std::unique_ptr<CDirServer> client;
};

using V = secure::DirectoryLogin::Verdict;

TEST_F(DirectoryLoginTest, FirstUsePinsTheKeyAndLogsInSealedThenAGoodbyeEndsIt) {
    StartHvnd();
    Make({});
    ASSERT_TRUE(Pump([&] { return client->state() == 4; }, 10000)) << hvnd.Log().toStdString();
    ASSERT_EQ(verdicts, std::vector<V>{V::FirstUse});
    EXPECT_EQ(login->PinnedKey(), serverKey);
    ASSERT_FALSE(owner.Replies().isEmpty());
    EXPECT_TRUE(owner.Replies().front().startsWith("r0;"))
        << owner.Replies().join('|').toStdString();
    EXPECT_TRUE(hvnd.WaitForLog("me@example.org: account created, online", 5000));
    EXPECT_TRUE(hvnd.Log().contains("k " + Loop(9)));
    client->SayGoodbye();
    EXPECT_TRUE(hvnd.WaitForLog("me@example.org: offline (goodbye)", 5000))
        << hvnd.Log().toStdString();
    EXPECT_FALSE(hvnd.Log().contains("pw-Sesame-1"));
}

TEST_F(DirectoryLoginTest, AKeyGivenWithTheServerIsHeldToAndAnotherKeyIsRefusedWithoutThePassword) {
    StartHvnd();
    Make(serverKey);
    ASSERT_TRUE(Pump([&] { return client->state() == 4; }, 10000));
    EXPECT_EQ(verdicts, std::vector<V>{V::Pinned});
    client->SayGoodbye();
    client.reset();
    verdicts.clear();

    // Pinned to another key: the answer's key is refused, the registration waits, and hvnd
    // never gets a sealed request (nothing was sealed to the key it showed).
    Make(secure::RandomBytes(32));
    ASSERT_TRUE(Pump([&] { return !verdicts.empty(); }, 10000));
    EXPECT_EQ(verdicts.front(), V::Changed);
    EXPECT_EQ(login->OfferedKey(), serverKey);
    Pump([] { return false; }, 300);
    EXPECT_NE(client->state(), 4);
    // The retries send key requests again, never the password.
    timers->Fire(CDirServer::kTimerRegister);
    ASSERT_TRUE(Pump([&] { return verdicts.size() >= 2; }, 10000));
    EXPECT_EQ(verdicts.back(), V::Changed);
    const QString log = hvnd.Log();
    // Online once: the first client only.
    EXPECT_EQ(log.count(QRegularExpression("me@example.org: (account created, )?online")), 1)
        << log.toStdString();
    EXPECT_FALSE(log.contains("z " + Loop(9)));
}

TEST_F(DirectoryLoginTest, RefuseOldLoginTurnsAwayTheOldClientButNotTheSealedOne) {
    StartHvnd({"--refuse-old-login"});
    Make({}, false);  // the old login
    ASSERT_TRUE(Pump([&] { return !owner.Replies().isEmpty(); }, 10000));
    EXPECT_TRUE(owner.Replies().front().startsWith("r4;"))
        << owner.Replies().join('|').toStdString();
    EXPECT_TRUE(hvnd.Log().contains("password in the clear refused"));
    client.reset();
    owner.got.clear();
    Make({});
    ASSERT_TRUE(Pump([&] { return client->state() == 4; }, 10000)) << hvnd.Log().toStdString();
    // (The refused old login made no account: this one makes it.)
    EXPECT_TRUE(owner.Replies().front().startsWith("r0;"));
}

TEST_F(DirectoryLoginTest, AServerThatNeverAnswersGetsKeyRequestsOnlyAndTheUserIsTold) {
    // A server of the old login only: a socket that records what comes and answers nothing.
    QUdpSocket silent;
    ASSERT_TRUE(silent.bind(QHostAddress(Loop(1)), 0));
    udp = silent.localPort();
    Make({});
    QList<QByteArray> got;
    auto read = [&] {
        while (silent.hasPendingDatagrams()) {
            QByteArray d(static_cast<int>(silent.pendingDatagramSize()), '\0');
            silent.readDatagram(d.data(), d.size());
            got << d;
        }
    };
    // Each retry (timer 200) sends the next request; a new look-up comes in between.
    for (int i = 0; i < 5; ++i) {
        const qsizetype before = got.size();
        ASSERT_TRUE(Pump(
            [&] {
                read();
                return got.size() > before;
            },
            5000))
            << i;
        timers->Fire(CDirServer::kTimerRegister);
    }
    ASSERT_GE(got.size(), 5);
    for (const QByteArray& d : got) {
        EXPECT_EQ(d.at(0), 'k');
        EXPECT_FALSE(d.contains("pw-Sesame-1"));
    }
    EXPECT_NE(std::find(verdicts.begin(), verdicts.end(), V::Unanswered), verdicts.end());
    EXPECT_NE(client->state(), 4);
}

TEST_F(DirectoryLoginTest, ShowIdentityPrintsTheKeyThatTheRunningServerShows) {
    QProcess show;
    show.start(QStringLiteral(HVND_PATH), {"--show-identity", "--home", home.path()});
    ASSERT_TRUE(show.waitForFinished(10000));
    EXPECT_EQ(show.exitCode(), 0);
    const QByteArray printed = show.readAllStandardOutput().trimmed();
    ASSERT_EQ(printed.size(), secure::kKeyTextChars) << printed.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(home.filePath("hvnd.key")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    StartHvnd();
    EXPECT_EQ(secure::KeyText(serverKey), printed);
    EXPECT_TRUE(hvnd.Log().contains("identity " + QString::fromLatin1(printed)));
    // The telephone pinned to the printed key logs in.
    Make(*secure::KeyFromText(printed));
    ASSERT_TRUE(Pump([&] { return client->state() == 4; }, 10000));
    // A key file others may read: hvnd does not start.
    hvnd.Stop();
    QFile::setPermissions(home.filePath("hvnd.key"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    QProcess refused;
    refused.start(QStringLiteral(HVND_PATH),
                  {"--bind", Loop(1), "--port", QString::number(udp), "--home", home.path()});
    ASSERT_TRUE(refused.waitForFinished(10000));
    EXPECT_EQ(refused.exitCode(), 1);
    EXPECT_TRUE(refused.readAllStandardError().contains("0600"));
}

}  // namespace
}  // namespace hvn
