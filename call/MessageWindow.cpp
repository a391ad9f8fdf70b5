/*
 * Shows short messages in one small window that stays on top, in two modes told apart by the
 * notice timer. While that timer runs, Notify appends to the text; once it has stopped, Notify
 * starts afresh. ShowSticky stops the timer and hides the OK button, so the text stays until
 * CloseNotice hides the window and brings the button back.
 */
#include "call/MessageWindow.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace hvn {

MessageWindow::MessageWindow(QWidget* owner,
                             std::function<std::unique_ptr<ITimers>(ITimerClient&)> makeTimers)
    : QDialog(owner, Qt::Dialog | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("dlg%1").arg(kDialogId));
    setWindowTitle(QStringLiteral("Message From Halvern"));
    setModal(false);
    timers_ = makeTimers ? makeTimers(*this) : std::make_unique<QtTimers>(*this, this);
    auto* layout = new QVBoxLayout(this);
    text_ = new QLabel(this);
    text_->setObjectName(QStringLiteral("ctl%1").arg(kTextId));
    text_->setAlignment(Qt::AlignCenter);
    text_->setWordWrap(true);
    text_->setTextFormat(Qt::PlainText);
    text_->setMinimumWidth(260);
    layout->addWidget(text_, 1);
    ok_ = new QPushButton(QStringLiteral("OK"), this);
    ok_->setObjectName(QStringLiteral("ctl%1").arg(kOkId));
    layout->addWidget(ok_, 0, Qt::AlignHCenter);
    connect(ok_, &QPushButton::clicked, this, [this] { OnOk(); });
}

MessageWindow::~MessageWindow() = default;

void MessageWindow::Notify(const QString& text) {
    // A notice on screen (its timer runs) gets the new text on a line below.
    if (timers_->IsRunning(kTimerNotice)) {
        text_->setText(text_->text() + QLatin1Char('\n') + text);
    } else {
        text_->setText(text);
        show();
    }
    // Setting the timer again restarts the full wait for all lines: a second notice after 5 s
    // keeps both up until 12 s.
    timers_->SetTimer(kTimerNotice, kNoticeMs);
    adjustSize();
}

void MessageWindow::ShowSticky(const QString& text) {
    // A timer left over from a passing notice would otherwise hide the sticky one.
    timers_->KillTimer(kTimerNotice);
    show();
    raise();
    activateWindow();
    text_->setText(text);
    ok_->hide();
    adjustSize();
}

void MessageWindow::CloseNotice() {
    ok_->show();
    hide();
}

QString MessageWindow::text() const {
    return text_->text();
}

// Asks for the button's own hidden state, so the answer is true again after CloseNotice although
// the window itself is hidden.
bool MessageWindow::okShown() const {
    return !ok_->isHidden();
}

void MessageWindow::OnTimer(int id) {
    if (id != kTimerNotice) return;
    // Stopping the timer also makes IsRunning false, so the next Notify replaces the text instead
    // of appending.
    timers_->KillTimer(kTimerNotice);
    text_->clear();
    hide();
}

void MessageWindow::OnOk() {
    timers_->KillTimer(kTimerNotice);
    hide();
}

// Escape and the close box end here too, and must stop the timer just as OK does.
void MessageWindow::reject() {
    OnOk();
}

}  // namespace hvn
