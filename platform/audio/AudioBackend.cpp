/*
 * Turns a setting string into an audio backend and keeps one instance for the whole process. The
 * shared instance is built from the environment at first request, under a mutex, unless a setter
 * call has already put one there. Both accessors take the same mutex, so two threads asking at
 * once cannot build two.
 */
#include "platform/audio/AudioBackend.h"

#include "platform/audio/FileAudioBackend.h"

#include <QtGlobal>

#include <mutex>

namespace hvn {

std::unique_ptr<IAudioBackend> CreateAudioBackend() {
    return CreateAudioBackend(qEnvironmentVariable("HVN_AUDIO"));
}

std::unique_ptr<IAudioBackend> CreateAudioBackend(const QString& settingIn) {
    const QString setting = settingIn.trimmed();
    const QString kind = setting.section(QLatin1Char(':'), 0, 0).toLower();
    // Takes everything after the first colon, so "alsa:sysdefault:CARD=PCH" keeps
    // "sysdefault:CARD=PCH" whole. Only the kind is lower-cased.
    const QString rest = setting.section(QLatin1Char(':'), 1);
    if (setting.isEmpty() || kind == QLatin1String("alsa")) {
#ifdef HVN_WITH_ALSA
        return CreateAlsaAudioBackend(rest.isEmpty() ? QStringLiteral("default") : rest);
#else
        qWarning("HVN_AUDIO: built without ALSA, no audio devices");
        return CreateNoneAudioBackend();
#endif
    }
    if (kind == QLatin1String("file"))
        return std::make_unique<FileAudioBackend>(FileAudioBackend::ParseSetting(rest));
    if (kind != QLatin1String("none"))
        qWarning("HVN_AUDIO=%s is not alsa, file:IN.wav,OUT.wav or none; no audio devices",
                 qPrintable(setting));
    return CreateNoneAudioBackend();
}

namespace {
std::mutex g_sharedMutex;
std::shared_ptr<IAudioBackend> g_shared;
}  // namespace

std::shared_ptr<IAudioBackend> SharedAudioBackend() {
    std::lock_guard l(g_sharedMutex);
    if (!g_shared) g_shared = CreateAudioBackend();
    return g_shared;
}

void SetSharedAudioBackend(std::shared_ptr<IAudioBackend> backend) {
    std::lock_guard l(g_sharedMutex);
    // Setting null makes the next request build a backend from the environment again.
    g_shared = std::move(backend);
}

}  // namespace hvn
