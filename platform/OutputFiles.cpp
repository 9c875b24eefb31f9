/*
 * Writes output so that a target name shows either its old content or the complete new file, and
 * hands out scratch paths and copied byte ranges. TAtomicOutput creates a temporary beside the
 * target, the caller fills it through Stream, and Commit syncs it, sets its mode and renames it.
 * Without a completed Commit the destructor deletes the temporary. Meanwhile a helper thread may
 * drop the old file's cached pages; it is joined before the rename.
 */
#include "platform/OutputFiles.h"

#include "platform/Errors.h"
#include "platform/RangeCopy.h"
#include "platform/TempFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace platform {

namespace {

std::string BaseNameOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Below this an old file's pages cost the rename next to nothing.
constexpr off_t ReleaseFrom = 8 << 20;

// Asks the system to drop path's cached pages, if it is a regular file that
// has no other name (which outlives the rename and keeps them).
void ReleaseCachedPages(const std::string& path)
{
    // O_NONBLOCK keeps the open from hanging should a FIFO stand at this name, and O_NOFOLLOW
    // makes it fail on a link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

} // namespace

std::string FolderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

unsigned DefaultFileMode()
{
    // umask can only be read by setting it, so the old mask is put back at once. A mask of 022
    // gives 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
}

TAtomicOutput::TAtomicOutput(const std::string& targetName) : target(targetName)
{
    if (target.empty() || target.back() == '/')
        throw Exception("\"" + target + "\" is no file name");
    // "/a/b.txt" gives "/a/.b.txt.XXXXXX". It must be the target's own folder because rename
    // cannot cross file systems.
    std::string pattern = FolderOf(target) + "/." + BaseNameOf(target) + ".XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        RaiseLastOSError("Cannot create a temporary file beside \"" + target + "\"");
    ::close(fd);
    temp = pattern;
    try {
        stream = std::make_unique<TFileStream>(temp, TFileStream::fmOpenReadWrite);
    } catch (...) {
        ::unlink(temp.c_str());
        // The destructor does not run when the constructor throws, so the temporary is removed
        // here.
        throw;
    }
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size >= ReleaseFrom) {
        try {
            release = std::thread([name = target] { ReleaseCachedPages(name); });
        } catch (const std::system_error&) {
            // the rename frees them instead
        }
    }
}

TAtomicOutput::~TAtomicOutput()
{
    if (release.joinable())
        release.join();
    stream.reset();
    if (!committed)
        ::unlink(temp.c_str());
}

void TAtomicOutput::Commit(unsigned mode)
{
    // The helper opens the target by name; after the rename it would find the new file there and
    // drop that one's pages.
    if (release.joinable())
        release.join();
    // Named as the file the caller asked for: the temporary is ours, not theirs.
    if (::fsync(stream->Handle()) != 0)
        RaiseLastOSError("Cannot write \"" + target + "\" to disk");
    if (::fchmod(stream->Handle(), static_cast<mode_t>(mode)) != 0)
        RaiseLastOSError("Cannot set the mode of \"" + target + "\"");
    stream->Close();
    if (::rename(temp.c_str(), target.c_str()) != 0)
        RaiseLastOSError("Cannot put \"" + target + "\" in place");
    // Set only after the rename succeeded, so any earlier throw leaves the temporary for the
    // destructor to unlink.
    committed = true;
}

TScratchFolder::~TScratchFolder()
{
    // Files go first, since rmdir removes only an empty folder. A path that was never created just
    // fails to unlink.
    for (const auto& f : files)
        ::unlink(f.c_str());
    if (!folder.empty())
        ::rmdir(folder.c_str());
}

std::string TScratchFolder::NewFile(const std::string& name)
{
    if (folder.empty()) {
        const std::string root = platform::TempRoot();
        std::string pattern = root + "/book-binder-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            RaiseLastOSError("Cannot create a temporary folder in \"" + root + "\"");
        folder = pattern;
    }
    // The running number keeps equal names apart: asking for "a" twice gives "0-a" and "1-a".
    const std::string path = folder + "/" + std::to_string(files.size()) + "-" + name;
    files.push_back(path);
    return path;
}

void CopyFileRange(const std::string& source, int64_t offset, int64_t count, const std::string& dest)
{
    TFileStream in(source, TFileStream::fmOpenRead);
    TFileStream out(dest, TFileStream::fmCreate);
    try {
        CopyFileRange(in.Handle(), offset, out.Handle(), 0, count);
    } catch (const EInOutError& e) {
        // The same failures, told with the two files' names.
        if (e.ErrorCode == ErrReadBeyondEnd)
            throw EInOutError(ErrReadBeyondEnd, "\"" + source + "\" ended early");
        errno = e.ErrorCode;
        RaiseLastOSError("Cannot copy \"" + source + "\" to \"" + dest + "\"");
    }
    out.Close();
}

}  // namespace platform
