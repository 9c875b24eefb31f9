/*
 * Checks, from the outside in, how a program finds a book attached to it: first the locator and
 * marker records, whose comparison yields an attached state and an offset, then the book header
 * read from a stream, then the counted strings. Expected bytes are put together by small local
 * helpers rather than by the code under test, so an error shared by reader and writer still shows.
 * The tests share only a constant and can run in any order. Some look at the running process
 * itself through its executable and /proc, which ties them to Linux.
 */
#include "app/BookImage.h"
#include "app/BookLocator.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

// Built here from the pieces so that this program carries the 512-byte pattern
// only where the viewer does: in BookImage.
BookRecord Record(const std::string& data)
{
    // Value-initialised, so the bytes behind the length and the data are zero; the whole-record
    // comparisons below depend on that. The data must fit behind the length byte.
    BookRecord r{};
    r[0] = 8;
    std::copy(data.begin(), data.end(), r.begin() + 1);
    return r;
}

// Takes its argument by value and reverses that copy, so MarkerData itself stays as it is.
// "HEXEMORV" becomes "VROMEXEH", the unattached locator's data.
std::string Reversed(std::string s)
{
    std::reverse(s.begin(), s.end());
    return s;
}

const std::string MarkerData = "HEXEMORV";

TEST(BookRecords, ProgramCarriesUnattachedLocatorAndMarker)
{
    EXPECT_EQ(book::UnattachedLocator(), Record(Reversed(MarkerData)));
    EXPECT_EQ(book::AttachMarkerRecord(), Record(MarkerData));
    // The test program has no book bound to it, so the records it reads at run time must still
    // equal the built-in ones.
    EXPECT_EQ(book::CurrentBookLocator(), book::UnattachedLocator());
    EXPECT_EQ(book::CurrentAttachMarker(), book::AttachMarkerRecord());
    EXPECT_FALSE(book::MarkerTest(book::CurrentBookLocator(), book::CurrentAttachMarker()).Attached);
}

// A binder finds the place to patch by its bytes and refuses a program holding
// it twice; a folded or const copy would also never see the patch.
TEST(BookRecords, PatternStandsOnceInTheLinkedProgram)
{
    // Locator directly followed by marker, 512 bytes in all, in the order in which they must stand
    // in the executable.
    std::vector<uint8_t> pattern;
    const BookRecord loc = book::UnattachedLocator(), mark = book::AttachMarkerRecord();
    pattern.insert(pattern.end(), loc.begin(), loc.end());
    pattern.insert(pattern.end(), mark.begin(), mark.end());

    std::ifstream in(ExecutablePath(), std::ios::binary);
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), {});
    // An executable that could not be opened gives an empty image and stops the test here, rather
    // than showing up as a wrong count below.
    ASSERT_GT(image.size(), pattern.size());

    // The full record and the binder's looser key (8 "VROMEXEH", and 8 "HEXEMORV"
    // 256 bytes behind) both exactly once.
    int full = 0, key = 0;
    // The bound keeps a full pattern's length ahead of i, so the marker comparison at i + 256 also
    // stays inside the image.
    for (size_t i = 0; i + pattern.size() <= image.size(); ++i) {
        if (std::equal(loc.begin(), loc.begin() + 9, image.begin() + i) &&
            std::equal(mark.begin(), mark.begin() + 9, image.begin() + i + 256)) {
            ++key;
            // Counted only within a key match, so full can't exceed key. Both being 1 means the
            // one key match is also the complete record pair.
            if (std::equal(pattern.begin(), pattern.end(), image.begin() + i))
                ++full;
        }
    }
    EXPECT_EQ(full, 1);
    EXPECT_EQ(key, 1);

    // And the object lives in a writable mapping of the program file: .data.
    const auto address = reinterpret_cast<uintptr_t>(&BookImage);
    // Each line reads "lo-hi perms offset dev inode path" with hexadecimal bounds; path stays
    // empty for an anonymous mapping.
    std::ifstream maps("/proc/self/maps");
    std::string line, perms;
    bool found = false;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, offset, dev, inode, path;
        fields >> range >> perms >> offset >> dev >> inode >> path;
        const auto dash = range.find('-');
        const uintptr_t lo = std::stoull(range.substr(0, dash), nullptr, 16);
        const uintptr_t hi = std::stoull(range.substr(dash + 1), nullptr, 16);
        // The upper bound is the first address past the mapping, hence the strict comparison.
        if (address >= lo && address < hi) {
            found = true;
            // Only read and write are compared; the execute and sharing letters that follow don't
            // matter here.
            EXPECT_EQ(perms.substr(0, 2), "rw") << line;
            EXPECT_EQ(path, ExecutablePath()) << line;
        }
    }
    EXPECT_TRUE(found);
}

// Both length bytes are varied, the marker's as the complement of the locator's (8 with 247, 0
// with 255). The answer must stay unattached, so only the data bytes may decide.
TEST(MarkerTest, UnattachedWhateverTheLengthByte)
{
    for (const int lengthByte : {8, 0, 9, 255}) {
        BookRecord loc = book::UnattachedLocator();
        loc[0] = static_cast<uint8_t>(lengthByte);
        BookRecord mark = book::AttachMarkerRecord();
        mark[0] = static_cast<uint8_t>(255 - lengthByte);
        EXPECT_FALSE(book::MarkerTest(loc, mark).Attached) << lengthByte;
    }
}

// The offset replaces data bytes 1 to 4, lowest byte first: 00 90 06 00 gives 0x00069000, or
// 430080. Bytes 5 to 8 keep "EXEH". Offsets 0 and -1 must also count as attached, so callers have
// to look at Attached and can't use an offset value as the sign for "no book".
TEST(MarkerTest, PatchedOffsetIsAttached)
{
    struct Case {
        std::vector<uint8_t> offsetBytes;
        int32_t offset;
    } cases[] = {
        {{0x00, 0x90, 0x06, 0x00}, 430080},     // 0x69000
        {{0x01, 0x00, 0x00, 0x00}, 1},
        {{0xFF, 0xFF, 0xFF, 0x7F}, INT32_MAX},
        {{0xFF, 0xFF, 0xFF, 0xFF}, -1},         // signed, taken as it stands
        {{0x00, 0x00, 0x00, 0x00}, 0},
    };
    for (const auto& c : cases) {
        BookRecord loc = book::UnattachedLocator();
        std::copy(c.offsetBytes.begin(), c.offsetBytes.end(), loc.begin() + 1);
        const BookLocation where = book::MarkerTest(loc, book::AttachMarkerRecord());
        EXPECT_TRUE(where.Attached) << c.offset;
        EXPECT_EQ(where.BookOffset, c.offset);
        // The binder's patch is exactly these bytes, and nothing else changes.
        EXPECT_EQ(book::AttachedLocator(c.offset), loc) << c.offset;
    }
}

TEST(MarkerTest, AnySingleDataByteChangedCountsAsAttached)
{
    for (size_t k = 1; k <= 8; ++k) {
        BookRecord loc = book::UnattachedLocator();
        // Flipping one bit is enough to differ from the marker, for example 'V' (0x56) becoming
        // 'v' (0x76).
        loc[k] ^= 0x20;
        const BookLocation where = book::MarkerTest(loc, book::AttachMarkerRecord());
        EXPECT_TRUE(where.Attached) << "data byte " << k;
        // For k from 5 to 8 the offset bytes are untouched, so the expected offset is still the
        // one spelled by "VROM", 0x4D4F5256. Attachment is thus decided by all eight bytes, the
        // offset by the first four.
        const int32_t expected = int32_t(uint32_t(loc[1]) | uint32_t(loc[2]) << 8 |
                                         uint32_t(loc[3]) << 16 | uint32_t(loc[4]) << 24);
        EXPECT_EQ(where.BookOffset, expected) << "data byte " << k;
    }
}

// Changes the first and last byte behind the eight data bytes; the comparison must stop at index
// 8.
TEST(MarkerTest, ReservedBytesPlayNoPart)
{
    BookRecord loc = book::UnattachedLocator();
    loc[9] = 1;
    loc[255] = 0xFF;
    EXPECT_FALSE(book::MarkerTest(loc, book::AttachMarkerRecord()).Attached);
}

std::vector<uint8_t> Bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::string Le32(int32_t v)
{
    // Shifting the unsigned value gives the two's complement bytes for negative numbers too: -1
    // becomes FF FF FF FF, and 800 (0x320) becomes 20 03 00 00.
    const auto u = static_cast<uint32_t>(v);
    return std::string{char(u & 0xFF), char(u >> 8 & 0xFF), char(u >> 16 & 0xFF), char(u >> 24 & 0xFF)};
}

// The header of a 12-byte title and a 23-byte start page, written out by hand.
std::string ExampleHeaderBytes()
{
    // The braces make a ten-character string, so the zero flag in second place is kept; a plain
    // literal would end there. 255 needs the cast because it doesn't fit a signed char.
    std::string h = {1, 0, 2, 3, 4, 5, 6, 7, 8, char(255)};
    h += Le32(800) + Le32(600);
    h += char(1);
    h += char(0);
    h += Le32(12) + "Twelve bytes";
    h += Le32(23) + "C:\\pages\\sub\\index.html";
    return h;
}

TEST(BookHeader, ExampleHeaderIs63BytesAndArchiveFollows)
{
    const std::string header = ExampleHeaderBytes();
    // 10 flags, 8 bytes of window size, 2 single bytes, 4 + 12 for the title and 4 + 23 for the
    // start page.
    ASSERT_EQ(header.size(), 63u);
    TMemoryStream file(Bytes("EXEBYTES" + header + "ARCHIVE"));
    // Steps over the eight bytes of "EXEBYTES". The reader must start where the stream stands and
    // stop right at "ARCHIVE", without reading ahead.
    file.SetPosition(8);
    const BookHeader h = book::ReadBookHeader(file);
    EXPECT_EQ(file.GetPosition(), 8 + 63);

    const std::array<uint8_t, BookFlagCount> flags{1, 0, 2, 3, 4, 5, 6, 7, 8, 255};
    EXPECT_EQ(h.Flags, flags);
    EXPECT_EQ(h.WindowWidth, 800);
    EXPECT_EQ(h.WindowHeight, 600);
    EXPECT_EQ(h.KeepWindowSize, 1);
    EXPECT_EQ(h.DialogBorder, 0);
    EXPECT_EQ(h.BookTitle, "Twelve bytes");
    EXPECT_EQ(h.StartPage, "C:\\pages\\sub\\index.html");

    EXPECT_EQ(book::SerializeBookHeader(h), header);
}

TEST(BookHeader, EveryFlagValueInEveryPosition)
{
    for (const int v : {0, 1, 2, 255}) {
        const auto value = static_cast<uint8_t>(v);
        for (int flag = 0; flag < BookFlagCount; ++flag) {
            BookHeader h;
            // The other flags get a value different from the one under test, so a flag stored in
            // the wrong position can't pass unnoticed.
            h.Flags.fill(value == 0 ? 1 : 0);
            h.Flags[flag] = value;
            h.WindowWidth = -5;
            h.WindowHeight = 70000;
            h.KeepWindowSize = value;
            h.DialogBorder = static_cast<uint8_t>(255 - value);
            const std::string bytes = book::SerializeBookHeader(h);
            // 10 + 8 + 2 bytes plus two empty strings, which still take four bytes each for their
            // length.
            ASSERT_EQ(bytes.size(), 28u);
            EXPECT_EQ(uint8_t(bytes[flag]), value);
            TMemoryStream file(Bytes(bytes));
            const BookHeader back = book::ReadBookHeader(file);
            EXPECT_EQ(back.Flags, h.Flags) << "flag " << flag << " value " << int(value);
            EXPECT_EQ(back.WindowWidth, -5);
            EXPECT_EQ(back.WindowHeight, 70000);
            EXPECT_EQ(back.KeepWindowSize, value);
            EXPECT_EQ(back.DialogBorder, 255 - value);
            EXPECT_EQ(back.BookTitle, "");
            EXPECT_EQ(back.StartPage, "");
        }
    }
}

TEST(BookHeader, RoundTripWithBinaryText)
{
    BookHeader h;
    // The explicit length carries the text past the zero byte at index 17, where a plain literal
    // would end.
    h.BookTitle = std::string("Titel mit \xC3\xA4 und \0 Null", 21);
    h.StartPage = "C:\\a\\b\\c.html";
    h.WindowWidth = INT32_MIN;
    h.WindowHeight = INT32_MAX;
    const std::string bytes = book::SerializeBookHeader(h) + "rest";
    TMemoryStream file(Bytes(bytes));
    const BookHeader back = book::ReadBookHeader(file);
    EXPECT_EQ(back.BookTitle, h.BookTitle);
    EXPECT_EQ(back.StartPage, h.StartPage);
    EXPECT_EQ(back.WindowWidth, INT32_MIN);
    EXPECT_EQ(back.WindowHeight, INT32_MAX);
    EXPECT_EQ(file.GetPosition(), static_cast<int64_t>(bytes.size() - 4));
}

// Runs through all 63 proper prefixes, so the cut falls in each field, between fields and inside
// both lengths. Each must raise the same error code.
TEST(BookHeader, EveryCutShortHeaderFailsWithReadBeyondEnd)
{
    const std::string header = ExampleHeaderBytes();
    for (size_t cut = 0; cut < header.size(); ++cut) {
        TMemoryStream file(Bytes(header.substr(0, cut)));
        try {
            book::ReadBookHeader(file);
            ADD_FAILURE() << "no error for a header cut at " << cut;
        } catch (const EInOutError& e) {
            EXPECT_EQ(e.ErrorCode, ErrReadBeyondEnd) << cut;
        }
    }
}

// This overload fills the caller's header in place, so what was read before the error remains.
// Four flags arrive, the other six keep their 9, and the width keeps the 541 of a fresh header.
TEST(BookHeader, CutInsideTheFlagsKeepsTheFlagsReadSoFar)
{
    TMemoryStream file(Bytes(ExampleHeaderBytes().substr(0, 4)));
    BookHeader h;
    h.Flags.fill(9);
    EXPECT_THROW(book::ReadBookHeader(file, h), EInOutError);
    const std::array<uint8_t, BookFlagCount> flags{1, 0, 2, 3, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(h.Flags, flags);
    EXPECT_EQ(h.WindowWidth, 541);
}

TEST(BookHeader, CutInsideTheStartPageKeepsTitleAndSize)
{
    // The title ends at byte 36 and the start page's length at 40, so only 10 of its 23 bytes are
    // present. The old text must survive whole, not be partly overwritten.
    TMemoryStream file(Bytes(ExampleHeaderBytes().substr(0, 50)));
    BookHeader h;
    h.StartPage = "before";
    EXPECT_THROW(book::ReadBookHeader(file, h), EInOutError);
    EXPECT_EQ(h.WindowWidth, 800);
    EXPECT_EQ(h.WindowHeight, 600);
    EXPECT_EQ(h.BookTitle, "Twelve bytes");
    EXPECT_EQ(h.StartPage, "before");
}

struct CountedCase {
    const char* name;
    std::string bytes;
    bool fails;
    int errorCode;
    std::string text;       // the result, or what S keeps on failure
    int64_t position;       // where the stream stands afterwards, when it succeeds
};

TEST(ReadCountedString, Cases)
{
    // A negative length is a format error, whereas a length cut short or larger than the remaining
    // bytes is a short read. In both cases the target string keeps its old content.
    const CountedCase cases[] = {
        {"empty reads nothing more", Le32(0) + "next", false, 0, "", 4},
        {"exact", Le32(5) + "hello" + "next", false, 0, "hello", 9},
        {"zero bytes kept", Le32(3) + std::string("a\0b", 3), false, 0, std::string("a\0b", 3), 7},
        {"negative", Le32(-1) + "abc", true, ErrInvalidFormat, "old", 0},
        {"most negative", Le32(INT32_MIN) + "abc", true, ErrInvalidFormat, "old", 0},
        {"past the end", Le32(10) + "abc", true, ErrReadBeyondEnd, "old", 0},
        {"one byte short", Le32(4) + "abc", true, ErrReadBeyondEnd, "old", 0},
        {"length cut short", std::string("\x05\x00", 2), true, ErrReadBeyondEnd, "old", 0},
        {"nothing at all", "", true, ErrReadBeyondEnd, "old", 0},
    };
    for (const auto& c : cases) {
        TMemoryStream file(Bytes(c.bytes));
        std::string s = "old";
        try {
            // The two checks after this call run only when it returns; a row expected to fail is
            // thus caught either here or by its error code in the handler.
            ReadCountedString(file, s);
            EXPECT_FALSE(c.fails) << c.name;
            EXPECT_EQ(file.GetPosition(), c.position) << c.name;
        } catch (const EInOutError& e) {
            EXPECT_TRUE(c.fails) << c.name << ": " << e.what();
            EXPECT_EQ(e.ErrorCode, c.errorCode) << c.name;
        }
        EXPECT_EQ(s, c.text) << c.name;
    }
}

TEST(ReadCountedString, LongTextAcrossReadsFromAFile)
{
    TTempFolder dir;
    std::string text(300000, 'x');
    // The 26-letter cycle shifts if a block of a power-of-two size is lost or repeated, so such an
    // error shows in the comparison.
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    WriteFile(dir / "f", Le32(static_cast<int32_t>(text.size())) + text + "tail");
    TFileStream file(dir / "f", TFileStream::fmOpenRead);
    std::string s;
    ReadCountedString(file, s);
    EXPECT_EQ(s, text);
    EXPECT_EQ(file.GetPosition(), static_cast<int64_t>(4 + text.size()));
}

// A damaged length near 2 GB over a few bytes must fail as a short read, not by
// first claiming the memory: run it with the address space capped well below.
TEST(ReadCountedString, HugeLengthDoesNotAllocateFirst)
{
    // The limit is set in a child process because it would otherwise stay in force for the
    // remaining tests.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        // The current size in pages, the first field of statm, plus 512 MB: room for normal work,
        // but far too little for a 2 GB string.
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (512u << 20);
        const rlimit cap{limit, limit};
        if (::setrlimit(RLIMIT_AS, &cap) != 0)
            ::_exit(3);
        TMemoryStream file(Bytes(Le32(INT32_MAX) + "only a few bytes"));
        std::string s;
        // Each outcome leaves through _exit with its own code, so the child never returns into the
        // test runner or flushes output buffers copied from the parent. Code 4 is an EInOutError
        // with another error code, 5 any other exception.
        try {
            ReadCountedString(file, s);
        } catch (const EInOutError& e) {
            ::_exit(e.ErrorCode == ErrReadBeyondEnd ? 0 : 4);
        } catch (const std::bad_alloc&) {
            ::_exit(1);
        } catch (...) {
            ::_exit(5);
        }
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status is meaningful only after a normal exit, so a child killed by a signal must
    // stop the test first.
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: allocated before reading, 2: no error, 3: no rlimit";
}

} // namespace
