#include "RuntimeCache.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace cache {

namespace {

constexpr time_t AbandonedAfter = 60 * 60;
constexpr time_t UnusedAfter = 60 * 24 * 60 * 60;
constexpr const char* UnpackInfix = ".unpack-";

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Closes a descriptor when it goes out of scope, unless released.
class Handle {
public:
    explicit Handle(int f = -1) : fd(f) {}
    Handle(Handle&& other) noexcept : fd(other.Release()) {}
    Handle& operator=(Handle&& other) noexcept
    {
        Reset(other.Release());
        return *this;
    }
    ~Handle()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int Get() const { return fd; }
    int Release()
    {
        const int f = fd;
        fd = -1;
        return f;
    }
    void Reset(int f)
    {
        if (fd >= 0)
            ::close(fd);
        fd = f;
    }

private:
    int fd;
};

std::string Mode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A folder above the cache: root's or the reader's, and where others may write
// in it, only their own entries (the sticky bit).
void CheckAncestor(const struct stat& st, const std::string& path)
{
    const std::string shown = path.empty() ? "/" : path;
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        throw Failure("the folder " + shown + " belongs to another user (uid " + std::to_string(st.st_uid) +
                      "), so it cannot hold the runtime's cache");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        throw Failure("the folder " + shown + " may be written by other users (mode " + Mode(st.st_mode) +
                      "), so it cannot hold the runtime's cache");
}

// Opens the absolute path base one folder at a time from "/", each checked before
// the next is looked up in it; links are followed by splicing their text into the
// rest of the walk, so every folder passed through is checked. The last folder is
// made (0700) when missing.
Handle OpenBase(const std::string& base)
{
    std::deque<std::string> parts;
    auto push = [&parts](const std::string& text, bool front) {
        std::vector<std::string> split;
        size_t start = 0;
        for (;;) {
            const size_t slash = text.find('/', start);
            const std::string part = text.substr(start, slash == std::string::npos ? slash : slash - start);
            if (!part.empty() && part != ".")
                split.push_back(part);
            if (slash == std::string::npos)
                break;
            start = slash + 1;
        }
        if (front)
            parts.insert(parts.begin(), split.begin(), split.end());
        else
            parts.insert(parts.end(), split.begin(), split.end());
    };
    push(base, false);

    auto openRoot = [] {
        Handle root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (root.Get() < 0 || ::fstat(root.Get(), &st) != 0)
            throw Failure(Errno("cannot open the folder /"));
        CheckAncestor(st, "");
        return root;
    };
    Handle dir = openRoot();
    std::string path;  // what dir is, without links
    int links = 0;
    while (!parts.empty()) {
        const std::string name = parts.front();
        parts.pop_front();
        const bool last = parts.empty();
        Handle next(::openat(dir.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (next.Get() < 0 && errno == ENOENT && last && name != "..") {
            if (::mkdirat(dir.Get(), name.c_str(), 0700) != 0 && errno != EEXIST)
                throw Failure(Errno("cannot make the cache folder " + path + "/" + name));
            next.Reset(::openat(dir.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        if (next.Get() < 0)
            throw Failure(Errno("cannot open the folder " + path + "/" + name));
        struct stat st {};
        if (::fstat(next.Get(), &st) != 0)
            throw Failure(Errno("cannot look at " + path + "/" + name));
        if (S_ISLNK(st.st_mode)) {
            // The link stands in a checked folder, so only root or the reader made it.
            if (++links > 40)
                throw Failure("too many links on the way to the cache folder " + base);
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlinkat(next.Get(), "", target.data(), target.size());
            if (n <= 0 || static_cast<size_t>(n) >= target.size())
                throw Failure(Errno("cannot read the link " + path + "/" + name));
            target.resize(static_cast<size_t>(n));
            push(target, true);
            if (target[0] == '/') {
                dir = openRoot();
                path.clear();
            }
            continue;
        }
        const std::string nextPath = name == ".." ? path.substr(0, path.rfind('/')) : path + "/" + name;
        if (!S_ISDIR(st.st_mode))
            throw Failure("the cache folder's path runs through " + nextPath + ", which is not a folder");
        CheckAncestor(st, nextPath);
        dir.Reset(next.Release());
        path = nextPath;
    }
    return dir;
}

// A random name for a temporary folder: prefix and six letters or digits.
std::string TempName(const std::string& prefix)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        const auto seed = static_cast<unsigned long>(::time(nullptr)) ^ static_cast<unsigned long>(::getpid());
        for (size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
    }
    std::string name = prefix;
    for (const unsigned char b : bytes)
        name += letters[b % (sizeof letters - 1)];
    return name;
}

// Makes a new folder ".<name>.unpack-XXXXXX" (0700) in cache; its name and handle.
std::pair<std::string, Handle> MakeTempFolder(const Folder& cache, const std::string& name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = TempName("." + name + UnpackInfix);
        if (::mkdirat(cache.Fd, temp.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            throw Failure(Errno("cannot make a folder in " + cache.Path));
        }
        Handle fd(::openat(cache.Fd, temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.Get() < 0) {
            const int error = errno;
            ::unlinkat(cache.Fd, temp.c_str(), AT_REMOVEDIR);
            errno = error;
            throw Failure(Errno("cannot open the folder " + cache.Path + "/" + temp));
        }
        return {temp, std::move(fd)};
    }
    throw Failure("cannot make a folder in " + cache.Path + ": every name tried is taken");
}

// Removes name below dir and everything in it, links never followed. Best
// effort: what cannot be removed stays.
void RemoveTree(int dir, const std::string& name)
{
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT)
        return;
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    if (DIR* d = ::fdopendir(fd)) {
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        for (const std::string& n : names)
            RemoveTree(::dirfd(d), n);
        ::closedir(d);
    } else {
        ::close(fd);
    }
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

bool IsRuntimeName(const std::string& name)
{
    return name.size() == 16 &&
           std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool WritableByOthers(const struct stat& st)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Opens name in dir as a folder of the reader's, links not followed; what
// ("the cache folder /x") begins each message and advice ends it. Closed (-1)
// when missing; st is what the folder is.
Handle OpenOwnFolder(int dir, const std::string& name, const std::string& what, const std::string& advice,
                     struct stat& st)
{
    Handle fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Get() < 0) {
        const int error = errno;
        if (error == ENOENT)
            return fd;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            throw Failure(what + " is a link, not a folder" + advice);
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            throw Failure(what + " is not a folder" + advice);
        errno = error;
        throw Failure(Errno("cannot open " + what));
    }
    if (::fstat(fd.Get(), &st) != 0)
        throw Failure(Errno("cannot look at " + what));
    if (st.st_uid != ::geteuid())
        throw Failure(what + " belongs to another user (uid " + std::to_string(st.st_uid) + ")" + advice);
    return fd;
}

// Opens name in cache as a runtime folder the reader may use: no link, the
// reader's, not writable by others. Closed (-1) when missing.
Handle OpenRuntimeFolder(const Folder& cache, const std::string& name)
{
    const std::string what = "the runtime folder " + cache.Path + "/" + name;
    const std::string advice = "; remove it and start the book again";
    struct stat st {};
    Handle fd = OpenOwnFolder(cache.Fd, name, what, advice, st);
    if (fd.Get() >= 0 && WritableByOthers(st))
        throw Failure(what + " may be written by other users (mode " + Mode(st.st_mode) + ")" + advice);
    return fd;
}

// Every file of entries below runtime: a plain file of its size, and it and
// every folder on its way the reader's and not writable by others.
bool RuntimeComplete(int runtime, const std::vector<runtime::Entry>& entries)
{
    std::map<std::string, Handle> folders;  // below runtime, by relative path
    auto folderOf = [&](const std::string& path) -> int {
        int at = runtime;
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const std::string prefix = path.substr(0, slash);
            auto found = folders.find(prefix);
            if (found == folders.end()) {
                const size_t from = prefix.rfind('/') == std::string::npos ? 0 : prefix.rfind('/') + 1;
                Handle fd(::openat(at, prefix.substr(from).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                struct stat st {};
                if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || st.st_uid != ::geteuid() || WritableByOthers(st))
                    return -1;
                found = folders.emplace(prefix, std::move(fd)).first;
            }
            at = found->second.Get();
        }
        return at;
    };
    for (const runtime::Entry& e : entries) {
        const int at = folderOf(e.Path);
        const size_t slash = e.Path.rfind('/');
        const std::string leaf = slash == std::string::npos ? e.Path : e.Path.substr(slash + 1);
        struct stat st {};
        if (at < 0 || ::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<uint64_t>(st.st_size) != e.Size || st.st_uid != ::geteuid() || WritableByOthers(st))
            return false;
    }
    return true;
}

void WriteAt(int fd, const uint8_t* p, size_t size, uint64_t offset, const std::string& path)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Failure(Errno("cannot write " + path));
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

// The pack's bytes, mapped read-only from the book file: the workers sum and
// inflate them where they stand in the page cache, with no copy into buffers of
// their own to fill, and later free, on every start. Where the book cannot be
// mapped, At reads into the buffer it is given instead.
class PackBytes {
public:
    explicit PackBytes(const PackSource& pack) : source(pack)
    {
        const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        const uint64_t from = pack.Offset / page * page;
        length = static_cast<size_t>(pack.Offset + pack.Length - from);
        void* map = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, pack.Book, static_cast<off_t>(from));
        if (map == MAP_FAILED)
            return;
        mapped = static_cast<uint8_t*>(map);
        data = mapped + (pack.Offset - from);
        // Read ahead all of it at once where it is not in memory yet.
        ::madvise(map, length, MADV_WILLNEED);
    }
    ~PackBytes()
    {
        if (mapped)
            ::munmap(mapped, length);
    }
    PackBytes(const PackBytes&) = delete;
    PackBytes& operator=(const PackBytes&) = delete;

    // size bytes at offset from the pack's first byte.
    const uint8_t* At(uint64_t offset, size_t size, std::vector<uint8_t>& buffer) const
    {
        if (data)
            return data + offset;
        buffer.resize(size);
        ReadAt(source.Book, buffer.data(), size, source.Offset + offset);
        return buffer.data();
    }

private:
    const PackSource& source;
    uint8_t* mapped = nullptr;
    const uint8_t* data = nullptr;
    size_t length = 0;
};

// Writes every file of entries into the folder temp (shown as path). Every frame
// is a job of its own, and so is the checksum of every block of the pack; as many
// workers as cores take the blocks first, then the frames, largest first.
void Unpack(int temp, const std::string& path, const PackSource& pack, const std::vector<runtime::Entry>& entries)
{
    struct Job {
        int File;
        uint64_t At;
        const runtime::Frame* Frame;
        const std::string* Path;
    };
    std::vector<Handle> files;
    std::vector<std::string> paths;
    paths.reserve(entries.size());
    files.reserve(entries.size());
    std::vector<Job> jobs;
    for (const runtime::Entry& e : entries) {
        paths.push_back(path + "/" + e.Path);
        for (size_t slash = e.Path.find('/'); slash != std::string::npos; slash = e.Path.find('/', slash + 1))
            if (::mkdirat(temp, e.Path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST)
                throw Failure(Errno("cannot make the folder " + path + "/" + e.Path.substr(0, slash)));
        files.emplace_back(::openat(temp, e.Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    static_cast<mode_t>(e.Mode)));
        if (files.back().Get() < 0)
            throw Failure(Errno("cannot create " + paths.back()));
        if (::ftruncate(files.back().Get(), static_cast<off_t>(e.Size)) != 0)
            throw Failure(Errno("cannot write " + paths.back()));
        uint64_t at = 0;
        for (const runtime::Frame& f : e.Frames) {
            jobs.push_back({files.back().Get(), at, &f, &paths.back()});
            at += f.Length;
        }
    }
    std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.Frame->Length > b.Frame->Length; });

    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::string firstError;
    std::atomic<bool> errorTaken{false};
    auto fail = [&](const std::string& message) {
        if (!errorTaken.exchange(true))
            firstError = message;
        failed = true;
    };
    // The pack's checksum, block by block on every core (RuntimePack.h).
    const uint64_t summed = pack.Length - runtime::HeaderSize;
    std::vector<uint64_t> sums((summed + runtime::ChecksumBlockBytes - 1) / runtime::ChecksumBlockBytes);
    std::atomic<size_t> nextSum{0};
    const PackBytes bytes(pack);
    auto work = [&] {
        ZSTD_DCtx* dctx = ZSTD_createDCtx();
        std::vector<uint8_t> in, out(runtime::FrameBytes);
        try {
            for (size_t b; !failed && (b = nextSum++) < sums.size();) {
                const uint64_t at = uint64_t(b) * runtime::ChecksumBlockBytes;
                const auto size = static_cast<size_t>(std::min<uint64_t>(runtime::ChecksumBlockBytes, summed - at));
                sums[b] = runtime::BlockSum(bytes.At(runtime::HeaderSize + at, size, in), size);
            }
            for (size_t j; !failed && (j = next++) < jobs.size();) {
                const Job& job = jobs[j];
                const uint8_t* frame = bytes.At(job.Frame->Offset, job.Frame->CompressedLength, in);
                // zstd checks each frame's own content checksum as it inflates.
                const size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame, job.Frame->CompressedLength);
                if (ZSTD_isError(n) || n != job.Frame->Length)
                    throw Failure("the runtime in this book is damaged (a frame does not inflate to its content)");
                WriteAt(job.File, out.data(), n, job.At, *job.Path);
            }
        } catch (const std::exception& e) {
            fail(e.what());
        }
        ZSTD_freeDCtx(dctx);
    };
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers = std::min<size_t>(cores, std::max<size_t>(jobs.size(), 1));
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers; ++w)
        threads.emplace_back(work);
    for (auto& t : threads)
        t.join();
    if (failed)
        throw Failure(firstError);
    if (runtime::CombineBlockSums(sums) != pack.Header.Checksum)
        throw Failure("the runtime in this book is damaged (its checksum does not match)");
    for (size_t i = 0; i < files.size(); ++i)
        if (::close(files[i].Release()) != 0)
            throw Failure(Errno("cannot finish writing " + paths[i]));
    if (::fchmod(temp, 0755) != 0)
        throw Failure(Errno("cannot open up the folder " + path));
}

}  // namespace

bool ReadFully(int fd, void* buffer, size_t size, uint64_t offset)
{
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = 0;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

void ReadAt(int fd, void* buffer, size_t size, uint64_t offset)
{
    if (!ReadFully(fd, buffer, size, offset))
        throw Failure(errno == 0 ? "the book file is cut short" : Errno("cannot read the book file"));
}

std::string RuntimeName(const runtime::Header& header)
{
    return runtime::ChecksumName(header.Checksum);
}

Folder OpenCache()
{
    std::string base;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/')
            throw Failure("neither XDG_CACHE_HOME nor HOME names a folder for the runtime's cache");
        base = std::string(home) + "/.cache";
    }
    const Handle baseFd = OpenBase(base);
    Folder cache;
    cache.Path = base + "/book-viewer";
    if (::mkdirat(baseFd.Get(), "book-viewer", 0700) != 0 && errno != EEXIST)
        throw Failure(Errno("cannot make the cache folder " + cache.Path));
    struct stat st {};
    Handle fd = OpenOwnFolder(baseFd.Get(), "book-viewer", "the cache folder " + cache.Path, "", st);
    if (fd.Get() < 0)
        throw Failure(Errno("cannot open the cache folder " + cache.Path));
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.Get(), 0700) != 0)
        throw Failure(Errno("cannot make the cache folder " + cache.Path + " private"));
    cache.Fd = fd.Release();
    return cache;
}

void Upkeep(const Folder& cache, const std::string& inUse)
{
    const int fd = ::openat(cache.Fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    std::vector<std::string> abandoned, unused;
    const time_t now = ::time(nullptr);
    while (const dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        struct stat st {};
        if (::fstatat(cache.Fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (name.size() > 1 && name[0] == '.' && name.find(UnpackInfix) != std::string::npos &&
            now - st.st_mtime > AbandonedAfter)
            abandoned.push_back(name);
        else if (IsRuntimeName(name) && name != inUse && st.st_uid == ::geteuid() && now - st.st_mtime > UnusedAfter)
            unused.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : abandoned)
        RemoveTree(cache.Fd, name);
    for (const std::string& name : unused) {
        try {
            MoveAside(cache, name);
        } catch (const Failure&) {
            // Stays for a later start.
        }
    }
}

std::optional<Folder> OpenRuntime(const Folder& cache, const std::string& name,
                                  const std::vector<runtime::Entry>& entries)
{
    Handle fd = OpenRuntimeFolder(cache, name);
    if (fd.Get() < 0 || !RuntimeComplete(fd.Get(), entries))
        return std::nullopt;
    // The last start of this version, for Upkeep.
    ::futimens(fd.Get(), nullptr);
    return Folder{fd.Release(), cache.Path + "/" + name};
}

void MoveAside(const Folder& cache, const std::string& name)
{
    struct stat st {};
    if (::fstatat(cache.Fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return;
    const auto [aside, asideFd] = MakeTempFolder(cache, name);
    if (::renameat(cache.Fd, name.c_str(), asideFd.Get(), "damaged") != 0) {
        const std::string message = Errno("cannot move the damaged runtime " + cache.Path + "/" + name + " out of the way");
        ::unlinkat(cache.Fd, aside.c_str(), AT_REMOVEDIR);
        throw Failure(message);
    }
    RemoveTree(cache.Fd, aside);
}

Folder UnpackRuntime(const Folder& cache, const std::string& name, const PackSource& pack,
                     const std::vector<runtime::Entry>& entries)
{
    auto [temp, tempFd] = MakeTempFolder(cache, name);
    try {
        Unpack(tempFd.Get(), cache.Path + "/" + temp, pack, entries);
    } catch (...) {
        RemoveTree(cache.Fd, temp);
        throw;
    }
    if (::renameat(cache.Fd, temp.c_str(), cache.Fd, name.c_str()) != 0) {
        const int error = errno;
        RemoveTree(cache.Fd, temp);
        // Another start came first; its runtime is as complete as ours.
        if (error == EEXIST || error == ENOTEMPTY)
            if (std::optional<Folder> winner = OpenRuntime(cache, name, entries))
                return *winner;
        throw Failure("cannot put the runtime in place at " + cache.Path + "/" + name + ": " + std::strerror(error));
    }
    return Folder{tempFd.Release(), cache.Path + "/" + name};
}

namespace {
struct sigaction StartedWith {};
bool Ignoring = false;
}  // namespace

void IgnoreFileSizeSignal()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    Ignoring = ::sigaction(SIGXFSZ, &ignore, &StartedWith) == 0;
}

void StartViewer(const Folder& runtime, char* const argv[])
{
    if (Ignoring)
        ::sigaction(SIGXFSZ, &StartedWith, nullptr);
    ::execveat(runtime.Fd, "book-viewer", argv, environ, 0);
    throw Failure(Errno("cannot start the viewer " + runtime.Path + "/book-viewer"));
}

}  // namespace cache
