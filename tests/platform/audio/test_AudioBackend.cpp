// Choosing the backend from HVN_AUDIO, and the none backend's devices.
#include "platform/audio/AudioBackend.h"

#include "AudioTestSupport.h"

#include <algorithm>

namespace hvn {
namespace {

// Adds no state of its own; the tests choose a backend by an explicit setting or through
// HVN_AUDIO.
class AudioBackendTest : public test::AudioTest {};

TEST_F(AudioBackendTest, HvnAudioNamesTheBackend) {
    const struct {
        QString setting;
        const char* name;
    } cases[] = {
        {"none", "none"},
        {"NONE", "none"},
        {"file:" + Path("in.wav") + "," + Path("out.wav"), "file"},
        {"file:", "file"},
        {"speakers", "none"},  // unknown: no devices, with a warning
#ifdef HVN_WITH_ALSA
        {"", "alsa"},
        {"alsa", "alsa"},
        {"alsa:null", "alsa"},
#endif
    };
    // The setting is matched without regard to case, and an unknown one still yields a usable
    // backend object instead of null.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.toStdString());
        EXPECT_EQ(CreateAudioBackend(c.setting)->Name(), c.name);
    }
    // Without an argument the setting comes from the environment.
    qputenv("HVN_AUDIO", "none");
    EXPECT_EQ(CreateAudioBackend()->Name(), "none");
}

TEST_F(AudioBackendTest, TheNoneBackendHasNoDevices) {
    auto b = CreateAudioBackend("none");
    EXPECT_EQ(b->WaveInDeviceCount(), 0);
    EXPECT_EQ(b->WaveOutDeviceCount(), 0);
    // Device objects exist even without devices, so callers learn of the lack from return codes.
    auto in = b->CreateWaveIn();
    auto out = b->CreateWaveOut();
    EXPECT_EQ(in->QueryFormat(WaveFormat{}), kAudioNoDevice);
    EXPECT_EQ(out->QueryFormat(WaveFormat{}), kAudioNoDevice);
    EXPECT_EQ(in->Open(WaveFormat{}, nullptr), kAudioNoDevice);
    EXPECT_EQ(out->Open(WaveFormat{}, nullptr), kAudioNoDevice);
    EXPECT_FALSE(in->IsOpen());
    WaveBuffer buf;
    ASSERT_EQ(buf.Init(320), 0);
    // Open failed above, so the buffer calls answer as on a closed device, with a code that tells
    // capture from playback.
    EXPECT_EQ(in->AddBuffer(&buf), kAudioInvalidHandleIn);
    EXPECT_EQ(in->Close(), kAudioInvalidHandleIn);
    EXPECT_EQ(out->Write(&buf), kAudioInvalidHandleOut);
    // Position returns error codes through the same value as byte counts.
    EXPECT_EQ(out->Position(), kAudioInvalidHandleOut);
}

TEST_F(AudioBackendTest, OneSharedBackendPerProcessUnlessSet) {
    qputenv("HVN_AUDIO", "none");
    // Null drops a backend set earlier, so the next SharedAudioBackend call makes one from
    // HVN_AUDIO, which must be set by then.
    SetSharedAudioBackend(nullptr);
    auto a = SharedAudioBackend();
    EXPECT_EQ(a, SharedAudioBackend());
    EXPECT_EQ(a->Name(), "none");
    std::shared_ptr<IAudioBackend> mine = CreateAudioBackend("file:");
    SetSharedAudioBackend(mine);
    EXPECT_EQ(SharedAudioBackend(), mine);
    // Clears the slot so that later tests do not get this one.
    SetSharedAudioBackend(nullptr);
}

TEST(WaveBufferTest, InitAllocatesAZeroedBlockAndRefusesTooMuch) {
    WaveBuffer b;
    // Stale values that Init has to clear.
    b.user = 7;
    b.flags = WaveBuffer::kDone | WaveBuffer::kPrepared;
    ASSERT_EQ(b.Init(960), 0);
    EXPECT_EQ(b.bufferLength, 960u);
    EXPECT_EQ(b.flags, 0u);
    EXPECT_EQ(b.user, 0u);
    EXPECT_EQ(std::count(b.data, b.data + 960, 0), 960);
    // One byte over the limit. The failed Init also gives up the 960-byte block from before and
    // leaves the buffer empty.
    EXPECT_EQ(b.Init(WaveBuffer::kMaxBytes + 1), kAudioNoMem);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.bufferLength, 0u);
}

}  // namespace
}  // namespace hvn
