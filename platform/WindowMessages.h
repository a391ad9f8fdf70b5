#pragma once
// Window messages and timers: the one message loop of the program is Qt's event loop.
//
// A MessagePort stands for a window that other code (and other threads) post numbered messages
// to; they are handled on the port's thread, in the order they were posted. Timers are known by
// an id as on the original platform: SetTimer with an id that already runs restarts it, a timer
// repeats until KillTimer. Tests swap QtTimers for ManualTimers and fire an id at once.
#include <QByteArray>
#include <QObject>

#include <cstdint>
#include <map>
#include <vector>

namespace hvn {

// The quit message: ends the window's message loop.
inline constexpr unsigned kWmQuit = 0x0012;
// Private messages of the telephone.
inline constexpr unsigned kWmDnsLookup = 0x401;
inline constexpr unsigned kWmDirReply = 0x402;
inline constexpr unsigned kWmDirLost = 0x403;
inline constexpr unsigned kWmTrayNotify = 0x500;
inline constexpr unsigned kWmTuning = 0x501;
inline constexpr unsigned kWmChat = 0x502;
inline constexpr unsigned kWmDiagLevel = 0x503;
inline constexpr unsigned kWmQuickHelp = 0x504;
inline constexpr unsigned kWmDialKey = 0x505;
inline constexpr unsigned kWmHandoffCommand = 0x600;
inline constexpr unsigned kWmCallBack = 0x601;

struct WindowMessage {
    unsigned id = 0;
    std::uintptr_t wparam = 0;
    std::intptr_t lparam = 0;
    // A block handed over with the message; it belongs to the receiver.
    QByteArray data;
};

class IMessageHandler {
  public:
    virtual ~IMessageHandler() = default;
    virtual void OnWindowMessage(const WindowMessage& msg) = 0;
};

// A window's message queue. Post is thread-safe; delivery happens on the thread the port lives
// on. Messages still queued when the port is destroyed are dropped.
class MessagePort : public QObject {
    Q_OBJECT
  public:
    explicit MessagePort(IMessageHandler& handler, QObject* parent = nullptr);
    void Post(unsigned id, std::uintptr_t wparam = 0, std::intptr_t lparam = 0,
              QByteArray data = {}) const;
    // Delivers every message posted so far (tests, and code that must drain the queue).
    void DeliverPosted();

  protected:
    bool event(QEvent* e) override;

  private:
    IMessageHandler& handler_;
};

class ITimerClient {
  public:
    virtual ~ITimerClient() = default;
    virtual void OnTimer(int id) = 0;
};

class ITimers {
  public:
    virtual ~ITimers() = default;
    // Starts timer `id` to fire every `ms` milliseconds; an id that runs is restarted.
    virtual void SetTimer(int id, int ms) = 0;
    virtual void KillTimer(int id) = 0;
    virtual bool IsRunning(int id) const = 0;
    // Interval of a running timer, -1 when it does not run.
    virtual int Interval(int id) const = 0;
};

// Real timers on the Qt event loop.
class QtTimers : public QObject, public ITimers {
    Q_OBJECT
  public:
    explicit QtTimers(ITimerClient& client, QObject* parent = nullptr);
    ~QtTimers() override;
    void SetTimer(int id, int ms) override;
    void KillTimer(int id) override;
    bool IsRunning(int id) const override;
    int Interval(int id) const override;

  protected:
    void timerEvent(QTimerEvent* e) override;

  private:
    ITimerClient& client_;
    struct Running {
        int qtId;
        int ms;
    };
    std::map<int, Running> timers_;
};

// Timers that fire only when a test says so.
class ManualTimers : public ITimers {
  public:
    explicit ManualTimers(ITimerClient& client) : client_(client) {}
    void SetTimer(int id, int ms) override;
    void KillTimer(int id) override;
    bool IsRunning(int id) const override { return running_.count(id) != 0; }
    int Interval(int id) const override;
    // Fires `id` once if it runs; returns whether it did.
    bool Fire(int id);
    // Every SetTimer call so far, as (id, ms).
    const std::vector<std::pair<int, int>>& History() const { return history_; }

  private:
    ITimerClient& client_;
    std::map<int, int> running_;
    std::vector<std::pair<int, int>> history_;
};

}  // namespace hvn
