#pragma once
// bind --portable: the launcher program and the runtime pack that make a book run
// where no Qt is installed (layout: launcher/RuntimePack.h).
#include <cstdint>
#include <string>
#include <vector>

namespace binder {

struct PortableParts {
    std::string Launcher;            // the program whose locator is patched
    std::vector<uint8_t> Runtime;    // the whole runtime pack, checked
};

// book-launcher and book-runtime.pack from folder (where the viewer that a plain
// bind would copy stands). Throws Exception when either is missing or the pack is
// not sound.
PortableParts LoadPortableParts(const std::string& folder);

// What stands between the launcher and the book header: the pack, then its
// trailer, for a pack that begins at packOffset in the book file.
std::string RuntimeTrailer(uint64_t packOffset, const PortableParts& parts);

}  // namespace binder
