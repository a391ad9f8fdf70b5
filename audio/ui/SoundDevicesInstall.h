#pragma once
// The window's side of the Sound Devices dialog: Options -> "Sound Devices..." opens it over
// the main window; OK hands the choice to the voice engine (open streams move at once) and saves
// the settings. Included where the window is assembled (call/Components.cpp); the window is a
// template parameter, as in audio/AudioEngineInstall.h.
#include "audio/AudioEngine.h"
#include "audio/ui/SoundDevicesDlg.h"

namespace hvn {

template <class Dlg>
void InstallSoundDevicesDialog(Dlg& dlg, AudioEngine* e) {
    dlg.ext.commandHooks.push_back([&dlg, e](int id) {
        if (id != VoiceExtras::kCmdSoundDevices) return false;
        auto* box = new SoundDevicesDlg(e->extras().lister(), dlg.settings().captureDevice,
                                        dlg.settings().playbackDevice, &dlg);
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QDialog::accepted, &dlg, [&dlg, e, box] {
            e->extras().ChooseDevices(box->Capture(), box->Playback());
            dlg.SaveSettings();
        });
        box->open();
        return true;
    });
}

}  // namespace hvn
