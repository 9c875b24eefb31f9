#include "Binder.h"

#include <cstdio>

namespace binder {

std::string ShownText(const std::string& text)
{
    // As ls -b writes names: a terminal shown a stored name must not take it for
    // commands (a title, colours, a line of its own). Backslashes stay as they
    // are: the stored paths are written with them.
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\a': shown += "\\a"; break;
        case '\b': shown += "\\b"; break;
        case '\f': shown += "\\f"; break;
        case '\n': shown += "\\n"; break;
        case '\r': shown += "\\r"; break;
        case '\t': shown += "\\t"; break;
        case '\v': shown += "\\v"; break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                char octal[5];
                std::snprintf(octal, sizeof octal, "\\%03o", byte);
                shown += octal;
            } else {
                shown += c;
            }
        }
    }
    return shown;
}

} // namespace binder
