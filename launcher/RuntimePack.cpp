/*
 * Turns the runtime pack's header, index and trailer into bytes and back, and computes the sums
 * that identify a pack. Each Serialize function writes its fields through Put in the order in
 * which the matching Parse function reads them back through Reader, so the two must change
 * together. Reading an index takes an already parsed Header, because ParseIndex holds the offsets
 * and totals in it against the pack's length. Malformed input leaves the parsers as a FormatError.
 * For the checksum, Xxh64 sums single blocks and Fnv1a64 folds those sums together in block order.
 */
#include "RuntimePack.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>

namespace runtime {

namespace {

// Each array holds a ninth byte, the terminating zero, so the writers and memcmp name the length 8
// explicitly.
const char HeaderMagic[] = "BVRUNTM2";
const char TrailerMagic[] = "BVRTEND1";

// Appends the lowest bytes of value, low byte first, whatever the machine's own order: Put(out,
// 0x1234, 2) appends 34 12.
void Put(std::string& out, uint64_t value, int bytes)
{
    for (int k = 0; k < bytes; ++k)
        out.push_back(static_cast<char>((value >> (8 * k)) & 0xFF));
}

// Reads little-endian fields from a byte range; running past its end is a
// FormatError.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p(data), end(data + size) {}
    uint64_t Get(int bytes)
    {
        Need(static_cast<size_t>(bytes));
        uint64_t v = 0;
        // The widening comes before the shift: a plain uint8_t would be promoted to int, where a
        // shift by 32 or more is undefined.
        for (int k = 0; k < bytes; ++k)
            v |= uint64_t(p[k]) << (8 * k);
        p += bytes;
        return v;
    }
    std::string Text(size_t n)
    {
        Need(n);
        std::string s(reinterpret_cast<const char*>(p), n);
        p += n;
        return s;
    }
    bool AtEnd() const { return p == end; }

private:
    void Need(size_t n)
    {
        // Compares with what is left instead of forming p + n, which for a large n would point
        // outside the buffer.
        if (static_cast<size_t>(end - p) < n)
            throw FormatError{"the runtime's index is cut short"};
    }
    const uint8_t* p;
    const uint8_t* end;
};

} // namespace

std::string SerializeHeader(const Header& header)
{
    std::string out(HeaderMagic, 8);
    Put(out, header.Checksum, 8);
    Put(out, header.IndexOffset, 8);
    Put(out, header.IndexLength, 8);
    Put(out, header.EntryCount, 8);
    Put(out, header.UnpackedBytes, 8);
    return out;
}

Header ParseHeader(const uint8_t* bytes, size_t size)
{
    // The size test comes first, so memcmp never reads beyond a short buffer. Bytes after the
    // header are ignored.
    if (size < HeaderSize || std::memcmp(bytes, HeaderMagic, 8) != 0)
        throw FormatError{"no runtime pack (its header is missing)"};
    Reader r(bytes + 8, HeaderSize - 8);
    Header h;
    h.Checksum = r.Get(8);
    h.IndexOffset = r.Get(8);
    h.IndexLength = r.Get(8);
    h.EntryCount = r.Get(8);
    h.UnpackedBytes = r.Get(8);
    return h;
}

std::string SerializeIndex(const std::vector<Entry>& entries)
{
    std::string out;
    for (const Entry& e : entries) {
        Put(out, e.Path.size(), 2);
        out += e.Path;
        Put(out, e.Mode, 4);
        Put(out, e.Size, 8);
        Put(out, e.Frames.size(), 4);
        for (const Frame& f : e.Frames) {
            Put(out, f.Offset, 8);
            Put(out, f.CompressedLength, 4);
            Put(out, f.Length, 4);
        }
    }
    return out;
}

std::vector<Entry> ParseIndex(const uint8_t* bytes, size_t size, const Header& header, uint64_t packLength)
{
    // IndexOffset is compared with packLength before the subtraction, which could otherwise wrap.
    // The index must run exactly to the pack's end: with a pack of 1000 bytes and an index at 900,
    // both IndexLength and size must be 100.
    if (header.IndexOffset < HeaderSize || header.IndexOffset > packLength ||
        header.IndexLength != packLength - header.IndexOffset || header.IndexLength != size)
        throw FormatError{"the runtime's index lies outside the runtime"};
    Reader r(bytes, size);
    std::vector<Entry> entries;
    std::set<std::string> seen;
    uint64_t unpacked = 0;
    // EntryCount reserves no memory. A count that is too large runs out of index bytes, and Reader
    // throws.
    for (uint64_t i = 0; i < header.EntryCount; ++i) {
        Entry e;
        e.Path = r.Text(static_cast<size_t>(r.Get(2)));
        if (!IsSafeRelativePath(e.Path) || !seen.insert(e.Path).second)
            throw FormatError{"the runtime names an unsafe or repeated path \"" + e.Path + "\""};
        e.Mode = static_cast<uint32_t>(r.Get(4));
        if (e.Mode != 0755 && e.Mode != 0644)
            throw FormatError{"the runtime gives \"" + e.Path + "\" an unexpected mode"};
        e.Size = r.Get(8);
        const uint64_t frames = r.Get(4);
        uint64_t sum = 0;
        for (uint64_t k = 0; k < frames; ++k) {
            Frame f;
            f.Offset = r.Get(8);
            f.CompressedLength = static_cast<uint32_t>(r.Get(4));
            f.Length = static_cast<uint32_t>(r.Get(4));
            // Subtracting after the offset test avoids an overflow in offset plus length. With the
            // index at 900, a frame at 800 may have at most 100 compressed bytes.
            if (f.Offset < HeaderSize || f.Offset > header.IndexOffset ||
                f.CompressedLength > header.IndexOffset - f.Offset || f.Length > FrameBytes)
                throw FormatError{"a frame of \"" + e.Path + "\" lies outside the runtime's data"};
            sum += f.Length;
            e.Frames.push_back(f);
        }
        // An empty file passes with no frames and size 0; a 5 MiB file needs at least two frames,
        // as one holds at most 4 MiB.
        if (sum != e.Size)
            throw FormatError{"the frames of \"" + e.Path + "\" do not add up to its size"};
        unpacked += e.Size;
        entries.push_back(std::move(e));
    }
    if (!r.AtEnd() || unpacked != header.UnpackedBytes)
        throw FormatError{"the runtime's index does not match its header"};
    // A file may not stand where another entry needs a folder ("a" and "a/b").
    for (const Entry& e : entries)
        for (size_t slash = e.Path.find('/'); slash != std::string::npos; slash = e.Path.find('/', slash + 1))
            if (seen.count(e.Path.substr(0, slash)))
                throw FormatError{"the runtime names \"" + e.Path.substr(0, slash) + "\" as a file and a folder"};
    return entries;
}

std::string SerializeTrailer(const Trailer& trailer)
{
    std::string out(TrailerMagic, 8);
    Put(out, trailer.PackOffset, 8);
    Put(out, trailer.PackLength, 8);
    // Fills the trailer up to TrailerSize: 8 + 8 + 8 + 8 = 32. ParseTrailer does not look at these
    // last bytes.
    Put(out, 0, 8);
    return out;
}

Trailer ParseTrailer(const uint8_t* bytes, size_t size)
{
    if (size < TrailerSize || std::memcmp(bytes, TrailerMagic, 8) != 0)
        throw FormatError{"no runtime in front of the book (its trailer is missing)"};
    Reader r(bytes + 8, TrailerSize - 8);
    Trailer t;
    t.PackOffset = r.Get(8);
    t.PackLength = r.Get(8);
    return t;
}

bool IsSafeRelativePath(const std::string& path)
{
    if (path.empty() || path.front() == '/' || path.back() == '/')
        return false;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // An empty part comes from a doubled slash, as in "a//b". A zero byte is refused because
        // system calls would end the path there. Names that merely begin with dots, such as "..a",
        // pass.
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos)
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

// The result can be passed in as the next call's state: two calls over adjoining pieces give the
// same value as one call over both. With size 0 the state comes back unchanged.
uint64_t Fnv1a64(const uint8_t* data, size_t size, uint64_t state)
{
    for (size_t i = 0; i < size; ++i) {
        state ^= data[i];
        state *= 0x100000001b3ull;
    }
    return state;
}

namespace {

constexpr uint64_t Prime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t Prime2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t Prime3 = 0x165667B19E3779F9ull;
constexpr uint64_t Prime4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t Prime5 = 0x27D4EB2F165667C5ull;

// bits must lie between 1 and 63, since a shift by 64 is undefined.
inline uint64_t RotateLeft(uint64_t v, int bits) { return (v << bits) | (v >> (64 - bits)); }

// Little-endian loads the compiler makes single moves of (a loop of byte loads it
// leaves as it is, at a quarter of the speed).
inline uint64_t Load64(const uint8_t* p)
{
    uint64_t v;
    // memcpy allows p to have any alignment.
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

inline uint32_t Load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    return v;
}

inline uint64_t Round(uint64_t acc, uint64_t input)
{
    acc += input * Prime2;
    return RotateLeft(acc, 31) * Prime1;
}

inline uint64_t MergeRound(uint64_t acc, uint64_t value)
{
    acc ^= Round(0, value);
    return acc * Prime1 + Prime4;
}

} // namespace

uint64_t Xxh64(const uint8_t* p, size_t size)
{
    const uint8_t* const end = p + size;
    uint64_t h;
    if (size >= 32) {
        uint64_t v1 = Prime1 + Prime2, v2 = Prime2, v3 = 0, v4 = 0 - Prime1;
        // end - 32 stays inside the buffer only because size is at least 32 here. Of 45 bytes,
        // this loop takes 32, and the steps below take 8, 4 and 1.
        for (const uint8_t* limit = end - 32; p <= limit; p += 32) {
            v1 = Round(v1, Load64(p));
            v2 = Round(v2, Load64(p + 8));
            v3 = Round(v3, Load64(p + 16));
            v4 = Round(v4, Load64(p + 24));
        }
        h = RotateLeft(v1, 1) + RotateLeft(v2, 7) + RotateLeft(v3, 12) + RotateLeft(v4, 18);
        h = MergeRound(h, v1);
        h = MergeRound(h, v2);
        h = MergeRound(h, v3);
        h = MergeRound(h, v4);
    } else {
        h = Prime5;
    }
    h += static_cast<uint64_t>(size);
    for (; end - p >= 8; p += 8)
        h = RotateLeft(h ^ Round(0, Load64(p)), 27) * Prime1 + Prime4;
    if (end - p >= 4) {
        h = RotateLeft(h ^ (uint64_t(Load32(p)) * Prime1), 23) * Prime2 + Prime3;
        p += 4;
    }
    for (; p < end; ++p)
        h = RotateLeft(h ^ (*p * Prime5), 11) * Prime1;
    h ^= h >> 33;
    h *= Prime2;
    h ^= h >> 29;
    h *= Prime3;
    h ^= h >> 32;
    return h;
}

// The order of the sums counts, so blocks summed in parallel must be put back in pack order first.
// An empty list gives FnvStart.
uint64_t CombineBlockSums(const std::vector<uint64_t>& blockSums)
{
    uint64_t state = FnvStart;
    for (const uint64_t sum : blockSums) {
        uint8_t bytes[8];
        for (int k = 0; k < 8; ++k)
            bytes[k] = static_cast<uint8_t>(sum >> (8 * k));
        state = Fnv1a64(bytes, sizeof bytes, state);
    }
    return state;
}

uint64_t PackChecksum(const uint8_t* data, size_t size)
{
    std::vector<uint64_t> sums;
    // 10 MiB become blocks of 4, 4 and 2 MiB; another block size would give the same bytes another
    // checksum.
    for (size_t at = 0; at < size; at += ChecksumBlockBytes)
        sums.push_back(BlockSum(data + at, std::min(ChecksumBlockBytes, size - at)));
    return CombineBlockSums(sums);
}

std::string ChecksumName(uint64_t checksum)
{
    static const char digits[] = "0123456789abcdef";
    std::string s(16, '0');
    // Fills from the right and keeps leading zeros, so the name's length is fixed: 0x1f becomes
    // "000000000000001f".
    for (int i = 15; i >= 0; --i) {
        s[static_cast<size_t>(i)] = digits[checksum & 0xF];
        checksum >>= 4;
    }
    return s;
}

} // namespace runtime
