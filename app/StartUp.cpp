#include "app/StartUp.h"

#include "app/MainUnitCore.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/Streams.h"
#include "platform/TempFolder.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <vector>

namespace {

// The kernel copies the archive to the spool file in steps of this size (the
// window's closing waits for one at most); where it cannot, the copy goes through
// a buffer of this size.
constexpr int64_t SpoolCopyStep = 16 << 20;
constexpr int64_t SpoolCopyBufferSize = 1024 * 1024;
// An archive of at least this many bytes is unpacked on fewer cores than the
// machine has (StartUnpacking).
constexpr int64_t LargeArchiveBytes = int64_t(128) << 20;

// Errors that say a write was refused (a full disk, a quota, a size limit), as
// opposed to a read.
bool IsWriteError(int code)
{
    return code == ENOSPC || code == EFBIG || code == EDQUOT || code == EROFS;
}

// The rest of the program file behind the book header, to the spool file: copied
// by the kernel (copy_file_range), or where it cannot (another file system on an
// old kernel, a file system without it) read up to a buffer's worth and written
// whole until a read brings nothing. It runs beside the unpacking and stops early
// when the window closes meanwhile. A write the system refuses (a full disk) is
// reported as the system's error, naming the spool file, and not later as a
// damaged archive; the partial spool file goes. A spool file that ends up
// shorter than the archive is what opening it would call it: corrupted.
void CopyToSpool(TFileStream& program, TFileStream& spool, int64_t length, const std::function<bool()>& cancelled)
{
    std::vector<char> buffer;
    int64_t copied = 0;
    try {
        bool kernel = true;
        while (!cancelled()) {
            int64_t n = 0;
            if (kernel) {
                n = ::copy_file_range(program.Handle(), nullptr, spool.Handle(), nullptr,
                                      static_cast<size_t>(SpoolCopyStep), 0);
                if (n < 0) {
                    const int code = errno;
                    if (code == EINTR)
                        continue;
                    if (copied == 0 && (code == EXDEV || code == ENOSYS || code == EOPNOTSUPP || code == EINVAL)) {
                        kernel = false;
                        continue;
                    }
                    errno = code;
                    RaiseLastOSError(IsWriteError(code) ? "Cannot write file \"" + spool.FileName() + "\""
                                                        : "Cannot read file \"" + program.FileName() + "\"");
                }
            } else {
                if (buffer.empty())
                    buffer.resize(static_cast<size_t>(SpoolCopyBufferSize));
                n = program.Read(buffer.data(), SpoolCopyBufferSize);
                spool.WriteBuffer(buffer.data(), n);
            }
            if (n == 0)
                break;
            copied += n;
        }
        spool.Close();
    } catch (const EInOutError&) {
        const std::string name = spool.FileName();
        try {
            spool.Close();
        } catch (const EInOutError&) {
        }
        DeleteFile(name);
        throw;
    }
    program.Close();
    if (!cancelled() && copied != length)
        throw Exception("The archive file appears to be corrupted");
}

} // namespace

void StartUnpacking(TStartUp& s, const std::string& spoolFile, const std::string& unpackDir,
                    std::unique_ptr<TFileStream> program, std::unique_ptr<TFileStream> spool,
                    TZLBArchive* registry)
{
    // Copying and unpacking a large book take about as long as the browser engine
    // takes to start, and the engine starts on this thread once the window is
    // shown; so the book is copied and unpacked beside it (from before Qt starts,
    // when the program begins it ahead) and the first page opened when both are
    // done. The spool file exists from here on; the kernel
    // fills it on a thread of its own while the engine verifies the archive where
    // its bytes already are, in the program file (the CRC pass reads them, on
    // every core), and unpacks it from there once the CRC has matched. The
    // spool file goes once both are done.
    TUnpackJob job;
    job.ArchiveFile = spoolFile;
    job.Placement = TEntryPlacement::StoredFolderPart;
    job.Folder = unpackDir;
    job.Registry = registry;
    if (program && spool) {
        const int64_t archiveStart = program->GetPosition();
        const int64_t length = std::max<int64_t>(program->GetSize() - archiveStart, 0);
        // The window and the browser engine start at the same time. A large book's
        // unpacking lasts until about when the window is up, and both are on the
        // way to the first page: about a third of the cores is left to them. A
        // smaller book is done long before, soonest on every core.
        if (length >= LargeArchiveBytes)
            job.CoresLeft = static_cast<int32_t>(std::thread::hardware_concurrency() / 3);
        // A smaller book begun ahead of Qt is verified and planned at once but
        // written only once Qt has made its application object: its writes on
        // every core would slow Qt's own start by more than they gain, and it is
        // still done long before the window is up.
        else if (s.ahead) {
            s.writesOpen = false;
            job.Opened = [&s] {
                std::unique_lock<std::mutex> guard(s.writesLock);
                s.writesAllowed.wait(guard, [&s] { return s.writesOpen; });
            };
        }
        job.ArchiveFile = program->FileName();
        job.ArchiveOffset = archiveStart;
        std::shared_ptr<TFileStream> from(std::move(program));
        std::shared_ptr<TFileStream> to(std::move(spool));
        job.Prepare = [&s, from, to, length](const std::function<bool()>&) {
            s.spoolCopy.Start([from, to, length](const std::function<bool()>& cancelled) {
                CopyToSpool(*from, *to, length, cancelled);
            });
        };
    }
    const auto finish = [&s](int deleted) {
        std::function<void()> tell;
        {
            std::lock_guard<std::mutex> guard(s.finishLock);
            s.finished = true;
            s.spoolDeleted = deleted;
            tell = s.onFinished;
        }
        if (tell)
            tell();
        // Once the spool file is gone, its lock (a descriptor of the file) is all
        // that still holds its bytes, on disk or, in a temporary folder kept in
        // memory, in memory. They go now, while the first page opens, not with
        // the window.
        if (deleted == 0)
            s.spoolLock.Release();
    };
    // Begun ahead, before Qt, the program still has one thread: the copying and
    // unpacking go to a child process, so that their memory calls on every core
    // stay out of the way of Qt's and the engine's start in this one. The child
    // runs the very job below and deletes the spool file as the engine's thread
    // would; what it failed with comes back as the same error.
    if (s.ahead && job.Prepare) {
        const bool held = !s.writesOpen;
        const bool forked = s.unpackingProcess.Start(
            [&s, job, spoolFile, held](const std::function<void()>& awaitGo) mutable -> int32_t {
                job.Opened = nullptr;
                if (held)
                    job.Opened = awaitGo;
                std::exception_ptr failure;
                try {
                    TUnpackEngine().Run(job);
                } catch (...) {
                    failure = std::current_exception();
                }
                s.spoolCopy.Join();
                s.spoolCopy.RethrowFirst(failure);
                return DeleteFile(spoolFile) ? 0 : errno;
            },
            [&s, finish] {
                int deleted = -1;
                if (!s.unpackingProcess.Failed()) {
                    const platform::TForkedRun::TResult result = s.unpackingProcess.Wait();
                    if (!result.Cancelled)
                        deleted = result.Value;
                }
                finish(deleted);
            });
        if (forked)
            return;
    }
    s.Unpacking.Start(std::move(job), [&s, spoolFile, finish] {
        s.spoolCopy.Join();
        // A failed run keeps the spool file.
        int deleted = -1;
        if (!s.Unpacking.Failed() && !s.spoolCopy.Failure())
            deleted = DeleteFile(spoolFile) ? 0 : errno;
        finish(deleted);
    });
}

std::unique_ptr<TStartUpAhead> TStartUpAhead::Begin(const TBookSource& source)
{
    const BookLocation location = book::MarkerTest(source.Locator, source.Marker);
    if (!location.Attached)
        return nullptr;
    auto s = std::make_unique<TStartUp>();
    std::unique_ptr<TFileStream> program;
    std::unique_ptr<TFileStream> spool;
    try {
        // The show handler's steps up to the spool file and the unpack folder, each
        // as it takes them.
        program = std::make_unique<TFileStream>(source.ProgramFile, TFileStream::fmOpenRead);
        program->SetPosition(location.BookOffset);
        const BookHeader header = book::ReadBookHeader(*program);
        const std::string tempPath = GetTempPath();
        platform::PrepareTempFolder(tempPath);
        viewer::SweepAbandoned(tempPath);
        s->spoolFileName = viewer::CreateSpoolFile(tempPath, s->spoolLock);
        spool = std::make_unique<TFileStream>(s->spoolFileName, TFileStream::fmOpenReadWrite);
        s->unpackDir = viewer::CreateUnpackDir(tempPath, s->unpackLock);
        s->pendingStartPage = header.StartPage;
    } catch (...) {
        // Left to the show handler, which meets the failure again and says so.
        spool.reset();
        if (!s->unpackDir.empty())
            RemoveDir(s->unpackDir);
        if (!s->spoolFileName.empty())
            DeleteFile(s->spoolFileName);
        return nullptr;
    }
    s->ahead = true;
    TStartUp& begun = *s;
    StartUnpacking(begun, begun.spoolFileName, begun.unpackDir, std::move(program), std::move(spool), &begun.registry);
    return std::unique_ptr<TStartUpAhead>(new TStartUpAhead(std::move(s)));
}

TStartUpAhead::TStartUpAhead(std::unique_ptr<TStartUp> begun) : startUp(std::move(begun)) {}

TStartUpAhead::~TStartUpAhead()
{
    Abandon();
}

void TStartUpAhead::Abandon()
{
    if (!startUp)
        return;
    TStartUp& s = *startUp;
    s.OpenWrites();
    s.CancelRun();
    try {
        s.WaitForRun();
    } catch (...) {
        // Nobody is told: nothing of it stays.
    }
    s.spoolCopy.Join();
    DeleteFile(s.spoolFileName);
    RemoveFolderTree(s.unpackDir);
    startUp.reset();
}

void TStartUpAhead::LetWritesBegin()
{
    if (startUp)
        startUp->OpenWrites();
}

const std::string& TStartUpAhead::SpoolFileName() const
{
    static const std::string none;
    return startUp ? startUp->spoolFileName : none;
}

const std::string& TStartUpAhead::UnpackDir() const
{
    static const std::string none;
    return startUp ? startUp->unpackDir : none;
}
