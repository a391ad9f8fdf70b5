#pragma once
// The choice of sound devices: which ALSA PCM the capture and the playback streams open (ALSA
// names them for PipeWire and PulseAudio too), the list of devices to choose from, and the fall
// back to the default when the chosen one is not there.
//
// WithDeviceChoice wraps a backend so that every Open of its wave devices opens the PCM chosen at
// that moment: a new choice applies at the next open, with no new device objects. A chosen PCM
// that does not open for want of a device (gone, unplugged) opens the default instead and the
// choice's `onFallback` is told; no choice opens the backend's own device (HVN_AUDIO's
// alsa:DEVICE, else "default"). Only the ALSA backend has names to choose; the others are passed
// through. UI thread only.
#include "platform/audio/AudioBackend.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace hvn {

struct AudioDeviceInfo {
    QString name;         // the PCM name to open ("default", "sysdefault:CARD=PCH", ...)
    QString description;  // what the user reads
    bool operator==(const AudioDeviceInfo&) const = default;
};

inline constexpr const char* kDefaultPcm = "default";

// The capture (true) or playback devices ALSA knows (snd_device_name_hint), "default" first; at
// least "default". Names that cannot be opened as a PCM ("null" is kept) are left out.
std::vector<AudioDeviceInfo> ListAlsaDevices(bool capture);

using AudioDeviceLister = std::function<std::vector<AudioDeviceInfo>(bool capture)>;

struct AudioDeviceChoice {
    QString capture;   // empty: the default
    QString playback;  // empty: the default
    // A chosen PCM did not open as there is no such device; the default opened instead.
    std::function<void(bool capture, const QString& name)> onFallback;
};

std::shared_ptr<IAudioBackend> WithDeviceChoice(std::shared_ptr<IAudioBackend> base,
                                                std::shared_ptr<AudioDeviceChoice> choice);

}  // namespace hvn
