/*
 * Blanks the X11 names of a widget whose title is empty: an event filter catches the events that
 * follow Qt's own naming and overwrites four name properties with zero-length values. Title and
 * window id are read afresh at each event, so a non-empty title stays as Qt wrote it.
 */
#include "ui/WindowCaption.h"

#include "ui/WindowFrame.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstring>

namespace {

void WriteEmptyNames(QWidget* window)
{
    // Only the xcb platform names windows so.
    xcb_connection_t* connection = ui::X11Connection();
    // Unlike winId(), internalWinId() does not create the native window; it gives 0 until there is
    // one.
    if (connection == nullptr || window->internalWinId() == 0)
        return;
    const auto id = static_cast<xcb_window_t>(window->internalWinId());
    const xcb_atom_t utf8 = ui::X11Atom(connection, "UTF8_STRING");
    for (const char* name : {"_NET_WM_NAME", "_NET_WM_ICON_NAME"})
        if (const xcb_atom_t atom = ui::X11Atom(connection, name); atom != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE)
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom, utf8, 8, 0, nullptr);
    for (const xcb_atom_t atom : {XCB_ATOM_WM_NAME, XCB_ATOM_WM_ICON_NAME})
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom, XCB_ATOM_STRING, 8, 0, nullptr);
    // xcb buffers requests, so without the flush the old names could linger.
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
        // The event still has to reach the widget's own handlers.
        return false;
    }
};

} // namespace

namespace ui {

void KeepEmptyCaptions(QWidget* window)
{
    // The window as parent deletes the filter along with itself.
    window->installEventFilter(new TEmptyCaption(window));
}

}  // namespace ui
