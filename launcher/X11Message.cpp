/*
 * Shows a text and an OK button in a window by speaking the X11 protocol itself over a socket,
 * with no X library. Control runs through ShowMessage: it parses DISPLAY, looks up the cookie,
 * connects, reads the server's setup answer, lays out and announces the window, then handles
 * events until the reader closes it. Requests are built as byte vectors and sent through one
 * Connection, whose running request number is what matches a reply to its request, so that count
 * must stay in step with the server's. The text is drawn here with a built-in font into rows of
 * bits, which are then rearranged into the bitmap layout the server announced.
 */
#include "X11Message.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <fcntl.h>
#include <initializer_list>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace x11 {

namespace {

#include "X11Font.inc"

// The protocol's opcodes, predefined atoms and event codes the window uses.
enum : uint8_t {
    CreateWindowOp = 1, MapWindowOp = 8, InternAtomOp = 16, ChangePropertyOp = 18, SetInputFocusOp = 42,
    CreateGCOp = 55, PutImageOp = 72, GetKeyboardMappingOp = 101,
};
enum : uint32_t { AtomAtom = 4, StringAtom = 31, WmHintsAtom = 35, WmNameAtom = 39,
                  WmNormalHintsAtom = 40, WmSizeHintsAtom = 41, WmClassAtom = 67 };
enum : uint8_t { KeyPressEvent = 2, ButtonPressEvent = 4, ExposeEvent = 12, DestroyNotifyEvent = 17,
                 MapNotifyEvent = 19, ClientMessageEvent = 33 };

// How many bytes bring n up to a multiple of four: 5 gives 3. The outer remainder turns the 4 that
// a multiple of four would yield into 0.
size_t Pad4(size_t n) { return (4 - n % 4) % 4; }

// A request under construction: little-endian fields, its length filled in last.
class Request {
public:
    // Bytes 2 and 3 hold the place of the length, which Done fills in once the size is known.
    Request(uint8_t opcode, uint8_t detail) { bytes = {opcode, detail, 0, 0}; }
    Request& Card8(uint8_t v) { bytes.push_back(v); return *this; }
    Request& Card16(uint16_t v) { bytes.push_back(uint8_t(v)); bytes.push_back(uint8_t(v >> 8)); return *this; }
    Request& Card32(uint32_t v) { Card16(uint16_t(v)); return Card16(uint16_t(v >> 16)); }
    // The padding is worked out from the whole request, not from n. That equals padding the data
    // alone as long as the fields before it add up to a multiple of four, as they do in the
    // callers here (8 or 24 bytes).
    Request& Bytes(const void* data, size_t n)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + n);
        bytes.resize(bytes.size() + Pad4(bytes.size()), 0);
        return *this;
    }
    // The length counts units of four bytes and includes the first four, so 24 bytes are written
    // as 6. It has 16 bits, which limits a request to 65535 units; callers with much data must
    // split it, as paint does. The buffer is moved out, so a Request is used up afterwards.
    std::vector<uint8_t> Done()
    {
        bytes.resize(bytes.size() + Pad4(bytes.size()), 0);
        const size_t units = bytes.size() / 4;
        bytes[2] = uint8_t(units);
        bytes[3] = uint8_t(units >> 8);
        return std::move(bytes);
    }

private:
    std::vector<uint8_t> bytes;
};

// Little-endian, because SetupRequest announces that byte order and the server then answers in it.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
// For the authority file, which is big-endian. The casts to uint8_t keep a char above 0x7f from
// spreading its sign into the upper byte. The caller makes sure that at + 1 is inside the string.
uint16_t Big16(const std::string& s, size_t at) { return uint16_t(uint8_t(s[at]) << 8 | uint8_t(s[at + 1])); }

// Never fails: a byte that starts no valid sequence becomes '?' and decoding goes on at the next
// byte, so a damaged message is still readable.
std::u32string DecodeUtf8(const std::string& text)
{
    std::u32string out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The number of bytes that follow, read from the lead byte: 0xC3 >> 5 is 6, so one more. A
        // continuation byte standing alone (0x80 to 0xBF) matches nothing and gives -1.
        const int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // A sequence that the end of the text cuts off counts as broken. The added 1 lets a
        // single-byte character stand last in the text.
        if (extra < 0 || i + size_t(extra) >= text.size() + (extra == 0 ? 1 : 0)) {
            out.push_back(U'?');
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for one, two or three further
        // bytes. C3 A9 gives 3, then 3 << 6 | 0x29, which is 0xE9.
        char32_t code = extra == 0 ? c : c & (0x3f >> extra);
        bool valid = true;
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = valid && (next >> 6) == 2;
            code = code << 6 | (next & 0x3f);
        }
        out.push_back(valid ? code : U'?');
        // After a broken sequence only the lead byte is skipped, so that C3 41 becomes '?' and 'A'
        // and the letter is not swallowed.
        i += valid ? extra + 1 : 1;
    }
    return out;
}

// The window's title as ICCCM's STRING wants it: Latin-1.
std::string Latin1(const std::u32string& text)
{
    std::string out;
    for (const char32_t c : text)
        out.push_back(c == U'\n' ? ' ' : c < 0x100 ? char(c) : '?');
    return out;
}

}  // namespace

// An empty Host in the result means the local socket: ":0" gives that with number 0, while
// "localhost:10.0" gives a host, number 10 and screen 0. The split is at the last colon, so that
// an IPv6 address may stand in front of it.
std::optional<DisplayName> ParseDisplay(const std::string& display)
{
    const size_t colon = display.rfind(':');
    if (colon == std::string::npos || colon + 1 >= display.size())
        return std::nullopt;
    DisplayName name;
    name.Host = display.substr(0, colon);
    // "host/unix:0" is how some name the local socket too.
    if (const size_t slash = name.Host.find('/'); slash != std::string::npos)
        name.Host = name.Host.substr(slash + 1) == "unix" ? "" : name.Host.substr(0, slash);
    if (name.Host == "unix")
        name.Host.clear();
    // A second colon (DECnet, "host::0") is not spoken here.
    if (!name.Host.empty() && name.Host.back() == ':')
        return std::nullopt;
    const std::string rest = display.substr(colon + 1);
    char* end = nullptr;
    errno = 0;
    // The upper limit leaves room for the 6000 that Open adds to get the TCP port: 59535 is the
    // last number whose port still fits into 16 bits.
    const long number = std::strtol(rest.c_str(), &end, 10);
    if (end == rest.c_str() || errno != 0 || number < 0 || number > 65535 - 6000)
        return std::nullopt;
    name.Number = int(number);
    if (*end == '.') {
        const char* screen = end + 1;
        const long s = std::strtol(screen, &end, 10);
        if (end == screen || s < 0 || s > 255)
            return std::nullopt;
        name.Screen = int(s);
    }
    // Both strtol calls leave end at the first character they did not take, so this refuses
    // anything left over, as in ":0x" or ":0.1a".
    if (*end != '\0')
        return std::nullopt;
    return name;
}

// Returns the first entry that fits. A wild entry fits any host, a local one only the given host
// name, and an entry with an empty number fits any display. Entries of other families are read and
// passed over, and a file cut off in mid-entry ends the search.
std::optional<Cookie> FindCookie(const std::string& file, const std::string& hostname, int number)
{
    // Each entry: family (16 bits), then address, number, name and data, each a
    // 16-bit length and that many bytes; big-endian.
    constexpr uint16_t FamilyLocal = 256, FamilyWild = 65535;
    const std::string wantedNumber = std::to_string(number);
    size_t at = 0;
    // Takes one counted field at the current position and steps over it. Both checks come before
    // the bytes are touched, so a length that points past the end of the file gives false instead
    // of a short field.
    auto field = [&](std::string& out) {
        if (at + 2 > file.size())
            return false;
        const size_t n = Big16(file, at);
        if (at + 2 + n > file.size())
            return false;
        out = file.substr(at + 2, n);
        at += 2 + n;
        return true;
    };
    while (at + 2 <= file.size()) {
        const uint16_t family = Big16(file, at);
        at += 2;
        std::string address, entryNumber, name, data;
        if (!field(address) || !field(entryNumber) || !field(name) || !field(data))
            break;
        const bool here = family == FamilyWild || (family == FamilyLocal && address == hostname);
        if (here && (entryNumber.empty() || entryNumber == wantedNumber) && name == "MIT-MAGIC-COOKIE-1")
            return Cookie{name, data};
    }
    return std::nullopt;
}

// Newlines in the text start new lines, and blank lines between paragraphs are kept. The result
// has at least one line, an empty one for an empty text, which later code relies on.
std::vector<std::u32string> Wrap(const std::string& utf8, size_t columns)
{
    // With zero columns the loop below would cut off nothing and never end.
    columns = std::max<size_t>(columns, 1);
    std::u32string text = DecodeUtf8(utf8);
    for (char32_t& c : text)
        if (c == U'\t' || c == U'\r')
            c = U' ';
    std::vector<std::u32string> lines;
    size_t start = 0;
    for (;;) {
        const size_t newline = text.find(U'\n', start);
        std::u32string paragraph = text.substr(start, newline == std::u32string::npos ? std::u32string::npos : newline - start);
        while (paragraph.size() > columns) {
            // The search begins at index columns, one past the last character that fits, so a
            // space right behind a full line counts: "abcd ef" at 4 columns gives "abcd" and "ef".
            // A space at index 0 is not used, as it would make an empty line; the word is then cut
            // hard at the column limit.
            size_t cut = paragraph.rfind(U' ', columns);
            const bool atSpace = cut != std::u32string::npos && cut > 0;
            if (!atSpace)
                cut = columns;
            lines.push_back(paragraph.substr(0, cut));
            // The space at the cut is dropped with the line, so the next one does not begin with a
            // blank.
            paragraph.erase(0, atSpace ? cut + 1 : cut);
        }
        lines.push_back(paragraph);
        if (newline == std::u32string::npos)
            break;
        start = newline + 1;
    }
    // Trailing blanks, and blank lines at the end, draw nothing.
    for (std::u32string& line : lines)
        line.erase(line.find_last_not_of(U' ') + 1);
    // One line always stays, even if it is empty.
    while (lines.size() > 1 && lines.back().empty())
        lines.pop_back();
    return lines;
}

// Turns rows of pixels into the byte layout the server reads bitmaps in. Pixels beyond a row's
// end, and the padding at the right, stay 0.
std::vector<uint8_t> PackBitmap(const std::vector<std::vector<bool>>& rows, int width, const BitmapFormat& format)
{
    // The lower bound of 8 keeps the divisions below from dividing by zero when the server reports
    // a smaller unit or pad.
    const int unit = std::max(format.Unit, 8), pad = std::max(format.Pad, 8);
    // A row is rounded up to whole pads: 268 pixels at a pad of 32 take 9 pads, which is 36 bytes.
    const size_t stride = size_t((width + pad - 1) / pad * pad / 8);
    std::vector<uint8_t> bytes(stride * rows.size(), 0);
    for (size_t y = 0; y < rows.size(); ++y) {
        for (int x = 0; x < width && x < int(rows[y].size()); ++x) {
            if (!rows[y][size_t(x)])
                continue;
            const int inUnit = x % unit;
            // The bit's place in its unit's value, then the byte of the unit it lands in.
            const int bit = format.LsbBitFirst ? inUnit : unit - 1 - inUnit;
            // With a unit of 32 and the least significant bit and byte first, x = 9 is bit 9,
            // which lands in byte 1 as 0x02. With both the other way round, x = 0 is bit 31, which
            // lands in byte 0 as 0x80.
            const int byte = format.LsbByteFirst ? bit / 8 : unit / 8 - 1 - bit / 8;
            bytes[y * stride + size_t(x / unit * (unit / 8) + byte)] |= uint8_t(1u << (bit % 8));
        }
    }
    return bytes;
}

// Not built with Request, because this first message has no opcode and no total length. Without a
// cookie both lengths are 0, and the server decides whether to let the program in.
std::vector<uint8_t> SetupRequest(const std::optional<Cookie>& cookie)
{
    // 'l' asks for little-endian in both directions, and 11 and 0 are the protocol version. The
    // helpers that read and write fields here depend on that 'l'.
    std::vector<uint8_t> bytes = {'l', 0, 11, 0, 0, 0};
    const std::string name = cookie ? cookie->Name : "", data = cookie ? cookie->Data : "";
    bytes.push_back(uint8_t(name.size()));
    bytes.push_back(uint8_t(name.size() >> 8));
    bytes.push_back(uint8_t(data.size()));
    bytes.push_back(uint8_t(data.size() >> 8));
    // Two unused bytes fill the fixed part up to 12. Name and data are then padded separately,
    // while the lengths above stay unpadded: the 18 bytes of the cookie's name get 2 more.
    bytes.push_back(0);
    bytes.push_back(0);
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.resize(bytes.size() + Pad4(name.size()), 0);
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.resize(bytes.size() + Pad4(data.size()), 0);
    return bytes;
}

// The detail byte 0 makes the server create the atom when it does not exist yet.
std::vector<uint8_t> InternAtom(const std::string& name)
{
    return Request(InternAtomOp, 0).Card16(uint16_t(name.size())).Card16(0).Bytes(name.data(), name.size()).Done();
}

// Replaces the property's value. The length sent counts items of format bits, not bytes: 72 bytes
// at format 32 are 18 items. The format must be 8, 16 or 32, and wider items must already be
// little-endian in data, as Words makes them.
std::vector<uint8_t> ChangeProperty(uint32_t window, uint32_t property, uint32_t type, int format,
                                    const std::vector<uint8_t>& data)
{
    return Request(ChangePropertyOp, 0)
        .Card32(window).Card32(property).Card32(type).Card8(uint8_t(format)).Card8(0).Card8(0).Card8(0)
        .Card32(uint32_t(data.size() / size_t(format / 8)))
        .Bytes(data.data(), data.size())
        .Done();
}

// The body is what follows the answer's first 8 bytes, so offsets here are 8 less than those
// counted from the start of the answer. Without a result, why holds the reason for the reader.
std::optional<Setup> ParseSetup(uint8_t status, const std::vector<uint8_t>& body, int screen, std::string& why)
{
    if (status != 1) {
        // A refusal's reason follows the protocol version: a length, then the text.
        why = status == 2 ? "the display asks for an authorisation this program does not speak"
                          : "the display refused the connection";
        if (status == 0 && !body.empty())
            why += ": " + std::string(body.begin(), body.end());
        // The set is given with its length because it contains a zero byte, which would otherwise
        // end it. Zero padding and line ends behind the server's text are cut off this way.
        why.erase(why.find_last_not_of(std::string("\n\0 ", 3)) + 1);
        return std::nullopt;
    }
    // The fixed part takes 32 bytes, so this one check covers the reads up to b[27].
    if (body.size() < 32) {
        why = "the display's answer is cut short";
        return std::nullopt;
    }
    const uint8_t* b = body.data();
    Setup setup;
    setup.IdBase = Get32(b + 4);
    setup.IdMask = Get32(b + 8);
    const size_t vendor = Get16(b + 16);
    // The server counts in units of four bytes: 65535 means 262140 bytes.
    setup.MaxRequestBytes = uint32_t(Get16(b + 18)) * 4;
    const int screens = b[20], formats = b[21];
    setup.Bitmap.LsbByteFirst = b[22] == 0;
    setup.Bitmap.LsbBitFirst = b[23] == 0;
    setup.Bitmap.Unit = b[24];
    setup.Bitmap.Pad = b[25];
    setup.MinKeycode = b[26];
    setup.MaxKeycode = b[27];
    // The screens start behind the padded vendor name and 8 bytes for each pixmap format: a
    // 20-byte vendor and 7 formats put the first one at 32 + 20 + 56 = 108.
    size_t at = 32 + vendor + Pad4(vendor) + 8 * size_t(formats);
    // This also makes the loop below end: it has no condition of its own and stops at the screen
    // asked for or where the data runs out.
    if (screen >= screens) {
        why = "DISPLAY names a screen the display does not have";
        return std::nullopt;
    }
    for (int s = 0;; ++s) {
        if (at + 40 > body.size()) {
            why = "the display's answer is cut short";
            return std::nullopt;
        }
        if (s == screen) {
            setup.Root = Get32(b + at);
            setup.White = Get32(b + at + 8);
            setup.Black = Get32(b + at + 12);
            setup.Width = Get16(b + at + 20);
            setup.Height = Get16(b + at + 22);
            return setup;
        }
        // Screens differ in length, so the depths of the ones in front must be walked to find the
        // next: each depth has 8 bytes and 24 more per visual. A step past the end is caught by
        // the next size check before anything is read there.
        const int depths = b[at + 39];
        at += 40;
        for (int d = 0; d < depths; ++d) {
            if (at + 8 > body.size()) {
                why = "the display's answer is cut short";
                return std::nullopt;
            }
            at += 8 + 24 * size_t(Get16(b + at + 2));
        }
    }
}

namespace {

// The connection, blocking, one request or event at a time.
class Connection {
public:
    ~Connection()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // On success fd is connected; otherwise why says what failed, using the errno that Try has
    // kept from the last attempt.
    bool Open(const DisplayName& display, std::string& why)
    {
        if (display.Host.empty()) {
            // The abstract socket first (it needs no /tmp), then the socket file.
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(display.Number);
            for (const bool abstract : {true, false}) {
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                // An abstract name starts with a zero byte, which the zeroed address already
                // holds, so the path is copied one place further on.
                const size_t offset = abstract ? 1 : 0;
                std::memcpy(address.sun_path + offset, path.c_str(), path.size());
                // An abstract name is exactly as long as this length says, so it must not count a
                // closing zero, while the socket file's path does. For display 0 (a path of 17
                // characters) both come to 20.
                const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
                if (Try(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length))
                    return true;
            }
            why = "cannot reach the display's socket " + path + ": " + std::strerror(errno);
            return false;
        }
        // TCP to a host named by its address (this program resolves no names).
        const std::string host = display.Host == "localhost" ? "127.0.0.1" : display.Host;
        // Display 10 is reached at port 6010.
        const auto port = htons(uint16_t(6000 + display.Number));
        sockaddr_in v4{};
        sockaddr_in6 v6{};
        if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            v4.sin_port = port;
            if (Try(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4))
                return true;
        } else if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
            v6.sin6_family = AF_INET6;
            v6.sin6_port = port;
            if (Try(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6))
                return true;
        } else {
            why = "the display's host " + display.Host + " is named, not numbered";
            return false;
        }
        why = "cannot reach the display at " + display.Host + ": " + std::strerror(errno);
        return false;
    }

    // One call must carry exactly one request, since the server numbers requests and Reply
    // compares that number. The counter wraps at 16 bits just as the field in the packets does.
    // MSG_NOSIGNAL makes a closed connection an error here instead of a SIGPIPE that would end the
    // program.
    bool Send(const std::vector<uint8_t>& bytes)
    {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        ++sequence;
        return true;
    }

    // Blocks until all n bytes are there. False means an error or the end of the connection, and
    // part of the buffer may then have been written.
    bool Receive(void* to, size_t n)
    {
        auto* p = static_cast<uint8_t*>(to);
        for (size_t done = 0; done < n;) {
            const ssize_t got = ::read(fd, p + done, n - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            done += size_t(got);
        }
        return true;
    }

    // The next event, error or reply: 32 bytes, and a reply's extra bytes.
    bool Next(uint8_t (&packet)[32], std::vector<uint8_t>& extra)
    {
        if (!Receive(packet, 32))
            return false;
        extra.clear();
        // Of the packets handled here, a reply (type 1) is the one with a tail, its length given
        // in units of four bytes. Leaving the tail unread would make the following packets start
        // in the wrong place.
        if (packet[0] == 1) {
            extra.resize(size_t(Get32(packet + 4)) * 4);
            return extra.empty() || Receive(extra.data(), extra.size());
        }
        return true;
    }

    // Waits for the reply to the request just sent; events meanwhile are queued.
    bool Reply(uint8_t (&packet)[32], std::vector<uint8_t>& extra)
    {
        while (Next(packet, extra)) {
            // An error (type 0) with this number ends the wait as well, because no reply will
            // follow it. Errors of earlier requests are dropped, so a failed request without a
            // reply stays unnoticed.
            if ((packet[0] == 1 || packet[0] == 0) && Get16(packet + 2) == sequence)
                return packet[0] == 1;
            if (packet[0] > 1)
                std::memcpy(queued.emplace_back().data(), packet, 32);
        }
        return false;
    }

    // Queued events go first, since they arrived before anything still in the socket. Errors can
    // come out of here too; the caller's switch passes over them.
    bool Event(uint8_t (&packet)[32])
    {
        if (!queued.empty()) {
            std::memcpy(packet, queued.front().data(), 32);
            queued.erase(queued.begin());
            return true;
        }
        std::vector<uint8_t> extra;
        return Next(packet, extra);
    }

    int fd = -1;
    uint16_t sequence = 0;

private:
    // After a failure fd is -1 again, so that the next attempt starts afresh and the destructor
    // closes nothing twice. The errno of connect is put back because close may change it.
    bool Try(int family, const sockaddr* address, socklen_t length)
    {
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (::connect(fd, address, length) == 0)
            return true;
        const int saved = errno;
        ::close(fd);
        fd = -1;
        errno = saved;
        return false;
    }

    std::vector<std::array<uint8_t, 32>> queued;
};

// Gives an empty string when the file cannot be opened, and what was read so far when a read
// fails. Reading stops once more than 1 MiB is held, so an endless source cannot fill the memory.
std::string ReadFile(const std::string& path)
{
    std::string content;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return content;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || content.size() > (1u << 20))
            break;
        content.append(buffer, size_t(n));
    }
    ::close(fd);
    return content;
}

// XAUTHORITY goes before the file in HOME, and an empty variable counts as unset. Without a cookie
// the connection is still tried.
std::optional<Cookie> ReadersCookie(const DisplayName& display)
{
    std::string path;
    if (const char* file = std::getenv("XAUTHORITY"); file && *file)
        path = file;
    else if (const char* home = std::getenv("HOME"); home && *home)
        path = std::string(home) + "/.Xauthority";
    if (path.empty())
        return std::nullopt;
    // Zeroed, so that the host name is an empty string if uname fails.
    utsname host{};
    ::uname(&host);
    // A display reached over TCP on this machine is this machine's, as for the X library.
    const bool local = display.Host.empty() || display.Host == "localhost" || display.Host == "127.0.0.1";
    return FindCookie(ReadFile(path), local ? host.nodename : display.Host, display.Number);
}

// The window's picture: the text's lines and the OK area, one bit a pixel.
struct Layout {
    // All sizes are in pixels. The button's place is used both to draw it and to test clicks, so
    // the two cannot drift apart.
    static constexpr int Margin = 14, LineHeight = FontHeight + 2, ButtonWidth = 72, ButtonHeight = 24;
    std::vector<std::u32string> Lines;
    int Width = 0, Height = 0;
    int ButtonX = 0, ButtonY = 0;
};

// Fits the text to the screen: 20 to 72 columns, and as many lines as leave room for the button
// and the margins, but at least one. A longer text is cut and its last line marked with " ...".
Layout Lay(const std::string& text, int screenWidth, int screenHeight)
{
    Layout layout;
    const int columns = std::clamp((screenWidth - 4 * Layout::Margin) / FontWidth, 20, 72);
    layout.Lines = Wrap(text, size_t(columns));
    const int most = std::max(1, (screenHeight - 4 * Layout::Margin - Layout::ButtonHeight) / Layout::LineHeight);
    if (int(layout.Lines.size()) > most) {
        layout.Lines.resize(size_t(most));
        layout.Lines.back() += U" ...";
    }
    // Measured after the cut, so that the added " ..." is inside the window. The width is at least
    // 240 + 28 = 268, which puts the button at (268 - 72) / 2 = 98.
    size_t longest = 0;
    for (const std::u32string& line : layout.Lines)
        longest = std::max(longest, line.size());
    layout.Width = std::max(int(longest) * FontWidth, 240) + 2 * Layout::Margin;
    layout.ButtonY = Layout::Margin + int(layout.Lines.size()) * Layout::LineHeight + Layout::Margin;
    layout.Height = layout.ButtonY + Layout::ButtonHeight + Layout::Margin;
    layout.ButtonX = (layout.Width - Layout::ButtonWidth) / 2;
    return layout;
}

// Sets pixels and clears none. Whatever would fall off the right or bottom edge is left out, but x
// and y must not be negative and rows must not be empty.
void DrawText(std::vector<std::vector<bool>>& rows, int x, int y, const std::u32string& text)
{
    for (const char32_t c : text) {
        // A character the font lacks is drawn as '?', so each character takes one cell and the
        // width Lay counted stays right.
        const unsigned code = c >= FontFirst && c <= 0xff ? unsigned(c) : unsigned('?');
        const unsigned char* glyph = FontGlyphs[code - FontFirst];
        for (int r = 0; r < FontHeight; ++r)
            for (int k = 0; k < FontWidth; ++k)
                if (glyph[r] & (0x80 >> k) && y + r < int(rows.size()) && x + k < int(rows[0].size()))
                    rows[size_t(y + r)][size_t(x + k)] = true;
        x += FontWidth;
    }
}

std::vector<std::vector<bool>> Draw(const Layout& layout)
{
    std::vector<std::vector<bool>> rows(size_t(layout.Height), std::vector<bool>(size_t(layout.Width), false));
    int y = Layout::Margin;
    for (const std::u32string& line : layout.Lines) {
        DrawText(rows, Layout::Margin, y, line);
        y += Layout::LineHeight;
    }
    // The button's frame is two pixels thick, drawn inside its area.
    const int bx = layout.ButtonX, by = layout.ButtonY, bw = Layout::ButtonWidth, bh = Layout::ButtonHeight;
    for (int x = bx; x < bx + bw; ++x)
        rows[size_t(by)][size_t(x)] = rows[size_t(by + 1)][size_t(x)] = rows[size_t(by + bh - 1)][size_t(x)] =
            rows[size_t(by + bh - 2)][size_t(x)] = true;
    for (int r = by; r < by + bh; ++r)
        rows[size_t(r)][size_t(bx)] = rows[size_t(r)][size_t(bx + 1)] = rows[size_t(r)][size_t(bx + bw - 1)] =
            rows[size_t(r)][size_t(bx + bw - 2)] = true;
    DrawText(rows, bx + (bw - 2 * FontWidth) / 2, by + (bh - FontHeight) / 2 + 1, U"OK");
    return rows;
}

// Property data for format 32: each value as four little-endian bytes, since ChangeProperty sends
// its data as it is.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> values)
{
    std::vector<uint8_t> bytes;
    for (const uint32_t v : values)
        for (int k = 0; k < 4; ++k)
            bytes.push_back(uint8_t(v >> (8 * k)));
    return bytes;
}

// The keys that close the window: any but the modifiers on their own.
bool IsModifier(uint32_t keysym)
{
    // A keysym of 0, which ShowMessage uses for a key it cannot look up, is in none of these
    // ranges, so such a key closes the window.
    return (keysym >= 0xffe1 && keysym <= 0xffee) || keysym == 0xff7e || keysym == 0xff7f ||
           (keysym >= 0xfe01 && keysym <= 0xfe13);
}

}  // namespace

// Returns true once the window was asked for and then went away, also when the connection broke
// while it was open. False means it could not be put up, and why gives the reason.
bool ShowMessage(const std::string& text, std::string& why)
{
    const char* name = std::getenv("DISPLAY");
    const std::optional<DisplayName> display = ParseDisplay(name ? name : "");
    if (!display) {
        why = name && *name ? std::string("DISPLAY names no display: ") + name : "DISPLAY is not set";
        return false;
    }
    Connection x;
    if (!x.Open(*display, why))
        return false;
    if (!x.Send(SetupRequest(ReadersCookie(*display)))) {
        why = "the display closed the connection";
        return false;
    }
    // The server does not count the setup message, so the first real request has number 1. Without
    // this reset Reply would wait for a number that never comes.
    x.sequence = 0;
    uint8_t head[8];
    if (!x.Receive(head, sizeof head)) {
        why = "the display closed the connection";
        return false;
    }
    std::vector<uint8_t> body(size_t(Get16(head + 6)) * 4);
    // A refusal carries the length of its text in the second byte; taking just that many leaves
    // out the padding.
    if (head[0] == 0)
        body.resize(head[1]);
    if (!body.empty() && !x.Receive(body.data(), body.size())) {
        why = "the display's answer is cut short";
        return false;
    }
    const std::optional<Setup> setup = ParseSetup(head[0], body, display->Screen, why);
    if (!setup)
        return false;

    uint8_t packet[32];
    std::vector<uint8_t> extra;
    // 0 stands for an atom that could not be had, and the optional properties below are then left
    // out.
    auto atom = [&](const std::string& atomName) -> uint32_t {
        return x.Send(InternAtom(atomName)) && x.Reply(packet, extra) ? Get32(packet + 8) : 0;
    };
    const uint32_t protocols = atom("WM_PROTOCOLS"), deleteWindow = atom("WM_DELETE_WINDOW");
    const uint32_t netName = atom("_NET_WM_NAME"), utf8 = atom("UTF8_STRING");
    const uint32_t windowType = atom("_NET_WM_WINDOW_TYPE"), dialogType = atom("_NET_WM_WINDOW_TYPE_DIALOG");

    // The keyboard's map, to tell the modifiers from the keys that close.
    std::vector<uint32_t> keysyms;
    int perKeycode = 0;
    // Keycodes 8 to 255 make 248, which fits the request's one-byte count.
    const int keycodes = setup->MaxKeycode - setup->MinKeycode + 1;
    if (x.Send(Request(GetKeyboardMappingOp, 0).Card8(setup->MinKeycode).Card8(uint8_t(keycodes)).Card16(0).Done()) &&
        x.Reply(packet, extra)) {
        // The map is a flat list with perKeycode entries for each keycode. If the request fails it
        // stays empty, and then any key closes the window.
        perKeycode = packet[1];
        for (size_t k = 0; k + 4 <= extra.size(); k += 4)
            keysyms.push_back(Get32(extra.data() + k));
    }

    const Layout layout = Lay(text, setup->Width, setup->Height);
    // The client picks its own ids within the range the server assigned; the window and the
    // graphics context need different ones.
    const uint32_t window = setup->IdBase | (1 & setup->IdMask), gc = setup->IdBase | (2 & setup->IdMask);
    // Centred: a window 268 wide on a screen 1920 wide starts at 826. One larger than the screen
    // starts at 0, so its beginning is visible.
    const int16_t left = int16_t(std::max(0, (setup->Width - layout.Width) / 2));
    const int16_t top = int16_t(std::max(0, (setup->Height - layout.Height) / 2));
    // Background, border, the events it listens to.
    constexpr uint32_t Exposure = 0x8000, KeyPress = 0x1, ButtonPress = 0x4, StructureNotify = 0x20000;
    // The mask 0x2 | 0x8 | 0x800 names background, border and event mask, and their values must
    // follow in the order of those bits. StructureNotify brings the MapNotify and DestroyNotify
    // events the loop below waits for.
    bool sent = x.Send(Request(CreateWindowOp, 0)
                           .Card32(window).Card32(setup->Root).Card16(uint16_t(left)).Card16(uint16_t(top))
                           .Card16(uint16_t(layout.Width)).Card16(uint16_t(layout.Height)).Card16(1).Card16(1).Card32(0)
                           .Card32(0x2 | 0x8 | 0x800)
                           .Card32(setup->White).Card32(setup->Black)
                           .Card32(Exposure | KeyPress | ButtonPress | StructureNotify)
                           .Done());
    const std::u32string decoded = DecodeUtf8(text);
    const std::string title = Latin1(decoded);
    std::string utf8Title = text;
    // Replacing single bytes cannot damage a character here, since in UTF-8 a byte below 0x80
    // never occurs inside a longer sequence.
    std::replace(utf8Title.begin(), utf8Title.end(), '\n', ' ');
    // WM_CLASS holds two strings, each with its closing zero. The zeros are added by hand because
    // appending a literal leaves its own out.
    const std::string windowClass = std::string("book") + '\0' + "Book" + '\0';
    sent = sent && x.Send(ChangeProperty(window, WmNameAtom, StringAtom, 8, {title.begin(), title.end()}));
    if (netName && utf8)
        sent = sent && x.Send(ChangeProperty(window, netName, utf8, 8, {utf8Title.begin(), utf8Title.end()}));
    sent = sent && x.Send(ChangeProperty(window, WmClassAtom, StringAtom, 8, {windowClass.begin(), windowClass.end()}));
    // With this the window manager sends a message when the reader closes the window, instead of
    // cutting the connection.
    if (protocols && deleteWindow)
        sent = sent && x.Send(ChangeProperty(window, protocols, AtomAtom, 32, Words({deleteWindow})));
    if (windowType && dialogType)
        sent = sent && x.Send(ChangeProperty(window, windowType, AtomAtom, 32, Words({dialogType})));
    // The place and the size, fixed: USPosition, PPosition, PSize, PMinSize, PMaxSize.
    const auto w = uint32_t(layout.Width), h = uint32_t(layout.Height);
    // Eighteen words: the flags, the position, then the size three times as wanted, smallest and
    // largest, which keeps the window from being resized, and nine unused ones.
    sent = sent && x.Send(ChangeProperty(window, WmNormalHintsAtom, WmSizeHintsAtom, 32,
                                         Words({1 | 4 | 8 | 16 | 32, uint32_t(left), uint32_t(top), w, h, w, h, w, h,
                                                0, 0, 0, 0, 0, 0, 0, 0, 0})));
    // Input: the window takes the keyboard focus.
    sent = sent && x.Send(ChangeProperty(window, WmHintsAtom, WmHintsAtom, 32, Words({1, 1, 0, 0, 0, 0, 0, 0, 0})));
    // Set bits of the picture come out in the foreground, black, and clear ones in the background,
    // white. The last value turns off the exposure events that copying would cause.
    sent = sent && x.Send(Request(CreateGCOp, 0)
                              .Card32(gc).Card32(window).Card32(0x4 | 0x8 | 0x10000)
                              .Card32(setup->Black).Card32(setup->White).Card32(0)
                              .Done());
    // Mapped after the properties are set, because a window manager reads them when the window
    // appears.
    sent = sent && x.Send(Request(MapWindowOp, 0).Card32(window).Done());
    if (!sent) {
        why = "the display closed the connection";
        return false;
    }

    // The picture, in strips that fit the longest request the server takes.
    const std::vector<std::vector<bool>> picture = Draw(layout);
    auto paint = [&] {
        const std::vector<uint8_t> bits = PackBitmap(picture, layout.Width, setup->Bitmap);
        const size_t stride = bits.size() / picture.size();
        // 24 bytes of each request are its fields. With a stride of 36 and the cap of 65536, a
        // strip holds (65536 - 24) / 36 = 1819 rows. The cap also keeps the length far below what
        // Request can express, and at least one row is sent so that the loop moves on.
        const size_t rowsPerStrip = std::max<size_t>(1, std::min<size_t>(picture.size(), (std::min<uint32_t>(setup->MaxRequestBytes, 65536) - 24) / stride));
        for (size_t y = 0; y < picture.size(); y += rowsPerStrip) {
            const size_t n = std::min(rowsPerStrip, picture.size() - y);
            if (!x.Send(Request(PutImageOp, 0)
                            .Card32(window).Card32(gc).Card16(uint16_t(layout.Width)).Card16(uint16_t(n))
                            .Card16(0).Card16(uint16_t(y)).Card8(0).Card8(1).Card16(0)
                            .Bytes(bits.data() + y * stride, n * stride)
                            .Done()))
                return false;
        }
        return true;
    };

    for (;;) {
        if (!x.Event(packet))
            return true;   // the connection went: the window with it
        // The top bit marks an event that another client sent, as the window manager does with its
        // close message: 161 becomes 33.
        switch (packet[0] & 0x7f) {
        case ExposeEvent:
            // The field counts the Expose events still to follow. Painting redraws everything, so
            // it is done once, at the last of them.
            if (Get16(packet + 16) == 0 && !paint())
                return true;
            break;
        case MapNotifyEvent:
            // Without a window manager nobody else gives it the keyboard.
            x.Send(Request(SetInputFocusOp, 2).Card32(window).Card32(0).Done());
            break;
        case KeyPressEvent: {
            // The first keysym of the key, the one without Shift: keycode 38 with a minimum of 8
            // and 7 keysyms per keycode is entry 210.
            const int index = (packet[1] - setup->MinKeycode) * perKeycode;
            const uint32_t keysym = perKeycode > 0 && index >= 0 && size_t(index) < keysyms.size() ? keysyms[size_t(index)] : 0;
            if (!IsModifier(keysym))
                return true;
            break;
        }
        case ButtonPressEvent: {
            // The position is relative to the window and signed. Which button was pressed makes no
            // difference.
            const auto px = int16_t(Get16(packet + 24)), py = int16_t(Get16(packet + 26));
            if (px >= layout.ButtonX && px < layout.ButtonX + Layout::ButtonWidth && py >= layout.ButtonY &&
                py < layout.ButtonY + Layout::ButtonHeight)
                return true;
            break;
        }
        case ClientMessageEvent:
            if (Get32(packet + 8) == protocols && Get32(packet + 12) == deleteWindow)
                return true;
            break;
        case DestroyNotifyEvent:
            return true;
        default:
            break;
        }
    }
}

}  // namespace x11
