// book-binder read BOOK: opens a book as if it had been started, also one that
// lost its execute bit (a download, a mail attachment) or lies where nothing may
// be started. A book that may be started is started as it is. Otherwise the
// viewer beside book-binder (or the installed one), which carries no book of its
// own, is started with the book file open as an inherited descriptor and the
// book's offset in the environment, the handover a portable book's launcher
// makes to its runtime's viewer. That reads a plain book and a portable one
// alike, as both carry the same book image behind the locator's BookOffset.
#include "Binder.h"

#include "app/BookLocator.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace binder {

int CmdRead(const std::vector<std::string>& args)
{
    const ParsedArgs parsed = ParseArgs(args, {});
    if (parsed.Positional.size() != 1)
        throw UsageError(parsed.Positional.empty() ? "BOOK is missing" : "too many arguments");
    const std::string book = parsed.Positional[0];

    // Left open across exec (no close-on-exec): the viewer reads the book through it.
    const int fd = ::open(book.c_str(), O_RDONLY);
    if (fd < 0) {
        if (errno == ENOENT)
            throw Exception("there is no book \"" + book + "\"");
        RaiseLastOSError("Cannot open the book \"" + book + "\"");
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        RaiseLastOSError("Cannot examine the book \"" + book + "\"");
    if (!S_ISREG(st.st_mode))
        throw Exception("\"" + book + "\" is " + (S_ISDIR(st.st_mode) ? "a folder" : "not a regular file") +
                        ", not a book");
    // Judged through the descriptor, so what is handed on is what was looked at.
    ArchiveSource source;
    try {
        source = ProbeArchiveSource("/proc/self/fd/" + std::to_string(fd));
    } catch (const Exception& e) {
        throw Exception(std::string(e.what()) + ": " + book);
    }
    if (!source.IsBook)
        throw Exception("\"" + book + "\" is no book" +
                        (source.UnattachedViewer ? " (a book viewer with no book attached)" : ""));

    char* argv[] = {const_cast<char*>(book.c_str()), nullptr};
    if (::access(book.c_str(), X_OK) == 0) {
        ::execv(book.c_str(), argv);
        // Not startable after all (a file system mounted noexec): handed over below.
    }

    const std::string viewer = DefaultViewerPath();
    if (viewer.empty() || !FileExists(viewer))
        throw Exception("\"" + book + "\" may not be started here, and there is no viewer to open it with" +
                        (viewer.empty() ? std::string() : " at \"" + viewer + "\"") +
                        " (make the book startable: chmod +x \"" + book + "\")");
    if (!ProbeArchiveSource(viewer).UnattachedViewer)
        throw Exception("\"" + viewer + "\" is no viewer without a book of its own; it cannot open \"" + book + "\"");
    ::setenv(InheritedBookFdVariable, std::to_string(fd).c_str(), 1);
    ::setenv(InheritedBookOffsetVariable, std::to_string(source.BookOffset).c_str(), 1);
    // That note comes from a launcher only; the reader's environment is the reader's.
    ::unsetenv(ReaderLibraryPathVariable);
    // Started under the book's name, as the book itself would be.
    ::execv(viewer.c_str(), argv);
    RaiseLastOSError("Cannot start the viewer \"" + viewer + "\"");
}

}  // namespace binder
