/*
 * Builds a small tool window with three vertical sliders for the hands-free level, microphone and
 * speaker, peak gauges beside them and the other party's figures. A user's change, by slider or by
 * the H, M and S keys, runs through SetLevel, SetMic or SetSpeaker, which store it, place the
 * thumb and post it to the port, the latter two also writing the mixer. Changes from outside come
 * through the Show and Set calls or the follow timer, and move the sliders without writing to the
 * mixer. Build must run before anything else touches a control, because the controls are looked up
 * by number.
 */
#include "audio/ui/SoundDiagnosticsWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScreen>
#include <QSlider>

#include <algorithm>

namespace hvn {

namespace {

constexpr int kWidth = 410;
constexpr int kHeight = 244;
// Microphone and speaker steps count in slider units, which are half the mixer's: a key step of
// 2048 moves the mixer by 4096. The hands-free steps on the next line are in the level's own
// units.
constexpr int kMicStep = 1, kMicPage = 1024, kKeyStep = 2048;
constexpr int kLevelPage = 20, kLevelKeyStep = 10;

enum class Glyph { Microphone, Speaker, Level };

// Our own small drawings: a microphone, a speaker and the hands-free level mark, each in an
// "on" look and an "off" look with a red bar across.
QPixmap Draw(Glyph g, bool on, QSize size) {
    // Drawn at twice the size with a pixel ratio of 2, so the painter still works in the
    // coordinates of `size` while the picture stays sharp on dense screens. An 18 x 18 glyph has
    // 36 x 36 real pixels.
    QPixmap pm(size * 2);
    pm.setDevicePixelRatio(2);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = size.width(), h = size.height();
    const QColor ink = on ? QColor(20, 90, 30) : QColor(90, 90, 90);
    p.setPen(QPen(ink, 1.5));
    p.setBrush(on ? QColor(90, 200, 100) : QColor(200, 200, 200));
    const QPointF c(w / 2, h / 2);
    switch (g) {
        case Glyph::Microphone:
            p.drawRoundedRect(QRectF(c.x() - 3.5, 2, 7, h * 0.55), 3.5, 3.5);
            p.setBrush(Qt::NoBrush);
            // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock.
            // Starting at 180 degrees and spanning 180 gives the lower half of the ellipse, the
            // cradle under the capsule.
            p.drawArc(QRectF(c.x() - 6, h * 0.2, 12, h * 0.5), 180 * 16, 180 * 16);
            p.drawLine(QPointF(c.x(), h * 0.72), QPointF(c.x(), h - 2));
            p.drawLine(QPointF(c.x() - 4, h - 2), QPointF(c.x() + 4, h - 2));
            break;
        case Glyph::Speaker: {
            QPainterPath path;
            path.moveTo(c.x() - 8, h * 0.35);
            path.lineTo(c.x() - 4, h * 0.35);
            path.lineTo(c.x() + 2, 2);
            path.lineTo(c.x() + 2, h - 2);
            path.lineTo(c.x() - 4, h * 0.65);
            path.lineTo(c.x() - 8, h * 0.65);
            path.closeSubpath();
            p.drawPath(path);
            if (on) {
                p.setBrush(Qt::NoBrush);
                p.drawArc(QRectF(c.x() - 2, h * 0.3, 8, h * 0.4), -60 * 16, 120 * 16);
                p.drawArc(QRectF(c.x() - 4, h * 0.15, 13, h * 0.7), -60 * 16, 120 * 16);
            }
            break;
        }
        case Glyph::Level:
            // Four bars rising from a common base. With an 18 x 18 glyph they start at x = 2, 5.5,
            // 9 and 12.5, are 2.5 wide and 3.5, 7, 10.5 and 14 high.
            for (int i = 0; i < 4; ++i)
                p.drawRect(QRectF(2 + i * (w - 4) / 4, h - 2 - (i + 1) * (h - 4) / 4,
                                  (w - 4) / 4 - 1, (i + 1) * (h - 4) / 4));
            p.setPen(QPen(QColor(200, 30, 30), 2));
            p.drawLine(QPointF(1, h * 0.45), QPointF(w - 1, h * 0.45));
            break;
    }
    // The level mark already has its own red line across the bars, drawn in both looks, so it gets
    // no "off" bar.
    if (!on && g != Glyph::Level) {
        p.setPen(QPen(QColor(210, 30, 30), 2.2));
        p.drawLine(QPointF(3, h - 3), QPointF(w - 3, 3));
    }
    return pm;
}

QLabel* Picture(QWidget* parent, const QPixmap& pm) {
    auto* l = new QLabel(parent);
    l->setPixmap(pm);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

QProgressBar* Bar(QWidget* parent, Qt::Orientation o, int min, int max) {
    auto* b = new QProgressBar(parent);
    b->setOrientation(o);
    b->setRange(min, max);
    b->setValue(min);
    b->setTextVisible(false);
    return b;
}

}  // namespace

// The order matters: timers first, then Build, then the values, because the sliders and gauges
// exist only after Build. The values are set with setValue, which does not emit actionTriggered,
// so opening the window neither posts a level nor changes the mixer. Without a mixer the
// microphone and speaker start at 0.
SoundDiagnosticsWindow::SoundDiagnosticsWindow(
    QWidget* owner, MessagePort* port, IDiagnosticsMixer* mixer, int handsFreeLevel,
    std::function<std::unique_ptr<ITimers>(ITimerClient&)> makeTimers)
    : QDialog(owner, Qt::Tool), port_(port), mixer_(mixer) {
    setObjectName(QStringLiteral("dlg%1").arg(kDialogId));
    setWindowTitle(QStringLiteral("Sound Diagnostics"));
    setModal(false);
    timers_ = makeTimers ? makeTimers(*this) : std::make_unique<QtTimers>(*this, this);
    Build();
    // 1. Gauges at their bottom.
    SetBar(kLocalGauge, 0);
    SetBar(kRemoteGauge, 0);
    // 2. Hands-free slider; a level outside its range shows at the top.
    level_ = std::clamp(handsFreeLevel, kLevelMin, kLevelMax);
    handsFree_->setValue(handsFreeLevel < kLevelMin || handsFreeLevel > kLevelMax
                             ? kLevelMin
                             : kLevelSum - handsFreeLevel);
    // 3. Speaker slider over half the device's range.
    const int vmax = mixer_ ? mixer_->VolumeMax() : 0;
    // The slider works in half units, so a device maximum of 65535 gives max_ = 32767. With no
    // mixer the maximum is 0 and the speaker slider has nowhere to move. The range must be set
    // before the position, since a slider bounds its value to the range it has at that moment.
    max_ = vmax / 2;
    if (max_ < 0) max_ = 65535;
    speakerSlider_->setRange(0, max_);
    speaker_ = std::clamp(mixer_ ? mixer_->Volume() / 2 : 0, 0, max_);
    speakerSlider_->setValue(max_ - speaker_);
    // 4. Microphone slider.
    mic_ = std::clamp(static_cast<int>((mixer_ ? mixer_->MicVolume() : 0) / 2), 0, kMicMax);
    micSlider_->setValue(kMicMax - mic_);
    ShowMicState(false);
    ShowSpeakerState(false);
    SetText(kDuplexText, QStringLiteral("Half Duplex"));
}

SoundDiagnosticsWindow::~SoundDiagnosticsWindow() {
    // A window destroyed while it is still shown does not reach this class's hideEvent, because by
    // then the base destructor is running, so the timer is stopped here too.
    timers_->KillTimer(kTimerFollow);
}

// Registers a widget as a numbered control. The number is kept twice: in controls_ for Control and
// its users, and as the "ctrlId" property, which ControlAt reads from a widget it finds under the
// pointer. The filter is needed on the control itself because keys go to the child with the focus,
// and mouse tracking because moves without a pressed button are otherwise not reported.
void SoundDiagnosticsWindow::Add(int id, QWidget* w, int x, int y, int width, int height) {
    w->setObjectName(QStringLiteral("ctl%1").arg(id));
    w->setProperty("ctrlId", id);
    w->setGeometry(x, y, width, height);
    w->setMouseTracking(true);
    w->installEventFilter(this);
    controls_[id] = w;
}

void SoundDiagnosticsWindow::Build() {
    setFixedSize(kWidth, kHeight);
    // The small dialog font of the window, so that every caption fits its place.
    QFont small = font();
    // A font given in pixels reports a point size of -1; the lower bound of 7 points covers that
    // case as well as very small fonts.
    small.setPointSizeF(std::max(7.0, small.pointSizeF() * 0.85));
    setFont(small);
    setMouseTracking(true);
    installEventFilter(this);
    auto text = [this](const QString& t, Qt::Alignment a = Qt::AlignLeft | Qt::AlignVCenter) {
        auto* l = new QLabel(t, this);
        l->setAlignment(a);
        return l;
    };
    auto slider = [this](int min, int max, int page) {
        auto* s = new QSlider(Qt::Vertical, this);
        // The top is the slider's minimum, as the level's maximum sits at the top.
        s->setInvertedAppearance(true);
        // With the appearance inverted alone, the Up key and the wheel would still raise the
        // slider's value and so move the thumb down. Inverting the controls as well makes Up a
        // "sub" step, which the action handlers turn into a higher level.
        s->setInvertedControls(true);
        s->setRange(min, max);
        s->setPageStep(page);
        s->setSingleStep(1);
        return s;
    };
    const QSize glyph(18, 18);
    // The three local columns: icon, caption, slider with its gauge.
    Add(kIconHandsFree, Picture(this, Draw(Glyph::Level, true, glyph)), 8, 4, 60, 20);
    Add(kTextHandsFree, text(QStringLiteral("Hands-Free\nLevel"), Qt::AlignCenter), 0, 24, 76, 32);
    handsFree_ = slider(kLevelMin, kLevelMax, kLevelPage);
    Add(kHandsFreeSlider, handsFree_, 16, 60, 26, 124);
    Add(kLocalGauge, Bar(this, Qt::Vertical, kLevelMin, kLevelMax), 46, 62, 12, 120);

    Add(kIconMic, Picture(this, Draw(Glyph::Microphone, true, glyph)), 82, 4, 60, 20);
    Add(kTextMic, text(QStringLiteral("Microphone\nSensitivity"), Qt::AlignCenter), 72, 24, 82, 32);
    micSlider_ = slider(0, kMicMax, kMicPage);
    Add(kMicSlider, micSlider_, 100, 60, 26, 124);
    // The "off" and "on" pictures lie on the same spot, here and for the speaker; ShowMicState and
    // ShowSpeakerState keep exactly one of each pair visible.
    Add(kMicOff, Picture(this, Draw(Glyph::Microphone, false, QSize(20, 20))), 98, 190, 30, 24);
    Add(kMicOn, Picture(this, Draw(Glyph::Microphone, true, QSize(20, 20))), 98, 190, 30, 24);

    Add(kIconSpeaker, Picture(this, Draw(Glyph::Speaker, true, glyph)), 156, 4, 60, 20);
    Add(kTextSpeaker, text(QStringLiteral("Speaker\nVolume"), Qt::AlignCenter), 150, 24, 72, 32);
    // A provisional range: the constructor replaces it with half of what the device reports.
    speakerSlider_ = slider(0, 32767, kMicPage);
    Add(kSpeakerSlider, speakerSlider_, 172, 60, 26, 124);
    Add(kRemoteGauge, Bar(this, Qt::Vertical, kLevelMin, kLevelMax), 202, 62, 12, 120);
    Add(kSpeakerOffPic, Picture(this, Draw(Glyph::Speaker, false, QSize(20, 20))), 170, 190, 30,
        24);
    Add(kSpeakerOnPic, Picture(this, Draw(Glyph::Speaker, true, QSize(20, 20))), 170, 190, 30, 24);

    // The other party, as its link-quality replies say.
    auto* group = new QGroupBox(QStringLiteral("Remote Sound Settings"), this);
    // The group box must be created before the bars and texts laid over it. They are its siblings,
    // not its children, and Qt stacks later siblings on top; created afterwards, the box would
    // cover them and take their mouse moves.
    Add(kRemoteGroup, group, 224, 2, 180, 164);
    const int lx = 230, vx = 304, vw = 96;
    // Captions made here are plain labels without a control number, so the pointer over them
    // counts as being over the group box that surrounds them. They need mouse tracking of their
    // own for the moves to arrive at all.
    auto row = [&](const QString& caption, int y) {
        QLabel* l = text(caption);
        l->setGeometry(lx, y, vx - lx - 2, 16);
        l->setMouseTracking(true);
    };
    row(QStringLiteral("Level"), 24);
    row(QStringLiteral("Sensitivity"), 42);
    row(QStringLiteral("Volume"), 60);
    row(QStringLiteral("Delay:"), 82);
    row(QStringLiteral("Duplex:"), 100);
    row(QStringLiteral("Packets:"), 118);
    Add(kRemoteLevel1, Bar(this, Qt::Horizontal, kLevelMin, kLevelMax), vx, 26, vw, 12);
    Add(kRemoteSens1, Bar(this, Qt::Horizontal, 0, 100), vx, 44, vw, 12);
    Add(kRemoteVol1, Bar(this, Qt::Horizontal, 0, 100), vx, 62, vw, 12);
    Add(kDelay1, text(QString()), vx, 82, vw, 16);
    Add(kRemoteDuplex1, text(QString()), vx, 100, vw, 16);
    Add(kPackets1, text(QString()), vx, 118, vw, 16);
    // Line 2's figures are kept up to date but stay hidden.
    Add(kLine2Label, text(QStringLiteral("Line 2")), vx, 136, vw, 12);
    Add(kRemoteLevel2, Bar(this, Qt::Horizontal, kLevelMin, kLevelMax), vx, 26, vw, 12);
    Add(kRemoteSens2, Bar(this, Qt::Horizontal, 0, 100), vx, 44, vw, 12);
    Add(kRemoteVol2, Bar(this, Qt::Horizontal, 0, 100), vx, 62, vw, 12);
    Add(kDelay2, text(QString()), vx, 82, vw, 16);
    Add(kRemoteDuplex2, text(QString()), vx, 100, vw, 16);
    Add(kPackets2, text(QString()), vx, 118, vw, 16);
    row(QStringLiteral("Codec:"), 134);
    Add(kCodec1, text(QString()), vx, 134, vw, 14);
    Add(kCodec2, text(QString()), vx, 134, vw, 14);
    row(QStringLiteral("Connection:"), 150);
    Add(kConnection1, text(QString()), vx, 150, vw, 14);
    Add(kConnection2, text(QString()), vx, 150, vw, 14);
    for (int id : {kConnection1, kConnection2})
        static_cast<QLabel*>(controls_[id])->setTextInteractionFlags(Qt::TextSelectableByMouse);
    for (int id : {kLine2Label, kRemoteLevel2, kRemoteSens2, kRemoteVol2, kDelay2, kRemoteDuplex2,
                   kPackets2, kCodec2, kConnection2})
        controls_[id]->hide();

    QLabel* q = text(QStringLiteral("PlayQueue:"));
    q->setGeometry(lx, 172, vx - lx - 2, 16);
    Add(kPlayQueue, text(QString()), vx, 172, vw, 16);
    QLabel* j = text(QStringLiteral("Jitter:"));
    j->setGeometry(lx, 190, vx - lx - 2, 16);
    Add(kJitter, text(QString()), vx, 190, vw, 16);
    Add(kDuplexText, text(QString(), Qt::AlignCenter), 218, 214, 190, 20);
    SetBar(kRemoteLevel1, kLevelMin);
    SetBar(kRemoteLevel2, kLevelMin);

    // actionTriggered rather than valueChanged: it reports steps and drags but not a setValue.
    // Levels arriving from outside can therefore be shown with setValue without being taken for
    // the user's and sent back.
    connect(handsFree_, &QSlider::actionTriggered, this, [this](int a) { OnHandsFreeAction(a); });
    connect(micSlider_, &QSlider::actionTriggered, this, [this](int a) { OnMicAction(a); });
    connect(speakerSlider_, &QSlider::actionTriggered, this, [this](int a) { OnSpeakerAction(a); });
}

QWidget* SoundDiagnosticsWindow::Control(int id) const {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
}

// A number that is unknown, or that belongs to something other than a label, is passed over
// without effect.
void SoundDiagnosticsWindow::SetText(int id, const QString& text) {
    if (auto* l = qobject_cast<QLabel*>(Control(id))) l->setText(text);
}

// The clamp is needed because QProgressBar ignores a value outside its range: a peak above the
// maximum would otherwise leave the bar at its old height instead of filling it. It also lets
// callers pass 0 to mean empty when the bar's minimum is higher.
void SoundDiagnosticsWindow::SetBar(int id, int value) {
    if (auto* b = qobject_cast<QProgressBar*>(Control(id)))
        b->setValue(std::clamp(value, b->minimum(), b->maximum()));
}

void SoundDiagnosticsWindow::Place(const QRect& mainFrame, const QRect& screen) {
    // QRect::right() and bottom() name the last pixel inside, hence the + 1: a main frame covering
    // x = 100 to 399 puts this window at 400, diagonally below its corner.
    QRect r(mainFrame.right() + 1, mainFrame.bottom() + 1, frameGeometry().width(),
            frameGeometry().height());
    // Keeps 35 pixels free at the bottom and 5 at the right: on a screen with rows 0 to 1079 the
    // window ends at row 1044 at the latest. The top and left limits come last so that they win
    // when the window does not fit, which keeps its upper left corner on the screen.
    if (r.bottom() > screen.bottom() - 35) r.moveBottom(screen.bottom() - 35);
    if (r.right() > screen.right() - 5) r.moveRight(screen.right() - 5);
    r.moveTop(std::max(r.top(), screen.top()));
    r.moveLeft(std::max(r.left(), screen.left()));
    move(r.topLeft());
    show();
}

// ---- what the engine and call control show ----------------------------------------------------

void SoundDiagnosticsWindow::SetLocalLevel(int peak) {
    SetBar(kLocalGauge, peak);
}
void SoundDiagnosticsWindow::SetRemoteLevel(int peak) {
    SetBar(kRemoteGauge, peak);
}
void SoundDiagnosticsWindow::ShowMicState(bool on) {
    Control(kMicOn)->setVisible(on);
    Control(kMicOff)->setVisible(!on);
}
void SoundDiagnosticsWindow::ShowSpeakerState(bool on) {
    Control(kSpeakerOnPic)->setVisible(on);
    Control(kSpeakerOffPic)->setVisible(!on);
}
void SoundDiagnosticsWindow::SetMicSlider(unsigned gain) {
    // Halving drops the lowest bit: gains of 40000 and 40001 both give mic_ = 20000.
    mic_ = static_cast<int>(std::min<unsigned>(gain, 65535) / 2);
    micSlider_->setValue(kMicMax - mic_);
}
void SoundDiagnosticsWindow::SetSpeakerSlider(int volume) {
    speaker_ = std::clamp(volume, 0, 65535) / 2;
    // Just the thumb is held to max_ here; speaker_ keeps the larger figure until the next change
    // or timer reading brings it into range.
    speakerSlider_->setValue(max_ - std::min(speaker_, max_));
}
void SoundDiagnosticsWindow::SetHandsFreeSlider(int level) {
    level_ = level;
    handsFree_->setValue(kLevelSum - level);
}
void SoundDiagnosticsWindow::ShowPacketCount(const QString& text, int line) {
    SetText(line == 1 ? kPackets1 : kPackets2, text);
}
void SoundDiagnosticsWindow::ShowPlayQueue(const QString& text) {
    SetText(kPlayQueue, text);
}
void SoundDiagnosticsWindow::ShowJitter(const QString& text) {
    SetText(kJitter, text);
}
void SoundDiagnosticsWindow::ShowDuplex(bool full) {
    SetText(kDuplexText, QStringLiteral("You have a %1 Duplex sound card.")
                             .arg(full ? QStringLiteral("Full") : QStringLiteral("Half")));
}
void SoundDiagnosticsWindow::ShowCodec(const QString& text, int line) {
    SetText(line == 2 ? kCodec2 : kCodec1, text);
}
void SoundDiagnosticsWindow::ShowDelay(int ms, int line) {
    // -1 stands for "not known" and blanks the field; a delay of 0 is shown as a number.
    SetText(line == 2 ? kDelay2 : kDelay1, ms == -1 ? QString() : QString::number(ms));
}
void SoundDiagnosticsWindow::ShowRemoteDuplex(int full, int line) {
    SetText(line == 2 ? kRemoteDuplex2 : kRemoteDuplex1, full == 1   ? QStringLiteral("Full")
                                                         : full == 0 ? QStringLiteral("Half")
                                                                     : QString());
}
void SoundDiagnosticsWindow::ShowConnection(const QString& text, int line) {
    SetText(line == 2 ? kConnection2 : kConnection1, text);
}
void SoundDiagnosticsWindow::SetRemoteHandsFree(int value, int line) {
    SetBar(line == 2 ? kRemoteLevel2 : kRemoteLevel1, value);
}
void SoundDiagnosticsWindow::SetRemoteSensitivity(int value, int line) {
    SetBar(line == 2 ? kRemoteSens2 : kRemoteSens1, value);
}
void SoundDiagnosticsWindow::SetRemoteVolume(int value, int line) {
    SetBar(line == 2 ? kRemoteVol2 : kRemoteVol1, value);
}

// The two gauges, the play queue and the jitter text are shared by both lines, so resetting either
// line blanks them for the other too, until new figures come in. The codec text is left as it is.
void SoundDiagnosticsWindow::ResetLine(int line) {
    SetBar(kLocalGauge, 0);
    SetBar(kRemoteGauge, 0);
    ShowDelay(-1, line);
    ShowRemoteDuplex(-1, line);
    ShowConnection(QString(), line);
    SetRemoteHandsFree(0, line);
    SetRemoteSensitivity(0, line);
    SetRemoteVolume(0, line);
    ShowPacketCount(QString(), line);
    ShowPlayQueue(QString());
    ShowJitter(QString());
}

// ---- the sliders ------------------------------------------------------------------------------

void SoundDiagnosticsWindow::PostLevel(int which, int value) {
    // `which` names the level in the message: 0 hands-free, 1 microphone, 2 speaker. The last two
    // are sent in mixer units, twice the slider's. Without a port the message is dropped.
    if (port_) port_->Post(kWmDiagLevel, static_cast<std::uintptr_t>(which), value);
}

void SoundDiagnosticsWindow::SetLevel(int level) {
    level_ = std::clamp(level, kLevelMin, kLevelMax);
    updating_ = true;  // a position set here is no user action
    // A tracking slider answers setSliderPosition with actionTriggered(SliderMove). When the
    // change comes from a key and not from the slider, that would lead straight back into
    // OnHandsFreeAction and from there here again; updating_ stops it. SetMic and SetSpeaker need
    // the flag for the same reason.
    handsFree_->setSliderPosition(kLevelSum - level_);
    updating_ = false;
    PostLevel(0, level_);
}

void SoundDiagnosticsWindow::SetMic(int value, bool apply) {
    mic_ = std::clamp(value, 0, kMicMax);
    updating_ = true;  // a position set here is no user action
    micSlider_->setSliderPosition(kMicMax - mic_);
    updating_ = false;
    // Without `apply` only the thumb is put back in its place; nothing is posted and the mixer is
    // not written.
    if (!apply) return;
    PostLevel(1, mic_ * 2);
    if (mixer_) mixer_->SetMicVolume(static_cast<unsigned>(mic_ * 2));
}

void SoundDiagnosticsWindow::SetSpeaker(int value, bool apply) {
    speaker_ = std::clamp(value, 0, max_);
    updating_ = true;  // a position set here is no user action
    speakerSlider_->setSliderPosition(max_ - speaker_);
    updating_ = false;
    if (!apply) return;
    // The cap matters when max_ is the fallback of 65535: a speaker_ of 40000 would double to
    // 80000, beyond the mixer's scale.
    const int volume = std::min(speaker_ * 2, 65535);
    PostLevel(2, volume);
    if (mixer_) mixer_->SetVolume(static_cast<unsigned>(volume));
}

// Slider actions: "sub" moves the thumb up (towards the minimum, which is the top).
void SoundDiagnosticsWindow::OnHandsFreeAction(int action) {
    // Qt emits the action after moving the slider's position but before taking it over as the
    // value. The new level is worked out from level_ and the position set again, so what is set
    // here is what the slider ends up with. A drag is the exception: there the position itself is
    // the input.
    if (updating_) return;
    switch (action) {
        case QAbstractSlider::SliderSingleStepSub:
            SetLevel(level_ + 1);
            return;
        case QAbstractSlider::SliderSingleStepAdd:
            SetLevel(level_ - 1);
            return;
        case QAbstractSlider::SliderPageStepSub:
            SetLevel(level_ + kLevelPage);
            return;
        case QAbstractSlider::SliderPageStepAdd:
            SetLevel(level_ - kLevelPage);
            return;
        case QAbstractSlider::SliderMove:
            SetLevel(kLevelSum - handsFree_->sliderPosition());
            return;
        // Other actions, such as Home and End (to the minimum or maximum), do not change the
        // level: Qt has already moved the position, and setting the stored level brings the thumb
        // back. The level is posted again all the same.
        default:
            SetLevel(level_);
            return;
    }
}

void SoundDiagnosticsWindow::OnMicAction(int action) {
    if (updating_) return;
    switch (action) {
        case QAbstractSlider::SliderSingleStepSub:
            SetMic(mic_ + kMicStep, true);
            return;
        case QAbstractSlider::SliderSingleStepAdd:
            SetMic(mic_ - kMicStep, true);
            return;
        case QAbstractSlider::SliderPageStepSub:
            SetMic(mic_ + kMicPage, true);
            return;
        case QAbstractSlider::SliderPageStepAdd:
            SetMic(mic_ - kMicPage, true);
            return;
        case QAbstractSlider::SliderMove:
            SetMic(kMicMax - micSlider_->sliderPosition(), true);
            return;
        // As with the hands-free slider, Home and End are undone, but with `apply` false, so
        // neither the port nor the mixer hears of it.
        default:
            SetMic(mic_, false);
            return;
    }
}

void SoundDiagnosticsWindow::OnSpeakerAction(int action) {
    if (updating_) return;
    switch (action) {
        case QAbstractSlider::SliderSingleStepSub:
            SetSpeaker(speaker_ + kMicStep, true);
            return;
        case QAbstractSlider::SliderSingleStepAdd:
            SetSpeaker(speaker_ - kMicStep, true);
            return;
        case QAbstractSlider::SliderPageStepSub:
            SetSpeaker(speaker_ + kMicPage, true);
            return;
        case QAbstractSlider::SliderPageStepAdd:
            SetSpeaker(speaker_ - kMicPage, true);
            return;
        case QAbstractSlider::SliderMove:
            SetSpeaker(max_ - speakerSlider_->sliderPosition(), true);
            return;
        default:
            SetSpeaker(speaker_, false);
            return;
    }
}

// ---- keys, mouse, timer -------------------------------------------------------------------------

bool SoundDiagnosticsWindow::OnKey(QKeyEvent* k, bool press) {
    auto forward = [&] {
        if (!parentWidget()) return;
        // A fresh event is sent because the original is still being delivered to this window.
        // sendEvent returns only once the owner has handled it, so a copy on the stack is enough.
        QKeyEvent copy(press ? QEvent::KeyPress : QEvent::KeyRelease, k->key(), k->modifiers(),
                       k->text(), k->isAutoRepeat());
        QApplication::sendEvent(parentWidget(), &copy);
    };
    const int key = k->key();
    if (key == Qt::Key_Shift || key == Qt::Key_Control) {
        (key == Qt::Key_Shift ? shift_ : ctrl_) = press;
        forward();
        return true;
    }
    if (press) return false;
    // Either source will do: the flag follows the presses seen by this window, the event's
    // modifiers cover a key already held down when the window got the focus.
    const bool shift = shift_ || (k->modifiers() & Qt::ShiftModifier);
    const bool ctrl = ctrl_ || (k->modifiers() & Qt::ControlModifier);
    if (key == Qt::Key_H || key == Qt::Key_M || key == Qt::Key_S) {
        if (ctrl) {
            forward();  // with Ctrl the level stays; the main window's command acts
            return true;
        }
        const int sign = shift ? 1 : -1;
        if (key == Qt::Key_H) {
            int v = level_ + sign * kLevelKeyStep;
            // Within 19 of an end the step goes all the way: from kLevelMax - 19 a Shift+H lands
            // on kLevelMax, not on kLevelMax - 9. For M and S the matching tests give the same
            // result as the clamp in SetMic and SetSpeaker, since they reach no further than one
            // step.
            if (shift && level_ >= kLevelMax - 19) v = kLevelMax;
            if (!shift && level_ <= kLevelMin + 19) v = kLevelMin;
            SetLevel(v);
        } else if (key == Qt::Key_M) {
            int v = mic_ + sign * kKeyStep;
            if (shift && mic_ >= kMicMax + 1 - kKeyStep) v = kMicMax;
            if (!shift && mic_ < kKeyStep) v = 0;
            SetMic(v, true);
        } else {
            int v = speaker_ + sign * kKeyStep;
            if (shift && speaker_ > max_ - kKeyStep) v = max_;
            if (!shift && speaker_ < kKeyStep) v = 0;
            SetSpeaker(v, true);
        }
        return true;
    }
    if (ctrl) {
        forward();
        return true;
    }
    return false;
}

// Maps a control to its help number, 0 for none. An icon and its caption share one number, and so
// do the bars of the remote settings. Those are matched by range, so a control numbered between
// kRemoteLevel1 and kRemoteVol2 gets their help as well.
int SoundDiagnosticsWindow::HelpId(int id) {
    switch (id) {
        case kHandsFreeSlider:
        case kLocalGauge:
        case kMicSlider:
        case kRemoteGauge:
        case kSpeakerSlider:
        case kRemoteGroup:
            return id;
        case kIconHandsFree:
        case kTextHandsFree:
            return 1103;
        case kIconMic:
        case kTextMic:
            return 1106;
        case kIconSpeaker:
        case kTextSpeaker:
            return 1110;
        default:
            return id >= kRemoteLevel1 && id <= kRemoteVol2 ? 1101 : 0;
    }
}

int SoundDiagnosticsWindow::ControlAt(const QPoint& at) const {
    // The innermost widget under the point that is a control with help, else the control whose
    // area holds the point (the remote settings box around its bars and captions).
    for (QWidget* w = childAt(at); w && w != this; w = w->parentWidget()) {
        // A widget without the property yields 0, which has no help, so the search goes on to its
        // parent.
        const int id = w->property("ctrlId").toInt();
        if (HelpId(id) != 0) return id;
    }
    for (const auto& [id, w] : controls_)
        if (HelpId(id) != 0 && w->isVisible() && w->geometry().contains(at) &&
            w->parentWidget() == this)
            return id;
    return 0;
}

bool SoundDiagnosticsWindow::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) {
        auto* k = static_cast<QKeyEvent*>(e);
        // A held key repeats as further presses and releases. Repeats of the three letters are
        // swallowed, so holding H changes the level once, when it is let go. Repeats of other keys
        // go on to the control as usual, without reaching OnKey.
        if (k->isAutoRepeat() && k->key() != Qt::Key_Shift && k->key() != Qt::Key_Control)
            return k->key() == Qt::Key_H || k->key() == Qt::Key_M || k->key() == Qt::Key_S;
        if (OnKey(k, e->type() == QEvent::KeyPress)) return true;
        // The letters act on release only; their presses go nowhere else.
        if (k->key() == Qt::Key_H || k->key() == Qt::Key_M || k->key() == Qt::Key_S) return true;
    } else if (e->type() == QEvent::MouseMove) {
        // A move over a control reaches the control and then, unless the control takes it, the
        // window: both name the control under the pointer, so the window's copy does not undo
        // the control's text.
        const QPoint at = mapFromGlobal(static_cast<QMouseEvent*>(e)->globalPosition().toPoint());
        const int id = HelpId(ControlAt(at));
        // Posted only when the help number changes, not for every move. Moving from an icon to its
        // caption sends nothing, and leaving for a place without help sends 0 once.
        if (id != lastHover_) {
            lastHover_ = id;
            if (port_) port_->Post(kWmQuickHelp, static_cast<std::uintptr_t>(id));
        }
    }
    return QDialog::eventFilter(watched, e);
}

void SoundDiagnosticsWindow::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // The mixer is read only while the window is visible; hideEvent stops the timer again.
    timers_->SetTimer(kTimerFollow, kFollowMs);
}

void SoundDiagnosticsWindow::hideEvent(QHideEvent* e) {
    QDialog::hideEvent(e);
    timers_->KillTimer(kTimerFollow);
}

void SoundDiagnosticsWindow::closeEvent(QCloseEvent* e) {
    QDialog::closeEvent(e);
    if (onClosed) onClosed();
}

void SoundDiagnosticsWindow::OnTimer(int id) {
    // Follow the system mixer: a level changed outside the program shows here and reaches the
    // main window.
    if (id != kTimerFollow || !mixer_) return;
    // When this callback is set and says no, the whole tick is skipped and the sliders stay where
    // they are.
    if (mixerIsUsers && !mixerIsUsers()) return;
    // Only a reading is followed: a control that cannot be read (no mixer, no such element, a
    // failed step) changes nothing, and its 0 or -1 never becomes the user's level.
    const int micRead = mixer_->ReadMicVolume();
    // The sign is tested before halving: -1 / 2 is 0 in C++, so a failed reading would otherwise
    // pass for silence. The same holds for the speaker below.
    const int mic = micRead < 0 ? mic_ : std::min(micRead, 65535) / 2;
    if (mic != mic_) {
        mic_ = mic;
        micSlider_->setValue(kMicMax - mic_);
        // The reading is shown and posted but not written back, so the timer cannot fight the
        // mixer. A mixer that rounds also ends up here: if 40000 was set and 39321 is read, mic_
        // goes from 20000 to 19660 and 39320 is posted.
        PostLevel(1, mic_ * 2);
    }
    const int speakerRead = mixer_->Volume();
    const int speaker = speakerRead < 0 ? speaker_ : std::clamp(speakerRead / 2, 0, max_);
    if (speaker != speaker_) {
        speaker_ = speaker;
        speakerSlider_->setValue(max_ - speaker_);
        PostLevel(2, speaker_ * 2);
    }
}

}  // namespace hvn
