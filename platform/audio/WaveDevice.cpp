/*
 * Allocates and frees the data block a wave buffer owns, refusing a new block while the buffer is
 * queued.
 */
#include "platform/audio/WaveDevice.h"

#include <cstring>
#include <new>

namespace hvn {

int WaveBuffer::Init(size_t size) {
    if (flags & kInQueue) return kAudioStillPlaying;
    // The old block goes before the size check, so after kAudioNoMem data is null and the length
    // 0.
    Release();
    if (size > kMaxBytes) return kAudioNoMem;
    if (size > 0) {
        block_.reset(new (std::nothrow) uint8_t[size]);
        if (!block_) return kAudioNoMem;
        std::memset(block_.get(), 0, size);
    }
    data = block_.get();
    bufferLength = static_cast<uint32_t>(size);
    bytesRecorded = 0;
    user = 0;
    flags = 0;
    return kAudioOk;
}

void WaveBuffer::Release() {
    block_.reset();
    data = nullptr;
    bufferLength = 0;
}

}  // namespace hvn
