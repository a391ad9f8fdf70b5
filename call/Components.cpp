#include "call/Components.h"

#include "audio/AudioEngineInstall.h"
#include "audio/ui/SoundDevicesInstall.h"
#include "call/AuxWindows.h"
#include "call/CPhoneDlg.h"
#include "call/CallControl.h"
#include "call/Conference.h"
#include "call/DirectoryHookup.h"
#include "call/FirstRunInstall.h"
#include "call/MainCommands.h"
#include "call/PrivacyHookup.h"
#include "call/SoftwareUpdate.h"
#include "directory/CDirServer.h"
#include "shell/Packaging.h"

namespace hvn {

void InstallComponents(CPhoneDlg& dlg) {
    // Each component attaches itself to the window's extension points here.
    AudioEngine* engine = InstallAudioEngine<PhoneComponent>(dlg);
    InstallSoundDevicesDialog(dlg, engine);
    CallControl::Install(dlg);
    PrivacyComponent::Install(dlg);
    DirectoryComponent* directory = DirectoryComponent::Install(dlg);
    // A packaged telephone downloads no new version: the package manager updates it.
    if (!PackageBuild()) {
        SoftwareUpdate::Options update;
        update.upgradePrompt = [directory] { return directory->UpgradePrompt(); };
        SoftwareUpdate::Install(dlg, std::move(update));
    }
    FirstRunInstall::Options install;
    install.book = &directory->book();
    FirstRunInstall* firstRun = FirstRunInstall::Install(dlg, std::move(install));
    // Do-not-disturb stops and restarts the directory client and shows the online state.
    dlg.ext.stopRegistration = [directory] { directory->StopRegistration(); };
    dlg.ext.setOnline = [directory](bool on) { directory->SetOnline(on ? 1 : 0); };
    dlg.ext.dirSend = [directory](char command, const QString& payload) {
        return directory->dir().SendRequest(command, payload);
    };
    AuxWindows* aux = AuxWindows::Install(dlg, engine);
    // The installation's tuning step is the wizard, and its result counts (no engine: nothing
    // to tune).
    firstRun->SetTuneAudio([aux, engine] { return !engine || aux->TuneAudio(); });
    MainCommands::Install(dlg, aux);
    Conference::Install(dlg, aux);
}

}  // namespace hvn
