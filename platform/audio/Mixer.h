#pragma once
// The sound card's mixer, in two layers.
//
// IMixerDevice is the card as a set of lines and controls, looked up the way the telephone looks
// them up: a line by its kind (the first line of that kind) or as the n-th source of a
// destination, a control of a line by its type (the first of that type), control values per
// channel (and per item for list controls), list item names and the mixer's name and version.
// Each step answers 0 or an error number, which the log lines print. Implementations: ALSA
// (snd_mixer on "default"), SimulatedMixer (tests, and the WAV-file backend), none.
//
// IMixer holds the telephone's mixer operations (wave-output volume, microphone volume, mute,
// boost, recording source selection, the mixer dump), each one opening the mixer, doing its
// steps and closing it again. A card without the control looked for keeps its setting; the
// operation only logs. Everything runs on the UI thread.
#include "platform/audio/SoundPlayer.h"  // AudioLogger

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

namespace hvn {

// Error numbers of mixer steps, as the system's mixer numbers them.
enum MixerError : int {
    kMixerOk = 0,
    kMixerError = 1,        // unspecified error
    kMixerBadDeviceId = 2,  // no mixer
    kMixerInvalHandle = 5,  // mixer not open
    kMixerNoMem = 7,
    kMixerInvalParam = 11,      // wrong channel or item count
    kMixerInvalLine = 1024,     // no such line
    kMixerInvalControl = 1025,  // no such control
    kMixerInvalValue = 1026,
};

// Line kinds (component types).
enum class MixerLineType : uint32_t {
    kDstSpeakers = 0x0004,
    kDstWaveIn = 0x0007,
    kSrcLine = 0x1002,
    kSrcMicrophone = 0x1003,
    kSrcCompactDisc = 0x1005,
    kSrcWaveOut = 0x1008,
    kSrcAuxiliary = 0x1009,
};

// Control types.
enum class MixerControlType : uint32_t {
    kOnOff = 0x20010001,
    kMute = 0x20010002,
    kVolume = 0x50030001,
    kMux = 0x70010001,    // single-select list: one item on
    kMixer = 0x71010001,  // multiple-select list
};

struct MixerLineInfo {
    int id = -1;
    MixerLineType type = MixerLineType::kSrcLine;
    QString name;
    int channels = 1;
    int connections = 0;   // destinations: number of source lines
    int destination = -1;  // sources: id of their destination line, else -1
};

struct MixerControlInfo {
    int id = -1;
    MixerControlType type = MixerControlType::kVolume;
    QString name;
    bool uniform = false;  // one value acts on all channels
    int items = 0;         // list controls: number of items, else 0
    uint32_t minimum = 0;
    uint32_t maximum = 65535;
};

struct MixerCaps {
    QString productName;
    uint32_t driverVersion = 0;  // major in the high byte, minor in the low byte
};

class IMixerDevice {
  public:
    virtual ~IMixerDevice() = default;
    // Opens mixer 0 (kMixerBadDeviceId when the machine has none); Close releases it.
    virtual int Open() = 0;
    virtual void Close() = 0;
    virtual int GetCaps(MixerCaps* caps) = 0;
    // The first line of that kind, destinations first, then the sources of each destination.
    virtual int GetLineByType(MixerLineType type, MixerLineInfo* line) = 0;
    // Source `index` (0 .. connections-1) of a destination.
    virtual int GetSourceLine(int destinationId, int index, MixerLineInfo* line) = 0;
    // The first control of that type on the line (kMixerInvalControl when there is none).
    virtual int GetControlByType(int lineId, MixerControlType type, MixerControlInfo* control) = 0;
    // Values of a control: `channels` must be 1 (one value for all channels) or the line's
    // channel count (a uniform control takes 1 only); `items` is 0 for a plain control or, for a
    // list control, its item count (0 then addresses the first item). Values are laid out item by
    // item, channel by channel. Writing clamps each value to the control's bounds.
    virtual int GetValues(int controlId, int channels, int items,
                          std::vector<uint32_t>* values) = 0;
    virtual int SetValues(int controlId, int channels, int items,
                          const std::vector<uint32_t>& values) = 0;
    // Names of a list control's items.
    virtual int GetListTexts(int controlId, QStringList* names) = 0;
};

// The telephone's mixer operations. Log lines go through the logger with the operation's tag
// ("SETVOL", "CHECKMUTE(OUT)"...) only while the debug level is not 0, except DumpMixerType,
// which always logs.
class IMixer {
  public:
    virtual ~IMixer() = default;
    virtual void SetDebugLevel(int level) = 0;

    // Playback side.
    // Wave-output source: first and last channel of its volume := value. Always 0.
    virtual int SetVolume(unsigned value) = 0;
    // The wave-output volume's maximum, or -1 when a step fails.
    virtual int GetVolumeMax() = 0;
    // The wave-output volume's first channel, or -1 when a step fails.
    virtual int GetVolume() = 0;
    // Unmutes the wave output, then mutes the microphone's monitor path.
    virtual void CheckMuteOut() = 0;
    // Switches the microphone boost on.
    virtual void CheckDbBoost() = 0;

    // Recording side.
    // Microphone source of the wave-input destination (else its last source): first and last
    // channel of its volume := value. No logging.
    virtual void SetMicVolume(unsigned value) = 0;
    // Its first channel, 0 when there is no such control.
    virtual unsigned GetMicVolume() = 0;
    // The same, or -1 when it cannot be read (no mixer, no such control, a failed step): a
    // reading, never a level, where the difference matters.
    virtual int ReadMicVolume() { return static_cast<int>(GetMicVolume()); }
    // Clears the recording mute (the wave-input destination's mute, else its mixer control).
    virtual void CheckMuteIn() = 0;
    // Selects the recording source item named "mic" or "microphone" (any case).
    virtual void CheckSelect() = 0;
    // Logs "Mixer:%s, version:%d.%d" under "DUMPMIXERTYPE".
    virtual void DumpMixerType() = 0;
};

// The operations over a mixer device (shared: several owners may address one card).
std::unique_ptr<IMixer> CreateMixer(std::shared_ptr<IMixerDevice> device, AudioLogger log);

// Mixer devices.
std::shared_ptr<IMixerDevice> CreateAlsaMixerDevice(
    const QString& card = QStringLiteral("default"));
// A machine without a mixer: Open answers kMixerBadDeviceId.
std::shared_ptr<IMixerDevice> CreateNoMixerDevice();

}  // namespace hvn
