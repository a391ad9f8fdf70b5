#pragma once
// The clock that paces the WAV-file backend: real time, or a manual clock that tests move.
#include <atomic>
#include <chrono>

namespace hvn {

class IAudioClock {
  public:
    virtual ~IAudioClock() = default;
    // Time since an arbitrary origin; never goes back. Any thread.
    virtual std::chrono::nanoseconds Now() const = 0;
};

class SteadyAudioClock : public IAudioClock {
  public:
    std::chrono::nanoseconds Now() const override {
        return std::chrono::steady_clock::now().time_since_epoch();
    }
};

// Moves only when told to. Any thread.
class ManualAudioClock : public IAudioClock {
  public:
    std::chrono::nanoseconds Now() const override { return std::chrono::nanoseconds(now_.load()); }
    void Advance(std::chrono::nanoseconds d) { now_ += d.count(); }

  private:
    std::atomic<long long> now_{0};
};

}  // namespace hvn
