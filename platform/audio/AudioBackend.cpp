#include "platform/audio/AudioBackend.h"

#include "platform/audio/FileAudioBackend.h"

#include <QtGlobal>

#include <mutex>

namespace hvn {

std::unique_ptr<IAudioBackend> CreateAudioBackend() {
    return CreateAudioBackend(qEnvironmentVariable("HVN_AUDIO"));
}

std::unique_ptr<IAudioBackend> CreateAudioBackend(const QString& specIn) {
    const QString spec = specIn.trimmed();
    const QString kind = spec.section(QLatin1Char(':'), 0, 0).toLower();
    const QString rest = spec.section(QLatin1Char(':'), 1);
    if (spec.isEmpty() || kind == QLatin1String("alsa")) {
#ifdef HVN_WITH_ALSA
        return CreateAlsaAudioBackend(rest.isEmpty() ? QStringLiteral("default") : rest);
#else
        qWarning("HVN_AUDIO: built without ALSA, no audio devices");
        return CreateNoneAudioBackend();
#endif
    }
    if (kind == QLatin1String("file"))
        return std::make_unique<FileAudioBackend>(FileAudioBackend::ParseSpec(rest));
    if (kind != QLatin1String("none"))
        qWarning("HVN_AUDIO=%s is not alsa, file:IN.wav,OUT.wav or none; no audio devices",
                 qPrintable(spec));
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
    g_shared = std::move(backend);
}

}  // namespace hvn
