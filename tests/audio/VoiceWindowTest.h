#pragma once
// The real main window (offscreen) with its components installed, on a settings store in a
// temporary home; the sound card is the WAV-file backend on a manual clock, shared by the
// process, and the timers are manual.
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
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include <unistd.h>

namespace hvn::test {

class VoiceWindowTest : public ::testing::Test {
  protected:
    // `program`: the application's name; `loopback`: the last byte of the window's address
    // (loopback addresses of this test process).
    VoiceWindowTest(const char* program, int loopback) : program_(program), loopback_(loopback) {}

    void SetUp() override {
        App();
        ASSERT_TRUE(tmp.isValid());
        qputenv("HVN_HOME", QFile::encodeName(tmp.filePath("home")));
        qputenv("HVN_KEY_FILE", QFile::encodeName(tmp.filePath("key")));
        SetLogFile(tmp.filePath("hvn.log"));
        store = std::make_unique<RegistryStore>(tmp.filePath("registry.db"));
        Start();
    }
    void TearDown() override {
        Stop();
        SetLogFile(QString());
    }
    // A telephone on the store, its first start-up phase done (and the second: `secondPhase`).
    void Start(bool secondPhase = false) {
        PendingCommand().clear();
        FileAudioOptions o;
        o.clock = std::make_shared<ManualAudioClock>();
        o.outputPath = tmp.filePath("out.wav");
        SetSharedAudioBackend(std::make_shared<FileAudioBackend>(o));
        CPhoneDlg::Deps d;
        d.prompter = &prompter;
        d.store = store.get();
        d.makeTimers = [this](ITimerClient& c) {
            auto t = std::make_unique<ManualTimers>(c);
            timers = t.get();
            return t;
        };
        d.bind = QHostAddress(Loopback(loopback_));
        d.installDir = tmp.filePath("program");
        d.useTray = false;
        dlg = std::make_unique<CPhoneDlg>(d);
        InstallComponents(*dlg);
        engine = dynamic_cast<AudioEngine*>(dlg->audio);
        ASSERT_NE(engine, nullptr) << "InstallComponents installs the voice engine";
        BeforeInit();
        dlg->OnInitDialog();
        dlg->settings().install = QStringLiteral("0");
        dlg->settings().name = QStringLiteral("Ann");
        dlg->settings().email = QStringLiteral("ann@example.org");
        dlg->settings().micGain = 20000;
        dlg->settings().speakerVolume = 40000;
        dlg->settings().handsFreeLevel = 127;
        if (secondPhase) {
            dlg->StartDebug(1);
            ASSERT_TRUE(timers->Fire(ids::kTimerStartup));
        }
    }
    // Quits the window (which saves the settings).
    void Stop() {
        if (dlg && !dlg->ended()) dlg->Quit(false);
        dlg.reset();
        SetSharedAudioBackend(nullptr);
    }
    // Called once the engine is installed, before the window's start-up.
    virtual void BeforeInit() {}

    bool Checked(int id) { return dlg->MenuAction(id)->isChecked(); }
    QString Log() {
        QFile f(tmp.filePath("hvn.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    static QString Loopback(int n) {
        const int pid = static_cast<int>(::getpid());
        return QStringLiteral("127.%1.%2.%3").arg(100 + pid % 100).arg((pid / 100) % 250).arg(n);
    }

    QTemporaryDir tmp;
    ScriptedPrompter prompter;
    std::unique_ptr<RegistryStore> store;
    ManualTimers* timers = nullptr;
    std::unique_ptr<CPhoneDlg> dlg;
    AudioEngine* engine = nullptr;

  private:
    QApplication& App() {
        static int argc = 1;
        static char* argv[] = {const_cast<char*>(program_), nullptr};
        if (!qApp) {
            if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
                qputenv("QT_QPA_PLATFORM", "offscreen");
            new QApplication(argc, argv);
        }
        return *qApp;
    }

    const char* program_;
    int loopback_;
};

}  // namespace hvn::test
