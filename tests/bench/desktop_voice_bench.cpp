// Figures of two real telephones on a private PulseAudio server over a clean line, word by word,
// in every combination the telephone offers: levels untuned (the wizard cancelled) and tuned,
// every jitter mode with loss concealment on and off, a new installation's defaults, and the
// original path (automatic, every extra off) beside them on the same run. One call per
// combination, six words each way; printed per combination: words heard, mouth-to-ear delay at
// the words' start and end (mean and largest), log-spectral distance against the source above
// what libgsm alone gives, loudness-envelope correlation, and the playout's counters. Opus (the
// default between two telephones of this version) runs beside GSM in its adaptive and fixed
// 100 ms modes and a new installation's defaults, with where each word's time went (to the
// spurt's first datagram, network, jitter pause, to the ear) from both telephones' logs, and the
// delay over the whole waveform. Needs pulseaudio, the pulse ALSA plugin, Xvfb, xdotool and
// espeak-ng.
#include "tests/audio/DesktopVoice.h"

#include <QCoreApplication>

#include <cstdio>

using namespace hvn::test;
using namespace hvn::test::desktop;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!HaveDesktopTools()) {
        std::printf("%s\n", kDesktopToolsNeeded);
        return 1;
    }
    QTemporaryDir tmp;
    const Voices voices = MakeVoices(tmp.path());
    Display display{60 + ::getpid() % 400, 19};
    if (!voices.ok() || !display.Start()) return 1;

    std::vector<Settings> all;
    for (bool tuned : {false, true}) {
        const QString t = tuned ? "tuned" : "untuned";
        all.push_back({t + " original automatic", tuned, "1", "0", "0", "0", "0"});
        all.push_back({t + " new installation", tuned, "", "", "", "", "", ""});
        all.push_back({t + " new installation, GSM", tuned, "", "", "", "", ""});
        // Opus beside GSM's same modes (loss concealment is Opus's own on its path).
        all.push_back({t + " adaptive, Opus", tuned, "1", "1", "1", "1", "1", ""});
        all.push_back({t + " fixed 100, Opus", tuned, "100", "0", "1", "1", "1", ""});
        for (const char* c : {"1", "0"}) {
            const QString conceal =
                QString::fromLatin1(*c == '1' ? "concealment" : "no concealment");
            all.push_back({t + " adaptive, " + conceal, tuned, "1", "1", c, "1", "1"});
            all.push_back({t + " automatic, " + conceal, tuned, "1", "0", c, "1", "1"});
            for (const char* ms : {"100", "250", "500", "1000"})
                all.push_back({t + " fixed " + ms + ", " + conceal, tuned, ms, "0", c, "1", "1"});
        }
    }
    if (argc > 1) {
        // A filter: only the combinations whose name contains the argument.
        std::erase_if(all, [&](const Settings& s) { return !s.name.contains(argv[1]); });
    }
    std::printf("%-34s %7s %17s %17s %14s %11s  %s\n", "settings", "heard", "start ms mean/max",
                "end ms mean/max", "LSD-codec dB", "envelope", "aim end ms");
    int failedAims = 0;
    for (const Settings& s : all) {
        const CallFigures f = RunCall(s, voices, display);
        if (!f.ok) {
            std::printf("%-34s call failed: %s\n", qPrintable(s.name),
                        qPrintable(f.error.left(200)));
            continue;
        }
        for (const auto& [dir, d] :
             {std::pair{"A>B", &f.annToBob}, std::pair{"B>A", &f.bobToAnn}}) {
            const double lsd =
                d->Mean(&WordFigures::lsd, false) - d->Mean(&WordFigures::floorLsd, false);
            const bool met =
                d->Heard() == 6 && lsd <= 1.5 && d->Mean(&WordFigures::endMs) <= DelayAimMs(s);
            failedAims += !met;
            std::printf("%-30s %s %4d/6 %8.0f/%-8.0f %8.0f/%-8.0f %14.2f %11.3f  %.0f %s\n",
                        qPrintable(s.name), dir, d->Heard(), d->Mean(&WordFigures::startMs),
                        d->Max(&WordFigures::startMs), d->Mean(&WordFigures::endMs),
                        d->Max(&WordFigures::endMs), lsd, d->Mean(&WordFigures::envelope, false),
                        DelayAimMs(s), met ? "met" : "NOT MET");
        }
        std::printf("%-34s playout: Ann %s | Bob %s\n", "", qPrintable(f.annPlayout),
                    qPrintable(f.bobPlayout));
        for (const auto& [dir, b] :
             {std::pair{"A>B", &f.annToBobTime}, std::pair{"B>A", &f.bobToAnnTime}})
            if (b->words > 0)
                std::printf(
                    "%-30s %s time (%d words): to the first datagram %.0f + network %.0f + "
                    "pause %.0f + to the ear %.0f = %.0f ms (device holding %.0f); whole "
                    "word %.0f ms\n",
                    "", dir, b->words, b->capture, b->network, b->pause, b->play, b->total, b->held,
                    b->whole);
        std::fflush(stdout);
    }
    std::printf("directions not meeting the aims: %d\n", failedAims);
    return 0;
}
