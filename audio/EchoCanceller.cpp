/*
 * Converts 8-bit voice to 16-bit, runs it through the speex echo filter and preprocessor in
 * 160-sample frames, and writes the result back over the caller's buffer. Far-end samples reach
 * far_ either from Played, in order, or from ProcessHeard, which draws them from ref_ by play
 * position and then calls Process. Process consumes far_ and the recorded samples in step and
 * carries partial frames between calls. The speex states are built by the first Process with
 * something to do; until then SetEcho and SetNoise only store their flags.
 */
#include "audio/EchoCanceller.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace hvn {

namespace {

// Silence, 128, maps to 0; the ends 0 and 255 map to -32768 and 32512, so the result fits 16 bits.
int16_t ToLinear(uint8_t v) {
    return static_cast<int16_t>((static_cast<int>(v) - 128) * 256);
}

uint8_t ToByte(int16_t v) {
    // Rounded to the nearest 8-bit step, as the codec does.
    const int r = (static_cast<int>(v) + 32768 + 128) >> 8;
    // The clamp matters at the top: 32767 gives 65663 >> 8 = 256, which would wrap to 0 as a byte.
    return static_cast<uint8_t>(std::clamp(r, 0, 255));
}

}  // namespace

EchoCanceller::EchoCanceller() = default;

EchoCanceller::~EchoCanceller() {
    Destroy();
}

void EchoCanceller::Create() {
    if (echo_) return;
    echo_ = speex_echo_state_init(kFrame, kTailMs * kRate / 1000);
    int rate = kRate;
    speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    pre_ = speex_preprocess_state_init(kFrame, kRate);
    int off = 0;
    // No AGC (the mixer's gain is the user's); the VAD is off by default (setting it warns).
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    int db = kNoiseSuppressDb;
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &db);
    // The flags may have been set before the states existed, so they are applied now. With echo
    // on, this leaves far_ alone, which ProcessHeard has already filled for this buffer.
    SetNoise(noiseOn_);
    SetEcho(echoOn_);
}

void EchoCanceller::Destroy() {
    // The preprocessor may hold a pointer to the echo state, so it goes first.
    if (pre_) speex_preprocess_state_destroy(pre_);
    if (echo_) speex_echo_state_destroy(echo_);
    pre_ = nullptr;
    echo_ = nullptr;
}

void EchoCanceller::SetEcho(bool on) {
    echoOn_ = on;
    if (!pre_) return;
    // The preprocessor also suppresses what the filter left of the echo.
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_ECHO_STATE, on ? echo_ : nullptr);
    if (!on) far_.clear();
}

void EchoCanceller::SetNoise(bool on) {
    noiseOn_ = on;
    if (!pre_) return;
    int v = on ? 1 : 0;
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_DENOISE, &v);
}

void EchoCanceller::Reset() {
    far_.clear();
    ref_.Reset();
    inCarry_.clear();
    outCarry_.clear();
    if (echo_) speex_echo_state_reset(echo_);
}

void EchoCanceller::Played(const uint8_t* pcm, int n) {
    if (!echoOn_ || n <= 0) return;
    for (int i = 0; i < n; ++i) far_.push_back(ToLinear(pcm[i]));
    const size_t max = static_cast<size_t>(kMaxLagMs * kRate / 1000);
    if (far_.size() > max) far_.erase(far_.begin(), far_.end() - static_cast<std::ptrdiff_t>(max));
}

void EchoCanceller::Written(const uint8_t* pcm, int n) {
    if (!echoOn_ || n <= 0) return;
    std::vector<int16_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = ToLinear(pcm[i]);
    ref_.Written(v.data(), n);
}

void EchoCanceller::StreamReset() {
    ref_.StreamReset();
}

void EchoCanceller::ProcessHeard(uint8_t* pcm, int n, int64_t heard) {
    if (!Enabled() || n <= 0) return;
    if (echoOn_) {
        // The far end still queued belongs to the recorded samples still waiting for a whole
        // frame, one for one.
        while (far_.size() > inCarry_.size()) far_.pop_front();
        while (far_.size() < inCarry_.size()) far_.push_front(0);
        std::vector<int16_t> mic(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) mic[static_cast<size_t>(i)] = ToLinear(pcm[i]);
        // Take appends exactly n samples, so far_ matches inCarry_ again once Process has added
        // this buffer: with 40 carried over and n = 200, both hold 240.
        ref_.Take(mic.data(), n, heard, far_);
    }
    Process(pcm, n);
}

void EchoCanceller::Process(uint8_t* pcm, int n) {
    if (!Enabled() || n <= 0) return;
    Create();
    for (int i = 0; i < n; ++i) inCarry_.push_back(ToLinear(pcm[i]));
    spx_int16_t farFrame[kFrame];
    spx_int16_t out[kFrame];
    size_t used = 0;
    while (inCarry_.size() - used >= static_cast<size_t>(kFrame)) {
        spx_int16_t* mic = inCarry_.data() + used;
        if (echoOn_) {
            for (int i = 0; i < kFrame; ++i) {
                if (far_.empty()) {
                    farFrame[i] = 0;
                } else {
                    farFrame[i] = far_.front();
                    far_.pop_front();
                }
            }
            speex_echo_cancellation(echo_, mic, farFrame, out);
        } else {
            std::copy(mic, mic + kFrame, out);
        }
        // Has to follow the cancellation of the same frame, since the residual echo is estimated
        // from the filter's latest output.
        speex_preprocess_run(pre_, out);
        for (int i = 0; i < kFrame; ++i) outCarry_.push_back(ToByte(out[i]));
        used += kFrame;
    }
    inCarry_.erase(inCarry_.begin(), inCarry_.begin() + static_cast<std::ptrdiff_t>(used));
    // Hand out n samples; at the very start, silence stands in for the frame still filling.
    const int missing = n - static_cast<int>(outCarry_.size());
    int i = 0;
    // A first buffer of 200 samples completes one frame: 40 bytes of silence go out, then 160
    // cleaned ones, while 40 recorded samples wait in inCarry_.
    for (; i < missing; ++i) pcm[i] = 128;
    for (; i < n; ++i) {
        pcm[i] = outCarry_.front();
        outCarry_.pop_front();
    }
}

}  // namespace hvn
