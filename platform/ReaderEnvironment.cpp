/*
 * Encodes the reader's library path as a note, decodes it in the process that receives it, and
 * keeps the decoded value for later program starts.
 */
#include "ReaderEnvironment.h"

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

constexpr const char* UnsetNote = "unset";
constexpr const char* SetPrefix = "set:";

TReaderLibraryPath readerPath;

}  // namespace

std::string ReaderLibraryPathNote(const char* readerValue)
{
    // The prefix keeps a real value of "unset" apart from no value: it becomes "set:unset".
    return readerValue ? SetPrefix + std::string(readerValue) : UnsetNote;
}

TReaderLibraryPath TakeReaderLibraryPath(const char* variable)
{
    TReaderLibraryPath path;
    if (const char* note = ::getenv(variable)) {
        const size_t prefix = std::strlen(SetPrefix);
        if (std::strcmp(note, UnsetNote) == 0) {
            // Value stays without content, which differs from the empty string that "set:" gives.
            path.Set = true;
        } else if (std::strncmp(note, SetPrefix, prefix) == 0) {
            path.Set = true;
            path.Value = std::string(note + prefix);
        }
    }
    ::unsetenv(variable);
    return path;
}

void UseReaderLibraryPath(const TReaderLibraryPath& path)
{
    readerPath = path;
}

const TReaderLibraryPath& DesktopLibraryPath()
{
    return readerPath;
}

}  // namespace platform
