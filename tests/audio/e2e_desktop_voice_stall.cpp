// A sound server that stalls for a few seconds during a call between two real telephones (the
// private PulseAudio stopped with SIGSTOP, then let go on): the telephones keep the call, and the
// words said after the stall are heard again, each of them, as soon after they were said as
// before it. What piled up while nothing played is not played out seconds late, and the playout
// does not fill the rest of the call with made-up sound. Skipped without pulseaudio, the pulse
// ALSA plugin, Xvfb, xdotool, espeak-ng.
#include "tests/audio/DesktopVoiceTest.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace {

using namespace hvn::test;
using namespace hvn::test::desktop;

std::vector<QByteArray> Part(const std::vector<QByteArray>& words, size_t from, size_t to) {
    return {words.begin() + static_cast<std::ptrdiff_t>(from),
            words.begin() + static_cast<std::ptrdiff_t>(to)};
}

void Print(const Settings& s, const char* when, const char* dir, const DirectionFigures& d) {
    for (size_t i = 0; i < d.words.size(); ++i) {
        const WordFigures& w = d.words[i];
        std::printf("%-28s %-12s %s word %zu: %s env %.3f delay %.0f / %.0f ms\n",
                    qPrintable(s.name), when, dir, i + 1, w.heard ? "heard" : "LOST ", w.envelope,
                    w.startMs, w.endMs);
    }
}

class SoundServerStall : public DesktopCallTest {
  protected:
    SoundServerStall() : DesktopCallTest(19) {}
};

TEST_P(SoundServerStall, WordsAfterAStallAreHeardAsSoonAsBefore) {
    const Settings& s = GetParam();
    SoundServer server{{"ann_spk", "bob_spk"}, {"ann_mic", "bob_mic"}};
    ASSERT_TRUE(server.Start()) << server.Log().toStdString();
    Phone ann, bob;
    const QString error = StartCall(server, ann, bob, s, display, 2);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();

    // Two words each way before the stall.
    DirectionFigures beforeAnnToBob, beforeBobToAnn;
    {
        Recordings rec(server);
        rec.SampleFor(1500);
        TalkInTurns(server, voices, 0, 2, rec, 2500);
        server.StopRecordings();
        beforeAnnToBob = Measure(server.Recorded("ann_mic"), server.Recorded("bob_spk"),
                                 rec.annToBob.Offset(), Part(voices.ann, 0, 2));
        beforeBobToAnn = Measure(server.Recorded("bob_mic"), server.Recorded("ann_spk"),
                                 rec.bobToAnn.Offset(), Part(voices.bob, 0, 2));
    }

    // The server stands still for three seconds while both telephones keep writing and reading.
    ASSERT_TRUE(server.Signal(SIGSTOP));
    QThread::msleep(3000);
    ASSERT_TRUE(server.Signal(SIGCONT));
    ASSERT_EQ(ann.process.state(), QProcess::Running) << "no crash";
    ASSERT_EQ(bob.process.state(), QProcess::Running) << "no crash";

    // Four words each way after it, a moment after the server came back.
    Recordings rec(server);
    rec.SampleFor(2000);
    TalkInTurns(server, voices, 2, 4, rec, 3500);
    HangUp(display, bob);
    EXPECT_TRUE(ann.WaitForLog("HANGUP: Hanging Up Line 1")) << "the call lasted the stall";
    EXPECT_TRUE(bob.WaitForLog("HANGUP: Hanging Up Line 1"));
    QThread::msleep(300);
    server.StopRecordings();
    const DirectionFigures afterAnnToBob =
        Measure(server.Recorded("ann_mic"), server.Recorded("bob_spk"), rec.annToBob.Offset(),
                Part(voices.ann, 2, 6));
    const DirectionFigures afterBobToAnn =
        Measure(server.Recorded("bob_mic"), server.Recorded("ann_spk"), rec.bobToAnn.Offset(),
                Part(voices.bob, 2, 6));

    Print(s, "before stall", "Ann->Bob", beforeAnnToBob);
    Print(s, "before stall", "Bob->Ann", beforeBobToAnn);
    Print(s, "after stall", "Ann->Bob", afterAnnToBob);
    Print(s, "after stall", "Bob->Ann", afterBobToAnn);
    std::printf("%-28s playout Ann: %s\n%-28s playout Bob: %s\n", qPrintable(s.name),
                qPrintable(ann.Playout()), qPrintable(s.name), qPrintable(bob.Playout()));

    for (auto [dir, before, after] : {std::tuple{"Ann->Bob", &beforeAnnToBob, &afterAnnToBob},
                                      std::tuple{"Bob->Ann", &beforeBobToAnn, &afterBobToAnn}}) {
        SCOPED_TRACE(std::string(qPrintable(s.name)) + " " + dir);
        EXPECT_EQ(before->Heard(), 2) << "the words before the stall";
        EXPECT_EQ(after->Heard(), 4) << "every word after the stall";
        EXPECT_GE(after->Mean(&WordFigures::envelope, false), 0.95) << "not smeared";
        // Not what piled up played out late: each word after the stall in the delay's aim. On
        // Opus the stream may hold a frame more after the stall than before it (quiet frames go
        // only beyond a frame's slack over the one-frame pause): 68 to 98 ms in two runs.
        const double aim = DelayAimMs(s) + (Opus(s) && !FixedDelay(s) ? 20 : 0);
        EXPECT_LE(after->Max(&WordFigures::endMs), aim + 60 + kMachineNoiseMs);
        EXPECT_LE(after->Mean(&WordFigures::endMs), aim + kMachineNoiseMs);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SoundServerStall,
    ::testing::Values(Settings{"GsmNewInstallationUntuned", false, "", "", "", "", ""},
                      Settings{"OpusNewInstallationUntuned", false, "", "", "", "", "", ""}),
    [](const auto& info) { return info.param.name.toStdString(); });

}  // namespace
