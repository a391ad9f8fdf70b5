// The backend of a machine without sound: no devices, no mixer.
#include "platform/audio/AudioBackend.h"
#include "platform/audio/SoundPlayerStart.h"
#include "platform/audio/WavFile.h"

namespace hvn {

namespace {

// Open fails for each format, so IsOpen stays false and the buffer and transport calls answer as
// on a device that was never opened. The WaveBuffer and the client passed in are left untouched,
// so no callback ever comes from here.
class NoneWaveIn : public IWaveInDevice {
  public:
    int QueryFormat(const WaveFormat&) override { return kAudioNoDevice; }
    int Open(const WaveFormat&, IWaveInClient*) override { return kAudioNoDevice; }
    bool IsOpen() const override { return false; }
    int Prepare(WaveBuffer*) override { return kAudioInvalidHandleIn; }
    int Unprepare(WaveBuffer*) override { return kAudioInvalidHandleIn; }
    int AddBuffer(WaveBuffer*) override { return kAudioInvalidHandleIn; }
    int Start() override { return kAudioInvalidHandleIn; }
    int Stop() override { return kAudioInvalidHandleIn; }
    int Reset() override { return kAudioInvalidHandleIn; }
    int Close() override { return kAudioInvalidHandleIn; }
    // An error number comes back through the position's type, so a caller must not take the result
    // for a count of recorded data.
    int64_t Position() override { return kAudioInvalidHandleIn; }
    int QueuedCount() const override { return 0; }
};

// Playback counterpart of NoneWaveIn: Open keeps no client and Write queues nothing, so
// QueuedCount stays 0 and no buffer is ever reported as played.
class NoneWaveOut : public IWaveOutDevice {
  public:
    int QueryFormat(const WaveFormat&) override { return kAudioNoDevice; }
    int Open(const WaveFormat&, IWaveOutClient*) override { return kAudioNoDevice; }
    bool IsOpen() const override { return false; }
    int Prepare(WaveBuffer*) override { return kAudioInvalidHandleOut; }
    int Unprepare(WaveBuffer*) override { return kAudioInvalidHandleIn; }
    int Write(WaveBuffer*) override { return kAudioInvalidHandleOut; }
    int Pause() override { return kAudioInvalidHandleOut; }
    int Restart() override { return kAudioInvalidHandleOut; }
    int Reset() override { return kAudioInvalidHandleOut; }
    int Close() override { return kAudioInvalidHandleOut; }
    int64_t Position() override { return kAudioInvalidHandleOut; }
    int QueuedCount() const override { return 0; }
};

// Checks the file (so that a broken sound is reported here too) and plays nothing.
class NoneSoundPlayer : public ISoundPlayer {
  public:
    explicit NoneSoundPlayer(AudioLogger log) : log_(std::move(log)) {}
    bool PlaySound(const QString& file, unsigned) override {
        // An empty name is a request to stop, which succeeds because nothing can be playing.
        if (file.isEmpty()) return true;
        WavSound sound;
        QString error;
        // The condition runs first, so `error` is filled before it is used: an unreadable file is
        // reported with the reader's own message, a good one with the missing device. The decoded
        // sound is then dropped.
        return audio_detail::CannotPlay(
            log_, file,
            ReadWavFile(file, &sound, &error) ? QStringLiteral("no wave output device") : error);
    }
    void Stop() override {}
    bool IsPlaying() override { return false; }

  private:
    AudioLogger log_;
};

class NoneAudioBackend : public IAudioBackend {
  public:
    QString Name() const override { return QStringLiteral("none"); }
    int WaveInDeviceCount() override { return 0; }
    int WaveOutDeviceCount() override { return 0; }
    // A device object is returned although the count is 0, so callers meet the failure as an error
    // number from Open and not as a null pointer.
    std::unique_ptr<IWaveInDevice> CreateWaveIn() override {
        return std::make_unique<NoneWaveIn>();
    }
    std::unique_ptr<IWaveOutDevice> CreateWaveOut() override {
        return std::make_unique<NoneWaveOut>();
    }
    std::unique_ptr<ISoundPlayer> CreateSoundPlayer(AudioLogger log) override {
        return std::make_unique<NoneSoundPlayer>(std::move(log));
    }
    // The usual mixer operations run over a device whose Open fails, so GetVolume, for one,
    // answers -1. The hvn:: is needed: inside the class the plain name finds this one-argument
    // member, which hides the free function.
    std::unique_ptr<IMixer> CreateMixer(AudioLogger log) override {
        return hvn::CreateMixer(CreateNoMixerDevice(), std::move(log));
    }
};

}  // namespace

std::unique_ptr<IAudioBackend> CreateNoneAudioBackend() {
    return std::make_unique<NoneAudioBackend>();
}

}  // namespace hvn
