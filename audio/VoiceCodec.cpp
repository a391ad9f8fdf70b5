/*
 * Puts GSM 06.10 and Opus behind the same encoder and decoder interfaces, so callers can handle a
 * line's voice without knowing which codec it speaks. The Create functions open the library state
 * and return null when that fails or the settings are not supported; the object they return owns
 * the state and releases it. Both directions keep state from one call to the next, so each stream
 * needs its own object. The Opus encoder and decoder share two rules with the rest of the program:
 * a packet is never a whole number of GSM blocks long, and it stays within kOpusMaxPacket.
 */
#include "audio/VoiceCodec.h"

#include "audio/CCompressor.h"

#include <opus/opus.h>

#include <algorithm>

namespace hvn {

const char* VoiceCodecName(VoiceCodecKind kind) {
    return kind == VoiceCodecKind::kOpus ? "Opus" : "GSM 06.10";
}

namespace {

constexpr int kGsmSamples = CCompressor::kPcmBlock;
constexpr int kGsmBytes = CCompressor::kGsmBlock;

class GsmEncoder : public IVoiceEncoder {
  public:
    explicit GsmEncoder(std::unique_ptr<IGsmStream> s) : stream_(std::move(s)) {}
    VoiceCodecKind Kind() const override { return VoiceCodecKind::kGsm; }
    int SampleRate() const override { return 8000; }
    int FrameSamples() const override { return kGsmSamples; }
    // Codes only whole blocks, as many as both the input and the room allow. Samples left over are
    // not kept here, so the caller has to gather them; less than one block returns 0, bad
    // arguments -1.
    int Encode(const int16_t* pcm, int samples, uint8_t* out, int room) override {
        if (!pcm || !out || samples < 0 || room < 0) return -1;
        const int blocks = std::min(samples / kGsmSamples, room / kGsmBytes);
        for (int b = 0; b < blocks; ++b)
            stream_->EncodeBlock(pcm + b * kGsmSamples, out + b * kGsmBytes);
        return blocks * kGsmBytes;
    }

  private:
    std::unique_ptr<IGsmStream> stream_;
};

class GsmDecoder : public IVoiceDecoder {
  public:
    explicit GsmDecoder(std::unique_ptr<IGsmStream> s) : stream_(std::move(s)) {}
    VoiceCodecKind Kind() const override { return VoiceCodecKind::kGsm; }
    int SampleRate() const override { return 8000; }
    int Decode(const uint8_t* in, int length, int16_t* pcm, int room) override {
        if (!in || !pcm || length < 0 || room < 0) return 0;
        // Trailing bytes short of a block are ignored: 200 bytes hold three 65-byte blocks and the
        // last 5 are dropped.
        const int blocks = std::min(length / kGsmBytes, room / kGsmSamples);
        // A block that will not decode becomes silence of the same length, so the voice after it
        // keeps its place in time.
        for (int b = 0; b < blocks; ++b)
            if (!stream_->DecodeBlock(in + b * kGsmBytes, pcm + b * kGsmSamples))
                std::fill(pcm + b * kGsmSamples, pcm + (b + 1) * kGsmSamples, int16_t{0});
        last_ = blocks > 0 ? blocks * kGsmSamples : last_;
        return blocks * kGsmSamples;
    }
    int LastFrameSamples() const override { return last_; }

  private:
    std::unique_ptr<IGsmStream> stream_;
    int last_ = 0;
};

bool OpusRate(int rate) {
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

// A frame length Opus encodes: 10, 20, 40, 60, 80, 100 or 120 ms.
bool OpusFrame(int samples, int rate) {
    // The remainder test comes first because the division below would round: 900 samples at 48000
    // are 18.75 ms and must not pass as 18.
    if (samples <= 0 || (samples * 1000) % rate != 0) return false;
    const int ms = samples * 1000 / rate;
    return ms == 10 || ms == 20 || ms == 40 || ms == 60 || ms == 80 || ms == 100 || ms == 120;
}

// Owns the encoder state. Bitrate depends on both the peer's loss and the quality step, so both
// are remembered and either setter recomputes it through Apply.
class OpusEnc : public IVoiceEncoder {
  public:
    OpusEnc(OpusEncoder* e, const OpusSettings& s) : enc_(e), s_(s) {
        s_.qualityStep = std::clamp(s_.qualityStep, 1, 3);
        // Sets the first bitrate and complexity as well as the expected loss, so it has to follow
        // the clamping of the step.
        SetPeerLoss(0);
    }
    ~OpusEnc() override { opus_encoder_destroy(enc_); }
    VoiceCodecKind Kind() const override { return VoiceCodecKind::kOpus; }
    int SampleRate() const override { return s_.sampleRate; }
    int FrameSamples() const override { return s_.sampleRate * s_.frameMs / 1000; }
    int Encode(const int16_t* pcm, int samples, uint8_t* out, int room) override {
        if (!pcm || !out || room < 2 || !OpusFrame(samples, s_.sampleRate)) return -1;
        // The spare byte lets the padding below grow the packet without passing the room or
        // kOpusMaxPacket, the limit the decoder checks.
        const int cap = std::min(room - 1, kOpusMaxPacket - 1);  // one byte kept for the pad
        int n = opus_encode(enc_, pcm, samples, out, cap);
        if (n < 0) return -1;
        // Never a whole number of GSM blocks: the receiver tells the codecs apart by length.
        if (n % 65 == 0) {
            // Padding changes the length but not the voice: a packet of 130 bytes, which would
            // read as two GSM blocks, becomes 131.
            if (opus_packet_pad(out, n, n + 1) != OPUS_OK) return -1;
            ++n;
        }
        return n;
    }
    void SetPeerLoss(int percent) override {
        loss_ = std::clamp(percent, 0, 100);
        // Some redundancy from the start, so the first loss of a call is already covered.
        const int expect = std::clamp(loss_, 3, 40);
        // The encoder is told at least 3 % and at most 40 %, while the bitrate uses the measured
        // figure: a loss of 0 gives 3 here but no extra bits. With an expected loss of 0 Opus
        // would add no in-band redundancy even with FEC on.
        opus_encoder_ctl(enc_, OPUS_SET_PACKET_LOSS_PERC(expect));
        Apply();
    }
    void SetQualityStep(int step) override {
        s_.qualityStep = std::clamp(step, 1, 3);
        Apply();
    }

  private:
    void Apply() {
        opus_encoder_ctl(enc_,
                         OPUS_SET_BITRATE(OpusBitrateFor(loss_, s_.sampleRate, s_.qualityStep)));
        opus_encoder_ctl(enc_, OPUS_SET_COMPLEXITY(OpusComplexityFor(s_.qualityStep)));
    }
    OpusEncoder* enc_;
    OpusSettings s_;
    int loss_ = 0;
};

// Owns the decoder state, which also feeds concealment, so Decode and Conceal must be called in
// the order the voice is played.
class OpusDec : public IVoiceDecoder {
  public:
    OpusDec(OpusDecoder* d, int rate) : dec_(d), rate_(rate) {}
    ~OpusDec() override { opus_decoder_destroy(dec_); }
    VoiceCodecKind Kind() const override { return VoiceCodecKind::kOpus; }
    int SampleRate() const override { return rate_; }
    int Decode(const uint8_t* in, int length, int16_t* pcm, int room) override {
        const int frames = Samples(in, length);
        // A packet longer than the room is refused whole, before the decoder state is touched.
        if (frames <= 0 || !pcm || frames > room) return 0;
        const int n = opus_decode(dec_, in, length, pcm, frames, 0);
        if (n <= 0) return 0;
        last_ = n;
        return n;
    }
    // Fills a gap of `samples` that comes before `next`. The redundancy in `next` describes the
    // lost voice, so `next` itself still has to go through Decode afterwards. Where it carries
    // none, Opus falls back to its own concealment. LastFrameSamples is left as the last real
    // packet set it.
    int Conceal(const uint8_t* next, int nextLength, int16_t* pcm, int samples) override {
        // Opus conceals in steps of 2.5 ms.
        const int step = rate_ / 400;
        // Rounds down, so less than asked may come back: at 48000 a step is 120 samples and a
        // request for 1000 yields 960. Requests are capped at 120 ms, and anything under one step
        // returns 0.
        samples = std::min(samples, rate_ * 120 / 1000) / step * step;
        if (!pcm || samples <= 0) return 0;
        int n;
        if (Samples(next, nextLength) > 0)
            n = opus_decode(dec_, next, nextLength, pcm, samples, 1);  // the next packet's FEC
        else
            n = opus_decode(dec_, nullptr, 0, pcm, samples, 0);
        return n > 0 ? n : 0;
    }
    int LastFrameSamples() const override { return last_; }

  private:
    // The samples a packet claims, 0 when it is no packet we take.
    // Only the shapes telephones of this version send: mono, frames of 10 ms or more, in all
    // 20 to 120 ms, and a packet that parses whole. Anything else is junk (or a peer we do not
    // know) and is concealed instead of being played.
    int Samples(const uint8_t* in, int length) const {
        if (!in || length < 1 || length > kOpusMaxPacket) return 0;
        if (opus_packet_get_nb_channels(in) != 1) return 0;
        if (opus_packet_get_samples_per_frame(in, rate_) < rate_ / 100) return 0;
        const int n = opus_packet_get_nb_samples(in, length, rate_);
        // At 48000 this admits 960 to 5760 samples. Opus reports a malformed packet as a negative
        // count, which the lower bound also turns away.
        if (n < rate_ / 50 || n > rate_ * 120 / 1000) return 0;
        unsigned char toc = 0;
        // 48 is the most frames one Opus packet can hold, so the parse cannot overrun these
        // arrays.
        const unsigned char* frames[48];
        opus_int16 sizes[48];
        if (opus_packet_parse(in, length, &toc, frames, sizes, nullptr) <= 0) return 0;
        return n;
    }
    OpusDecoder* dec_;
    int rate_;
    int last_ = 0;
};

}  // namespace

std::unique_ptr<IVoiceEncoder> CreateGsmEncoder() {
    auto s = CreateLibGsmOpener()->OpenStream(true);
    return s ? std::make_unique<GsmEncoder>(std::move(s)) : nullptr;
}

std::unique_ptr<IVoiceDecoder> CreateGsmDecoder() {
    auto s = CreateLibGsmOpener()->OpenStream(false);
    return s ? std::make_unique<GsmDecoder>(std::move(s)) : nullptr;
}

// Picks a full rate by sample rate, scales it by the step, then adds for loss. At 48000, step 3
// and 5 % loss: 24000 + 8000 * 5 / 10 = 28000 bit/s; from 10 % on it stays at 32000. At 16000 and
// step 2 the base is 20000 * 2 / 3 = 13333.
int OpusBitrateFor(int lossPercent, int sampleRate, int qualityStep) {
    const int full = sampleRate >= 24000 ? 24000 : sampleRate >= 16000 ? 20000 : 12000;
    const int step = std::clamp(qualityStep, 1, 3);
    const int base = step == 3 ? full : step == 2 ? full * 2 / 3 : full / 2;
    // Up to a third more for the redundancy at 10 % loss and above.
    const int extra = base / 3 * std::clamp(lossPercent, 0, 10) / 10;
    return base + extra;
}

int OpusComplexityFor(int qualityStep) {
    const int step = std::clamp(qualityStep, 1, 3);
    return step == 3 ? 8 : step == 2 ? 6 : 4;
}

std::unique_ptr<IVoiceEncoder> CreateOpusEncoder(const OpusSettings& s) {
    // The rate is checked first because OpusFrame divides by it; a rate of 0 never gets that far.
    if (!OpusRate(s.sampleRate) || !OpusFrame(s.sampleRate * s.frameMs / 1000, s.sampleRate))
        return nullptr;
    int err = 0;
    OpusEncoder* e = opus_encoder_create(s.sampleRate, 1, OPUS_APPLICATION_VOIP, &err);
    if (!e || err != OPUS_OK) return nullptr;
    opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(s.fec ? 1 : 0));
    opus_encoder_ctl(e, OPUS_SET_DTX(s.dtx ? 1 : 0));
    // FEC and DTX are fixed here for the encoder's life; bitrate, complexity and expected loss are
    // set by the constructor and may change during a call.
    return std::make_unique<OpusEnc>(e, s);
}

// The rate is the one the voice comes out at. Opus decodes a packet at any of its supported rates,
// so it need not match the rate the sender encoded from.
std::unique_ptr<IVoiceDecoder> CreateOpusDecoder(int sampleRate) {
    if (!OpusRate(sampleRate)) return nullptr;
    int err = 0;
    OpusDecoder* d = opus_decoder_create(sampleRate, 1, &err);
    if (!d || err != OPUS_OK) return nullptr;
    return std::make_unique<OpusDec>(d, sampleRate);
}

}  // namespace hvn
