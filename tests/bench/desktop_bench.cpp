// The telephone's figures on a desktop's sound path, measured in one run, beside the WAV-file
// backend's:
//
//  1. Yes to voice: the callee's ring plays; the user's Yes stops it and opens the microphone and
//     the speaker as answering does; the time until the first captured voice datagram reaches
//     the caller (loopback UDP). Aim: under 200 ms.
//  2. Mouth to ear: clicks spoken into the caller's microphone, found in the callee's speaker
//     output; the delay beside the floor (capture buffer + jitter delay) and beside the WAV-file
//     backend's. Aim: within 60 ms of the file backend's.
//
// The sound path is a private PulseAudio server (null sink recorded from its monitor, pipe source
// fed in real time) serving ALSA's default device, as tests/support/SoundServer.h starts it.
// Needs pulseaudio, parec, pactl and the pulse ALSA plugin; without them only the file backend's
// figures are printed.
//
// Run: build-dir/tests/bench/desktop_bench  (cmake -DHVN_BENCHMARKS=ON)
#include "audio/AudioEngine.h"
#include "platform/AsyncSocket.h"
#include "platform/Prompter.h"
#include "platform/WindowMessages.h"
#include "platform/audio/AudioBackend.h"
#include "platform/audio/FileAudioBackend.h"
#include "platform/audio/WavFile.h"
#include "tests/audio/VoiceSamples.h"
#include "tests/bench/VoiceBenchHost.h"
#include "tests/support/SoundServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

namespace hvn {
namespace {

using Clock = std::chrono::steady_clock;

using BenchHost = bench::BenchHostOf<QtTimers>;

// The voice socket of a telephone; remembers when each datagram came.
class VoiceSocket : public AsyncSocket {
  public:
    AudioEngine* engine = nullptr;
    std::optional<Clock::time_point> firstVoice;

  protected:
    void OnReceive(int error) override {
        if (engine) {
            engine->ProcessPendingDataVoice(error);
            return;
        }
        char buf[2048];
        QHostAddress from;
        quint16 port = 0;
        int n;
        while ((n = ReceiveFrom(buf, sizeof buf, &from, &port)) >= 0)
            if (n > 2 && !firstVoice) firstVoice = Clock::now();
    }
};

struct Phone {
    BenchHost host;
    VoiceSocket voice;
    std::shared_ptr<IAudioBackend> backend;
    std::unique_ptr<AudioEngine> engine;
    QString address;

    Phone(const QString& bind, std::shared_ptr<IAudioBackend> b, const QString& sounds)
        : backend(std::move(b)), address(bind) {
        host.installDir = sounds;
        host.settings.handsFreeLevel = 140;  // silence is not sent: clicks make spurts
        host.settings.jitterAuto = false;
        host.settings.jitterDelay = 100;
        AudioEngine::Deps d;
        d.backend = backend;
        engine = bench::StartEngine(host, voice, bind, std::move(d));
    }
    ~Phone() {
        engine.reset();
        voice.Close();
    }
    void Talk(const QString& peer, quint16 port) { host.Talk(peer, port); }
};

void Pump(int ms) {
    QDeadlineTimer d(ms);
    while (!d.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Stats {
    double min = 0, median = 0, max = 0;
    int n = 0;
};
Stats Summarize(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.n = static_cast<int>(v.size());
    s.min = v.front();
    s.max = v.back();
    s.median = v[v.size() / 2];
    return s;
}

// ---- 1. Yes to voice ----------------------------------------------------------------------

// The callee rings, the user says Yes: the first datagram of the microphone reaches the caller.
std::vector<double> YesToVoice(std::shared_ptr<IAudioBackend> backend, const QString& sounds,
                               const QString& bind, const QString& callerBind) {
    Phone callee(bind, std::move(backend), sounds);
    VoiceSocket caller;
    caller.Create(AsyncSocket::Kind::Datagram, 0, QHostAddress(callerBind));
    callee.Talk(callerBind, caller.LocalPort());
    callee.host.settings.handsFreeLevel = 0;  // whatever the microphone hears is sent
    std::vector<double> out;
    for (int round = 0; round < 5; ++round) {
        callee.engine->Sounds().PlaySound(QStringLiteral("ring.wav"), kSndAsync | kSndLoop);
        Pump(900);
        caller.firstVoice.reset();
        const auto yes = Clock::now();
        // What answering does with the audio: the ring stops, microphone and speaker open.
        callee.engine->Sounds().Stop();
        callee.engine->MicOn(1);
        callee.engine->SpeakerOn(1);
        callee.engine->SetVolume(callee.host.settings.speakerVolume);
        QDeadlineTimer d(3000);
        while (!caller.firstVoice && !d.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        if (caller.firstVoice) out.push_back(Ms(*caller.firstVoice - yes));
        callee.engine->MicOff(1);
        callee.engine->SpeakerOff(1);
        Pump(200);
    }
    caller.Close();
    return out;
}

// ---- 2. mouth to ear ----------------------------------------------------------------------

constexpr int kClicks = 4;
constexpr int kClickGap = 12000;   // 1.5 s between clicks
constexpr int kClickLength = 400;  // 50 ms of 1 kHz

QByteArray ClickTrain() {
    QByteArray v(kClicks * kClickGap + 8000, char(128));
    for (int c = 0; c < kClicks; ++c)
        for (int i = 0; i < kClickLength; ++i)
            v[c * kClickGap + 4000 + i] =
                static_cast<char>(128 + static_cast<int>(100 * std::sin(2 * M_PI * i / 8.0)));
    return v;
}

// Sample indices where each loud stretch starts (after at least `quiet` quiet samples).
std::vector<int> Onsets(const QByteArray& v, int quiet = 4000) {
    std::vector<int> out;
    int lastLoud = -quiet - 1;
    for (int i = 0; i < v.size(); ++i) {
        if (std::abs(static_cast<uint8_t>(v[i]) - 128) > 40) {
            if (i - lastLoud > quiet) out.push_back(i);
            lastLoud = i;
        }
    }
    return out;
}

// Through the sound server: clicks into the pipe source, found in the null sink's monitor; both
// recorded from the server, so the delay counts what the server adds on either side.
std::vector<double> MouthToEarServer(test::SoundServer& server, const QString& sounds) {
    Phone a(QStringLiteral("127.0.77.2"), CreateAudioBackend(QStringLiteral("alsa")), sounds);
    Phone b(QStringLiteral("127.0.77.3"), CreateAudioBackend(QStringLiteral("alsa")), sounds);
    a.Talk(b.address, b.voice.LocalPort());
    b.Talk(a.address, a.voice.LocalPort());
    b.engine->SpeakerOn(1);
    a.engine->MicOn(1);
    Pump(500);
    const auto micStart = Clock::now();
    server.Record(QStringLiteral("mic"), false);
    const auto spkStart = Clock::now();
    server.Record(QStringLiteral("spk"));
    Pump(300);
    server.Say(QStringLiteral("mic"), ClickTrain());
    Pump(kClicks * kClickGap / 8 + 1500);
    a.engine->MicOff(1);
    b.engine->SpeakerOff(1);
    server.StopRecordings();
    const std::vector<int> said = Onsets(server.Recorded(QStringLiteral("mic")));
    const std::vector<int> heard = Onsets(server.Recorded(QStringLiteral("spk")));
    std::vector<double> out;
    const double skew = Ms(spkStart - micStart);
    for (size_t i = 0; i < std::min(said.size(), heard.size()); ++i)
        out.push_back((heard[i] - said[i]) / 8.0 + skew);
    return out;
}

// The WAV-file backend: clicks in A's capture file, found in B's playback file (timelines: A's
// tape starts when its capture starts, B's file when its backend was made).
std::vector<double> MouthToEarFile(const QString& dir, const QString& sounds) {
    const QString in = dir + "/a_in.wav", out = dir + "/b_out.wav";
    test::WriteVoiceWav(in, ClickTrain());
    FileAudioOptions ao;
    ao.inputPath = in;
    ao.outputPath = dir + "/a_out.wav";
    FileAudioOptions bo;
    bo.outputPath = out;
    const auto bMade = Clock::now();
    auto bBackend = std::make_shared<FileAudioBackend>(bo);
    Phone b(QStringLiteral("127.0.77.5"), bBackend, sounds);
    Phone a(QStringLiteral("127.0.77.4"), std::make_shared<FileAudioBackend>(ao), sounds);
    a.Talk(b.address, b.voice.LocalPort());
    b.Talk(a.address, a.voice.LocalPort());
    b.engine->SpeakerOn(1);
    const auto tapeStart = Clock::now();
    a.engine->MicOn(1);
    Pump(kClicks * kClickGap / 8 + 2000);
    a.engine->MicOff(1);
    b.engine->SpeakerOff(1);
    a.engine.reset();
    b.engine.reset();
    bBackend.reset();
    b.backend.reset();
    const std::vector<int> said = Onsets(test::ReadVoiceWav(in));
    const std::vector<int> heard = Onsets(test::ReadVoiceWav(out));
    std::vector<double> res;
    for (size_t i = 0; i < std::min(said.size(), heard.size()); ++i)
        res.push_back(heard[i] / 8.0 + Ms(bMade.time_since_epoch()) -
                      (said[i] / 8.0 + Ms(tapeStart.time_since_epoch())));
    return res;
}

void Print(const char* what, const std::vector<double>& v) {
    const Stats s = Summarize(v);
    std::printf("  %-44s n=%d  min %.0f  median %.0f  max %.0f ms\n", what, s.n, s.min, s.median,
                s.max);
}

}  // namespace
}  // namespace hvn

int main(int argc, char** argv) {
    using namespace hvn;
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    const QString sounds = QStringLiteral(HVN_SOUNDS_DIR);
    const double floor = 960 / 8.0 + 100;  // capture buffer + jitter delay
    std::printf("Desktop sound path figures (one run)\n");

    std::printf("WAV-file backend (real time):\n");
    FileAudioOptions fo;
    fo.outputPath = tmp.filePath("yes_out.wav");
    const std::vector<double> yesFile =
        YesToVoice(std::make_shared<FileAudioBackend>(fo), sounds, "127.0.77.10", "127.0.77.11");
    Print("Yes to first voice datagram", yesFile);
    const std::vector<double> m2eFile = MouthToEarFile(tmp.path(), sounds);
    Print("mouth to ear (jitter 100 ms)", m2eFile);
    std::printf("  floor (capture buffer 120 ms + jitter 100 ms) %.0f ms\n", floor);

    if (!test::SoundServer::Available()) {
        std::printf("PulseAudio and its ALSA plugin are missing: no sound-server figures\n");
        return 0;
    }
    test::SoundServer server({QStringLiteral("spk")}, {QStringLiteral("mic")});
    if (!server.Start()) {
        std::printf("the sound server did not start\n%s\n", qPrintable(server.Log()));
        return 1;
    }
    const QProcessEnvironment env = server.Env(QStringLiteral("spk"), QStringLiteral("mic"));
    for (const char* k : {"HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_SERVER",
                          "PULSE_SINK", "PULSE_SOURCE"})
        qputenv(k, env.value(QString::fromLatin1(k)).toLocal8Bit());
    server.Feed(QStringLiteral("mic"));
    std::printf("PulseAudio through ALSA's default device:\n");
    const std::vector<double> yesServer = YesToVoice(CreateAudioBackend(QStringLiteral("alsa")),
                                                     sounds, "127.0.77.12", "127.0.77.13");
    Print("Yes to first voice datagram", yesServer);
    const std::vector<double> m2eServer = MouthToEarServer(server, sounds);
    Print("mouth to ear (jitter 100 ms)", m2eServer);
    const Stats f = Summarize(m2eFile), s = Summarize(m2eServer), y = Summarize(yesServer);
    std::printf("  sound server over file backend (median)      %+.0f ms\n", s.median - f.median);
    const bool yesOk = y.n > 0 && y.max < 200;
    const bool m2eOk = s.n > 0 && f.n > 0 && s.median - f.median <= 60;
    std::printf(
        "Aims: Yes to voice under 200 ms: %s; mouth to ear within 60 ms of the file "
        "backend: %s\n",
        yesOk ? "met" : "NOT met", m2eOk ? "met" : "NOT met");
    return yesOk && m2eOk ? 0 : 2;
}
