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
// Offsets and sizes are stored as signed 32-bit numbers, whose largest value is 2147483647. The
// checks therefore refuse a total that reaches this limit, not just one that passes it.
constexpr int64_t OffsetLimit = int64_t(1) << 31;

// fcNone would fall to the default level here, but WriteBlock stores such entries as they are and
// does not ask for a level.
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
    // Keeps a reference, not a copy: the string must outlive the source and stay unchanged while
    // it is read.
    explicit TStringSource(const std::string& text) : data(text) {}
    int64_t Read(void* buffer, int64_t count) override
    {
        // After a seek past the end the rest is negative: with 10 bytes and pos 12 it is -2, which
        // the test below turns into a read of 0 bytes.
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
        // A position behind the end is accepted, one in front of the start is not; pos stays as it
        // was when this throws.
        if (base + offset < 0)
            throw Exception("negative seek");
        return pos = base + offset;
    }

private:
    const std::string& data;
    int64_t pos = 0;
};

} // namespace

// Builds the two bytes zlib itself would put in front of a stream of this level: deflate with a 32
// KiB window, a two-bit hint of the level, and check bits that make the 16-bit number a multiple
// of 31.
std::array<uint8_t, 2> zlb::ZlibStreamHeader(int zlibLevel)
{
    // Z_DEFAULT_COMPRESSION is -1 and would count as a fastest level in the comparisons below;
    // zlib treats it as 6.
    if (zlibLevel == Z_DEFAULT_COMPRESSION)
        zlibLevel = 6;
    const unsigned flags = zlibLevel < 2 ? 0 : zlibLevel < 6 ? 1 : zlibLevel == 6 ? 2 : 3;
    unsigned header = (0x78u << 8) | (flags << 6);
    // For level 6 the number is 0x7880, or 30848, which leaves 3 when divided by 31; adding 28
    // gives 30876, or 0x789C. The sum added is at most 31, so it stays within the five check bits.
    header += 31 - header % 31;
    return {static_cast<uint8_t>(header >> 8), static_cast<uint8_t>(header & 0xFF)};
}

// Makes room without keeping what the block held: growing drops the old bytes, and Size is left
// for the caller to set. Use Grow where the contents matter.
void zlb::TByteBlock::Reserve(size_t bytes)
{
    if (Capacity < bytes) {
        Data.reset(new uint8_t[bytes]);
        Capacity = bytes;
    }
}

// Makes room and keeps the first Size bytes, so Size must be right before the call; bytes written
// behind it are lost when the block moves.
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

// Start with 1, the Adler-32 of no bytes, and pass the previous result to continue.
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

// Sets up zlib's state at the first use and keeps it for later pieces, since Run resets it after
// each one. The negative window bits ask for raw deflate data without header or checksum, which
// the callers add themselves.
z_stream& zlb::TPieceDeflater::Stream()
{
    if (!stream) {
        auto zs = std::make_unique<z_stream>();
        if (deflateInit2(zs.get(), level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw Exception("Unable to initialise the compressor");
        // Kept only once deflateInit2 has succeeded, so the destructor never ends a state that was
        // not set up. The z_stream stays at its address, which zlib's state points back to.
        stream = std::move(zs);
    }
    return *stream;
}

// Makes a complete zlib stream of content in one go, for content that needs no splitting. With
// append it goes behind what out already holds, otherwise it replaces it.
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
    // Run has left four bytes free behind the deflate data, so the checksum fits without growing
    // the block again. It is stored highest byte first, as the zlib format wants it.
    uint8_t* trailer = out.Data.get() + out.Size;
    trailer[0] = static_cast<uint8_t>(adler >> 24);
    trailer[1] = static_cast<uint8_t>(adler >> 16);
    trailer[2] = static_cast<uint8_t>(adler >> 8);
    trailer[3] = static_cast<uint8_t>(adler);
    out.Size += 4;
}

// Deflates one piece of a longer content to raw deflate data. The window holds the content bytes
// directly in front of the piece, so matches can reach back into them; a reader has them already
// inflated when it gets here. A piece that is not the last ends in a sync flush, on a byte
// boundary and without the end mark, so the next piece's data can follow directly.
void zlb::TPieceDeflater::Piece(const uint8_t* window, size_t windowCount, const uint8_t* content, size_t count,
                                bool last, TByteBlock& out)
{
    z_stream& zs = Stream();
    if (windowCount > 0 && deflateSetDictionary(&zs, window, static_cast<uInt>(windowCount)) != Z_OK)
        throw Exception("Unable to initialise the compressor");
    Run(zs, content, count, last ? Z_FINISH : Z_SYNC_FLUSH, out, 0);
}

// Runs one deflate call that has to take all of content, writing from position at on. With at 0
// the block's old contents are dropped, otherwise the first at bytes are kept.
void zlb::TPieceDeflater::Run(z_stream& zs, const uint8_t* content, size_t count, int flush, TByteBlock& out,
                              size_t at)
{
    // Room for the worst case, and for a sync flush's few bytes beyond it (and
    // the four of a trailer behind it).
    const size_t room = deflateBound(&zs, static_cast<uLong>(count)) + 64;
    if (at == 0) {
        out.Reserve(room);
    } else {
        // Grow copies Size bytes, so Size is set first to cover exactly what has to survive.
        out.Size = at;
        out.Grow(at + room);
    }
    zs.next_in = const_cast<Bytef*>(content);
    zs.avail_in = static_cast<uInt>(count);
    zs.next_out = out.Data.get() + at;
    // Four bytes are held back for the trailer Whole adds, and the rest is capped because
    // avail_out is a 32-bit field.
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.Capacity - at - 4, UINT32_MAX));
    const uInt offered = zs.avail_out;
    const int ret = deflate(&zs, flush);
    // A finish is complete when zlib reports the stream's end. A sync flush is complete when the
    // input is used up and output space is left over; a full output buffer could mean that flushed
    // bytes are still waiting inside zlib.
    const bool complete =
        flush == Z_FINISH ? ret == Z_STREAM_END : ret == Z_OK && zs.avail_in == 0 && zs.avail_out > 0;
    out.Size = at + (offered - zs.avail_out);
    // The reset comes first in the test so that it happens after a failed run too. It also forgets
    // the dictionary, so the next piece starts from its own window alone.
    if (deflateReset(&zs) != Z_OK || !complete)
        throw Exception("Compression failed");
}

// ---- finding the end of a raw deflate stream (RFC 1951) ----------------------

namespace {

// Bits of a deflate stream, least significant first, read past its end as
// zeros (Overrun tells).
class TBitReader {
public:
    TBitReader(const uint8_t* data, size_t count) : at(data), end(data + count), size(count) {}
    uint32_t Peek(unsigned n)
    {
        Fill();
        return static_cast<uint32_t>(bits & ((uint64_t(1) << n) - 1));
    }
    void Drop(unsigned n)
    {
        bits >>= n;
        held -= n;
    }
    uint32_t Take(unsigned n)
    {
        const uint32_t v = Peek(n);
        Drop(n);
        return v;
    }
    uint64_t Position() const { return consumed * 8 - held; }
    void AlignToByte() { Drop(held % 8); }
    // Whole bytes from an aligned position on; false when they are not there.
    bool Skip(size_t n)
    {
        const uint64_t byte = Position() / 8;
        if (byte + n > size)
            return false;
        bits = 0;
        held = 0;
        at = end - (size - byte - n);
        consumed = byte + n;
        return true;
    }
    bool Overrun() const { return Position() > uint64_t(size) * 8; }

private:
    void Fill()
    {
        while (held <= 56) {
            const uint64_t byte = at < end ? *at++ : 0;
            bits |= byte << held;
            held += 8;
            ++consumed;
        }
    }
    const uint8_t* at;
    const uint8_t* end;
    size_t size;
    uint64_t bits = 0;
    unsigned held = 0;
    uint64_t consumed = 0;   // bytes taken into bits, those past the end included
};

// A canonical Huffman code as one table indexed by the next maxLength bits:
// each entry the symbol << 4 | its code's length, 0 where no code begins so.
class THuffman {
public:
    bool Build(const uint8_t* lengths, unsigned count)
    {
        unsigned lengthCount[16] = {};
        maxLength = 0;
        for (unsigned i = 0; i < count; ++i) {
            ++lengthCount[lengths[i]];
            maxLength = std::max<unsigned>(maxLength, lengths[i]);
        }
        if (maxLength == 0)
            maxLength = 1;   // a code of no symbols: nothing decodes
        lengthCount[0] = 0;
        unsigned next[16] = {};
        unsigned code = 0;
        for (unsigned len = 1; len <= 15; ++len) {
            code = (code + lengthCount[len - 1]) << 1;
            next[len] = code;
        }
        table.assign(size_t(1) << maxLength, 0);
        for (unsigned symbol = 0; symbol < count; ++symbol) {
            const unsigned len = lengths[symbol];
            if (len == 0)
                continue;
            const unsigned c = next[len]++;
            if (c >= (1u << len))
                return false;   // over-subscribed
            unsigned reversed = 0;
            for (unsigned b = 0; b < len; ++b)
                reversed |= ((c >> b) & 1u) << (len - 1 - b);
            for (size_t at = reversed; at < table.size(); at += size_t(1) << len)
                table[at] = static_cast<uint16_t>(symbol << 4 | len);
        }
        return true;
    }
    // The next symbol, or -1 where no code begins with the bits there.
    int Decode(TBitReader& in) const
    {
        const uint16_t e = table[in.Peek(maxLength)];
        if (e == 0)
            return -1;
        in.Drop(e & 15u);
        return e >> 4;
    }

private:
    std::vector<uint16_t> table;
    unsigned maxLength = 1;
};

// Extra bits of length symbols 257..285 and of distance symbols 0..29.
constexpr uint8_t LengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t DistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Walks one Huffman-coded block's symbols to its end-of-block code.
bool SkipSymbols(TBitReader& in, const THuffman& literals, const THuffman& distances)
{
    for (;;) {
        const int symbol = literals.Decode(in);
        if (symbol < 0 || symbol > 285)
            return false;
        if (symbol == 256)
            return true;
        // Past the end every bit reads as zero, which may decode to literals
        // for ever: a stream cut short must end the walk.
        if (in.Overrun())
            return false;
        if (symbol < 256)
            continue;
        in.Drop(LengthExtra[symbol - 257]);
        const int distance = distances.Decode(in);
        if (distance < 0 || distance > 29)
            return false;
        in.Drop(DistanceExtra[distance]);
        if (in.Overrun())
            return false;
    }
}

} // namespace

bool zlb::FindDeflateEnd(const uint8_t* data, size_t size, TDeflateEnd& end)
{
    TBitReader in(data, size);
    THuffman literals;
    THuffman distances;
    THuffman lengthCode;
    uint8_t lengths[288 + 32];
    for (;;) {
        const uint64_t header = in.Position();
        const bool final = in.Take(1) != 0;
        const uint32_t type = in.Take(2);
        if (type == 0) {
            in.AlignToByte();
            const uint32_t len = in.Take(16);
            const uint32_t nlen = in.Take(16);
            if ((len ^ nlen) != 0xFFFF || in.Overrun() || !in.Skip(len))
                return false;
        } else if (type == 1) {
            unsigned i = 0;
            for (; i < 144; ++i) lengths[i] = 8;
            for (; i < 256; ++i) lengths[i] = 9;
            for (; i < 280; ++i) lengths[i] = 7;
            for (; i < 288; ++i) lengths[i] = 8;
            std::memset(lengths + 288, 5, 32);
            if (!literals.Build(lengths, 288) || !distances.Build(lengths + 288, 32) ||
                !SkipSymbols(in, literals, distances))
                return false;
        } else if (type == 2) {
            const unsigned literalCount = in.Take(5) + 257;
            const unsigned distanceCount = in.Take(5) + 1;
            const unsigned codeCount = in.Take(4) + 4;
            static constexpr uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
            uint8_t codeLengths[19] = {};
            for (unsigned k = 0; k < codeCount; ++k)
                codeLengths[order[k]] = static_cast<uint8_t>(in.Take(3));
            if (!lengthCode.Build(codeLengths, 19))
                return false;
            const unsigned total = literalCount + distanceCount;
            for (unsigned k = 0; k < total;) {
                const int symbol = lengthCode.Decode(in);
                if (symbol < 0)
                    return false;
                unsigned repeat = 1;
                uint8_t value = static_cast<uint8_t>(symbol);
                if (symbol == 16) {
                    if (k == 0)
                        return false;
                    value = lengths[k - 1];
                    repeat = 3 + in.Take(2);
                } else if (symbol == 17) {
                    value = 0;
                    repeat = 3 + in.Take(3);
                } else if (symbol == 18) {
                    value = 0;
                    repeat = 11 + in.Take(7);
                }
                if (k + repeat > total)
                    return false;
                std::memset(lengths + k, value, repeat);
                k += repeat;
            }
            if (lengths[256] == 0 || !literals.Build(lengths, literalCount) ||
                !distances.Build(lengths + literalCount, distanceCount) || !SkipSymbols(in, literals, distances))
                return false;
        } else {
            return false;
        }
        if (in.Overrun())
            return false;
        if (final) {
            end.LastBlockBit = header;
            end.EndBit = in.Position();
            return true;
        }
    }
}

int zlb::LibdeflateLevel(TFileCompressionLevel level, bool piece)
{
    switch (level) {
    case fcFastest: return 1;
    case fcMaximum: return 9;
    default: return piece ? 7 : 6;
    }
}

zlb::TEntryDeflater::TEntryDeflater(TFileCompressionLevel packLevel) : level(packLevel) {}

zlb::TEntryDeflater::~TEntryDeflater()
{
    if (piece != whole)
        libdeflate_free_compressor(piece);
    libdeflate_free_compressor(whole);
}

// Each made at its first use (a worker may only ever see one kind), the two one
// where their levels are the same.
::libdeflate_compressor* zlb::TEntryDeflater::Compressor(bool forPiece)
{
    ::libdeflate_compressor*& c = forPiece ? piece : whole;
    if (!c) {
        const int wanted = LibdeflateLevel(level, forPiece);
        ::libdeflate_compressor* other = forPiece ? whole : piece;
        c = other && LibdeflateLevel(level, !forPiece) == wanted ? other : libdeflate_alloc_compressor(wanted);
        if (!c)
            throw std::bad_alloc();
    }
    return c;
}

void zlb::TEntryDeflater::Whole(const uint8_t* content, size_t count, TByteBlock& out, bool append)
{
    ::libdeflate_compressor* const c = Compressor(false);
    out.Size = append ? out.Size : 0;
    const size_t room = libdeflate_zlib_compress_bound(c, count);
    out.Grow(out.Size + room);
    const size_t made = libdeflate_zlib_compress(c, content, count, out.Data.get() + out.Size, room);
    if (made == 0)
        throw Exception("Compression failed");
    out.Size += made;
}

void zlb::TEntryDeflater::Piece(const uint8_t* window, size_t windowCount, const uint8_t* content, size_t count,
                                bool last, TByteBlock& out)
{
    // Room for the empty stored block behind it as well.
    ::libdeflate_compressor* const c = Compressor(true);
    const size_t room = libdeflate_deflate_compress_bound(c, count) + 8;
    out.Reserve(room);
    const size_t made = libdeflate_deflate_compress(c, content, count, out.Data.get(), room);
    if (made == 0)
        throw Exception("Compression failed");
    out.Size = made;
    if (last)
        return;
    TDeflateEnd end;
    if (!FindDeflateEnd(out.Data.get(), made, end) || (end.EndBit + 7) / 8 != made ||
        (out.Data[end.LastBlockBit / 8] >> (end.LastBlockBit % 8) & 1u) == 0) {
        // Never seen: libdeflate's streams are sound. Still a sound piece, made the slow way.
        if (!fallback)
            fallback = std::make_unique<TPieceDeflater>(level == fcFastest ? 1 : level == fcMaximum ? 9 : 6);
        fallback->Piece(window, windowCount, content, count, false, out);
        return;
    }
    uint8_t* bytes = out.Data.get();
    if (end.EndBit % 8 != 0)
        bytes[made - 1] = static_cast<uint8_t>(bytes[made - 1] & ((1u << (end.EndBit % 8)) - 1));
    bytes[end.LastBlockBit / 8] = static_cast<uint8_t>(bytes[end.LastBlockBit / 8] & ~(1u << (end.LastBlockBit % 8)));
    // An empty stored block: three zero bits of header where the last byte's
    // padding (zeros) has room for them, else in a byte of its own; then zeros
    // to the byte boundary, and its length 0 and the length's complement.
    size_t size = made;
    const unsigned padding = end.EndBit % 8 == 0 ? 0 : 8 - static_cast<unsigned>(end.EndBit % 8);
    if (padding < 3)
        bytes[size++] = 0;
    bytes[size++] = 0x00;
    bytes[size++] = 0x00;
    bytes[size++] = 0xFF;
    bytes[size++] = 0xFF;
    out.Size = size;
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
        // At exactly (handed + 1) pieces the newest one might still be the last, so it waits for
        // one more record. A failure ends all handing over, as Take would give nothing back
        // anyway.
        if (bytes <= (handed + 1) * piece || failed)
            return;
        const auto* all = reinterpret_cast<const uint8_t*>(records.data());
        std::vector<Job> fresh;
        for (; bytes > (handed + 1) * piece; ++handed) {
            Job job;
            job.Index = handed;
            job.WindowCount = handed == 0 ? 0 : window;
            job.Bytes.reset(new uint8_t[job.WindowCount + piece]);
            // The copy starts a window in front of the piece, except for piece 0, which has
            // nothing before it.
            std::memcpy(job.Bytes.get(), all + handed * piece - job.WindowCount, job.WindowCount + piece);
            fresh.push_back(std::move(job));
        }
        {
            std::lock_guard lock(mutex);
            for (Job& job : fresh)
                jobs.push_back(std::move(job));
            // Makes the slots for the new pieces under the same lock as the jobs, because the
            // worker stores into done by index and a resize may move the vector.
            done.resize(handed);
        }
        // The thread is started with the first full piece, so a small registry costs none.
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
            // The flag is set under the mutex so that the worker cannot test it, miss it, and then
            // fall asleep after the wake-up has been sent. A second call does no harm, since the
            // thread is then no longer joinable; the destructor relies on that after Finish has
            // stopped it.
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
        // The strict comparison keeps the piece that ends the registry out, since it needs the end
        // mark. With a registry of exactly two pieces at most the first is taken; with two and a
        // half, at most two.
        for (size_t k = 0; k < done.size() && (k + 1) * piece < count; ++k) {
            if (done[k].Block.Size == 0 || zlb::CRC32(0, registry + k * piece, piece) != done[k].SourceCRC)
                break;
            taken.push_back(std::move(done[k]));
        }
        return taken;
    }
};

// Offsets count from where Out stands now, not from the stream's beginning, so an archive can be
// written behind other bytes.
TZLBWriter::TZLBWriter(TStream& Out) : out(Out), start(Out.GetPosition()) {}

// Defined here, where TRegistryAhead is complete. Destroying it stops and joins its thread, also
// when Finish was never reached.
TZLBWriter::~TZLBWriter() = default;

// Turns on deflating the registry in the background; from then on AddRecord offers the records
// itself. Records added before are offered at once, and without this call Finish does all the
// work.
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

// Appends bytes to the archive. The limit is tested before anything is written, and length and crc
// move on only after the write has returned, so both describe bytes that were handed to the
// stream.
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

// As above, but takes the bytes' CRC-32 from the caller and combines it instead of reading them
// again. dataCRC is not checked: a wrong one makes the archive's CRC wrong.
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

// Remembers a record for the registry; nothing is written until Finish. The order of the calls is
// the order in the registry.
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
        // A stream may give less than asked before its end, so reading goes on until it gives
        // nothing. A result below count thus means the end, which Deflate relies on.
        const int64_t got = Content.Read(into + have, count - have);
        if (got <= 0)
            break;
        have += got;
    }
    return have;
}

int64_t TZLBWriter::Deflate(TStream& Content, TFileCompressionLevel level, uint32_t* contentCRC)
{
    // Content in pieces, each read one ahead of the one deflated, so that the last
    // is known as such; the window in front of a piece stays in front of it.
    constexpr int64_t window = zlb::DeflateWindow;
    constexpr int64_t pieceSize = zlb::EntryPieceSize;
    std::unique_ptr<uint8_t[]> current(new uint8_t[window + pieceSize]);
    std::unique_ptr<uint8_t[]> ahead(new uint8_t[window + pieceSize]);
    zlb::TEntryDeflater deflater(level);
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
        const auto header = zlb::ZlibStreamHeader(ZlibLevel(level));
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
            // Every index goes to one thread, which alone writes that block and that Adler-32, so
            // the results need no lock.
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
            // Leaves no piece for the other threads, which stop after the one they are working on.
            next = pieces;
        }
    };
    // hardware_concurrency may return 0 when it does not know.
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    // Counting starts at 1 because the caller works too: with 8 cores and 3 pieces left, two
    // threads are started. At least one piece is left, as Take never gives the last.
    for (size_t t = 1; t < std::min(cores, pieces - first); ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;   // the pieces are still all taken, by the threads there are
        }
    }
    work();
    // The threads use this function's variables by reference, so all must be joined before it
    // returns or throws.
    for (std::thread& t : threads)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

// Writes the registry as one zlib stream: pieces made ahead are taken over, the rest are deflated
// together, and the results are written in order on this thread. The packed registry is held in
// memory until then.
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
        // The thread has to be over before Take, which reads its results without the lock.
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
        // Combining needs the length of the second part, and the last piece may be shorter than
        // the others. 1 is the Adler-32 of nothing, so the first step simply gives the first
        // piece's value.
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
        contentSize = Deflate(Content, Level, &contentCRC);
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

// Ends the archive and returns its full size, trailer included. The registry is the records'
// memory as it stands, so the layout of ArchiveEntry is the file format.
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
    // Read after the registry is written, so it covers entries and registry. The trailer goes
    // straight to out instead of through Put, because it cannot be part of the CRC it carries.
    trailer.ArchiveCRC = crc;
    out.WriteBuffer(&trailer, sizeof trailer);
    return length + ArchiveTrailerSize;
}
