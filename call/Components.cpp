#include "call/Components.h"

#include "audio/AudioEngineInstall.h"
#include "call/AuxWindows.h"
#include "call/CPhoneDlg.h"
#include "call/CallControl.h"
#include "call/Conference.h"
#include "call/MainCommands.h"

namespace hvn {

void InstallComponents(CPhoneDlg& dlg) {
    // Each component attaches itself to the window's extension points here.
    AudioEngine* engine = InstallAudioEngine<PhoneComponent>(dlg);
    CallControl::Install(dlg);
    AuxWindows* aux = AuxWindows::Install(dlg, engine);
    MainCommands::Install(dlg, aux);
    Conference::Install(dlg, aux);
}

}  // namespace hvn
