#include "app/StartUp.h"

#include "app/MainUnitCore.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/ForkedRun.h"
#include "platform/Streams.h"
#include "platform/TempFolder.h"
#include "unpack/UnpackEngine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The spool copy, made by the kernel on a thread of its own while the book is
// verified and unpacked from the program file's bytes.
class TSpoolCopy {
public:
    ~TSpoolCopy()
    {
        Stop();
        Join();
    }
    // Runs copy on a new thread; where no thread is to be had, here and now (its
    // failure then reaches the caller).
    void Start(std::function<void(const std::function<bool()>& Cancelled)> copy)
    {
        const auto body = [this, copy = std::move(copy)] {
            try {
                copy([this] { return stop.load(); });
            } catch (...) {
                failure = std::current_exception();
            }
        };
        try {
            thread = std::thread(body);
        } catch (const std::system_error&) {
            copy([this] { return stop.load(); });
        }
    }
    void Stop() { stop = true; }
    void Join()
    {
        if (thread.joinable())
            thread.join();
    }
    // After Join: what the copy failed with, if it did.
    std::exception_ptr Failure() const { return failure; }
    // After Join: throws the copy's failure, else other (what ran beside the copy
    // failed with, if anything). The copy began first: its failure is the one told.
    void RethrowFirst(const std::exception_ptr& other) const
    {
        if (failure)
            std::rethrow_exception(failure);
        if (other)
            std::rethrow_exception(other);
    }

private:
    std::thread thread;
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
};


} // namespace

struct TStartUp {
    // Held while the spool file and the unpack folder are this viewer's, so that no
    // other viewer's start-up takes them for a crashed one's and sweeps them; the
    // spool file's goes once the file is deleted (StartUnpacking).
    TPathLock spoolLock;
    TPathLock unpackLock;

    // Begun ahead of the window (TStartUpAhead::Begin): what it made, and the
    // registry it loads (the window and its Archive1 do not exist yet).
    bool ahead = false;
    std::string spoolFileName;
    std::string unpackDir;
    TZLBArchive registry;
    // The engine's end is passed on to the window once one has taken the start-up
    // over; until then it is only noted.
    std::mutex finishLock;
    bool finished = false;
    TStartUpWindow* window = nullptr;
    // After a run that unpacked everything, the spool file is deleted on the
    // engine's thread (a large one takes a while to give back): -1 not tried, 0
    // deleted, else the system's error.
    int spoolDeleted = -1;

    // Joined by the engine's run before it reports its end (and by its own end).
    TSpoolCopy spoolCopy;
    // Where a small book begun ahead waits, once its CRC has matched, before its
    // first write (StartUnpacking); open once Qt has started, or the start-up
    // is taken over or ended.
    std::mutex writesLock;
    std::condition_variable writesAllowed;
    bool writesOpen = true;
    // A run still waiting there is let go before the engine, below, waits for it.
    ~TStartUp() { OpenWrites(); }
    void OpenWrites()
    {
        {
            std::lock_guard<std::mutex> guard(writesLock);
            writesOpen = true;
        }
        writesAllowed.notify_all();
        unpackingProcess.Go();
    }
    // While it runs, the engine alone uses the registry and the unpack folder;
    // the window's thread only reads the folder's name.
    TUnpackEngine Unpacking;
    std::string pendingStartPage;
    bool firstPagePending = false;
    // Between the two halves of a start-up not begun ahead: the program file
    // (standing at the archive's first byte) and the spool file, for the copy.
    std::unique_ptr<TFileStream> program;
    std::unique_ptr<TFileStream> spool;
    // A book begun ahead is copied and unpacked by a child process instead, where
    // the program can fork one (StartUnpacking); its result is the spool file's
    // deletion (spoolDeleted). Last, so that it ends first: its end is told
    // through the members above.
    platform::TForkedRun unpackingProcess;

    // The spool file has been deleted: its lock (a descriptor of the file) is all
    // that still holds its bytes, on disk or, in a temporary folder kept in
    // memory, in memory.
    void SpoolFileGone() { spoolLock.Release(); }

    // The run, whichever of the two does it.
    bool RunFailed() const
    {
        return unpackingProcess.Started() ? unpackingProcess.Failed()
                                          : Unpacking.Failed() || spoolCopy.Failure() != nullptr;
    }
    void CancelRun()
    {
        spoolCopy.Stop();
        Unpacking.Cancel();
        unpackingProcess.Cancel();
    }
    // Waits for the run's end; throws its failure, the copy's first (it began first).
    TUnpackEngine::TOutcome WaitForRun()
    {
        if (unpackingProcess.Started())
            return unpackingProcess.Wait().Cancelled ? TUnpackEngine::TOutcome::Cancelled
                                                     : TUnpackEngine::TOutcome::Unpacked;
        TUnpackEngine::TOutcome outcome = TUnpackEngine::TOutcome::Cancelled;
        std::exception_ptr failure;
        try {
            outcome = Unpacking.Wait();
        } catch (...) {
            failure = std::current_exception();
        }
        spoolCopy.RethrowFirst(failure);
        return outcome;
    }
};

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


// Starts the engine on the copy and the unpacking for s.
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
        // Once the spool file is gone, its lock (a descriptor of the file) is all
        // that still holds its bytes, on disk or, in a temporary folder kept in
        // memory, in memory. They go now, before the first page opens, not with
        // the window.
        if (deleted == 0)
            s.SpoolFileGone();
        TStartUpWindow* tell = nullptr;
        {
            std::lock_guard<std::mutex> guard(s.finishLock);
            s.finished = true;
            s.spoolDeleted = deleted;
            tell = s.window;
        }
        if (tell)
            tell->StartUpFinished();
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

} // namespace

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

// ---- One window's start-up ------------------------------------------------------

TBookStartUp::TBookStartUp(TStartUpAhead* ahead)
    : s(ahead && ahead->startUp ? std::move(ahead->startUp) : std::make_unique<TStartUp>())
{
    // A start-up taken over writes from now on, whoever began it.
    s->OpenWrites();
}

TBookStartUp::~TBookStartUp()
{
    Stop();
}

const std::string& TBookStartUp::SpoolFileName() const
{
    return s->spoolFileName;
}

const std::string& TBookStartUp::UnpackDir() const
{
    return s->unpackDir;
}

bool TBookStartUp::SpoolBook(const TBookSource& source, TStartUpWindow& window)
{
    // A start-up begun ahead that this window does not take over goes.
    const auto abandonAhead = [](std::unique_ptr<TStartUp>& begun) {
        if (!begun->ahead)
            return;
        TStartUpAhead(std::move(begun)).Abandon();
        begun = std::make_unique<TStartUp>();
    };
    const BookLocation location = book::MarkerTest(source.Locator, source.Marker);
    if (!location.Attached) {
        abandonAhead(s);
        return false;
    }
    std::unique_ptr<TFileStream> program;
    try {
        program = std::make_unique<TFileStream>(source.ProgramFile, TFileStream::fmOpenRead);
    } catch (const EInOutError&) {
        abandonAhead(s);
        window.ShowStartUpMessage("Could not open EXE file!");
        return true;
    }
    try {
        program->SetPosition(location.BookOffset);
        s->pendingStartPage = window.ApplyBookHeader(*program);
    } catch (...) {
        abandonAhead(s);
        throw;
    }
    if (s->ahead)
        return true;   // made, and being filled, since before the window
    try {
        // The private temporary folder is made (and checked) by the first thing that
        // creates something in it; one that is not safe to use counts as a spool
        // file that cannot be created, and nothing in it is touched. A safe one is
        // first rid of what crashed viewers left.
        const std::string tempPath = GetTempPath();
        platform::PrepareTempFolder(tempPath);
        viewer::SweepAbandoned(tempPath);
        s->spoolFileName = viewer::CreateSpoolFile(tempPath, s->spoolLock);
        s->spool = std::make_unique<TFileStream>(s->spoolFileName, TFileStream::fmOpenReadWrite);
    } catch (const EInOutError&) {
        // An empty spool file would open as an archive without entries.
        if (!s->spoolFileName.empty())
            DeleteFile(s->spoolFileName);
        s->spoolFileName.clear();
        s->spoolLock.Release();
        program.reset();
        window.ShowStartUpMessage("Could not create temporary ZLB file!");
        return true;
    }
    // The copy itself is the first step of the run (StartRun).
    s->program = std::move(program);
    return true;
}

const std::string& TBookStartUp::MakeUnpackDir()
{
    // Only a spool file this viewer made is opened. Without one (a refused
    // temporary folder, a spool file that could not be made, a program file that
    // could not be read) nothing in the temporary folder is looked at; the reader
    // is told what a missing spool file tells.
    if (s->spoolFileName.empty())
        throw Exception("Archive file not found");
    if (!s->ahead) {
        try {
            s->unpackDir = viewer::CreateUnpackDir(GetTempPath(), s->unpackLock);
        } catch (...) {
            // The spool file stays, as after any failed start-up, but closed.
            s->program.reset();
            s->spool.reset();
            throw;
        }
    }
    return s->unpackDir;
}

bool TBookStartUp::StartRun(TStartUpWindow& window, TZLBArchive* registry)
{
    if (!s->ahead)
        StartUnpacking(*s, s->spoolFileName, s->unpackDir, std::move(s->program), std::move(s->spool), registry);
    bool finished = false;
    {
        std::lock_guard<std::mutex> guard(s->finishLock);
        finished = s->finished;
        if (!finished)
            s->window = &window;
    }
    s->firstPagePending = true;
    if (!finished)
        return false;
    // Unpacked already (a book begun ahead that is small enough): the page is
    // opened at once. A failure is reported once the window stands.
    if (!s->RunFailed())
        return true;
    window.StartUpFinished();
    return false;
}

std::string TBookStartUp::FirstPage()
{
    if (!s->firstPagePending)
        return {};
    s->firstPagePending = false;
    // A failure (of the copy, of opening, of an entry) is reported from here; the
    // copy began first, so its failure is the one the reader is told.
    if (s->WaitForRun() == TUnpackEngine::TOutcome::Cancelled)
        return {};
    int deleted = -1;
    {
        std::lock_guard<std::mutex> guard(s->finishLock);
        deleted = s->spoolDeleted;
    }
    if (deleted < 0)
        deleted = DeleteFile(s->spoolFileName) ? 0 : errno;
    if (deleted != 0) {
        errno = deleted;
        RaiseLastOSError("Cannot delete file \"" + s->spoolFileName + "\"");
    }
    // The run has given back the bytes of a spool file it deleted; one deleted
    // here goes the same way.
    s->SpoolFileGone();
    return s->unpackDir + viewer::ToNativeSeparators(viewer::StartPageWithoutDrive(s->pendingStartPage));
}

void TBookStartUp::Stop()
{
    if (!s->firstPagePending)
        return;
    s->firstPagePending = false;
    s->OpenWrites();
    s->CancelRun();
    try {
        s->WaitForRun();
    } catch (...) {
        // A failure is no longer of interest to a window that is closing; the spool
        // file stays, as after any failed unpacking.
        return;
    }
    // The window is closing: leave nothing behind, the spool file included.
    DeleteFile(s->spoolFileName);
}

void TBookStartUp::UnpackDirRemoved()
{
    s->unpackLock.Release();
}
