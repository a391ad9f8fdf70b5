#pragma once
// "Audio Tuning Wizard" (dialog 136): guides the user through the microphone gain, the speaker
// volume, the background noise and the echo test. Every step is reported to the main window
// (message 0x501, sent synchronously through `send`), whose capture handler does the audio work.
#include "platform/Prompter.h"
#include "platform/WindowMessages.h"

#include <QDialog>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QSlider;

namespace hvn {

class TuningWizard : public QDialog, public IModalDialog, public ITimerClient {
    Q_OBJECT
  public:
    static constexpr int kDialogId = 136;
    static constexpr int kNext = 1061;
    static constexpr int kCancel = 2;
    static constexpr int kDone = 1;
    static constexpr int kTrackbar = 1063;
    static constexpr int kTopText = 1062;
    static constexpr int kMiddleText = 1059;
    static constexpr int kBottomText = 1060;
    static constexpr int kTimerNoise = 1000;
    static constexpr int kTimerEcho = 1001;
    static constexpr int kTrackMax = 32767;
    static constexpr int kNoiseSeconds = 10;
    static constexpr int kEchoSeconds = 3;

    // `send`: message 0x501 to the main window (wparam 0 next mode, 1 speaker volume).
    using Send = std::function<void(int wparam, long long lparam)>;
    TuningWizard(QWidget* owner, Send send,
                 std::function<std::unique_ptr<ITimers>(ITimerClient&)> makeTimers = {});
    ~TuningWizard() override;

    int DialogId() const override { return kDialogId; }
    int Exec() override;
    // The dialog's start (texts, trackbar, first mode step); Exec does it before showing.
    void OnInitDialog();
    // Button 1061.
    void OnNext();
    void OnTimer(int id) override;

    // The trackbar the capture handler moves while it lowers the gain (gain / 2).
    void SetTrackbarFromGain(unsigned gain);

    int step() const { return step_; }
    int countdown() const { return countdown_; }
    QSlider* trackbar() const { return track_; }
    QString text(int id) const;
    QPushButton* button(int id) const;
    ITimers& timers() { return *timers_; }

  protected:
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    void OnSpeakerKey(int key);

    Send send_;
    std::unique_ptr<ITimers> timers_;
    int step_ = 1;
    int countdown_ = 0;
    bool started_ = false;
    QSlider* track_ = nullptr;
    QLabel* top_ = nullptr;
    QLabel* middle_ = nullptr;
    QLabel* bottom_ = nullptr;
    QPushButton* next_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* done_ = nullptr;
};

}  // namespace hvn
