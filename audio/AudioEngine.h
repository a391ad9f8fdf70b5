#pragma once
// The voice engine of one telephone: capture and transmission, playback, jitter compensation and
// the receive path, the mixer, the device set-up with its quality probes and duplex test, the
// hidden Ctrl-key commands, the codec's start-up and the sound player.
//
// It serves call control through IAudioControl and talks to the window only through IAudioHost,
// so a test drives it with a fake host. The window's side of the wiring (which hook of the window
// calls what) is in audio/AudioEngineInstall.h. Everything runs on the UI thread; the devices'
// buffer-done events (MM_WIM_DATA, MM_WOM_DONE) arrive there from the device layer.
#include "audio/AudioContext.h"
#include "audio/JitterControl.h"
#include "audio/OpusVoice.h"
#include "audio/VoiceCapture.h"
#include "audio/VoiceExtras.h"
#include "audio/VoicePlayback.h"
#include "audio/VoiceReceiver.h"
#include "platform/WindowMessages.h"

#include <Qt>

#include <memory>

namespace hvn {

class AudioEngine : public IAudioControl {
  public:
    // Menu commands and messages the engine takes.
    static constexpr int kCmdForceHalfDuplex = 22800;
    static constexpr unsigned kMsgLevel = kWmDiagLevel;  // 0x503 from the diagnostics window

    struct Deps {
        // Devices, mixer and sound player; null: SharedAudioBackend() (HVN_AUDIO).
        std::shared_ptr<IAudioBackend> backend{};
        // The codec; null: libgsm.
        std::function<std::unique_ptr<ICodecOpener>()> codecOpener{};
        // Blocks the UI thread for the device open retries; null: a real sleep.
        std::function<void(int ms)> sleep{};
        // One step of PlayBeep's wait for the tone to finish; null: sleep 5 ms.
        std::function<void()> idle{};
        // The sound devices there are (the Sound Devices dialog, the fall back); null: ALSA's.
        AudioDeviceLister deviceLister{};
        // The millisecond clock the playout measures arrivals with; null: a monotonic clock.
        std::function<int64_t()> clockMs{};
    };

    explicit AudioEngine(IAudioHost& host);
    AudioEngine(IAudioHost& host, Deps deps);
    ~AudioEngine() override;
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // ---- start-up and shutdown (the window's hooks) ----
    // Devices, mixer preparation, quality probes, duplex test; creates the codec.
    void InitWave();
    // Opens the codec ("Starting Compression..." when debugging). On failure it has asked the
    // troubleshooting question: kStartGuide (Yes) or kStartQuit; the window then quits.
    CCompressor::StartResult StartCompression();
    // The maker's troubleshooting page the start-up failure offers.
    static QString TroubleshootingUrl();
    // The DUMPMIXERTYPE line: "Mixer:%s, version:%d.%d", or the failing step.
    QString MixerReport();
    // Quit's step "Deleting Compressor".
    void DeleteCompressor();

    // ---- commands, keys, messages, timers (true when taken) ----
    bool OnCommand(int id);
    // A key event of the main window: the Ctrl commands act on the key's release.
    bool OnKey(int key, Qt::KeyboardModifiers mods, bool press, bool autoRepeat);
    bool OnMessage(const WindowMessage& msg);
    bool OnTimer(int id);

    // "&Force Half Duplex": toggles the setting, its check mark and the duplex text.
    void ForceHalfDuplex();
    // The diagnostics window's duplex text (control 1118).
    void ShowDuplex(bool full);
    QString DuplexText() const { return duplexText_; }

    // ---- IAudioControl ----
    void MicOn(int line) override { capture_.MicOn(line); }
    void MicOff(int line) override { capture_.MicOff(line); }
    void SpeakerOn(int line) override { playback_.SpeakerOn(line); }
    void SpeakerOff(int line) override { playback_.SpeakerOff(line); }
    // 0..65535; below 0 (not tuned) leaves the level as the user set it.
    void SetVolume(int value) override;
    void SetMicVolume(int value) override;
    void PlayBeep() override { playback_.PlayBeep(); }
    bool FullDuplex() const override { return ctx_.fullDuplex; }
    bool HalfDuplex() const override;
    int QualityLevelOut() const override { return ctx_.qualityLevelOut; }
    int QualityLevelIn() const override { return ctx_.qualityLevelIn; }
    QStringList CodecOffer() override { return opus_->Offer(); }
    void CodecOffered(int line, const QStringList& f) override { opus_->Offered(line, f); }
    QStringList CodecAnswer(int line) override { return opus_->Answer(line); }
    void CodecAnswered(int line, const QStringList& f) override { opus_->Answered(line, f); }
    void ProcessPendingDataVoice(int error = 0) override {
        receiver_.ProcessPendingDataVoice(error);
    }
    void StartCallJitter() override { jitter_.StartCallJitter(); }
    void EvaluateJitter() override {
        jitter_.EvaluateJitter();
        extras_->OnCallTick();
        opus_->CallTick();
    }
    void OnLineIdle(int line) override;
    void CallAudioStarting(int line) override {
        if (onCallAudio) onCallAudio(line);
    }
    // A call's sound starts (the tuning wizard gives way); both lines became idle.
    std::function<void(int line)> onCallAudio;
    std::function<void()> onCallsIdle;
    bool Muted() const override { return ctx_.muted; }
    void SetMuted(bool on) override { ctx_.muted = on; }
    ISoundPlayer& Sounds() override;

    // ---- the tuning wizard and the diagnostics window ----
    void SetTuningMode(int mode) { ctx_.tuningMode = mode; }
    int TuningMode() const { return ctx_.tuningMode; }
    int NoiseLevel() const { return ctx_.noiseLevel; }
    void SetNoiseLevel(int v) { ctx_.noiseLevel = v; }
    void SetDiagnostics(IAudioDiagnostics* d) { ctx_.diag = d ? d : &ctx_.noDiag; }
    void OnGainTuned(std::function<void(unsigned)> f) { capture_.onGainTuned = std::move(f); }

    // ---- parts and state (other audio parts, tests) ----
    AudioContext& context() { return ctx_; }
    const AudioContext& context() const { return ctx_; }
    CWaveIn& wavein() { return *ctx_.wavein; }
    CWaveOut& wavestream() { return *ctx_.wavestream; }
    CCompressor* codec() { return ctx_.codec.get(); }
    VoiceCapture& capture() { return capture_; }
    VoicePlayback& playback() { return playback_; }
    JitterControl& jitter() { return jitter_; }
    VoiceExtras& extras() { return *extras_; }
    OpusVoice& opus() { return *opus_; }
    int BufferSize() const { return ctx_.bufferSize; }
    IAudioBackend& backend() { return *backend_; }

  private:
    void SetQualityBoth(int level, bool boxes);
    void ChangeBufferSize(int bytes);

    std::shared_ptr<IAudioBackend> backend_;
    std::function<std::unique_ptr<ICodecOpener>()> codecOpener_;
    AudioContext ctx_;
    JitterControl jitter_;
    VoiceCapture capture_;
    VoicePlayback playback_;
    VoiceReceiver receiver_;
    std::shared_ptr<AudioDeviceChoice> choice_ = std::make_shared<AudioDeviceChoice>();
    std::unique_ptr<VoiceExtras> extras_;
    std::unique_ptr<OpusVoice> opus_;
    std::unique_ptr<ISoundPlayer> sounds_;
    QString duplexText_;
    // The wave volume found before the telephone first changed an untuned level (-1: none).
    int levelBefore_ = -1;
    // The level is not the one the settings keep (ringing at full volume).
    bool levelChanged_ = false;
};

}  // namespace hvn
