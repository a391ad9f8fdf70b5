#pragma once
// The voice codecs behind one small interface: GSM 06.10 in the 65-bytes-per-320-samples packing
// (exactly what the original telephones speak) and Opus (20 ms frames, wideband or fullband, with
// in-band forward error correction and discontinuous transmission), for telephones of this
// version that agreed on it at call set-up.
//
// PCM is 16-bit signed mono at the codec's SampleRate(). One encoder and one decoder per line and
// direction keep their own state. Everything that comes from a peer is untrusted: a decoder never
// reads or writes beyond the lengths given, refuses what it cannot decode (0 samples) and never
// produces more than `room` samples. UI thread only.
//
// Telling the codecs apart on the wire. A GSM payload is always a whole number of 65-byte blocks;
// an Opus payload never is (the encoder pads a packet whose length would be a multiple of 65 by
// one byte, which Opus allows), so a receiver can tell every datagram's codec from its length
// alone and a peer that falls back to GSM in the middle of a call is still understood.
#include <cstdint>
#include <memory>

namespace hvn {

enum class VoiceCodecKind { kGsm = 0, kOpus = 1 };

const char* VoiceCodecName(VoiceCodecKind kind);

// A payload's codec, from its length (see above). Empty payloads count as GSM (nothing to decode).
inline VoiceCodecKind PayloadKind(int length) {
    return length % 65 == 0 ? VoiceCodecKind::kGsm : VoiceCodecKind::kOpus;
}

class IVoiceEncoder {
  public:
    virtual ~IVoiceEncoder() = default;
    virtual VoiceCodecKind Kind() const = 0;
    virtual int SampleRate() const = 0;
    // Samples of one frame; Encode takes a whole number of frames (GSM: 320, Opus: 20 ms).
    virtual int FrameSamples() const = 0;
    // Encodes `samples` samples into at most `room` bytes: the bytes written (0: nothing worth
    // sending, e.g. nothing whole), or -1 when the input or the room does not fit.
    virtual int Encode(const int16_t* pcm, int samples, uint8_t* out, int room) = 0;
    // The share of this encoder's packets the far end lost lately (0..100): Opus adds more
    // redundancy and bits as it rises.
    virtual void SetPeerLoss(int percent) { (void)percent; }
    // The user's voice quality step (1 light, 2 medium, 3 full; the Ctrl+1/2/3 keys): Opus
    // scales its bitrate and its effort with it.
    virtual void SetQualityStep(int step) { (void)step; }
};

class IVoiceDecoder {
  public:
    virtual ~IVoiceDecoder() = default;
    virtual VoiceCodecKind Kind() const = 0;
    virtual int SampleRate() const = 0;
    // Decodes one payload into at most `room` samples: the samples written, 0 when the payload
    // is refused (junk, truncated, too long, a frame size out of bounds).
    virtual int Decode(const uint8_t* in, int length, int16_t* pcm, int room) = 0;
    // A lost payload: `samples` samples made up for it, from the redundancy carried by `next`
    // (the payload after the lost one, may be null) where the codec has it, else by the codec's
    // own concealment. 0 when the codec makes up nothing (GSM: the playout's own substitute).
    virtual int Conceal(const uint8_t* next, int nextLength, int16_t* pcm, int samples) {
        (void)next, (void)nextLength, (void)pcm, (void)samples;
        return 0;
    }
    // Samples of the last frame decoded (Opus: the frame size the peer uses), 0 before any.
    virtual int LastFrameSamples() const { return 0; }
};

// GSM 06.10 (libgsm, WAV49 packing) at 8000 samples/s; a trailing part of less than 320 samples
// or 65 bytes is left out, as the original codec does.
std::unique_ptr<IVoiceEncoder> CreateGsmEncoder();
std::unique_ptr<IVoiceDecoder> CreateGsmDecoder();

struct OpusSettings {
    int sampleRate = 48000;  // 8000, 12000, 16000, 24000 or 48000
    int frameMs = 20;        // of the encoder: 10, 20, 40 or 60 (or 120 for a narrowband call)
    bool fec = true;
    bool dtx = true;
    int qualityStep = 3;  // as IVoiceEncoder::SetQualityStep
};

// The bitrate the encoder runs at for a far-end loss (per cent) and sample rate: more bits as the
// loss rises, for the redundancy of the previous frame that every packet then carries. Quality
// step 3 is the full rate (24 kbit/s at 48000 samples/s on a clean line), 2 two thirds of it and
// 1 half of it.
int OpusBitrateFor(int lossPercent, int sampleRate, int qualityStep = 3);
// The encoder's complexity (0..10) at a quality step: less effort, less CPU at the lower steps.
int OpusComplexityFor(int qualityStep);

// Null when libopus refuses the settings: the caller falls back to GSM.
std::unique_ptr<IVoiceEncoder> CreateOpusEncoder(const OpusSettings& s);
std::unique_ptr<IVoiceDecoder> CreateOpusDecoder(int sampleRate);

// Largest Opus payload we send or accept (bytes): fits the receive buffer of a narrowband telephone
// (960 bytes) and far more than 40 kbit/s in 120 ms needs.
inline constexpr int kOpusMaxPacket = 900;

}  // namespace hvn
