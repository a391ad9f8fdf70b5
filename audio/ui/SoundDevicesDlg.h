#pragma once
// Options -> "Sound Devices": the recording and playback devices as ALSA names them (PipeWire
// and PulseAudio serve ALSA's "default"), the default first. The lists are read again every
// second while the dialog is open, so a headset plugged in shows up and one pulled out goes away;
// a chosen device that went away falls back to the default with a note in the dialog.
#include "platform/audio/AudioDeviceChoice.h"

#include <QDialog>

class QComboBox;
class QLabel;
class QTimer;

namespace hvn {

class SoundDevicesDlg : public QDialog {
    Q_OBJECT
  public:
    static constexpr int kDlgSoundDevices = 170;
    static constexpr int kCaptureList = 1301;
    static constexpr int kPlaybackList = 1302;
    static constexpr int kNote = 1303;
    static constexpr int kRefreshMs = 1000;

    // `capture` / `playback`: the names chosen now (empty: the default).
    SoundDevicesDlg(AudioDeviceLister lister, const QString& capture, const QString& playback,
                    QWidget* parent = nullptr);

    // Reads the device lists again, keeping the choices that are still there.
    void Refresh();
    // The chosen PCM names; empty for the default.
    QString Capture() const;
    QString Playback() const;

  private:
    void Fill(QComboBox* box, bool capture, const QString& want);

    AudioDeviceLister lister_;
    QComboBox* capture_ = nullptr;
    QComboBox* playback_ = nullptr;
    QLabel* note_ = nullptr;
    QTimer* timer_ = nullptr;
};

}  // namespace hvn
