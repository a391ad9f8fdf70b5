#pragma once
// Audio for the voice tests and benchmarks: voice-format WAV files (8000 samples/s, mono, 8-bit
// unsigned), speech made by espeak-ng, speech-like synthetic audio, and what libgsm alone makes
// of a capture tape. Qt Core, the WAV helpers and libgsm only: no engine, no test framework.
#include "platform/audio/WavFile.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

extern "C" {
#include <gsm.h>
}

namespace hvn::test {

inline bool WriteVoiceWav(const QString& path, const QByteArray& voice) {
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly)) return false;
    out.write(WavHeader(WaveFormat{}, static_cast<uint32_t>(voice.size())));
    out.write(voice);
    return true;
}

inline QByteArray ReadVoiceWav(const QString& path) {
    WavSound s;
    QString error;
    if (!ReadWavFile(path, &s, &error)) return {};
    return ToVoice(s);
}

// espeak-ng says `text` into the WAV file `path`; false when it is not installed or fails.
inline bool SpeakToWav(const QString& text, const QString& path) {
    const QString espeak = QStandardPaths::findExecutable(QStringLiteral("espeak-ng"));
    if (espeak.isEmpty()) return false;
    QProcess p;
    p.start(espeak, {QStringLiteral("-w"), path, text});
    return p.waitForFinished(20000) && p.exitCode() == 0;
}

// Speech as a voice-format tape: espeak-ng at its own rate into `path`, converted as the backend
// converts. Empty when espeak-ng is not installed or fails.
inline QByteArray Speak(const QString& text, const QString& path) {
    if (!SpeakToWav(text, path)) return {};
    return ReadVoiceWav(path);
}

// Voice-like audio of `n` samples: a few harmonics under a syllable envelope, with a little noise
// from `seed`. Bytes: QByteArray or std::vector<uint8_t>.
template <class Bytes = std::vector<uint8_t>>
Bytes Speechlike(int n, uint32_t seed = 1) {
    Bytes v(n, 0);
    uint32_t r = seed;
    for (int i = 0; i < n; ++i) {
        const double t = i / 8000.0;
        const double env = 0.55 + 0.45 * std::sin(2 * M_PI * 3 * t);
        double s = 0.5 * std::sin(2 * M_PI * 180 * t) + 0.3 * std::sin(2 * M_PI * 360 * t + 1) +
                   0.15 * std::sin(2 * M_PI * 900 * t + 2);
        r = r * 1664525u + 1013904223u;
        s = env * s + ((r >> 24) / 255.0 - 0.5) * 0.04;
        v[i] = static_cast<typename Bytes::value_type>(
            std::clamp(128 + static_cast<int>(std::lround(110 * s)), 0, 255));
    }
    return v;
}

// What libgsm alone makes of the capture buffers: WAV49 blocks of 320 samples, encoded and
// decoded by fresh codec states, 8-bit unsigned in and out; the first `samples` of `tape`
// (silence past its end).
inline QByteArray LibGsmRoundTrip(const QByteArray& tape, int samples) {
    gsm enc = gsm_create();
    gsm dec = gsm_create();
    int one = 1;
    gsm_option(enc, GSM_OPT_WAV49, &one);
    gsm_option(dec, GSM_OPT_WAV49, &one);
    QByteArray out;
    gsm_signal pcm[160];
    gsm_byte block[65];
    for (int at = 0; at + 320 <= samples; at += 320) {
        for (int half = 0; half < 2; ++half) {
            for (int i = 0; i < 160; ++i) {
                const int k = at + half * 160 + i;
                const int u = k < tape.size() ? static_cast<uint8_t>(tape[k]) : 128;
                pcm[i] = static_cast<gsm_signal>((u - 128) * 256);
            }
            gsm_encode(enc, pcm, block + half * 32);
        }
        for (int half = 0; half < 2; ++half) {
            gsm_decode(dec, block + half * 33, pcm);
            for (int i = 0; i < 160; ++i)
                out.append(static_cast<char>(std::clamp((pcm[i] + 128) >> 8, -128, 127) + 128));
        }
    }
    gsm_destroy(enc);
    gsm_destroy(dec);
    return out;
}

}  // namespace hvn::test
