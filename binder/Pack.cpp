#include "Binder.h"

#include "archive/CRC32.h"
#include "archive/ZLBWriter.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <exception>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <zlib.h>

namespace binder {

namespace {

constexpr size_t MaxShortString = 255;
constexpr int64_t OffsetLimit = int64_t(1) << 31;   // offsets and sizes stay below this

std::string StripTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

struct FileId {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    bool operator==(const FileId&) const = default;
};

FileId IdOf(const TFileStatus& st)
{
    return {st.Device, st.Inode};
}

// Every thread allocates from a heap of its own, which the C library grows and
// shrinks by a few pages at a time, each step taking the process's lock on its
// memory map that every page fault of every other thread waits on as well: with
// many threads making many small allocations (the walk's names) that lock, not
// the work, set the pace. Heaps grow by 16 MiB of address space at once instead
// (untouched room costs no memory) and are given back only above 16 MiB free.
void GrowHeapsInLargeSteps()
{
    ::mallopt(M_TOP_PAD, 16 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

// Walks the source folder in the order of the component's folder listing (each
// folder's subfolders' files as they are met, then its own files), following
// symbolic links: a link stands for what it points to, under the link's own name.
// A link that leads back into a folder it stands in would never end and is
// refused, as are dangling links and special files: a book that silently lacks a
// page is worse than a clear message.
//
// A tree of many files is mostly the file system's lookups, one name after the
// other, so the folders are listed and their names examined on several threads,
// in parts of a few dozen names. What each part finds is kept in its place in the
// tree; the files, and the first failure, are then taken in exactly the order a
// walk on one thread meets them.
class TSourceWalker {
public:
    TSourceWalker(const std::string& output, int threadCount) : maxThreads(std::max(1, threadCount))
    {
        // The output and its temporary name are left out wherever they would be
        // met, so an archive or book written into its own source folder is never
        // packed into itself (nor a stale copy of it).
        if (output.empty())
            return;
        const auto slash = output.find_last_of('/');
        const std::string outFolder = slash == std::string::npos ? "." : slash == 0 ? "/" : output.substr(0, slash);
        outName = slash == std::string::npos ? output : output.substr(slash + 1);
        TFileStatus st;
        if (GetFileStatus(outFolder, st))
            outFolderId = IdOf(st);
        if (GetFileStatus(output, st) && st.IsRegular)
            outFileId = IdOf(st);
    }

    std::vector<PackItem> Walk(const std::string& dir)
    {
        TFileStatus st;
        if (!GetFileStatus(dir, st))
            RaiseLastOSError("Cannot find the source folder \"" + dir + "\"");
        if (!st.IsDirectory)
            throw Exception("\"" + dir + "\" is not a folder");
        Node root;
        root.Path = dir;
        root.Id = IdOf(st);
        Push({&root, NoPart});
        Run();
        for (std::thread& t : threads)
            t.join();
        std::vector<PackItem> items;
        Collect(root, items);
        return items;
    }

private:
    static constexpr size_t NamesPerPart = 64;
    static constexpr size_t NoPart = SIZE_MAX;

    struct Node;
    // What one name turned out to be: a file to pack, a folder to walk, or the
    // failure that ends the walk there.
    struct Found {
        PackItem File;
        std::unique_ptr<Node> Folder;
        std::exception_ptr Failure;
    };
    struct Part {
        std::vector<Found> Names;   // what became of each, up to a failure
    };
    struct Node {
        std::string Path;
        std::string Relative;   // "" or "a/b/"
        std::string Via;        // the name it was reached by
        FileId Id;
        const Node* Parent = nullptr;
        std::exception_ptr Failure;   // before any name: a loop, an unreadable folder
        std::vector<std::string> Names;
        std::vector<Part> Parts;      // NamesPerPart names each
    };
    struct Task {
        Node* Folder;
        size_t Part;   // NoPart: list the folder
    };

    std::string outName;
    std::optional<FileId> outFolderId;
    std::optional<FileId> outFileId;

    const int maxThreads;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> queue;
    size_t pending = 0;   // tasks queued or under way
    int idle = 0;

    void Push(Task task)
    {
        std::lock_guard lock(mutex);
        queue.push_back(task);
        ++pending;
        if (idle > 0) {
            wake.notify_one();
        } else if (static_cast<int>(threads.size()) + 1 < maxThreads) {
            try {
                threads.emplace_back([this] { Run(); });
            } catch (const std::system_error&) {
                // the threads there are take it
            }
        }
    }

    // Takes tasks until there are none left anywhere.
    void Run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            if (queue.empty()) {
                if (pending == 0)
                    return;
                ++idle;
                wake.wait(lock, [&] { return !queue.empty() || pending == 0; });
                --idle;
                continue;
            }
            const Task task = queue.front();
            queue.pop_front();
            lock.unlock();
            if (task.Part == NoPart)
                List(*task.Folder);
            else
                Examine(*task.Folder, task.Folder->Parts[task.Part]);
            lock.lock();
            if (--pending == 0)
                wake.notify_all();
        }
    }

    void List(Node& folder)
    {
        try {
            for (const Node* a = folder.Parent; a; a = a->Parent)
                if (a->Id == folder.Id)
                    throw Exception("\"" + folder.Via + "\" is a symbolic link back to the folder \"" + a->Path +
                                    "\" that holds it; following it would never end (remove the link, or "
                                    "point it elsewhere)");
            folder.Names = FolderEntryNames(folder.Path);
        } catch (...) {
            folder.Failure = std::current_exception();
            return;
        }
        folder.Parts.resize((folder.Names.size() + NamesPerPart - 1) / NamesPerPart);
        for (size_t p = 1; p < folder.Parts.size(); ++p)
            Push({&folder, p});
        if (!folder.Parts.empty())
            Examine(folder, folder.Parts[0]);
    }

    // The names of one part; stops at the first that fails.
    void Examine(Node& folder, Part& part)
    {
        const size_t index = static_cast<size_t>(&part - folder.Parts.data());
        const size_t end = std::min(folder.Names.size(), (index + 1) * NamesPerPart);
        for (size_t n = index * NamesPerPart; n < end; ++n) {
            const std::string& name = folder.Names[n];
            Found found;
            try {
                const std::string full = folder.Path == "/" ? "/" + name : folder.Path + "/" + name;
                TFileStatus st;
                if (!GetFileStatus(full, st, false))
                    RaiseLastOSError("Cannot examine \"" + full + "\"");
                const bool link = st.IsLink;
                if (link && !GetFileStatus(full, st)) {
                    if (errno == ELOOP)
                        throw Exception("\"" + full + "\" is a symbolic link that leads round in a loop of links");
                    if (errno == ENOENT)
                        throw Exception("\"" + full + "\" is a symbolic link to \"" + SymbolicLinkTarget(full) +
                                        "\", which does not exist (remove the link or restore what it points to)");
                    RaiseLastOSError("Cannot follow the symbolic link \"" + full + "\"");
                }
                if (st.IsDirectory) {
                    found.Folder = std::make_unique<Node>();
                    Node& sub = *found.Folder;
                    sub.Path = full;
                    sub.Relative = folder.Relative + name + "/";
                    sub.Via = full;
                    sub.Id = IdOf(st);
                    sub.Parent = &folder;
                } else if (st.IsRegular) {
                    if (IsOutput(folder.Id, name, st))
                        continue;
                    found.File = MakeItem(full, folder.Relative + name, st);
                } else {
                    throw Exception("\"" + full + "\" is neither a regular file nor a folder" +
                                    (link ? " (the symbolic link leads to a special file)" : ""));
                }
            } catch (...) {
                found.Failure = std::current_exception();
                part.Names.push_back(std::move(found));
                return;
            }
            Node* sub = found.Folder.get();
            part.Names.push_back(std::move(found));
            if (sub)
                Push({sub, NoPart});
        }
    }

    // The files below folder into items, in the order of a walk on one thread;
    // rethrows the first failure that walk would meet.
    static void Collect(Node& folder, std::vector<PackItem>& items)
    {
        if (folder.Failure)
            std::rethrow_exception(folder.Failure);
        std::vector<PackItem> local;
        for (Part& part : folder.Parts) {
            for (Found& found : part.Names) {
                if (found.Failure)
                    std::rethrow_exception(found.Failure);
                if (found.Folder)
                    Collect(*found.Folder, items);
                else
                    local.push_back(std::move(found.File));
            }
        }
        items.insert(items.end(), std::make_move_iterator(local.begin()), std::make_move_iterator(local.end()));
    }

    bool IsOutput(const FileId& folder, const std::string& name, const TFileStatus& st) const
    {
        if (outFileId && IdOf(st) == *outFileId)
            return true;
        if (!outFolderId || !(folder == *outFolderId))
            return false;
        // platform::TAtomicOutput's temporary name: "." + name + "." + six characters.
        return name == outName || (name.size() == outName.size() + 8 && name[0] == '.' &&
                                   name.compare(1, outName.size(), outName) == 0 && name[outName.size() + 1] == '.');
    }

    static PackItem MakeItem(const std::string& path, const std::string& relative, const TFileStatus& st)
    {
        PackItem item;
        item.Path = path;
        item.Relative = relative;
        item.Size = st.Size;
        const auto slash = relative.find_last_of('/');
        const std::string folder = slash == std::string::npos ? std::string() : relative.substr(0, slash);
        item.EntryName = slash == std::string::npos ? relative : relative.substr(slash + 1);
        if (st.Size >= OffsetLimit)
            throw Exception(FormatText("\"%s\" is %lld bytes long; a file in a book must be smaller than 2 GiB",
                                       path.c_str(), static_cast<long long>(st.Size)));
        // The archive's separator is the backslash, so a name holding one would
        // come out of the archive as folders that were never there.
        if (relative.find('\\') != std::string::npos)
            throw Exception("\"" + path + "\": a backslash in a file or folder name cannot be stored in the "
                            "archive (it is the archive's folder separator)");
        if (item.EntryName.size() > MaxShortString)
            throw Exception(FormatText("\"%s\": the file name is %zu bytes long; the archive holds names of "
                                       "at most 255 bytes",
                                       path.c_str(), item.EntryName.size()));
        item.StoredPath = "\\";
        for (const char c : folder)
            item.StoredPath += c == '/' ? '\\' : c;
        if (!folder.empty())
            item.StoredPath += '\\';
        if (item.StoredPath.size() > MaxShortString)
            throw Exception(FormatText("\"%s\": its folder is stored as %zu bytes (\"\\\" + the folder + \"\\\"); "
                                       "the archive holds folders of at most 255 bytes",
                                       path.c_str(), item.StoredPath.size()));
        return item;
    }
};

int ZlibLevel(TFileCompressionLevel level)
{
    switch (level) {
    case fcFastest: return Z_BEST_SPEED;
    case fcMaximum: return Z_BEST_COMPRESSION;
    default: return Z_DEFAULT_COMPRESSION;
    }
}

// Entries of at most PieceSize bytes are deflated whole, each by one worker;
// larger ones in pieces (zlb::TEntryDeflater) that the workers deflate side by
// side, so one large file keeps every core busy and is never held whole. The
// bytes are those TZLBWriter writes for the same content, on any number of
// threads.
constexpr int64_t PieceSize = zlb::EntryPieceSize;
constexpr int64_t DictionaryBytes = zlb::DeflateWindow;
// What the workers may hold at once (contents and packed bytes not yet written),
// beyond the one piece the writer waits for.
constexpr int64_t InFlightBudget = 96 << 20;
// Whole entries go to the workers in runs of neighbours, up to this many files
// and bytes (a larger file makes a run of its own): a tree of small files is
// handed out, waited for and written in a few thousand steps instead of one or
// more per file, and the files of a run go into the archive with one write.
constexpr size_t RunFiles = 128;
constexpr int64_t RunBytes = 256 << 10;

// One piece of work: a run of whole entries, or one piece of a large one.
struct PackUnit {
    size_t Item = 0;      // the first entry
    size_t Count = 1;     // entries in a run; 1 for a piece
    int64_t Offset = 0;   // a piece's, in the file
    int64_t Length = 0;   // content bytes as listed (a run's in all); a whole entry or the last piece reads to the end
    bool Whole = true;
    bool First = true;
    bool Last = true;
};

// What became of one entry of a run, or of one piece.
struct PackedPart {
    int64_t Packed = 0;    // its bytes in the block
    int64_t Content = 0;   // the content bytes it covers
    uint32_t CRC = 0;      // CRC-32 of those
    uint32_t Adler = 1;    // Adler-32 of those (pieces only)
};

// What a worker made of one unit.
struct PackedUnit {
    zlb::TByteBlock Block;           // a run's zlib streams back to back, or a piece's raw deflate data
    uint32_t BlockCRC = 0;           // CRC-32 of the parts' bytes in Block, for the archive's
    std::vector<PackedPart> Parts;   // in order; those of a run up to a failure
    std::exception_ptr Failure;      // what stopped the unit, after its Parts
};

std::vector<PackUnit> PlanUnits(const std::vector<PackItem>& items)
{
    std::vector<PackUnit> units;
    for (size_t i = 0; i < items.size(); ++i) {
        const int64_t size = items[i].Size;
        if (size <= PieceSize) {
            PackUnit* run = units.empty() || !units.back().Whole ? nullptr : &units.back();
            if (run && run->Count < RunFiles && run->Length + size <= RunBytes) {
                ++run->Count;
                run->Length += size;
            } else {
                units.push_back({i, 1, 0, size, true, true, true});
            }
            continue;
        }
        for (int64_t at = 0; at < size; at += PieceSize)
            units.push_back({i, 1, at, std::min(PieceSize, size - at), false, at == 0, at + PieceSize >= size});
    }
    return units;
}

// One worker's compressors and its read buffer, kept from unit to unit.
class TPacker {
public:
    explicit TPacker(TFileCompressionLevel packLevel) : level(packLevel), deflater(packLevel) {}

    // The unit's block into out.Block (whose room is reused); a failure is kept
    // in out.Failure, behind the parts packed before it.
    void Pack(const std::vector<PackItem>& items, const PackUnit& unit, PackedUnit& out)
    {
        out.Block.Size = 0;
        out.Parts.clear();
        out.Failure = nullptr;
        try {
            if (unit.Whole) {
                out.Block.Reserve(static_cast<size_t>(unit.Length + unit.Length / 8) + 64 * unit.Count + 4096);
                for (size_t k = 0; k < unit.Count; ++k)
                    PackWhole(items[unit.Item + k], out);
            } else {
                PackPiece(items[unit.Item], unit, out);
            }
        } catch (...) {
            out.Failure = std::current_exception();
        }
        int64_t bytes = 0;
        for (const PackedPart& part : out.Parts)
            bytes += part.Packed;
        out.BlockCRC = zlb::CRC32(0, out.Block.Data.get(), static_cast<size_t>(bytes));
    }

private:
    TFileCompressionLevel level;
    zlb::TEntryDeflater deflater;
    zlb::TByteBlock input;

    // One whole entry, as one zlib stream behind those of the run before it.
    void PackWhole(const PackItem& item, PackedUnit& out)
    {
        TFileStream file(item.Path, TFileStream::fmOpenRead);
        const int64_t got = Read(file, 0, item.Size, true);
        const uint8_t* content = input.Data.get();
        const auto bytes = static_cast<size_t>(got);
        PackedPart part;
        part.Content = got;
        part.CRC = zlb::CRC32(0, content, bytes);
        const size_t at = out.Block.Size;
        try {
            if (level == fcNone) {
                out.Block.Grow(at + bytes);
                std::memcpy(out.Block.Data.get() + at, content, bytes);
                out.Block.Size = at + bytes;
            } else {
                deflater.Whole(content, bytes, out.Block, true);
            }
        } catch (const Exception&) {
            out.Block.Size = at;
            std::throw_with_nested(Exception("Compression failed for \"" + item.Path + "\""));
        }
        part.Packed = static_cast<int64_t>(out.Block.Size - at);
        out.Parts.push_back(part);
    }

    // One piece of a large entry: raw deflate data, primed with the window in front of it.
    void PackPiece(const PackItem& item, const PackUnit& unit, PackedUnit& out)
    {
        TFileStream file(item.Path, TFileStream::fmOpenRead);
        const int64_t lead = unit.First ? 0 : DictionaryBytes;
        const int64_t got = Read(file, unit.Offset - lead, lead + unit.Length, unit.Last) - lead;
        // Every piece but the last must be there whole: its length is fixed.
        if (got < 0 || (!unit.Last && got < unit.Length))
            throw Exception("\"" + item.Path + "\" became shorter while it was packed");
        const uint8_t* content = input.Data.get() + lead;
        const auto bytes = static_cast<size_t>(got);
        PackedPart part;
        part.Content = got;
        part.CRC = zlb::CRC32(0, content, bytes);
        part.Adler = zlb::Adler32(1, content, bytes);
        try {
            if (level == fcNone) {
                out.Block.Reserve(bytes);
                std::memcpy(out.Block.Data.get(), content, bytes);
                out.Block.Size = bytes;
            } else {
                deflater.Piece(input.Data.get(), static_cast<size_t>(lead), content, bytes, unit.Last, out.Block);
            }
        } catch (const Exception&) {
            out.Block.Size = 0;
            std::throw_with_nested(Exception("Compression failed for \"" + item.Path + "\""));
        }
        part.Packed = static_cast<int64_t>(out.Block.Size);
        out.Parts.push_back(part);
    }

    // count bytes of file from offset into input, or with toEnd everything from
    // offset on (a file that grew since it was listed); returns how many came.
    int64_t Read(TFileStream& file, int64_t offset, int64_t count, bool toEnd)
    {
        // One byte of room beyond, so the read that finds the end needs no more.
        input.Reserve(static_cast<size_t>(count + (toEnd ? 1 : 0)));
        int64_t have = 0;
        for (;;) {
            if (toEnd && have == static_cast<int64_t>(input.Capacity)) {
                zlb::TByteBlock larger;
                larger.Reserve(input.Capacity * 2);
                std::memcpy(larger.Data.get(), input.Data.get(), input.Capacity);
                input = std::move(larger);
            }
            const int64_t room = toEnd ? static_cast<int64_t>(input.Capacity) - have : count - have;
            const int64_t n = room > 0 ? file.ReadAt(offset + have, input.Data.get() + have, room) : 0;
            have += n;
            if (n == 0 || n < room)
                break;
            if (offset + have >= OffsetLimit)
                throw Exception("\"" + file.FileName() + "\" grew to 2 GiB while it was packed");
        }
        return have;
    }
};

// Workers pack units in order from one counter; the writer takes them in that
// order. A worker takes the next unit only while what is held stays within the
// budget, or when nothing is held at all, so the unit the writer waits for is
// always taken and memory stays bounded whatever the files' sizes. Each side
// wakes the other only when it is waiting for just that: the writer when the unit
// it waits for is done, one worker when room is freed (which wakes the next if
// there is room for more).
class TPackPipeline {
public:
    TPackPipeline(const std::vector<PackItem>& entries, const std::vector<PackUnit>& plan,
                  TFileCompressionLevel packLevel, int jobs)
        : items(entries), units(plan), level(packLevel), slots(plan.size())
    {
        // Buffers of a MiB or more (a read buffer grown for a file that grew)
        // are mapped and unmapped, so freed room goes back at once instead of
        // piling up in every thread's heap. The blocks go round in pools.
        ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
        GrowHeapsInLargeSteps();
        // The workers wait until all of them are there: one that went to work at
        // once could take the core of the thread still starting the others,
        // which then waits for the scheduler's next tick to go on. Then they are
        // woken one by one, each by the one before it once that one runs: woken
        // all at once, several would be put on the same idle core while others
        // stay idle, for many ticks.
        for (int i = 0; i < jobs; ++i) {
            try {
                workers.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                if (workers.empty())
                    throw;
                break;   // the units are still all taken, by the workers there are
            }
        }
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        go.notify_one();
    }
    ~TPackPipeline()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        go.notify_all();
        room.notify_all();
        for (auto& w : workers)
            w.join();
    }

    // Unit u's packed bytes, its failure among them.
    PackedUnit Take(size_t u)
    {
        std::unique_lock lock(mutex);
        if (!slots[u].Done) {
            waitingFor = u;
            ready.wait(lock, [&] { return slots[u].Done; });
            waitingFor = NoUnit;
        }
        PackedUnit unit = std::move(slots[u].Unit);
        held -= slots[u].Reserved;
        slots[u] = {};
        const bool wake = roomWaiters > 0;
        lock.unlock();
        if (wake)
            room.notify_one();
        return unit;
    }

    // A block the writer is done with, for another unit of its kind.
    void GiveBack(zlb::TByteBlock block)
    {
        if (block.Capacity != PieceBlock && block.Capacity != RunBlock)
            return;
        std::lock_guard lock(mutex);
        (block.Capacity == PieceBlock ? piecePool : runPool).push_back(std::move(block));
    }

private:
    struct Slot {
        bool Done = false;
        int64_t Reserved = 0;
        PackedUnit Unit;
    };
    static constexpr size_t NoUnit = SIZE_MAX;
    // The room of the two kinds of block, each with room to spare beyond the
    // worst case of deflate: one for a piece or a run of one file of more than a
    // quarter of a piece, one for a run of smaller files. They go round in a pool
    // each, so a run of small files costs no allocation (and no page faults).
    static constexpr size_t PieceBlock = static_cast<size_t>(PieceSize + PieceSize / 8 + 4096);
    static constexpr size_t RunBlock = static_cast<size_t>(RunBytes + RunBytes / 8 + 64 * RunFiles + 4096);
    static_assert(RunBytes <= PieceSize / 4);
    const std::vector<PackItem>& items;
    const std::vector<PackUnit>& units;
    TFileCompressionLevel level;
    std::vector<Slot> slots;
    std::vector<zlb::TByteBlock> piecePool;
    std::vector<zlb::TByteBlock> runPool;
    std::mutex mutex;
    std::condition_variable ready;   // the writer's unit is done
    std::condition_variable room;    // held bytes went, or the end
    std::condition_variable go;      // every worker has been started
    size_t next = 0;
    size_t waitingFor = NoUnit;
    int roomWaiters = 0;
    int64_t held = 0;
    bool stopping = false;
    bool open = false;   // every worker has been started
    std::vector<std::thread> workers;

    static bool InPieceBlock(const PackUnit& unit) { return unit.Length > RunBytes; }
    // Its read buffer and its block.
    static int64_t Cost(const PackUnit& unit)
    {
        return unit.Length + DictionaryBytes + static_cast<int64_t>(InPieceBlock(unit) ? PieceBlock : RunBlock);
    }
    bool MayTake() const
    {
        return stopping || next >= units.size() || held == 0 || held + Cost(units[next]) <= InFlightBudget;
    }

    void Work()
    {
        {
            std::unique_lock lock(mutex);
            go.wait(lock, [&] { return open || stopping; });
        }
        go.notify_one();
        TPacker packer(level);
        for (;;) {
            size_t u = 0;
            PackedUnit packed;
            {
                std::unique_lock lock(mutex);
                if (!MayTake()) {
                    ++roomWaiters;
                    room.wait(lock, [&] { return MayTake(); });
                    --roomWaiters;
                }
                if (stopping || next >= units.size()) {
                    lock.unlock();
                    room.notify_one();   // the next one sees the end too
                    return;
                }
                u = next++;
                slots[u].Reserved = Cost(units[u]);
                held += slots[u].Reserved;
                std::vector<zlb::TByteBlock>& pool = InPieceBlock(units[u]) ? piecePool : runPool;
                if (!pool.empty()) {
                    packed.Block = std::move(pool.back());
                    pool.pop_back();
                }
                // Room for another worker as well: pass the wake-up on.
                if (roomWaiters > 0 && MayTake())
                    room.notify_one();
            }
            if (packed.Block.Capacity == 0)
                packed.Block.Reserve(InPieceBlock(units[u]) ? PieceBlock : RunBlock);
            packer.Pack(items, units[u], packed);
            bool wake = false;
            {
                std::lock_guard lock(mutex);
                slots[u].Unit = std::move(packed);
                slots[u].Done = true;
                wake = waitingFor == u;
            }
            if (wake)
                ready.notify_one();
        }
    }
};

// Lays the packed units into the archive, one entry after another, and writes
// each entry's record once its last part is in.
class TEntryWriter {
public:
    TEntryWriter(TZLBWriter& archive, TFileCompressionLevel packLevel) : writer(archive), level(packLevel) {}

    // The parts of unit that were packed; bytesDone and filesDone count each
    // entry (or piece) written, by its listed size.
    void Add(const std::vector<PackItem>& items, const PackUnit& unit, const PackedUnit& packed, int64_t& bytesDone,
             size_t& filesDone)
    {
        if (!unit.Whole) {
            if (!packed.Parts.empty())
                AddPiece(items[unit.Item], unit, packed);
            bytesDone += packed.Parts.empty() ? 0 : unit.Length;
            filesDone += !packed.Parts.empty() && unit.Last ? 1 : 0;
            return;
        }
        const uint8_t* data = packed.Block.Data.get();
        int64_t bytes = 0;
        for (const PackedPart& part : packed.Parts)
            bytes += part.Packed;
        // The run in one write, where it stays below the limit; otherwise entry
        // by entry, so that the one that reaches it is the one refused.
        const int64_t start = writer.CurrentOffset();
        const bool atOnce = start + bytes < OffsetLimit;
        if (atOnce)
            writer.AddRawBytes(data, bytes, packed.BlockCRC);
        int64_t at = 0;
        for (size_t k = 0; k < packed.Parts.size(); ++k) {
            const PackedPart& part = packed.Parts[k];
            const PackItem& item = items[unit.Item + k];
            if (!atOnce)
                writer.AddRawBytes(data + at, part.Packed);
            StartRecord(item, start + at);
            Finish(part.Content, part.Packed, part.CRC);
            at += part.Packed;
            bytesDone += item.Size;
            ++filesDone;
        }
    }

private:
    TZLBWriter& writer;
    TFileCompressionLevel level;
    ArchiveEntry entry{};
    int64_t content = 0;
    uint32_t crc = 0;
    uint32_t adler = 1;

    void StartRecord(const PackItem& item, int64_t offset)
    {
        entry = {};
        zlb::SetShortString(entry.EntryName, item.EntryName);
        zlb::SetShortString(entry.StoredPath, item.StoredPath);
        entry.DataOffset = static_cast<int32_t>(offset);
    }

    void Finish(int64_t contentSize, int64_t packedSize, uint32_t contentCRC)
    {
        const bool stored = level == fcNone;
        entry.ContentSize = static_cast<int32_t>(contentSize);
        entry.PackedSize = static_cast<int32_t>(packedSize);
        entry.EntryCRC = contentCRC;
        entry.Uncompressed = stored ? 1 : 0;
        entry.Level = stored ? fcNone : level;
        writer.AddRecord(entry);
    }

    void AddPiece(const PackItem& item, const PackUnit& unit, const PackedUnit& packed)
    {
        const bool stored = level == fcNone;
        const PackedPart& part = packed.Parts.front();
        if (unit.First) {
            StartRecord(item, writer.CurrentOffset());
            content = 0;
            crc = 0;
            adler = 1;
            if (!stored) {
                const auto header = zlb::ZlibStreamHeader(ZlibLevel(level));
                writer.AddRawBytes(header.data(), 2);
            }
        }
        writer.AddRawBytes(packed.Block.Data.get(), part.Packed, packed.BlockCRC);
        crc = zlb::CombineCRC32(crc, part.CRC, part.Content);
        adler = static_cast<uint32_t>(adler32_combine64(adler, part.Adler, part.Content));
        content += part.Content;
        if (content >= OffsetLimit)
            throw Exception("\"" + item.Path + "\" grew to 2 GiB while it was packed");
        if (!unit.Last)
            return;
        if (!stored) {
            const uint8_t trailer[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                                        static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
            writer.AddRawBytes(trailer, 4);
        }
        Finish(content, writer.CurrentOffset() - entry.DataOffset, crc);
    }
};

constexpr int64_t WriteBehindStep = 8 << 20;

std::string SizeText(int64_t bytes)
{
    return FormatText("%.1f MB", static_cast<double>(bytes) / 1e6);
}

} // namespace

TWriteBehindStream::TWriteBehindStream(TFileStream& output) : file(output)
{
    position = started = file.GetPosition();
}

int64_t TWriteBehindStream::Read(void* buffer, int64_t count)
{
    const int64_t got = file.Read(buffer, count);
    position += got;
    return got;
}

int64_t TWriteBehindStream::Write(const void* buffer, int64_t count)
{
    const int64_t put = file.Write(buffer, count);
    position += put;
    if (position - started >= WriteBehindStep && position > started) {
        // Only a request to start: a failure to write shows in the flush at the end.
        ::sync_file_range(file.Handle(), started, position - started, SYNC_FILE_RANGE_WRITE);
        started = position;
    }
    return put;
}

int64_t TWriteBehindStream::Seek(int64_t offset, TSeekOrigin origin)
{
    position = file.Seek(offset, origin);
    started = std::min(started, position);
    return position;
}

std::vector<PackItem> CollectFiles(const std::string& sourceDirArg, const std::string& output, int threads)
{
    if (sourceDirArg.empty())
        throw Exception("the source folder name is empty");
    if (threads > 1)
        GrowHeapsInLargeSteps();
    TSourceWalker walker(output, threads);
    return walker.Walk(StripTrailingSlashes(sourceDirArg));
}

TFileCompressionLevel ParseLevel(const std::string& text)
{
    if (text == "fastest")
        return fcFastest;
    if (text == "default")
        return fcDefault;
    if (text == "maximum")
        return fcMaximum;
    if (text == "store")
        return fcNone;
    throw UsageError("unknown level \"" + text + "\" (fastest, default, maximum or store)");
}

int ParseJobs(const ParsedArgs& parsed)
{
    if (!parsed.Has("--jobs"))
        return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const std::string text = parsed.Value("--jobs");
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) < 1)
        throw UsageError("--jobs wants a number of threads from 1, not \"" + text + "\"");
    return std::stoi(text);
}

void CheckArchiveLimit(const std::vector<PackItem>& items, TFileCompressionLevel level)
{
    // Known before a byte is compressed: the registry, and with --level store the
    // whole archive. Deflated entries are only known once compressed; the writer
    // stops at the limit as soon as it is reached.
    const int64_t registry = static_cast<int64_t>(items.size()) * ArchiveEntrySize;
    if (registry >= OffsetLimit)
        throw Exception(FormatText("%zu files are more than one archive can list", items.size()));
    int64_t content = 0;
    for (const PackItem& item : items)
        content += item.Size;
    if (level == fcNone && content + registry + ArchiveTrailerSize >= OffsetLimit)
        throw Exception("the files add up to " + SizeText(content) +
                        "; stored uncompressed they make an archive of 2 GiB or more, more than a book "
                        "can hold (compress them: leave out --level store)");
}

int64_t WriteArchive(const std::vector<PackItem>& items, TStream& out, const PackSettings& settings,
                     TProgress* progress)
{
    CheckArchiveLimit(items, settings.Level);
    int64_t total = 0;
    for (const PackItem& item : items)
        total += item.Size;
    if (progress)
        progress->Start(items.size(), total);

    TZLBWriter writer(out);
    TEntryWriter entries(writer, settings.Level);
    const std::vector<PackUnit> units = PlanUnits(items);
    const int jobs = std::clamp<int>(settings.Jobs, 1, static_cast<int>(std::max<size_t>(1, units.size())));
    std::optional<TPackPipeline> pipeline;
    std::optional<TPacker> packer;   // one thread: the writer packs each unit itself
    if (jobs > 1)
        pipeline.emplace(items, units, settings.Level, jobs);
    else
        packer.emplace(settings.Level);
    int64_t done = 0;
    size_t filesDone = 0;
    writer.Records().reserve(items.size());
    if (settings.CompressRegistry && pipeline)
        writer.DeflateRegistryAhead();
    try {
        PackedUnit own;
        for (size_t u = 0; u < units.size(); ++u) {
            const PackUnit& unit = units[u];
            if (pipeline) {
                PackedUnit packed = pipeline->Take(u);
                entries.Add(items, unit, packed, done, filesDone);
                if (packed.Failure)
                    std::rethrow_exception(packed.Failure);
                pipeline->GiveBack(std::move(packed.Block));
            } else {
                packer->Pack(items, unit, own);
                entries.Add(items, unit, own, done, filesDone);
                if (own.Failure)
                    std::rethrow_exception(own.Failure);
            }
            if (progress)
                progress->Update(filesDone, done);
        }
    } catch (const Exception& e) {
        if (writer.CurrentOffset() + 65536 >= OffsetLimit)
            throw Exception("the archive reached 2 GiB after " + SizeText(done) + " of " + SizeText(total) +
                            " of files; a book must stay below 2 GiB (leave some files out)");
        throw;
    }
    pipeline.reset();
    const int64_t length = writer.Finish(settings.CompressRegistry);
    if (progress)
        progress->Finish();
    return length;
}

int CmdPack(const std::vector<std::string>& args)
{
    const ParsedArgs parsed = ParseArgs(args, {
                                                  {"--output", "-o", true, false},
                                                  {"--level", "", true, false},
                                                  {"--raw-registry", "", false, false},
                                                  {"--jobs", "-j", true, false},
                                                  {"--quiet", "-q", false, false},
                                              });
    if (parsed.Positional.size() != 1)
        throw UsageError(parsed.Positional.empty() ? "SOURCE_DIR is missing" : "too many arguments");
    const std::string output = parsed.Value("--output");
    if (output.empty())
        throw UsageError("-o ARCHIVE is missing");
    PackSettings settings;
    settings.Level = ParseLevel(parsed.Value("--level", "default"));
    settings.CompressRegistry = !parsed.Has("--raw-registry");
    settings.Jobs = ParseJobs(parsed);
    const OutputCheck outputCheck = CheckOutputPath(output, "archive", "archive.zlb");

    const auto items = CollectFiles(parsed.Positional[0], output, settings.Jobs);
    TProgress progress("packing", parsed.Has("--quiet"));
    int64_t length = 0;
    WriteOutputFile(output, platform::DefaultFileMode(), [&](TFileStream& file) {
        TWriteBehindStream stream(file);
        length = WriteArchive(items, stream, settings, &progress);
    });
    if (!parsed.Has("--quiet"))
        std::printf("packed %zu files into %s (%lld bytes)%s\n", items.size(), output.c_str(),
                    static_cast<long long>(length), outputCheck.Replaces ? "; replaced the file that was there" : "");
    return 0;
}

}  // namespace binder
