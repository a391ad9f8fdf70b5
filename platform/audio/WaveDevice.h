#pragma once
// Wave input and output devices: the capture and playback streams the telephone records the
// microphone from and plays received voice into.
//
// Threads. A device object belongs to the thread that created it (the UI thread); every method
// is called on that thread. Inside, a backend may run a device thread that only moves samples
// between the queued buffers and the sound system and posts completion events; it never calls
// the client. Completed buffers reach the client ON THE CREATING THREAD, one event per buffer, in
// the order the buffers were queued (Qt queued invocation on a QObject living on that thread).
// Events still in flight when the device object is deleted are dropped, never delivered. Closing
// a device does not drop them: buffers handed back by Reset or by the close of an open stream
// still arrive afterwards, as the system's wave devices do it.
//
// Queues. A device holds the buffers the client queued (capture: AddBuffer, playback: Write),
// without an upper limit; the client owns every buffer and its data block and must keep them
// alive until the buffer comes back (or the device object is deleted). While a buffer is queued
// the device thread may read or write its data block. The device marks a buffer's header done
// (flags, and bytesRecorded of a capture buffer) when it hands the buffer back, on whichever
// thread completes it, before the event is posted; the event carries only the pointer. So the
// header always tells the buffer's latest queueing: a buffer handed back may be unprepared,
// re-initialised or queued again (also on a new stream) before its event arrives, and the event,
// which still arrives, never changes the header of the later queueing.
#include "platform/audio/AudioResult.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace hvn {

// PCM format of a stream. The voice format is the default: mono, 8-bit unsigned (silence 128),
// 8000 samples per second.
struct WaveFormat {
    int samplesPerSec = 8000;
    int bitsPerSample = 8;  // 8 (unsigned) or 16 (signed little-endian)
    int channels = 1;

    int BlockAlign() const { return bitsPerSample * channels / 8; }
    int AvgBytesPerSec() const { return BlockAlign() * samplesPerSec; }
    bool operator==(const WaveFormat&) const = default;
};

// A wave header with the data block it owns. Capture buffers circulate; playback buffers are
// freed by their owner when the device hands them back.
struct WaveBuffer {
    // Header flags, numbered as the system's wave headers number them.
    static constexpr uint32_t kDone = 0x01;      // handed back by the device
    static constexpr uint32_t kPrepared = 0x02;  // prepared for a device
    static constexpr uint32_t kInQueue = 0x10;   // queued on a device, not yet handed back

    uint8_t* data = nullptr;     // the data block (lpData)
    uint32_t bufferLength = 0;   // its size in bytes (dwBufferLength)
    uint32_t bytesRecorded = 0;  // capture: bytes filled when handed back (dwBytesRecorded)
    uintptr_t user = 0;          // free for the owner (dwUser)
    // kDone | kPrepared | kInQueue (dwFlags). Atomic: a device thread may mark it done while the
    // owner's thread looks at it.
    std::atomic<uint32_t> flags{0};

    WaveBuffer() = default;
    WaveBuffer(const WaveBuffer&) = delete;
    WaveBuffer& operator=(const WaveBuffer&) = delete;

    // Allocates a block of `size` bytes (zeroed), points data at it, sets bufferLength and clears
    // bytesRecorded, user and flags. kAudioNoMem when the block cannot be allocated (also above
    // kMaxBytes); kAudioStillPlaying, changing nothing, while the buffer is queued.
    int Init(size_t size);
    // Frees the block: data null, length 0. Never call it while the buffer is queued.
    void Release();

    static constexpr size_t kMaxBytes = 16u << 20;

  private:
    std::unique_ptr<uint8_t[]> block_;
};

// Receives filled capture buffers (MM_WIM_DATA), on the thread that created the device.
class IWaveInClient {
  public:
    virtual void OnWimData(WaveBuffer* buffer) = 0;

  protected:
    ~IWaveInClient() = default;
};

// Receives finished playback buffers (MM_WOM_DONE), on the thread that created the device.
class IWaveOutClient {
  public:
    virtual void OnWomDone(WaveBuffer* buffer) = 0;

  protected:
    ~IWaveOutClient() = default;
};

// The capture device (wave input). Results: kAudioOk or the negative code named per method;
// every method answers kAudioInvalidHandleIn while the device is not open, except QueryFormat,
// Open, IsOpen and QueuedCount.
class IWaveInDevice {
  public:
    virtual ~IWaveInDevice() = default;

    // Tests the format without opening anything (the format-query mode of open): kAudioOk,
    // kAudioBadFormat, kAudioNoDevice, kAudioAllocated (the card cannot serve it now) or
    // kAudioError.
    virtual int QueryFormat(const WaveFormat& format) = 0;
    // Opens the stream, stopped. kAudioAllocated when already open or the card is busy (a
    // half-duplex card while playback is open), kAudioNoDevice, kAudioBadDeviceId,
    // kAudioBadFormat, kAudioNoMem, kAudioError. `client` (may be null) gets the buffers back.
    virtual int Open(const WaveFormat& format, IWaveInClient* client) = 0;
    virtual bool IsOpen() const = 0;

    // Marks the buffer prepared (kAudioError when it has no data block).
    virtual int Prepare(WaveBuffer* buffer) = 0;
    // Clears the prepared flag; kAudioStillPlaying while the buffer is queued. A buffer that is
    // not prepared is left as it is (kAudioOk).
    virtual int Unprepare(WaveBuffer* buffer) = 0;
    // Queues an empty buffer to be filled: kAudioUnprepared, kAudioStillPlaying when already
    // queued. Buffers fill in the order they were added.
    virtual int AddBuffer(WaveBuffer* buffer) = 0;
    // Starts recording into the queued buffers (and the ones added later). Each full buffer comes
    // back with bytesRecorded = bufferLength. Input that finds no queued buffer is lost.
    virtual int Start() = 0;
    // Stops recording. The buffer being filled, if it holds any bytes, comes back with the bytes
    // recorded so far; empty queued buffers stay queued.
    virtual int Stop() = 0;
    // Stops recording and hands every queued buffer back, in order; the position returns to 0.
    virtual int Reset() = 0;
    // Closes the stream. kAudioAllocated, keeping it open, while buffers are queued.
    virtual int Close() = 0;
    // Bytes recorded since the stream was opened or last reset (or a negative code).
    virtual int64_t Position() = 0;
    // Buffers queued and not yet handed back by the device.
    virtual int QueuedCount() const = 0;
};

// The playback device (wave output). Every method answers kAudioInvalidHandleOut while the
// device is not open (Unprepare: kAudioInvalidHandleIn), except QueryFormat, Open, IsOpen and
// QueuedCount.
class IWaveOutDevice {
  public:
    virtual ~IWaveOutDevice() = default;

    // As IWaveInDevice::QueryFormat.
    virtual int QueryFormat(const WaveFormat& format) = 0;
    // Opens the stream, playing (not paused), position 0. Codes as IWaveInDevice::Open.
    virtual int Open(const WaveFormat& format, IWaveOutClient* client) = 0;
    virtual bool IsOpen() const = 0;

    virtual int Prepare(WaveBuffer* buffer) = 0;
    // kAudioStillPlaying while queued.
    virtual int Unprepare(WaveBuffer* buffer) = 0;
    // Queues the buffer's bufferLength bytes behind those already queued: kAudioUnprepared,
    // kAudioStillPlaying when already queued. A buffer comes back when it has been played.
    virtual int Write(WaveBuffer* buffer) = 0;
    // Pauses playback; queued buffers stay queued and the position stands still.
    virtual int Pause() = 0;
    // Continues a paused stream (nothing happens on a stream that is not paused).
    virtual int Restart() = 0;
    // Stops playback and hands every queued buffer back, in order, played or not; the position
    // returns to 0 and the stream is no longer paused.
    virtual int Reset() = 0;
    // Closes the stream. kAudioAllocated, keeping it open, while buffers are queued.
    virtual int Close() = 0;
    // Bytes played since the stream was opened or last reset (or a negative code).
    virtual int64_t Position() = 0;
    virtual int QueuedCount() const = 0;
};

}  // namespace hvn
