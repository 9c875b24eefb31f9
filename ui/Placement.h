#pragma once
// First-show placement of the windows: the main window centred on the whole
// desktop (the area of all monitors together, measured from 0,0), the About box on
// one screen.
#include <QPoint>
#include <QRect>
#include <QSize>

namespace ui {

// Centred in area: ((area - window) / 2) per axis, rounded toward zero, raised to
// the area's own left or top edge where the window is larger than the area.
QPoint ScreenCenterPosition(const QRect& area, const QSize& window);

// ((desktop - window) / 2) per axis, rounded toward zero, raised to 0 where the
// window is larger than the desktop.
QPoint DesktopCenterPosition(const QSize& desktop, const QSize& window);

// The width and height of the virtual desktop (every screen together).
QSize VirtualDesktopSize();

// The width and height of the screens' area free for windows (without panels and
// docks), all screens together.
QSize AvailableDesktopSize();

}  // namespace ui
