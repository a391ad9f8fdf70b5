// Capture and transmission: the hands-free gate and its hang-over, the sequence numbers, which
// lines get the voice, buffers coming back after MicOff, and the tuning modes.
#include "tests/audio/VoiceTestSupport.h"

namespace hvn::test {
namespace {

constexpr int kLevel = 160;  // hands-free level of these tests: 140 is quiet, 200 is loud

// Lays one buffer per peak end to end, so peaks[i] is what the device records in the i-th 120 ms
// step of the clock.
QByteArray Tape(const std::vector<int>& peaks) {
    QByteArray t;
    for (int p : peaks) t += BufferWithPeak(p);
    return t;
}

// One run through the gate, with peaks and txAfter of equal length because the test notes the
// light once per buffer. In SecondSpurtCountsOnFromTheEndMarker the counter starts at 41: the loud
// buffer goes as 42, three quiet ones as 43 to 45 and the fourth as 0. The fifth quiet buffer
// sends nothing yet leaves the light on, and the next loud one goes as 1.
struct GateCase {
    const char* name;
    std::vector<int> peaks;  // one capture buffer each
    bool handsFree;
    bool talkHeld;
    // Signed, while the sequences on the wire are compared as uint16_t: -2 is 65534 there, so the
    // first buffer sent carries 65535 and the second wraps to 0.
    int16_t startSequence;
    std::vector<uint16_t> sent;  // sequences of the datagrams, in order
    std::vector<bool> txAfter;   // line 1's Tx light after each buffer
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of its raw bytes; it has to stay in GateCase's namespace for that.
void PrintTo(const GateCase& c, std::ostream* os) {
    *os << c.name;
}

class GateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateTest, SendsWhatTheGateLetsThrough) {
    const GateCase& c = GetParam();
    VoiceRig rig(Loopback(2), {.tape = Tape(c.peaks)});
    DatagramCollector peer;
    ASSERT_TRUE(peer.Open(Loopback(3)));
    rig.Talk(1, Loopback(3), peer.LocalPort());
    // The counter is raised before a buffer is sent, so the first datagram carries this value plus
    // one. It has to be set before the first Advance.
    rig.host.lines[1].voiceSequence = c.startSequence;
    rig.host.settings.handsFreeLevel = kLevel;
    rig.host.handsFree = c.handsFree;
    rig.host.talkHeld = c.talkHeld;
    rig.engine->MicOn(1);
    ASSERT_TRUE(rig.engine->context().micOn);

    std::vector<bool> tx;
    for (size_t i = 0; i < c.peaks.size(); ++i) {
        rig.Advance(120);
        tx.push_back(rig.host.tx[1]);
    }
    // Waiting for the expected count alone would miss a surplus datagram, so a short settling time
    // follows before the exact size is checked. Where nothing is expected this wait is over at
    // once, and the settling is the only time a wrongly sent datagram has to show up.
    WaitFor([&] { return peer.got.size() >= c.sent.size(); }, 2000);
    Settle(20);
    ASSERT_EQ(peer.got.size(), c.sent.size());
    for (size_t i = 0; i < c.sent.size(); ++i) {
        EXPECT_EQ(peer.Sequence(i), c.sent[i]) << "datagram " << i;
        // Two bytes of sequence number come ahead of the GSM data. The 960 samples are six GSM
        // frames of 160 samples, packed at 65 bytes for every two frames: 3 * 65 = 195.
        EXPECT_EQ(peer.got[i].bytes.size(), 2 + 195) << "960 samples make 195 bytes";
        EXPECT_EQ(peer.got[i].from, Loopback(2)) << "sent from the voice socket";
        EXPECT_EQ(peer.got[i].port, rig.Port());
    }
    EXPECT_EQ(tx, c.txAfter);
}

// The function given last names each test after its case, so GateCase names have to be unique and
// made of letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    HandsFree, GateTest,
    ::testing::Values(
        GateCase{"QuietFromTheStartSendsNothing",
                 {140, 140, 140, 140},
                 true,
                 false,
                 0,
                 {},
                 {false, false, false, false}},
        // Four quiet buffers follow the speech, the last with sequence 0; the fifth is held back
        // and the sixth puts the Tx light out.
        GateCase{"SpeechThenSilence",
                 {200, 200, 140, 140, 140, 140, 140, 140},
                 true,
                 false,
                 0,
                 {1, 2, 3, 4, 5, 0},
                 {true, true, true, true, true, true, true, false}},
        GateCase{"SecondSpurtCountsOnFromTheEndMarker",
                 {200, 140, 140, 140, 140, 140, 200},
                 true,
                 false,
                 41,
                 {42, 43, 44, 45, 0, 1},
                 {true, true, true, true, true, true, true}},
        // TALK overrides the gate: every buffer goes, with sequence 0 while the counter is 1 or 0.
        GateCase{"TalkHeldSendsSilenceToo",
                 {200, 140, 140, 140, 140, 140, 140},
                 true,
                 true,
                 0,
                 {1, 2, 3, 4, 0, 0, 0},
                 {true, true, true, true, true, true, true}},
        GateCase{"HandsFreeOffCountsUpAndWraps",
                 {140, 200, 140, 140},
                 false,
                 false,
                 -2,  // 65534
                 {65535, 0, 1, 2},
                 {true, true, true, true}}),
    [](const auto& info) { return std::string(info.param.name); });

class CaptureTest : public ::testing::Test {
  protected:
    void SetUp() override { App(); }
};

TEST_F(CaptureTest, ConferenceSendsEachBufferToBothPeersWithTheirOwnSequence) {
    VoiceRig rig(Loopback(2), {.tape = Tape({200, 200, 200})});
    DatagramCollector a, b;
    ASSERT_TRUE(a.Open(Loopback(3)));
    ASSERT_TRUE(b.Open(Loopback(4)));
    rig.Talk(1, Loopback(3), a.LocalPort(), kStateConference);
    rig.Talk(2, Loopback(4), b.LocalPort(), kStateConference);
    // Starting the two counters far apart shows that each line counts for itself: peer a gets 11,
    // 12, 13 while peer b gets 501, 502, 503.
    rig.host.lines[1].voiceSequence = 10;
    rig.host.lines[2].voiceSequence = 500;
    rig.engine->MicOn(1);
    for (int i = 0; i < 3; ++i) rig.Advance(120);
    ASSERT_TRUE(WaitFor([&] { return a.got.size() == 3 && b.got.size() == 3; }));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(a.Sequence(i), 11 + i);
        EXPECT_EQ(b.Sequence(i), 501 + i);
        // Only the two sequence bytes may differ between the peers, so they are cut off before the
        // payloads are compared.
        EXPECT_EQ(a.got[i].bytes.mid(2), b.got[i].bytes.mid(2)) << "the same voice";
    }
    EXPECT_TRUE(rig.host.tx[1]);
    EXPECT_TRUE(rig.host.tx[2]);
}

// The held flags are bits added to the talking state, so a line can be talking and still get no
// voice; the gate itself is open here, since both buffers are loud.
TEST_F(CaptureTest, HeldOrRingingLinesGetNoVoice) {
    struct Case {
        int state;
        bool gets;
    } cases[] = {{kStateTalking, true},
                 {kStateConference, true},
                 {kStateTalking | kHeldHere, false},
                 {kStateTalking | kHeldByPeer, false},
                 {kStateCalling, false},
                 {kStateConfCalling, false},
                 {kStateIdle, false}};
    // A new rig and peer for each state keep the Tx light, the counter and the datagrams of one
    // case out of the next.
    for (const Case& c : cases) {
        VoiceRig rig(Loopback(2), {.tape = Tape({200, 200})});
        DatagramCollector peer;
        ASSERT_TRUE(peer.Open(Loopback(3)));
        rig.Talk(1, Loopback(3), peer.LocalPort(), c.state);
        rig.engine->MicOn(1);
        rig.Advance(120);
        rig.Advance(120);
        // A line that gets voice can be waited for. For the others there is no event to wait on,
        // so the sockets are given 50 ms in which an unwanted datagram would arrive.
        if (c.gets)
            EXPECT_TRUE(WaitFor([&] { return peer.got.size() == 2; })) << "state " << c.state;
        else
            Settle(50);
        EXPECT_EQ(peer.got.size(), c.gets ? 2u : 0u) << "state " << c.state;
        EXPECT_EQ(rig.host.tx[1], c.gets) << "state " << c.state;
    }
}

TEST_F(CaptureTest, BuffersHandedBackAfterMicOffAreNotSent) {
    VoiceRig rig(Loopback(2), {.tape = Tape({200, 200, 200, 200})});
    DatagramCollector peer;
    ASSERT_TRUE(peer.Open(Loopback(3)));
    rig.Talk(1, Loopback(3), peer.LocalPort());
    rig.host.handsFree = false;
    rig.engine->MicOn(1);
    rig.Advance(120);
    ASSERT_TRUE(WaitFor([&] { return peer.got.size() == 1; }));
    // Half a buffer recorded, then off: the partial buffer and the two empty ones come back.
    rig.clock->Advance(std::chrono::milliseconds(60));
    rig.backend->Pump();
    // MicOff only retires the three buffers that are still with the device. They are freed when
    // their completions are delivered, which takes the event loop; that is why the count is 3
    // right here and 0 after Settle.
    rig.engine->MicOff(1);
    EXPECT_FALSE(rig.host.tx[1]) << "MicOff puts the Tx lights out";
    EXPECT_EQ(rig.engine->capture().RetiredCount(), 3u);
    Settle(50);
    EXPECT_EQ(rig.engine->capture().RetiredCount(), 0u) << "freed when they came back";
    EXPECT_EQ(peer.got.size(), 1u);

    // On again at once: the new stream's buffers are its own, nothing old is sent twice.
    rig.engine->MicOn(1);
    rig.Advance(120);
    ASSERT_TRUE(WaitFor([&] { return peer.got.size() == 2; }));
    Settle(30);
    EXPECT_EQ(peer.got.size(), 2u);
    // The line's counter runs on across MicOff and MicOn: the first stream sent sequence 1, so the
    // first buffer of the second stream is 2.
    EXPECT_EQ(peer.Sequence(1), 2);
}

TEST_F(CaptureTest, MutedMicStaysOffAndNoDeviceLeavesItOff) {
    {
        VoiceRig rig(Loopback(2), {});
        rig.engine->SetMuted(true);
        rig.engine->MicOn(1);
        EXPECT_FALSE(rig.engine->context().micOn);
        EXPECT_FALSE(rig.engine->wavein().IsOpen());
        rig.engine->SetMuted(false);
        rig.engine->MicOn(1);
        EXPECT_TRUE(rig.engine->context().micOn);
    }
    {
        // The engine is built by hand here, on a backend without devices. The host and the list of
        // sleeps are declared first because the engine uses both by reference and has to be
        // destroyed before them.
        FakeHost host;
        host.debug.level = 1;
        std::vector<int> sleeps;
        AudioEngine engine(host, {.backend = CreateNoneAudioBackend(),
                                  .sleep = [&](int ms) { sleeps.push_back(ms); }});
        engine.InitWave();
        engine.MicOn(1);
        EXPECT_FALSE(engine.context().micOn);
        EXPECT_TRUE(sleeps.empty()) << "no retries on a machine without devices";
    }
}

TEST_F(CaptureTest, OpenRetriesFiveTimesOnABusyDevice) {
    bool busy = false;
    // The check captures the flag by reference, so the device can turn busy after the rig is built
    // and become free again later. Playback opens are not refused.
    VoiceRig rig(Loopback(2), {.formatCheck = [&](const WaveFormat&, bool capture) {
                     return capture && busy ? int(kAudioAllocated) : int(kAudioOk);
                 }});
    busy = true;
    rig.engine->MicOn(1);
    EXPECT_FALSE(rig.engine->context().micOn);
    // Each failed attempt is followed by a wait of 200 ms, five in all, before MicOn gives up and
    // leaves the microphone off.
    EXPECT_EQ(rig.sleeps, std::vector<int>(5, 200));
    EXPECT_EQ(rig.engine->wavein().status(), kAudioAllocated);
    busy = false;
    rig.sleeps.clear();
    rig.engine->MicOn(1);
    EXPECT_TRUE(rig.engine->context().micOn);
    EXPECT_TRUE(rig.sleeps.empty());
    // The device is no longer busy, so this refusal comes from the handle already being open after
    // MicOn.
    EXPECT_EQ(rig.engine->wavein().Open(&rig.engine->capture(), kCallbackWindow), kAudioAllocated)
        << "a held handle answers -5 at once";
}

TEST_F(CaptureTest, GainTuningLowersTheGainByPeakAndStopsAtZero) {
    VoiceRig rig(Loopback(2), {.tape = Tape(std::vector<int>(14, 255))});
    DatagramCollector peer;
    ASSERT_TRUE(peer.Open(Loopback(3)));
    rig.Talk(1, Loopback(3), peer.LocalPort());
    rig.host.settings.micGain = 20000;
    std::vector<unsigned> slider;
    rig.engine->OnGainTuned([&](unsigned g) { slider.push_back(g); });
    rig.engine->SetTuningMode(1);
    rig.engine->MicOn(1);
    for (int i = 0; i < 14; ++i) rig.Advance(120);
    ASSERT_EQ(slider.size(), 14u);
    // The reduction for one buffer is 25 for each step of the peak above 190: (255 - 190) * 25 =
    // 1625.
    EXPECT_EQ(slider[0], 20000u - 1625);
    EXPECT_EQ(slider[11], 20000u - 12 * 1625);
    // After twelve buffers 20000 - 19500 = 500 is left, less than one more reduction, so the gain
    // stops at 0 instead of wrapping. The slider callback still comes for each buffer.
    EXPECT_EQ(slider[12], 0u);
    EXPECT_EQ(slider[13], 0u);
    EXPECT_EQ(rig.host.settings.micGain, 0);
    const int vol = rig.mixer->FindControl(MixerLineType::kDstWaveIn, MixerLineType::kSrcMicrophone,
                                           MixerControlType::kVolume);
    ASSERT_GE(vol, 0);
    EXPECT_EQ(rig.mixer->Values(vol).front(), 0u) << "the microphone volume follows";
    Settle(20);
    EXPECT_TRUE(peer.got.empty()) << "tuning sends nothing";
}

TEST_F(CaptureTest, GainTuningReductionPerPeak) {
    // 25 at peak 191, nothing at 190 and below.
    for (auto [peak, reduction] :
         std::vector<std::pair<int, int>>{{190, 0}, {191, 25}, {200, 250}}) {
        VoiceRig rig(Loopback(2), {.tape = Tape({peak})});
        rig.host.settings.micGain = 30000;
        rig.engine->SetTuningMode(1);
        rig.engine->MicOn(1);
        rig.Advance(120);
        EXPECT_EQ(rig.host.settings.micGain, 30000 - reduction) << "peak " << peak;
    }
}

TEST_F(CaptureTest, NoiseMeasurementAveragesThePeaks) {
    VoiceRig rig(Loopback(2), {.tape = Tape({150, 170, 131})});
    rig.engine->SetTuningMode(4);
    rig.engine->MicOn(1);
    std::vector<int> noise;
    for (int i = 0; i < 3; ++i) {
        rig.Advance(120);
        noise.push_back(rig.engine->NoiseLevel());
    }
    // Each new peak is averaged with the level so far, starting from 0 and rounding down: (0 +
    // 150) / 2 = 75, (75 + 170) / 2 = 122, (122 + 131) / 2 = 126.
    EXPECT_EQ(noise, (std::vector<int>{75, 122, 126}));
}

TEST_F(CaptureTest, EchoTestHearingTheRingerForcesHalfDuplex) {
    VoiceRig rig(Loopback(2), {.tape = Tape({150, 200})});
    // The level lies between the two peaks on the tape, so the first buffer must leave the setting
    // alone and the second must switch it on, together with its menu check and the duplex text.
    rig.host.settings.handsFreeLevel = 180;
    rig.engine->SetTuningMode(5);
    rig.engine->MicOn(1);
    rig.Advance(120);
    EXPECT_FALSE(rig.host.settings.forceHalfDuplex) << "150 is below the level";
    rig.Advance(120);
    EXPECT_TRUE(rig.host.settings.forceHalfDuplex);
    EXPECT_TRUE(rig.host.checks[AudioEngine::kCmdForceHalfDuplex]);
    EXPECT_EQ(rig.engine->DuplexText(), "You have a Half Duplex sound card.");
}

}  // namespace
}  // namespace hvn::test
