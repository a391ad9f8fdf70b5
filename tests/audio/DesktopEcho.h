#pragma once
// Echo on the real path: Bob's microphone hears his own speaker, through PulseAudio's
// module-loopback from the speaker's monitor (150 ms, 6 dB down) into the sink whose monitor is
// his microphone, beside his own voice (a pipe source looped in). Ann talks for about 8 s, Bob
// is silent: how far below what Bob's microphone took (from 2 s after she started) Ann hears
// herself back (ERLE). Then Bob talks alone (his phrase twice): how close what Ann hears of him
// is to his phrase (loudness envelope correlation, the mean of the two); then the same while Ann
// talks on (double talk). Two real hvn processes under Xvfb, on GSM 06.10 or on Opus. Used by
// desktop_echo_e2e_tests and desktop_echo_bench; needs pulseaudio, the pulse ALSA plugin, Xvfb,
// xdotool and espeak-ng.
#include "tests/audio/DesktopVoice.h"

#include <algorithm>
#include <cmath>

namespace hvn::test::desktop {

inline double EchoEnergy(const QByteArray& v, qsizetype from, qsizetype to) {
    double e = 0;
    for (qsizetype i = std::max<qsizetype>(0, from); i < std::min(to, v.size()); ++i)
        e += Sample(v, i) * Sample(v, i);
    return e;
}

struct EchoFigures {
    bool ok = false;
    QString error;
    double erle = 0;            // dB, far end only, from 2 s after it started
    double nearEnvelope = 0;    // Bob's phrase as Ann heard it (the mean of two)
    double doubleEnvelope = 0;  // the same while Ann talks too (double talk)
};

inline EchoFigures RunEcho(bool cancel, bool opus, const QByteArray& annSays,
                           const QByteArray& bobSays, Display& display) {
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
    // Then Bob alone, twice (one short phrase through the codec and the playout is a noisy
    // measure on its own).
    qint64 nearFrom[2];
    for (qint64& at : nearFrom) {
        at = QFileInfo(server.RecordingPath("bob_room")).size();
        server.Say("bob_voice", bobSays);
        wait(bobSays.size() / 8 + 1500);
    }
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
        best = std::max(best, EchoEnergy(heard, from + offset + lag, to + offset + lag));
    out.erle = 10 * std::log10(EchoEnergy(room, from, to) / std::max(1.0, best));
    for (const qint64 at : nearFrom)
        out.nearEnvelope += FindWord(heard, bobSays, at + offset, at + offset + 12000).envelope / 2;
    const Found both = FindWord(heard, bobSays, bobFrom + offset, bobFrom + offset + 12000);
    out.doubleEnvelope = both.envelope;
    out.ok = true;
    return out;
}

}  // namespace hvn::test::desktop
