/*
 * Carries out the telephone's mixer operations on top of an abstract mixer device. An operation
 * opens the device through a scoped session, finds a line, then a control on that line, and reads
 * or writes the control's values before the session closes the device again. Private helpers hold
 * the shared lookup, read and write steps, and they log a failed step with its error number, while
 * the microphone volume operations do their steps without logging. No line or control ids are kept
 * between operations, so each one looks its control up afresh. The state that lasts is the device,
 * the logger and the debug level.
 */
#include "platform/audio/Mixer.h"

#include <algorithm>

namespace hvn {

namespace {

using LT = MixerLineType;
using CT = MixerControlType;

// Stands in for a missing card. Because Open fails, an operation stops at its session check, and
// the other answers are what a mixer that was not opened would give.
class NoMixerDevice : public IMixerDevice {
  public:
    int Open() override { return kMixerBadDeviceId; }
    void Close() override {}
    int GetCaps(MixerCaps*) override { return kMixerBadDeviceId; }
    int GetLineByType(MixerLineType, MixerLineInfo*) override { return kMixerInvalHandle; }
    int GetSourceLine(int, int, MixerLineInfo*) override { return kMixerInvalHandle; }
    int GetControlByType(int, MixerControlType, MixerControlInfo*) override {
        return kMixerInvalHandle;
    }
    int GetValues(int, int, int, std::vector<uint32_t>*) override { return kMixerInvalHandle; }
    int SetValues(int, int, int, const std::vector<uint32_t>&) override {
        return kMixerInvalHandle;
    }
    int GetListTexts(int, QStringList*) override { return kMixerInvalHandle; }
};

// Opens the device for one operation and closes it on every way out.
class Session {
  public:
    explicit Session(IMixerDevice& d) : d_(d), result_(d.Open()) {}
    // Close is paired only with an Open that succeeded, which keeps the device's open and close
    // calls balanced when several owners share it.
    ~Session() {
        if (result_ == kMixerOk) d_.Close();
    }
    int result() const { return result_; }

  private:
    IMixerDevice& d_;
    int result_;
};

class Mixer : public IMixer {
  public:
    Mixer(std::shared_ptr<IMixerDevice> device, AudioLogger log)
        : d_(std::move(device)), log_(std::move(log)) {}

    void SetDebugLevel(int level) override { debug_ = level; }

    // The current values are read first, which sizes the vector for the control and keeps the
    // channels in between. Writing 50 over {10, 20, 30, 40} gives {50, 20, 30, 50}; with one
    // channel, front and back are the same element.
    int SetVolume(unsigned value) override {
        const QString tag = QStringLiteral("SETVOL");
        Session s(*d_);
        MixerLineInfo line;
        MixerControlInfo ctl;
        std::vector<uint32_t> v;
        int channels = 0;
        if (!WaveOutVolume(tag, s, &line, &ctl, &v, &channels)) return 0;
        v.front() = value;
        v.back() = value;
        if (int r = d_->SetValues(ctl.id, channels, 0, v))
            Log(tag, QStringLiteral("mixerSetControlDetails returned %1").arg(r));
        else
            Log(tag, QStringLiteral("Volume set to %1").arg(value));
        return 0;
    }

    // Reads the bound from the control's description, so no control values are fetched and the
    // current volume does not matter.
    int GetVolumeMax() override {
        const QString tag = QStringLiteral("GETVOLMAX");
        Session s(*d_);
        MixerLineInfo line;
        MixerControlInfo ctl;
        if (!FindControl(tag, s, LT::kSrcWaveOut, CT::kVolume, &line, &ctl,
                         QStringLiteral(" (Possible no volume control)")))
            return -1;
        return static_cast<int>(ctl.maximum);
    }

    int GetVolume() override {
        const QString tag = QStringLiteral("GETVOL");
        Session s(*d_);
        MixerLineInfo line;
        MixerControlInfo ctl;
        std::vector<uint32_t> v;
        int channels = 0;
        if (!WaveOutVolume(tag, s, &line, &ctl, &v, &channels)) return -1;
        return static_cast<int>(v.front());
    }

    void CheckMuteOut() override {
        const QString tag = QStringLiteral("CHECKMUTE(OUT)");
        Session s(*d_);
        // For a mute control 0 means sound passes and 1 means muted. If a step for the wave output
        // fails, the microphone is left as it is; finding the output already unmuted counts as
        // success and goes on.
        if (!EnsureOne(tag, s, LT::kSrcWaveOut, CT::kMute, QStringLiteral(" (Possible no mute)"), 0,
                       QStringLiteral("mute disabled."), QStringLiteral("mute already disabled")))
            return;
        // This takes the first microphone line the device finds by kind, whereas MicSource walks
        // the sources of the wave-input destination, so the two can be different lines with
        // separate controls.
        EnsureOne(tag, s, LT::kSrcMicrophone, CT::kMute, QStringLiteral(" (Possible no mute)"), 1,
                  QStringLiteral("mic mute enabled."), QStringLiteral("mic mute already enabled"));
    }

    void CheckDbBoost() override {
        const QString tag = QStringLiteral("CHECKDBBOOST");
        Session s(*d_);
        EnsureOne(tag, s, LT::kSrcMicrophone, CT::kOnOff, QStringLiteral(" (Possible no boost)"), 1,
                  QStringLiteral("DB Boost enabled."), QStringLiteral("DB Boost already enabled"));
    }

    void SetMicVolume(unsigned value) override {
        Session s(*d_);
        MixerLineInfo line;
        MixerControlInfo ctl;
        // The order of the tests matters: nothing is asked of a mixer that failed to open, and
        // line.id is valid only once MicSource has succeeded.
        if (s.result() || !MicSource(&line) || d_->GetControlByType(line.id, CT::kVolume, &ctl))
            return;
        // A uniform control accepts a channel count of 1 only, even on a stereo line, so the
        // line's own count must not be passed for it.
        const int channels = ctl.uniform ? 1 : line.channels;
        std::vector<uint32_t> v;
        if (d_->GetValues(ctl.id, channels, 0, &v) || v.empty()) return;
        v.front() = value;
        v.back() = value;
        d_->SetValues(ctl.id, channels, 0, v);
    }

    // Folds the -1 of a failed reading into 0, so a caller that must tell silence from failure
    // needs ReadMicVolume.
    unsigned GetMicVolume() override {
        const int v = ReadMicVolume();
        return v < 0 ? 0u : static_cast<unsigned>(v);
    }

    // This override is required here: the interface's default calls GetMicVolume, which in this
    // class calls ReadMicVolume, and the two would recurse without end.
    int ReadMicVolume() override {
        Session s(*d_);
        MixerLineInfo line;
        MixerControlInfo ctl;
        if (s.result() || !MicSource(&line) || d_->GetControlByType(line.id, CT::kVolume, &ctl))
            return -1;
        std::vector<uint32_t> v;
        if (d_->GetValues(ctl.id, ctl.uniform ? 1 : line.channels, 0, &v) || v.empty()) return -1;
        // Caps the value at the largest int so that a big reading cannot turn negative and pass
        // for the -1 of a failure: 0xffffffff comes back as 2147483647.
        return static_cast<int>(std::min<uint32_t>(v.front(), 0x7fffffff));
    }

    void CheckMuteIn() override {
        const QString tag = QStringLiteral("CHECKMUTE(IN)");
        Session s(*d_);
        MixerLineInfo line;
        MixerControlInfo ctl;
        if (!RecordingControl(tag, s, CT::kMute, &line, &ctl)) return;
        std::vector<uint32_t> v;
        // One channel and an item count of 0 also suit the list control that RecordingControl may
        // fall back to; there they address its first item.
        if (int r = d_->GetValues(ctl.id, 1, 0, &v); r || v.empty()) {
            Log(tag, QStringLiteral("mixerGetControlDetails returned %1").arg(r));
            return;
        }
        if (v.front() == 0) {
            Log(tag, QStringLiteral("mute already disabled"));
            return;
        }
        if (WriteOne(tag, ctl, 0)) Log(tag, QStringLiteral("mute disabled."));
    }

    void CheckSelect() override {
        const QString tag = QStringLiteral("CHECKSELECT");
        Session s(*d_);
        MixerLineInfo line;
        MixerControlInfo ctl;
        if (!RecordingControl(tag, s, CT::kMux, &line, &ctl)) return;
        QStringList names;
        if (int r = d_->GetListTexts(ctl.id, &names)) {
            Log(tag, QStringLiteral("mixerGetControlDetails returned %1").arg(r));
            return;
        }
        // Stays -1 until a name matches, and then nothing is written, so a card with other item
        // names keeps its recording source.
        int selected = -1;
        for (int i = 0; i < names.size(); ++i) {
            const QString name = names[i].toLower();
            Log(tag, QStringLiteral("Control %1: %2").arg(i).arg(name));
            // The whole lowercased name must match, so "Mic Boost" does not. The loop runs on
            // after a match, which logs all the names and lets the last match win.
            if (name == QLatin1String("mic") || name == QLatin1String("microphone")) selected = i;
        }
        if (selected < 0) {
            Log(tag, QStringLiteral("Unable to find microphone control"));
            return;
        }
        const int items = static_cast<int>(names.size());
        std::vector<uint32_t> v;
        // Reading with the full item count gives the vector one value per item, the layout that
        // the write below has to use.
        if (int r = d_->GetValues(ctl.id, 1, items, &v)) {
            Log(tag, QStringLiteral("mixerGetControlDetails returned %1").arg(r));
            return;
        }
        // With one channel the index in the vector is the item number. For the items "Line",
        // "Microphone", "CD" the selected index is 1 and the values become {0, 1, 0}; on a
        // multiple-select list this also switches the other sources off.
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int>(i) == selected ? 1 : 0;
        if (int r = d_->SetValues(ctl.id, 1, items, v))
            Log(tag, QStringLiteral("mixerSetControlDetails returned %1").arg(r));
        else
            Log(tag, QStringLiteral("Microphone Selected."));
    }

    void DumpMixerType() override {
        const QString tag = QStringLiteral("DUMPMIXERTYPE");
        Session s(*d_);
        if (s.result()) {
            Always(tag, QStringLiteral("mixerOpen returned %1").arg(s.result()));
            return;
        }
        MixerCaps caps;
        if (int r = d_->GetCaps(&caps)) {
            Always(tag, QStringLiteral("mixerGetDevCaps returned %1").arg(r));
            return;
        }
        // The major number sits in bits 8 to 15 and the minor in bits 0 to 7, so 0x0102 prints as
        // "version:1.2".
        Always(tag, QStringLiteral("Mixer:%1, version:%2.%3")
                        .arg(caps.productName)
                        .arg((caps.driverVersion >> 8) & 0xff)
                        .arg(caps.driverVersion & 0xff));
    }

  private:
    void Log(const QString& tag, const QString& text) {
        if (debug_ != 0) Always(tag, text);
    }
    // The logger may be empty, in which case the text is dropped. Log adds the debug-level test on
    // top of this.
    void Always(const QString& tag, const QString& text) {
        if (log_) log_(tag, text);
    }

    // Open, line by kind, control by type; each failure logged with its step's text.
    bool FindControl(const QString& tag, const Session& s, LT lineType, CT type,
                     MixerLineInfo* line, MixerControlInfo* ctl, const QString& missing) {
        // The steps depend on each other: the line lookup needs an open mixer, and the control
        // lookup needs the id that the line lookup filled in.
        if (s.result()) {
            Log(tag, QStringLiteral("mixerOpen returned %1").arg(s.result()));
            return false;
        }
        if (int r = d_->GetLineByType(lineType, line)) {
            Log(tag, QStringLiteral("mixerGetLineInfo returned %1").arg(r));
            return false;
        }
        if (int r = d_->GetControlByType(line->id, type, ctl)) {
            Log(tag, QStringLiteral("mixerGetLineControls returned %1%2").arg(r).arg(missing));
            return false;
        }
        return true;
    }

    bool WaveOutVolume(const QString& tag, const Session& s, MixerLineInfo* line,
                       MixerControlInfo* ctl, std::vector<uint32_t>* v, int* channels) {
        if (!FindControl(tag, s, LT::kSrcWaveOut, CT::kVolume, line, ctl,
                         QStringLiteral(" (Possible no volume control)")))
            return false;
        *channels = ctl->uniform ? 1 : line->channels;
        int r = d_->GetValues(ctl->id, *channels, 0, v);
        // Success without values is turned into an error, so callers may use front() and back()
        // without checking for an empty vector.
        if (r == kMixerOk && v->empty()) r = kMixerError;
        if (r) {
            Log(tag, QStringLiteral("mixerGetControlDetails returned %1").arg(r));
            return false;
        }
        return true;
    }

    bool ReadOne(const QString& tag, const Session& s, LT lineType, CT type, const QString& missing,
                 MixerControlInfo* ctl, uint32_t* value) {
        MixerLineInfo line;
        if (!FindControl(tag, s, lineType, type, &line, ctl, missing)) return false;
        std::vector<uint32_t> v;
        // Asking for one channel returns a single value for the whole line, which fits switches
        // such as mute and boost, whatever the line's channel count.
        int r = d_->GetValues(ctl->id, 1, 0, &v);
        if (r == kMixerOk && v.empty()) r = kMixerError;
        if (r) {
            Log(tag, QStringLiteral("mixerGetControlDetails returned %1").arg(r));
            return false;
        }
        *value = v.front();
        return true;
    }

    bool WriteOne(const QString& tag, const MixerControlInfo& ctl, uint32_t value) {
        if (int r = d_->SetValues(ctl.id, 1, 0, {value})) {
            Log(tag, QStringLiteral("mixerSetControlDetails returned %1").arg(r));
            return false;
        }
        return true;
    }

    // Sets the single value of a line's control to `want` unless it has it: logs `done` after the
    // write, `already` when there was nothing to write. False when a step failed (logged).
    bool EnsureOne(const QString& tag, const Session& s, LT lineType, CT type,
                   const QString& missing, uint32_t want, const QString& done,
                   const QString& already) {
        uint32_t value = 0;
        MixerControlInfo ctl;
        if (!ReadOne(tag, s, lineType, type, missing, &ctl, &value)) return false;
        // The comparison is exact: with 1 wanted, a control that reads 0 is written, and one that
        // reads 1 is left alone.
        if (value == want) {
            Log(tag, already);
            return true;
        }
        if (!WriteOne(tag, ctl, want)) return false;
        Log(tag, done);
        return true;
    }

    // The wave-input destination's control of `type` (kMute or kMux), else its kMixer control.
    bool RecordingControl(const QString& tag, const Session& s, CT type, MixerLineInfo* line,
                          MixerControlInfo* ctl) {
        if (s.result()) {
            Log(tag, QStringLiteral("mixerOpen returned %1").arg(s.result()));
            return false;
        }
        if (int r = d_->GetLineByType(LT::kDstWaveIn, line)) {
            Log(tag, QStringLiteral("mixerGetLineInfo returned %1").arg(r));
            return false;
        }
        // A failure here is logged but does not end the search. The second lookup fills the same
        // ctl, so the caller gets whichever control was found and can tell them apart only by its
        // type.
        if (int r = d_->GetControlByType(line->id, type, ctl)) {
            Log(tag, QStringLiteral("mixerGetLineControls(MUX) returned %1").arg(r));
            if (int r2 = d_->GetControlByType(line->id, CT::kMixer, ctl)) {
                Log(tag, QStringLiteral("mixerGetLineControls(MIXER) returned %1").arg(r2));
                return false;
            }
        }
        return true;
    }

    // The microphone source of the wave-input destination, else the last source walked.
    bool MicSource(MixerLineInfo* out) {
        MixerLineInfo dest;
        // The caller must have opened the mixer. Failures are not logged here, and out is left
        // untouched when the result is false.
        if (d_->GetLineByType(LT::kDstWaveIn, &dest)) return false;
        bool found = false;
        for (int i = 0; i < dest.connections; ++i) {
            MixerLineInfo src;
            // A source that cannot be read is skipped rather than ending the walk. Each readable
            // one overwrites out, so with "Line" and "CD" alone the result is "CD", while a
            // microphone stops the loop at once.
            if (d_->GetSourceLine(dest.id, i, &src)) continue;
            *out = src;
            found = true;
            if (src.type == LT::kSrcMicrophone) break;
        }
        return found;
    }

    std::shared_ptr<IMixerDevice> d_;
    AudioLogger log_;
    // Starts at 0, so Log stays quiet until SetDebugLevel is given another value.
    int debug_ = 0;
};

}  // namespace

std::unique_ptr<IMixer> CreateMixer(std::shared_ptr<IMixerDevice> device, AudioLogger log) {
    // Replacing null here lets Mixer use its device without null checks; the operations then fail
    // at Open with kMixerBadDeviceId.
    if (!device) device = CreateNoMixerDevice();
    return std::make_unique<Mixer>(std::move(device), std::move(log));
}

std::shared_ptr<IMixerDevice> CreateNoMixerDevice() {
    return std::make_shared<NoMixerDevice>();
}

}  // namespace hvn
