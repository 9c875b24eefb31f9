// Where the running viewer's book comes from: its own program file and the
// records in it; or, for the unattached viewer of a portable book's runtime, the
// book file its launcher handed down (BookLocator.h). Either way the start-up
// reads the book through the same TBookSource.
#include "app/BookLocator.h"
#include "app/StartUp.h"
#include "platform/FileSystem.h"
#include "platform/InheritedFile.h"
#include "platform/ReaderEnvironment.h"

#include <charconv>
#include <string>
#include <optional>

namespace {

// A whole decimal number in [0, INT32_MAX], else nothing.
std::optional<int32_t> Number(const std::string& text)
{
    const char* end = text.data() + text.size();
    int32_t value = 0;
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value < 0)
        return std::nullopt;
    return value;
}

} // namespace

TBookSource RunningProgramBook()
{
    const BookRecord locator = book::CurrentBookLocator();
    const BookRecord marker = book::CurrentAttachMarker();
    // Read once and gone: the engine's helper processes inherit neither.
    const std::optional<int32_t> fd = Number(TakeEnvironmentVariable(InheritedBookFdVariable));
    const std::optional<int32_t> offset = Number(TakeEnvironmentVariable(InheritedBookOffsetVariable));
    const platform::TReaderLibraryPath readerLibraries = platform::TakeReaderLibraryPath(ReaderLibraryPathVariable);
    // A book of its own always wins; the variables mean nothing to a plain book.
    if (!book::MarkerTest(locator, marker).Attached && fd && offset) {
        const std::string path = InheritedFilePath(*fd);
        if (!path.empty()) {
            platform::UseReaderLibraryPath(readerLibraries);
            return {path, book::AttachedLocator(*offset), book::AttachMarkerRecord()};
        }
    }
    return {ExecutablePath(), locator, marker};
}
