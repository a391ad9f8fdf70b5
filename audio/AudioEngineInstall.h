#pragma once
// The window's side of the audio engine's wiring: creates the engine as one of the window's
// components and plugs it into the window's start-up, command, key, message, timer and shutdown
// hooks. Included where the window is assembled (call/Components.cpp): it names the window only
// as a template parameter, so the audio library stays below call control and free of widgets.
//
//   InstallAudioEngine<PhoneComponent>(dlg);
//
// `Dlg` needs: `ext` (the Extensions), `audio`, AddComponent(unique_ptr<Component-derived>),
// OnCommand(int), and must be an IAudioHost.
#include "audio/AudioEngine.h"

#include <QDesktopServices>
#include <QKeyEvent>
#include <QUrl>

#include <memory>

namespace hvn {

inline constexpr int kAudioQuitCommand = 22788;  // "&Exit": the Quit command

template <class Component, class Dlg>
AudioEngine* InstallAudioEngine(Dlg& dlg, AudioEngine::Deps deps = {}) {
    struct Holder : Component {
        std::unique_ptr<AudioEngine> engine;
    };
    auto holder = std::make_unique<Holder>();
    holder->engine = std::make_unique<AudioEngine>(static_cast<IAudioHost&>(dlg), std::move(deps));
    AudioEngine* e = holder->engine.get();
    dlg.AddComponent(std::move(holder));
    dlg.audio = e;

    auto& ext = dlg.ext;
    ext.mixerReport = [e] { return e->MixerReport(); };
    ext.initWave = [e] { e->InitWave(); };
    ext.startCompression = [e, &dlg] {
        const CCompressor::StartResult r = e->StartCompression();
        if (r == CCompressor::kStartOpened) return;
        if (r == CCompressor::kStartGuide)
            QDesktopServices::openUrl(QUrl(AudioEngine::TroubleshootingUrl()));
        dlg.OnCommand(kAudioQuitCommand);
    };
    ext.commandHooks.push_back([e](int id) { return e->OnCommand(id); });
    ext.keyHooks.push_back([e](QKeyEvent* k, bool press) {
        return e->OnKey(k->key(), k->modifiers(), press, k->isAutoRepeat());
    });
    ext.messageHooks.push_back([e](const WindowMessage& m) { return e->OnMessage(m); });
    ext.timerHooks.push_back([e](int id) { return e->OnTimer(id); });
    ext.settingsRead.push_back([e] {
        e->extras().ApplyOptions();
        e->opus().ApplyOptions();
    });
    ext.teardown.push_back({QStringLiteral("Deleting Compressor"), [e] { e->DeleteCompressor(); }});
    return e;
}

}  // namespace hvn
