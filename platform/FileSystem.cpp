/*
 * Wraps the POSIX file calls for the rest of the program: looking at paths, making folders, whole
 * reads and writes, locks and folder listings. The existence checks use lstat, so a symbolic link
 * is judged as itself and not as what it points to; the folder-making code relies on this to
 * refuse links standing where a folder should be. Failures mostly come back as false or an empty
 * string, often with errno giving the reason, while FolderEntryNames throws instead. TPathLock and
 * TFolderSearch each own a system handle and close it when done.
 */
#include "FileSystem.h"

#include "Errors.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// True for whatever stands at the path other than a folder: a dangling link, a link to a folder
// and a FIFO all count.
bool FileExists(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsSymbolicLink(const std::string& path)
{
    struct stat st {};
    // With a trailing delimiter, lstat would follow the link and report the folder behind it, so
    // the delimiter goes first.
    return !path.empty() && ::lstat(ExcludeTrailingPathDelimiter(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// When the look fails, status keeps its earlier contents, so it is only meaningful after true.
bool GetFileStatus(const std::string& path, TFileStatus& status, bool followLinks)
{
    struct stat st {};
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return false;
    status.IsDirectory = S_ISDIR(st.st_mode);
    status.IsRegular = S_ISREG(st.st_mode);
    status.IsLink = S_ISLNK(st.st_mode);
    status.Size = st.st_size;
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type bits; a
    // mode of 0100644 becomes 0644.
    status.Mode = st.st_mode & 07777u;
    status.Device = st.st_dev;
    status.Inode = st.st_ino;
    return true;
}

std::vector<std::string> FolderEntryNames(const std::string& folder)
{
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        RaiseLastOSError("Cannot read the folder \"" + folder + "\"");
    // Closes the stream on the normal return and also when an exception leaves the loop.
    struct Close {
        DIR* d;
        ~Close() { ::closedir(d); }
    } close{d};
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared before the
        // call tells them apart.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0)
                RaiseLastOSError("Cannot read the folder \"" + folder + "\"");
            return names;
        }
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
}

std::string SymbolicLinkTarget(const std::string& path)
{
    std::vector<char> target(4096);
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
    // readlink writes no terminating zero, so the length must come from n. A path that is no link,
    // or cannot be read, gives an empty string.
    return n > 0 ? std::string(target.data(), static_cast<size_t>(n)) : std::string();
}

bool CreateDir(const std::string& path)
{
    return !path.empty() && ::mkdir(path.c_str(), 0777) == 0;
}

bool ForceDirectories(const std::string& path)
{
    const std::string dir = ExcludeTrailingPathDelimiter(path);
    if (dir.empty())
        return false;
    if (DirectoryExists(dir))
        return true;
    const auto slash = dir.find_last_of(PathDelim);
    // For "/a/b/c" this recurses to "/a/b" and then "/a", where the slash at position 0 ends it.
    // The result is not needed: if a parent is missing, the CreateDir below fails and reports it.
    if (slash != std::string::npos && slash > 0)
        ForceDirectories(dir.substr(0, slash));
    // errno says why, for the caller's message: mkdir's reason, not the look that
    // found no folder after it.
    const bool made = CreateDir(dir);
    const int code = errno;
    if (DirectoryExists(dir))
        return true;
    // EEXIST with no real folder there, such as a link or a file of that name, ends here as a
    // failure.
    errno = made ? ENOTDIR : code;
    return false;
}

namespace {

// The elements of a '/' path, empty and "." ones dropped; false for a ".." one.
bool SplitElements(const std::string& path, std::vector<std::string>& elements)
{
    elements.clear();
    size_t begin = 0;
    // The bound includes size() so that the last element is handled; begin then becomes size() + 1
    // and the loop ends. "a//b/." gives a and b.
    while (begin <= path.size()) {
        size_t end = path.find(PathDelim, begin);
        if (end == std::string::npos)
            end = path.size();
        const std::string element = path.substr(begin, end - begin);
        if (element == "..")
            return false;
        if (!element.empty() && element != ".")
            elements.push_back(element);
        begin = end + 1;
    }
    return true;
}

// The elements of path below folder; false when it does not lie there (or is
// folder itself, with below empty and true returned).
bool ElementsBelow(const std::string& path, const std::string& folder, std::vector<std::string>& below)
{
    std::vector<std::string> outer;
    if (!SplitElements(path, below) || !SplitElements(folder, outer) || below.size() < outer.size()
        || (path.empty() || folder.empty()) || (path[0] == PathDelim) != (folder[0] == PathDelim))
        return false;
    // Whole elements are compared, not characters: "/a/b/c" below "/a" leaves b and c, while "/ab"
    // does not match "/a".
    if (!std::equal(outer.begin(), outer.end(), below.begin()))
        return false;
    below.erase(below.begin(), below.begin() + static_cast<std::ptrdiff_t>(outer.size()));
    return true;
}

} // namespace

// Judges the text of the paths alone, without looking at the disk or resolving links. The folder
// itself is not below itself.
bool IsPathBelow(const std::string& path, const std::string& folder)
{
    std::vector<std::string> below;
    return ElementsBelow(path, folder, below) && !below.empty();
}

bool ForceDirectoriesBelow(const std::string& root, const std::string& path)
{
    std::vector<std::string> below;
    if (!ElementsBelow(path, root, below))
        return false;
    // root is the caller's own choice of folder (it may be reached through a link);
    // only what lies below it is checked.
    const std::string resolved = CanonicalPath(root);
    // A root that does not resolve is created with its parents; one that does must resolve to a
    // folder, so a link to a file is refused.
    if (!(resolved.empty() ? ForceDirectories(root) : DirectoryExists(resolved)))
        return false;
    std::string here = ExcludeTrailingPathDelimiter(root);
    for (const std::string& element : below) {
        here += PathDelim + element;
        // lstat sees a link itself: one at any depth stops the walk, never followed.
        // Another thread may make the same folder meanwhile; what counts is that a
        // real folder stands there afterwards.
        if (!DirectoryExists(here)) {
            const bool made = CreateDir(here);
            const int code = errno;
            if (!DirectoryExists(here)) {
                errno = made ? ENOTDIR : code;
                return false;
            }
        }
    }
    return true;
}

bool ReserveRoom(int fd, uint64_t size)
{
    // fallocate rejects a length of zero, though there is nothing to reserve.
    if (size == 0)
        return true;
    // off_t is signed, so a larger size would turn negative in the cast below.
    if (size > static_cast<uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return false;
    }
    // KEEP_SIZE: the blocks lie beyond the end until written; a preallocation that
    // set the size at once would leave a file of the right size full of zeros
    // wherever a crash came before its bytes reached the disk.
    int result;
    do
        result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    while (result != 0 && errno == EINTR);
    return result == 0;
}

// write may take only part of the data: if 4 of 10 bytes go, the loop continues at byte 4 with 6
// left. After false, some bytes may already be written.
bool WriteAll(int fd, const void* data, size_t size)
{
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, void* data, size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes means the file ended early, which sets no errno; clearing it lets the caller
        // tell this from a read error.
        if (n == 0)
            errno = 0;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool CreateNewFile(const std::string& path)
{
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    // O_EXCL makes the open fail if anything already has the name, even a dangling link, so an
    // existing file is never emptied or reused. Only the owner may read or write the new one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Removes a link itself, not its target.
bool DeleteFile(const std::string& path)
{
    return !path.empty() && ::unlink(path.c_str()) == 0;
}

bool RemoveDir(const std::string& path)
{
    return !path.empty() && ::rmdir(path.c_str()) == 0;
}

std::string CanonicalPath(const std::string& path)
{
    if (path.empty())
        return {};
    // Given a null buffer, realpath allocates the result, which must be freed here. It fails for a
    // path that does not exist, giving an empty string.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return {};
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::string ExecutablePath()
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    return std::string(buffer, static_cast<size_t>(n));
}

std::string IncludeTrailingPathDelimiter(const std::string& path)
{
    if (!path.empty() && path.back() == PathDelim)
        return path;
    return path + PathDelim;
}

std::string ExcludeTrailingPathDelimiter(const std::string& path)
{
    // Removes one delimiter at most, and leaves the root "/" whole.
    if (path.size() > 1 && path.back() == PathDelim)
        return path.substr(0, path.size() - 1);
    return path;
}

// Any lock already held is given up first, even if the new one then fails. With wait false, a lock
// held elsewhere returns false at once instead of blocking.
bool TPathLock::Acquire(const std::string& path, bool wait)
{
    Release();
    // Read-only is enough for flock and opens folders too; O_NONBLOCK keeps a FIFO
    // of that name from stalling the open.
    const int handle = ::open(ExcludeTrailingPathDelimiter(path).c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0)
        return false;
    int locked;
    do {
        locked = ::flock(handle, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int code = errno;
        ::close(handle);
        errno = code;
        return false;
    }
    // Stored only once the lock is held, so a descriptor in fd means a held lock.
    fd = handle;
    return true;
}

void TPathLock::Release()
{
    if (fd >= 0)
        ::close(fd);
    // Makes a second Release harmless; otherwise it could close an unrelated descriptor that had
    // reused the number.
    fd = -1;
}

TFolderSearch::TFolderSearch(const std::string& folderPath)
    : folder(IncludeTrailingPathDelimiter(folderPath)), dir(::opendir(folderPath.c_str()))
{
}

TFolderSearch::~TFolderSearch()
{
    if (dir)
        ::closedir(static_cast<DIR*>(dir));
}

// Unlike FolderEntryNames, this also delivers "." and "..". A folder that could not be opened
// yields no entries.
bool TFolderSearch::Next(TSearchRec& rec)
{
    if (!dir)
        return false;
    errno = 0;
    const dirent* entry = ::readdir(static_cast<DIR*>(dir));
    if (!entry)
        return false;
    rec.Name = entry->d_name;
    if (entry->d_type == DT_DIR) {
        rec.IsDirectory = true;
    } else if (entry->d_type != DT_UNKNOWN) {
        rec.IsDirectory = false;
    } else {
        // Some file systems report no entry type, so the path is looked up. A link counts as no
        // folder here too, as in the branches above.
        rec.IsDirectory = DirectoryExists(folder + rec.Name);
    }
    return true;
}
