#include "RuntimeCache.h"

#include "platform/FileSystem.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <system_error>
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

// The mount point of the file system that holds the open folder dir (path names it
// for the reader), from the kernel's table of this process's mounts: the longest
// mount point of that device that holds the folder's own path. path when none is found.
std::string MountOf(int dir, const std::string& path)
{
    struct stat st {};
    char real[PATH_MAX] = {};
    const std::string self = "/proc/self/fd/" + std::to_string(dir);
    const ssize_t n = ::readlink(self.c_str(), real, sizeof real - 1);
    if (::fstat(dir, &st) != 0 || n <= 0)
        return path;
    const std::string where(real, static_cast<size_t>(n));
    const std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    std::string best;
    if (FILE* table = std::fopen("/proc/self/mountinfo", "re")) {
        char line[8192];
        while (std::fgets(line, sizeof line, table)) {
            // "ID PARENT MAJOR:MINOR ROOT MOUNTPOINT ...", octal escapes for blanks.
            char id[32], parent[32], dev[64], root[4096], point[4096];
            if (std::sscanf(line, "%31s %31s %63s %4095s %4095s", id, parent, dev, root, point) != 5 || device != dev)
                continue;
            std::string mount;
            for (const char* c = point; *c; ++c) {
                if (c[0] == '\\' && c[1] && c[2] && c[3]) {
                    mount += static_cast<char>((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0'));
                    c += 3;
                } else {
                    mount += *c;
                }
            }
            const bool holds = mount == "/" || where == mount || where.rfind(mount + "/", 0) == 0;
            if (holds && mount.size() >= best.size())
                best = mount;
        }
        std::fclose(table);
    }
    return best.empty() ? path : "the file system at " + best;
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

// One file of the runtime while it is unpacked. Its frames are inflated on any
// core, but only one thread at a time writes into it: the kernel lets one write
// into a file at a time anyway, and a worker waiting for that turn would keep
// its core from other work. A worker that inflates a frame while nobody writes
// the file writes it, and then every frame of the file left waiting meanwhile,
// lowest first; a frame inflated while another worker writes is left waiting in
// its buffer for that one.
struct OutFile {
    const runtime::Entry* Entry = nullptr;
    std::string Path;            // for messages
    std::vector<uint64_t> At;    // where each frame begins in the file
    Handle Fd;                   // opened by its first writer
    size_t Written = 0;          // frames written
    std::mutex Lock;             // guards the two below
    bool Writing = false;
    std::map<size_t, uint8_t*> Waiting;  // inflated frames by number
};

// The buffers frames are inflated into: a few more than there are workers, so
// that they can inflate ahead of a file's writer, and one of each worker's own
// for files of one frame. When every shared one waits for its turn, the workers
// wait as well, so the launcher never holds more than these few frames of a
// large file. All are one mapping, made before the workers start (buffers mapped
// one by one while the others fault theirs in cost more than the writing of a
// small file each). Their memory goes with the process that unpacks (UnpackApart).
class Buffers {
public:
    Buffers(size_t shared, size_t own) : count(shared + own)
    {
        void* map = ::mmap(nullptr, count * runtime::FrameBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
        if (map == MAP_FAILED)
            throw Failure(Errno("cannot make room to unpack the runtime"));
        memory = static_cast<uint8_t*>(map);
        for (size_t i = 0; i < shared; ++i)
            free.push_back(memory + (own + i) * runtime::FrameBytes);
    }
    ~Buffers() { ::munmap(memory, count * runtime::FrameBytes); }
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;

    // Worker w's own buffer.
    uint8_t* Own(size_t w) const { return memory + w * runtime::FrameBytes; }
    // A free shared buffer; nullptr when wait is false and none is free, or once stopped.
    uint8_t* Take(bool wait)
    {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            if (stopped)
                return nullptr;
            if (!free.empty()) {
                uint8_t* b = free.back();
                free.pop_back();
                return b;
            }
            if (!wait)
                return nullptr;
            freed.wait(hold);
        }
    }
    void Give(uint8_t* buffer)
    {
        {
            const std::lock_guard<std::mutex> hold(lock);
            free.push_back(buffer);
        }
        freed.notify_one();
    }
    // Wakes every worker waiting for a buffer, and gives none out any more.
    void Stop()
    {
        {
            const std::lock_guard<std::mutex> hold(lock);
            stopped = true;
        }
        freed.notify_all();
    }

private:
    const size_t count;
    uint8_t* memory = nullptr;
    std::mutex lock;
    std::condition_variable freed;
    std::vector<uint8_t*> free;
    bool stopped = false;
};

// How many buffers beyond one per worker: enough for the workers to keep a large
// file's writer busy, few enough that memory stays flat.
constexpr size_t SpareBuffers = 6;

// Files from this size on have their blocks reserved before the first write.
constexpr uint64_t ReserveFrom = 64 * 1024;

// Opens the file to write its first frame, its room reserved when reserve says so.
// The largest file's frames are written one after another by whoever holds its
// turn, and that chain of writes ends last of all: on ext4, with its blocks
// reserved (its size still growing only as it is written), each write takes about
// a third less time.
Handle Create(int temp, const OutFile& f, bool reserve)
{
    Handle fd(::openat(temp, f.Entry->Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       static_cast<mode_t>(f.Entry->Mode)));
    if (fd.Get() < 0)
        throw Failure(Errno("cannot create " + f.Path));
    if (reserve && f.Entry->Size >= ReserveFrom)
        ReserveRoom(fd.Get(), f.Entry->Size);  // a hint: a disk that is full says so at the write
    return fd;
}

// Only ext4, where it was measured: btrfs writes into reserved room without
// compressing it, and elsewhere nobody has timed it.
bool ReservationPays(int folder)
{
    struct statfs fs {};
    return ::fstatfs(folder, &fs) == 0 && fs.f_type == EXT4_SUPER_MAGIC;
}

// Writes every file of entries into the folder temp (shown as path), with the
// pack's checksum, on as many workers as cores. The frames of files of several
// frames go through the buffers above, in their files' order, the largest file
// first, so that the longest chain of writes there is begins at once; a worker
// that finds no buffer free inflates and writes a file of one frame in a buffer
// of its own, or sums a block of the checksum, instead of waiting. Large files'
// room is reserved ahead where that was measured to pay (ext4). wanted, when
// given, is asked before each piece of work: once it says no, the unpacking stops
// as on a failure. verified, when given, is called once every file is written and
// checked, while the buffers and the pack's mapping still stand.
void Unpack(int temp, const std::string& path, const PackSource& pack, const std::vector<runtime::Entry>& entries,
            const std::function<bool()>& wanted, const std::function<void()>& verified)
{
    const bool reserve = ReservationPays(temp);
    std::vector<OutFile> files(entries.size());
    std::vector<OutFile*> large, small;  // of several frames, of one
    for (size_t i = 0; i < entries.size(); ++i) {
        const runtime::Entry& e = entries[i];
        OutFile& f = files[i];
        f.Entry = &e;
        f.Path = path + "/" + e.Path;
        uint64_t at = 0;
        for (const runtime::Frame& frame : e.Frames) {
            f.At.push_back(at);
            at += frame.Length;
        }
        for (size_t slash = e.Path.find('/'); slash != std::string::npos; slash = e.Path.find('/', slash + 1))
            if (::mkdirat(temp, e.Path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST)
                throw Failure(Errno("cannot make the folder " + path + "/" + e.Path.substr(0, slash)));
        if (e.Frames.empty())
            Create(temp, f, reserve);
        else
            (e.Frames.size() > 1 ? large : small).push_back(&f);
    }
    auto bySize = [](const OutFile* a, const OutFile* b) { return a->Entry->Size > b->Entry->Size; };
    std::stable_sort(large.begin(), large.end(), bySize);
    std::stable_sort(small.begin(), small.end(), bySize);
    std::vector<std::pair<OutFile*, size_t>> frames;  // a file and the number of one of its frames
    for (OutFile* f : large)
        for (size_t k = 0; k < f->Entry->Frames.size(); ++k)
            frames.emplace_back(f, k);

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers = std::min<size_t>(cores, std::max<size_t>(frames.size() + small.size(), 1));
    Buffers buffers(workers + SpareBuffers, workers);
    std::atomic<size_t> nextFrame{0}, nextSmall{0};
    std::atomic<bool> failed{false};
    std::string firstError;
    std::atomic<bool> errorTaken{false};
    auto fail = [&](const std::string& message) {
        if (!errorTaken.exchange(true))
            firstError = message;
        failed = true;
        buffers.Stop();
    };
    // The pack's checksum, block by block on every core (RuntimePack.h).
    const uint64_t summed = pack.Length - runtime::HeaderSize;
    std::vector<uint64_t> sums((summed + runtime::ChecksumBlockBytes - 1) / runtime::ChecksumBlockBytes);
    std::atomic<size_t> nextSum{0};
    const PackBytes bytes(pack);
    auto sumOne = [&](std::vector<uint8_t>& in) {
        const size_t b = nextSum++;
        if (b >= sums.size())
            return false;
        const uint64_t at = uint64_t(b) * runtime::ChecksumBlockBytes;
        const auto size = static_cast<size_t>(std::min<uint64_t>(runtime::ChecksumBlockBytes, summed - at));
        sums[b] = runtime::BlockSum(bytes.At(runtime::HeaderSize + at, size, in), size);
        return true;
    };
    auto inflate = [&](ZSTD_DCtx* dctx, const runtime::Frame& frame, uint8_t* out, std::vector<uint8_t>& in) {
        const uint8_t* packed = bytes.At(frame.Offset, frame.CompressedLength, in);
        // zstd checks each frame's own content checksum as it inflates.
        const size_t n = ZSTD_decompressDCtx(dctx, out, runtime::FrameBytes, packed, frame.CompressedLength);
        if (ZSTD_isError(n) || n != frame.Length)
            throw Failure("the runtime in this book is damaged (a frame does not inflate to its content)");
    };
    // Frame k of f, inflated into out (a buffer of buffers): written now when
    // nobody writes f, else left for the one who does.
    auto deliver = [&](OutFile& f, size_t k, uint8_t* out) {
        {
            const std::lock_guard<std::mutex> hold(f.Lock);
            if (f.Writing) {
                f.Waiting.emplace(k, out);
                return;
            }
            f.Writing = true;
        }
        const std::vector<runtime::Frame>& list = f.Entry->Frames;
        for (;;) {
            if (f.Fd.Get() < 0)
                f.Fd = Create(temp, f, reserve);
            WriteAt(f.Fd.Get(), out, list[k].Length, f.At[k], f.Path);
            buffers.Give(out);
            const std::lock_guard<std::mutex> hold(f.Lock);
            if (++f.Written == list.size())
                break;
            if (f.Waiting.empty()) {
                f.Writing = false;
                return;
            }
            k = f.Waiting.begin()->first;
            out = f.Waiting.begin()->second;
            f.Waiting.erase(f.Waiting.begin());
        }
        if (::close(f.Fd.Release()) != 0)
            throw Failure(Errno("cannot finish writing " + f.Path));
    };
    auto work = [&](size_t w) {
        ZSTD_DCtx* dctx = ZSTD_createDCtx();
        std::vector<uint8_t> in;
        uint8_t* const own = buffers.Own(w);  // for files of one frame
        // One frame of a large file, in out (a buffer of buffers); false when none is left.
        auto largeOne = [&](uint8_t* out) {
            const size_t j = nextFrame++;
            if (j >= frames.size()) {
                // Nobody needs a shared buffer any more.
                buffers.Give(out);
                buffers.Stop();
                return false;
            }
            OutFile& f = *frames[j].first;
            inflate(dctx, f.Entry->Frames[frames[j].second], out, in);
            deliver(f, frames[j].second, out);
            return true;
        };
        try {
            while (!failed) {
                if (wanted && !wanted())
                    throw Failure("the launcher that asked for this runtime is gone");
                if (uint8_t* out = buffers.Take(false); out && largeOne(out))
                    continue;
                if (const size_t s = nextSmall++; s < small.size()) {
                    OutFile& f = *small[s];
                    inflate(dctx, f.Entry->Frames[0], own, in);
                    f.Fd = Create(temp, f, reserve);
                    WriteAt(f.Fd.Get(), own, f.Entry->Size, 0, f.Path);
                    if (::close(f.Fd.Release()) != 0)
                        throw Failure(Errno("cannot finish writing " + f.Path));
                    continue;
                }
                if (sumOne(in))
                    continue;
                // Only large files' frames are left: wait for a buffer.
                uint8_t* out = nextFrame < frames.size() ? buffers.Take(true) : nullptr;
                if (!out || !largeOne(out))
                    break;
            }
        } catch (const std::exception& e) {
            fail(e.what());
        }
        ZSTD_freeDCtx(dctx);
        buffers.Stop();
    };
    // This thread is one of the workers. They begin together once all are made:
    // a thread made while the first ones fault their buffers in waits for the
    // address space's lock, and the last of them began up to 5 ms late.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    try {
        threads.reserve(workers);
        for (size_t w = 1; w < workers; ++w)
            threads.emplace_back([&work, &go, w] {
                go.wait(false);
                work(w);
            });
    } catch (...) {
        // No more threads (or no memory for one) to be had: those made share the work.
    }
    go = true;
    go.notify_all();
    work(0);
    for (auto& t : threads)
        t.join();
    if (failed)
        throw Failure(firstError);
    if (runtime::CombineBlockSums(sums) != pack.Header.Checksum)
        throw Failure("the runtime in this book is damaged (its checksum does not match)");
    if (::fchmod(temp, 0755) != 0)
        throw Failure(Errno("cannot open up the folder " + path));
    if (verified)
        verified();
}

// What the unpacking process tells the launcher: one letter ('K' done, 'F' a
// Failure), the length of the message (4 bytes) and the message; or the middle
// process alone, 'N', when it could make no unpacker.
void Report(int fd, char kind, const std::string& message)
{
    std::string said(1, kind);
    const auto length = static_cast<uint32_t>(message.size());
    said.append(reinterpret_cast<const char*>(&length), sizeof length);
    said += message;
    WriteAll(fd, said.data(), said.size());  // nobody left to tell when this fails
}

// Unpack, in a process of its own: a grandchild, so that it belongs to nobody
// once the launcher has become the viewer. It reports as soon as the runtime is
// verified and ends without giving back its memory first: the hundred-odd
// megabytes of buffers and the pack's page tables are freed by its exit, on
// another core while the launcher goes on, where freeing them here cost 3 to 10
// ms before the viewer could start. (platform's TForkedRun waits for its child's
// end, which is that freeing, and its child would become the viewer's.) Where no
// process can be made, the launcher unpacks itself.
void UnpackApart(int temp, const std::string& path, const PackSource& pack,
                 const std::vector<runtime::Entry>& entries)
{
    const auto here = [&] { Unpack(temp, path, pack, entries, {}, {}); };
    // As the first process of its namespace the launcher would be the one to
    // adopt the unpacker, and the viewer it becomes reaps no child it did not make.
    if (::getpid() == 1)
        return here();
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0)
        return here();
    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(status[0]);
        ::close(status[1]);
        return here();
    }
    if (middle == 0) {
        ::close(status[0]);
        const pid_t unpacker = ::fork();
        if (unpacker < 0)
            Report(status[1], 'N', {});
        if (unpacker != 0)
            ::_exit(0);
        // Nothing of this process may return into the launcher's own code.
        try {
            PauseForTest(UnpackPauseVariable, "unpacking " + std::to_string(::getpid()));
            // Wanted while somebody reads the report: a launcher killed meanwhile
            // (alone, not with its process group) stops the unpacking too.
            const auto wanted = [fd = status[1]] {
                pollfd p{fd, 0, 0};
                return !(::poll(&p, 1, 0) == 1 && (p.revents & POLLERR));
            };
            std::string message;
            try {
                Unpack(temp, path, pack, entries, wanted, [&] {
                    Report(status[1], 'K', {});
                    ::_exit(0);
                });
                message = "the runtime was unpacked without being checked";
            } catch (const std::exception& e) {
                message = e.what();
            }
            Report(status[1], 'F', message);
        } catch (...) {
        }
        ::_exit(0);
    }
    ::close(status[1]);
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    char kind = 0;
    uint32_t length = 0;
    std::string message;
    const bool said = ReadAll(status[0], &kind, 1) &&
                      (kind == 'N' || (ReadAll(status[0], &length, sizeof length) &&
                                       (message.resize(length), ReadAll(status[0], message.data(), length))));
    ::close(status[0]);
    if (!said)
        throw Failure("the runtime's unpacking ended before it was done");
    if (kind == 'K')
        return;
    // The middle process could not make the unpacker: unpack here.
    if (kind == 'N')
        return here();
    throw Failure(message);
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

void PauseForTest(const char* variable, const std::string& said)
{
    const char* fifo = std::getenv(variable);
    if (!fifo || !*fifo)
        return;
    if (const int fd = ::open(fifo, O_WRONLY | O_CLOEXEC); fd >= 0) {
        const std::string line = said + "\n";
        ssize_t ignored = ::write(fd, line.data(), line.size());
        ::close(fd);
        char byte;
        if (const int back = ::open(fifo, O_RDONLY | O_CLOEXEC); back >= 0) {
            ignored = ::read(back, &byte, 1);
            ::close(back);
        }
        (void)ignored;
    }
}

std::string RuntimeName(const runtime::Header& header)
{
    return runtime::ChecksumName(header.Checksum);
}

namespace {

// Whether programs can run from the folder dir (shown as path): empty when they
// can, else why not. A file system mounted noexec says so; others (some FUSE and
// network file systems, a security module's policy) only refuse the executable
// mapping the loader makes, so that is tried on a file of no name in the folder.
std::string CannotRunFrom(int dir, const std::string& path)
{
    struct statvfs vfs {};
    if (::fstatvfs(dir, &vfs) == 0 && (vfs.f_flag & ST_NOEXEC))
        return MountOf(dir, path) + " is mounted noexec";
    Handle probe(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0700));
    if (probe.Get() < 0) {
        // No unnamed files here: a named one, gone again at once.
        const std::string name = TempName(".book-viewer-probe-");
        probe.Reset(::openat(dir, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (probe.Get() < 0)
            return {};  // nothing can be made here: the cache's own checks say so
        ::unlinkat(dir, name.c_str(), 0);
    }
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (::ftruncate(probe.Get(), static_cast<off_t>(page)) != 0)
        return {};
    void* map = ::mmap(nullptr, page, PROT_READ | PROT_EXEC, MAP_PRIVATE, probe.Get(), 0);
    if (map == MAP_FAILED)
        return Errno("the system does not let programs be mapped from " + MountOf(dir, path));
    ::munmap(map, page);
    return {};
}

bool RamBacked(int dir)
{
    struct statfs fs {};
    return ::fstatfs(dir, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

// A place the cache may stand: its base folder and the name of the cache folder in it.
struct Place {
    std::string Base;
    std::string Name;
    bool Fallback = false;  // tried only when the one before cannot run programs
};

Folder OpenCacheIn(const Handle& baseFd, const Place& place)
{
    Folder cache;
    cache.Path = place.Base + "/" + place.Name;
    if (::mkdirat(baseFd.Get(), place.Name.c_str(), 0700) != 0 && errno != EEXIST)
        throw Failure(Errno("cannot make the cache folder " + cache.Path));
    struct stat st {};
    Handle fd = OpenOwnFolder(baseFd.Get(), place.Name.c_str(), "the cache folder " + cache.Path, "", st);
    if (fd.Get() < 0)
        throw Failure(Errno("cannot open the cache folder " + cache.Path));
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.Get(), 0700) != 0)
        throw Failure(Errno("cannot make the cache folder " + cache.Path + " private"));
    cache.Fd = fd.Release();
    return cache;
}

}  // namespace

Folder OpenCache()
{
    std::vector<Place> places;
    const char* chosen = std::getenv(CacheVariable);
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    const std::string homeCache = home && home[0] == '/' ? std::string(home) + "/.cache" : "";
    if (chosen && *chosen) {
        if (chosen[0] != '/')
            throw Failure(std::string(CacheVariable) + " must name a folder by its full path, not " + chosen);
        places.push_back({chosen, "book-viewer"});
    } else {
        if (xdg && xdg[0] == '/')
            places.push_back({xdg, "book-viewer"});
        else if (homeCache.empty())
            throw Failure("neither XDG_CACHE_HOME nor HOME names a folder for the runtime's cache");
        if (!homeCache.empty() && (places.empty() || places[0].Base != homeCache))
            places.push_back({homeCache, "book-viewer", !places.empty()});
        // On the disk, kept across restarts, and shared with nobody: a folder of the reader's own.
        places.push_back({"/var/tmp", "book-viewer-" + std::to_string(::geteuid()), true});
    }
    std::string why;
    for (const Place& place : places) {
        if (!place.Fallback) {
            const Handle baseFd = OpenBase(place.Base);
            why = CannotRunFrom(baseFd.Get(), place.Base);
            if (why.empty())
                return OpenCacheIn(baseFd, place);
            why = "its runtime would be kept in " + place.Base + "/" + place.Name + ", but programs cannot run from there: " + why;
            continue;
        }
        // Another place, used only when it is as trustworthy as the first, can run
        // programs and does not hold the 270 MB runtime in memory.
        try {
            const Handle baseFd = OpenBase(place.Base);
            if (RamBacked(baseFd.Get()) || !CannotRunFrom(baseFd.Get(), place.Base).empty())
                continue;
            return OpenCacheIn(baseFd, place);
        } catch (const Failure&) {
            continue;
        }
    }
    std::string others;
    for (size_t k = 1; k < places.size(); ++k)
        others += (others.empty() ? "" : ", ") + places[k].Base;
    throw CannotRunHere("This book cannot open: " + why +
                        (others.empty() ? std::string(".") : ", nor from " + others + " (or they hold it in memory).") +
                        "\nChoose a folder of yours on a disk that lets programs run, and start the book with " +
                        CacheVariable + " set to it:\n  " + CacheVariable + "=/path/to/folder /path/to/book");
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
        UnpackApart(tempFd.Get(), cache.Path + "/" + temp, pack, entries);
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
