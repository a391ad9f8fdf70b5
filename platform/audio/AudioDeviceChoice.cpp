/*
 * Puts wave devices between the caller and a backend so that each open goes to the PCM chosen at
 * that moment. The wrapping backend hands out proxies that share one choice object with the code
 * that edits it. A proxy forwards its calls to a current inner device, and Open replaces that
 * inner device before opening it. If a chosen PCM proves missing, the same Open tries once more on
 * the base backend's own device and reports the fallback.
 */
#include "platform/audio/AudioDeviceChoice.h"

#include <deque>

namespace hvn {

#ifndef HVN_WITH_ALSA
std::vector<AudioDeviceInfo> ListAlsaDevices(bool) {
    return {{QString::fromLatin1(kDefaultPcm), QStringLiteral("Default device")}};
}
#endif

namespace {

// Decides which Open failures lead to the default device. The general kAudioError counts as a
// missing device too, while other results, such as kAudioAllocated, go back to the caller with no
// second try.
bool NoSuchDevice(int r) {
    return r == kAudioNoDevice || r == kAudioBadDeviceId || r == kAudioNoDriver || r == kAudioError;
}

// A wave device that opens the chosen PCM at every Open. The device objects of earlier opens are
// kept until they are closed and idle, so buffers they still hand back arrive.
template <class Device, class Client, bool kCapture>
class ChosenDevice : public Device {
  public:
    ChosenDevice(std::shared_ptr<IAudioBackend> base, std::shared_ptr<AudioDeviceChoice> choice)
        : base_(std::move(base)), choice_(std::move(choice)) {
        // The inner device exists from construction on, so the forwarding methods can use it
        // without a null check, even before the first Open.
        current_ = Make(QString());
    }
    int QueryFormat(const WaveFormat& f) override { return current_->QueryFormat(f); }
    int Open(const WaveFormat& f, Client* client) override {
        // Checked before anything is replaced, as swapping the inner device here would cut the
        // caller off from a running stream.
        if (current_->IsOpen()) return kAudioAllocated;
        const QString name = kCapture ? choice_->capture : choice_->playback;
        Retire();
        current_ = Make(name);
        int r = current_->Open(f, client);
        // With playback set to "sysdefault:CARD=PCH" and the card gone, the first try gives
        // kAudioNoDevice, the base device is opened next, and onFallback gets false and that name.
        // The caller sees the second result. An empty name skips this, since the first try already
        // used the base device.
        if (r != kAudioOk && !name.isEmpty() && NoSuchDevice(r)) {
            Retire();
            current_ = Make(QString());
            r = current_->Open(f, client);
            if (choice_->onFallback) choice_->onFallback(kCapture, name);
        }
        return r;
    }
    bool IsOpen() const override { return current_->IsOpen(); }
    // Goes to the inner device of the latest Open, so buffers have to be prepared after Open: one
    // prepared earlier belongs to an object that Open has retired.
    int Prepare(WaveBuffer* b) override { return current_->Prepare(b); }
    int Unprepare(WaveBuffer* b) override { return current_->Unprepare(b); }
    int Reset() override { return current_->Reset(); }
    int Close() override { return current_->Close(); }
    int64_t Position() override { return current_->Position(); }
    int QueuedCount() const override { return current_->QueuedCount(); }

  protected:
    // No choice: the backend's own device (HVN_AUDIO=alsa:DEVICE names it, else "default").
    std::unique_ptr<Device> Make(const QString& name) {
        // A backend made for a chosen name lives only until this function returns, which works
        // because devices keep alive what they need of their backend.
        std::shared_ptr<IAudioBackend> backend =
            name.isEmpty() ? base_ : std::shared_ptr<IAudioBackend>(CreateAlsaAudioBackend(name));
        // Has to be a compile-time branch: the two calls return different pointer types, and only
        // one of them converts to this class's Device.
        if constexpr (kCapture)
            return backend->CreateWaveIn();
        else
            return backend->CreateWaveOut();
    }
    void Retire() {
        if (current_) old_.push_back(std::move(current_));
        // Closed devices with nothing queued have handed everything back.
        while (old_.size() > 2) old_.pop_front();
    }
    std::shared_ptr<IAudioBackend> base_;
    std::shared_ptr<AudioDeviceChoice> choice_;
    std::unique_ptr<Device> current_;
    std::deque<std::unique_ptr<Device>> old_;
};

class ChosenWaveIn : public ChosenDevice<IWaveInDevice, IWaveInClient, true> {
  public:
    using ChosenDevice::ChosenDevice;
    int AddBuffer(WaveBuffer* b) override { return current_->AddBuffer(b); }
    int Start() override { return current_->Start(); }
    int Stop() override { return current_->Stop(); }
};

class ChosenWaveOut : public ChosenDevice<IWaveOutDevice, IWaveOutClient, false> {
  public:
    using ChosenDevice::ChosenDevice;
    int Write(WaveBuffer* b) override { return current_->Write(b); }
    int Pause() override { return current_->Pause(); }
    int Restart() override { return current_->Restart(); }
};

// Applies the choice to wave streams only; the sound player and the mixer come straight from the
// base backend and ignore it.
class ChoiceBackend : public IAudioBackend {
  public:
    ChoiceBackend(std::shared_ptr<IAudioBackend> base, std::shared_ptr<AudioDeviceChoice> choice)
        : base_(std::move(base)), choice_(std::move(choice)) {}
    QString Name() const override { return base_->Name(); }
    int WaveInDeviceCount() override { return base_->WaveInDeviceCount(); }
    int WaveOutDeviceCount() override { return base_->WaveOutDeviceCount(); }
    std::unique_ptr<IWaveInDevice> CreateWaveIn() override {
        return std::make_unique<ChosenWaveIn>(base_, choice_);
    }
    std::unique_ptr<IWaveOutDevice> CreateWaveOut() override {
        return std::make_unique<ChosenWaveOut>(base_, choice_);
    }
    std::unique_ptr<ISoundPlayer> CreateSoundPlayer(AudioLogger log) override {
        return base_->CreateSoundPlayer(std::move(log));
    }
    std::unique_ptr<IMixer> CreateMixer(AudioLogger log) override {
        return base_->CreateMixer(std::move(log));
    }

  private:
    std::shared_ptr<IAudioBackend> base_;
    std::shared_ptr<AudioDeviceChoice> choice_;
};

}  // namespace

// A null base, or one that is not ALSA, comes back as it was, and the choice then has no effect.
std::shared_ptr<IAudioBackend> WithDeviceChoice(std::shared_ptr<IAudioBackend> base,
                                                std::shared_ptr<AudioDeviceChoice> choice) {
#ifdef HVN_WITH_ALSA
    if (base && base->Name() == QLatin1String("alsa"))
        return std::make_shared<ChoiceBackend>(std::move(base), std::move(choice));
#endif
    return base;
}

}  // namespace hvn
