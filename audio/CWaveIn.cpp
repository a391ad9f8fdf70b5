#include "audio/CWaveIn.h"

namespace hvn {

namespace {

constexpr int kOpenAttempts = 5;
constexpr int kOpenRetrySleepMs = 200;

}  // namespace

bool QualityFormat(int level, WaveFormat* format) {
    struct Row {
        int level, channels, rate, bits;
    };
    static constexpr Row kTable[] = {{1, 1, 8000, 8},  {2, 1, 11025, 8},  {3, 1, 22050, 8},
                                     {4, 2, 22050, 8}, {5, 2, 44100, 16}, {7, 1, 6000, 8},
                                     {8, 1, 5000, 8}};
    for (const Row& r : kTable) {
        if (r.level != level) continue;
        format->channels = r.channels;
        format->samplesPerSec = r.rate;
        format->bitsPerSample = r.bits;
        return true;
    }
    return false;
}

int MapOpenResult(int r) {
    switch (r) {
        case kAudioOk:
        case kAudioAllocated:
        case kAudioBadDeviceId:
        case kAudioNoDriver:
        case kAudioNoMem:
        case kAudioBadFormat:
            return r;
        case kAudioNoDevice:
            return kAudioBadDeviceId;
        default:
            return kAudioError;
    }
}

CWaveIn::CWaveIn(IAudioBackend& backend, Sleep sleep, const DebugState* debug)
    : backend_(backend), sleep_(std::move(sleep)), debug_(debug), device_(backend.CreateWaveIn()) {}

CWaveIn::~CWaveIn() {
    if (open_) {
        device_->Reset();
        device_->Close();
    }
    // Deleting the device drops the buffers still on their way back.
    device_.reset();
}

int CWaveIn::MapBufferResult(int r, bool unprepare) {
    switch (r) {
        case kAudioOk:
        case kAudioInvalidHandleIn:
        case kAudioNoDriver:
        case kAudioNoMem:
            return r;
        case kAudioStillPlaying:
            return unprepare ? r : kAudioError;
        default:
            return kAudioError;
    }
}

int CWaveIn::Init(int debugLevel) {
    debugLevel_ = debugLevel;
    if (backend_.WaveInDeviceCount() <= 0) {
        status_ = kAudioNoDevice;
        devicePresent_ = 0;
        return kAudioNoDevice;
    }
    devicePresent_ = 1;
    return SetQuality(2);
}

int CWaveIn::SetQuality(int level) {
    if (!QualityFormat(level, &format_)) {
        status_ = kAudioBadQuality;
        return kAudioBadQuality;
    }
    status_ = MapOpenResult(device_->QueryFormat(format_));
    return status_;
}

int CWaveIn::Open(IWaveInClient* window, int callbackKind) {
    if (open_) return kAudioAllocated;
    if (callbackKind != kCallbackWindow) return kAudioError;
    int r = kAudioError;
    const bool present = backend_.WaveInDeviceCount() > 0;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        r = device_->Open(format_, window);
        if (r == kAudioOk) break;
        if (!present) break;
        if (sleep_) sleep_(kOpenRetrySleepMs);
    }
    status_ = MapOpenResult(r);
    open_ = status_ == kAudioOk;
    return status_;
}

int CWaveIn::PrepareHeader(WaveBuffer* b) {
    return MapBufferResult(device_->Prepare(b), false);
}
int CWaveIn::UnprepareHeader(WaveBuffer* b) {
    return MapBufferResult(device_->Unprepare(b), true);
}
int CWaveIn::AddBuffer(WaveBuffer* b) {
    return MapBufferResult(device_->AddBuffer(b), false);
}
int CWaveIn::Start() {
    return MapBufferResult(device_->Start(), false);
}
int CWaveIn::Stop() {
    return MapBufferResult(device_->Stop(), false);
}

int CWaveIn::Close(int mode) {
    switch (mode) {
        case 1: {
            // A close refused because buffers are queued would be refused for ever on this thread
            // (nothing hands them back meanwhile): hand them back, then close.
            if (device_->Close() == kAudioAllocated) {
                device_->Reset();
                device_->Close();
            }
            open_ = false;
            return kAudioOk;
        }
        case 2:
            if (device_->Close() == kAudioAllocated) return kAudioAllocated;
            open_ = false;
            return kAudioOk;
        case 3: {
            device_->Reset();
            const int r = device_->Close();
            open_ = false;
            return r;
        }
        default:
            return kAudioError;
    }
}

IMixer& CWaveIn::Mixer() {
    if (!mixer_)
        mixer_ = backend_.CreateMixer(
            [](const QString& tag, const QString& text) { DebugLog(tag, text); });
    mixer_->SetDebugLevel(debugLevel());
    return *mixer_;
}

void CWaveIn::SetMicVolume(unsigned value) {
    Mixer().SetMicVolume(value);
}
unsigned CWaveIn::GetMicVolume() {
    return Mixer().GetMicVolume();
}
void CWaveIn::CheckMuteIn() {
    Mixer().CheckMuteIn();
}
void CWaveIn::CheckSelect() {
    Mixer().CheckSelect();
}
void CWaveIn::DumpMixerType() {
    Mixer().DumpMixerType();
}

}  // namespace hvn
