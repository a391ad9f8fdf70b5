// Two telephones' voice engines talking over real loopback datagrams, each on its own WAV-file
// "sound card" with a manual clock moved in lockstep: speech recorded by espeak-ng into A's
// capture file arrives in B's playback file exactly as libgsm alone decodes it (no datagram is
// lost on loopback), the other direction at the same time, and the first datagram of a spurt is
// held for the fixed jitter delay.
#include "tests/audio/VoiceSamples.h"
#include "tests/audio/VoiceTestSupport.h"

namespace hvn::test {
namespace {

// Where `ref` starts in `out` (-1 when it is not there whole).
int Find(const QByteArray& out, const QByteArray& ref) {
    const qsizetype at = out.indexOf(ref);
    return at < 0 ? -1 : static_cast<int>(at);
}

class VoiceCallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        ASSERT_TRUE(tmp.isValid());
        annSays = Speak(QStringLiteral("Hello Bob, this is Ann calling."), tmp.filePath("ann.wav"));
        bobSays = Speak(QStringLiteral("Hi Ann. Bob here."), tmp.filePath("bob.wav"));
        if (annSays.isEmpty() || bobSays.isEmpty()) GTEST_SKIP() << "espeak-ng is not installed";
    }

    // Moves both clocks 5 ms at a time for `ms`, serving the devices and the sockets; notes the
    // clock time at which each side's play queue first rose.
    void Run(VoiceRig& a, VoiceRig& b, int ms) {
        for (int t = 0; t < ms; t += 5) {
            now += 5;
            a.clock->Advance(std::chrono::milliseconds(5));
            b.clock->Advance(std::chrono::milliseconds(5));
            a.backend->Pump();
            b.backend->Pump();
            a.host.clockTimers.AdvanceTo(now);
            b.host.clockTimers.AdvanceTo(now);
            // A capture buffer completes every 120 ms: wait for its datagram on the far side.
            for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
            if (now % 120 == 0) {
                const int sent = static_cast<int>(now / 120);
                EXPECT_TRUE(WaitFor(
                    [&] {
                        return a.engine->jitter().packets() >= sent &&
                               b.engine->jitter().packets() >= sent;
                    },
                    2000))
                    << "at " << now << " ms";
            }
            if (firstA < 0 && a.engine->context().playQueue > 0) firstA = now;
            if (firstB < 0 && b.engine->context().playQueue > 0) firstB = now;
        }
    }

    QTemporaryDir tmp;
    QByteArray annSays, bobSays;
    int64_t now = 0;
    int64_t firstA = -1, firstB = -1;
};

TEST_F(VoiceCallTest, SpeechArrivesAsLibGsmDecodesItBothWaysWithTheJitterHold) {
    VoiceRig a(Loopback(40), {.tape = annSays});
    VoiceRig b(Loopback(41), {.tape = bobSays});
    for (VoiceRig* r : {&a, &b}) {
        r->host.timers = &r->host.clockTimers;
        r->host.handsFree = false;  // every buffer is sent: the stream is continuous
    }
    a.Talk(1, b.address, b.Port());
    b.Talk(1, a.address, a.Port());
    b.engine->OnCommand(JitterControl::kCmd250);
    a.engine->OnCommand(JitterControl::kCmd100);
    for (VoiceRig* r : {&a, &b}) {
        r->engine->MicOn(1);
        r->engine->SpeakerOn(1);
    }
    const int talkMs = 3600;  // longer than both phrases, a multiple of the 120 ms buffer
    Run(a, b, talkMs);

    // What was surely played by the end: all but the first buffer and the longer delay.
    const int samples = (talkMs - 600) * 8;
    ASSERT_GT(samples, annSays.size());
    ASSERT_GT(samples, bobSays.size());
    const QByteArray refAtB = LibGsmRoundTrip(annSays, samples);
    const QByteArray refAtA = LibGsmRoundTrip(bobSays, samples);
    const QByteArray outB = b.Output();
    const QByteArray outA = a.Output();
    ASSERT_GT(refAtB.size() - refAtB.count(char(128)), 8000) << "the reference is speech";
    ASSERT_GT(refAtA.size() - refAtA.count(char(128)), 4000) << "the reference is speech";

    const int atB = Find(outB, refAtB);
    const int atA = Find(outA, refAtA);
    ASSERT_GE(atB, 0) << "Ann's speech reached B bit for bit";
    ASSERT_GE(atA, 0) << "Bob's speech reached A bit for bit";

    // The first datagram arrived after the first 120 ms buffer; it played the delay later.
    ASSERT_EQ(firstB, 120);
    ASSERT_EQ(firstA, 120);
    EXPECT_NEAR(atB / 8.0 - firstB, 250, 5) << "B holds a spurt's first datagram 250 ms";
    EXPECT_NEAR(atA / 8.0 - firstA, 100, 5) << "A holds it 100 ms";
    EXPECT_EQ(b.engine->jitter().packets(), talkMs / 120);
    EXPECT_EQ(a.host.lines[1].receivedSequence, talkMs / 120) << "the last sequence B sent";
}

TEST_F(VoiceCallTest, WithoutADelayTheSpurtPlaysAtOnce) {
    VoiceRig a(Loopback(40), {.tape = annSays});
    VoiceRig b(Loopback(41), {});
    for (VoiceRig* r : {&a, &b}) {
        r->host.timers = &r->host.clockTimers;
        r->host.handsFree = false;
    }
    a.Talk(1, b.address, b.Port());
    b.Talk(1, a.address, a.Port());
    b.engine->OnCommand(JitterControl::kCmdAuto);  // automatic starts at 0 ms
    for (VoiceRig* r : {&a, &b}) {
        r->engine->MicOn(1);
        r->engine->SpeakerOn(1);
    }
    Run(a, b, 1200);
    const QByteArray ref = LibGsmRoundTrip(annSays, 960 * 2).mid(0, 960);
    const int at = Find(b.Output(), ref);
    ASSERT_GE(at, 0);
    EXPECT_NEAR(at / 8.0 - firstB, 0, 5);
}

}  // namespace
}  // namespace hvn::test
