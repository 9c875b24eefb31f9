#pragma once
// What the X11 window manager does with the main window's frame: whether one runs
// at all, and how wide the frame it puts around a window is. On other platforms
// (and with no window manager) there is no frame: zero margins.
#include <QMargins>
#include <QRect>

#include <cstdint>

class QByteArray;
class QWidget;
struct xcb_connection_t;

namespace ui {

// The xcb connection, or null on another platform.
xcb_connection_t* X11Connection();
// The atom of that name (XCB_ATOM_NONE when it cannot be had).
uint32_t X11Atom(xcb_connection_t* connection, const char* name);

// A window manager that says so (_NET_SUPPORTING_WM_CHECK) runs on the display.
bool WindowManagerRunning();

// The frame the window manager will put around window, asked for before the
// window is on the screen (_NET_REQUEST_FRAME_EXTENTS) and waited for a moment;
// once it is on the screen, the frame it has. Zero where nobody frames it.
QMargins WindowFrameExtents(QWidget* window);

// Gives window (on the screen) the keyboard focus, as a window manager gives it
// to the window the reader works in. Without one nobody does: X drops the focus
// to the screen when a box goes, and a focus asked for by the time of the last
// event seen (as Qt asks) comes too late for the X server after that drop.
void TakeInputFocus(QWidget* window);

// The client area that a frame of frame leaves of the outer rectangle outer; at
// least 1x1, where the frame is wider than the rectangle.
QRect ClientAreaInside(const QRect& outer, const QMargins& frame);

// The platform's event message, handed to window (QWidget::nativeEvent), says that
// the window manager has changed the frame it puts around window: a window manager
// may draw another frame once it has seen what the window asks for (a fixed size,
// say), after the window was placed by the frame it had.
bool IsFrameExtentsChange(QWidget* window, const QByteArray& eventType, void* message);

}  // namespace ui
