// Loss on the real path: two telephones on a private PulseAudio server call each other over
// loopback in a network namespace of the test's own, where nftables drops 5 % and then 10 % of
// the voice datagrams of each direction (every 20th, every 10th). With loss concealment on, what
// each side hears is closer to what was said (log-spectral distance over both directions'
// phrases) than with it off, where the missing slots are silent. The figures are printed, each
// phrase's too. Needs root (the namespace and its rules), nft and ip, pulseaudio, the pulse ALSA
// plugin, Xvfb, xdotool and espeak-ng.
#include "tests/audio/PhraseLossTest.h"

#include <gtest/gtest.h>

namespace {

using namespace hvn::test;
using namespace hvn::test::desktop;

struct Loss {
    int percent;
};
void PrintTo(const Loss& l, std::ostream* os) {
    *os << l.percent << " % dropped";
}

class DesktopVoiceLoss : public PhraseLossTest<::testing::TestWithParam<Loss>, 23> {};

// Mean distance above libgsm alone over both directions' phrases (a phrase heard as silence
// counts as the distance of that silence where it was expected; only a phrase that the
// microphone did not take cleanly is left out, on both sides of the comparison alike).
double Distance(const CallFigures& f) {
    double sum = 0;
    int n = 0;
    for (const DirectionFigures* d : {&f.annToBob, &f.bobToAnn})
        for (const WordFigures& w : d->words)
            if (w.lsd < 99) sum += w.lsd - w.floorLsd, ++n;
    return n ? sum / n : 99;
}

TEST_P(DesktopVoiceLoss, ConcealmentOnSoundsCloserToWhatWasSaidThanOff) {
    const int percent = GetParam().percent;
    double distance[2] = {0, 0};
    for (int on : {1, 0}) {
        // A new installation's settings (the adaptive delay), concealment on or off.
        const Settings s{
            on ? "concealment on" : "concealment off", false, "", "", on ? "1" : "0", "", ""};
        const CallFigures f = RunCall(s, voices, display, 2, percent);
        ASSERT_TRUE(f.ok) << f.error.toStdString();
        distance[on] = Distance(f);
        std::printf(
            "%d %% loss, %-16s dropped %d datagrams, heard %d/6 and %d/6, distance above "
            "the codec alone %.2f dB, delay %.0f / %.0f ms\n",
            percent, qPrintable(s.name), f.dropped, f.annToBob.Heard(), f.bobToAnn.Heard(),
            distance[on], f.annToBob.Mean(&WordFigures::endMs),
            f.bobToAnn.Mean(&WordFigures::endMs));
        for (const DirectionFigures* d : {&f.annToBob, &f.bobToAnn}) {
            std::printf("   %s, each phrase above the codec alone (dB):",
                        d == &f.annToBob ? "Ann to Bob" : "Bob to Ann");
            for (const WordFigures& w : d->words)
                if (w.lsd < 99)
                    std::printf(" %.1f", w.lsd - w.floorLsd);
                else
                    std::printf(" -");
            std::printf("\n");
        }
        std::printf("   playout Ann: %s\n   playout Bob: %s\n", qPrintable(f.annPlayout),
                    qPrintable(f.bobPlayout));
        EXPECT_GT(f.dropped, 0) << "the rule dropped voice";
    }
    EXPECT_LT(distance[1], distance[0]) << "concealment on is closer to what was said";
}

INSTANTIATE_TEST_SUITE_P(Drops, DesktopVoiceLoss, ::testing::Values(Loss{5}, Loss{10}),
                         [](const auto& info) {
                             return std::to_string(info.param.percent) + "Percent";
                         });

}  // namespace
