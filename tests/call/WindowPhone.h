#pragma once
// A whole telephone with its face for window tests: directory component, helper windows (their
// timers manual), main commands and, when asked, the voice engine on WAV-file devices with a
// mixer of the test's choice. Keys go through the window as the window system delivers them.
#include "audio/AudioEngine.h"
#include "audio/AudioEngineInstall.h"
#include "call/AuxWindows.h"
#include "call/DirectoryHookup.h"
#include "call/MainCommands.h"
#include "platform/audio/AudioClock.h"
#include "platform/audio/FileAudioBackend.h"
#include "tests/call/CallHarness.h"

#include <QTest>

namespace hvn::test {

// A key pressed and released on the window that has the keyboard, as a user types it.
inline void Press(QWidget* window, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(window->windowHandle(), key, mods);
}

inline bool Activate(QWidget* w) {
    w->show();
    w->raise();
    w->activateWindow();
    return QTest::qWaitForWindowActive(w, 3000);
}

// Dialogs the prompter was asked to show (their ids).
inline std::vector<int> Dialogs(const TestPhone& p) {
    std::vector<int> out;
    for (const auto& s : p.prompter.History())
        if (s.dialogId != 0) out.push_back(s.dialogId);
    return out;
}

struct WindowPhone {
    AuxWindows* aux = nullptr;
    AudioEngine* engine = nullptr;
    MainCommands* commands = nullptr;
    DirectoryComponent* directory = nullptr;
    std::vector<ManualTimers*> windowTimers;
    // `mixer`: the card's mixer (null: a typical one).
    std::function<void(TestPhone&)> Installer(bool withEngine = false,
                                              std::shared_ptr<IMixerDevice> mixer = {}) {
        return [this, withEngine, mixer](TestPhone& p) {
            if (withEngine) {
                FileAudioOptions o;
                o.clock = std::make_shared<ManualAudioClock>();
                o.mixer = mixer;
                AudioEngine::Deps d;
                d.backend = std::make_shared<FileAudioBackend>(o);
                d.sleep = [](int) {};
                engine = InstallAudioEngine<PhoneComponent>(*p.dlg, d);
            }
            directory = DirectoryComponent::Install(*p.dlg);
            aux = AuxWindows::Install(*p.dlg, engine);
            aux->makeTimers = [this](ITimerClient& c) {
                auto t = std::make_unique<ManualTimers>(c);
                windowTimers.push_back(t.get());
                return t;
            };
            aux->setScreen(QRect(0, 0, 1280, 1024));
            commands = MainCommands::Install(*p.dlg, aux);
        };
    }
};

}  // namespace hvn::test
