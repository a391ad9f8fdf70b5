#pragma once
// Jitter compensation: the pause that lets a few datagrams gather before a talk spurt plays
// (timer 5, one-shot, the jitter delay), its menu (automatic, or fixed 100/250/500/1000 ms), the
// halving at call start, the automatic adaptation every call tick from the underruns counted
// since the last one, and the jitter bar (control 1041).
//
// The delay and the automatic flag are the settings `jitterDelay` / `jitterAuto` of the window
// (saved as 1 for automatic, else the delay); the floor and the two counters live here.
#include "audio/AudioContext.h"

namespace hvn {

class JitterControl {
  public:
    static constexpr int kTimerJitter = 5;
    // Menu "&Compensate for Choppy Audio".
    static constexpr int kCmdAuto = 22781;
    static constexpr int kCmd100 = 22774;
    static constexpr int kCmd250 = 22776;
    static constexpr int kCmd500 = 22778;
    static constexpr int kCmd1000 = 22785;
    // "&5. Adaptive (Lowest Delay)": the delay follows the measured jitter (VoicePlayout).
    static constexpr int kCmdAdaptive = 22813;
    static constexpr int kBarMax = 49;

    explicit JitterControl(AudioContext& ctx) : ctx_(ctx) {}

    // One of the five menu commands: sets the mode and the check marks. False for other ids.
    bool OnCommand(int id);
    // A call became connected: the automatic delay is halved (in steps of 100 ms), floor 0.
    void StartCallJitter();
    // The 2 s call tick (automatic only).
    void EvaluateJitter();
    // After a finished buffer lowered the play queue (automatic only): a queue that drains in the
    // middle of a spurt (the last sequence received on line 1 is not 0) is an underrun.
    void CountUnderrun();
    // A datagram was written to the play stream.
    void PacketWritten() { ++packets_; }
    // A frame was not there when its turn came (the timed playout): an underrun for the
    // automatic adaptation.
    void CountLate();
    // First datagram of a spurt: pause the play stream for the delay (timer 5).
    void StartPause();
    void StartPause(int ms);
    // Timer 5: the pause is over. False for other timers.
    bool OnTimer(int id);
    // Control 1041: delay / 40 bars, at most 49, none for 0 or less.
    void ShowJitterBar(int delay);
    static QString JitterBarText(int delay);

    int floor() const { return floor_; }
    int packets() const { return packets_; }
    int underruns() const { return underruns_; }
    // Test set-up.
    void SetCounters(int packets, int underruns, int floor) {
        packets_ = packets;
        underruns_ = underruns;
        floor_ = floor;
    }

  private:
    void ShowFigures();

    AudioContext& ctx_;
    int floor_ = 0;
    int packets_ = 0;
    int underruns_ = 0;
};

}  // namespace hvn
