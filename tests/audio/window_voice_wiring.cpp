// The voice engine inside the real main window (offscreen): InstallComponents makes it the
// window's audio engine, and the window's start-up, menu, keys, messages, timers, log header and
// Quit reach it. Sound card: the WAV-file backend on a manual clock, shared by the process.
#include "audio/AudioEngine.h"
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
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

#include <unistd.h>

// Read by LeakSanitizer under this exact unmangled name; leaks with libfontconfig in their
// allocation stack are left out of its report.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace hvn {
namespace {

using namespace ids;

// Returns the process's single QApplication, making it if there is none yet. Its arguments are
// static since Qt refers to them for the application's whole life, and the platform variable is
// set first because the constructor reads it.
QApplication& App() {
    static int argc = 1;
    static char name[] = "voice_window_tests";
    static char* argv[] = {name, nullptr};
    if (!qApp) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
    }
    return *qApp;
}

// Gives each test process its own loopback address, so parallel runs do not compete for the same
// ports. Process 731 with n = 50 gives 127.131.7.50.
QString Loopback(int n) {
    const int pid = static_cast<int>(::getpid());
    return QStringLiteral("127.%1.%2.%3").arg(100 + pid % 100).arg((pid / 100) % 250).arg(n);
}

// Builds one complete window for each test, on its own folder, store and log, and stops short of
// the second start-up phase. A test that needs the codec fires kTimerStartup itself.
class WindowWiringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        ASSERT_TRUE(tmp.isValid());
        qputenv("HVN_HOME", QFile::encodeName(tmp.filePath("home")));
        qputenv("HVN_KEY_FILE", QFile::encodeName(tmp.filePath("key")));
        SetLogFile(tmp.filePath("hvn.log"));
        PendingCommand().clear();
        FileAudioOptions o;
        o.clock = std::make_shared<ManualAudioClock>();
        o.outputPath = tmp.filePath("out.wav");
        SetSharedAudioBackend(std::make_shared<FileAudioBackend>(o));
        store = std::make_unique<RegistryStore>(tmp.filePath("registry.db"));
        CPhoneDlg::Deps d;
        d.prompter = &prompter;
        d.store = store.get();
        // The window owns the timers; the bare pointer kept here lets a test fire them and is
        // valid only as long as the window lives.
        d.makeTimers = [this](ITimerClient& c) {
            auto t = std::make_unique<ManualTimers>(c);
            timers = t.get();
            return t;
        };
        d.bind = QHostAddress(Loopback(50));
        d.installDir = tmp.filePath("program");
        d.useTray = false;
        dlg = std::make_unique<CPhoneDlg>(d);
        InstallComponents(*dlg);
        // The cast yields null if the window's audio part is anything but the voice engine. The
        // assertion then fails in SetUp and googletest skips the test body.
        engine = dynamic_cast<AudioEngine*>(dlg->audio);
        ASSERT_NE(engine, nullptr) << "InstallComponents installs the voice engine";
        dlg->OnInitDialog();
        // Set after OnInitDialog, so these known values replace whatever start-up put into the
        // settings.
        dlg->settings().install = QStringLiteral("0");
        dlg->settings().name = QStringLiteral("Ann");
        dlg->settings().email = QStringLiteral("ann@example.org");
        dlg->settings().micGain = 20000;
        dlg->settings().speakerVolume = 40000;
        dlg->settings().handsFreeLevel = 127;
    }
    void TearDown() override {
        // A test may already have quit the window itself, so Quit is called only if it has not
        // ended. The window is destroyed before the shared backend is taken away.
        if (dlg && !dlg->ended()) dlg->Quit(false);
        dlg.reset();
        SetSharedAudioBackend(nullptr);
        SetLogFile(QString());
    }
    QString Log() {
        QFile f(tmp.filePath("hvn.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    bool Checked(int id) { return dlg->MenuAction(id)->isChecked(); }

    // Declared first and so destroyed last, when the store that keeps its database in this folder
    // is gone.
    QTemporaryDir tmp;
    ScriptedPrompter prompter;
    std::unique_ptr<RegistryStore> store;
    ManualTimers* timers = nullptr;
    std::unique_ptr<CPhoneDlg> dlg;
    AudioEngine* engine = nullptr;
};

TEST_F(WindowWiringTest, StartUpSetsTheDevicesTheCodecAndTheJitterItem) {
    // A first start: the adaptive delay is checked over the stored one (500 by default).
    EXPECT_TRUE(Checked(kCmdJitterAdaptive));
    for (int id : {kCmdJitterAuto, kCmdJitter100, kCmdJitter250, kCmdJitter500, kCmdJitter1000})
        EXPECT_FALSE(Checked(id)) << id;
    EXPECT_TRUE(dlg->settings().jitterAdaptive);
    // The null check has to come before the timer is fired, because firing it is what makes the
    // codec.
    EXPECT_EQ(engine->codec(), nullptr) << "the codec comes with the second phase";
    ASSERT_TRUE(timers->Fire(kTimerStartup));
    ASSERT_NE(engine->codec(), nullptr);
    EXPECT_TRUE(engine->codec()->CanCompress());
    EXPECT_TRUE(engine->FullDuplex());
    EXPECT_EQ(engine->QualityLevelOut(), 2);
    EXPECT_NE(dlg->VoiceSocket(), nullptr) << "call control opened the voice socket";
    EXPECT_TRUE(prompter.History().empty());
}

// Sends command numbers straight to the window without firing the start-up timer, so these
// commands have to work before a codec exists.
TEST_F(WindowWiringTest, MenuCommandsReachTheEngine) {
    dlg->OnCommand(kCmdJitter250);
    EXPECT_TRUE(Checked(kCmdJitter250));
    EXPECT_FALSE(Checked(kCmdJitter500));
    EXPECT_EQ(dlg->settings().jitterDelay, 250);
    // Automatic is stored as a flag together with a delay of 0, replacing the 250 set just above.
    dlg->OnCommand(kCmdJitterAuto);
    EXPECT_TRUE(dlg->settings().jitterAuto);
    EXPECT_EQ(dlg->settings().jitterDelay, 0);
    dlg->OnCommand(kCmdForceHalfDuplex);
    EXPECT_TRUE(Checked(kCmdForceHalfDuplex));
    EXPECT_TRUE(engine->HalfDuplex());
    EXPECT_EQ(engine->DuplexText(), "You have a Half Duplex sound card.");
}

TEST_F(WindowWiringTest, CtrlKeysOfTheWindowReachTheEngineAndOthersPassOn) {
    ASSERT_TRUE(timers->Fire(kTimerStartup));
    // The keys go to a child control, not to the window itself, so the test also shows that the
    // window catches them wherever the focus is.
    QWidget* list = dlg->Control(kSpeedDialList);
    QTest::keyPress(list, Qt::Key_2, Qt::ControlModifier);
    QTest::keyRelease(list, Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(engine->BufferSize(), 640);
    // Ctrl+2 has opened the microphone as well, which is what lets the Ctrl+M step below show it
    // closing.
    EXPECT_TRUE(engine->context().micOn);
    QTest::keyRelease(list, Qt::Key_M, Qt::ControlModifier);
    EXPECT_FALSE(engine->context().micOn);
    QTest::keyRelease(list, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(engine->context().speakerOn);
    // Ctrl+D is the window's: the debug log starts, with the mixer's line in its header.
    QTest::keyRelease(list, Qt::Key_D, Qt::ControlModifier);
    EXPECT_EQ(dlg->debug().level, 1);
    EXPECT_TRUE(Log().contains("DUMPMIXERTYPE: Mixer:Simulated Mixer, version:1.2"))
        << Log().toStdString();
}

TEST_F(WindowWiringTest, JitterTimerAndLevelMessagesAreRouted) {
    ASSERT_TRUE(timers->Fire(kTimerStartup));
    // The timer is started by hand so that Fire has something to deliver. That it is stopped
    // afterwards shows the event reached the engine.
    timers->SetTimer(kTimerJitter, 250);
    EXPECT_TRUE(timers->Fire(kTimerJitter));
    EXPECT_FALSE(timers->IsRunning(kTimerJitter)) << "the engine ended the pause";
    // Post only queues the message; DeliverPosted hands it on. The level starts at 127 from SetUp,
    // so 190 can only have come through the message.
    dlg->port().Post(kWmDiagLevel, 0, 190);
    dlg->port().DeliverPosted();
    EXPECT_EQ(dlg->settings().handsFreeLevel, 190);
}

TEST_F(WindowWiringTest, QuitDeletesTheCompressorInItsStep) {
    ASSERT_TRUE(timers->Fire(kTimerStartup));
    // Debugging is switched on so that Quit writes its steps to the log, whose order is checked
    // below.
    dlg->StartDebug(1);
    ASSERT_NE(engine->codec(), nullptr);
    ASSERT_TRUE(dlg->Quit(false));
    // The engine itself still exists here, because the window is not destroyed until TearDown;
    // only its codec is gone.
    EXPECT_EQ(engine->codec(), nullptr);
    const QString log = Log();
    EXPECT_LT(log.indexOf("QUIT: Closing Voice"), log.indexOf("QUIT: Deleting Compressor"));
    EXPECT_LT(log.indexOf("QUIT: Deleting Compressor"), log.indexOf("QUIT: Deleting Download"));
}

// Full duplex, hands-free off: the microphone is open exactly while TALK is held, on every
// press, whether the press is a click, a quick second click (a double-click) or the T key.
TEST_F(WindowWiringTest, TalkOpensTheMicrophoneOnEveryPressInFullDuplex) {
    ASSERT_TRUE(timers->Fire(kTimerStartup));
    ASSERT_TRUE(engine->FullDuplex());
    // handsFree returns a reference, so this assignment changes the window's own state.
    dlg->handsFree() = 0;
    dlg->line(1).state = kStateTalking;
    dlg->setCurrentLine(1);
    engine->SpeakerOn(1);
    QWidget* talk = dlg->Control(kTalkPicture);
    ASSERT_NE(talk, nullptr);
    // Qt does not pass mouse events to the handlers of a disabled widget.
    talk->setEnabled(true);
    const QPoint at(talk->width() / 2, talk->height() / 2);
    // Builds single mouse events because the test must look at the state between press and
    // release. sendEvent returns after the widget has handled the event, so the result can be
    // checked at once. On release the set of held buttons is empty, as Qt reports it.
    auto send = [&](QEvent::Type type) {
        QMouseEvent e(type, at, talk->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                      Qt::NoModifier);
        QApplication::sendEvent(talk, &e);
    };
    struct Press {
        const char* how;
        std::function<void()> down, up;
    };
    // Qt sends the second press of a quick pair as a double-click event in place of a press, so
    // that event must open the microphone too. The lambdas hold references to send and the
    // fixture, which both outlive the loop.
    const std::vector<Press> presses = {
        {"click", [&] { send(QEvent::MouseButtonPress); },
         [&] { send(QEvent::MouseButtonRelease); }},
        {"second click", [&] { send(QEvent::MouseButtonPress); },
         [&] { send(QEvent::MouseButtonRelease); }},
        {"double-click", [&] { send(QEvent::MouseButtonDblClick); },
         [&] { send(QEvent::MouseButtonRelease); }},
        {"T key", [&] { QTest::keyPress(dlg->Control(kSpeedDialList), Qt::Key_T); },
         [&] { QTest::keyRelease(dlg->Control(kSpeedDialList), Qt::Key_T); }},
        {"click again", [&] { send(QEvent::MouseButtonPress); },
         [&] { send(QEvent::MouseButtonRelease); }},
    };
    // All presses act on the same window in turn, so each one also proves that the release before
    // it left TALK ready for use again.
    for (const Press& p : presses) {
        SCOPED_TRACE(p.how);
        p.down();
        EXPECT_TRUE(dlg->TalkHeld());
        EXPECT_TRUE(engine->context().micOn) << "voice flows while TALK is held";
        EXPECT_TRUE(engine->wavein().IsOpen());
        EXPECT_TRUE(engine->context().speakerOn) << "full duplex: the speaker stays on";
        p.up();
        EXPECT_FALSE(dlg->TalkHeld());
        EXPECT_FALSE(engine->context().micOn) << "hands-free off: the release closes the mic";
    }
}

}  // namespace
}  // namespace hvn
