/*
 * Shows one line's ringing or outgoing call in a modeless window and turns the user's choice into
 * a request to call control. Open fills the text from the line record and, for an incoming call,
 * starts the looping ring. The buttons, Escape and the close box do not close the window
 * themselves; it goes when Dismiss is called, which sets dismissed_ so that late input and the
 * destructor do nothing more.
 */
#include "call/CallPrompt.h"

#include "call/CallControl.h"
#include "call/ControlIds.h"
#include "platform/audio/SoundPlayer.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace hvn {

CallPrompt::CallPrompt(CallControl& calls, int line, int mode)
    : QDialog(nullptr), calls_(calls), line_(line), mode_(mode) {
    setObjectName(QStringLiteral("dlg%1").arg(ids::kDlgCallPrompt));
    setWindowTitle(QStringLiteral("Phone Call"));
    setModal(false);
    // Placeholder that Open replaces in both modes before it shows the window.
    text_ = new QLabel(QStringLiteral("This is an error, please contact Tech Suport!!"), this);
    text_->setTextFormat(Qt::PlainText);  // the caller's name is the caller's to choose
    text_->setObjectName(QStringLiteral("ctl1018"));
    text_->setWordWrap(true);
    text_->setMinimumWidth(260);
    yes_ = new QPushButton(QStringLiteral("&Yes"), this);
    yes_->setObjectName(QStringLiteral("ctl1"));
    no_ = new QPushButton(QStringLiteral("&No"), this);
    no_->setObjectName(QStringLiteral("ctl2"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(yes_);
    buttons->addWidget(no_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text_);
    layout->addLayout(buttons);
    connect(yes_, &QPushButton::clicked, this, &CallPrompt::OnYes);
    connect(no_, &QPushButton::clicked, this, &CallPrompt::OnNo);
}

CallPrompt::~CallPrompt() {
    // Deleted without being dismissed (the window is going away): the ring stops all the same.
    if (!dismissed_) calls_.Sounds().Stop();
}

void CallPrompt::Open() {
    const LineRecord& r = calls_.dlg().line(line_);
    if (mode_ == kIncoming) {
        text_->setText(QStringLiteral("%1 is calling you.  Answer the Phone?").arg(r.callerName));
        yes_->setDefault(true);
        yes_->setFocus();
        calls_.PlaySound(QStringLiteral("ring.wav"), kSndAsync | kSndLoop);
    } else {
        text_->setText(QStringLiteral("Calling %1\nPlease Wait...").arg(r.name));
        yes_->hide();
        no_->setText(QStringLiteral("Hangup"));
        no_->setDefault(true);
    }
    calls_.Log("CALLPROMPT", QStringLiteral("Line %1: %2").arg(line_).arg(text_->text()));
    // Restore (it may be minimised) and force it to the foreground.
    show();
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}

QString CallPrompt::Text() const {
    return text_->text();
}

void CallPrompt::Dismiss() {
    // A second call must do nothing, since Stop could cut off a sound started after the first one.
    if (dismissed_) return;
    dismissed_ = true;
    calls_.Sounds().Stop();
    hide();
    deleteLater();
}

void CallPrompt::OnYes() {
    // deleteLater leaves the object alive until the event loop runs, so a click can still arrive
    // after Dismiss and must not act on the line again.
    if (dismissed_) return;
    calls_.AnswerPhone(line_);
}

void CallPrompt::OnNo() {
    if (dismissed_) return;
    if (mode_ == kIncoming)
        calls_.RefuseCall(line_);
    else
        calls_.HangUp(line_);
}

// QDialog::reject is not called, because it would hide the window while the line is still ringing
// or calling.
void CallPrompt::reject() {
    OnNo();
}

void CallPrompt::closeEvent(QCloseEvent* e) {
    e->ignore();
    OnNo();
}

}  // namespace hvn
