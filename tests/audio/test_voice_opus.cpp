// Opus between two voice engines: what the agreement settles for each combination of telephones
// (old ones, wideband voice off, messages out of order), speech over loopback datagrams in Opus
// at the wideband rate with the original's sequence and end-of-spurt rules, an old telephone's
// line staying on the original's path byte for byte, and a peer that switches codec in the middle
// of a call or sends junk: heard where it can be, no crash, no burst of noise, the call goes on.
#include "audio/OpusVoice.h"
#include "audio/WidebandEcho.h"
#include "tests/audio/VoiceSamples.h"
#include "tests/audio/VoiceTestSupport.h"

#include <random>

namespace hvn::test {
namespace {

struct Agreement {
    VoiceCodecKind caller, callee;
};

// Ann calls Bob: the caller ID's features, the answer's, as call control passes them.
Agreement Agree(VoiceRig& ann, VoiceRig& bob, bool annOld = false, bool bobOld = false) {
    const QStringList offer = annOld ? QStringList() : ann.engine->CodecOffer();
    if (!bobOld) bob.engine->CodecOffered(1, offer);
    const QStringList answer = bobOld ? QStringList() : bob.engine->CodecAnswer(1);
    if (!annOld) ann.engine->CodecAnswered(1, answer);
    return {ann.engine->opus().Kind(1), bob.engine->opus().Kind(1)};
}

TEST(VoiceOpus, AgreementTable) {
    using K = VoiceCodecKind;
    struct Case {
        const char* what;
        bool annWide, bobWide, annOld, bobOld;
        K expect;
    } cases[] = {
        {"two telephones of this version", true, true, false, false, K::kOpus},
        {"the callee switched wideband voice off", true, false, false, false, K::kGsm},
        {"the caller switched it off", false, true, false, false, K::kGsm},
        {"an old callee", true, true, false, true, K::kGsm},
        {"an old caller", true, true, true, false, K::kGsm},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VoiceRig ann(Loopback(60), {});
        VoiceRig bob(Loopback(61), {});
        ann.host.settings.wideband = c.annWide;
        bob.host.settings.wideband = c.bobWide;
        ann.Talk(1, bob.address, bob.Port(), kStateCalling);
        bob.Talk(1, ann.address, ann.Port(), kStateCalling);
        const Agreement a = Agree(ann, bob, c.annOld, c.bobOld);
        // The codec each new telephone agreed on, and its devices at the wideband rate for Opus,
        // in the original's format otherwise.
        const int rate = c.expect == K::kOpus ? 48000 : 8000;
        if (!c.annOld) {
            EXPECT_EQ(a.caller, c.expect);
            EXPECT_EQ(ann.engine->context().voiceRate, rate);
            EXPECT_EQ(ann.engine->wavein().format().samplesPerSec, rate);
        }
        if (!c.bobOld) {
            EXPECT_EQ(a.callee, c.expect);
            EXPECT_EQ(bob.engine->context().voiceRate, rate);
        }
        // The call ends: the line and the devices are as before any call.
        ann.engine->OnLineIdle(1);
        EXPECT_EQ(ann.engine->opus().Kind(1), K::kGsm);
        EXPECT_EQ(ann.engine->context().voiceRate, 8000);
        EXPECT_EQ(ann.engine->wavein().format(), WaveFormat{});
        EXPECT_EQ(ann.engine->BufferSize(), 960);
    }
}

TEST(VoiceOpus, MessagesOutOfOrderOrForeignLeaveGsm) {
    VoiceRig ann(Loopback(60), {});
    ann.host.settings.wideband = true;
    ann.Talk(1, Loopback(61), 7770, kStateCalling);
    struct Case {
        const char* what;
        std::function<void(AudioEngine&)> run;
        VoiceCodecKind expect;
    } cases[] = {
        {"an answer choosing Opus although wideband voice is off here",
         [&](AudioEngine& e) {
             ann.host.settings.wideband = false;
             e.CodecAnswered(1, {QStringLiteral("codec=opus")});
             ann.host.settings.wideband = true;
         },
         VoiceCodecKind::kGsm},
        {"an answer without a caller ID's offer (callee side)",
         [](AudioEngine& e) { e.CodecAnswer(1); }, VoiceCodecKind::kGsm},
        {"an offer of codecs we do not have",
         [](AudioEngine& e) {
             e.CodecOffered(1, {QStringLiteral("codecs=speex,g722")});
             e.CodecAnswer(1);
         },
         VoiceCodecKind::kGsm},
        {"junk features",
         [](AudioEngine& e) {
             e.CodecOffered(1, {QStringLiteral("codecs"), QStringLiteral("=opus"),
                                QString(63, QLatin1Char(';'))});
             e.CodecAnswer(1);
         },
         VoiceCodecKind::kGsm},
        {"an answer choosing something else",
         [](AudioEngine& e) { e.CodecAnswered(1, {QStringLiteral("codec=g729")}); },
         VoiceCodecKind::kGsm},
        {"an offer in any case and with spaces",
         [](AudioEngine& e) {
             e.CodecOffered(1, {QStringLiteral("codecs=gsm, OPUS")});
             e.CodecAnswer(1);
         },
         VoiceCodecKind::kOpus},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.run(*ann.engine);
        EXPECT_EQ(ann.engine->opus().Kind(1), c.expect);
        ann.engine->OnLineIdle(1);
        EXPECT_EQ(ann.engine->context().voiceRate, 8000);
    }
}

// Two engines over loopback in lockstep, 5 ms at a time.
void RunBoth(VoiceRig& a, VoiceRig& b, int ms) {
    for (int t = 0; t < ms; t += 5) {
        a.Advance(5, false);
        b.Advance(5, false);
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        // Loopback datagrams arrive at once, but through the event loop.
        Settle(1);
    }
}

// RMS of each 20 ms of an 8000 samples/s voice recording.
std::vector<double> Envelope(const QByteArray& v) {
    std::vector<double> e;
    for (qsizetype at = 0; at + 160 <= v.size(); at += 160) {
        double s = 0;
        for (int i = 0; i < 160; ++i) s += std::pow(static_cast<uint8_t>(v[at + i]) - 128.0, 2);
        e.push_back(std::sqrt(s / 160));
    }
    return e;
}

double BestCorrelation(const QByteArray& heard, const QByteArray& said) {
    const auto h = Envelope(heard), s = Envelope(said);
    double best = -1;
    if (s.size() < 10 || h.size() < s.size()) return best;
    for (size_t lag = 0; lag + s.size() <= h.size(); ++lag) {
        double mh = 0, ms = 0;
        for (size_t i = 0; i < s.size(); ++i) mh += h[lag + i], ms += s[i];
        mh /= s.size(), ms /= s.size();
        double c = 0, vh = 0, vs = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            c += (h[lag + i] - mh) * (s[i] - ms);
            vh += std::pow(h[lag + i] - mh, 2);
            vs += std::pow(s[i] - ms, 2);
        }
        if (vh > 0 && vs > 0) best = std::max(best, c / std::sqrt(vh * vs));
    }
    return best;
}

class OpusCallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        ann.host.settings.wideband = bob.host.settings.wideband = true;
        for (VoiceRig* r : {&ann, &bob}) {
            r->host.timers = &r->host.clockTimers;
            r->host.settings.handsFreeLevel = 140;
        }
        ann.Talk(1, bob.address, bob.Port(), kStateCalling);
        bob.Talk(1, ann.address, ann.Port(), kStateCalling);
    }
    void Connect(bool bobOld = false) {
        Agree(ann, bob, false, bobOld);
        ann.host.lines[1].state = bob.host.lines[1].state = kStateTalking;
        for (VoiceRig* r : {&ann, &bob}) {
            r->engine->OnCommand(JitterControl::kCmd100);
            r->engine->MicOn(1);
            r->engine->SpeakerOn(1);
        }
    }
    QTemporaryDir tmp;
    QByteArray annSays =
        Speak(QStringLiteral("Hello Bob, this is Ann calling."), tmp.filePath("ann.wav"));
    VoiceRig ann{Loopback(62), {.tape = annSays}};
    VoiceRig bob{Loopback(63), {}};
};

// Ann talks to Bob in Opus and, in the same conference, to an old telephone in GSM: one leg each,
// from the same microphone at the wideband rate.
TEST_F(OpusCallTest, SpeechCrossesInOpusAndToAGsmLegOfTheSameConference) {
    if (annSays.isEmpty()) GTEST_SKIP() << "espeak-ng is not installed";
    DatagramCollector old;
    Connect();
    ASSERT_EQ(bob.engine->opus().Kind(1), VoiceCodecKind::kOpus);
    ASSERT_EQ(ann.engine->opus().Kind(1), VoiceCodecKind::kOpus);
    ASSERT_EQ(bob.engine->context().voiceRate, 48000);
    ASSERT_EQ(ann.engine->context().voiceRate, 48000);
    // The old telephone on Ann's line 2 (it agreed on nothing: GSM).
    ASSERT_TRUE(old.Open(Loopback(64)));
    ann.Talk(2, Loopback(64), old.LocalPort(), kStateTalking);
    // Ann's phrase and some silence after it: the gate closes, the spurt ends with sequence 0.
    RunBoth(ann, bob, static_cast<int>(annSays.size() / 8) + 1500);
    Settle(20);

    // Bob heard Ann's words, every frame in Opus, nothing made up on loopback.
    EXPECT_GT(BestCorrelation(bob.Output(), annSays), 0.8);
    const auto& st = bob.engine->opus().playout().stats();
    EXPECT_GT(st.frames, 50);
    EXPECT_EQ(st.concealed + st.fec, 0) << st.frames << " frames, " << st.dropped << " dropped";
    EXPECT_EQ(st.spurts, 1);
    EXPECT_EQ(bob.host.lines[1].voiceSequence, 0) << "the spurt ended with sequence 0";

    // The old telephone got GSM as the original sends it: whole 65-byte blocks, the sequence
    // counting up by one and 0 on the last datagram of the spurt; its words decode.
    ASSERT_GT(old.got.size(), 20u);
    CCompressor gsm([](const QString&, const QString&, unsigned) { return 1; });
    ASSERT_EQ(gsm.OpenDriver(), 0);
    gsm.OpenStreams();
    QByteArray decoded;
    for (size_t i = 0; i < old.got.size(); ++i) {
        const QByteArray& d = old.got[i].bytes;
        ASSERT_EQ((d.size() - 2) % 65, 0) << "datagram " << i;
        ASSERT_GT(d.size(), 2);
        const uint16_t seq = old.Sequence(i);
        if (i + 1 < old.got.size()) {
            EXPECT_EQ(seq, i + 1) << "datagram " << i;
        }
        uint8_t pcm[1920];
        int n = sizeof pcm;
        gsm.Decompress(reinterpret_cast<const uint8_t*>(d.constData()) + 2,
                       static_cast<int>(d.size() - 2), pcm, &n);
        decoded.append(reinterpret_cast<const char*>(pcm), n);
    }
    EXPECT_EQ(old.Sequence(old.got.size() - 1), 0) << "the last one ends the spurt";
    // (The gate opens on the phrase's first loud buffer: its first 120 ms are left out.)
    EXPECT_GT(BestCorrelation(decoded, annSays.mid(960)), 0.8);
}

// Ann in a conference with Bob (Opus) and an old telephone (GSM): both voices reach her speaker
// at the wideband rate, each decoded by its own line's codec.
TEST_F(OpusCallTest, AConferenceOfMixedLegsIsHeardAtTheWiderRate) {
    if (annSays.isEmpty()) GTEST_SKIP() << "espeak-ng is not installed";
    QByteArray oldSays =
        Speak(QStringLiteral("Old telephones still speak here."), tmp.filePath("o.wav"));
    ASSERT_FALSE(oldSays.isEmpty());
    // Bob speaks Ann's phrase this time; Ann listens.
    VoiceRig bobTalks(Loopback(65), {.tape = annSays});
    bobTalks.host.settings.wideband = true;
    bobTalks.host.settings.handsFreeLevel = 140;
    bobTalks.host.timers = &bobTalks.host.clockTimers;
    VoiceRig old(Loopback(66), {.tape = oldSays});  // never agrees on anything: GSM
    old.host.settings.handsFreeLevel = 140;
    old.host.timers = &old.host.clockTimers;
    ann.Talk(1, bobTalks.address, bobTalks.Port(), kStateCalling);
    bobTalks.Talk(1, ann.address, ann.Port(), kStateCalling);
    Agree(bobTalks, ann);
    ASSERT_EQ(ann.engine->opus().Kind(1), VoiceCodecKind::kOpus);
    ann.Talk(1, bobTalks.address, bobTalks.Port(), kStateConference);
    ann.Talk(2, old.address, old.Port(), kStateConference);
    bobTalks.host.lines[1].state = kStateTalking;
    old.Talk(1, ann.address, ann.Port(), kStateTalking);
    ann.engine->opus().Reconcile();
    ASSERT_EQ(ann.engine->context().voiceRate, 48000);
    ann.engine->SpeakerOn(1);
    // One after the other: Bob, then the old telephone.
    auto run = [&](int ms) {
        for (int t = 0; t < ms; t += 5) {
            for (VoiceRig* r : {&ann, &bobTalks, &old}) r->Advance(5, false);
            for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
            Settle(1);
        }
    };
    bobTalks.engine->MicOn(1);
    run(static_cast<int>(annSays.size() / 8) + 800);
    old.engine->MicOn(1);
    run(static_cast<int>(oldSays.size() / 8) + 800);
    const QByteArray heard = ann.Output();
    EXPECT_GT(BestCorrelation(heard, annSays.mid(960)), 0.6) << "Bob's Opus";
    EXPECT_GT(BestCorrelation(heard, oldSays.mid(960)), 0.6) << "the old telephone's GSM";
    EXPECT_GT(ann.engine->opus().playout().stats().frames, 50);
}

// Sound cards that take only the original's formats: Opus still, at 8000 samples/s, one packet
// per capture buffer (120 ms), through the original's playout.
TEST(VoiceOpus, CardsWithoutTheWidebandRatesSpeakOpusAtTheOriginalsRate) {
    QTemporaryDir tmp;
    const QByteArray says =
        Speak(QStringLiteral("Hello Bob, this is Ann calling."), tmp.filePath("a.wav"));
    if (says.isEmpty()) GTEST_SKIP() << "espeak-ng is not installed";
    auto narrowOnly = [](const WaveFormat& f, bool) {
        return f.bitsPerSample == 8 ? kAudioOk : kAudioBadFormat;
    };
    VoiceRig ann(Loopback(67), {.tape = says, .formatCheck = narrowOnly});
    VoiceRig bob(Loopback(68), {.formatCheck = narrowOnly});
    DatagramCollector tap;
    for (VoiceRig* r : {&ann, &bob}) {
        r->host.settings.wideband = true;
        r->host.settings.handsFreeLevel = 140;
        r->host.timers = &r->host.clockTimers;
    }
    ann.Talk(1, bob.address, bob.Port(), kStateCalling);
    bob.Talk(1, ann.address, ann.Port(), kStateCalling);
    Agree(ann, bob);
    ASSERT_EQ(ann.engine->opus().Kind(1), VoiceCodecKind::kOpus);
    EXPECT_EQ(ann.engine->context().voiceRate, 8000);
    EXPECT_EQ(ann.engine->opus().Describe(1), "Opus 8 kHz");
    ann.host.lines[1].state = bob.host.lines[1].state = kStateTalking;
    // A second party on line 2 that agreed on Opus too: what goes on the wire.
    ASSERT_TRUE(tap.Open(Loopback(69)));
    ann.Talk(2, Loopback(69), tap.LocalPort(), kStateCalling);
    ann.engine->CodecAnswered(2, {QStringLiteral("codec=opus")});
    ann.host.lines[2].state = kStateTalking;
    ann.engine->MicOn(1);
    bob.engine->SpeakerOn(1);
    RunBoth(ann, bob, static_cast<int>(says.size() / 8) + 1500);
    Settle(20);
    EXPECT_GT(BestCorrelation(bob.Output(), says), 0.8);
    // One Opus packet of 120 ms per capture buffer.
    ASSERT_GT(tap.got.size(), 5u);
    auto dec = CreateOpusDecoder(8000);
    std::vector<int16_t> pcm(960);
    for (const auto& d : tap.got) {
        const int n = static_cast<int>(d.bytes.size()) - 2;
        ASSERT_EQ(PayloadKind(n), VoiceCodecKind::kOpus);
        EXPECT_EQ(dec->Decode(reinterpret_cast<const uint8_t*>(d.bytes.constData()) + 2, n,
                              pcm.data(), 960),
                  960);
    }
}

// Ctrl+1/2/3 in an Opus call at the wideband rate: the quality steps (half, two thirds, the full
// bitrate). What goes on the wire shrinks with the step while every phrase is still heard, the
// capture buffer stays one 20 ms frame (a datagram each), the status bar says the step as it says
// the original's buffer size, and the original's buffer is what the next GSM call gets.
TEST(VoiceOpus, TheQualityKeysStepTheBitrateOfAnOpusCallAndItGoesOn) {
    QTemporaryDir tmp;
    const QByteArray says =
        Speak(QStringLiteral("Hello Bob, this is Ann calling."), tmp.filePath("a.wav"));
    if (says.isEmpty()) GTEST_SKIP() << "espeak-ng is not installed";
    const QByteArray gap(2 * 8000, char(128));
    VoiceRig ann(Loopback(70), {.tape = says + gap + says + gap + says + gap});
    VoiceRig bob(Loopback(71), {});
    for (VoiceRig* r : {&ann, &bob}) {
        r->host.settings.wideband = true;
        r->host.settings.handsFreeLevel = 140;
        r->host.timers = &r->host.clockTimers;
    }
    ann.host.debug.level = 1;
    ann.Talk(1, bob.address, bob.Port(), kStateCalling);
    bob.Talk(1, ann.address, ann.Port(), kStateCalling);
    Agree(ann, bob);
    ASSERT_EQ(ann.engine->opus().Kind(1), VoiceCodecKind::kOpus);
    ann.host.lines[1].state = bob.host.lines[1].state = kStateTalking;
    // What Ann sends, seen by a second party on her line 2 that agreed on Opus too.
    DatagramCollector tap;
    ASSERT_TRUE(tap.Open(Loopback(72)));
    ann.Talk(2, Loopback(72), tap.LocalPort(), kStateCalling);
    ann.engine->CodecAnswered(2, {QStringLiteral("codec=opus")});
    ann.host.lines[2].state = kStateTalking;
    ASSERT_EQ(ann.engine->context().voiceRate, 48000);
    bob.engine->OnCommand(JitterControl::kCmd100);
    bob.engine->SpeakerOn(1);
    ann.engine->MicOn(1);

    struct Step {
        Qt::Key key;
        const char* status;
        double meanBytes = 0;
    };
    Step steps[] = {{Qt::Key_1, "Opus voice quality 1 of 3: 12 kbit/s"},
                    {Qt::Key_2, "Opus voice quality 2 of 3: 16 kbit/s"},
                    {Qt::Key_3, "Opus voice quality 3 of 3: 24 kbit/s"}};
    const int phraseMs = static_cast<int>((says.size() + gap.size()) / 8);
    for (Step& st : steps) {
        SCOPED_TRACE(st.status);
        EXPECT_TRUE(ann.engine->OnKey(st.key, Qt::ControlModifier, true, false));
        EXPECT_TRUE(ann.engine->OnKey(st.key, Qt::ControlModifier, false, false));
        ASSERT_FALSE(ann.host.statuses.isEmpty());
        EXPECT_EQ(ann.host.statuses.last(), QLatin1String(st.status));
        EXPECT_EQ(ann.engine->context().bufferSize, 48000 / 50 * 2) << "one 20 ms frame";
        tap.got.clear();
        const qsizetype heardBefore = bob.Output().size();
        RunBoth(ann, bob, phraseMs);
        Settle(20);
        // The phrase was heard, and sent a datagram every 20 ms while the gate was open.
        EXPECT_GT(BestCorrelation(bob.Output().mid(heardBefore), says), 0.8);
        ASSERT_GT(tap.got.size(), static_cast<size_t>(says.size() / 160 / 2));
        int speech = 0;
        double bytes = 0;
        for (const auto& d : tap.got) {
            const int n = static_cast<int>(d.bytes.size()) - 2;
            ASSERT_EQ(PayloadKind(n), VoiceCodecKind::kOpus);
            if (n > 10) bytes += n, ++speech;  // not DTX's silence
        }
        ASSERT_GT(speech, 20);
        st.meanBytes = bytes / speech;
        std::printf("%s: %d speech packets, %.1f bytes each\n", st.status, speech, st.meanBytes);
    }
    EXPECT_LT(steps[0].meanBytes, steps[1].meanBytes);
    EXPECT_LT(steps[1].meanBytes, steps[2].meanBytes);
    EXPECT_LT(steps[0].meanBytes, 0.7 * steps[2].meanBytes) << "half the full rate";
    // The call over, the original's path has its own buffer as before.
    ann.engine->OnLineIdle(2);
    ann.engine->OnLineIdle(1);
    EXPECT_EQ(ann.engine->context().voiceRate, 8000);
    EXPECT_EQ(ann.engine->context().bufferSize, 960);
}

// On the original's path (cards without the wideband rates) the keys change the capture buffer
// as the original's do, and an Opus line's packets follow it: one per 40 ms buffer after Ctrl+1,
// heard as well as a GSM call with the same buffers.
TEST(VoiceOpus, TheBufferKeysOnTheOriginalsPathResizeAnOpusLinesPackets) {
    QTemporaryDir tmp;
    const QByteArray says =
        Speak(QStringLiteral("Hello Bob, this is Ann calling."), tmp.filePath("a.wav"));
    if (says.isEmpty()) GTEST_SKIP() << "espeak-ng is not installed";
    auto narrowOnly = [](const WaveFormat& f, bool) {
        return f.bitsPerSample == 8 ? kAudioOk : kAudioBadFormat;
    };
    double heard[2] = {0, 0};
    for (bool opus : {false, true}) {
        SCOPED_TRACE(opus ? "Opus" : "GSM");
        VoiceRig ann(Loopback(opus ? 73 : 76), {.tape = says, .formatCheck = narrowOnly});
        VoiceRig bob(Loopback(opus ? 74 : 77), {.formatCheck = narrowOnly});
        for (VoiceRig* r : {&ann, &bob}) {
            r->host.settings.wideband = opus;
            r->host.settings.handsFreeLevel = 140;
            r->host.timers = &r->host.clockTimers;
        }
        ann.Talk(1, bob.address, bob.Port(), kStateCalling);
        bob.Talk(1, ann.address, ann.Port(), kStateCalling);
        Agree(ann, bob);
        ASSERT_EQ(ann.engine->opus().Kind(1), opus ? VoiceCodecKind::kOpus : VoiceCodecKind::kGsm);
        ASSERT_EQ(ann.engine->context().voiceRate, 8000);
        ann.host.lines[1].state = bob.host.lines[1].state = kStateTalking;
        // What Ann sends, seen by a second party on her line 2 that agreed on the same codec.
        DatagramCollector tap;
        ASSERT_TRUE(tap.Open(Loopback(opus ? 75 : 78)));
        ann.Talk(2, Loopback(opus ? 75 : 78), tap.LocalPort(), kStateCalling);
        if (opus) ann.engine->CodecAnswered(2, {QStringLiteral("codec=opus")});
        ann.host.lines[2].state = kStateTalking;
        bob.engine->OnCommand(JitterControl::kCmd100);
        ann.engine->MicOn(1);
        bob.engine->SpeakerOn(1);
        EXPECT_TRUE(ann.engine->OnKey(Qt::Key_1, Qt::ControlModifier, false, false));
        EXPECT_EQ(ann.engine->context().bufferSize, 320);
        RunBoth(ann, bob, static_cast<int>(says.size() / 8) + 1500);
        Settle(20);
        heard[opus] = BestCorrelation(bob.Output(), says);
        // One packet per 40 ms capture buffer: Opus of 320 samples, or one GSM block.
        ASSERT_GT(tap.got.size(), 10u);
        auto dec = CreateOpusDecoder(8000);
        std::vector<int16_t> pcm(960);
        for (const auto& d : tap.got) {
            const int n = static_cast<int>(d.bytes.size()) - 2;
            if (!opus) {
                EXPECT_EQ(n, 65);
                continue;
            }
            ASSERT_EQ(PayloadKind(n), VoiceCodecKind::kOpus);
            EXPECT_EQ(dec->Decode(reinterpret_cast<const uint8_t*>(d.bytes.constData()) + 2, n,
                                  pcm.data(), 960),
                      320);
        }
    }
    std::printf("heard after Ctrl+1 on the original's path: GSM %.2f, Opus %.2f\n", heard[0],
                heard[1]);
    EXPECT_GT(heard[1], 0.5);
    EXPECT_GE(heard[1], heard[0] - 0.05) << "as well as GSM with the same buffers";
}

// Cards that give 44100 samples/s and neither 48000 nor 16000: the devices run at 44100 and Opus
// at 48000, resampled both ways; a packet still goes every 20 ms (one Opus frame of 960
// samples), and the far end hears the words.
TEST(VoiceOpus, CardsOfOnly44100SpeakOpusAt48000Resampled) {
    QTemporaryDir tmp;
    const QByteArray says =
        Speak(QStringLiteral("Hello Bob, this is Ann calling."), tmp.filePath("a.wav"));
    if (says.isEmpty()) GTEST_SKIP() << "espeak-ng is not installed";
    auto only44 = [](const WaveFormat& f, bool) {
        return f.bitsPerSample == 8 || f.samplesPerSec == 44100 ? kAudioOk : kAudioBadFormat;
    };
    VoiceRig ann(Loopback(79), {.tape = says, .formatCheck = only44});
    VoiceRig bob(Loopback(80), {.formatCheck = only44});
    DatagramCollector tap;
    for (VoiceRig* r : {&ann, &bob}) {
        r->host.settings.wideband = true;
        r->host.settings.handsFreeLevel = 140;
        r->host.timers = &r->host.clockTimers;
        // The echo canceller and noise suppression run at the devices' 44100 too.
        r->host.settings.echoCancel = r->host.settings.noiseSuppress = true;
    }
    ann.Talk(1, bob.address, bob.Port(), kStateCalling);
    bob.Talk(1, ann.address, ann.Port(), kStateCalling);
    Agree(ann, bob);
    ASSERT_EQ(ann.engine->opus().Kind(1), VoiceCodecKind::kOpus);
    EXPECT_EQ(ann.engine->context().voiceRate, 44100);
    EXPECT_EQ(bob.engine->context().voiceRate, 44100);
    EXPECT_EQ(ann.engine->opus().Describe(1), "Opus 48 kHz");
    ann.host.lines[1].state = bob.host.lines[1].state = kStateTalking;
    ASSERT_TRUE(tap.Open(Loopback(81)));
    ann.Talk(2, Loopback(81), tap.LocalPort(), kStateCalling);
    ann.engine->CodecAnswered(2, {QStringLiteral("codec=opus")});
    ann.host.lines[2].state = kStateTalking;
    bob.engine->OnCommand(JitterControl::kCmd100);
    ann.engine->MicOn(1);
    bob.engine->SpeakerOn(1);
    RunBoth(ann, bob, static_cast<int>(says.size() / 8) + 1500);
    Settle(20);
    EXPECT_GT(BestCorrelation(bob.Output(), says), 0.8);
    const auto& st = bob.engine->opus().playout().stats();
    EXPECT_EQ(st.concealed + st.fec, 0) << st.frames << " frames";
    // A datagram every 20 ms of the spurt, each one frame of 960 samples at 48000/s, the
    // sequence counting up by one and 0 at the end.
    ASSERT_GT(tap.got.size(), static_cast<size_t>(says.size() / 160 / 2));
    auto dec = CreateOpusDecoder(48000);
    std::vector<int16_t> pcm(5760);
    for (size_t i = 0; i < tap.got.size(); ++i) {
        const QByteArray& d = tap.got[i].bytes;
        const int n = static_cast<int>(d.size()) - 2;
        ASSERT_EQ(PayloadKind(n), VoiceCodecKind::kOpus);
        EXPECT_EQ(
            dec->Decode(reinterpret_cast<const uint8_t*>(d.constData()) + 2, n, pcm.data(), 5760),
            960);
        if (i + 1 < tap.got.size()) {
            EXPECT_EQ(tap.Sequence(i), i + 1) << "datagram " << i;
        }
    }
    EXPECT_EQ(tap.Sequence(tap.got.size() - 1), 0);
}

TEST_F(OpusCallTest, AnOldTelephonesLineStaysOnTheOriginalsPath) {
    DatagramCollector tap;
    Connect(/*bobOld=*/true);
    EXPECT_EQ(ann.engine->opus().Kind(1), VoiceCodecKind::kGsm);
    EXPECT_EQ(ann.engine->context().voiceRate, 8000);
    ASSERT_TRUE(tap.Open(Loopback(64)));
    ann.Talk(2, Loopback(64), tap.LocalPort(), kStateTalking);
    ann.host.handsFree = false;
    RunBoth(ann, bob, 1200);
    Settle(20);
    ASSERT_GE(tap.got.size(), 8u);
    // What the original codec makes of the tape, 195 bytes per 120 ms buffer.
    CCompressor gsm([](const QString&, const QString&, unsigned) { return 1; });
    ASSERT_EQ(gsm.OpenDriver(), 0);
    gsm.OpenStreams();
    QByteArray tape = annSays;
    tape.resize(960 * static_cast<qsizetype>(tap.got.size()), char(128));
    for (size_t i = 0; i < tap.got.size(); ++i) {
        uint8_t block[195];
        int n = sizeof block;
        gsm.Compress(reinterpret_cast<const uint8_t*>(tape.constData()) + 960 * i, 960, block, &n);
        ASSERT_EQ(tap.got[i].bytes.size(), 197);
        EXPECT_EQ(tap.got[i].bytes.mid(2), QByteArray(reinterpret_cast<char*>(block), 195))
            << "datagram " << i;
    }
}

TEST_F(OpusCallTest, APeerThatFallsBackToGsmOrSendsJunkIsHeardWhereItCanBeAndNeverBursts) {
    Connect();
    ASSERT_EQ(bob.engine->opus().Kind(1), VoiceCodecKind::kOpus);
    // Ann says nothing herself; a socket on her address sends in her name.
    ann.engine->MicOff(1);
    DatagramCollector fake;
    ASSERT_TRUE(fake.Open(ann.address));
    auto send = [&](uint16_t seq, const QByteArray& payload) {
        QByteArray d(2, 0);
        d[0] = static_cast<char>(seq & 0xFF);
        d[1] = static_cast<char>(seq >> 8);
        d += payload;
        fake.SendTo(d.constData(), static_cast<int>(d.size()), QHostAddress(bob.address),
                    bob.Port());
    };
    // GSM in the middle of an Opus call: a speech-like tone, 195 bytes a datagram.
    CCompressor gsm([](const QString&, const QString&, unsigned) { return 1; });
    ASSERT_EQ(gsm.OpenDriver(), 0);
    gsm.OpenStreams();
    if (annSays.isEmpty()) GTEST_SKIP() << "espeak-ng is not installed";
    const int buffers = static_cast<int>(annSays.size() / 960);
    const auto* voice = reinterpret_cast<const uint8_t*>(annSays.constData());
    const qint64 before = bob.Output().size();
    for (int i = 0; i < buffers; ++i) {
        uint8_t block[195];
        int n = sizeof block;
        gsm.Compress(voice + 960 * i, 960, block, &n);
        send(static_cast<uint16_t>(i + 1), QByteArray(reinterpret_cast<char*>(block), n));
        RunBoth(ann, bob, 120);
    }
    send(0, QByteArray(195, 0));
    RunBoth(ann, bob, 1500);
    const QByteArray heard = bob.Output().mid(before);
    EXPECT_GT(BestCorrelation(heard, annSays.left(960 * buffers)), 0.8)
        << "the GSM spurt was played";

    // Junk of every length, and Opus packets of other frame sizes, in order.
    std::mt19937 rng(11);
    const qint64 junkFrom = bob.Output().size();
    uint16_t seq = 1;
    for (int i = 0; i < 150; ++i) {
        QByteArray junk(1 + static_cast<int>(rng() % 400), 0);
        for (char& ch : junk) ch = static_cast<char>(rng());
        if (junk.size() % 65 == 0) junk.append('x');  // Opus by its length
        send(seq++, junk);
        RunBoth(ann, bob, 20);
    }
    send(0, QByteArray(1, 0));
    RunBoth(ann, bob, 1500);
    const QByteArray junkHeard = bob.Output().mid(junkFrom);
    int loud = 0;
    for (char ch : junkHeard)
        if (std::abs(static_cast<uint8_t>(ch) - 128) > 100) ++loud;
    EXPECT_LT(loud, 80) << "no burst of noise (at most 10 ms near full scale)";
    // The call goes on: Opus from Ann is heard again.
    const auto& st = bob.engine->opus().playout().stats();
    EXPECT_GT(st.dropped + st.concealed, 0);
    EXPECT_EQ(bob.engine->opus().Kind(1), VoiceCodecKind::kOpus);
}

// A spurt whose end (sequence 0) was lost, then the next spurt (sequence 1 on), whose packets
// come up to 50 ms late: the next spurt starts as any does, with its jitter pause, and plays
// whole; without the pause every late packet's slot was made up and the packet then dropped.
TEST_F(OpusCallTest, ASpurtAfterOneWhoseEndWasLostGetsItsJitterPause) {
    if (annSays.isEmpty()) GTEST_SKIP() << "espeak-ng is not installed";
    Connect();
    ann.engine->MicOff(1);
    DatagramCollector fake;
    ASSERT_TRUE(fake.Open(ann.address));
    // Ann's phrase as Opus frames at 48000 samples/s.
    std::vector<int16_t> narrow(static_cast<size_t>(annSays.size()));
    for (qsizetype i = 0; i < annSays.size(); ++i)
        narrow[static_cast<size_t>(i)] = CCompressor::ToLinear(static_cast<uint8_t>(annSays[i]));
    std::vector<int16_t> wide;
    Resampler up(8000, 48000);
    up.Process(narrow.data(), static_cast<int>(narrow.size()), wide);
    auto enc = CreateOpusEncoder(OpusSettings{});
    std::vector<QByteArray> frames;
    for (size_t at = 0; at + 960 <= wide.size(); at += 960) {
        uint8_t out[kOpusMaxPacket];
        const int n = enc->Encode(wide.data() + at, 960, out, sizeof out);
        ASSERT_GT(n, 0);
        frames.emplace_back(reinterpret_cast<const char*>(out), n);
    }
    auto send = [&](uint16_t seq, const QByteArray& payload) {
        QByteArray d(2, 0);
        d[0] = static_cast<char>(seq & 0xFF);
        d[1] = static_cast<char>(seq >> 8);
        d += payload;
        fake.SendTo(d.constData(), static_cast<int>(d.size()), QHostAddress(bob.address),
                    bob.Port());
    };
    // The first spurt, in time, its last datagram (sequence 0) lost; 200 ms of nothing.
    for (size_t i = 0; i < frames.size(); ++i) {
        send(static_cast<uint16_t>(i + 1), frames[i]);
        RunBoth(ann, bob, 20);
    }
    RunBoth(ann, bob, 200);
    const auto before = bob.engine->opus().playout().stats();
    const qsizetype heardFrom = bob.Output().size();
    // The next spurt: every third packet 50 ms late.
    std::vector<std::pair<int, size_t>> due;  // ms, frame
    for (size_t i = 0; i < frames.size(); ++i)
        due.emplace_back(static_cast<int>(i) * 20 + (i % 3 == 2 ? 50 : 0), i);
    std::stable_sort(due.begin(), due.end());
    int t = 0;
    for (const auto& [ms, i] : due) {
        if (ms > t) RunBoth(ann, bob, ms - t), t = ms;
        send(static_cast<uint16_t>(i + 1), frames[i]);
    }
    send(0, frames.back());
    RunBoth(ann, bob, 1500);
    const auto& after = bob.engine->opus().playout().stats();
    EXPECT_EQ(after.dropped - before.dropped, 0) << "no packet came after its slot was made up";
    EXPECT_LE(after.concealed + after.fec - before.concealed - before.fec, 2);
    EXPECT_GT(BestCorrelation(bob.Output().mid(heardFrom), annSays), 0.8);
}

// A peer whose clock runs 1 % slow against Bob's speaker, sending all the time (an untuned
// telephone): a 300 ms tone every second, silence between, for 15 s. Each packet comes a little
// later than the last, 0.2 ms a frame; the difference is taken from the silences, nothing is made
// up, no packet is dropped. (Before, once the delay had run out, a frame was made up for a slot
// whose packet came just after, the packet dropped, and so on for every packet after it: the
// rest of the call was made-up sound.)
TEST_F(OpusCallTest, APeerClockThatRunsSlowLosesNoPacketsAndMakesNothingUp) {
    Connect();
    bob.host.settings.jitterAdaptive = true;  // a new installation's delay
    bob.engine->opus().playout().SetClock([this] { return bob.host.clockTimers.Now(); });
    ann.engine->MicOff(1);
    DatagramCollector fake;
    ASSERT_TRUE(fake.Open(ann.address));
    auto enc = CreateOpusEncoder(OpusSettings{});
    constexpr int kFrames = 750;  // 15 s of 20 ms frames
    double phase = 0;
    int t = 0;
    for (int i = 0; i < kFrames; ++i) {
        std::vector<int16_t> pcm(960, 0);
        if (i % 50 < 15)
            for (int16_t& v : pcm) v = static_cast<int16_t>(8000 * std::sin(phase += 0.05));
        uint8_t out[kOpusMaxPacket];
        const int n = enc->Encode(pcm.data(), 960, out, sizeof out);
        ASSERT_GT(n, 0);
        QByteArray d(2, 0);
        const auto seq = static_cast<uint16_t>(i + 1);
        d[0] = static_cast<char>(seq & 0xFF);
        d[1] = static_cast<char>(seq >> 8);
        d.append(reinterpret_cast<const char*>(out), n);
        const int due = static_cast<int>(i * 20 / 0.99);
        if (due > t) RunBoth(ann, bob, due - t), t = due;
        fake.SendTo(d.constData(), static_cast<int>(d.size()), QHostAddress(bob.address),
                    bob.Port());
    }
    RunBoth(ann, bob, 20);
    const auto st = bob.engine->opus().playout().stats();  // before the stream runs out
    std::printf("frames %d, made up %d + %d, dropped %d, late after made up %d, lengthened %d\n",
                st.frames, st.concealed, st.fec, st.dropped, st.lateAfterMadeUp,
                st.lengthenedQuiet);
    EXPECT_GE(st.frames, kFrames - 20) << "every packet played";
    EXPECT_LE(st.dropped, 1);
    EXPECT_LE(st.concealed + st.fec, 2) << "nothing made up";
}

// The wideband echo canceller takes the far end's echo out of the microphone and keeps the near
// end: 48000 samples/s, the echo 30 ms late and 6 dB down.
TEST(VoiceOpus, WidebandEchoCancellationTakesTheEchoAwayAndKeepsTheNearEnd) {
    constexpr int rate = 48000, frame = rate / 50, delay = rate * 30 / 1000;
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 1);
    auto voice = [&](double t, double f) {
        return 6000 * std::sin(2 * M_PI * 3 * t) *
               (std::sin(2 * M_PI * f * t) + 0.5 * std::sin(2 * M_PI * 2.7 * f * t));
    };
    WidebandEcho echo(rate);
    echo.Set(true, true);
    const int seconds = 8;
    std::vector<int16_t> far(static_cast<size_t>(rate) * seconds), out;
    for (size_t i = 0; i < far.size(); ++i)
        far[i] = static_cast<int16_t>(voice(double(i) / rate, 210) + 300 * noise(rng));
    double echoIn = 0, echoOut = 0;
    std::vector<double> nearSaid, nearSent;
    for (int at = 0; at + frame <= static_cast<int>(far.size()); at += frame) {
        // What the speaker played of this frame, handed back before the microphone's.
        echo.Played(far.data() + at, frame);
        std::vector<int16_t> mic(frame);
        const bool talk = at >= rate * 6;  // the near end speaks from 6 s on
        std::vector<double> nearEnd(frame);
        for (int i = 0; i < frame; ++i) {
            const int k = at + i - delay;
            const double e = k >= 0 ? 0.5 * far[static_cast<size_t>(k)] : 0;
            nearEnd[static_cast<size_t>(i)] = talk ? voice(double(at + i) / rate, 330) : 0;
            mic[static_cast<size_t>(i)] =
                static_cast<int16_t>(e + nearEnd[static_cast<size_t>(i)] + 30 * noise(rng));
        }
        std::vector<int16_t> before = mic;
        echo.Process(mic.data(), frame);
        for (int i = 0; i < frame; ++i) {
            const double b = before[static_cast<size_t>(i)], a = mic[static_cast<size_t>(i)];
            if (at >= rate * 3 && !talk) echoIn += b * b, echoOut += a * a;
            if (talk) {
                nearSaid.push_back(nearEnd[static_cast<size_t>(i)]);
                nearSent.push_back(a);
            }
        }
    }
    const double erle = 10 * std::log10(echoIn / std::max(echoOut, 1.0));
    EXPECT_GT(erle, 15) << "dB of echo taken away";
    // The preprocessor hands the cleaned signal out one frame late, as on the original's path.
    double cross = 0, said = 0, sent = 0;
    for (size_t i = 0; i + frame < nearSaid.size(); ++i) {
        cross += nearSaid[i] * nearSent[i + frame];
        said += nearSaid[i] * nearSaid[i];
        sent += nearSent[i + frame] * nearSent[i + frame];
    }
    EXPECT_GT(cross / std::sqrt(said * sent), 0.8) << "the near end is kept";
}

// Paired by time at the wideband rate: the stream is written 200 ms ahead of the speaker, the
// position read with each 20 ms buffer falls behind by up to 15 ms and snaps back, and the echo
// (140 ms after it played, beyond where the filter starts) moves 2 ms later at 5 s while the
// position does not show it (a sound server's stream that ran dry for a moment). The echo is
// found and kept where the filter has it, before and after the jump.
TEST(VoiceOpus, WidebandEchoPairedByThePositionFollowsTheEchoWhenItMoves) {
    constexpr int rate = 16000, frame = rate / 50, lag = rate * 140 / 1000, gap = rate / 500;
    constexpr int seconds = 8, n = rate * seconds, gapAt = rate * 5;
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, 1);
    std::vector<int16_t> far(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 1.7 * t);
        far[static_cast<size_t>(i)] = static_cast<int16_t>(
            env * (3000 * std::sin(2 * M_PI * 190 * t + 3 * std::sin(2 * M_PI * 0.9 * t)) +
                   2000 * noise(rng)));
    }
    // What the speaker played by time t: from 5 s on, `gap` samples later than the position says.
    auto sounded = [&](int t) { return t < gapAt ? t : std::max(gapAt, t - gap); };
    WidebandEcho echo(rate);
    echo.Set(true, false);
    std::vector<double> in(static_cast<size_t>(n)), out(static_cast<size_t>(n));
    int written = 0;
    for (int at = 0, b = 0; at + frame <= n; at += frame, ++b) {
        const int ahead = std::min(n, at + frame + rate / 5);
        if (ahead > written) {
            echo.Written(far.data() + written, ahead - written);
            written = ahead;
        }
        std::vector<int16_t> mic(static_cast<size_t>(frame));
        for (int i = 0; i < frame; ++i) {
            const int k = sounded(at + i - lag);
            const double e = at + i - lag >= 0 ? 0.5 * far[static_cast<size_t>(k)] : 0;
            mic[static_cast<size_t>(i)] = static_cast<int16_t>(e + 20 * noise(rng));
            in[static_cast<size_t>(at + i)] = mic[static_cast<size_t>(i)];
        }
        const int64_t read = at + frame - (rate / 1000) * (b % 16);
        echo.ProcessHeard(mic.data(), frame, std::max<int64_t>(0, read));
        for (int i = 0; i < frame; ++i)
            out[static_cast<size_t>(at + i)] = mic[static_cast<size_t>(i)];
    }
    auto erle = [&](double from, double to) {
        double a = 0, c = 0;
        for (int i = int(from * rate); i < int(to * rate); ++i)
            a += in[static_cast<size_t>(i)] * in[static_cast<size_t>(i)],
                c += out[static_cast<size_t>(i)] * out[static_cast<size_t>(i)];
        return 10 * std::log10(a / std::max(c, 1.0));
    };
    EXPECT_GT(erle(2, 5), 20) << "dB of echo taken away within 2 s";
    EXPECT_GT(erle(6, 8), 20) << "and again within a second of the jump";
}

}  // namespace
}  // namespace hvn::test
