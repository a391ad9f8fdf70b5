#pragma once
// The system sound player: plays a WAV file by name ("ring.wav", "dial.wav"...), the way the
// telephone rings, rings back and signals presence. One sound plays at a time per player; a new
// sound stops the one playing (unless kSndNoStop).
#include <QString>

#include <functional>

namespace hvn {

// Log lines of the audio layer: tag (upper-case word) and text.
using AudioLogger = std::function<void(const QString& tag, const QString& text)>;

// PlaySound flags, numbered as the system numbers them.
inline constexpr unsigned kSndSync = 0x0000;       // return when the sound has finished
inline constexpr unsigned kSndAsync = 0x0001;      // return at once, play in the background
inline constexpr unsigned kSndNoDefault = 0x0002;  // no default sound when the file is missing
inline constexpr unsigned kSndLoop = 0x0008;       // repeat until stopped (implies kSndAsync)
inline constexpr unsigned kSndNoStop = 0x0010;     // do not interrupt a sound already playing

class ISoundPlayer {
  public:
    virtual ~ISoundPlayer() = default;
    // Plays `file` (relative to the current folder, or absolute). Returns false, playing nothing,
    // when the file is missing or not a PCM WAV file (logged), when there is no output device,
    // or when kSndNoStop is given and a sound is playing. An empty `file` is Stop() and returns
    // true. There is no default sound: kSndNoDefault changes nothing.
    virtual bool PlaySound(const QString& file, unsigned flags) = 0;
    // Stops the sound playing, if any (the PlaySound(NULL) form).
    virtual void Stop() = 0;
    // A sound is playing (looping, or asynchronous and not finished).
    virtual bool IsPlaying() = 0;
};

}  // namespace hvn
