#include "audio/AudioEngine.h"

#include "platform/Prompter.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <algorithm>

namespace hvn {

namespace {

// The telephone plays its sounds by file name from the installation folder; several telephones
// may share one process, so names are resolved here instead of through the current directory.
class InstallDirSoundPlayer : public ISoundPlayer {
  public:
    InstallDirSoundPlayer(std::unique_ptr<ISoundPlayer> player, IAudioHost& host)
        : player_(std::move(player)), host_(host) {}
    bool PlaySound(const QString& file, unsigned flags) override {
        // An empty name is passed on as it is, because joined to the folder it would become the
        // folder's own path. Absolute names need no folder either.
        if (file.isEmpty() || QFileInfo(file).isAbsolute()) return player_->PlaySound(file, flags);
        // The folder is asked for at each play, so a later change of it takes effect. With folder
        // /opt/hvn, ring.wav becomes /opt/hvn/ring.wav; with no folder the bare name goes through.
        const QString dir = host_.InstallDir();
        return player_->PlaySound(dir.isEmpty() ? file : QDir(dir).filePath(file), flags);
    }
    void Stop() override { player_->Stop(); }
    bool IsPlaying() override { return player_->IsPlaying(); }

  private:
    std::unique_ptr<ISoundPlayer> player_;
    // Held by reference, so the host must outlive this player.
    IAudioHost& host_;
};

// Clamping comes before the cast: -1 cast directly to unsigned would become 4294967295 instead of
// 0.
unsigned ClampLevel(int value) {
    return static_cast<unsigned>(std::clamp(value, 0, 65535));
}

}  // namespace

AudioEngine::AudioEngine(IAudioHost& host) : AudioEngine(host, Deps()) {}

AudioEngine::AudioEngine(IAudioHost& host, Deps deps)
    : backend_(deps.backend ? std::move(deps.backend) : SharedAudioBackend()),
      codecOpener_(std::move(deps.codecOpener)),
      ctx_(host),
      jitter_(ctx_),
      capture_(ctx_),
      playback_(ctx_, capture_, jitter_),
      receiver_(ctx_, capture_, playback_, jitter_) {
    ctx_.sleep = deps.sleep ? std::move(deps.sleep)
                            : [](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); };
    // Every open of the two streams opens the sound devices chosen at that moment.
    backend_ = WithDeviceChoice(backend_, choice_);
    ctx_.wavein = std::make_unique<CWaveIn>(*backend_, ctx_.sleep, &host.Debug());
    ctx_.wavestream = std::make_unique<CWaveOut>(*backend_, ctx_.sleep, &host.Debug());
    playback_.idle = std::move(deps.idle);
    capture_.onEchoHeard = [this] { ForceHalfDuplex(); };
    extras_ = std::make_unique<VoiceExtras>(ctx_, playback_, jitter_, capture_, choice_,
                                            std::move(deps.deviceLister));
    opus_ = std::make_unique<OpusVoice>(ctx_, capture_, playback_, jitter_, extras_->playout());
    if (deps.clockMs) {
        opus_->playout().SetClock(deps.clockMs);
        extras_->playout().SetClock(std::move(deps.clockMs));
    }
    receiver_.playout = &extras_->playout();
    receiver_.opus = opus_.get();
    capture_.encodeForLine = [this](int line, const uint8_t* pcm, int length, bool last,
                                    uint8_t* out, int room) {
        return opus_->EncodeForLine(line, pcm, length, last, out, room);
    };
    playback_.toDevice = [this](const std::vector<uint8_t>& v) { return opus_->ForDevice(v); };
    playback_.onBufferDone = [this] {
        extras_->playout().BufferDone();
        opus_->BufferDone();
    };
    // Echo cancellation and noise suppression on the original's 8-bit voice: the far end is
    // what the play stream was given, paired with the microphone by the stream's position. At
    // the wideband rate of an Opus call the same at 16 bits.
    playback_.onWritten = [this](const uint8_t* pcm, int n) {
        if (opus_->Wide())
            opus_->Written(pcm, n);
        else
            extras_->Written(pcm, n);
    };
    playback_.onStreamReset = [this] {
        extras_->StreamReset();
        opus_->StreamReset();
    };
    capture_.onCaptured = [this](uint8_t* pcm, int n) {
        if (opus_->Wide())
            opus_->Captured(pcm, n);
        else
            extras_->Captured(pcm, n);
    };
    sounds_ = std::make_unique<InstallDirSoundPlayer>(
        backend_->CreateSoundPlayer([this](const QString& tag, const QString& text) {
            // A sound that cannot play is worth a line even with the log off.
            if (ctx_.Debugging())
                DebugLog(tag, text);
            else
                qWarning("%s: %s", qPrintable(tag), qPrintable(text));
        }),
        host);
}

AudioEngine::~AudioEngine() {
    // The devices go first: their buffers (owned by capture and playback) must outlive them, and
    // deleting a device drops the events still on their way.
    ctx_.wavein.reset();
    ctx_.wavestream.reset();
    sounds_.reset();
}

// ---- start-up -------------------------------------------------------------------------------

void AudioEngine::InitWave() {
    auto log = [this](const QString& text) { ctx_.Log("INITWAVE", text); };
    CWaveOut& out = *ctx_.wavestream;
    CWaveIn& in = *ctx_.wavein;
    const int level = ctx_.host.Debug().level;
    log(QStringLiteral("Initializing Audio"));
    // A chosen device that is not there: the default, with a notice.
    extras_->CheckDevices(false);
    const int outInit = out.Init(level);
    if (outInit < 0) log(QStringLiteral("No Wave Play Device"));
    const int inInit = in.Init(level);
    if (inInit < 0) log(QStringLiteral("No Wave Record Device"));
    const bool noPlayback = outInit == kAudioNoDevice, noCapture = inInit == kAudioNoDevice;
    extras_->NoDevices(noCapture, noPlayback);

    out.CheckMuteOut();
    in.CheckMuteIn();
    out.CheckDbBoost();
    in.CheckSelect();

    // The low rates the card plays and records (told to conference partners).
    ctx_.qualityLevelOut = 0;
    int r = out.SetQuality(7);
    if (r == kAudioOk) ctx_.qualityLevelOut = 1;
    log(QStringLiteral("wavestream.SetQuality returned %1").arg(r));
    r = out.SetQuality(8);
    if (r == kAudioOk) ctx_.qualityLevelOut = 2;
    log(QStringLiteral("wavestream.SetQuality returned %1").arg(r));
    r = out.SetQuality(1);
    log(QStringLiteral("wavestream.SetQuality returned %1").arg(r));
    log(QStringLiteral("QualityLevelOut set to %1").arg(ctx_.qualityLevelOut));

    ctx_.qualityLevelIn = 0;
    r = in.SetQuality(7);
    if (r == kAudioOk) ctx_.qualityLevelIn = 1;
    log(QStringLiteral("wavein.SetQuality returned %1").arg(r));
    r = in.SetQuality(8);
    if (r == kAudioOk) ctx_.qualityLevelIn = 2;
    log(QStringLiteral("wavein.SetQuality returned %1").arg(r));
    r = in.SetQuality(1);
    log(QStringLiteral("wavein.SetQuality returned %1").arg(r));
    log(QStringLiteral("QualityLevelIn set to %1").arg(ctx_.qualityLevelIn));

    // Duplex test: can the card record while a play stream is open?
    playback_.SpeakerOn(0);
    r = in.Open(&capture_, kCallbackWindow);
    ctx_.fullDuplex = r == kAudioOk;
    if (r != kAudioOk) log(QStringLiteral("wavein.Open returned %1").arg(r));
    ShowDuplex(ctx_.fullDuplex);
    playback_.SpeakerOff(0);
    r = in.Close(1);
    log(QStringLiteral("wavein.Close returned %1").arg(r));

    IPrompter& prompter = ctx_.host.Prompter();
    CCompressor::Prompter boxes = [&prompter](const QString& text, const QString& caption,
                                              unsigned style) {
        return prompter.MessageBox(text, caption, style);
    };
    ctx_.codec = codecOpener_ ? std::make_unique<CCompressor>(boxes, codecOpener_())
                              : std::make_unique<CCompressor>(boxes);
}

CCompressor::StartResult AudioEngine::StartCompression() {
    if (ctx_.Debugging()) ctx_.host.SetStatus(QStringLiteral("Starting Compression..."));
    // A null codec is the sign that set-up has not run. After DeleteCompressor this would
    // therefore repeat the whole device set-up, not just create the codec.
    if (!ctx_.codec) InitWave();
    return ctx_.codec->StartCompression();
}

QString AudioEngine::TroubleshootingUrl() {
    return QStringLiteral(HVN_HOME_PAGE) + QLatin1String(CCompressor::kTroubleshootingPage);
}

QString AudioEngine::MixerReport() {
    QString line;
    // The mixer reports through its log callback, and each text overwrites the last, so the final
    // one is returned. The mixer is declared after line and so is destroyed before the string its
    // callback writes to.
    auto mixer =
        backend_->CreateMixer([&line](const QString&, const QString& text) { line = text; });
    mixer->DumpMixerType();
    return line;
}

void AudioEngine::DeleteCompressor() {
    // Makes a second call, or one before InitWave, do nothing.
    if (!ctx_.codec) return;
    ctx_.codec->CloseStreams();
    ctx_.codec.reset();
}

// ---- duplex ---------------------------------------------------------------------------------

void AudioEngine::ShowDuplex(bool full) {
    // The text is kept as well as shown, so DuplexText() can supply it later. The diag pointer
    // needs no check: SetDiagnostics replaces null with the silent noDiag.
    duplexText_ = QStringLiteral("You have a %1 Duplex sound card.")
                      .arg(full ? QStringLiteral("Full") : QStringLiteral("Half"));
    ctx_.diag->ShowDuplex(full);
}

void AudioEngine::ForceHalfDuplex() {
    PhoneSettings& s = ctx_.settings();
    s.forceHalfDuplex = !s.forceHalfDuplex;
    ctx_.host.SetMenuCheck(kCmdForceHalfDuplex, s.forceHalfDuplex);
    ShowDuplex(!s.forceHalfDuplex);
}

bool AudioEngine::HalfDuplex() const {
    // Until InitWave has run its test, fullDuplex is false and this reports half duplex.
    return !ctx_.fullDuplex || ctx_.host.Settings().forceHalfDuplex;
}

// ---- commands, keys, messages, timers -------------------------------------------------------

bool AudioEngine::OnCommand(int id) {
    if (jitter_.OnCommand(id)) return true;
    if (extras_->OnCommand(id)) return true;
    if (opus_->OnCommand(id)) return true;
    if (id == kCmdForceHalfDuplex) {
        ForceHalfDuplex();
        return true;
    }
    return false;
}

void AudioEngine::ChangeBufferSize(int bytes) {
    // Capture is stopped around the change so that it starts again with the new size. MicOn is
    // called whether or not the microphone was on before.
    capture_.MicOff(0);
    ctx_.bufferSize = bytes;
    capture_.MicOn(0);
    if (ctx_.Debugging()) {
        const QString text = QStringLiteral("Buffer set to %1 bytes").arg(bytes);
        ctx_.host.SetStatus(text);
        DebugLog("ONHOTKEY", text);
    }
}

void AudioEngine::SetQualityBoth(int level, bool boxes) {
    capture_.MicOff(0);
    playback_.SpeakerOff(0);
    // The two directions are set independently: a refusal on the play side does not keep the
    // record side from being tried, and both are switched on again in either case. The boxes
    // appear while both are still off.
    const int out = ctx_.wavestream->SetQuality(level);
    if (boxes && out != kAudioOk)
        ctx_.host.Prompter().MessageBox(QStringLiteral("Unable to set out quality"),
                                        QStringLiteral("Halvern"), MB_OK);
    const int in = ctx_.wavein->SetQuality(level);
    if (boxes && in != kAudioOk)
        ctx_.host.Prompter().MessageBox(QStringLiteral("Unable to set in quality"),
                                        QStringLiteral("Halvern"), MB_OK);
    capture_.MicOn(0);
    playback_.SpeakerOn(0);
}

bool AudioEngine::OnKey(int key, Qt::KeyboardModifiers mods, bool press, bool autoRepeat) {
    const bool ctrl = mods & Qt::ControlModifier;
    const bool shift = mods & Qt::ShiftModifier;
    if (!ctrl || (mods & Qt::AltModifier)) return false;
    const bool digit = key >= Qt::Key_1 && key <= Qt::Key_7 && !(mods & Qt::KeypadModifier);
    // Ctrl+Shift+R acts and goes on to the window's own processing.
    if (key == Qt::Key_R && shift) {
        if (press || autoRepeat) return false;
        int r = ctx_.wavestream->Restart();
        ctx_.Log("ONR", QStringLiteral("Restart returned %1").arg(r));
        r = ctx_.wavestream->Reset();
        ctx_.Log("ONR", QStringLiteral("Reset returned %1").arg(r));
        r = ctx_.wavestream->Restart();
        ctx_.Log("ONR", QStringLiteral("Restart returned %1").arg(r));
        return false;
    }
    if (!digit && key != Qt::Key_M && key != Qt::Key_S) return false;
    // The key-down of a command and its repeats are swallowed; the release acts.
    if (press || autoRepeat) return true;
    switch (key) {
        case Qt::Key_1:
        case Qt::Key_2:
        case Qt::Key_3:
            // An Opus call on the wideband path takes them as its quality steps.
            if (opus_->QualityKey(key - Qt::Key_0)) break;
            ChangeBufferSize(320 * (key - Qt::Key_0));
            opus_->BufferChanged();
            break;
        case Qt::Key_4:
            SetQualityBoth(1, false);
            break;
        case Qt::Key_5:
            SetQualityBoth(7, true);
            break;
        case Qt::Key_6:
            SetQualityBoth(8, true);
            break;
        case Qt::Key_7:
            SetQualityBoth(9, true);
            break;
        case Qt::Key_M:
            if (shift)
                capture_.MicOn(0);
            else
                capture_.MicOff(0);
            break;
        case Qt::Key_S:
            if (shift)
                playback_.SpeakerOn(0);
            else
                playback_.SpeakerOff(0);
            break;
        default:
            break;
    }
    return true;
}

bool AudioEngine::OnMessage(const WindowMessage& msg) {
    if (msg.id != kMsgLevel) return false;
    // The message changes the stored settings; no device is called here. An unknown wparam is
    // still reported as taken.
    PhoneSettings& s = ctx_.settings();
    // The levels stay within their ranges, whatever the message says.
    const int value = static_cast<int>(std::clamp<std::intptr_t>(msg.lparam, 0, 65535));
    switch (msg.wparam) {
        case 0:
            s.handsFreeLevel = std::min(value, 255);
            break;
        case 1:
            // While the tuning wizard is in any of its modes, the two gains are left alone; the
            // hands-free level is not held back.
            if (ctx_.tuningMode == 0) s.micGain = value;
            break;
        case 2:
            if (ctx_.tuningMode == 0) s.speakerVolume = value;
            break;
        default:
            break;
    }
    return true;
}

bool AudioEngine::OnTimer(int id) {
    return jitter_.OnTimer(id) || extras_->OnTimer(id) || opus_->OnTimer(id);
}

// ---- IAudioControl --------------------------------------------------------------------------

// A speaker level below 0 is one the tuning wizard has not set yet: the level stays the user's.
// Only a change the telephone made itself (ringing at full volume) is undone then, to the level
// found before it.
void AudioEngine::SetVolume(int value) {
    CWaveOut& out = *ctx_.wavestream;
    const int tuned = ctx_.host.Settings().speakerVolume;
    // Compared with the setting, so OnLineIdle knows whether a level has to be put back.
    levelChanged_ = value != tuned;
    if (value < 0) {
        if (levelBefore_ >= 0) out.SetVolume(static_cast<unsigned>(levelBefore_));
        levelBefore_ = -1;
        return;
    }
    // Kept from the first change alone. Untuned at -1 with the card at 30000, ringing at 65535
    // stores 30000; a second ring finds levelBefore_ set and does not store 65535. SetVolume(-1)
    // then restores 30000 and clears it.
    if (tuned < 0 && levelBefore_ < 0) levelBefore_ = out.GetVolume();
    out.SetVolume(ClampLevel(value));
}

void AudioEngine::SetMicVolume(int value) {
    // Unlike the speaker level, a negative value has no special meaning here and becomes 0.
    ctx_.wavein->SetMicVolume(ClampLevel(value));
}

void AudioEngine::OnLineIdle(int line) {
    auto& lines = ctx_.host.Lines();
    if (line >= 1 && line <= 2) {
        lines[static_cast<size_t>(line)].voiceSequence = 0;
        lines[static_cast<size_t>(line)].receivedSequence = 0;
    }
    if (lines[1].state == kStateIdle) ctx_.host.ShowJitterBar(QString());
    // A call that rang and was never answered leaves the level where the telephone keeps it.
    if (levelChanged_ && lines[1].state == kStateIdle && lines[2].state == kStateIdle)
        SetVolume(ctx_.host.Settings().speakerVolume);
    if (!LineTakesVoice(lines[1]) && !LineTakesVoice(lines[2])) extras_->OnLineIdle();
    opus_->LineIdle(line);
    if (lines[1].state == kStateIdle && lines[2].state == kStateIdle && onCallsIdle) onCallsIdle();
}

ISoundPlayer& AudioEngine::Sounds() {
    return *sounds_;
}

}  // namespace hvn
