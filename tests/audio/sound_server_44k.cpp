// Sound cards that give only 44100 samples/s, on the real device path: two voice engines in this
// process, each on ALSA devices of its own served by a private PulseAudio server whose sinks and
// sources run at 44100 samples/s (the pulse plugin, one asym device per telephone), and the
// devices refuse every other 16-bit rate, as such a card does. The engines agree on Opus over
// loopback; the devices open at 44100 and Opus runs at 48000, resampled both ways. Ann's phrase
// reaches Bob's speaker with its energy above 4 kHz, which the same call in GSM (wideband voice
// off) lacks; the figures are printed. Skipped without pulseaudio, parec, pactl, the pulse ALSA
// plugin and espeak-ng.
#include "audio/OpusVoice.h"
#include "platform/audio/AlsaPcm.h"
#include "tests/audio/FrequencyBands.h"
#include "tests/audio/Loudness.h"
#include "tests/audio/VoiceSamples.h"
#include "tests/audio/VoiceTestSupport.h"
#include "tests/support/SoundServer.h"

#include <QElapsedTimer>

#include <cstdio>

namespace hvn::test {
namespace {

constexpr int kRate = 44100;

// The system's ALSA devices, as a card that takes 16-bit voice only at 44100 samples/s (the
// original's 8-bit format is left to ALSA's conversion, as on such a card's plug device).
class Only44100 : public IAlsaPcmSystem {
  public:
    int Open(const QByteArray& device, snd_pcm_stream_t stream, const WaveFormat& format,
             std::unique_ptr<IAlsaPcm>* out) override {
        if (Refused(format)) return kAudioBadFormat;
        return real_->Open(device, stream, format, out);
    }
    int OpenVoice(const QByteArray& device, snd_pcm_stream_t stream, const WaveFormat& format,
                  std::unique_ptr<IAlsaPcm>* out) override {
        if (Refused(format)) return kAudioBadFormat;
        return real_->OpenVoice(device, stream, format, out);
    }
    int Query(const QByteArray& device, snd_pcm_stream_t stream,
              const WaveFormat& format) override {
        if (Refused(format)) return kAudioBadFormat;
        return real_->Query(device, stream, format);
    }
    bool Present(const QByteArray& device, snd_pcm_stream_t stream) override {
        return real_->Present(device, stream);
    }

  private:
    static bool Refused(const WaveFormat& f) {
        return f.bitsPerSample == 16 && f.samplesPerSec != kRate;
    }
    std::shared_ptr<IAlsaPcmSystem> real_ = AlsaPcmSystem();
};

// espeak-ng's speech (its own rate) at 44100 samples/s, 16 bits.
std::vector<int16_t> SpeakAt44100(const QString& text, const QString& path) {
    if (!SpeakToWav(text, path)) return {};
    WavSound s;
    QString error;
    if (!ReadWavFile(path, &s, &error) || s.format.bitsPerSample != 16 || s.format.channels != 1)
        return {};
    std::vector<int16_t> in(static_cast<size_t>(s.data.size() / 2));
    std::memcpy(in.data(), s.data.constData(), in.size() * 2);
    std::vector<int16_t> out;
    Resampler up(s.format.samplesPerSec, kRate);
    up.Process(in.data(), static_cast<int>(in.size()), out);
    return out;
}

// One telephone's voice engine on the ALSA device `device` (of the .asoundrc below).
struct Phone {
    QTemporaryDir dir;
    FakeHost host;
    TestVoiceSocket voice;
    std::unique_ptr<AudioEngine> engine;
    QString address;

    Phone(const QString& bind, const QString& device, bool wideband) : address(bind) {
        qputenv("HVN_HOME", dir.path().toLocal8Bit());
        qputenv("HVN_KEY_FILE", dir.filePath(QStringLiteral("key")).toLocal8Bit());
        EXPECT_TRUE(voice.Create(AsyncSocket::Kind::Datagram, 0, QHostAddress(bind)));
        host.voice = &voice;
        host.timers = &host.clockTimers;
        host.settings.wideband = wideband;
        host.settings.handsFreeLevel = 140;
        host.installDir = dir.path();
        engine = std::make_unique<AudioEngine>(
            host, AudioEngine::Deps{
                      .backend = CreateAlsaAudioBackend(device, std::make_shared<Only44100>())});
        host.engine = engine.get();
        voice.onReceive = [this](int error) { engine->ProcessPendingDataVoice(error); };
        engine->InitWave();
        EXPECT_EQ(engine->StartCompression(), CCompressor::kStartOpened);
    }
    ~Phone() {
        engine.reset();
        voice.Close();
    }
    void Talk(const Phone& peer, int state) {
        LineRecord& l = host.lines[1];
        l.state = state;
        l.peerAddress = peer.address;
        l.voicePort = peer.voice.LocalPort();
    }
};

class Only44100Cards : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        if (!SoundServer::Available() || QStandardPaths::findExecutable("espeak-ng").isEmpty())
            GTEST_SKIP() << "pulseaudio, parec, pactl, libasound2-plugins and espeak-ng are needed";
        ASSERT_TRUE(server.Start()) << server.Log().toStdString();
        // Each telephone's own devices on the server (ALSA reads this at its first use, later).
        const QProcessEnvironment env = server.Env({}, {});
        QFile rc(env.value(QStringLiteral("HOME")) + "/.asoundrc");
        ASSERT_TRUE(rc.open(QIODevice::Append));
        for (const char* who : {"ann", "bob"})
            rc.write(QStringLiteral("pcm.%1 { type asym playback.pcm { type pulse device "
                                    "\"%1_spk\" } capture.pcm { type pulse device \"%1_mic\" } }\n")
                         .arg(QLatin1String(who))
                         .toUtf8());
        rc.close();
        for (const char* k : {"HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_SERVER"})
            qputenv(k, env.value(QString::fromLatin1(k)).toLocal8Bit());
        ASSERT_TRUE(server.Feed("ann_mic") && server.Feed("bob_mic"));
        // Fricatives: energy above 4 kHz.
        says = SpeakAt44100(QStringLiteral("She sells sea shells, six fresh fish sticks."),
                            tmp.filePath("a.wav"));
        ASSERT_GT(says.size(), size_t(kRate)) << "espeak-ng spoke";
    }

    struct Heard {
        QString codec;
        int annRate = 0, bobRate = 0;
        EnvelopeMatch match;
        BandFigures band;
    };

    // Ann calls Bob, says the phrase; what Bob's speaker played.
    Heard Call(bool wideband) {
        Heard h;
        Phone ann(Loopback(2), QStringLiteral("ann"), wideband);
        Phone bob(Loopback(3), QStringLiteral("bob"), wideband);
        ann.Talk(bob, kStateCalling);
        bob.Talk(ann, kStateCalling);
        bob.engine->CodecOffered(1, ann.engine->CodecOffer());
        ann.engine->CodecAnswered(1, bob.engine->CodecAnswer(1));
        ann.host.lines[1].state = bob.host.lines[1].state = kStateTalking;
        h.codec = ann.engine->opus().Describe(1);
        for (Phone* p : {&ann, &bob}) {
            p->engine->opus().Reconcile();
            p->engine->OnCommand(JitterControl::kCmd100);
            p->engine->MicOn(1);
            p->engine->SpeakerOn(1);
        }
        h.annRate = ann.engine->context().voiceRate;
        h.bobRate = bob.engine->context().voiceRate;
        EXPECT_TRUE(server.Record("bob_spk"));
        QElapsedTimer clock;
        clock.start();
        auto run = [&](qint64 until) {
            while (clock.elapsed() < until) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                for (Phone* p : {&ann, &bob}) p->host.clockTimers.AdvanceTo(clock.elapsed());
                QThread::msleep(2);
            }
        };
        run(800);  // the streams settle
        server.SayPcm(QStringLiteral("ann_mic"), says);
        run(800 + static_cast<qint64>(says.size()) * 1000 / kRate + 1500);
        for (Phone* p : {&ann, &bob}) {
            p->engine->MicOff(1);
            p->engine->SpeakerOff(1);
            p->host.lines[1].state = 0;
            p->engine->OnLineIdle(1);
        }
        server.StopRecordings();
        const std::vector<int16_t> heard = server.RecordedPcm(QStringLiteral("bob_spk"));
        const int frame = kRate / 50;
        h.match = BestLag(Envelope16(heard, frame), Envelope16(says, frame));
        const size_t at = std::min(h.match.lag * frame, heard.size());
        const std::vector<int16_t> part(heard.begin() + at,
                                        heard.begin() + std::min(at + says.size(), heard.size()));
        h.band = BandShare(ToDouble(part), kRate, 4000, 8000, 200);
        return h;
    }

    SoundServer server{{"ann_spk", "bob_spk"}, {"ann_mic", "bob_mic"}, kRate};
    QTemporaryDir tmp;
    std::vector<int16_t> says;
};

TEST_F(Only44100Cards, OpusOpensTheDevicesAt44100AndCarriesSpeechAboveFourKilohertz) {
    const BandFigures source = BandShare(ToDouble(says), kRate, 4000, 8000, 200);
    const Heard opus = Call(true);
    const Heard gsm = Call(false);
    std::printf(
        "Devices of 44100 samples/s only. Speech power between 4 and 8 kHz, share in the speech "
        "frames:\n  as spoken %6.2f %%\n  %s (devices at %d and %d): %6.2f %%, loudness over "
        "time %.3f\n  %s: %6.2f %%, loudness over time %.3f\n",
        100 * source.share, qPrintable(opus.codec), opus.annRate, opus.bobRate,
        100 * opus.band.share, opus.match.correlation, qPrintable(gsm.codec), 100 * gsm.band.share,
        gsm.match.correlation);
    EXPECT_EQ(opus.codec, QLatin1String("Opus 48 kHz"));
    EXPECT_EQ(opus.annRate, kRate) << "the devices open at their own rate";
    EXPECT_EQ(opus.bobRate, kRate);
    EXPECT_GT(opus.match.correlation, 0.75) << "Bob hears Ann over Opus";
    EXPECT_GT(gsm.match.correlation, 0.75) << "Bob hears Ann over GSM";
    EXPECT_GT(opus.band.frames, 10);
    EXPECT_GT(opus.band.share, 0.3 * source.share) << "the high band reaches Bob";
    EXPECT_GT(opus.band.share, 10 * gsm.band.share) << "which GSM's 8 kHz sampling lacks";
}

}  // namespace
}  // namespace hvn::test
