// The voice pipeline's figures, measured in one run:
//
//  1. Throughput: capture buffer -> datagram -> playback buffer through two voice engines over
//     loopback UDP (WAV-file sound cards on manual clocks, so nothing waits for real time),
//     against libgsm alone (encode + decode) on the same audio. Aim: pipeline <= 2x codec.
//  2. Mouth-to-ear delay of a paced file: the same two engines on real-time WAV-file sound
//     cards; each click in A's capture file is found in B's playback file and its delay compared
//     with the floor (capture buffer length + jitter delay). Aim: within 30 ms of the floor.
//
// Run: build-dir/tests/bench/voice_bench  (see docs/voice.md)
#include "audio/AudioEngine.h"
#include "platform/AsyncSocket.h"
#include "platform/Prompter.h"
#include "platform/WindowMessages.h"
#include "platform/audio/AudioClock.h"
#include "platform/audio/FileAudioBackend.h"
#include "platform/audio/WavFile.h"
#include "tests/audio/VoiceSamples.h"
#include "tests/bench/VoiceBenchHost.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>
#include <vector>

extern "C" {
#include <gsm.h>
}

namespace hvn {
namespace {

using Clock = std::chrono::steady_clock;

using BenchHost = bench::BenchHostOf<QtTimers>;

class VoiceSocket : public AsyncSocket {
  public:
    AudioEngine* engine = nullptr;

  protected:
    void OnReceive(int error) override {
        if (engine) engine->ProcessPendingDataVoice(error);
    }
};

using test::ReadVoiceWav;
using test::Speechlike;
using test::WriteVoiceWav;

// One telephone's audio: engine, fake window, voice socket, own WAV-file sound card.
struct Phone {
    BenchHost host;
    VoiceSocket voice;
    std::shared_ptr<FileAudioBackend> backend;
    std::unique_ptr<AudioEngine> engine;
    std::shared_ptr<ManualAudioClock> clock;  // null: real time
    Clock::time_point created;                // the output file's time 0 (real time)
    QString address;

    Phone(const QString& bind, const QString& in, const QString& out, bool manual) : address(bind) {
        FileAudioOptions o;
        o.inputPath = in;
        o.outputPath = out;
        if (manual) o.clock = clock = std::make_shared<ManualAudioClock>();
        const auto before = Clock::now();
        backend = std::make_shared<FileAudioBackend>(o);
        const auto after = Clock::now();
        created = before + (after - before) / 2;
        AudioEngine::Deps d;
        d.backend = backend;
        if (manual) d.sleep = [](int) {};
        engine = bench::StartEngine(host, voice, bind, std::move(d));
    }
    ~Phone() {
        engine.reset();
        voice.Close();
    }
    void Talk(Phone& peer) { host.Talk(peer.address, peer.voice.LocalPort()); }
};

// ---- 1. throughput --------------------------------------------------------------------------

double CodecAloneSeconds(const QByteArray& audio, int buffers) {
    gsm enc = gsm_create();
    gsm dec = gsm_create();
    int one = 1;
    gsm_option(enc, GSM_OPT_WAV49, &one);
    gsm_option(dec, GSM_OPT_WAV49, &one);
    gsm_signal pcm[160];
    gsm_byte block[65];
    volatile int sink = 0;
    const auto t0 = Clock::now();
    for (int b = 0; b < buffers; ++b) {
        const uint8_t* in = reinterpret_cast<const uint8_t*>(audio.constData()) + b * 960;
        for (int blk = 0; blk < 3; ++blk) {
            for (int half = 0; half < 2; ++half) {
                for (int i = 0; i < 160; ++i)
                    pcm[i] = static_cast<gsm_signal>((in[blk * 320 + half * 160 + i] - 128) * 256);
                gsm_encode(enc, pcm, block + half * 32);
            }
            for (int half = 0; half < 2; ++half) {
                gsm_decode(dec, block + half * 33, pcm);
                sink = sink + pcm[7];
            }
        }
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    gsm_destroy(enc);
    gsm_destroy(dec);
    return s;
}

double PipelineSeconds(const QString& dir, const QByteArray& audio, int buffers, int* delivered) {
    const QString in = dir + "/tp_in.wav";
    WriteVoiceWav(in, audio);
    Phone a(QStringLiteral("127.0.0.21"), in, QString(), true);
    Phone b(QStringLiteral("127.0.0.22"), QString(), dir + "/tp_out.wav", true);
    a.Talk(b);
    b.Talk(a);
    a.host.handsFree = false;
    b.host.settings.jitterDelay = 0;
    b.host.settings.jitterAuto = false;
    b.engine->SpeakerOn(1);
    a.engine->MicOn(1);
    const auto t0 = Clock::now();
    for (int i = 1; i <= buffers; ++i) {
        a.clock->Advance(std::chrono::milliseconds(120));
        a.backend->Pump();  // the capture buffer is full
        QDeadlineTimer deadline(2000);
        while (b.engine->jitter().packets() < i && !deadline.hasExpired())
            QCoreApplication::processEvents();  // -> datagram -> playback buffer written
        b.clock->Advance(std::chrono::milliseconds(120));
        b.backend->Pump();  // and played
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    *delivered = b.engine->jitter().packets();
    return s;
}

// ---- 2. mouth-to-ear delay ------------------------------------------------------------------

struct DelayFigures {
    std::vector<double> delaysMs;
    double floorMs = 0;
};

DelayFigures MouthToEar(const QString& dir, int jitterMs) {
    // Silence with a burst of voice at the start of buffers 8, 21 and 34: three talk spurts.
    const int bursts[] = {8, 21, 34};
    QByteArray tape(42 * 960, char(128));
    const QByteArray voice = Speechlike<QByteArray>(2 * 960);
    for (int b : bursts) tape.replace(b * 960, voice.size(), voice);
    const QString in = dir + "/me_in.wav";
    const QString out = dir + "/me_out.wav";
    WriteVoiceWav(in, tape);
    DelayFigures f;
    f.floorMs = 120 + jitterMs;
    Clock::time_point micStart;
    Clock::time_point outZero;
    {
        Phone a(QStringLiteral("127.0.0.23"), in, QString(), false);
        Phone b(QStringLiteral("127.0.0.24"), QString(), out, false);
        a.Talk(b);
        b.Talk(a);
        a.host.settings.handsFreeLevel = 150;  // silence is not sent: each burst is a spurt
        b.host.settings.jitterDelay = jitterMs;
        b.host.settings.jitterAuto = false;
        b.engine->SpeakerOn(1);
        const auto before = Clock::now();
        a.engine->MicOn(1);
        micStart = before + (Clock::now() - before) / 2;
        outZero = b.created;
        QDeadlineTimer deadline(static_cast<qint64>(tape.size() / 8 + 1500));
        while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    const QByteArray played = ReadVoiceWav(out);
    // Each burst: its first sample that is not silence in the playback file.
    qsizetype from = 0;
    for (int b : bursts) {
        qsizetype i = from;
        while (i < played.size() && std::abs(static_cast<uint8_t>(played[i]) - 128) < 3) ++i;
        if (i >= played.size()) break;
        const double earMs =
            std::chrono::duration<double, std::milli>(outZero - micStart).count() + i / 8.0;
        const double mouthMs = b * 960 / 8.0;
        f.delaysMs.push_back(earMs - mouthMs);
        from = i + 3 * 960;  // past this burst
    }
    return f;
}

int Run() {
    QTemporaryDir dir;
    std::printf("Voice pipeline figures (one run)\n\n");

    const int buffers = 400;  // 48 s of audio
    const QByteArray audio = Speechlike<QByteArray>(buffers * 960);
    const double codec = CodecAloneSeconds(audio, buffers);
    int delivered = 0;
    const double pipe = PipelineSeconds(dir.path(), audio, buffers, &delivered);
    std::printf("1. Throughput, %d buffers of 960 samples (%.0f s of audio)\n", buffers,
                buffers * 0.12);
    std::printf("   libgsm alone (encode + decode): %8.2f ms  %7.0f x real time\n", codec * 1e3,
                buffers * 0.12 / codec);
    std::printf(
        "   pipeline (capture -> datagram -> playback): %8.2f ms  %7.0f x real time  "
        "(%d of %d delivered)\n",
        pipe * 1e3, buffers * 0.12 / pipe, delivered, buffers);
    const double ratio = pipe / codec;
    std::printf("   ratio pipeline / codec: %.2f  (aim <= 2.00: %s)\n\n", ratio,
                ratio <= 2.0 ? "met" : "NOT met");

    bool delayOk = true;
    for (int jitter : {100, 250}) {
        const DelayFigures f = MouthToEar(dir.path(), jitter);
        std::printf(
            "2. Mouth-to-ear delay, real time, 120 ms buffers, jitter %d ms fixed: floor %.0f ms\n",
            jitter, f.floorMs);
        for (size_t i = 0; i < f.delaysMs.size(); ++i)
            std::printf("   spurt %zu: %.1f ms (%+.1f ms over the floor)\n", i + 1, f.delaysMs[i],
                        f.delaysMs[i] - f.floorMs);
        if (f.delaysMs.size() != 3) {
            std::printf("   only %zu of 3 spurts found in the playback file\n", f.delaysMs.size());
            delayOk = false;
            continue;
        }
        const double worst = *std::max_element(f.delaysMs.begin(), f.delaysMs.end()) - f.floorMs;
        const double best = *std::min_element(f.delaysMs.begin(), f.delaysMs.end()) - f.floorMs;
        std::printf("   worst %+.1f ms, best %+.1f ms over the floor (aim within 30 ms: %s)\n\n",
                    worst, best, worst <= 30 && best >= -5 ? "met" : "NOT met");
        delayOk = delayOk && worst <= 30 && best >= -5;
    }
    return ratio <= 2.0 && delayOk && delivered == buffers ? 0 : 1;
}

}  // namespace
}  // namespace hvn

int main(int argc, char** argv) {
    qputenv("HVN_AUDIO", "none");
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    qputenv("HVN_HOME", home.path().toLocal8Bit());
    return hvn::Run();
}
