// What a peer can send and what it can do with it: bare sockets play the other telephone byte by
// byte. None of it may crash, hang or touch another line; the worst a peer can do is end its
// own call.
#include "tests/call/CallHarness.h"

#include <QtEndian>

#include <gtest/gtest.h>

namespace hvn {
namespace {

using namespace ids;
using test::Loopback;
using test::RawCallee;
using test::RawPeer;
using test::Settle;
using test::TestPhone;
using test::WaitFor;

QByteArray Lqm(std::uint8_t type, std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
    QByteArray m(20, '\0');
    m[0] = static_cast<char>(type);
    const std::int32_t values[] = {a, b, c, d};
    for (int i = 0; i < 4; ++i) qToLittleEndian<std::int32_t>(values[i], m.data() + 4 + 4 * i);
    return m;
}

class PeerInput : public ::testing::Test {
  protected:
    void SetUp() override {
        b = std::make_unique<TestPhone>(Loopback(13), "Bob", "bob@example.org");
        ASSERT_TRUE(b->calls->Listener());
    }
    // A raw caller on B's line 1 that has sent its caller ID; B rings.
    void RawRings() {
        ASSERT_TRUE(peer.ConnectTo(b->address, Loopback(14)));
        peer.Send(
            QByteArray("\x01"
                       "Eve;eve@example.org;1.1.2;"));
        ASSERT_TRUE(WaitFor([&] { return b->prompt() != nullptr; }));
    }
    // ... and B answered: B's line 1 talks with the raw peer.
    void RawTalks() {
        RawRings();
        b->prompt()->OnYes();
        ASSERT_EQ(b->state(), kStateTalking);
        ASSERT_TRUE(peer.WaitForBytes(1));
        peer.Take(0);
    }
    std::unique_ptr<TestPhone> b;
    RawPeer peer;
};

TEST_F(PeerInput, OddCallerIdsRingWithBoundedTexts) {
    struct Case {
        QByteArray read;
        QString name, email;
        std::array<std::uint8_t, 3> version;
    };
    const Case cases[] = {
        {QByteArray("\x01"
                    "Ann;ann@x;999.x.-1;"),
         "Ann",
         "ann@x",
         {255, 0, 0}},
        {QByteArray("\x01"
                    "Ann"),
         "Ann",
         "",
         {0, 0, 0}},
        {QByteArray("\x01"), "", "", {0, 0, 0}},
        {QByteArray("\x01") + QByteArray(4000, 'N') + ";e;1.1.2;",
         QString(63, 'N'),
         "e",
         {1, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read.left(30).toStdString());
        RawPeer p;
        ASSERT_TRUE(p.ConnectTo(b->address, Loopback(14)));
        p.Send(c.read);
        ASSERT_TRUE(WaitFor([&] { return b->prompt() != nullptr; }));
        EXPECT_EQ(b->line().callerName, c.name);
        EXPECT_EQ(b->line().callerEmail, c.email);
        EXPECT_EQ(b->line().peerVersion, c.version);
        b->prompt()->OnNo();
        EXPECT_EQ(b->state(), kStateIdle);
        ASSERT_TRUE(WaitFor([&] { return p.Closed(); }));
    }
    // Texts the names file cannot hold are not added to the speed dial list.
    EXPECT_FALSE(b->calls->SpeedDial().IsInSpeedDial("", "", true));
}

TEST_F(PeerInput, AnAnswerFromTheCallerDoesNotOpenTheCall) {
    RawRings();
    peer.Send(
        QByteArray("\x02"
                   "Eve;1.1.2;"));
    Settle();
    EXPECT_EQ(b->state(), kStateCalling);  // still ringing: only Yes answers
    EXPECT_NE(b->prompt(), nullptr);
}

TEST_F(PeerInput, MessagesBeforeTheAnswerChangeNothing) {
    RawRings();
    const int gain = b->dlg->settings().micGain;
    QByteArray remote(12, '\0');
    remote[0] = 11;
    remote[4] = 'G';
    remote[8] = 1;
    for (const QByteArray& m : {QByteArray("\x03"), remote,
                                QByteArray("\x01"
                                           "Mal;mal@x;1.1.2;")}) {
        peer.Send(m);
        Settle(50);
    }
    EXPECT_EQ(b->state(), kStateCalling);
    EXPECT_EQ(b->dlg->settings().micGain, gain);
    EXPECT_EQ(b->line().callerName, "Eve");
}

TEST_F(PeerInput, GarbageOnATalkingLineIsSurvived) {
    RawTalks();
    QByteArray garbage(4068, '\0');
    for (int i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 37 + 11) % 256);
    // Start with types that keep the call up; the walk stops at the first unknown type.
    const QByteArray reads[] = {
        QByteArray("\x05"
                   "nothing"),
        QByteArray("\x09\x00\x00", 3),               // truncated request: still answered
        QByteArray("\x07") + QByteArray(5000, 'x'),  // chat without a line end, too long
        QByteArray("\x0a\x01", 2),                   // truncated reply
        QByteArray("\x10") + QByteArray(300, '9'),   // conference ack, nobody listens
        QByteArray("\x11"
                   "a;b;c"),
        garbage,
    };
    for (const QByteArray& r : reads) {
        peer.Send(r);
        Settle(50);
        EXPECT_TRUE(b->state() == kStateTalking || b->state() == kStateIdle) << b->state();
    }
    // The truncated request got its 20-byte reply.
    EXPECT_TRUE(peer.Take().contains(QByteArray("\x0a\x00\x00\x00", 4)));
}

// Messages a peer sent back to back arrive in one read, and a message can be split over two
// reads: each is handled, in order, and the call goes on.
TEST_F(PeerInput, MessagesArrivingTogetherOrCutAreEachHandled) {
    RawTalks();
    QByteArrayList chats;
    b->calls->chatReceived = [&chats](int, const QByteArray& text) { chats << text; };
    const QByteArray request = Lqm(9, 40, 30000, 50000, 1);
    auto replies = [&](int n) {
        if (!peer.WaitForBytes(20 * n)) return false;
        const QByteArray got = peer.Take(0);
        return got.size() == 20 * n && got[0] == 10;
    };

    // Hold and un-hold in one send, then a request: the line is not left held.
    peer.Send(BuildHoldToggle() + BuildHoldToggle() + request);
    ASSERT_TRUE(replies(1));
    EXPECT_EQ(b->state(), kStateTalking);

    // Held by the peer; then a chat, the un-hold and a request together.
    peer.Send(BuildHoldToggle());
    ASSERT_TRUE(WaitFor([&] { return b->state() == (kStateTalking | kHeldByPeer); }));
    peer.Send(BuildChat("hi") + BuildHoldToggle() + request);
    ASSERT_TRUE(replies(1));
    EXPECT_EQ(b->state(), kStateTalking);
    EXPECT_EQ(chats, QByteArrayList{"hi"});

    // A request cut in two, the hold after it: one reply, and the line is held.
    peer.Send(request.left(7));
    Settle(100);
    peer.Send(request.mid(7) + BuildHoldToggle());
    ASSERT_TRUE(replies(1));
    ASSERT_TRUE(WaitFor([&] { return b->state() == (kStateTalking | kHeldByPeer); }));

    // Two remote audio commands in one send both act.
    peer.Send(BuildHoldToggle());
    ASSERT_TRUE(WaitFor([&] { return b->state() == kStateTalking; }));
    b->dlg->settings().micGain = 20000;
    b->dlg->settings().speakerVolume = 40000;
    peer.Send(BuildRemoteAudio('G', false) + BuildRemoteAudio('L', true) + request);
    ASSERT_TRUE(replies(1));
    EXPECT_EQ(b->dlg->settings().micGain, 19000);
    EXPECT_EQ(b->dlg->settings().speakerVolume, 42000);
}

TEST_F(PeerInput, RemoteAudioCommandsAreBoundedAndExact) {
    RawTalks();
    auto command = [](char letter, bool up) {
        QByteArray m(12, '\0');
        m[0] = 11;
        m[4] = letter;
        m[8] = up ? 1 : 0;
        return m;
    };
    b->dlg->settings().micGain = 20000;
    b->dlg->settings().speakerVolume = 40000;
    peer.Send(command('G', false));
    ASSERT_TRUE(WaitFor([&] { return b->dlg->settings().micGain != 20000; }));
    EXPECT_EQ(b->dlg->settings().micGain, 19000);
    peer.Send(command('L', true));
    ASSERT_TRUE(WaitFor([&] { return b->dlg->settings().speakerVolume != 40000; }));
    EXPECT_EQ(b->dlg->settings().speakerVolume, 42000);
    for (int i = 0; i < 300; ++i) {
        peer.Send(command('L', true));
        if (i % 50 == 0) Settle(20);
    }
    ASSERT_TRUE(WaitFor([&] { return b->dlg->settings().speakerVolume == 65535; }));
    peer.Send(command('Q', true));  // unknown letter
    Settle(50);
    EXPECT_EQ(b->state(), kStateTalking);
}

TEST_F(PeerInput, ALinkQualityReplyNobodyAskedForIsHarmless) {
    RawTalks();
    peer.Send(Lqm(10, 1, 2, 3, 4));
    ASSERT_TRUE(WaitFor([&] { return b->line().remoteLevel == 1; }));
    EXPECT_EQ(b->line().lqmCounter, 0);
    EXPECT_EQ(b->line().remoteReserved, 4);
    EXPECT_EQ(b->state(), kStateTalking);
}

TEST_F(PeerInput, AFloodOfCallersWhileBusyIsAnsweredAndBounded) {
    RawTalks();
    RawPeer second;  // takes line 2
    ASSERT_TRUE(second.ConnectTo(b->address, Loopback(19)));
    ASSERT_TRUE(WaitFor([&] { return b->state(2) == kStateCalling; }));
    std::vector<std::unique_ptr<RawPeer>> flood;
    for (int i = 0; i < 20; ++i) {
        flood.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(flood.back()->ConnectTo(b->address, Loopback(20 + i)));
        flood.back()->Send(
            QByteArray("\x01"
                       "F;f@x;1.1.2;"));
    }
    for (auto& p : flood) {
        ASSERT_TRUE(p->WaitForBytes(1));
        EXPECT_EQ(p->received.at(0), 4);  // busy
    }
    EXPECT_LE(b->calls->BusyConnectionCount(), CallControl::kMaxBusyConnections);
    EXPECT_EQ(b->state(), kStateTalking);
    // Each refused caller is one missed call, however much it sends.
    const int missed = b->missed()->EntryCount();
    EXPECT_GE(missed, 1);
    EXPECT_LE(missed, 20);
    flood.clear();
    ASSERT_TRUE(WaitFor([&] { return b->calls->BusyConnectionCount() == 0; }));
    EXPECT_EQ(b->state(), kStateTalking);
}

TEST_F(PeerInput, ASilentConnectionGivesLineOneBackAfterTheTimeOut) {
    ASSERT_TRUE(peer.ConnectTo(b->address, Loopback(14)));
    ASSERT_TRUE(WaitFor([&] { return b->state() == kStateCalling; }));
    EXPECT_EQ(b->timers->Interval(1), 35000);
    ASSERT_TRUE(b->timers->Fire(1));
    EXPECT_EQ(b->state(), kStateIdle);
    EXPECT_EQ(b->missed()->EntryCount(), 0);  // nobody said who called
    ASSERT_TRUE(WaitFor([&] { return peer.Closed(); }));
}

TEST_F(PeerInput, ACalleeThatStopsAnsweringEndsTheCallAfterThirtyRequests) {
    RawCallee callee;
    ASSERT_TRUE(callee.Listen(Loopback(15)));
    b->DialAddress(Loopback(15));
    ASSERT_TRUE(WaitFor([&] { return callee.last() && callee.last()->bytesAvailable() > 0; }));
    callee.last()->write(
        QByteArray("\x02"
                   "Quiet;1.1.2;"));
    ASSERT_TRUE(WaitFor([&] { return b->state() == kStateTalking; }));
    int stateDuringBox = -1;
    b->prompter.OnShow([&](const ScriptedPrompter::Shown&) { stateDuringBox = b->state(); });
    for (int tick = 1; tick <= 30; ++tick) {
        ASSERT_TRUE(b->timers->Fire(kTimerCallTick));
        EXPECT_EQ(b->line().lqmCounter, tick);
    }
    EXPECT_TRUE(b->boxes().isEmpty());
    ASSERT_TRUE(b->timers->Fire(kTimerCallTick));
    EXPECT_EQ(b->state(), kStateIdle);
    ASSERT_EQ(b->boxes().size(), 1);
    EXPECT_EQ(b->boxes().first(), "The call has abnormally terminated (No response from LQM)");
    EXPECT_EQ(stateDuringBox, kStateIdle);
    // 30 requests of 20 bytes went out, and nothing else after the caller ID and answer.
    QByteArray sent;
    WaitFor([&] {
        sent += callee.last()->readAll();
        return sent.count(QByteArray("\x09\x00\x00\x00", 4)) >= 30;
    });
    EXPECT_EQ(sent.count(QByteArray("\x09\x00\x00\x00", 4)), 30);
}

}  // namespace
}  // namespace hvn
