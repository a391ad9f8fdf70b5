// The ALSA backend against ALSA's "null" device, where the machine's ALSA configuration offers
// one (CI machines have no sound card; the tests skip where even "null" is missing).
#include "platform/audio/AudioBackend.h"

#include "AudioTestSupport.h"

#include <QTest>

#ifdef HVN_WITH_ALSA
#include <alsa/asoundlib.h>
#endif

namespace hvn {
namespace {

using test::InCollector;
using test::OutCollector;

// Fixture that gives a test its own backend on the null device. A skip raised in SetUp keeps the
// test body from running, so the bodies may use backend_ without a null check.
class AlsaNullTest : public test::AudioTest {
  protected:
    void SetUp() override {
        test::AudioTest::SetUp();
#ifndef HVN_WITH_ALSA
        GTEST_SKIP() << "built without ALSA";
#else
        snd_pcm_t* pcm = nullptr;
        // ALSA reports an error as a negative number. The probe handle is closed again before the
        // backend is made, so the two do not hold the device together.
        if (snd_pcm_open(&pcm, "null", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
            GTEST_SKIP() << "no ALSA null device here";
        snd_pcm_close(pcm);
        backend_ = CreateAudioBackend("alsa:null");
#endif
    }
    std::unique_ptr<IAudioBackend> backend_;
};

TEST_F(AlsaNullTest, PlaybackHandsBuffersBackInOrder) {
    EXPECT_EQ(backend_->Name(), "alsa");
    EXPECT_EQ(backend_->WaveOutDeviceCount(), 1);
    auto out = backend_->CreateWaveOut();
    EXPECT_EQ(out->QueryFormat(WaveFormat{}), 0);
    OutCollector c;
    ASSERT_EQ(out->Open(WaveFormat{}, &c), 0);
    EXPECT_EQ(out->Open(WaveFormat{}, &c), kAudioAllocated);
    WaveBuffer b[3];
    for (auto& x : b) {
        ASSERT_EQ(x.Init(320), 0);
        ASSERT_EQ(out->Prepare(&x), 0);
        ASSERT_EQ(out->Write(&x), 0);
    }
    // qWaitFor processes events while it waits, so callbacks that come through the event loop can
    // arrive; a plain sleep would hold them up.
    EXPECT_TRUE(QTest::qWaitFor([&] { return c.got.size() == 3; }, 5000));
    ASSERT_EQ(c.got.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.got[i], &b[i]);
    // Three buffers of 320 bytes make 960.
    EXPECT_GE(out->Position(), 960);
    EXPECT_EQ(out->Close(), 0);
}

TEST_F(AlsaNullTest, CaptureFillsBuffersInOrderAndResetReturnsTheRest) {
    auto in = backend_->CreateWaveIn();
    InCollector c;
    ASSERT_EQ(in->Open(WaveFormat{}, &c), 0);
    WaveBuffer b[2];
    for (auto& x : b) {
        ASSERT_EQ(x.Init(320), 0);
        ASSERT_EQ(in->Prepare(&x), 0);
        ASSERT_EQ(in->AddBuffer(&x), 0);
    }
    // Both buffers are still queued, so Close is refused and must leave the queue intact for the
    // Start that follows.
    EXPECT_EQ(in->Close(), kAudioAllocated);
    ASSERT_EQ(in->Start(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return c.got.size() == 2; }, 5000));
    ASSERT_EQ(c.got.size(), 2u);
    EXPECT_EQ(c.got[0], &b[0]);
    EXPECT_EQ(c.bytes[1], 320u);
    ASSERT_EQ(in->Stop(), 0);
    // Capture is stopped by now, so this buffer comes back through Reset, unfilled, and its
    // callback may arrive after Close.
    WaveBuffer late;
    ASSERT_EQ(late.Init(320), 0);
    ASSERT_EQ(in->Prepare(&late), 0);
    ASSERT_EQ(in->AddBuffer(&late), 0);
    ASSERT_EQ(in->Reset(), 0);
    ASSERT_EQ(in->Close(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return c.got.size() == 3; }, 1000));
    EXPECT_EQ(c.got.back(), &late);
}

TEST(AlsaBackendTest, TheMixerDumpAlwaysSaysSomething) {
#ifndef HVN_WITH_ALSA
    GTEST_SKIP() << "built without ALSA";
#else
    // With or without a card: the name and version, or the open failure.
    QStringList lines;
    // The backend is a temporary that dies at the end of this statement, so the mixer has to work
    // without it.
    auto mixer = CreateAudioBackend("alsa")->CreateMixer(
        [&](const QString& tag, const QString& text) { lines << tag + ": " + text; });
    mixer->DumpMixerType();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("DUMPMIXERTYPE: Mixer:") ||
                lines[0] == "DUMPMIXERTYPE: mixerOpen returned 2")
        << lines[0].toStdString();
#endif
}

}  // namespace
}  // namespace hvn
