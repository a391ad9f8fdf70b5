/*
 * Drives the capture device by passing calls to the shared base class or the backend device and
 * narrowing the answers to the codes callers expect. Init picks a format, Open takes the handle,
 * and buffers are then prepared and queued around Start and Stop. The mixer calls at the end go to
 * an object made at first use and do not depend on an open stream.
 */
#include "audio/CWaveIn.h"

namespace hvn {

// An unknown level leaves the format untouched, which TestQuality relies on to keep the old one.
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

// Codes outside the list collapse to kAudioError, even kAudioInvalidHandleIn, which
// MapBufferResult lets through.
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
    : CWaveDevice(backend, std::move(sleep), debug) {}

int CWaveIn::MapBufferResult(int r, bool unprepare) {
    switch (r) {
        case kAudioOk:
        case kAudioInvalidHandleIn:
        case kAudioNoDriver:
        case kAudioNoMem:
            return r;
        // Still queued is an answer only unpreparing can give meaningfully; from other calls it
        // becomes the general error.
        case kAudioStillPlaying:
            return unprepare ? r : kAudioError;
        default:
            return kAudioError;
    }
}

int CWaveIn::Init(int debugLevel) {
    if (!FindDevice(debugLevel)) return kAudioNoDevice;
    return SetQuality(2);
}

int CWaveIn::SetQuality(int level) {
    return TestQuality(level);
}

int CWaveIn::Open(IWaveInClient* window, int callbackKind) {
    // Refused before any attempt, since failed attempts sleep on the calling thread: five of them
    // take 5 * 200 = 1000 ms. Both early returns leave the stored status as it was.
    if (open_) return kAudioAllocated;
    if (callbackKind != kCallbackWindow) return kAudioError;
    return Opened(OpenAttempts(window, false));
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
    // After mode 2 answers kAudioAllocated the handle is still held, so Open keeps refusing until
    // a later close succeeds.
    return CloseMode(mode);
}

void CWaveIn::SetMicVolume(unsigned value) {
    Mixer().SetMicVolume(value);
}
unsigned CWaveIn::GetMicVolume() {
    return Mixer().GetMicVolume();
}

int CWaveIn::ReadMicVolume() {
    return Mixer().ReadMicVolume();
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
