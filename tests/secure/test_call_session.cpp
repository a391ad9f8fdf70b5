// The call handshake and the encrypted control records and voice datagrams, two sessions wired
// to each other in memory (the sockets are the call tests').
#include "secure/CallSession.h"
#include "secure/SecureWire.h"

#include <gtest/gtest.h>

#include <random>

namespace hvn::secure {
namespace {

using State = CallSession::State;

// Carries the bytes each side sends to the other, optionally cut into small pieces.
struct Pair {
    CallIdentity callerId = MakeCallIdentity(), calleeId = MakeCallIdentity();
    CallSession caller{CallSession::Role::Caller, callerId};
    CallSession callee{CallSession::Role::Callee, calleeId};
    std::vector<QByteArray> toCaller, toCallee;  // delivered control bytes
    int piece = 0;                               // 0: whole messages

    void Feed(CallSession& s, const QByteArray& bytes, std::vector<QByteArray>& delivered,
              CallSession& other, std::vector<QByteArray>& otherDelivered) {
        std::vector<QByteArray> parts;
        if (piece == 0) {
            parts.push_back(bytes);
        } else {
            for (qsizetype i = 0; i < bytes.size(); i += piece)
                parts.push_back(bytes.mid(i, piece));
        }
        for (const QByteArray& p : parts) {
            CallSession::Output out = s.Feed(p);
            ASSERT_FALSE(out.failed) << out.why.toStdString();
            for (auto& d : out.deliver) delivered.push_back(d);
            for (auto& m : out.send) Feed(other, m, otherDelivered, s, delivered);
        }
    }
    void Handshake() {
        const QByteArray commit = callee.Start();
        ASSERT_EQ(commit.size(), kCommitMessageBytes);
        Feed(caller, commit, toCaller, callee, toCallee);
    }
};

TEST(CallSession, BothSidesEndPrivateWithTheSameCodeAndEachOthersProvenKey) {
    for (int piece : {0, 1, 7}) {
        Pair p;
        p.piece = piece;
        p.Handshake();
        ASSERT_TRUE(p.caller.IsPrivate()) << piece;
        ASSERT_TRUE(p.callee.IsPrivate()) << piece;
        EXPECT_EQ(p.caller.Sas().size(), 5);
        EXPECT_EQ(p.caller.Sas(), p.callee.Sas());
        EXPECT_EQ(p.caller.PeerKey(), p.calleeId.publicKey);
        EXPECT_EQ(p.callee.PeerKey(), p.callerId.publicKey);
        // Control messages both ways, each delivered as one read, even when cut into pieces.
        const QByteArray chat = QByteArray(1, 7) + "hello there\r\n";
        p.Feed(p.callee, p.caller.Seal(chat), p.toCallee, p.caller, p.toCaller);
        p.Feed(p.caller, p.callee.Seal(QByteArray(1, 2) + "Bob;1.1.2;"), p.toCaller, p.callee,
               p.toCallee);
        ASSERT_EQ(p.toCallee.size(), 1u);
        EXPECT_EQ(p.toCallee[0], chat);
        ASSERT_EQ(p.toCaller.size(), 1u);
        EXPECT_EQ(p.toCaller[0], QByteArray(1, 2) + "Bob;1.1.2;");
    }
}

TEST(CallSession, CodesDifferBetweenCallsAndRecordsHideTheText) {
    Pair a, b;
    a.Handshake();
    b.Handshake();
    ASSERT_TRUE(a.caller.IsPrivate() && b.caller.IsPrivate());
    // 5 digits collide once in 100000 calls; two fresh calls giving the same code twice in a
    // row would mean the code does not depend on the keys.
    Pair c;
    c.Handshake();
    EXPECT_FALSE(a.caller.Sas() == b.caller.Sas() && b.caller.Sas() == c.caller.Sas());
    const QByteArray record = a.caller.Seal(QByteArray(1, 7) + "secret words");
    EXPECT_FALSE(record.contains("secret"));
    EXPECT_EQ(record.size(), 3 + 13 + 16);
    // The same text twice gives different records (the number is in the nonce).
    EXPECT_NE(a.caller.Seal(QByteArray(1, 7) + "secret words").mid(3), record.mid(3));
}

TEST(CallSession, AManInTheMiddleWithItsOwnKeysGetsDifferentCodes) {
    // Caller <-> M (posing as callee) and M (posing as caller) <-> callee: M relays each
    // handshake with its own sessions. Both calls come up private, but each side's code is that
    // of its half, and the keys proven are M's.
    Pair left, right;  // left: real caller and M's callee half; right: M's caller half and callee
    left.Handshake();
    right.Handshake();
    ASSERT_TRUE(left.caller.IsPrivate() && right.callee.IsPrivate());
    EXPECT_NE(left.caller.Sas(), right.callee.Sas());
    EXPECT_NE(left.caller.PeerKey(), right.calleeId.publicKey);
}

TEST(CallSession, AnOldCalleeMakesTheCallClearAndEverythingPassesUnchanged) {
    CallSession caller(CallSession::Role::Caller, MakeCallIdentity());
    const QByteArray answer = QByteArray(1, 2) + "Bob;1.1.2;";
    CallSession::Output out = caller.Feed(answer);
    EXPECT_TRUE(out.becameClear);
    EXPECT_EQ(caller.state(), State::Clear);
    ASSERT_EQ(out.deliver.size(), 1u);
    EXPECT_EQ(out.deliver[0], answer);
    EXPECT_EQ(caller.Seal(QByteArray(1, 3)), QByteArray(1, 3));
    EXPECT_TRUE(caller.SealDatagram("voice").isEmpty());
}

TEST(CallSession, JunkTruncatedReplayedAndForgedHandshakeOrRecordsFailWithoutDelivering) {
    struct Case {
        const char* what;
        std::function<void(Pair&, CallSession::Output&)> run;
    } cases[] = {
        {"callee gets junk instead of hello",
         [](Pair& p, CallSession::Output& o) {
             p.callee.Start();
             o = p.callee.Feed(QByteArray(40, 'x'));
         }},
        {"callee gets bytes before it started",
         [](Pair& p, CallSession::Output& o) { o = p.callee.Feed(QByteArray(1, 41)); }},
        {"caller gets a reveal that breaks the commit",
         [](Pair& p, CallSession::Output& o) {
             CallSession::Output x = p.caller.Feed(p.callee.Start());
             CallSession::Output y = p.callee.Feed(x.send.at(0));
             QByteArray reveal = y.send.at(0);
             reveal[5] = static_cast<char>(reveal[5] ^ 1);
             o = p.caller.Feed(reveal);
         }},
        {"caller gets a reveal whose proof was changed",
         [](Pair& p, CallSession::Output& o) {
             CallSession::Output x = p.caller.Feed(p.callee.Start());
             CallSession::Output y = p.callee.Feed(x.send.at(0));
             QByteArray reveal = y.send.at(0);
             reveal[60] = static_cast<char>(reveal[60] ^ 1);
             o = p.caller.Feed(reveal);
         }},
        {"callee gets a hello with an all-zero key",
         [](Pair& p, CallSession::Output& o) {
             p.callee.Start();
             o = p.callee.Feed(QByteArray(1, 41) + QByteArray(32, '\0'));
         }},
        {"a record replayed",
         [](Pair& p, CallSession::Output& o) {
             p.Handshake();
             const QByteArray r = p.caller.Seal(QByteArray(1, 7) + "a");
             ASSERT_EQ(p.callee.Feed(r).deliver.size(), 1u);
             o = p.callee.Feed(r);
         }},
        {"a record altered",
         [](Pair& p, CallSession::Output& o) {
             p.Handshake();
             QByteArray r = p.caller.Seal(QByteArray(1, 7) + "abc");
             r[4] = static_cast<char>(r[4] ^ 0x20);
             o = p.callee.Feed(r);
         }},
        {"a plain message in a private call",
         [](Pair& p, CallSession::Output& o) {
             p.Handshake();
             o = p.callee.Feed(QByteArray(1, 7) + "injected");
         }},
        {"a record with an impossible length",
         [](Pair& p, CallSession::Output& o) {
             p.Handshake();
             o = p.callee.Feed(QByteArray("\x2c\xff\xff", 3));
         }},
    };
    for (const Case& c : cases) {
        Pair p;
        CallSession::Output out;
        c.run(p, out);
        EXPECT_TRUE(out.failed) << c.what;
        EXPECT_TRUE(out.deliver.empty()) << c.what;
        EXPECT_FALSE(out.why.isEmpty()) << c.what;
    }
}

TEST(CallSession, AHandshakeThatStopsHalfWayDeliversNothingAndSealsNothing) {
    Pair p;
    CallSession::Output x = p.caller.Feed(p.callee.Start());
    ASSERT_EQ(x.send.size(), 1u);
    // Half a reveal arrives, then nothing.
    CallSession::Output y = p.callee.Feed(x.send[0]);
    CallSession::Output z = p.caller.Feed(y.send.at(0).left(50));
    EXPECT_FALSE(z.failed);
    EXPECT_TRUE(z.deliver.empty());
    EXPECT_TRUE(p.caller.InHandshake());
    EXPECT_TRUE(p.caller.Seal(QByteArray(1, 7) + "x").isEmpty());
    EXPECT_TRUE(p.callee.Seal(QByteArray(1, 7) + "x").isEmpty());
}

TEST(CallSession, DatagramsReplayedAlteredForgedOrTooOldAreDroppedAndCounted) {
    Pair p;
    p.Handshake();
    std::vector<QByteArray> sent;
    for (int i = 0; i < 100; ++i)
        sent.push_back(p.caller.SealDatagram(QByteArray(2, char(i)) + QByteArray(65, char(i))));
    QByteArray plain;
    // Out of order within the window is fine.
    EXPECT_EQ(p.callee.OpenDatagram(sent[70], &plain), CallSession::Opened::Ok);
    EXPECT_EQ(plain, QByteArray(2, char(70)) + QByteArray(65, char(70)));
    EXPECT_EQ(p.callee.OpenDatagram(sent[69], &plain), CallSession::Opened::Ok);
    EXPECT_EQ(p.callee.OpenDatagram(sent[10], &plain), CallSession::Opened::Ok);
    // Replays, and a datagram older than the window.
    EXPECT_EQ(p.callee.OpenDatagram(sent[70], &plain), CallSession::Opened::Replayed);
    EXPECT_EQ(p.callee.OpenDatagram(sent[10], &plain), CallSession::Opened::Replayed);
    EXPECT_EQ(p.callee.OpenDatagram(sent[99], &plain), CallSession::Opened::Ok);
    EXPECT_EQ(p.callee.OpenDatagram(sent[20], &plain), CallSession::Opened::Replayed);
    // Altered (body, number), forged, truncated, and the caller's own datagram sent back.
    QByteArray body = sent[80];
    body[20] = static_cast<char>(body[20] ^ 1);
    QByteArray number = sent[81];
    number[0] = static_cast<char>(number[0] ^ 2);
    EXPECT_EQ(p.callee.OpenDatagram(body, &plain), CallSession::Opened::Bad);
    EXPECT_EQ(p.callee.OpenDatagram(number, &plain), CallSession::Opened::Bad);
    EXPECT_EQ(p.callee.OpenDatagram(RandomBytes(91), &plain), CallSession::Opened::Bad);
    EXPECT_EQ(p.callee.OpenDatagram(sent[82].left(20), &plain), CallSession::Opened::Bad);
    EXPECT_EQ(p.caller.OpenDatagram(sent[83], &plain), CallSession::Opened::Bad);
    // A forged datagram with a huge number does not move the window: 85 still opens.
    QByteArray far = sent[84];
    far.replace(0, 8, QByteArray("\xff\xff\xff\xff\xff\xff\xff\x7f", 8));
    EXPECT_EQ(p.callee.OpenDatagram(far, &plain), CallSession::Opened::Bad);
    EXPECT_EQ(p.callee.OpenDatagram(sent[85], &plain), CallSession::Opened::Ok);
    const SessionCounters& c = p.callee.counters();
    EXPECT_EQ(c.datagramsOpened, 5);
    EXPECT_EQ(c.datagramsReplayed, 3);
    EXPECT_EQ(c.datagramsBad, 5);
}

TEST(CallSession, StoredIdentityKeysAreCheckedWhenRead) {
    const CallIdentity id = MakeCallIdentity();
    const CallIdentity back = CallIdentityFromSecret(id.secretKey);
    ASSERT_TRUE(back.valid());
    EXPECT_EQ(back.publicKey, id.publicKey);
    QByteArray broken = id.secretKey;
    broken[40] = static_cast<char>(broken[40] ^ 1);  // the public half no longer matches
    EXPECT_FALSE(CallIdentityFromSecret(broken).valid());
    EXPECT_FALSE(CallIdentityFromSecret(id.secretKey.left(32)).valid());
    EXPECT_FALSE(CallIdentityFromSecret(QByteArray()).valid());
    // A session made with a broken identity never goes private.
    CallSession s(CallSession::Role::Callee, CallIdentity{});
    EXPECT_EQ(s.state(), State::Failed);
    EXPECT_TRUE(s.Start().isEmpty());
}

TEST(CallSession, CapabilityTokenAmongOthers) {
    EXPECT_TRUE(WantsPrivateCall(QStringLiteral("hvs1")));
    EXPECT_TRUE(WantsPrivateCall(QStringLiteral("ice1 hvs1,opus")));
    EXPECT_FALSE(WantsPrivateCall(QString()));
    EXPECT_FALSE(WantsPrivateCall(QStringLiteral("hvs10")));
    EXPECT_FALSE(WantsPrivateCall(QStringLiteral("xhvs1")));
}

}  // namespace
}  // namespace hvn::secure
