#pragma once
// The telephone around a voice engine in the benchmarks: three idle lines, its settings and debug
// state, a prompter that answers nothing, hands-free, line 1 current, TALK never held, no lights;
// the engine's timers are `TimersT` (real ones, or a lockstep clock's).
#include "audio/AudioEngine.h"
#include "platform/Prompter.h"
#include "platform/WindowMessages.h"

#include <QHostAddress>

#include <array>
#include <memory>

namespace hvn::bench {

template <class TimersT>
class BenchHostOf : public IAudioHost, public ITimerClient {
  public:
    BenchHostOf() : timers(*this) {}
    std::array<LineRecord, 3> lines{};
    PhoneSettings settings;
    DebugState debug;
    ScriptedPrompter prompter;
    TimersT timers;
    AsyncSocket* voice = nullptr;
    bool handsFree = true;
    AudioEngine* engine = nullptr;
    QString installDir;  // where the telephone's own sounds are (none: empty)

    std::array<LineRecord, 3>& Lines() override { return lines; }
    AsyncSocket* VoiceSocket() override { return voice; }
    PhoneSettings& Settings() override { return settings; }
    DebugState& Debug() override { return debug; }
    ITimers& Timers() override { return timers; }
    IPrompter& Prompter() override { return prompter; }
    bool HandsFree() const override { return handsFree; }
    int CurrentLine() const override { return 1; }
    bool TalkHeld() const override { return false; }
    void SetTxLight(int, bool) override {}
    void SetRxLight(int, bool) override {}
    void ShowJitterBar(const QString&) override {}
    void SetStatus(const QString&) override {}
    QString InstallDir() override { return installDir; }
    void OnTimer(int id) override {
        if (engine) engine->OnTimer(id);
    }
    // Line 1 talks with `peer`, whose voice comes in on `port`.
    void Talk(const QString& peer, quint16 port) {
        lines[1].state = kStateTalking;
        lines[1].peerAddress = peer;
        lines[1].voicePort = port;
    }
};

// Binds `host`'s voice socket `voice` to `bind` and starts the engine made of `deps` on it, its
// sound card open and its codec made; the engine it returns is the host's and the socket's.
template <class Host, class Socket>
std::unique_ptr<AudioEngine> StartEngine(Host& host, Socket& voice, const QString& bind,
                                         AudioEngine::Deps deps) {
    voice.Create(AsyncSocket::Kind::Datagram, 0, QHostAddress(bind));
    host.voice = &voice;
    auto engine = std::make_unique<AudioEngine>(host, std::move(deps));
    host.engine = engine.get();
    voice.engine = engine.get();
    engine->InitWave();
    engine->StartCompression();
    return engine;
}

}  // namespace hvn::bench
