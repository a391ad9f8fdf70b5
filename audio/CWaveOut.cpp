#include "audio/CWaveOut.h"

namespace hvn {

namespace {

constexpr int kOpenAttempts = 5;
constexpr int kOpenSleepMs = 200;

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
    : backend_(backend),
      sleep_(std::move(sleep)),
      debug_(debug),
      device_(backend.CreateWaveOut()) {}

CWaveOut::~CWaveOut() {
    Log("~CWAVEOUT", QStringLiteral("Destroying CWaveOut"));
    if (open_) {
        device_->Reset();
        device_->Close();
    }
    device_.reset();
}

void CWaveOut::Log(const char* tag, const QString& text) const {
    if (debugLevel() != 0) DebugLog(tag, text);
}

void CWaveOut::Detail(const char* tag, const QString& text) const {
    if (debugLevel() == 2) DebugLog(tag, text);
}

int CWaveOut::Init(int debugLevel) {
    debugLevel_ = debugLevel;
    if (backend_.WaveOutDeviceCount() <= 0) {
        status_ = kAudioNoDevice;
        devicePresent_ = 0;
        return kAudioNoDevice;
    }
    devicePresent_ = 1;
    return SetQuality(2);
}

int CWaveOut::SetQuality(int level) {
    if (!QualityFormat(level, &format_)) {
        status_ = kAudioBadQuality;
        return kAudioBadQuality;
    }
    const int r = device_->QueryFormat(format_);
    Log("CWAVEOUT_SETQUALITY", QStringLiteral("waveOutOpen returned %1").arg(r));
    status_ = MapOpenResult(r);
    return status_;
}

int CWaveOut::OpenPlayStream(IWaveOutClient* window, int callbackKind) {
    if (callbackKind != kCallbackWindow) return kAudioError;
    int r = kAudioError;
    const bool present = backend_.WaveOutDeviceCount() > 0;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        r = device_->Open(format_, window);
        if (!present) break;
        // The device wants a moment after it opened, too.
        if (sleep_) sleep_(kOpenSleepMs);
        if (r == kAudioOk) break;
    }
    Log("CWAVEOUT_OPENPLAYSTREAM", QStringLiteral("waveOutOpen returned %1").arg(r));
    status_ = MapOpenResult(r);
    if (status_ == kAudioOk) open_ = true;
    return status_;
}

int CWaveOut::PlayStream(WaveBuffer* b) {
    int r = device_->Prepare(b);
    Detail("CWAVEOUT_PLAYSTERAM", QStringLiteral("waveOutPrepareHeader returned %1").arg(r));
    if (r == kAudioInvalidHandleOut || r == kAudioNoDriver || r == kAudioNoMem) return r;
    r = device_->Write(b);
    Detail("CWAVEOUT_PLAYSTREAM", QStringLiteral("waveOutWrite returned %1").arg(r));
    return r;
}

int CWaveOut::ClosePlayStream(int mode) {
    if (!open_) return kAudioOk;
    Log("CWAVEOUT_CLOSEPLAYSTREAM", QStringLiteral("Close Play Stream Called"));
    switch (mode) {
        case 1:
            // Refused while buffers are queued, and nothing would hand them back while this
            // thread waits: hand them back, then close.
            if (device_->Close() == kAudioAllocated) {
                device_->Reset();
                device_->Close();
            }
            open_ = false;
            return kAudioOk;
        case 2:
            if (device_->Close() == kAudioAllocated) return kAudioAllocated;
            open_ = false;
            return kAudioOk;
        case 3: {
            device_->Pause();
            device_->Reset();
            const int r = device_->Close();
            open_ = false;
            return r;
        }
        default:
            return kAudioError;
    }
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
        case kAudioStillPlaying:
            return r;
        case kAudioInvalidHandleOut:
            return kAudioInvalidHandleIn;
        default:
            return kAudioError;
    }
}

int CWaveOut::GetPosition() {
    const int64_t p = device_->Position();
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
    return p > INT32_MAX ? INT32_MAX : static_cast<int>(p);
}

IMixer& CWaveOut::Mixer() {
    if (!mixer_)
        mixer_ = backend_.CreateMixer(
            [](const QString& tag, const QString& text) { DebugLog(tag, text); });
    mixer_->SetDebugLevel(debugLevel());
    return *mixer_;
}

int CWaveOut::SetVolume(unsigned value) {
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
