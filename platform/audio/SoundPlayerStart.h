#pragma once
// Internal: the start of PlaySound that the sound players of the backends share.
#include "platform/audio/SoundPlayer.h"
#include "platform/audio/WavFile.h"

#include <optional>

namespace hvn::audio_detail {

// Logs (PLAYSOUND) that `file` cannot be played, and why; false, for PlaySound to answer.
inline bool CannotPlay(const AudioLogger& log, const QString& file, const QString& why) {
    if (log) log(QStringLiteral("PLAYSOUND"), QStringLiteral("Cannot play %1: %2").arg(file, why));
    return false;
}

// The first steps of `player`'s PlaySound(file, flags): an empty name stops the sound (true); a
// sound playing under kSndNoStop is left alone (false); else the sound playing stops and `file`
// is read into *sound (false, logged, when it cannot be). Returns PlaySound's answer when it is
// decided here, nothing when *sound is to be played.
inline std::optional<bool> StartPlaySound(ISoundPlayer& player, const QString& file, unsigned flags,
                                          const AudioLogger& log, WavSound* sound) {
    if (file.isEmpty()) {
        player.Stop();
        return true;
    }
    if ((flags & kSndNoStop) && player.IsPlaying()) return false;
    player.Stop();
    QString error;
    if (!ReadWavFile(file, sound, &error)) return CannotPlay(log, file, error);
    return std::nullopt;
}

}  // namespace hvn::audio_detail
