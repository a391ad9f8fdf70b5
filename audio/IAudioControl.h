#pragma once
// What call control asks of the audio engine, and what the audio engine asks of the window.
// The main window implements IAudioHost; the audio engine implements IAudioControl. Either side
// may be missing (no audio engine installed): the window then skips every audio step.
#include "peer/LineRecord.h"

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>

namespace hvn {

class AsyncSocket;
class ITimers;
class IPrompter;
class ISoundPlayer;
struct DebugState;
struct PhoneSettings;

class IAudioControl {
  public:
    virtual ~IAudioControl() = default;
    // Microphone and speaker for a line (0: not tied to a line).
    virtual void MicOn(int line) = 0;
    virtual void MicOff(int line) = 0;
    virtual void SpeakerOn(int line) = 0;
    virtual void SpeakerOff(int line) = 0;
    // Playback (wave output) volume, 0..65535.
    virtual void SetVolume(int value) = 0;
    // The call-waiting tone, played to its end before returning.
    virtual void PlayBeep() = 0;
    // The sound card runs both directions at once (as probed; the forced flag not counted).
    virtual bool FullDuplex() const = 0;
    // Datagrams wait on the voice socket; `error` is the read notification's error code.
    virtual void ProcessPendingDataVoice(int error = 0) = 0;
    // A call on `line` was answered (either side): the automatic jitter halving.
    virtual void StartCallJitter() = 0;
    // The 2 s call tick: automatic jitter evaluation.
    virtual void EvaluateJitter() = 0;
    // A line went idle: jitter bar cleared and the line's voice state forgotten.
    virtual void OnLineIdle(int line) = 0;
    // Mute state of the microphone (MUTE button).
    virtual bool Muted() const = 0;
    virtual void SetMuted(bool on) = 0;
    // The sound player of the telephone ("ring.wav", "busy.wav", ...): names are files of the
    // installation folder.
    virtual ISoundPlayer& Sounds() = 0;
    // Microphone recording volume, 0..65535 (remote audio command 'G').
    virtual void SetMicVolume(int value) {}
    // The program works half-duplex: the card is not full duplex, or half duplex is forced.
    virtual bool HalfDuplex() const { return !FullDuplex(); }
    // The low sampling rates the card plays / records, for the conference capabilities:
    // 0 neither 6000 nor 5000 samples/s, 1 6000 but not 5000, 2 5000.
    virtual int QualityLevelOut() const { return 0; }
    virtual int QualityLevelIn() const { return 0; }
    // A call's sound is about to start on `line` (answered here or by the far side), before its
    // microphone and speaker are switched on.
    virtual void CallAudioStarting(int line) {}
    // The voice codec of a call, agreed at set-up (audio/OpusVoice.h). The features this side's
    // caller ID offers; the caller ID of `line` offered `features`; the features the answer on
    // `line` carries (the line's codec is then settled); the answer on `line` carried `features`
    // (settles the caller's side). Without an engine, or from an old telephone: GSM 06.10.
    virtual QStringList CodecOffer() { return {}; }
    virtual void CodecOffered(int line, const QStringList& features) {}
    virtual QStringList CodecAnswer(int line) { return {}; }
    virtual void CodecAnswered(int line, const QStringList& features) {}
};

class IAudioHost {
  public:
    virtual ~IAudioHost() = default;
    virtual std::array<LineRecord, 3>& Lines() = 0;
    // The shared voice datagram socket, null before the sockets are up.
    virtual AsyncSocket* VoiceSocket() = 0;
    virtual PhoneSettings& Settings() = 0;
    virtual DebugState& Debug() = 0;
    virtual ITimers& Timers() = 0;
    virtual IPrompter& Prompter() = 0;
    virtual bool HandsFree() const = 0;
    virtual int CurrentLine() const = 0;
    virtual bool TalkHeld() const = 0;
    // Indicators: a line's Tx/Rx light, the jitter bar (1041) and the status line.
    virtual void SetTxLight(int line, bool on) = 0;
    virtual void SetRxLight(int line, bool on) = 0;
    virtual void ShowJitterBar(const QString& text) = 0;
    virtual void SetStatus(const QString& text) = 0;
    // Check mark of a menu command (the jitter items, "&Force Half Duplex").
    virtual void SetMenuCheck(int command, bool checked) {}
    // The folder the sounds are played from (the installation folder).
    virtual QString InstallDir() { return {}; }
};

}  // namespace hvn
