/*
 * Plays and records against WAV files on one clock. Progress happens in
 * FileAudioEngine::Advance(), which fills capture buffers from the tape, mixes playback streams
 * and sounds into the output and posts finished buffers. The device thread calls it at intervals,
 * and stream and player calls run it before they change what is playing or recording, so that a
 * change takes effect at the moment of the call. The engine is shared by the backend, its streams
 * and its sound players, and lives until the last of them is gone.
 */
#include "platform/audio/FileAudioBackend.h"

#include "platform/audio/DeviceQueue.h"
#include "platform/audio/SimulatedMixer.h"
#include "platform/audio/SoundPlayerStart.h"
#include "platform/audio/WavFile.h"

#include <QDebug>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>

namespace hvn {

using audio_detail::DeviceQueue;
using namespace std::chrono_literals;

namespace {

constexpr int kFileRate = 8000;
constexpr auto kTick = 5ms;
// Real time: the OUT header is rewritten after this many new samples (100 ms).
constexpr int64_t kHeaderEvery = 800;

// Whole frames in `d`, rounded down: 5 ms at 8000/s gives 5000 * 8000 / 1000000 = 40. Dividing to
// microseconds first keeps the product small; nanoseconds times 48000 would overflow 64 bits after
// some 53 hours.
int64_t FramesIn(std::chrono::nanoseconds d, int rate) {
    if (d.count() <= 0) return 0;
    return d.count() / 1000 * rate / 1000000;
}

}  // namespace

class FileWaveIn;
class FileWaveOut;

// A sound of the sound player, mixed into the output.
struct FileVoice {
    QByteArray samples;  // voice format
    qsizetype pos = 0;
    bool loop = false;
    bool done = false;
};

// Everything of the WAV-file backend that the devices share. One mutex guards it all: the device
// thread (real time) and the UI thread's device calls take it; file writes happen under it.
class FileAudioEngine {
  public:
    explicit FileAudioEngine(FileAudioOptions options);
    ~FileAudioEngine();

    // Under mu: brings capture and output up to `now`.
    void Advance(std::chrono::nanoseconds now);
    std::chrono::nanoseconds Now() const { return clock_->Now(); }
    bool Manual() const { return manual_; }

    int CheckFormat(const WaveFormat& f, bool capture) const;

    // Not recursive: code that runs under it must not call a locking method of a stream or player.
    // Client callbacks are posted, not called, so they may.
    std::mutex mu;
    std::condition_variable voiceDone;
    FileAudioOptions options;
    QByteArray tape;  // input, voice format
    // Kept here and not in the stream, so a capture stream opened later goes on where the last one
    // stopped.
    qsizetype tapePos = 0;
    // Plain pointers, valid because a stream's destructor takes itself out under mu.
    std::vector<FileWaveIn*> ins;    // open capture streams (at most one)
    std::vector<FileWaveOut*> outs;  // open playback streams
    std::vector<std::shared_ptr<FileVoice>> voices;
    // Output samples accounted for since t0_, also when there is no file to take them.
    int64_t outWritten = 0;

  private:
    void Run();

    std::shared_ptr<IAudioClock> clock_;
    bool manual_;
    std::chrono::nanoseconds t0_;
    WavWriter writer_;
    int64_t headerAt_ = 0;
    std::condition_variable tick_;
    bool stop_ = false;
    std::thread thread_;
};

// ---- streams ----------------------------------------------------------------------------

// What the capture and playback streams share: the engine, the queue, the format and the open
// state, with the calls that are the same for both. `Self` names the stream (its Unregister runs
// at Close); a call on a closed stream answers the device kind's invalid-handle code.
template <class Self, class Device>
class FileStream : public Device {
  public:
    static constexpr bool kCapture = std::is_same_v<Device, IWaveInDevice>;
    static constexpr int kInvalid = kCapture ? kAudioInvalidHandleIn : kAudioInvalidHandleOut;

    int QueryFormat(const WaveFormat& f) override {
        std::lock_guard l(e_->mu);
        return e_->CheckFormat(f, kCapture);
    }
    bool IsOpen() const override {
        std::lock_guard l(e_->mu);
        return open_;
    }
    int Prepare(WaveBuffer* b) override {
        std::lock_guard l(e_->mu);
        return open_ ? audio_detail::PrepareBuffer(b) : kInvalid;
    }
    // Both kinds answer kAudioInvalidHandleIn here, as the system's wave devices do.
    int Unprepare(WaveBuffer* b) override {
        std::lock_guard l(e_->mu);
        return open_ ? audio_detail::UnprepareBuffer(b) : kAudioInvalidHandleIn;
    }
    int Close() override {
        std::lock_guard l(e_->mu);
        if (!open_) return kInvalid;
        // The client has to get its buffers back first, for example with Reset().
        if (!q_.Empty()) return kAudioAllocated;
        e_->Advance(e_->Now());
        static_cast<Self*>(this)->Unregister();
        return kAudioOk;
    }
    int64_t Position() override {
        std::lock_guard l(e_->mu);
        if (!open_) return kInvalid;
        e_->Advance(e_->Now());
        // In bytes: 800 frames of 16-bit mono give 1600. A negative answer is an error code.
        return positionFrames_ * format_.BlockAlign();
    }
    int QueuedCount() const override {
        std::lock_guard l(e_->mu);
        return q_.Size();
    }

  protected:
    // The queue's delivery context belongs to the thread that constructs the stream, so that
    // thread needs a running event loop to receive completions.
    explicit FileStream(std::shared_ptr<FileAudioEngine> e) : e_(std::move(e)), q_(kCapture) {}

    std::shared_ptr<FileAudioEngine> e_;
    DeviceQueue q_;
    WaveFormat format_;
    bool open_ = false;
    int64_t positionFrames_ = 0;
};

// ---- capture ----------------------------------------------------------------------------

class FileWaveIn : public FileStream<FileWaveIn, IWaveInDevice> {
  public:
    explicit FileWaveIn(std::shared_ptr<FileAudioEngine> e) : FileStream(std::move(e)) {}
    ~FileWaveIn() override {
        // Under mu, so that the device thread is not inside Produce() while the stream goes away.
        // Buffers still queued are not handed back, and posted completions are dropped with the
        // queue.
        std::lock_guard l(e_->mu);
        Unregister();
    }

    int Open(const WaveFormat& f, IWaveInClient* client) override {
        std::lock_guard l(e_->mu);
        if (open_) return kAudioAllocated;
        if (int r = e_->CheckFormat(f, true)) return r;
        if (!e_->ins.empty()) return kAudioAllocated;
        if (!e_->options.fullDuplex && !e_->outs.empty()) return kAudioAllocated;
        e_->Advance(e_->Now());
        format_ = f;
        open_ = true;
        started_ = false;
        positionFrames_ = 0;
        // The client must outlive the stream: a completion posted before Close() can still reach
        // it afterwards.
        q_.SetDeliver([client](WaveBuffer* b) {
            if (client) client->OnWimData(b);
        });
        e_->ins.push_back(this);
        return kAudioOk;
    }
    int AddBuffer(WaveBuffer* b) override {
        std::lock_guard l(e_->mu);
        if (!open_) return kAudioInvalidHandleIn;
        // Time before this call must not fill the new buffer, so the frames due are dealt with
        // before it is queued.
        e_->Advance(e_->Now());
        return q_.Push(b);
    }
    int Start() override {
        std::lock_guard l(e_->mu);
        if (!open_) return kAudioInvalidHandleIn;
        // A second Start must not move startTime_ or the tape origin under a running capture.
        if (started_) return kAudioOk;
        e_->Advance(e_->Now());
        started_ = true;
        // Frames are counted anew from this moment, while the tape goes on from where it stood and
        // the position keeps its total.
        startTime_ = e_->Now();
        framesDone_ = 0;
        tapeAtStart_ = e_->tapePos;
        return kAudioOk;
    }
    int Stop() override {
        std::lock_guard l(e_->mu);
        if (!open_) return kAudioInvalidHandleIn;
        // Comes before started_ is cleared, as Produce() does nothing for a stopped stream and the
        // frames since the last tick would be lost.
        e_->Advance(e_->Now());
        started_ = false;
        // A partly filled front buffer goes back; untouched ones stay queued for the next Start().
        if (!q_.Empty() && q_.Front().offset > 0) q_.CompleteFront(q_.Front().offset);
        return kAudioOk;
    }
    int Reset() override {
        std::lock_guard l(e_->mu);
        if (!open_) return kAudioInvalidHandleIn;
        e_->Advance(e_->Now());
        started_ = false;
        // Untouched buffers come back too, with 0 bytes recorded. The tape is not rewound.
        q_.CompleteAllNow();
        positionFrames_ = 0;
        return kAudioOk;
    }

    // Under mu: records from the tape up to `now`.
    void Produce(std::chrono::nanoseconds now) {
        if (!started_) return;
        const int rate = format_.samplesPerSec;
        const int align = format_.BlockAlign();
        const int64_t due = FramesIn(now - startTime_, rate);
        // Room for the largest frame: 2 channels of 16 bits.
        uint8_t frame[4];
        for (; framesDone_ < due; ++framesDone_, ++positionFrames_) {
            // Frame 3 takes tape sample 3 * 8000 / 16000 = 1 at 16000/s and sample 6 at 4000/s.
            // Computed from the start each time, so no rounding error builds up.
            const qsizetype t = tapeAtStart_ + framesDone_ * kFileRate / rate;
            const uint8_t v = t < e_->tape.size() ? static_cast<uint8_t>(e_->tape[t]) : 128;
            // Buffers that cannot take another frame are full.
            while (!q_.Empty() && q_.Front().offset + align > q_.Front().buffer->bufferLength)
                q_.CompleteFront(q_.Front().offset);
            // The loop step still runs, so tape and position move on as if the frame had been
            // recorded.
            if (q_.Empty()) continue;  // nobody listens: the input is lost
            DeviceQueue::Entry& en = q_.Front();
            VoiceToFrame(v, format_, frame);
            std::copy(frame, frame + align, en.buffer->data + en.offset);
            en.offset += align;
            // Completed as soon as no further frame fits, not when the next one arrives: 161 bytes
            // of 16-bit mono are done at 160.
            if (en.offset + align > en.buffer->bufferLength) q_.CompleteFront(en.offset);
        }
        e_->tapePos = tapeAtStart_ + framesDone_ * kFileRate / rate;
    }

  private:
    friend FileStream;
    // Caller holds mu. Repeating it changes nothing, as in the destructor after Close().
    void Unregister() {
        auto& v = e_->ins;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
        open_ = false;
        started_ = false;
    }

    bool started_ = false;
    std::chrono::nanoseconds startTime_{0};
    int64_t framesDone_ = 0;
    qsizetype tapeAtStart_ = 0;
};

// ---- playback ---------------------------------------------------------------------------

class FileWaveOut : public FileStream<FileWaveOut, IWaveOutDevice> {
  public:
    explicit FileWaveOut(std::shared_ptr<FileAudioEngine> e) : FileStream(std::move(e)) {}
    ~FileWaveOut() override {
        std::lock_guard l(e_->mu);
        Unregister();
    }

    int Open(const WaveFormat& f, IWaveOutClient* client) override {
        std::lock_guard l(e_->mu);
        if (open_) return kAudioAllocated;
        if (int r = e_->CheckFormat(f, false)) return r;
        if (!e_->options.fullDuplex && !e_->ins.empty()) return kAudioAllocated;
        e_->Advance(e_->Now());
        format_ = f;
        open_ = true;
        paused_ = false;
        frame_ = 0;
        phase_ = 0;
        positionFrames_ = 0;
        q_.SetDeliver([client](WaveBuffer* b) {
            if (client) client->OnWomDone(b);
        });
        e_->outs.push_back(this);
        return kAudioOk;
    }
    int Write(WaveBuffer* b) override {
        std::lock_guard l(e_->mu);
        if (!open_) return kAudioInvalidHandleOut;
        // Without this the new buffer would be mixed into output samples that were due before it
        // was written.
        e_->Advance(e_->Now());
        return q_.Push(b);
    }
    int Pause() override {
        std::lock_guard l(e_->mu);
        if (!open_) return kAudioInvalidHandleOut;
        e_->Advance(e_->Now());
        paused_ = true;
        return kAudioOk;
    }
    int Restart() override {
        std::lock_guard l(e_->mu);
        if (!open_) return kAudioInvalidHandleOut;
        // Runs while paused_ still holds, so the paused stretch passes as silence and uses up no
        // frames.
        e_->Advance(e_->Now());
        paused_ = false;
        return kAudioOk;
    }
    int Reset() override {
        std::lock_guard l(e_->mu);
        if (!open_) return kAudioInvalidHandleOut;
        e_->Advance(e_->Now());
        q_.CompleteAllNow();
        paused_ = false;
        frame_ = 0;
        phase_ = 0;
        positionFrames_ = 0;
        return kAudioOk;
    }

    // Under mu: adds the next `n` output samples of this stream to `mix` (centred on 0).
    void Mix(int* mix, int64_t n) {
        if (paused_) return;
        const int align = format_.BlockAlign();
        const int rate = format_.samplesPerSec;
        for (int64_t j = 0; j < n; ++j) {
            // A buffer without a whole frame must go before data is read from it.
            DropEmpty(align);
            if (q_.Empty()) {
                // After a gap the next buffer starts on a fresh step. The rest of `mix` is left
                // alone, which is silence from this stream.
                phase_ = 0;
                return;
            }
            WaveBuffer* b = q_.Front().buffer;
            mix[j] += FrameToVoice(b->data + frame_ * align, format_) - 128;
            // Nearest sample: the stream moves rate/8000 frames per output sample.
            phase_ += rate;
            // At 11025/s phase_ runs 11025, 14050, 17075, so the stream moves 1, 1 and 2 frames
            // and 1075 is carried over. At 4000/s it reaches 8000 at every second sample, so a
            // frame is used twice.
            for (; phase_ >= kFileRate; phase_ -= kFileRate) {
                if (q_.Empty()) break;
                ++positionFrames_;
                if (++frame_ >= Frames(q_.Front().buffer, align)) {
                    frame_ = 0;
                    // The byte count matters to capture queues alone, so 0 will do.
                    q_.CompleteFront(0);
                    // A buffer too short for a frame would otherwise swallow one step of the
                    // stream.
                    DropEmpty(align);
                }
            }
        }
    }

  private:
    static int64_t Frames(const WaveBuffer* b, int align) { return b->bufferLength / align; }
    // Buffers too short for one frame are played at once.
    void DropEmpty(int align) {
        while (!q_.Empty() && Frames(q_.Front().buffer, align) == 0) q_.CompleteFront(0);
    }
    friend FileStream;
    void Unregister() {
        auto& v = e_->outs;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
        open_ = false;
    }

    bool paused_ = false;
    int64_t frame_ = 0;  // next frame of the front buffer
    int phase_ = 0;
};

// ---- sound player -------------------------------------------------------------------------

class FileSoundPlayer : public ISoundPlayer {
  public:
    FileSoundPlayer(std::shared_ptr<FileAudioEngine> e, AudioLogger log)
        : e_(std::move(e)), log_(std::move(log)) {}
    ~FileSoundPlayer() override { Stop(); }

    bool PlaySound(const QString& file, unsigned flags) override {
        WavSound sound;
        // A value settles the call there and then; without one, `sound` is played below.
        if (auto done = audio_detail::StartPlaySound(*this, file, flags, log_, &sound))
            return *done;
        auto voice = std::make_shared<FileVoice>();
        voice->samples = ToVoice(sound);
        voice->loop = (flags & kSndLoop) != 0;
        std::unique_lock l(e_->mu);
        e_->Advance(e_->Now());
        // An empty sound must not enter `voices`: Advance() reads a sample before it checks for
        // the end.
        voice->done = voice->samples.isEmpty();
        if (!voice->done) e_->voices.push_back(voice);
        current_ = voice;
        // A looping sound does not end by itself, so it is not waited for even without kSndAsync.
        const bool sync = !(flags & (kSndAsync | kSndLoop));
        // With a manual clock nobody would move time during the wait.
        if (sync && !e_->Manual()) {
            // Blocks the caller for the length of the sound, as a synchronous sound does.
            const auto limit = std::chrono::milliseconds(voice->samples.size() / 8 + 2000);
            // The wait releases mu, which lets the device thread mix the sound. The limit is the
            // sound's length at 8 samples per ms plus 2 s: 16000 samples give 4000 ms. Running
            // into it still returns true.
            e_->voiceDone.wait_for(l, limit, [&] { return voice->done; });
        }
        return true;
    }
    void Stop() override {
        std::lock_guard l(e_->mu);
        if (!current_) return;
        e_->Advance(e_->Now());
        auto& v = e_->voices;
        v.erase(std::remove(v.begin(), v.end(), current_), v.end());
        current_->done = true;
        current_.reset();
        e_->voiceDone.notify_all();
    }
    bool IsPlaying() override {
        std::lock_guard l(e_->mu);
        if (!current_) return false;
        // Finds a sound that ended since the last tick; on a manual clock this moves the timeline
        // without Pump().
        e_->Advance(e_->Now());
        return !current_->done;
    }

  private:
    std::shared_ptr<FileAudioEngine> e_;
    AudioLogger log_;
    std::shared_ptr<FileVoice> current_;
};

// ---- engine -----------------------------------------------------------------------------

FileAudioEngine::FileAudioEngine(FileAudioOptions o) : options(std::move(o)) {
    manual_ = options.clock != nullptr;
    clock_ = manual_ ? options.clock : std::make_shared<SteadyAudioClock>();
    if (!options.mixer) options.mixer = SimulatedMixer::Typical();
    if (!options.inputPath.isEmpty()) {
        WavSound in;
        QString error;
        if (ReadWavFile(options.inputPath, &in, &error))
            tape = ToVoice(in);
        else
            qWarning("audio file backend: input %s: %s (silence instead)",
                     qPrintable(options.inputPath), qPrintable(error));
    }
    if (!options.outputPath.isEmpty() && !writer_.Open(options.outputPath, WaveFormat{}))
        qWarning("audio file backend: cannot write %s (output discarded)",
                 qPrintable(options.outputPath));
    // Taken after the files are read and opened, so loading does not show up as silence in the
    // output.
    t0_ = clock_->Now();
    if (!manual_) thread_ = std::thread([this] { Run(); });
}

FileAudioEngine::~FileAudioEngine() {
    {
        std::lock_guard l(mu);
        // Set under mu so that the wake-up cannot fall between the thread's test of stop_ and its
        // wait.
        stop_ = true;
    }
    tick_.notify_all();
    // mu must be free here: the thread needs it to leave Run().
    if (thread_.joinable()) thread_.join();
    std::lock_guard l(mu);
    Advance(clock_->Now());
    writer_.Close();
}

// Holds mu except while waiting, which is when device calls get their turn.
void FileAudioEngine::Run() {
    std::unique_lock l(mu);
    while (!stop_) {
        Advance(clock_->Now());
        tick_.wait_for(l, kTick, [this] { return stop_; });
    }
}

int FileAudioEngine::CheckFormat(const WaveFormat& f, bool capture) const {
    if (!audio_detail::PcmFormatSupported(f)) return kAudioBadFormat;
    // Runs under mu, so the hook must not call into a stream of this backend.
    if (options.formatCheck) return options.formatCheck(f, capture);
    return kAudioOk;
}

// Caller holds mu. Progress is measured from fixed starts, so late or uneven calls do not make the
// timeline drift.
void FileAudioEngine::Advance(std::chrono::nanoseconds now) {
    // Comes before the return below: at 48000/s six capture frames fall due per output sample, so
    // there can be input without new output.
    for (FileWaveIn* in : ins) in->Produce(now);
    const int64_t due = FramesIn(now - t0_, kFileRate);
    const int64_t n = due - outWritten;
    if (n <= 0) return;
    // Wide enough for the sum of several streams; it is cut to 8 bits at the end.
    std::vector<int> mix(static_cast<size_t>(n), 0);
    for (FileWaveOut* out : outs) out->Mix(mix.data(), n);
    bool finished = false;
    for (auto& v : voices) {
        for (int64_t j = 0; j < n && !v->done; ++j) {
            mix[j] += static_cast<uint8_t>(v->samples[v->pos]) - 128;
            if (++v->pos >= v->samples.size()) {
                v->pos = 0;
                if (!v->loop) v->done = finished = true;
            }
        }
    }
    if (finished) {
        voices.erase(std::remove_if(voices.begin(), voices.end(), [](auto& v) { return v->done; }),
                     voices.end());
        voiceDone.notify_all();
    }
    if (writer_.IsOpen()) {
        std::vector<uint8_t> bytes(mix.size());
        // A sum of 200 is clamped to 127 and stored as 255, -200 becomes -128 and is stored as 0.
        for (size_t j = 0; j < mix.size(); ++j)
            bytes[j] = static_cast<uint8_t>(std::clamp(mix[j], -128, 127) + 128);
        writer_.Write(bytes.data(), bytes.size());
    }
    outWritten = due;
    if (manual_ || outWritten - headerAt_ >= kHeaderEvery) {
        writer_.UpdateHeader();
        headerAt_ = outWritten;
    }
}

// ---- backend ----------------------------------------------------------------------------

FileAudioBackend::FileAudioBackend(FileAudioOptions options)
    : engine_(std::make_shared<FileAudioEngine>(std::move(options))) {}

FileAudioBackend::~FileAudioBackend() = default;

// "a.wav, b.wav, HalfDuplex" gives both paths and half-duplex operation. Other words from the
// third on are ignored, and a path cannot contain a comma.
FileAudioOptions FileAudioBackend::ParseSetting(const QString& setting) {
    FileAudioOptions o;
    const QStringList parts = setting.split(QLatin1Char(','));
    if (parts.size() > 0) o.inputPath = parts[0].trimmed();
    if (parts.size() > 1) o.outputPath = parts[1].trimmed();
    for (int i = 2; i < parts.size(); ++i)
        if (parts[i].trimmed().compare(QLatin1String("halfduplex"), Qt::CaseInsensitive) == 0)
            o.fullDuplex = false;
    return o;
}

std::unique_ptr<IWaveInDevice> FileAudioBackend::CreateWaveIn() {
    return std::make_unique<FileWaveIn>(engine_);
}
std::unique_ptr<IWaveOutDevice> FileAudioBackend::CreateWaveOut() {
    return std::make_unique<FileWaveOut>(engine_);
}
std::unique_ptr<ISoundPlayer> FileAudioBackend::CreateSoundPlayer(AudioLogger log) {
    return std::make_unique<FileSoundPlayer>(engine_, std::move(log));
}
std::unique_ptr<IMixer> FileAudioBackend::CreateMixer(AudioLogger log) {
    // Qualified because the member of the same name hides the free function.
    return hvn::CreateMixer(engine_->options.mixer, std::move(log));
}

void FileAudioBackend::Pump() {
    std::lock_guard l(engine_->mu);
    engine_->Advance(engine_->Now());
}

int64_t FileAudioBackend::OutputSamples() const {
    std::lock_guard l(engine_->mu);
    // Counts up to the last Advance(), not to the present moment.
    return engine_->outWritten;
}

std::shared_ptr<IMixerDevice> FileAudioBackend::MixerDevice() const {
    return engine_->options.mixer;
}

}  // namespace hvn
