// The WAV sound files (ring.wav, dial.wav... in the installation folder, which anyone with the
// user's rights may replace, and the WAV-file sound card's input) from where they enter: the
// parser over the bytes, the file reader, the conversion to voice and the sound player of the
// WAV-file sound card playing the file to its end.
#include "FuzzSupport.h"
#include "platform/audio/AudioClock.h"
#include "platform/audio/FileAudioBackend.h"
#include "platform/audio/SoundPlayer.h"
#include "platform/audio/WavFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <chrono>
#include <memory>

namespace {

using namespace hvn;
using namespace hvn::fuzz;

struct Context {
    std::unique_ptr<QCoreApplication> app;
    std::shared_ptr<ManualAudioClock> clock = std::make_shared<ManualAudioClock>();
    std::shared_ptr<FileAudioBackend> backend;
    std::unique_ptr<ISoundPlayer> player;
    QString path;
};
Context* g = nullptr;
int g_argc = 1;
char g_name[] = "fuzz_wav_file";
char* g_argv[] = {g_name, nullptr};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g = new Context;  // lives as long as the process
    g->path = QDir(ProcessHome()).filePath(QStringLiteral("sound.wav"));
    g->app = std::make_unique<QCoreApplication>(g_argc, g_argv);
    FileAudioOptions fo;
    fo.clock = g->clock;
    g->backend = std::make_shared<FileAudioBackend>(fo);
    g->player = g->backend->CreateSoundPlayer([](const QString&, const QString&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    WavSound sound;
    QString error;
    const bool parsed = ParseWav(bytes, &sound, &error);
    if (parsed) {
        const WaveFormat& f = sound.format;
        const int frame = f.channels * (f.bitsPerSample / 8);
        Check(frame > 0 && sound.data.size() % frame == 0, "a sound of partial frames");
        Check(sound.data.size() <= bytes.size(), "more samples than bytes in the file");
        const QByteArray voice = ToVoice(sound);
        const qint64 frames = sound.data.size() / frame;
        Check(voice.size() <= frames * 8000 / f.samplesPerSec + 1,
              "the voice form is longer than the sound");
    } else {
        Check(!error.isEmpty(), "a refused sound without a reason");
    }

    QFile file(g->path);
    Check(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the sound file");
    file.write(bytes);
    file.close();
    WavSound fromFile;
    Check(ReadWavFile(g->path, &fromFile, &error) == parsed, "file and bytes parse differently");
    if (parsed) Check(fromFile.data == sound.data, "file and bytes give other samples");

    // The sound player takes the file and plays it out as the card's clock runs.
    g->player->PlaySound(g->path, kSndAsync);
    for (int i = 0; i < 40 && g->player->IsPlaying(); ++i) {
        g->clock->Advance(std::chrono::milliseconds(500));
        g->backend->Pump();
        QCoreApplication::sendPostedEvents();
    }
    g->player->Stop();
    g->backend->Pump();
    QCoreApplication::sendPostedEvents();
    return 0;
}
