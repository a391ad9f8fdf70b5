#include "call/Components.h"

#include "audio/AudioEngineInstall.h"
#include "audio/ui/SoundDevicesInstall.h"
#include "call/CPhoneDlg.h"
#include "call/CallControl.h"
#include "call/DirectoryHookup.h"
#include "call/FirstRunInstall.h"
#include "call/SoftwareUpdate.h"

namespace hvn {

void InstallComponents(CPhoneDlg& dlg) {
    // Each component attaches itself to the window's extension points here.
    AudioEngine* engine = InstallAudioEngine<PhoneComponent>(dlg);
    InstallSoundDevicesDialog(dlg, engine);
    CallControl::Install(dlg);
    DirectoryComponent* directory = DirectoryComponent::Install(dlg);
    SoftwareUpdate::Install(dlg,
                            {.upgradePrompt = [directory] { return directory->UpgradePrompt(); }});
    FirstRunInstall::Install(dlg, {.book = &directory->book()});
}

}  // namespace hvn
