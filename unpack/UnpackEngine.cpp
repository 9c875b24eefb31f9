#include "UnpackEngine.h"

#include "RoomCheck.h"
#include "archive/StoredPaths.h"
#include "archive/ZDecompressionStream.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// A failed entry leaves in its file what the component's 4096-byte chunks had
// written before the failing one.
constexpr int64_t ComponentChunk = 4096;
// Entries of at least this many bytes are handed out first.
constexpr int32_t EarlyEntrySize = 512 << 10;
// Packed bytes of a streamed entry are read in blocks of this.
constexpr int64_t InputBlock = 256 << 10;

// Thrown inside a worker when the run is cancelled; never leaves the engine.
struct TCancelled {};

// "File (index) is corrupt", with what inflating found wrong nested in it.
[[noreturn]] void ThrowCorruptBecause(int32_t index, const std::string& cause)
{
    try {
        throw EZDecompressionError(cause);
    } catch (...) {
        std::throw_with_nested(Exception(FormatText("File (%d) is corrupt", index)));
    }
}

// A path with every run of '/' made one and every "." element dropped: two
// entries whose paths differ only so land on the same file.
std::string PathKey(const std::string& path)
{
    std::string key;
    size_t begin = 0;
    while (begin <= path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos)
            end = path.size();
        const std::string_view element(path.data() + begin, end - begin);
        if (!element.empty() && element != ".") {
            key += '/';
            key += element;
        }
        begin = end + 1;
    }
    return key;
}

struct TPlannedFolder {
    std::string Path;
    std::vector<std::string> Keys;   // its own key and that of every folder above it
    std::once_flag Once;
    bool Ready = false;
    int Error = 0;   // errno of the failure to make it
};

// The files entries make, each as its folder and its name (the name's bytes stay
// in the registry for the run): an open-addressed table, with nothing allocated
// per file.
class TMadeFiles {
public:
    explicit TMadeFiles(size_t files) : slots(std::bit_ceil(files * 2 + 2)) {}
    // False when the file was there already.
    bool Add(int32_t folder, std::string_view name)
    {
        TSlot& slot = Find(folder, name);
        if (slot.Folder >= 0)
            return false;
        slot = {folder, name};
        return true;
    }
    bool Has(int32_t folder, std::string_view name) { return Find(folder, name).Folder >= 0; }

private:
    struct TSlot {
        int32_t Folder = -1;   // -1: empty
        std::string_view Name;
    };
    TSlot& Find(int32_t folder, std::string_view name)
    {
        const size_t mask = slots.size() - 1;
        size_t at = (std::hash<std::string_view>()(name) ^ (static_cast<size_t>(folder) * 0x9E3779B97F4A7C15u)) & mask;
        while (slots[at].Folder >= 0 && (slots[at].Folder != folder || slots[at].Name != name))
            at = (at + 1) & mask;
        return slots[at];
    }
    std::vector<TSlot> slots;
};

struct TPlannedEntry {
    int32_t Folder = -1;           // index into the folders; -1 for none
    bool Ordered = false;          // written only once every entry in front of it is done
    std::exception_ptr Refused;    // raised when its turn comes
};

// One worker's inflating state, kept from entry to entry.
class TInflater {
public:
    TInflater()
    {
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK)
            throw Exception("Unable to initialise the decompressor");
        whole = libdeflate_alloc_decompressor();
        if (!whole) {
            inflateEnd(&zs);
            throw std::bad_alloc();
        }
    }
    ~TInflater()
    {
        inflateEnd(&zs);
        libdeflate_free_decompressor(whole);
    }
    TInflater(const TInflater&) = delete;
    TInflater& operator=(const TInflater&) = delete;

    z_stream zs{};
    libdeflate_decompressor* whole = nullptr;
    std::vector<uint8_t> input;    // packed bytes: a whole entry's, or a block of them
    std::vector<uint8_t> buffer;   // output: a whole entry, or a chunk
    // A large entry's packed bytes and content, counted against the run's
    // budget for as long as they are held: kept for the next large entry
    // (mapping and unmapping megabytes on every entry stalls every thread of
    // the process on its memory map) and given back when a small one comes.
    std::unique_ptr<uint8_t[]> large;
    int64_t largeBytes = 0;
};

} // namespace

struct TUnpackEngine::TRun {
    TUnpackJob job;
    std::function<void()> finished;
    std::thread thread;
    bool threaded = false;
    std::optional<TOutcome> outcome;
    std::exception_ptr failure;
    TStage stage = TStage::Prepare;

    std::atomic<bool> cancel{false};
    std::mutex lock;
    std::condition_variable changed;

    // The archive, open for the run.
    TZLBArchive ownRegistry;
    TZLBArchive* archive = &ownRegistry;
    std::optional<TFileStream> source;   // read by every worker at once, each at its own offsets
    int64_t sourceBase = 0;              // the archive's first byte in it
    int64_t archiveSize = 0;
    int32_t count = 0;
    std::deque<TPlannedFolder> folders;
    std::vector<TPlannedEntry> plan;

    // The queue: the large entries first, so that none of them is left to the
    // end to hold the others up, then the rest, then the entries that wait for
    // the ones in front of them (Ordered) in registry order, so every entry in
    // front of one has been handed out when it is. The first two parts take the
    // folders in turns (MakeQueue).
    std::vector<int32_t> queue;
    std::atomic<int32_t> next{0};   // the next place in the queue to hand out
    // The first failure in registry order and what is done so far: written under
    // lock; firstFailure is also read without it.
    std::atomic<int32_t> firstFailure{0};
    std::exception_ptr firstFailureError;
    std::vector<uint8_t> done;
    int32_t donePrefix = 0;   // every entry below it is done
    // What the workers' large buffers hold now, against job.InFlightBudget.
    std::atomic<int64_t> inFlight{0};
    // Room of at least bytes in inflater.large, or false (nothing changed)
    // where the budget has none left.
    bool HoldLarge(TInflater& inflater, int64_t bytes)
    {
        if (inflater.largeBytes >= bytes)
            return true;
        const int64_t more = bytes - inflater.largeBytes;
        int64_t held = inFlight.load();
        do {
            if (held + more > job.InFlightBudget)
                return false;
        } while (!inFlight.compare_exchange_weak(held, held + more));
        // The room it had goes into the new one: given up first, so that the
        // two are never held at once.
        inflater.large.reset();
        inflater.large.reset(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]);
        if (!inflater.large) {
            inFlight -= bytes;
            inflater.largeBytes = 0;
            return false;
        }
        inflater.largeBytes = bytes;
        return true;
    }
    void DropLarge(TInflater& inflater)
    {
        inflater.large.reset();
        inFlight -= std::exchange(inflater.largeBytes, 0);
    }

    TOutcome Execute();
    int32_t CoresToUse() const
    {
        const auto cores = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
        return std::max(cores - std::max(job.CoresLeft, 0), 1);
    }
    void Open();
    void OpenSource();
    void Plan();
    void MakeQueue();
    void Work();
    void UnpackEntry(int32_t index, TInflater& inflater);
    bool WaitForEarlier(int32_t index);
    void Finish(int32_t index, std::exception_ptr error);
    void CheckCancel() const
    {
        if (cancel.load(std::memory_order_relaxed))
            throw TCancelled{};
    }
};

TUnpackEngine::TUnpackEngine() = default;

TUnpackEngine::~TUnpackEngine()
{
    if (!run)
        return;
    Cancel();
    try {
        Wait();
    } catch (...) {
        // A run cancelled by its owner's end has nobody to report to.
    }
}

int32_t TUnpackEngine::WorkersFor(int32_t entries, int64_t bytes, int32_t cores)
{
    const int64_t wanted = std::max<int64_t>(entries / 16, bytes / (int64_t(4) << 20));
    return static_cast<int32_t>(std::clamp<int64_t>(wanted, 1, std::max(cores, 1)));
}

void TUnpackEngine::NewRun()
{
    if (run) {
        Cancel();
        try {
            Wait();
        } catch (...) {
            // The run being replaced reports to nobody any more.
        }
    }
    run = std::make_unique<TRun>();
}

TUnpackEngine::TOutcome TUnpackEngine::Run(const TUnpackJob& Job)
{
    NewRun();
    run->job = Job;
    return run->Execute();
}

void TUnpackEngine::Start(TUnpackJob Job, std::function<void()> Finished)
{
    NewRun();
    run->job = std::move(Job);
    run->finished = std::move(Finished);
    TRun* const r = run.get();
    const auto body = [r] {
        try {
            r->outcome = r->Execute();
        } catch (...) {
            r->failure = std::current_exception();
        }
        if (r->finished)
            r->finished();
    };
    try {
        r->thread = std::thread(body);
        r->threaded = true;
    } catch (const std::system_error&) {
        body();   // no thread to be had: the run still happens, here and now
    }
}

TUnpackEngine::TOutcome TUnpackEngine::Wait()
{
    if (!run)
        return TOutcome::Unpacked;
    if (run->threaded && run->thread.joinable())
        run->thread.join();
    if (run->failure)
        std::rethrow_exception(std::exchange(run->failure, nullptr));
    return run->outcome.value_or(TOutcome::Cancelled);
}

void TUnpackEngine::Cancel()
{
    if (!run)
        return;
    {
        std::lock_guard<std::mutex> guard(run->lock);
        run->cancel = true;
    }
    run->changed.notify_all();
}

bool TUnpackEngine::Started() const
{
    return run && run->threaded && run->thread.joinable();
}

bool TUnpackEngine::Failed() const
{
    return run && run->failure;
}

TUnpackEngine::TStage TUnpackEngine::FailedIn() const
{
    return run ? run->stage : TStage::Prepare;
}

int32_t TUnpackEngine::EntryCount() const
{
    return run ? run->count : 0;
}

// ---- one run ----------------------------------------------------------------

TUnpackEngine::TOutcome TUnpackEngine::TRun::Execute()
{
    stage = TStage::Prepare;
    if (job.Prepare)
        job.Prepare([this] { return cancel.load(); });
    if (cancel)
        return TOutcome::Cancelled;

    // The registry is loaded and the entries planned while the archive's CRC is
    // being computed; nothing is created before it has matched. The failure told
    // is the one the steps give one after the other: a CRC that does not match
    // before a registry that cannot be read, that before a refused entry.
    stage = TStage::Open;
    Open();
    std::exception_ptr planFailure;
    int32_t workers = 1;
    int64_t totalBytes = 0;
    try {
        Plan();
        for (int32_t i = 0; i < count; ++i)
            totalBytes += std::max(archive->Entry(i).ContentSize, 0);
        const int32_t cores = CoresToUse();
        workers = std::clamp(job.Workers > 0 ? job.Workers : WorkersFor(count, totalBytes, cores), 1, std::max(count, 1));
        MakeQueue();
    } catch (...) {
        planFailure = std::current_exception();
    }
    archive->CheckOpenedArchive();
    OpenSource();
    stage = TStage::Unpack;
    if (!planFailure && job.Placement != TEntryPlacement::CheckOnly)
        unpack::CheckRoom(job.Folder, totalBytes,
                          job.TestHooks.FreeSpace ? job.TestHooks.FreeSpace(job.Folder) : unpack::FreeBytesAt(job.Folder));
    if (job.Opened)
        job.Opened();
    if (planFailure)
        std::rethrow_exception(planFailure);

    firstFailure = count;
    done.assign(static_cast<size_t>(count), 0);
    std::vector<std::thread> helpers;
    int32_t inline_ = 1;   // workers run on this thread, one after the other
    for (int32_t w = 1; w < workers; ++w) {
        try {
            helpers.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            ++inline_;   // no thread to be had: the worker's share is taken here
        }
    }
    for (int32_t w = 0; w < inline_; ++w)
        Work();
    for (std::thread& helper : helpers)
        helper.join();

    if (cancel)
        return TOutcome::Cancelled;
    if (firstFailureError)
        std::rethrow_exception(firstFailureError);
    archive->CloseArchive();
    source.reset();
    return TOutcome::Unpacked;
}

// The component opens the archive and loads the one registry, its CRC still
// being computed (CheckOpenedArchive waits for it); once it has matched, the
// archive is opened once more (OpenSource), and every worker reads its entries'
// bytes through that one descriptor, each at its own offsets.
void TUnpackEngine::TRun::Open()
{
    if (job.Registry)
        archive = job.Registry;
    archive->BeginOpenArchivePart(job.ArchiveFile, job.ArchiveOffset, CoresToUse());
    count = archive->FileCount();   // "No archive is currently open" for an empty name
}

void TUnpackEngine::TRun::OpenSource()
{
    const std::string& name = job.ArchiveFile;
    try {
        source.emplace(name, TFileStream::fmOpenRead);
        sourceBase = job.ArchiveOffset;
        archiveSize = std::max<int64_t>(source->GetSize() - sourceBase, 0);
    } catch (const EInOutError&) {
        std::throw_with_nested(Exception(FormatText("Unable to open file (%s)", name.c_str())));
    }
}

void TUnpackEngine::TRun::Plan()
{
    plan.resize(static_cast<size_t>(count));
    // Checking alone plans as extracting does, so it refuses what extracting
    // would: the same entry, for the same reason (only the folder is left out).
    const bool checkOnly = job.Placement == TEntryPlacement::CheckOnly;

    // A registry holds a folder's entries one after the other: each stored path is
    // turned into its folder once, and an entry with the stored path of the one
    // before takes its folder without a look-up.
    constexpr int32_t Refused = -2;   // a stored path whose folder is unsafe
    std::unordered_map<std::string, int32_t> folderOfStored;   // stored path as in the record -> folder
    std::unordered_map<std::string, int32_t> folderOfKey;      // PathKey of a folder -> folder
    // What earlier entries made. Their files, each as its folder and name (the
    // name's bytes stay in the registry for the run); the names of the folders made
    // below each folder key, for every folder and every folder above it.
    TMadeFiles files(static_cast<size_t>(count));
    std::unordered_map<std::string, std::unordered_set<std::string>> foldersBelow;
    std::vector<const std::unordered_set<std::string>*> foldersIn;   // per folder: foldersBelow of its key
    // An entry whose file is one an earlier entry made, or stands where an earlier
    // entry made a folder, or whose folder lies below an earlier entry's file,
    // waits for the entries in front of it. The last is settled for a folder when
    // it is first needed; only once a file has come to stand on a folder made
    // earlier can it change later, and then every entry's folder is looked at.
    std::vector<uint8_t> belowFile;
    bool fileOnFolder = false;
    const auto belowAFile = [&](const TPlannedFolder& folder) {
        for (size_t k = 0; k < folder.Keys.size(); ++k) {
            const std::string& key = folder.Keys[k];
            const auto parent = folderOfKey.find(k + 1 < folder.Keys.size() ? folder.Keys[k + 1] : std::string());
            // Only planned folders hold files.
            if (parent != folderOfKey.end() &&
                files.Has(parent->second, std::string_view(key).substr(key.rfind('/') + 1)))
                return true;
        }
        return false;
    };

    const uint8_t* previousStored = nullptr;
    int32_t previousFolder = -1;
    for (int32_t i = 0; i < count; ++i) {
        const ArchiveEntry& entry = archive->Entry(i);
        TPlannedEntry& planned = plan[static_cast<size_t>(i)];
        const std::string_view name(reinterpret_cast<const char*>(entry.EntryName + 1), entry.EntryName[0]);
        // The viewer's rule joins only the stored path's folder part.
        const auto storedOf = [&] {
            const std::string storedPath = zlb::ShortStringValue(entry.StoredPath);
            return job.Placement == TEntryPlacement::StoredFolderPart
                       ? NormalizeStoredPath(viewer::StoredFolderPart(storedPath))
                       : storedPath;
        };
        int32_t folder;
        if (previousStored && std::memcmp(previousStored, entry.StoredPath, size_t{1} + entry.StoredPath[0]) == 0) {
            folder = previousFolder;
        } else {
            const auto [at, added] = folderOfStored.try_emplace(zlb::ShortStringValue(entry.StoredPath), Refused);
            if (added) {
                if (const std::string stored = storedOf(); zlb::IsSafeStoredFolder(stored)) {
                    std::string path = job.Placement == TEntryPlacement::StoredFolderPart
                                           ? ExcludeTrailingPathDelimiter(job.Folder + viewer::ToNativeSeparators(stored))
                                           : zlb::JoinStoredPath(job.Folder, stored);
                    const std::string key = PathKey(path);
                    const auto [known, first] = folderOfKey.try_emplace(key, static_cast<int32_t>(folders.size()));
                    if (first) {
                        TPlannedFolder& made = folders.emplace_back();
                        made.Path = std::move(path);
                        for (size_t cut = key.size(); cut != std::string::npos && cut > 0; cut = key.rfind('/', cut - 1))
                            made.Keys.push_back(key.substr(0, cut));
                        for (const std::string& k : made.Keys) {
                            const size_t last = k.rfind('/');
                            foldersBelow[k.substr(0, last)].insert(k.substr(last + 1));
                        }
                        foldersIn.push_back(&foldersBelow[key]);
                        belowFile.push_back(belowAFile(made) ? 1 : 0);
                    }
                    at->second = known->second;
                }
            }
            folder = at->second;
            previousStored = entry.StoredPath;
            previousFolder = folder;
        }

        // Every entry's place first in the viewer's placement: nothing at all is
        // created when one of them would land outside the unpack folder. Otherwise
        // refused as ExtractFile refuses them: when their turn comes, entries in
        // front unpacked. (A safe folder leaves only the name to refuse.)
        if (folder == Refused || !zlb::IsSafeEntryName(name)) {
            const std::string problem = zlb::UnsafeEntryProblem(i, std::string(name), folder == Refused ? storedOf() : "");
            if (job.Placement == TEntryPlacement::StoredFolderPart)
                throw Exception(problem);
            planned.Refused = std::make_exception_ptr(Exception(problem));
            continue;
        }
        planned.Folder = folder;

        const auto f = static_cast<size_t>(folder);
        bool ordered = belowFile[f] != 0 || (fileOnFolder && belowAFile(folders[f]));
        if (ordered && checkOnly) {
            planned.Refused = std::make_exception_ptr(Exception("Unable to create destination path"));
            continue;
        }
        if (!foldersIn[f]->empty() && foldersIn[f]->count(std::string(name)) != 0) {
            if (checkOnly) {
                // Named as extracting names it, below a folder left out.
                std::string file = folders[f].Path + "/" + std::string(name);
                if (job.Folder.empty())
                    file.erase(0, file.find_first_not_of('/'));
                planned.Refused = std::make_exception_ptr(
                    EInOutError(EISDIR, "Cannot create file \"" + file + "\". " + SysErrorMessage(EISDIR)));
                continue;
            }
            ordered = true;
            fileOnFolder = true;
        }
        if (!files.Add(folder, name))
            ordered = true;
        planned.Ordered = ordered;
    }
}

// Creating a file holds its folder locked in the kernel, so workers that create
// files side by side in one folder wait for each other (and spin while they
// wait, which costs as much as it idles). Files come in registry order folder
// by folder; handed out so, every worker would be in the same folder at the same
// time. So each part of the queue spreads every folder's entries evenly over its
// length: the k-th of a folder's n entries goes at about (k + 1/2) / n of the
// way, each folder in registry order, and workers side by side are in as many
// different folders as the book has.
void TUnpackEngine::TRun::MakeQueue()
{
    queue.clear();
    queue.reserve(static_cast<size_t>(count));
    const auto early = [&](int32_t i) {
        return archive->Entry(i).ContentSize >= EarlyEntrySize;
    };
    // Per folder, counted from -1 (no folder) on.
    std::vector<int32_t> inFolder(folders.size() + 1);   // entries of the part
    std::vector<int32_t> seen(folders.size() + 1);
    std::vector<std::pair<double, int32_t>> placed;
    placed.reserve(static_cast<size_t>(count));
    const auto spread = [&](const std::vector<int32_t>& part) {
        std::fill(inFolder.begin(), inFolder.end(), 0);
        std::fill(seen.begin(), seen.end(), 0);
        for (const int32_t i : part)
            ++inFolder[static_cast<size_t>(plan[static_cast<size_t>(i)].Folder + 1)];
        placed.clear();
        for (const int32_t i : part) {
            const auto folder = static_cast<size_t>(plan[static_cast<size_t>(i)].Folder + 1);
            const int32_t k = seen[folder]++;
            placed.emplace_back((k + 0.5) / inFolder[folder], i);
        }
        std::sort(placed.begin(), placed.end());
        for (const auto& [where, i] : placed)
            queue.push_back(i);
    };
    std::vector<int32_t> large;
    std::vector<int32_t> rest;
    for (int32_t i = 0; i < count; ++i)
        if (!plan[static_cast<size_t>(i)].Ordered)
            (early(i) ? large : rest).push_back(i);
    spread(large);
    spread(rest);
    for (int32_t i = 0; i < count; ++i)
        if (plan[static_cast<size_t>(i)].Ordered)
            queue.push_back(i);
}

void TUnpackEngine::TRun::Work()
{
    std::optional<TInflater> inflater;
    // Its large buffer goes back to the budget whichever way the worker ends.
    struct TGiveBack {
        TRun& run;
        std::optional<TInflater>& inflater;
        ~TGiveBack()
        {
            if (inflater)
                run.DropLarge(*inflater);
        }
    } giveBack{*this, inflater};
    for (;;) {
        if (cancel)
            return;
        const int32_t position = next.fetch_add(1);
        if (position >= count)
            return;
        // Nothing behind the first failure is started: it would not have been reached.
        const int32_t index = queue[static_cast<size_t>(position)];
        if (index >= firstFailure.load())
            continue;
        if (job.TestHooks.EntryTaken)
            job.TestHooks.EntryTaken(index);
        std::exception_ptr error;
        try {
            if (!inflater)
                inflater.emplace();
            UnpackEntry(index, *inflater);
        } catch (const TCancelled&) {
            return;
        } catch (...) {
            error = std::current_exception();
        }
        Finish(index, error);
        if (job.TestHooks.EntryDone)
            job.TestHooks.EntryDone(index);
    }
}

void TUnpackEngine::TRun::Finish(int32_t index, std::exception_ptr error)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (error && index < firstFailure) {
            firstFailure = index;
            firstFailureError = error;
        }
        done[static_cast<size_t>(index)] = 1;
        while (donePrefix < count && done[static_cast<size_t>(donePrefix)])
            ++donePrefix;
    }
    changed.notify_all();
}

// False when an entry in front failed: sequential unpacking would have stopped
// there, so this one is not written.
bool TUnpackEngine::TRun::WaitForEarlier(int32_t index)
{
    if (job.TestHooks.WaitingForEarlier)
        job.TestHooks.WaitingForEarlier(index);
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return cancel || firstFailure < index || donePrefix >= index; });
    if (cancel)
        throw TCancelled{};
    return firstFailure >= index;
}

void TUnpackEngine::TRun::UnpackEntry(int32_t index, TInflater& inflater)
{
    const ArchiveEntry& entry = archive->Entry(index);
    TPlannedEntry& planned = plan[static_cast<size_t>(index)];
    if (planned.Refused)
        std::rethrow_exception(planned.Refused);
    const auto corrupt = [index] { return Exception(FormatText("File (%d) is corrupt", index)); };

    std::optional<TFileStream> out;
    std::string target;   // the file to write
    if (job.Placement != TEntryPlacement::CheckOnly) {
        if (planned.Ordered && !WaitForEarlier(index))
            return;
        TPlannedFolder& folder = folders[static_cast<size_t>(planned.Folder)];
        target = folder.Path + "/" + zlb::ShortStringValue(entry.EntryName);
        // Below the job's folder element by element: a link at any depth inside
        // it is never followed.
        std::call_once(folder.Once, [&] {
            errno = 0;
            folder.Ready = ForceDirectoriesBelow(job.Folder, folder.Path);
            folder.Error = folder.Ready ? 0 : errno != 0 ? errno : EEXIST;
        });
        if (!folder.Ready && job.Placement == TEntryPlacement::StoredPath) {
            // The cause names where it failed: the first folder on the way that is
            // none (a file or a link stands there), else the folder itself.
            std::string failed = folder.Path;
            for (size_t slash = ExcludeTrailingPathDelimiter(job.Folder).size();
                 (slash = folder.Path.find('/', slash + 1)) != std::string::npos;)
                if (!DirectoryExists(folder.Path.substr(0, slash))) {
                    failed = folder.Path.substr(0, slash);
                    break;
                }
            // The component's words, as the sequential extract says them, with the
            // folder and the system's reason behind them.
            try {
                throw EInOutError(folder.Error,
                                  "Cannot create the folder \"" + failed + "\": " + SysErrorMessage(folder.Error));
            } catch (const EInOutError&) {
                std::throw_with_nested(Exception("Unable to create destination path"));
            }
        }
        // A link standing at the target's name is replaced by the file, never written
        // through (the create refuses to follow it).
        try {
            out.emplace(target, TFileStream::fmCreate);
        } catch (const EInOutError& e) {
            if (e.ErrorCode != ELOOP || !IsSymbolicLink(target))
                throw;
            DeleteFile(target);
            out.emplace(target, TFileStream::fmCreate);
        }
    }

    const int64_t offset = entry.DataOffset;
    const int64_t content = std::max<int64_t>(entry.ContentSize, 0);
    // An entry without content is never read, wherever its DataOffset points.
    if (content > 0 && offset < 0)
        throw corrupt();
    // Entry data lies in front of the trailer; no read goes beyond it.
    const int64_t available = std::max<int64_t>(archiveSize - ArchiveTrailerSize - offset, 0);
    uint32_t crc = 0;
    int64_t written = 0;
    const auto put = [&](const uint8_t* data, int64_t n) {
        if (n <= 0)
            return;
        if (out) {
            try {
                out->WriteBuffer(data, n);
            } catch (const EInOutError&) {
                // The system refused the write (a full disk, a quota): its own error,
                // which names the file, and not a damaged book; the half-written
                // file goes.
                out.reset();
                DeleteFile(target);
                throw;
            }
        }
        if (job.CheckCRC)
            crc = static_cast<uint32_t>(libdeflate_crc32(crc, data, static_cast<size_t>(n)));
        written += n;
        if (job.TestHooks.ChunkDone)
            job.TestHooks.ChunkDone(index, written);
        CheckCancel();
    };
    // Reads of the archive are reads of its entries: a failing one is a corrupt entry.
    const auto read = [&](int64_t from, uint8_t* into, int64_t n) {
        try {
            return source->ReadAt(sourceBase + from, into, n);
        } catch (...) {
            std::throw_with_nested(corrupt());
        }
    };
    const auto readInput = [&](int64_t from, int64_t n) {
        if (inflater.input.size() < static_cast<size_t>(n))
            inflater.input.resize(static_cast<size_t>(n));
        return read(from, inflater.input.data(), n);
    };

    if (entry.Uncompressed != 0) {
        // What the file holds of it: at its end fewer bytes come, without an error.
        int64_t at = offset;
        int64_t left = std::min(content, available);
        while (left > 0) {
            const int64_t n = readInput(at, std::min(left, ChunkBytes));
            if (n <= 0)
                break;
            put(inflater.input.data(), n);
            at += n;
            left -= n;
        }
    } else if (content > 0) {
        bool inflated = false;
        // The whole entry in one go, read at the size the registry gives for its
        // packed bytes. Anything but exactly content bytes from a sound stream goes
        // the streaming way below, which says what zlib says (a PackedSize that is
        // wrong only costs that detour).
        const int64_t packed = std::min<int64_t>(entry.PackedSize, available);
        const auto inflateWhole = [&](uint8_t* input, uint8_t* output) {
            const int64_t got = read(offset, input, packed);
            if (got <= 2 || !zlb::ZlibHeaderProblem(input[0], input[1]).empty())
                return false;
            if (libdeflate_deflate_decompress(inflater.whole, input + 2, static_cast<size_t>(got - 2), output,
                                              static_cast<size_t>(content), nullptr) != LIBDEFLATE_SUCCESS)
                return false;
            // In chunks, so that a cancel still waits for one chunk at most.
            for (int64_t at = 0; at < content; at += ChunkBytes)
                put(output + at, std::min(ChunkBytes, content - at));
            return true;
        };
        const bool small = content <= WholeEntryLimit && packed <= WholeEntryLimit * 2;
        if (small && inflater.large)
            DropLarge(inflater);
        if (packed <= 2) {
            // Too short for a zlib stream; the streaming way says what is wrong.
        } else if (small) {
            if (inflater.input.size() < static_cast<size_t>(packed))
                inflater.input.resize(static_cast<size_t>(packed));
            if (inflater.buffer.size() < static_cast<size_t>(content))
                inflater.buffer.resize(static_cast<size_t>(content));
            inflated = inflateWhole(inflater.input.data(), inflater.buffer.data());
        } else if (packed <= content + content / 8 + 4096 && HoldLarge(inflater, packed + content)) {
            // Deflate makes no more than that of any content; a PackedSize beyond
            // it is no stream to read whole.
            if (job.TestHooks.InflatingWhole)
                job.TestHooks.InflatingWhole(index, inflater.largeBytes, inFlight.load());
            inflated = inflateWhole(inflater.large.get() + content, inflater.large.get());
        }
        if (!inflated) {
            int64_t at = offset;
            int64_t inLeft = available;
            const auto feed = [&] {
                const int64_t n = inLeft > 0 ? readInput(at, std::min(inLeft, InputBlock)) : 0;
                at += n;
                inLeft = n > 0 ? inLeft - n : 0;
                return n;
            };
            z_stream& zs = inflater.zs;
            inflateReset(&zs);
            int64_t n = feed();
            const std::string headerProblem =
                n >= 2 ? zlb::ZlibHeaderProblem(inflater.input[0], inflater.input[1]) : zlb::InflateProblem(Z_BUF_ERROR, nullptr);
            if (!headerProblem.empty())
                ThrowCorruptBecause(index, headerProblem);
            zs.next_in = inflater.input.data() + 2;
            zs.avail_in = static_cast<uInt>(n - 2);
            if (inflater.buffer.size() < static_cast<size_t>(ChunkBytes))
                inflater.buffer.resize(static_cast<size_t>(ChunkBytes));
            uint8_t* const chunk = inflater.buffer.data();
            int64_t left = content;
            while (left > 0) {
                const int64_t want = std::min(left, ChunkBytes);
                zs.next_out = chunk;
                zs.avail_out = static_cast<uInt>(want);
                bool failed = false;
                int inflateResult = Z_OK;
                while (zs.avail_out > 0) {
                    if (zs.avail_in == 0 && inLeft > 0 && (n = feed()) > 0) {
                        zs.next_in = inflater.input.data();
                        zs.avail_in = static_cast<uInt>(n);
                    }
                    const int ret = inflate(&zs, Z_NO_FLUSH);
                    if (ret == Z_OK || (ret == Z_BUF_ERROR && (zs.avail_in > 0 || inLeft > 0)))
                        continue;
                    if (ret == Z_STREAM_END && zs.avail_out == 0)
                        break;
                    failed = true;   // damaged, ended early, or out of input
                    inflateResult = ret;
                    break;
                }
                const int64_t got = want - zs.avail_out;
                if (failed) {
                    // What the component's chunks before the failing one had written.
                    put(chunk, got - (written + got) % ComponentChunk);
                    ThrowCorruptBecause(index, zlb::InflateProblem(inflateResult, zs.msg));
                }
                put(chunk, got);
                left -= want;
            }
        }
    }

    if (job.CheckCRC && crc != entry.EntryCRC)
        throw Exception(FormatText("File (%d) failed CRC check", index));
    if (out) {
        try {
            out->Close();   // a file system may report a full disk only here
        } catch (const EInOutError&) {
            DeleteFile(target);
            throw;
        }
    }
}
