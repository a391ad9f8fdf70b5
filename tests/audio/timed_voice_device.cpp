// The voice engine over the ALSA backend on a timed test device that plays in real time and runs
// dry like a sound card at the end of every talk spurt: the Rx light goes out after each spurt,
// each spurt starts with its jitter pause, half duplex hands the line back to the microphone,
// the beep holds the window only while it plays, and a device that goes away mid-call leaves
// the call going, silent, with the reason in the log.
#include "tests/audio/VoiceTestSupport.h"
#include "tests/platform/audio/TimedPcm.h"

#include <QElapsedTimer>
#include <QThread>

namespace hvn::test {
namespace {

QByteArray VoiceDatagram(uint16_t seq) {
    static CCompressor codec([](const QString&, const QString&, unsigned) { return IDOK; });
    static bool opened = codec.StartCompression() == CCompressor::kStartOpened;
    EXPECT_TRUE(opened);
    const QByteArray pcm = BufferWithPeak(220, 960);
    QByteArray out(2 + 195, 0);
    int n = 195;
    codec.Compress(reinterpret_cast<const uint8_t*>(pcm.constData()), pcm.size(),
                   reinterpret_cast<uint8_t*>(out.data()) + 2, &n);
    out[0] = static_cast<char>(seq & 0xFF);
    out[1] = static_cast<char>(seq >> 8);
    return out;
}

class TimedDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        system = std::make_shared<TimedPcmSystem>();
        backend = CreateAlsaAudioBackend("timed", system);
        ASSERT_TRUE(voice.Create(AsyncSocket::Kind::Datagram, 0, QHostAddress(Loopback(41))));
        ASSERT_TRUE(peer.Open(Loopback(42)));
        host.voice = &voice;
        host.installDir = dir.path();
        AudioEngine::Deps d;
        d.backend = backend;
        engine = std::make_unique<AudioEngine>(host, std::move(d));
        host.engine = engine.get();
        voice.onReceive = [this](int error) { engine->ProcessPendingDataVoice(error); };
        engine->InitWave();
        ASSERT_EQ(engine->StartCompression(), CCompressor::kStartOpened);
        LineRecord& l = host.lines[1];
        l.state = kStateTalking;
        l.peerAddress = Loopback(42);
        l.voicePort = peer.LocalPort();
        host.settings.jitterAuto = false;
        host.settings.jitterDelay = 100;
    }
    void TearDown() override {
        engine.reset();
        voice.Close();
        SetLogFile(QString());
    }
    // `count` datagrams of 120 ms each, sent at once, with rising sequence numbers.
    void Spurt(int count) {
        for (int i = 0; i < count; ++i) {
            const QByteArray d = VoiceDatagram(static_cast<uint16_t>(++seq));
            peer.SendTo(d.constData(), static_cast<int>(d.size()), QHostAddress(Loopback(41)),
                        voice.LocalPort());
        }
        ASSERT_TRUE(WaitFor([&] { return Queue() == count; }, 2000)) << Queue();
    }
    int Queue() const { return engine->context().playQueue; }
    // Ends the jitter pause as its timer would.
    void EndPause() {
        ASSERT_TRUE(host.manual.IsRunning(5)) << "the spurt starts with a jitter pause";
        QThread::msleep(100);
        host.manual.Fire(5);
    }

    QTemporaryDir dir;
    std::shared_ptr<TimedPcmSystem> system;
    std::shared_ptr<IAudioBackend> backend;
    FakeHost host;
    TestVoiceSocket voice;
    DatagramCollector peer;
    std::unique_ptr<AudioEngine> engine;
    int seq = 0;
};

TEST_F(TimedDeviceTest, EachSpurtPausesPlaysAndPutsTheRxLightOutWhenHeard) {
    engine->SpeakerOn(1);
    for (int spurt = 0; spurt < 3; ++spurt) {
        SCOPED_TRACE(spurt);
        Spurt(3);
        EXPECT_TRUE(host.rx[1]) << "Rx light on while the spurt plays";
        EndPause();
        QElapsedTimer t;
        t.start();
        ASSERT_TRUE(WaitFor([&] { return Queue() == 0; }, 2000))
            << "the last buffer of the spurt never came back";
        EXPECT_GE(t.elapsed(), 360 - 30) << "not before the spurt was heard";
        EXPECT_LE(t.elapsed(), 360 + 300) << "soon after it was heard";
        EXPECT_FALSE(host.rx[1]) << "Rx light out after the spurt";
        EXPECT_FALSE(host.manual.IsRunning(5));
        EXPECT_EQ(engine->playback().Owned(), 0) << "every buffer freed";
        EXPECT_EQ(engine->wavestream().GetPosition(), 0) << "the drained stream was reset";
    }
    ASSERT_FALSE(system->Playback().empty());
    EXPECT_GE(system->Playback().back()->Underruns(), 3) << "the device ran dry after each spurt";
}

TEST_F(TimedDeviceTest, InHalfDuplexTheMicrophoneGetsTheLineBackAfterEachSpurt) {
    host.settings.forceHalfDuplex = true;
    host.handsFree = true;
    engine->MicOn(1);
    ASSERT_TRUE(engine->context().micOn);
    for (int spurt = 0; spurt < 2; ++spurt) {
        SCOPED_TRACE(spurt);
        Spurt(2);
        EXPECT_FALSE(engine->context().micOn) << "the far side talks: speaker on, mic off";
        EXPECT_TRUE(engine->context().speakerOn);
        EndPause();
        ASSERT_TRUE(WaitFor([&] { return engine->context().micOn; }, 2000))
            << "the microphone never got the line back";
        EXPECT_FALSE(engine->context().speakerOn);
        EXPECT_EQ(Queue(), 0);
    }
}

TEST_F(TimedDeviceTest, TheBeepHoldsTheWindowOnlyWhileItPlays) {
    for (bool callOn : {false, true}) {
        SCOPED_TRACE(callOn);
        if (callOn) engine->SpeakerOn(1);
        QElapsedTimer t;
        t.start();
        engine->PlayBeep();
        // 375 ms of tone, whether the speaker had to be opened for it or not.
        EXPECT_GE(t.elapsed(), 375 - 30);
        EXPECT_LT(t.elapsed(), 500);
        EXPECT_EQ(engine->context().speakerOn, callOn);
        ASSERT_TRUE(WaitFor([&] { return engine->playback().Owned() == 0; }, 1000));
        EXPECT_EQ(Queue(), 0) << "the beep is not counted";
    }
}

TEST_F(TimedDeviceTest, ADeviceThatGoesAwayMidCallLeavesTheCallSilentAndSaysWhy) {
    SetLogFile(dir.filePath(QStringLiteral("hvn.log")));
    host.debug.level = 1;
    engine->SpeakerOn(1);
    Spurt(4);
    EndPause();
    QThread::msleep(100);
    system->Kill();
    ASSERT_TRUE(WaitFor([&] { return Queue() == 0; }, 1000)) << "the queue drains at once";
    EXPECT_FALSE(host.rx[1]);
    // Voice keeps coming: nothing is queued, nothing hangs.
    for (int i = 0; i < 3; ++i) {
        const QByteArray d = VoiceDatagram(static_cast<uint16_t>(++seq));
        peer.SendTo(d.constData(), static_cast<int>(d.size()), QHostAddress(Loopback(41)),
                    voice.LocalPort());
    }
    Settle(200);
    host.manual.Fire(5);
    Settle(50);
    EXPECT_EQ(Queue(), 0);
    EXPECT_EQ(engine->playback().Owned(), 0);
    QFile log(dir.filePath(QStringLiteral("hvn.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    EXPECT_EQ(text.count("The play device went away"), 1) << text.toStdString();
    // The next call, with the server back: sound again.
    engine->SpeakerOff(1);
    system->Revive();
    engine->SpeakerOn(1);
    ASSERT_TRUE(engine->context().speakerOn);
    Spurt(1);
    EndPause();
    EXPECT_TRUE(WaitFor([&] { return Queue() == 0; }, 1000));
    EXPECT_FALSE(host.rx[1]);
}

// The device refuses our format at start-up: the set-up says so in the log, the telephone goes
// on, and the speaker stays off without hanging.
TEST(TimedDeviceFormat, ADeviceRefusingTheFormatLeavesTheSpeakerOffAndLogsIt) {
    App();
    QTemporaryDir dir;
    SetLogFile(dir.filePath(QStringLiteral("hvn.log")));
    auto system = std::make_shared<TimedPcmSystem>(TimedPcmOptions{.refuseFormat = true});
    FakeHost host;
    host.debug.level = 1;
    AudioEngine engine(host,
                       {.backend = CreateAlsaAudioBackend("timed", system), .sleep = [](int) {}});
    engine.InitWave();
    engine.SpeakerOn(1);
    EXPECT_FALSE(engine.context().speakerOn);
    engine.MicOn(1);
    EXPECT_FALSE(engine.context().micOn);
    QFile log(dir.filePath(QStringLiteral("hvn.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    EXPECT_TRUE(text.contains("waveOutOpen returned -9")) << text.toStdString();
    EXPECT_TRUE(text.contains("SPEAKERON: wavestream.OpenPlayStream returned -9"))
        << text.toStdString();
    SetLogFile(QString());
}

}  // namespace
}  // namespace hvn::test
