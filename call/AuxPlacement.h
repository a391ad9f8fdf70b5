#pragma once
// Where the main window's helper windows go when they are shown, and how far the main window
// moves first so that they fit on the screen. Pure geometry on frame rectangles (QRect's
// right() and bottom() are the last pixel inside).
#include <QRect>

namespace hvn::placement {

inline constexpr int kTaskbarRoom = 35;  // kept free at the bottom of the screen
inline constexpr int kChatHeight = 210;
inline constexpr int kDiagRight = 415;
inline constexpr int kDiagBelow = 230;
inline constexpr int kQuickHelpRight = 180;
inline constexpr int kScreenMargin = 5;

struct Placed {
    QRect main;   // the main window's new frame
    QRect child;  // the helper window's frame (empty when it places itself)
};

// The chat window right under the main window, same left and right edges, 210 pixels high;
// the main window moves up first when that would pass the screen bottom minus 35.
Placed Chat(QRect main, const QRect& screen);
// Room for the diagnostics window: 415 pixels right of and 230 below the main window.
QRect ForDiagnostics(QRect main, const QRect& screen);
// The diagnostics window's own place: its top-left one pixel right of and below the main
// window's bottom-right corner, pulled back inside the screen.
QRect Diagnostics(const QRect& main, QSize size, const QRect& screen);
// Room for the quick help window: 180 pixels right of the main window.
QRect ForQuickHelp(QRect main, const QRect& screen);

}  // namespace hvn::placement
