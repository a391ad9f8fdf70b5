// A conference of three real telephones (hvn processes under Xvfb, WAV-file sound cards, one
// loopback address each), driven with xdotool as users would: Bob calls Ann, Cy calls Ann, who
// answers on line 2 and ticks CONF (Alt+C); all three telephones put both lines in conference.
// Each telephone's capture file is a tone of its own pitch; afterwards each playback file holds
// the pitches of both other telephones.
#include "tests/audio/Loudness.h"
#include "tests/audio/VoiceSamples.h"
#include "tests/audio/WavPhone.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QThread>

#include <cmath>
#include <cstdio>

namespace {

using namespace hvn::test;

class Phone : public WavPhone {
  public:
    bool Start(Display& display, const QString& bind, const QString& who) {
        return WavPhone::Start(display, bind, who,
                               {{"jitter", "dword", "250"}, {"QuickHelp", "dword", "0"}});
    }
};

// 8-bit unsigned samples, 8000 per second: bursts of a tone at `hz` (300 ms on, 200 ms off),
// as a voice comes in syllables. (A steady tone is predicted so well by the codec that a
// decoder joining in the middle of it would take very long to be heard.)
QByteArray Tone(double hz, int seconds) {
    QByteArray out(8000 * seconds, '\0');
    for (int i = 0; i < out.size(); ++i) {
        const bool on = i % 4000 < 2400;
        out[i] = static_cast<char>(on ? 128 + std::lround(60 * std::sin(2 * M_PI * hz * i / 8000.0))
                                      : 128);
    }
    return out;
}

TEST(ConferenceE2E, EachTelephoneHearsBothOthers) {
    if (!Have("Xvfb") || !Have("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
    Display display(60 + ::getpid() % 400, 13);
    ASSERT_TRUE(display.Start());
    Phone ann, bob, cy;
    const double pitch[] = {500, 1100, 1900};  // Ann, Bob, Cy
    Phone* phones[] = {&ann, &bob, &cy};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(WriteVoiceWav(phones[i]->In(), Tone(pitch[i], 40)));
    ASSERT_TRUE(ann.Start(display, Address(2), "Ann")) << ann.Log().toStdString();
    ASSERT_TRUE(bob.Start(display, Address(3), "Bob")) << bob.Log().toStdString();
    ASSERT_TRUE(cy.Start(display, Address(4), "Cy")) << cy.Log().toStdString();

    // Bob calls Ann; Ann answers.
    ASSERT_TRUE(DialByAddress(display, bob, ann.address));
    ASSERT_TRUE(Answer(display, ann)) << ann.Log().toStdString();
    ASSERT_TRUE(bob.WaitForLog("Call answered on Line 1")) << bob.Log().toStdString();
    // Cy calls Ann, whose line 1 talks: it rings on line 2 and Ann answers there.
    ASSERT_TRUE(DialByAddress(display, cy, ann.address));
    ASSERT_TRUE(ann.WaitForLog("Call ringing on Line 2")) << ann.Log().toStdString();
    ASSERT_TRUE(Answer(display, ann));
    ASSERT_TRUE(cy.WaitForLog("Call answered on Line 1")) << cy.Log().toStdString();
    // CONF shows while both lines talk; Alt+C ticks it.
    QThread::msleep(500);
    display.Keys(ann.mainWindow, {"keydown", "alt", "key", "c", "keyup", "alt"});
    for (Phone* p : phones)
        ASSERT_TRUE(p->WaitForLog("Lines 1 and 2 in conference")) << p->Log().toStdString();
    // Bob placed the third call, and Cy took it on line 2 without a prompt.
    EXPECT_TRUE(bob.WaitForLog("CONNECTCONFERENCE: Calling"));
    EXPECT_TRUE(cy.WaitForLog("Call ringing on Line 2"));
    QThread::msleep(5000);
    for (Phone* p : phones) p->Stop();
    if (qEnvironmentVariableIsSet("HVN_TEST_KEEP_LOGS"))
        for (int i = 0; i < 3; ++i) {
            QFile f(QStringLiteral("/tmp/conf-%1.log").arg(i));
            if (f.open(QIODevice::WriteOnly)) f.write(phones[i]->Log().toUtf8());
            QFile::remove(QStringLiteral("/tmp/conf-%1.wav").arg(i));
            QFile::copy(phones[i]->Out(), QStringLiteral("/tmp/conf-%1.wav").arg(i));
        }

    // Every telephone hears both others.
    const char* names[] = {"Ann", "Bob", "Cy"};
    for (int i = 0; i < 3; ++i) {
        const QByteArray heard = ReadVoiceWav(phones[i]->Out());
        ASSERT_GT(heard.size(), 8000) << names[i];
        for (int j = 0; j < 3; ++j) {
            if (j == i) continue;
            const double share = ShareAt(heard, pitch[j]);
            std::printf("%s hears %s: %.3f\n", names[i], names[j], share);
            EXPECT_GT(share, 0.05) << names[i] << " hears " << names[j];
        }
    }
}

}  // namespace
