#include "Placement.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

QPoint DesktopCenterPosition(const QSize& desktop, const QSize& window)
{
    // C++ integer division already rounds toward zero, also for a negative difference.
    const int x = (desktop.width() - window.width()) / 2;
    const int y = (desktop.height() - window.height()) / 2;
    return {std::max(x, 0), std::max(y, 0)};
}

QSize VirtualDesktopSize()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->virtualGeometry().size() : QSize();
}
