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

// Walks the source folder in the order of the component's folder listing (each
// folder's subfolders' files as they are met, then its own files), following
// symbolic links: a link stands for what it points to, under the link's own name.
// A link that leads back into a folder it stands in would never end and is
// refused, as are dangling links and special files: a book that silently lacks a
// page is worse than a clear message.
class TSourceWalker {
public:
    TSourceWalker(const std::string& output, std::vector<PackItem>& found) : items(found)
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

    void Walk(const std::string& dir)
    {
        TFileStatus st;
        if (!GetFileStatus(dir, st))
            RaiseLastOSError("Cannot find the source folder \"" + dir + "\"");
        if (!st.IsDirectory)
            throw Exception("\"" + dir + "\" is not a folder");
        Folder(dir, "", st, {});
    }

private:
    std::vector<PackItem>& items;
    std::string outName;
    std::optional<FileId> outFolderId;
    std::optional<FileId> outFileId;
    struct Ancestor {
        FileId Id;
        std::string Path;
    };
    std::vector<Ancestor> chain;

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

    void Folder(const std::string& path, const std::string& relative, const TFileStatus& folderStat,
                const std::string& via)
    {
        const FileId id = IdOf(folderStat);
        for (const Ancestor& a : chain)
            if (a.Id == id)
                throw Exception("\"" + via + "\" is a symbolic link back to the folder \"" + a.Path +
                                "\" that holds it; following it would never end (remove the link, or "
                                "point it elsewhere)");
        chain.push_back({id, path});
        std::vector<PackItem> local;
        for (const std::string& name : FolderEntryNames(path)) {
            const std::string full = path == "/" ? "/" + name : path + "/" + name;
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
                Folder(full, relative + name + "/", st, full);
            } else if (st.IsRegular) {
                if (IsOutput(id, name, st))
                    continue;
                local.push_back(MakeItem(full, relative + name, st));
            } else {
                throw Exception("\"" + full + "\" is neither a regular file nor a folder" +
                                (link ? " (the symbolic link leads to a special file)" : ""));
            }
        }
        chain.pop_back();
        items.insert(items.end(), std::make_move_iterator(local.begin()), std::make_move_iterator(local.end()));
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
// larger ones in pieces (zlb::TPieceDeflater) that the workers deflate side by
// side, so one large file keeps every core busy and is never held whole. The
// bytes are those TZLBWriter writes for the same content, on any number of
// threads.
constexpr int64_t PieceSize = zlb::DeflatePieceSize;
constexpr int64_t DictionaryBytes = zlb::DeflateWindow;
// What the workers may hold at once (contents and packed bytes not yet written),
// beyond the one piece the writer waits for.
constexpr int64_t InFlightBudget = 96 << 20;

// One piece of work: a whole entry, or one piece of a large one.
struct PackUnit {
    size_t Item = 0;
    int64_t Offset = 0;   // in the file
    int64_t Length = 0;   // as listed; a whole entry, or the last piece, reads to the end
    bool Whole = true;
    bool First = true;
    bool Last = true;
};

// What a worker made of one unit.
struct PackedUnit {
    zlb::TByteBlock Block;          // data block bytes: a whole entry's, or a piece's raw deflate data
    int64_t Content = 0;   // content bytes it covers
    uint32_t CRC = 0;      // CRC-32 of those
    uint32_t Adler = 1;    // Adler-32 of those (pieces only)
    std::exception_ptr Failure;
};

std::vector<PackUnit> PlanUnits(const std::vector<PackItem>& items)
{
    std::vector<PackUnit> units;
    for (size_t i = 0; i < items.size(); ++i) {
        const int64_t size = items[i].Size;
        if (size <= PieceSize) {
            units.push_back({i, 0, size, true, true, true});
            continue;
        }
        for (int64_t at = 0; at < size; at += PieceSize)
            units.push_back({i, at, std::min(PieceSize, size - at), false, at == 0, at + PieceSize >= size});
    }
    return units;
}

// One worker's compressors and its read buffer, kept from unit to unit.
class TPacker {
public:
    explicit TPacker(TFileCompressionLevel packLevel) : level(packLevel), deflater(ZlibLevel(packLevel)) {}

    // The unit's block into out.Block (whose room is reused).
    void Pack(const PackItem& item, const PackUnit& unit, PackedUnit& out)
    {
        TFileStream file(item.Path, TFileStream::fmOpenRead);
        const int64_t lead = unit.First ? 0 : DictionaryBytes;
        const int64_t got = Read(file, unit.Offset - lead, lead + unit.Length, unit.Last) - lead;
        // Every piece but the last must be there whole: its length is fixed.
        if (got < 0 || (!unit.Last && got < unit.Length))
            throw Exception("\"" + item.Path + "\" became shorter while it was packed");
        const uint8_t* content = input.Data.get() + lead;
        const auto bytes = static_cast<size_t>(got);
        out.Content = got;
        out.CRC = zlb::CRC32(0, content, bytes);
        out.Adler = unit.Whole ? 1 : static_cast<uint32_t>(adler32(1, content, static_cast<uInt>(got)));
        try {
            if (level == fcNone) {
                out.Block.Reserve(bytes);
                std::memcpy(out.Block.Data.get(), content, bytes);
                out.Block.Size = bytes;
            } else if (unit.Whole) {
                deflater.Whole(content, bytes, out.Block);
            } else {
                deflater.Piece(input.Data.get(), static_cast<size_t>(lead), content, bytes, unit.Last, out.Block);
            }
        } catch (const Exception&) {
            std::throw_with_nested(Exception("Compression failed for \"" + item.Path + "\""));
        }
    }

private:
    TFileCompressionLevel level;
    zlb::TPieceDeflater deflater;
    zlb::TByteBlock input;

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
// always taken and memory stays bounded whatever the files' sizes.
class TPackPipeline {
public:
    TPackPipeline(const std::vector<PackItem>& entries, const std::vector<PackUnit>& plan,
                  TFileCompressionLevel packLevel, int jobs)
        : items(entries), units(plan), level(packLevel), slots(plan.size())
    {
        // Buffers of a MiB or more are taken on one thread and freed on another:
        // mapped and unmapped, so freed room goes back at once instead of piling
        // up in every thread's heap. The pieces' blocks go round in a pool.
        ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
        for (int i = 0; i < jobs; ++i)
            workers.emplace_back([this] { Work(); });
    }
    ~TPackPipeline()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        for (auto& w : workers)
            w.join();
    }

    // Unit u's packed bytes; rethrows its worker's failure.
    PackedUnit Take(size_t u)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return slots[u].Done; });
        PackedUnit unit = std::move(slots[u].Unit);
        held -= slots[u].Reserved;
        slots[u] = {};
        lock.unlock();
        changed.notify_all();
        if (unit.Failure)
            std::rethrow_exception(unit.Failure);
        return unit;
    }

    // A block the writer is done with, for another piece.
    void GiveBack(zlb::TByteBlock block)
    {
        if (block.Capacity != PoolBlock)
            return;
        std::lock_guard lock(mutex);
        pool.push_back(std::move(block));
    }

private:
    struct Slot {
        bool Done = false;
        int64_t Reserved = 0;
        PackedUnit Unit;
    };
    // A piece's worst case, with room to spare; every pooled block has this room.
    static constexpr size_t PoolBlock = static_cast<size_t>(PieceSize + PieceSize / 8 + 4096);
    const std::vector<PackItem>& items;
    const std::vector<PackUnit>& units;
    TFileCompressionLevel level;
    std::vector<Slot> slots;
    std::vector<zlb::TByteBlock> pool;
    std::mutex mutex;
    std::condition_variable changed;
    size_t next = 0;
    int64_t held = 0;
    bool stopping = false;
    std::vector<std::thread> workers;

    // Its read buffer and its block (a pooled one for all but small units).
    static bool Pooled(const PackUnit& unit) { return unit.Length > PieceSize / 4; }
    static int64_t Cost(const PackUnit& unit)
    {
        return unit.Length + DictionaryBytes + (Pooled(unit) ? static_cast<int64_t>(PoolBlock) : unit.Length + 4096);
    }

    void Work()
    {
        TPacker packer(level);
        for (;;) {
            size_t u = 0;
            PackedUnit packed;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] {
                    return stopping || next >= units.size() || held == 0 ||
                           held + Cost(units[next]) <= InFlightBudget;
                });
                if (stopping || next >= units.size())
                    return;
                u = next++;
                slots[u].Reserved = Cost(units[u]);
                held += slots[u].Reserved;
                if (Pooled(units[u]) && !pool.empty()) {
                    packed.Block = std::move(pool.back());
                    pool.pop_back();
                }
            }
            if (packed.Block.Capacity == 0 && Pooled(units[u]))
                packed.Block.Reserve(PoolBlock);
            try {
                packer.Pack(items[units[u].Item], units[u], packed);
            } catch (...) {
                packed.Failure = std::current_exception();
            }
            {
                std::lock_guard lock(mutex);
                slots[u].Unit = std::move(packed);
                slots[u].Done = true;
            }
            changed.notify_all();
        }
    }
};

// Lays the units of one entry after another into the archive and writes each
// entry's record once its last unit is in.
class TEntryWriter {
public:
    TEntryWriter(TZLBWriter& archive, TFileCompressionLevel packLevel) : writer(archive), level(packLevel) {}

    void Add(const PackItem& item, const PackUnit& unit, const PackedUnit& packed)
    {
        const bool stored = level == fcNone;
        if (unit.First) {
            entry = {};
            zlb::SetShortString(entry.EntryName, item.EntryName);
            zlb::SetShortString(entry.StoredPath, item.StoredPath);
            entry.DataOffset = static_cast<int32_t>(writer.CurrentOffset());
            content = 0;
            crc = 0;
            adler = 1;
            if (!unit.Whole && !stored) {
                const auto header = zlb::ZlibStreamHeader(ZlibLevel(level));
                writer.AddRawBytes(header.data(), 2);
            }
        }
        writer.AddRawBytes(packed.Block.Data.get(), static_cast<int64_t>(packed.Block.Size));
        crc = zlb::CombineCRC32(crc, packed.CRC, packed.Content);
        adler = static_cast<uint32_t>(adler32_combine64(adler, packed.Adler, packed.Content));
        content += packed.Content;
        if (content >= OffsetLimit)
            throw Exception("\"" + item.Path + "\" grew to 2 GiB while it was packed");
        if (!unit.Last)
            return;
        if (!unit.Whole && !stored) {
            const uint8_t trailer[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                                        static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
            writer.AddRawBytes(trailer, 4);
        }
        entry.ContentSize = static_cast<int32_t>(content);
        entry.PackedSize = static_cast<int32_t>(writer.CurrentOffset() - entry.DataOffset);
        entry.EntryCRC = crc;
        entry.Uncompressed = stored ? 1 : 0;
        entry.Level = stored ? fcNone : level;
        writer.AddRecord(entry);
    }

private:
    TZLBWriter& writer;
    TFileCompressionLevel level;
    ArchiveEntry entry{};
    int64_t content = 0;
    uint32_t crc = 0;
    uint32_t adler = 1;
};

std::string SizeText(int64_t bytes)
{
    return FormatText("%.1f MB", static_cast<double>(bytes) / 1e6);
}

} // namespace

std::vector<PackItem> CollectFiles(const std::string& sourceDirArg, const std::string& output)
{
    if (sourceDirArg.empty())
        throw Exception("the source folder name is empty");
    std::vector<PackItem> items;
    TSourceWalker walker(output, items);
    walker.Walk(StripTrailingSlashes(sourceDirArg));
    return items;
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
    try {
        PackedUnit own;
        for (size_t u = 0; u < units.size(); ++u) {
            const PackUnit& unit = units[u];
            const PackItem& item = items[unit.Item];
            if (pipeline) {
                PackedUnit packed = pipeline->Take(u);
                entries.Add(item, unit, packed);
                pipeline->GiveBack(std::move(packed.Block));
            } else {
                packer->Pack(item, unit, own);
                entries.Add(item, unit, own);
            }
            done += unit.Length;
            filesDone += unit.Last ? 1 : 0;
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

    const auto items = CollectFiles(parsed.Positional[0], output);
    TProgress progress("packing", parsed.Has("--quiet"));
    platform::TAtomicOutput out(output);
    const int64_t length = WriteArchive(items, out.Stream(), settings, &progress);
    out.Commit(platform::DefaultFileMode());
    if (!parsed.Has("--quiet"))
        std::printf("packed %zu files into %s (%lld bytes)%s\n", items.size(), output.c_str(),
                    static_cast<long long>(length), outputCheck.Replaces ? "; replaced the file that was there" : "");
    return 0;
}

}  // namespace binder
