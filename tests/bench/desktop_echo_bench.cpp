// Figures of echo on the real path: Bob's microphone hears his own speaker, through PulseAudio's
// module-loopback from the speaker's monitor (150 ms, 6 dB down) into the sink whose monitor is
// his microphone, beside his own voice (a pipe source looped in). Ann talks, Bob is silent:
// printed is how far below what Bob's microphone took (from 2 s after she started) Ann hears
// herself back (ERLE), with echo cancellation on and off. Then Bob talks alone: how close what
// Ann hears of him is to his phrase (loudness envelope correlation), alone and while Ann talks
// on (double talk). Two real hvn processes
// under Xvfb, on GSM 06.10 and on Opus; needs pulseaudio, the pulse ALSA plugin, Xvfb, xdotool and
// espeak-ng.
#include "tests/audio/DesktopVoice.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

using namespace hvn::test;
using namespace hvn::test::desktop;

double Energy(const QByteArray& v, qsizetype from, qsizetype to) {
    double e = 0;
    for (qsizetype i = std::max<qsizetype>(0, from); i < std::min(to, v.size()); ++i)
        e += Sample(v, i) * Sample(v, i);
    return e;
}

struct EchoFigures {
    bool ok = false;
    QString error;
    double erle = 0;            // dB, far end only, from 2 s after it started
    double nearEnvelope = 0;    // Bob's phrase as Ann heard it
    double doubleEnvelope = 0;  // the same while Ann talks too (double talk)
};

EchoFigures RunEcho(bool cancel, bool opus, const QByteArray& annSays, const QByteArray& bobSays,
                    Display& display) {
    EchoFigures out;
    SoundServer server{{"ann_spk", "bob_spk", "bob_room"}, {"ann_mic", "bob_voice"}};
    if (!server.Start()) {
        out.error = "no sound server: " + server.Log();
        return out;
    }
    // Bob's room: his voice and his speaker's echo, heard by his microphone.
    server.Pactl(
        {"load-module", "module-loopback", "source=bob_voice", "sink=bob_room", "latency_msec=20"});
    const QString echoModule =
        server
            .Pactl({"load-module", "module-loopback", "source=bob_spk.monitor", "sink=bob_room",
                    "latency_msec=150"})
            .trimmed();
    for (const QString& line :
         server.Pactl({"list", "short", "sink-inputs"}).split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split('\t');
        if (f.size() > 2 && f[2] == echoModule)
            server.Pactl({"set-sink-input-volume", f[0], "-6dB"});
    }
    Phone ann, bob;
    ann.environment = server.Env("ann_spk", "ann_mic");
    bob.environment = server.Env("bob_spk", "bob_room.monitor");
    if (!server.Feed("ann_mic") || !server.Feed("bob_voice")) {
        out.error = "no feeds";
        return out;
    }
    // Wideband voice: "" (the default, Opus between two telephones of this version) or "0" (GSM).
    const QString wideband = opus ? QString() : QStringLiteral("0");
    const Settings annSettings{"ann", false, "", "", "", "0", "0", wideband};
    const Settings bobSettings{"bob", false, "", "", "", cancel ? "1" : "0", "1", wideband};
    if (!ann.Start(display, Address(2), "Ann", annSettings) ||
        !bob.Start(display, Address(3), "Bob", bobSettings)) {
        out.error = "no telephones: " + ann.Log() + bob.Log();
        return out;
    }
    if (!DialByAddress(display, ann, bob.address) || !Answer(display, bob) ||
        !ann.WaitForLog("Call answered on Line 1") ||
        !bob.WaitForLog("MICON: wavein.Start returned 0")) {
        out.error = "no call: " + ann.Log() + bob.Log();
        return out;
    }
    server.Record("bob_room");
    server.Record("ann_spk");
    Aligner align(server.RecordingPath("bob_room"), server.RecordingPath("ann_spk"));
    QThread::msleep(1000);
    auto wait = [&](int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            align.Sample();
            QThread::msleep(25);
        }
    };
    // Ann talks for about 8 s; Bob is silent.
    QByteArray far;
    while (far.size() < 8 * 8000) far += annSays;
    const qint64 farFrom = QFileInfo(server.RecordingPath("bob_room")).size();
    server.Say("ann_mic", far);
    wait(far.size() / 8 + 1500);
    const qint64 farTo = QFileInfo(server.RecordingPath("bob_room")).size();
    // Then Bob alone.
    const qint64 nearFrom = QFileInfo(server.RecordingPath("bob_room")).size();
    server.Say("bob_voice", bobSays);
    wait(bobSays.size() / 8 + 1500);
    // Then both at once: Bob's phrase while Ann talks on (her echo in his microphone beside it).
    QByteArray farAgain;
    while (farAgain.size() < bobSays.size() + 2 * 8000) farAgain += annSays;
    server.Say("ann_mic", farAgain);
    wait(1000);
    const qint64 bobFrom = QFileInfo(server.RecordingPath("bob_room")).size();
    server.Say("bob_voice", bobSays);
    wait(farAgain.size() / 8 - 1000 + 1500);
    HangUp(display, bob);
    ann.WaitForLog("HANGUP: Hanging Up Line 1");
    server.StopRecordings();
    const QByteArray room = server.Recorded("bob_room"), heard = server.Recorded("ann_spk");
    const qint64 offset = align.Offset();
    // The far end's echo in the room from 2 s after Ann began (her voice reaches Bob's speaker
    // about 150 ms after she speaks; the window starts well after that) to its end.
    const qint64 from = farFrom + 2 * 8000 + 1600, to = farTo - 8000;
    // What Ann heard of it comes back about one trip later: the same stretch, moved by the
    // measured mouth-to-ear delay of Bob's path (up to 400 ms, taken as the largest energy).
    double best = 0;
    for (int lag = 0; lag <= 3200; lag += 160)
        best = std::max(best, Energy(heard, from + offset + lag, to + offset + lag));
    out.erle = 10 * std::log10(Energy(room, from, to) / std::max(1.0, best));
    const Found h = FindWord(heard, bobSays, nearFrom + offset, nearFrom + offset + 12000);
    out.nearEnvelope = h.envelope;
    const Found both = FindWord(heard, bobSays, bobFrom + offset, bobFrom + offset + 12000);
    out.doubleEnvelope = both.envelope;
    out.ok = true;
    return out;
}

}  // namespace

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
