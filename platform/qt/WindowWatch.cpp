#include "WindowWatch.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <xcb/xproto.h>

namespace {

class TDestroyWatch : public QObject, public QAbstractNativeEventFilter
{
public:
    TDestroyWatch(QWidget* watched, std::function<void()> destroyed)
        : QObject(watched), window(watched), onDestroyed(std::move(destroyed))
    {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* /*result*/) override
    {
        if (eventType != "xcb_generic_event_t" || fired || !window)
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_DESTROY_NOTIFY)
            return false;
        // Qt destroys a window of its own only to make a new one (new flags) or
        // when the widget goes; either way the widget then no longer has that id.
        const auto* destroyed = static_cast<const xcb_destroy_notify_event_t*>(message);
        if (window->internalWinId() == 0 || destroyed->window != static_cast<xcb_window_t>(window->internalWinId()))
            return false;
        fired = true;
        QMetaObject::invokeMethod(this, [this] { onDestroyed(); }, Qt::QueuedConnection);
        return false;
    }

private:
    QPointer<QWidget> window;
    std::function<void()> onDestroyed;
    bool fired = false;
};

} // namespace

void platform::WatchForeignDestroy(QWidget* window, std::function<void()> onDestroyed)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    new TDestroyWatch(window, std::move(onDestroyed));
}
