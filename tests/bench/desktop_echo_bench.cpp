// Figures of echo on the real path (tests/audio/DesktopEcho.h): ERLE with echo cancellation on
// and off, near end alone and double talk, on GSM 06.10 and on Opus, one line per call.
#include "tests/audio/DesktopEcho.h"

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
    const QByteArray annSays =
        Speak("Hello Bob, this is Ann calling from the other side of town.", tmp.filePath("a.wav"));
    const QByteArray bobSays = Speak("Hi Ann, Bob here, I hear you well.", tmp.filePath("b.wav"));
    Display display{60 + ::getpid() % 400, 29};
    if (annSays.size() < 8000 || bobSays.size() < 8000 || !display.Start()) return 1;
    // Arguments: "gsm" or "opus" for one codec only, "on" for cancellation on only, a number
    // for as many runs (each printed on its own line).
    bool gsm = true, opusToo = true, offToo = true;
    int runs = 1;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        if (a == "gsm") opusToo = false;
        if (a == "opus") gsm = false;
        if (a == "on") offToo = false;
        if (a.toInt() > 0) runs = a.toInt();
    }
    for (int run = 1; run <= runs; ++run)
        for (bool opus : {false, true})
            for (bool cancel : {true, false}) {
                if ((opus ? !opusToo : !gsm) || (!cancel && !offToo)) continue;
                std::printf("run %d: ", run);
                const EchoFigures f = RunEcho(cancel, opus, annSays, bobSays, display);
                if (!f.ok) {
                    std::printf("call failed: %s\n", qPrintable(f.error.left(300)));
                    std::fflush(stdout);
                    continue;
                }
                std::printf(
                    "%-4s echo cancellation %-3s: ERLE %5.1f dB (aim >= 20), near end alone: "
                    "envelope correlation %.3f (aim >= 0.95), double talk %.3f\n",
                    opus ? "Opus" : "GSM", cancel ? "on" : "off", f.erle, f.nearEnvelope,
                    f.doubleEnvelope);
                std::fflush(stdout);
            }
    return 0;
}
