// The voice extras in the real main window (offscreen): their Options menu items, the adaptive
// jitter item, the Sound Devices dialog with a device list that changes while it is open, and
// the fall back of a chosen device that is not there; every option survives a restart (a new
// window on the same settings store).
#include "audio/AudioEngine.h"
#include "audio/ui/SoundDevicesDlg.h"
#include "audio/ui/TuningWizard.h"
#include "call/CPhoneDlg.h"
#include "call/CallControl.h"
#include "call/Components.h"
#include "call/ControlIds.h"
#include "platform/Prompter.h"
#include "platform/RegistryStore.h"
#include "platform/audio/AudioClock.h"
#include "platform/audio/FileAudioBackend.h"
#include "shell/CPhoneApp.h"
#include "shell/DebugLog.h"
#include "tests/audio/VoiceWindowTest.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

// LeakSanitizer looks this function up by its plain C name, so it has to be extern "C" and sit
// outside the namespaces. Leaks with a libfontconfig.so frame in their allocation stack are left
// out of the report; other leaks still fail the run.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace hvn {
namespace {

using namespace ids;

// Stands in for the system's device lists: the engine asks the lister, the lister reads `devices`,
// and a test plugs or unplugs a device by editing that map while the window is running.
class VoiceExtrasWindowTest : public test::VoiceWindowTest {
  protected:
    VoiceExtrasWindowTest() : VoiceWindowTest("voice_extras_window_tests", 70) {}
    void SetUp() override {
        // The lists are filled before the base SetUp, so whatever it starts already finds three
        // devices in each direction. The order matters to the tests, which choose by index and
        // unplug with pop_back: 0 is the default, 1 PCH, 2 the headset.
        devices[true] = {{"default", "Default device"},
                         {"sysdefault:CARD=PCH", "Built-in Audio"},
                         {"sysdefault:CARD=Headset", "USB Headset"}};
        devices[false] = devices[true];
        VoiceWindowTest::SetUp();
    }
    void BeforeInit() override {
        // The lambda reads the map at each call and returns a copy, so an edit shows at the next
        // listing without installing the lister again. It holds `this`, so the fixture has to
        // outlive the engine.
        engine->extras().SetLister([this](bool capture) { return devices[capture]; });
    }
    // After this, pointers into the old window, such as a QAction or the devices dialog, must not
    // be used. The tests fetch them again by command id.
    void Restart(bool secondPhase = false) {
        Stop();
        Start(secondPhase);
    }
    // The menu action returns while the dialog is still open, so the dialog can be found as a
    // child of the main window and driven from the test. The result is null if none was opened.
    SoundDevicesDlg* OpenDevices() {
        dlg->MenuAction(kCmdSoundDevices)->trigger();
        return dlg->findChild<SoundDevicesDlg*>();
    }
    // Collects the item data, which holds the device id that gets saved, and not the text the user
    // reads.
    static QStringList Names(QComboBox* box) {
        QStringList n;
        for (int i = 0; i < box->count(); ++i) n << box->itemData(i).toString();
        return n;
    }

    // Keyed by the lister's `capture` flag: true for recording devices, false for playback
    // devices.
    std::map<bool, std::vector<AudioDeviceInfo>> devices;
};

TEST_F(VoiceExtrasWindowTest, OptionsItemsStartOnToggleAndSurviveARestart) {
    struct Item {
        int id;
        const char* text;
        // A pointer to member ties each menu id to its setting, so one loop can check the item and
        // the stored value together.
        bool PhoneSettings::*setting;
    } items[] = {
        {kCmdConcealment, "Packet &Loss Concealment", &PhoneSettings::lossConcealment},
        {kCmdEchoCancel, "Echo Ca&ncellation", &PhoneSettings::echoCancel},
        {kCmdNoiseSuppress, "Noise Su&ppression", &PhoneSettings::noiseSuppress},
    };
    for (const Item& it : items) {
        SCOPED_TRACE(it.text);
        QAction* a = dlg->MenuAction(it.id);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->text(), it.text);
        EXPECT_TRUE(a->isCheckable());
        EXPECT_TRUE(a->isChecked()) << "on for a new installation";
        EXPECT_TRUE(dlg->settings().*it.setting);
        a->trigger();  // as the user picks it
        EXPECT_FALSE(a->isChecked());
        EXPECT_FALSE(dlg->settings().*it.setting);
    }
    Restart();
    for (const Item& it : items) {
        SCOPED_TRACE(it.text);
        EXPECT_FALSE(Checked(it.id)) << "off after the restart";
        EXPECT_FALSE(dlg->settings().*it.setting);
        // Switches the option back on, so the second restart proves that "on" is written over a
        // saved "off". The first restart alone would only prove that "off" is stored.
        dlg->MenuAction(it.id)->trigger();
    }
    Restart();
    for (const Item& it : items) {
        EXPECT_TRUE(Checked(it.id)) << it.text;
        EXPECT_TRUE(dlg->settings().*it.setting) << it.text;
    }
}

TEST_F(VoiceExtrasWindowTest, AdaptiveJitterIsOneOfTheJitterChoicesAndSurvivesARestart) {
    QAction* adaptive = dlg->MenuAction(kCmdJitterAdaptive);
    ASSERT_NE(adaptive, nullptr);
    EXPECT_EQ(adaptive->text(), "&5. Adaptive (Lowest Delay)");
    EXPECT_TRUE(adaptive->isChecked()) << "a new installation starts adaptive";
    dlg->MenuAction(kCmdJitter250)->trigger();
    EXPECT_FALSE(adaptive->isChecked());
    EXPECT_TRUE(Checked(kCmdJitter250));
    EXPECT_FALSE(dlg->settings().jitterAdaptive);
    Restart();
    EXPECT_TRUE(Checked(kCmdJitter250)) << "the user's fixed choice stays";
    EXPECT_FALSE(Checked(kCmdJitterAdaptive));
    EXPECT_EQ(dlg->settings().jitterDelay, 250);
    dlg->MenuAction(kCmdJitterAdaptive)->trigger();
    // The adaptive item excludes all the fixed choices and the automatic one. A delay of 250 was
    // in force just before, so an item left checked would show here.
    for (int id : {kCmdJitterAuto, kCmdJitter100, kCmdJitter250, kCmdJitter500, kCmdJitter1000})
        EXPECT_FALSE(Checked(id)) << id;
    Restart();
    EXPECT_TRUE(Checked(kCmdJitterAdaptive));
    EXPECT_TRUE(dlg->settings().jitterAdaptive);
    EXPECT_FALSE(Checked(kCmdJitter250));
}

TEST_F(VoiceExtrasWindowTest, SoundDevicesDialogListsDevicesFollowsChangesAndSavesTheChoice) {
    ASSERT_NE(dlg->MenuAction(kCmdSoundDevices), nullptr);
    EXPECT_EQ(dlg->MenuAction(kCmdSoundDevices)->text(), "Sound De&vices...");
    SoundDevicesDlg* box = OpenDevices();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowTitle(), "Sound Devices");
    // The dialog's controls are found by object name, "ctl" followed by the control id.
    auto* capture =
        box->findChild<QComboBox*>(QStringLiteral("ctl%1").arg(SoundDevicesDlg::kCaptureList));
    auto* playback =
        box->findChild<QComboBox*>(QStringLiteral("ctl%1").arg(SoundDevicesDlg::kPlaybackList));
    auto* note = box->findChild<QLabel*>(QStringLiteral("ctl%1").arg(SoundDevicesDlg::kNote));
    ASSERT_TRUE(capture && playback && note);
    EXPECT_EQ(Names(capture),
              (QStringList{"default", "sysdefault:CARD=PCH", "sysdefault:CARD=Headset"}));
    EXPECT_EQ(capture->currentIndex(), 0) << "the default is chosen at first";

    // A headset is plugged in while the dialog is open: it appears within the refresh.
    devices[true].push_back({"sysdefault:CARD=Blue", "Blue Microphone"});
    // Waits one refresh period plus 300 ms with the event loop running, so the dialog's own timer
    // has to pick up the new device. The later changes call Refresh directly and need no wait.
    QTest::qWait(SoundDevicesDlg::kRefreshMs + 300);
    ASSERT_EQ(Names(capture).size(), 4);
    // Index 3 is the microphone just added behind the three original entries. Removing it next
    // takes away the selected entry, which is the case that needs a fallback.
    capture->setCurrentIndex(3);
    // ...and pulled out again: the choice falls back to the default, with a note.
    devices[true].pop_back();
    box->Refresh();
    EXPECT_EQ(Names(capture).size(), 3);
    EXPECT_EQ(capture->currentIndex(), 0);
    EXPECT_TRUE(note->text().contains("sysdefault:CARD=Blue")) << note->text().toStdString();
    // An empty list from the system: the default is still there.
    const auto kept = devices[false];
    devices[false].clear();
    box->Refresh();
    // The dialog supplies the default entry itself when the lister returns nothing, so the user is
    // never left with an empty box.
    EXPECT_EQ(Names(playback), QStringList{"default"});
    devices[false] = kept;
    box->Refresh();

    // With the full lists back, capture index 2 is the headset and playback index 1 is PCH. The
    // two differ, so a mix-up of the directions would be noticed.
    capture->setCurrentIndex(2);
    playback->setCurrentIndex(1);
    // Accepting writes the choice to the settings and also hands it to the running engine; no
    // restart is needed for that.
    box->accept();
    EXPECT_EQ(dlg->settings().captureDevice, "sysdefault:CARD=Headset");
    EXPECT_EQ(dlg->settings().playbackDevice, "sysdefault:CARD=PCH");
    EXPECT_EQ(engine->extras().choice().capture, "sysdefault:CARD=Headset");

    Restart();
    EXPECT_EQ(dlg->settings().captureDevice, "sysdefault:CARD=Headset");
    // The earlier `box` belonged to the window that Restart closed, so the dialog and its list are
    // looked up afresh.
    box = OpenDevices();
    ASSERT_NE(box, nullptr);
    capture =
        box->findChild<QComboBox*>(QStringLiteral("ctl%1").arg(SoundDevicesDlg::kCaptureList));
    EXPECT_EQ(capture->currentData().toString(), "sysdefault:CARD=Headset")
        << "opens on the choice";
    box->reject();
    EXPECT_EQ(dlg->settings().captureDevice, "sysdefault:CARD=Headset") << "Cancel changes nothing";
}

TEST_F(VoiceExtrasWindowTest, ASavedDeviceThatIsGoneFallsBackToTheDefaultWithANotice) {
    // Written straight into the settings, because the dialog offers only devices that are present.
    dlg->settings().captureDevice = QStringLiteral("sysdefault:CARD=Gone");
    Restart(/*secondPhase=*/false);
    ASSERT_EQ(dlg->settings().captureDevice, "sysdefault:CARD=Gone");
    // The log has to be on before the start-up timer fires, since the notice is written during
    // that step.
    dlg->StartDebug(1);
    ASSERT_TRUE(timers->Fire(kTimerStartup));  // the audio start-up
    const QString notice =
        "Recording device \"sysdefault:CARD=Gone\" not found, using the default device";
    EXPECT_TRUE(Log().contains("SOUNDDEVICES: " + notice)) << Log().toStdString();
    // An empty name in the engine's choice stands for the default device. Only the engine falls
    // back; the saved setting keeps the missing name.
    EXPECT_TRUE(engine->extras().choice().capture.isEmpty()) << "the default opens";
    EXPECT_EQ(dlg->settings().captureDevice, "sysdefault:CARD=Gone") << "the choice is kept";
    // Later start-up steps write over the status line: the first call tick shows it again.
    EXPECT_EQ(engine->extras().noticeCount(), 1);
    // The tick puts the notice back on the status line without counting it as a new one, so the
    // count stays at 1.
    engine->EvaluateJitter();
    EXPECT_EQ(dlg->Status(), notice);
    EXPECT_EQ(engine->extras().noticeCount(), 1) << "told once";
}

TEST_F(VoiceExtrasWindowTest, ADeviceThatGoesAwayInACallMovesToTheDefaultAndTheCallGoesOn) {
    dlg->StartDebug(1);
    ASSERT_TRUE(timers->Fire(kTimerStartup));
    // Only the recording side names the headset; the empty playback name means the default.
    // Unplugging it from the capture list therefore concerns the microphone alone.
    engine->extras().ChooseDevices(QStringLiteral("sysdefault:CARD=Headset"), QString());
    dlg->line(1).state = kStateTalking;
    engine->MicOn(1);
    engine->SpeakerOn(1);
    ASSERT_TRUE(engine->context().micOn);
    devices[true].pop_back();  // the headset is unplugged
    // The jitter tick also compares the chosen device with the current list. It moves to the
    // default and reopens the microphone within this one call, so the checks below need no
    // waiting.
    engine->EvaluateJitter();  // the call tick
    EXPECT_EQ(dlg->Status(),
              "Recording device \"sysdefault:CARD=Headset\" not found, using the default device");
    EXPECT_TRUE(Log().contains("SOUNDDEVICES: Recording device")) << Log().toStdString();
    EXPECT_TRUE(engine->extras().choice().capture.isEmpty());
    EXPECT_TRUE(engine->context().micOn) << "the microphone is open again, on the default";
    EXPECT_TRUE(engine->context().speakerOn);
    EXPECT_EQ(dlg->line(1).state, kStateTalking);
    const int notices = engine->extras().noticeCount();
    engine->EvaluateJitter();
    EXPECT_EQ(engine->extras().noticeCount(), notices) << "told once";
    // The talking state was set by hand with no real call behind it, so it is put back before the
    // window is torn down.
    dlg->line(1).state = kStateIdle;
}

}  // namespace
}  // namespace hvn

namespace hvn {
namespace {

using namespace ids;

// A call answered while the tuning wizard is open: the wizard ends as Cancel ends it (the levels
// return, the capture leaves the tuning mode), the call's microphone and speaker are on and its
// voice goes out; once the call is over the wizard opens again, for the levels are still unknown.
class TuningDuringACallTest : public test::VoiceWindowTest {
  protected:
    TuningDuringACallTest() : VoiceWindowTest("voice_extras_window_tests", 71) {}
};

TEST_F(TuningDuringACallTest, TheCallEndsTheWizardAsCancelAndTheWizardComesBackAfterIt) {
    PhoneSettings& s = dlg->settings();
    // A level of -1 means not tuned yet. The wizard's return after the call depends on these
    // values, so they must still be -1 when it is cancelled.
    s.micGain = s.speakerVolume = s.handsFreeLevel = -1;  // never tuned
    auto* calls = CallControl::Of(*dlg);
    ASSERT_NE(calls, nullptr);
    // Each start value differs from the one expected below, so the test fails if the queued dialog
    // script never runs.
    int modeDuringCall = -1;
    bool micOnDuringCall = false;
    int levelDuringCall = 0;
    bool wizardClosed = false;
    // The script takes the user's place and runs inside the OnCommand call further down. What it
    // sees is copied into the outer variables, because the wizard is only at hand while the script
    // runs.
    prompter.QueueDialog([&](IModalDialog& d) {
        // The cast to a reference throws if some other dialog is shown, so a wrong dialog can't
        // pass unnoticed.
        auto& wizard = dynamic_cast<TuningWizard&>(d);
        wizard.OnInitDialog();  // gain tuning: microphone on, the gain falls on loud input
        EXPECT_EQ(engine->TuningMode(), 1);
        // The far side answers the call this side placed while the wizard is open.
        LineRecord& l = dlg->line(1);
        // Puts the line in the state of an outgoing call that is still ringing, then feeds in the
        // answer directly, with no network peer.
        l.state = kStateCalling;
        l.outgoing = 1;
        l.peerAddress = Loopback(72);
        calls->OnAnswer(1, AnswerMessage{});
        modeDuringCall = engine->TuningMode();
        micOnDuringCall = engine->context().micOn;
        levelDuringCall = s.handsFreeLevel;
        wizardClosed = wizard.result() == QDialog::Rejected;
        // Returns the result that matches how the wizard ended: IDCANCEL if the answer closed it,
        // otherwise IDOK.
        return wizardClosed ? IDCANCEL : IDOK;
    });
    prompter.QueueDialog([](IModalDialog&) { return IDCANCEL; });  // the wizard's second opening
    dlg->OnCommand(kCmdTuneAudio);
    EXPECT_EQ(modeDuringCall, 0) << "the call's voice is sent, not tuned";
    EXPECT_TRUE(micOnDuringCall) << "the call's microphone is on";
    EXPECT_EQ(levelDuringCall, -1) << "the levels returned as on Cancel";
    EXPECT_TRUE(wizardClosed);
    EXPECT_EQ(engine->TuningMode(), 0);
    EXPECT_TRUE(engine->context().micOn) << "the wizard's end left the call's microphone on";
    EXPECT_EQ(s.micGain, -1);
    EXPECT_EQ(s.speakerVolume, -1);
    auto wizards = [&] {
        // Counts how often the wizard was shown, by its dialog id, so other dialogs in the history
        // don't matter.
        return std::count_if(prompter.History().begin(), prompter.History().end(),
                             [](const ScriptedPrompter::Shown& sh) {
                                 return sh.dialogId == TuningWizard::kDialogId;
                             });
    };
    EXPECT_EQ(wizards(), 1);
    // Lets pending events run, so a reopening posted too early, during the call, would show up in
    // the count.
    QCoreApplication::processEvents();
    EXPECT_EQ(wizards(), 1) << "not again while the call is up";

    calls->HangUp(1);
    // The wizard comes back through the event loop and not inside HangUp, so the loop is given
    // several turns before counting.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(wizards(), 2) << "the wizard opens again after the call";

    // A user who has tuned meanwhile is not asked again.
    prompter.QueueDialog([&](IModalDialog& d) {
        dynamic_cast<TuningWizard&>(d).OnInitDialog();
        LineRecord& l = dlg->line(1);
        l.state = kStateCalling;
        l.outgoing = 1;
        l.peerAddress = Loopback(72);
        calls->OnAnswer(1, AnswerMessage{});
        return IDCANCEL;
    });
    dlg->OnCommand(kCmdTuneAudio);
    EXPECT_EQ(wizards(), 3);
    // All three levels are set while the call is up, so at hang-up none is -1 any more. The count
    // stays at 3: the first opening, the reopening and this last one.
    s.micGain = 20000;
    s.speakerVolume = 40000;
    s.handsFreeLevel = 150;
    calls->HangUp(1);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(wizards(), 3);
}

}  // namespace
}  // namespace hvn
