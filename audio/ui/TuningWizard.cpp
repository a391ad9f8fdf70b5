/*
 * Walks the user through a fixed sequence of pages held in step_, from 1 to 5, and tells the owner
 * of each move through send_. OnInitDialog fills page 1, and OnNext fills each later page,
 * advances step_ and then sends. The button drives OnNext up to step 3; after that the two
 * countdown timers take over, sharing countdown_. One slider serves twice: as a display of the
 * microphone gain and, in step 2, as the speaker volume control. The dialog itself stores no
 * settings: the user's choice leaves through Exec's return value.
 */
#include "audio/ui/TuningWizard.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>

namespace hvn {

namespace {

const char* const kIntro =
    "You are running the Audio Tuning Wizard.  The first step is to tune the microphone.";
const char* const kFinished =
    "Congratulations!  Your system has been tuned.  Press \"Done\" to save the new settings, or "
    "\"Cancel\" to discard the new settings.";
const char* const kParagraph =
    "Please read the following paragraph out loud:  \n\nHalvern is now tuning my microphone.  In "
    "just a few seconds the recording level of the microphone will be set so that others can "
    "comfortably hear me.  I will then be able to make phone calls over the internet for free.";
// The 10 seconds named here must be kept equal to kNoiseSeconds, since this text is fixed while
// the countdown text is built from the counter.
const char* const kBeQuiet =
    "Please press \"Start\" and be quiet for 10 seconds, so we can tune your microphone for "
    "quiet noise levels.";
const char* const kEchoNext =
    "Afterwards, we will tune for echo suppression.  You may hear the ringer played a few "
    "times.\n\nIt is very important that you not talk into the microphone at this time.";
const char* const kNowNext = "\nNow Press Next.";
const char* const kSpeaker =
    "Please adjust the slider to set the speaker to a level comfortable for you.  You can also "
    "press the - key to reduce the volume and + to increase it.";

QString NoiseCountdown(int n) {
    return QStringLiteral("Please be quiet for %1 seconds, so we can tune your microphone").arg(n);
}
QString EchoCountdown(int n) {
    return QStringLiteral("Please be quiet for %1 seconds, so we can compensate for echo").arg(n);
}

QLabel* MakeText(QWidget* parent, int id) {
    auto* l = new QLabel(parent);
    l->setObjectName(QStringLiteral("ctl%1").arg(id));
    l->setWordWrap(true);
    // Plain text keeps the line breaks in the page texts and stops Qt from guessing that a string
    // is rich text.
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return l;
}

}  // namespace

// send must hold a callable, because send_ is invoked without a test and an empty std::function
// throws. Without makeTimers the dialog uses QtTimers with itself as client.
TuningWizard::TuningWizard(QWidget* owner, Send send,
                           std::function<std::unique_ptr<ITimers>(ITimerClient&)> makeTimers)
    : QDialog(owner), send_(std::move(send)) {
    setObjectName(QStringLiteral("dlg%1").arg(kDialogId));
    setWindowTitle(QStringLiteral("Audio Tuning Wizard"));
    timers_ = makeTimers ? makeTimers(*this) : std::make_unique<QtTimers>(*this, this);
    top_ = MakeText(this, kTopText);
    middle_ = MakeText(this, kMiddleText);
    bottom_ = MakeText(this, kBottomText);
    QFont bold = top_->font();
    bold.setBold(true);
    top_->setFont(bold);
    track_ = new QSlider(Qt::Horizontal, this);
    track_->setObjectName(QStringLiteral("ctl%1").arg(kTrackbar));
    // Slider positions are half the gain or volume value: SetTrackbarFromGain divides by 2 and the
    // volume sends multiply by 2, so the top position 32767 goes out as 65534.
    track_->setRange(0, kTrackMax);
    track_->setPageStep(1024);
    // Key events go to the focused widget first, so the filter is needed to catch releases while
    // the slider has the focus.
    track_->installEventFilter(this);
    next_ = new QPushButton(QStringLiteral("Next"), this);
    next_->setObjectName(QStringLiteral("ctl%1").arg(kNext));
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setObjectName(QStringLiteral("ctl%1").arg(kCancel));
    done_ = new QPushButton(QStringLiteral("Done"), this);
    done_->setObjectName(QStringLiteral("ctl%1").arg(kDone));
    done_->hide();
    // Enter is the wizard's own (keyPressEvent): no button presses itself on it, Cancel never.
    for (QPushButton* b : {next_, cancel_, done_}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(top_);
    layout->addWidget(middle_, 1);
    layout->addWidget(track_);
    layout->addWidget(bottom_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(next_);
    buttons->addWidget(done_);
    buttons->addWidget(cancel_);
    layout->addLayout(buttons);
    setMinimumSize(440, 300);
    connect(next_, &QPushButton::clicked, this, [this] { OnNext(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    connect(done_, &QPushButton::clicked, this, [this] { accept(); });
    // Only dragging the thumb sets the volume.
    connect(track_, &QSlider::sliderMoved, this, [this](int position) {
        // Outside step 2 the slider does not stand for the speaker volume, so dragging it then
        // sends nothing. Moves made by setValue while the thumb is not held don't emit
        // sliderMoved, so showing a gain isn't echoed back as a volume.
        if (step_ == 2) send_(1, static_cast<long long>(position) * 2);
    });
}

TuningWizard::~TuningWizard() {
    timers_->KillTimer(kTimerNoise);
    timers_->KillTimer(kTimerEcho);
}

int TuningWizard::Exec() {
    // The first page is filled before the window appears; if OnInitDialog has already run,
    // started_ makes this call do nothing, so the first mode step is not sent twice.
    OnInitDialog();
    show();
    raise();
    activateWindow();
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

void TuningWizard::OnInitDialog() {
    if (started_) return;
    started_ = true;
    step_ = 1;
    countdown_ = 0;
    track_->setValue(kTrackMax);
    top_->setText(QString::fromLatin1(kIntro));
    middle_->setText(QString::fromLatin1(kParagraph));
    bottom_->setText(QString::fromLatin1(kNowNext));
    next_->setText(QStringLiteral("Next"));
    send_(0, 0);
}

// Each case prepares the page after the current step. The send comes after the increment, so a
// handler that reads step() during the call sees the new step. With the one in OnInitDialog and
// the one at the end of the echo countdown, a full run sends (0, 0) six times.
void TuningWizard::OnNext() {
    switch (step_) {
        case 1:
            // The gain display may have pulled the slider down during step 1; it goes back to the
            // top before it becomes the volume control.
            track_->setValue(kTrackMax);
            top_->clear();
            middle_->setText(QString::fromLatin1(kSpeaker));
            bottom_->clear();
            break;
        case 2:
            track_->hide();
            next_->setText(QStringLiteral("Start"));
            middle_->setText(QString::fromLatin1(kBeQuiet));
            bottom_->setText(QString::fromLatin1(kEchoNext));
            break;
        case 3:
            // The be-quiet text stays until the first tick a second later, which already shows 9;
            // the tenth tick reaches 0.
            countdown_ = kNoiseSeconds;
            timers_->SetTimer(kTimerNoise, 1000);
            next_->hide();
            break;
        // Reached from the end of the noise countdown and not from a click, as the Next button has
        // been hidden since step 3.
        case 4:
            countdown_ = kEchoSeconds;
            middle_->setText(NoiseCountdown(countdown_));
            timers_->SetTimer(kTimerEcho, 1000);
            break;
        default:
            // Returning here skips both the increment and the send, so a further call cannot push
            // the owner into an extra mode.
            return;  // the wizard has finished; the button is gone
    }
    ++step_;
    send_(0, 0);
}

void TuningWizard::OnTimer(int id) {
    if (id == kTimerNoise) {
        --countdown_;
        middle_->setText(NoiseCountdown(countdown_));
        if (countdown_ <= 0) {
            // Must stop before OnNext, which loads countdown_ with the echo time. Left running,
            // this timer would count the same variable down and call OnNext again.
            timers_->KillTimer(kTimerNoise);
            OnNext();
        }
    } else if (id == kTimerEcho) {
        --countdown_;
        middle_->setText(EchoCountdown(countdown_));
        if (countdown_ <= 0) {
            timers_->KillTimer(kTimerEcho);
            // The last mode step is sent from here directly, and step_ stays at 5 while Done is
            // offered.
            send_(0, 0);
            next_->hide();
            done_->show();
            done_->setFocus(Qt::OtherFocusReason);
            middle_->setText(QString::fromLatin1(kFinished));
            bottom_->clear();
        }
    }
}

void TuningWizard::SetTrackbarFromGain(unsigned gain) {
    // The limit is applied while the value is still unsigned, so a large gain cannot turn negative
    // in the cast: 40000 gives 20000, and 70000 gives 35000, cut to 32767.
    track_->setValue(static_cast<int>(std::min<unsigned>(gain / 2, kTrackMax)));
}

// Plus and minus change the position by a tenth of itself, truncated: 20000 becomes 22000 or
// 18000, and 30000 would become 33000 but stops at 32767. Other keys leave the position as it is
// but still send it; that is how a move the slider made itself on an arrow or page key press
// reaches the owner, since such a move emits no sliderMoved.
void TuningWizard::OnSpeakerKey(int key) {
    int position = track_->value();
    // The equals key counts as plus because many keyboards have both on one key, so Shift isn't
    // needed.
    if (key == Qt::Key_Plus || key == Qt::Key_Equal)
        position = std::min(kTrackMax, static_cast<int>(position * 1.1));
    else if (key == Qt::Key_Minus)
        position = static_cast<int>(position * 0.9);
    track_->setValue(position);
    send_(1, static_cast<long long>(position) * 2);
}

void TuningWizard::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        // Enter goes on (Next, Start) or, on the last page, is Done; during the countdowns,
        // when neither button is there, it does nothing (and never cancels).
        if (!e->isAutoRepeat()) {
            // Auto-repeat is ignored so that holding Enter cannot run through several pages.
            // click() takes the same path as the mouse.
            if (done_->isVisible())
                done_->click();
            else if (next_->isVisible())
                next_->click();
        }
        e->accept();
        return;
    }
    // Other keys keep QDialog's handling, so Escape still rejects the dialog and Exec returns
    // IDCANCEL.
    QDialog::keyPressEvent(e);
}

void TuningWizard::keyReleaseEvent(QKeyEvent* e) {
    // Acting on the real release makes a held key count once, however long it is down.
    if (step_ == 2 && !e->isAutoRepeat()) {
        OnSpeakerKey(e->key());
        return;
    }
    QDialog::keyReleaseEvent(e);
}

bool TuningWizard::eventFilter(QObject* watched, QEvent* e) {
    // Key releases on the trackbar count as the dialog's.
    if (watched == track_ && e->type() == QEvent::KeyRelease && step_ == 2) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (!k->isAutoRepeat()) OnSpeakerKey(k->key());
        // Swallowing the event keeps it from travelling on to the dialog, where keyReleaseEvent
        // would apply the same key a second time.
        return true;
    }
    return QDialog::eventFilter(watched, e);
}

QString TuningWizard::text(int id) const {
    switch (id) {
        case kTopText:
            return top_->text();
        case kMiddleText:
            return middle_->text();
        case kBottomText:
            return bottom_->text();
        default:
            return {};
    }
}

// Returns nullptr for an id that is not one of the three buttons, so callers must check before
// using the result.
QPushButton* TuningWizard::button(int id) const {
    switch (id) {
        case kNext:
            return next_;
        case kCancel:
            return cancel_;
        case kDone:
            return done_;
        default:
            return nullptr;
    }
}

}  // namespace hvn
