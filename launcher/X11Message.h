#pragma once
// The launcher's own message window, for a reader's machine with no dialog program
// that starts: the launcher is a static program that loads no library, so it
// speaks the X11 protocol over the display's socket itself. The window is the
// message, word-wrapped in a small built-in font, with an OK area below it,
// centred on the screen; a key, a click on OK or the window manager's close closes
// it. The pieces a test can check without a display stand here too: the display
// name, the Xauthority file, the wrapping, the requests and the bitmap.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace x11 {

// DISPLAY: "[HOST]:NUMBER[.SCREEN]" ("unix:N" and an empty host mean this
// machine's socket). Empty when it names no display this code can reach.
struct DisplayName {
    std::string Host;   // empty for the local socket
    int Number = 0;
    int Screen = 0;
};
std::optional<DisplayName> ParseDisplay(const std::string& display);

// An authorisation out of an Xauthority file: its protocol name and data.
struct Cookie {
    std::string Name;
    std::string Data;
};
// The MIT-MAGIC-COOKIE-1 entry of the file's contents for display number on this
// machine (named hostname), as the X library picks it: one for this machine's name
// (family local) or for any machine (family wild), of this display number.
std::optional<Cookie> FindCookie(const std::string& file, const std::string& hostname, int number);

// The text as lines of at most columns characters (code points of UTF-8), broken
// at spaces where a line has one, each newline kept as a line break.
std::vector<std::u32string> Wrap(const std::string& utf8, size_t columns);

// The bytes the server's bitmap format wants for a picture of one bit a pixel
// (rows of width pixels, true for ink): each scanline padded to pad bits, bits in
// units of unit bits, the server's bit order and byte order.
struct BitmapFormat {
    bool LsbBitFirst = true;
    bool LsbByteFirst = true;
    int Unit = 32;
    int Pad = 32;
};
std::vector<uint8_t> PackBitmap(const std::vector<std::vector<bool>>& rows, int width, const BitmapFormat& format);

// Requests, encoded little-endian (the byte order the connection announces).
std::vector<uint8_t> SetupRequest(const std::optional<Cookie>& cookie);
std::vector<uint8_t> InternAtom(const std::string& name);
std::vector<uint8_t> ChangeProperty(uint32_t window, uint32_t property, uint32_t type, int format,
                                    const std::vector<uint8_t>& data);

// What the server answered to the connection set-up, of what the window needs.
struct Setup {
    uint32_t IdBase = 0, IdMask = 0;
    uint32_t MaxRequestBytes = 0;
    BitmapFormat Bitmap;
    uint8_t MinKeycode = 8, MaxKeycode = 255;
    uint32_t Root = 0, White = 0, Black = 0;
    uint16_t Width = 0, Height = 0;
};
// status: the first byte of the reply; body: the bytes after its eight-byte
// head. Empty, with why, when the server refused or the reply does not parse.
std::optional<Setup> ParseSetup(uint8_t status, const std::vector<uint8_t>& body, int screen, std::string& why);

// Shows the message in a window of its own on $DISPLAY, titled with the message,
// until the reader closes it. False (with why) when no window could be shown.
bool ShowMessage(const std::string& text, std::string& why);

}  // namespace x11
