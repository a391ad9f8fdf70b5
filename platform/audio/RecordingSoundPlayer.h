#pragma once
// A sound player for tests: plays nothing, records every call (file, flags, and a marker for
// each stop), and keeps track of what would be playing.
#include "platform/audio/SoundPlayer.h"

#include <QStringList>

#include <vector>

namespace hvn {

class RecordingSoundPlayer : public ISoundPlayer {
  public:
    struct Call {
        QString file;  // empty for a stop
        unsigned flags = 0;
        bool stop = false;  // Stop(), or PlaySound with an empty name
        bool result = true;
    };

    bool PlaySound(const QString& file, unsigned flags) override {
        if (file.isEmpty()) {
            Stop();
            return true;
        }
        bool ok = result_;
        if ((flags & kSndNoStop) && !playing_.isEmpty()) ok = false;
        calls_.push_back({file, flags, false, ok});
        if (!ok) return false;
        // A synchronous sound is over when the call returns.
        playing_ = (flags & (kSndAsync | kSndLoop)) ? file : QString();
        looping_ = (flags & kSndLoop) != 0;
        return true;
    }
    void Stop() override {
        calls_.push_back({QString(), 0, true, true});
        playing_.clear();
        looping_ = false;
    }
    bool IsPlaying() override { return !playing_.isEmpty(); }

    // The sound that would be playing now ("" when none).
    QString Playing() const { return playing_; }
    bool Looping() const { return looping_; }
    // The asynchronous, non-looping sound playing comes to its end.
    void Finish() {
        if (!looping_) playing_.clear();
    }
    // What PlaySound answers for files (missing file, no device...); true at first.
    void SetResult(bool ok) { result_ = ok; }

    const std::vector<Call>& Calls() const { return calls_; }
    // The files played, in order, with "STOP" for each stop: {"ring.wav", "STOP", "hangup.wav"}.
    QStringList Log() const {
        QStringList out;
        for (const Call& c : calls_) out << (c.stop ? QStringLiteral("STOP") : c.file);
        return out;
    }
    void Clear() { calls_.clear(); }

  private:
    std::vector<Call> calls_;
    QString playing_;
    bool looping_ = false;
    bool result_ = true;
};

}  // namespace hvn
