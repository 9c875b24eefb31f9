#include "RuntimePack.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace runtime {

namespace {

const char HeaderMagic[] = "BVRUNTM1";
const char TrailerMagic[] = "BVRTEND1";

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
    if (header.IndexOffset < HeaderSize || header.IndexOffset > packLength ||
        header.IndexLength != packLength - header.IndexOffset || header.IndexLength != size)
        throw FormatError{"the runtime's index lies outside the runtime"};
    Reader r(bytes, size);
    std::vector<Entry> entries;
    std::set<std::string> seen;
    uint64_t unpacked = 0;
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
            if (f.Offset < HeaderSize || f.Offset > header.IndexOffset ||
                f.CompressedLength > header.IndexOffset - f.Offset || f.Length > FrameBytes)
                throw FormatError{"a frame of \"" + e.Path + "\" lies outside the runtime's data"};
            sum += f.Length;
            e.Frames.push_back(f);
        }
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
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos)
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

uint64_t Fnv1a64(const uint8_t* data, size_t size, uint64_t state)
{
    for (size_t i = 0; i < size; ++i) {
        state ^= data[i];
        state *= 0x100000001b3ull;
    }
    return state;
}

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
    for (size_t at = 0; at < size; at += ChecksumBlockBytes)
        sums.push_back(Fnv1a64(data + at, std::min(ChecksumBlockBytes, size - at), FnvStart));
    return CombineBlockSums(sums);
}

std::string ChecksumName(uint64_t checksum)
{
    static const char digits[] = "0123456789abcdef";
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i) {
        s[static_cast<size_t>(i)] = digits[checksum & 0xF];
        checksum >>= 4;
    }
    return s;
}

} // namespace runtime
