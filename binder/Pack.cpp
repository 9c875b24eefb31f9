#include "Binder.h"

#include "archive/CRC32.h"
#include "archive/ZLBWriter.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <malloc.h>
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

// Entries up to this size are read and compressed whole by the workers; larger
// ones are streamed by the writer in their turn, so no entry costs more memory
// than this, whatever the files' sizes.
constexpr int64_t InMemoryEntryLimit = 16 << 20;
// What the workers may hold at once (contents and packed bytes not yet written),
// beyond the one entry the writer waits for.
constexpr int64_t InFlightBudget = 96 << 20;

// One entry's data block, made by a worker. The same function for any number of
// workers, so the archive's bytes depend on the input and the level alone.
struct PackedEntry {
    std::string Block;   // the data block as it goes into the archive
    int32_t ContentSize = 0;
    uint32_t CRC = 0;
    bool Stored = false;
    std::exception_ptr Failure;
};

std::string ReadWhole(const PackItem& item)
{
    TFileStream file(item.Path, TFileStream::fmOpenRead);
    // One byte of room beyond the listed size, so the read that finds the end
    // needs no larger buffer.
    std::string content(static_cast<size_t>(item.Size) + 1, '\0');
    size_t have = 0;
    for (;;) {
        if (have == content.size())
            content.resize(have + 65536);   // the file grew since it was listed
        const int64_t n = file.Read(content.data() + have, static_cast<int64_t>(content.size() - have));
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
        if (static_cast<int64_t>(have) >= OffsetLimit)
            throw Exception("\"" + item.Path + "\" grew to 2 GiB while it was packed");
    }
    content.resize(have);
    return content;
}

PackedEntry PackEntry(const PackItem& item, TFileCompressionLevel level)
{
    PackedEntry packed;
    std::string content = ReadWhole(item);
    packed.ContentSize = static_cast<int32_t>(content.size());
    packed.CRC = zlb::CRC32(0, content.data(), content.size());
    if (level == fcNone) {
        packed.Stored = true;
        packed.Block = std::move(content);
        return packed;
    }
    z_stream zs{};
    if (deflateInit(&zs, ZlibLevel(level)) != Z_OK)
        throw Exception("Unable to initialise the compressor");
    packed.Block.resize(deflateBound(&zs, static_cast<uLong>(content.size())));
    zs.next_in = reinterpret_cast<Bytef*>(content.data());
    zs.avail_in = static_cast<uInt>(content.size());
    zs.next_out = reinterpret_cast<Bytef*>(packed.Block.data());
    zs.avail_out = static_cast<uInt>(packed.Block.size());
    const int ret = deflate(&zs, Z_FINISH);
    const auto size = zs.total_out;
    deflateEnd(&zs);
    if (ret != Z_STREAM_END)
        throw Exception("Compression failed for \"" + item.Path + "\"");
    packed.Block.resize(size);
    return packed;
}

// Workers compress entries in registry order from one counter; the writer takes
// them in that order. A worker takes the next entry only while what is held stays
// within the budget, or when nothing is held at all, so the entry the writer
// waits for is always taken and memory stays bounded.
class TPackPipeline {
public:
    TPackPipeline(const std::vector<PackItem>& entries, TFileCompressionLevel packLevel, int jobs)
        : items(entries), level(packLevel), slots(entries.size())
    {
        // Entries' buffers are large and short-lived, taken on one thread and freed
        // on another: mapped and unmapped each time, so freed room goes back at
        // once instead of piling up in every thread's heap.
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

    // Entry i's packed data (in-memory entries only); rethrows its worker's failure.
    PackedEntry Take(size_t i)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return slots[i].Done; });
        PackedEntry entry = std::move(slots[i].Entry);
        held -= slots[i].Reserved;
        slots[i] = {};
        lock.unlock();
        changed.notify_all();
        if (entry.Failure)
            std::rethrow_exception(entry.Failure);
        return entry;
    }

    static bool InMemory(const PackItem& item) { return item.Size <= InMemoryEntryLimit; }

private:
    struct Slot {
        bool Done = false;
        int64_t Reserved = 0;
        PackedEntry Entry;
    };
    const std::vector<PackItem>& items;
    TFileCompressionLevel level;
    std::vector<Slot> slots;
    std::mutex mutex;
    std::condition_variable changed;
    size_t next = 0;
    int64_t held = 0;
    bool stopping = false;
    std::vector<std::thread> workers;

    static int64_t Cost(const PackItem& item) { return 2 * item.Size + 4096; }

    void Work()
    {
        for (;;) {
            size_t i = 0;
            {
                std::unique_lock lock(mutex);
                for (;;) {
                    // Again after every wait: other workers may have moved next on
                    // to an entry the writer streams, which is never read whole.
                    bool skipped = false;
                    while (next < items.size() && !InMemory(items[next])) {
                        slots[next].Done = true;   // the writer streams it itself
                        ++next;
                        skipped = true;
                    }
                    if (skipped)
                        changed.notify_all();
                    if (stopping || next >= items.size())
                        return;
                    if (held == 0 || held + Cost(items[next]) <= InFlightBudget)
                        break;
                    changed.wait(lock);
                }
                i = next++;
                slots[i].Reserved = Cost(items[i]);
                held += slots[i].Reserved;
            }
            PackedEntry entry;
            try {
                entry = PackEntry(items[i], level);
            } catch (...) {
                entry.Failure = std::current_exception();
            }
            {
                std::lock_guard lock(mutex);
                slots[i].Entry = std::move(entry);
                slots[i].Done = true;
            }
            changed.notify_all();
        }
    }
};

void AddPacked(TZLBWriter& writer, const PackItem& item, const PackedEntry& packed, TFileCompressionLevel level)
{
    ArchiveEntry entry{};
    zlb::SetShortString(entry.EntryName, item.EntryName);
    zlb::SetShortString(entry.StoredPath, item.StoredPath);
    entry.ContentSize = packed.ContentSize;
    entry.PackedSize = static_cast<int32_t>(packed.Block.size());
    entry.DataOffset = static_cast<int32_t>(writer.CurrentOffset());
    entry.EntryCRC = packed.CRC;
    entry.Uncompressed = packed.Stored ? 1 : 0;
    entry.Level = packed.Stored ? fcNone : level;
    writer.AddRawBytes(packed.Block);
    writer.AddRecord(entry);
}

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
    const int jobs = std::clamp<int>(settings.Jobs, 1, static_cast<int>(std::max<size_t>(1, items.size())));
    std::optional<TPackPipeline> pipeline;
    if (jobs > 1)
        pipeline.emplace(items, settings.Level, jobs);
    int64_t done = 0;
    try {
        for (size_t i = 0; i < items.size(); ++i) {
            const PackItem& item = items[i];
            if (!TPackPipeline::InMemory(item)) {
                if (pipeline)
                    pipeline->Take(i);
                TFileStream content(item.Path, TFileStream::fmOpenRead);
                writer.AddEntry(item.EntryName, item.StoredPath, content, settings.Level);
            } else if (pipeline) {
                AddPacked(writer, item, pipeline->Take(i), settings.Level);
            } else {
                AddPacked(writer, item, PackEntry(item, settings.Level), settings.Level);
            }
            done += item.Size;
            if (progress)
                progress->Update(i + 1, done);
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
