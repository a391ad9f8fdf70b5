// Voice between real telephones: two hvn processes on one machine, each with its own home, bind
// address and WAV-file sound card (HVN_AUDIO=file:in.wav,out.wav), under their own X server,
// driven with xdotool as a user would. Ann's capture file holds speech made by espeak-ng; after
// the call, Bob's playback file holds it exactly as libgsm alone decodes it, and Ann's holds
// Bob's. Needs Xvfb, xdotool and espeak-ng (skipped without them).
#include "tests/audio/VoiceSamples.h"
#include "tests/audio/WavPhone.h"

#include <gtest/gtest.h>

#include <QThread>

namespace {

using namespace hvn::test;

class Phone : public WavPhone {
  public:
    bool Start(Display& display, const QString& bind, const QString& who, int jitterMs) {
        return WavPhone::Start(display, bind, who,
                               {{"jitter", "dword", QString::number(jitterMs)},
                                // The original's path, bit for bit: no cleaning of the
                                // microphone, every datagram played as it comes (the extras:
                                // e2e_voice_extras.cpp).
                                {"LossConcealment", "sz", "0"},
                                {"EchoCancellation", "sz", "0"},
                                {"NoiseSuppression", "sz", "0"},
                                {"AdaptiveJitter", "sz", "0"},
                                // GSM 06.10, as with a telephone without wideband voice (Opus
                                // between two new telephones: e2e_opus.cpp).
                                {"WidebandVoice", "sz", "0"}});
    }
};

TEST(VoiceE2E, SpeechCrossesACallBothWaysBitForBit) {
    if (!Have("Xvfb") || !Have("xdotool") || !Have("espeak-ng"))
        GTEST_SKIP() << "Xvfb, xdotool and espeak-ng are needed";
    Display display(50 + ::getpid() % 400, 11);
    ASSERT_TRUE(display.Start());
    Phone ann, bob;
    ASSERT_TRUE(SpeakToWav("Hello Bob, this is Ann calling.", ann.In()));
    ASSERT_TRUE(SpeakToWav("Hi Ann. Bob here, I hear you.", bob.In()));
    ASSERT_TRUE(ann.Start(display, Address(2), "Ann", 250)) << ann.Log().toStdString();
    ASSERT_TRUE(bob.Start(display, Address(3), "Bob", 250)) << bob.Log().toStdString();

    // Ann dials Bob by address (Ctrl+Shift+8, then the New Name dialog); Bob answers.
    ASSERT_TRUE(DialByAddress(display, ann, bob.address));
    ASSERT_TRUE(Answer(display, bob)) << bob.Log().toStdString();
    ASSERT_TRUE(ann.WaitForLog("Call answered on Line 1")) << ann.Log().toStdString();
    EXPECT_TRUE(bob.WaitForLog("MICON: wavein.Start returned 0"));
    EXPECT_TRUE(ann.WaitForLog("MICON: wavein.Start returned 0"));

    // Both phrases are under three seconds; talk for four, then Bob hangs up.
    QThread::msleep(4000);
    HangUp(display, bob);
    EXPECT_TRUE(bob.WaitForLog("HANGUP: Hanging Up Line 1"));
    EXPECT_TRUE(ann.WaitForLog("HANGUP: Hanging Up Line 1"));
    ann.Stop();
    bob.Stop();

    const QByteArray annSays = ReadVoiceWav(ann.In());
    const QByteArray bobSays = ReadVoiceWav(bob.In());
    ASSERT_FALSE(annSays.isEmpty());
    ASSERT_FALSE(bobSays.isEmpty());
    const QByteArray atBob = ReadVoiceWav(bob.Out());
    const QByteArray atAnn = ReadVoiceWav(ann.Out());
    // The whole phrase and some silence after it, as libgsm alone decodes them. The first
    // buffers of the answering side may reach the caller before its speaker is open: compare
    // from the fourth buffer on (the decoder ran through the first ones all the same).
    const int annLen = static_cast<int>((annSays.size() / 960 + 2) * 960);
    const int bobLen = static_cast<int>((bobSays.size() / 960 + 2) * 960);
    const QByteArray refAtBob = LibGsmRoundTrip(annSays, annLen);
    const QByteArray refAtAnn = LibGsmRoundTrip(bobSays, bobLen).mid(3 * 960);
    ASSERT_GT(refAtBob.size() - refAtBob.count(char(128)), 8000) << "the reference is speech";
    ASSERT_GT(refAtAnn.size() - refAtAnn.count(char(128)), 8000) << "the reference is speech";
    EXPECT_GE(atBob.indexOf(refAtBob), 0) << "Ann's speech in Bob's playback, bit for bit";
    EXPECT_GE(atAnn.indexOf(refAtAnn), 0) << "Bob's speech in Ann's playback, bit for bit";
}

}  // namespace
