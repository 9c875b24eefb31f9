// The portable book's launcher: the program file a reader starts. It finds the
// runtime packed into its own file, makes sure the runtime stands unpacked in the
// reader's cache, then starts the runtime's viewer on this very file, handed over
// as an inherited descriptor and the book's offset in the environment. Before the
// cache is touched it checks that this machine has what the runtime leaves to it
// (PortableStart.h); the runtime's programs find their libraries through RUNPATHs
// and the launcher's library path, and the reader's own LD_LIBRARY_PATH is noted
// for the programs the viewer starts for the desktop. Layout: RuntimePack.h.
//
// The cache: $XDG_CACHE_HOME (else ~/.cache) /book-viewer/<checksum>/, checked
// and kept as RuntimeCache.h says. A runtime is unpacked into a temporary folder
// beside it and renamed into place only when every file is complete and every
// frame and the pack's checksum are verified, so a crash or a second book
// starting at the same moment never sees half a runtime; the first rename wins
// and the loser removes its copy. Later starts only check that each file stands
// there at its size.
#include "PortableStart.h"
#include "RuntimeCache.h"
#include "RuntimePack.h"

#include "app/BookLocator.h"
#include "platform/Process.h"
#include "platform/ReaderEnvironment.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using cache::Failure;

int Run(char** argv)
{
    const BookLocation where = book::MarkerTest(book::CurrentBookLocator(), book::CurrentAttachMarker());
    if (!where.Attached)
        throw Failure("There is no HTML project baled with this EXE file!");
    // Left open (no close-on-exec): the viewer reads the book through it.
    const int book = ::open("/proc/self/exe", O_RDONLY);
    if (book < 0)
        throw Failure(std::string("Could not open EXE file!: ") + std::strerror(errno));
    const auto bookOffset = static_cast<uint64_t>(where.BookOffset);
    if (where.BookOffset < 0 || bookOffset < runtime::TrailerSize)
        throw Failure("this book carries no runtime");

    uint8_t bytes[runtime::HeaderSize];
    cache::ReadAt(book, bytes, runtime::TrailerSize, bookOffset - runtime::TrailerSize);
    const runtime::Trailer trailer = runtime::ParseTrailer(bytes, runtime::TrailerSize);
    if (trailer.PackOffset > bookOffset - runtime::TrailerSize ||
        trailer.PackLength != bookOffset - runtime::TrailerSize - trailer.PackOffset)
        throw Failure("the runtime's trailer does not fit this book");
    cache::ReadAt(book, bytes, runtime::HeaderSize, trailer.PackOffset);
    const runtime::Header header = runtime::ParseHeader(bytes, sizeof bytes);
    if (header.IndexOffset > trailer.PackLength || header.IndexLength > trailer.PackLength - header.IndexOffset)
        throw Failure("the runtime's index lies outside the runtime");
    std::vector<uint8_t> index(static_cast<size_t>(header.IndexLength));
    cache::ReadAt(book, index.data(), index.size(), trailer.PackOffset + header.IndexOffset);
    const std::vector<runtime::Entry> entries =
        runtime::ParseIndex(index.data(), index.size(), header, trailer.PackLength);

    // What this machine must provide, checked before the cache is touched.
    const host::Requirements needs = portable::ReadRequirements(book, trailer.PackOffset, entries);
    const host::Plan plan = portable::CheckHost(needs);

    const cache::Folder cacheFolder = [] {
        try {
            return cache::OpenCache();
        } catch (const cache::CannotRunHere& e) {
            portable::Explain(e.what());
        }
    }();
    const std::string name = cache::RuntimeName(header);
    cache::Upkeep(cacheFolder, name);
    const cache::PackSource pack{book, trailer.PackOffset, trailer.PackLength, header};
    std::optional<cache::Folder> runtimeFolder = cache::OpenRuntime(cacheFolder, name, entries);
    if (!runtimeFolder) {
        // What stands there is damaged (a file removed or cut): out of the way first.
        cache::MoveAside(cacheFolder, name);
        runtimeFolder = cache::UnpackRuntime(cacheFolder, name, pack, entries);
    }
    portable::PrepareRuntime(runtimeFolder->Fd, runtimeFolder->Path, plan, needs);
    // A runtime whose viewer the loader cannot load is unpacked anew, once.
    if (!portable::LoadProblem(runtimeFolder->Path, plan, needs).empty()) {
        ::close(runtimeFolder->Fd);
        runtimeFolder.reset();
        cache::MoveAside(cacheFolder, name);
        runtimeFolder = cache::UnpackRuntime(cacheFolder, name, pack, entries);
        portable::PrepareRuntime(runtimeFolder->Fd, runtimeFolder->Path, plan, needs);
        if (const std::string problem = portable::LoadProblem(runtimeFolder->Path, plan, needs); !problem.empty())
            portable::Explain("This book cannot open: its viewer does not load on this computer:\n" + problem);
    }

    const char* old = std::getenv("LD_LIBRARY_PATH");
    ::setenv(ReaderLibraryPathVariable, platform::ReaderLibraryPathNote(old).c_str(), 1);
    // The reader's own Qt, if any, is no business of the runtime's: its plugins,
    // engine program and resources are found through the runtime's qt.conf only.
    platform::SetAsideQtPathVariables();
    portable::SetLibraryPath(plan);
    ::setenv(InheritedBookFdVariable, std::to_string(book).c_str(), 1);
    ::setenv(InheritedBookOffsetVariable, std::to_string(where.BookOffset).c_str(), 1);
    // The viewer takes no command line; it is started under the book's own name.
    char* viewerArgv[] = {argv[0] ? argv[0] : const_cast<char*>("book-viewer"), nullptr};
    cache::StartViewer(*runtimeFolder, viewerArgv);
}

} // namespace

int main(int, char** argv)
{
    platform::OpenStandardDescriptors();
    cache::IgnoreFileSizeSignal();
    // Whatever stops the book reaches the reader, on the screen as well as on stderr:
    // a book started from a file manager has no terminal.
    std::string message;
    try {
        return Run(argv);
    } catch (const runtime::FormatError& e) {
        message = e.Message;
    } catch (const std::exception& e) {
        message = e.what();
    }
    portable::Explain(message);
}
