/*
 * Builds a frameless, topmost window sized to one start-up picture and centred on the primary
 * screen. ShowFor blocks the calling thread while it is up.
 */
#include "call/AdWindow.h"

#include "call/Artwork.h"

#include <QApplication>
#include <QLabel>
#include <QRandomGenerator>
#include <QScreen>
#include <QThread>

namespace hvn {

AdWindow::AdWindow(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("dlg152"));
    // The upper bound is exclusive, so this gives 1 to 6.
    picture_ = static_cast<int>(QRandomGenerator::global()->bounded(1, 7));
    auto* label = new QLabel(this);
    label->setObjectName(QStringLiteral("ctl1139"));
    label->setPixmap(art::StartupPicture(picture_));
    label->resize(label->pixmap().size());
    resize(label->size());
    if (QScreen* s = QApplication::primaryScreen()) move(s->geometry().center() - rect().center());
}

void AdWindow::ShowFor(int ms) {
    show();
    // Paint once; then wait without taking other messages, as the start does.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // Paints at once, since no paint event can be handled during the sleep.
    repaint();
    // A negative time becomes 0; cast to unsigned it would be an enormous wait.
    QThread::msleep(static_cast<unsigned long>(ms > 0 ? ms : 0));
    hide();
}

}  // namespace hvn
