// Private calls between whole telephones in one process over real loopback sockets (the call
// tests' harness with the privacy component installed): the handshake after the caller ID, the
// code and the mark, chat sealed on the wire, a man in the middle with its own keys, the key
// the directory gave, older telephones both ways, and broken, replayed or forged input.
#include "call/PrivacyHookup.h"
#include "platform/DataProtection.h"
#include "platform/RegKey.h"
#include "secure/CallSession.h"
#include "secure/SealedLogin.h"
#include "secure/SecureWire.h"
#include "shell/PhoneSettings.h"
#include "tests/call/CallHarness.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QUdpSocket>

#include <gtest/gtest.h>

namespace hvn {
namespace {

using namespace ids;
using test::Loopback;
using test::Settle;
using test::TestPhone;
using test::WaitFor;

std::unique_ptr<TestPhone> Phone(int n, const QString& name) {
    return std::make_unique<TestPhone>(Loopback(n), name, name.toLower() + "@example.org", true,
                                       nullptr,
                                       [](TestPhone& p) { PrivacyComponent::Install(*p.dlg); });
}

PrivacyComponent& Privacy(TestPhone& p) {
    return *PrivacyComponent::Of(*p.dlg);
}

QString Mark(TestPhone& p) {
    auto* l = p.dlg->findChild<QLabel*>(QString::fromLatin1(kPrivacyMarkName));
    return l && !l->isHidden() ? l->text() : QString();
}

// Sits between a caller and a callee on an address of its own, as the callee to the caller and
// as the caller to the callee, with its own call key: it relays (and reads) every control
// message and voice datagram.
class ManInTheMiddle {
  public:
    secure::CallIdentity id = secure::MakeCallIdentity();
    QByteArray seen;  // every control message it read
    int voiceRelayed = 0;

    bool Listen(const QString& at, const QString& callee) {
        at_ = at;
        callee_ = callee;
        QObject::connect(&server_, &QTcpServer::newConnection, [this] { OnCaller(); });
        QObject::connect(&udp_, &QUdpSocket::readyRead, [this] { OnVoice(); });
        return server_.listen(QHostAddress(at), kPeerPort) &&
               udp_.bind(QHostAddress(at), kPeerPort);
    }

  private:
    void OnCaller() {
        // Each call afresh: new sessions, a new connection to the callee.
        towardCaller_.reset();
        towardCallee_.reset();
        callerId_.clear();
        caller_ = server_.nextPendingConnection();
        calleeSocket_ = std::make_unique<QTcpSocket>();
        QTcpSocket* callee = calleeSocket_.get();
        QObject::connect(caller_, &QTcpSocket::readyRead, [this] { FromCaller(); });
        // A hang-up on either side is passed on.
        QObject::connect(caller_, &QTcpSocket::disconnected, callee, [callee] { callee->close(); });
        QObject::connect(callee, &QTcpSocket::readyRead, [this] { FromCallee(); });
        QObject::connect(callee, &QTcpSocket::connected,
                         [this, callee] { callee->write(callerId_); });
        callee->bind(QHostAddress(at_), 0);
        callee->connectToHost(QHostAddress(callee_), kPeerPort);
    }
    void FromCaller() {
        const QByteArray bytes = caller_->readAll();
        if (!towardCaller_) {
            // The caller ID goes on as it is; each side gets a handshake with our key.
            callerId_ = bytes;
            if (calleeSocket_->state() == QAbstractSocket::ConnectedState)
                calleeSocket_->write(bytes);
            towardCaller_ =
                std::make_unique<secure::CallSession>(secure::CallSession::Role::Callee, id);
            towardCallee_ =
                std::make_unique<secure::CallSession>(secure::CallSession::Role::Caller, id);
            caller_->write(towardCaller_->Start());
            return;
        }
        Relay(*towardCaller_, bytes, *caller_, *towardCallee_, *calleeSocket_);
    }
    void FromCallee() {
        Relay(*towardCallee_, calleeSocket_->readAll(), *calleeSocket_, *towardCaller_, *caller_);
    }
    void Relay(secure::CallSession& in, const QByteArray& bytes, QTcpSocket& back,
               secure::CallSession& out, QTcpSocket& on) {
        secure::CallSession::Output o = in.Feed(bytes);
        for (const QByteArray& m : o.send) back.write(m);
        for (const QByteArray& d : o.deliver) {
            seen += d;
            on.write(out.Seal(d));
        }
    }
    void OnVoice() {
        while (udp_.hasPendingDatagrams()) {
            QByteArray d(static_cast<int>(udp_.pendingDatagramSize()), '\0');
            QHostAddress from;
            quint16 port = 0;
            udp_.readDatagram(d.data(), d.size(), &from, &port);
            const bool fromCallee = from == QHostAddress(callee_);
            if (fromCallee)
                calleePort_ = port;
            else
                callerPort_ = port;
            QByteArray plain = d;
            if (d.size() > 1 && towardCaller_ && towardCallee_) {
                secure::CallSession& in = fromCallee ? *towardCallee_ : *towardCaller_;
                secure::CallSession& out = fromCallee ? *towardCaller_ : *towardCallee_;
                if (in.OpenDatagram(d, &plain) != secure::CallSession::Opened::Ok) continue;
                plain = out.SealDatagram(plain);
                ++voiceRelayed;
            }
            if (fromCallee)
                udp_.writeDatagram(plain, caller_ ? caller_->peerAddress() : QHostAddress(),
                                   callerPort_);
            else
                udp_.writeDatagram(plain, QHostAddress(callee_), calleePort_);
        }
    }

    QString at_, callee_;
    QTcpServer server_;
    QUdpSocket udp_;
    QTcpSocket* caller_ = nullptr;
    std::unique_ptr<QTcpSocket> calleeSocket_;
    QByteArray callerId_;
    quint16 callerPort_ = kPeerPort, calleePort_ = kPeerPort;
    std::unique_ptr<secure::CallSession> towardCaller_, towardCallee_;
};

class PrivateCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        a = Phone(2, "Ann");
        b = Phone(3, "Bob");
        ASSERT_TRUE(a->calls->Listener());
        ASSERT_TRUE(b->calls->Listener());
        b->calls->chatReceived = [this](int, const QByteArray& t) { bobChat += t; };
    }
    void TearDown() override {
        b.reset();
        a.reset();
    }
    bool Talk(TestPhone& from, const QString& to, TestPhone& callee) {
        from.DialAddress(to);
        if (!WaitFor([&] { return callee.prompt() != nullptr; })) return false;
        callee.prompt()->OnYes();
        return WaitFor([&] { return from.state() == kStateTalking; });
    }
    // What call control sends as it sends chat.
    void Chat(TestPhone& p, const QByteArray& text) {
        for (const QByteArray& m : BuildChatMessages(text))
            ASSERT_FALSE(p.calls->SendOnLine(1, m).Failed());
    }

    std::unique_ptr<TestPhone> a, b;
    QByteArray bobChat;
};

TEST_F(PrivateCalls, TheCalleeRingsOnlyOnceTheHandshakeIsDoneAndBothShowTheSameCode) {
    ASSERT_TRUE(Talk(*a, b->address, *b));
    const secure::CallSession* sa = Privacy(*a).Session(1);
    const secure::CallSession* sb = Privacy(*b).Session(1);
    ASSERT_TRUE(sa && sb);
    ASSERT_TRUE(sa->IsPrivate() && sb->IsPrivate());
    EXPECT_EQ(sa->Sas(), sb->Sas());
    EXPECT_EQ(Mark(*a), QStringLiteral("\U0001F512 Private, code %1").arg(sa->Sas()));
    EXPECT_EQ(Mark(*b), Mark(*a));
    // The caller's name still reached the callee (its caller ID waited for the handshake).
    EXPECT_EQ(b->line().callerName, "Ann");
    Chat(*a, "hello Bob\r\n");
    EXPECT_TRUE(WaitFor([&] { return bobChat == "hello Bob\r\n"; })) << bobChat.toStdString();
    // Hang-up clears the mark on both sides.
    a->calls->HangUp(1);
    EXPECT_TRUE(WaitFor([&] { return b->state() == kStateIdle; }));
    EXPECT_TRUE(Mark(*a).isEmpty());
    EXPECT_TRUE(Mark(*b).isEmpty());
}

TEST_F(PrivateCalls, AManInTheMiddleGivesDifferentCodesAndIsRefusedWhenTheDirectoryGaveTheKey) {
    // Bob has Ann on his speed dial list. Bob's real call key, from a call without anyone in
    // between (Bob's telephone remembers Ann's).
    ASSERT_TRUE(QDir().mkpath(b->dir.filePath(QStringLiteral("program"))));
    QFile names(b->dir.filePath(QStringLiteral("program/hvn.lst")));
    ASSERT_TRUE(names.open(QIODevice::WriteOnly));
    names.write("Ann,ann@example.org\n");
    names.close();
    ASSERT_TRUE(Talk(*a, b->address, *b));
    const QByteArray bobKey = Privacy(*a).Session(1)->PeerKey();
    a->calls->HangUp(1);
    ASSERT_TRUE(WaitFor([&] { return b->state() == kStateIdle; }));

    ManInTheMiddle m;
    const QString mAddress = Loopback(6);
    ASSERT_TRUE(m.Listen(mAddress, b->address));
    ASSERT_TRUE(Talk(*a, mAddress, *b));
    const secure::CallSession* sa = Privacy(*a).Session(1);
    const secure::CallSession* sb = Privacy(*b).Session(1);
    ASSERT_TRUE(sa && sb && sa->IsPrivate() && sb->IsPrivate());
    // Both call windows show a lock; the codes the two read to each other differ.
    EXPECT_NE(sa->Sas(), sb->Sas());
    EXPECT_NE(Mark(*a), Mark(*b));
    EXPECT_EQ(sa->PeerKey(), m.id.publicKey);
    // Bob's telephone knows Ann's key: the man in the middle's is not it.
    EXPECT_EQ(Mark(*b),
              QStringLiteral("\u26A0 Not verified: Ann's key has changed, code %1").arg(sb->Sas()));
    Chat(*a, "our secret");
    EXPECT_TRUE(WaitFor([&] { return bobChat.contains("our secret"); }));
    EXPECT_TRUE(m.seen.contains("our secret"));  // what only the codes give away
    a->calls->HangUp(1);
    ASSERT_TRUE(WaitFor([&] { return b->state() == kStateIdle; }));

    // The look-up had said whose key the callee's is: the call is ended and Ann told.
    const QString email = mAddress;  // a call by address looks up nobody; stands for the e-mail
    WindowMessage g;
    g.id = kWmDirReply;
    g.data =
        "g" + email.toUtf8() + ";Bob;" + mAddress.toUtf8() + ";7770;1;0;" + secure::KeyText(bobKey);
    for (auto& hook : a->dlg->ext.messageHooks) hook(g);
    a->DialAddress(mAddress);
    ASSERT_EQ(a->line().email, email);
    EXPECT_TRUE(WaitFor([&] { return a->state() == kStateIdle; }));
    bool told = false;
    for (const QString& t : a->boxes()) told = told || t.contains("could not prove that it is");
    EXPECT_TRUE(told) << a->boxes().join("|").toStdString();
    // Bob may have rung for the man in the middle's handshake; Ann's hang-up ends that too.
    EXPECT_TRUE(WaitFor([&] { return b->state() == kStateIdle && b->prompt() == nullptr; }));
}

TEST_F(PrivateCalls, OlderTelephonesCallAndAreCalledInTheClearAndTheCallIsMarked) {
    // An older telephone calls: no field 5 in its caller ID.
    test::RawPeer old;
    ASSERT_TRUE(old.ConnectTo(b->address, Loopback(7)));
    old.Send(BuildCallerId("Old", "old@example.org"));
    ASSERT_TRUE(WaitFor([&] { return b->prompt() != nullptr; }));
    b->prompt()->OnYes();
    ASSERT_TRUE(old.WaitForBytes(1));
    EXPECT_EQ(old.Take().left(1), QByteArray(1, kMsgAnswer));  // a plain answer
    EXPECT_EQ(Mark(*b), "This call is not private");
    b->calls->HangUp(1);

    // Ann calls an older telephone: it answers in the clear; chat goes in the clear.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress(Loopback(8)), kPeerPort));
    a->DialAddress(Loopback(8));
    ASSERT_TRUE(WaitFor([&] { return listener.hasPendingConnections(); }));
    QTcpSocket* peer = listener.nextPendingConnection();
    ASSERT_TRUE(WaitFor([&] { return peer->bytesAvailable() > 0; }));
    const QByteArray callerId = peer->readAll();
    EXPECT_EQ(callerId, QByteArray("\x01"
                                   "Ann;ann@example.org;1.1.2;;hvs1;"));
    // What an older telephone reads of it: an empty capability text (field 4).
    EXPECT_TRUE(ParseCallerId(QByteArrayView(callerId).sliced(1)).capability.isEmpty());
    peer->write(BuildAnswer("Old"));
    ASSERT_TRUE(WaitFor([&] { return a->state() == kStateTalking; }));
    EXPECT_EQ(Mark(*a), "This call is not private");
    Chat(*a, "plain words");
    EXPECT_TRUE(WaitFor([&] { return peer->bytesAvailable() > 0; }));
    EXPECT_EQ(peer->readAll(), QByteArray("\x07plain words"));
}

TEST_F(PrivateCalls, WithTwoLinesTheMarkSaysWhichLegIsNotPrivate) {
    ASSERT_TRUE(Talk(*a, b->address, *b));
    // An older telephone calls Ann while she talks to Bob: it rings on line 2.
    test::RawPeer old;
    ASSERT_TRUE(old.ConnectTo(a->address, Loopback(7)));
    old.Send(BuildCallerId("Old", "old@example.org"));
    ASSERT_TRUE(WaitFor([&] { return a->prompt(2) != nullptr; }));
    a->prompt(2)->OnYes();
    ASSERT_TRUE(WaitFor([&] { return a->state(2) >= kStateTalking; }));
    const QString code = Privacy(*a).Session(1)->Sas();
    EXPECT_EQ(Mark(*a), QStringLiteral("Line 1: \U0001F512 Private, code %1  \u00B7  Line 2: This "
                                       "call is not private")
                            .arg(code));
    // Each leg has its own keys: Bob's leg stays private when line 2 ends.
    a->calls->HangUp(2);
    EXPECT_EQ(Mark(*a), QStringLiteral("\U0001F512 Private, code %1").arg(code));
}

TEST_F(PrivateCalls, TheCallKeyIsKeptProtectedAndIsTheOneTheCallsProve) {
    ASSERT_TRUE(Talk(*a, b->address, *b));
    const QByteArray proven = Privacy(*b).Session(1)->PeerKey();  // Ann's, as Bob saw it
    RegKey key(*a->store);
    ASSERT_EQ(key.Open(Hive::LocalMachine, QString::fromLatin1(kSettingsKey)), ERROR_SUCCESS);
    QByteArray stored;
    ASSERT_EQ(key.QueryBinary("CallKey", &stored), ERROR_SUCCESS);
    // Sealed as the password is: the block opens with this user's key only.
    EXPECT_TRUE(stored.startsWith("HVNP"));
    const auto secret = Unprotect(stored);
    ASSERT_TRUE(secret);
    const secure::CallIdentity id = secure::CallIdentityFromSecret(*secret);
    ASSERT_TRUE(id.valid());
    EXPECT_EQ(id.publicKey, proven);
    EXPECT_FALSE(stored.contains(secret->left(32)));
}

TEST_F(PrivateCalls, TheDirectoryKeyIsPinnedAtFirstUseAndAChangedOneIsRefusedAloud) {
    const QByteArray first = secure::RandomBytes(32), other = secure::RandomBytes(32);
    auto answer = [](const QByteArray& k) {
        return secure::BuildKeyAnswerPayload(k, 1'700'000'000);
    };
    QString host;
    auto login = Privacy(*a).LoginFor("127.0.0.1", &host);
    ASSERT_TRUE(login);
    EXPECT_EQ(host, "127.0.0.1");
    auto verdict = login->OnKeyAnswer(answer(first));
    EXPECT_EQ(verdict, secure::DirectoryLogin::Verdict::FirstUse);
    Privacy(*a).OnKeyVerdict(verdict);
    RegKey key(*a->store);
    ASSERT_EQ(key.Open(Hive::LocalMachine, QString::fromLatin1(kSettingsKey)), ERROR_SUCCESS);
    QString pinned;
    ASSERT_EQ(key.QueryString("DIRServerKey", &pinned, 300), ERROR_SUCCESS);
    EXPECT_EQ(pinned, "127.0.0.1#" + QString::fromLatin1(secure::KeyText(first)));

    // The next start: the pinned key is held to; another one is refused, and the user told once.
    login = Privacy(*a).LoginFor("127.0.0.1", &host);
    EXPECT_EQ(login->PinnedKey(), first);
    for (int i = 0; i < 2; ++i) {
        verdict = login->OnKeyAnswer(answer(other));
        EXPECT_EQ(verdict, secure::DirectoryLogin::Verdict::Changed);
        Privacy(*a).OnKeyVerdict(verdict);
    }
    EXPECT_FALSE(login->Ready());
    EXPECT_TRUE(login->Wrap('r', "a;b;pw;1.1.2;;0;").isEmpty());
    int told = 0;
    for (const QString& t : a->boxes())
        told += t.contains("did not show the key this telephone knows");
    EXPECT_EQ(told, 1) << a->boxes().join("|").toStdString();
    EXPECT_EQ(a->text(kStatusLine), "The directory server's key has changed: not logged in");
    // A key given in the setting wins over the pinned one; a setting whose key is no key pins
    // nothing any server has.
    login = Privacy(*a).LoginFor("127.0.0.1#" + QString::fromLatin1(secure::KeyText(other)), &host);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(login->OnKeyAnswer(answer(other)), secure::DirectoryLogin::Verdict::Pinned);
    login = Privacy(*a).LoginFor("127.0.0.1#not-a-key", &host);
    EXPECT_EQ(login->OnKeyAnswer(answer(first)), secure::DirectoryLogin::Verdict::Changed);
    EXPECT_EQ(login->OnKeyAnswer("1;junk;5"), secure::DirectoryLogin::Verdict::Malformed);
}

TEST_F(PrivateCalls, ReplayedAlteredAndForgedVoiceDatagramsAreDroppedAndCounted) {
    ASSERT_TRUE(Talk(*a, b->address, *b));
    // A voice datagram as Bob's voice socket sends it to Ann.
    QByteArray wire, next;
    const QByteArray voice = QByteArray("\x05\x00", 2) + QByteArray(65, 'v');
    ASSERT_TRUE(Privacy(*b).Protect(QHostAddress(a->address), kPeerPort, voice, &wire));
    ASSERT_TRUE(Privacy(*b).Protect(QHostAddress(a->address), kPeerPort, voice, &next));
    ASSERT_EQ(wire.size(), voice.size() + secure::kDatagramOverhead);
    EXPECT_FALSE(wire.contains(QByteArray(65, 'v')));
    // The next datagram with one bit changed, and one with a number never sent.
    QByteArray altered = next;
    altered[30] = static_cast<char>(altered[30] ^ 1);
    QByteArray forged = wire;
    forged[0] = static_cast<char>(forged[0] + 5);
    // Sent from Bob's address (another port: the source port is no proof of anything).
    QUdpSocket forger;
    ASSERT_TRUE(forger.bind(QHostAddress(b->address), 0));
    for (const QByteArray& d : {wire, wire, altered, forged, QByteArray(67, 'x')})
        forger.writeDatagram(d, QHostAddress(a->address), kPeerPort);
    const secure::CallSession* sa = Privacy(*a).Session(1);
    ASSERT_TRUE(WaitFor([&] {
        const auto& c = sa->counters();
        return c.datagramsOpened + c.datagramsBad + c.datagramsReplayed >= 5;
    }));
    EXPECT_EQ(sa->counters().datagramsOpened, 1);
    EXPECT_EQ(sa->counters().datagramsReplayed, 1);
    EXPECT_EQ(sa->counters().datagramsBad, 3);
    // The port probe still passes as it is; voice from Ann to Bob goes sealed.
    EXPECT_FALSE(Privacy(*a).Protect(QHostAddress(b->address), kPeerPort, "0", &wire));
}

TEST_F(PrivateCalls, BrokenHandshakesAndForgedControlMessagesEndTheLineWithoutRinging) {
    struct Case {
        const char* what;
        QByteArray after;  // sent after a caller ID that asks for privacy and the commit
    } cases[] = {
        {"junk instead of the hello", QByteArray(40, 'j')},
        {"a hello with a key of the wrong length, then junk",
         QByteArray(1, 41) + QByteArray(20, 'k') + QByteArray(30, '\xff')},
        {"a plain chat instead of the handshake", QByteArray("\x07hi")},
    };
    for (const Case& c : cases) {
        test::RawPeer peer;
        ASSERT_TRUE(peer.ConnectTo(b->address, Loopback(9))) << c.what;
        peer.Send(BuildCallerId("Eve", "eve@example.org") + ";hvs1");
        ASSERT_TRUE(peer.WaitForBytes(secure::kCommitMessageBytes)) << c.what;
        EXPECT_EQ(peer.Take().size(), secure::kCommitMessageBytes) << c.what;
        peer.Send(c.after);
        EXPECT_TRUE(WaitFor([&] { return b->state() == kStateIdle; })) << c.what;
        EXPECT_EQ(b->prompt(), nullptr) << c.what;
        Settle(50);
    }
    // A caller that starts the handshake and stops: no ring; the line's time-out ends it.
    test::RawPeer quiet;
    ASSERT_TRUE(quiet.ConnectTo(b->address, Loopback(9)));
    quiet.Send(BuildCallerId("Eve", "eve@example.org") + ";hvs1");
    ASSERT_TRUE(quiet.WaitForBytes(secure::kCommitMessageBytes));
    Settle(200);
    EXPECT_EQ(b->prompt(), nullptr);
    EXPECT_EQ(b->state(), kStateCalling);
    EXPECT_EQ(Mark(*b), "Securing the call...");
    b->timers->Fire(1);
    EXPECT_TRUE(WaitFor([&] { return b->state() == kStateIdle; }));

    // In a private call, a control message injected in the clear ends the call.
    ASSERT_TRUE(Talk(*a, b->address, *b));
    // (Only the telephones hold the connection: the injection is the peer's own bytes.)
    PeerSender::Send(a->line().connection, QByteArray("\x07injected"));
    EXPECT_TRUE(WaitFor([&] { return b->state() == kStateIdle; }));
    EXPECT_TRUE(bobChat.isEmpty());
}

}  // namespace
}  // namespace hvn
