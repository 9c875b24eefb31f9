#pragma once
// The environment of the programs the viewer starts for the desktop (the handler
// of addresses outside the book). A portable book's launcher puts the runtime's
// libraries at the front of LD_LIBRARY_PATH for the viewer and its engine helper;
// the reader's browser or mail program must not load them, so such a program gets
// LD_LIBRARY_PATH back as the reader had it. The same for the variables by which Qt
// and its engine find files, plugins and programs: the launcher takes them away, so
// that a Qt installed on the reader's machine never enters the runtime, and notes
// each one the reader had set; programs started for the desktop get them back.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The launcher's note of the reader's own LD_LIBRARY_PATH, in the variable
// ReaderLibraryPathVariable (app/BookLocator.h): "unset", or "set:" and the value.
std::string ReaderLibraryPathNote(const char* readerValue);

// Every variable of Qt 6 and its engine that names files, folders, plugins or
// programs (those that name a plugin by its key, such as QT_QPA_PLATFORM, load only
// what the runtime carries and stay).
extern const std::vector<std::string> QtPathVariables;
// The launcher's note of the reader's value of one of them: "BOOK_VIEWER_READER_"
// and its name, set only where the reader had set it.
std::string ReaderVariableNote(const std::string& variable);
// In the launcher: notes and removes each of QtPathVariables the reader has set.
void SetAsideQtPathVariables();

// Reads the launcher's notes and removes them from this process's environment. Set
// reports whether there was a note (and one the launcher writes); Value is the
// reader's LD_LIBRARY_PATH, nothing when the reader had none.
struct TReaderLibraryPath {
    bool Set = false;
    std::optional<std::string> Value;
    // Of QtPathVariables, those the reader had set, with their values.
    std::vector<std::pair<std::string, std::string>> QtVariables;
};
TReaderLibraryPath TakeReaderLibraryPath(const char* variable);

// From here on, programs started for the desktop run with this LD_LIBRARY_PATH.
void UseReaderLibraryPath(const TReaderLibraryPath& path);

// The LD_LIBRARY_PATH of programs started for the desktop; not Set when no
// launcher's note was taken, and this process's environment is the reader's.
const TReaderLibraryPath& DesktopLibraryPath();

}  // namespace platform
