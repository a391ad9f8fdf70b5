// Opus under loss on the real path: two telephones of this version (wideband voice on, so they
// agree on Opus) on a private PulseAudio server call each other over loopback in a network
// namespace of the test's own, once on a clean line and then with nftables dropping 5 % and 10 %
// of the voice datagrams that carry speech (every 20th, every 10th). What makes up for the lost
// frames is Opus's own: the forward error correction in the next packet, else its concealment.
// Every phrase is still heard both ways, and what each side hears is within a stated margin of
// the clean call (log-spectral distance from what was said, phrase by phrase); the figures of
// every phrase are printed beside the clean call's. Needs root (the namespace and its rules), nft
// and ip, pulseaudio, the pulse ALSA plugin, Xvfb, xdotool and espeak-ng.
#include "tests/audio/PhraseLossTest.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

namespace {

using namespace hvn::test;
using namespace hvn::test::desktop;

// How much further from what was said a lossy call may sound than the clean one (mean over both
// directions' phrases, dB), and any single phrase. In-process, the codec alone measures 0.3 dB
// (5 %) and 0.45 dB (10 %) above its clean figure at this rate; the real path adds the device's
// and the scheduler's share, and a lost frame that falls on a phrase's loudest part costs that
// phrase more than the mean.
struct Margin {
    int percent;
    double meanDb;
    double phraseDb;
};
constexpr Margin kMargins[] = {{5, 1.0, 3.0}, {10, 1.5, 4.0}};

// Frames the playout made up from the next packet's redundancy (FEC) and by concealment, summed
// over a log's "PLAYOUT: Opus frames ..." lines.
struct MadeUp {
    int fec = 0, concealed = 0;
};
MadeUp Parse(const QString& playout) {
    MadeUp m;
    static const QRegularExpression re(
        QStringLiteral("made up from the next packet (\\d+), concealed (\\d+)"));
    const QRegularExpressionMatch r = re.match(playout);
    if (r.hasMatch()) m = {r.captured(1).toInt(), r.captured(2).toInt()};
    return m;
}

class OpusLoss : public PhraseLossTest<::testing::Test, 29> {};

// Both directions' phrases of a call, in order (Ann's six, then Bob's).
std::vector<WordFigures> Phrases(const CallFigures& f) {
    std::vector<WordFigures> all = f.annToBob.words;
    all.insert(all.end(), f.bobToAnn.words.begin(), f.bobToAnn.words.end());
    return all;
}

// What the same share of lost frames costs when nothing makes up for them: every (100 / percent)th
// 20 ms frame of each phrase as said left silent, its distance from the phrase (mean of both
// directions'). On the real path the silent frames take the place of frames that were already
// the clean call's distance away, so the rise there is about this less that share of the clean
// call's distance; the margins must stay below it, or the test could not tell FEC from silence.
double SilentGapsCost(const Voices& v, int percent) {
    double sum = 0;
    int n = 0;
    for (const auto* side : {&v.ann, &v.bob})
        for (const QByteArray& said : *side) {
            QByteArray gapped = said;
            const int every = 100 / percent;
            for (qsizetype f = every - 1; (f + 1) * 160 <= gapped.size(); f += every)
                std::fill(gapped.begin() + f * 160, gapped.begin() + (f + 1) * 160, char(128));
            sum += LogSpectralDistance(gapped, 0, said), ++n;
        }
    return n ? sum / n : 0;
}

double MeanLsd(const std::vector<WordFigures>& p) {
    double sum = 0;
    for (const WordFigures& w : p) sum += w.lsd;
    return p.empty() ? 99 : sum / static_cast<double>(p.size());
}

TEST_F(OpusLoss, FecAndConcealmentKeepEveryPhraseCloseToTheCleanCall) {
    // A new installation's settings (the adaptive delay), levels tuned, wideband voice on.
    const Settings opus{"Opus", true, "", "", "", "", "", ""};
    const CallFigures clean = RunCall(opus, voices, display, 2, 0);
    ASSERT_TRUE(clean.ok) << clean.error.toStdString();
    ASSERT_TRUE(clean.annCodec.startsWith(QLatin1String("Opus"))) << qPrintable(clean.annCodec);
    ASSERT_TRUE(clean.bobCodec.startsWith(QLatin1String("Opus"))) << qPrintable(clean.bobCodec);
    const std::vector<WordFigures> base = Phrases(clean);
    std::printf("clean line: heard %d/6 and %d/6, mean distance %.2f dB\n", clean.annToBob.Heard(),
                clean.bobToAnn.Heard(), MeanLsd(base));
    EXPECT_EQ(clean.annToBob.Heard() + clean.bobToAnn.Heard(), 12) << "every phrase, clean line";

    for (const Margin& m : kMargins) {
        SCOPED_TRACE(std::to_string(m.percent) + " % dropped");
        const CallFigures f = RunCall(opus, voices, display, 2, m.percent);
        ASSERT_TRUE(f.ok) << f.error.toStdString();
        EXPECT_TRUE(f.annCodec.startsWith(QLatin1String("Opus"))) << qPrintable(f.annCodec);
        EXPECT_TRUE(f.bobCodec.startsWith(QLatin1String("Opus"))) << qPrintable(f.bobCodec);
        const std::vector<WordFigures> lossy = Phrases(f);
        const MadeUp a = Parse(f.annPlayout), b = Parse(f.bobPlayout);
        std::printf(
            "%d %% loss: dropped %d datagrams, made up from the next packet %d, concealed %d\n",
            m.percent, f.dropped, a.fec + b.fec, a.concealed + b.concealed);
        std::printf("   playout Ann: %s\n   playout Bob: %s\n", qPrintable(f.annPlayout),
                    qPrintable(f.bobPlayout));
        for (size_t i = 0; i < lossy.size() && i < base.size(); ++i) {
            const WordFigures& w = lossy[i];
            std::printf(
                "%3d %%  %s phrase %zu: %s env %.3f lsd %.2f dB (clean %.2f, %+.2f) "
                "delay %.0f ms\n",
                m.percent, i < 6 ? "Ann->Bob" : "Bob->Ann", i % 6 + 1, w.heard ? "heard" : "LOST ",
                w.envelope, w.lsd, base[i].lsd, w.lsd - base[i].lsd, w.endMs);
            EXPECT_TRUE(w.heard) << "phrase " << i + 1;
            EXPECT_LE(w.lsd - base[i].lsd, m.phraseDb) << "phrase " << i + 1;
        }
        const double mean = MeanLsd(lossy);
        const double gaps = SilentGapsCost(voices, m.percent) - MeanLsd(base) * m.percent / 100.0;
        std::printf(
            "%d %% loss: mean distance %.2f dB, clean %.2f dB (%+.2f, margin %.1f; the "
            "same frames left silent would add about %.2f dB)\n",
            m.percent, mean, MeanLsd(base), mean - MeanLsd(base), m.meanDb, gaps);
        EXPECT_GT(gaps, m.meanDb) << "the margin sees frames that nothing made up";
        EXPECT_LE(mean - MeanLsd(base), m.meanDb) << "as close to what was said as the clean call";
        // The rule dropped speech, and Opus made up for it: most of it from the redundancy the
        // next packet carries (a single loss in every 10 or 20 always has its next packet).
        EXPECT_GT(f.dropped, 20) << "the rule dropped voice";
        EXPECT_GT(a.fec + b.fec, f.dropped / 2) << "the next packet's redundancy was used";
    }
}

}  // namespace
