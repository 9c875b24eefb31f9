#pragma once
// The X display, before Qt's xcb platform connects to it. Qt gives a display it
// cannot reach exactly one try and then ends the program; on a busy desktop, or
// while the X server is still coming up, a first try can fail where one a moment
// later would not. So the viewer tries first, a few times for a short while.

#include <chrono>
#include <string>

namespace platform {

// When Qt will use X11 (QT_QPA_PLATFORM xcb, or none named outside a Wayland
// session) and DISPLAY names a display: tries to connect to it until it accepts
// a connection or patience has run out, waiting a little longer after each
// failed try. Returns an empty text once a connection was made, or when there is
// nothing to wait for (Qt will not use X11, no DISPLAY, a DISPLAY that cannot
// name a display); otherwise what the last try met.
std::string AwaitXDisplay(std::chrono::milliseconds patience);

}  // namespace platform
