#pragma once
// The book's start-up apart from the window: the spool file and the unpack folder
// and their locks, the copy to the spool file, the engine's run on the book, the
// start-up begun ahead of the window and its hand-over to one.
#include "app/BookImage.h"
#include "archive/ZLIBArchive.h"
#include "platform/FileSystem.h"
#include "platform/ForkedRun.h"
#include "platform/Streams.h"
#include "unpack/UnpackEngine.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

// Where the book comes from. The program hands in its own file and records; the
// window tests hand in a book file they made and records pointing into it.
struct TBookSource {
    std::string ProgramFile;
    BookRecord Locator{};
    BookRecord Marker{};
};
TBookSource RunningProgramBook();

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


struct TStartUp {
    // Held while the spool file and the unpack folder are this viewer's, so that no
    // other viewer's start-up takes them for a crashed one's and sweeps them; the
    // spool file's goes once the file is deleted (StartUnpacking).
    TPathLock spoolLock;
    TPathLock unpackLock;

    // Begun ahead of the window (BeginStartUp): what it made, and the registry it
    // loads (the window and its Archive1 do not exist yet).
    bool ahead = false;
    std::string spoolFileName;
    std::string unpackDir;
    TZLBArchive registry;
    // The engine's end is passed on to the window once one has taken the start-up
    // over; until then it is only noted.
    std::mutex finishLock;
    bool finished = false;
    std::function<void()> onFinished;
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
    // While it runs, the engine alone uses Archive1 and UnpackDir's folder; the
    // window's thread only reads UnpackDir.
    TUnpackEngine Unpacking;
    std::string pendingStartPage;
    bool firstPagePending = false;
    // A book begun ahead is copied and unpacked by a child process instead, where
    // the program can fork one (StartUnpacking); its result is the spool file's
    // deletion (spoolDeleted). Last, so that it ends first: its end is told
    // through the members above.
    platform::TForkedRun unpackingProcess;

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

// Starts the engine on the copy and the unpacking for s.
void StartUnpacking(TStartUp& s, const std::string& spoolFile, const std::string& unpackDir,
                    std::unique_ptr<TFileStream> program, std::unique_ptr<TFileStream> spool,
                    TZLBArchive* registry);

class TMainForm;

// A start-up begun ahead of the window (Begin). Until a window
// takes it over, ending it (or Abandon) stops the copying and unpacking and
// removes the spool file and the unpack folder.
class TStartUpAhead {
public:
    // Begins the start-up's copying and unpacking of source's book before Qt and
    // the window are made: the spool file and the unpack folder are made and the
    // book copied, verified and unpacked (by a child process where the program
    // can still fork one, else on threads of its own: StartUnpacking) while the
    // program connects to the display and builds its window. Only what the show
    // handler would do without a single failure is begun: an unattached viewer,
    // a header that cannot be read, a temporary folder, spool file or unpack
    // folder that cannot be had leave nothing begun and nothing made (null), and
    // the show handler then meets and reports the failure itself. What goes
    // wrong once the copy has begun is reported by the window, as without this.
    static std::unique_ptr<TStartUpAhead> Begin(const TBookSource& source);
    explicit TStartUpAhead(std::unique_ptr<TStartUp> begun);
    ~TStartUpAhead();
    TStartUpAhead(const TStartUpAhead&) = delete;
    TStartUpAhead& operator=(const TStartUpAhead&) = delete;
    // Also from a program that is about to end at once (no display after all).
    void Abandon();
    // A small book waits with its first write until the program has made its
    // application object (or a window takes the start-up over): see
    // StartUnpacking.
    void LetWritesBegin();
    const std::string& SpoolFileName() const;
    const std::string& UnpackDir() const;

private:
    friend class TMainForm;
    std::unique_ptr<TStartUp> startUp;
};
