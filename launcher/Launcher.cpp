// The portable book's launcher: the program file a reader starts. It finds the
// runtime packed into its own file, makes sure the runtime stands unpacked in the
// reader's cache, then starts the runtime's viewer on this very file, handed over
// as an inherited descriptor and the book's offset in the environment, with the
// runtime's libraries first on LD_LIBRARY_PATH and the reader's own value noted
// for the programs the viewer starts for the desktop. Layout: RuntimePack.h.
//
// The cache: $XDG_CACHE_HOME (else ~/.cache) /book-viewer/<checksum>/. A runtime
// is unpacked into a temporary folder beside it and renamed into place only when
// every file is complete and every frame and the pack's checksum are verified, so
// a crash or a second book starting at the same moment never sees half a runtime;
// the first rename wins and the loser removes its copy. Later starts only check
// that each file stands there at its size.
#include "RuntimePack.h"

#include "app/BookLocator.h"
#include "platform/ReaderEnvironment.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

void ReadAt(int fd, void* buffer, size_t size, uint64_t offset)
{
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Failure(n == 0 ? "the book file is cut short" : Errno("cannot read the book file"));
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

void WriteAt(int fd, const uint8_t* p, size_t size, uint64_t offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Failure(Errno("cannot write the runtime"));
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

int RemoveOne(const char* path, const struct stat*, int flag, struct FTW*)
{
    return flag == FTW_DP ? ::rmdir(path) : ::unlink(path);
}

void RemoveTree(const std::string& path)
{
    ::nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

// The folder for this user's runtimes, made (0700) when missing.
std::string CacheFolder()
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
    const std::string folder = base + "/book-viewer";
    for (const std::string& dir : {base, folder})
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            throw Failure(Errno("cannot make the cache folder " + dir));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw Failure("the cache folder " + folder + " is not a folder of this user's");
    return folder;
}

// The quick check of later starts: every file of the runtime there, at its size.
bool RuntimeStands(const std::string& folder, const std::vector<runtime::Entry>& entries)
{
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    for (const runtime::Entry& e : entries) {
        if (::lstat((folder + "/" + e.Path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<uint64_t>(st.st_size) != e.Size)
            return false;
    }
    return true;
}

// Unpacks into a new temporary folder in cache and returns its path. Every frame is
// a job of its own; as many workers as cores take them, largest first, while one
// more thread checks the pack's checksum.
std::string Unpack(int book, uint64_t packOffset, uint64_t packLength, const runtime::Header& header,
                   const std::vector<runtime::Entry>& entries, const std::string& cache)
{
    std::string temp = cache + "/." + runtime::ChecksumName(header.Checksum) + ".unpack-XXXXXX";
    if (!::mkdtemp(temp.data()))
        throw Failure(Errno("cannot make a folder in " + cache));
    try {
        struct Job {
            int File;
            uint64_t At;
            const runtime::Frame* Frame;
        };
        std::vector<int> files;
        std::vector<Job> jobs;
        auto closeAll = [&files] {
            for (const int fd : files)
                ::close(fd);
        };
        try {
            for (const runtime::Entry& e : entries) {
                for (size_t slash = e.Path.find('/'); slash != std::string::npos; slash = e.Path.find('/', slash + 1))
                    if (::mkdir((temp + "/" + e.Path.substr(0, slash)).c_str(), 0755) != 0 && errno != EEXIST)
                        throw Failure(Errno("cannot make a folder of the runtime"));
                const int fd = ::open((temp + "/" + e.Path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                      static_cast<mode_t>(e.Mode));
                if (fd < 0)
                    throw Failure(Errno("cannot create " + e.Path));
                files.push_back(fd);
                if (::ftruncate(fd, static_cast<off_t>(e.Size)) != 0)
                    throw Failure(Errno("cannot size " + e.Path));
                uint64_t at = 0;
                for (const runtime::Frame& f : e.Frames) {
                    jobs.push_back({fd, at, &f});
                    at += f.Length;
                }
            }
            std::sort(jobs.begin(), jobs.end(),
                      [](const Job& a, const Job& b) { return a.Frame->Length > b.Frame->Length; });

            std::atomic<size_t> next{0};
            std::atomic<bool> failed{false};
            std::string firstError;
            std::atomic<bool> errorTaken{false};
            auto fail = [&](const std::string& message) {
                if (!errorTaken.exchange(true))
                    firstError = message;
                failed = true;
            };
            auto work = [&] {
                ZSTD_DCtx* dctx = ZSTD_createDCtx();
                std::vector<uint8_t> in, out(runtime::FrameBytes);
                try {
                    for (size_t j; !failed && (j = next++) < jobs.size();) {
                        const Job& job = jobs[j];
                        in.resize(job.Frame->CompressedLength);
                        ReadAt(book, in.data(), in.size(), packOffset + job.Frame->Offset);
                        // zstd checks each frame's own content checksum as it inflates.
                        const size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), in.data(), in.size());
                        if (ZSTD_isError(n) || n != job.Frame->Length)
                            throw Failure("the runtime in this book is damaged (a frame does not inflate to its "
                                          "content)");
                        WriteAt(job.File, out.data(), n, job.At);
                    }
                } catch (const std::exception& e) {
                    fail(e.what());
                }
                ZSTD_freeDCtx(dctx);
            };
            const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
            const size_t workers = std::min<size_t>(cores, std::max<size_t>(jobs.size(), 1));
            std::vector<std::thread> threads;
            threads.emplace_back([&] {
                try {
                    uint64_t state = runtime::FnvStart;
                    std::vector<uint8_t> block(1 << 20);
                    for (uint64_t at = runtime::HeaderSize; at < packLength && !failed;) {
                        const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), packLength - at));
                        ReadAt(book, block.data(), n, packOffset + at);
                        state = runtime::Fnv1a64(block.data(), n, state);
                        at += n;
                    }
                    if (state != header.Checksum)
                        throw Failure("the runtime in this book is damaged (its checksum does not match)");
                } catch (const std::exception& e) {
                    fail(e.what());
                }
            });
            for (size_t w = 0; w < workers; ++w)
                threads.emplace_back(work);
            for (auto& t : threads)
                t.join();
            if (failed)
                throw Failure(firstError);
            for (const int fd : files)
                if (::close(fd) != 0) {
                    files.clear();
                    throw Failure(Errno("cannot finish writing the runtime"));
                }
            files.clear();
        } catch (...) {
            closeAll();
            throw;
        }
        ::chmod(temp.c_str(), 0755);
        return temp;
    } catch (...) {
        RemoveTree(temp);
        throw;
    }
}

// Temporary folders left by starts that died half-way: no unpacking takes an hour.
void RemoveAbandonedUnpacks(const std::string& cache)
{
    DIR* dir = ::opendir(cache.c_str());
    if (!dir)
        return;
    const time_t now = ::time(nullptr);
    while (const dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name.size() < 2 || name[0] != '.' || name.find(".unpack-") == std::string::npos)
            continue;
        struct stat st {};
        const std::string path = cache + "/" + name;
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && now - st.st_mtime > 3600)
            RemoveTree(path);
    }
    ::closedir(dir);
}

int Run(char** argv)
{
    const BookLocation where = book::MarkerTest(book::CurrentBookLocator(), book::CurrentAttachMarker());
    if (!where.Attached)
        throw Failure("There is no HTML project baled with this EXE file!");
    // Left open (no close-on-exec): the viewer reads the book through it.
    const int book = ::open("/proc/self/exe", O_RDONLY);
    if (book < 0)
        throw Failure(Errno("Could not open EXE file!"));
    const auto bookOffset = static_cast<uint64_t>(where.BookOffset);
    if (where.BookOffset < 0 || bookOffset < runtime::TrailerSize)
        throw Failure("this book carries no runtime");

    uint8_t bytes[runtime::HeaderSize];
    ReadAt(book, bytes, runtime::TrailerSize, bookOffset - runtime::TrailerSize);
    const runtime::Trailer trailer = runtime::ParseTrailer(bytes, runtime::TrailerSize);
    if (trailer.PackOffset > bookOffset - runtime::TrailerSize ||
        trailer.PackLength != bookOffset - runtime::TrailerSize - trailer.PackOffset)
        throw Failure("the runtime's trailer does not fit this book");
    ReadAt(book, bytes, runtime::HeaderSize, trailer.PackOffset);
    const runtime::Header header = runtime::ParseHeader(bytes, sizeof bytes);
    if (header.IndexOffset > trailer.PackLength || header.IndexLength > trailer.PackLength - header.IndexOffset)
        throw Failure("the runtime's index lies outside the runtime");
    std::vector<uint8_t> index(static_cast<size_t>(header.IndexLength));
    ReadAt(book, index.data(), index.size(), trailer.PackOffset + header.IndexOffset);
    const std::vector<runtime::Entry> entries =
        runtime::ParseIndex(index.data(), index.size(), header, trailer.PackLength);

    const std::string cache = CacheFolder();
    const std::string folder = cache + "/" + runtime::ChecksumName(header.Checksum);
    if (!RuntimeStands(folder, entries)) {
        RemoveAbandonedUnpacks(cache);
        // What stands there is damaged (a file removed or cut): out of the way first.
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0) {
            std::string aside = cache + "/." + runtime::ChecksumName(header.Checksum) + ".unpack-XXXXXX";
            if (!::mkdtemp(aside.data()) || ::rename(folder.c_str(), (aside + "/damaged").c_str()) != 0)
                throw Failure(Errno("cannot move the damaged runtime " + folder + " out of the way"));
            RemoveTree(aside);
        }
        const std::string unpacked = Unpack(book, trailer.PackOffset, trailer.PackLength, header, entries, cache);
        if (::rename(unpacked.c_str(), folder.c_str()) != 0) {
            const int error = errno;
            RemoveTree(unpacked);
            // Another start came first; its runtime is as complete as ours.
            if ((error != EEXIST && error != ENOTEMPTY) || !RuntimeStands(folder, entries))
                throw Failure(std::string("cannot put the runtime in place: ") + std::strerror(error));
        }
    }

    const std::string libraries = folder + "/lib";
    const char* old = std::getenv("LD_LIBRARY_PATH");
    ::setenv(ReaderLibraryPathVariable, platform::ReaderLibraryPathNote(old).c_str(), 1);
    ::setenv("LD_LIBRARY_PATH", old && *old ? (libraries + ":" + old).c_str() : libraries.c_str(), 1);
    ::setenv(InheritedBookFdVariable, std::to_string(book).c_str(), 1);
    ::setenv(InheritedBookOffsetVariable, std::to_string(where.BookOffset).c_str(), 1);
    const std::string viewer = folder + "/book-viewer";
    // The viewer takes no command line; it is started under the book's own name.
    char* viewerArgv[] = {argv[0] ? argv[0] : const_cast<char*>("book-viewer"), nullptr};
    ::execv(viewer.c_str(), viewerArgv);
    throw Failure(Errno("cannot start the viewer " + viewer));
}

} // namespace

int main(int, char** argv)
{
    try {
        return Run(argv);
    } catch (const runtime::FormatError& e) {
        std::fprintf(stderr, "book: %s\n", e.Message.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "book: %s\n", e.what());
    }
    return 1;
}
