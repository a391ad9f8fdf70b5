#pragma once
// Opus between telephones of this version: the codec each line speaks, agreed at call set-up in
// a way old telephones never notice, and the wideband voice path it opens.
//
// Agreement. The caller's caller ID carries the feature "codecs=opus" after the fields old
// telephones read (peer/PeerMessage.h); a callee of this version with wideband voice on answers
// with the feature "codec=opus" and both speak Opus from then on. Anything else (an old callee,
// an old caller, either side with wideband voice off, a codec that cannot be opened, an answer
// choosing what was not offered) leaves the line in GSM 06.10 as between the original telephones.
// Every datagram's codec is also told by its length (audio/VoiceCodec.h), so a peer that falls
// back to GSM in the middle of a call is still heard.
//
// The path. While a line that speaks Opus is up, the devices run at 48000 samples/s, 16 bits
// (16000 where 48000 is refused; PipeWire and PulseAudio take 48000; a card of only 44100 runs
// there with Opus at 48000, resampled both ways), in 20 ms buffers: each
// buffer is one Opus frame per Opus line; a GSM line of the same conference gets the buffer
// resampled to 8000 samples/s (speexdsp) and coded in 65-byte blocks, and its voice is resampled
// up before it is played, so legs of mixed codecs meet at the wider rate. The hands-free gate,
// its hang-over (the same 480 ms, counted in 20 ms buffers), the sequence numbers and the
// end-of-spurt marker follow the original's rules. Received Opus goes through WidebandPlayout:
// Opus's own concealment and FEC instead of ours. Without any Opus line the devices go back to
// the original's 8000 samples/s, 8 bits, and nothing of this is in the way.
//
// The loss each line's playout sees sets that line's encoder (more redundancy and bits as it
// rises): the path is taken to lose about as much one way as the other. UI thread only.
#include "audio/AudioContext.h"
#include "audio/VoiceCodec.h"
#include "audio/WidebandEcho.h"
#include "audio/WidebandPlayout.h"

#include <QStringList>

#include <array>
#include <memory>
#include <vector>

struct SpeexResamplerState_;

namespace hvn {

class VoiceCapture;
class VoicePlayback;
class VoicePlayout;

// speexdsp's resampler, one direction, 16-bit mono.
class Resampler {
  public:
    Resampler(int from, int to);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    bool Ok() const { return st_ != nullptr; }
    // All of `in`, converted; appended to `out`.
    void Process(const int16_t* in, int n, std::vector<int16_t>& out);

  private:
    SpeexResamplerState_* st_ = nullptr;
    int from_, to_;
};

class OpusVoice : public IWidebandDecoder {
  public:
    static constexpr char kOfferFeature[] = "codecs=opus";
    static constexpr char kChoiceFeature[] = "codec=opus";
    static constexpr int kFrameMs = 20;
    // The hang-over in 20 ms buffers: the original's 5 buffers of 120 ms send 4 quiet ones, 480 ms.
    static constexpr int kWideHangOver = 480 / kFrameMs + 1;

    OpusVoice(AudioContext& ctx, VoiceCapture& capture, VoicePlayback& playback,
              JitterControl& jitter, VoicePlayout& narrowPlayout);
    ~OpusVoice() override;

    // ---- agreement (call control) ----
    static constexpr int kCmdWideband = 22815;  // Options, "&Wideband Voice (Opus)"
    // The menu item: toggles the setting (from the next call on) and its check mark.
    bool OnCommand(int id);
    // The settings were read: the check mark follows them.
    void ApplyOptions();
    QStringList Offer();
    void Offered(int line, const QStringList& features);
    QStringList Answer(int line);
    void Answered(int line, const QStringList& features);
    void LineIdle(int line);
    VoiceCodecKind Kind(int line) const;
    // "Opus 48 kHz" / "GSM 06.10 8 kHz": the diagnostics window and the log.
    QString Describe(int line) const;

    // ---- the path ----
    // The devices' format for the lines' codecs now (`pending`: a line about to talk).
    void Reconcile(int pending = 0);
    bool Wide() const { return ctx_.voiceRate != 8000; }
    // The capture path: a line's payload for this buffer; 0 nothing to send now, -1 the shared
    // GSM payload (a GSM line on the original's narrowband path).
    int EncodeForLine(int line, const uint8_t* pcm, int length, bool last, uint8_t* out, int room);
    // The receive path at the wideband rate takes every datagram.
    void Received(int line, uint16_t seq, const uint8_t* payload, int n);
    // Narrowband path: an Opus payload decoded to 8-bit voice (`*length`: the room on entry, the
    // bytes on return); false for GSM (the original codec's).
    bool DecodeNarrow(int line, const uint8_t* payload, int n, uint8_t* pcm, int* length);
    void BufferDone() { playout_.BufferDone(); }
    bool OnTimer(int id) { return playout_.OnTimer(id); }
    // Ctrl+1/2/3 (`step` 1 to 3). On the wideband path the capture buffer stays one 20 ms frame
    // and the keys set the Opus lines' quality step instead (bitrate and effort; 3, the full
    // rate, until the user picks another, kept from call to call): true. On the original's path
    // false: the keys change the capture buffer as the original's do, and BufferChanged follows.
    bool QualityKey(int step);
    int qualityStep() const { return qualityStep_; }
    // The capture buffer changed on the original's path: an Opus line there sends one packet per
    // buffer, so its encoder takes the new length.
    void BufferChanged();
    // The 2 s call tick: each Opus encoder learns the loss its line's playout saw.
    void CallTick();
    // The echo canceller's two sides at the wideband rate (echo cancellation and noise
    // suppression as the Options menu has them).
    void Captured(uint8_t* pcm, int n);
    // The play stream's samples as written and its reset: the echo canceller's far end.
    void Written(const uint8_t* pcm, int n);
    void StreamReset();
    WidebandEcho* echo() { return echo_.get(); }
    // The call-waiting beep (8-bit, 8000 samples/s) in the devices' format.
    std::vector<uint8_t> ForDevice(const std::vector<uint8_t>& voice8k);

    // IWidebandDecoder.
    int Decode(int line, const std::vector<uint8_t>& payload, int16_t* pcm, int room) override;
    int Conceal(int line, const std::vector<uint8_t>* next, int16_t* pcm, int samples) override;

    WidebandPlayout& playout() { return playout_; }
    // Tests: what the device formats may be (first taken); default 48000, 16000, then 44100 (a
    // card that gives only that: Opus runs at 48000 and is resampled to and from the device).
    std::vector<int> wideRates{48000, 16000, 44100};
    // The rate Opus runs at on devices of `deviceRate`.
    static int CodecRateFor(int deviceRate) { return deviceRate == 44100 ? 48000 : deviceRate; }

  private:
    struct Line {
        VoiceCodecKind kind = VoiceCodecKind::kGsm;
        bool offered = false;  // the peer's caller ID offered Opus
        bool weOffered = false;
        int rate = 0;       // the devices' rate the codecs were opened for
        int codecRate = 0;  // Opus's own (48000 on 44100 devices, else the devices')
        // Between the devices' rate and Opus's where they differ (speexdsp): the captured voice
        // up to Opus's rate, gathered into whole frames, and the decoded voice down again.
        std::unique_ptr<Resampler> toCodec, fromCodec;
        std::vector<int16_t> frameGather;
        std::unique_ptr<IVoiceEncoder> opusEnc;
        std::unique_ptr<IVoiceDecoder> opusDec;
        std::unique_ptr<IVoiceEncoder> gsmEnc;  // a GSM leg at the wideband rate
        std::unique_ptr<IVoiceDecoder> gsmDec;
        std::unique_ptr<Resampler> down, up;
        std::vector<int16_t> gather;       // 8000 samples/s waiting for a whole GSM block
        int lastFrames = 0, lastLost = 0;  // the playout's figures at the last tick
        double level = 0;  // running RMS of the line's decoded voice (the burst limit)
    };
    // A decoded frame far louder than the line's voice so far (junk that happened to decode, a
    // peer gone wrong) is brought down to kBurstRatio times that level.
    static constexpr double kBurstRatio = 4.0;
    static constexpr double kBurstFloor = 1500.0;
    void LimitBurst(Line& l, int16_t* pcm, int n);
    // Decoded voice at Opus's rate into at most `room` samples at the devices' rate.
    static int ToDevice(Line& l, const int16_t* in, int n, int16_t* pcm, int room);
    bool CanOpus() const;
    void Settle(int line, VoiceCodecKind kind);
    void OpenCodecs(Line& l, int rate);
    void SwitchDevices(int rate);
    Line& L(int line) { return lines_[static_cast<size_t>(line == 2 ? 2 : 1)]; }
    const Line& L(int line) const { return lines_[static_cast<size_t>(line == 2 ? 2 : 1)]; }

    AudioContext& ctx_;
    VoiceCapture& capture_;
    VoicePlayback& playback_;
    VoicePlayout& narrowPlayout_;
    WidebandPlayout playout_;
    std::array<Line, 3> lines_;
    int narrowBufferSize_ = 960;
    int qualityStep_ = 3;                 // Ctrl+1/2/3 on the wideband path, kept from call to call
    std::unique_ptr<WidebandEcho> echo_;  // while the devices run at the wideband rate
};

}  // namespace hvn
