#include "Binder.h"

#include "platform/Errors.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>

namespace binder {

// ---- arguments -------------------------------------------------------------

std::string ParsedArgs::Value(const std::string& name, const std::string& fallback) const
{
    const auto it = Values.find(name);
    return it == Values.end() || it->second.empty() ? fallback : it->second.back();
}

ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::vector<OptionDef>& options)
{
    ParsedArgs parsed;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            parsed.Positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = arg;
        std::string inlineValue;
        bool hasInline = false;
        if (arg.rfind("--", 0) == 0) {
            const auto eq = arg.find('=');
            if (eq != std::string::npos) {
                name = arg.substr(0, eq);
                inlineValue = arg.substr(eq + 1);
                hasInline = true;
            }
        }
        const auto option = std::find_if(options.begin(), options.end(), [&](const OptionDef& s) {
            return s.Name == name || (!s.ShortName.empty() && s.ShortName == name);
        });
        if (option == options.end()) {
            const std::string nearest = NearestOption(name, options);
            throw UsageError("unknown option " + name + (nearest.empty() ? "" : " (did you mean " + nearest + "?)"));
        }
        if (!option->TakesValue) {
            if (hasInline)
                throw UsageError(option->Name + " takes no value");
            parsed.Flags.insert(option->Name);
            continue;
        }
        std::string value;
        if (hasInline) {
            value = inlineValue;
        } else {
            if (i + 1 >= args.size())
                throw UsageError(name + " needs a value");
            value = args[++i];
        }
        auto& values = parsed.Values[option->Name];
        if (!values.empty() && !option->Repeatable)
            throw UsageError(option->Name + " given more than once");
        values.push_back(value);
    }
    return parsed;
}

// ---- the book locator --------------------------------------------------------

std::vector<LocatorPlace> FindLocatorPlaces(const uint8_t* data, size_t size, bool stopAtFirst)
{
    std::vector<LocatorPlace> places;
    const BookRecord marker = book::AttachMarkerRecord();
    const BookRecord unattached = book::UnattachedLocator();
    // The marker's first nine bytes are rare enough to search for; the rest of
    // both records is checked where they turn up.
    const size_t R = BookRecordSize;
    size_t from = R;
    while (from + R <= size) {
        const void* hit = ::memmem(data + from, size - from, marker.data(), 9);
        if (!hit)
            break;
        const size_t m = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
        from = m + 1;
        if (m + R > size)
            break;
        if (std::memcmp(data + m, marker.data(), R) != 0)
            continue;
        const uint8_t* loc = data + m - R;
        // Locator shape: length byte and "EXEH" as the unattached record has them,
        // zeros behind; only BookOffset (data bytes 1..4) may differ.
        if (loc[0] != unattached[0] || std::memcmp(loc + 5, unattached.data() + 5, R - 5) != 0)
            continue;
        BookRecord locator;
        std::memcpy(locator.data(), loc, R);
        places.push_back({static_cast<int64_t>(m - R), book::MarkerTest(locator, marker)});
        if (stopAtFirst)
            break;
    }
    return places;
}

std::vector<LocatorPlace> FindLocatorPlaces(const std::string& fileName, bool stopAtFirst)
{
    // Read in blocks (not mapped whole) so that memory stays small whatever the
    // file's size. Each block repeats the last 2R - 1 bytes of the one before, so
    // every place lies whole inside some block; places are examined only where
    // the marker starts in [R, blockLength - R], which no two blocks share.
    constexpr size_t R = BookRecordSize;
    constexpr size_t Overlap = 2 * R - 1;
    constexpr size_t Block = 1 << 20;
    TFileStream file(fileName, TFileStream::fmOpenRead);
    std::vector<uint8_t> buffer(Block + Overlap);
    std::vector<LocatorPlace> places;
    size_t have = 0;
    int64_t bufferStart = 0;
    for (;;) {
        const int64_t got = file.Read(buffer.data() + have, static_cast<int64_t>(buffer.size() - have));
        if (got <= 0)
            break;
        have += static_cast<size_t>(got);
        if (have < buffer.size())
            continue;   // fill the block before searching it
        for (LocatorPlace place : FindLocatorPlaces(buffer.data(), have, stopAtFirst)) {
            place.Offset += bufferStart;
            places.push_back(place);
            if (stopAtFirst)
                return places;
        }
        std::memmove(buffer.data(), buffer.data() + have - Overlap, Overlap);
        bufferStart += static_cast<int64_t>(have - Overlap);
        have = Overlap;
    }
    if (have >= 2 * R && (bufferStart == 0 || have > Overlap)) {
        for (LocatorPlace place : FindLocatorPlaces(buffer.data(), have, stopAtFirst)) {
            place.Offset += bufferStart;
            places.push_back(place);
            if (stopAtFirst)
                break;
        }
    }
    return places;
}

ArchiveSource ProbeArchiveSource(const std::string& fileName)
{
    ArchiveSource source;
    source.FileName = fileName;
    TFileStatus st;
    if (!GetFileStatus(fileName, st) && errno == ENOENT)
        throw Exception("Archive file not found");
    if (st.IsDirectory)
        throw Exception("\"" + fileName + "\" is a folder");

    TFileStream file(fileName, TFileStream::fmOpenRead);
    const int64_t size = file.GetSize();
    source.ArchiveSize = size;

    // The viewer's own records stand in its initialised data, before anything a
    // binder appends, so the first place found is the one that counts.
    const auto places = FindLocatorPlaces(fileName, true);
    if (places.empty())
        return source;
    const LocatorPlace& place = places.front();
    source.LocatorOffset = place.Offset;
    if (!place.Location.Attached) {
        source.UnattachedViewer = true;
        return source;
    }
    source.IsBook = true;
    source.BookOffset = place.Location.BookOffset;
    if (source.BookOffset < place.Offset + 2 * static_cast<int64_t>(BookRecordSize) || source.BookOffset > size)
        throw Exception(FormatText("The book is damaged: where it says its book starts (byte %d) lies outside "
                                   "the program file",
                                   source.BookOffset));
    file.SetPosition(source.BookOffset);
    try {
        source.Header = book::ReadBookHeader(file);
    } catch (const EInOutError& e) {
        throw Exception("The book is damaged: its settings at byte " + std::to_string(source.BookOffset) +
                        " cannot be read: " + e.what());
    }
    source.ArchiveOffset = file.GetPosition();
    source.ArchiveSize = size - source.ArchiveOffset;
    return source;
}

void OpenArchiveOrBook(const std::string& fileName, TZLBArchive& Archive, platform::TScratchFolder& scratch)
{
    // A plain archive opens as it is, and then costs no search for a locator. A
    // book program does not: its archive CRC covers the archive part only. A
    // program stored uncompressed inside a plain archive is thus no mistake.
    try {
        Archive.OpenArchive(fileName);
        return;
    } catch (const Exception&) {
        OpenBookArchive(BookBehindFailedOpen(fileName), Archive, scratch);
    }
}

namespace {

// Whether the file ends in a trailer an archive could have written: a damaged
// archive still does, while another kind of file (a program, a page) is no
// archive at all and is told so, not that it appears to be corrupted.
bool EndsLikeAnArchive(const std::string& fileName)
{
    TFileStream file(fileName, TFileStream::fmOpenRead);
    const int64_t size = file.GetSize();
    if (size == 0)
        return true;   // an archive without entries
    if (size < ArchiveTrailerSize)
        return false;
    ArchiveTrailer trailer;
    file.SetPosition(size - ArchiveTrailerSize);
    file.ReadBuffer(&trailer, ArchiveTrailerSize);
    // A program's last bytes often pass the bounds alone (zeros with a count
    // somewhere), so the registry's size must also fit the count of entries: raw
    // records are 532 bytes each, and entries need some registry.
    const bool registryFits = trailer.RegistryCompressed
                                  ? (trailer.EntryCount == 0 || trailer.RegistrySize > 0)
                                  : int64_t(trailer.RegistrySize) == int64_t(trailer.EntryCount) * ArchiveEntrySize;
    return trailer.EntryCount >= 0 && trailer.RegistryOffset >= 0 && trailer.RegistrySize >= 0 &&
           trailer.RegistryCompressed <= 1 && registryFits &&
           int64_t(trailer.RegistryOffset) + trailer.RegistrySize <= size - ArchiveTrailerSize;
}

} // namespace

ArchiveSource BookBehindFailedOpen(const std::string& fileName)
{
    if (!FileExists(fileName)) {
        // The component finds no archive file there; a folder is there, though.
        TFileStatus st;
        if (GetFileStatus(fileName, st) && st.IsDirectory)
            throw Exception("\"" + fileName + "\" is a folder, neither a ZLB archive nor a book");
        throw;
    }
    const ArchiveSource source = ProbeArchiveSource(fileName);
    if (source.UnattachedViewer)
        throw Exception("\"" + fileName + "\" is a book viewer with no book attached");
    if (!source.IsBook) {
        if (!EndsLikeAnArchive(fileName))
            throw Exception("\"" + fileName + "\" is neither a ZLB archive nor a book");
        throw;
    }
    return source;
}

void OpenBookArchive(const ArchiveSource& source, TZLBArchive& Archive, platform::TScratchFolder& /*scratch*/)
{
    // The archive runs from its offset to the end of the program file.
    Archive.OpenArchivePart(source.FileName, source.ArchiveOffset);
}

// ---- progress --------------------------------------------------------------

namespace {

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

TProgress::TProgress(const char* whatText, bool quiet) : what(whatText), enabled(!quiet && ::isatty(2) == 1) {}

TProgress::~TProgress()
{
    Finish();
}

void TProgress::Start(size_t fileCount, int64_t byteCount)
{
    files = fileCount;
    bytes = byteCount;
    lastShown = NowMs();
}

void TProgress::Update(size_t filesDone, int64_t bytesDone)
{
    if (!enabled)
        return;
    const int64_t now = NowMs();
    if (now - lastShown < 100 && filesDone < files)
        return;
    lastShown = now;
    Show(filesDone, bytesDone);
}

void TProgress::Show(size_t filesDone, int64_t bytesDone)
{
    std::fprintf(stderr, "\r%s: %zu/%zu files, %.1f/%.1f MB", what, filesDone, files,
                 static_cast<double>(bytesDone) / 1e6, static_cast<double>(bytes) / 1e6);
    std::fflush(stderr);
    shown = true;
}

void TProgress::Finish()
{
    if (shown) {
        std::fputs("\r\33[K", stderr);
        std::fflush(stderr);
        shown = false;
    }
}

}  // namespace binder
