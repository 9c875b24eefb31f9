#pragma once
// The X display, before Qt's xcb platform connects to it. Qt gives a display it
// cannot reach exactly one try and then ends the program; on a busy desktop, or
// while the X server is still coming up, a first try can fail where one a moment
// later would not. So the viewer tries first, a few times for a short while.
//
// An X server without a window manager or any other client resets itself when
// its last client leaves (unless started with -noreset, as xvfb-run does not),
// and during the reset it drops every connection it is setting up. The previous
// book closing, or a try of our own ending, is such a last client: the viewer's
// own connection stays open until Qt has made its one, so Qt never meets a
// server that is resetting because of us.

#include <chrono>
#include <string>

struct xcb_connection_t;

namespace platform {

class TXDisplayHold
{
public:
    TXDisplayHold() = default;
    ~TXDisplayHold() { Release(); }
    TXDisplayHold(TXDisplayHold&& other) noexcept;
    TXDisplayHold(const TXDisplayHold&) = delete;
    TXDisplayHold& operator=(const TXDisplayHold&) = delete;

    // Empty once a connection was made, or when there is nothing to wait for;
    // otherwise what the last try met.
    const std::string& Trouble() const { return trouble; }
    // Closes the held connection (once Qt has its own).
    void Release();

private:
    friend TXDisplayHold AwaitXDisplay(std::chrono::milliseconds patience);
    xcb_connection_t* connection = nullptr;
    std::string trouble;
};

// When Qt will use X11 (QT_QPA_PLATFORM xcb, or none named outside a Wayland
// session) and DISPLAY names a display: tries to connect to it until it accepts
// a connection or patience has run out, waiting a little longer after each
// failed try. The connection made is held open until Release. Nothing is tried
// when Qt will not use X11, there is no DISPLAY, or DISPLAY cannot name a display.
TXDisplayHold AwaitXDisplay(std::chrono::milliseconds patience);

}  // namespace platform
