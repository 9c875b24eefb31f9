#include "ui/WindowFrame.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QThread>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace ui {
namespace {

// How long a window manager may take to say how wide its frame will be.
constexpr int FrameExtentsWait = 500;

struct TFree {
    void operator()(void* p) const { std::free(p); }
};

// The window that a WINDOW property of window names, or 0.
xcb_window_t WindowProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property)
{
    std::unique_ptr<xcb_get_property_reply_t, TFree> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return 0;
    return *static_cast<xcb_window_t*>(xcb_get_property_value(reply.get()));
}

// _NET_FRAME_EXTENTS of window (left, right, top, bottom), if it has them.
bool ReadFrameExtents(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property, QMargins& extents)
{
    std::unique_ptr<xcb_get_property_reply_t, TFree> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, XCB_ATOM_CARDINAL, 0, 4), nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 16)
        return false;
    const auto* value = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    extents = QMargins(int(value[0]), int(value[2]), int(value[1]), int(value[3]));
    return true;
}

xcb_window_t RootOf(xcb_connection_t* connection)
{
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    return screen != nullptr ? screen->root : 0;
}

}  // namespace

xcb_connection_t* X11Connection()
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    // Only the xcb platform has one; others may answer without a connection.
    if (x11 == nullptr || QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    return x11->connection();
}

uint32_t X11Atom(xcb_connection_t* connection, const char* name)
{
    std::unique_ptr<xcb_intern_atom_reply_t, TFree> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : uint32_t(XCB_ATOM_NONE);
}

bool WindowManagerRunning()
{
    xcb_connection_t* connection = X11Connection();
    if (connection == nullptr)
        return false;
    const xcb_atom_t check = X11Atom(connection, "_NET_SUPPORTING_WM_CHECK");
    const xcb_window_t root = RootOf(connection);
    if (check == XCB_ATOM_NONE || root == 0)
        return false;
    // The root names the manager's own window, which names itself: a manager
    // that ended leaves the root's property behind, pointing at nothing.
    const xcb_window_t manager = WindowProperty(connection, root, check);
    return manager != 0 && WindowProperty(connection, manager, check) == manager;
}

QMargins WindowFrameExtents(QWidget* window)
{
    xcb_connection_t* connection = X11Connection();
    if (connection == nullptr || !WindowManagerRunning())
        return {};
    const auto id = static_cast<xcb_window_t>(window->winId());
    const xcb_atom_t extentsAtom = X11Atom(connection, "_NET_FRAME_EXTENTS");
    const xcb_atom_t request = X11Atom(connection, "_NET_REQUEST_FRAME_EXTENTS");
    if (extentsAtom == XCB_ATOM_NONE || request == XCB_ATOM_NONE)
        return {};
    QMargins extents;
    if (ReadFrameExtents(connection, id, extentsAtom, extents))
        return extents;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = id;
    message.type = request;
    xcb_send_event(connection, 0, RootOf(connection),
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
    // A manager that does not answer frames the window all the same; the size is
    // then the inner one, as it would be without the question.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < FrameExtentsWait) {
        if (ReadFrameExtents(connection, id, extentsAtom, extents))
            return extents;
        QThread::msleep(5);
    }
    return {};
}

void TakeInputFocus(QWidget* window)
{
    xcb_connection_t* connection = X11Connection();
    if (connection == nullptr || !window->isVisible())
        return;
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, static_cast<xcb_window_t>(window->winId()),
                        XCB_CURRENT_TIME);
    xcb_flush(connection);
}

QRect ClientAreaInside(const QRect& outer, const QMargins& frame)
{
    return QRect(outer.topLeft() + QPoint(frame.left(), frame.top()), outer.size().shrunkBy(frame).expandedTo(QSize(1, 1)));
}

bool IsFrameExtentsChange(QWidget* window, const QByteArray& eventType, void* message)
{
    if (message == nullptr || eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
        return false;
    xcb_connection_t* connection = X11Connection();
    if (connection == nullptr)
        return false;
    // The window's properties change often (its title, the time of the reader's
    // last input): the atom is asked for once, not for every change.
    static const xcb_atom_t extentsAtom = X11Atom(connection, "_NET_FRAME_EXTENTS");
    const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    return extentsAtom != XCB_ATOM_NONE && notify->atom == extentsAtom &&
           notify->window == static_cast<xcb_window_t>(window->internalWinId());
}

}  // namespace ui
