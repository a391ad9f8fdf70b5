#pragma once
// What the voice engine shows in the sound diagnostics window (dialog 155): gauges, the device
// pictures, the sliders that follow the levels, and the texts of its fields. The window
// implements it; without one the engine shows nothing there (NullAudioDiagnostics).
#include <QString>

namespace hvn {

class IAudioDiagnostics {
  public:
    virtual ~IAudioDiagnostics() = default;
    virtual void SetLocalLevel(int peak) {}      // gauge 1023, 127..255 (0 clears it)
    virtual void SetRemoteLevel(int peak) {}     // gauge 1026
    virtual void ShowMicState(bool on) {}        // pictures 1092 / 1093
    virtual void ShowSpeakerState(bool on) {}    // pictures 1094 / 1095
    virtual void SetMicSlider(unsigned gain) {}  // microphone sensitivity, gain 0..65535
    virtual void ShowPacketCount(const QString& text, int line) {}  // 1107 / 1111
    virtual void ShowPlayQueue(const QString& text) {}              // 1104
    virtual void ShowJitter(const QString& text) {}                 // 1116
    virtual void ShowDuplex(bool full) {}  // 1118: "You have a %s Duplex sound card."
    // The voice codec of a line, 1126 / 1127 ("Opus 48 kHz", "GSM 06.10 8 kHz"; empty: idle).
    virtual void ShowCodec(const QString& text, int line) {}
};

class NullAudioDiagnostics final : public IAudioDiagnostics {};

}  // namespace hvn
