#pragma once
// A timed test device under the ALSA backend: a PCM that plays at its own pace on the real clock,
// in periods, with a ring of its own, and that runs dry the way a sound card (or PipeWire's ALSA
// plugin) does: once every written frame has played it stops in XRUN, every call answers -EPIPE
// until it is recovered into PREPARED. It can also take data only in large blocks (a sound server
// that fills its own buffer in one go), refuse a format, go away (a killed sound server), and
// stall as PulseAudio's pulse plugin does when the server's side of the stream runs low: still
// RUNNING, the same delay on every call, nothing played until a buffer's worth is queued again.
#include "platform/audio/AlsaPcm.h"
#include "platform/audio/DeviceQueue.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace hvn::test {

struct TimedPcmOptions {
    int bufferFrames = 800;  // 100 ms at 8000/s
    int periodFrames = 160;  // the hardware pointer moves 20 ms at a time
    bool refuseFormat = false;
    // Playback holding fewer frames than this stalls until `prebufFrames` are queued (0: never).
    int stallBelowFrames = 0;
    int prebufFrames = 800;
};

class TimedPcm : public IAlsaPcm {
  public:
    using Clock = std::chrono::steady_clock;
    TimedPcm(const WaveFormat& f, TimedPcmOptions o) : format_(f), o_(o) {}

    // Test side.
    int Underruns() const {
        std::lock_guard l(mu_);
        return xruns_;
    }
    int Stalls() const {
        std::lock_guard l(mu_);
        return stalls_;
    }
    std::vector<uint8_t> Played() const {
        std::lock_guard l(mu_);
        return data_;
    }
    void Kill() {
        std::lock_guard l(mu_);
        gone_ = true;
    }

    snd_pcm_uframes_t BufferFrames() override {
        return static_cast<snd_pcm_uframes_t>(o_.bufferFrames);
    }
    snd_pcm_state_t State() override {
        std::lock_guard l(mu_);
        Advance();
        return state_;
    }
    snd_pcm_sframes_t AvailUpdate() override {
        std::lock_guard l(mu_);
        if (int e = Errors()) return e;
        return o_.bufferFrames - (appl_ - hw_);
    }
    int Delay(snd_pcm_sframes_t* frames) override {
        std::lock_guard l(mu_);
        if (int e = Errors()) return e;
        *frames = appl_ - hw_;
        return 0;
    }
    snd_pcm_sframes_t Writei(const void* data, snd_pcm_uframes_t frames) override {
        std::lock_guard l(mu_);
        if (int e = Errors()) return e;
        if (state_ == SND_PCM_STATE_PAUSED) return -EAGAIN;
        const int64_t room = o_.bufferFrames - (appl_ - hw_);
        if (room <= 0) return -EAGAIN;
        const int64_t n = std::min<int64_t>(room, static_cast<int64_t>(frames));
        const auto* p = static_cast<const uint8_t*>(data);
        data_.insert(data_.end(), p, p + n * format_.BlockAlign());
        appl_ += n;
        if (state_ == SND_PCM_STATE_PREPARED) Run();
        if (stalled_ && appl_ - hw_ >= o_.prebufFrames) {
            stalled_ = false;
            Run();
        }
        return n;
    }
    snd_pcm_sframes_t Readi(void* data, snd_pcm_uframes_t frames) override {
        std::lock_guard l(mu_);
        if (int e = Errors()) return e;
        const int64_t n = std::min<int64_t>(hw_ - appl_, static_cast<int64_t>(frames));
        if (n <= 0) return -EAGAIN;
        std::memset(data, format_.bitsPerSample == 8 ? 128 : 0,
                    static_cast<size_t>(n * format_.BlockAlign()));
        appl_ += n;
        return n;
    }
    int Recover(int err) override {
        std::lock_guard l(mu_);
        if (gone_) return err;
        if (err != -EPIPE) return err;
        state_ = SND_PCM_STATE_PREPARED;
        appl_ = hw_;
        return 0;
    }
    int Start() override {
        std::lock_guard l(mu_);
        if (gone_) return -ENODEV;
        if (state_ != SND_PCM_STATE_PREPARED) return -EBADFD;
        Run();
        return 0;
    }
    int Pause(bool on) override {
        std::lock_guard l(mu_);
        if (gone_) return -ENODEV;
        Advance();
        if (on && state_ == SND_PCM_STATE_RUNNING) {
            state_ = SND_PCM_STATE_PAUSED;
        } else if (!on && state_ == SND_PCM_STATE_PAUSED) {
            Run();
        } else {
            return -EBADFD;
        }
        return 0;
    }
    int Drop() override {
        std::lock_guard l(mu_);
        if (gone_) return -ENODEV;
        Advance();
        stalled_ = false;
        state_ = SND_PCM_STATE_SETUP;
        appl_ = hw_;
        return 0;
    }
    int Prepare() override {
        std::lock_guard l(mu_);
        if (gone_) return -ENODEV;
        Advance();
        stalled_ = false;
        state_ = SND_PCM_STATE_PREPARED;
        appl_ = hw_;
        return 0;
    }
    int Wait(int ms) override {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until) {
            {
                std::lock_guard l(mu_);
                if (gone_ || (Advance(), state_ != SND_PCM_STATE_RUNNING) ||
                    appl_ - hw_ < o_.bufferFrames)
                    return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    }

  private:
    void Run() {
        state_ = SND_PCM_STATE_RUNNING;
        runStart_ = Clock::now();
        runStartHw_ = hw_;
    }
    // Moves the hardware pointer by whole periods of real time; a playback ring that runs dry
    // stops in XRUN, as a card does.
    void Advance() {
        if (state_ != SND_PCM_STATE_RUNNING || stalled_) return;
        const double seconds = std::chrono::duration<double>(Clock::now() - runStart_).count();
        const auto frames = static_cast<int64_t>(seconds * format_.samplesPerSec);
        const int64_t hw = runStartHw_ + frames / o_.periodFrames * o_.periodFrames;
        if (capture_) {
            hw_ = hw;
            return;
        }
        hw_ = std::min(hw, appl_);
        if (o_.stallBelowFrames > 0 && appl_ > hw_ && appl_ - hw_ < o_.stallBelowFrames) {
            stalled_ = true;
            ++stalls_;
            return;
        }
        if (hw_ >= appl_) {
            state_ = SND_PCM_STATE_XRUN;
            ++xruns_;
        }
    }
    int Errors() {
        if (gone_) return -ENODEV;
        Advance();
        if (state_ == SND_PCM_STATE_XRUN) return -EPIPE;
        if (state_ == SND_PCM_STATE_SETUP) return -EBADFD;
        return 0;
    }

  public:
    bool capture_ = false;

  private:
    WaveFormat format_;
    TimedPcmOptions o_;
    mutable std::mutex mu_;
    snd_pcm_state_t state_ = SND_PCM_STATE_PREPARED;
    int64_t appl_ = 0;  // frames written (playback) or read (capture)
    int64_t hw_ = 0;    // frames played or recorded
    Clock::time_point runStart_;
    int64_t runStartHw_ = 0;
    int xruns_ = 0;
    bool stalled_ = false;
    int stalls_ = 0;
    bool gone_ = false;
    std::vector<uint8_t> data_;
};

// The PCM system of TimedPcm devices; remembers the devices it opened.
class TimedPcmSystem : public IAlsaPcmSystem {
  public:
    explicit TimedPcmSystem(TimedPcmOptions o = {}) : o_(o) {}
    int Open(const QByteArray&, snd_pcm_stream_t stream, const WaveFormat& format,
             std::unique_ptr<IAlsaPcm>* out) override {
        if (int r = Query({}, stream, format)) return r;
        std::lock_guard l(mu_);
        if (gone_) return kAudioError;
        auto pcm = std::make_unique<Owned>(format, o_, this);
        pcm->capture_ = stream == SND_PCM_STREAM_CAPTURE;
        (pcm->capture_ ? capture_ : playback_).push_back(pcm.get());
        *out = std::move(pcm);
        return kAudioOk;
    }
    int Query(const QByteArray&, snd_pcm_stream_t, const WaveFormat& format) override {
        if (o_.refuseFormat || !audio_detail::PcmFormatSupported(format)) return kAudioBadFormat;
        return kAudioOk;
    }
    bool Present(const QByteArray&, snd_pcm_stream_t) override { return true; }

    // The open playback devices, oldest first.
    std::vector<TimedPcm*> Playback() {
        std::lock_guard l(mu_);
        return playback_;
    }
    // The server goes away: every open device fails, no new one opens.
    void Kill() {
        std::lock_guard l(mu_);
        gone_ = true;
        for (TimedPcm* p : playback_) p->Kill();
        for (TimedPcm* p : capture_) p->Kill();
    }
    void Revive() {
        std::lock_guard l(mu_);
        gone_ = false;
    }

  private:
    class Owned : public TimedPcm {
      public:
        Owned(const WaveFormat& f, TimedPcmOptions o, TimedPcmSystem* sys)
            : TimedPcm(f, o), sys_(sys) {}
        ~Owned() override {
            std::lock_guard l(sys_->mu_);
            std::erase(sys_->playback_, this);
            std::erase(sys_->capture_, this);
        }

      private:
        TimedPcmSystem* sys_;
    };
    TimedPcmOptions o_;
    std::mutex mu_;
    bool gone_ = false;
    std::vector<TimedPcm*> playback_, capture_;
};

}  // namespace hvn::test
