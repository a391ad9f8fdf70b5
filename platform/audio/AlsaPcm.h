#pragma once
// Internal: the few libasound PCM calls the ALSA backend makes, behind an interface, so that a
// test can put a device of its own under the backend (one that plays at its own pace and
// underruns the way hardware does). AlsaPcmSystem() is libasound itself.
//
// Every call is non-blocking except Wait, which waits at most `ms` milliseconds. Results are
// libasound's (frames, 0, or a negative errno).
#include "platform/audio/AudioBackend.h"
#include "platform/audio/WaveDevice.h"

#include <alsa/asoundlib.h>

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <memory>

namespace hvn {

class IAlsaPcm {
  public:
    virtual ~IAlsaPcm() = default;
    virtual snd_pcm_state_t State() = 0;
    // Frames the device's ring holds.
    virtual snd_pcm_uframes_t BufferFrames() = 0;
    virtual snd_pcm_sframes_t AvailUpdate() = 0;
    virtual int Delay(snd_pcm_sframes_t* frames) = 0;
    virtual snd_pcm_sframes_t Writei(const void* data, snd_pcm_uframes_t frames) = 0;
    virtual snd_pcm_sframes_t Readi(void* data, snd_pcm_uframes_t frames) = 0;
    // After an underrun or overrun (-EPIPE) or a suspend: back to PREPARED.
    virtual int Recover(int err) = 0;
    virtual int Start() = 0;
    virtual int Pause(bool on) = 0;
    virtual int Drop() = 0;
    virtual int Prepare() = 0;
    // Waits until the device can take or give frames, at most `ms`.
    virtual int Wait(int ms) = 0;
};

class IAlsaPcmSystem {
  public:
    virtual ~IAlsaPcmSystem() = default;
    // Opens `device` with `format` (interleaved, about 100 ms of ring; playback starts with the
    // first frame written). An AudioResult; the handle in *out on success.
    virtual int Open(const QByteArray& device, snd_pcm_stream_t stream, const WaveFormat& format,
                     std::unique_ptr<IAlsaPcm>* out) = 0;
    // The same for a voice stream (AlsaWaveOut, AlsaWaveIn). Playback at a wideband rate (above
    // 8000 samples/s: Opus) gets a ring of about 40 ms, so that what the sound server holds
    // beyond the playout's own low water stays small; everything else is as Open.
    virtual int OpenVoice(const QByteArray& device, snd_pcm_stream_t stream,
                          const WaveFormat& format, std::unique_ptr<IAlsaPcm>* out) {
        return Open(device, stream, format, out);
    }
    // Tests the format without keeping the device: an AudioResult.
    virtual int Query(const QByteArray& device, snd_pcm_stream_t stream,
                      const WaveFormat& format) = 0;
    // The machine has the device (a busy device is there too).
    virtual bool Present(const QByteArray& device, snd_pcm_stream_t stream) = 0;
};

// libasound.
std::shared_ptr<IAlsaPcmSystem> AlsaPcmSystem();

// The level of the telephone's own output (0..65535, 65535 = as recorded): the wave volume where
// the sound system offers no wave-level element of its own (PulseAudio, PipeWire). Shared by the
// backend's play streams, its sound player and its mixer.
using StreamGain = std::shared_ptr<std::atomic<uint32_t>>;

// The ALSA backend over another PCM system (tests).
std::unique_ptr<IAudioBackend> CreateAlsaAudioBackend(const QString& device,
                                                      std::shared_ptr<IAlsaPcmSystem> system);

// The mixer device on `card`, with `gain` as the wave volume when the card has no PCM element.
std::shared_ptr<IMixerDevice> CreateAlsaMixerDevice(const QString& card, StreamGain gain);

// Scales 8-bit unsigned or 16-bit signed samples by gain / 65535 (in place).
void ApplyStreamGain(uint8_t* data, size_t bytes, int bitsPerSample, uint32_t gain);

}  // namespace hvn
