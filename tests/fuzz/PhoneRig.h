#pragma once
// A whole telephone for the fuzz targets: the real window (offscreen), call control and the
// voice engine over a WAV-file sound card with a clock the target moves, all on an in-process
// network (platform/MemoryNetwork.h), so that every process of a parallel run is alone with its
// telephone and nothing touches the machine's ports. The far ends are played by the target.
#include "FuzzSupport.h"
#include "audio/AudioEngine.h"
#include "call/CPhoneDlg.h"
#include "call/CallControl.h"
#include "platform/MemoryNetwork.h"
#include "platform/Prompter.h"
#include "platform/RegistryStore.h"
#include "platform/WindowMessages.h"
#include "platform/audio/AudioClock.h"
#include "platform/audio/FileAudioBackend.h"

#include <QApplication>

#include <map>
#include <memory>
#include <vector>

namespace hvn::fuzz {

// Timers the target fires: no history, so a long run keeps its size.
class FuzzTimers : public ITimers {
  public:
    explicit FuzzTimers(ITimerClient& client) : client_(client) {}
    void SetTimer(int id, int ms) override { running_[id] = ms; }
    void KillTimer(int id) override { running_.erase(id); }
    bool IsRunning(int id) const override { return running_.count(id) != 0; }
    int Interval(int id) const override {
        auto it = running_.find(id);
        return it == running_.end() ? -1 : it->second;
    }
    bool Fire(int id) {
        if (!IsRunning(id)) return false;
        client_.OnTimer(id);
        return true;
    }
    // The `pick`-th running timer (modulo their number) fires; false when none runs.
    bool FireOne(unsigned pick) {
        if (running_.empty()) return false;
        auto it = running_.begin();
        std::advance(it, static_cast<long>(pick % running_.size()));
        return Fire(it->first);
    }

  private:
    ITimerClient& client_;
    std::map<int, int> running_;
};

class PhoneRig {
  public:
    static inline const QHostAddress kPhone{QStringLiteral("127.0.0.2")};
    // The far ends: peer n calls from 127.0.0.(10 + n).
    static QHostAddress Peer(int n) {
        return QHostAddress(QStringLiteral("127.0.0.%1").arg(10 + n));
    }

    // Builds and starts the telephone (the start-up timer fired: sockets open, codec ready).
    PhoneRig();
    ~PhoneRig();

    // Delivers everything the event loop holds (socket events, deferred deletes), no waiting.
    void Pump();
    // Moves the sound card's clock by `ms` and serves the device events.
    void Advance(int ms);

    // A far end at Peer(n) connects to port 7770; its connection id, -1 when refused.
    int ConnectIn(int n);
    // Answers the oldest connection the telephone placed: accepted (0) or refused (error).
    // Its id, -1 when none waits.
    int AnswerConnect(int error);

    // Line 1 in a call with Peer(n) reached through the protocol: the peer connects, says who it
    // is, the user answers. The connection's id, or -1 when the telephone did not ring.
    int IncomingCall(int n);

    // Every line hung up, every far end closed, the prompter and the network's leftovers
    // forgotten: the telephone as it was after the start, as far as one process can.
    void Reset();

    MemoryNetwork net;
    std::unique_ptr<QApplication> app;
    std::unique_ptr<RegistryStore> store;
    ScriptedPrompter prompter;
    FuzzTimers* timers = nullptr;
    std::shared_ptr<ManualAudioClock> clock = std::make_shared<ManualAudioClock>();
    std::shared_ptr<FileAudioBackend> backend;
    std::unique_ptr<CPhoneDlg> dlg;
    CallControl* calls = nullptr;
    AudioEngine* engine = nullptr;
};

}  // namespace hvn::fuzz
