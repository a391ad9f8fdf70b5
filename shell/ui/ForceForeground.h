#pragma once
// Brings a window to the front even while another program is active: shown, not minimised,
// raised and asked to be activated (the window manager has the last word on this platform).
#include <QWidget>

namespace hvn {

inline void ForceForeground(QWidget* w) {
    w->show();
    w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    w->raise();
    w->activateWindow();
}

}  // namespace hvn
