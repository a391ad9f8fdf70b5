#pragma once
// The timed playout of received voice, used instead of writing every datagram as it comes when
// loss concealment or the adaptive jitter delay is on. Frames are put in order by their sequence
// number and written to the play stream just in time (the stream never holds less than
// kLowWater samples while a talk spurt plays); a frame that is not there when its turn comes is
// replaced, 20 ms at a time, by the concealment's substitute (or by silence with concealment off),
// so the stream never runs dry in the middle of a spurt. A frame that arrives while its slot is
// being filled still plays (the spurt is stretched by what was filled); one that arrives after its
// slot has been filled completely, a duplicate, or one from before the current frame is dropped:
// nothing plays out of order.
//
// What goes on the wire is untouched; the sender's sequence 0 still ends a spurt (no substitute
// follows it). Sequence numbers are taken as 16-bit values that wrap; a jump backwards by more
// than kBackJump frames or forwards by more than kForwardJump frames restarts the order there (a
// peer that restarted, or garbage): no stuck sound, no flood of substitutes. UI thread only.
#include "audio/AdaptiveJitter.h"
#include "audio/AudioContext.h"
#include "audio/JitterControl.h"
#include "audio/LossConcealment.h"
#include "audio/PlayoutDrift.h"

#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace hvn {

class VoicePlayback;

class VoicePlayout {
  public:
    static constexpr int kTimerPlayout = 13;  // polls the play position while a spurt plays
    static constexpr int kPollMs = 5;
    static constexpr int kPiece = 160;     // samples of substitute written at a time (20 ms)
    static constexpr int kLowWater = 120;  // samples the stream keeps queued (15 ms)
    static constexpr int kMaxPending = 64;
    static constexpr int kBackJump = 16;
    static constexpr int kForwardJump = 50;
    static constexpr int kQuietPeak = 8;  // |sample - 128| below this: a quiet frame
    static constexpr int kGiveUpMs = 1000;
    static constexpr int kMaxQueuedMs = 2000;  // more queued than this: frames are dropped
    static constexpr int kNewSpurtSeq = 3;  // after sequence 0, numbers up to this start a spurt //
                                            // a gap this long with nothing waiting ends the spurt

    struct Stats {
        int frames = 0;          // frames written
        int lateSlots = 0;       // slots whose frame was not there in time (lost or late)
        int concealedSlots = 0;  // slots filled completely by substitute or silence
        int droppedLate = 0;     // frames dropped: their slot had passed
        int duplicates = 0;
        int skippedQuiet = 0;     // quiet frames left out to shrink the delay
        int lengthenedQuiet = 0;  // quiet frames lengthened: the peer's clock runs slow
        int restarts = 0;         // jumps backwards or forwards that restarted the order
        int numberingGaps = 0;    // numbers skipped with nothing lost (told by the arrival times)
        int spurts = 0;
    };

    VoicePlayout(AudioContext& ctx, VoicePlayback& playback, JitterControl& jitter);

    // Every sample within kQuietPeak of silence.
    static bool Quiet(const uint8_t* pcm, size_t n);

    // The playout handles this line's voice now (an option is on, one line talks, no tuning).
    bool Takes(int line) const;
    // A received frame (decoded), its wire sequence.
    void Received(int line, uint16_t seq, std::unique_ptr<WaveBuffer> frame);
    // A buffer written here was handed back (the play queue was counted down).
    void BufferDone();
    bool OnTimer(int id);
    // The call ended or the speaker closed: the spurt is forgotten.
    void Reset();

    // Fill missing slots with silence even with both options off (the benchmark's "gaps").
    void SetAlwaysTimed(bool on) { alwaysTimed_ = on; }
    // The millisecond clock arrivals are measured with.
    void SetClock(std::function<int64_t()> now) { now_ = std::move(now); }

    const Stats& stats() const { return stats_; }
    bool Active() const { return active_; }
    AdaptiveJitter& adaptive() { return adaptive_; }
    int TargetMs();
    // The delay the stream is held to: the adaptive target, or the mode's pause (automatic or
    // fixed) with the low water and a little slack. Quiet frames beyond it are left out.
    int HoldMs();
    static constexpr int kSlackMs = 5;
    // The pause before a spurt (the adaptive target, or the automatic or fixed delay): what the
    // stream holds when a frame in time comes. A quiet frame is lengthened while even the
    // earliest recent frames found less (PlayoutDrift): the mode's pause as it is now, never more
    // than this spurt started with (a delay the mode raised meanwhile, the automatic one after
    // underruns or the adaptive target after late frames, is taken at the next spurt, as it always
    // was; only what the drift took is given back), and what a slow peer's clock needs on top.
    int PauseMs();
    int ModePauseMs();
    static constexpr int kLengthenMs = 2;  // lacking more than this, a quiet frame is lengthened
    // Only for a peer whose clock runs slow by at least this (AdaptiveJitter::Drift): on a line in
    // step the stream's readings jitter (most after a sound server's stall), and lengthening on
    // them only fought the leaving out of quiet frames, 10 ms later on the average.
    static constexpr double kMinDrift = 0.002;
    // A peer whose clock runs slow takes this much of speech's worth from the stream before a
    // quiet frame comes to lengthen: the delay held is that much more (10 ms at 1 %).
    static constexpr int kRideMs = 1000;
    int RideMs();
    // Samples written to the play stream and not yet played.
    int Queued() { return Remaining(); }

  private:
    bool Conceals() const;
    bool Adapts() const;
    int64_t Extend(uint16_t seq) const;
    void StartSpurt(int line, int64_t ext, std::unique_ptr<WaveBuffer> frame);
    bool WriteNext(int remaining);
    bool SkipNumberingGap();
    void Refill();
    void Write(const uint8_t* pcm, int n);
    int Remaining();

    AudioContext& ctx_;
    VoicePlayback& playback_;
    JitterControl& jitter_;
    LossConcealment conceal_;
    AdaptiveJitter adaptive_;
    std::function<int64_t()> now_;
    Stats stats_;

    bool alwaysTimed_ = false;
    bool active_ = false;
    bool ending_ = false;          // the end-of-spurt datagram (sequence 0) came
    std::vector<uint8_t> marker_;  // its audio, played after the spurt's last frame
    int line_ = 0;
    int spurt_ = 0;
    int frameLen_ = 960;
    int64_t next_ = 0;    // slot to fill next
    int slotFilled_ = 0;  // samples of substitute already written for slot next_
    int gapRun_ = 0;      // samples filled since the last frame
    int64_t lastExt_ = 0;
    uint16_t lastWire_ = 0;
    int64_t written_ = 0;  // samples written since the stream was last reset
    std::map<int64_t, std::vector<uint8_t>> pending_;
    std::map<int64_t, int64_t> arrivedAt_;  // arrival (ms) of each waiting frame
    int64_t lastSlot_ = 0;                  // the last frame written, and when it arrived
    int64_t lastArrival_ = 0;
    static constexpr size_t kRateWindow = 8;
    std::deque<std::pair<int64_t, int64_t>> recent_;  // (slot, arrival ms) of the last frames
    std::deque<int64_t> played_;
    PlayoutDrift drift_;    // what the stream held as the recent frames were written
    int spurtPause_ = 0;    // the mode's pause as this spurt started
    uint16_t jumpSeq_ = 0;  // a frame far off the order, waiting for a second one to follow it
    std::unique_ptr<WaveBuffer>
        jumpFrame_;  // the last frames played, to tell copies from late frames
};

}  // namespace hvn
