#pragma once
// The "Phone Call" window (dialog 131) of one line: rings for an incoming call ("%s is calling
// you.  Answer the Phone?", "&Yes" answers, "&No" refuses) or waits with an outgoing one
// ("Calling %s\nPlease Wait...", one button "Hangup"). It has no parent, comes to the front
// when it opens, and is created and dismissed by call control; dismissing it stops the sound.
#include <QDialog>

class QLabel;
class QPushButton;

namespace hvn {

class CallControl;

class CallPrompt : public QDialog {
    Q_OBJECT
  public:
    static constexpr int kIncoming = 1;
    static constexpr int kOutgoing = 2;

    CallPrompt(CallControl& calls, int line, int mode);
    ~CallPrompt() override;

    // Fills the text from the line record, starts the ring (incoming), shows the window and
    // forces it to the foreground.
    void Open();
    // Stops the sound, hides the window and deletes it once control is back in the event loop
    // (it may be dismissed from its own button).
    void Dismiss();

    int line() const { return line_; }
    int mode() const { return mode_; }
    QString Text() const;
    QPushButton* yesButton() const { return yes_; }
    QPushButton* noButton() const { return no_; }

    // The buttons: Yes answers; No refuses (incoming) or hangs up (outgoing).
    void OnYes();
    void OnNo();

  protected:
    void reject() override;  // Escape and the close box are No
    void closeEvent(QCloseEvent* e) override;

  private:
    CallControl& calls_;
    int line_;
    int mode_;
    bool dismissed_ = false;
    QLabel* text_ = nullptr;
    QPushButton* yes_ = nullptr;
    QPushButton* no_ = nullptr;
};

}  // namespace hvn
