#pragma once
// The environment of the programs the viewer starts for the desktop (the handler
// of addresses outside the book). A portable book's launcher puts the runtime's
// libraries at the front of LD_LIBRARY_PATH for the viewer and its engine helper;
// the reader's browser or mail program must not load them, so such a program gets
// LD_LIBRARY_PATH back as the reader had it.
#include <optional>
#include <string>

namespace platform {

// The launcher's note of the reader's own LD_LIBRARY_PATH, in the variable
// ReaderLibraryPathVariable (app/BookLocator.h): "unset", or "set:" and the value.
std::string ReaderLibraryPathNote(const char* readerValue);

// Reads the launcher's note and removes it from this process's environment. Set
// reports whether there was a note (and one the launcher writes); Value is the
// reader's LD_LIBRARY_PATH, nothing when the reader had none.
struct TReaderLibraryPath {
    bool Set = false;
    std::optional<std::string> Value;
};
TReaderLibraryPath TakeReaderLibraryPath(const char* variable);

// From here on, programs started for the desktop run with this LD_LIBRARY_PATH.
void UseReaderLibraryPath(const TReaderLibraryPath& path);

// The LD_LIBRARY_PATH of programs started for the desktop; not Set when no
// launcher's note was taken, and this process's environment is the reader's.
const TReaderLibraryPath& DesktopLibraryPath();

}  // namespace platform
