// The sound player on the WAV-file backend (manual clock, and once in real time), on the none
// backend, the recording test double, and the generated sound files.
#include "platform/audio/FileAudioBackend.h"
#include "platform/audio/RecordingSoundPlayer.h"

#include "AudioTestSupport.h"

#include <QDir>
#include <QElapsedTimer>

using namespace std::chrono_literals;

namespace hvn {
namespace {

using test::Pattern;

// Tag and text stay apart here because the tests compare the tag whole and search the text for a
// part.
struct LogLine {
    QString tag, text;
};

// Fixture around a file backend whose time stands still until Step moves it. Positions in the
// output file are therefore exact: the voice format takes 8 bytes per millisecond, so 50 ms are
// 400 bytes.
class SoundPlayerTest : public test::AudioTest {
  protected:
    void SetUp() override {
        test::AudioTest::SetUp();
        // 100 ms of a pattern, and a second, different sound.
        ASSERT_TRUE(test::WriteWav(Path("a.wav"), WaveFormat{}, Pattern(800)));
        // 400 bytes are 50 ms, half the length of a.wav. The 77 gives another pattern, so the
        // output shows which of the two sounds was playing.
        ASSERT_TRUE(test::WriteWav(Path("b.wav"), WaveFormat{}, Pattern(400, 77)));
        QFile broken(Path("broken.wav"));
        ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
        // The length is given because the text contains zero bytes. The header is well formed, its
        // size 16 covering "WAVE" and the 12 bytes after it, but there is neither a format nor a
        // data chunk.
        broken.write("RIFF\x10\0\0\0WAVEjunkjunkjunk", 24);
        broken.close();
        FileAudioOptions o;
        o.outputPath = Path("out.wav");
        // The backend shares this clock with the fixture; without one it runs in real time, as
        // ASynchronousSoundReturnsWhenItHasPlayed uses it.
        o.clock = clock_;
        backend_ = std::make_unique<FileAudioBackend>(o);
        player_ = backend_->CreateSoundPlayer([this](const QString& tag, const QString& text) {
            log_.push_back({tag, text});
        });
    }
    // The clock moves first and Pump then brings the backend up to the new time. Advancing alone
    // would write no output.
    void Step(std::chrono::nanoseconds d) {
        clock_->Advance(d);
        backend_->Pump();
    }
    // The player goes before the backend that made it, and the file is read after both are gone,
    // when it is complete. A test can call this once, as its last step, because both pointers are
    // empty afterwards.
    QByteArray Output() {
        player_.reset();
        backend_.reset();
        return test::ReadVoice(Path("out.wav"));
    }

    std::shared_ptr<ManualAudioClock> clock_ = std::make_shared<ManualAudioClock>();
    std::unique_ptr<FileAudioBackend> backend_;
    std::unique_ptr<ISoundPlayer> player_;
    std::vector<LogLine> log_;
};

// The sound lies exactly where it was started: 50 ms of silence, 100 ms of pattern and 50 ms of
// silence make 400 + 800 + 400 = 1600 bytes.
TEST_F(SoundPlayerTest, AnAsynchronousSoundPlaysOnceIntoTheOutput) {
    Step(50ms);
    ASSERT_TRUE(player_->PlaySound(Path("a.wav"), kSndAsync | kSndNoDefault));
    EXPECT_TRUE(player_->IsPlaying());
    // 99 ms into a sound of 100 ms it still plays; the next millisecond ends it.
    Step(99ms);
    EXPECT_TRUE(player_->IsPlaying());
    Step(1ms);
    EXPECT_FALSE(player_->IsPlaying());
    Step(50ms);
    const QByteArray out = Output();
    ASSERT_EQ(out.size(), 1600);
    // 128 is the middle of unsigned 8-bit samples, that is, silence.
    EXPECT_EQ(out.left(400), QByteArray(400, char(128)));
    EXPECT_EQ(out.mid(400, 800), Pattern(800));
    EXPECT_EQ(out.mid(1200), QByteArray(400, char(128)));
    EXPECT_TRUE(log_.empty());
}

// 250 ms hold two whole rounds and half of a third, 2000 bytes without a gap between rounds. Stop
// cuts the third round at once, and the remaining 100 ms are 800 bytes of silence.
TEST_F(SoundPlayerTest, ALoopingSoundRepeatsUntilStopped) {
    ASSERT_TRUE(player_->PlaySound(Path("a.wav"), kSndAsync | kSndLoop));
    Step(250ms);
    EXPECT_TRUE(player_->IsPlaying());
    player_->Stop();
    EXPECT_FALSE(player_->IsPlaying());
    Step(100ms);
    const QByteArray out = Output();
    ASSERT_EQ(out.size(), 2800);
    EXPECT_EQ(out.left(800), Pattern(800));
    EXPECT_EQ(out.mid(800, 800), Pattern(800));
    EXPECT_EQ(out.mid(1600, 400), Pattern(400));
    EXPECT_EQ(out.mid(2000), QByteArray(800, char(128)));
}

TEST_F(SoundPlayerTest, NoStopLeavesThePlayingSoundAloneAndANewSoundReplacesIt) {
    ASSERT_TRUE(player_->PlaySound(Path("a.wav"), kSndAsync | kSndLoop));
    Step(10ms);
    // Presence sound while the ringer plays: skipped.
    EXPECT_FALSE(player_->PlaySound(Path("b.wav"), kSndAsync | kSndNoStop));
    Step(10ms);
    // Without kSndNoStop the new sound stops the ringer.
    ASSERT_TRUE(player_->PlaySound(Path("b.wav"), kSndAsync));
    Step(50ms);
    EXPECT_FALSE(player_->IsPlaying());
    // Nothing plays now: kSndNoStop plays.
    EXPECT_TRUE(player_->PlaySound(Path("b.wav"), kSndAsync | kSndNoStop));
    Step(50ms);
    const QByteArray out = Output();
    // The first sound ran for two steps of 10 ms, so its 160 bytes run on across the refused call.
    // The second sound then starts at byte 160 from its own beginning, and its repeat follows
    // directly at 560.
    EXPECT_EQ(out.left(160), Pattern(160));
    EXPECT_EQ(out.mid(160, 400), Pattern(400, 77));
    EXPECT_EQ(out.mid(560, 400), Pattern(400, 77));
}

// The call with a null name succeeds, although it plays nothing, because stopping is what was
// asked for.
TEST_F(SoundPlayerTest, AnEmptyNameStopsTheSound) {
    ASSERT_TRUE(player_->PlaySound(Path("a.wav"), kSndAsync | kSndLoop));
    EXPECT_TRUE(player_->PlaySound(QString(), 0));
    EXPECT_FALSE(player_->IsPlaying());
}

TEST_F(SoundPlayerTest, MissingOrBrokenFilesPlayNothingAndAreLogged) {
    ASSERT_TRUE(player_->PlaySound(Path("a.wav"), kSndAsync | kSndLoop));
    const QString files[] = {Path("nothere.wav"), Path("broken.wav")};
    for (const QString& f : files) {
        SCOPED_TRACE(f.toStdString());
        // Cleared for each file, so that the size check proves one line per failed call.
        log_.clear();
        EXPECT_FALSE(player_->PlaySound(f, kSndAsync | kSndNoDefault));
        ASSERT_EQ(log_.size(), 1u);
        EXPECT_EQ(log_[0].tag, "PLAYSOUND");
        EXPECT_TRUE(log_[0].text.contains(f)) << log_[0].text.toStdString();
        // The failed call still stopped the sound before it.
        EXPECT_FALSE(player_->IsPlaying());
    }
    // The looping sound was started and stopped before the clock moved, so these 20 ms are 160
    // bytes of pure silence.
    Step(20ms);
    EXPECT_EQ(Output(), QByteArray(160, char(128)));
}

TEST_F(SoundPlayerTest, ASynchronousSoundReturnsWhenItHasPlayed) {
    // Real time: a 100 ms sound blocks the caller for about that long.
    FileAudioOptions o;
    o.outputPath = Path("rt.wav");
    auto backend = std::make_unique<FileAudioBackend>(o);
    auto player = backend->CreateSoundPlayer({});
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(player->PlaySound(Path("a.wav"), kSndSync));
    // The bound is a little under 100 ms to leave room for timer granularity. There is no upper
    // bound, as a busy machine may take longer.
    EXPECT_GE(t.elapsed(), 95);
    EXPECT_FALSE(player->IsPlaying());
}

// Both calls fail, but for reasons the log keeps apart: an existing file meets the missing device,
// while a missing file is reported as such.
TEST_F(SoundPlayerTest, TheNoneBackendPlaysNothing) {
    auto none = CreateAudioBackend("none");
    std::vector<LogLine> log;
    auto player = none->CreateSoundPlayer([&](const QString& tag, const QString& text) {
        log.push_back({tag, text});
    });
    EXPECT_FALSE(player->PlaySound(Path("a.wav"), kSndAsync | kSndLoop));
    EXPECT_FALSE(player->IsPlaying());
    EXPECT_FALSE(player->PlaySound(Path("nothere.wav"), kSndAsync));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].text.contains("no wave output device"));
    EXPECT_TRUE(log[1].text.contains("file not found"));
}

// The double keeps a list of calls besides the state of what plays. Refused and failed calls are
// listed too, and Stop appears as an entry of its own, which makes six entries in all.
TEST(RecordingSoundPlayerTest, RecordsCallsAndKnowsWhatPlays) {
    RecordingSoundPlayer p;
    EXPECT_TRUE(p.PlaySound("ring.wav", kSndAsync | kSndLoop));
    EXPECT_EQ(p.Playing(), "ring.wav");
    EXPECT_TRUE(p.Looping());
    EXPECT_FALSE(p.PlaySound("on.wav", kSndAsync | kSndNoStop));
    EXPECT_EQ(p.Playing(), "ring.wav");
    p.Stop();
    EXPECT_FALSE(p.IsPlaying());
    EXPECT_TRUE(p.PlaySound("dial.wav", kSndSync));
    EXPECT_FALSE(p.IsPlaying()) << "a synchronous sound is over when the call returns";
    EXPECT_TRUE(p.PlaySound("hangup.wav", kSndAsync));
    // Finish stands for a sound reaching its end. Unlike Stop it leaves no entry in the log.
    p.Finish();
    EXPECT_FALSE(p.IsPlaying());
    // From here on PlaySound reports failure, so even a looping sound does not count as playing.
    p.SetResult(false);
    EXPECT_FALSE(p.PlaySound("busy.wav", kSndAsync | kSndLoop));
    EXPECT_FALSE(p.IsPlaying());
    EXPECT_EQ(p.Log(),
              QStringList({"ring.wav", "on.wav", "STOP", "dial.wav", "hangup.wav", "busy.wav"}));
    ASSERT_EQ(p.Calls().size(), 6u);
    EXPECT_FALSE(p.Calls()[1].result);
    EXPECT_EQ(p.Calls()[0].flags, kSndAsync | kSndLoop);
    EXPECT_TRUE(p.Calls()[2].stop);
}

TEST(GeneratedSoundsTest, AllSevenAreVoiceFormatTonesThatStartAndEndQuietly) {
#ifndef HVN_SOUNDS_BUILT
    // The skip acts when the test runs; the code below is still compiled, so HVN_SOUNDS_DIR has to
    // be defined in either case.
    GTEST_SKIP() << "the sounds are not generated in this build (no python3)";
#endif
    const QDir dir(QStringLiteral(HVN_SOUNDS_DIR));
    for (const char* name :
         {"ring.wav", "mutedring.wav", "dial.wav", "busy.wav", "hangup.wav", "on.wav", "off.wav"}) {
        SCOPED_TRACE(name);
        WavSound s;
        QString error;
        ASSERT_TRUE(ReadWavFile(dir.filePath(name), &s, &error)) << error.toStdString();
        EXPECT_EQ(s.format, WaveFormat{});
        ASSERT_GE(s.data.size(), 800) << "shorter than 100 ms";
        // At 8000 bytes per second this allows 8 seconds at most.
        EXPECT_LE(s.data.size(), 8 * 8000);
        int peak = 0;
        // The peak is the largest distance from the middle, 128. The cast comes first because char
        // may be signed: a byte of 200 would otherwise count as -56.
        for (char c : s.data) peak = std::max(peak, std::abs(static_cast<uint8_t>(c) - 128));
        EXPECT_GE(peak, 30) << "too quiet to hear";
        // No click where the sound starts, ends or loops.
        EXPECT_LE(std::abs(static_cast<uint8_t>(s.data.front()) - 128), 2);
        EXPECT_LE(std::abs(static_cast<uint8_t>(s.data.back()) - 128), 2);
    }
}

}  // namespace
}  // namespace hvn
