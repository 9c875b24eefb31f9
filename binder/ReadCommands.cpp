#include "Binder.h"
#include "Portable.h"
#include "launcher/RuntimePack.h"

#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "unpack/UnpackEngine.h"

#include <cerrno>
#include <cstdio>
#include <exception>

namespace binder {

namespace {

std::string OnePositional(const std::vector<std::string>& args, const char* what)
{
    const ParsedArgs parsed = ParseArgs(args, {});
    if (parsed.Positional.size() != 1)
        throw UsageError(parsed.Positional.empty() ? std::string(what) + " is missing" : "too many arguments");
    return parsed.Positional[0];
}

// The component's messages say what is wrong, not with which file; the binder's
// name it ("Archive file not found: book.zlb"), unless they already do.
template <typename Body>
int NamingTheFile(const std::string& fileName, Body&& body)
{
    try {
        return body();
    } catch (const UsageError&) {
        throw;
    } catch (const Exception& e) {
        const std::string message = e.what();
        if (message.find(fileName) != std::string::npos)
            throw;
        // The cause, if any, stays nested behind the named message.
        const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        if (!nested || !nested->nested_ptr())
            throw Exception(message + ": " + fileName);
        try {
            nested->rethrow_nested();
        } catch (...) {
            std::throw_with_nested(Exception(message + ": " + fileName));
        }
    }
}

// A line of stored text (a name, a title), escaped for the terminal.
void PutLine(const std::string& stored)
{
    const std::string text = ShownText(stored);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

} // namespace

int CmdList(const std::vector<std::string>& args)
{
    const std::string fileName = OnePositional(args, "ARCHIVE");
    return NamingTheFile(fileName, [&] {
        platform::TScratchFolder scratch;
        TZLBArchive archive;
        OpenArchiveOrBook(fileName, archive, scratch);
        const int32_t count = archive.FileCount();
        for (int32_t i = 0; i < count; ++i) {
            ArchiveEntry entry;
            archive.GetFileEntry(i, entry);
            std::printf("%6d %10d %10d %-8s %08x ", i, entry.ContentSize, entry.PackedSize,
                        entry.Uncompressed != 0 ? "stored" : "deflated", entry.EntryCRC);
            PutLine(zlb::ShortStringValue(entry.StoredPath) + zlb::ShortStringValue(entry.EntryName));
        }
        archive.CloseArchive();
        return 0;
    });
}

namespace {

// Unpacks (or checks) every entry of fileName with the engine: a plain archive
// as it is, else the archive inside a book program, read where it lies. A plain
// archive is tried first and then costs no search for a locator; a book program
// is no plain archive, as its archive CRC covers the archive part only.
int32_t UnpackArchiveOrBook(const std::string& fileName, TUnpackJob job)
{
    TUnpackEngine engine;
    job.ArchiveFile = fileName;
    try {
        engine.Run(job);
    } catch (const Exception&) {
        if (engine.FailedIn() != TUnpackEngine::TStage::Open)
            throw;
        job.ArchiveOffset = BookBehindFailedOpen(fileName).ArchiveOffset;
        engine.Run(job);
    }
    return engine.EntryCount();
}

} // namespace

int CmdVerify(const std::vector<std::string>& args)
{
    const std::string fileName = OnePositional(args, "ARCHIVE");
    TUnpackJob job;
    job.Placement = TEntryPlacement::CheckOnly;
    job.CheckCRC = true;
    return NamingTheFile(fileName, [&] {
        const int32_t count = UnpackArchiveOrBook(fileName, job);
        std::printf("OK %d entries\n", count);
        return 0;
    });
}

int CmdExtract(const std::vector<std::string>& args)
{
    const ParsedArgs parsed = ParseArgs(args, {});
    if (parsed.Positional.size() != 2)
        throw UsageError(parsed.Positional.size() < 2 ? "ARCHIVE and DIR are needed" : "too many arguments");
    const std::string fileName = parsed.Positional[0];
    const std::string dir = parsed.Positional[1];
    if (dir.empty())
        throw UsageError("DIR is empty");

    // DIR itself may be a link to a folder (the reader's choice); below it nothing
    // is followed, so it is resolved once here.
    const std::string target = CanonicalPath(dir);
    TUnpackJob job;
    job.Placement = TEntryPlacement::StoredPath;
    job.Folder = target.empty() ? dir : target;
    // The archive CRC proves the stored bytes are the ones written; only the
    // entry CRC proves that what came out of inflate is the file that went in.
    job.CheckCRC = true;
    // DIR is made only for an archive that opens.
    job.Opened = [&] {
        if (target.empty() ? ForceDirectories(dir) : DirectoryExists(target))
            return;
        if (!target.empty())
            errno = ENOTDIR;   // something that is no folder stands there
        RaiseLastOSError("Cannot create the folder \"" + dir + "\"");
    };
    return NamingTheFile(fileName, [&] {
        UnpackArchiveOrBook(fileName, job);
        return 0;
    });
}

namespace {

// A portable book's runtime, as info tells it; false when its checksum does
// not hold.
bool PrintRuntime(const RuntimeDescription& runtime)
{
    if (!runtime.Portable) {
        std::printf("portable: no\n");
        return true;
    }
    std::printf("portable: yes (the runtime stands in front of the book: %llu bytes at %llu)\n",
                static_cast<unsigned long long>(runtime.PackLength), static_cast<unsigned long long>(runtime.PackOffset));
    std::printf("runtime checksum: %s (%s)\n", runtime::ChecksumName(runtime.Checksum).c_str(),
                runtime.ChecksumHolds ? "holds" : "DOES NOT HOLD: the runtime is damaged");
    std::printf("runtime files: %llu (%llu bytes unpacked)\n", static_cast<unsigned long long>(runtime.Files),
                static_cast<unsigned long long>(runtime.UnpackedBytes));
    if (!runtime.HostListed) {
        std::printf("needs from the host: not recorded in this book's runtime\n");
    } else {
        std::printf("needs from the host: %zu libraries (library: Debian/Ubuntu package, Fedora package)\n",
                    runtime.Host.size());
        for (const auto& library : runtime.Host)
            std::printf("  %s: %s, %s\n", library.Soname.c_str(), library.Debian.empty() ? "?" : library.Debian.c_str(),
                        library.Fedora.empty() ? "?" : library.Fedora.c_str());
    }
    std::fflush(stdout);
    return runtime.ChecksumHolds;
}

int InfoOf(const std::string& fileName)
{
    const ArchiveSource source = ProbeArchiveSource(fileName);
    if (!source.IsBook && !source.UnattachedViewer)
        throw Exception("\"" + fileName + "\" is no book program: it holds no book locator");
    std::printf("attached: %s\n", source.IsBook ? "yes" : "no");
    std::printf("locator at: %lld\n", static_cast<long long>(source.LocatorOffset));
    if (!source.IsBook)
        return 0;
    const BookHeader& h = source.Header;
    std::printf("book starts at: %d\n", source.BookOffset);
    const bool runtimeHolds = PrintRuntime(DescribeRuntime(fileName, source.BookOffset));
    for (int flag = 0; flag < BookFlagCount; ++flag)
        std::printf("%s: %s\n", book::BookFlagName(flag), h.Flags[static_cast<size_t>(flag)] != 0 ? "shown" : "hidden");
    std::printf("window size: %dx%d\n", h.WindowWidth, h.WindowHeight);
    std::printf("keep-size: %s\n", h.KeepWindowSize != 0 ? "yes" : "no (the window starts maximised)");
    std::printf("dialog border: %s\n", h.DialogBorder != 0 ? "yes" : "no");
    std::fputs("title: ", stdout);
    PutLine(h.BookTitle);
    // As the author named it: below the book's folder, without the drive every
    // book carries in its header.
    std::string startPage = h.StartPage;
    if (startPage.size() >= 3 && startPage[1] == ':' && startPage[2] == '\\')
        startPage.erase(0, 3);
    for (char& c : startPage)
        if (c == '\\')
            c = '/';
    std::fputs("start page: ", stdout);
    PutLine(startPage);
    std::printf("archive at: %lld (%lld bytes)\n", static_cast<long long>(source.ArchiveOffset),
                static_cast<long long>(source.ArchiveSize));
    std::fflush(stdout);

    platform::TScratchFolder scratch;
    TZLBArchive archive;
    try {
        OpenBookArchive(source, archive, scratch);
    } catch (const Exception& e) {
        std::printf("archive: FAILED (%s)\n", e.what());
        std::fflush(stdout);
        throw;
    }
    std::printf("entries: %d\n", archive.FileCount());
    std::printf("archive CRC: OK\n");
    archive.CloseArchive();
    if (!runtimeHolds)
        throw Exception("The book is damaged: its runtime's checksum does not hold");
    return 0;
}

} // namespace

int CmdInfo(const std::vector<std::string>& args)
{
    const std::string fileName = OnePositional(args, "BOOK");
    return NamingTheFile(fileName, [&] { return InfoOf(fileName); });
}

}  // namespace binder
