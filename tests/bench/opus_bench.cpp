// Opus beside GSM, measured in one run on the same machine:
//
//  1. Mouth to ear through a private PulseAudio server at 48000 samples/s (ALSA's default
//     device, the pulse plugin): clicks spoken into A's microphone (a pipe source), found in B's
//     speaker (a null sink's monitor). A clean line, then 20 and 60 ms of jitter (normal, on a
//     30 ms base) through the network emulator in real time: the delay, and the share of frames
//     that were late (made up by concealment or FEC). Fixed 100 ms and the adaptive delay, GSM
//     (the original's 120 ms buffers) and Opus (20 ms frames). Aim: Opus adaptive on the clean
//     line at most 70 ms.
//  2. Log-spectral distance from the clean source at 0, 5 and 10 % random loss: GSM with our
//     concealment against Opus with its FEC, both at 8000 samples/s (Opus's output resampled),
//     and Opus at 48000 against the wideband source; per 20 ms frame, as voice_extras_bench.
//  3. CPU per call: the codecs' encode and decode of one minute of speech, and the resampling of
//     a GSM leg at the wideband rate, as a share of one core.
//
// Needs espeak-ng; the sound server part needs pulseaudio, parec, pactl and the pulse ALSA
// plugin (skipped without). Run: build-dir/tests/bench/opus_bench (cmake -DHVN_BENCHMARKS=ON)
#include "audio/AudioEngine.h"
#include "audio/LossConcealment.h"
#include "audio/OpusVoice.h"
#include "audio/VoiceCodec.h"
#include "platform/AsyncSocket.h"
#include "platform/WindowMessages.h"
#include "tests/audio/FrequencyBands.h"
#include "tests/audio/VoiceSamples.h"
#include "tests/bench/VoiceBenchHost.h"
#include "tests/support/NetEmulator.h"
#include "tests/support/SoundServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

namespace hvn {
namespace {

using BenchHost = bench::BenchHostOf<QtTimers>;
constexpr int kRate = 48000;

// Passes voice datagrams straight to the engine. The pointer starts as null, so a notification
// that comes before it is set is dropped.
class VoiceSocket : public AsyncSocket {
  public:
    AudioEngine* engine = nullptr;

  protected:
    void OnReceive(int error) override {
        if (engine) engine->ProcessPendingDataVoice(error);
    }
};

// One end of a call without call control: the host stands in for the application, and MouthToEar
// sets its line states and codec agreement by hand. `adaptive` chooses between the fixed 100 ms of
// jitterDelay and the adaptive delay; every other setting is the same in all runs, so the columns
// differ only by codec and delay mode.
struct Phone {
    BenchHost host;
    VoiceSocket voice;
    std::unique_ptr<AudioEngine> engine;
    QString address;
    Phone(const QString& bind, bool adaptive) : address(bind) {
        host.settings.handsFreeLevel = 140;
        host.settings.jitterAuto = false;
        host.settings.jitterDelay = 100;
        host.settings.jitterAdaptive = adaptive;
        host.settings.lossConcealment = true;
        host.settings.wideband = true;
        AudioEngine::Deps d;
        d.backend = CreateAudioBackend(QStringLiteral("alsa"));
        engine = bench::StartEngine(host, voice, bind, std::move(d));
    }
    // The engine was started on this socket and host, so it goes first, while both still exist;
    // the socket is closed after it.
    ~Phone() {
        engine.reset();
        voice.Close();
    }
};

// Waits while the event loop keeps running. Sockets and timers of both telephones live on this
// thread, so a plain sleep here would stop the voice being measured.
void Pump(int ms) {
    QDeadlineTimer d(ms);
    while (!d.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
}

// ---- 1. mouth to ear ---------------------------------------------------------------------------

constexpr int kClicks = 8;
// Has to stay well above the half second of quiet that Onsets is given in MouthToEar, or
// neighbouring clicks would merge into one.
constexpr int kClickGap = 12000;  // 1.5 s at 8000/s

// Unsigned 8-bit sound at 8000 samples/s, where 128 is silence. Click c starts at c * 12000 +
// 4000, so the first comes after 0.5 s and the last at sample 88000 (11 s) of 104000. Each is 400
// samples (50 ms) of a tone with a period of 8 samples, 1000 Hz; the swing of 100 keeps the values
// within 28 to 228, inside a byte.
QByteArray ClickTrain() {
    QByteArray v(kClicks * kClickGap + 8000, char(128));
    for (int c = 0; c < kClicks; ++c)
        for (int i = 0; i < 400; ++i)
            v[c * kClickGap + 4000 + i] =
                static_cast<char>(128 + static_cast<int>(100 * std::sin(2 * M_PI * i / 8.0)));
    return v;
}

// Sample positions where sound begins: a sample louder than 6000 counts only if more than `quiet`
// samples have passed since the last loud one. The many peaks inside one click therefore give a
// single onset.
std::vector<int> Onsets(const std::vector<int16_t>& v, int quiet) {
    std::vector<int> out;
    // Starts far enough back that a loud sample at index 0 counts as an onset: 0 - (-quiet - 1) is
    // quiet + 1.
    int lastLoud = -quiet - 1;
    for (int i = 0; i < static_cast<int>(v.size()); ++i) {
        // Widened to int before abs, as -32768 has no positive counterpart in 16 bits.
        if (std::abs(int{v[static_cast<size_t>(i)]}) > 6000) {
            if (i - lastLoud > quiet) out.push_back(i);
            lastLoud = i;
        }
    }
    return out;
}

// The result of one run. With no click found, n and median stay 0, so a median of 0 means "not
// measured", not "no delay".
struct Delay {
    double median = 0;
    double late = 0;  // per cent of frames
    int n = 0;
};

// Sets up a call from A to B, plays the click train into A's microphone and compares two
// recordings: what the microphone source gave and what reached B's speaker. `round` gives each run
// its own loopback addresses (round 3 uses 127.0.83.x) and its own jitter seed, so it must differ
// from call to call.
Delay MouthToEar(test::SoundServer& server, bool opus, bool adaptive, double jitterMs, int round) {
    const QString base = QStringLiteral("127.0.%1.").arg(80 + round);
    Phone a(base + "2", adaptive), b(base + "3", adaptive);
    std::unique_ptr<test::UdpRelay> relay;
    // With jitter, neither telephone knows the other's address: each talks to a face of the relay,
    // which passes the datagrams on. The clean line has no relay at all, so the 30 ms base delay
    // is part of the jitter rows only.
    if (jitterMs > 0) {
        test::UdpRelay::Side sa{QHostAddress(base + "4"), 0, QHostAddress(a.address),
                                a.voice.LocalPort()};
        test::UdpRelay::Side sb{QHostAddress(base + "5"), 0, QHostAddress(b.address),
                                b.voice.LocalPort()};
        test::LinkProfile p;
        p.baseMs = 30;
        p.jitterMs = jitterMs;
        p.seed = static_cast<uint32_t>(7 + round);
        relay = std::make_unique<test::UdpRelay>(sa, sb, p, p);
        a.host.Talk(sa.face.toString(), relay->PortA());
        b.host.Talk(sb.face.toString(), relay->PortB());
    } else {
        a.host.Talk(b.address, b.voice.LocalPort());
        b.host.Talk(a.address, a.voice.LocalPort());
    }
    a.host.lines[1].state = b.host.lines[1].state = kStateCalling;
    // The agreement as call control passes it (an empty offer: the original's GSM).
    b.engine->CodecOffered(1, opus ? a.engine->CodecOffer() : QStringList());
    // B must have seen the offer before it is asked for its answer, and A takes that answer before
    // its microphone opens.
    a.engine->CodecAnswered(1, b.engine->CodecAnswer(1));
    a.host.lines[1].state = b.host.lines[1].state = kStateTalking;
    // The listener goes first, so B is ready to play when A's first datagram comes.
    b.engine->SpeakerOn(1);
    a.engine->MicOn(1);
    Pump(500);
    // The two recordings start one after the other, so their sample positions have different zero
    // points. The times taken just before each start give the skew that is added back below.
    const auto micStart = std::chrono::steady_clock::now();
    server.Record(QStringLiteral("mic"), false);
    const auto spkStart = std::chrono::steady_clock::now();
    server.Record(QStringLiteral("spk"));
    Pump(300);
    server.Say(QStringLiteral("mic"), ClickTrain());
    // 96000 samples are 12000 ms, and with 1500 more the wait is 13.5 s: the whole train of 13 s
    // and half a second for the delay of the line.
    Pump(kClicks * kClickGap / 8 + 1500);
    a.engine->MicOff(1);
    b.engine->SpeakerOff(1);
    server.StopRecordings();
    // Half a second of quiet is longer than a 50 ms click and shorter than the 1.5 s between
    // clicks, so each click gives one onset.
    const auto said = Onsets(server.RecordedPcm(QStringLiteral("mic")), kRate / 2);
    const auto heard = Onsets(server.RecordedPcm(QStringLiteral("spk")), kRate / 2);
    const double skew = std::chrono::duration<double, std::milli>(spkStart - micStart).count();
    std::vector<double> d;
    // Clicks are paired by order, which relies on both recordings holding the same ones. Example:
    // the speaker recording began 40 ms after the microphone's; a click at sample 24000 of the one
    // and 25440 of the other is 1440 samples or 30 ms apart, plus 40 makes 70 ms.
    for (size_t i = 0; i < std::min(said.size(), heard.size()); ++i)
        d.push_back((heard[i] - said[i]) * 1000.0 / kRate + skew);
    Delay out;
    out.n = static_cast<int>(d.size());
    if (!d.empty()) {
        std::sort(d.begin(), d.end());
        out.median = d[d.size() / 2];
    }
    // The two codecs keep different counters. For Opus, 950 frames, 30 from FEC and 20 concealed
    // give 50 of 1000, 5 %; for GSM the late slots are set against frames plus late slots. Nothing
    // counted gives 0 rather than a division by zero.
    if (opus) {
        const auto& st = b.engine->opus().playout().stats();
        const int all = st.frames + st.fec + st.concealed;
        out.late = all ? 100.0 * (st.fec + st.concealed) / all : 0;
    } else {
        const auto& st = b.engine->extras().playout().stats();
        out.late = st.frames ? 100.0 * st.lateSlots / (st.frames + st.lateSlots) : 0;
    }
    return out;
}

// ---- 2. log-spectral distance ------------------------------------------------------------------

std::vector<int16_t> Linear(const QByteArray& v) {
    std::vector<int16_t> s(static_cast<size_t>(v.size()));
    // The cast to uint8_t matters where char is signed: samples from 128 up would otherwise arrive
    // as negative numbers.
    for (qsizetype i = 0; i < v.size(); ++i)
        s[static_cast<size_t>(i)] = CCompressor::ToLinear(static_cast<uint8_t>(v[i]));
    return s;
}

// GSM as the original sends it (120 ms datagrams), lost ones made up by our concealment.
std::vector<double> GsmThroughLoss(const std::vector<int16_t>& src, double loss, uint32_t seed) {
    auto enc = CreateGsmEncoder();
    auto dec = CreateGsmDecoder();
    LossConcealment conceal;
    std::mt19937 rng(seed);
    std::bernoulli_distribution lost(loss);
    std::vector<double> out;
    uint8_t pkt[195];
    int16_t pcm[960];
    // Each step is 960 samples, 120 ms, in one 195-byte datagram; a shorter rest at the end is
    // left out. Lost datagrams are encoded too, so the encoder's state runs on as a real sender's
    // would, while the decoder never sees them.
    for (size_t at = 0; at + 960 <= src.size(); at += 960) {
        enc->Encode(src.data() + at, 960, pkt, sizeof pkt);
        std::vector<uint8_t> u8(960);
        if (lost(rng)) {
            u8 = conceal.Conceal(960);
        } else {
            dec->Decode(pkt, 195, pcm, 960);
            for (int i = 0; i < 960; ++i)
                u8[static_cast<size_t>(i)] = CCompressor::ToUnsigned8(pcm[i]);
            // Received sound is shown to the concealment, which has only this to build a later gap
            // from.
            conceal.Received(u8.data(), 960);
        }
        for (uint8_t v : u8) out.push_back(CCompressor::ToLinear(v));
    }
    return out;
}

// Opus in 20 ms frames; a lost one made up from the next packet's FEC (or concealment).
std::vector<int16_t> OpusThroughLoss(const std::vector<int16_t>& src, int rate, double loss,
                                     uint32_t seed) {
    OpusSettings s;
    s.sampleRate = rate;
    auto enc = CreateOpusEncoder(s);
    auto dec = CreateOpusDecoder(rate);
    // The expected loss in whole per cent (0.05 becomes 5), which the encoder needs to decide on
    // its FEC.
    enc->SetPeerLoss(static_cast<int>(loss * 100));
    const int frame = rate / 50;
    std::vector<std::vector<uint8_t>> packets;
    // Everything is encoded before anything is decoded, since making up packet i needs packet i +
    // 1. A failed encode leaves an empty packet, so the index still equals the frame number.
    for (size_t at = 0; at + frame <= src.size(); at += frame) {
        std::vector<uint8_t> p(kOpusMaxPacket);
        p.resize(static_cast<size_t>(
            std::max(0, enc->Encode(src.data() + at, frame, p.data(), kOpusMaxPacket))));
        packets.push_back(std::move(p));
    }
    std::mt19937 rng(seed);
    std::bernoulli_distribution lostDist(loss);
    std::vector<bool> lost(packets.size());
    for (size_t i = 0; i < lost.size(); ++i) lost[i] = lostDist(rng);
    // Room for six 20 ms frames, 120 ms, the longest an Opus packet can last.
    std::vector<int16_t> out, pcm(static_cast<size_t>(frame) * 6);
    for (size_t i = 0; i < packets.size(); ++i) {
        int n;
        if (lost[i]) {
            // FEC reaches back one packet only. If 4 and 5 are lost and 6 arrives, 4 is concealed
            // without data and 5 is made from packet 6, which is then decoded normally in its own
            // turn.
            const bool next = i + 1 < packets.size() && !lost[i + 1];
            n = dec->Conceal(next ? packets[i + 1].data() : nullptr,
                             next ? static_cast<int>(packets[i + 1].size()) : 0, pcm.data(), frame);
        } else {
            n = dec->Decode(packets[i].data(), static_cast<int>(packets[i].size()), pcm.data(),
                            static_cast<int>(pcm.size()));
        }
        // A failure becomes one frame of silence, so the output keeps its length and later frames
        // stay lined up with the source.
        if (n <= 0) {
            n = frame;
            std::fill(pcm.begin(), pcm.begin() + frame, int16_t{0});
        }
        out.insert(out.end(), pcm.begin(), pcm.begin() + n);
    }
    return out;
}

// The shift (samples, 0..max) that lines `test` up with `ref` best.
size_t Align(const std::vector<double>& ref, const std::vector<double>& test, size_t max) {
    // Plain cross-correlation over at most the first 40000 samples of `ref`, which bounds the cost
    // of trying each lag. Only a `test` that runs late can be matched; of equal sums the smallest
    // lag wins.
    size_t best = 0;
    double bestC = -1e300;
    for (size_t lag = 0; lag <= max; ++lag) {
        double c = 0;
        for (size_t i = 0; i + lag < test.size() && i < ref.size() && i < 40000; ++i)
            c += ref[i] * test[i + lag];
        if (c > bestC) bestC = c, best = lag;
    }
    return best;
}

// Removes the codec's delay before comparing, as frames are compared by position. The search
// covers two frames, 40 ms; `test` is a copy because its start is cut off.
double Lsd(const std::vector<double>& ref, std::vector<double> test, size_t frame) {
    const size_t lag = Align(ref, test, frame * 2);
    test.erase(test.begin(), test.begin() + static_cast<std::ptrdiff_t>(lag));
    return test::LogSpectralDistance(ref, test, frame, 300);
}

// ---- 3. CPU ------------------------------------------------------------------------------------

double CpuSeconds() {
    // Processor time of the whole process, all threads, so waiting for a busy machine does not
    // count.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

}  // namespace
}  // namespace hvn

// Runs part 2, then 3, then 1, so the figures that need no sound server come out even without one.
// The exit status is 0 only if Opus beat GSM at 5 % loss; the 70 ms aim is printed but does not
// change it. Missing speech or a sound server that fails to start gives 1.
int main(int argc, char** argv) {
    using namespace hvn;
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    bool ok = true;
    std::printf("Opus beside GSM (one run)\n");

    // Speech: espeak-ng at its own rate, as the wideband source and as the original's voice.
    QByteArray narrow;
    std::vector<int16_t> wide;
    const char* lines[] = {
        "She sells sea shells by the sea shore, and the shells she sells are "
        "surely seashells.",
        "Six thick thistle sticks, a fresh fish dish, and a sizzling sausage.",
        "Please call me back at six, or send a short message before seven."};
    for (int rep = 0; rep < 3; ++rep)
        for (const char* l : lines) {
            const QString path = tmp.filePath("s.wav");
            // A failure here leaves only the inner loop; it shows up below as too little speech.
            if (!test::SpeakToWav(QString::fromLatin1(l), path)) break;
            WavSound s;
            QString err;
            if (!ReadWavFile(path, &s, &err) || s.format.bitsPerSample != 16) break;
            std::vector<int16_t> in(static_cast<size_t>(s.data.size() / 2));
            std::memcpy(in.data(), s.data.constData(), in.size() * 2);
            // Both versions come from the same input, so `wide` and `narrow` hold the same words
            // at two rates. The resamplers are made anew for each sentence, from the rate its file
            // states.
            Resampler up(s.format.samplesPerSec, kRate), down(s.format.samplesPerSec, 8000);
            up.Process(in.data(), static_cast<int>(in.size()), wide);
            std::vector<int16_t> n8;
            down.Process(in.data(), static_cast<int>(in.size()), n8);
            for (int16_t v : n8) narrow.append(static_cast<char>(CCompressor::ToUnsigned8(v)));
        }
    // One byte per sample at 8000/s, so this asks for at least 10 s of speech.
    if (narrow.size() < 8000 * 10) {
        std::printf("espeak-ng is needed\n");
        return 1;
    }
    const std::vector<int16_t> src8 = Linear(narrow);  // what the original's microphone gives
    std::printf("speech: %.1f s\n\n", narrow.size() / 8000.0);

    // ---- 2.
    std::printf("Log-spectral distance from the clean source (dB, lower is better):\n");
    std::printf("  %-6s %-26s %-26s %-20s\n", "loss", "GSM + our concealment, 8k",
                "Opus + FEC, at 8k", "Opus + FEC, 48k");
    const std::vector<double> ref8(src8.begin(), src8.end());
    const std::vector<double> ref48 = test::ToDouble(wide);
    double gsm5 = 0, opus5 = 0;
    for (double loss : {0.0, 0.05, 0.10}) {
        // The same seed does not mean the same gaps: GSM draws once per 120 ms datagram, Opus once
        // per 20 ms packet. At equal loss GSM has fewer but longer holes.
        const auto g = GsmThroughLoss(src8, loss, 3);
        const auto o48 = OpusThroughLoss(wide, kRate, loss, 3);
        std::vector<int16_t> o8;
        Resampler down(kRate, 8000);
        down.Process(o48.data(), static_cast<int>(o48.size()), o8);
        // The wideband source through the same resampler, as the 8k reference of Opus.
        std::vector<int16_t> w8;
        Resampler down2(kRate, 8000);
        down2.Process(wide.data(), static_cast<int>(wide.size()), w8);
        // GSM is measured against the 8-bit narrow source it was given, Opus against its own
        // source. 160 samples at 8000/s and 960 at 48000/s are both 20 ms.
        const double lg = Lsd(ref8, g, 160);
        const double lo8 = Lsd(test::ToDouble(w8), test::ToDouble(o8), 160);
        const double lo48 = Lsd(ref48, test::ToDouble(o48), 960);
        // The exact comparison holds because `loss` is a copy of the same literal.
        if (loss == 0.05) gsm5 = lg, opus5 = lo8;
        std::printf("  %4.0f %%  %-26.2f %-26.2f %-20.2f\n", loss * 100, lg, lo8, lo48);
    }
    std::printf("  (aim: Opus with FEC closer to the source than GSM at 5 %% loss: %s)\n\n",
                opus5 < gsm5 ? "met" : "NOT met");
    ok = ok && opus5 < gsm5;

    // ---- 3.
    {
        const double seconds = wide.size() / double(kRate);
        double t0 = CpuSeconds();
        // The sound is thrown away; only the time counts. With no loss each frame is both encoded
        // and decoded, the work one telephone has in a call: encoding its own voice and decoding
        // the other's.
        GsmThroughLoss(src8, 0, 1);
        const double gsm = CpuSeconds() - t0;
        t0 = CpuSeconds();
        OpusThroughLoss(wide, kRate, 0, 1);
        const double opus = CpuSeconds() - t0;
        t0 = CpuSeconds();
        {
            // The microphone's way down to 8000/s and the speaker's way up again, in 20 ms steps:
            // 960 samples become 160 and go back.
            Resampler d(kRate, 8000), u(8000, kRate);
            std::vector<int16_t> a, b;
            for (size_t at = 0; at + 960 <= wide.size(); at += 960)
                d.Process(wide.data() + at, 960, a);
            for (size_t at = 0; at + 160 <= a.size(); at += 160) u.Process(a.data() + at, 160, b);
        }
        const double resample = CpuSeconds() - t0;
        std::printf("CPU per call (encode + decode of %.0f s of speech, one direction each way):\n",
                    seconds);
        std::printf("  GSM 06.10           %.3f %% of a core\n", 100 * gsm / seconds);
        std::printf("  Opus 48 kHz         %.3f %% of a core  (%.1f x GSM)\n", 100 * opus / seconds,
                    opus / std::max(gsm, 1e-9));
        std::printf("  GSM leg resampling  %.3f %% of a core\n\n", 100 * resample / seconds);
    }

    // ---- 1.
    if (!test::SoundServer::Available()) {
        std::printf("Mouth to ear: skipped (pulseaudio, parec, pactl, the pulse ALSA plugin)\n");
        return ok ? 0 : 1;
    }
    test::SoundServer server({"spk"}, {"mic"}, kRate);
    if (!server.Start()) {
        std::printf("the sound server did not start\n");
        return 1;
    }
    // The engines run in this process, so the server's settings go into its own environment. This
    // must come before the first MouthToEar, whose telephones open the sound device.
    const QProcessEnvironment env = server.Env(QStringLiteral("spk"), QStringLiteral("mic"));
    for (const QString& k : env.keys()) qputenv(k.toLocal8Bit(), env.value(k).toLocal8Bit());
    server.Feed(QStringLiteral("mic"));
    std::printf(
        "Mouth to ear through PulseAudio at 48000 samples/s (median of %d clicks), late "
        "frames:\n",
        kClicks);
    std::printf("  %-22s %-22s %-22s %-22s %-22s\n", "line", "GSM fixed 100 ms", "GSM adaptive",
                "Opus fixed 100 ms", "Opus adaptive");
    int round = 0;
    double opusClean = 0;
    for (double jitter : {0.0, 20.0, 60.0}) {
        Delay r[4];
        int k = 0;
        // The loop order must match the printed columns: GSM fixed, GSM adaptive, Opus fixed, Opus
        // adaptive. That makes r[3] the figure for the aim.
        for (bool opus : {false, true})
            for (bool adaptive : {false, true})
                r[k++] = MouthToEar(server, opus, adaptive, jitter, round++);
        if (jitter == 0) opusClean = r[3].median;
        char name[32];
        // "clean" has no conversion in it, so the extra argument is ignored.
        std::snprintf(name, sizeof name, jitter == 0 ? "clean" : "%.0f ms jitter", jitter);
        std::printf("  %-22s", name);
        for (const Delay& d : r) {
            char cell[40];
            std::snprintf(cell, sizeof cell, "%.0f ms, %.1f %% (n=%d)", d.median, d.late, d.n);
            std::printf(" %-22s", cell);
        }
        std::printf("\n");
    }
    // The test for more than 0 keeps a run in which no click was heard from counting as met.
    std::printf("  (aim: Opus adaptive on the clean line at most 70 ms: %s)\n",
                opusClean > 0 && opusClean <= 70 ? "met" : "NOT met");
    return ok ? 0 : 1;
}
