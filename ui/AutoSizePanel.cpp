#include "AutoSizePanel.h"

#include <QChildEvent>
#include <QEvent>

#include <algorithm>

TAutoSizePanel::TAutoSizePanel(QWidget* parent) : QWidget(parent)
{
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
