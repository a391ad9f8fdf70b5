#pragma once
// Internal: the buffer queue of one wave device and the delivery of completed buffers to the
// thread that created the device. The owner guards every call with its mutex; the device thread
// may complete buffers, the creating (UI) thread does everything else.
#include "platform/audio/WaveDevice.h"

#include <QObject>

#include <deque>
#include <functional>
#include <memory>

namespace hvn::audio_detail {

class DeviceQueue {
  public:
    struct Entry {
        WaveBuffer* buffer = nullptr;
        uint32_t offset = 0;  // bytes filled (capture) or played (playback)
    };
    using Deliver = std::function<void(WaveBuffer*)>;

    // `capture`: completions carry bytesRecorded. The delivery context lives on this thread.
    explicit DeviceQueue(bool capture) : capture_(capture), context_(std::make_unique<QObject>()) {}
    // Deleting the context drops every completion still in flight.
    ~DeviceQueue() = default;

    void SetDeliver(Deliver deliver) { deliver_ = std::move(deliver); }

    bool Empty() const { return entries_.empty(); }
    int Size() const { return static_cast<int>(entries_.size()); }
    Entry& Front() { return entries_.front(); }
    Entry& At(int i) { return entries_[static_cast<size_t>(i)]; }

    // UI thread. Checks and queues the buffer.
    int Push(WaveBuffer* b) {
        if (!b || !b->data) return kAudioError;
        if (b->flags & WaveBuffer::kInQueue) return kAudioStillPlaying;
        if (!(b->flags & WaveBuffer::kPrepared)) return kAudioUnprepared;
        b->flags = (b->flags | WaveBuffer::kInQueue) & ~WaveBuffer::kDone;
        if (capture_) b->bytesRecorded = 0;
        entries_.push_back({b, 0});
        return kAudioOk;
    }

    // Device thread or UI thread, under the owner's mutex: the front buffer is finished. Its
    // header is marked done (and a capture buffer's bytes recorded set) here and now, so that it
    // always tells the buffer's latest queueing: once handed back the buffer may be queued again
    // (on this device or another) before its event has reached the client, and that event must
    // not touch the new queueing's header. Only the pointer travels to the client.
    void CompleteFront(uint32_t bytes) {
        WaveBuffer* b = entries_.front().buffer;
        entries_.pop_front();
        if (capture_) b->bytesRecorded = bytes;
        b->flags = (b->flags | WaveBuffer::kDone) & ~WaveBuffer::kInQueue;
        Deliver deliver = deliver_;
        QMetaObject::invokeMethod(
            context_.get(),
            [b, deliver] {
                if (deliver) deliver(b);
            },
            Qt::QueuedConnection);
    }

    // UI thread (reset): every buffer, in order; a capture buffer keeps the bytes it holds.
    void CompleteAllNow() {
        while (!entries_.empty()) CompleteFront(entries_.front().offset);
    }

  private:
    bool capture_;
    std::deque<Entry> entries_;
    Deliver deliver_;
    std::unique_ptr<QObject> context_;
};

// Prepare / Unprepare shared by every backend (UI thread).
inline int PrepareBuffer(WaveBuffer* b) {
    if (!b || !b->data) return kAudioError;
    b->flags |= WaveBuffer::kPrepared;
    return kAudioOk;
}
inline int UnprepareBuffer(WaveBuffer* b) {
    if (!b) return kAudioError;
    if (b->flags & WaveBuffer::kInQueue) return kAudioStillPlaying;
    b->flags &= ~WaveBuffer::kPrepared;
    return kAudioOk;
}

// The formats a stream may use: 8 or 16 bits, 1 or 2 channels, 4000..48000 samples/s.
inline bool PcmFormatSupported(const WaveFormat& f) {
    return (f.bitsPerSample == 8 || f.bitsPerSample == 16) &&
           (f.channels == 1 || f.channels == 2) && f.samplesPerSec >= 4000 &&
           f.samplesPerSec <= 48000;
}

}  // namespace hvn::audio_detail
