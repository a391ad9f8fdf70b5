#include "audio/VoiceExtras.h"

#include "audio/VoiceCapture.h"
#include "audio/VoicePlayback.h"

#include <algorithm>

namespace hvn {

VoiceExtras::VoiceExtras(AudioContext& ctx, VoicePlayback& playback, JitterControl& jitter,
                         VoiceCapture& capture, std::shared_ptr<AudioDeviceChoice> choice,
                         AudioDeviceLister lister)
    : ctx_(ctx),
      playback_(playback),
      capture_(capture),
      playout_(ctx, playback, jitter),
      choice_(std::move(choice)),
      lister_(lister ? std::move(lister) : AudioDeviceLister(ListAlsaDevices)) {
    choice_->onFallback = [this](bool capture, const QString& name) {
        Notice(QStringLiteral("%1 device \"%2\" not found, using the default device")
                   .arg(capture ? QStringLiteral("Recording") : QStringLiteral("Playback"), name));
    };
}

// The flag points into the settings, so the toggle changes them directly. Other ids, the adaptive
// delay and the device dialog among them, return false with nothing changed.
bool VoiceExtras::OnCommand(int id) {
    PhoneSettings& s = ctx_.settings();
    bool* flag = nullptr;
    if (id == kCmdConcealment) flag = &s.lossConcealment;
    if (id == kCmdEchoCancel) flag = &s.echoCancel;
    if (id == kCmdNoiseSuppress) flag = &s.noiseSuppress;
    if (!flag) return false;
    *flag = !*flag;
    ApplyOptions();
    return true;
}

void VoiceExtras::ApplyOptions() {
    PhoneSettings& s = ctx_.settings();
    ctx_.host.SetMenuCheck(kCmdConcealment, s.lossConcealment);
    ctx_.host.SetMenuCheck(kCmdEchoCancel, s.echoCancel);
    ctx_.host.SetMenuCheck(kCmdNoiseSuppress, s.noiseSuppress);
    ctx_.host.SetMenuCheck(JitterControl::kCmdAdaptive, s.jitterAdaptive);
    echo_.SetEcho(s.echoCancel);
    echo_.SetNoise(s.noiseSuppress);
}

void VoiceExtras::OnLineIdle() {
    const VoicePlayout::Stats& st = playout_.stats();
    if (st.frames > 0)
        ctx_.Log("PLAYOUT", QStringLiteral("frames %1, late %2, filled %3, dropped %4, copies %5, "
                                           "quiet left out %6, restarts %7, numbering gaps %8, "
                                           "quiet lengthened %9")
                                .arg(st.frames)
                                .arg(st.lateSlots)
                                .arg(st.concealedSlots)
                                .arg(st.droppedLate)
                                .arg(st.duplicates)
                                .arg(st.skippedQuiet)
                                .arg(st.restarts)
                                .arg(st.numberingGaps)
                                .arg(st.lengthenedQuiet));
    playout_.Reset();
    echo_.Reset();
}

void VoiceExtras::Captured(uint8_t* pcm, int n) {
    // In half duplex the speaker is off while the microphone records: nothing to cancel, but
    // the noise is still taken away.
    if (ctx_.tuningMode != 0) return;
    const PhoneSettings& s = ctx_.settings();
    if (echo_.Echo() != s.echoCancel) echo_.SetEcho(s.echoCancel);
    if (echo_.Noise() != s.noiseSuppress) echo_.SetNoise(s.noiseSuppress);
    // The far end is what the speaker played while this buffer was recorded: the samples the
    // play stream's position passed since the last buffer (the device's own delay counted).
    const int heard = ctx_.speakerOn ? ctx_.wavestream->GetPosition() : -1;
    if (heard >= 0)
        echo_.ProcessHeard(pcm, n, heard);
    else
        echo_.Process(pcm, n);
}

void VoiceExtras::Notice(const QString& text) {
    ++notices_;
    ctx_.host.SetStatus(text);
    if (ctx_.Debugging())
        DebugLog("SOUNDDEVICES", text);
    else
        qWarning("SOUNDDEVICES: %s", qPrintable(text));
}

void VoiceExtras::CheckDevices(bool reopen) {
    PhoneSettings& s = ctx_.settings();
    auto present = [this](bool capture, const QString& name) {
        // The default device counts as present without asking for a list.
        if (name.isEmpty() || name == QLatin1String(kDefaultPcm)) return true;
        const auto list = lister_(capture);
        return std::any_of(list.begin(), list.end(),
                           [&](const AudioDeviceInfo& d) { return d.name == name; });
    };
    bool moveIn = false, moveOut = false;
    QStringList notices;
    for (bool capture : {true, false}) {
        // Only the choice is rewritten below; the setting keeps the missing device's name, which
        // is how a device that returns is found again.
        const QString& wanted = capture ? s.captureDevice : s.playbackDevice;
        QString& used = capture ? choice_->capture : choice_->playback;
        const bool there = present(capture, wanted);
        // Told once: at start-up, or when the device goes away while it is in use.
        if (!there && (!reopen || !used.isEmpty()))
            notices << QStringLiteral("%1 device \"%2\" not found, using the default device")
                           .arg(capture ? QStringLiteral("Recording") : QStringLiteral("Playback"),
                                wanted);
        const QString next = there ? wanted : QString();
        // A stream on a device that went away moves to the default now; a device that came
        // back is used from the next open on.
        if (reopen && next.isEmpty() && !used.isEmpty()) (capture ? moveIn : moveOut) = true;
        // Assigned after the tests above, which need the old value, and before the reopening
        // below. With "X" in use and gone, the first tick gives a notice and a move and empties
        // this; the next tick finds it empty and stays silent.
        used = next;
    }
    // Off comes first because MicOn does nothing while the microphone is on; one that is off stays
    // off.
    if (moveIn && ctx_.micOn) {
        capture_.MicOff(0);
        capture_.MicOn(0);
    }
    if (moveOut && ctx_.speakerOn) {
        playback_.SpeakerOff(0);
        playback_.SpeakerOn(0);
    }
    // After the reopening, whose own status lines would hide it.
    for (const QString& n : notices) Notice(n);
    // At start-up the later steps write over the status line: it is shown again at the first
    // call tick.
    if (!reopen && !notices.isEmpty()) startupNotice_ = notices.join(QStringLiteral("; "));
}

void VoiceExtras::OnCallTick() {
    if (!startupNotice_.isEmpty()) {
        ctx_.host.SetStatus(startupNotice_);
        startupNotice_.clear();
    }
    CheckDevices(true);
    RecoverSound();
}

void VoiceExtras::NoDevices(bool noCapture, bool noPlayback) {
    if (!noCapture && !noPlayback) return;
    const QString text = noCapture && noPlayback
                             ? QStringLiteral("No sound device: calls will have no sound")
                         : noPlayback ? QStringLiteral("No play device: calls will not be heard")
                                      : QStringLiteral(
                                            "No recording device: calls will not "
                                            "carry your voice");
    Notice(text);
    // The later start-up steps write over the status line: shown again at the first call tick.
    startupNotice_ = text;
}

void VoiceExtras::RecoverSound() {
    auto& lines = ctx_.host.Lines();
    if (!LineTakesVoice(lines[1]) && !LineTakesVoice(lines[2])) {
        soundGone_ = false;
        return;
    }
    const bool outLost = playback_.Lost() || (soundGone_ && wantSpeaker_ && !ctx_.speakerOn);
    const bool inLost = capture_.Lost() || (soundGone_ && wantMic_ && !ctx_.micOn);
    if (!outLost && !inLost) {
        if (soundGone_) {
            soundGone_ = false;
            ctx_.host.SetStatus(QStringLiteral("Sound is back"));
            ctx_.Log("SOUNDDEVICES", QStringLiteral("Sound is back"));
        }
        return;
    }
    if (!soundGone_) {
        // What the call had on: the streams to open again.
        wantSpeaker_ = outLost || ctx_.speakerOn;
        wantMic_ = inLost || ctx_.micOn;
        ctx_.Log("SOUNDDEVICES", QStringLiteral("The sound went away: trying again every call "
                                                "tick"));
    }
    soundGone_ = true;
    // One attempt per tick and direction (an open that fails for want of a server is quick).
    if (outLost) {
        playback_.SpeakerOff(0);
        playout_.Reset();
        playback_.SpeakerOn(0);
    }
    if (inLost) {
        capture_.MicOff(0);
        capture_.MicOn(0);
    }
    const bool back = (!wantSpeaker_ || ctx_.speakerOn) && (!wantMic_ || ctx_.micOn);
    ctx_.host.SetStatus(back ? QStringLiteral("Sound is back")
                             : QStringLiteral("No sound: the sound device went away, trying "
                                              "again"));
    if (back) {
        soundGone_ = false;
        echo_.Reset();
        ctx_.Log("SOUNDDEVICES", QStringLiteral("Sound is back"));
    }
}

void VoiceExtras::ChooseDevices(const QString& capture, const QString& playback) {
    PhoneSettings& s = ctx_.settings();
    // The default's name and an empty one become the same value, so switching between them reopens
    // nothing.
    auto norm = [](const QString& n) { return n == QLatin1String(kDefaultPcm) ? QString() : n; };
    s.captureDevice = norm(capture);
    s.playbackDevice = norm(playback);
    // Compared with the device in use, not the old setting: choosing a device again after a fall
    // back to the default counts as a change.
    const bool inChanged = choice_->capture != s.captureDevice;
    const bool outChanged = choice_->playback != s.playbackDevice;
    choice_->capture = s.captureDevice;
    choice_->playback = s.playbackDevice;
    // Open streams move to the new devices now.
    if (inChanged && ctx_.micOn) {
        capture_.MicOff(0);
        capture_.MicOn(0);
    }
    if (outChanged && ctx_.speakerOn) {
        playback_.SpeakerOff(0);
        playback_.SpeakerOn(0);
    }
}

}  // namespace hvn
