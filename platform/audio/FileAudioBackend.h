#pragma once
// The WAV-file backend: the machine's sound card replaced by two files, so that tests and
// end-to-end runs hear and speak without hardware.
//
// Timeline. Output starts when the backend is created: OUT.wav (8-bit unsigned mono 8000 Hz)
// receives one sample per 1/8000 s of clock time, the mix of every open playback stream and the
// sound player, silence (128) where nothing played. Input is a tape: IN.wav (converted to 8000 Hz
// mono 8-bit if it is another PCM format) advances only while a capture stream is started, in
// real time, from its beginning, and gives silence after its end. Streams may use any PCM format
// of 8 or 16 bits, 1 or 2 channels, 4000..48000 samples/s (the quality table); they are converted
// to and from the files' format by nearest sample.
//
// Clock. With no clock given, a device thread paces everything in real time (ticks of 5 ms) and
// the OUT header is kept current. With a ManualAudioClock the backend runs no thread: the test
// moves the clock and calls Pump(), and completion events are posted during Pump(). A
// synchronous sound does not block then; it plays as the clock moves.
//
// One capture stream at a time (a second Open answers kAudioAllocated); any number of playback
// streams. With fullDuplex false the card is half-duplex: a capture Open while a playback stream
// is open (or the other way round) answers kAudioAllocated. The mixer is simulated (it does not
// change the samples).
#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioClock.h"

#include <functional>

namespace hvn {

class FileAudioEngine;

struct FileAudioOptions {
    QString inputPath;   // empty: silence
    QString outputPath;  // empty: the output is discarded
    bool fullDuplex = true;
    std::shared_ptr<IAudioClock> clock;  // null: real time with a device thread
    // Extra refusals, asked at QueryFormat and Open: return kAudioOk to accept the format, or
    // the code to answer (a card that cannot play 5000 samples/s answers kAudioBadFormat).
    std::function<int(const WaveFormat& format, bool capture)> formatCheck;
    std::shared_ptr<IMixerDevice> mixer;  // null: SimulatedMixer::Typical()
};

class FileAudioBackend : public IAudioBackend {
  public:
    explicit FileAudioBackend(FileAudioOptions options);
    // "IN.wav,OUT.wav[,halfduplex]" (the part of HVN_AUDIO after "file:").
    static FileAudioOptions ParseSetting(const QString& setting);
    ~FileAudioBackend() override;

    QString Name() const override { return QStringLiteral("file"); }
    int WaveInDeviceCount() override { return 1; }
    int WaveOutDeviceCount() override { return 1; }
    std::unique_ptr<IWaveInDevice> CreateWaveIn() override;
    std::unique_ptr<IWaveOutDevice> CreateWaveOut() override;
    std::unique_ptr<ISoundPlayer> CreateSoundPlayer(AudioLogger log) override;
    std::unique_ptr<IMixer> CreateMixer(AudioLogger log) override;

    // Manual clock: brings input and output up to the clock's time and posts the completions.
    void Pump();
    // Output samples written to OUT.wav so far (header updated by Pump and at destruction).
    int64_t OutputSamples() const;
    std::shared_ptr<IMixerDevice> MixerDevice() const;

  private:
    std::shared_ptr<FileAudioEngine> engine_;
};

}  // namespace hvn
