#include "call/AuxPlacement.h"

#include <algorithm>

namespace hvn::placement {

namespace {

// Moves `r` up so that its bottom is at `bottom`, its top not above the screen's top.
void BottomAt(QRect& r, int bottom, const QRect& screen) {
    r.moveTop(std::max(screen.top(), bottom - r.height() + 1));
}

// Moves `r` left by the part of `need` pixels right of it that passes the screen's edge.
void RoomRight(QRect& r, int need, const QRect& screen) {
    const int excess = r.right() + need - screen.right();
    if (excess > 0) r.moveLeft(std::max(screen.left(), r.left() - excess));
}

}  // namespace

Placed Chat(QRect main, const QRect& screen) {
    const int limit = screen.bottom() - kTaskbarRoom;
    if (main.bottom() + kChatHeight > limit) BottomAt(main, limit - kChatHeight, screen);
    QRect chat(main.left(), main.bottom() + 1, main.width(), kChatHeight);
    if (chat.bottom() > limit) chat.moveBottom(limit);
    return {main, chat};
}

QRect ForDiagnostics(QRect main, const QRect& screen) {
    RoomRight(main, kDiagRight, screen);
    const int limit = screen.bottom() - kTaskbarRoom;
    if (main.bottom() + kDiagBelow > limit) BottomAt(main, limit - kDiagBelow, screen);
    return main;
}

QRect Diagnostics(const QRect& main, QSize size, const QRect& screen) {
    QRect r(main.right() + 1, main.bottom() + 1, size.width(), size.height());
    if (r.bottom() > screen.bottom() - kTaskbarRoom) r.moveBottom(screen.bottom() - kTaskbarRoom);
    if (r.right() > screen.right() - kScreenMargin) r.moveRight(screen.right() - kScreenMargin);
    if (r.top() < screen.top()) r.moveTop(screen.top());
    if (r.left() < screen.left()) r.moveLeft(screen.left());
    return r;
}

QRect ForQuickHelp(QRect main, const QRect& screen) {
    RoomRight(main, kQuickHelpRight, screen);
    return main;
}

}  // namespace hvn::placement
