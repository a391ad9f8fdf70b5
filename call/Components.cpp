#include "call/Components.h"

#include "audio/AudioEngineInstall.h"
#include "audio/ui/SoundDevicesInstall.h"
#include "call/CPhoneDlg.h"
#include "call/CallControl.h"

namespace hvn {

void InstallComponents(CPhoneDlg& dlg) {
    // Each component attaches itself to the window's extension points here.
    AudioEngine* engine = InstallAudioEngine<PhoneComponent>(dlg);
    InstallSoundDevicesDialog(dlg, engine);
    CallControl::Install(dlg);
}

}  // namespace hvn
