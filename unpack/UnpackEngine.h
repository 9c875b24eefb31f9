#pragma once
// The unpacking engine: opens and verifies one archive, then unpacks (or only
// checks) all its entries on a few worker threads that take them from one queue.
// The viewer's start-up and book-binder's extract and verify all unpack through
// it. (The large entries are handed out first, so that none of them holds up the
// end, and the folders' entries in turns, so that workers side by side create
// their files in different folders.)
//
// What comes out is what unpacking the entries one after the other with
// TZLBArchive::ExtractFile (or ExtractToStream) gives:
// - the first failure in registry order is the one reported, with the same
//   message, and every entry in front of it has been unpacked (entries behind it
//   that were already under way may have been unpacked too);
// - entries that land on the same file keep the archive's order: an entry that
//   replaces an earlier one's file is written only once every entry in front of
//   it is done, so the later entry wins, every run;
// - each folder is created once, by the first entry that needs it.
// Cancelling stops every worker within one chunk of output.
#include "archive/ZLIBArchive.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Where each entry's file goes.
enum class TEntryPlacement {
    // The viewer's rule: Folder + the entry's stored folder (up to its last
    // backslash or colon, first character and doubled backslashes dropped) +
    // EntryName; the folder's creation is not checked. Every entry's name and
    // folder are checked before anything is created.
    StoredFolderPart,
    // ExtractFile with ExtractWithPath: Folder + StoredPath + EntryName; a folder
    // that is not there after creating it is "Unable to create destination path"
    // (the folder and the system's reason nested in it).
    StoredPath,
    // No file at all: every entry is inflated (and checked with CheckCRC) only.
    CheckOnly,
};

// Calls into the workers for tests, each from the worker thread concerned; a test
// may block in one to hold that worker where it stands.
struct TUnpackTestHooks {
    std::function<void(int32_t Index)> EntryTaken;                 // before anything is done for it
    std::function<void(int32_t Index, int64_t Written)> ChunkDone;   // after each chunk of output
    std::function<void(int32_t Index)> WaitingForEarlier;          // it replaces an earlier file and waits
    std::function<void(int32_t Index)> EntryDone;                  // unpacked, or failed
    // A large entry is to be inflated whole in buffers that hold bytes, and all
    // the workers' large buffers now hold held bytes.
    std::function<void(int32_t Index, int64_t Bytes, int64_t Held)> InflatingWhole;
    std::function<int64_t(const std::string& Folder)> FreeSpace;   // stands for the file system's free bytes
};

// Large enough for several entries of tens of megabytes side by side, small
// enough that the viewer, whose engine and window hold the rest, stays within
// its share of memory.
constexpr int64_t DefaultInFlightBudget = int64_t(96) << 20;

struct TUnpackJob {
    std::string ArchiveFile;
    int64_t ArchiveOffset = 0;   // where the archive begins inside ArchiveFile; it runs to the end
    TEntryPlacement Placement = TEntryPlacement::StoredPath;
    std::string Folder;          // the folder the entries go into (native)
    bool CheckCRC = false;       // compare each entry's CRC-32 with EntryCRC
    int32_t Workers = 0;         // 0: as many as suit the book and the machine
    // Cores the run leaves to the rest of the program (the viewer's window, and the
    // browser engine's processes, start while the book is unpacked): the archive's
    // CRC and the unpacking each use at most the machine's cores less these.
    int32_t CoresLeft = 0;
    // Bytes that entries inflated whole beyond WholeEntryLimit may hold at once,
    // all workers together (their packed bytes and their content). An entry
    // that does not fit in what is left of it when its turn comes streams
    // through zlib in chunks instead; 0 streams every such entry.
    int64_t InFlightBudget = DefaultInFlightBudget;
    // The component that opens the archive and holds its one registry for the
    // run (the window's own); the engine's own when null. Closed after a run that
    // unpacked everything; left open after a failure, as unpacking leaves it.
    TZLBArchive* Registry = nullptr;
    // Runs first, on the engine's thread, before the archive is opened (the
    // viewer starts its spool copy here); Cancelled tells whether to stop early.
    // What it throws is the run's failure, and nothing is opened then.
    std::function<void(const std::function<bool()>& Cancelled)> Prepare;
    // Runs once the archive is open and verified, before anything is unpacked
    // (book-binder makes its target folder here); what it throws is the failure.
    std::function<void()> Opened;
    TUnpackTestHooks TestHooks;
};

class TUnpackEngine {
public:
    enum class TOutcome { Unpacked, Cancelled };
    // Where the last run failed: in the job's Prepare, in opening the archive, or
    // once it was open (Opened, or unpacking its entries).
    enum class TStage { Prepare, Open, Unpack };

    TUnpackEngine();
    // Cancels a run still under way and waits for it.
    ~TUnpackEngine();
    TUnpackEngine(const TUnpackEngine&) = delete;
    TUnpackEngine& operator=(const TUnpackEngine&) = delete;

    // Runs the job on the calling thread (and its workers) and returns when it is
    // done; throws the first failure.
    TOutcome Run(const TUnpackJob& Job);

    // Starts the job on a thread of its own and returns at once. Finished, when
    // set, is called on that thread once the run has ended, whatever its outcome.
    void Start(TUnpackJob Job, std::function<void()> Finished = {});
    // Waits for a started run; throws its failure (once; afterwards it returns
    // the outcome). Without a started run: Unpacked.
    TOutcome Wait();
    // Asks a run to stop; returns at once (Wait to see it end).
    void Cancel();
    // A run has been started and not yet waited for.
    bool Started() const;
    // A started run that has ended (its Finished has been called) failed; Wait
    // throws the failure.
    bool Failed() const;
    TStage FailedIn() const;
    // The number of entries of the last run's archive (0 until it is open).
    int32_t EntryCount() const;

    // Workers that suit entries entries of bytes content bytes in all on cores cores:
    // one for a small book, about one per core for a large one.
    static int32_t WorkersFor(int32_t entries, int64_t bytes, int32_t cores);
    // Entries up to this many bytes are inflated whole, in memory, in one go,
    // in each worker's own buffers; larger ones too, in buffers of their own,
    // while the job's InFlightBudget has room for them, and otherwise stream
    // through zlib in chunks, so memory stays flat.
    static constexpr int64_t WholeEntryLimit = 1 << 20;
    // Output moves in chunks of this many bytes (cancelling waits for one at most).
    static constexpr int64_t ChunkBytes = 256 << 10;

private:
    struct TRun;
    // Ends a run still under way (cancelled, waited for) and makes a fresh one.
    void NewRun();
    std::unique_ptr<TRun> run;
};
