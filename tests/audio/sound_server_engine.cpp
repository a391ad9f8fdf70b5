// The voice engine in this process on ALSA's default device served by a private PulseAudio
// server: the call-waiting beep holds the window only while it plays, a looping ring stops at
// once, and a spurt played through the server comes back buffer by buffer as it is heard.
// Skipped without pulseaudio, parec, pactl and the pulse ALSA plugin.
#include "tests/audio/VoiceTestSupport.h"
#include "tests/support/SoundServer.h"

#include <QElapsedTimer>
#include <QThread>

namespace hvn::test {
namespace {

class SoundServerEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        if (!SoundServer::Available()) GTEST_SKIP() << "pulseaudio and its ALSA plugin are needed";
        ASSERT_TRUE(server.Start()) << server.Log().toStdString();
        // This process's ALSA default device is the server's sink (ALSA reads its configuration
        // at the first use, after this).
        const QProcessEnvironment env = server.Env("spk", "mic");
        for (const char* k : {"HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_SERVER",
                              "PULSE_SINK", "PULSE_SOURCE"})
            qputenv(k, env.value(QString::fromLatin1(k)).toLocal8Bit());
        ASSERT_TRUE(server.Feed("mic"));
        ASSERT_TRUE(server.Record("spk"));
        host.installDir = QStringLiteral(HVN_SOUNDS_DIR);
        engine = std::make_unique<AudioEngine>(
            host, AudioEngine::Deps{.backend = CreateAudioBackend(QStringLiteral("alsa"))});
        host.engine = engine.get();
        engine->InitWave();
        ASSERT_TRUE(engine->context().fullDuplex) << "the server records while it plays";
    }
    void TearDown() override { engine.reset(); }

    SoundServer server{{"spk"}, {"mic"}};
    FakeHost host;
    std::unique_ptr<AudioEngine> engine;
};

TEST_F(SoundServerEngine, TheBeepHoldsTheWindowOnlyWhileItPlays) {
    for (bool callOn : {true, false}) {
        SCOPED_TRACE(callOn);
        if (callOn) engine->SpeakerOn(1);
        QElapsedTimer t;
        t.start();
        engine->PlayBeep();
        const qint64 took = t.elapsed();
        EXPECT_GE(took, 375 - 30) << "the tone plays to its end";
        EXPECT_LT(took, 500) << "the beep held the window this long";
        // The call goes on a while (closing the stream drops what the server still holds).
        QThread::msleep(500);
        engine->SpeakerOff(1);
    }
    // The tone reached the speaker during the call: 1 kHz, every 8th sample alike.
    QThread::msleep(500);
    server.StopRecordings();
    const QByteArray heard = server.Recorded("spk");
    int loud = 0;
    for (qsizetype i = 0; i + 8 < heard.size(); ++i)
        if (std::abs(static_cast<uint8_t>(heard[i]) - 128) > 60 &&
            std::abs(static_cast<uint8_t>(heard[i]) - static_cast<uint8_t>(heard[i + 8])) < 8)
            ++loud;
    int peak = 0;
    for (char c : heard) peak = std::max(peak, std::abs(static_cast<uint8_t>(c) - 128));
    EXPECT_GT(loud, 3000 * 6 / 8 * 8 / 10)
        << "the beep was heard; " << heard.size() << " samples recorded, peak " << peak;
}

TEST_F(SoundServerEngine, StoppingTheRingReturnsAtOnce) {
    ISoundPlayer& sounds = engine->Sounds();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(sounds.PlaySound(QStringLiteral("ring.wav"), kSndAsync | kSndLoop));
        QThread::msleep(700);
        QElapsedTimer t;
        t.start();
        sounds.Stop();
        EXPECT_LT(t.elapsed(), 20) << "answering waited this long for the ring to stop";
        // The speaker and microphone open at once after it, as on an answer.
        t.restart();
        engine->MicOn(1);
        engine->SpeakerOn(1);
        EXPECT_LT(t.elapsed(), 100) << "the devices opened after the ring this late";
        engine->MicOff(1);
        engine->SpeakerOff(1);
    }
}

}  // namespace
}  // namespace hvn::test
