// The voice codec: sizes and the frame contract, bytes identical to libgsm's WAV49 packing, a
// WAVE_FORMAT_GSM610 file that sox decodes to our samples, and the failure boxes.
#include "audio/CCompressor.h"

#include "platform/Prompter.h"
#include "tests/audio/VoiceSamples.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

extern "C" {
#include <gsm.h>
}

namespace hvn {
namespace {

// One message box as the compressor asked for it, kept in call order so that a test can check
// wording, caption, style and sequence without any window being shown.
struct Box {
    QString text, caption;
    unsigned style;
};

// Each test gets its own fixture, so the box list starts empty and the answer is IDOK until the
// test changes it. Tests that provoke boxes in several steps clear the list between them, so the
// indexes count from zero again.
class CompressorTest : public ::testing::Test {
  protected:
    // The returned prompter stores what it is given and replies with whatever answer_ holds at the
    // time of the call. It captures the fixture by pointer, so a compressor built with it must not
    // outlive the fixture; the ones here are locals of the test body.
    CCompressor::Prompter Recorder() {
        return [this](const QString& text, const QString& caption, unsigned style) {
            boxes_.push_back({text, caption, style});
            return answer_;
        };
    }
    // A start-up failure is recorded with EXPECT because the ASSERT macros return without a value
    // and cannot be used in a function that returns one. The test therefore goes on with the
    // compressor it gets.
    std::unique_ptr<CCompressor> Opened() {
        auto c = std::make_unique<CCompressor>(Recorder());
        EXPECT_EQ(c->StartCompression(), CCompressor::kStartOpened);
        return c;
    }
    std::vector<Box> boxes_;
    int answer_ = IDOK;
};

TEST_F(CompressorTest, OpensTheGsm610FormatAtStartUp) {
    auto c = Opened();
    EXPECT_TRUE(boxes_.empty());
    EXPECT_TRUE(c->CanCompress());
    EXPECT_TRUE(c->CanDecompress());
    const WaveFormatEx& pcm = c->PcmFormat();
    EXPECT_EQ(pcm.formatTag, 1);
    EXPECT_EQ(pcm.samplesPerSec, 8000u);
    EXPECT_EQ(pcm.bitsPerSample, 8);
    EXPECT_EQ(pcm.blockAlign, 1);
    ASSERT_NE(c->CodecFormat(), nullptr);
    const WaveFormatEx& gsm = *c->CodecFormat();
    EXPECT_EQ(gsm.formatTag, 49);
    // The rate follows from the block: 8000 samples a second in blocks of 320 are 25 blocks, and
    // 25 times 65 bytes is 1625.
    EXPECT_EQ(gsm.avgBytesPerSec, 1625u);
    EXPECT_EQ(gsm.blockAlign, 65);
    // The extra bytes are the samples per block as a little-endian 16-bit number: 0x40 + 0x01 *
    // 256 = 320.
    EXPECT_EQ(gsm.extra, std::vector<uint8_t>({0x40, 0x01}));  // 320 samples per block
    EXPECT_EQ(c->FindDriver(1), 0) << "only the GSM tag has a driver";
    // Closing the streams must withdraw the codec format as well, so a pointer taken from
    // CodecFormat earlier is not to be relied on afterwards.
    c->CloseStreams();
    EXPECT_FALSE(c->CanCompress());
    EXPECT_EQ(c->CodecFormat(), nullptr);
}

struct SizeCase {
    int srcLen;
    int capacity;
    int expected;
};

// The length argument works both ways: it carries the room in the destination in and the bytes
// written out. The blocks converted are the smaller of whole blocks in the source and whole blocks
// that fit, so 960 samples into 100 bytes give min(3, 1) = 1 block, 65 bytes. Having nothing to
// convert is success with length 0, not an error.
TEST_F(CompressorTest, ConvertsWholeBlocksOnlyAndNeverWritesPastTheDestination) {
    auto c = Opened();
    const std::vector<uint8_t> in = test::Speechlike(2000);
    const SizeCase compress[] = {
        {320, 962, 65}, {640, 962, 130}, {960, 962, 195},   // the three buffer sizes
        {500, 962, 65}, {319, 962, 0},   {0, 962, 0},       // partial blocks stay unconverted
        {960, 100, 65}, {960, 64, 0},    {1920, 962, 390},  // the destination limits the blocks
    };
    for (const SizeCase& s : compress) {
        SCOPED_TRACE(::testing::Message() << s.srcLen << " into " << s.capacity);
        // Sixteen spare bytes follow the stated capacity and everything is prefilled with 0xA5, so
        // a write beyond the reported length shows up as a changed byte.
        std::vector<uint8_t> out(s.capacity + 16, 0xA5);
        int len = s.capacity;
        ASSERT_EQ(c->Compress(in.data(), s.srcLen, out.data(), &len), 0);
        EXPECT_EQ(len, s.expected);
        for (int i = s.capacity; i < s.capacity + 16; ++i) ASSERT_EQ(out[i], 0xA5);
        for (int i = s.expected; i < s.capacity; ++i)
            ASSERT_EQ(out[i], 0xA5) << "wrote past the blocks";
    }
    // Six real blocks, 1920 samples in 390 bytes, serve as source for every decompression case;
    // the cases differ only in how much of it they offer and how much room they give. With 390
    // bytes into 1000, six blocks are offered but only three times 320 samples fit, hence 960.
    std::vector<uint8_t> gsm(390);
    int glen = 390;
    ASSERT_EQ(c->Compress(in.data(), 1920, gsm.data(), &glen), 0);
    const SizeCase decompress[] = {
        {195, 1920, 960}, {65, 1920, 320}, {130, 1920, 640},
        {200, 1920, 960}, {64, 1920, 0},   {390, 1000, 960},
    };
    for (const SizeCase& s : decompress) {
        SCOPED_TRACE(::testing::Message() << s.srcLen << " into " << s.capacity);
        std::vector<uint8_t> out(s.capacity + 16, 0xA5);
        int len = s.capacity;
        ASSERT_EQ(c->Decompress(gsm.data(), s.srcLen, out.data(), &len), 0);
        EXPECT_EQ(len, s.expected);
        for (int i = s.expected; i < s.capacity + 16; ++i) ASSERT_EQ(out[i], 0xA5);
    }
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(CompressorTest, CompressesToTheSameBytesAsLibgsmAndDecodesToItsSamples) {
    auto c = Opened();
    // Forty blocks, long enough for the codec's history to matter: GSM 6.10 predicts from earlier
    // frames, so a stream reset between calls would change the bytes that follow.
    const int n = 320 * 40;
    const std::vector<uint8_t> in = test::Speechlike(n, 7);

    // Reference: libgsm itself, WAV49, one 32+33 byte pair per 320 samples.
    gsm enc = gsm_create();
    gsm dec = gsm_create();
    int one = 1;
    gsm_option(enc, GSM_OPT_WAV49, &one);
    gsm_option(dec, GSM_OPT_WAV49, &one);
    std::vector<uint8_t> ref(n / 320 * 65);
    std::vector<int16_t> refPcm(n);
    for (int b = 0; b < n / 320; ++b) {
        gsm_signal s[320];
        // Unsigned 8-bit samples are centred on 128, so they are shifted to zero and scaled to 16
        // bits: 255 becomes 127 * 256 = 32512. The reference must use the same scaling as the
        // compressor, or the encoded bytes could not match.
        for (int i = 0; i < 320; ++i) s[i] = static_cast<gsm_signal>((in[b * 320 + i] - 128) * 256);
        gsm_encode(enc, s, ref.data() + b * 65);
        // Two 260-bit frames share 65 bytes, so the first ends in the middle of byte 32. The
        // encoder holds those four bits back and writes them with the second frame, which
        // therefore starts at offset 32; the decoder reads 33 bytes first and keeps the spare half
        // byte, so its second call starts at offset 33. The calls must stay in pairs and in this
        // order.
        gsm_encode(enc, s + 160, ref.data() + b * 65 + 32);
        ASSERT_EQ(gsm_decode(dec, ref.data() + b * 65, refPcm.data() + b * 320), 0);
        ASSERT_EQ(gsm_decode(dec, ref.data() + b * 65 + 33, refPcm.data() + b * 320 + 160), 0);
    }
    gsm_destroy(enc);
    gsm_destroy(dec);

    // Ours, in capture-sized pieces of 960, 320 and 640 bytes: the stream state carries over.
    std::vector<uint8_t> ours;
    // Every piece is a multiple of 320 samples. A partial block would be left unconverted while
    // pos still moved past it, and the output would no longer line up with the reference.
    const int pieces[] = {960, 320, 640};
    for (int pos = 0, k = 0; pos < n; ++k) {
        const int len = std::min(pieces[k % 3], n - pos);
        uint8_t out[962];
        int outLen = sizeof out;
        ASSERT_EQ(c->Compress(in.data() + pos, len, out, &outLen), 0);
        ASSERT_EQ(outLen, len / 320 * 65);
        ours.insert(ours.end(), out, out + outLen);
        pos += len;
    }
    ASSERT_EQ(ours, ref);

    std::vector<uint8_t> pcm;
    // Three blocks of 65 bytes at a time, 960 samples each; the 2600 bytes end with a single block
    // of 65.
    for (size_t pos = 0; pos < ours.size(); pos += 195) {
        uint8_t out[1920];
        int outLen = sizeof out;
        const int len = static_cast<int>(std::min<size_t>(195, ours.size() - pos));
        ASSERT_EQ(c->Decompress(ours.data() + pos, len, out, &outLen), 0);
        pcm.insert(pcm.end(), out, out + outLen);
    }
    ASSERT_EQ(pcm.size(), in.size());
    double num = 0, a2 = 0, b2 = 0;
    for (int i = 0; i < n; ++i) {
        // The reference decoder gives 16-bit samples, so they are rounded with the compressor's
        // own conversion before the comparison, which then has to be exact.
        ASSERT_EQ(pcm[i], CCompressor::ToUnsigned8(refPcm[i])) << "sample " << i;
        const double a = in[i] - 128.0, b = pcm[i] - 128.0;
        num += a * b;
        a2 += a * a;
        b2 += b * b;
    }
    // The voice survives the trip (a mispacked frame gives noise).
    EXPECT_GT(num / std::sqrt(a2 * b2), 0.9);
}

// A byte step is 256 linear units, so 127 still rounds down to 128 and 128 rounds up to 129. The
// top of the range must saturate: 32767 is nearest to 256, which does not fit a byte and would
// wrap to silence's far side, 0.
TEST_F(CompressorTest, SampleConversionsRoundToTheNearestByte) {
    EXPECT_EQ(CCompressor::ToLinear(128), 0);
    EXPECT_EQ(CCompressor::ToLinear(0), -32768);
    EXPECT_EQ(CCompressor::ToLinear(255), 32512);
    EXPECT_EQ(CCompressor::ToUnsigned8(0), 128);
    EXPECT_EQ(CCompressor::ToUnsigned8(127), 128);
    EXPECT_EQ(CCompressor::ToUnsigned8(128), 129);
    EXPECT_EQ(CCompressor::ToUnsigned8(-129), 127);
    EXPECT_EQ(CCompressor::ToUnsigned8(32767), 255);
    EXPECT_EQ(CCompressor::ToUnsigned8(-32768), 0);
    // Each byte value must survive the trip to linear and back, so the conversions add no error of
    // their own to the codec's.
    for (int u = 0; u < 256; ++u) EXPECT_EQ(CCompressor::ToUnsigned8(CCompressor::ToLinear(u)), u);
}

TEST_F(CompressorTest, AnyReceivedBytesDecodeWithoutABox) {
    auto c = Opened();
    uint32_t r = 99;
    for (int round = 0; round < 50; ++round) {
        uint8_t in[260];
        // A fixed seed makes the noise the same on each run, so a failure can be repeated. The one
        // compressor decodes all the rounds, which means each starts from the state the previous
        // noise left behind.
        for (uint8_t& b : in) b = static_cast<uint8_t>((r = r * 1103515245u + 12345u) >> 23);
        uint8_t out[1920 + 8];
        std::fill(std::begin(out), std::end(out), 0x5A);
        int len = 1920;
        // Lengths run from 0 to 260, including ones that are not whole blocks: 200 bytes hold
        // three blocks and must give 960 samples. At most four blocks, 1280 samples, come out, so
        // the room of 1920 never limits the result.
        const int srcLen = static_cast<int>(r % 261);
        EXPECT_EQ(c->Decompress(in, srcLen, out, &len), 0);
        EXPECT_EQ(len, srcLen / 65 * 320);
        for (int i = 1920; i < 1928; ++i) ASSERT_EQ(out[i], 0x5A);
    }
    EXPECT_TRUE(boxes_.empty());
}

// Writes the low bytes of a value, least significant first, as RIFF fields need them: Le(320, 2)
// gives 0x40 0x01. The count must not exceed 4, the width of the value.
QByteArray Le(uint32_t v, int bytes) {
    QByteArray b;
    for (int i = 0; i < bytes; ++i) b.append(static_cast<char>((v >> (8 * i)) & 0xff));
    return b;
}

TEST_F(CompressorTest, SoxDecodesOurFramesInAGsm610WaveFileToOurSamples) {
    const QString sox = QStandardPaths::findExecutable(QStringLiteral("sox"));
    if (sox.isEmpty()) GTEST_SKIP() << "sox is not installed";
    auto c = Opened();
    const int blocks = 25;
    const std::vector<uint8_t> in = test::Speechlike(blocks * 320, 3);
    std::vector<uint8_t> gsm(blocks * 65);
    int glen = static_cast<int>(gsm.size());
    ASSERT_EQ(c->Compress(in.data(), static_cast<int>(in.size()), gsm.data(), &glen), 0);
    ASSERT_EQ(glen, blocks * 65);

    // WAVEFORMATEX for GSM 6.10: tag 49, 65-byte blocks of 320 samples, and the fact chunk.
    QByteArray fmt = Le(49, 2) + Le(1, 2) + Le(8000, 4) + Le(1625, 4) + Le(65, 2) + Le(0, 2) +
                     Le(2, 2) + Le(320, 2);
    // The fact chunk holds the decoded length, 25 * 320 = 8000 samples, which the byte count of a
    // compressed file does not state directly.
    QByteArray body = "WAVE" + QByteArray("fmt ") + Le(fmt.size(), 4) + fmt + "fact" + Le(4, 4) +
                      Le(blocks * 320, 4) + "data" + Le(glen, 4) +
                      QByteArray(reinterpret_cast<const char*>(gsm.data()), glen);
    // RIFF chunks are padded to an even length. The 25 blocks make 1625 bytes, so one zero
    // follows; it counts in the RIFF size but not in the data chunk's own size.
    if (body.size() & 1) body += '\0';
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString wav = dir.filePath("gsm.wav"), raw = dir.filePath("out.raw");
    {
        // The inner scope closes the file, and so flushes it, before sox is started on it.
        QFile f(wav);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("RIFF" + Le(body.size(), 4) + body);
    }
    QProcess p;
    // Dithering is switched off with -D because its added noise would break the sample-for-sample
    // comparison, and raw output has no header to skip.
    p.start(sox,
            {"-D", "-V1", wav, "-t", "raw", "-e", "unsigned-integer", "-b", "8", "-c", "1", raw});
    ASSERT_TRUE(p.waitForFinished(20000)) << "sox did not finish";
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    QFile f(raw);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray soxPcm = f.readAll();

    // Decoding depends on the frames before, so our side starts from a new decoder just as sox
    // does.
    CCompressor fresh(Recorder());
    ASSERT_EQ(fresh.StartCompression(), CCompressor::kStartOpened);
    std::vector<uint8_t> ours(blocks * 320);
    int len = static_cast<int>(ours.size());
    ASSERT_EQ(fresh.Decompress(gsm.data(), glen, ours.data(), &len), 0);
    ASSERT_EQ(soxPcm.size(), len);
    for (int i = 0; i < len; ++i)
        ASSERT_EQ(static_cast<uint8_t>(soxPcm[i]), ours[i]) << "sample " << i;
}

// A codec installation that fails where the test says.
class FakeOpener : public ICodecOpener {
  public:
    // With all four flags left true the fake acts as a working installation; a test clears the one
    // whose failure it wants before handing the opener over.
    bool hasCodec = true, opens = true, compressStream = true, decompressStream = true;
    bool HasCodec(int tag) override { return hasCodec && tag == 49; }
    bool OpenDriver() override { return opens; }
    std::unique_ptr<IGsmStream> OpenStream(bool compress) override {
        // A null stream stands for one that failed to open, decided separately for each direction;
        // otherwise a real libgsm stream is returned.
        if (compress ? !compressStream : !decompressStream) return nullptr;
        return CreateLibGsmOpener()->OpenStream(compress);
    }
};

TEST_F(CompressorTest, AMissingCodecSaysCantFindDriverThenOffersTheGuide) {
    // The answer matters only for the second, yes-or-no box: yes leads to the guide, no to
    // quitting. The first box receives the same answer and the second still follows it.
    for (int answer : {IDYES, IDNO}) {
        SCOPED_TRACE(answer);
        boxes_.clear();
        answer_ = answer;
        auto opener = std::make_unique<FakeOpener>();
        opener->hasCodec = false;
        CCompressor c(Recorder(), std::move(opener));
        EXPECT_EQ(c.StartCompression(),
                  answer == IDYES ? CCompressor::kStartGuide : CCompressor::kStartQuit);
        ASSERT_EQ(boxes_.size(), 2u);
        EXPECT_EQ(boxes_[0].text, "Cant Find driver");
        EXPECT_EQ(boxes_[0].caption, "Compressor");
        EXPECT_EQ(boxes_[0].style, MB_OK);
        EXPECT_EQ(
            boxes_[1].text,
            "Unable to open a compression driver.\nThis program cannot run without a "
            "compression driver.\nWould you like to read the troubleshooting guide for more info?");
        EXPECT_EQ(boxes_[1].caption, "Halvern");
        EXPECT_EQ(boxes_[1].style, MB_YESNO | MB_ICONERROR);
        EXPECT_FALSE(c.CanCompress());
    }
    EXPECT_STREQ(CCompressor::kTroubleshootingPage, "/hvn_troubleshooting.html#12");
}

TEST_F(CompressorTest, ADriverThatWillNotOpenAndStreamsThatFailAreReported) {
    auto opener = std::make_unique<FakeOpener>();
    opener->opens = false;
    CCompressor c(Recorder(), std::move(opener));
    EXPECT_EQ(c.OpenDriver(), -1);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Failed to open driver\n");
    // QString tells an empty caption from a null one, and so does this contract: empty means a box
    // with a blank title, null asks for the default one.
    EXPECT_TRUE(boxes_[0].caption.isEmpty() && !boxes_[0].caption.isNull());

    boxes_.clear();
    auto streams = std::make_unique<FakeOpener>();
    streams->compressStream = streams->decompressStream = false;
    CCompressor s(Recorder(), std::move(streams));
    // The streams failing does not stop the start-up.
    EXPECT_EQ(s.StartCompression(), CCompressor::kStartOpened);
    // Two boxes show that the decompression stream is still tried after the compression stream has
    // failed.
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(boxes_[0].text, "Failed to open a stream to do compression\n");
    EXPECT_FALSE(boxes_[0].caption.isNull());
    EXPECT_EQ(boxes_[1].text, "Failed to open a stream to do decompression\n");
    EXPECT_TRUE(boxes_[1].caption.isNull()) << "the system's default caption";

    // Without streams: compression fails quietly, decompression shows a box per step.
    boxes_.clear();
    uint8_t src[195] = {}, dst[1920];
    int len = 962;
    EXPECT_EQ(s.Compress(src, 195, dst, &len), CCompressor::kErrInvalHandle);
    // A failed Compress leaves the length as it was, while a failed Decompress sets it to 0, so a
    // caller must look at the return code before using the length.
    EXPECT_EQ(len, 962);
    EXPECT_TRUE(boxes_.empty());
    len = 1920;
    EXPECT_EQ(s.Decompress(src, 195, dst, &len), CCompressor::kErrInvalHandle);
    EXPECT_EQ(len, 0);
    // The conversion goes through all three steps even when the first has failed, giving one box
    // each, in this order.
    ASSERT_EQ(boxes_.size(), 3u);
    EXPECT_EQ(boxes_[0].text, "Failed to Prepare Header\n");
    EXPECT_EQ(boxes_[1].text, "Failed to do conversion\n");
    EXPECT_EQ(boxes_[2].text, "Failed to UnPrepare Header\n");
    for (const Box& b : boxes_) EXPECT_EQ(b.caption, "DC");
}

// A null source, a negative source length, a missing length pointer and a negative capacity are
// caller errors: they come back as a code, and the user sees no box.
TEST_F(CompressorTest, BadArgumentsAreRefused) {
    auto c = Opened();
    uint8_t buf[1920];
    int len = 1920;
    EXPECT_EQ(c->Compress(nullptr, 320, buf, &len), CCompressor::kErrInvalParam);
    EXPECT_EQ(c->Compress(buf, -1, buf, &len), CCompressor::kErrInvalParam);
    EXPECT_EQ(c->Compress(buf, 320, buf, nullptr), CCompressor::kErrInvalParam);
    int negative = -5;
    EXPECT_EQ(c->Compress(buf, 320, buf, &negative), CCompressor::kErrInvalParam);
    EXPECT_TRUE(boxes_.empty());
}

}  // namespace
}  // namespace hvn
