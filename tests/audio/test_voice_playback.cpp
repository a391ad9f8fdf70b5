// The play stream: the speaker switch and its open delay, the play queue and what a drained
// queue does, closing with buffers queued, the echo test's replay, and the call-waiting beep.
#include "tests/audio/VoiceTestSupport.h"

namespace hvn::test {
namespace {

class PlaybackTest : public ::testing::Test {
  protected:
    void SetUp() override { App(); }

    // Writes `n` buffers of `bytes` loud samples, as the receive path does.
    static void Write(VoiceRig& rig, int n, int bytes = 960, int peak = 200) {
        for (int i = 0; i < n; ++i) {
            // A new buffer for each write, because ownership passes to the playback object, which
            // has to free it or hand it back to the stream.
            auto b = std::make_unique<WaveBuffer>();
            ASSERT_EQ(b->Init(bytes), kAudioOk);
            const QByteArray pcm = BufferWithPeak(peak, bytes);
            std::copy(pcm.begin(), pcm.end(), b->data);
            rig.engine->playback().WriteReceived(std::move(b));
        }
    }
};

TEST_F(PlaybackTest, BeepSamplesRepeatEveryEightSamples) {
    const std::vector<uint8_t> s = VoicePlayback::BeepSamples();
    ASSERT_EQ(s.size(), 3000u);
    // One period swings around the silence value 128, up to 255 and down to 1. The 3000 samples
    // hold 375 whole periods, so the tone ends where a new period would begin.
    const std::vector<uint8_t> period = {128, 217, 255, 217, 128, 39, 1, 39};
    for (size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], period[i % 8]) << "sample " << i;
}

TEST_F(PlaybackTest, PlayBeepPlaysTheToneToItsEndAndLeavesTheSpeakerOff) {
    VoiceRig rig(Loopback(20), {});
    rig.engine->PlayBeep();
    EXPECT_FALSE(rig.engine->context().speakerOn);
    Settle(20);
    EXPECT_EQ(rig.engine->playback().Owned(), 0) << "the tone's buffer came back and was freed";
    EXPECT_EQ(rig.engine->context().playQueue, 0) << "the tone is not received voice";
    const QByteArray out = rig.Output();
    const std::vector<uint8_t> beep = VoicePlayback::BeepSamples();
    const QByteArray tone(reinterpret_cast<const char*>(beep.data()), 3000);
    // Searching for the tone as one block means that a gap or a lost sample in the middle fails
    // the test.
    EXPECT_GE(out.indexOf(tone), 0) << "all 3000 samples played, in order";
}

TEST_F(PlaybackTest, PlayBeepDuringACallKeepsTheSpeakerOn) {
    VoiceRig rig(Loopback(20), {});
    rig.engine->SpeakerOn(1);
    rig.engine->PlayBeep();
    EXPECT_TRUE(rig.engine->context().speakerOn);
    // The tone must leave the stream open and usable, so a received buffer is written afterwards
    // and has to play out.
    Write(rig, 1);
    rig.Advance(130);
    EXPECT_EQ(rig.engine->context().playQueue, 0) << "voice plays on after the tone";
}

TEST_F(PlaybackTest, SpeakerOnOpensAtOnceAndTriesFiveTimes) {
    // Captured by reference, so the test can make the card refuse playback after the rig is built.
    // Capture formats are still accepted.
    bool busy = false;
    VoiceRig rig(Loopback(20), {.formatCheck = [&](const WaveFormat&, bool capture) {
                     return !capture && busy ? int(kAudioAllocated) : int(kAudioOk);
                 }});
    rig.engine->SpeakerOn(1);
    EXPECT_TRUE(rig.sleeps.empty()) << "no wait after an open that worked";
    rig.sleeps.clear();
    rig.engine->SpeakerOn(1);
    EXPECT_TRUE(rig.sleeps.empty()) << "already on";
    rig.engine->SpeakerOff(1);
    busy = true;
    EXPECT_EQ(rig.engine->playback().SpeakerOn(1), kAudioAllocated);
    // Each failed attempt is followed by a wait of 200 ms, so a busy card costs 5 x 200 = 1000 ms
    // before the error is returned.
    EXPECT_EQ(rig.sleeps, std::vector<int>(5, 200));
    EXPECT_FALSE(rig.engine->context().speakerOn);
    // Voice arriving now is freed at once and not counted.
    Write(rig, 1);
    EXPECT_EQ(rig.engine->context().playQueue, 0);
    EXPECT_EQ(rig.engine->playback().Owned(), 0);
    EXPECT_EQ(rig.engine->jitter().packets(), 0);
}

TEST_F(PlaybackTest, SpeakerOffWithBuffersQueuedHandsThemAllBack) {
    VoiceRig rig(Loopback(20), {});
    rig.engine->SpeakerOn(1);
    // Lit by hand, so that the check below shows that closing puts the light out.
    rig.host.rx[1] = true;
    Write(rig, 4);
    EXPECT_EQ(rig.engine->context().playQueue, 4);
    rig.engine->SpeakerOff(1);
    EXPECT_FALSE(rig.engine->wavestream().IsOpen());
    // The buffers come back through the event loop after the stream is closed, so the counts are
    // only right once it has run.
    Settle(30);
    EXPECT_EQ(rig.engine->context().playQueue, 0);
    EXPECT_FALSE(rig.host.rx[1]);
    EXPECT_EQ(rig.engine->playback().Owned(), 0);
}

TEST_F(PlaybackTest, FullDuplexDrainOnlyResetsTheStream) {
    VoiceRig rig(Loopback(20), {});
    rig.engine->MicOn(1);
    rig.engine->SpeakerOn(1);
    Write(rig, 2);
    // Two buffers last 240 ms, so the queue is empty after 250. On a half-duplex card this drain
    // would swap speaker and microphone; here both must stay on.
    rig.Advance(250);
    EXPECT_EQ(rig.engine->context().playQueue, 0);
    EXPECT_TRUE(rig.engine->context().micOn);
    EXPECT_TRUE(rig.engine->context().speakerOn);
    EXPECT_EQ(rig.engine->wavestream().GetPosition(), 0) << "reset: the next spurt starts at 0";
}

TEST_F(PlaybackTest, EchoTestReplaysTheSameBuffer) {
    VoiceRig rig(Loopback(20), {});
    rig.engine->SpeakerOn(1);
    rig.engine->SetTuningMode(5);
    // 320 samples last 40 ms, so each step of the loop below covers one pass of the buffer.
    Write(rig, 1, 320, 230);
    for (int i = 0; i < 6; ++i) rig.Advance(40);
    EXPECT_EQ(rig.engine->context().playQueue, 1) << "written again instead of freed";
    EXPECT_EQ(rig.engine->playback().Owned(), 1);
    // Back in mode 0 the buffer is freed at its next return, and 45 ms is enough for the pass
    // still playing.
    rig.engine->SetTuningMode(0);
    rig.Advance(45);
    EXPECT_EQ(rig.engine->context().playQueue, 0);
    EXPECT_EQ(rig.engine->playback().Owned(), 0);
    const QByteArray out = rig.Output();
    // One pass counts for 320 / 7 = 45 samples at the peak value, so six passes need at least 270.
    EXPECT_GE(out.count(char(230)), 6 * (320 / 7)) << "played over and over";
}

}  // namespace
}  // namespace hvn::test
