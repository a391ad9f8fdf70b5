// The ALSA backend: wave devices and the sound player on one ALSA PCM name ("default": PipeWire
// and PulseAudio serve it), the mixer on the "default" control device.
//
// Threads. Each open stream has one device thread that owns the moving of samples: every 5 ms it
// takes the stream's mutex, moves what the PCM accepts or delivers (non-blocking calls only),
// completes finished buffers and posts their events, and sleeps again. The UI thread's calls take
// the same mutex, so every snd_pcm_* call on a handle is serialized. Playback queue: unbounded
// (the client's); ALSA's own ring holds about 100 ms. A playback buffer comes back when ALSA
// reports its last frame played (written minus delay), so a reset after the last buffer cuts
// nothing that was still to be heard.
#include "platform/audio/AudioBackend.h"
#include "platform/audio/DeviceQueue.h"
#include "platform/audio/SoundPlayerStart.h"
#include "platform/audio/WavFile.h"

#include <alsa/asoundlib.h>

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// Opens `device` non-blocking with `format`; kAudioOk and *out, or a code.
int OpenPcm(const QByteArray& device, snd_pcm_stream_t stream, const WaveFormat& format,
            snd_pcm_t** out) {
    if (!audio_detail::PcmFormatSupported(format)) return kAudioBadFormat;
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, device.constData(), stream, SND_PCM_NONBLOCK);
    if (err < 0) return MapOpenError(err);
    err = snd_pcm_set_params(pcm, AlsaFormat(format), SND_PCM_ACCESS_RW_INTERLEAVED,
                             static_cast<unsigned>(format.channels),
                             static_cast<unsigned>(format.samplesPerSec), 1, kLatencyUs);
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
    *out = pcm;
    return kAudioOk;
}

int QueryPcm(const QByteArray& device, snd_pcm_stream_t stream, const WaveFormat& format) {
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
             snd_pcm_hw_params_test_channels(pcm, hw, static_cast<unsigned>(format.channels)) < 0 ||
             snd_pcm_hw_params_test_rate(pcm, hw, static_cast<unsigned>(format.samplesPerSec), 0) <
                 0)
        result = kAudioBadFormat;
    snd_pcm_close(pcm);
    return result;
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

    int QueryFormat(const WaveFormat& f) override { return QueryPcm(device_, kStream, f); }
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
    explicit AlsaStream(QByteArray device) : device_(std::move(device)), q_(kCapture) {}

    // Stops the device thread and closes the handle (call with mu_ NOT held).
    void Shut() {
        ticker_.Stop(mu_);
        std::lock_guard l(mu_);
        if (pcm_) {
            snd_pcm_drop(pcm_);
            snd_pcm_close(pcm_);
            pcm_ = nullptr;
        }
    }

    QByteArray device_;
    mutable std::mutex mu_;
    Ticker ticker_;
    DeviceQueue q_;
    snd_pcm_t* pcm_ = nullptr;
    WaveFormat format_;
};

// ---- capture ----------------------------------------------------------------------------

class AlsaWaveIn : public AlsaStream<IWaveInDevice> {
  public:
    explicit AlsaWaveIn(QByteArray device) : AlsaStream(std::move(device)) {}
    ~AlsaWaveIn() override { Shut(); }

    int Open(const WaveFormat& f, IWaveInClient* client) override {
        {
            std::lock_guard l(mu_);
            if (pcm_) return kAudioAllocated;
            snd_pcm_t* pcm = nullptr;
            if (int r = OpenPcm(device_, SND_PCM_STREAM_CAPTURE, f, &pcm)) return r;
            pcm_ = pcm;
            format_ = f;
            started_ = false;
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
        return pcm_ ? q_.Push(b) : kAudioInvalidHandleIn;
    }
    int Start() override {
        std::lock_guard l(mu_);
        if (!pcm_) return kAudioInvalidHandleIn;
        if (started_) return kAudioOk;
        if (snd_pcm_state(pcm_) != SND_PCM_STATE_PREPARED) snd_pcm_prepare(pcm_);
        if (snd_pcm_start(pcm_) < 0) return kAudioError;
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
        if (started_) {
            snd_pcm_drop(pcm_);
            snd_pcm_prepare(pcm_);
        }
        started_ = false;
    }
    // Under mu_: moves what the PCM has recorded into the queued buffers.
    void Work() {
        if (!pcm_ || !started_) return;
        const int align = format_.BlockAlign();
        for (int guard = 0; guard < 64; ++guard) {
            snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
            if (avail < 0) {
                // Overrun: start again, the lost input is lost.
                if (snd_pcm_recover(pcm_, static_cast<int>(avail), 1) < 0) return;
                snd_pcm_start(pcm_);
                return;
            }
            if (avail == 0) return;
            while (!q_.Empty() && q_.Front().offset + align > q_.Front().buffer->bufferLength)
                q_.CompleteFront(q_.Front().offset);
            snd_pcm_sframes_t n;
            if (q_.Empty()) {
                // Nobody listens: read and drop.
                uint8_t scratch[1024];
                n = snd_pcm_readi(pcm_, scratch,
                                  std::min<snd_pcm_uframes_t>(avail, sizeof scratch / align));
            } else {
                DeviceQueue::Entry& e = q_.Front();
                const snd_pcm_uframes_t room = (e.buffer->bufferLength - e.offset) / align;
                n = snd_pcm_readi(pcm_, e.buffer->data + e.offset,
                                  std::min<snd_pcm_uframes_t>(avail, room));
                if (n > 0) {
                    e.offset += static_cast<uint32_t>(n * align);
                    if (e.offset + align > e.buffer->bufferLength) q_.CompleteFront(e.offset);
                }
            }
            if (n == -EAGAIN) return;
            if (n < 0) {
                if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) return;
                snd_pcm_start(pcm_);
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
    explicit AlsaWaveOut(QByteArray device) : AlsaStream(std::move(device)) {}
    ~AlsaWaveOut() override { Shut(); }

    int Open(const WaveFormat& f, IWaveOutClient* client) override {
        {
            std::lock_guard l(mu_);
            if (pcm_) return kAudioAllocated;
            snd_pcm_t* pcm = nullptr;
            if (int r = OpenPcm(device_, SND_PCM_STREAM_PLAYBACK, f, &pcm)) return r;
            pcm_ = pcm;
            format_ = f;
            paused_ = hwPaused_ = false;
            written_ = played_ = 0;
            ends_.clear();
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
        int r = q_.Push(b);
        if (r == kAudioOk) Work();
        return r;
    }
    int Pause() override {
        std::lock_guard l(mu_);
        if (!pcm_) return kAudioInvalidHandleOut;
        if (paused_) return kAudioOk;
        paused_ = true;
        // Where the device cannot pause, whatever is already in its ring (at most ~100 ms) plays
        // out and nothing more is fed.
        if (snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING && snd_pcm_pause(pcm_, 1) == 0)
            hwPaused_ = true;
        return kAudioOk;
    }
    int Restart() override {
        std::lock_guard l(mu_);
        if (!pcm_) return kAudioInvalidHandleOut;
        if (hwPaused_) snd_pcm_pause(pcm_, 0);
        paused_ = hwPaused_ = false;
        Work();
        return kAudioOk;
    }
    int Reset() override {
        std::lock_guard l(mu_);
        if (!pcm_) return kAudioInvalidHandleOut;
        snd_pcm_drop(pcm_);
        snd_pcm_prepare(pcm_);
        q_.CompleteAllNow();
        ends_.clear();
        written_ = played_ = 0;
        paused_ = hwPaused_ = false;
        return kAudioOk;
    }
    int64_t Position() override {
        std::lock_guard l(mu_);
        if (!pcm_) return kAudioInvalidHandleOut;
        UpdatePlayed();
        return played_ * format_.BlockAlign();
    }

  private:
    void UpdatePlayed() {
        snd_pcm_sframes_t delay = 0;
        const snd_pcm_state_t st = snd_pcm_state(pcm_);
        // Stopped by an underrun (or never started): all that was written has been played.
        if (st != SND_PCM_STATE_RUNNING && st != SND_PCM_STATE_PAUSED &&
            st != SND_PCM_STATE_DRAINING)
            delay = 0;
        else if (snd_pcm_delay(pcm_, &delay) < 0)
            delay = 0;
        if (st == SND_PCM_STATE_PREPARED) delay = written_ - played_;  // written, not started yet
        played_ = std::max(played_, written_ - std::max<snd_pcm_sframes_t>(0, delay));
    }
    // Under mu_: feeds the PCM from the queue and hands back what has been played.
    void Work() {
        if (!pcm_) return;
        const int align = format_.BlockAlign();
        if (!paused_) {
            snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
            if (avail < 0) {
                if (snd_pcm_recover(pcm_, static_cast<int>(avail), 1) == 0)
                    avail = snd_pcm_avail_update(pcm_);
            }
            int idx = static_cast<int>(ends_.size());
            while (avail > 0 && idx < q_.Size()) {
                DeviceQueue::Entry& e = q_.At(idx);
                const snd_pcm_uframes_t left = (e.buffer->bufferLength - e.offset) / align;
                if (left == 0) {
                    ends_.push_back(written_);
                    ++idx;
                    continue;
                }
                snd_pcm_sframes_t n = snd_pcm_writei(pcm_, e.buffer->data + e.offset,
                                                     std::min<snd_pcm_uframes_t>(left, avail));
                if (n == -EAGAIN) break;
                if (n < 0) {
                    if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) break;
                    avail = snd_pcm_avail_update(pcm_);
                    continue;
                }
                e.offset += static_cast<uint32_t>(n * align);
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

    bool paused_ = false;
    bool hwPaused_ = false;
    int64_t written_ = 0;  // frames handed to ALSA since open or reset
    int64_t played_ = 0;
    std::deque<int64_t> ends_;  // end frame of each fully written buffer at the queue's front
};

// ---- sound player -------------------------------------------------------------------------

// One sound on its own PCM and thread (the sound system mixes it with the play stream).
class AlsaVoice {
  public:
    AlsaVoice(snd_pcm_t* pcm, WavSound sound, bool loop)
        : pcm_(pcm), sound_(std::move(sound)), loop_(loop) {
        thread_ = std::thread([this] { Run(); });
    }
    ~AlsaVoice() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void Wait() {
        if (thread_.joinable()) thread_.join();
    }
    bool Done() const { return done_; }

  private:
    void Run() {
        snd_pcm_nonblock(pcm_, 0);
        const int align = sound_.format.BlockAlign();
        const auto* data = reinterpret_cast<const uint8_t*>(sound_.data.constData());
        const qsizetype frames = sound_.data.size() / align;
        // 20 ms pieces, so that a stop is seen quickly.
        const qsizetype piece = std::max(1, sound_.format.samplesPerSec / 50);
        qsizetype pos = 0;
        while (!stop_ && frames > 0) {
            if (pos >= frames) {
                if (!loop_) break;
                pos = 0;
            }
            const snd_pcm_sframes_t n =
                snd_pcm_writei(pcm_, data + pos * align, std::min(piece, frames - pos));
            if (n < 0) {
                if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) break;
                continue;
            }
            pos += n;
        }
        if (stop_)
            snd_pcm_drop(pcm_);
        else
            snd_pcm_drain(pcm_);
        snd_pcm_close(pcm_);
        done_ = true;
    }

    snd_pcm_t* pcm_;
    WavSound sound_;
    bool loop_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class AlsaSoundPlayer : public ISoundPlayer {
  public:
    AlsaSoundPlayer(QByteArray device, AudioLogger log)
        : device_(std::move(device)), log_(std::move(log)) {}
    ~AlsaSoundPlayer() override { Stop(); }

    bool PlaySound(const QString& file, unsigned flags) override {
        WavSound sound;
        if (auto done = audio_detail::StartPlaySound(*this, file, flags, log_, &sound))
            return *done;
        snd_pcm_t* pcm = nullptr;
        if (int r = OpenPcm(device_, SND_PCM_STREAM_PLAYBACK, sound.format, &pcm))
            return audio_detail::CannotPlay(
                log_, file,
                QStringLiteral("cannot open %1 (%2)")
                    .arg(QString::fromLocal8Bit(device_), AudioResultName(r)));
        voice_ = std::make_unique<AlsaVoice>(pcm, std::move(sound), (flags & kSndLoop) != 0);
        if (!(flags & (kSndAsync | kSndLoop))) voice_->Wait();
        return true;
    }
    void Stop() override { voice_.reset(); }
    bool IsPlaying() override { return voice_ && !voice_->Done(); }

  private:
    QByteArray device_;
    AudioLogger log_;
    std::unique_ptr<AlsaVoice> voice_;
};

// ---- backend ----------------------------------------------------------------------------

class AlsaAudioBackend : public IAudioBackend {
  public:
    explicit AlsaAudioBackend(QByteArray device) : device_(std::move(device)) {}

    QString Name() const override { return QStringLiteral("alsa"); }
    int WaveInDeviceCount() override { return Probe(SND_PCM_STREAM_CAPTURE); }
    int WaveOutDeviceCount() override { return Probe(SND_PCM_STREAM_PLAYBACK); }
    std::unique_ptr<IWaveInDevice> CreateWaveIn() override {
        return std::make_unique<AlsaWaveIn>(device_);
    }
    std::unique_ptr<IWaveOutDevice> CreateWaveOut() override {
        return std::make_unique<AlsaWaveOut>(device_);
    }
    std::unique_ptr<ISoundPlayer> CreateSoundPlayer(AudioLogger log) override {
        return std::make_unique<AlsaSoundPlayer>(device_, std::move(log));
    }
    std::unique_ptr<IMixer> CreateMixer(AudioLogger log) override {
        if (!mixer_) mixer_ = CreateAlsaMixerDevice();
        return hvn::CreateMixer(mixer_, std::move(log));
    }

  private:
    // The machine has the device when it opens (a busy device is there too).
    int Probe(snd_pcm_stream_t stream) {
        snd_pcm_t* pcm = nullptr;
        const int err = snd_pcm_open(&pcm, device_.constData(), stream, SND_PCM_NONBLOCK);
        if (err == 0) {
            snd_pcm_close(pcm);
            return 1;
        }
        return err == -EBUSY ? 1 : 0;
    }

    QByteArray device_;
    std::shared_ptr<IMixerDevice> mixer_;
};

}  // namespace

std::unique_ptr<IAudioBackend> CreateAlsaAudioBackend(const QString& device) {
    return std::make_unique<AlsaAudioBackend>(device.toLocal8Bit());
}

}  // namespace hvn
