/*
 * Keeps a sound card's lines and controls in two vectors and answers mixer calls from them. The
 * Add* calls build the card; a line's or control's id is its index, so entries are only appended
 * and searches follow the order of adding. Lookups and value access need a successful Open first,
 * which is counted so that tests can check that each one was closed. GetValues and SetValues both
 * pass through CheckAccess, then translate between the caller's channel count and the channels
 * actually stored. The direct accessors for tests skip the open check.
 */
#include "platform/audio/SimulatedMixer.h"

#include <algorithm>

namespace hvn {

using LT = MixerLineType;
using CT = MixerControlType;

namespace {
bool IsList(CT t) {
    return t == CT::kMux || t == CT::kMixer;
}
// Controls whose values are 0 or 1, lists included, since each list item is on or off.
bool IsSwitch(CT t) {
    return t == CT::kMute || t == CT::kOnOff || IsList(t);
}
}  // namespace

std::shared_ptr<SimulatedMixer> SimulatedMixer::Typical() {
    auto m = std::make_shared<SimulatedMixer>();
    const int speakers = m->AddDestination(LT::kDstSpeakers, QStringLiteral("Speakers"), 2);
    const int wave = m->AddSource(speakers, LT::kSrcWaveOut, QStringLiteral("Wave"), 2);
    m->AddControl(wave, CT::kVolume,
                  {QStringLiteral("Wave Volume"), false, 0, 65535, {}, {49152, 49152}});
    m->AddControl(wave, CT::kMute, {QStringLiteral("Wave Mute"), true, 0, 1, {}, {1}});
    const int mic = m->AddSource(speakers, LT::kSrcMicrophone, QStringLiteral("Microphone"), 1);
    m->AddControl(mic, CT::kVolume,
                  {QStringLiteral("Microphone Volume"), true, 0, 65535, {}, {32768}});
    m->AddControl(mic, CT::kMute, {QStringLiteral("Microphone Mute"), true, 0, 1, {}, {0}});
    m->AddControl(mic, CT::kOnOff, {QStringLiteral("Mic Boost"), true, 0, 1, {}, {0}});
    const int cd = m->AddSource(speakers, LT::kSrcCompactDisc, QStringLiteral("CD Audio"), 2);
    m->AddControl(cd, CT::kVolume,
                  {QStringLiteral("CD Volume"), false, 0, 65535, {}, {32768, 32768}});

    const int rec = m->AddDestination(LT::kDstWaveIn, QStringLiteral("Recording Control"), 2);
    m->AddControl(rec, CT::kMute, {QStringLiteral("Recording Mute"), true, 0, 1, {}, {1}});
    m->AddControl(rec, CT::kMux,
                  {QStringLiteral("Recording Source"),
                   true,
                   0,
                   1,
                   {QStringLiteral("Line"), QStringLiteral("Microphone"), QStringLiteral("CD")},
                   {1, 0, 0}});
    const int recLine = m->AddSource(rec, LT::kSrcLine, QStringLiteral("Line"), 2);
    m->AddControl(recLine, CT::kVolume,
                  {QStringLiteral("Line Volume"), false, 0, 65535, {}, {32768, 32768}});
    const int recMic = m->AddSource(rec, LT::kSrcMicrophone, QStringLiteral("Microphone"), 1);
    m->AddControl(recMic, CT::kVolume,
                  {QStringLiteral("Microphone Volume"), true, 0, 65535, {}, {16384}});
    return m;
}

int SimulatedMixer::AddDestination(MixerLineType type, const QString& name, int channels) {
    MixerLineInfo l;
    l.id = static_cast<int>(lines_.size());
    l.type = type;
    l.name = name;
    l.channels = std::max(1, channels);
    lines_.push_back(l);
    return l.id;
}

int SimulatedMixer::AddSource(int destinationId, MixerLineType type, const QString& name,
                              int channels) {
    const int id = AddDestination(type, name, channels);
    lines_[id].destination = destinationId;
    // The destination must have been added before its source to be counted. With any other id the
    // line is still stored, but no connection count rises.
    if (destinationId >= 0 && destinationId < id) ++lines_[destinationId].connections;
    return id;
}

int SimulatedMixer::AddControl(int lineId, MixerControlType type, ControlSpec control) {
    Control c;
    c.info.id = static_cast<int>(controls_.size());
    c.info.type = type;
    c.info.name = control.name;
    c.info.uniform = control.uniform;
    c.info.minimum = control.minimum;
    // A switch has a maximum of 1 whatever the caller gave, so writing 5 to a mute through
    // SetValues stores 1.
    c.info.maximum = IsSwitch(type) ? 1 : control.maximum;
    c.info.items = IsList(type) ? static_cast<int>(control.items.size()) : 0;
    c.line = lineId;
    c.items = control.items;
    controls_.push_back(c);
    Control& stored = controls_.back();
    // Sizes the values as items times stored channels: 1 x 2 for "Wave Volume", 3 x 1 for
    // "Recording Source". Initial values that are missing stay 0 and surplus ones are dropped;
    // they are not clamped to the bounds.
    stored.values.assign(
        static_cast<size_t>(std::max(1, stored.info.items) * StoredChannels(stored)), 0);
    for (size_t i = 0; i < control.values.size() && i < stored.values.size(); ++i)
        stored.values[i] = control.values[i];
    return stored.info.id;
}

void SimulatedMixer::SetCaps(const QString& productName, uint32_t driverVersion) {
    caps_ = {productName, driverVersion};
}

// Uniform controls and lists keep one value per item, however many channels the line has. Other
// controls keep one per channel of their line.
int SimulatedMixer::StoredChannels(const Control& c) const {
    if (c.info.uniform || IsList(c.info.type)) return 1;
    return (c.line >= 0 && c.line < static_cast<int>(lines_.size())) ? lines_[c.line].channels : 1;
}

std::vector<uint32_t> SimulatedMixer::Values(int controlId) const {
    if (controlId < 0 || controlId >= static_cast<int>(controls_.size())) return {};
    return controls_[controlId].values;
}

// Changes a control as if from outside the program: the mixer need not be open and the bounds are
// not applied. Values not given keep their old content.
void SimulatedMixer::SetValuesDirect(int controlId, std::vector<uint32_t> values) {
    if (controlId < 0 || controlId >= static_cast<int>(controls_.size())) return;
    auto& v = controls_[controlId].values;
    for (size_t i = 0; i < values.size() && i < v.size(); ++i) v[i] = values[i];
}

int SimulatedMixer::FindControl(MixerLineType lineType, MixerControlType type) const {
    for (const MixerLineInfo& l : lines_) {
        if (l.type != lineType) continue;
        for (const Control& c : controls_)
            if (c.line == l.id && c.info.type == type) return c.info.id;
        // The search ends at the first line of that kind, even if it lacks the control, as
        // GetLineByType followed by GetControlByType would. The overload with a destination goes
        // on to further matching lines.
        return -1;
    }
    return -1;
}

int SimulatedMixer::FindControl(MixerLineType destination, MixerLineType lineType,
                                MixerControlType type) const {
    for (const MixerLineInfo& l : lines_) {
        if (l.type != lineType || l.destination < 0 || lines_[l.destination].type != destination)
            continue;
        for (const Control& c : controls_)
            if (c.line == l.id && c.info.type == type) return c.info.id;
    }
    return -1;
}

int SimulatedMixer::Open() {
    // A failed open changes neither counter, so it needs no Close.
    if (openError_) return openError_;
    ++openCount_;
    ++opens_;
    return kMixerOk;
}

void SimulatedMixer::Close() {
    if (openCount_ > 0) --openCount_;
}

int SimulatedMixer::GetCaps(MixerCaps* caps) {
    // Depends only on the error set with FailOpen; the mixer need not be open.
    if (openError_) return openError_;
    *caps = caps_;
    return kMixerOk;
}

int SimulatedMixer::GetLineByType(MixerLineType type, MixerLineInfo* line) {
    if (openCount_ == 0) return kMixerInvalHandle;
    for (const MixerLineInfo& l : lines_) {
        if (l.type == type) {
            *line = l;
            return kMixerOk;
        }
    }
    return kMixerInvalLine;
}

int SimulatedMixer::GetSourceLine(int destinationId, int index, MixerLineInfo* line) {
    if (openCount_ == 0) return kMixerInvalHandle;
    int n = 0;
    for (const MixerLineInfo& l : lines_) {
        if (l.destination != destinationId || destinationId < 0) continue;
        if (n++ == index) {
            *line = l;
            return kMixerOk;
        }
    }
    return kMixerInvalLine;
}

int SimulatedMixer::GetControlByType(int lineId, MixerControlType type, MixerControlInfo* control) {
    if (openCount_ == 0) return kMixerInvalHandle;
    if (lineId < 0 || lineId >= static_cast<int>(lines_.size())) return kMixerInvalLine;
    for (const Control& c : controls_) {
        if (c.line == lineId && c.info.type == type) {
            *control = c.info;
            return kMixerOk;
        }
    }
    return kMixerInvalControl;
}

// Shared gate of GetValues and SetValues; `count` is the number of values the caller exchanges.
// For "Recording Source", 1 channel with 3 items gives 3, with 0 items gives 1 (the first item),
// and 2 items are refused. The pointer handed out is valid only until the next AddControl, which
// may move the vector.
int SimulatedMixer::CheckAccess(int controlId, int channels, int items, Control** out, int* count) {
    if (openCount_ == 0) return kMixerInvalHandle;
    if (controlId < 0 || controlId >= static_cast<int>(controls_.size())) return kMixerInvalControl;
    Control& c = controls_[controlId];
    const int lineChannels = lines_[c.line].channels;
    if (channels != 1 && (channels != lineChannels || c.info.uniform)) return kMixerInvalParam;
    if (items != 0 && items != c.info.items) return kMixerInvalParam;
    *out = &c;
    *count = std::max(1, items) * channels;
    return kMixerOk;
}

int SimulatedMixer::GetValues(int controlId, int channels, int items,
                              std::vector<uint32_t>* values) {
    Control* c = nullptr;
    int count = 0;
    if (int r = CheckAccess(controlId, channels, items, &c, &count)) return r;
    const int stored = StoredChannels(*c);
    values->assign(static_cast<size_t>(count), 0);
    // Asking for 1 channel of a stereo control returns its first channel. If more channels are
    // asked for than stored, as on a list that is not uniform, the last stored one is repeated.
    for (int i = 0; i < std::max(1, items); ++i)
        for (int ch = 0; ch < channels; ++ch)
            (*values)[i * channels + ch] = c->values[i * stored + std::min(ch, stored - 1)];
    return kMixerOk;
}

int SimulatedMixer::SetValues(int controlId, int channels, int items,
                              const std::vector<uint32_t>& values) {
    Control* c = nullptr;
    int count = 0;
    if (int r = CheckAccess(controlId, channels, items, &c, &count)) return r;
    // Checked before anything is written, so a short vector leaves the control unchanged; surplus
    // values are ignored.
    if (static_cast<int>(values.size()) < count) return kMixerInvalParam;
    const int stored = StoredChannels(*c);
    for (int i = 0; i < std::max(1, items); ++i) {
        // Runs over the stored channels, not the caller's: writing {70000} with 1 channel to "Wave
        // Volume" stores 65535 in both.
        for (int ch = 0; ch < stored; ++ch) {
            // One value given for several channels acts on all of them.
            const uint32_t v = values[i * channels + std::min(ch, channels - 1)];
            c->values[i * stored + ch] = std::clamp(v, c->info.minimum, c->info.maximum);
        }
    }
    return kMixerOk;
}

int SimulatedMixer::GetListTexts(int controlId, QStringList* names) {
    if (openCount_ == 0) return kMixerInvalHandle;
    if (controlId < 0 || controlId >= static_cast<int>(controls_.size())) return kMixerInvalControl;
    const Control& c = controls_[controlId];
    if (!IsList(c.info.type)) return kMixerInvalParam;
    *names = c.items;
    return kMixerOk;
}

}  // namespace hvn
