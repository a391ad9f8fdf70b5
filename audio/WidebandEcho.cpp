/*
 * Runs recorded speech through speexdsp one frame at a time, first the echo canceller and then the
 * preprocessor, and writes the result back over the input. The far-end samples reach the canceller
 * through one queue, which is filled either directly by Played or, for each recorded buffer, from
 * the time-based reference in ProcessHeard. Set decides which stages run; with both off, audio
 * passes through untouched.
 */
#include "audio/WidebandEcho.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>

namespace hvn {

WidebandEcho::WidebandEcho(int rate)
    : rate_(rate), frame_(rate / 50), ref_(rate, kEchoAtMs * rate / 1000) {
    // Lengths are in samples: at a rate of 16000 a frame is 320 and the filter tail 1280.
    echo_ = speex_echo_state_init(frame_, kTailMs * rate / 1000);
    speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate_);
    pre_ = speex_preprocess_state_init(frame_, rate);
    int off = 0;
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    int db = kNoiseSuppressDb;
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &db);
    Set(false, false);
}

WidebandEcho::~WidebandEcho() {
    // The preprocessor may still point at the echo state, so it goes first.
    speex_preprocess_state_destroy(pre_);
    speex_echo_state_destroy(echo_);
}

void WidebandEcho::Set(bool echo, bool noise) {
    if (echo != echoOn_ || !pre_) {
        speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo ? echo_ : nullptr);
        // Samples left queued would be paired with the wrong recording when echo cancellation is
        // switched on again.
        if (!echo) far_.clear();
    }
    int v = noise ? 1 : 0;
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_DENOISE, &v);
    echoOn_ = echo;
    noiseOn_ = noise;
}

// The on/off switches and the preprocessor's own state are kept.
void WidebandEcho::Reset() {
    far_.clear();
    ref_.Reset();
    speex_echo_state_reset(echo_);
}

void WidebandEcho::Played(const int16_t* pcm, int n) {
    if (!echoOn_ || n <= 0) return;
    far_.insert(far_.end(), pcm, pcm + n);
    const size_t max = static_cast<size_t>(kMaxLagMs) * rate_ / 1000;
    // The oldest samples go first; at 16000 the newest 3840 stay.
    if (far_.size() > max) far_.erase(far_.begin(), far_.end() - static_cast<std::ptrdiff_t>(max));
}

void WidebandEcho::Written(const int16_t* pcm, int n) {
    if (echoOn_) ref_.Written(pcm, n);
}

void WidebandEcho::StreamReset() {
    ref_.StreamReset();
}

void WidebandEcho::ProcessHeard(int16_t* pcm, int n, int64_t heard) {
    if ((!echoOn_ && !noiseOn_) || n <= 0) return;
    if (echoOn_) {
        // Process cleans whole frames from the front of each buffer: the far end queued is for
        // this buffer only.
        far_.clear();
        ref_.Take(pcm, n, heard, far_);
    }
    Process(pcm, n);
}

void WidebandEcho::Process(int16_t* pcm, int n) {
    if ((!echoOn_ && !noiseOn_) || n <= 0) return;
    std::vector<int16_t> farFrame(static_cast<size_t>(frame_)), out(static_cast<size_t>(frame_));
    for (int at = 0; at + frame_ <= n; at += frame_) {
        int16_t* mic = pcm + at;
        if (echoOn_) {
            for (int i = 0; i < frame_; ++i) {
                if (far_.empty()) {
                    // With too little far end queued, the rest of the frame counts as silence, so
                    // the canceller still gets a full frame.
                    farFrame[static_cast<size_t>(i)] = 0;
                } else {
                    farFrame[static_cast<size_t>(i)] = far_.front();
                    far_.pop_front();
                }
            }
            speex_echo_cancellation(echo_, mic, farFrame.data(), out.data());
        } else {
            // The preprocessor works in place on out, so it needs the recording there even without
            // cancellation.
            std::copy(mic, mic + frame_, out.begin());
        }
        speex_preprocess_run(pre_, out.data());
        std::copy(out.begin(), out.end(), mic);
    }
}

}  // namespace hvn
