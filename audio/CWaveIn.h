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

class CWaveIn {
  public:
    using Sleep = std::function<void(int ms)>;

    // `debug` (may be null) is the window's live debug level; without it the copy given at Init
    // decides the mixer's log lines.
    CWaveIn(IAudioBackend& backend, Sleep sleep, const DebugState* debug = nullptr);
    // Closes the handle; buffers still in flight are dropped with the device.
    ~CWaveIn();
    CWaveIn(const CWaveIn&) = delete;
    CWaveIn& operator=(const CWaveIn&) = delete;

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
    bool IsOpen() const { return open_; }
    // 1: closes, resetting the device when it refuses because buffers are queued (so it never
    //    spins), forgets the handle, 0. 2: one close; -5 keeping the handle while buffers are
    //    queued, else forgets it, 0. 3: reset, close, forget; the close result. Other modes: -1.
    int Close(int mode);

    // Recording side of the mixer.
    void SetMicVolume(unsigned value);
    unsigned GetMicVolume();
    void CheckMuteIn();
    void CheckSelect();
    void DumpMixerType();

    int status() const { return status_; }
    int devicePresent() const { return devicePresent_; }
    const WaveFormat& format() const { return format_; }
    int debugLevel() const { return debug_ ? debug_->level : debugLevel_; }
    // The device underneath (tests).
    IWaveInDevice& device() { return *device_; }

  private:
    IMixer& Mixer();
    static int MapBufferResult(int r, bool unprepare);

    IAudioBackend& backend_;
    Sleep sleep_;
    const DebugState* debug_;
    std::unique_ptr<IWaveInDevice> device_;
    std::unique_ptr<IMixer> mixer_;
    WaveFormat format_;
    int status_ = 0;
    int devicePresent_ = 0;
    int debugLevel_ = 0;
    bool open_ = false;
};

}  // namespace hvn
