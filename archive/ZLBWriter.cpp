#include "ZLBWriter.h"

#include "CRC32.h"
#include "platform/Errors.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <memory>
#include <libdeflate.h>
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

std::array<uint8_t, 2> zlb::ZlibStreamHeader(int zlibLevel)
{
    if (zlibLevel == Z_DEFAULT_COMPRESSION)
        zlibLevel = 6;
    const unsigned flags = zlibLevel < 2 ? 0 : zlibLevel < 6 ? 1 : zlibLevel == 6 ? 2 : 3;
    unsigned header = (0x78u << 8) | (flags << 6);
    header += 31 - header % 31;
    return {static_cast<uint8_t>(header >> 8), static_cast<uint8_t>(header & 0xFF)};
}

void zlb::TByteBlock::Reserve(size_t bytes)
{
    if (Capacity < bytes) {
        Data.reset(new uint8_t[bytes]);
        Capacity = bytes;
    }
}

void zlb::TByteBlock::Grow(size_t bytes)
{
    if (Capacity >= bytes)
        return;
    // At least doubled, so a block filled piece by piece is copied a few times only.
    const size_t room = std::max(bytes, Capacity * 2);
    std::unique_ptr<uint8_t[]> larger(new uint8_t[room]);
    if (Size > 0)
        std::memcpy(larger.get(), Data.get(), Size);
    Data = std::move(larger);
    Capacity = room;
}

uint32_t zlb::Adler32(uint32_t adler, const void* data, size_t count)
{
    return ::libdeflate_adler32(adler, data, count);
}

zlb::TPieceDeflater::TPieceDeflater(int zlibLevel) : level(zlibLevel) {}

zlb::TPieceDeflater::~TPieceDeflater()
{
    if (stream)
        deflateEnd(stream.get());
}

z_stream& zlb::TPieceDeflater::Stream()
{
    if (!stream) {
        auto zs = std::make_unique<z_stream>();
        if (deflateInit2(zs.get(), level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw Exception("Unable to initialise the compressor");
        stream = std::move(zs);
    }
    return *stream;
}

void zlb::TPieceDeflater::Whole(const uint8_t* content, size_t count, TByteBlock& out, bool append)
{
    // zlib's own stream, header and Adler-32 put around the raw deflate data
    // here: the deflate data are the same bits, and the checksum costs a
    // fraction of what zlib's byte loop takes for it.
    z_stream& zs = Stream();
    const auto header = ZlibStreamHeader(level);
    out.Size = append ? out.Size : 0;
    out.Grow(out.Size + header.size());
    std::memcpy(out.Data.get() + out.Size, header.data(), header.size());
    out.Size += header.size();
    Run(zs, content, count, Z_FINISH, out, out.Size);
    const uint32_t adler = Adler32(1, content, count);
    uint8_t* trailer = out.Data.get() + out.Size;
    trailer[0] = static_cast<uint8_t>(adler >> 24);
    trailer[1] = static_cast<uint8_t>(adler >> 16);
    trailer[2] = static_cast<uint8_t>(adler >> 8);
    trailer[3] = static_cast<uint8_t>(adler);
    out.Size += 4;
}

void zlb::TPieceDeflater::Piece(const uint8_t* window, size_t windowCount, const uint8_t* content, size_t count,
                                bool last, TByteBlock& out)
{
    z_stream& zs = Stream();
    if (windowCount > 0 && deflateSetDictionary(&zs, window, static_cast<uInt>(windowCount)) != Z_OK)
        throw Exception("Unable to initialise the compressor");
    Run(zs, content, count, last ? Z_FINISH : Z_SYNC_FLUSH, out, 0);
}

void zlb::TPieceDeflater::Run(z_stream& zs, const uint8_t* content, size_t count, int flush, TByteBlock& out,
                              size_t at)
{
    // Room for the worst case, and for a sync flush's few bytes beyond it (and
    // the four of a trailer behind it).
    const size_t room = deflateBound(&zs, static_cast<uLong>(count)) + 64;
    if (at == 0) {
        out.Reserve(room);
    } else {
        out.Size = at;
        out.Grow(at + room);
    }
    zs.next_in = const_cast<Bytef*>(content);
    zs.avail_in = static_cast<uInt>(count);
    zs.next_out = out.Data.get() + at;
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.Capacity - at - 4, UINT32_MAX));
    const uInt offered = zs.avail_out;
    const int ret = deflate(&zs, flush);
    const bool complete =
        flush == Z_FINISH ? ret == Z_STREAM_END : ret == Z_OK && zs.avail_in == 0 && zs.avail_out > 0;
    out.Size = at + (offered - zs.avail_out);
    if (deflateReset(&zs) != Z_OK || !complete)
        throw Exception("Compression failed");
}

// The registry's full pieces, deflated on a thread of its own while the entries
// are still being written: a piece is handed over (as a copy, the records'
// vector may move) once a record lies behind it, so it is known not to be the
// last one, which ends the stream and is left to Finish.
struct TZLBWriter::TRegistryAhead {
    struct Piece {
        zlb::TByteBlock Block;
        uint32_t Adler = 1;
        uint32_t SourceCRC = 0;   // of the records' bytes it was made of
    };
    struct Job {
        size_t Index = 0;
        std::unique_ptr<uint8_t[]> Bytes;   // the window, then the piece
        size_t WindowCount = 0;
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    std::vector<Piece> done;   // by index; those whose Block is empty are not there yet
    size_t handed = 0;
    size_t madeCount = 0;      // pieces in done
    std::condition_variable madeOne;
    bool ending = false;
    std::atomic<bool> failed{false};
    std::thread worker;

    ~TRegistryAhead() { Stop(); }

    // Hands over every piece that records has filled and left behind.
    void Offer(const std::vector<ArchiveEntry>& records)
    {
        constexpr auto piece = static_cast<size_t>(zlb::DeflatePieceSize);
        constexpr auto window = static_cast<size_t>(zlb::DeflateWindow);
        const size_t bytes = records.size() * sizeof(ArchiveEntry);
        if (bytes <= (handed + 1) * piece || failed)
            return;
        const auto* all = reinterpret_cast<const uint8_t*>(records.data());
        std::vector<Job> fresh;
        for (; bytes > (handed + 1) * piece; ++handed) {
            Job job;
            job.Index = handed;
            job.WindowCount = handed == 0 ? 0 : window;
            job.Bytes.reset(new uint8_t[job.WindowCount + piece]);
            std::memcpy(job.Bytes.get(), all + handed * piece - job.WindowCount, job.WindowCount + piece);
            fresh.push_back(std::move(job));
        }
        {
            std::lock_guard lock(mutex);
            for (Job& job : fresh)
                jobs.push_back(std::move(job));
            done.resize(handed);
        }
        if (!worker.joinable()) {
            try {
                worker = std::thread([this] { Work(); });
            } catch (const std::system_error&) {
                std::lock_guard lock(mutex);
                failed = true;   // Finish deflates it all itself
                jobs.clear();
                return;
            }
        }
        wake.notify_one();
    }

    // Ends the thread once the piece under way is done: those it has not
    // begun are left to Finish, which deflates them on every core.
    void Stop()
    {
        {
            std::lock_guard lock(mutex);
            ending = true;
            jobs.clear();
        }
        wake.notify_one();
        if (worker.joinable())
            worker.join();
    }

    void Work()
    {
        try {
            zlb::TPieceDeflater deflater(Z_DEFAULT_COMPRESSION);
            for (;;) {
                Job job;
                {
                    std::unique_lock lock(mutex);
                    wake.wait(lock, [&] { return !jobs.empty() || ending; });
                    if (jobs.empty())
                        return;
                    job = std::move(jobs.front());
                    jobs.pop_front();
                }
                constexpr auto piece = static_cast<size_t>(zlb::DeflatePieceSize);
                const uint8_t* content = job.Bytes.get() + job.WindowCount;
                Piece made;
                deflater.Piece(job.Bytes.get(), job.WindowCount, content, piece, false, made.Block);
                made.Adler = zlb::Adler32(1, content, piece);
                made.SourceCRC = zlb::CRC32(0, content, piece);
                {
                    std::lock_guard lock(mutex);
                    done[job.Index] = std::move(made);
                    ++madeCount;
                }
                madeOne.notify_all();
            }
        } catch (...) {
            {
                std::lock_guard lock(mutex);
                failed = true;
            }
            madeOne.notify_all();
        }
    }

    size_t AwaitAll()
    {
        std::unique_lock lock(mutex);
        madeOne.wait(lock, [&] { return madeCount == handed || failed || ending; });
        return madeCount;
    }

    // After Stop: the pieces from the first on that were made, up to the first
    // one missing or made of other bytes than registry holds now (a record
    // altered after it was handed over; that piece and every one behind it,
    // whose window it holds, are to be made afresh).
    std::vector<Piece> Take(const uint8_t* registry, size_t count)
    {
        constexpr auto piece = static_cast<size_t>(zlb::DeflatePieceSize);
        std::vector<Piece> taken;
        if (failed)
            return taken;
        for (size_t k = 0; k < done.size() && (k + 1) * piece < count; ++k) {
            if (done[k].Block.Size == 0 || zlb::CRC32(0, registry + k * piece, piece) != done[k].SourceCRC)
                break;
            taken.push_back(std::move(done[k]));
        }
        return taken;
    }
};

TZLBWriter::TZLBWriter(TStream& Out) : out(Out), start(Out.GetPosition()) {}

TZLBWriter::~TZLBWriter() = default;

void TZLBWriter::DeflateRegistryAhead()
{
    if (!registryAhead)
        registryAhead = std::make_unique<TRegistryAhead>();
    registryAhead->Offer(records);
}

size_t TZLBWriter::AwaitRegistryAhead()
{
    return registryAhead ? registryAhead->AwaitAll() : 0;
}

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

void TZLBWriter::Put(const void* data, int64_t count, uint32_t dataCRC)
{
    if (count <= 0)
        return;
    if (length + count >= OffsetLimit)
        throw Exception("The archive would reach 2 GiB, more than its offsets can address");
    out.WriteBuffer(data, count);
    crc = zlb::CombineCRC32(crc, dataCRC, count);
    length += count;
}

void TZLBWriter::AddRawBytes(const void* Bytes, int64_t Count, uint32_t BytesCRC)
{
    Put(Bytes, Count, BytesCRC);
}

void TZLBWriter::AddRawBytes(const std::string& Bytes)
{
    Put(Bytes.data(), static_cast<int64_t>(Bytes.size()));
}

void TZLBWriter::AddRawBytes(const void* Bytes, int64_t Count)
{
    Put(Bytes, Count);
}

void TZLBWriter::AddRecord(const ArchiveEntry& Entry)
{
    records.push_back(Entry);
    if (registryAhead)
        registryAhead->Offer(records);
}

// Reads up to count bytes, as many as the stream has.
int64_t ReadUpTo(TStream& Content, uint8_t* into, int64_t count)
{
    int64_t have = 0;
    while (have < count) {
        const int64_t got = Content.Read(into + have, count - have);
        if (got <= 0)
            break;
        have += got;
    }
    return have;
}

int64_t TZLBWriter::Deflate(TStream& Content, int level, uint32_t* contentCRC)
{
    // Content in pieces, each read one ahead of the one deflated, so that the last
    // is known as such; the window in front of a piece stays in front of it.
    constexpr int64_t window = zlb::DeflateWindow;
    constexpr int64_t pieceSize = zlb::DeflatePieceSize;
    std::unique_ptr<uint8_t[]> current(new uint8_t[window + pieceSize]);
    std::unique_ptr<uint8_t[]> ahead(new uint8_t[window + pieceSize]);
    zlb::TPieceDeflater deflater(level);
    zlb::TByteBlock packed;
    int64_t total = 0;
    uint32_t c = 0;
    uint32_t adler = 1;
    const auto account = [&](const uint8_t* data, int64_t n) {
        total += n;
        if (total >= OffsetLimit)
            throw Exception("A file of 2 GiB or more does not fit in an archive");
        c = zlb::CRC32(c, data, static_cast<size_t>(n));
        adler = zlb::Adler32(adler, data, static_cast<size_t>(n));
    };

    int64_t n = ReadUpTo(Content, current.get() + window, pieceSize);
    int64_t next = n == pieceSize ? ReadUpTo(Content, ahead.get() + window, pieceSize) : 0;
    account(current.get() + window, n);
    if (next == 0) {
        deflater.Whole(current.get() + window, static_cast<size_t>(n), packed);
        Put(packed.Data.get(), static_cast<int64_t>(packed.Size));
    } else {
        const auto header = zlb::ZlibStreamHeader(level);
        Put(header.data(), 2);
        bool first = true;
        for (;;) {
            const bool last = next == 0;
            deflater.Piece(current.get() + window - (first ? 0 : window), first ? 0 : window,
                           current.get() + window, static_cast<size_t>(n), last, packed);
            Put(packed.Data.get(), static_cast<int64_t>(packed.Size));
            if (last)
                break;
            // The next piece's window: the last bytes of this one (a whole piece).
            std::memcpy(ahead.get(), current.get() + pieceSize, static_cast<size_t>(window));
            std::swap(current, ahead);
            n = next;
            account(current.get() + window, n);
            next = n == pieceSize ? ReadUpTo(Content, ahead.get() + window, pieceSize) : 0;
            first = false;
        }
        const uint8_t trailer[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                                    static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
        Put(trailer, 4);
    }
    if (contentCRC)
        *contentCRC = c;
    return total;
}

namespace {

// Pieces first to the end of content deflated on every core (each primed with
// the window in front of it, the last one ending the deflate data) into blocks,
// their Adler-32s into adlers.
void DeflatePieces(const uint8_t* Content, size_t Count, int level, size_t first, std::vector<zlb::TByteBlock>& blocks,
                   std::vector<uint32_t>& adlers)
{
    constexpr auto pieceSize = static_cast<size_t>(zlb::DeflatePieceSize);
    constexpr auto window = static_cast<size_t>(zlb::DeflateWindow);
    const size_t pieces = blocks.size();
    std::atomic<size_t> next{first};
    std::exception_ptr failure;
    std::mutex failureLock;
    const auto work = [&] {
        try {
            zlb::TPieceDeflater deflater(level);
            for (size_t k; (k = next.fetch_add(1)) < pieces;) {
                const size_t at = k * pieceSize;
                const size_t n = std::min(pieceSize, Count - at);
                deflater.Piece(Content + at - (k ? window : 0), k ? window : 0, Content + at, n, k + 1 == pieces,
                               blocks[k]);
                adlers[k] = zlb::Adler32(1, Content + at, n);
            }
        } catch (...) {
            std::lock_guard<std::mutex> guard(failureLock);
            if (!failure)
                failure = std::current_exception();
            next = pieces;
        }
    };
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (size_t t = 1; t < std::min(cores, pieces - first); ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;   // the pieces are still all taken, by the threads there are
        }
    }
    work();
    for (std::thread& t : threads)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

void TZLBWriter::DeflateRegistry(const uint8_t* Content, size_t Count)
{
    constexpr int level = Z_DEFAULT_COMPRESSION;
    constexpr auto pieceSize = static_cast<size_t>(zlb::DeflatePieceSize);
    if (Count <= pieceSize) {
        zlb::TPieceDeflater deflater(level);
        zlb::TByteBlock packed;
        deflater.Whole(Content, Count, packed);
        Put(packed.Data.get(), static_cast<int64_t>(packed.Size));
        return;
    }
    const size_t pieces = (Count + pieceSize - 1) / pieceSize;
    std::vector<zlb::TByteBlock> blocks(pieces);
    std::vector<uint32_t> adlers(pieces);   // each piece's, combined in order below
    size_t first = 0;
    if (registryAhead) {
        registryAhead->Stop();
        for (TRegistryAhead::Piece& made : registryAhead->Take(Content, Count)) {
            blocks[first] = std::move(made.Block);
            adlers[first++] = made.Adler;
        }
    }
    DeflatePieces(Content, Count, level, first, blocks, adlers);
    const auto header = zlb::ZlibStreamHeader(level);
    Put(header.data(), 2);
    for (const zlb::TByteBlock& block : blocks)
        Put(block.Data.get(), static_cast<int64_t>(block.Size));
    uint32_t adler = 1;
    for (size_t k = 0; k < pieces; ++k) {
        const auto n = static_cast<z_off64_t>(std::min(pieceSize, Count - k * pieceSize));
        adler = static_cast<uint32_t>(adler32_combine64(adler, adlers[k], n));
    }
    const uint8_t trailer[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                                static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
    Put(trailer, 4);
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
    const auto* registry = reinterpret_cast<const uint8_t*>(records.data());
    const size_t registrySize = records.size() * sizeof(ArchiveEntry);
    ArchiveTrailer trailer{};
    trailer.EntryCount = static_cast<int32_t>(records.size());
    trailer.Reserved1 = 1;
    trailer.RegistryOffset = static_cast<int32_t>(length);
    trailer.RegistryCompressed = CompressRegistry ? 1 : 0;
    const int64_t before = length;
    if (CompressRegistry) {
        DeflateRegistry(registry, registrySize);
    } else {
        AddRawBytes(registry, static_cast<int64_t>(registrySize));
    }
    trailer.RegistrySize = static_cast<int32_t>(length - before);
    trailer.ArchiveCRC = crc;
    out.WriteBuffer(&trailer, sizeof trailer);
    return length + ArchiveTrailerSize;
}
