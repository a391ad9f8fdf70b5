#pragma once
// The state the parts of the voice engine share: the window they serve (IAudioHost), the two
// devices, the codec, and the switches and counters of capture, playback and set-up. One per
// telephone, owned by the AudioEngine; everything here lives on the UI thread.
#include "audio/AudioDiagnostics.h"
#include "audio/CCompressor.h"
#include "audio/CWaveIn.h"
#include "audio/CWaveOut.h"
#include "audio/IAudioControl.h"
#include "shell/DebugLog.h"
#include "shell/PhoneSettings.h"

#include <functional>
#include <memory>

namespace hvn {

struct AudioContext {
    explicit AudioContext(IAudioHost& h) : host(h) {}

    IAudioHost& host;
    // Blocks the UI thread (device open retries); tests record instead of waiting.
    std::function<void(int ms)> sleep;
    std::unique_ptr<CWaveIn> wavein;
    std::unique_ptr<CWaveOut> wavestream;
    std::unique_ptr<CCompressor> codec;  // created by InitWave, deleted at quit
    IAudioDiagnostics* diag = &noDiag;
    NullAudioDiagnostics noDiag;

    // Capture.
    int bufferSize = 960;  // bytes (= samples) per capture buffer: 320, 640 or 960
    bool micOn = false;
    bool muted = false;
    int hangOver = 0;  // buffers still to send after the input fell below the level (0..5)
    int noiseLevel = 0;
    int tuningMode = 0;  // 0 normal; 1 gain, 4 noise, 5 echo (the tuning wizard)
    // Playback.
    bool speakerOn = false;
    int playQueue = 0;  // buffers written to the play stream and not yet handed back
    // Samples per second of both devices: 8000 is the original's 8-bit voice format; the
    // wideband path of an Opus call runs them at a higher rate, 16 bits (audio/OpusVoice.h).
    int voiceRate = 8000;
    // Set-up.
    bool fullDuplex = false;
    int qualityLevelIn = 0;
    int qualityLevelOut = 0;

    PhoneSettings& settings() { return host.Settings(); }
    // The program works half-duplex: the card is not full duplex, or half duplex is forced.
    bool HalfDuplex() { return !fullDuplex || settings().forceHalfDuplex; }
    bool Debugging() { return host.Debug().on(); }
    bool Detailed() { return host.Debug().detailed(); }
    void Log(const char* tag, const QString& text) {
        if (Debugging()) DebugLog(tag, text);
    }
    void Detail(const char* tag, const QString& text) {
        if (Detailed()) DebugLog(tag, text);
    }
};

// A line takes voice: talking (5) or in conference (7); a held line's state matches neither.
inline bool LineTakesVoice(const LineRecord& l) {
    return l.state == kStateTalking || l.state == kStateConference;
}

}  // namespace hvn
