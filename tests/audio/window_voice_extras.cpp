// The voice extras in the real main window (offscreen): their Options menu items, the adaptive
// jitter item, the Sound Devices dialog with a device list that changes while it is open, and
// the fall back of a chosen device that is not there; every option survives a restart (a new
// window on the same settings store).
#include "audio/AudioEngine.h"
#include "audio/ui/SoundDevicesDlg.h"
#include "call/CPhoneDlg.h"
#include "call/Components.h"
#include "call/ControlIds.h"
#include "platform/Prompter.h"
#include "platform/RegistryStore.h"
#include "platform/audio/AudioClock.h"
#include "platform/audio/FileAudioBackend.h"
#include "shell/CPhoneApp.h"
#include "shell/DebugLog.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

// LeakSanitizer looks this function up by its plain C name, which is why it is extern "C", and
// reads its suppression list from the result. The entry silences leaks whose allocation stack
// passes through libfontconfig, so leaks from other code still fail the run.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace hvn {
namespace {

using namespace ids;

// Makes the one QApplication on the first call and hands the same one back to each later test.
// argc, name and argv are static because Qt keeps references to them for as long as the
// application object lives.
QApplication& App() {
    static int argc = 1;
    static char name[] = "voice_extras_window_tests";
    static char* argv[] = {name, nullptr};
    if (!qApp) {
        // The platform plugin is picked in the QApplication constructor, so the variable has to be
        // set before it. A value already in the environment wins.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
    }
    return *qApp;
}

QString Loopback(int n) {
    const int pid = static_cast<int>(::getpid());
    return QStringLiteral("127.%1.%2.%3").arg(100 + pid % 100).arg((pid / 100) % 250).arg(n);
}

class VoiceExtrasWindowTest : public ::testing::Test {
  protected:
    // Prepares what outlives a single window (folder, log, store, device lists) and then starts
    // the first window. The environment variables are set before that window is made and point
    // into this test's own folder.
    void SetUp() override {
        App();
        ASSERT_TRUE(tmp.isValid());
        qputenv("HVN_HOME", QFile::encodeName(tmp.filePath("home")));
        qputenv("HVN_KEY_FILE", QFile::encodeName(tmp.filePath("key")));
        SetLogFile(tmp.filePath("hvn.log"));
        // Made here and not in Start, so the windows before and after a Restart share one store.
        store = std::make_unique<RegistryStore>(tmp.filePath("registry.db"));
        // The key is the capture flag the engine passes to the lister: true holds the recording
        // devices, false the playback devices.
        devices[true] = {{"default", "Default device"},
                         {"sysdefault:CARD=PCH", "Built-in Audio"},
                         {"sysdefault:CARD=Headset", "USB Headset"}};
        devices[false] = devices[true];
        Start();
    }
    void TearDown() override {
        // The window quits first, while the log file is still set, so its last lines go into the
        // temporary folder.
        Stop();
        SetLogFile(QString());
    }
    // A telephone on the store, its first start-up phase done.
    void Start(bool secondPhase = false) {
        PendingCommand().clear();
        FileAudioOptions o;
        o.clock = std::make_shared<ManualAudioClock>();
        o.outputPath = tmp.filePath("out.wav");
        SetSharedAudioBackend(std::make_shared<FileAudioBackend>(o));
        CPhoneDlg::Deps d;
        d.prompter = &prompter;
        d.store = store.get();
        // The window gets ownership of the timers; the fixture keeps only a bare pointer so that a
        // test can fire one by hand. Each new window replaces that pointer.
        d.makeTimers = [this](ITimerClient& c) {
            auto t = std::make_unique<ManualTimers>(c);
            timers = t.get();
            return t;
        };
        d.bind = QHostAddress(Loopback(70));
        d.installDir = tmp.filePath("program");
        d.useTray = false;
        dlg = std::make_unique<CPhoneDlg>(d);
        InstallComponents(*dlg);
        engine = dynamic_cast<AudioEngine*>(dlg->audio);
        ASSERT_NE(engine, nullptr);
        // Installed before OnInitDialog so that start-up already sees the invented devices. The
        // lambda reads the map afresh on each call, so a test plugs or unplugs a device just by
        // editing the vector.
        engine->extras().SetLister([this](bool capture) { return devices[capture]; });
        dlg->OnInitDialog();
        // These values are written over the settings on each start, so a test cannot use them to
        // show that something survived a restart.
        dlg->settings().install = QStringLiteral("0");
        dlg->settings().name = QStringLiteral("Ann");
        dlg->settings().email = QStringLiteral("ann@example.org");
        dlg->settings().micGain = 20000;
        dlg->settings().speakerVolume = 40000;
        dlg->settings().handsFreeLevel = 127;
        if (secondPhase) {
            dlg->StartDebug(1);
            ASSERT_TRUE(timers->Fire(kTimerStartup));
        }
    }
    // Ends the window in the order its parts need: Quit unless it has already ended, then
    // destruction, and only then removal of the shared backend. It copes with a null window, as
    // when SetUp failed early. Afterwards timers and engine must not be used until Start sets them
    // again.
    void Stop() {
        if (dlg && !dlg->ended()) dlg->Quit(false);  // saves the settings
        dlg.reset();
        SetSharedAudioBackend(nullptr);
    }
    // Plays the part of closing and reopening the program. Only what Quit wrote to the store
    // carries over; actions, dialogs and combo boxes fetched earlier belong to the old window and
    // must be looked up again.
    void Restart(bool secondPhase = false) {
        Stop();
        Start(secondPhase);
    }
    bool Checked(int id) { return dlg->MenuAction(id)->isChecked(); }
    // Reads the whole log anew on each call, so lines written since the last call are included. A
    // file that cannot be opened gives an empty string, which makes a contains check fail rather
    // than crash.
    QString Log() {
        QFile f(tmp.filePath("hvn.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // Triggers the menu item as a user would and finds the dialog among the window's children. The
    // trigger returns while the dialog is still open, so the test can go on working with it; null
    // means none was made.
    SoundDevicesDlg* OpenDevices() {
        dlg->MenuAction(kCmdSoundDevices)->trigger();
        return dlg->findChild<SoundDevicesDlg*>();
    }
    // Collects the device names stored as item data, not the descriptions the user sees: "default"
    // rather than "Default device".
    static QStringList Names(QComboBox* box) {
        QStringList n;
        for (int i = 0; i < box->count(); ++i) n << box->itemData(i).toString();
        return n;
    }

    QTemporaryDir tmp;
    ScriptedPrompter prompter;
    // Members are destroyed in reverse order, so the window, declared further down, goes before
    // the store and the prompter it holds pointers to.
    std::unique_ptr<RegistryStore> store;
    ManualTimers* timers = nullptr;
    std::unique_ptr<CPhoneDlg> dlg;
    AudioEngine* engine = nullptr;
    std::map<bool, std::vector<AudioDeviceInfo>> devices;
};

// Checks both directions, because one would not be enough: off after a restart proves that the
// saved value beats the default of on, and on after the next restart proves that a saved off can
// be overwritten.
TEST_F(VoiceExtrasWindowTest, OptionsItemsStartOnToggleAndSurviveARestart) {
    struct Item {
        int id;
        const char* text;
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
        // Switches the option back on for the second restart below.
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
    // The fixed delays and the adaptive item exclude each other, so choosing adaptive must leave
    // all five others unchecked.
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
    // The dialog's controls are found by object name, "ctl" followed by the control's number.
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
    // Waits one refresh period plus 300 ms of slack with the event loop running, so it is the
    // dialog's own refresh that must find the new device. The later steps call Refresh directly to
    // save that wait.
    QTest::qWait(SoundDevicesDlg::kRefreshMs + 300);
    ASSERT_EQ(Names(capture).size(), 4);
    // Index 3 is the device just added, at the end of the list.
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
    EXPECT_EQ(Names(playback), QStringList{"default"});
    // The playback list is put back so that index 1 below is the built-in card again.
    devices[false] = kept;
    box->Refresh();

    capture->setCurrentIndex(2);
    playback->setCurrentIndex(1);
    box->accept();
    EXPECT_EQ(dlg->settings().captureDevice, "sysdefault:CARD=Headset");
    EXPECT_EQ(dlg->settings().playbackDevice, "sysdefault:CARD=PCH");
    EXPECT_EQ(engine->extras().choice().capture, "sysdefault:CARD=Headset");

    Restart();
    EXPECT_EQ(dlg->settings().captureDevice, "sysdefault:CARD=Headset");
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
    dlg->settings().captureDevice = QStringLiteral("sysdefault:CARD=Gone");
    // Stop writes the missing device to the store and Start reads it back. The second phase is
    // held off so that debugging can be switched on before the audio start-up logs its notice.
    Restart(/*secondPhase=*/false);
    ASSERT_EQ(dlg->settings().captureDevice, "sysdefault:CARD=Gone");
    dlg->StartDebug(1);
    ASSERT_TRUE(timers->Fire(kTimerStartup));  // the audio start-up
    const QString notice =
        "Recording device \"sysdefault:CARD=Gone\" not found, using the default device";
    EXPECT_TRUE(Log().contains("SOUNDDEVICES: " + notice)) << Log().toStdString();
    // An empty name stands for the default device in the engine's choice. The setting checked next
    // keeps the missing name, so the fallback does not erase what the user picked.
    EXPECT_TRUE(engine->extras().choice().capture.isEmpty()) << "the default opens";
    EXPECT_EQ(dlg->settings().captureDevice, "sysdefault:CARD=Gone") << "the choice is kept";
    // Later start-up steps write over the status line: the first call tick shows it again.
    EXPECT_EQ(engine->extras().noticeCount(), 1);
    engine->EvaluateJitter();
    EXPECT_EQ(dlg->Status(), notice);
    EXPECT_EQ(engine->extras().noticeCount(), 1) << "told once";
}

TEST_F(VoiceExtrasWindowTest, ADeviceThatGoesAwayInACallMovesToTheDefaultAndTheCallGoesOn) {
    dlg->StartDebug(1);
    ASSERT_TRUE(timers->Fire(kTimerStartup));
    // The headset is chosen for recording only; the empty second name leaves playback on the
    // default.
    engine->extras().ChooseDevices(QStringLiteral("sysdefault:CARD=Headset"), QString());
    dlg->line(1).state = kStateTalking;
    engine->MicOn(1);
    engine->SpeakerOn(1);
    ASSERT_TRUE(engine->context().micOn);
    // The headset is the last entry, so this removes it from the recording list. The playback list
    // still has it.
    devices[true].pop_back();  // the headset is unplugged
    engine->EvaluateJitter();  // the call tick
    EXPECT_EQ(dlg->Status(),
              "Recording device \"sysdefault:CARD=Headset\" not found, using the default device");
    EXPECT_TRUE(Log().contains("SOUNDDEVICES: Recording device")) << Log().toStdString();
    EXPECT_TRUE(engine->extras().choice().capture.isEmpty());
    EXPECT_TRUE(engine->context().micOn) << "the microphone is open again, on the default";
    EXPECT_TRUE(engine->context().speakerOn);
    EXPECT_EQ(dlg->line(1).state, kStateTalking);
    // Compares with the count after the first tick, so the test asks only that a second tick adds
    // no further notice.
    const int notices = engine->extras().noticeCount();
    engine->EvaluateJitter();
    EXPECT_EQ(engine->extras().noticeCount(), notices) << "told once";
    // Leaves no line talking when TearDown quits the window.
    dlg->line(1).state = kStateIdle;
}

}  // namespace
}  // namespace hvn
