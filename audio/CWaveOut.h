#pragma once
// The playback device: received voice as a wave-output stream ("the play stream") whose finished
// buffers come back to the window's thread (MM_WOM_DONE, IWaveOutClient::OnWomDone). Also the
// playback side of the mixer (wave-output volume, output mute, microphone boost).
//
// Results are AudioResult codes; "when debugging" means the debug level is not 0. UI thread only.
#include "audio/CWaveIn.h"

namespace hvn {

class CWaveOut : public CWaveDevice<IWaveOutDevice> {
  public:
    CWaveOut(IAudioBackend& backend, Sleep sleep, const DebugState* debug = nullptr);
    // Logs "~CWAVEOUT" / "Destroying CWaveOut" when debugging; closes the stream.
    ~CWaveOut();

    int Init(int debugLevel);
    // As CWaveIn::SetQuality; logs "CWAVEOUT_SETQUALITY" / "waveOutOpen returned %d".
    int SetQuality(int level);
    // Up to 5 attempts, sleeping 200 ms after every attempt, the successful one included (no
    // retries and no sleep when the machine has no playback device).
    int OpenPlayStream(IWaveOutClient* window, int callbackKind);
    // Prepares and writes: 0, -10, -7, -8, -16, or the device's own code.
    int PlayStream(WaveBuffer* buffer);
    // No stream: 0. 1: close (resetting when refused), 0. 2: one close, -5 while buffers are
    // queued. 3: pause, reset, close; the close result. Other modes: -1.
    int ClosePlayStream(int mode);
    int Pause();
    int Restart();
    int Reset();
    int UnprepareHeader(WaveBuffer* buffer);
    // Bytes played since the stream was opened or last reset, or a negative code.
    int GetPosition();

    // Playback side of the mixer.
    int SetVolume(unsigned value);
    int GetVolumeMax();
    int GetVolume();
    void CheckMuteOut();
    void CheckDbBoost();

  private:
    void Log(const char* tag, const QString& text) const;
    void Detail(const char* tag, const QString& text) const;
};

}  // namespace hvn
