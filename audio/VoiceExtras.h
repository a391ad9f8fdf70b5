#pragma once
// The voice options beyond the original, as one component of the voice engine: loss
// concealment and the adaptive jitter delay (through VoicePlayout), echo cancellation and noise
// suppression of the microphone (EchoCanceller), and the choice of sound devices with its fall
// back to the default. Each is a check item of the Options menu and a setting
// (docs/voice-extras.md); nothing here changes what goes on the wire.
#include "audio/AudioContext.h"
#include "audio/EchoCanceller.h"
#include "audio/VoicePlayout.h"
#include "platform/audio/AudioDeviceChoice.h"

#include <memory>

namespace hvn {

class VoiceCapture;

class VoiceExtras {
  public:
    // Menu "&Options".
    static constexpr int kCmdConcealment = 22810;
    static constexpr int kCmdEchoCancel = 22811;
    static constexpr int kCmdNoiseSuppress = 22812;
    static constexpr int kCmdSoundDevices = 22814;  // the dialog (a window: audio/ui)

    VoiceExtras(AudioContext& ctx, VoicePlayback& playback, JitterControl& jitter,
                VoiceCapture& capture, std::shared_ptr<AudioDeviceChoice> choice,
                AudioDeviceLister lister);

    bool OnCommand(int id);
    bool OnTimer(int id) { return playout_.OnTimer(id); }
    // The settings were read: check marks and the echo canceller follow them.
    void ApplyOptions();
    // The call tick: a chosen device that went away falls back to the default.
    void OnCallTick();
    // At start-up: the machine has no recording or no play device (told once).
    void NoDevices(bool noCapture, bool noPlayback);
    // While a call is up and the sound went away (the sound server died): tells the user, and
    // opens the streams again once a call tick (2 s) until they open.
    void RecoverSound();
    bool SoundGone() const { return soundGone_; }
    void OnLineIdle();
    // Compares the chosen devices with the devices there are; one that is missing is replaced by
    // the default (notice in the status line, a log line). `reopen`: streams that are open move
    // to the default at once (the call goes on).
    void CheckDevices(bool reopen);
    // The Sound Devices dialog chose (empty: the default).
    void ChooseDevices(const QString& capture, const QString& playback);

    // Hooks of the capture and playback paths.
    void Captured(uint8_t* pcm, int n);
    void Played(const uint8_t* pcm, int n) { echo_.Played(pcm, n); }
    // The play stream's samples as written and its reset: the far end, paired by time.
    void Written(const uint8_t* pcm, int n) { echo_.Written(pcm, n); }
    void StreamReset() { echo_.StreamReset(); }

    VoicePlayout& playout() { return playout_; }
    EchoCanceller& echo() { return echo_; }
    const AudioDeviceLister& lister() const { return lister_; }
    // Where the device lists come from (tests: a machine whose devices come and go).
    void SetLister(AudioDeviceLister lister) { lister_ = std::move(lister); }
    AudioDeviceChoice& choice() { return *choice_; }
    int noticeCount() const { return notices_; }

  private:
    void Notice(const QString& text);

    AudioContext& ctx_;
    VoicePlayback& playback_;
    VoiceCapture& capture_;
    VoicePlayout playout_;
    EchoCanceller echo_;
    std::shared_ptr<AudioDeviceChoice> choice_;
    AudioDeviceLister lister_;
    int notices_ = 0;
    QString startupNotice_;
    bool soundGone_ = false;
    bool wantSpeaker_ = false, wantMic_ = false;  // what the call had on when the sound went
};

}  // namespace hvn
