#include "DisplayConnection.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

namespace {

std::string_view Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

bool QtWillUseX11()
{
    const std::string_view platform = Environment("QT_QPA_PLATFORM");
    if (!platform.empty())
        return platform.substr(0, 3) == "xcb";
    return Environment("WAYLAND_DISPLAY").empty() && Environment("XDG_SESSION_TYPE") != "wayland";
}

std::string ConnectionError(int error)
{
    switch (error) {
    case XCB_CONN_ERROR: return "the display cannot be reached or refuses the connection";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "an extension is missing";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "a request is too long";
    case XCB_CONN_CLOSED_PARSE_ERR: return "DISPLAY names no display";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "DISPLAY names no screen of the display";
    default: return "connection error " + std::to_string(error);
    }
}

// One try; the connection (which may have failed: see xcb_connection_has_error).
// A server that refuses the client says why, and libxcb writes that to standard
// error at once: once is enough, from Qt's own try if it comes to that, so the
// tries here are silent.
xcb_connection_t* TryConnecting()
{
    const int saved = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0)
        ::dup2(null, STDERR_FILENO);
    if (null >= 0)
        ::close(null);
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (saved >= 0) {
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
    return connection;
}

}  // namespace

platform::TXDisplayHold::TXDisplayHold(TXDisplayHold&& other) noexcept
    : connection(std::exchange(other.connection, nullptr)), trouble(std::move(other.trouble))
{
}

void platform::TXDisplayHold::Release()
{
    if (connection)
        xcb_disconnect(std::exchange(connection, nullptr));
}

platform::TXDisplayHold platform::AwaitXDisplay(std::chrono::milliseconds patience)
{
    TXDisplayHold hold;
    if (!QtWillUseX11() || Environment("DISPLAY").empty())
        return hold;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::chrono::milliseconds pause(20);
    for (;;) {
        xcb_connection_t* connection = TryConnecting();
        const int error = xcb_connection_has_error(connection);
        if (error == 0) {
            hold.connection = connection;
            return hold;
        }
        xcb_disconnect(connection);
        // Only a display that could not be reached may come; a DISPLAY that names
        // none, or a screen it does not have, stays as it is.
        if (error == XCB_CONN_CLOSED_PARSE_ERR || error == XCB_CONN_CLOSED_INVALID_SCREEN)
            return hold;
        if (std::chrono::steady_clock::now() + pause > deadline) {
            hold.trouble = ConnectionError(error);
            return hold;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(400));
    }
}
