// The codec agreement through the real main windows (offscreen), their call control, voice
// engines on WAV-file sound cards and sound diagnostics windows: two telephones of this version
// answer in Opus and both diagnostics windows say so; with wideband voice off on one side both
// say GSM; an old caller's call is answered with exactly the bytes the original answers with.
#include "audio/ui/SoundDiagnosticsWindow.h"
#include "call/AuxWindows.h"
#include "peer/PeerMessage.h"
#include "tests/call/CallHarness.h"
#include "tests/call/WindowPhone.h"

#include <QAction>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace hvn {
namespace {

using namespace test;
using namespace ids;
using D = SoundDiagnosticsWindow;

QString CodecShown(WindowPhone& w, int line = 1) {
    D* diag = w.aux->diagnostics();
    if (!diag) return QStringLiteral("(no window)");
    auto* label = qobject_cast<QLabel*>(diag->Control(line == 2 ? D::kCodec2 : D::kCodec1));
    return label ? label->text() : QStringLiteral("(no label)");
}

TEST(OpusWindow, TheCodecOfTheCallShowsInBothDiagnosticsWindows) {
    struct Case {
        const char* what;
        bool bobWide;
        VoiceCodecKind expect;
        const char* shown;
    } cases[] = {
        {"both of this version", true, VoiceCodecKind::kOpus, "Opus 48 kHz"},
        {"wideband voice off at the callee", false, VoiceCodecKind::kGsm, "GSM 06.10 8 kHz"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WindowPhone wa, wb;
        TestPhone a(Loopback(70 + n), "Ann", "ann@example.org", true, nullptr, wa.Installer(true));
        TestPhone b(Loopback(71 + n), "Bob", "bob@example.org", true, nullptr, wb.Installer(true));
        n += 2;
        a.dlg->settings().wideband = true;
        b.dlg->settings().wideband = c.bobWide;
        a.dlg->OnCommand(kCmdDiagnostics);
        b.dlg->OnCommand(kCmdDiagnostics);
        ASSERT_TRUE(a.calls->Listener() && b.calls->Listener());
        a.DialAddress(b.address);
        ASSERT_TRUE(WaitFor([&] { return b.prompt() != nullptr; }));
        b.prompt()->OnYes();
        ASSERT_TRUE(WaitFor([&] { return a.state() == kStateTalking; }));
        EXPECT_EQ(wa.engine->opus().Kind(1), c.expect);
        EXPECT_EQ(wb.engine->opus().Kind(1), c.expect);
        EXPECT_EQ(CodecShown(wa), c.shown);
        EXPECT_EQ(CodecShown(wb), c.shown);
        // Hang-up: the line's codec is forgotten, the window clears it.
        b.calls->HangUp(1);
        ASSERT_TRUE(WaitFor([&] { return a.state() == kStateIdle; }));
        EXPECT_EQ(CodecShown(wa), "");
        EXPECT_EQ(wa.engine->context().voiceRate, 8000);
    }
}

// The user presses Ctrl+1, Ctrl+2, Ctrl+3 in the window during an Opus call (with the debug log
// on, where the original's keys say what they did): the status bar names the quality step, the
// call keeps its 20 ms buffers, and after the call the original's buffer is as it was.
TEST(OpusWindow, TheQualityKeysOfAnOpusCallSayTheirStepInTheStatusBar) {
    WindowPhone wa, wb;
    TestPhone a(Loopback(86), "Ann", "ann@example.org", true, nullptr, wa.Installer(true));
    TestPhone b(Loopback(87), "Bob", "bob@example.org", true, nullptr, wb.Installer(true));
    a.dlg->settings().wideband = b.dlg->settings().wideband = true;
    ASSERT_TRUE(a.calls->Listener() && b.calls->Listener());
    a.DialAddress(b.address);
    ASSERT_TRUE(WaitFor([&] { return b.prompt() != nullptr; }));
    b.prompt()->OnYes();
    ASSERT_TRUE(WaitFor([&] { return a.state() == kStateTalking; }));
    ASSERT_EQ(wa.engine->opus().Kind(1), VoiceCodecKind::kOpus);
    QWidget* list = a.dlg->Control(kSpeedDialList);
    QTest::keyRelease(list, Qt::Key_D, Qt::ControlModifier);  // the debug log on
    ASSERT_EQ(a.dlg->debug().level, 1);
    const int narrow = 960;
    struct Key {
        Qt::Key key;
        int step;
        const char* status;
    } keys[] = {{Qt::Key_1, 1, "Opus voice quality 1 of 3: 12 kbit/s"},
                {Qt::Key_2, 2, "Opus voice quality 2 of 3: 16 kbit/s"},
                {Qt::Key_3, 3, "Opus voice quality 3 of 3: 24 kbit/s"}};
    for (const Key& k : keys) {
        SCOPED_TRACE(k.status);
        QTest::keyPress(list, k.key, Qt::ControlModifier);
        QTest::keyRelease(list, k.key, Qt::ControlModifier);
        EXPECT_EQ(wa.engine->opus().qualityStep(), k.step);
        EXPECT_EQ(a.dlg->Status(), k.status);
        EXPECT_EQ(wa.engine->BufferSize(), 48000 / 50 * 2) << "one 20 ms frame";
        EXPECT_TRUE(wa.engine->context().micOn);
    }
    QTest::keyRelease(list, Qt::Key_1, Qt::ControlModifier);
    b.calls->HangUp(1);
    ASSERT_TRUE(WaitFor([&] { return a.state() == kStateIdle; }));
    EXPECT_EQ(wa.engine->BufferSize(), narrow) << "the original's buffer, as before the call";
    // Without an Opus call the keys are the original's buffer sizes again.
    QTest::keyRelease(list, Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(wa.engine->BufferSize(), 640);
    EXPECT_EQ(a.dlg->Status(), "Buffer set to 640 bytes");
    EXPECT_EQ(wa.engine->opus().qualityStep(), 1) << "the step is kept for the next Opus call";
}

TEST(OpusWindow, TheOptionsItemSwitchesWidebandVoiceForTheNextCall) {
    WindowPhone w;
    TestPhone a(Loopback(84), "Ann", "ann@example.org", true, nullptr, w.Installer(true));
    QAction* item = a.dlg->MenuAction(kCmdWideband);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), "&Wideband Voice (Opus)");
    EXPECT_TRUE(item->isCheckable());
    EXPECT_EQ(item->isChecked(), a.dlg->settings().wideband);
    const bool before = a.dlg->settings().wideband;
    a.dlg->OnCommand(kCmdWideband);
    EXPECT_EQ(a.dlg->settings().wideband, !before);
    EXPECT_EQ(item->isChecked(), !before);
    EXPECT_EQ(w.engine->CodecOffer().isEmpty(), before) << "the next caller ID offers it or not";
    a.dlg->OnCommand(kCmdWideband);
    EXPECT_EQ(item->isChecked(), before);
}

TEST(OpusWindow, AnOldCallerGetsTheOriginalsAnswerByteForByte) {
    WindowPhone wb;
    TestPhone b(Loopback(80), "Bob", "bob@example.org", true, nullptr, wb.Installer(true));
    b.dlg->settings().wideband = true;
    ASSERT_TRUE(b.calls->Listener());
    RawPeer old;
    ASSERT_TRUE(old.ConnectTo(b.address, Loopback(81)));
    old.Send(BuildCallerId("Old", "old@example.org"));  // no features: an old telephone
    ASSERT_TRUE(WaitFor([&] { return b.prompt() != nullptr; }));
    b.prompt()->OnYes();
    ASSERT_TRUE(old.WaitForBytes(11));
    EXPECT_EQ(old.Take(), QByteArray("\x02"
                                     "Bob;1.1.2;"));
    EXPECT_EQ(wb.engine->opus().Kind(1), VoiceCodecKind::kGsm);
    EXPECT_EQ(wb.engine->context().voiceRate, 8000);
    // And a caller of this version gets the choice behind the fields the original reads.
    WindowPhone wc;
    TestPhone c(Loopback(82), "Cy", "cy@example.org", true, nullptr, wc.Installer(true));
    c.dlg->settings().wideband = true;
    ASSERT_TRUE(c.calls->Listener());
    RawPeer now;
    ASSERT_TRUE(now.ConnectTo(c.address, Loopback(83)));
    now.Send(BuildCallerId("New", "new@example.org", kProgramVersion, {"codecs=opus"}));
    ASSERT_TRUE(WaitFor([&] { return c.prompt() != nullptr; }));
    c.prompt()->OnYes();
    ASSERT_TRUE(now.WaitForBytes(20));
    EXPECT_EQ(now.Take(), QByteArray("\x02"
                                     "Cy;1.1.2;;codec=opus;"));
}

}  // namespace
}  // namespace hvn
