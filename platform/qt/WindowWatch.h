#pragma once
// The end of a window that another X client destroyed (xkill-like tools, a broken
// session manager). Qt takes no notice of it and the program would go on without
// a window; this tells the program, so it can end the normal way.
#include <functional>

class QWidget;

// Calls onDestroyed, from the event loop, once window's native window has been
// destroyed by someone other than Qt. Watches for as long as window lives; does
// nothing on a platform other than X11.
namespace platform {

void WatchForeignDestroy(QWidget* window, std::function<void()> onDestroyed);

}  // namespace platform
