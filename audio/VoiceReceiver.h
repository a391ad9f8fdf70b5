#pragma once
// The voice receive path: every datagram waiting on the voice socket is matched to a line by the
// sender's address, decompressed and written to the play stream; the first one of a talk spurt
// lights "Rx" and starts the jitter pause. A 1-byte datagram from a line's peer is its port
// probe: it sets the line's voice port.
//
// Untrusted input: datagrams are read into a buffer of `bufferSize` bytes (a longer one is
// dropped whole); only whole 65-byte codec blocks are decoded, into at most 1920 bytes; a
// datagram from an address that is no line's peer address never reaches the play stream; the
// play queue holds at most kMaxPlayQueue buffers.
#include "audio/AudioContext.h"
#include "audio/JitterControl.h"
#include "audio/VoiceCapture.h"
#include "audio/VoicePlayback.h"
#include "audio/VoicePlayout.h"

namespace hvn {

class OpusVoice;

class VoiceReceiver {
  public:
    static constexpr int kDecodeRoom = 1920;
    // Datagrams read per notification at most; the socket notifies again while more wait, so a
    // flood cannot hold the window's thread.
    static constexpr int kMaxPerNotification = 256;
    // Buffers waiting in the play stream at most (12 s of ordinary 120 ms buffers, far beyond any
    // jitter delay): a peer that sends faster than the card plays, or anyone sending with the
    // peer's address, has its surplus dropped instead of filling memory without end.
    static constexpr int kMaxPlayQueue = 100;

    VoiceReceiver(AudioContext& ctx, VoiceCapture& capture, VoicePlayback& playback,
                  JitterControl& jitter)
        : ctx_(ctx), capture_(capture), playback_(playback), jitter_(jitter) {}

    void ProcessPendingDataVoice(int error);

    // The timed playout (loss concealment, adaptive jitter); null: every datagram is written
    // as it comes.
    VoicePlayout* playout = nullptr;
    // What a stream may hold beyond the jitter delay before quiet datagrams give way.
    static constexpr int kHoldSlackMs = 20;
    // The wideband path (audio/OpusVoice.h): at the wideband rate it takes every datagram; at
    // the original's rate it decodes Opus payloads into 8-bit voice. Null: GSM only.
    OpusVoice* opus = nullptr;

  private:
    AudioContext& ctx_;
    VoiceCapture& capture_;
    VoicePlayback& playback_;
    JitterControl& jitter_;
};

}  // namespace hvn
