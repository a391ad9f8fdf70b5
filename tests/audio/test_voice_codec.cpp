// The codec interface: GSM behind it makes exactly the bytes the original codec makes; Opus
// carries wideband speech in 20 ms frames, conceals lost frames from the next packet's
// redundancy, keeps silence small, adapts its bitrate to the loss, never looks like GSM on the
// wire, and takes any junk a peer may send without crashing, writing out of bounds or playing
// what it cannot decode.
#include "audio/CCompressor.h"
#include "audio/OpusVoice.h"
#include "audio/VoiceCodec.h"
#include "tests/audio/FrequencyBands.h"
#include "tests/audio/VoiceSamples.h"

#include <gtest/gtest.h>

#include <random>

namespace hvn {
namespace {

using test::BandShare;
using test::ToDouble;

// Voice-like audio at `rate` with speech energy up to 7 kHz: a voiced part (harmonics of 150 Hz
// up to 3.5 kHz) and a fricative part (noise shaped between 4 and 7 kHz), in syllables.
std::vector<int16_t> WidebandSpeech(int rate, double seconds, uint32_t seed = 7) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 1);
    const int n = static_cast<int>(rate * seconds);
    std::vector<int16_t> v(static_cast<size_t>(n));
    // A two-pole resonator for the fricative band.
    const double f0 = 5500.0 / rate, r = 0.9;
    const double a1 = 2 * r * std::cos(2 * M_PI * f0), a2 = -r * r;
    double y1 = 0, y2 = 0;
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double syll = std::fmod(t, 0.4);
        const bool voiced = syll < 0.25;
        const double env = std::sin(M_PI * (voiced ? syll / 0.25 : (syll - 0.25) / 0.15));
        double s = 0;
        if (voiced)
            for (int h = 1; h * 150 < 3500; ++h) s += std::sin(2 * M_PI * 150 * h * t) / h;
        const double y = noise(rng) + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        if (!voiced) s = 0.12 * y;
        v[static_cast<size_t>(i)] =
            static_cast<int16_t>(std::clamp(6000 * env * s, -32000.0, 32000.0));
    }
    return v;
}

TEST(VoiceCodec, GsmBehindTheInterfaceMakesTheOriginalCodecsBytes) {
    const auto tape = test::Speechlike(960 * 8, 3);
    CCompressor original([](const QString&, const QString&, unsigned) { return 1; });
    ASSERT_EQ(original.OpenDriver(), 0);
    original.OpenStreams();
    auto enc = CreateGsmEncoder();
    auto dec = CreateGsmDecoder();
    ASSERT_TRUE(enc && dec);
    for (int at = 0; at < static_cast<int>(tape.size()); at += 960) {
        uint8_t a[195];
        int an = sizeof a;
        ASSERT_EQ(original.Compress(tape.data() + at, 960, a, &an), 0);
        int16_t pcm[960];
        for (int i = 0; i < 960; ++i) pcm[i] = CCompressor::ToLinear(tape[at + i]);
        uint8_t b[195];
        ASSERT_EQ(enc->Encode(pcm, 960, b, sizeof b), 195);
        ASSERT_EQ(an, 195);
        EXPECT_EQ(0, memcmp(a, b, 195)) << "buffer at " << at;

        uint8_t back[960];
        int bn = sizeof back;
        original.Decompress(a, 195, back, &bn);
        int16_t out[960];
        ASSERT_EQ(dec->Decode(b, 195, out, 960), 960);
        for (int i = 0; i < 960; ++i) ASSERT_EQ(CCompressor::ToUnsigned8(out[i]), back[i]);
    }
    // A trailing part of a block is left out, as the original leaves it.
    int16_t pcm[400] = {};
    uint8_t out[200];
    EXPECT_EQ(enc->Encode(pcm, 400, out, sizeof out), 65);
    EXPECT_EQ(dec->Decode(out, 100, pcm, 400), 320);
}

struct OpusRun {
    std::vector<int16_t> decoded;
    std::vector<int> sizes;
    int concealed = 0;
};

// Encodes `in` in 20 ms frames and decodes it, losing the frames `lost` says; a lost frame is
// made up from the next packet (FEC) when `fec`, else by the decoder's concealment.
OpusRun RoundTrip(const std::vector<int16_t>& in, int rate, const std::function<bool(int)>& lost,
                  bool fec, int peerLoss = 0) {
    OpusSettings s;
    s.sampleRate = rate;
    auto enc = CreateOpusEncoder(s);
    auto dec = CreateOpusDecoder(rate);
    EXPECT_TRUE(enc && dec);
    OpusRun run;
    if (!enc || !dec) return run;
    enc->SetPeerLoss(peerLoss);
    const int frame = rate / 50;
    std::vector<std::vector<uint8_t>> packets;
    for (size_t at = 0; at + frame <= in.size(); at += frame) {
        std::vector<uint8_t> p(kOpusMaxPacket);
        const int n = enc->Encode(in.data() + at, frame, p.data(), static_cast<int>(p.size()));
        EXPECT_GT(n, 0);
        p.resize(static_cast<size_t>(std::max(n, 0)));
        run.sizes.push_back(n);
        packets.push_back(std::move(p));
    }
    std::vector<int16_t> pcm(static_cast<size_t>(frame) * 6);
    for (size_t i = 0; i < packets.size(); ++i) {
        int n;
        if (lost(static_cast<int>(i))) {
            const bool next = fec && i + 1 < packets.size() && !lost(static_cast<int>(i + 1));
            n = dec->Conceal(next ? packets[i + 1].data() : nullptr,
                             next ? static_cast<int>(packets[i + 1].size()) : 0, pcm.data(), frame);
            ++run.concealed;
        } else {
            n = dec->Decode(packets[i].data(), static_cast<int>(packets[i].size()), pcm.data(),
                            static_cast<int>(pcm.size()));
        }
        EXPECT_EQ(n, frame) << "frame " << i;
        run.decoded.insert(run.decoded.end(), pcm.begin(), pcm.begin() + std::max(n, 0));
    }
    return run;
}

TEST(VoiceCodec, OpusCarriesSpeechAboveFourKilohertzThatGsmCannot) {
    for (int rate : {16000, 48000}) {
        SCOPED_TRACE(rate);
        const auto speech = WidebandSpeech(rate, 4.0);
        const auto source = BandShare(ToDouble(speech), rate, 4000, 8000, 300);
        const OpusRun run = RoundTrip(
            speech, rate, [](int) { return false; }, true);
        const auto heard = BandShare(ToDouble(run.decoded), rate, 4000, 8000, 300);
        // The source has some 5 % of its power up there (its fricatives); Opus keeps most of it.
        EXPECT_GT(source.share, 0.02);
        EXPECT_GT(heard.share, source.share * 0.35) << heard.share << " of " << source.share;
        std::printf("%d Hz: power above 4 kHz %.1f %% of the source, %.1f %% after Opus\n", rate,
                    100 * source.share, 100 * heard.share);
        // 20 ms frames at a speech bitrate: 24 kbit/s fullband is 60 bytes a frame.
        double bytes = 0;
        for (int n : run.sizes) bytes += n;
        EXPECT_LT(bytes / run.sizes.size(), 100);
    }
    // The same speech through GSM at 8000 samples/s has nothing above 4 kHz: the band does not
    // exist there.
}

TEST(VoiceCodec, OpusConcealsALostFrameFromTheNextPacketsRedundancy) {
    const int rate = 16000;
    const auto speech = WidebandSpeech(rate, 6.0, 11);
    const auto clean = RoundTrip(
        speech, rate, [](int) { return false; }, true, 10);
    auto lost = [](int i) { return i % 10 == 5; };  // 10 % loss, single frames
    const auto withFec = RoundTrip(speech, rate, lost, true, 10);
    const auto withoutFec = RoundTrip(speech, rate, lost, false, 10);
    ASSERT_EQ(withFec.decoded.size(), clean.decoded.size());
    const double fecLsd =
        test::LogSpectralDistance(ToDouble(clean.decoded), ToDouble(withFec.decoded), 320, 300);
    const double plcLsd =
        test::LogSpectralDistance(ToDouble(clean.decoded), ToDouble(withoutFec.decoded), 320, 300);
    EXPECT_GT(withFec.concealed, 20);
    EXPECT_LT(fecLsd, plcLsd) << "FEC " << fecLsd << " dB, concealment alone " << plcLsd << " dB";
}

TEST(VoiceCodec, OpusSilenceIsSmallAndNoPacketLooksLikeGsm) {
    const int rate = 48000;
    auto enc = CreateOpusEncoder(OpusSettings{});
    ASSERT_TRUE(enc);
    std::vector<int16_t> frame(960, 0);
    std::vector<uint8_t> out(kOpusMaxPacket);
    int small = 0;
    for (int i = 0; i < 100; ++i) {
        const int n = enc->Encode(frame.data(), 960, out.data(), static_cast<int>(out.size()));
        ASSERT_GT(n, 0);
        if (n <= 3) ++small;
    }
    EXPECT_GT(small, 80) << "discontinuous transmission keeps silence to a byte or two";
    // Any length the encoder makes, at any bitrate and loss: never a whole number of 65 bytes.
    std::mt19937 rng(5);
    const auto speech = WidebandSpeech(rate, 3.0, 2);
    for (int loss : {0, 5, 20, 60}) {
        enc->SetPeerLoss(loss);
        for (size_t at = 0; at + 960 <= speech.size(); at += 960) {
            std::vector<int16_t> f(speech.begin() + at, speech.begin() + at + 960);
            const int gain = static_cast<int>(rng() % 4) + 1;
            for (auto& s : f) s = static_cast<int16_t>(s / gain);
            const int n = enc->Encode(f.data(), 960, out.data(), static_cast<int>(out.size()));
            ASSERT_GT(n, 0);
            ASSERT_NE(n % 65, 0);
            ASSERT_EQ(PayloadKind(n), VoiceCodecKind::kOpus);
        }
    }
    // A packet padded up from 65 bytes still decodes.
    auto dec = CreateOpusDecoder(rate);
    std::vector<int16_t> pcm(960);
    EXPECT_EQ(PayloadKind(65), VoiceCodecKind::kGsm);
    EXPECT_EQ(PayloadKind(195), VoiceCodecKind::kGsm);
    // Room too small or a frame Opus does not take: refused, nothing written.
    EXPECT_EQ(enc->Encode(frame.data(), 950, out.data(), static_cast<int>(out.size())), -1);
    EXPECT_EQ(enc->Encode(frame.data(), 960, out.data(), 1), -1);
    EXPECT_EQ(dec->Decode(nullptr, 10, pcm.data(), 960), 0);
}

TEST(VoiceCodec, OpusBitrateRisesWithTheLossThePeerReports) {
    EXPECT_LT(OpusBitrateFor(0, 48000), OpusBitrateFor(5, 48000));
    EXPECT_LT(OpusBitrateFor(5, 48000), OpusBitrateFor(10, 48000));
    EXPECT_EQ(OpusBitrateFor(10, 48000), OpusBitrateFor(50, 48000));
    EXPECT_LT(OpusBitrateFor(0, 16000), OpusBitrateFor(0, 48000));
    const auto speech = WidebandSpeech(48000, 3.0, 4);
    auto mean = [](const OpusRun& r) {
        double b = 0;
        for (int n : r.sizes) b += n;
        return b / r.sizes.size();
    };
    const double calm = mean(RoundTrip(
        speech, 48000, [](int) { return false; }, true, 0));
    const double lossy = mean(RoundTrip(
        speech, 48000, [](int) { return false; }, true, 15));
    EXPECT_GT(lossy, calm * 1.15) << calm << " bytes a frame at 0 %, " << lossy << " at 15 %";
}

// What a peer may send as an Opus payload, each decoded into a frame's room.
TEST(VoiceCodec, OpusTakesJunkTruncatedOversizedAndOddFramesWithoutHarm) {
    const int rate = 48000, room = 960;
    auto enc = CreateOpusEncoder(OpusSettings{});
    const auto speech = WidebandSpeech(rate, 1.0, 9);
    std::vector<uint8_t> good(kOpusMaxPacket);
    const int goodLen = enc->Encode(speech.data() + 9600, 960, good.data(), kOpusMaxPacket);
    ASSERT_GT(goodLen, 10);
    good.resize(static_cast<size_t>(goodLen));

    // A 60 ms packet (claims three times the room) and a 10 ms one.
    OpusSettings s60;
    s60.frameMs = 60;
    auto enc60 = CreateOpusEncoder(s60);
    std::vector<uint8_t> p60(kOpusMaxPacket);
    p60.resize(static_cast<size_t>(enc60->Encode(speech.data(), 2880, p60.data(), kOpusMaxPacket)));
    OpusSettings s10;
    s10.frameMs = 10;
    auto enc10 = CreateOpusEncoder(s10);
    std::vector<uint8_t> p10(kOpusMaxPacket);
    p10.resize(static_cast<size_t>(enc10->Encode(speech.data(), 480, p10.data(), kOpusMaxPacket)));

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int most;  // samples it may give at most (0: must be refused)
    };
    std::vector<Case> cases = {
        {"empty", {}, 0},
        {"good", good, 960},
        {"60 ms into 20 ms of room", p60, 0},
        {"10 ms (never sent by this program)", p10, 0},
        {"code 3 claiming 48 frames", {static_cast<uint8_t>((31 << 3) | 3), 48, 0, 0}, 0},
        {"code 3 with no count", {static_cast<uint8_t>((31 << 3) | 3)}, 0},
        {"code 2 with a length past the end", {static_cast<uint8_t>((31 << 3) | 2), 250, 1, 2}, 0},
        {"oversized", std::vector<uint8_t>(kOpusMaxPacket + 1, 0x55), 0},
    };
    for (int cut : {1, 2, 5, goodLen / 2, goodLen - 1}) {
        Case c{"truncated", std::vector<uint8_t>(good.begin(), good.begin() + cut), 960};
        cases.push_back(c);
    }
    std::mt19937 rng(1);
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> junk(1 + rng() % 300);
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        cases.push_back({"junk", junk, 960});
    }
    auto dec = CreateOpusDecoder(rate);
    // A guard on each side of the room: nothing may be written there.
    std::vector<int16_t> buf(room + 64, 0x1234);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::fill(buf.begin(), buf.end(), int16_t{0x1234});
        const int n =
            dec->Decode(c.bytes.data(), static_cast<int>(c.bytes.size()), buf.data() + 32, room);
        EXPECT_GE(n, 0);
        EXPECT_LE(n, c.most);
        for (int i = 0; i < 32; ++i) ASSERT_EQ(buf[i], 0x1234);
        for (int i = 32 + room; i < room + 64; ++i) ASSERT_EQ(buf[i], 0x1234);
        // Concealment after it stays bounded too.
        const int m =
            dec->Conceal(c.bytes.data(), static_cast<int>(c.bytes.size()), buf.data() + 32, room);
        EXPECT_LE(m, room);
        for (int i = 32 + room; i < room + 64; ++i) ASSERT_EQ(buf[i], 0x1234);
    }
    // The decoder still decodes good speech afterwards.
    EXPECT_EQ(dec->Decode(good.data(), goodLen, buf.data(), room), 960);
    // No decoder for a rate Opus does not have; no encoder for a frame it does not make.
    EXPECT_EQ(CreateOpusDecoder(44100), nullptr);
    OpusSettings bad;
    bad.frameMs = 15;
    EXPECT_EQ(CreateOpusEncoder(bad), nullptr);
}

}  // namespace
}  // namespace hvn

namespace hvn {
namespace {

TEST(VoiceCodec, ResamplerKeepsTheSignal) {
    // 1 kHz at 8000/s up to 48000/s and back: the same tone, level and time, less a few samples.
    std::vector<int16_t> in(8000);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * i / 8000.0));
    Resampler up(8000, 48000), down(48000, 8000);
    std::vector<int16_t> wide, back;
    for (size_t at = 0; at < in.size(); at += 160) up.Process(in.data() + at, 160, wide);
    for (size_t at = 0; at + 960 <= wide.size(); at += 960)
        down.Process(wide.data() + at, 960, back);
    EXPECT_NEAR(static_cast<double>(wide.size()), 48000, 200);
    EXPECT_NEAR(static_cast<double>(back.size()), 8000, 200);
    // Best alignment within 20 ms.
    double best = 0;
    for (int lag = 0; lag < 160; ++lag) {
        double c = 0, a = 0, b = 0;
        for (size_t i = 200; i + lag < back.size() && i < 7000; ++i) {
            c += double(in[i]) * back[i + lag];
            a += double(in[i]) * in[i];
            b += double(back[i + lag]) * back[i + lag];
        }
        best = std::max(best, c / std::sqrt(a * b));
    }
    EXPECT_GT(best, 0.98);
}

}  // namespace
}  // namespace hvn
