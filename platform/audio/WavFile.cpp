/*
 * Turns PCM WAV files into samples in memory and writes such files as samples arrive. ReadWavFile
 * bounds the file size and passes the bytes to ParseWav, which walks the RIFF chunks and fills the
 * WavSound only when it succeeds; failures come back as false with a text set through Fail.
 * ToVoice then resamples a sound to voice, one frame at a time, with FrameToVoice. WavWriter puts
 * a WavHeader with zero data size first, appends samples after it and later rewrites the header in
 * place from its byte count.
 */
#include "platform/audio/WavFile.h"

#include <QFile>

#include <algorithm>
#include <cstring>

namespace hvn {

namespace {

uint32_t Le32(const char* p) {
    const auto* u = reinterpret_cast<const uint8_t*>(p);
    // Built byte by byte, so p needs no alignment and the host's byte order does not matter. The
    // top byte is widened to unsigned first, because as an int a value from 128 up would be
    // shifted into the sign bit.
    return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}
uint16_t Le16(const char* p) {
    const auto* u = reinterpret_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(u[0] | (u[1] << 8));
}
void Put32(QByteArray& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.append(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put16(QByteArray& b, uint16_t v) {
    b.append(static_cast<char>(v & 0xff));
    b.append(static_cast<char>(v >> 8));
}

bool Fail(QString* error, const QString& text) {
    if (error) *error = text;
    return false;
}

}  // namespace

bool ParseWav(const QByteArray& bytes, WavSound* out, QString* error) {
    const qint64 size = bytes.size();
    // Repeats ReadWavFile's limit on the bytes really read: a file of exactly the limit that grew
    // after its size was taken arrives one byte over and is refused here.
    if (size > kMaxWavFileBytes) return Fail(error, QStringLiteral("file too large"));
    if (size < 12 || std::memcmp(bytes.constData(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.constData() + 8, "WAVE", 4) != 0)
        return Fail(error, QStringLiteral("not a WAV file"));
    bool haveFormat = false;
    WaveFormat format;
    qint64 pos = 12;
    // A chunk needs its full 8-byte head to be looked at. pos is 64 bits wide, so a chunk length
    // near 4 GB carries it past size and ends the loop instead of wrapping round.
    while (pos + 8 <= size) {
        const char* chunk = bytes.constData() + pos;
        const uint32_t len = Le32(chunk + 4);
        const qint64 body = pos + 8;
        const qint64 avail = size - body;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // The fields read below reach up to byte 15 of the chunk, so both the stated length
            // and the bytes present must cover 16. A longer format chunk is accepted and its extra
            // bytes are skipped.
            if (len < 16 || avail < 16) return Fail(error, QStringLiteral("short format chunk"));
            const char* f = bytes.constData() + body;
            const uint16_t tag = Le16(f);
            if (tag != 1) return Fail(error, QStringLiteral("format %1 is not PCM").arg(tag));
            format.channels = Le16(f + 2);
            const uint32_t rate = Le32(f + 4);
            // The byte rate and block size stored at offsets 8 to 13 are not read; BlockAlign
            // works the frame size out from the checked channels and bits.
            format.bitsPerSample = Le16(f + 14);
            if (format.channels < 1 || format.channels > 2 ||
                (format.bitsPerSample != 8 && format.bitsPerSample != 16) || rate < 1000 ||
                rate > 192000)
                return Fail(error,
                            QStringLiteral("unsupported PCM format (%1 channels, %2 bits, %3 Hz)")
                                .arg(format.channels)
                                .arg(format.bitsPerSample)
                                .arg(rate));
            format.samplesPerSec = static_cast<int>(rate);
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat) return Fail(error, QStringLiteral("data before format"));
            // Cut to what the file holds, then to whole frames: for 16-bit stereo (4 bytes a
            // frame), a length of 1003 with 502 bytes left gives 502, then 500. The format check
            // above keeps BlockAlign at 1 or more, so the remainder never divides by zero.
            qint64 n = std::min<qint64>(len, avail);
            n -= n % format.BlockAlign();
            out->format = format;
            out->data = bytes.mid(body, n);
            return true;
        }
        // Chunks are padded to an even size.
        pos = body + len + (len & 1);
    }
    return Fail(error,
                haveFormat ? QStringLiteral("no data chunk") : QStringLiteral("no format chunk"));
}

bool ReadWavFile(const QString& path, WavSound* out, QString* error) {
    QFile f(path);
    if (!f.exists()) return Fail(error, QStringLiteral("file not found"));
    if (!f.open(QIODevice::ReadOnly)) return Fail(error, f.errorString());
    if (f.size() > kMaxWavFileBytes) return Fail(error, QStringLiteral("file too large"));
    // As much as the file holds (plus one byte, for a file that grew meanwhile): a read of the
    // largest size allowed would set aside 64 MB for every sound played.
    return ParseWav(f.read(std::min<qint64>(f.size(), kMaxWavFileBytes) + 1), out, error);
}

uint8_t FrameToVoice(const uint8_t* frame, const WaveFormat& format) {
    int sum = 0;
    if (format.bitsPerSample == 8) {
        // 8-bit samples swing around 128, so they are centred on 0 before averaging: 100 and 201
        // give -28 + 73 = 45, then 22, stored as 150.
        for (int c = 0; c < format.channels; ++c) sum += frame[c] - 128;
        return static_cast<uint8_t>(sum / format.channels + 128);
    }
    for (int c = 0; c < format.channels; ++c)
        sum += static_cast<int16_t>(frame[2 * c] | (frame[2 * c + 1] << 8));
    const int s = sum / format.channels;
    // Adding 128 rounds to the nearest step of 256. The top needs the limit: 32767 would become
    // 128 and wrap to 0 when stored, whereas 127 gives 255. At the bottom, -32768 gives -128,
    // stored as 0.
    const int v = std::min((s + 128) >> 8, 127);
    return static_cast<uint8_t>(v + 128);
}

void VoiceToFrame(uint8_t voice, const WaveFormat& format, uint8_t* frame) {
    if (format.bitsPerSample == 8) {
        for (int c = 0; c < format.channels; ++c) frame[c] = voice;
        return;
    }
    // Maps 0 to -32768, 128 to 0 and 255 to 32512, values that FrameToVoice turns back into the
    // same voice sample.
    const uint16_t s = static_cast<uint16_t>((voice - 128) * 256);
    for (int c = 0; c < format.channels; ++c) {
        frame[2 * c] = static_cast<uint8_t>(s & 0xff);
        frame[2 * c + 1] = static_cast<uint8_t>(s >> 8);
    }
}

QByteArray ToVoice(const WavSound& sound) {
    const WaveFormat& f = sound.format;
    const int align = f.BlockAlign();
    if (align <= 0 || f.samplesPerSec <= 0) return {};
    const qint64 frames = sound.data.size() / align;
    // Keeps the playing time, rounded down: 1000 frames at 22050 Hz give 362 voice samples.
    const qint64 n = frames * 8000 / f.samplesPerSec;
    QByteArray out(n, char(128));
    const auto* src = reinterpret_cast<const uint8_t*>(sound.data.constData());
    for (qint64 i = 0; i < n; ++i) {
        // Scales the output index back to a source frame, rounding down: at 22050 Hz sample 361
        // takes frame 995, and at 4000 Hz each frame serves two samples.
        const qint64 k = std::min(frames - 1, i * f.samplesPerSec / 8000);
        out[i] = static_cast<char>(FrameToVoice(src + k * align, f));
    }
    return out;
}

QByteArray WavHeader(const WaveFormat& format, uint32_t dataBytes) {
    QByteArray h;
    h.append("RIFF", 4);
    // The RIFF size counts what follows its own field: the 44-byte header less 8, plus the data,
    // so 1000 data bytes give 1036.
    Put32(h, 36 + dataBytes);
    h.append("WAVEfmt ", 8);
    Put32(h, 16);
    Put16(h, 1);
    Put16(h, static_cast<uint16_t>(format.channels));
    Put32(h, static_cast<uint32_t>(format.samplesPerSec));
    Put32(h, static_cast<uint32_t>(format.AvgBytesPerSec()));
    Put16(h, static_cast<uint16_t>(format.BlockAlign()));
    Put16(h, static_cast<uint16_t>(format.bitsPerSample));
    h.append("data", 4);
    Put32(h, dataBytes);
    return h;
}

bool WavWriter::Open(const QString& path, const WaveFormat& format) {
    // Completes the header of a file still open and closes it before file_ is overwritten.
    Close();
    file_ = std::fopen(QFile::encodeName(path).constData(), "wb");
    if (!file_) return false;
    format_ = format;
    dataBytes_ = 0;
    // Reserves the header's 44 bytes; the flush below makes the file a valid, empty WAV at once.
    const QByteArray h = WavHeader(format_, 0);
    std::fwrite(h.constData(), 1, h.size(), file_);
    std::fflush(file_);
    return true;
}

void WavWriter::Write(const uint8_t* data, size_t bytes) {
    if (!file_ || bytes == 0) return;
    std::fwrite(data, 1, bytes, file_);
    dataBytes_ += bytes;
}

void WavWriter::UpdateHeader() {
    if (!file_) return;
    // RIFF sizes are 32 bits; a longer recording keeps the largest size that fits.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(dataBytes_, 0xFFFFFFFFu - 36));
    const QByteArray h = WavHeader(format_, n);
    std::fflush(file_);
    const long end = std::ftell(file_);
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(h.constData(), 1, h.size(), file_);
    // Write appends at the current position, so without going back to the end the next samples
    // would overwrite those just behind the header.
    std::fseek(file_, end, SEEK_SET);
    std::fflush(file_);
}

void WavWriter::Close() {
    if (!file_) return;
    UpdateHeader();
    std::fclose(file_);
    file_ = nullptr;
}

}  // namespace hvn
