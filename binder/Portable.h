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

// What a portable book's runtime is, read from the book file.
struct RuntimeDescription {
    bool Portable = false;        // a runtime stands in front of the book image
    uint64_t PackOffset = 0;
    uint64_t PackLength = 0;
    uint64_t Checksum = 0;        // as the pack's header records it
    bool ChecksumHolds = false;   // and as its bytes add up
    uint64_t Files = 0;
    uint64_t UnpackedBytes = 0;
    bool HostListed = false;      // the pack carries host-libraries.txt
    // What the runtime leaves to the host: soname, Debian/Ubuntu package,
    // Fedora package (either may be empty).
    struct HostLibrary {
        std::string Soname, Debian, Fedora;
    };
    std::vector<HostLibrary> Host;
};

// The runtime of the book whose BookHeader starts at bookOffset in fileName;
// Portable false when none stands there. Throws Exception when a runtime's
// trailer is there but the runtime is not sound.
RuntimeDescription DescribeRuntime(const std::string& fileName, int64_t bookOffset);

}  // namespace binder
