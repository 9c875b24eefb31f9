/*
 * Computes positions by arithmetic alone and takes desktop sizes from the primary screen; moving
 * the window is left to the caller.
 */
#include "Placement.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace ui {

QPoint ScreenCenterPosition(const QRect& area, const QSize& window)
{
    // C++ integer division already rounds toward zero, also for a negative difference.
    const int x = std::max(0, (area.width() - window.width()) / 2);
    const int y = std::max(0, (area.height() - window.height()) / 2);
    // The offset counts from the area's corner: 560 in an area starting at x 1920 gives 2480.
    return area.topLeft() + QPoint(x, y);
}

QPoint DesktopCenterPosition(const QSize& desktop, const QSize& window)
{
    return ScreenCenterPosition(QRect(QPoint(0, 0), desktop), window);
}

QSize VirtualDesktopSize()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen the size is -1 by -1, which DesktopCenterPosition clamps to 0,0.
    return screen != nullptr ? screen->virtualGeometry().size() : QSize();
}

QSize AvailableDesktopSize()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->availableVirtualGeometry().size() : QSize();
}

}  // namespace ui
