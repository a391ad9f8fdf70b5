#pragma once
// The far end of echo cancellation, paired with the microphone by time: what the play stream
// was given (Written), and for every recorded buffer the samples the speaker played meanwhile,
// by the stream's position read when the buffer came (Take). Used by the narrowband canceller
// (audio/EchoCanceller.h) and the wideband one (audio/WidebandEcho.h) alike.
//
// The position read with each buffer jitters (under the sound server's plugin a sawtooth some
// 15 ms deep): a reference that followed it would make the echo path itself seem to move, which
// no adaptive filter tracks. So the reference runs on as the microphone does, n samples a
// buffer; it waits while the stream stands still, moves when the position's long average has
// drifted far from it (two devices' clocks), and is set to the position outright when a single
// reading is very far off (a reset, a position that jumped).
//
// What the position cannot tell: a moment when the stream played nothing while its position
// ran on (a sound server's stream that ran dry for a few milliseconds and was started again),
// the few milliseconds a reading is off when the reference starts again after the stream
// drained, or where the echo sits at all (the sound server's and the room's delays). After a
// jump the real echo sits a little later or earlier in the reference than the filter has
// learned, and the filter needs seconds to learn it again. So the echo's lag is measured too:
// the microphone correlated with the reference it was paired with (both brought to about 8000
// samples/s, first differences, over the last 200 ms; over every lag up to 256 ms until it is
// found, then within 40 ms of it, at the full rate around the best). The first time it is found
// the reference is moved so that the echo sits `targetLag` after it, early in a short filter
// (which learns faster than a long one); from then on, when the echo is found elsewhere (one
// clear measurement, or two in a row that agree), the reference is moved by the difference, so
// the echo comes back to where the filter has it. The offset found stays for the call: a new
// stream's reference starts that far behind its position. Until the echo is found, the
// position's long average steers as above.
//
// UI thread only.
#include <cstdint>
#include <deque>
#include <vector>

namespace hvn {

class EchoReference {
  public:
    // rate: samples per second; targetLag: where the echo is to sit in the filter (samples
    // after the reference), -1 for where it is found first.
    EchoReference(int rate, int targetLag);

    // The play stream's samples as written, in order; its reset (the position goes back to 0).
    void Written(const int16_t* pcm, int n);
    void StreamReset();
    // n recorded samples (as recorded, before cleaning) of a buffer that ended when the play
    // stream had played `heard` samples: n far-end samples are appended to `far`.
    void Take(const int16_t* mic, int n, int64_t heard, std::deque<int16_t>& far);
    // A new call: the lag learned is forgotten with the filter.
    void Reset();

    // For tests and the log.
    int shifts() const { return shifts_; }  // times the reference was moved to the echo
    int lag() const { return lockedLag_; }  // samples; -1 while not measured

  private:
    void Measure();
    void ForgetWindow();

    int rate_, tail_;  // the lags looked at
    int target_;
    int step_;                    // samples of the full rate to one of the measuring rate
    std::deque<int16_t> stream_;  // the play stream's samples from stream index streamBase_ on
    int64_t streamBase_ = 0;
    int64_t lastHeard_ = 0;  // the stream's position at the last recorded buffer
    int64_t refEnd_ = 0;     // stream index after the last far-end sample paired
    bool refStarted_ = false;
    int64_t bias_ = 0;     // samples the reference is paired behind the position
    double driftAvg_ = 0;  // long average of the position's distance from the reference
    int64_t settled_ = 0;  // samples paired since the reference started
    bool wide_ = true;     // the lag is looked for over all the lags the filter covers

    // The lag measurement: microphone and reference as paired, sample for sample, at the full
    // rate; the last window and the filter's length of them.
    std::vector<float> mic_, ref_;
    int sinceMeasure_ = 0;  // full-rate samples since the last measurement
    int lockedLag_ = -1;    // the lag the filter has learned (full rate)
    int pendingLag_ = -1;   // a different lag measured once
    int shifts_ = 0;
};

}  // namespace hvn
