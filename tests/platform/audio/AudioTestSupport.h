#pragma once
// Helpers of the audio platform tests: an application object for event delivery, a temporary
// home, voice WAV files, and clients that collect what the devices hand back.
#include "platform/audio/WavFile.h"
#include "platform/audio/WaveDevice.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

namespace hvn::test {

inline QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "platform_audio_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Runs the queued completion events.
inline void Deliver() {
    App();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
}

class AudioTest : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        ASSERT_TRUE(dir_.isValid());
        qputenv("HVN_HOME", dir_.path().toLocal8Bit());
        qputenv("HVN_KEY_FILE", (dir_.path() + "/key").toLocal8Bit());
    }
    QString Path(const QString& name) const { return dir_.filePath(name); }

    QTemporaryDir dir_;
};

inline bool WriteWav(const QString& path, const WaveFormat& f, const QByteArray& data) {
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly)) return false;
    out.write(WavHeader(f, static_cast<uint32_t>(data.size())));
    out.write(data);
    return true;
}

inline QByteArray ReadVoice(const QString& path) {
    WavSound s;
    QString error;
    EXPECT_TRUE(ReadWavFile(path, &s, &error)) << error.toStdString();
    EXPECT_EQ(s.format, WaveFormat{});
    return s.data;
}

// 8-bit samples that never repeat within 251 and are never silence (128).
inline QByteArray Pattern(int n, int seed = 0) {
    QByteArray b(n, 0);
    for (int i = 0; i < n; ++i)
        b[i] = static_cast<char>(1 + (i + seed) % 251 + ((i + seed) % 251 >= 127));
    return b;
}

struct InCollector : IWaveInClient {
    void OnWimData(WaveBuffer* b) override {
        got.push_back(b);
        bytes.push_back(b->bytesRecorded);
        if (onData) onData(b);
    }
    std::vector<WaveBuffer*> got;
    std::vector<uint32_t> bytes;
    std::function<void(WaveBuffer*)> onData;
};

struct OutCollector : IWaveOutClient {
    void OnWomDone(WaveBuffer* b) override {
        got.push_back(b);
        if (onDone) onDone(b);
    }
    std::vector<WaveBuffer*> got;
    std::function<void(WaveBuffer*)> onDone;
};

}  // namespace hvn::test
