/*
 * Provides a panel as wide as its shown children need and a strip that sets its children side by
 * side. Both put an event filter on each child widget as it is added, so a change in a child
 * reaches the parent without a call from outside. The panel only reports a new size hint, while
 * the strip reads the hints and sets the geometry itself.
 */
#include "AutoSizePanel.h"

#include <QChildEvent>
#include <QEvent>

#include <algorithm>

TAutoSizePanel::TAutoSizePanel(QWidget* parent) : QWidget(parent)
{
    // A fixed horizontal policy makes a layout use exactly the hinted width.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
}

void TAutoSizePanel::setBorderWidth(int width)
{
    borderWidth = width;
    updateGeometry();
}

QSize TAutoSizePanel::sizeHint() const
{
    // isHidden, not isVisible: the size must be right before the window is first
    // shown, while every widget still counts as invisible.
    bool anyShown = false;
    int extent = 0;
    for (QObject* object : children()) {
        auto* child = qobject_cast<QWidget*>(object);
        if (child == nullptr || child->isWindow() || child->isHidden())
            continue;
        anyShown = true;
        extent = std::max(extent, child->x() + child->width());
    }
    // Children at x 4, width 20, and at x 30, width 50, with a border of 2 give 80 + 2 = 82. With
    // none shown the width is 0, without the border.
    return {anyShown ? extent + borderWidth : 0, height()};
}

void TAutoSizePanel::childEvent(QChildEvent* event)
{
    if (event->added() && event->child()->isWidgetType())
        event->child()->installEventFilter(this);
    else if (event->removed())
        event->child()->removeEventFilter(this);
    updateGeometry();
    QWidget::childEvent(event);
}

bool TAutoSizePanel::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    // These two also come while the parent itself is invisible, so the hint stays right before the
    // first showing.
    case QEvent::ShowToParent:
    case QEvent::HideToParent:
    case QEvent::Move:
    case QEvent::Resize:
        updateGeometry();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

TToolbarStrip::TToolbarStrip(QWidget* parent) : QWidget(parent) {}

void TToolbarStrip::Arrange()
{
    int x = 0;
    for (QObject* object : children()) {
        auto* child = qobject_cast<QWidget*>(object);
        if (child == nullptr || child->isWindow() || child->isHidden())
            continue;
        // Hints of 82 and 40 put the children at x 0 and 82. A hidden child takes no room.
        const int width = child->sizeHint().width();
        child->setGeometry(x, 0, width, height());
        x += width;
    }
}

bool TToolbarStrip::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::ChildAdded:
        if (auto* child = static_cast<QChildEvent*>(event)->child(); child->isWidgetType())
            child->installEventFilter(this);
        break;
    case QEvent::ChildRemoved:
        static_cast<QChildEvent*>(event)->child()->removeEventFilter(this);
        break;
    default:
        break;
    }
    const bool handled = QWidget::event(event);
    switch (event->type()) {
    // A child's preferred width changes by its updateGeometry, which asks a parent
    // without a layout for a layout request.
    case QEvent::LayoutRequest:
    case QEvent::ChildRemoved:
    case QEvent::Show:
    case QEvent::Resize:
        Arrange();
        break;
    default:
        break;
    }
    return handled;
}

bool TToolbarStrip::eventFilter(QObject* watched, QEvent* event)
{
    // A child's Move and Resize are left out here, since Arrange causes them itself.
    if (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent)
        Arrange();
    return QWidget::eventFilter(watched, event);
}
