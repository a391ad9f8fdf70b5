#pragma once
// The playout of received voice while the devices run at the wideband rate (a call in Opus):
// packets are kept encoded, put in order by their 16-bit sequence (wrapping) and decoded just in
// time, so that a missing packet is made up by the codec itself, from the redundancy the next
// packet carries (Opus in-band FEC) when that one is already here, else by Opus's own
// concealment. The stream never holds less than kLowWaterMs while a talk spurt plays.
//
// The delay is the jitter pause before each talk spurt: the adaptive target in whole frames
// (20 ms steps) with "&5. Adaptive", else the jitter delay of the menu (fixed or automatic);
// while more than the target is buffered, quiet frames are left out, a frame at a time. The
// wire's rules stay: sequence 0 ends a spurt (nothing is made up after it) and 1 to 3 after it
// starts the next; a jump by more than kBackJump back or kForwardJump forward restarts the order;
// at most kMaxPending packets wait; a second of nothing ends the spurt. A conference of two
// lines is written as it comes, interleaved, as the original does. UI thread only.
#include "audio/AdaptiveJitter.h"
#include "audio/AudioContext.h"
#include "audio/JitterControl.h"
#include "audio/PlayoutDrift.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace hvn {

class VoicePlayback;

// Decodes for the playout: a line's payload (Opus or GSM, told by its length) at the device
// rate, and the codec's own substitute for a lost one.
class IWidebandDecoder {
  public:
    virtual ~IWidebandDecoder() = default;
    virtual int Decode(int line, const std::vector<uint8_t>& payload, int16_t* pcm, int room) = 0;
    // `next`: the payload after the lost one, null when it is not here.
    virtual int Conceal(int line, const std::vector<uint8_t>* next, int16_t* pcm, int samples) = 0;
};

class WidebandPlayout {
  public:
    static constexpr int kTimerPlayout = 15;
    static constexpr int kPollMs = 5;
    static constexpr int kFrameMs = 20;
    // What the device is kept holding while a spurt plays: below it the next frame is decoded,
    // or made up when it is not here. A play stream of the desktop's sound server (PulseAudio's
    // ALSA plugin, the wideband voice ring of 40 ms) plays on with 10 ms queued.
    static constexpr int kLowWaterMs = 10;
    // Added to the adaptive target: none. The target's margin and its rounding up to whole
    // frames leave the device its low water on a calm line, where the pause is one frame.
    static constexpr int kAdaptiveExtraMs = 0;
    // For as long as this after a packet skipped sequence numbers (packets lost on the way), the
    // adaptive target has one frame more: the FEC of a lost frame is in the next packet, which
    // must be here before the gap is filled (with a pause of one frame it comes a frame too
    // late). A stall of the sound server or a late packet loses nothing and adds nothing.
    static constexpr int kLossMemoryMs = AdaptiveJitter::kWindowMs;
    static constexpr int kMaxPending = 64;
    static constexpr int kBackJump = 16;
    static constexpr int kForwardJump = 50;
    static constexpr int kNewSpurtSeq = 3;
    static constexpr int kGiveUpMs = 1000;
    static constexpr int kMaxQueuedMs = 2000;
    static constexpr int kQuietPeak = 8 * 256;  // as the narrowband playout's ±8 of 8-bit silence
    // A position that has not moved for this long outside a pause: one more frame is written
    // (every kFrameMs at most), which is what wakes a stalled device.
    static constexpr int kStallMs = 3 * kFrameMs;
    static constexpr int kSlackMs = kFrameMs;

    struct Stats {
        int frames = 0;     // decoded frames written
        int fec = 0;        // lost frames made up from the next packet's redundancy
        int concealed = 0;  // lost frames made up by the codec's concealment (or silence)
        int dropped = 0;    // late, duplicate, junk or beyond the bounds
        int skippedQuiet = 0;
        int restarts = 0;
        int spurts = 0;
        int stalls = 0;           // frames written to wake a stream that stood still
        int lengthenedQuiet = 0;  // quiet frames lengthened: the peer's clock runs slow
        int lateAfterMadeUp = 0;  // frames that came just after their slot was made up, played
    };

    WidebandPlayout(AudioContext& ctx, VoicePlayback& playback, JitterControl& jitter,
                    IWidebandDecoder& decoder);

    // Samples per second of the stream (the device's rate).
    void SetRate(int rate) { rate_ = rate; }
    void Received(int line, uint16_t seq, std::vector<uint8_t> payload);
    void BufferDone();
    bool OnTimer(int id);
    void Reset();
    void SetClock(std::function<int64_t()> now) { now_ = std::move(now); }

    const Stats& stats() const { return stats_; }
    bool Active() const { return active_; }
    AdaptiveJitter& adaptive() { return adaptive_; }

  private:
    int Frame() const { return rate_ * kFrameMs / 1000; }
    bool Adapts() const;
    int TargetMs();
    // The delay the stream is held to, what the device still holds plus the packets waiting:
    // the adaptive target, or the mode's pause (automatic or fixed), at least the low water.
    // Quiet frames beyond it and a frame's slack are left out, in every mode, so a
    // stream that never drains (an untuned line sends without pause) does not keep what piled up.
    int HoldMs();
    int Held(int remaining) const;
    // The pause before a spurt (what a frame in time finds held, itself included).
    int PauseMs();
    static constexpr int kLengthenMs = 5;  // lacking more than this, a quiet frame is lengthened
    int64_t Extend(uint16_t seq) const;
    // `pause`: take the jitter pause even though the device still holds audio (a spurt whose
    // predecessor's end was lost: what is queued is only made-up sound).
    void StartSpurt(int line, int64_t ext, std::vector<uint8_t> payload, bool pause = false);
    void Refill();
    void Write(const int16_t* pcm, int n);
    int Remaining();
    void WriteAsItComes(int line, const std::vector<uint8_t>& payload);

    AudioContext& ctx_;
    VoicePlayback& playback_;
    JitterControl& jitter_;
    IWidebandDecoder& decoder_;
    AdaptiveJitter adaptive_;
    std::function<int64_t()> now_;
    Stats stats_;
    int rate_ = 48000;

    bool active_ = false;
    bool ending_ = false;
    std::vector<uint8_t> marker_;
    int line_ = 0;
    int spurt_ = 0;
    int64_t next_ = 0;
    int64_t lastExt_ = 0;
    uint16_t lastWire_ = 0;
    int64_t written_ = 0;  // samples written since the stream was last reset
    int gapRun_ = 0;       // samples made up since the last packet
    // The device's position, to tell a stream that stands still although it should play (a
    // sound server's plugin that ran dry without saying so and waits for more to be written).
    int lastPos_ = -1;
    int64_t posMovedAt_ = 0;
    int64_t pauseUntil_ = 0;  // the jitter pause ends (the position stands still until then)
    int64_t forcedAt_ = 0;
    int64_t lossAt_ = -1;    // the last packet that skipped sequence numbers
    bool timePlay_ = false;  // the spurt's first play has yet to be logged
    std::map<int64_t, std::vector<uint8_t>> pending_;
    // The slot last made up by concealment with nothing after it waiting: its frame, coming
    // while nothing else waits, still plays after the substitute (a peer whose clock runs slow
    // is late by a little more every frame; dropped, every frame after it came too late too).
    int64_t madeUp_ = -1;
    PlayoutDrift drift_;  // what was held as the recent frames were written
    int spurtPause_ = 0;  // the automatic or fixed pause as this spurt started
};

}  // namespace hvn
