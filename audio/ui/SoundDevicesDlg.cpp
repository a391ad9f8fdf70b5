/*
 * Lets the user pick a recording and a playback device from two lists that are rebuilt on a timer
 * while the dialog lives. The constructor and each timer tick go through Fill, which rebuilds one
 * combo box around the name that should stay chosen. Nothing is applied here: whoever opened the
 * dialog reads Capture and Playback once it is accepted. The real PCM name travels as item data,
 * and the default is an empty string outside the dialog.
 */
#include "audio/ui/SoundDevicesDlg.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace hvn {

SoundDevicesDlg::SoundDevicesDlg(AudioDeviceLister lister, const QString& capture,
                                 const QString& playback, QWidget* parent)
    : QDialog(parent), lister_(std::move(lister)) {
    setWindowTitle(QStringLiteral("Sound Devices"));
    setObjectName(QStringLiteral("dlg%1").arg(kDlgSoundDevices));
    auto* form = new QFormLayout;
    capture_ = new QComboBox(this);
    capture_->setObjectName(QStringLiteral("ctl%1").arg(kCaptureList));
    capture_->setProperty("ctrlId", kCaptureList);
    playback_ = new QComboBox(this);
    playback_->setObjectName(QStringLiteral("ctl%1").arg(kPlaybackList));
    playback_->setProperty("ctrlId", kPlaybackList);
    form->addRow(QStringLiteral("&Recording (microphone):"), capture_);
    form->addRow(QStringLiteral("&Playback (speaker):"), playback_);
    note_ = new QLabel(this);
    note_->setObjectName(QStringLiteral("ctl%1").arg(kNote));
    note_->setProperty("ctrlId", kNote);
    note_->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(note_);
    layout->addWidget(buttons);
    // Filled only once note_ exists, since Fill writes to it when a saved device is missing.
    Fill(capture_, true, capture);
    Fill(playback_, false, playback);
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &SoundDevicesDlg::Refresh);
    timer_->start(kRefreshMs);
}

// Without a lister the box still gets its default entry, so index 0 is valid in every case.
void SoundDevicesDlg::Fill(QComboBox* box, bool capture, const QString& wantIn) {
    const QString want = wantIn.isEmpty() ? QString::fromLatin1(kDefaultPcm) : wantIn;
    std::vector<AudioDeviceInfo> list = lister_ ? lister_(capture) : std::vector<AudioDeviceInfo>{};
    // The default is always there, and first.
    auto isDefault = [](const AudioDeviceInfo& d) { return d.name == QLatin1String(kDefaultPcm); };
    list.erase(std::remove_if(list.begin(), list.end(), isDefault), list.end());
    list.insert(list.begin(), {QString::fromLatin1(kDefaultPcm), QStringLiteral("Default device")});
    box->blockSignals(true);
    box->clear();
    int at = 0;
    for (const AudioDeviceInfo& d : list) {
        // The count before adding is the index this entry will get; with no match, `at` stays 0,
        // the default.
        if (d.name == want) at = box->count();
        box->addItem(
            d.description == d.name ? d.name : QStringLiteral("%1 (%2)").arg(d.description, d.name),
            d.name);
    }
    box->setCurrentIndex(at);
    box->blockSignals(false);
    // On the next refresh the wanted name is the default, so the note stays and a returning device
    // is not chosen again by itself.
    if (at == 0 && want != QLatin1String(kDefaultPcm))
        note_->setText(QStringLiteral("\"%1\" is not there any more: the default device is chosen.")
                           .arg(want));
}

void SoundDevicesDlg::Refresh() {
    // Capture() is read before Fill clears the box, so the current choice survives the rebuild.
    Fill(capture_, true, Capture());
    Fill(playback_, false, Playback());
}

QString SoundDevicesDlg::Capture() const {
    const QString n = capture_->currentData().toString();
    return n == QLatin1String(kDefaultPcm) ? QString() : n;
}

QString SoundDevicesDlg::Playback() const {
    const QString n = playback_->currentData().toString();
    return n == QLatin1String(kDefaultPcm) ? QString() : n;
}

}  // namespace hvn
