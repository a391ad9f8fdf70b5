// The Sound Diagnostics window on a whole telephone (offscreen, keys and mouse through the
// window): the levels it keeps when the mixer cannot be read, and the quick help it gives for
// its controls; the quick help of the Options menu's newer items.
#include "audio/ui/SoundDiagnosticsWindow.h"
#include "call/HelpTexts.h"
#include "call/QuickHelpWindow.h"
#include "platform/audio/SimulatedMixer.h"
#include "tests/call/WindowPhone.h"

#include <QAction>
#include <QGroupBox>
#include <QMenu>
#include <QMenuBar>

#include <gtest/gtest.h>

namespace hvn {
namespace {

using namespace test;
using namespace ids;
using D = SoundDiagnosticsWindow;

// A card with its playback volume only: no microphone element anywhere.
std::shared_ptr<SimulatedMixer> NoMicrophone() {
    auto m = std::make_shared<SimulatedMixer>();
    const int speakers = m->AddDestination(MixerLineType::kDstSpeakers, "Speakers", 2);
    const int wave = m->AddSource(speakers, MixerLineType::kSrcWaveOut, "Wave", 2);
    m->AddControl(wave, MixerControlType::kVolume, {"Wave Volume", false, 0, 65535, {}, {0, 0}});
    return m;
}

// A card with a recording microphone only: no playback volume to read.
std::shared_ptr<SimulatedMixer> NoWaveVolume() {
    auto m = std::make_shared<SimulatedMixer>();
    const int rec = m->AddDestination(MixerLineType::kDstWaveIn, "Recording Control", 1);
    const int mic = m->AddSource(rec, MixerLineType::kSrcMicrophone, "Microphone", 1);
    m->AddControl(mic, MixerControlType::kVolume, {"Microphone Volume", true, 0, 65535, {}, {0}});
    return m;
}

std::shared_ptr<SimulatedMixer> Unopenable() {
    auto m = SimulatedMixer::Typical();
    m->FailOpen(kMixerBadDeviceId);
    return m;
}

TEST(DiagnosticsLevels, TheLevelsTheUserSetStayWhenTheMixerCannotBeRead) {
    struct Case {
        const char* what;
        std::function<std::shared_ptr<SimulatedMixer>()> mixer;
        bool breaksLater;  // readable at first, then every read fails
    };
    const Case cases[] = {
        {"no mixer at all", Unopenable, false},
        {"no microphone element", NoMicrophone, false},
        {"no playback volume", NoWaveVolume, false},
        {"a mixer that stops answering", [] { return SimulatedMixer::Typical(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WindowPhone w;
        auto mixer = c.mixer();
        TestPhone a(Loopback(41), "Al", "al@example.org", true, nullptr, w.Installer(true, mixer));
        PhoneSettings& s = a.dlg->settings();
        a.dlg->OnCommand(kCmdDiagnostics);
        D* diag = w.aux->diagnostics();
        ASSERT_TRUE(Activate(diag));
        // The user raises the microphone and the speaker with the window's keys.
        for (int i = 0; i < 3; ++i) {
            Press(diag, Qt::Key_M, Qt::ShiftModifier);
            Press(diag, Qt::Key_S, Qt::ShiftModifier);
        }
        a.dlg->port().DeliverPosted();
        const int gain = s.micGain, volume = s.speakerVolume;
        EXPECT_GT(gain, 0);
        EXPECT_EQ(gain, diag->micValue() * 2);
        if (c.breaksLater) mixer->FailOpen(kMixerBadDeviceId);
        auto* follow = dynamic_cast<ManualTimers*>(&diag->timers());
        ASSERT_TRUE(follow->IsRunning(D::kTimerFollow));
        for (int i = 0; i < 5; ++i) {
            follow->Fire(D::kTimerFollow);
            a.dlg->port().DeliverPosted();
        }
        EXPECT_EQ(s.micGain, gain);
        EXPECT_EQ(s.speakerVolume, volume);
        EXPECT_EQ(diag->micValue() * 2, gain);
        // What is saved is the user's.
        a.dlg->SaveSettings();
        PhoneSettings stored;
        a.dlg->settingsStore().LoadSettings(stored);
        EXPECT_EQ(stored.micGain, gain);
        EXPECT_EQ(stored.speakerVolume, volume);
        if (c.breaksLater) {
            // Readable again, a change made outside the program is followed as before.
            mixer->FailOpen(0);
            mixer->SetValuesDirect(
                mixer->FindControl(MixerLineType::kSrcWaveOut, MixerControlType::kVolume),
                {30000, 30000});
            follow->Fire(D::kTimerFollow);
            a.dlg->port().DeliverPosted();
            EXPECT_EQ(s.speakerVolume, 30000);
        }
    }
}

// The centre of a control of the diagnostics window, in the window's coordinates.
QPoint Centre(D* diag, int id) {
    QWidget* c = diag->Control(id);
    return c->mapTo(diag, c->rect().center());
}

TEST(DiagnosticsQuickHelp, HoveringTheWindowsControlsShowsTheirTexts) {
    WindowPhone w;
    TestPhone a(Loopback(42), "Al", "al@example.org", true, nullptr, w.Installer(true));
    a.dlg->show();
    QuickHelpWindow* help = w.aux->quickHelp();
    ASSERT_NE(help, nullptr);
    if (!help->isVisible()) a.dlg->MenuAction(kCmdQuickHelp)->trigger();
    ASSERT_TRUE(help->isVisible());
    a.dlg->OnCommand(kCmdDiagnostics);
    D* diag = w.aux->diagnostics();
    ASSERT_TRUE(Activate(diag));
    // Control under the mouse -> the text the quick help window shows.
    const std::vector<std::pair<int, int>> cases = {
        {D::kHandsFreeSlider, 1049}, {D::kLocalGauge, 1023},    {D::kMicSlider, 1053},
        {D::kRemoteGauge, 1026},     {D::kSpeakerSlider, 1051}, {D::kIconHandsFree, 1103},
        {D::kTextMic, 1106},         {D::kIconSpeaker, 1110},   {D::kRemoteLevel1, 1101},
        {D::kRemoteVol1, 1101},
    };
    for (const auto& [control, text] : cases) {
        SCOPED_TRACE(control);
        ASSERT_NE(diag->Control(control), nullptr);
        // From a spot that explains nothing first, so that each move is a change.
        QTest::mouseMove(diag->windowHandle(), QPoint(2, 2));
        a.dlg->port().DeliverPosted();
        QTest::mouseMove(diag->windowHandle(), Centre(diag, control));
        a.dlg->port().DeliverPosted();
        Settle(5);
        a.dlg->port().DeliverPosted();
        EXPECT_EQ(help->text(), HelpText(text));
    }
    // The "Remote Sound Settings" box between its bars and captions explains the box too.
    auto* group = qobject_cast<QGroupBox*>(diag->Control(D::kRemoteGroup));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->title(), "Remote Sound Settings");
    QTest::mouseMove(diag->windowHandle(), QPoint(2, 2));
    a.dlg->port().DeliverPosted();
    const QRect box = group->geometry();
    QTest::mouseMove(diag->windowHandle(), QPoint(box.left() + 3, box.center().y()));
    a.dlg->port().DeliverPosted();
    EXPECT_EQ(help->text(), HelpText(1101));
}

TEST(OptionsQuickHelp, EveryItemOfTheMenusHasItsOwnText) {
    WindowPhone w;
    TestPhone a(Loopback(43), "Al", "al@example.org", true, nullptr, w.Installer(true));
    a.dlg->show();
    QuickHelpWindow* help = w.aux->quickHelp();
    ASSERT_NE(help, nullptr);
    if (!help->isVisible()) a.dlg->MenuAction(kCmdQuickHelp)->trigger();
    ASSERT_TRUE(help->isVisible());
    // Each command item of every menu, highlighted as the mouse or the arrow keys do, shows a
    // text of its own (not the one of the item before).
    QMenuBar* bar = a.dlg->findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    QSet<QString> seen;
    int items = 0;
    std::function<void(QMenu*)> walk = [&](QMenu* menu) {
        for (QAction* act : menu->actions()) {
            if (act->isSeparator()) continue;
            if (act->menu()) {
                walk(act->menu());
                continue;
            }
            SCOPED_TRACE(act->text().toStdString());
            const QString before = help->text();
            emit menu->hovered(act);
            const QString now = help->text();
            EXPECT_FALSE(now.isEmpty());
            EXPECT_NE(now, HelpText(1083));
            EXPECT_FALSE(seen.contains(now)) << now.toStdString();
            seen.insert(now);
            ++items;
            (void)before;
        }
    };
    for (QAction* top : bar->actions())
        if (top->menu()) walk(top->menu());
    EXPECT_GE(items, 25);
    // The newer items explain what they switch.
    const std::vector<std::pair<int, const char*>> words = {
        {kCmdConcealment, "lost"},     {kCmdEchoCancel, "echo"},
        {kCmdNoiseSuppress, "noise"},  {kCmdSoundDevices, "microphone"},
        {kCmdJitterAdaptive, "delay"},
    };
    for (const auto& [id, word] : words)
        EXPECT_TRUE(HelpText(id).contains(QLatin1String(word), Qt::CaseInsensitive)) << id;
}

}  // namespace
}  // namespace hvn
