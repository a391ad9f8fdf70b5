#pragma once
// Capture and voice transmission: the microphone switch (MicOn / MicOff) and the handler of
// every filled capture buffer (OnMMData): its peak, the hands-free gate with its hang-over
// counter, compression, and one voice datagram per buffer to every line that is talking
// (2-byte little-endian sequence, then the codec payload), sent from the voice socket to the
// line's peer address and voice port. In the tuning wizard's modes the buffer serves gain tuning
// (1), noise measurement (4) or the echo test (5) instead.
//
// Buffers. Three capture buffers of `bufferSize` bytes circulate while the mic is on, without new
// allocation. MicOff retires them: the device hands them back later (a reset returns every queued
// buffer after the handle is gone), they are measured, never sent, and freed then. A fresh set
// is made by the next MicOn, so a buffer coming back late can never be mistaken for one of the
// new stream's.
#include "audio/AudioContext.h"

#include <array>
#include <vector>

namespace hvn {

class VoiceCapture : public IWaveInClient {
  public:
    // Datagram: 2 bytes sequence + at most 960 bytes of payload.
    static constexpr int kDatagramSize = 962;
    static constexpr int kPayloadRoom = kDatagramSize - 2;
    static constexpr int kHangOver = 5;

    explicit VoiceCapture(AudioContext& ctx);
    ~VoiceCapture();

    // Turns capture on (the line is not used); nothing while muted or already on.
    void MicOn(int line);
    void MicOff(int line);
    // MM_WIM_DATA.
    void OnWimData(WaveBuffer* buffer) override { OnMMData(buffer); }
    void OnMMData(WaveBuffer* buffer);

    // Tuning mode 5 heard the ringer: the echo test switches force half duplex on.
    std::function<void()> onEchoHeard;
    // A recorded buffer of the current stream, before it is measured: cleaned in place (echo
    // cancellation, noise suppression).
    std::function<void(uint8_t* pcm, int n)> onCaptured;
    // Tuning mode 1 lowered the gain: the wizard's slider follows (gain 0..65535).
    std::function<void(unsigned gain)> onGainTuned;
    // A line's own payload for the buffer (the wideband path, an Opus line): the bytes written
    // to `out`, 0 when the line sends nothing for this buffer, -1 for the shared GSM payload.
    // `last`: the buffer ends the talk spurt (it goes with sequence 0).
    std::function<int(int line, const uint8_t* pcm, int length, bool last, uint8_t* out, int room)>
        encodeForLine;
    // What a loud buffer sets the hang-over counter to (the wideband path's 20 ms buffers count
    // the same 480 ms in more buffers).
    int hangOverReload = kHangOver;

    // Buffers retired by MicOff and not yet handed back (tests).
    size_t RetiredCount() const { return retired_.size(); }

  private:
    bool IsCurrent(WaveBuffer* b) const;
    void Transmit(const uint8_t* pcm, int length);
    void TxLightsOff();
    void RetireBuffers();

    AudioContext& ctx_;
    std::array<std::unique_ptr<WaveBuffer>, 3> buffers_;
    std::vector<std::unique_ptr<WaveBuffer>> retired_;
    bool lostLogged_ = false;  // the lost device was logged since MicOn

  public:
    // The recording device went away since the last MicOn.
    bool Lost() const { return lostLogged_; }
};

}  // namespace hvn
