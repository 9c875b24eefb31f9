#include "ZLBWriter.h"

#include "CRC32.h"
#include "platform/Errors.h"

#include <cstring>
#include <memory>
#include <zlib.h>

namespace {

constexpr int64_t CopyBlock = 65536;
constexpr int64_t OffsetLimit = int64_t(1) << 31;

int ZlibLevel(TFileCompressionLevel level)
{
    switch (level) {
    case fcFastest: return Z_BEST_SPEED;
    case fcMaximum: return Z_BEST_COMPRESSION;
    default: return Z_DEFAULT_COMPRESSION;
    }
}

// Reads a string as a stream, so both AddEntry forms share one path.
class TStringSource : public TStream {
public:
    explicit TStringSource(const std::string& text) : data(text) {}
    int64_t Read(void* buffer, int64_t count) override
    {
        const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(data.size()) - pos);
        if (n <= 0)
            return 0;
        std::memcpy(buffer, data.data() + pos, static_cast<size_t>(n));
        pos += n;
        return n;
    }
    int64_t Write(const void*, int64_t) override { throw Exception("read-only"); }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override
    {
        const int64_t base = origin == TSeekOrigin::soBeginning ? 0
                           : origin == TSeekOrigin::soCurrent   ? pos
                                                                : static_cast<int64_t>(data.size());
        if (base + offset < 0)
            throw Exception("negative seek");
        return pos = base + offset;
    }

private:
    const std::string& data;
    int64_t pos = 0;
};

} // namespace

TZLBWriter::TZLBWriter(TStream& Out) : out(Out), start(Out.GetPosition()) {}

int64_t TZLBWriter::CurrentOffset() const
{
    return length;
}

void TZLBWriter::Put(const void* data, int64_t count)
{
    if (count <= 0)
        return;
    if (length + count >= OffsetLimit)
        throw Exception("The archive would reach 2 GiB, more than its offsets can address");
    out.WriteBuffer(data, count);
    crc = zlb::CRC32(crc, data, static_cast<size_t>(count));
    length += count;
}

void TZLBWriter::AddRawBytes(const std::string& Bytes)
{
    Put(Bytes.data(), static_cast<int64_t>(Bytes.size()));
}

void TZLBWriter::AddRecord(const ArchiveEntry& Entry)
{
    records.push_back(Entry);
}

int64_t TZLBWriter::Deflate(TStream& Content, int level, uint32_t* contentCRC)
{
    z_stream zs{};
    if (deflateInit(&zs, level) != Z_OK)
        throw Exception("Unable to initialise the compressor");
    struct End {
        z_stream& z;
        ~End() { deflateEnd(&z); }
    } end{zs};

    std::unique_ptr<uint8_t[]> in(new uint8_t[CopyBlock]);
    std::unique_ptr<uint8_t[]> packed(new uint8_t[CopyBlock]);
    int64_t total = 0;
    uint32_t c = 0;
    int flush = Z_NO_FLUSH;
    do {
        const int64_t got = Content.Read(in.get(), CopyBlock);
        if (got <= 0)
            flush = Z_FINISH;
        else {
            total += got;
            if (total >= OffsetLimit)
                throw Exception("A file of 2 GiB or more does not fit in an archive");
            c = zlb::CRC32(c, in.get(), static_cast<size_t>(got));
        }
        zs.next_in = in.get();
        zs.avail_in = got > 0 ? static_cast<uInt>(got) : 0;
        int ret;
        do {
            zs.next_out = packed.get();
            zs.avail_out = static_cast<uInt>(CopyBlock);
            ret = deflate(&zs, flush);
            if (ret == Z_STREAM_ERROR)
                throw Exception("Compression failed");
            Put(packed.get(), CopyBlock - zs.avail_out);
        } while (zs.avail_out == 0);
        if (flush == Z_FINISH && ret != Z_STREAM_END)
            throw Exception("Compression failed");
    } while (flush != Z_FINISH);
    if (contentCRC)
        *contentCRC = c;
    return total;
}

ArchiveEntry TZLBWriter::WriteBlock(const std::string& EntryName, const std::string& StoredPath, TStream& Content,
                                    TFileCompressionLevel Level)
{
    ArchiveEntry entry{};
    zlb::SetShortString(entry.EntryName, EntryName);
    zlb::SetShortString(entry.StoredPath, StoredPath);
    entry.DataOffset = static_cast<int32_t>(length);
    const int64_t before = length;
    int64_t contentSize = 0;
    uint32_t contentCRC = 0;
    if (Level == fcNone) {
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[CopyBlock]);
        for (;;) {
            const int64_t got = Content.Read(buffer.get(), CopyBlock);
            if (got <= 0)
                break;
            contentCRC = zlb::CRC32(contentCRC, buffer.get(), static_cast<size_t>(got));
            contentSize += got;
            Put(buffer.get(), got);
        }
        entry.Uncompressed = 1;
        entry.Level = fcNone;
    } else {
        contentSize = Deflate(Content, ZlibLevel(Level), &contentCRC);
        entry.Uncompressed = 0;
        entry.Level = Level;
    }
    entry.ContentSize = static_cast<int32_t>(contentSize);
    entry.PackedSize = static_cast<int32_t>(length - before);
    entry.EntryCRC = contentCRC;
    return entry;
}

ArchiveEntry TZLBWriter::WriteBlock(const std::string& EntryName, const std::string& StoredPath,
                                    const std::string& Content, TFileCompressionLevel Level)
{
    TStringSource source(Content);
    return WriteBlock(EntryName, StoredPath, source, Level);
}

void TZLBWriter::AddEntry(const std::string& EntryName, const std::string& StoredPath, TStream& Content,
                          TFileCompressionLevel Level)
{
    AddRecord(WriteBlock(EntryName, StoredPath, Content, Level));
}

void TZLBWriter::AddEntry(const std::string& EntryName, const std::string& StoredPath, const std::string& Content,
                          TFileCompressionLevel Level)
{
    AddRecord(WriteBlock(EntryName, StoredPath, Content, Level));
}

int64_t TZLBWriter::Finish(bool CompressRegistry)
{
    if (static_cast<int64_t>(records.size()) * ArchiveEntrySize >= OffsetLimit)
        throw Exception("Too many entries for one archive");
    const std::string registry(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(ArchiveEntry));
    ArchiveTrailer trailer{};
    trailer.EntryCount = static_cast<int32_t>(records.size());
    trailer.Reserved1 = 1;
    trailer.RegistryOffset = static_cast<int32_t>(length);
    trailer.RegistryCompressed = CompressRegistry ? 1 : 0;
    const int64_t before = length;
    if (CompressRegistry) {
        TStringSource source(registry);
        Deflate(source, Z_DEFAULT_COMPRESSION, nullptr);
    } else {
        AddRawBytes(registry);
    }
    trailer.RegistrySize = static_cast<int32_t>(length - before);
    trailer.ArchiveCRC = crc;
    out.WriteBuffer(&trailer, sizeof trailer);
    return length + ArchiveTrailerSize;
}
