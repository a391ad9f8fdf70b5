#include "call/Components.h"

#include "audio/AudioEngineInstall.h"
#include "call/CPhoneDlg.h"
#include "call/CallControl.h"
#include "call/DirectoryHookup.h"

namespace hvn {

void InstallComponents(CPhoneDlg& dlg) {
    // Each component attaches itself to the window's extension points here.
    InstallAudioEngine<PhoneComponent>(dlg);
    CallControl::Install(dlg);
    DirectoryComponent::Install(dlg);
}

}  // namespace hvn
