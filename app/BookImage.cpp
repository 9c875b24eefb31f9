/*
 * Converts a book header between its bytes in a stream and a BookHeader, and builds and compares
 * the two records that tell whether a book is attached. Reading and writing both go field by field
 * through little-endian helpers, so ReadBookHeader and SerializeBookHeader must keep the same
 * field order. The reader has no resynchronising mark: one field added on one side only shifts
 * everything behind it.
 */
#include "BookImage.h"

#include "platform/Errors.h"

#include <algorithm>
#include <climits>

namespace {

constexpr size_t DataBytes = 8;

// The marker's data bytes; the unattached locator carries them reversed.
const char MarkerText[] = "HEXEMORV";

int32_t LittleEndian32(const uint8_t* p)
{
    // Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more cannot
    // overflow a signed int. Bytes 1D 02 00 00 give 541 on a host of either byte order.
    const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return static_cast<int32_t>(v);
}

void PutLittleEndian32(std::string& out, int32_t value)
{
    const auto v = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void PutCountedString(std::string& out, const std::string& s)
{
    // Checked before the narrowing cast, which would otherwise write a length that does not match
    // the text.
    if (s.size() > static_cast<size_t>(INT32_MAX))
        throw Exception("Text too long for a book header");
    PutLittleEndian32(out, static_cast<int32_t>(s.size()));
    out += s;
}

} // namespace

int32_t book::ReadHeaderInt32(TStream& File)
{
    uint8_t bytes[4];
    File.ReadBuffer(bytes, sizeof bytes);
    return LittleEndian32(bytes);
}

uint8_t book::ReadHeaderByte(TStream& File)
{
    uint8_t b = 0;
    File.ReadBuffer(&b, 1);
    return b;
}

BookRecord book::UnattachedLocator()
{
    BookRecord r{};
    r[0] = DataBytes;
    // The range stops ahead of the literal's terminating zero. Character i lands in r[8 - i], so
    // r[1] is 'V' and r[8] is 'H'.
    std::reverse_copy(MarkerText, MarkerText + DataBytes, r.begin() + 1);
    return r;
}

BookRecord book::AttachMarkerRecord()
{
    BookRecord r{};
    r[0] = DataBytes;
    std::copy(MarkerText, MarkerText + DataBytes, r.begin() + 1);
    return r;
}

BookRecord book::AttachedLocator(int32_t BookOffset)
{
    BookRecord r = book::UnattachedLocator();
    const auto v = static_cast<uint32_t>(BookOffset);
    // Lowest byte first: 0x00012C00 is stored as 00 2C 01 00. Bytes 5 to 8 keep their text.
    for (size_t k = 0; k < 4; ++k)
        r[1 + k] = static_cast<uint8_t>(v >> (8 * k));
    return r;
}

BookLocation book::MarkerTest(const BookRecord& Locator, const BookRecord& Marker)
{
    BookLocation result;
    for (size_t k = 1; k <= DataBytes; ++k) {
        // One differing byte settles it. The length byte and the zero tail are not compared, and
        // BookOffset stays 0 when all eight match.
        if (Marker[k] != Locator[9 - k]) {
            result.Attached = true;
            break;
        }
    }
    if (result.Attached)
        result.BookOffset = LittleEndian32(&Locator[1]);
    return result;
}

const char* book::BookFlagName(int flag)
{
    if (flag < 0 || flag >= BookFlagCount)
        return "";
    return BookFlagNames[static_cast<size_t>(flag)];
}

int book::FindBookFlag(const std::string& name)
{
    for (int flag = 0; flag < BookFlagCount; ++flag)
        if (name == BookFlagNames[static_cast<size_t>(flag)])
            return flag;
    return -1;
}

std::string book::BookFlagNameList()
{
    std::string list;
    // Wrapping the name in std::string makes + join text; two plain char pointers cannot be added.
    for (const char* name : BookFlagNames)
        list += (list.empty() ? "" : " ") + std::string(name);
    return list;
}

void ReadCountedString(TStream& File, std::string& S)
{
    const int32_t length = book::ReadHeaderInt32(File);
    if (length < 0)
        throw EInOutError(ErrInvalidFormat, SysErrorMessage(ErrInvalidFormat));
    // The length comes from the file and may be anything up to 2 GB; grow the
    // text only as its bytes actually arrive, so a damaged length costs a short
    // read and not a huge allocation.
    constexpr int64_t Chunk = 64 * 1024;
    std::string text;
    int64_t left = length;
    // A length of 100000 takes two rounds, 65536 and then 34464 bytes; zero takes none and yields
    // an empty text.
    while (left > 0) {
        const int64_t n = std::min(left, Chunk);
        const size_t have = text.size();
        text.resize(have + static_cast<size_t>(n));
        File.ReadBuffer(text.data() + have, n);
        left -= n;
    }
    // Reached only once every byte has arrived, so a throw above leaves S alone.
    S = std::move(text);
}

void book::ReadBookHeader(TStream& File, BookHeader& Header)
{
    for (auto& flag : Header.Flags)
        flag = book::ReadHeaderByte(File);
    Header.WindowWidth = book::ReadHeaderInt32(File);
    Header.WindowHeight = book::ReadHeaderInt32(File);
    Header.KeepWindowSize = book::ReadHeaderByte(File);
    Header.DialogBorder = book::ReadHeaderByte(File);
    ReadCountedString(File, Header.BookTitle);
    ReadCountedString(File, Header.StartPage);
}

BookHeader book::ReadBookHeader(TStream& File)
{
    BookHeader header;
    book::ReadBookHeader(File, header);
    return header;
}

std::string book::SerializeBookHeader(const BookHeader& Header)
{
    std::string out;
    // 28 is the fixed part: 10 flags, two 4-byte sizes, 2 single bytes and two 4-byte string
    // lengths.
    out.reserve(28 + Header.BookTitle.size() + Header.StartPage.size());
    for (const uint8_t flag : Header.Flags)
        out.push_back(static_cast<char>(flag));
    PutLittleEndian32(out, Header.WindowWidth);
    PutLittleEndian32(out, Header.WindowHeight);
    out.push_back(static_cast<char>(Header.KeepWindowSize));
    out.push_back(static_cast<char>(Header.DialogBorder));
    PutCountedString(out, Header.BookTitle);
    PutCountedString(out, Header.StartPage);
    return out;
}
