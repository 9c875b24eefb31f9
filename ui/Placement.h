#pragma once
// First-show placement of the main window: centred on the whole desktop, the
// area of all monitors together measured from 0,0.
#include <QPoint>
#include <QSize>

// ((desktop - window) / 2) per axis, rounded toward zero, raised to 0 where the
// window is larger than the desktop.
QPoint DesktopCenterPosition(const QSize& desktop, const QSize& window);

// The width and height of the virtual desktop (every screen together).
QSize VirtualDesktopSize();
