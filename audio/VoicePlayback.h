#pragma once
// The play stream: the speaker switch (SpeakerOn / SpeakerOff), the handler of every finished
// playback buffer (OnWomDone) with the play queue, the "Rx" lights, the reset of a drained
// stream and the half-duplex switch back to the microphone, and the call-waiting beep.
//
// Buffers. Each received datagram becomes one WaveBuffer owned here from the write until the
// device hands it back (then freed). The play queue counts the received buffers written and not
// yet handed back; it has no upper limit. The beep's buffer is not counted.
#include "audio/AudioContext.h"
#include "audio/JitterControl.h"
#include "audio/VoiceCapture.h"

#include <map>

namespace hvn {

class VoicePlayback : public IWaveOutClient {
  public:
    static constexpr int kBeepBytes = 3000;  // 375 ms of 1000 Hz at 8000 samples/s

    VoicePlayback(AudioContext& ctx, VoiceCapture& capture, JitterControl& jitter);
    ~VoicePlayback();

    int SpeakerOn(int line);
    int SpeakerOff(int line);
    // MM_WOM_DONE.
    void OnWomDone(WaveBuffer* buffer) override;
    // A received buffer to the play stream: true when written (the play queue and the packet
    // count grew); false when the stream refused it (the buffer is freed).
    bool WriteReceived(std::unique_ptr<WaveBuffer> buffer);
    // The call-waiting tone, played to its end before returning. The speaker is left as it was.
    void PlayBeep();
    // The beep's samples: 128 + trunc(127 sin(2 pi 1000 i / 8000)).
    static std::vector<uint8_t> BeepSamples();

    // One step of the beep's wait (the device plays meanwhile); null: sleep 5 ms.
    std::function<void()> idle;
    // A received buffer came back (the play queue was just counted down): the playout refills.
    std::function<void()> onBufferDone;
    // The beep's 8-bit 8000 samples/s in the play stream's format (the wideband path); null: as
    // they are.
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> toDevice;
    // Samples the speaker played (received voice and the beep), as they come back.
    std::function<void(const uint8_t* pcm, int n)> onPlayed;
    // Samples written to the play stream, in order, and the stream's reset (position 0 again):
    // the echo canceller's far end, paired with the microphone by the stream's position.
    std::function<void(const uint8_t* pcm, int n)> onWritten;
    std::function<void()> onStreamReset;

    int Owned() const { return static_cast<int>(owned_.size()); }
    // The play device went away since the last SpeakerOn (a write was refused for want of it).
    bool Lost() const { return lostLogged_; }
    // Received samples written since the stream was last reset and not yet played.
    int Queued();

  private:
    enum Kind : uintptr_t { kReceived = 1, kBeep = 2 };
    void Free(WaveBuffer* b);

    AudioContext& ctx_;
    VoiceCapture& capture_;
    JitterControl& jitter_;
    std::map<WaveBuffer*, std::unique_ptr<WaveBuffer>> owned_;
    bool lostLogged_ = false;  // the lost device was logged since SpeakerOn
    int64_t written_ = 0;      // received samples written since the last reset
};

}  // namespace hvn
