#pragma once
// "Message From Halvern" (dialog 190): passing notices that vanish seven seconds after the last
// one (timer 8001), and a sticky notice without OK button while a conference is being set up.
#include "platform/WindowMessages.h"

#include <QDialog>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;

namespace hvn {

class MessageWindow : public QDialog, public ITimerClient {
    Q_OBJECT
  public:
    static constexpr int kDialogId = 190;
    static constexpr int kTextId = 1018;
    static constexpr int kOkId = 1;
    static constexpr int kTimerNotice = 8001;
    static constexpr int kNoticeMs = 7000;

    // `makeTimers`: the window's timers; null takes real Qt timers.
    explicit MessageWindow(QWidget* owner = nullptr,
                           std::function<std::unique_ptr<ITimers>(ITimerClient&)> makeTimers = {});
    ~MessageWindow() override;

    // A passing notice: added on a line of its own while one is shown, else shown alone.
    void Notify(const QString& text);
    // A notice that stays until CloseNotice, without OK button, in front.
    void ShowSticky(const QString& text);
    void CloseNotice();

    QString text() const;
    bool okShown() const;
    ITimers& timers() { return *timers_; }
    void OnTimer(int id) override;

  protected:
    void reject() override;

  private:
    void OnOk();

    std::unique_ptr<ITimers> timers_;
    QLabel* text_ = nullptr;
    QPushButton* ok_ = nullptr;
};

}  // namespace hvn
