// The ALSA backend over a timed test device that plays in real time and underruns like a card:
// every playback buffer comes back once it has played, also the last one of a talk spurt after
// which the device runs dry; the position counts what was heard; a device that goes away hands
// everything back; a sound stops at once whatever the device's pace.
#ifdef HVN_WITH_ALSA
#include "AudioTestSupport.h"
#include "TimedPcm.h"

#include <QElapsedTimer>
#include <QTest>

namespace hvn {
namespace {

using test::OutCollector;
using test::TimedPcmOptions;
using test::TimedPcmSystem;

struct Timed : OutCollector {
    QElapsedTimer clock;
    std::vector<qint64> at;  // ms after the first write, per buffer handed back
    void OnWomDone(WaveBuffer* b) override {
        OutCollector::OnWomDone(b);
        at.push_back(clock.elapsed());
    }
};

class AlsaTimedTest : public test::AudioTest {
  protected:
    std::shared_ptr<TimedPcmSystem> system_ = std::make_shared<TimedPcmSystem>();
    std::unique_ptr<IAudioBackend> backend_ = CreateAlsaAudioBackend("timed", system_);

    // `count` buffers of `bytes` written at once on an open stream.
    void WriteSpurt(IWaveOutDevice& out, std::vector<WaveBuffer>& b, int bytes) {
        for (auto& x : b) {
            ASSERT_EQ(x.Init(static_cast<uint32_t>(bytes)), 0);
            std::memset(x.data, 200, static_cast<size_t>(bytes));
            ASSERT_EQ(out.Prepare(&x), 0);
            ASSERT_EQ(out.Write(&x), 0);
        }
    }
};

// The case of the talk spurt: buffers written, the device plays them and runs dry.
TEST_F(AlsaTimedTest, EveryBufferOfASpurtComesBackOnceItHasPlayedAlsoAcrossTheUnderrun) {
    auto out = backend_->CreateWaveOut();
    Timed c;
    ASSERT_EQ(out->Open(WaveFormat{}, &c), 0);
    struct Case {
        int buffers;
        int bytes;
    };
    // One 120 ms buffer (the last of every spurt is alone at the end), then a spurt of three,
    // then buffers shorter than a period.
    for (Case k : {Case{1, 960}, Case{3, 960}, Case{4, 100}}) {
        SCOPED_TRACE(testing::Message() << k.buffers << " x " << k.bytes);
        c.got.clear();
        c.at.clear();
        std::vector<WaveBuffer> b(static_cast<size_t>(k.buffers));
        c.clock.start();
        WriteSpurt(*out, b, k.bytes);
        const int playMs = k.buffers * k.bytes / 8;
        ASSERT_TRUE(QTest::qWaitFor([&] { return c.got.size() == b.size(); }, playMs + 1500))
            << c.got.size() << " of " << b.size() << " came back";
        for (size_t i = 0; i < b.size(); ++i) EXPECT_EQ(c.got[i], &b[i]);
        // Not before it was heard, and soon after: a period (20 ms), the device thread's tick,
        // some slack for a loaded machine (before, it never came back, or after a second).
        EXPECT_GE(c.at.back(), playMs - 25);
        EXPECT_LE(c.at.back(), playMs + 300);
        EXPECT_EQ(out->Position(), k.buffers * k.bytes) << "the position counts all that played";
        // The drained stream is reset, as the telephone does after every spurt.
        ASSERT_EQ(out->Reset(), 0);
        EXPECT_EQ(out->Position(), 0);
    }
    EXPECT_GE(system_->Playback().at(0)->Underruns(), 3) << "the device ran dry after each spurt";
    EXPECT_EQ(out->Close(), 0);
}

TEST_F(AlsaTimedTest, APausedStreamKeepsItsBuffersAndPlaysThemAfterTheRestart) {
    auto out = backend_->CreateWaveOut();
    Timed c;
    ASSERT_EQ(out->Open(WaveFormat{}, &c), 0);
    ASSERT_EQ(out->Pause(), 0);
    std::vector<WaveBuffer> b(2);
    c.clock.start();
    WriteSpurt(*out, b, 480);
    QTest::qWait(200);
    EXPECT_TRUE(c.got.empty()) << "nothing plays during the pause";
    ASSERT_EQ(out->Restart(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.got.size() == 2; }, 1500));
    EXPECT_GE(c.at.back(), 200 + 120 - 25);
    const std::vector<uint8_t> played = system_->Playback().at(0)->Played();
    EXPECT_EQ(played.size(), 960u);
    EXPECT_EQ(out->Close(), 0);
}

// A sound server that stalls when its side of the stream runs low (PulseAudio waits for a
// buffer's worth before it plays again, while the plugin still says RUNNING with the same delay):
// the few milliseconds it holds are given up and what is written next plays. Before, the stream
// stood still with the last 20 ms until a second of frames had piled up behind it.
TEST_F(AlsaTimedTest, AStreamTheServerLeavesStandingPlaysOnWithWhatComesNext) {
    TimedPcmOptions o;
    o.stallBelowFrames = 200;  // 25 ms
    auto system = std::make_shared<TimedPcmSystem>(o);
    auto backend = CreateAlsaAudioBackend("timed", system);
    auto out = backend->CreateWaveOut();
    Timed c;
    ASSERT_EQ(out->Open(WaveFormat{}, &c), 0);
    c.clock.start();
    std::vector<WaveBuffer> first(1), next(1);
    WriteSpurt(*out, first, 960);
    // Heard up to the stall (100 ms), then held at most the stall's limit and a tick.
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.got.size() == 1; }, 1500))
        << "the buffer held by the stalled server came back";
    EXPECT_LE(c.at[0], 120 + 60 + 300);
    EXPECT_GE(system->Playback().at(0)->Stalls(), 1) << "the server stalled";
    const qint64 at = c.clock.elapsed();
    WriteSpurt(*out, next, 960);
    ASSERT_TRUE(QTest::qWaitFor([&] { return out->Position() >= 960 + 800; }, 1500))
        << "what came next was heard";
    EXPECT_LE(c.clock.elapsed() - at, 100 + 300);
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.got.size() == 2; }, 1500));
    EXPECT_EQ(out->Close(), 0);
}

// The beep waits on the position: it must reach the bytes written once they have played.
TEST_F(AlsaTimedTest, ThePositionReachesTheEndOfAShortSoundSoonAfterItPlayed) {
    auto out = backend_->CreateWaveOut();
    Timed c;
    ASSERT_EQ(out->Open(WaveFormat{}, &c), 0);
    std::vector<WaveBuffer> b(1);
    QElapsedTimer t;
    t.start();
    WriteSpurt(*out, b, 3000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return out->Position() >= 3000; }, 2000));
    EXPECT_LE(t.elapsed(), 375 + 300);
    EXPECT_GE(t.elapsed(), 375 - 25);
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.got.size() == 1; }, 500));
    EXPECT_EQ(out->Close(), 0);
}

TEST_F(AlsaTimedTest, AGainOnTheStreamScalesOurSamplesOnly) {
    std::vector<uint8_t> u8 = {128, 255, 0, 192, 64};
    ApplyStreamGain(u8.data(), u8.size(), 8, 32768);
    EXPECT_EQ(u8, (std::vector<uint8_t>{128, 191, 64, 160, 96}));
    std::vector<uint8_t> s16 = {0x00, 0x40, 0x00, 0xc0};  // 16384, -16384
    ApplyStreamGain(s16.data(), s16.size(), 16, 0);
    EXPECT_EQ(s16, (std::vector<uint8_t>{0, 0, 0, 0}));
    std::vector<uint8_t> same = {1, 2, 3};
    ApplyStreamGain(same.data(), same.size(), 8, 65535);
    EXPECT_EQ(same, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(AlsaTimedTest, ADeviceThatGoesAwayHandsEveryBufferBackAndRefusesMore) {
    auto out = backend_->CreateWaveOut();
    Timed c;
    ASSERT_EQ(out->Open(WaveFormat{}, &c), 0);
    std::vector<WaveBuffer> b(8);
    c.clock.start();
    WriteSpurt(*out, b, 960);  // about a second of sound
    QTest::qWait(150);
    system_->Kill();
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.got.size() == b.size(); }, 500))
        << "buffers that can no longer play come back at once";
    EXPECT_LE(c.at.back(), 150 + 300);
    WaveBuffer late;
    ASSERT_EQ(late.Init(320), 0);
    ASSERT_EQ(out->Prepare(&late), 0);
    EXPECT_EQ(out->Write(&late), kAudioNoDriver);
    EXPECT_EQ(out->Reset(), 0);
    EXPECT_EQ(out->Close(), 0);
    // Once the server is back, a new stream plays again.
    system_->Revive();
    Timed again;
    ASSERT_EQ(out->Open(WaveFormat{}, &again), 0);
    std::vector<WaveBuffer> b2(1);
    again.clock.start();
    WriteSpurt(*out, b2, 320);
    EXPECT_TRUE(QTest::qWaitFor([&] { return again.got.size() == 1; }, 1000));
    EXPECT_EQ(out->Close(), 0);
}

TEST_F(AlsaTimedTest, ADeviceThatRefusesTheFormatIsReportedAsSuch) {
    auto refusing = std::make_shared<TimedPcmSystem>(test::TimedPcmOptions{.refuseFormat = true});
    auto backend = CreateAlsaAudioBackend("timed", refusing);
    auto out = backend->CreateWaveOut();
    auto in = backend->CreateWaveIn();
    EXPECT_EQ(out->QueryFormat(WaveFormat{}), kAudioBadFormat);
    EXPECT_EQ(out->Open(WaveFormat{}, nullptr), kAudioBadFormat);
    EXPECT_EQ(in->Open(WaveFormat{}, nullptr), kAudioBadFormat);
    EXPECT_FALSE(out->IsOpen());
}

// A ring sound that loops on a device: stopping it takes no time on the calling thread, also
// while the device's ring is full and the sound's thread waits on it.
TEST_F(AlsaTimedTest, StoppingALoopingSoundReturnsAtOnce) {
    WaveFormat f;
    QByteArray tone(8000, char(200));
    ASSERT_TRUE(test::WriteWav(Path("ring.wav"), f, tone));
    auto player = backend_->CreateSoundPlayer({});
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(player->PlaySound(Path("ring.wav"), kSndAsync | kSndLoop));
        QTest::qWait(120);
        EXPECT_TRUE(player->IsPlaying());
        QElapsedTimer t;
        t.start();
        player->Stop();
        EXPECT_LT(t.elapsed(), 5) << "Stop waited on the device";
        EXPECT_FALSE(player->IsPlaying());
    }
    // A new sound after a stop plays at once too.
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(player->PlaySound(Path("ring.wav"), kSndAsync));
    EXPECT_LT(t.elapsed(), 50);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !player->IsPlaying(); }, 3000));
    EXPECT_GE(t.elapsed(), 900) << "the whole second played";
}

}  // namespace
}  // namespace hvn
#endif  // HVN_WITH_ALSA
