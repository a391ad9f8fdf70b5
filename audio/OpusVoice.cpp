/*
 * Agrees on GSM or Opus for each of two lines, picks a device rate that suits the result, and
 * converts voice between the devices and the packets. The feature strings exchanged at call set-up
 * end in Settle, which has Reconcile choose the rate, restart the devices if it changed, and then
 * open the line's codecs at that rate. Captured buffers go out through EncodeForLine; received
 * packets queue in the playout, and Decode and Conceal turn them into samples. Both directions
 * share the per-line record and ctx_.voiceRate, so codecs must be reopened after a rate change. At
 * 8000 samples/s GSM is left to the caller.
 */
#include "audio/OpusVoice.h"

#include "audio/VoiceCapture.h"
#include "audio/VoicePlayback.h"
#include "audio/VoicePlayout.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hvn {

// ---- Resampler ------------------------------------------------------------------------------

Resampler::Resampler(int from, int to) : from_(from), to_(to) {
    int err = 0;
    st_ = speex_resampler_init(1, static_cast<spx_uint32_t>(from), static_cast<spx_uint32_t>(to),
                               SPEEX_RESAMPLER_QUALITY_VOIP, &err);
    // A failed resampler is kept as a null st_, which makes Process append nothing instead of
    // stopping the call.
    if (err != RESAMPLER_ERR_SUCCESS && st_) {
        speex_resampler_destroy(st_);
        st_ = nullptr;
    }
    // The filter would otherwise begin with zeros from its own delay, and the first output would
    // lag the input.
    if (st_) speex_resampler_skip_zeros(st_);
}

Resampler::~Resampler() {
    if (st_) speex_resampler_destroy(st_);
}

// Appends to `out` and keeps what is already there, so callers can gather samples over several
// buffers. The filter state carries on between calls, so one stream needs one instance throughout.
void Resampler::Process(const int16_t* in, int n, std::vector<int16_t>& out) {
    if (!st_ || n <= 0) return;
    const size_t at = out.size();
    // An upper bound with slack for rounding and filter state: 160 samples from 8000 to 48000 give
    // 960 + 64 = 1024. The 64-bit product keeps n * to_ from overflowing.
    const int room = static_cast<int>(static_cast<int64_t>(n) * to_ / from_) + 64;
    out.resize(at + static_cast<size_t>(room));
    spx_uint32_t inLen = static_cast<spx_uint32_t>(n);
    spx_uint32_t outLen = static_cast<spx_uint32_t>(room);
    speex_resampler_process_int(st_, 0, in, &inLen, out.data() + at, &outLen);
    // The resampler has replaced outLen with the count it really produced; the unused room is cut
    // off again.
    out.resize(at + outLen);
}

// ---- agreement ------------------------------------------------------------------------------

OpusVoice::OpusVoice(AudioContext& ctx, VoiceCapture& capture, VoicePlayback& playback,
                     JitterControl& jitter, VoicePlayout& narrowPlayout)
    : ctx_(ctx),
      capture_(capture),
      playback_(playback),
      narrowPlayout_(narrowPlayout),
      playout_(ctx, playback, jitter, *this) {}

OpusVoice::~OpusVoice() = default;

// Flips the setting and its check mark only. A call in progress keeps its codec, because the
// setting is read when a codec is offered or agreed.
bool OpusVoice::OnCommand(int id) {
    if (id != kCmdWideband) return false;
    ctx_.settings().wideband = !ctx_.settings().wideband;
    ApplyOptions();
    return true;
}

void OpusVoice::ApplyOptions() {
    ctx_.host.SetMenuCheck(kCmdWideband, ctx_.settings().wideband);
}

// Opens a trial encoder and decoder that are destroyed at once. This shows the codec works, not
// that it opens at the devices' rate; Settle deals with that later.
bool OpusVoice::CanOpus() const {
    if (!ctx_.settings().wideband) return false;
    // The codec must open here, or nothing is offered or accepted.
    return CreateOpusEncoder(OpusSettings{}) && CreateOpusDecoder(48000);
}

QStringList OpusVoice::Offer() {
    if (!CanOpus()) return {};
    return {QString::fromLatin1(kOfferFeature)};
}

namespace {

// Looks for `value` in a comma-separated feature such as "codecs=gsm, OPUS", which matches opus:
// values are trimmed and compared without case, the name with case. The '=' belongs to the key, so
// a search for "codec" does not hit "codecs=opus".
bool HasFeature(const QStringList& features, const char* name, const char* value) {
    const QString key = QString::fromLatin1(name) + '=';
    for (const QString& f : features) {
        if (!f.startsWith(key)) continue;
        for (const QString& v : f.mid(key.size()).split(QLatin1Char(',')))
            if (v.trimmed().compare(QLatin1String(value), Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

}  // namespace

// Only remembers the caller's offer; nothing is opened until Answer. A later list without Opus
// clears the flag again.
void OpusVoice::Offered(int line, const QStringList& features) {
    if (line != 1 && line != 2) return;
    L(line).offered = HasFeature(features, "codecs", "opus");
    if (L(line).offered)
        ctx_.Log("CODEC", QStringLiteral("Line %1: the caller offers Opus").arg(line));
}

QStringList OpusVoice::Answer(int line) {
    if (line != 1 && line != 2) return {};
    const bool opus = L(line).offered && CanOpus();
    // Settled here also when the result is GSM, so that whatever the line had open before is
    // replaced.
    Settle(line, opus ? VoiceCodecKind::kOpus : VoiceCodecKind::kGsm);
    if (!opus) return {};
    return {QString::fromLatin1(kChoiceFeature)};
}

// The caller's side of the agreement. A peer that knows nothing of the feature sends no
// "codec=opus", and the line settles on GSM.
void OpusVoice::Answered(int line, const QStringList& features) {
    if (line != 1 && line != 2) return;
    // Only what this side offered (wideband on and the codec there) can be chosen.
    const bool opus = HasFeature(features, "codec", "opus") && CanOpus();
    Settle(line, opus ? VoiceCodecKind::kOpus : VoiceCodecKind::kGsm);
}

void OpusVoice::Settle(int line, VoiceCodecKind kind) {
    Line& l = L(line);
    l.kind = kind;
    // No device rate is 0, so Reconcile sees a mismatch and reopens the codecs even if the devices
    // keep their rate.
    l.rate = 0;
    l.opusEnc.reset();
    l.opusDec.reset();
    l.lastFrames = l.lastLost = 0;
    // The line is passed as pending because its state may not say talking yet, and its codec must
    // count in the choice of rate all the same.
    Reconcile(line);
    if (l.kind == VoiceCodecKind::kOpus && !l.opusEnc) {
        // The codec would not open at the devices' rate: GSM, as with an old telephone.
        l.kind = VoiceCodecKind::kGsm;
        // Run again because the devices may have gone wide for this line alone; with its kind now
        // GSM they return to 8000 unless the other line still needs Opus.
        Reconcile(line);
    }
    const QString text = QStringLiteral("Line %1 voice codec: %2").arg(line).arg(Describe(line));
    if (ctx_.Debugging()) DebugLog("CODEC", text);
    ctx_.diag->ShowCodec(Describe(line), line);
}

void OpusVoice::LineIdle(int line) {
    if (line != 1 && line != 2) return;
    Line& l = L(line);
    // Logged before the kind is reset below, since the report is made for Opus lines only.
    const WidebandPlayout::Stats& st = playout_.stats();
    if (l.kind == VoiceCodecKind::kOpus && st.frames > 0)
        ctx_.Log("PLAYOUT", QStringLiteral("Opus frames %1, made up from the next packet %2, "
                                           "concealed %3, dropped %4, quiet left out %5, "
                                           "restarts %6, stalls %7")
                                .arg(st.frames)
                                .arg(st.fec)
                                .arg(st.concealed)
                                .arg(st.dropped)
                                .arg(st.skippedQuiet)
                                .arg(st.restarts)
                                .arg(st.stalls));
    // Must come before Reconcile: a line marked GSM no longer holds the devices at the wide rate,
    // whatever its state still says.
    l.kind = VoiceCodecKind::kGsm;
    l.offered = false;
    l.opusEnc.reset();
    l.opusDec.reset();
    l.gather.clear();
    ctx_.diag->ShowCodec(QString(), line);
    Reconcile();
}

VoiceCodecKind OpusVoice::Kind(int line) const {
    return L(line).kind;
}

// Before the codecs have been opened codecRate is 0, and the rate they would get at the present
// device rate is shown instead.
QString OpusVoice::Describe(int line) const {
    const Line& l = L(line);
    if (l.kind == VoiceCodecKind::kOpus)
        return QStringLiteral("Opus %1 kHz")
            .arg((l.codecRate ? l.codecRate : CodecRateFor(ctx_.voiceRate)) / 1000);
    return QStringLiteral("GSM 06.10 8 kHz");
}

// ---- the devices --------------------------------------------------------------------------

void OpusVoice::Reconcile(int pending) {
    // Brings devices and codecs in line with what the lines need now. Calling it again with
    // nothing changed does nothing, so audio is not interrupted.
    bool opus = false;
    auto& lines = ctx_.host.Lines();
    for (int n = 1; n <= 2; ++n) {
        const LineRecord& r = lines[static_cast<size_t>(n)];
        // The low four bits carry the base state; the higher bits are masked off so that they
        // cannot spoil the comparison.
        const int base = r.state & 0x0F;
        const bool up = n == pending || base == kStateTalking || base == kStateConference;
        if (up && L(n).kind == VoiceCodecKind::kOpus) opus = true;
    }
    // Stays 8000 when no line in use speaks Opus, while tuning, or when no wide format suits both
    // devices. Opus then runs on the 8-bit buffers.
    int rate = 8000;
    if (opus && ctx_.tuningMode == 0) {
        for (int r : wideRates) {
            const WaveFormat f{r, 16, 1};
            if (ctx_.wavein->QueryFormat(f) == kAudioOk &&
                ctx_.wavestream->QueryFormat(f) == kAudioOk) {
                // Recording and playing share one rate, so the first in the list that both accept
                // wins.
                rate = r;
                break;
            }
        }
    }
    // Before the codecs are opened, because they are built for ctx_.voiceRate, which this call
    // changes.
    if (rate != ctx_.voiceRate) SwitchDevices(rate);
    for (int n = 1; n <= 2; ++n) {
        Line& l = L(n);
        if (l.kind == VoiceCodecKind::kOpus && l.rate != ctx_.voiceRate)
            OpenCodecs(l, ctx_.voiceRate);
        // While the devices are wide a GSM line needs resamplers too. Its state is not looked at,
        // so an idle line is prepared as well.
        if (l.kind == VoiceCodecKind::kGsm && Wide() && l.rate != ctx_.voiceRate)
            OpenCodecs(l, ctx_.voiceRate);
    }
}

// Rebuilds everything that depends on the rate. Samples gathered at the former rate are dropped,
// as they would play at the wrong speed after the change.
void OpusVoice::OpenCodecs(Line& l, int rate) {
    l.rate = rate;
    l.codecRate = CodecRateFor(rate);
    l.gather.clear();
    l.frameGather.clear();
    l.toCodec.reset();
    l.fromCodec.reset();
    if (l.kind == VoiceCodecKind::kOpus) {
        // At 8000 a buffer has 8 bytes per millisecond: 640 bytes give 80 ms, while 200 bytes give
        // 25 and are raised to 40.
        OpusSettings s;
        s.sampleRate = l.codecRate;
        // Narrowband devices give 40, 80 or 120 ms buffers: one Opus packet each.
        s.frameMs = rate == 8000 ? std::clamp(ctx_.bufferSize / 8, 40, 120) : kFrameMs;
        s.qualityStep = qualityStep_;
        l.opusEnc = CreateOpusEncoder(s);
        l.opusDec = CreateOpusDecoder(l.codecRate);
        if (l.codecRate != rate) {
            l.toCodec = std::make_unique<Resampler>(rate, l.codecRate);
            l.fromCodec = std::make_unique<Resampler>(l.codecRate, rate);
            // A little ahead (2.5 ms) of the resampler's own delay, so that every device
            // buffer completes exactly one frame (the two rates' 20 ms agree on average).
            l.frameGather.assign(static_cast<size_t>(l.codecRate / 400), 0);
            if (!l.toCodec->Ok() || !l.fromCodec->Ok()) l.opusEnc.reset();
        }
        // Both or neither: a failed resampler above has cleared the encoder, and this clears the
        // decoder with it. Settle can therefore test the encoder alone to decide on the fallback.
        if (!l.opusEnc || !l.opusDec) {
            l.opusEnc.reset();
            l.opusDec.reset();
        }
    }
    if (rate != 8000) {
        // A GSM payload on this line (a GSM leg, or a peer that fell back) meets the wider rate.
        l.gsmEnc = CreateGsmEncoder();
        l.gsmDec = CreateGsmDecoder();
        l.down = std::make_unique<Resampler>(rate, 8000);
        l.up = std::make_unique<Resampler>(8000, rate);
    } else {
        // On narrow devices GSM is not coded here: EncodeForLine returns -1 and DecodeNarrow
        // returns false for it.
        l.gsmEnc.reset();
        l.gsmDec.reset();
        l.down.reset();
        l.up.reset();
    }
}

void OpusVoice::SwitchDevices(int rate) {
    // Remembered before the devices are turned off, so that only those that were running start
    // again at the end.
    const bool mic = ctx_.micOn, speaker = ctx_.speakerOn;
    capture_.MicOff(0);
    playback_.SpeakerOff(0);
    narrowPlayout_.Reset();
    playout_.Reset();
    if (rate == 8000) {
        ctx_.wavein->SetQuality(1);
        ctx_.wavestream->SetQuality(1);
        ctx_.bufferSize = narrowBufferSize_;
        capture_.hangOverReload = VoiceCapture::kHangOver;
    } else {
        // voiceRate still holds the old rate here. Saving only when leaving 8000 keeps a change
        // between two wide rates from overwriting the narrow size with a wide one.
        if (ctx_.voiceRate == 8000) narrowBufferSize_ = ctx_.bufferSize;
        const WaveFormat f{rate, 16, 1};
        ctx_.wavein->SetFormat(f);
        ctx_.wavestream->SetFormat(f);
        // In bytes, two per sample: with 20 ms frames, 48000 samples/s give 960 samples or 1920
        // bytes.
        ctx_.bufferSize = rate * kFrameMs / 1000 * 2;
        capture_.hangOverReload = kWideHangOver;
    }
    ctx_.voiceRate = rate;
    playout_.SetRate(rate);
    // Built for one rate, so a new one replaces it at each switch. At 8000 it is null, and
    // Captured, Written and StreamReset then do nothing.
    echo_ = rate == 8000 ? nullptr : std::make_unique<WidebandEcho>(rate);
    // A hang-over count already running must not exceed what the new buffer length allows.
    ctx_.hangOver = std::min(ctx_.hangOver, capture_.hangOverReload);
    QString text = rate == 8000
                       ? QStringLiteral("Voice path at 8000 samples/s, 8 bits")
                       : QStringLiteral("Voice path at %1 samples/s, 16 bits, %2 ms buffers")
                             .arg(rate)
                             .arg(kFrameMs);
    if (CodecRateFor(rate) != rate)
        text += QStringLiteral(", Opus resampled to and from %1").arg(CodecRateFor(rate));
    ctx_.Log("CODEC", text);
    // Last of all, when format, buffer size, playout and echo canceller agree on the new rate.
    if (mic) capture_.MicOn(0);
    if (speaker) playback_.SpeakerOn(0);
}

// ---- sending ------------------------------------------------------------------------------

int OpusVoice::EncodeForLine(int line, const uint8_t* pcm, int length, bool last, uint8_t* out,
                             int room) {
    // Returns the bytes written to `out`, 0 when there is nothing to send for this buffer, or -1
    // when the caller is to use its own GSM coding. Encoder errors are turned into 0 so that they
    // are not mistaken for -1.
    Line& l = L(line);
    if (!Wide()) {
        // Narrowband: an Opus line codes the 8-bit buffer itself; GSM lines share the original's.
        if (l.kind != VoiceCodecKind::kOpus || !l.opusEnc) return -1;
        const int frame = l.opusEnc->FrameSamples();
        // An Opus encoder takes exactly its frame length; BufferChanged rebuilds it when the
        // buffer size changes.
        if (length != frame) return 0;
        std::vector<int16_t> s(static_cast<size_t>(length));
        for (int i = 0; i < length; ++i) s[static_cast<size_t>(i)] = CCompressor::ToLinear(pcm[i]);
        return std::max(0, l.opusEnc->Encode(s.data(), length, out, room));
    }
    const int16_t* s = reinterpret_cast<const int16_t*>(pcm);
    const int samples = length / 2;
    if (l.kind == VoiceCodecKind::kOpus && l.opusEnc) {
        const int frame = l.opusEnc->FrameSamples();
        if (l.toCodec) {
            // Devices at another rate than Opus's: one device buffer in, one Opus frame out.
            if (samples != ctx_.voiceRate * kFrameMs / 1000) return 0;
            // Adds to the zeros OpenCodecs put in front. At 44100 to 48000, 882 samples come in
            // and about 960 go on; a sample or two short is covered by that lead.
            l.toCodec->Process(s, samples, l.frameGather);
            if (static_cast<int>(l.frameGather.size()) < frame) return 0;
            const int n = l.opusEnc->Encode(l.frameGather.data(), frame, out, room);
            l.frameGather.erase(l.frameGather.begin(), l.frameGather.begin() + frame);
            // Never more than a frame ahead (the rates' drift cannot pile up).
            if (static_cast<int>(l.frameGather.size()) > frame)
                l.frameGather.erase(l.frameGather.begin(), l.frameGather.end() - l.codecRate / 400);
            return std::max(0, n);
        }
        if (samples != frame) return 0;
        return std::max(0, l.opusEnc->Encode(s, samples, out, room));
    }
    // A GSM leg: 8000 samples/s in whole 65-byte blocks; the last buffer of a spurt sends what
    // is gathered, filled up with silence.
    if (!l.gsmEnc || !l.down) return 0;
    // Resampled voice seldom ends on a block boundary, so the remainder stays in `gather` for the
    // next buffer.
    l.down->Process(s, samples, l.gather);
    constexpr int block = CCompressor::kPcmBlock;
    // With blocks of 320, 400 gathered samples become (400 / 320 + 1) * 320 = 640. An exact
    // multiple is left alone, so no block of pure silence is added.
    if (last && l.gather.size() % block != 0)
        l.gather.resize((l.gather.size() / block + 1) * block, 0);
    const int whole = static_cast<int>(l.gather.size()) / block * block;
    if (whole == 0) return 0;
    const int n = l.gsmEnc->Encode(l.gather.data(), whole, out, room);
    l.gather.erase(l.gather.begin(), l.gather.begin() + whole);
    return std::max(0, n);
}

// ---- receiving ----------------------------------------------------------------------------

void OpusVoice::Received(int line, uint16_t seq, const uint8_t* payload, int n) {
    // Empty and oversized payloads are dropped here; the rest is copied, so the caller may reuse
    // its buffer.
    if (n <= 0 || n > kOpusMaxPacket) return;
    playout_.Received(line, seq, std::vector<uint8_t>(payload, payload + n));
}

// Returns the samples written to `pcm`, at the devices' rate and at most `room` of them. The codec
// is told from the payload's length, and Opus also needs the line to have agreed on it.
int OpusVoice::Decode(int line, const std::vector<uint8_t>& payload, int16_t* pcm, int room) {
    Line& l = L(line);
    const int n = static_cast<int>(payload.size());
    // Opus from a line that agreed on it; anything else is GSM as the original decodes it (whole
    // 65-byte blocks).
    if (PayloadKind(n) == VoiceCodecKind::kOpus && l.kind == VoiceCodecKind::kOpus) {
        if (!l.opusDec) return 0;
        if (l.fromCodec) {
            // Room for 120 ms, the longest an Opus packet can hold: 5760 samples at 48000.
            std::vector<int16_t> wide(static_cast<size_t>(l.codecRate) * 120 / 1000);
            const int got =
                l.opusDec->Decode(payload.data(), n, wide.data(), static_cast<int>(wide.size()));
            const int m = ToDevice(l, wide.data(), got, pcm, room);
            LimitBurst(l, pcm, m);
            return m;
        }
        const int got = l.opusDec->Decode(payload.data(), n, pcm, room);
        LimitBurst(l, pcm, got);
        return got;
    }
    // These exist only while the devices are wide.
    if (!l.gsmDec || !l.up) return 0;
    std::vector<int16_t> narrow(
        static_cast<size_t>(n / CCompressor::kGsmBlock * CCompressor::kPcmBlock));
    const int got =
        l.gsmDec->Decode(payload.data(), n, narrow.data(), static_cast<int>(narrow.size()));
    if (got <= 0) return 0;
    std::vector<int16_t> wide;
    l.up->Process(narrow.data(), got, wide);
    const int m = std::min(room, static_cast<int>(wide.size()));
    std::copy(wide.begin(), wide.begin() + m, pcm);
    return m;
}

// Scales a frame down when its RMS exceeds a multiple of the line's recent level. The floor under
// the level keeps the first words after silence from being cut. A frame at twice the limit gets g
// = 0.5.
void OpusVoice::LimitBurst(Line& l, int16_t* pcm, int n) {
    if (n <= 0) return;
    double e = 0;
    for (int i = 0; i < n; ++i) e += double(pcm[i]) * pcm[i];
    const double rms = std::sqrt(e / n);
    const double limit = kBurstRatio * std::max(l.level, kBurstFloor);
    double kept = rms;
    if (rms > limit) {
        const double g = limit / rms;
        for (int i = 0; i < n; ++i) pcm[i] = static_cast<int16_t>(pcm[i] * g);
        // A limited frame counts with the limit, not its real loudness. For a level of 1000 above
        // the floor, a kept value of 2000 moves it to 950 + 100 = 1050.
        kept = limit;
    }
    // Only sound moves the level (silence between words would pull it down to nothing), and
    // slowly: a run of loud junk cannot lift the limit by much.
    if (kept > 200) l.level = 0.95 * std::max(l.level, kBurstFloor) + 0.05 * kept;
}

// Fills in for a lost frame. If the packet after it is there and is Opus, the decoder gets it to
// rebuild the frame from; otherwise it gets null and extrapolates from its own state.
int OpusVoice::Conceal(int line, const std::vector<uint8_t>* next, int16_t* pcm, int samples) {
    Line& l = L(line);
    if (l.kind != VoiceCodecKind::kOpus || !l.opusDec) return 0;
    const bool opusNext =
        next && PayloadKind(static_cast<int>(next->size())) == VoiceCodecKind::kOpus;
    if (l.fromCodec) {
        // `samples` at the devices' rate: Opus makes up its own frame, resampled.
        const int own = l.opusDec->LastFrameSamples() > 0
                            ? l.opusDec->LastFrameSamples()
                            : static_cast<int>(int64_t{samples} * l.codecRate / l.rate);
        std::vector<int16_t> wide(static_cast<size_t>(std::max(own, 0)));
        const int got =
            l.opusDec->Conceal(opusNext ? next->data() : nullptr,
                               opusNext ? static_cast<int>(next->size()) : 0, wide.data(), own);
        const int m = ToDevice(l, wide.data(), got, pcm, samples * 2);
        LimitBurst(l, pcm, m);
        return m;
    }
    const int frame = l.opusDec->LastFrameSamples() > 0 ? l.opusDec->LastFrameSamples() : samples;
    const int n = l.opusDec->Conceal(opusNext ? next->data() : nullptr,
                                     opusNext ? static_cast<int>(next->size()) : 0, pcm, frame);
    LimitBurst(l, pcm, n);
    return n;
}

// Needs l.fromCodec, which callers check first. Samples beyond `room` are dropped.
int OpusVoice::ToDevice(Line& l, const int16_t* in, int n, int16_t* pcm, int room) {
    if (n <= 0 || room <= 0) return 0;
    std::vector<int16_t> out;
    l.fromCodec->Process(in, n, out);
    const int m = std::min(room, static_cast<int>(out.size()));
    std::copy(out.begin(), out.begin() + m, pcm);
    return m;
}

bool OpusVoice::DecodeNarrow(int line, const uint8_t* payload, int n, uint8_t* pcm, int* length) {
    // A line that speaks GSM decodes as the original does, whatever the length.
    Line& l = L(line);
    // False leaves the payload to the caller's GSM decoder.
    if (PayloadKind(n) != VoiceCodecKind::kOpus || l.kind != VoiceCodecKind::kOpus) return false;
    if (!l.opusDec) {
        *length = 0;
        // Still true: the payload is Opus, and the caller's GSM decoder could make only noise of
        // it.
        return true;
    }
    // `length` goes in as the room in `pcm` and comes out as the samples decoded, one byte each.
    const int room = std::clamp(*length, 0, 1920);
    std::vector<int16_t> s(static_cast<size_t>(room));
    const int got = l.opusDec->Decode(payload, n, s.data(), room);
    for (int i = 0; i < got; ++i) pcm[i] = CCompressor::ToUnsigned8(s[static_cast<size_t>(i)]);
    *length = got;
    return true;
}

bool OpusVoice::QualityKey(int step) {
    if (!Wide()) return false;
    // Kept in the member too, so that encoders opened later start with the same step. A step of 0
    // becomes 1, and 5 becomes 3.
    qualityStep_ = std::clamp(step, 1, 3);
    for (int n = 1; n <= 2; ++n) {
        Line& l = L(n);
        if (l.kind == VoiceCodecKind::kOpus && l.opusEnc) l.opusEnc->SetQualityStep(qualityStep_);
    }
    // Where the original's keys say what they did.
    if (ctx_.Debugging()) {
        const QString text =
            QStringLiteral("Opus voice quality %1 of 3: %2 kbit/s")
                .arg(qualityStep_)
                .arg(OpusBitrateFor(0, CodecRateFor(ctx_.voiceRate), qualityStep_) / 1000);
        ctx_.host.SetStatus(text);
        DebugLog("ONHOTKEY", text);
    }
    return true;
}

// Matters on narrow devices only, where the Opus frame follows the buffer; a wide buffer has a
// fixed length. Without a new encoder, EncodeForLine would refuse buffers of the new size.
void OpusVoice::BufferChanged() {
    if (Wide()) return;
    for (int n = 1; n <= 2; ++n) {
        Line& l = L(n);
        if (l.kind != VoiceCodecKind::kOpus || l.rate != 8000 || !l.opusEnc) continue;
        // Only the encoder: the decoder keeps its state for what the peer sends.
        OpusSettings st;
        st.sampleRate = 8000;
        st.frameMs = std::clamp(ctx_.bufferSize / 8, 40, 120);
        st.qualityStep = qualityStep_;
        // If the new encoder does not open, the old one stays, so l.opusEnc is not left null.
        if (auto enc = CreateOpusEncoder(st)) l.opusEnc = std::move(enc);
    }
}

void OpusVoice::CallTick() {
    // The loss the line's playout saw over the last tick.
    const WidebandPlayout::Stats& st = playout_.stats();
    // The counters run on, so each tick works with differences. A frame rebuilt from the next
    // packet counts as lost, since its own packet never arrived in time.
    const int frames = st.frames + st.fec + st.concealed;
    const int lost = st.fec + st.concealed;
    for (int n = 1; n <= 2; ++n) {
        Line& l = L(n);
        if (l.kind != VoiceCodecKind::kOpus || !l.opusEnc) continue;
        const int df = frames - l.lastFrames, dl = lost - l.lastLost;
        // Moved on even when the tick is too short to judge, so those frames are not added to the
        // next one.
        l.lastFrames = frames;
        l.lastLost = lost;
        // Loss on the way in stands for loss on the way out. With 90 frames played, 6 rebuilt and
        // 4 concealed, 100 * 10 / 100 gives 10 percent. Fewer than 10 frames say too little, and
        // the test also rules out dividing by zero.
        if (df >= 10) l.opusEnc->SetPeerLoss(100 * dl / df);
    }
}

// Works in place on the 16-bit buffer. While tuning, the microphone signal stays as recorded.
void OpusVoice::Captured(uint8_t* pcm, int n) {
    if (!echo_ || ctx_.tuningMode != 0) return;
    const PhoneSettings& s = ctx_.settings();
    echo_->Set(s.echoCancel, s.noiseSuppress);
    // The far end by time, as on the 8-bit path: what the play stream's position (bytes, two per
    // sample) passed while this buffer was recorded.
    const int heard = ctx_.speakerOn ? ctx_.wavestream->GetPosition() : -1;
    // Without a play position (speaker off, or a negative answer) the canceller runs without the
    // time reference.
    if (heard >= 0)
        echo_->ProcessHeard(reinterpret_cast<int16_t*>(pcm), n / 2, heard / 2);
    else
        echo_->Process(reinterpret_cast<int16_t*>(pcm), n / 2);
}

void OpusVoice::Written(const uint8_t* pcm, int n) {
    // The canceller needs the samples given to the speaker as its reference for the echo.
    if (echo_) echo_->Written(reinterpret_cast<const int16_t*>(pcm), n / 2);
}

void OpusVoice::StreamReset() {
    if (echo_) echo_->StreamReset();
}

// Turns 8-bit voice at 8000 into what the play stream takes now. The resampler lives for one call,
// so pass a whole sound: pieces converted one by one would not join smoothly. At 48000, 8000 bytes
// become about 96000.
std::vector<uint8_t> OpusVoice::ForDevice(const std::vector<uint8_t>& voice8k) {
    if (!Wide()) return voice8k;
    std::vector<int16_t> s(voice8k.size());
    for (size_t i = 0; i < voice8k.size(); ++i) s[i] = CCompressor::ToLinear(voice8k[i]);
    Resampler up(8000, ctx_.voiceRate);
    std::vector<int16_t> wide;
    up.Process(s.data(), static_cast<int>(s.size()), wide);
    std::vector<uint8_t> out(wide.size() * 2);
    std::memcpy(out.data(), wide.data(), out.size());
    return out;
}

}  // namespace hvn
