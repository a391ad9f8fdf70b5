#pragma once
// Where the wave devices, the sound player and the mixer come from.
//
// HVN_AUDIO picks the backend:
//   alsa[:DEVICE]          libasound on DEVICE ("default": PipeWire and PulseAudio serve it)
//   file:IN.wav,OUT.wav[,halfduplex]
//                          capture read from IN.wav, paced in real time, silence after its end;
//                          playback (and the sound player) mixed into OUT.wav on a real-time
//                          timeline, silence where nothing played; either name may be empty
//   none                   no devices: opening one answers kAudioNoDevice
// Unset or empty means alsa; an unknown value falls back to none with a warning.
#include "platform/audio/Mixer.h"
#include "platform/audio/SoundPlayer.h"
#include "platform/audio/WaveDevice.h"

#include <QString>

#include <memory>

namespace hvn {

class IAudioBackend {
  public:
    virtual ~IAudioBackend() = default;
    // "alsa", "file" or "none".
    virtual QString Name() const = 0;
    // Number of capture / playback devices the machine has (0 or 1 here: the default device).
    virtual int WaveInDeviceCount() = 0;
    virtual int WaveOutDeviceCount() = 0;
    // New device objects (closed). They, the players and the mixers keep what they need of the
    // backend alive, so they may outlive the backend object.
    virtual std::unique_ptr<IWaveInDevice> CreateWaveIn() = 0;
    virtual std::unique_ptr<IWaveOutDevice> CreateWaveOut() = 0;
    virtual std::unique_ptr<ISoundPlayer> CreateSoundPlayer(AudioLogger log) = 0;
    virtual std::unique_ptr<IMixer> CreateMixer(AudioLogger log) = 0;
};

// The backend HVN_AUDIO names.
std::unique_ptr<IAudioBackend> CreateAudioBackend();
// The backend a HVN_AUDIO value names ("alsa", "alsa:null", "file:in.wav,out.wav", "none").
std::unique_ptr<IAudioBackend> CreateAudioBackend(const QString& setting);
std::unique_ptr<IAudioBackend> CreateNoneAudioBackend();
std::unique_ptr<IAudioBackend> CreateAlsaAudioBackend(
    const QString& device = QStringLiteral("default"));

// One backend for the whole process (the WAV-file backend must not be opened twice on the same
// files): created from HVN_AUDIO on first use unless one was set. Main and tests may set it.
std::shared_ptr<IAudioBackend> SharedAudioBackend();
void SetSharedAudioBackend(std::shared_ptr<IAudioBackend> backend);

}  // namespace hvn
