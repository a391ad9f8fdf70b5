// The ALSA backend: wave devices and the sound player on one ALSA PCM name ("default": PipeWire
// and PulseAudio serve it), the mixer on the "default" control device.
//
// Threads. Each open stream has one device thread that owns the moving of samples: every 5 ms it
// takes the stream's mutex, moves what the PCM accepts or delivers (non-blocking calls only),
// completes finished buffers and posts their events, and sleeps again. The UI thread's calls take
// the same mutex, so every PCM call on a handle is serialized. Playback queue: unbounded (the
// client's); ALSA's own ring holds about 100 ms. A playback buffer comes back when its last frame
// has played: frames played = frames written minus the device's delay while it runs; when the
// device has run dry (an underrun, which a real card or PipeWire reports at the end of every talk
// spurt) everything written has played. So a reset after the last buffer cuts nothing that was
// still to be heard, and the last buffer of a spurt comes back as soon as it has been heard.
//
// A device that fails for good (the sound server went away) hands every queued buffer back at
// once and refuses further buffers with kAudioNoDriver; the client logs it, the call goes on.
//
// The sound player plays each sound on a PCM and thread of its own with non-blocking writes and
// short waits, so that stopping a sound only raises a flag: the UI thread never waits for the
// device.
#include "platform/audio/AlsaMessages.h"
#include "platform/audio/AlsaPcm.h"
#include "platform/audio/AudioBackend.h"
#include "platform/audio/DeviceQueue.h"
#include "platform/audio/SoundPlayerStart.h"
#include "platform/audio/WavFile.h"

#include <alsa/asoundlib.h>

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>

namespace hvn {

using audio_detail::DeviceQueue;
using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 5ms;
constexpr unsigned kLatencyUs = 100000;
// Capture asks for a shorter ring: a sound server hands recorded audio over in pieces of about a
// quarter of it, and every millisecond a piece waits is a millisecond of mouth-to-ear delay. The
// device thread reads every 5 ms, well within it.
constexpr unsigned kCaptureLatencyUs = 40000;
// The play ring of wideband voice: PulseAudio's plugin asks the server for a buffer of the ring
// and fragments of a quarter of it, and what it holds in them adds to the mouth-to-ear delay;
// with the original's 100 ms ring the playout's 10 ms low water took 25 ms more than it asked.
constexpr unsigned kWideVoiceLatencyUs = 40000;
// The sound player's longest wait on its device: a stop is seen within this time.
constexpr int kVoiceWaitMs = 10;

int MapOpenError(int err) {
    switch (-err) {
        case EBUSY:
        case EAGAIN:
            return kAudioAllocated;
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return kAudioBadDeviceId;
        case ENOMEM:
            return kAudioNoMem;
        case EINVAL:
            return kAudioBadFormat;
        default:
            return kAudioError;
    }
}

snd_pcm_format_t AlsaFormat(const WaveFormat& f) {
    return f.bitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
}

// ---- libasound ----------------------------------------------------------------------------

class SystemPcm : public IAlsaPcm {
  public:
    explicit SystemPcm(snd_pcm_t* pcm) : pcm_(pcm) {}
    ~SystemPcm() override {
        snd_pcm_drop(pcm_);
        snd_pcm_close(pcm_);
    }
    snd_pcm_state_t State() override { return snd_pcm_state(pcm_); }
    snd_pcm_uframes_t BufferFrames() override {
        snd_pcm_uframes_t buffer = 0, period = 0;
        if (snd_pcm_get_params(pcm_, &buffer, &period) < 0) return 0;
        return buffer;
    }
    snd_pcm_sframes_t AvailUpdate() override { return snd_pcm_avail_update(pcm_); }
    int Delay(snd_pcm_sframes_t* frames) override { return snd_pcm_delay(pcm_, frames); }
    snd_pcm_sframes_t Writei(const void* data, snd_pcm_uframes_t frames) override {
        return snd_pcm_writei(pcm_, data, frames);
    }
    snd_pcm_sframes_t Readi(void* data, snd_pcm_uframes_t frames) override {
        return snd_pcm_readi(pcm_, data, frames);
    }
    int Recover(int err) override { return snd_pcm_recover(pcm_, err, 1); }
    int Start() override { return snd_pcm_start(pcm_); }
    int Pause(bool on) override { return snd_pcm_pause(pcm_, on ? 1 : 0); }
    int Drop() override { return snd_pcm_drop(pcm_); }
    int Prepare() override { return snd_pcm_prepare(pcm_); }
    int Wait(int ms) override { return snd_pcm_wait(pcm_, ms); }

  private:
    snd_pcm_t* pcm_;
};

class SystemPcms : public IAlsaPcmSystem {
  public:
    int Open(const QByteArray& device, snd_pcm_stream_t stream, const WaveFormat& format,
             std::unique_ptr<IAlsaPcm>* out) override {
        return OpenWith(device, stream, format, out,
                        stream == SND_PCM_STREAM_CAPTURE ? kCaptureLatencyUs : kLatencyUs);
    }
    int OpenVoice(const QByteArray& device, snd_pcm_stream_t stream, const WaveFormat& format,
                  std::unique_ptr<IAlsaPcm>* out) override {
        if (stream == SND_PCM_STREAM_PLAYBACK && format.samplesPerSec > 8000)
            return OpenWith(device, stream, format, out, kWideVoiceLatencyUs);
        return Open(device, stream, format, out);
    }
    int OpenWith(const QByteArray& device, snd_pcm_stream_t stream, const WaveFormat& format,
                 std::unique_ptr<IAlsaPcm>* out, unsigned latencyUs) {
        if (!audio_detail::PcmFormatSupported(format)) return kAudioBadFormat;
        snd_pcm_t* pcm = nullptr;
        int err = snd_pcm_open(&pcm, device.constData(), stream, SND_PCM_NONBLOCK);
        if (err < 0) return MapOpenError(err);
        err = snd_pcm_set_params(pcm, AlsaFormat(format), SND_PCM_ACCESS_RW_INTERLEAVED,
                                 static_cast<unsigned>(format.channels),
                                 static_cast<unsigned>(format.samplesPerSec), 1, latencyUs);
        if (err < 0) {
            snd_pcm_close(pcm);
            return err == -EINVAL ? kAudioBadFormat : MapOpenError(err);
        }
        if (stream == SND_PCM_STREAM_PLAYBACK) {
            // Start as soon as anything is written: a single short buffer must play too.
            snd_pcm_sw_params_t* sw = nullptr;
            snd_pcm_sw_params_alloca(&sw);
            if (snd_pcm_sw_params_current(pcm, sw) == 0) {
                snd_pcm_sw_params_set_start_threshold(pcm, sw, 1);
                snd_pcm_sw_params(pcm, sw);
            }
        }
        *out = std::make_unique<SystemPcm>(pcm);
        return kAudioOk;
    }
    int Query(const QByteArray& device, snd_pcm_stream_t stream,
              const WaveFormat& format) override {
        if (!audio_detail::PcmFormatSupported(format)) return kAudioBadFormat;
        snd_pcm_t* pcm = nullptr;
        int err = snd_pcm_open(&pcm, device.constData(), stream, SND_PCM_NONBLOCK);
        if (err < 0) return MapOpenError(err);
        snd_pcm_hw_params_t* hw = nullptr;
        snd_pcm_hw_params_alloca(&hw);
        int result = kAudioOk;
        if (snd_pcm_hw_params_any(pcm, hw) < 0)
            result = kAudioError;
        else if (snd_pcm_hw_params_test_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
                 snd_pcm_hw_params_test_format(pcm, hw, AlsaFormat(format)) < 0 ||
                 snd_pcm_hw_params_test_channels(pcm, hw, static_cast<unsigned>(format.channels)) <
                     0 ||
                 snd_pcm_hw_params_test_rate(pcm, hw, static_cast<unsigned>(format.samplesPerSec),
                                             0) < 0)
            result = kAudioBadFormat;
        snd_pcm_close(pcm);
        return result;
    }
    bool Present(const QByteArray& device, snd_pcm_stream_t stream) override {
        snd_pcm_t* pcm = nullptr;
        const int err = snd_pcm_open(&pcm, device.constData(), stream, SND_PCM_NONBLOCK);
        if (err == 0) {
            snd_pcm_close(pcm);
            return true;
        }
        return err == -EBUSY;
    }
};

// An error the device cannot come back from (recover failed, the server is gone).
bool Fatal(snd_pcm_sframes_t err) {
    return err < 0 && err != -EAGAIN && err != -EPIPE && err != -ESTRPIPE && err != -EINTR;
}

// The device thread of one stream: calls `work` under `mu` every tick until stopped.
class Ticker {
  public:
    template <class F>
    void Start(std::mutex& mu, F work) {
        quit_ = false;
        thread_ = std::thread([this, &mu, work] {
            std::unique_lock l(mu);
            while (!quit_) {
                work();
                cv_.wait_for(l, kTick, [this] { return quit_; });
            }
        });
    }
    // Call with `mu` NOT held.
    void Stop(std::mutex& mu) {
        {
            std::lock_guard l(mu);
            quit_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::thread thread_;
    std::condition_variable cv_;
    bool quit_ = false;
};

// ---- streams ----------------------------------------------------------------------------

// What the capture and playback streams share: the PCM name, the mutex, the device thread, the
// queue, the handle and the format, with the calls that are the same for both. Each stream stops
// its device thread (Shut) in its own destructor, before its Work can no longer run.
template <class Device>
class AlsaStream : public Device {
  public:
    static constexpr bool kCapture = std::is_same_v<Device, IWaveInDevice>;
    static constexpr snd_pcm_stream_t kStream =
        kCapture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    static constexpr int kInvalid = kCapture ? kAudioInvalidHandleIn : kAudioInvalidHandleOut;

    int QueryFormat(const WaveFormat& f) override { return system_->Query(device_, kStream, f); }
    bool IsOpen() const override {
        std::lock_guard l(mu_);
        return pcm_ != nullptr;
    }
    int Prepare(WaveBuffer* b) override {
        std::lock_guard l(mu_);
        return pcm_ ? audio_detail::PrepareBuffer(b) : kInvalid;
    }
    // Both kinds answer kAudioInvalidHandleIn here, as the system's wave devices do.
    int Unprepare(WaveBuffer* b) override {
        std::lock_guard l(mu_);
        return pcm_ ? audio_detail::UnprepareBuffer(b) : kAudioInvalidHandleIn;
    }
    int Close() override {
        {
            std::lock_guard l(mu_);
            if (!pcm_) return kInvalid;
            if (!q_.Empty()) return kAudioAllocated;
        }
        Shut();
        return kAudioOk;
    }
    int QueuedCount() const override {
        std::lock_guard l(mu_);
        return q_.Size();
    }

  protected:
    AlsaStream(QByteArray device, std::shared_ptr<IAlsaPcmSystem> system)
        : device_(std::move(device)), system_(std::move(system)), q_(kCapture) {}

    // Stops the device thread and closes the handle (call with mu_ NOT held).
    void Shut() {
        ticker_.Stop(mu_);
        std::lock_guard l(mu_);
        pcm_.reset();
        broken_ = false;
    }
    // Under mu_: the device failed for good; every queued buffer goes back now.
    void Break() {
        broken_ = true;
        q_.CompleteAllNow();
    }

    QByteArray device_;
    std::shared_ptr<IAlsaPcmSystem> system_;
    mutable std::mutex mu_;
    Ticker ticker_;
    DeviceQueue q_;
    std::unique_ptr<IAlsaPcm> pcm_;
    WaveFormat format_;
    bool broken_ = false;
};

// ---- capture ----------------------------------------------------------------------------

class AlsaWaveIn : public AlsaStream<IWaveInDevice> {
  public:
    AlsaWaveIn(QByteArray device, std::shared_ptr<IAlsaPcmSystem> system)
        : AlsaStream(std::move(device), std::move(system)) {}
    ~AlsaWaveIn() override { Shut(); }

    int Open(const WaveFormat& f, IWaveInClient* client) override {
        {
            std::lock_guard l(mu_);
            if (pcm_) return kAudioAllocated;
            std::unique_ptr<IAlsaPcm> pcm;
            if (int r = system_->OpenVoice(device_, SND_PCM_STREAM_CAPTURE, f, &pcm)) return r;
            pcm_ = std::move(pcm);
            format_ = f;
            started_ = false;
            broken_ = false;
            positionFrames_ = 0;
            q_.SetDeliver([client](WaveBuffer* b) {
                if (client) client->OnWimData(b);
            });
        }
        ticker_.Start(mu_, [this] { Work(); });
        return kAudioOk;
    }
    int AddBuffer(WaveBuffer* b) override {
        std::lock_guard l(mu_);
        if (!pcm_) return kAudioInvalidHandleIn;
        if (broken_) return kAudioNoDriver;
        return q_.Push(b);
    }
    int Start() override {
        std::lock_guard l(mu_);
        if (!pcm_) return kAudioInvalidHandleIn;
        if (broken_) return kAudioNoDriver;
        if (started_) return kAudioOk;
        if (pcm_->State() != SND_PCM_STATE_PREPARED) pcm_->Prepare();
        if (pcm_->Start() < 0) return kAudioError;
        started_ = true;
        return kAudioOk;
    }
    int Stop() override {
        std::lock_guard l(mu_);
        if (!pcm_) return kAudioInvalidHandleIn;
        Work();
        Halt();
        if (!q_.Empty() && q_.Front().offset > 0) q_.CompleteFront(q_.Front().offset);
        return kAudioOk;
    }
    int Reset() override {
        std::lock_guard l(mu_);
        if (!pcm_) return kAudioInvalidHandleIn;
        Halt();
        q_.CompleteAllNow();
        positionFrames_ = 0;
        return kAudioOk;
    }
    int64_t Position() override {
        std::lock_guard l(mu_);
        if (!pcm_) return kAudioInvalidHandleIn;
        return positionFrames_ * format_.BlockAlign();
    }

  private:
    void Halt() {
        if (started_ && !broken_) {
            pcm_->Drop();
            pcm_->Prepare();
        }
        started_ = false;
    }
    // After an overrun: start again, the lost input is lost. False when the device is gone.
    bool Restore(snd_pcm_sframes_t err) {
        if (Fatal(err) || pcm_->Recover(static_cast<int>(err)) < 0 || pcm_->Start() < 0) {
            Break();
            return false;
        }
        return true;
    }
    // Under mu_: moves what the PCM has recorded into the queued buffers.
    void Work() {
        if (!pcm_ || !started_ || broken_) return;
        const int align = format_.BlockAlign();
        pcm_->Wait(0);
        for (int guard = 0; guard < 64; ++guard) {
            snd_pcm_sframes_t avail = pcm_->AvailUpdate();
            if (avail < 0) {
                Restore(avail);
                return;
            }
            if (avail == 0) return;
            while (!q_.Empty() && q_.Front().offset + align > q_.Front().buffer->bufferLength)
                q_.CompleteFront(q_.Front().offset);
            snd_pcm_sframes_t n;
            if (q_.Empty()) {
                // Nobody listens: read and drop.
                uint8_t scratch[1024];
                n = pcm_->Readi(scratch,
                                std::min<snd_pcm_uframes_t>(avail, sizeof scratch / align));
            } else {
                DeviceQueue::Entry& e = q_.Front();
                const snd_pcm_uframes_t room = (e.buffer->bufferLength - e.offset) / align;
                n = pcm_->Readi(e.buffer->data + e.offset,
                                std::min<snd_pcm_uframes_t>(avail, room));
                if (n > 0) {
                    e.offset += static_cast<uint32_t>(n * align);
                    if (e.offset + align > e.buffer->bufferLength) q_.CompleteFront(e.offset);
                }
            }
            if (n == -EAGAIN) return;
            if (n < 0) {
                Restore(n);
                return;
            }
            positionFrames_ += n;
        }
    }

    bool started_ = false;
    int64_t positionFrames_ = 0;
};

// ---- playback ---------------------------------------------------------------------------

class AlsaWaveOut : public AlsaStream<IWaveOutDevice> {
  public:
    AlsaWaveOut(QByteArray device, std::shared_ptr<IAlsaPcmSystem> system, StreamGain gain)
        : AlsaStream(std::move(device), std::move(system)), gain_(std::move(gain)) {}
    ~AlsaWaveOut() override { Shut(); }

    int Open(const WaveFormat& f, IWaveOutClient* client) override {
        {
            std::lock_guard l(mu_);
            if (pcm_) return kAudioAllocated;
            std::unique_ptr<IAlsaPcm> pcm;
            if (int r = system_->OpenVoice(device_, SND_PCM_STREAM_PLAYBACK, f, &pcm)) return r;
            pcm_ = std::move(pcm);
            ring_ = static_cast<snd_pcm_sframes_t>(pcm_->BufferFrames());
            format_ = f;
            paused_ = hwPaused_ = broken_ = false;
            written_ = played_ = 0;
            StopClock(0);
            ends_.clear();
            stuck_ = {};
            q_.SetDeliver([client](WaveBuffer* b) {
                if (client) client->OnWomDone(b);
            });
        }
        ticker_.Start(mu_, [this] { Work(); });
        return kAudioOk;
    }
    int Write(WaveBuffer* b) override {
        std::lock_guard l(mu_);
        if (!pcm_) return kAudioInvalidHandleOut;
        if (broken_) return kAudioNoDriver;
        int r = q_.Push(b);
        if (r == kAudioOk) Work();
        return r;
    }
    int Pause() override {
        std::lock_guard l(mu_);
        if (!pcm_) return kAudioInvalidHandleOut;
        if (paused_ || broken_) return kAudioOk;
        paused_ = true;
        // Where the device cannot pause, whatever is already in its ring (at most ~100 ms) plays
        // out and nothing more is fed.
        if (pcm_->State() == SND_PCM_STATE_RUNNING && pcm_->Pause(true) == 0) {
            hwPaused_ = true;
            StopClock(ClockFrames());
        }
        return kAudioOk;
    }
    int Restart() override {
        std::lock_guard l(mu_);
        if (!pcm_) return kAudioInvalidHandleOut;
        if (hwPaused_ && !broken_ && pcm_->Pause(false) == 0) StartClock();
        paused_ = hwPaused_ = false;
        Work();
        return kAudioOk;
    }
    int Reset() override {
        std::lock_guard l(mu_);
        if (!pcm_) return kAudioInvalidHandleOut;
        if (!broken_) {
            pcm_->Drop();
            pcm_->Prepare();
        }
        q_.CompleteAllNow();
        ends_.clear();
        written_ = played_ = 0;
        StopClock(0);
        stuck_ = {};
        paused_ = hwPaused_ = false;
        return kAudioOk;
    }
    int64_t Position() override {
        std::lock_guard l(mu_);
        if (!pcm_) return kAudioInvalidHandleOut;
        if (!broken_) UpdatePlayed();
        return played_ * format_.BlockAlign();
    }

  private:
    // The play clock: frames of real time the device has been playing since open or reset (it
    // stops while the device is paused or has run dry).
    int64_t ClockFrames() const {
        if (!clockRunning_) return clockBase_;
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - clockFrom_).count();
        return clockBase_ + static_cast<int64_t>(s * format_.samplesPerSec);
    }
    void StartClock() {
        clockFrom_ = std::chrono::steady_clock::now();
        clockRunning_ = true;
    }
    void StopClock(int64_t frames) {
        clockBase_ = frames;
        clockRunning_ = false;
    }
    // Everything written has played; the device stands still until the next write.
    void RanDry() {
        played_ = written_;
        StopClock(written_);
    }
    // The device ran dry (underrun): everything written has played. Then back to PREPARED; the
    // next write starts it again. False when the device is gone for good (all buffers back).
    bool Underrun(snd_pcm_sframes_t err) {
        RanDry();
        if (Fatal(err) || pcm_->Recover(static_cast<int>(err)) < 0) {
            Break();
            ends_.clear();
            return false;
        }
        return true;
    }
    void UpdatePlayed() {
        const snd_pcm_state_t st = pcm_->State();
        if (st == SND_PCM_STATE_XRUN) {
            RanDry();
            return;
        }
        // PREPARED: nothing written since the last recovery or reset (a write starts it).
        if (st != SND_PCM_STATE_RUNNING && st != SND_PCM_STATE_PAUSED &&
            st != SND_PCM_STATE_DRAINING)
            return;
        snd_pcm_sframes_t delay = 0;
        const int err = pcm_->Delay(&delay);
        if (err == -EPIPE) {
            RanDry();
            return;
        }
        if (err < 0) return;
        // Never ahead of the clock: a sound server's delay may not yet count what it took.
        const int64_t heard =
            std::min<int64_t>(written_ - std::max<snd_pcm_sframes_t>(0, delay), ClockFrames());
        played_ = std::max(played_, heard);
    }
    // A sound server whose stream ran empty on its side may wait for a buffer's worth before it
    // plays again (PulseAudio's pre-buffering), while the plugin still says RUNNING and reports
    // the same delay on every poll: what it holds never plays, and a playout that keeps only a
    // little queued never writes enough to start it. Stuck: the delay has not moved while the
    // play clock ran kStuckMs, and by that clock everything written should have played by now.
    // The few milliseconds it holds are given up (the stream is prepared again and the next
    // write starts it), rather than everything after them.
    static constexpr int kStuckMs = 60;
    bool Stuck(snd_pcm_sframes_t delay) {
        const int64_t clock = ClockFrames();
        if (delay <= 0 || delay != stuck_.delay || written_ != stuck_.written) {
            stuck_ = {delay, written_, clock};
            return false;
        }
        const int64_t limit = static_cast<int64_t>(format_.samplesPerSec) * kStuckMs / 1000;
        if (clock - stuck_.since < limit || clock < written_) return false;
        stuck_ = {};
        return true;
    }
    // Under mu_: feeds the PCM from the queue and hands back what has been played.
    void Work() {
        if (!pcm_ || broken_) return;
        const int align = format_.BlockAlign();
        if (!paused_) {
            // A poll of the device first: plugins (PulseAudio's) move their pointer only there.
            pcm_->Wait(0);
            snd_pcm_sframes_t avail = pcm_->AvailUpdate();
            if (avail < 0) {
                if (!Underrun(avail)) return;
                avail = pcm_->AvailUpdate();
            } else if (pcm_->State() == SND_PCM_STATE_RUNNING) {
                // Never more than the ring ahead of what is heard: PulseAudio's plugin offers
                // room beyond it and then stops moving. A device that has had the time to play
                // everything and offers no room has run dry without saying so: start it again.
                snd_pcm_sframes_t delay = 0;
                if (pcm_->Delay(&delay) == 0) {
                    if ((delay <= 0 && avail == 0 && ClockFrames() >= written_ &&
                         static_cast<int>(ends_.size()) < q_.Size()) ||
                        Stuck(delay)) {
                        RanDry();
                        pcm_->Drop();
                        pcm_->Prepare();
                        avail = pcm_->AvailUpdate();
                    } else if (ring_ > 0) {
                        avail = std::min<snd_pcm_sframes_t>(
                            avail, ring_ - std::max<snd_pcm_sframes_t>(0, delay));
                    }
                }
            }
            int idx = static_cast<int>(ends_.size());
            for (int guard = 0; avail > 0 && idx < q_.Size() && guard < 256; ++guard) {
                DeviceQueue::Entry& e = q_.At(idx);
                const snd_pcm_uframes_t left = (e.buffer->bufferLength - e.offset) / align;
                if (left == 0) {
                    ends_.push_back(written_);
                    ++idx;
                    continue;
                }
                const snd_pcm_uframes_t count = std::min<snd_pcm_uframes_t>(left, avail);
                const uint8_t* from = e.buffer->data + e.offset;
                const uint32_t gain = gain_ ? gain_->load() : 65535u;
                if (gain < 65535u) {
                    scratch_.assign(from, from + count * align);
                    ApplyStreamGain(scratch_.data(), scratch_.size(), format_.bitsPerSample, gain);
                    from = scratch_.data();
                }
                const snd_pcm_sframes_t n = pcm_->Writei(from, count);
                if (n == -EAGAIN) break;
                if (n < 0) {
                    if (!Underrun(n)) return;
                    avail = pcm_->AvailUpdate();
                    continue;
                }
                e.offset += static_cast<uint32_t>(n * align);
                if (!clockRunning_) StartClock();
                written_ += n;
                avail -= n;
                if ((e.buffer->bufferLength - e.offset) / align == 0) {
                    ends_.push_back(written_);
                    ++idx;
                }
            }
        }
        UpdatePlayed();
        while (!ends_.empty() && ends_.front() <= played_) {
            ends_.pop_front();
            q_.CompleteFront(0);
        }
    }

    StreamGain gain_;
    snd_pcm_sframes_t ring_ = 0;  // frames of the device's ring
    bool clockRunning_ = false;
    int64_t clockBase_ = 0;
    std::chrono::steady_clock::time_point clockFrom_;
    bool paused_ = false;
    bool hwPaused_ = false;
    int64_t written_ = 0;  // frames handed to ALSA since open or reset
    int64_t played_ = 0;
    std::deque<int64_t> ends_;  // end frame of each fully written buffer at the queue's front
    std::vector<uint8_t> scratch_;
    struct {
        snd_pcm_sframes_t delay = 0;
        int64_t written = 0;
        int64_t since = 0;  // play clock when this delay was first seen
    } stuck_;
};

// ---- sound player -------------------------------------------------------------------------

// One sound on its own PCM and thread (the sound system mixes it with the play stream). The
// thread writes without blocking and waits on the device at most kVoiceWaitMs at a time, so a
// stop request is seen at once; the PCM is dropped and closed on this thread, never the UI's.
class AlsaVoice {
  public:
    AlsaVoice(std::unique_ptr<IAlsaPcm> pcm, WavSound sound, bool loop, StreamGain gain)
        : pcm_(std::move(pcm)), sound_(std::move(sound)), loop_(loop), gain_(std::move(gain)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~AlsaVoice() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void RequestStop() { stop_ = true; }
    void Wait() {
        if (thread_.joinable()) thread_.join();
    }
    bool Done() const { return done_; }

  private:
    void Run() {
        const int align = sound_.format.BlockAlign();
        auto* data = reinterpret_cast<uint8_t*>(sound_.data.data());
        const qsizetype frames = sound_.data.size() / align;
        const uint32_t gain = gain_ ? gain_->load() : 65535u;
        if (gain < 65535u)
            ApplyStreamGain(data, static_cast<size_t>(frames * align), sound_.format.bitsPerSample,
                            gain);
        qsizetype pos = 0;
        bool failed = false;
        while (!stop_ && frames > 0) {
            if (pos >= frames) {
                if (!loop_) break;
                pos = 0;
            }
            const snd_pcm_sframes_t n =
                pcm_->Writei(data + pos * align, static_cast<snd_pcm_uframes_t>(frames - pos));
            if (n == -EAGAIN || n == 0) {
                pcm_->Wait(kVoiceWaitMs);
                continue;
            }
            if (n < 0) {
                if (Fatal(n) || pcm_->Recover(static_cast<int>(n)) < 0) {
                    failed = true;
                    break;
                }
                continue;
            }
            pos += n;
        }
        // Let the end play out (no blocking drain: a stop must be seen meanwhile).
        if (!stop_ && !failed) {
            const auto deadline = std::chrono::steady_clock::now() + 2s;
            while (!stop_ && std::chrono::steady_clock::now() < deadline) {
                if (pcm_->State() != SND_PCM_STATE_RUNNING) break;
                snd_pcm_sframes_t delay = 0;
                if (pcm_->Delay(&delay) < 0 || delay <= 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(kVoiceWaitMs));
            }
        }
        pcm_.reset();  // drop and close
        done_ = true;
    }

    std::unique_ptr<IAlsaPcm> pcm_;
    WavSound sound_;
    bool loop_;
    StreamGain gain_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class AlsaSoundPlayer : public ISoundPlayer {
  public:
    AlsaSoundPlayer(QByteArray device, std::shared_ptr<IAlsaPcmSystem> system, StreamGain gain,
                    AudioLogger log)
        : device_(std::move(device)),
          system_(std::move(system)),
          gain_(std::move(gain)),
          log_(std::move(log)) {}
    // Waits for the stopped sounds' threads (each sees its stop within a few milliseconds).
    ~AlsaSoundPlayer() override {
        Stop();
        stopping_.clear();
    }

    bool PlaySound(const QString& file, unsigned flags) override {
        WavSound sound;
        if (auto done = audio_detail::StartPlaySound(*this, file, flags, log_, &sound))
            return *done;
        std::unique_ptr<IAlsaPcm> pcm;
        int r = system_->Open(device_, SND_PCM_STREAM_PLAYBACK, sound.format, &pcm);
        if (r == kAudioAllocated && !stopping_.empty()) {
            // A device that serves one stream at a time: the stopped sound lets go within
            // milliseconds.
            for (int i = 0; i < 20 && r == kAudioAllocated; ++i) {
                std::this_thread::sleep_for(5ms);
                Reap();
                if (stopping_.empty())
                    r = system_->Open(device_, SND_PCM_STREAM_PLAYBACK, sound.format, &pcm);
            }
        }
        if (r != kAudioOk)
            return audio_detail::CannotPlay(
                log_, file,
                QStringLiteral("cannot open %1 (%2)")
                    .arg(QString::fromLocal8Bit(device_), AudioResultName(r)));
        voice_ = std::make_unique<AlsaVoice>(std::move(pcm), std::move(sound),
                                             (flags & kSndLoop) != 0, gain_);
        if (!(flags & (kSndAsync | kSndLoop))) voice_->Wait();
        return true;
    }
    // Returns at once: the sound's thread stops it and closes its device on its own.
    void Stop() override {
        Reap();
        if (!voice_) return;
        voice_->RequestStop();
        stopping_.push_back(std::move(voice_));
    }
    bool IsPlaying() override { return voice_ && !voice_->Done(); }

  private:
    void Reap() {
        std::erase_if(stopping_, [](const std::unique_ptr<AlsaVoice>& v) { return v->Done(); });
    }

    QByteArray device_;
    std::shared_ptr<IAlsaPcmSystem> system_;
    StreamGain gain_;
    AudioLogger log_;
    std::unique_ptr<AlsaVoice> voice_;
    std::vector<std::unique_ptr<AlsaVoice>> stopping_;
};

// ---- backend ----------------------------------------------------------------------------

class AlsaAudioBackend : public IAudioBackend {
  public:
    AlsaAudioBackend(QByteArray device, std::shared_ptr<IAlsaPcmSystem> system)
        : device_(std::move(device)),
          system_(std::move(system)),
          gain_(std::make_shared<std::atomic<uint32_t>>(65535u)) {}

    QString Name() const override { return QStringLiteral("alsa"); }
    int WaveInDeviceCount() override {
        return system_->Present(device_, SND_PCM_STREAM_CAPTURE) ? 1 : 0;
    }
    int WaveOutDeviceCount() override {
        return system_->Present(device_, SND_PCM_STREAM_PLAYBACK) ? 1 : 0;
    }
    std::unique_ptr<IWaveInDevice> CreateWaveIn() override {
        return std::make_unique<AlsaWaveIn>(device_, system_);
    }
    std::unique_ptr<IWaveOutDevice> CreateWaveOut() override {
        return std::make_unique<AlsaWaveOut>(device_, system_, gain_);
    }
    std::unique_ptr<ISoundPlayer> CreateSoundPlayer(AudioLogger log) override {
        return std::make_unique<AlsaSoundPlayer>(device_, system_, gain_, std::move(log));
    }
    std::unique_ptr<IMixer> CreateMixer(AudioLogger log) override {
        if (!mixer_) mixer_ = CreateAlsaMixerDevice(QStringLiteral("default"), gain_);
        return hvn::CreateMixer(mixer_, std::move(log));
    }

  private:
    QByteArray device_;
    std::shared_ptr<IAlsaPcmSystem> system_;
    StreamGain gain_;
    std::shared_ptr<IMixerDevice> mixer_;
};

}  // namespace

std::shared_ptr<IAlsaPcmSystem> AlsaPcmSystem() {
    static const std::shared_ptr<IAlsaPcmSystem> system = std::make_shared<SystemPcms>();
    return system;
}

void ApplyStreamGain(uint8_t* data, size_t bytes, int bitsPerSample, uint32_t gain) {
    if (gain >= 65535u) return;
    if (bitsPerSample == 8) {
        for (size_t i = 0; i < bytes; ++i)
            data[i] = static_cast<uint8_t>(128 + (static_cast<int64_t>(data[i]) - 128) *
                                                     static_cast<int64_t>(gain) / 65535);
        return;
    }
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        const int16_t s = static_cast<int16_t>(data[i] | (data[i + 1] << 8));
        const auto v =
            static_cast<int16_t>(static_cast<int64_t>(s) * static_cast<int64_t>(gain) / 65535);
        data[i] = static_cast<uint8_t>(v & 0xff);
        data[i + 1] = static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xff);
    }
}

std::unique_ptr<IAudioBackend> CreateAlsaAudioBackend(const QString& device,
                                                      std::shared_ptr<IAlsaPcmSystem> system) {
    QuietAlsaMessages();
    return std::make_unique<AlsaAudioBackend>(device.toLocal8Bit(), std::move(system));
}

std::unique_ptr<IAudioBackend> CreateAlsaAudioBackend(const QString& device) {
    return CreateAlsaAudioBackend(device, AlsaPcmSystem());
}

}  // namespace hvn
