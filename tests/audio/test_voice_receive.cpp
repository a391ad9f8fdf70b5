// The receive path: matching by the sender's address, the port probe, sizes that carry no
// voice, untrusted datagrams of any size and content, the half-duplex drop and switch, and the
// start of a talk spurt with its jitter pause.
#include "tests/audio/VoiceTestSupport.h"

#include <QFile>
#include <QRandomGenerator>

namespace hvn::test {
namespace {

struct RecordingDiag : IAudioDiagnostics {
    QStringList packetCounts, playQueues, jitter;
    std::vector<int> remoteLevels;
    void ShowPacketCount(const QString& t, int line) override {
        packetCounts << QStringLiteral("%1:%2").arg(line).arg(t);
    }
    void ShowPlayQueue(const QString& t) override { playQueues << t; }
    void ShowJitter(const QString& t) override { jitter << t; }
    void SetRemoteLevel(int p) override { remoteLevels.push_back(p); }
};

// A voice datagram: sequence, then `blocks` codec blocks of a loud buffer.
QByteArray VoiceDatagram(uint16_t seq, int blocks = 3) {
    // The codec is opened once and shared by all the calls, so successive datagrams come from one
    // continuing encoder.
    static CCompressor codec([](const QString&, const QString&, unsigned) { return IDOK; });
    static bool opened = codec.StartCompression() == CCompressor::kStartOpened;
    EXPECT_TRUE(opened);
    // A block is 320 samples before compression and 65 bytes after it. The default of three blocks
    // gives 960 samples and a datagram of 2 + 195 = 197 bytes.
    const QByteArray pcm = BufferWithPeak(220, blocks * 320);
    QByteArray out(2 + blocks * 65, 0);
    int n = blocks * 65;
    codec.Compress(reinterpret_cast<const uint8_t*>(pcm.constData()), pcm.size(),
                   reinterpret_cast<uint8_t*>(out.data()) + 2, &n);
    // Low byte first: 0x1234 is sent as 0x34, 0x12.
    out[0] = static_cast<char>(seq & 0xFF);
    out[1] = static_cast<char>(seq >> 8);
    return out;
}

class ReceiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        rig = std::make_unique<VoiceRig>(Loopback(5), VoiceRig::Options{});
        rig->engine->SetDiagnostics(&diag);
        ASSERT_TRUE(peer.Open(Loopback(6)));
        ASSERT_TRUE(peer2.Open(Loopback(8)));
        ASSERT_TRUE(stranger.Open(Loopback(7)));
        rig->Talk(1, Loopback(6), peer.LocalPort());
        // No pause by default, so voice plays as soon as the clock moves; the test of the pause
        // sets its own delay.
        rig->host.settings.jitterDelay = 0;
        rig->engine->SpeakerOn(1);
    }
    void Send(DatagramCollector& from, const QByteArray& bytes) {
        from.SendTo(bytes.constData(), static_cast<int>(bytes.size()), QHostAddress(rig->address),
                    rig->Port());
        // Read as they come, so the kernel's receive buffer never overflows in a test.
        QCoreApplication::processEvents();
    }
    int Queue() const { return rig->engine->context().playQueue; }

    // Declared before the rig so that it outlives the engine, which keeps a pointer to it.
    RecordingDiag diag;
    std::unique_ptr<VoiceRig> rig;
    DatagramCollector peer, peer2, stranger;
};

TEST_F(ReceiveTest, PortProbeFromTheLinesPeerSetsItsVoicePort) {
    QTemporaryDir logDir;
    SetLogFile(logDir.filePath(QStringLiteral("hvn.log")));
    rig->host.debug.level = 1;
    // A datagram of one byte is a port probe. The new voice port is the one the probe was sent
    // from, not something read from its content.
    Send(peer, QByteArray(1, '0'));
    ASSERT_TRUE(WaitFor([&] { return rig->host.lines[1].voicePort == peer.LocalPort(); }));
    const QString text =
        QStringLiteral("IP : Port set to %1 : %2").arg(Loopback(6)).arg(peer.LocalPort());
    EXPECT_EQ(rig->host.statuses.last(), text);
    QFile log(logDir.filePath(QStringLiteral("hvn.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // The log holds the same text as the status line, with the name of the reporting routine in
    // front.
    EXPECT_TRUE(log.readAll().contains(("PROCESSPENDINGDATAVOICE: " + text).toUtf8()));
    SetLogFile(QString());
    EXPECT_EQ(Queue(), 0) << "a probe is no voice";
}

TEST_F(ReceiveTest, ProbeMatchesLineTwoFirstAndStrangersChangeNothing) {
    rig->Talk(2, Loopback(8), 7770, kStateConference);
    // Both lines start with a port that neither sender is expected to use, so a change can be
    // traced to the probe that caused it.
    rig->host.lines[1].voicePort = 7770;
    Send(stranger, QByteArray(1, '0'));
    Send(peer2, QByteArray(1, '0'));
    ASSERT_TRUE(WaitFor([&] { return rig->host.lines[2].voicePort == peer2.LocalPort(); }));
    Settle(30);
    EXPECT_EQ(rig->host.lines[1].voicePort, 7770) << "the stranger's probe is ignored";
}

TEST_F(ReceiveTest, VoiceOfTheLinesPeerPlaysAndShowsItsSequence) {
    Send(peer, VoiceDatagram(0x1234));
    ASSERT_TRUE(WaitFor([&] { return Queue() == 1; }));
    EXPECT_EQ(rig->host.lines[1].receivedSequence, 0x1234);
    EXPECT_EQ(diag.packetCounts, QStringList{"1:4660"});
    ASSERT_EQ(diag.remoteLevels.size(), 1u);
    EXPECT_GT(diag.remoteLevels[0], 180) << "the loud buffer's peak, decoded";
    EXPECT_TRUE(rig->host.rx[1]);
    EXPECT_FALSE(rig->host.rx[2]);
    EXPECT_EQ(rig->engine->jitter().packets(), 1);
    // 960 samples decoded: the buffer plays for 120 ms, then the queue drains.
    rig->Advance(130);
    EXPECT_EQ(Queue(), 0);
    EXPECT_FALSE(rig->host.rx[1]) << "the Rx light goes out with the drained queue";
    EXPECT_EQ(diag.playQueues, QStringList{"0"});
}

// A peer sending faster than the card plays fills the play queue to its limit and no further;
// what is queued plays out, and the voice that comes afterwards plays again.
TEST_F(ReceiveTest, AFloodFromThePeerStopsAtThePlayQueueLimitAndVoiceGoesOn) {
    const int limit = VoiceReceiver::kMaxPlayQueue;
    // The clock stands still, so nothing plays and the queue can only grow. Numbering starts at 1
    // because 0 would mark the end of a spurt.
    for (int i = 0; i < limit + 50; ++i) Send(peer, VoiceDatagram(static_cast<uint16_t>(i + 1)));
    ASSERT_TRUE(WaitFor([&] { return rig->engine->jitter().packets() >= limit; }));
    // The wait above ends as soon as the limit is reached, so the surplus datagrams get time to
    // arrive before the exact counts are checked.
    Settle(20);
    EXPECT_EQ(Queue(), limit);
    EXPECT_EQ(rig->engine->jitter().packets(), limit) << "the surplus is not written";
    rig->Advance(limit * 120 + 50);  // 120 ms per buffer
    EXPECT_EQ(Queue(), 0);
    // Shows that reaching the limit is not a lasting state: once the queue has drained, the next
    // datagram is accepted.
    Send(peer, VoiceDatagram(1000));
    ASSERT_TRUE(WaitFor([&] { return Queue() == 1; }));
}

// Datagrams of every size from the peer and from a stranger, with random content: none may
// crash, the stranger's never reach the play stream, the peer's play when they hold at least one
// whole codec block and fit the 960-byte receive buffer.
TEST_F(ReceiveTest, DatagramsOfAnySizeFromAnyAddress) {
    // The sizes sit around the edges: 66 and 67 for the first whole block, 131 and 132 for the
    // second, 960 and 961 for the receive buffer. Size 1 is left out because from the peer it
    // would be a port probe.
    const int sizes[] = {0,   2,   3,   64,  65,  66,  67,  100, 130, 131,  132,  197,
                         200, 319, 320, 321, 520, 959, 960, 961, 962, 1000, 1500, 4000};
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    QRandomGenerator rng(7);
    int expected = 0;
    int sent = 0;
    for (int round = 0; round < 3; ++round) {
        for (int n : sizes) {
            QByteArray junk(n, 0);
            for (char& c : junk) c = static_cast<char>(rng.bounded(256));
            // Stranger and peer send identical bytes, so only the sender's address can explain a
            // different result.
            Send(stranger, junk);
            // A probe from the wrong address, which must not move the voice port checked at the
            // end.
            Send(stranger, QByteArray(1, 'x'));
            Send(peer, junk);
            sent += 3;
            // Integer division decides: 66 bytes give 64 / 65 = 0 blocks and are dropped, 67 give
            // one. 13 of the sizes qualify, so three rounds expect 39 buffers, and the play queue
            // limit must not be lower than that.
            if (n > 2 && n <= 960 && (n - 2) / 65 >= 1) ++expected;
        }
        // A flood of the largest from the stranger.
        for (int i = 0; i < 50; ++i) Send(stranger, QByteArray(4000, char(0xFF)));
    }
    ASSERT_TRUE(WaitFor([&] { return Queue() == expected; }, 5000))
        << Queue() << " of " << expected;
    Settle(100);
    EXPECT_EQ(Queue(), expected);
    EXPECT_EQ(rig->engine->jitter().packets(), expected);
    EXPECT_EQ(rig->host.lines[1].voicePort, peer.LocalPort()) << "never moved by a stranger";
    // As many buffers owned as queued, so the refused datagrams have left none behind.
    EXPECT_EQ(rig->engine->playback().Owned(), expected);
}

TEST_F(ReceiveTest, StrangersNeverReachThePlayStream) {
    for (int i = 0; i < 20; ++i) Send(stranger, VoiceDatagram(static_cast<uint16_t>(i + 1)));
    Settle(100);
    EXPECT_EQ(Queue(), 0);
    EXPECT_FALSE(rig->host.rx[1]);
    rig->Advance(500);
    const QByteArray out = rig->Output();
    // 500 ms at 8 samples per millisecond is 4000 samples. Without this check an empty output
    // would pass the next one.
    ASSERT_GE(out.size(), 4000);
    // 128 is the silence value of unsigned 8-bit samples.
    EXPECT_EQ(out.count(char(128)), out.size()) << "only silence was played";
}

TEST_F(ReceiveTest, WhenVoiceIsDropped) {
    // Holding TALK blocks voice only together with half duplex. The held row adds a flag to the
    // talking state, so a state check that ignored the flag would wrongly let the voice through.
    struct Case {
        const char* name;
        bool talkHeld;
        bool forceHalf;
        int state;
        bool plays;
    } cases[] = {
        {"talking", false, false, kStateTalking, true},
        {"conference", false, false, kStateConference, true},
        {"TALK held in full duplex", true, false, kStateTalking, true},
        {"TALK held in half duplex", true, true, kStateTalking, false},
        {"line held", false, false, kStateTalking | kHeldHere, false},
        {"line ringing", false, false, kStateCalling, false},
    };
    for (const Case& c : cases) {
        rig->host.talkHeld = c.talkHeld;
        rig->host.settings.forceHalfDuplex = c.forceHalf;
        rig->host.handsFree = false;  // no half-duplex switch in the way
        rig->host.lines[1].state = c.state;
        // Nothing plays between the rows, so the queue keeps what earlier rows added and each row
        // is measured against its own start.
        const int before = Queue();
        Send(peer, VoiceDatagram(5));
        // An accepted datagram can be waited for. A dropped one leaves no sign, so that branch
        // waits a fixed time and then checks that the count has not moved.
        if (c.plays)
            EXPECT_TRUE(WaitFor([&] { return Queue() == before + 1; })) << c.name;
        else
            Settle(50);
        EXPECT_EQ(Queue(), before + (c.plays ? 1 : 0)) << c.name;
    }
}

TEST_F(ReceiveTest, AReadErrorShowsTheBoxAndReadsNothing) {
    Send(peer, VoiceDatagram(1));
    Settle(20);  // the notification reads it first
    const int q = Queue();
    // The error code is passed in directly, so no real socket failure is needed. The queue length
    // was taken after the valid datagram was read and must stay the same.
    rig->engine->ProcessPendingDataVoice(10054);
    ASSERT_FALSE(rig->host.prompter.History().empty());
    EXPECT_EQ(rig->host.prompter.History().back().text, "Invalid voice data being Presented");
    EXPECT_EQ(rig->host.prompter.History().back().caption, "ERROR");
    EXPECT_EQ(Queue(), q);
}

TEST_F(ReceiveTest, FirstDatagramOfASpurtPausesForTheJitterDelay) {
    // Replaces the 0 set by the fixture, without which no timer would be started.
    rig->host.settings.jitterDelay = 250;
    Send(peer, VoiceDatagram(1));
    ASSERT_TRUE(WaitFor([&] { return Queue() == 1; }));
    EXPECT_TRUE(rig->host.manual.IsRunning(JitterControl::kTimerJitter));
    EXPECT_EQ(rig->host.manual.Interval(JitterControl::kTimerJitter), 250);
    Send(peer, VoiceDatagram(2));
    ASSERT_TRUE(WaitFor([&] { return Queue() == 2; }));
    // The second datagram joins the running pause. Restarting the timer for each one would put off
    // playback for as long as voice keeps coming.
    EXPECT_EQ(rig->host.manual.History().size(), 1u) << "one pause per spurt";
    // Paused: nothing plays however long the clock runs.
    rig->Advance(400);
    EXPECT_EQ(Queue(), 2);
    EXPECT_TRUE(rig->host.manual.Fire(JitterControl::kTimerJitter));
    EXPECT_FALSE(rig->host.manual.IsRunning(JitterControl::kTimerJitter)) << "one-shot";
    // The stream starts only now, so the first buffer ends after 120 ms and the second after 240;
    // the two steps check at 130 and 250 ms.
    rig->Advance(130);
    EXPECT_EQ(Queue(), 1);
    rig->Advance(120);
    EXPECT_EQ(Queue(), 0);
    // The next spurt pauses again.
    Send(peer, VoiceDatagram(3));
    ASSERT_TRUE(WaitFor([&] { return Queue() == 1; }));
    // No datagram with sequence 0 was sent, so the drained queue alone is enough to make the next
    // datagram start a new spurt.
    EXPECT_EQ(rig->host.manual.History().size(), 2u);
}

TEST_F(ReceiveTest, NoPauseWithoutADelayAndLineTwoLightsItsOwnRx) {
    rig->Talk(2, Loopback(8), peer2.LocalPort(), kStateConference);
    Send(peer2, VoiceDatagram(9));
    ASSERT_TRUE(WaitFor([&] { return Queue() == 1; }));
    EXPECT_TRUE(rig->host.rx[2]);
    EXPECT_FALSE(rig->host.rx[1]);
    EXPECT_TRUE(rig->host.manual.History().empty());
    EXPECT_EQ(rig->host.lines[2].receivedSequence, 9);
    EXPECT_EQ(rig->host.lines[1].receivedSequence, 0);
}

TEST_F(ReceiveTest, PayloadsOfOtherBufferSizesDecodeWhole) {
    // A sender with 320- or 640-byte buffers: 65 or 130 bytes per datagram.
    for (int blocks : {1, 2, 3}) {
        // The same sequence number comes in each round and still plays, so a repeated number is no
        // reason to drop a datagram.
        Send(peer, VoiceDatagram(1, blocks));
        ASSERT_TRUE(WaitFor([&] { return Queue() == 1; }));
        // The buffer plays for blocks x 40 ms.
        rig->Advance(blocks * 40 - 10);
        // Checked on both sides of the end: one block lasts 40 ms, so it is still queued at 30 and
        // gone at 45; three blocks are checked at 110 and 125 ms.
        EXPECT_EQ(Queue(), 1) << blocks;
        rig->Advance(15);
        EXPECT_EQ(Queue(), 0) << blocks;
    }
}

TEST(ReceiveHalfDuplexTest, SpeakerTakesOverAndTheMicComesBackWhenTheSpurtEnds) {
    App();
    VoiceRig rig(Loopback(5), {.fullDuplex = false});
    EXPECT_FALSE(rig.engine->FullDuplex()) << "the duplex test found a half-duplex card";
    EXPECT_EQ(rig.engine->DuplexText(), "You have a Half Duplex sound card.");
    DatagramCollector peer;
    ASSERT_TRUE(peer.Open(Loopback(6)));
    rig.Talk(1, Loopback(6), peer.LocalPort());
    rig.host.settings.jitterDelay = 0;
    // Only the microphone is switched on. The speaker must be opened by the receive path when the
    // first voice arrives.
    rig.engine->MicOn(1);
    ASSERT_TRUE(rig.engine->context().micOn);
    auto send = [&](uint16_t seq) {
        const QByteArray d = VoiceDatagram(seq);
        peer.SendTo(d.constData(), static_cast<int>(d.size()), QHostAddress(rig.address),
                    rig.Port());
    };
    send(1);
    ASSERT_TRUE(WaitFor([&] { return rig.engine->context().playQueue == 1; }));
    EXPECT_FALSE(rig.engine->context().micOn);
    EXPECT_TRUE(rig.engine->context().speakerOn);
    // The end marker 0 still carries voice, so it adds a second buffer, and the microphone has to
    // wait until both have played.
    send(0);
    ASSERT_TRUE(WaitFor([&] { return rig.engine->context().playQueue == 2; }));
    rig.Advance(250);
    EXPECT_EQ(rig.engine->context().playQueue, 0);
    EXPECT_FALSE(rig.engine->context().speakerOn) << "drained: the speaker gives way";
    EXPECT_TRUE(rig.engine->context().micOn) << "and the microphone takes over again";
}

TEST(ReceiveHalfDuplexTest, HangingUpDuringASpurtLeavesTheMicOff) {
    App();
    VoiceRig rig(Loopback(5), {.fullDuplex = false});
    DatagramCollector peer;
    ASSERT_TRUE(peer.Open(Loopback(6)));
    rig.Talk(1, Loopback(6), peer.LocalPort());
    rig.host.settings.jitterDelay = 0;
    rig.engine->MicOn(1);
    const QByteArray d = VoiceDatagram(1);
    // Three buffers are left unplayed, so that closing the speaker has something to hand back.
    for (int i = 0; i < 3; ++i)
        peer.SendTo(d.constData(), static_cast<int>(d.size()), QHostAddress(rig.address),
                    rig.Port());
    ASSERT_TRUE(WaitFor([&] { return rig.engine->context().playQueue == 3; }));
    // Hang-up: speaker and microphone off; the queued buffers come back afterwards.
    rig.host.lines[1] = LineRecord{};
    // The line record is already empty when the buffers return. The drain that gives the
    // microphone back in the test above must not do so here, because there is no call left.
    rig.engine->SpeakerOff(1);
    rig.engine->MicOff(1);
    // The clock is not advanced, so the buffers come back because the stream was closed and not
    // because they were played.
    Settle(50);
    EXPECT_EQ(rig.engine->context().playQueue, 0);
    EXPECT_FALSE(rig.engine->context().micOn);
    // Looks at the capture stream itself, since the flag alone could be off while the device stays
    // open.
    EXPECT_FALSE(rig.engine->wavein().IsOpen());
    EXPECT_EQ(rig.engine->playback().Owned(), 0) << "every buffer freed";
}

}  // namespace
}  // namespace hvn::test
