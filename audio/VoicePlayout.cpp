#include "audio/VoicePlayout.h"

#include "audio/VoicePlayback.h"
#include "platform/WindowMessages.h"

#include <QElapsedTimer>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace hvn {

namespace {

bool QuietFrame(const std::vector<uint8_t>& pcm) {
    return VoicePlayout::Quiet(pcm.data(), pcm.size());
}

}  // namespace

VoicePlayout::VoicePlayout(AudioContext& ctx, VoicePlayback& playback, JitterControl& jitter)
    : ctx_(ctx), playback_(playback), jitter_(jitter) {
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    now_ = [timer] { return timer->elapsed(); };
    adaptive_.SetExtraMs(kLowWater / 8);
}

bool VoicePlayout::Quiet(const uint8_t* pcm, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (std::abs(static_cast<int>(pcm[i]) - 128) >= kQuietPeak) return false;
    return true;
}

bool VoicePlayout::Conceals() const {
    return ctx_.settings().lossConcealment;
}

bool VoicePlayout::Adapts() const {
    return ctx_.settings().jitterAdaptive;
}

bool VoicePlayout::Takes(int line) const {
    if (!Conceals() && !Adapts() && !alwaysTimed_) return false;
    if (ctx_.tuningMode != 0) return false;
    // A conference mixes two peers into one stream: their frames take turns as they come.
    auto& lines = ctx_.host.Lines();
    if (LineTakesVoice(lines[1]) && LineTakesVoice(lines[2])) return false;
    return line == 1 || line == 2;
}

int VoicePlayout::TargetMs() {
    return adaptive_.TargetMs(now_());
}

int VoicePlayout::HoldMs() {
    if (Adapts()) return TargetMs() + RideMs();
    return std::max(0, ctx_.settings().jitterDelay) + kLowWater / 8 + kSlackMs + RideMs();
}

int VoicePlayout::PauseMs() {
    return std::min(ModePauseMs(), spurtPause_) + RideMs();
}

int VoicePlayout::ModePauseMs() {
    return Adapts() ? TargetMs() : std::max(0, ctx_.settings().jitterDelay);
}

int VoicePlayout::RideMs() {
    return static_cast<int>(std::max(0.0, adaptive_.Drift()) * kRideMs + 0.5);
}

int64_t VoicePlayout::Extend(uint16_t seq) const {
    return lastExt_ + static_cast<int16_t>(static_cast<uint16_t>(seq - lastWire_));
}

int VoicePlayout::Remaining() {
    const int pos = ctx_.wavestream->GetPosition();
    if (pos < 0) return static_cast<int>(written_);
    return static_cast<int>(std::max<int64_t>(0, written_ - pos));
}

void VoicePlayout::Write(const uint8_t* pcm, int n) {
    auto buffer = std::make_unique<WaveBuffer>();
    if (n <= 0 || buffer->Init(static_cast<size_t>(n)) != kAudioOk) return;
    std::copy(pcm, pcm + n, buffer->data);
    if (playback_.WriteReceived(std::move(buffer))) written_ += n;
}

void VoicePlayout::StartSpurt(int line, int64_t ext, std::unique_ptr<WaveBuffer> frame) {
    active_ = true;
    ending_ = false;
    marker_.clear();
    line_ = line;
    ++spurt_;
    ++stats_.spurts;
    pending_.clear();
    arrivedAt_.clear();
    recent_.clear();
    drift_.Clear();
    next_ = ext;
    slotFilled_ = 0;
    gapRun_ = 0;
    conceal_.Reset();
    frameLen_ = static_cast<int>(frame->bufferLength);
    ctx_.host.SetRxLight(line, true);
    spurtPause_ = ModePauseMs();
    // A stream still playing (the tail of the last spurt) is appended to, as the original does.
    if (ctx_.playQueue <= 0) {
        int pause = ctx_.settings().jitterDelay;
        if (Adapts()) {
            pause = TargetMs();
            ctx_.settings().jitterDelay = pause;
            jitter_.ShowJitterBar(pause);
        }
        if (pause > 0) jitter_.StartPause(pause);
    }
    pending_[ext] = std::vector<uint8_t>(frame->data, frame->data + frame->bufferLength);
    arrivedAt_[ext] = now_();
    recent_.emplace_back(ext, arrivedAt_[ext]);
    WriteNext(Remaining());
    ctx_.host.Timers().SetTimer(kTimerPlayout, kPollMs);
}

void VoicePlayout::Received(int line, uint16_t seq, std::unique_ptr<WaveBuffer> frame) {
    if (!frame || frame->bufferLength == 0) return;
    const int64_t now = now_();
    if (active_ && line != line_) Reset();
    // After the end marker a new spurt starts at 1; higher numbers are the old spurt's stragglers.
    if (!active_ || (ending_ && seq != 0 && seq <= kNewSpurtSeq)) {
        // A new spurt: its numbering starts afresh.
        lastExt_ = seq;
        lastWire_ = seq;
        adaptive_.Arrived(spurt_ + 1, seq, now, static_cast<int>(frame->bufferLength) / 8);
        StartSpurt(line, seq, std::move(frame));
        if (seq == 0) ending_ = true;
        return;
    }
    if (seq == 0) {
        // The end marker: it plays after every frame of the spurt that is still to come, and
        // nothing is made up after them.
        if (ending_) {
            ++stats_.duplicates;
            return;
        }
        ending_ = true;
        marker_.assign(frame->data, frame->data + frame->bufferLength);
        Refill();
        return;
    }
    int64_t ext;
    {
        ext = Extend(seq);
        const int64_t d = ext - next_;
        if (d < -kBackJump || d > kForwardJump) {
            // The peer restarted, or the numbers are garbage. Two frames in a row on the new
            // numbering make it the order (both play); a stray number alone is dropped.
            const bool follows = jumpFrame_ && static_cast<uint16_t>(seq - jumpSeq_) >= 1 &&
                                 static_cast<uint16_t>(seq - jumpSeq_) <= 3;
            if (!follows) {
                jumpSeq_ = seq;
                jumpFrame_ = std::move(frame);
                ++stats_.droppedLate;
                return;
            }
            ++stats_.restarts;
            ++spurt_;              // the delay figures of the new numbering stand apart
            --stats_.droppedLate;  // the first of the two plays after all
            pending_.clear();
            arrivedAt_.clear();
            next_ = ext - static_cast<uint16_t>(seq - jumpSeq_);
            slotFilled_ = 0;
            pending_[next_] =
                std::vector<uint8_t>(jumpFrame_->data, jumpFrame_->data + jumpFrame_->bufferLength);
            arrivedAt_[next_] = now;
            jumpFrame_.reset();
        } else if (d < 0) {
            // Its slot has passed: a copy of a frame played, or one that came too late.
            if (std::find(played_.begin(), played_.end(), ext) != played_.end())
                ++stats_.duplicates;
            else
                ++stats_.droppedLate;
            return;
        }
        lastExt_ = ext;
        lastWire_ = seq;
        jumpFrame_.reset();
    }
    if (pending_.count(ext)) {
        ++stats_.duplicates;
        return;
    }
    if (static_cast<int>(pending_.size()) >= kMaxPending) {
        // A flood: the frames furthest ahead give way.
        if (ext > pending_.rbegin()->first) return;
        arrivedAt_.erase(pending_.rbegin()->first);
        pending_.erase(std::prev(pending_.end()));
    }
    adaptive_.Arrived(spurt_, ext, now, static_cast<int>(frame->bufferLength) / 8);
    pending_[ext] = std::vector<uint8_t>(frame->data, frame->data + frame->bufferLength);
    arrivedAt_[ext] = now;
    recent_.emplace_back(ext, now);
    if (recent_.size() > kRateWindow) recent_.pop_front();
    int remaining = Remaining();
    while (WriteNext(remaining)) remaining = Remaining();
}

bool VoicePlayout::WriteNext(int remaining) {
    auto it = pending_.find(next_);
    if (it == pending_.end()) return false;
    std::vector<uint8_t> pcm = std::move(it->second);
    pending_.erase(it);
    lastSlot_ = next_;
    if (auto at = arrivedAt_.find(next_); at != arrivedAt_.end()) {
        lastArrival_ = at->second;
        arrivedAt_.erase(at);
    }
    ++next_;
    // A peer sending faster than real time: the stream holds at most kMaxQueuedMs.
    if (remaining > kMaxQueuedMs * 8) {
        ++stats_.droppedLate;
        return true;
    }
    // More than the mode's delay is buffered and this frame is quiet: leave out as much of it
    // as is too much (a pause shortens, speech does not). Less than the delay even as the
    // earliest of the recent frames came (the peer's clock runs slow): lengthen it by what they
    // lack (up to the mode's pause, which is what a frame in time finds), so the stream does not
    // run dry in the middle of the next word.
    const int fullLength = static_cast<int>(pcm.size());
    drift_.Note(now_(), remaining);
    if (!ending_ && QuietFrame(pcm)) {
        const int hold = HoldMs() * 8;
        const int excess = remaining - hold;
        const double drift = adaptive_.Drift();
        const int most = drift >= kMinDrift ? drift_.Most(now_(), drift) : -1;
        if (excess > kSlackMs * 8) {
            ++stats_.skippedQuiet;
            const int cut = std::min(excess, fullLength);
            drift_.Moved(-cut);
            if (cut >= fullLength) {
                slotFilled_ = 0;
                return true;
            }
            pcm.resize(pcm.size() - static_cast<size_t>(cut));
        } else if (const int floor = PauseMs() * 8; most >= 0 && floor - most > kLengthenMs * 8) {
            ++stats_.lengthenedQuiet;
            const int add = std::min(floor - most, fullLength);
            drift_.Moved(add);
            pcm.reserve(pcm.size() + static_cast<size_t>(add));
            for (int i = 0; i < add; ++i) pcm.push_back(pcm[static_cast<size_t>(i)]);
        }
    }
    if (Conceals()) conceal_.Received(pcm.data(), static_cast<int>(pcm.size()));
    frameLen_ = fullLength;
    slotFilled_ = 0;
    gapRun_ = 0;
    Write(pcm.data(), static_cast<int>(pcm.size()));
    ++stats_.frames;
    played_.push_back(next_ - 1);
    if (played_.size() > static_cast<size_t>(kBackJump)) played_.pop_front();
    return true;
}

bool VoicePlayout::SkipNumberingGap() {
    if (pending_.empty()) return false;
    const int64_t first = pending_.begin()->first;
    const auto at = arrivedAt_.find(first);
    if (first <= next_ || at == arrivedAt_.end()) return false;
    // Only a peer whose numbers run ahead of the time (half as fast again) over the last frames:
    // on a line that lost a frame and then brought one early, the gap is a loss.
    if (recent_.size() < kRateWindow / 2) return false;
    const int frameMsAll = std::max(1, frameLen_ / 8);
    const double slotsByTime =
        static_cast<double>(recent_.back().second - recent_.front().second) / frameMsAll;
    const int64_t slotsBySeq = recent_.back().first - recent_.front().first;
    if (slotsByTime < 2 || slotsBySeq < 1.5 * slotsByTime) return false;
    // Slots between the last frame played and the first one waiting, by the numbers and by the
    // time between their arrivals. Fewer by time: the numbering skipped (an older telephone
    // that talks while it listens numbers its datagrams after the ones it receives), nothing
    // was lost, and nothing is made up for it.
    const int64_t bySeq = first - lastSlot_ - 1;
    const int frameMs = std::max(1, frameLen_ / 8);
    const int64_t byTime =
        std::max<int64_t>(0, (at->second - lastArrival_ + frameMs / 2) / frameMs - 1);
    if (byTime >= bySeq) return false;
    const int64_t target = first - byTime;
    if (target <= next_) return false;
    ++stats_.numberingGaps;
    next_ = target;
    slotFilled_ = 0;
    return true;
}

void VoicePlayout::Refill() {
    if (!active_ || !ctx_.speakerOn) return;
    int remaining = Remaining();
    while (remaining < kLowWater) {
        if (WriteNext(remaining)) {
            remaining = Remaining();
            continue;
        }
        // The marker came: nothing is made up after the frames that are here; the marker's own
        // audio ends the spurt.
        if (ending_ && pending_.empty()) {
            if (!marker_.empty()) {
                Write(marker_.data(), static_cast<int>(marker_.size()));
                ++stats_.frames;
                marker_.clear();
            }
            return;
        }
        if (SkipNumberingGap()) continue;
        if (slotFilled_ == 0) {
            ++stats_.lateSlots;
            jitter_.CountLate();
        }
        if (gapRun_ >= kGiveUpMs * 8 && pending_.empty()) {
            // Nothing came for a second and nothing waits: the spurt has ended (its end marker
            // was lost); let the stream drain and wait for the next spurt. Shorter gaps are
            // filled (the substitute fades to silence after 320 ms), so what follows keeps its
            // place.
            active_ = false;
            ctx_.host.Timers().KillTimer(kTimerPlayout);
            return;
        }
        const int n = std::min(kPiece, std::max(1, frameLen_ - slotFilled_));
        if (Conceals()) {
            const std::vector<uint8_t> sub = conceal_.Conceal(n);
            Write(sub.data(), n);
        } else {
            const std::vector<uint8_t> silence(static_cast<size_t>(n), 128);
            Write(silence.data(), n);
        }
        gapRun_ += n;
        remaining += n;
        slotFilled_ += n;
        if (slotFilled_ >= frameLen_) {
            ++stats_.concealedSlots;
            ++next_;
            slotFilled_ = 0;
        }
    }
}

void VoicePlayout::BufferDone() {
    Refill();
    if (ctx_.playQueue <= 0) {
        // The stream drained (it is reset now): the spurt is over.
        written_ = 0;
        if (active_ && ending_) active_ = false;
        if (!active_) ctx_.host.Timers().KillTimer(kTimerPlayout);
    }
}

bool VoicePlayout::OnTimer(int id) {
    if (id != kTimerPlayout) return false;
    if (!active_) {
        ctx_.host.Timers().KillTimer(kTimerPlayout);
        return true;
    }
    Refill();
    return true;
}

void VoicePlayout::Reset() {
    active_ = false;
    ending_ = false;
    marker_.clear();
    pending_.clear();
    arrivedAt_.clear();
    recent_.clear();
    slotFilled_ = 0;
    gapRun_ = 0;
    conceal_.Reset();
    ctx_.host.Timers().KillTimer(kTimerPlayout);
}

}  // namespace hvn
