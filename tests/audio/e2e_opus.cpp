// Wideband voice between two telephones of this version, through a private PulseAudio server at
// the desktop's native 48000 samples/s (ALSA's default device, the pulse plugin): two real hvn
// processes under Xvfb, dialled and answered with xdotool. Checked as a user would notice it:
// both agree on Opus (the log says so), each hears the other's words, and the far end's speaker
// carries the speech's energy above 4 kHz, where a GSM call (wideband voice switched off on one
// side, as with an old telephone) has none; that call is GSM both ways. The spectrum figures are
// printed. Skipped without pulseaudio, the pulse ALSA plugin, Xvfb, xdotool and espeak-ng.
#include "audio/OpusVoice.h"
#include "tests/audio/FrequencyBands.h"
#include "tests/audio/Loudness.h"
#include "tests/audio/VoiceSamples.h"
#include "tests/support/E2EProcess.h"
#include "tests/support/SoundServer.h"

#include <gtest/gtest.h>

#include <QThread>

#include <cstdio>

namespace {

using namespace hvn::test;

constexpr int kRate = 48000;
constexpr int kFrame = kRate / 50;  // 20 ms

// espeak-ng's speech at 48000 samples/s, 16 bits (its own rate resampled with speexdsp).
std::vector<int16_t> SpeakWide(const QString& text, const QString& path) {
    if (!SpeakToWav(text, path)) return {};
    hvn::WavSound s;
    QString error;
    if (!hvn::ReadWavFile(path, &s, &error) || s.format.bitsPerSample != 16 ||
        s.format.channels != 1)
        return {};
    std::vector<int16_t> in(static_cast<size_t>(s.data.size() / 2));
    std::memcpy(in.data(), s.data.constData(), in.size() * 2);
    std::vector<int16_t> out;
    hvn::Resampler up(s.format.samplesPerSec, kRate);
    up.Process(in.data(), static_cast<int>(in.size()), out);
    return out;
}

struct Match {
    double correlation = -1;
    size_t at = 0;  // sample where the phrase starts in the recording
};

// Where `said` sounds best in `heard`: the correlation of their loudness over time.
Match Find(const std::vector<int16_t>& heard, const std::vector<int16_t>& said) {
    const EnvelopeMatch m = BestLag(Envelope16(heard, kFrame), Envelope16(said, kFrame));
    return {m.correlation, m.lag * kFrame};
}

class Phone : public PhoneProcess {
  public:
    bool Start(Display& display, const QString& bind, const QString& who, bool wideband) {
        address = bind;
        bool set = Set("name", "sz", who) && Set("email", "sz", who.toLower() + "@example.org") &&
                   Set("Install", "sz", "0") && Set("in", "dword", "65535") &&
                   Set("out", "dword", "65535") && Set("level", "dword", "140");
        if (!wideband) set = set && Set("WidebandVoice", "sz", "0");
        if (!set) return false;
        return Launch(display, bind, QStringLiteral("alsa"), QStringLiteral("-d")) &&
               WaitForMainWindow(display);
    }
    ~Phone() { Stop(); }
};

void Talk(SoundServer& server, const QString& source, const std::vector<int16_t>& voice, int ms) {
    server.SayPcm(source, voice);
    WaitFor([&] { return server.Pending(source) == 0; }, 20000);
    QThread::msleep(static_cast<unsigned long>(ms));
}

class OpusE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SoundServer::Available() || !Have("Xvfb") || !Have("xdotool") || !Have("espeak-ng"))
            GTEST_SKIP() << "pulseaudio, pactl, parec, libasound2-plugins, Xvfb, xdotool and "
                            "espeak-ng are needed";
        ASSERT_TRUE(server.Start()) << server.Log().toStdString();
        ASSERT_TRUE(display.Start());
        // Phrases rich in fricatives, whose energy lies above 4 kHz.
        annSays = SpeakWide(QStringLiteral("She sells sea shells, six fresh fish sticks."),
                            tmp.filePath("a.wav"));
        bobSays = SpeakWide(QStringLiteral("Yes, I hear the hiss of each sizzling sausage."),
                            tmp.filePath("b.wav"));
        ASSERT_GT(annSays.size(), size_t(kRate)) << "espeak-ng spoke";
        ASSERT_GT(bobSays.size(), size_t(kRate));
    }

    struct Heard {
        Match annAtBob, bobAtAnn;
        BandFigures bandAtBob, bandAtAnn;
    };

    // Ann calls Bob, each says a phrase, Bob hangs up; what each speaker played.
    Heard Call(bool bobWideband, const QString& codecText) {
        Heard h;
        Phone ann, bob;
        ann.environment = server.Env("ann_spk", "ann_mic");
        bob.environment = server.Env("bob_spk", "bob_mic");
        EXPECT_TRUE(server.Feed("ann_mic") && server.Feed("bob_mic"));
        EXPECT_TRUE(server.Record("ann_spk") && server.Record("bob_spk"));
        if (!ann.Start(display, Address(2), "Ann", true) ||
            !bob.Start(display, Address(3), "Bob", bobWideband)) {
            ADD_FAILURE() << "telephones did not start\n" << ann.Log().toStdString();
            return h;
        }
        EXPECT_TRUE(DialByAddress(display, ann, bob.address));
        EXPECT_TRUE(Answer(display, bob)) << bob.Log().toStdString();
        EXPECT_TRUE(ann.WaitForLog("Call answered on Line 1")) << ann.Log().toStdString();
        EXPECT_TRUE(ann.WaitForLog("MICON: wavein.Start returned 0"));
        EXPECT_TRUE(bob.WaitForLog("MICON: wavein.Start returned 0"));
        // Both sides say which codec the line speaks.
        EXPECT_TRUE(ann.Log().contains("Line 1 voice codec: " + codecText))
            << ann.Log().toStdString();
        EXPECT_TRUE(bob.Log().contains("Line 1 voice codec: " + codecText))
            << bob.Log().toStdString();
        QThread::msleep(500);
        Talk(server, "ann_mic", annSays, 1500);
        Talk(server, "bob_mic", bobSays, 1500);
        HangUp(display, bob);
        EXPECT_TRUE(ann.WaitForLog("HANGUP: Hanging Up Line 1"));
        QThread::msleep(300);
        const auto atBob = server.RecordedPcm("bob_spk");
        const auto atAnn = server.RecordedPcm("ann_spk");
        server.StopRecordings();
        server.StopFeeds();
        h.annAtBob = Find(atBob, annSays);
        h.bobAtAnn = Find(atAnn, bobSays);
        // The band figures where the phrase was heard.
        auto band = [](const std::vector<int16_t>& rec, const Match& m, size_t len) {
            std::vector<int16_t> part(rec.begin() + std::min(m.at, rec.size()),
                                      rec.begin() + std::min(m.at + len, rec.size()));
            return BandShare(ToDouble(part), kRate, 4000, 8000, 200);
        };
        h.bandAtBob = band(atBob, h.annAtBob, annSays.size());
        h.bandAtAnn = band(atAnn, h.bobAtAnn, bobSays.size());
        return h;
    }

    SoundServer server{{"ann_spk", "bob_spk"}, {"ann_mic", "bob_mic"}, kRate};
    Display display{60 + ::getpid() % 400, 17};
    QTemporaryDir tmp;
    std::vector<int16_t> annSays, bobSays;
};

TEST_F(OpusE2E, TwoNewTelephonesSpeakOpusAndCarrySpeechAboveFourKilohertzThatGsmLacks) {
    const BandFigures source = BandShare(ToDouble(annSays), kRate, 4000, 8000, 200);
    const Heard opus = Call(true, QStringLiteral("Opus 48 kHz"));
    const Heard gsm = Call(false, QStringLiteral("GSM 06.10 8 kHz"));

    // Speech crossed both ways, in both calls.
    EXPECT_GT(opus.annAtBob.correlation, 0.75) << "Bob hears Ann over Opus";
    EXPECT_GT(opus.bobAtAnn.correlation, 0.75) << "Ann hears Bob over Opus";
    EXPECT_GT(gsm.annAtBob.correlation, 0.75) << "Bob hears Ann over GSM";
    EXPECT_GT(gsm.bobAtAnn.correlation, 0.75) << "Ann hears Bob over GSM";

    std::printf("Loudness over time, heard against said: Opus %.3f / %.3f, GSM %.3f / %.3f\n",
                opus.annAtBob.correlation, opus.bobAtAnn.correlation, gsm.annAtBob.correlation,
                gsm.bobAtAnn.correlation);
    std::printf(
        "Speech power between 4 and 8 kHz, share of 0.1-24 kHz in the speech frames:\n"
        "  Ann's phrase as spoken        %6.2f %%  (%.1f dB)\n"
        "  Opus: at Bob's speaker        %6.2f %%  (%.1f dB); Bob's phrase at Ann's %6.2f %%\n"
        "  GSM:  at Bob's speaker        %6.2f %%  (%.1f dB); Bob's phrase at Ann's %6.2f %%\n",
        100 * source.share, source.bandDb, 100 * opus.bandAtBob.share, opus.bandAtBob.bandDb,
        100 * opus.bandAtAnn.share, 100 * gsm.bandAtBob.share, gsm.bandAtBob.bandDb,
        100 * gsm.bandAtAnn.share);
    EXPECT_GT(opus.bandAtBob.frames, 10);
    EXPECT_GT(opus.bandAtBob.share, 0.3 * source.share) << "the high band reaches Bob";
    EXPECT_GT(opus.bandAtAnn.share, 10 * gsm.bandAtAnn.share);
    EXPECT_GT(opus.bandAtBob.share, 10 * gsm.bandAtBob.share);
    EXPECT_LT(gsm.bandAtBob.share, 0.002) << "GSM's 8 kHz sampling ends at 4 kHz";
}

}  // namespace
