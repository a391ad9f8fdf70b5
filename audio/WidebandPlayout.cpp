#include "audio/WidebandPlayout.h"

#include "audio/VoicePlayback.h"
#include "audio/VoiceTiming.h"
#include "platform/WindowMessages.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdlib>

namespace hvn {

namespace {

int PeakOf(const int16_t* pcm, int n) {
    int peak = 0;
    for (int i = 0; i < n; ++i) peak = std::max(peak, std::abs(static_cast<int>(pcm[i])));
    return peak;
}

}  // namespace

WidebandPlayout::WidebandPlayout(AudioContext& ctx, VoicePlayback& playback, JitterControl& jitter,
                                 IWidebandDecoder& decoder)
    : ctx_(ctx), playback_(playback), jitter_(jitter), decoder_(decoder) {
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    now_ = [timer] { return timer->elapsed(); };
    adaptive_.SetExtraMs(kAdaptiveExtraMs);
}

bool WidebandPlayout::Adapts() const {
    return ctx_.settings().jitterAdaptive;
}

int WidebandPlayout::TargetMs() {
    // In whole frames: the pause and the quiet frames left out move the delay a frame at a time.
    // A line that lost packets lately gets one frame more, so that the packet after a lost one
    // (its FEC) is here before the gap must be filled.
    const int64_t now = now_();
    const int t =
        adaptive_.TargetMs(now) + (lossAt_ >= 0 && now - lossAt_ < kLossMemoryMs ? kFrameMs : 0);
    return (t + kFrameMs - 1) / kFrameMs * kFrameMs;
}

int WidebandPlayout::HoldMs() {
    // The adaptive target is the pause before a spurt (its rounding up to whole frames leaves
    // the low water room); a fixed or automatic pause is what piles up while the stream waits,
    // never below the low water the stream keeps anyway.
    if (Adapts()) return TargetMs();
    return std::max(std::max(0, ctx_.settings().jitterDelay), kLowWaterMs);
}

int WidebandPlayout::PauseMs() {
    // The adaptive target as it is now; an automatic or fixed delay never more than this spurt's
    // own pause (the automatic one raised after underruns is taken at the next spurt).
    return Adapts() ? TargetMs() : std::min(std::max(0, ctx_.settings().jitterDelay), spurtPause_);
}

int WidebandPlayout::Held(int remaining) const {
    // The packets still encoded are a frame each (a GSM leg's are longer; the estimate errs
    // towards keeping).
    return remaining + static_cast<int>(pending_.size()) * Frame();
}

int64_t WidebandPlayout::Extend(uint16_t seq) const {
    return lastExt_ + static_cast<int16_t>(static_cast<uint16_t>(seq - lastWire_));
}

int WidebandPlayout::Remaining() {
    const int pos = ctx_.wavestream->GetPosition();  // bytes: two per sample
    if (pos < 0) return static_cast<int>(written_);
    return static_cast<int>(std::max<int64_t>(0, written_ - pos / 2));
}

void WidebandPlayout::Write(const int16_t* pcm, int n) {
    auto buffer = std::make_unique<WaveBuffer>();
    if (n <= 0 || buffer->Init(static_cast<size_t>(n) * 2) != kAudioOk) return;
    std::copy(pcm, pcm + n, reinterpret_cast<int16_t*>(buffer->data));
    ctx_.diag->SetRemoteLevel(128 + std::min(127, PeakOf(pcm, n) / 256));
    if (playback_.WriteReceived(std::move(buffer))) written_ += n;
}

void WidebandPlayout::WriteAsItComes(int line, const std::vector<uint8_t>& payload) {
    // A conference: both peers' voice in one stream, in the order it comes (the original's way).
    std::vector<int16_t> pcm(static_cast<size_t>(rate_) * 120 / 1000);
    const int n = decoder_.Decode(line, payload, pcm.data(), static_cast<int>(pcm.size()));
    if (n <= 0) {
        ++stats_.dropped;
        return;
    }
    if (ctx_.playQueue <= 0) {
        ctx_.host.SetRxLight(line, true);
        if (ctx_.settings().jitterDelay > 0) {
            jitter_.StartPause();
            pauseUntil_ = now_() + ctx_.settings().jitterDelay;
        }
    }
    Write(pcm.data(), n);
    ++stats_.frames;
}

void WidebandPlayout::StartSpurt(int line, int64_t ext, std::vector<uint8_t> payload, bool pause) {
    active_ = true;
    ending_ = false;
    marker_.clear();
    line_ = line;
    ++spurt_;
    ++stats_.spurts;
    pending_.clear();
    next_ = ext;
    gapRun_ = 0;
    madeUp_ = -1;
    drift_.Clear();
    ctx_.host.SetRxLight(line, true);
    spurtPause_ = std::max(0, ctx_.settings().jitterDelay);
    if (ctx_.playQueue <= 0 || pause) {
        int ms = ctx_.settings().jitterDelay;
        if (Adapts()) {
            ms = TargetMs();
            ctx_.settings().jitterDelay = ms;
            jitter_.ShowJitterBar(ms);
        }
        if (ms > 0) {
            jitter_.StartPause(ms);
            pauseUntil_ = now_() + ms;
        }
    }
    // The moments of a spurt for the debug log: its first packet here, and its pause.
    ctx_.Log("VOICETIME", QStringLiteral("Line %1 spurt received at %2 ms, pause %3 ms")
                              .arg(line)
                              .arg(MonotonicMs())
                              .arg(std::max(0, static_cast<int>(pauseUntil_ - now_()))));
    timePlay_ = true;
    pending_[ext] = std::move(payload);
    ctx_.host.Timers().SetTimer(kTimerPlayout, kPollMs);
    Refill();
}

void WidebandPlayout::Received(int line, uint16_t seq, std::vector<uint8_t> payload) {
    if (payload.empty()) return;
    auto& lines = ctx_.host.Lines();
    if (LineTakesVoice(lines[1]) && LineTakesVoice(lines[2])) {
        if (active_) Reset();
        WriteAsItComes(line, payload);
        return;
    }
    const int64_t now = now_();
    if (active_ && line != line_) Reset();
    if (!active_ || (ending_ && seq != 0 && seq <= kNewSpurtSeq)) {
        lastExt_ = seq;
        lastWire_ = seq;
        adaptive_.Arrived(spurt_ + 1, seq, now, kFrameMs);
        StartSpurt(line, seq, std::move(payload));
        if (seq == 0) ending_ = true;
        return;
    }
    if (seq == 0) {
        // The end of the spurt: its audio plays after the frames still to come.
        if (ending_) {
            ++stats_.dropped;
            return;
        }
        ending_ = true;
        marker_ = std::move(payload);
        Refill();
        return;
    }
    const int64_t ext = Extend(seq);
    const int64_t d = ext - next_;
    if (d < -kBackJump && seq != 0 && seq <= kNewSpurtSeq) {
        // The start of the next spurt, whose predecessor's end (sequence 0) was lost: it starts
        // as any spurt does, with its jitter pause. Running on without one, every frame of it
        // later than the few milliseconds made up ahead was made up too and then dropped.
        ++stats_.restarts;
        lastExt_ = seq;
        lastWire_ = seq;
        adaptive_.Arrived(spurt_ + 1, seq, now, kFrameMs);
        StartSpurt(line, seq, std::move(payload), true);
        return;
    }
    // A packet that skips numbers: the ones between are lost (or come later, out of order).
    if (d >= 0 && d <= kForwardJump && ext > lastExt_ + 1) lossAt_ = now;
    if (d < -kBackJump || d > kForwardJump) {
        // The peer restarted, or the numbers are garbage: the order starts again here.
        ++stats_.restarts;
        ++spurt_;
        pending_.clear();
        next_ = ext;
        gapRun_ = 0;
    } else if (d < 0 && ext == madeUp_ && pending_.empty()) {
        // Just after its slot was made up, and nothing later is here: it plays after the
        // substitute (the spurt is stretched by a frame) rather than leave every next frame late.
        ++stats_.lateAfterMadeUp;
        madeUp_ = -1;
        next_ = ext;
    } else if (d < 0) {
        ++stats_.dropped;  // its slot has passed: late, or a copy
        return;
    }
    lastExt_ = ext;
    lastWire_ = seq;
    if (pending_.count(ext)) {
        ++stats_.dropped;
        return;
    }
    if (static_cast<int>(pending_.size()) >= kMaxPending) {
        if (ext > pending_.rbegin()->first) {
            ++stats_.dropped;
            return;
        }
        pending_.erase(std::prev(pending_.end()));
    }
    adaptive_.Arrived(spurt_, ext, now, kFrameMs);
    pending_[ext] = std::move(payload);
    Refill();
}

void WidebandPlayout::Refill() {
    if (!active_ || !ctx_.speakerOn) return;
    const int frame = Frame();
    const int lowWater = rate_ * kLowWaterMs / 1000;
    std::vector<int16_t> pcm(static_cast<size_t>(rate_) * 120 / 1000);
    const int room = static_cast<int>(pcm.size());
    int remaining = Remaining();
    // A stream that stands still although it should be playing gets one more frame.
    const int64_t now = now_();
    const int pos = ctx_.wavestream->GetPosition();
    if (pos != lastPos_) {
        lastPos_ = pos;
        posMovedAt_ = now;
    }
    if (remaining >= lowWater && now >= pauseUntil_ && now - posMovedAt_ >= kStallMs &&
        now - forcedAt_ >= kFrameMs && remaining < rate_ * kMaxQueuedMs / 1000) {
        forcedAt_ = now;
        remaining = 0;
        ++stats_.stalls;
    }
    if (timePlay_ && now >= pauseUntil_) {
        // The spurt's pause is over (its first frame plays now): what the device holds.
        timePlay_ = false;
        ctx_.Log("VOICETIME",
                 QStringLiteral("Line %1 spurt plays at %2 ms, the device holding %3 ms")
                     .arg(line_)
                     .arg(MonotonicMs())
                     .arg(static_cast<int64_t>(remaining) * 1000 / rate_));
    }
    while (remaining < lowWater) {
        auto it = pending_.find(next_);
        if (it != pending_.end()) {
            const std::vector<uint8_t> payload = std::move(it->second);
            pending_.erase(it);
            ++next_;
            const int n = decoder_.Decode(line_, payload, pcm.data(), room);
            if (n > 0) {
                gapRun_ = 0;
                madeUp_ = -1;
                // A peer sending faster than real time loses the excess.
                if (remaining > rate_ * kMaxQueuedMs / 1000) {
                    ++stats_.dropped;
                    continue;
                }
                // More than the mode's delay is held (in the device and in the packets still
                // waiting): as much of a quiet frame as is too much is left out (a pause
                // shortens, speech does not).
                int keep = n;
                drift_.Note(now, Held(remaining));
                if (!ending_ && PeakOf(pcm.data(), n) < kQuietPeak) {
                    // Packets come a frame at a time: a frame's slack before anything goes.
                    const int excess = Held(remaining) - (HoldMs() + kSlackMs) * rate_ / 1000;
                    // A frame in time finds the pause less itself; even the earliest recent ones
                    // found less (the peer's clock runs slow): lengthened by what they lacked and
                    // a little more, with a second's drift on top (what a word takes before the
                    // next quiet frame), all within the frame's slack above.
                    const double drift = adaptive_.Drift();
                    const int most = drift_.Most(now, drift, rate_ / 1000);
                    const int floor = (PauseMs() - kFrameMs +
                                       static_cast<int>(std::max(0.0, drift) * 1000 + 0.5)) *
                                      rate_ / 1000;
                    const int lack = floor - kLengthenMs * rate_ / 1000 - most;
                    if (excess > 0) {
                        ++stats_.skippedQuiet;
                        drift_.Moved(-std::min(excess, n));
                        if (excess >= n) continue;
                        keep = n - excess;
                    } else if (most >= 0 && lack > 0) {
                        ++stats_.lengthenedQuiet;
                        const int add = std::min(lack + 2 * kLengthenMs * rate_ / 1000, n);
                        drift_.Moved(add);
                        Write(pcm.data(), add);
                        remaining += add;
                    }
                }
                Write(pcm.data(), keep);
                remaining += keep;
                ++stats_.frames;
                continue;
            }
            ++stats_.dropped;  // junk: its slot is made up below
            --next_;
        }
        if (ending_ && pending_.empty()) {
            // Nothing is made up after the end of a spurt; its own audio ends it.
            if (!marker_.empty()) {
                const int n = decoder_.Decode(line_, marker_, pcm.data(), room);
                marker_.clear();
                if (n > 0) {
                    Write(pcm.data(), n);
                    ++stats_.frames;
                }
            }
            return;
        }
        // During the jitter pause nothing plays: only frames that are here are queued.
        if (now < pauseUntil_) return;
        if (gapRun_ >= rate_ * kGiveUpMs / 1000 && pending_.empty()) {
            // A second of nothing: the spurt has ended (its end was lost); the stream drains.
            active_ = false;
            ctx_.host.Timers().KillTimer(kTimerPlayout);
            return;
        }
        jitter_.CountLate();
        auto next = pending_.find(next_ + 1);
        int n = decoder_.Conceal(line_, next != pending_.end() ? &next->second : nullptr,
                                 pcm.data(), frame);
        if (n > 0) {
            ++(next != pending_.end() ? stats_.fec : stats_.concealed);
        } else {
            n = frame;
            std::fill(pcm.begin(), pcm.begin() + n, int16_t{0});
            ++stats_.concealed;
        }
        madeUp_ = next != pending_.end() ? -1 : next_;
        ++next_;
        gapRun_ += n;
        Write(pcm.data(), n);
        remaining += n;
    }
}

void WidebandPlayout::BufferDone() {
    Refill();
    if (ctx_.playQueue <= 0) {
        written_ = 0;
        if (active_ && ending_) active_ = false;
        if (!active_) ctx_.host.Timers().KillTimer(kTimerPlayout);
    }
}

bool WidebandPlayout::OnTimer(int id) {
    if (id != kTimerPlayout) return false;
    if (!active_) {
        ctx_.host.Timers().KillTimer(kTimerPlayout);
        return true;
    }
    Refill();
    return true;
}

void WidebandPlayout::Reset() {
    active_ = false;
    ending_ = false;
    marker_.clear();
    pending_.clear();
    gapRun_ = 0;
    ctx_.host.Timers().KillTimer(kTimerPlayout);
}

}  // namespace hvn
