// The PCM devices ALSA names, through snd_device_name_hint.
#include "platform/audio/AlsaMessages.h"
#include "platform/audio/AudioDeviceChoice.h"

#include <alsa/asoundlib.h>

#include <cstdlib>

namespace hvn {

// Seeds the result with the default entry, so a failed hint query still returns one device; the
// others follow in ALSA's order.
std::vector<AudioDeviceInfo> ListAlsaDevices(bool capture) {
    QuietAlsaMessages();
    std::vector<AudioDeviceInfo> out{
        {QString::fromLatin1(kDefaultPcm), QStringLiteral("Default device")}};
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return out;
    // ALSA hands over each hint string as malloc'ed memory, or null for a missing field, so it is
    // copied and then freed here.
    auto take = [](char* s) {
        QString v = s ? QString::fromLocal8Bit(s) : QString();
        std::free(s);
        return v;
    };
    for (void** h = hints; *h; ++h) {
        const QString name = take(snd_device_name_get_hint(*h, "NAME"));
        QString desc = take(snd_device_name_get_hint(*h, "DESC"));
        const QString ioid = take(snd_device_name_get_hint(*h, "IOID"));
        // No IOID: both directions.
        if (!ioid.isEmpty() && ioid != (capture ? QLatin1String("Input") : QLatin1String("Output")))
            continue;
        if (name.isEmpty() || name == QLatin1String(kDefaultPcm)) continue;
        // A two-line description such as "Card" and "Front" becomes "Card - Front", one line in a
        // list.
        desc.replace(QLatin1Char('\n'), QLatin1String(" - "));
        AudioDeviceInfo d{name, desc.isEmpty() ? name : desc};
        bool seen = false;
        // The first entry with a name wins; a later duplicate is dropped with its description.
        for (const auto& e : out) seen = seen || e.name == name;
        if (!seen) out.push_back(d);
    }
    snd_device_name_free_hint(hints);
    return out;
}

}  // namespace hvn
