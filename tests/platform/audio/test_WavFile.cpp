// WAV parsing of untrusted files, and the conversions to the voice format.
#include "platform/audio/WavFile.h"

#include "AudioTestSupport.h"

#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>

namespace hvn {
namespace {

// Writes the low byte first, as RIFF files store numbers: 8000, which is 0x1F40, becomes 40 1F 00
// 00.
QByteArray Le32(uint32_t v) {
    QByteArray b;
    for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xff));
    return b;
}

// Builds one chunk from a four-character id, a size and the body. The default for declared means
// "the real size"; another value makes the size field lie, which the cases for cut and huge chunks
// need.
QByteArray Chunk(const char* id, const QByteArray& body, uint32_t declared = 0xFFFFFFFF) {
    QByteArray c(id, 4);
    c += Le32(declared == 0xFFFFFFFF ? body.size() : declared);
    c += body;
    // An odd body is followed by one byte that the size field does not count. A reader that misses
    // it looks for the next chunk one byte too early.
    if (body.size() & 1) c += '\0';
    return c;
}

// Builds the 16-byte format body. Channels and bits are written as one byte and a zero, which is
// enough for the small numbers used here.
QByteArray Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    QByteArray f;
    f += char(tag & 0xff);
    f += char(tag >> 8);
    f += char(channels);
    f += '\0';
    f += Le32(rate);
    // Bytes per second, then bytes per frame. For 22050 Hz, 2 channels and 16 bits these are 88200
    // and 4.
    f += Le32(rate * channels * bits / 8);
    f += char(channels * bits / 8);
    f += '\0';
    f += char(bits);
    f += '\0';
    return f;
}

QByteArray Riff(const QByteArray& chunks) {
    // The RIFF size counts the four bytes of "WAVE" and the chunks, but not the eight bytes before
    // it.
    return "RIFF" + Le32(4 + chunks.size()) + "WAVE" + chunks;
}

// The field dataBytes is compared only when ok is true.
struct ParseCase {
    const char* name;
    QByteArray bytes;
    bool ok;
    int dataBytes;
};

// The accepted cases show how the data length is settled: a declared 5000 with 10 bytes present
// gives 10, and 10 bytes of 4-byte frames give 8. The rejected ones cover formats other than PCM
// with one or two channels, wrong chunk order, missing chunks and sizes beyond the file.
TEST(WavFileTest, ParsesPcmAndRejectsEverythingElseWithoutReadingPastTheEnd) {
    const QByteArray fmt8 = Chunk("fmt ", Fmt(1, 1, 8000, 8));
    const ParseCase cases[] = {
        {"plain", Riff(fmt8 + Chunk("data", QByteArray(100, 'x'))), true, 100},
        {"odd chunk before data is padded",
         Riff(Chunk("LIST", "abc") + fmt8 + Chunk("data", "12345")), true, 5},
        {"data cut short by the end of the file",
         Riff(fmt8 + Chunk("data", QByteArray(10, 'x'), 5000)), true, 10},
        {"16-bit stereo keeps whole frames",
         Riff(Chunk("fmt ", Fmt(1, 2, 22050, 16)) + Chunk("data", QByteArray(10, 'x'))), true, 8},
        {"gsm is not pcm", Riff(Chunk("fmt ", Fmt(49, 1, 8000, 0)) + Chunk("data", "x")), false, 0},
        {"three channels", Riff(Chunk("fmt ", Fmt(1, 3, 8000, 8)) + Chunk("data", "x")), false, 0},
        {"data before format", Riff(Chunk("data", "xx") + fmt8), false, 0},
        {"no data", Riff(fmt8), false, 0},
        {"short format", Riff(Chunk("fmt ", "abcd") + Chunk("data", "x")), false, 0},
        {"huge chunk size", Riff(Chunk("JUNK", "", 0xFFFFFFF0) + fmt8), false, 0},
        {"not riff", QByteArray("RIFX....WAVE"), false, 0},
        {"empty", QByteArray(), false, 0},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        WavSound s;
        QString error;
        EXPECT_EQ(ParseWav(c.bytes, &s, &error), c.ok) << error.toStdString();
        if (c.ok) {
            EXPECT_EQ(s.data.size(), c.dataBytes);
        } else {
            // A refusal has to come with a reason, since the caller has nothing else to report.
            EXPECT_FALSE(error.isEmpty());
        }
    }
}

TEST(WavFileTest, ConvertsToVoiceByNearestSample) {
    // 16 kHz 16-bit stereo: channels averaged, rounded to 8 bits, every other frame kept.
    WavSound s;
    // The order is rate, bits, channels.
    s.format = {16000, 16, 2};
    // From 16000 to 8000 Hz frames 0 and 2 are kept. 256 is one 8-bit step above the middle,
    // giving 129, and 32767 must end at 255 without wrapping to 0. Frames 1 and 3 hold other
    // levels, so picking them would show.
    const int16_t frames[4][2] = {{256, 256}, {-32768, -32768}, {32767, 32767}, {1000, -1000}};
    s.data = QByteArray(reinterpret_cast<const char*>(frames), sizeof frames);
    const QByteArray v = ToVoice(s);
    ASSERT_EQ(v.size(), 2);
    EXPECT_EQ(uint8_t(v[0]), 129);
    EXPECT_EQ(uint8_t(v[1]), 255);
    // Four bytes hold the largest frame used here, 16-bit stereo. The value 0 has to survive the
    // way there and back.
    uint8_t frame[4];
    VoiceToFrame(0, s.format, frame);
    EXPECT_EQ(FrameToVoice(frame, s.format), 0);
    VoiceToFrame(200, WaveFormat{8000, 8, 2}, frame);
    EXPECT_EQ(frame[0], 200);
    EXPECT_EQ(frame[1], 200);
}

class WavWriterTest : public test::AudioTest {};

TEST_F(WavWriterTest, TheHeaderFollowsTheDataWhileTheFileGrows) {
    WavWriter w;
    ASSERT_TRUE(w.Open(Path("w.wav"), WaveFormat{}));
    const QByteArray a = test::Pattern(300);
    w.Write(reinterpret_cast<const uint8_t*>(a.constData()), a.size());
    w.UpdateHeader();
    EXPECT_EQ(test::ReadVoice(Path("w.wav")), a);  // readable before the writer closes
    // Writing goes on after the header was updated. The new bytes must land behind the first 300,
    // so the update may not leave the write position in the header.
    w.Write(reinterpret_cast<const uint8_t*>(a.constData()), 100);
    w.Close();
    EXPECT_EQ(test::ReadVoice(Path("w.wav")), a + a.left(100));
}

// A sound of a few bytes is read with memory for a few bytes: the telephone plays its sounds
// also where little memory is left (and not 64 MB set aside for every ring).
TEST(WavFileTest, ASmallSoundReadsWithLittleMemoryToSpare) {
#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
    GTEST_SKIP() << "the address sanitizer reserves the address space itself";
#else
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ring.wav"));
    WaveFormat f;
    ASSERT_TRUE(test::WriteWav(path, f, QByteArray(800, char(128))));
    // The limit is set in a child process, because it would otherwise stay in force for all the
    // tests that follow.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The address space as it is now and 24 MB more, nothing beyond.
        long pages = 0;
        // The first number in statm is the size of the address space in pages. It is turned into
        // bytes below, and 24 << 20 adds 24 MB.
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (24 << 20);
        const rlimit rl{limit, limit};
        // The child leaves through _exit, which runs no destructors or exit handlers. Otherwise
        // its copy of dir would delete the parent's directory, and the test framework would report
        // twice.
        if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(3);
        try {
            WavSound sound;
            QString error;
            const bool ok = ReadWavFile(path, &sound, &error) && sound.data.size() == 800;
            ::_exit(ok ? 0 : 1);
        } catch (...) {
            ::_exit(2);  // out of memory
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status)) << "the reader died (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not read, 2: out of memory, 3: no limit";
#endif
}

}  // namespace
}  // namespace hvn
