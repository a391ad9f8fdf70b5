#pragma once
// The main window's side of the audio tuning wizard: TuneAudio keeps the three levels, runs the
// wizard and restores (Cancel) or saves (Done) them; OnAudioTune (message 0x501) steps the
// tuning mode of the capture handler and sets the speaker volume the user chooses.
//
//   mode 0 -> 1  speaker off, microphone on: the gain falls on loud input
//        1 -> 2  microphone off, the ringer plays in a loop (speaker volume step)
//        2 -> 3  the ringer stops
//        3 -> 4  microphone on: noise measurement
//        4 -> 5  hands-free level halfway between the noise and 190; echo test with the ringer
//        5 -> 6  the ringer stops, microphone off
#include <functional>

namespace hvn {

class AudioEngine;
class IAudioHost;

class AudioTuning {
  public:
    static constexpr int kMsgTune = 0x501;
    static constexpr int kStepMode = 0;
    static constexpr int kSetVolume = 1;
    static constexpr int kLevelMax = 65535;
    static constexpr int kTuningThreshold = 127;
    static constexpr int kNoiseCeiling = 190;

    AudioTuning(AudioEngine& engine, IAudioHost& host);

    // Runs the wizard through `run` (true: Done). `save` writes the settings (and the names).
    bool TuneAudio(const std::function<bool()>& run, const std::function<void()>& save);
    // A call's sound starts while the wizard runs: the wizard ends as Cancel ends it (levels
    // restored, tuning mode 0, microphone and speaker off, ringer stopped) now, before the call
    // switches its microphone and speaker on; `close` then closes the dialog. False when no
    // wizard runs.
    bool EndForCall(const std::function<void()>& close);
    bool Running() const { return running_; }
    // The last wizard was ended by a call (cleared when read).
    bool TakeInterrupted() {
        const bool was = interrupted_;
        interrupted_ = false;
        return was;
    }
    void OnAudioTune(int wparam, long long lparam);
    // The hands-free level the noise measurement gives.
    static int LevelFromNoise(int noise);

    // The diagnostics window's sliders: 0 hands-free level, 1 microphone gain, 2 speaker volume.
    std::function<void(int which, int value)> moveSlider;

  private:
    void PlayRinger();
    void Restore();

    bool running_ = false;
    bool interrupted_ = false;
    bool restored_ = false;
    int volume_ = 0, gain_ = 0, level_ = 0;  // the levels before the wizard

    AudioEngine& engine_;
    IAudioHost& host_;
};

}  // namespace hvn
