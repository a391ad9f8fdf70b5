/*
 * Runs the audio tuning wizard around a blocking callback: TuneAudio saves the three levels,
 * raises them for measuring and waits for the callback, while OnAudioTune, driven by messages in
 * the meantime, advances the mode and changes the settings. Cancel, or a call arriving through
 * EndForCall, puts the saved levels back; Done keeps what the steps left in the settings and saves
 * them.
 */
#include "audio/AudioTuning.h"

#include "audio/AudioEngine.h"
#include "platform/audio/SoundPlayer.h"

#include <QDir>

#include <algorithm>

namespace hvn {

AudioTuning::AudioTuning(AudioEngine& engine, IAudioHost& host) : engine_(engine), host_(host) {}

// Noise 100 gives 100 + 90 * 0.5 = 145; for 101 the sum is 145.5 and the cast drops the fraction,
// again 145.
int AudioTuning::LevelFromNoise(int noise) {
    return static_cast<int>(noise + (kNoiseCeiling - noise) * 0.5);
}

void AudioTuning::Restore() {
    // Works once per run: after EndForCall has restored, TuneAudio calls this again when the
    // callback returns, and a second pass would switch off the call's microphone.
    if (restored_) return;
    restored_ = true;
    PhoneSettings& s = host_.Settings();
    // 4. The mixer keeps what the wizard last set; the levels return.
    engine_.Sounds().Stop();
    engine_.SetTuningMode(0);
    engine_.MicOff(0);
    engine_.SpeakerOff(0);
    s.speakerVolume = volume_;
    s.micGain = gain_;
    s.handsFreeLevel = level_;
    if (moveSlider) {
        moveSlider(0, level_);
        moveSlider(1, gain_);
        moveSlider(2, volume_);
    }
}

bool AudioTuning::EndForCall(const std::function<void()>& close) {
    if (!running_) return false;
    // Set before the dialog closes, so TuneAudio sees it however the callback then returns.
    interrupted_ = true;
    Restore();
    if (close) close();
    return true;
}

bool AudioTuning::TuneAudio(const std::function<bool()>& run, const std::function<void()>& save) {
    PhoneSettings& s = host_.Settings();
    // 1.
    const int volume = s.speakerVolume;
    const int gain = s.micGain;
    const int level = s.handsFreeLevel;
    volume_ = volume;
    gain_ = gain;
    level_ = level;
    restored_ = false;
    interrupted_ = false;
    s.micGain = kLevelMax;
    s.speakerVolume = kLevelMax;
    s.handsFreeLevel = kTuningThreshold;
    // 2.
    engine_.SpeakerOff(0);
    engine_.MicOff(0);
    engine_.SetMicVolume(kLevelMax);
    engine_.SetVolume(kLevelMax);
    if (moveSlider) {
        moveSlider(2, kLevelMax);
        moveSlider(1, kLevelMax);
    }
    // 3.
    running_ = true;
    // A missing callback counts as Cancel, and so does a true result once a call has interrupted
    // the run.
    const bool done = (run ? run() : false) && !interrupted_;
    running_ = false;
    if (!done) {
        // 4. (Already done when a call ended the wizard: its microphone and speaker stay.)
        Restore();
        return false;
    }
    // 5.
    engine_.SetTuningMode(0);
    engine_.MicOff(0);
    engine_.SpeakerOff(0);
    if (save) save();
    return true;
}

void AudioTuning::PlayRinger() {
    engine_.Sounds().PlaySound(QDir(host_.InstallDir()).filePath(QStringLiteral("ring.wav")),
                               kSndAsync | kSndLoop);
}

void AudioTuning::OnAudioTune(int wparam, long long lparam) {
    PhoneSettings& s = host_.Settings();
    if (wparam == kSetVolume) {
        // The wizard sends 0..65534; anything else is kept within the device's range.
        const int value = static_cast<int>(std::clamp<long long>(lparam, 0, kLevelMax));
        const int result = engine_.wavestream().SetVolume(static_cast<unsigned>(value));
        if (host_.Debug().on()) {
            host_.SetStatus(QString::number(static_cast<unsigned>(value)));
            DebugLog("ONAUDIOTUNE", QStringLiteral("set volume returned %1").arg(result));
        }
        // The setting and the slider take the value whatever the device answered; the result only
        // reaches the debug log.
        s.speakerVolume = value;
        if (moveSlider) moveSlider(2, value);
        return;
    }
    if (wparam != kStepMode) return;
    const int old = engine_.TuningMode();
    // The mode advances before the step's action runs, so the switch goes by the old mode. Past 5
    // it keeps counting without effect until the wizard's end sets it to 0.
    engine_.SetTuningMode(old + 1);
    switch (old) {
        case 0:
            engine_.SpeakerOff(0);
            engine_.MicOn(0);
            break;
        case 1:
            engine_.MicOff(0);
            PlayRinger();
            break;
        case 2:
            engine_.Sounds().Stop();
            break;
        case 3:
            engine_.MicOn(0);
            break;
        case 4:
            s.handsFreeLevel = LevelFromNoise(engine_.NoiseLevel());
            if (moveSlider) moveSlider(0, s.handsFreeLevel);
            // The microphone is still on from the step before, so the ringer plays only where the
            // engine can play and record at once.
            if (engine_.FullDuplex()) PlayRinger();
            break;
        case 5:
            engine_.Sounds().Stop();
            engine_.MicOff(0);
            break;
        default:
            break;
    }
}

}  // namespace hvn
