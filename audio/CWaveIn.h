#pragma once
// The capture device: the microphone as a wave-input stream whose filled buffers come back to
// the window's thread one by one (MM_WIM_DATA, IWaveInClient::OnWimData), in the order they were
// queued. Also the recording side of the mixer (microphone volume, recording mute and source).
//
// Results are AudioResult codes. Everything runs on the UI thread; the only other thread is the
// backend's device thread, which never calls into this class.
#include "platform/audio/AudioBackend.h"
#include "platform/audio/WaveDevice.h"
#include "shell/DebugLog.h"

#include <functional>
#include <memory>
#include <type_traits>

namespace hvn {

// The quality table shared by capture and playback: level -> PCM format. False for a level that
// is not in the table (6, 9, ...).
//   1: 8000/s mono 8 bits   2: 11025 mono 8   3: 22050 mono 8   4: 22050 stereo 8
//   5: 44100 stereo 16      7: 6000 mono 8    8: 5000 mono 8
bool QualityFormat(int level, WaveFormat* format);

// Device error -> the codes the open and format-test operations report (-5, -6, -7, -8, -9, else
// -1). "No device" is reported as a bad device id, as opening the default device of a machine
// without one answers.
int MapOpenResult(int deviceResult);

// Callback kind of Open: the window kind (3) is the one the telephone uses; the device then hands
// the buffers to the window's thread.
inline constexpr int kCallbackFunction = 1;
inline constexpr int kCallbackEvent = 2;
inline constexpr int kCallbackWindow = 3;
inline constexpr int kCallbackThread = 4;

// What the capture and playback devices share: the backend, the device and its format, the
// status codes, the debug level, the open attempts, the close modes and the mixer. Device is
// IWaveInDevice (CWaveIn) or IWaveOutDevice (CWaveOut).
template <class Device>
class CWaveDevice {
  public:
    using Sleep = std::function<void(int ms)>;
    static constexpr bool kCapture = std::is_same_v<Device, IWaveInDevice>;
    using Client = std::conditional_t<kCapture, IWaveInClient, IWaveOutClient>;

    CWaveDevice(const CWaveDevice&) = delete;
    CWaveDevice& operator=(const CWaveDevice&) = delete;

    bool IsOpen() const { return open_; }
    int status() const { return status_; }
    int devicePresent() const { return devicePresent_; }
    const WaveFormat& format() const { return format_; }
    int debugLevel() const { return debug_ ? debug_->level : debugLevel_; }
    // The device underneath (tests).
    Device& device() { return *device_; }
    // A format outside the quality table (the wideband voice path: 16 bits, 16000 or 48000
    // samples/s): stored and tested as SetQuality stores and tests a level's.
    int SetFormat(const WaveFormat& f) {
        format_ = f;
        status_ = MapOpenResult(device_->QueryFormat(format_));
        return status_;
    }
    // Tests a format without storing it.
    int QueryFormat(const WaveFormat& f) { return MapOpenResult(device_->QueryFormat(f)); }

  protected:
    static constexpr int kOpenAttempts = 5;
    static constexpr int kOpenRetrySleepMs = 200;

    CWaveDevice(IAudioBackend& backend, Sleep sleep, const DebugState* debug)
        : backend_(backend), sleep_(std::move(sleep)), debug_(debug) {
        if constexpr (kCapture)
            device_ = backend.CreateWaveIn();
        else
            device_ = backend.CreateWaveOut();
    }
    // Closes the handle; buffers still in flight are dropped with the device.
    ~CWaveDevice() {
        if (open_) {
            device_->Reset();
            device_->Close();
        }
        device_.reset();
    }

    int DeviceCount() const {
        return kCapture ? backend_.WaveInDeviceCount() : backend_.WaveOutDeviceCount();
    }
    // Init's first step: stores the debug level; false (status -2, device present 0) when the
    // machine has no such device, else device present 1.
    bool FindDevice(int debugLevel) {
        debugLevel_ = debugLevel;
        if (DeviceCount() <= 0) {
            status_ = kAudioNoDevice;
            devicePresent_ = 0;
            return false;
        }
        devicePresent_ = 1;
        return true;
    }
    // Stores the level's format and tests it without opening: -3 for a level not in the table
    // (the format keeps its old values), else the mapped result of the device's answer, which
    // `seen` (may be null) gets first.
    int TestQuality(int level, const std::function<void(int r)>& seen = {}) {
        if (!QualityFormat(level, &format_)) {
            status_ = kAudioBadQuality;
            return kAudioBadQuality;
        }
        const int r = device_->QueryFormat(format_);
        if (seen) seen(r);
        status_ = MapOpenResult(r);
        return status_;
    }
    // Up to 5 attempts to open the stored format for `client`, sleeping 200 ms after each failed
    // one (`sleepAfterSuccess`: after the successful one too); one attempt and no sleep when the
    // machine has no such device. The device's last answer.
    int OpenAttempts(Client* client, bool sleepAfterSuccess) {
        int r = kAudioError;
        const bool present = DeviceCount() > 0;
        for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
            r = device_->Open(format_, client);
            if (r == kAudioOk && !sleepAfterSuccess) break;
            if (!present) break;
            if (sleep_) sleep_(kOpenRetrySleepMs);
            if (r == kAudioOk) break;
        }
        return r;
    }
    // The status of an open that answered `r`; the handle is held when it succeeded.
    int Opened(int r) {
        status_ = MapOpenResult(r);
        if (status_ == kAudioOk) open_ = true;
        return status_;
    }
    // Close modes 1, 2 and 3 as CWaveIn::Close tells them (the playback stream pauses before
    // mode 3's reset); other modes: -1.
    int CloseMode(int mode) {
        switch (mode) {
            case 1:
                // A close refused because buffers are queued would be refused for ever on this
                // thread (nothing hands them back meanwhile): hand them back, then close.
                if (device_->Close() == kAudioAllocated) {
                    device_->Reset();
                    device_->Close();
                }
                open_ = false;
                return kAudioOk;
            case 2:
                if (device_->Close() == kAudioAllocated) return kAudioAllocated;
                open_ = false;
                return kAudioOk;
            case 3: {
                if constexpr (!kCapture) device_->Pause();
                device_->Reset();
                const int r = device_->Close();
                open_ = false;
                return r;
            }
            default:
                return kAudioError;
        }
    }
    IMixer& Mixer() {
        if (!mixer_)
            mixer_ = backend_.CreateMixer(
                [](const QString& tag, const QString& text) { DebugLog(tag, text); });
        mixer_->SetDebugLevel(debugLevel());
        return *mixer_;
    }

    IAudioBackend& backend_;
    Sleep sleep_;
    const DebugState* debug_;
    std::unique_ptr<Device> device_;
    std::unique_ptr<IMixer> mixer_;
    WaveFormat format_;
    int status_ = 0;
    int devicePresent_ = 0;
    int debugLevel_ = 0;
    bool open_ = false;
};

class CWaveIn : public CWaveDevice<IWaveInDevice> {
  public:
    // `debug` (may be null) is the window's live debug level; without it the copy given at Init
    // decides the mixer's log lines.
    CWaveIn(IAudioBackend& backend, Sleep sleep, const DebugState* debug = nullptr);

    // Stores the debug level; -2 (device present 0) when the machine has no capture device,
    // else device present 1 and SetQuality(2).
    int Init(int debugLevel);
    // Stores the level's format (even when the test fails) and tests it without opening: 0 or
    // the mapped error; -3 for a level not in the table (the format keeps its old values).
    int SetQuality(int level);
    // Opens the stored format; the buffers come back to `window`. -5 at once when a handle is
    // held. Up to 5 attempts with a 200 ms sleep after each failed one (none when the machine has
    // no capture device: there is nothing to wait for). Only kCallbackWindow is served (else -1).
    int Open(IWaveInClient* window, int callbackKind);
    // 0, or -14 (invalid handle), -7, -8, else -1. UnprepareHeader also -15 (still queued).
    int PrepareHeader(WaveBuffer* buffer);
    int UnprepareHeader(WaveBuffer* buffer);
    int AddBuffer(WaveBuffer* buffer);
    int Start();
    int Stop();
    // 1: closes, resetting the device when it refuses because buffers are queued (so it never
    //    spins), forgets the handle, 0. 2: one close; -5 keeping the handle while buffers are
    //    queued, else forgets it, 0. 3: reset, close, forget; the close result. Other modes: -1.
    int Close(int mode);

    // Recording side of the mixer.
    void SetMicVolume(unsigned value);
    unsigned GetMicVolume();
    // The same, -1 when it cannot be read.
    int ReadMicVolume();
    void CheckMuteIn();
    void CheckSelect();
    void DumpMixerType();

  private:
    static int MapBufferResult(int r, bool unprepare);
};

}  // namespace hvn
