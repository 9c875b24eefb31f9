#pragma once
// Files and folders over POSIX. A symbolic link is never a folder here: the tests
// and the folder search look at the link itself (lstat), so nothing that walks a
// tree ever follows one. GetFileStatus alone follows a link, unless told not to.
#include <cstdint>
#include <string>
#include <vector>

constexpr char PathDelim = '/';

// Something that is not a folder exists at path (a file, a link, a device...).
bool FileExists(const std::string& path);
// A real folder exists at path (a link to a folder does not count).
bool DirectoryExists(const std::string& path);
// A plain file stands at path (no link, folder, device or FIFO).
bool IsRegularFile(const std::string& path);
// A symbolic link stands at path (whatever it points to, if anything).
bool IsSymbolicLink(const std::string& path);

// What stands at a path: its kind, size, permission bits and identity.
struct TFileStatus {
    bool IsDirectory = false;
    bool IsRegular = false;   // a plain file
    bool IsLink = false;      // only when links are not followed
    int64_t Size = 0;
    unsigned Mode = 0;        // the permission bits (07777)
    uint64_t Device = 0;      // Device and Inode together name one file
    uint64_t Inode = 0;
};
// False, with errno saying why, when path cannot be examined. followLinks false
// describes a link itself rather than what it points to.
bool GetFileStatus(const std::string& path, TFileStatus& status, bool followLinks = true);

// The names in a folder in the order the file system delivers them, "." and ".."
// left out. Throws EInOutError ("Cannot read the folder ...") when it cannot be
// read to the end.
std::vector<std::string> FolderEntryNames(const std::string& folder);
// What the symbolic link at path holds; empty when it cannot be read.
std::string SymbolicLinkTarget(const std::string& path);

// One folder; false when it could not be made (it may already exist).
bool CreateDir(const std::string& path);
// The folder and every missing one above it; true when path is a folder afterwards.
bool ForceDirectories(const std::string& path);
// Whether path lies below folder, compared element by element (runs of '/' and
// "." elements count for nothing; a ".." element anywhere is never below):
// "/a/b-c/x" does not lie below "/a/b". The folder itself does not count.
bool IsPathBelow(const std::string& path, const std::string& folder);
// Makes path and every missing folder between root and it (root too, as
// ForceDirectories makes it), never through a link below root: every element
// below root must be a real folder already or be made as one, so a link at any
// depth, or a file, makes it fail. path must lie below root (IsPathBelow) or be
// root itself. True when path is such a folder afterwards.
bool ForceDirectoriesBelow(const std::string& root, const std::string& path);
// A new empty file that did not exist before (nothing at that name, not even a
// dangling link, is reused); false with errno set (EEXIST when the name is taken).
bool CreateNewFile(const std::string& path);
// Reserves the disk blocks for the first size bytes of the open file fd, whose
// size stays as it is: it grows only as bytes are written, so a file that stands
// at its full size after a crash is one whose bytes were all written. Large
// writes into reserved blocks cost the file system less than ones that must find
// room block by block. False (errno set) where the file system cannot reserve;
// a hint only, the writes find room either way.
bool ReserveRoom(int fd, uint64_t size);
// Writes all size bytes to fd (a pipe, say), going on after interruptions and
// partial writes; false (errno set) when the system fails.
bool WriteAll(int fd, const void* data, size_t size);
// Reads exactly size bytes from fd; false when it ends first (errno 0) or the
// system fails (errno set).
bool ReadAll(int fd, void* data, size_t size);
// Removes a file or a link (never what a link points to).
bool DeleteFile(const std::string& path);
// Removes an empty folder.
bool RemoveDir(const std::string& path);

// The canonical form of an existing path (every link and "." / ".." resolved),
// empty when nothing of that name exists.
std::string CanonicalPath(const std::string& path);
// The running program's own file.
std::string ExecutablePath();

std::string IncludeTrailingPathDelimiter(const std::string& path);
std::string ExcludeTrailingPathDelimiter(const std::string& path);

// An exclusive lock (flock) on one file or folder, held from Acquire until Release
// or destruction. The system drops it when the process ends, however it ends, so
// a lock nobody holds tells that its owner is gone.
class TPathLock {
public:
    TPathLock() = default;
    ~TPathLock() { Release(); }
    TPathLock(const TPathLock&) = delete;
    TPathLock& operator=(const TPathLock&) = delete;

    // Opens path itself (a link is refused, never followed) and locks it; without
    // wait it gives up at once when someone else holds the lock. False, with errno
    // set, when path cannot be opened or locked. Releases a lock held before.
    bool Acquire(const std::string& path, bool wait);
    void Release();
    bool Held() const { return fd >= 0; }

private:
    int fd = -1;
};

// One entry of a folder search.
struct TSearchRec {
    std::string Name;
    bool IsDirectory = false;   // a real folder; a link is reported as a file
};

// Walks one folder's entries in the order the file system delivers them, "." and
// ".." included. A folder that cannot be listed yields nothing.
class TFolderSearch {
public:
    explicit TFolderSearch(const std::string& folder);
    ~TFolderSearch();
    TFolderSearch(const TFolderSearch&) = delete;
    TFolderSearch& operator=(const TFolderSearch&) = delete;

    bool Next(TSearchRec& rec);

private:
    std::string folder;
    void* dir = nullptr;   // DIR*
};
