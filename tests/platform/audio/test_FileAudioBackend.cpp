// The WAV-file backend on a manual clock: pacing, order, reset, close, formats, duplex, and the
// output timeline. One test runs the real device thread.
#include "platform/audio/FileAudioBackend.h"

#include "AudioTestSupport.h"

#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <cstring>

using namespace std::chrono_literals;

namespace hvn {
namespace {

using test::Deliver;
using test::InCollector;
using test::OutCollector;
using test::Pattern;

// Fixture that runs the backend by hand: time stands still until a test advances clock_, Pump()
// does the device work due by then, and Deliver() lets the posted callbacks reach the collectors.
// This makes results exact to the millisecond. The default format takes 8 bytes per millisecond,
// so 320 bytes last 40 ms.
class FileBackendTest : public test::AudioTest {
  protected:
    // Writes the input file and builds a backend on it. The input is kept in tape_ so that tests
    // can compare recordings with it.
    void Make(QByteArray input, bool fullDuplex = true) {
        tape_ = input;
        ASSERT_TRUE(test::WriteWav(Path("in.wav"), WaveFormat{}, input));
        FileAudioOptions o;
        o.inputPath = Path("in.wav");
        o.outputPath = Path("out.wav");
        o.fullDuplex = fullDuplex;
        o.clock = clock_;
        o.formatCheck = formatCheck_;
        backend_ = std::make_unique<FileAudioBackend>(o);
    }
    // The order matters: the device sees the new time first, then its callbacks run. Tests that
    // need the moment between completion and callback call Advance and Pump themselves and leave
    // out Deliver.
    void Step(std::chrono::nanoseconds d) {
        clock_->Advance(d);
        backend_->Pump();
        Deliver();
    }
    // Ends the backend (the file is complete) and returns the output.
    QByteArray Output() {
        backend_.reset();
        return test::ReadVoice(Path("out.wav"));
    }
    // Takes a capture buffer up to the point where AddBuffer accepts it: first the memory, then
    // the header. Init must come first, since Prepare refuses a buffer without memory.
    static void Prepared(IWaveInDevice& d, WaveBuffer& b, size_t size) {
        ASSERT_EQ(b.Init(size), 0);
        ASSERT_EQ(d.Prepare(&b), 0);
    }

    std::shared_ptr<ManualAudioClock> clock_ = std::make_shared<ManualAudioClock>();
    // Stands in for a card's own limits; the bool is true for capture. Make() copies it into the
    // options, so a test must set it before calling Make().
    std::function<int(const WaveFormat&, bool)> formatCheck_;
    std::unique_ptr<FileAudioBackend> backend_;
    QByteArray tape_;
};

TEST_F(FileBackendTest, CaptureIsPacedByTheClockAndReturnsBuffersInOrder) {
    Make(Pattern(4000));
    auto in = backend_->CreateWaveIn();
    InCollector c;
    ASSERT_EQ(in->Open(WaveFormat{}, &c), 0);
    WaveBuffer b[3];
    for (auto& x : b) {
        Prepared(*in, x, 320);
        ASSERT_EQ(in->AddBuffer(&x), 0);
    }
    Step(100ms);  // not started: nothing is recorded
    EXPECT_TRUE(c.got.empty());
    ASSERT_EQ(in->Start(), 0);
    Step(39ms);
    EXPECT_TRUE(c.got.empty()) << "a 40 ms buffer came back after 39 ms";
    EXPECT_TRUE(b[0].flags & WaveBuffer::kInQueue);
    Step(1ms);
    ASSERT_EQ(c.got.size(), 1u);
    // 80 ms cover the two remaining buffers in one pump, which must still hand them back in queue
    // order.
    Step(80ms);
    ASSERT_EQ(c.got.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.got[i], &b[i]);
        EXPECT_EQ(c.bytes[i], 320u);
        // The mask leaves out kPrepared, which stays set until Unprepare.
        EXPECT_EQ(b[i].flags & (WaveBuffer::kDone | WaveBuffer::kInQueue), WaveBuffer::kDone);
        // The tape starts when recording starts and runs on from buffer to buffer.
        EXPECT_EQ(QByteArray(reinterpret_cast<char*>(b[i].data), 320), tape_.mid(320 * i, 320));
    }
    // Three buffers of 320 bytes; the 100 ms before Start do not count.
    EXPECT_EQ(in->Position(), 960);
}

TEST_F(FileBackendTest, InputWithoutABufferIsLostAndTheTapeEndsInSilence) {
    Make(Pattern(1000));
    auto in = backend_->CreateWaveIn();
    InCollector c;
    ASSERT_EQ(in->Open(WaveFormat{}, &c), 0);
    ASSERT_EQ(in->Start(), 0);
    Step(100ms);  // 800 samples with nobody listening
    WaveBuffer b;
    Prepared(*in, b, 320);
    ASSERT_EQ(in->AddBuffer(&b), 0);
    Step(40ms);
    ASSERT_EQ(c.got.size(), 1u);
    const QByteArray got(reinterpret_cast<char*>(b.data), 320);
    // The tape runs on while no buffer is queued: 800 of its 1000 bytes are gone, the last 200
    // open the buffer, and the other 120 are filled with 128, the silence value of unsigned 8-bit
    // sound.
    EXPECT_EQ(got.left(200), tape_.mid(800, 200));
    EXPECT_EQ(got.mid(200), QByteArray(120, char(128)));
}

TEST_F(FileBackendTest, StopReturnsThePartlyFilledBufferAndKeepsEmptyOnes) {
    Make(Pattern(4000));
    auto in = backend_->CreateWaveIn();
    InCollector c;
    ASSERT_EQ(in->Open(WaveFormat{}, &c), 0);
    WaveBuffer b[2];
    for (auto& x : b) {
        Prepared(*in, x, 320);
        ASSERT_EQ(in->AddBuffer(&x), 0);
    }
    ASSERT_EQ(in->Start(), 0);
    Step(10ms);
    ASSERT_EQ(in->Stop(), 0);
    // 10 ms at 8 bytes per millisecond. Stop itself fills in the header; the callback follows with
    // Deliver.
    EXPECT_EQ(b[0].bytesRecorded, 80u);
    Deliver();
    ASSERT_EQ(c.got.size(), 1u);
    EXPECT_EQ(c.bytes[0], 80u);
    // The untouched second buffer stays queued, unlike after Reset, which hands back the whole
    // queue.
    EXPECT_EQ(in->QueuedCount(), 1);
    Step(100ms);
    EXPECT_EQ(c.got.size(), 1u) << "stopped capture went on recording";
}

TEST_F(FileBackendTest, ResetHandsBackEveryBufferInOrderAndCloseIsRefusedUntilThen) {
    Make(Pattern(4000));
    auto in = backend_->CreateWaveIn();
    InCollector c;
    ASSERT_EQ(in->Open(WaveFormat{}, &c), 0);
    WaveBuffer b[3];
    for (auto& x : b) {
        Prepared(*in, x, 320);
        ASSERT_EQ(in->AddBuffer(&x), 0);
    }
    ASSERT_EQ(in->Start(), 0);
    Step(20ms);
    // A refused Close changes nothing: the stream stays open and goes on with its queue.
    EXPECT_EQ(in->Close(), kAudioAllocated);
    EXPECT_TRUE(in->IsOpen());
    // b[1] has not received a byte yet, but being queued is enough to refuse the call.
    EXPECT_EQ(in->Unprepare(&b[1]), kAudioStillPlaying);

    ASSERT_EQ(in->Reset(), 0);
    // The headers are done at once; the events follow through the event loop.
    for (auto& x : b)
        EXPECT_EQ(x.flags & (WaveBuffer::kDone | WaveBuffer::kInQueue), WaveBuffer::kDone);
    // The header's flags decide here, not the callback, so a buffer can be unprepared before its
    // event has been delivered.
    EXPECT_EQ(in->Unprepare(&b[1]), 0);
    EXPECT_EQ(in->Position(), 0);
    ASSERT_EQ(in->Close(), 0);
    EXPECT_FALSE(in->IsOpen());
    EXPECT_TRUE(c.got.empty());
    // Close does not drop posted events, so the collector and the buffers must live on until the
    // events have been delivered.
    Deliver();  // handed back after the handle is gone
    ASSERT_EQ(c.got.size(), 3u);
    EXPECT_EQ(c.got[0], &b[0]);
    EXPECT_EQ(c.got[1], &b[1]);
    EXPECT_EQ(c.got[2], &b[2]);
    // 20 ms of recording put 160 bytes into the first buffer; the others come back empty.
    EXPECT_EQ(c.bytes[0], 160u);
    EXPECT_EQ(c.bytes[1], 0u);
}

TEST_F(FileBackendTest, ADeletedDeviceNeverDeliversItsEventsInFlight) {
    Make(Pattern(4000));
    InCollector c;
    OutCollector oc;
    // Collectors and buffers are declared outside the block so that they outlive the devices.
    // Unlike Close, deleting a device drops the events it has posted.
    WaveBuffer b[2];
    {
        auto in = backend_->CreateWaveIn();
        auto out = backend_->CreateWaveOut();
        ASSERT_EQ(in->Open(WaveFormat{}, &c), 0);
        ASSERT_EQ(out->Open(WaveFormat{}, &oc), 0);
        Prepared(*in, b[0], 320);
        ASSERT_EQ(in->AddBuffer(&b[0]), 0);
        ASSERT_EQ(in->Start(), 0);
        ASSERT_EQ(b[1].Init(80), 0);
        ASSERT_EQ(out->Prepare(&b[1]), 0);
        ASSERT_EQ(out->Write(&b[1]), 0);
        // 50 ms are enough for both: capture needs 40 ms for its 320 bytes, playback 10 ms for its
        // 80.
        clock_->Advance(50ms);
        backend_->Pump();  // both complete: events posted, not delivered
    }
    Deliver();
    EXPECT_TRUE(c.got.empty());
    EXPECT_TRUE(oc.got.empty());
}

// A buffer the device has handed back (its event still on the way) is queued again on a new
// stream, as a microphone switched off and on again does: the header tells the new queueing, and
// the first stream's event, which still arrives, does not take the buffer out of the new queue.
TEST_F(FileBackendTest, AHandedBackBufferMayBeQueuedAgainBeforeItsEventArrives) {
    // The two flags that tell where a buffer is: done means handed back, in queue means owned by
    // the device. A test of both together also catches a stale one left set.
    constexpr uint32_t kState = WaveBuffer::kDone | WaveBuffer::kInQueue;
    Make(Pattern(4000));
    {
        SCOPED_TRACE("capture");
        auto in = backend_->CreateWaveIn();
        InCollector c;
        ASSERT_EQ(in->Open(WaveFormat{}, &c), 0);
        WaveBuffer b;
        Prepared(*in, b, 320);
        ASSERT_EQ(in->AddBuffer(&b), 0);
        ASSERT_EQ(in->Start(), 0);
        clock_->Advance(40ms);
        backend_->Pump();  // filled by the device; its event is posted, not delivered
        EXPECT_EQ(b.flags & kState, WaveBuffer::kDone);
        EXPECT_EQ(b.bytesRecorded, 320u);
        // The buffer is already done, so Reset has nothing to hand back and must not post a second
        // event for it; the count of 1 below depends on that.
        ASSERT_EQ(in->Reset(), 0);
        ASSERT_EQ(in->Close(), 0);

        ASSERT_EQ(in->Open(WaveFormat{}, &c), 0);
        ASSERT_EQ(in->Unprepare(&b), 0);
        ASSERT_EQ(in->Prepare(&b), 0);
        ASSERT_EQ(in->AddBuffer(&b), 0);
        Deliver();  // the first stream's event
        ASSERT_EQ(c.got.size(), 1u);
        // The old event reached the collector but left the header alone: the buffer still belongs
        // to the new queue, so Unprepare is refused.
        EXPECT_EQ(b.flags & kState, WaveBuffer::kInQueue);
        EXPECT_EQ(in->Unprepare(&b), kAudioStillPlaying);
        EXPECT_EQ(in->QueuedCount(), 1);
        ASSERT_EQ(in->Start(), 0);
        Step(40ms);
        ASSERT_EQ(c.got.size(), 2u);
        EXPECT_EQ(c.got[1], &b);
        EXPECT_EQ(c.bytes[1], 320u);
        EXPECT_EQ(b.flags & kState, WaveBuffer::kDone);
        // The tape position survives Close and Open: the first stream took bytes 0 to 319, so this
        // one goes on at 320.
        EXPECT_EQ(QByteArray(reinterpret_cast<char*>(b.data), 320), tape_.mid(320, 320));
        ASSERT_EQ(in->Close(), 0);
    }
    {
        SCOPED_TRACE("playback");
        auto out = backend_->CreateWaveOut();
        OutCollector c;
        ASSERT_EQ(out->Open(WaveFormat{}, &c), 0);
        WaveBuffer b;
        ASSERT_EQ(b.Init(80), 0);
        ASSERT_EQ(out->Prepare(&b), 0);
        ASSERT_EQ(out->Write(&b), 0);
        clock_->Advance(10ms);
        backend_->Pump();  // played; its event is posted, not delivered
        EXPECT_EQ(b.flags & kState, WaveBuffer::kDone);
        ASSERT_EQ(out->Reset(), 0);
        ASSERT_EQ(out->Close(), 0);

        ASSERT_EQ(out->Open(WaveFormat{}, &c), 0);
        // Preparing a header that is still prepared succeeds, so playback may skip the Unprepare
        // that the capture half does.
        ASSERT_EQ(out->Prepare(&b), 0);
        ASSERT_EQ(out->Write(&b), 0);
        // Holds the buffer in the new queue while the old event is delivered. Restart below must
        // lift the pause before the 10 ms of sound can play.
        ASSERT_EQ(out->Pause(), 0);
        Deliver();
        ASSERT_EQ(c.got.size(), 1u);
        EXPECT_EQ(b.flags & kState, WaveBuffer::kInQueue);
        EXPECT_EQ(out->Close(), kAudioAllocated) << "the buffer left the new stream's queue";
        ASSERT_EQ(out->Restart(), 0);
        Step(10ms);
        ASSERT_EQ(c.got.size(), 2u);
        EXPECT_EQ(b.flags & kState, WaveBuffer::kDone);
        EXPECT_EQ(out->Close(), 0);
    }
}

TEST_F(FileBackendTest, BufferCallsFollowTheHeaderRules) {
    Make({});
    auto in = backend_->CreateWaveIn();
    auto out = backend_->CreateWaveOut();
    WaveBuffer b;
    ASSERT_EQ(b.Init(320), 0);
    // Closed devices.
    EXPECT_EQ(in->Prepare(&b), kAudioInvalidHandleIn);
    EXPECT_EQ(in->AddBuffer(&b), kAudioInvalidHandleIn);
    EXPECT_EQ(in->Start(), kAudioInvalidHandleIn);
    EXPECT_EQ(in->Close(), kAudioInvalidHandleIn);
    EXPECT_EQ(out->Prepare(&b), kAudioInvalidHandleOut);
    EXPECT_EQ(out->Write(&b), kAudioInvalidHandleOut);
    EXPECT_EQ(out->Pause(), kAudioInvalidHandleOut);
    // Unprepare on a closed playback device answers with the In code, while the calls around it
    // give the Out code, so callers cannot read the direction from it.
    EXPECT_EQ(out->Unprepare(&b), kAudioInvalidHandleIn);
    EXPECT_EQ(out->Position(), kAudioInvalidHandleOut);

    // A stream may be opened without a callback target; finished buffers then show only in their
    // headers.
    ASSERT_EQ(in->Open(WaveFormat{}, nullptr), 0);
    EXPECT_EQ(in->Open(WaveFormat{}, nullptr), kAudioAllocated);
    EXPECT_EQ(in->AddBuffer(&b), kAudioUnprepared);
    ASSERT_EQ(in->Prepare(&b), 0);
    ASSERT_EQ(in->AddBuffer(&b), 0);
    // A queued buffer can be neither queued twice nor given new memory. This refusal of Init keeps
    // the old block and length, whereas a request over the size limit empties the buffer.
    EXPECT_EQ(in->AddBuffer(&b), kAudioStillPlaying);
    EXPECT_EQ(b.Init(640), kAudioStillPlaying);
    EXPECT_EQ(b.bufferLength, 320u);
    ASSERT_EQ(in->Reset(), 0);
    EXPECT_EQ(in->Unprepare(&b), 0);
    EXPECT_EQ(in->Unprepare(&b), 0) << "unpreparing an unprepared header is harmless";
    WaveBuffer empty;
    // No Init has been called, so there is no memory to prepare.
    EXPECT_EQ(in->Prepare(&empty), kAudioError);
    // Runs the event from Reset while the buffer and the device still exist.
    Deliver();
}

TEST_F(FileBackendTest, PlaybackLandsOnTheOutputTimelineWithSilenceAround) {
    Make({});
    auto out = backend_->CreateWaveOut();
    OutCollector c;
    Step(100ms);  // 800 samples of silence before the stream opens
    ASSERT_EQ(out->Open(WaveFormat{}, &c), 0);
    WaveBuffer b[2];
    const QByteArray sound = Pattern(640);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(b[i].Init(320), 0);
        std::copy_n(sound.constData() + 320 * i, 320, b[i].data);
        ASSERT_EQ(out->Prepare(&b[i]), 0);
        ASSERT_EQ(out->Write(&b[i]), 0);
    }
    Step(40ms);
    ASSERT_EQ(c.got.size(), 1u);
    EXPECT_EQ(c.got[0], &b[0]);
    EXPECT_EQ(out->Position(), 320);
    // The first buffer is done, but the second is still queued and blocks Close.
    EXPECT_EQ(out->Close(), kAudioAllocated);
    // 40 ms play the second buffer; the other 20 ms find the queue empty and become 160 samples of
    // silence.
    Step(60ms);
    ASSERT_EQ(c.got.size(), 2u);
    EXPECT_EQ(c.got[1], &b[1]);
    EXPECT_EQ(b[1].flags & (WaveBuffer::kDone | WaveBuffer::kInQueue), WaveBuffer::kDone);
    EXPECT_EQ(out->Unprepare(&b[1]), 0);
    EXPECT_EQ(out->Close(), 0);
    // The timeline goes on without an open stream: 100 ms add another 800 samples of silence.
    Step(100ms);
    const QByteArray file = Output();
    // The parts add up to 2400 samples, which is the 300 ms the clock was advanced.
    ASSERT_EQ(file.size(), 800 + 640 + 160 + 800);
    EXPECT_EQ(file.left(800), QByteArray(800, char(128)));
    EXPECT_EQ(file.mid(800, 640), sound);
    EXPECT_EQ(file.mid(1440), QByteArray(960, char(128)));
}

TEST_F(FileBackendTest, PauseHoldsTheQueueAndRestartPlaysIt) {
    Make({});
    auto out = backend_->CreateWaveOut();
    OutCollector c;
    ASSERT_EQ(out->Open(WaveFormat{}, &c), 0);
    ASSERT_EQ(out->Pause(), 0);
    WaveBuffer b;
    const QByteArray sound = Pattern(320);
    ASSERT_EQ(b.Init(320), 0);
    std::copy_n(sound.constData(), 320, b.data);
    ASSERT_EQ(out->Prepare(&b), 0);
    ASSERT_EQ(out->Write(&b), 0);
    // 250 ms at 8 samples per millisecond become the 2000 samples of silence checked in the file
    // below. The play position stands still meanwhile.
    Step(250ms);  // a jitter pause
    EXPECT_TRUE(c.got.empty());
    EXPECT_EQ(out->Position(), 0);
    ASSERT_EQ(out->Restart(), 0);
    Step(40ms);
    ASSERT_EQ(c.got.size(), 1u);
    EXPECT_EQ(out->Position(), 320);
    ASSERT_EQ(out->Reset(), 0);
    EXPECT_EQ(out->Position(), 0) << "reset sets the play position back to 0";
    // The playback device is still open and in scope when Output() destroys the backend, so device
    // objects must be able to outlive it.
    const QByteArray file = Output();
    EXPECT_EQ(file.left(2000), QByteArray(2000, char(128)));
    EXPECT_EQ(file.mid(2000, 320), sound);
}

TEST_F(FileBackendTest, PlaybackResetReturnsUnplayedBuffersInOrderAndUnpauses) {
    Make({});
    auto out = backend_->CreateWaveOut();
    OutCollector c;
    ASSERT_EQ(out->Open(WaveFormat{}, &c), 0);
    WaveBuffer b[3];
    for (auto& x : b) {
        ASSERT_EQ(x.Init(320), 0);
        ASSERT_EQ(out->Prepare(&x), 0);
        ASSERT_EQ(out->Write(&x), 0);
    }
    // 80 of the first buffer's 320 bytes have played; Reset still returns it whole and ahead of
    // the two untouched ones.
    Step(10ms);
    ASSERT_EQ(out->Pause(), 0);
    ASSERT_EQ(out->Reset(), 0);
    EXPECT_EQ(out->QueuedCount(), 0);
    Deliver();
    ASSERT_EQ(c.got.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.got[i], &b[i]);
    // Not paused any more: a new buffer plays at once.
    ASSERT_EQ(out->Write(&b[0]), 0);
    Step(40ms);
    EXPECT_EQ(c.got.size(), 4u);
}

TEST_F(FileBackendTest, OtherFormatsAreConvertedToTheFilesRate) {
    // 10 ms at level 200, then 10 ms at level 60, so the step shows whether the tape keeps its
    // speed at another sample rate.
    Make(QByteArray(80, char(200)) + QByteArray(80, char(60)));
    // 16-bit stereo at 16000 samples/s: 640 frames last 40 ms.
    const WaveFormat wide{16000, 16, 2};
    auto out = backend_->CreateWaveOut();
    OutCollector c;
    ASSERT_EQ(out->Open(wide, &c), 0);
    WaveBuffer b;
    // Two channels of 2 bytes each make 4 bytes per frame, 2560 bytes in total.
    ASSERT_EQ(b.Init(640 * 4), 0);
    for (int i = 0; i < 640; ++i) {
        const int16_t l = 64 * 256, r = 32 * 256;  // averages to +48 (voice 176)
        std::memcpy(b.data + 4 * i, &l, 2);
        std::memcpy(b.data + 4 * i + 2, &r, 2);
    }
    ASSERT_EQ(out->Prepare(&b), 0);
    ASSERT_EQ(out->Write(&b), 0);
    Step(39ms);
    EXPECT_TRUE(c.got.empty());
    Step(1ms);
    EXPECT_EQ(c.got.size(), 1u);
    // The position counts bytes in the stream's own format, not the 320 samples written to the
    // file.
    EXPECT_EQ(out->Position(), 640 * 4);

    // Capture at 11025 samples/s, 8 bits mono: the tape plays at its own speed.
    auto in = backend_->CreateWaveIn();
    InCollector ic;
    ASSERT_EQ(in->Open(WaveFormat{11025, 8, 1}, &ic), 0);
    WaveBuffer r;
    // 220 samples at 11025 per second last 19.95 ms, so a step of 20 ms completes the buffer.
    ASSERT_EQ(r.Init(220), 0);  // 20 ms
    ASSERT_EQ(in->Prepare(&r), 0);
    ASSERT_EQ(in->AddBuffer(&r), 0);
    ASSERT_EQ(in->Start(), 0);
    Step(20ms);
    ASSERT_EQ(ic.got.size(), 1u);
    EXPECT_EQ(r.data[0], 200);
    EXPECT_EQ(r.data[109], 200);  // 9.9 ms: still the first 10 ms of the tape
    // Sample 111 lies at 10.07 ms, just past the step in the tape. Sample 110 falls so close to
    // the step that its value is not checked.
    EXPECT_EQ(r.data[111], 60);
    const QByteArray file = Output();
    // 640 frames at 16000 per second shrink to 320 samples at 8000, with both channels mixed into
    // one.
    EXPECT_EQ(file.left(320), QByteArray(320, char(176)));
}

// A format, given as sample rate, bits and channels, with the code expected from both directions.
struct FormatCase {
    WaveFormat format;
    int expected;
};

TEST_F(FileBackendTest, FormatQueryAcceptsTheQualityTableAndRefusesTheRest) {
    // A card that cannot record 5000 samples/s.
    formatCheck_ = [](const WaveFormat& f, bool capture) {
        // Comes on top of the backend's own limits: it turns down one rate, and for capture only,
        // so the two directions can be told apart.
        return capture && f.samplesPerSec == 5000 ? kAudioBadFormat : kAudioOk;
    };
    Make({});
    auto in = backend_->CreateWaveIn();
    auto out = backend_->CreateWaveOut();
    // The refused rows break one limit at a time: 12 bits, three channels, a rate too low and a
    // rate too high.
    const FormatCase cases[] = {
        {{8000, 8, 1}, kAudioOk},          {{11025, 8, 1}, kAudioOk},
        {{22050, 8, 2}, kAudioOk},         {{44100, 16, 2}, kAudioOk},
        {{6000, 8, 1}, kAudioOk},          {{8000, 12, 1}, kAudioBadFormat},
        {{8000, 8, 3}, kAudioBadFormat},   {{2000, 8, 1}, kAudioBadFormat},
        {{96000, 16, 1}, kAudioBadFormat},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.format.samplesPerSec);
        EXPECT_EQ(out->QueryFormat(c.format), c.expected);
        EXPECT_EQ(in->QueryFormat(c.format), c.expected);
    }
    EXPECT_EQ(out->QueryFormat({5000, 8, 1}), kAudioOk);
    EXPECT_EQ(in->QueryFormat({5000, 8, 1}), kAudioBadFormat);
    // Open applies the same check as the query, and a refusal leaves the device closed.
    EXPECT_EQ(in->Open({5000, 8, 1}, nullptr), kAudioBadFormat);
    EXPECT_FALSE(in->IsOpen());
    // The query opens nothing.
    EXPECT_EQ(in->Open(WaveFormat{}, nullptr), kAudioOk);
}

TEST_F(FileBackendTest, AHalfDuplexCardCannotRecordWhilePlaying) {
    // Full duplex first, then half duplex, with the same calls.
    for (bool full : {true, false}) {
        SCOPED_TRACE(full);
        Make({}, full);
        auto in = backend_->CreateWaveIn();
        auto out = backend_->CreateWaveOut();
        ASSERT_EQ(out->Open(WaveFormat{}, nullptr), 0);
        // With playback open, a half-duplex card counts as taken; a full-duplex one records beside
        // it.
        EXPECT_EQ(in->Open(WaveFormat{}, nullptr), full ? kAudioOk : kAudioAllocated);
        ASSERT_EQ(out->Close(), 0);
        if (!full) {
            // Closing playback frees the card, and the same device object can be opened after its
            // earlier refusal.
            EXPECT_EQ(in->Open(WaveFormat{}, nullptr), kAudioOk);
        }
        auto second = backend_->CreateWaveIn();
        // In both rounds the first capture stream is open by now, so the second is refused
        // whatever the duplex setting.
        EXPECT_EQ(second->Open(WaveFormat{}, nullptr), kAudioAllocated) << "one capture stream";
        in.reset();
        second.reset();
        out.reset();
        // Ends the old backend before the next round. Make() builds the new one before it replaces
        // the pointer, so otherwise both would be alive on the same output path.
        backend_.reset();
    }
}

TEST_F(FileBackendTest, ParsesTheEnvironmentForm) {
    FileAudioOptions o = FileAudioBackend::ParseSetting("a.wav,b.wav,halfduplex");
    EXPECT_EQ(o.inputPath, "a.wav");
    EXPECT_EQ(o.outputPath, "b.wav");
    EXPECT_FALSE(o.fullDuplex);
    // An empty part leaves its path empty, and without the third word the card is full duplex.
    o = FileAudioBackend::ParseSetting(",out.wav");
    EXPECT_TRUE(o.inputPath.isEmpty());
    EXPECT_EQ(o.outputPath, "out.wav");
    EXPECT_TRUE(o.fullDuplex);
    auto b = CreateAudioBackend("file:" + Path("x.wav") + "," + Path("y.wav"));
    EXPECT_EQ(b->Name(), "file");
    // Nothing in this test writes x.wav, yet the capture device is still counted.
    EXPECT_EQ(b->WaveInDeviceCount(), 1);
}

TEST_F(FileBackendTest, TheDeviceThreadPacesCaptureInRealTime) {
    ASSERT_TRUE(test::WriteWav(Path("in.wav"), WaveFormat{}, Pattern(800)));
    // No clock is set, so the backend runs on real time with its own thread, and nothing here
    // calls Pump().
    FileAudioOptions o;
    o.inputPath = Path("in.wav");
    o.outputPath = Path("out.wav");
    auto backend = std::make_unique<FileAudioBackend>(o);
    auto in = backend->CreateWaveIn();
    InCollector c;
    ASSERT_EQ(in->Open(WaveFormat{}, &c), 0);
    WaveBuffer b[2];
    for (auto& x : b) {
        ASSERT_EQ(x.Init(160), 0);
        ASSERT_EQ(in->Prepare(&x), 0);
        ASSERT_EQ(in->AddBuffer(&x), 0);
    }
    QElapsedTimer t;
    t.start();
    ASSERT_EQ(in->Start(), 0);
    // The callbacks need a running event loop, which qWaitFor provides; 5 seconds is merely the
    // upper limit for a slow machine.
    EXPECT_TRUE(QTest::qWaitFor([&] { return c.got.size() == 2; }, 5000));
    // 320 samples cannot be recorded in less than 40 ms of real time.
    EXPECT_GE(t.elapsed(), 39);
    ASSERT_EQ(c.got.size(), 2u);
    EXPECT_EQ(c.got[0], &b[0]);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(b[1].data), 160), Pattern(800).mid(160, 160));
    in.reset();
    backend.reset();
    // The output file covers the backend's life with silence.
    const QByteArray out = test::ReadVoice(Path("out.wav"));
    // The recording alone took about 40 ms, or 320 samples; 300 leaves some slack for timing.
    EXPECT_GE(out.size(), 300);
    // No playback stream was opened, so the file must hold nothing but silence.
    EXPECT_EQ(out.count(char(128)), out.size());
}

}  // namespace
}  // namespace hvn
