#pragma once
// Reading and writing PCM WAV files (the sounds, and the WAV-file backend's input and output).
// Input is untrusted: sizes are bounded and every chunk is checked.
#include "platform/audio/WaveDevice.h"

#include <QByteArray>
#include <QString>

#include <cstdio>

namespace hvn {

struct WavSound {
    WaveFormat format;
    QByteArray data;  // whole frames only
};

inline constexpr qint64 kMaxWavFileBytes = 64 << 20;

// PCM (format tag 1), 8 or 16 bits, 1 or 2 channels, 1000..192000 samples/s. A data chunk
// running past the end of the file is cut at the end (a file whose writer was stopped).
bool ParseWav(const QByteArray& bytes, WavSound* out, QString* error);
bool ReadWavFile(const QString& path, WavSound* out, QString* error);

// The samples as voice: 8-bit unsigned mono 8000 Hz, nearest sample.
QByteArray ToVoice(const WavSound& sound);
// One frame of `format` as a voice sample (channels averaged, 16-bit rounded to 8), and back.
uint8_t FrameToVoice(const uint8_t* frame, const WaveFormat& format);
void VoiceToFrame(uint8_t voice, const WaveFormat& format, uint8_t* frame);

// A 44-byte header for `dataBytes` bytes of `format`.
QByteArray WavHeader(const WaveFormat& format, uint32_t dataBytes);

// Writes a PCM WAV file as it goes; the header's sizes are brought up to date by UpdateHeader
// and Close, so the file is readable while it grows. Not thread-safe.
class WavWriter {
  public:
    WavWriter() = default;
    ~WavWriter() { Close(); }
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool Open(const QString& path, const WaveFormat& format);
    bool IsOpen() const { return file_ != nullptr; }
    void Write(const uint8_t* data, size_t bytes);
    void UpdateHeader();
    void Close();
    uint64_t DataBytes() const { return dataBytes_; }

  private:
    std::FILE* file_ = nullptr;
    WaveFormat format_;
    uint64_t dataBytes_ = 0;
};

}  // namespace hvn
