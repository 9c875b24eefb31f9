#pragma once
// Writes a ZLB archive: data blocks back to back from the start, the registry
// (deflated, or raw on request) directly behind the last block, then the trailer.
// The viewer never writes an archive; the binder and the tests do.
#include "ZLIBArchive.h"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct z_stream_s;
struct libdeflate_compressor;

namespace zlb {

// The registry: content of at most DeflatePieceSize bytes is deflated as one
// stream. Longer content is cut into pieces of DeflatePieceSize bytes (the last
// one shorter), each deflated on its own by zlib, primed with the DeflateWindow
// bytes in front of it, and all but the last ended with a sync flush: laid end
// to end behind the zlib header and followed by the Adler-32 of the whole
// content, the pieces are one ordinary zlib stream. The pieces can be deflated
// side by side, and their bytes depend on the content and the level alone.
constexpr int64_t DeflatePieceSize = 1 << 20;
constexpr int64_t DeflateWindow = 32 << 10;

// Entries: the same, with libdeflate (about twice zlib's speed) and pieces of
// EntryPieceSize. libdeflate takes no window to prime a piece with and always
// ends what it makes as the last block of a stream, so each piece but the last
// is made joinable afterwards: its last block's final flag cleared and an empty
// stored block put behind it, which ends it on a byte boundary.
constexpr int64_t EntryPieceSize = 2 << 20;

// libdeflate's level for an entry's level: for a whole entry, and for a piece,
// which starts without the window in front of it and so takes one level more
// where that keeps the archive as small as zlib made it.
int LibdeflateLevel(TFileCompressionLevel level, bool piece);

// Where a raw deflate stream's last block begins (its final flag) and where
// the stream ends, in bits from the start; false when data holds no complete
// stream.
struct TDeflateEnd {
    uint64_t LastBlockBit = 0;
    uint64_t EndBit = 0;
};
bool FindDeflateEnd(const uint8_t* data, size_t size, TDeflateEnd& end);

// The two bytes zlib begins a stream of this level with (32 KiB window, no
// preset dictionary).
std::array<uint8_t, 2> ZlibStreamHeader(int zlibLevel);

// The Adler-32 of count bytes, continuing from adler (1 to begin; zlib's
// convention), at the speed of the processor's vector unit.
uint32_t Adler32(uint32_t adler, const void* data, size_t count);

// A byte buffer that keeps its room from one use to the next and never clears it.
struct TByteBlock {
    std::unique_ptr<uint8_t[]> Data;
    size_t Capacity = 0;
    size_t Size = 0;
    // Room for bytes in all; what was there may be lost.
    void Reserve(size_t bytes);
    // Room for bytes in all, keeping the first Size bytes.
    void Grow(size_t bytes);
};

// One thread's compressors at one level, kept from use to use.
class TPieceDeflater {
public:
    explicit TPieceDeflater(int zlibLevel);
    ~TPieceDeflater();
    TPieceDeflater(const TPieceDeflater&) = delete;
    TPieceDeflater& operator=(const TPieceDeflater&) = delete;

    // count bytes as one complete zlib stream into out (Size set; room reused),
    // or with append behind the out.Size bytes already there.
    void Whole(const uint8_t* content, size_t count, TByteBlock& out, bool append = false);
    // count bytes as one piece of raw deflate data into out, primed with the
    // windowCount bytes in front of it (none for the first piece); the last piece
    // ends the deflate data, every other one ends with a sync flush.
    void Piece(const uint8_t* window, size_t windowCount, const uint8_t* content, size_t count, bool last,
               TByteBlock& out);

private:
    int level;
    std::unique_ptr<z_stream_s> stream;   // raw deflate, for both
    z_stream_s& Stream();
    void Run(z_stream_s& zs, const uint8_t* content, size_t count, int flush, TByteBlock& out, size_t at);
};

// One thread's entry compressor at one level, kept from use to use.
class TEntryDeflater {
public:
    explicit TEntryDeflater(TFileCompressionLevel level);
    ~TEntryDeflater();
    TEntryDeflater(const TEntryDeflater&) = delete;
    TEntryDeflater& operator=(const TEntryDeflater&) = delete;

    // As TPieceDeflater's, for one entry of at most EntryPieceSize bytes or one
    // piece of a larger one. The window in front of a piece goes unused unless
    // making the piece joinable fails, when zlib deflates it with the window.
    void Whole(const uint8_t* content, size_t count, TByteBlock& out, bool append = false);
    void Piece(const uint8_t* window, size_t windowCount, const uint8_t* content, size_t count, bool last,
               TByteBlock& out);

private:
    ::libdeflate_compressor* Compressor(bool forPiece);
    TFileCompressionLevel level;
    ::libdeflate_compressor* whole = nullptr;
    ::libdeflate_compressor* piece = nullptr;
    std::unique_ptr<TPieceDeflater> fallback;
};

} // namespace zlb

class TZLBWriter {
public:
    // Writes into Out from its current position; every offset in the archive counts
    // from that position.
    explicit TZLBWriter(TStream& Out);
    ~TZLBWriter();
    TZLBWriter(const TZLBWriter&) = delete;
    TZLBWriter& operator=(const TZLBWriter&) = delete;

    // Appends one entry, reading its content from Content until the end (in
    // chunks; the content is never held whole). Level fcNone stores it as is.
    // EntryName and StoredPath longer than 255 bytes are refused (Exception).
    void AddEntry(const std::string& EntryName, const std::string& StoredPath, TStream& Content,
                  TFileCompressionLevel Level);
    void AddEntry(const std::string& EntryName, const std::string& StoredPath, const std::string& Content,
                  TFileCompressionLevel Level);

    // For tests that need other shapes: raw bytes at the current end (gaps), and
    // a record taken exactly as given (its DataOffset pointing wherever).
    void AddRawBytes(const std::string& Bytes);
    void AddRawBytes(const void* Bytes, int64_t Count);
    // Bytes whose CRC-32 the caller has already worked out (on another thread),
    // so that the archive's CRC takes it instead of running over them again.
    void AddRawBytes(const void* Bytes, int64_t Count, uint32_t BytesCRC);
    void AddRecord(const ArchiveEntry& Entry);
    // Writes one entry's data block at the current end and returns its record
    // without adding it, so a test can add records in another order than the
    // blocks, twice, or altered.
    ArchiveEntry WriteBlock(const std::string& EntryName, const std::string& StoredPath, TStream& Content,
                            TFileCompressionLevel Level);
    ArchiveEntry WriteBlock(const std::string& EntryName, const std::string& StoredPath, const std::string& Content,
                            TFileCompressionLevel Level);
    // Offset of the next byte, counted from where the archive began.
    int64_t CurrentOffset() const;
    std::vector<ArchiveEntry>& Records() { return records; }
    // From here on the registry is deflated as the records come in, on a
    // thread of its own, a piece at a time (those of Finish), so that Finish
    // has little more than the last piece left to do. For a writer whose
    // registry is compressed; a record altered after it was added costs the
    // head start (Finish notices it and deflates those pieces afresh).
    void DeflateRegistryAhead();
    // Waits until every registry piece handed over so far has been deflated
    // ahead, and returns how many were (tests: without it, Finish may find
    // them not yet begun and make them itself).
    size_t AwaitRegistryAhead();

    // Writes the registry (at the default level, so its stream begins 0x78 0x9C; a
    // registry of more than one piece is deflated on every core) and the trailer
    // (Reserved1 = 1). Returns the archive's length.
    int64_t Finish(bool CompressRegistry = true);

private:
    TStream& out;
    int64_t start;
    int64_t length = 0;
    uint32_t crc = 0;   // running CRC-32 of everything written so far
    std::vector<ArchiveEntry> records;
    void Put(const void* data, int64_t count);
    void Put(const void* data, int64_t count, uint32_t dataCRC);
    // Deflates Content to its end into the output; returns the content's length.
    int64_t Deflate(TStream& Content, TFileCompressionLevel level, uint32_t* contentCRC);
    // The registry's bytes as Deflate makes them of the same content, its pieces
    // deflated on every core (those not deflated ahead).
    void DeflateRegistry(const uint8_t* Content, size_t Count);
    struct TRegistryAhead;
    std::unique_ptr<TRegistryAhead> registryAhead;
};
