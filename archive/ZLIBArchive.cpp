#include "ZLIBArchive.h"

#include "CRC32.h"
#include "ZDecompressionStream.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/TempFolder.h"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr int64_t ChunkSize = 4096;      // registry and entry data move in chunks of this
// StreamCRC reads a stream that is no file in blocks of this; a file it reads
// through FileCRC32, in larger blocks on every core.
constexpr int64_t CRCBlockSize = 1 << 20;
constexpr int64_t RegistryLimit = int64_t(1) << 31;
// deflate cannot expand beyond about 1032:1; a registry that would need more from
// the bytes behind RegistryOffset cannot come out, so nothing is reserved for it.
constexpr int64_t MaxInflateRatio = 1032;

// Splits a Windows-form path at its backslashes (empty elements included).
template <typename F>
void ForEachElement(const std::string& path, F&& visit)
{
    size_t begin = 0;
    for (;;) {
        const size_t end = path.find('\\', begin);
        visit(path.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos)
            return;
        begin = end + 1;
    }
}

// The bytes of a file from a fixed offset on, as a stream of their own: the
// archive inside a book program, whose offsets count from its first byte.
class TOffsetStream : public TStream {
public:
    TOffsetStream(TStream& file, int64_t offset) : inner(file), base(offset) {}
    int64_t Read(void* data, int64_t count) override { return inner.Read(data, count); }
    int64_t Write(const void* data, int64_t count) override { return inner.Write(data, count); }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override
    {
        if (origin == TSeekOrigin::soBeginning) {
            if (offset < 0)
                throw EInOutError(EINVAL, SysErrorMessage(EINVAL));
            offset += base;
        }
        const int64_t position = inner.Seek(offset, origin) - base;
        if (position < 0) {
            inner.Seek(base, TSeekOrigin::soBeginning);
            throw EInOutError(EINVAL, SysErrorMessage(EINVAL));
        }
        return position;
    }
    TStream& Inner() const { return inner; }
    int64_t Base() const { return base; }

private:
    TStream& inner;
    int64_t base;
};

// Reads of a stream from where it stands up to a fixed end and not beyond: there
// every further read comes back empty.
class TBoundedStream : public TStream {
public:
    // Nothing but Read may move source while this reads it.
    TBoundedStream(TStream& source, int64_t end) : inner(source), left(end - source.GetPosition()) {}
    int64_t Read(void* data, int64_t count) override
    {
        const int64_t got = left > 0 ? inner.Read(data, std::min(count, left)) : 0;
        left -= std::max<int64_t>(got, 0);
        return got;
    }
    int64_t Write(const void*, int64_t) override { throw EInOutError(EBADF, SysErrorMessage(EBADF)); }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override
    {
        if (offset == 0 && origin == TSeekOrigin::soCurrent)
            return inner.GetPosition();
        throw EInOutError(ESPIPE, SysErrorMessage(ESPIPE));
    }

private:
    TStream& inner;
    int64_t left;
};

// The file under a stream and where the stream's first byte lies in it, for
// reading it at offsets; null for a stream that is no file.
const TFileStream* FileUnder(TStream& stream, int64_t& base)
{
    base = 0;
    if (auto* part = dynamic_cast<TOffsetStream*>(&stream)) {
        base = part->Base();
        return dynamic_cast<const TFileStream*>(&part->Inner());
    }
    return dynamic_cast<const TFileStream*>(&stream);
}

// ExtractFile's target file, written in large blocks instead of one system call
// per 4096-byte chunk. Anything but a write first hands the held bytes on, so
// StreamCRC and the caller see the whole content.
class TWriteBehindStream : public TStream {
public:
    static constexpr int64_t Capacity = 65536;
    explicit TWriteBehindStream(TStream& destination) : target(destination), buffer(new uint8_t[Capacity]) {}

    int64_t Write(const void* data, int64_t count) override
    {
        if (count <= 0)
            return 0;
        if (held + count > Capacity)
            Flush();
        if (count >= Capacity)
            return target.Write(data, count);
        std::memcpy(buffer.get() + held, data, static_cast<size_t>(count));
        held += count;
        return count;
    }
    int64_t Read(void* data, int64_t count) override
    {
        Flush();
        return target.Read(data, count);
    }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override
    {
        Flush();
        return target.Seek(offset, origin);
    }
    int64_t GetSize() override
    {
        Flush();
        return target.GetSize();
    }
    void Flush()
    {
        const int64_t count = held;
        held = 0;
        target.WriteBuffer(buffer.get(), count);
    }

private:
    TStream& target;
    std::unique_ptr<uint8_t[]> buffer;
    int64_t held = 0;
};


} // namespace

std::string zlb::ShortStringValue(const uint8_t (&field)[256])
{
    return std::string(reinterpret_cast<const char*>(field + 1), field[0]);
}

void zlb::SetShortString(uint8_t (&field)[256], const std::string& text)
{
    if (text.size() > 255)
        throw Exception(FormatText("The text \"%s\" is longer than 255 bytes", text.c_str()));
    field[0] = static_cast<uint8_t>(text.size());
    std::memcpy(field + 1, text.data(), text.size());
}

std::string zlb::JoinStoredPath(const std::string& Folder, const std::string& StoredPath)
{
    // Always a separator between the two: a StoredPath without its leading
    // backslash ("-sibling\") stays a folder inside Folder, never Folder's sibling.
    std::string joined = Folder + '/' + StoredPath;
    std::replace(joined.begin(), joined.end(), '\\', '/');
    std::string dir;
    dir.reserve(joined.size());
    for (const char c : joined)
        if (c != '/' || dir.empty() || dir.back() != '/')
            dir += c;
    if (!dir.empty() && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// A file name the component will write: not empty, not "." or "..", and no '/',
// '\' or NUL in it.
bool zlb::IsSafeEntryName(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A folder path in the archive's Windows form ("\pages\img\", "pages\", "") that
// stays inside the folder it is joined to: no element is "..", and no element
// holds '/' or NUL. Empty elements (doubled or leading backslashes) are fine.
bool zlb::IsSafeStoredFolder(const std::string& storedPath)
{
    bool safe = true;
    ForEachElement(storedPath, [&](const std::string& element) {
        if (element == ".." || element.find_first_of(std::string("/\0", 2)) != std::string::npos)
            safe = false;
    });
    return safe;
}

std::string zlb::UnsafeEntryProblem(int32_t Index, const std::string& entryName, const std::string& storedFolder)
{
    if (!zlb::IsSafeEntryName(entryName))
        return FormatText("File (%d) has an unsafe name", Index);
    if (!zlb::IsSafeStoredFolder(storedFolder))
        return FormatText("File (%d) has an unsafe path", Index);
    return {};
}

TZLBArchive::TZLBArchive(void* /*Owner*/)
{
    BuildCRCTable();
}

TZLBArchive::~TZLBArchive()
{
    Destroying = true;
    if (!ArchiveName.empty()) {
        try {
            CloseArchive();
        } catch (...) {
            // Nothing can be reported from a destructor; the records are freed anyway.
        }
    }
    RegistryList.clear();
}

void TZLBArchive::BuildCRCTable()
{
    zlb::FillCRCTable(CRCTable);
}

uint32_t TZLBArchive::StreamCRC(TStream& Stream, int32_t Skip)
{
    const int64_t here = Stream.GetPosition();
    Stream.SetPosition(0);
    int64_t remaining = Stream.GetSize() - Skip;
    uint32_t crc = 0;   // zlib's crc32 is exactly the table loop, only faster
    int64_t base = 0;
    if (const TFileStream* file = remaining > 0 ? FileUnder(Stream, base) : nullptr) {
        // What a file holds of the range: at its end fewer bytes count, as below.
        crc = zlb::FileCRC32(*file, base, remaining);
    } else if (remaining > 0) {
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[CRCBlockSize]);
        while (remaining > 0) {
            const int64_t want = std::min(remaining, CRCBlockSize);
            const int64_t got = Stream.Read(buffer.get(), want);
            if (got > 0)
                crc = zlb::CRC32(crc, buffer.get(), static_cast<size_t>(got));
            // Reduced by what was asked for: a short read ends the loop early.
            remaining -= want;
        }
    }
    Stream.SetPosition(here);
    return crc;
}

void TZLBArchive::DoProgress(void* Source)
{
    if (Destroying || !OnProgress)
        return;
    if (ProgressPhase == 5) {
        OnProgress(ArchiveName, 0);
        return;
    }
    long double position = ProgressPosition;
    if ((ProgressPhase == 2 || ProgressPhase == 3) && Source)
        position = static_cast<long double>(static_cast<TStream*>(Source)->GetPosition());
    int32_t percentage = 0;
    if (ProgressTotal != 0) {
        // Rounded to the nearest, a half to the even neighbour (12.5 gives 12).
        const long double value = std::nearbyint(position / ProgressTotal * 100.0L);
        if (value >= std::numeric_limits<int32_t>::max())
            percentage = std::numeric_limits<int32_t>::max();
        else if (value <= std::numeric_limits<int32_t>::min())
            percentage = std::numeric_limits<int32_t>::min();
        else
            percentage = static_cast<int32_t>(value);
    }
    OnProgress(ProgressMessage, percentage);
}

bool TZLBArchive::OpenArchive(const std::string& FileName)
{
    return OpenArchivePart(FileName, 0);
}

bool TZLBArchive::OpenArchivePart(const std::string& FileName, int64_t Offset)
{
    return OpenPart(FileName, Offset, true, 0);
}

bool TZLBArchive::BeginOpenArchivePart(const std::string& FileName, int64_t Offset, int32_t Threads)
{
    return OpenPart(FileName, Offset, false, Threads);
}

bool TZLBArchive::OpenPart(const std::string& FileName, int64_t Offset, bool awaitCRC, int32_t threads)
{
    CloseArchive();
    ArchiveName = FileName;
    if (FileName.empty())
        return false;
    if (!FileExists(FileName))
        throw Exception("Archive file not found");

    std::unique_ptr<TFileStream> file;
    try {
        // POSIX knows no mandatory share modes; a plain read-only open is the nearest.
        file = std::make_unique<TFileStream>(FileName, TFileStream::fmOpenRead);
    } catch (...) {
        std::throw_with_nested(Exception(FormatText("Unable to open file (%s)", FileName.c_str())));
    }
    if (Offset == 0)
        return LoadArchive(*file, file, awaitCRC, threads);
    TOffsetStream part(*file, Offset);
    part.SetPosition(0);
    ArchiveOffset = Offset;
    return LoadArchive(part, file, awaitCRC, threads);
}

struct TZLBArchive::TPendingCheck {
    std::unique_ptr<TFileStream> file;
    uint32_t expected = 0;
    // Declared behind the file it reads, so that it is gone before the file closes.
    std::unique_ptr<zlb::TFileCRC32> crc;
};

bool TZLBArchive::LoadArchive(TStream& archive, std::unique_ptr<TFileStream>& file, bool awaitCRC, int32_t threads)
{
    const int64_t fileSize = archive.GetSize();
    int64_t base = 0;
    const TFileStream* under = FileUnder(archive, base);
    // Reading the registry needs nothing of the CRC but its verdict: where no
    // handler is told of the reading, the two go side by side, and the verdict is
    // given as the serial order gives it.
    if (under && !OnProgress && !OnArchiveOpened && fileSize > ArchiveTrailerSize) {
        auto check = std::make_unique<TPendingCheck>();
        check->crc = std::make_unique<zlb::TFileCRC32>(*under, base, fileSize - ArchiveTrailerSize, threads);
        archive.Seek(-ArchiveTrailerSize, TSeekOrigin::soEnd);
        archive.ReadBuffer(&Trailer, ArchiveTrailerSize);
        check->expected = Trailer.ArchiveCRC;
        check->file = std::move(file);
        pendingCheck = std::move(check);
        try {
            LoadRegistry(archive, fileSize);
        } catch (...) {
            const std::exception_ptr cause = std::current_exception();
            CheckOpenedArchive();
            RegistryUnreadable(cause);
        }
        if (awaitCRC)
            CheckOpenedArchive();
        ProgressPhase = 5;
        DoProgress(this);
        return true;
    }

    const uint32_t crc = StreamCRC(archive, ArchiveTrailerSize);
    // An empty file has an all-zero trailer and the CRC of no bytes, 0: an archive
    // without entries. One of 1 to 35 bytes cannot hold a trailer and fails the check.
    bool trailerRead = fileSize == 0;
    if (fileSize >= ArchiveTrailerSize) {
        archive.Seek(-ArchiveTrailerSize, TSeekOrigin::soEnd);
        archive.ReadBuffer(&Trailer, ArchiveTrailerSize);
        trailerRead = true;
    }
    if (!trailerRead || crc != Trailer.ArchiveCRC) {
        ArchiveName.clear();
        Trailer = {};
        throw Exception("The archive file appears to be corrupted");
    }
    try {
        LoadRegistry(archive, fileSize);
        if (OnArchiveOpened)
            OnArchiveOpened(this);
    } catch (...) {
        RegistryUnreadable(std::current_exception());
    }

    ProgressPhase = 5;
    DoProgress(this);
    return true;
}

void TZLBArchive::RegistryUnreadable(std::exception_ptr cause)
{
    CloseArchive();
    try {
        std::rethrow_exception(cause);
    } catch (...) {
        std::throw_with_nested(Exception("Unable to read archive file list"));
    }
}

void TZLBArchive::CheckOpenedArchive()
{
    if (!pendingCheck)
        return;
    const std::unique_ptr<TPendingCheck> check = std::move(pendingCheck);
    // An archive that could not be read through, or whose CRC does not match, is
    // not open.
    const auto forget = [this] {
        RegistryList.clear();
        Trailer = {};
        ArchiveName.clear();
        ArchiveOffset = 0;
    };
    bool matches = false;
    try {
        matches = check->crc->Result() == check->expected;
    } catch (...) {
        forget();
        throw;
    }
    if (!matches) {
        forget();
        throw Exception("The archive file appears to be corrupted");
    }
}

// The registry behind the trailer already read, with every record checked; what
// fails is thrown as it is (the caller says "Unable to read archive file list").
void TZLBArchive::LoadRegistry(TStream& archive, int64_t fileSize)
{
    TStream* const file = &archive;
    const int64_t count = std::max<int32_t>(Trailer.EntryCount, 0);
    const int64_t registryOffset = Trailer.RegistryOffset;
    const int64_t registryBytes = count * ArchiveEntrySize;
    // Checked before anything is allocated: no size comes from the file unproven.
    if (count > MaxArchiveEntries)
        throw Exception(FormatText("%lld entries, more than the %d an archive may have",
                                   static_cast<long long>(count), MaxArchiveEntries));
    if (registryOffset < 0 || registryBytes >= RegistryLimit)
        throw Exception("registry out of range");
    file->SetPosition(registryOffset);

    // What the entries' data may occupy: every byte in front of the trailer.
    const int64_t dataEnd = std::max<int64_t>(fileSize - ArchiveTrailerSize, 0);
    const auto checkInside = [dataEnd](const ArchiveEntry& e, size_t index) {
        // Only what unpacking reads counts: nothing of an entry without content;
        // a stored entry's ContentSize bytes; a zlib stream's first byte (where
        // the stream ends shows only as it is inflated, and inflating stops at
        // dataEnd). PackedSize is the writer's note of the block's length and
        // refuses nothing.
        if (e.ContentSize <= 0)
            return;
        const int64_t span = e.Uncompressed != 0 ? e.ContentSize : 1;
        if (e.DataOffset < 0 || int64_t(e.DataOffset) + span > dataEnd)
            throw Exception(FormatText("the data of entry %zu lies outside the archive", index));
    };
    // Room for the records only where the bytes behind RegistryOffset could
    // hold them; beyond that the list grows with the records that arrive.
    const int64_t available = std::max<int64_t>(fileSize - registryOffset, 0);
    if (registryBytes <= available * (Trailer.RegistryCompressed == 0 ? 1 : MaxInflateRatio))
        RegistryList.reserve(static_cast<size_t>(count));

    if (Trailer.RegistryCompressed == 0) {
        if (registryOffset + registryBytes > fileSize)
            throw Exception("registry runs past the end of the file");
        RegistryList.resize(static_cast<size_t>(count));
        file->ReadBuffer(RegistryList.data(), registryBytes);
        for (size_t i = 0; i < RegistryList.size(); ++i)
            checkInside(RegistryList[i], i);
    } else if (!OnProgress && InflateRegistryWhole(archive, registryOffset, registryBytes, dataEnd)) {
        // Nobody watches it being read: inflated in one go, as the chunks would give it.
        for (size_t i = 0; i < RegistryList.size(); ++i)
            checkInside(RegistryList[i], i);
    } else {
        // Inflated chunk by chunk straight into the records: the registry is
        // held once, as the records themselves.
        TZDecompressionStream inflater(*file);
        ProgressPhase = 0;
        ProgressTotal = static_cast<int32_t>(registryBytes);
        ProgressPosition = 0;
        ProgressMessage = "Extracting archive registry";
        uint8_t buffer[ChunkSize];
        int64_t remaining = ProgressTotal;
        int64_t filled = 0;   // registry bytes placed in records so far
        while (remaining > 0) {
            const int64_t want = std::min(remaining, ChunkSize);
            inflater.ReadBuffer(buffer, want);
            ProgressPosition += static_cast<int32_t>(want);
            DoProgress(this);
            for (int64_t at = 0; at < want;) {
                const int64_t inRecord = filled % ArchiveEntrySize;
                if (inRecord == 0)
                    RegistryList.emplace_back();
                const int64_t take = std::min<int64_t>(want - at, ArchiveEntrySize - inRecord);
                std::memcpy(reinterpret_cast<uint8_t*>(&RegistryList.back()) + inRecord, buffer + at,
                            static_cast<size_t>(take));
                at += take;
                filled += take;
                if (filled % ArchiveEntrySize == 0)
                    checkInside(RegistryList.back(), RegistryList.size() - 1);
            }
            remaining -= want;
        }
    }
}

// The registry's zlib stream read at the size the trailer gives for it and
// inflated whole into the records. False, with nothing kept, where that gives
// anything but exactly the records (RegistrySize is only the writer's note, the
// stream may be damaged, longer or shorter): the chunks then read it as ever.
bool TZLBArchive::InflateRegistryWhole(TStream& archive, int64_t registryOffset, int64_t registryBytes, int64_t dataEnd)
{
    const int64_t packed = Trailer.RegistrySize;
    if (registryBytes == 0 || packed <= 2 || registryOffset + packed > dataEnd || packed > registryBytes * 2 + 1024)
        return false;
    std::unique_ptr<uint8_t[]> stream(new (std::nothrow) uint8_t[static_cast<size_t>(packed)]);
    if (!stream)
        return false;
    const int64_t here = archive.GetPosition();
    archive.SetPosition(registryOffset);
    archive.ReadBuffer(stream.get(), packed);
    archive.SetPosition(here);
    if (!zlb::ZlibHeaderProblem(stream[0], stream[1]).empty())
        return false;
    libdeflate_decompressor* const inflater = libdeflate_alloc_decompressor();
    if (!inflater)
        return false;
    RegistryList.resize(static_cast<size_t>(registryBytes / ArchiveEntrySize));
    const libdeflate_result result = libdeflate_deflate_decompress(
        inflater, stream.get() + 2, static_cast<size_t>(packed - 2), RegistryList.data(), static_cast<size_t>(registryBytes), nullptr);
    libdeflate_free_decompressor(inflater);
    if (result == LIBDEFLATE_SUCCESS)
        return true;
    RegistryList.clear();
    return false;
}

void TZLBArchive::CloseArchive()
{
    pendingCheck.reset();
    while (!RegistryList.empty())
        RegistryList.pop_back();
    Trailer = {};
    ArchiveName.clear();
    ArchiveOffset = 0;
    ProgressPhase = 5;
    DoProgress(this);
}

int32_t TZLBArchive::FileCount()
{
    if (ArchiveName.empty())
        throw Exception("No archive is currently open");
    return static_cast<int32_t>(RegistryList.size());
}

void TZLBArchive::GetFileEntry(int32_t Index, ArchiveEntry& Entry)
{
    if (Index < 0 || static_cast<size_t>(Index) >= RegistryList.size())
        throw Exception("Index out of bounds");
    std::memcpy(&Entry, &RegistryList[static_cast<size_t>(Index)], sizeof Entry);
}

bool TZLBArchive::ExtractToStream(int32_t Index, TStream& Dest)
{
    CheckOpenedArchive();
    ArchiveEntry entry;
    GetFileEntry(Index, entry);

    std::unique_ptr<TFileStream> file;
    try {
        file = std::make_unique<TFileStream>(ArchiveName, TFileStream::fmOpenRead);
    } catch (...) {
        std::throw_with_nested(Exception(FormatText("Unable to open file (%s)", ArchiveName.c_str())));
    }
    const auto corrupt = [Index] { return Exception(FormatText("File (%d) is corrupt", Index)); };

    // An entry without content is never read, wherever its DataOffset points.
    if (entry.ContentSize > 0) {
        if (entry.DataOffset < 0)
            throw corrupt();
        try {
            file->SetPosition(ArchiveOffset + entry.DataOffset);
        } catch (...) {
            std::throw_with_nested(corrupt());
        }
    }
    // A zlib stream is read no further than the bytes in front of the trailer: one
    // that would run on into the trailer is cut off there, a damaged entry.
    TBoundedStream dataArea(*file, file->GetSize() - ArchiveTrailerSize);
    TZDecompressionStream inflater(dataArea);

    ProgressPhase = 1;
    ProgressTotal = entry.ContentSize;
    ProgressPosition = 0;
    ProgressMessage = FormatText("Extracting %s", zlb::ShortStringValue(entry.EntryName).c_str());

    // The check covers all of Dest. When Dest starts out empty, all of Dest is what
    // is written here, so its CRC-32 is kept as the bytes go by instead of reading
    // the whole file back afterwards; otherwise Dest is read back as it stands.
    const bool crcAsWritten = CheckCRC && Dest.GetSize() == 0 && Dest.GetPosition() == 0;
    uint32_t writtenCRC = 0;

    uint8_t buffer[ChunkSize];
    int64_t remaining = entry.ContentSize;
    bool sourceDry = false;
    while (remaining > 0) {
        const int64_t want = std::min(remaining, ChunkSize);
        try {
            int64_t got;
            if (entry.Uncompressed != 0) {
                // Past the end of the file every further read comes back empty, so
                // once it ran dry the system is asked no more.
                got = sourceDry ? 0 : file->Read(buffer, want);
                if (got < want)
                    sourceDry = true;
            } else {
                got = inflater.Read(buffer, want);
            }
            ProgressPosition += static_cast<int32_t>(got);
            DoProgress(this);
            if (got > 0) {
                Dest.WriteBuffer(buffer, got);
                if (crcAsWritten)
                    writtenCRC = zlb::CRC32(writtenCRC, buffer, static_cast<size_t>(got));
            }
        } catch (...) {
            std::throw_with_nested(corrupt());
        }
        remaining -= want;
        // Nothing but empty chunks is left and nobody watches them: stop here.
        if (sourceDry && !OnProgress)
            break;
    }
    // ExtractFile's buffered target: a failing write is still a failure of copying.
    if (auto* buffered = dynamic_cast<TWriteBehindStream*>(&Dest)) {
        try {
            buffered->Flush();
        } catch (...) {
            std::throw_with_nested(corrupt());
        }
    }

    if (CheckCRC && (crcAsWritten ? writtenCRC : StreamCRC(Dest, 0)) != entry.EntryCRC)
        throw Exception(FormatText("File (%d) failed CRC check", Index));
    file->Close();
    return true;
}

void TZLBArchive::ExtractFile(const std::string& Folder, int32_t Index)
{
    if (ArchiveName.empty())
        throw Exception("No archive is currently open");
    if (Index < 0 || static_cast<size_t>(Index) >= RegistryList.size())
        throw Exception("Index out of bounds");
    ArchiveEntry entry;
    GetFileEntry(Index, entry);

    // Nothing the archive names may land outside Folder: such an entry is refused
    // before anything is created.
    const std::string entryName = zlb::ShortStringValue(entry.EntryName);
    const std::string storedPath = zlb::ShortStringValue(entry.StoredPath);
    if (const std::string problem = zlb::UnsafeEntryProblem(Index, entryName, ExtractWithPath ? storedPath : "");
        !problem.empty())
        throw Exception(problem);

    std::string dir = Folder;
    if (ExtractWithPath) {
        dir = zlb::JoinStoredPath(Folder, storedPath);
        // Made below Folder element by element, never through a link.
        if (!ForceDirectoriesBelow(Folder, dir))
            throw Exception("Unable to create destination path");
    }
    const std::string target = dir + "/" + entryName;

    bool replace = true;
    if (FileExists(target) && OnReplaceFile) {
        replace = false;
        OnReplaceFile(target, replace);
    }
    if (replace) {
        // A link standing at the target's name is replaced by the file, never written
        // through: whatever it points to lies outside the folder being filled.
        if (IsSymbolicLink(target))
            DeleteFile(target);
        TFileStream out(target, TFileStream::fmCreate);
        TWriteBehindStream buffered(out);
        bool written;
        try {
            written = ExtractToStream(Index, buffered);
        } catch (...) {
            // What was copied before the failure stays in the file.
            try {
                buffered.Flush();
            } catch (...) {
            }
            throw;
        }
        if (written && OnFileExtracted) {
            // Folder + EntryName is the written file's path when Folder ends in the
            // separator and no StoredPath was added; otherwise the real path is told.
            const bool plain = !ExtractWithPath && !Folder.empty() && Folder.back() == '/';
            OnFileExtracted(plain ? Folder + entryName : target);
        }
        out.Close();
    }
    ProgressPhase = 5;
    DoProgress(this);
}

// Folder's files, and with SavePaths its subfolders, as Folder + "/" + name. With
// RecursePaths a subfolder's lines go straight into Files while Folder is still being
// searched, and Folder's own lines follow when its search is done, so a subfolder's
// lines always come before those of the folder that holds it.
void TZLBArchive::ListFolder(const std::string& Folder, std::vector<std::string>& Files)
{
    std::string folder = Folder;
    if (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    std::vector<std::string> local;
    {
        TFolderSearch search(folder + "/");
        TSearchRec rec;
        while (search.Next(rec)) {
            if (rec.IsDirectory) {
                if (rec.Name == "." || rec.Name == "..")
                    continue;
                const std::string sub = folder + "/" + rec.Name;
                if (RecursePaths)
                    ListFolder(sub, Files);
                if (SavePaths)
                    local.push_back(sub);
            } else {
                local.push_back(folder + "/" + rec.Name);
            }
        }
    }
    Files.insert(Files.end(), local.begin(), local.end());
}

std::string TZLBArchive::MakeTempFileName()
{
    const std::string tempPath = GetTempPath();
    platform::PrepareTempFolder(tempPath);
    return GetTempFileName(tempPath, "ZLB");
}
