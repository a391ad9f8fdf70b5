/*
 * Drives the playback device on the base shared with capture, adding log lines and its own result
 * mapping. After Init has chosen a format, OpenPlayStream claims the device, PlayStream prepares
 * and queues one buffer at a time, and UnprepareHeader releases a buffer once it has been played.
 * Device answers are logged before they are mapped, so the log shows the raw code even where the
 * caller gets a general error.
 */
#include "audio/CWaveOut.h"

namespace hvn {

namespace {

// Pause and Restart: the three handle and memory errors, anything else counts as done.
int MapPauseResult(int r) {
    switch (r) {
        case kAudioInvalidHandleOut:
        case kAudioNoDriver:
        case kAudioNoMem:
            return r;
        default:
            return kAudioOk;
    }
}

// Unlike MapPauseResult, an unknown code is reported as an error here.
int MapResetResult(int r) {
    switch (r) {
        case kAudioOk:
        case kAudioInvalidHandleOut:
        case kAudioNoDriver:
        case kAudioNoMem:
            return r;
        default:
            return kAudioError;
    }
}

}  // namespace

CWaveOut::CWaveOut(IAudioBackend& backend, Sleep sleep, const DebugState* debug)
    : CWaveDevice(backend, std::move(sleep), debug) {}

// The stream is closed afterwards, by ~CWaveDevice.
CWaveOut::~CWaveOut() {
    Log("~CWAVEOUT", QStringLiteral("Destroying CWaveOut"));
}

// Writes at any debug level but 0, for events of the stream as a whole.
void CWaveOut::Log(const char* tag, const QString& text) const {
    if (debugLevel() != 0) DebugLog(tag, text);
}

// Needs level 2 exactly. It serves the calls made for each buffer, which would otherwise flood the
// log.
void CWaveOut::Detail(const char* tag, const QString& text) const {
    if (debugLevel() == 2) DebugLog(tag, text);
}

int CWaveOut::Init(int debugLevel) {
    if (!FindDevice(debugLevel)) return kAudioNoDevice;
    return SetQuality(2);
}

int CWaveOut::SetQuality(int level) {
    // TestQuality calls this before mapping the answer, and not at all for a level missing from
    // the table.
    return TestQuality(level, [this](int r) {
        Log("CWAVEOUT_SETQUALITY", QStringLiteral("waveOutOpen returned %1").arg(r));
    });
}

int CWaveOut::OpenPlayStream(IWaveOutClient* window, int callbackKind) {
    if (callbackKind != kCallbackWindow) return kAudioError;
    // No wait after a successful open: the window would be held while the microphone's first
    // buffer (opened just before on an answer) waits to be sent.
    const int r = OpenAttempts(window, false);
    Log("CWAVEOUT_OPENPLAYSTREAM", QStringLiteral("waveOutOpen returned %1").arg(r));
    return Opened(r);
}

int CWaveOut::PlayStream(WaveBuffer* b) {
    int r = device_->Prepare(b);
    Detail("CWAVEOUT_PLAYSTERAM", QStringLiteral("waveOutPrepareHeader returned %1").arg(r));
    // Only these three codes stop the buffer here. After any other answer the write goes ahead and
    // its unmapped result is returned.
    if (r == kAudioInvalidHandleOut || r == kAudioNoDriver || r == kAudioNoMem) return r;
    r = device_->Write(b);
    Detail("CWAVEOUT_PLAYSTREAM", QStringLiteral("waveOutWrite returned %1").arg(r));
    return r;
}

int CWaveOut::ClosePlayStream(int mode) {
    // With nothing open the answer is success for any mode, even one that CloseMode would refuse.
    if (!open_) return kAudioOk;
    Log("CWAVEOUT_CLOSEPLAYSTREAM", QStringLiteral("Close Play Stream Called"));
    // In mode 3 the base class pauses the device before the reset.
    return CloseMode(mode);
}

int CWaveOut::Pause() {
    const int r = device_->Pause();
    Log("CWAVEOUT_PAUSE", QStringLiteral("waveOutOPause returned %1").arg(r));
    return MapPauseResult(r);
}

int CWaveOut::Restart() {
    const int r = device_->Restart();
    Log("CWAVEOUT_RESTART", QStringLiteral("waveOutRestart returned %1").arg(r));
    return MapPauseResult(r);
}

int CWaveOut::Reset() {
    const int r = device_->Reset();
    Log("CWAVEOUT_RESET", QStringLiteral("waveOutReset returned %1").arg(r));
    return MapResetResult(r);
}

int CWaveOut::UnprepareHeader(WaveBuffer* b) {
    int r = device_->Unprepare(b);
    Detail("CWAVEOUT_UNPREPAREHEADER", QStringLiteral("waveOutUnprepareHeader returned %1").arg(r));
    switch (r) {
        case kAudioOk:
        case kAudioInvalidHandleIn:
        case kAudioNoDriver:
        case kAudioNoMem:
        // The device still has the buffer, so the caller must keep it and try again later.
        case kAudioStillPlaying:
            return r;
        case kAudioInvalidHandleOut:
            // Reported under the capture code, so callers see the same invalid-handle value from
            // both devices' UnprepareHeader.
            return kAudioInvalidHandleIn;
        default:
            return kAudioError;
    }
}

int CWaveOut::GetPosition() {
    const int64_t p = device_->Position();
    // Negative values are error codes, not positions; the known ones pass through.
    if (p < 0) {
        switch (p) {
            case kAudioNoDriver:
            case kAudioNoMem:
            case kAudioInvalidHandleOut:
                return static_cast<int>(p);
            default:
                return kAudioError;
        }
    }
    // A position too large for an int stays at the maximum: 3000000000 gives 2147483647, where a
    // bare cast would turn negative and look like an error.
    return p > INT32_MAX ? INT32_MAX : static_cast<int>(p);
}

int CWaveOut::SetVolume(unsigned value) {
    // As in CWaveIn, the mixer is created on first use; this object has its own.
    return Mixer().SetVolume(value);
}
int CWaveOut::GetVolumeMax() {
    return Mixer().GetVolumeMax();
}
int CWaveOut::GetVolume() {
    return Mixer().GetVolume();
}
void CWaveOut::CheckMuteOut() {
    Mixer().CheckMuteOut();
}
void CWaveOut::CheckDbBoost() {
    Mixer().CheckDbBoost();
}

}  // namespace hvn
