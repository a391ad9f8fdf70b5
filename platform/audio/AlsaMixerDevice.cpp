// The ALSA mixer as lines and controls. At each Open the card's simple elements are looked up
// and arranged the way the telephone expects a mixer to look:
//   destination "Speakers":  source "Wave" (element PCM: playback volume, mute = playback switch
//                            off; without a PCM element the level of the telephone's own output,
//                            a gain on its samples), source "Microphone" (element Mic: its playback
//                            path is the monitor; volume, mute; "Mic Boost" as the on/off switch)
//   destination "Recording": mute = capture switch off of "Capture"; the source list = the
//                            enumerated capture element ("Capture Source", "Input Source"...);
//                            source "Microphone" (Mic capture volume, else Capture volume)
// Volumes are scaled to 0..65535. An element the card lacks is a control the card lacks: the
// operation asking for it logs and changes nothing. PipeWire and PulseAudio offer Master and
// Capture only: there the wave volume is our own stream's, never Master, which is the level of
// the whole desktop.
#include "platform/audio/AlsaMessages.h"
#include "platform/audio/AlsaPcm.h"
#include "platform/audio/Mixer.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cmath>

namespace hvn {

namespace {

using LT = MixerLineType;
using CT = MixerControlType;

// Holds one open mixer handle and a flat model of it. Open attaches the card and has Build fill
// lines_ and controls_; the lookups then search those vectors, while GetValues and SetValues go
// through Check to Read and Write, which talk to ALSA. Ids are vector positions, so they hold only
// until the next Open or Close. Without a handle the public operations answer kMixerInvalHandle,
// except Open and Close.
class AlsaMixerDevice : public IMixerDevice {
  public:
    AlsaMixerDevice(QString card, StreamGain gain)
        : card_(std::move(card)), gain_(std::move(gain)) {}
    ~AlsaMixerDevice() override { Close(); }

    // Can be called again on an open device: it closes first, so lines and controls are built
    // afresh. On failure the device is left closed, with no handle and an empty model.
    int Open() override {
        Close();
        if (snd_mixer_open(&h_, 0) < 0) {
            // Close tests h_, so a failed open must leave it null, or Close would hand ALSA a
            // handle that does not exist.
            h_ = nullptr;
            return kMixerNoMem;
        }
        QByteArray name = card_.toLocal8Bit();
        if (snd_mixer_attach(h_, name.constData()) < 0) {
            name = "hw:0";
            // Only "default" falls back to the first hardware card; a card chosen by name that
            // cannot be attached is an error, so the user does not end up moving another card's
            // levels. name keeps whichever device was attached, and ReadCaps below describes that
            // one.
            if (card_ != QLatin1String("default") || snd_mixer_attach(h_, name.constData()) < 0) {
                Close();
                return kMixerBadDeviceId;
            }
        }
        // Simple elements exist only after the class is registered and the elements are loaded;
        // Build would find none if it ran before this.
        if (snd_mixer_selem_register(h_, nullptr, nullptr) < 0 || snd_mixer_load(h_) < 0) {
            Close();
            return kMixerBadDeviceId;
        }
        ReadCaps(name);
        Build();
        return kMixerOk;
    }

    // May be called repeatedly. The model goes together with the handle because each Control's
    // elem points into memory the handle owns and would dangle after snd_mixer_close.
    void Close() override {
        if (h_) snd_mixer_close(h_);
        h_ = nullptr;
        lines_.clear();
        controls_.clear();
    }

    int GetCaps(MixerCaps* caps) override {
        if (!h_) return kMixerInvalHandle;
        *caps = caps_;
        return kMixerOk;
    }

    // Returns the first line of the type. With microphone lines on both sides this is the playback
    // one, since Build adds the speaker side first; the recording one is reached through
    // GetSourceLine.
    int GetLineByType(MixerLineType type, MixerLineInfo* line) override {
        if (!h_) return kMixerInvalHandle;
        for (const MixerLineInfo& l : lines_) {
            if (l.type == type) {
                *line = l;
                return kMixerOk;
            }
        }
        return kMixerInvalLine;
    }

    int GetSourceLine(int destinationId, int index, MixerLineInfo* line) override {
        if (!h_) return kMixerInvalHandle;
        int n = 0;
        for (const MixerLineInfo& l : lines_) {
            if (l.destination == destinationId && destinationId >= 0 && n++ == index) {
                *line = l;
                return kMixerOk;
            }
        }
        return kMixerInvalLine;
    }

    int GetControlByType(int lineId, MixerControlType type, MixerControlInfo* control) override {
        if (!h_) return kMixerInvalHandle;
        for (const Control& c : controls_) {
            if (c.line == lineId && c.info.type == type) {
                *control = c.info;
                return kMixerOk;
            }
        }
        return kMixerInvalControl;
    }

    // Replaces the contents of values: one entry per list item for an enumerated control, else one
    // per requested channel. Asking for one channel of a stereo control reads the left one.
    int GetValues(int controlId, int channels, int items, std::vector<uint32_t>* values) override {
        Control* c = nullptr;
        if (int r = Check(controlId, channels, items, &c)) return r;
        values->clear();
        if (c->kind == kEnum) {
            unsigned current = 0;
            snd_mixer_selem_get_enum_item(c->elem, SND_MIXER_SCHN_FRONT_LEFT, &current);
            const int n = std::max(1, items);
            // The list comes back as flags, not as an index: three items with the second selected
            // give 0, 1, 0. With items = 0 a single flag comes back, telling whether the first
            // item is selected.
            for (int i = 0; i < n; ++i) values->push_back(static_cast<unsigned>(i) == current);
            return kMixerOk;
        }
        for (int ch = 0; ch < channels; ++ch) values->push_back(Read(*c, Channel(*c, ch)));
        return kMixerOk;
    }

    // Checks the size of values before touching the card. A failure on the second channel returns
    // an error but leaves the first channel already changed.
    int SetValues(int controlId, int channels, int items,
                  const std::vector<uint32_t>& values) override {
        Control* c = nullptr;
        if (int r = Check(controlId, channels, items, &c)) return r;
        const size_t count = static_cast<size_t>(std::max(1, items) * channels);
        if (values.size() < count) return kMixerInvalParam;
        if (c->kind == kEnum) {
            for (int i = 0; i < std::max(1, items); ++i) {
                // The first non-zero flag picks the item and the rest are ignored: 0, 1, 0 selects
                // item 1. If all flags are zero, the selection stays as it is and the call still
                // succeeds.
                if (values[i] == 0) continue;
                const int err =
                    snd_mixer_selem_set_enum_item(c->elem, SND_MIXER_SCHN_FRONT_LEFT, i);
                // Stereo lists take the item on both channels; a mono one refuses the second.
                snd_mixer_selem_set_enum_item(c->elem, SND_MIXER_SCHN_FRONT_RIGHT, i);
                return err < 0 ? kMixerError : kMixerOk;
            }
            return kMixerOk;
        }
        // Loops over the control's own channels, not the caller's, so that one value sets both
        // sides: on a stereo line with channels = 1, std::min picks values[0] for left and right.
        const int lineChannels = LineChannels(*c);
        for (int ch = 0; ch < lineChannels; ++ch) {
            const uint32_t v = values[std::min(ch, channels - 1)];
            // Clamping to the control's maximum limits a volume to 65535 and turns any non-zero
            // mute or switch value into 1.
            if (Write(*c, Channel(*c, ch), std::min(v, c->info.maximum)) < 0) return kMixerError;
        }
        return kMixerOk;
    }

    // The texts are in ALSA's item order, the same order as the flags of GetValues and SetValues,
    // so a position found here can be used there.
    int GetListTexts(int controlId, QStringList* names) override {
        if (!h_) return kMixerInvalHandle;
        if (controlId < 0 || controlId >= static_cast<int>(controls_.size()))
            return kMixerInvalControl;
        const Control& c = controls_[controlId];
        if (c.kind != kEnum) return kMixerInvalParam;
        *names = c.items;
        return kMixerOk;
    }

  private:
    // Says which ALSA calls Read and Write use, which the control type alone does not tell:
    // kVolume may be a playback, capture or stream volume. A new kind needs a case in both
    // switches.
    enum Kind {
        kPlayVolume,
        kCaptureVolume,
        kPlayMute,
        kCaptureMute,
        kBoostSwitch,
        kBoostVolume,
        kEnum,
        kStreamVolume  // no element: the gain of our own output
    };
    struct Control {
        MixerControlInfo info;
        int line = -1;
        // Owned by the mixer handle, not by this struct; null for kStreamVolume, so that kind must
        // not reach an snd_mixer_selem call.
        snd_mixer_elem_t* elem = nullptr;
        Kind kind = kPlayVolume;
        QStringList items;
    };

    // Matches the whole name without regard to case, so "Mic" does not find "Mic Boost". Inactive
    // elements and those with an index above 0 are passed over. Null means the card lacks the
    // element, and Build leaves out what depends on it.
    snd_mixer_elem_t* Find(const char* name) const {
        for (snd_mixer_elem_t* e = snd_mixer_first_elem(h_); e; e = snd_mixer_elem_next(e))
            if (snd_mixer_selem_is_active(e) && qstricmp(snd_mixer_selem_get_name(e), name) == 0 &&
                snd_mixer_selem_get_index(e) == 0)
                return e;
        return nullptr;
    }

    void ReadCaps(const QByteArray& name) {
        caps_.productName = card_;
        // Major version in the high byte, minor in the low: 1.2 gives 0x0102.
        caps_.driverVersion = (SND_LIB_MAJOR << 8) | SND_LIB_MINOR;
        snd_ctl_t* ctl = nullptr;
        // The name is optional: if the control device cannot be opened or queried, productName
        // stays the card string set above and Open still succeeds.
        if (snd_ctl_open(&ctl, name.constData(), SND_CTL_NONBLOCK) == 0) {
            snd_ctl_card_info_t* info = nullptr;
            snd_ctl_card_info_alloca(&info);
            if (snd_ctl_card_info(ctl, info) == 0)
                caps_.productName = QString::fromLocal8Bit(snd_ctl_card_info_get_name(info));
            snd_ctl_close(ctl);
        }
    }

    // The new id is the vector position, which is why lines_ can be indexed by id here and in
    // LineChannels. A source's destination must therefore be added before it; -1 marks a line that
    // is itself a destination.
    int AddLine(LT type, const QString& name, int channels, int destination) {
        MixerLineInfo l;
        l.id = static_cast<int>(lines_.size());
        l.type = type;
        l.name = name;
        l.channels = channels;
        l.destination = destination;
        if (destination >= 0) ++lines_[destination].connections;
        lines_.push_back(l);
        return l.id;
    }
    // The line must already exist, since its channel count decides uniform. As with lines, the id
    // is the position in controls_, and Check and GetListTexts index by it.
    void AddControl(int line, CT type, Kind kind, snd_mixer_elem_t* elem, const QString& name) {
        Control c;
        c.info.id = static_cast<int>(controls_.size());
        c.info.type = type;
        c.info.name = name;
        c.info.uniform = LineChannels(line) == 1;
        c.info.maximum = type == CT::kVolume ? 65535 : 1;
        c.line = line;
        c.elem = elem;
        c.kind = kind;
        if (kind == kEnum) {
            const int n = snd_mixer_selem_get_enum_items(elem);
            for (int i = 0; i < n; ++i) {
                // The buffer is zeroed and ALSA is told one byte less than its size, so the last
                // byte stays zero and a long item name is cut rather than left unterminated.
                char text[64] = {};
                snd_mixer_selem_get_enum_item_name(elem, i, sizeof text - 1, text);
                c.items << QString::fromLocal8Bit(text);
            }
            c.info.items = static_cast<int>(c.items.size());
            // A list has one selection whatever the line's channel count; Recording has two
            // channels, so the value derived above would be wrong for it.
            c.info.uniform = true;
        }
        controls_.push_back(c);
    }
    int LineChannels(int line) const { return lines_[line].channels; }
    // A uniform control counts as one channel even on a stereo line, so SetValues writes it once.
    int LineChannels(const Control& c) const { return c.info.uniform ? 1 : LineChannels(c.line); }

    // Needs a loaded mixer and empty vectors, as Open provides. The order matters: destinations
    // come before their sources, and the speaker side before the recording side, which decides
    // what GetLineByType finds first.
    void Build() {
        // Playback side.
        const int speakers = AddLine(LT::kDstSpeakers, QStringLiteral("Speakers"), 2, -1);
        snd_mixer_elem_t* wave = Find("PCM");
        // A PCM element with only a switch is treated as absent, so the stream gain can stand in
        // as the wave volume. If gain_ is null as well, there is no Wave line at all.
        if (wave && !snd_mixer_selem_has_playback_volume(wave)) wave = nullptr;
        if (!wave && gain_) {
            const int l = AddLine(LT::kSrcWaveOut, QStringLiteral("Wave"), 1, speakers);
            AddControl(l, CT::kVolume, kStreamVolume, nullptr, QStringLiteral("Volume"));
        } else if (wave) {
            const int ch = snd_mixer_selem_is_playback_mono(wave) ? 1 : 2;
            const int l = AddLine(LT::kSrcWaveOut, QStringLiteral("Wave"), ch, speakers);
            if (snd_mixer_selem_has_playback_volume(wave))
                AddControl(l, CT::kVolume, kPlayVolume, wave, QStringLiteral("Volume"));
            if (snd_mixer_selem_has_playback_switch(wave))
                AddControl(l, CT::kMute, kPlayMute, wave, QStringLiteral("Mute"));
        }
        snd_mixer_elem_t* mic = Find("Mic");
        snd_mixer_elem_t* boost = Find("Mic Boost");
        int micLine = -1;
        // The monitor line needs a playback volume or switch; a Mic element with capture controls
        // only appears on the recording side below.
        if (mic && (snd_mixer_selem_has_playback_volume(mic) ||
                    snd_mixer_selem_has_playback_switch(mic))) {
            micLine = AddLine(LT::kSrcMicrophone, QStringLiteral("Microphone"),
                              snd_mixer_selem_is_playback_mono(mic) ? 1 : 2, speakers);
            if (snd_mixer_selem_has_playback_volume(mic))
                AddControl(micLine, CT::kVolume, kPlayVolume, mic, QStringLiteral("Volume"));
            if (snd_mixer_selem_has_playback_switch(mic))
                AddControl(micLine, CT::kMute, kPlayMute, mic, QStringLiteral("Mute"));
        }
        // Recording side.
        const int rec = AddLine(LT::kDstWaveIn, QStringLiteral("Recording"), 2, -1);
        if (snd_mixer_elem_t* cap = Find("Capture"); cap && snd_mixer_selem_has_capture_switch(cap))
            AddControl(rec, CT::kMute, kCaptureMute, cap, QStringLiteral("Capture"));
        for (snd_mixer_elem_t* e = snd_mixer_first_elem(h_); e; e = snd_mixer_elem_next(e)) {
            if (snd_mixer_selem_is_active(e) && snd_mixer_selem_is_enumerated(e) &&
                snd_mixer_selem_is_enum_capture(e)) {
                AddControl(rec, CT::kMux, kEnum, e,
                           QString::fromLocal8Bit(snd_mixer_selem_get_name(e)));
                // Only the first enumerated capture element becomes the source list, so Recording
                // has at most one kMux control.
                break;
            }
        }
        // Mic's own capture volume is preferred because it affects that input alone; the general
        // Capture volume is the substitute.
        snd_mixer_elem_t* micCapture =
            (mic && snd_mixer_selem_has_capture_volume(mic)) ? mic : nullptr;
        if (!micCapture) {
            snd_mixer_elem_t* cap = Find("Capture");
            if (cap && snd_mixer_selem_has_capture_volume(cap)) micCapture = cap;
        }
        int recMic = -1;
        if (micCapture) {
            recMic = AddLine(LT::kSrcMicrophone, QStringLiteral("Microphone"),
                             snd_mixer_selem_is_capture_mono(micCapture) ? 1 : 2, rec);
            AddControl(recMic, CT::kVolume, kCaptureVolume, micCapture, QStringLiteral("Volume"));
        }
        // The boost belongs to the first microphone line, the one looked up by kind.
        if (boost) {
            int line = micLine >= 0 ? micLine : recMic;
            // With no microphone line on either side, a bare one is added under Speakers to carry
            // the boost. Coming after Recording does no harm, as GetSourceLine goes by destination
            // and not by position.
            if (line < 0)
                line = AddLine(LT::kSrcMicrophone, QStringLiteral("Microphone"), 1, speakers);
            // A boost with a switch is turned on and off by it; one with only a volume is driven
            // as a switch by Read and Write.
            const bool isSwitch = snd_mixer_selem_has_playback_switch(boost) ||
                                  snd_mixer_selem_has_capture_switch(boost);
            AddControl(line, CT::kOnOff, isSwitch ? kBoostSwitch : kBoostVolume, boost,
                       QStringLiteral("Mic Boost"));
            // Write sets the boost on all channels at once, so the control takes a single value
            // even on a stereo microphone line. back() is the control just added.
            controls_.back().info.uniform = true;
        }
    }

    // Shared gate of GetValues and SetValues; sets *out only on success. One channel is accepted
    // for each control, the line's full count only if the control is not uniform. items may be 0
    // or exactly the control's count, so on a stereo volume channels = 2 passes and 3 is refused.
    int Check(int controlId, int channels, int items, Control** out) {
        if (!h_) return kMixerInvalHandle;
        if (controlId < 0 || controlId >= static_cast<int>(controls_.size()))
            return kMixerInvalControl;
        Control& c = controls_[controlId];
        if (channels != 1 && (channels != LineChannels(c.line) || c.info.uniform))
            return kMixerInvalParam;
        if (items != 0 && items != c.info.items) return kMixerInvalParam;
        *out = &c;
        return kMixerOk;
    }

    // Build creates lines of one or two channels only, so left and right are enough.
    static snd_mixer_selem_channel_id_t Channel(const Control&, int ch) {
        return ch == 0 ? SND_MIXER_SCHN_FRONT_LEFT : SND_MIXER_SCHN_FRONT_RIGHT;
    }

    // An empty range gives 0 instead of dividing by zero. With a range of 0 to 64, step 32 becomes
    // 32767.5, rounded to 32768.
    static uint32_t Scale(long v, long lo, long hi) {
        if (hi <= lo) return 0;
        return static_cast<uint32_t>(std::llround(double(v - lo) * 65535.0 / double(hi - lo)));
    }
    // Rounds to the nearest step, so a value read can be written back unchanged: 32768 on a range
    // of 0 to 64 is 32.0005, which gives step 32 again.
    static long Unscale(uint32_t v, long lo, long hi) {
        return lo + std::lround(double(v) * double(hi - lo) / 65535.0);
    }

    uint32_t Read(const Control& c, snd_mixer_selem_channel_id_t ch) const {
        long lo = 0, hi = 0, v = 0;
        int sw = 0;
        switch (c.kind) {
            case kPlayVolume:
                snd_mixer_selem_get_playback_volume_range(c.elem, &lo, &hi);
                snd_mixer_selem_get_playback_volume(c.elem, ch, &v);
                return Scale(v, lo, hi);
            case kCaptureVolume:
                snd_mixer_selem_get_capture_volume_range(c.elem, &lo, &hi);
                snd_mixer_selem_get_capture_volume(c.elem, ch, &v);
                return Scale(v, lo, hi);
            case kPlayMute:
                snd_mixer_selem_get_playback_switch(c.elem, ch, &sw);
                // ALSA's switch is 1 when sound passes, a mute control is 1 when it does not,
                // hence the inversion here and in Write.
                return sw ? 0 : 1;
            case kCaptureMute:
                snd_mixer_selem_get_capture_switch(c.elem, ch, &sw);
                return sw ? 0 : 1;
            case kBoostSwitch:
                // Same preference as in Write, playback before capture, so that the state read is
                // that of the switch which was set.
                if (snd_mixer_selem_has_playback_switch(c.elem))
                    snd_mixer_selem_get_playback_switch(c.elem, ch, &sw);
                else
                    snd_mixer_selem_get_capture_switch(c.elem, ch, &sw);
                return sw ? 1 : 0;
            case kBoostVolume:
                if (snd_mixer_selem_has_playback_volume(c.elem)) {
                    snd_mixer_selem_get_playback_volume_range(c.elem, &lo, &hi);
                    snd_mixer_selem_get_playback_volume(c.elem, ch, &v);
                } else {
                    snd_mixer_selem_get_capture_volume_range(c.elem, &lo, &hi);
                    snd_mixer_selem_get_capture_volume(c.elem, ch, &v);
                }
                // Any step above the lowest counts as on, including a higher one set by another
                // program.
                return v > lo ? 1 : 0;
            case kEnum:
                return 0;
            case kStreamVolume:
                // gain_ cannot be null here, since Build makes this kind of control only when
                // there is a gain.
                return gain_->load();
        }
        return 0;
    }

    // Returns ALSA's result, negative on failure, which SetValues turns into kMixerError. value is
    // already limited to the control's maximum.
    int Write(const Control& c, snd_mixer_selem_channel_id_t ch, uint32_t value) {
        long lo = 0, hi = 0;
        switch (c.kind) {
            case kPlayVolume:
                snd_mixer_selem_get_playback_volume_range(c.elem, &lo, &hi);
                return snd_mixer_selem_set_playback_volume(c.elem, ch, Unscale(value, lo, hi));
            case kCaptureVolume:
                snd_mixer_selem_get_capture_volume_range(c.elem, &lo, &hi);
                return snd_mixer_selem_set_capture_volume(c.elem, ch, Unscale(value, lo, hi));
            case kPlayMute:
                return snd_mixer_selem_set_playback_switch(c.elem, ch, value ? 0 : 1);
            case kCaptureMute:
                return snd_mixer_selem_set_capture_switch(c.elem, ch, value ? 0 : 1);
            case kBoostSwitch:
                if (snd_mixer_selem_has_playback_switch(c.elem))
                    return snd_mixer_selem_set_playback_switch_all(c.elem, value ? 1 : 0);
                return snd_mixer_selem_set_capture_switch_all(c.elem, value ? 1 : 0);
            case kBoostVolume: {
                // "On" is the first boost step: louder, without the top steps' clipping.
                const bool playback = snd_mixer_selem_has_playback_volume(c.elem);
                if (playback)
                    snd_mixer_selem_get_playback_volume_range(c.elem, &lo, &hi);
                else
                    snd_mixer_selem_get_capture_volume_range(c.elem, &lo, &hi);
                // With a range of 0 to 3, on writes 1 and off writes 0; std::min keeps a range of
                // a single step within its bounds.
                const long v = value ? std::min(hi, lo + 1) : lo;
                return playback ? snd_mixer_selem_set_playback_volume_all(c.elem, v)
                                : snd_mixer_selem_set_capture_volume_all(c.elem, v);
            }
            case kEnum:
                return 0;
            case kStreamVolume:
                // Reaches no ALSA element: the value goes into the shared atomic, where the other
                // holders of the gain can load it from their own threads.
                gain_->store(std::min<uint32_t>(value, 65535u));
                return 0;
        }
        return 0;
    }

    QString card_;
    // May be null; then a card without a usable PCM element has no wave volume.
    StreamGain gain_;
    snd_mixer_t* h_ = nullptr;
    MixerCaps caps_;
    std::vector<MixerLineInfo> lines_;
    std::vector<Control> controls_;
};

}  // namespace

// Passes no gain, so the Wave line exists only if the card has a PCM element with a playback
// volume.
std::shared_ptr<IMixerDevice> CreateAlsaMixerDevice(const QString& card) {
    QuietAlsaMessages();
    return std::make_shared<AlsaMixerDevice>(card, nullptr);
}

// The device shares ownership of the gain, so the level outlives whichever holder goes first.
// ALSA's messages are silenced before the first Open can cause any.
std::shared_ptr<IMixerDevice> CreateAlsaMixerDevice(const QString& card, StreamGain gain) {
    QuietAlsaMessages();
    return std::make_shared<AlsaMixerDevice>(card, std::move(gain));
}

}  // namespace hvn
