#pragma once
// Helpers of the voice engine tests: an application object, a temporary home, a fake window
// (IAudioHost) with manual or clock-driven timers, loopback datagram sockets, WAV tapes, and a
// telephone rig that puts an AudioEngine over the WAV-file backend with a manual clock (the audio
// itself: VoiceSamples.h).
#include "audio/AudioEngine.h"
#include "platform/AsyncSocket.h"
#include "platform/Prompter.h"
#include "platform/WindowMessages.h"
#include "platform/audio/AudioClock.h"
#include "platform/audio/FileAudioBackend.h"
#include "platform/audio/SimulatedMixer.h"
#include "platform/audio/WavFile.h"
#include "shell/DebugLog.h"
#include "shell/PhoneSettings.h"
#include "tests/audio/VoiceSamples.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <unistd.h>

namespace hvn::test {

inline QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "audio_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Loopback addresses of this process (127.A.B.n from the process id), so that test programs
// running side by side never share an address.
inline QString Loopback(int n) {
    const int pid = static_cast<int>(::getpid());
    return QStringLiteral("127.%1.%2.%3").arg(100 + pid % 100).arg((pid / 100) % 250).arg(n);
}

inline bool WaitFor(const std::function<bool()>& done, int ms = 3000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    return true;
}

// Delivers what is queued (device completions, socket notifications) for a short while.
inline void Settle(int ms = 30) {
    QDeadlineTimer deadline(ms);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    } while (!deadline.hasExpired());
}

// Timers driven by a millisecond clock the test moves: a timer fires when the clock passes its
// due time (repeating ones again every interval). Fire(id) fires one at once, as ManualTimers.
class ClockTimers : public ITimers {
  public:
    explicit ClockTimers(ITimerClient& client) : client_(client) {}
    void SetTimer(int id, int ms) override {
        running_[id] = {ms, now_ + ms};
        history_.push_back({id, ms});
    }
    void KillTimer(int id) override { running_.erase(id); }
    bool IsRunning(int id) const override { return running_.count(id) != 0; }
    int Interval(int id) const override {
        auto it = running_.find(id);
        return it == running_.end() ? -1 : it->second.ms;
    }
    bool Fire(int id) {
        if (!IsRunning(id)) return false;
        client_.OnTimer(id);
        return true;
    }
    // Moves the clock to `now` ms, firing what falls due on the way, in time order.
    void AdvanceTo(int64_t now) {
        for (;;) {
            int id = -1;
            int64_t due = now + 1;
            for (const auto& [i, t] : running_)
                if (t.due <= now && t.due < due) {
                    id = i;
                    due = t.due;
                }
            if (id < 0) break;
            now_ = due;
            running_[id].due = due + std::max(1, running_[id].ms);
            client_.OnTimer(id);
        }
        now_ = now;
    }
    int64_t Now() const { return now_; }
    const std::vector<std::pair<int, int>>& History() const { return history_; }

  private:
    struct Timer {
        int ms;
        int64_t due;
    };
    ITimerClient& client_;
    std::map<int, Timer> running_;
    std::vector<std::pair<int, int>> history_;
    int64_t now_ = 0;
};

// The window as the voice engine sees it.
class FakeHost : public IAudioHost, public ITimerClient {
  public:
    FakeHost() : manual(*this), clockTimers(*this) { timers = &manual; }

    std::array<LineRecord, 3> lines{};
    PhoneSettings settings;
    DebugState debug;
    ScriptedPrompter prompter;
    ManualTimers manual;
    ClockTimers clockTimers;
    ITimers* timers;
    AsyncSocket* voice = nullptr;
    bool handsFree = true;
    bool talkHeld = false;
    std::array<bool, 3> tx{}, rx{};
    QString jitterBar;
    QStringList statuses;
    std::map<int, bool> checks;
    QString installDir;
    AudioEngine* engine = nullptr;

    std::array<LineRecord, 3>& Lines() override { return lines; }
    AsyncSocket* VoiceSocket() override { return voice; }
    PhoneSettings& Settings() override { return settings; }
    DebugState& Debug() override { return debug; }
    ITimers& Timers() override { return *timers; }
    IPrompter& Prompter() override { return prompter; }
    bool HandsFree() const override { return handsFree; }
    int CurrentLine() const override { return 1; }
    bool TalkHeld() const override { return talkHeld; }
    void SetTxLight(int line, bool on) override { tx.at(static_cast<size_t>(line)) = on; }
    void SetRxLight(int line, bool on) override { rx.at(static_cast<size_t>(line)) = on; }
    void ShowJitterBar(const QString& text) override { jitterBar = text; }
    void SetStatus(const QString& text) override { statuses << text; }
    void SetMenuCheck(int command, bool checked) override { checks[command] = checked; }
    QString InstallDir() override { return installDir; }
    void OnTimer(int id) override {
        if (engine) engine->OnTimer(id);
    }
};

// A datagram socket on a loopback address that hands its read notifications to a function.
class TestVoiceSocket : public AsyncSocket {
  public:
    std::function<void(int error)> onReceive;

  protected:
    void OnReceive(int error) override {
        if (onReceive) onReceive(error);
    }
};

// A peer's socket that keeps every datagram it receives.
class DatagramCollector : public AsyncSocket {
  public:
    struct Datagram {
        QByteArray bytes;
        QString from;
        quint16 port = 0;
    };
    std::vector<Datagram> got;

    bool Open(const QString& address, quint16 port = 0) {
        return Create(Kind::Datagram, port, QHostAddress(address));
    }
    uint16_t Sequence(size_t i) const {
        const QByteArray& b = got.at(i).bytes;
        return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) |
                                     (static_cast<uint8_t>(b[1]) << 8));
    }

  protected:
    void OnReceive(int) override {
        char buf[8192];
        QHostAddress from;
        quint16 port = 0;
        int n;
        while ((n = ReceiveFrom(buf, sizeof buf, &from, &port)) >= 0)
            got.push_back({QByteArray(buf, n), from.toString(), port});
    }
};

// One capture buffer of 960 samples whose largest sample is `peak` (never below silence).
inline QByteArray BufferWithPeak(int peak, int size = 960) {
    QByteArray b(size, char(128));
    for (int i = 0; i < size; i += 7) b[i] = static_cast<char>(peak);
    return b;
}

// An AudioEngine over its own WAV-file backend with a manual clock, a fake window and a voice
// socket on a loopback address: one telephone's audio in a test.
class VoiceRig {
  public:
    QTemporaryDir dir;
    std::shared_ptr<ManualAudioClock> clock = std::make_shared<ManualAudioClock>();
    std::shared_ptr<FileAudioBackend> backend;
    std::shared_ptr<SimulatedMixer> mixer;
    FakeHost host;
    TestVoiceSocket voice;
    std::unique_ptr<AudioEngine> engine;
    std::vector<int> sleeps;
    QString address;

    struct Options {
        QByteArray tape{};  // capture input (voice format); empty: silence
        bool fullDuplex = true;
        std::function<int(const WaveFormat&, bool capture)> formatCheck{};
        bool start = true;  // InitWave + StartCompression
        // The clock moves with the sleeps (the device keeps playing meanwhile).
        bool sleepMovesClock = false;
        std::function<std::unique_ptr<ICodecOpener>()> codecOpener{};
    };

    VoiceRig(const QString& bind, Options o) : address(bind) {
        App();
        qputenv("HVN_HOME", dir.path().toLocal8Bit());
        qputenv("HVN_KEY_FILE", dir.filePath(QStringLiteral("key")).toLocal8Bit());
        FileAudioOptions fo;
        if (!o.tape.isEmpty()) {
            fo.inputPath = dir.filePath(QStringLiteral("in.wav"));
            WriteVoiceWav(fo.inputPath, o.tape);
        }
        fo.outputPath = OutPath();
        fo.fullDuplex = o.fullDuplex;
        fo.clock = clock;
        fo.formatCheck = o.formatCheck;
        mixer = SimulatedMixer::Typical();
        fo.mixer = mixer;
        backend = std::make_shared<FileAudioBackend>(fo);
        host.installDir = dir.path();
        EXPECT_TRUE(voice.Create(AsyncSocket::Kind::Datagram, 0, QHostAddress(bind)))
            << bind.toStdString();
        host.voice = &voice;
        AudioEngine::Deps d;
        d.backend = backend;
        const bool moves = o.sleepMovesClock;
        d.sleep = [this, moves](int ms) {
            sleeps.push_back(ms);
            if (moves) Advance(ms, false);
        };
        d.idle = [this] { Advance(5, false); };
        d.codecOpener = o.codecOpener;
        engine = std::make_unique<AudioEngine>(host, std::move(d));
        host.engine = engine.get();
        voice.onReceive = [this](int error) { engine->ProcessPendingDataVoice(error); };
        if (o.start) {
            engine->InitWave();
            EXPECT_EQ(engine->StartCompression(), CCompressor::kStartOpened);
        }
        sleeps.clear();
    }
    ~VoiceRig() {
        engine.reset();
        voice.Close();
    }

    QString OutPath() const { return dir.filePath(QStringLiteral("out.wav")); }
    quint16 Port() const { return voice.LocalPort(); }

    // Moves the audio clock (and the clock timers) by `ms`; with `deliver` the device events and
    // the sockets are served afterwards.
    void Advance(int ms, bool deliver = true) {
        clock->Advance(std::chrono::milliseconds(ms));
        backend->Pump();
        host.clockTimers.AdvanceTo(host.clockTimers.Now() + ms);
        if (deliver) Settle(2);
    }
    // A line in a call with the peer at address:port.
    void Talk(int line, const QString& peer, quint16 port, int state = kStateTalking) {
        LineRecord& l = host.lines[static_cast<size_t>(line)];
        l.state = state;
        l.peerAddress = peer;
        l.voicePort = port;
    }
    QByteArray Output() {
        backend->Pump();
        return ReadVoiceWav(OutPath());
    }
};

}  // namespace hvn::test
