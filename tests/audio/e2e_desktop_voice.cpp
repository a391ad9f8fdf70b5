// A call between two real telephones on a desktop's sound path (a private PulseAudio server,
// ALSA's default device through the pulse plugin) over a clean loopback line, word by word: with
// the levels of a new user who cancelled the tuning wizard and with tuned levels, in the jitter
// modes with loss concealment on and off, and with a new installation's defaults, on GSM 06.10
// (wideband voice off, as with an older peer) and on Opus (the default between two telephones of
// this version, with a playout of its own). Every word is heard, its quality is that of the codec
// alone, and it arrives in time. The figures of every word are printed. Skipped without pulseaudio,
// the pulse ALSA plugin, Xvfb, xdotool, espeak-ng.
#include "tests/audio/DesktopVoiceTest.h"

#include <gtest/gtest.h>

namespace {

using namespace hvn::test;
using namespace hvn::test::desktop;

void Print(const Settings& s, const char* dir, const DirectionFigures& d) {
    for (size_t i = 0; i < d.words.size(); ++i) {
        const WordFigures& w = d.words[i];
        std::printf(
            "%-34s %s word %zu: %s env %.3f lsd %.1f dB (codec alone %.1f) delay %.0f / "
            "%.0f ms\n",
            qPrintable(s.name), dir, i + 1, w.heard ? "heard" : "LOST ", w.envelope, w.lsd,
            w.floorLsd, w.startMs, w.endMs);
    }
}

void Hold(const Settings& s, const char* dir, const DirectionFigures& d) {
    SCOPED_TRACE(std::string(qPrintable(s.name)) + " " + dir);
    EXPECT_EQ(d.Heard(), 6) << "every word heard";
    EXPECT_LE(d.Mean(&WordFigures::lsd, false) - d.Mean(&WordFigures::floorLsd, false), 1.5)
        << "the quality of the codec alone";
    EXPECT_GE(d.Mean(&WordFigures::envelope, false), 0.95);
    EXPECT_LE(d.Mean(&WordFigures::endMs), DelayAimMs(s) + kMachineNoiseMs)
        << "mouth to ear at the words' end";
    EXPECT_LE(d.Max(&WordFigures::endMs), DelayAimMs(s) + 60 + kMachineNoiseMs)
        << "and at each word's end";
    EXPECT_GE(d.Mean(&WordFigures::endMs), 0.0);
    if (Opus(s)) {
        // The words' start as well: the aim holds from the first sound on.
        EXPECT_LE(d.Mean(&WordFigures::startMs), DelayAimMs(s) + kMachineNoiseMs)
            << "mouth to ear at the words' start";
        EXPECT_LE(d.Max(&WordFigures::startMs), DelayAimMs(s) + 60 + kMachineNoiseMs)
            << "and at each word's start";
    }
}

// Frames the Opus playout had to make up (from the next packet's FEC or by concealment), and the
// frames it decoded, from its counters in the log; -1 when the log has none.
std::pair<int, int> MadeUpOf(const QString& playout) {
    auto figure = [&](const char* after) {
        const qsizetype at = playout.indexOf(QLatin1String(after));
        return at < 0 ? -1 : playout.mid(at + qstrlen(after)).section(',', 0, 0).toInt();
    };
    const int fec = figure("made up from the next packet "), hidden = figure("concealed ");
    return {fec < 0 || hidden < 0 ? -1 : fec + hidden, figure("Opus frames ")};
}

class DesktopVoice : public DesktopCallTest {
  protected:
    DesktopVoice() : DesktopCallTest(17) {}
};

TEST_P(DesktopVoice, EveryWordArrivesInTimeSoundingAsTheCodecMakesIt) {
    const Settings& s = GetParam();
    const CallFigures f = RunCall(s, voices, display);
    ASSERT_TRUE(f.ok) << f.error.toStdString();
    std::printf("%-34s codec Ann: %s, Bob: %s\n", qPrintable(s.name), qPrintable(f.annCodec),
                qPrintable(f.bobCodec));
    // The codec the case is about: Opus by default between two telephones of this version, GSM
    // with wideband voice off.
    const char* codec = Opus(s) ? "Opus" : "GSM";
    EXPECT_TRUE(f.annCodec.startsWith(QLatin1String(codec))) << qPrintable(f.annCodec);
    EXPECT_TRUE(f.bobCodec.startsWith(QLatin1String(codec))) << qPrintable(f.bobCodec);
    Print(s, "Ann->Bob", f.annToBob);
    Print(s, "Bob->Ann", f.bobToAnn);
    std::printf("%-34s playout Ann: %s, pauses %d\n%-34s playout Bob: %s, pauses %d\n",
                qPrintable(s.name), qPrintable(f.annPlayout), f.annPauses, qPrintable(s.name),
                qPrintable(f.bobPlayout), f.bobPauses);
    for (const auto& [dir, b] :
         {std::pair{"Ann->Bob", &f.annToBobTime}, std::pair{"Bob->Ann", &f.bobToAnnTime}})
        if (b->words > 0)
            std::printf(
                "%-34s %s where the time went (%d words): to the first datagram %.0f, "
                "network %.0f, pause %.0f, to the ear %.0f (the device holding %.0f) = "
                "%.0f ms; over the whole word %.0f ms\n",
                qPrintable(s.name), dir, b->words, b->capture, b->network, b->pause, b->play,
                b->held, b->total, b->whole);
    Hold(s, "Ann->Bob", f.annToBob);
    Hold(s, "Bob->Ann", f.bobToAnn);
    if (Opus(s)) {
        // A clean line: nothing late, so next to nothing made up (a frame in a hundred for a
        // moment of a loaded machine).
        for (const QString& playout : {f.annPlayout, f.bobPlayout}) {
            const auto [madeUp, frames] = MadeUpOf(playout);
            EXPECT_GE(madeUp, 0) << qPrintable(playout);
            EXPECT_LE(madeUp, frames / 100) << "frames made up: " << qPrintable(playout);
        }
    }
}

// A subset of the combinations (the benchmark runs them all): both level states, each jitter
// kind, concealment on and off.
INSTANTIATE_TEST_SUITE_P(
    Calls, DesktopVoice,
    ::testing::Values(Settings{"NewInstallationUntuned", false, "", "", "", "", ""},
                      Settings{"UntunedAutomaticConcealment", false, "1", "0", "1", "1", "1"},
                      Settings{"UntunedFixed250NoConcealment", false, "250", "0", "0", "1", "1"},
                      Settings{"TunedAdaptiveNoConcealment", true, "1", "1", "0", "1", "1"},
                      Settings{"TunedFixed100Concealment", true, "100", "0", "1", "1", "1"},
                      Settings{"NewInstallationTuned", true, "", "", "", "", ""},
                      // Opus (two telephones of this version, wideband voice on by default).
                      Settings{"OpusNewInstallationUntuned", false, "", "", "", "", "", ""},
                      Settings{"OpusNewInstallationTuned", true, "", "", "", "", "", ""},
                      Settings{"OpusUntunedFixed100NoConcealment", false, "100", "0", "0", "1", "1",
                               ""}),
    [](const auto& info) { return info.param.name.toStdString(); });

}  // namespace
