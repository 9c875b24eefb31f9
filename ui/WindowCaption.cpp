#include "ui/WindowCaption.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstring>

namespace {

xcb_atom_t Atom(xcb_connection_t* connection, const char* name)
{
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    xcb_atom_t atom = XCB_ATOM_NONE;
    if (reply != nullptr)
        atom = reply->atom;
    std::free(reply);
    return atom;
}

void WriteEmptyNames(QWidget* window)
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    // Only the xcb platform names windows so; others may answer without a connection.
    if (x11 == nullptr || QGuiApplication::platformName() != QLatin1String("xcb") || window->internalWinId() == 0)
        return;
    xcb_connection_t* connection = x11->connection();
    if (connection == nullptr)
        return;
    const auto id = static_cast<xcb_window_t>(window->internalWinId());
    const xcb_atom_t utf8 = Atom(connection, "UTF8_STRING");
    for (const char* name : {"_NET_WM_NAME", "_NET_WM_ICON_NAME"})
        if (const xcb_atom_t atom = Atom(connection, name); atom != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE)
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom, utf8, 8, 0, nullptr);
    for (const xcb_atom_t atom : {XCB_ATOM_WM_NAME, XCB_ATOM_WM_ICON_NAME})
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(connection);
}

class TEmptyCaption : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        // Qt writes the names when it makes the native window and whenever the
        // title is set; these events come right after either.
        case QEvent::WindowTitleChange:
        case QEvent::WinIdChange:
        case QEvent::Show:
            if (auto* window = static_cast<QWidget*>(watched); window->windowTitle().isEmpty())
                WriteEmptyNames(window);
            break;
        default:
            break;
        }
        return false;
    }
};

} // namespace

namespace ui {

void KeepEmptyCaptions(QWidget* window)
{
    window->installEventFilter(new TEmptyCaption(window));
}

}  // namespace ui
