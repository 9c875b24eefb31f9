/*
 * Checks a pack's records by writing them, reading them back and comparing, and then by altering
 * one thing at a time and expecting FormatError. The index tests start from Pack, a small
 * description whose offsets fit together exactly, so one changed number or path is enough to spoil
 * it. ParseIndex sees just the index bytes, the header and the pack's length, so no real frame
 * data is needed. The checksum tests compare the hash functions with outside references and with
 * sums put together from parts.
 */
#include "launcher/RuntimePack.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using runtime::Entry;
using runtime::Frame;
using runtime::Header;

// The pointer looks into s itself, so it holds only while that string lives unchanged. A
// temporary, as in Bytes("a"), lasts to the end of the full expression.
const uint8_t* Bytes(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

// A pack of two files: "book-viewer" in one frame and "lib/a.so" in two, with
// 100 bytes of frame data behind the header and the index behind that.
struct Pack {
    // A frame is offset, compressed length, unpacked length. Each starts where the one before it
    // ends: 48 + 20 = 68, 68 + 60 = 128, 128 + 20 = 148, the index offset in Head. Changing one
    // number means changing those behind it.
    std::vector<Entry> Entries{
        {"book-viewer", 0755, 10, {{48, 20, 10}}},
        {"lib/a.so", 0644, runtime::FrameBytes + 5, {{68, 60, runtime::FrameBytes}, {128, 20, 5}}},
    };
    // Derives the index length, the entry count and the unpacked total from Entries as they stand
    // at the call, so a test that edits Entries has to call it again afterwards.
    Header Head() const
    {
        Header h;
        h.IndexOffset = 148;
        h.IndexLength = runtime::SerializeIndex(Entries).size();
        h.EntryCount = Entries.size();
        for (const Entry& e : Entries)
            h.UnpackedBytes += e.Size;
        return h;
    }
    std::vector<Entry> Parse() const
    {
        const std::string index = runtime::SerializeIndex(Entries);
        const Header h = Head();
        return runtime::ParseIndex(Bytes(index), index.size(), h, h.IndexOffset + index.size());
    }
};

TEST(RuntimeIndex, RoundTrip)
{
    const Pack pack;
    const std::vector<Entry> back = pack.Parse();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].Path, "lib/a.so");
    EXPECT_EQ(back[1].Mode, 0644u);
    EXPECT_EQ(back[1].Size, runtime::FrameBytes + 5);
    ASSERT_EQ(back[1].Frames.size(), 2u);
    EXPECT_EQ(back[1].Frames[1].Offset, 128u);
    EXPECT_EQ(back[1].Frames[1].CompressedLength, 20u);
    EXPECT_EQ(back[1].Frames[1].Length, 5u);
}

// Every fault the launcher must refuse before it creates a single file.
TEST(RuntimeIndex, RefusesWhatCannotBeUnpackedSafely)
{
    // Spoil makes one edit to a fresh Pack. Two edits miss the limit by a single byte: offset 47
    // lies just ahead of the first frame's sound 48, and 128 + 21 = 149 passes the index offset
    // 148. The path with a NUL is built with its length, 7, or the string would end at the NUL.
    const struct {
        const char* What;
        std::function<void(Pack&)> Spoil;
    } cases[] = {
        {"a path above the folder", [](Pack& p) { p.Entries[1].Path = "../a.so"; }},
        {"an absolute path", [](Pack& p) { p.Entries[1].Path = "/etc/a.so"; }},
        {"a dot part", [](Pack& p) { p.Entries[1].Path = "lib/./a.so"; }},
        {"an empty part", [](Pack& p) { p.Entries[1].Path = "lib//a.so"; }},
        {"an empty path", [](Pack& p) { p.Entries[1].Path = ""; }},
        {"a NUL in the path", [](Pack& p) { p.Entries[1].Path = std::string("lib/a\0b", 7); }},
        {"a path twice", [](Pack& p) { p.Entries[1].Path = "book-viewer"; }},
        {"a file where a folder goes", [](Pack& p) { p.Entries[0].Path = "lib"; }},
        {"a set-uid mode", [](Pack& p) { p.Entries[0].Mode = 04755; }},
        {"frames short of the size", [](Pack& p) { p.Entries[1].Size += 1; }},
        {"a frame over the frame size", [](Pack& p) { p.Entries[1].Frames[0].Length = runtime::FrameBytes + 1; }},
        {"a frame inside the header", [](Pack& p) { p.Entries[0].Frames[0].Offset = 47; }},
        {"a frame running into the index", [](Pack& p) { p.Entries[1].Frames[1].CompressedLength = 21; }},
    };
    for (const auto& c : cases) {
        Pack pack;
        const Header before = pack.Head();
        c.Spoil(pack);
        // Index and header are both made from the spoiled entries, so IndexLength still fits when
        // a path has become longer or shorter and cannot be the reason for the refusal.
        const std::string index = runtime::SerializeIndex(pack.Entries);
        Header h = pack.Head();
        // The header keeps the sizes it had unless the fault is in them.
        if (std::string(c.What) == "frames short of the size")
            h.UnpackedBytes = before.UnpackedBytes + 1;
        EXPECT_THROW(runtime::ParseIndex(Bytes(index), index.size(), h, h.IndexOffset + index.size()),
                     runtime::FormatError)
            << c.What;
    }
}

TEST(RuntimeIndex, RefusesAnIndexThatDisagreesWithItsHeader)
{
    const Pack pack;
    const std::string index = runtime::SerializeIndex(pack.Entries);
    const uint64_t packLength = pack.Head().IndexOffset + index.size();
    const struct {
        const char* What;
        std::function<void(Header&)> Spoil;
        // Bytes taken off both the index and the pack's length. In the last case the header's
        // IndexLength drops by the same 3, so the lengths agree with each other and only reading
        // the entries can show the loss.
        size_t Cut;
    } cases[] = {
        {"more entries than written", [](Header& h) { h.EntryCount = 3; }, 0},
        {"fewer entries than written", [](Header& h) { h.EntryCount = 1; }, 0},
        {"another unpacked size", [](Header& h) { h.UnpackedBytes -= 1; }, 0},
        {"the index not at the end", [](Header& h) { h.IndexLength -= 1; }, 0},
        {"an index inside the header", [](Header& h) { h.IndexOffset = 40; }, 0},
        {"an index cut short", [](Header& h) { h.IndexLength -= 3; }, 3},
    };
    for (const auto& c : cases) {
        Header h = pack.Head();
        c.Spoil(h);
        EXPECT_THROW(runtime::ParseIndex(Bytes(index), index.size() - c.Cut, h, packLength - c.Cut),
                     runtime::FormatError)
            << c.What;
    }
}

TEST(RuntimeRecords, HeaderAndTrailerRoundTripAndRefuseOtherBytes)
{
    Header h;
    h.Checksum = 0x0123456789abcdefull;
    h.IndexOffset = 1000;
    h.IndexLength = 77;
    h.EntryCount = 3;
    // This value needs 34 bits; a field cut to 32 bits would come back as 0.
    h.UnpackedBytes = 1ull << 33;
    const std::string bytes = runtime::SerializeHeader(h);
    ASSERT_EQ(bytes.size(), runtime::HeaderSize);
    const Header back = runtime::ParseHeader(Bytes(bytes), bytes.size());
    EXPECT_EQ(back.Checksum, h.Checksum);
    EXPECT_EQ(back.UnpackedBytes, h.UnpackedBytes);
    EXPECT_THROW(runtime::ParseHeader(Bytes(bytes), bytes.size() - 1), runtime::FormatError);
    EXPECT_THROW(runtime::ParseHeader(Bytes("X" + bytes.substr(1)), bytes.size()), runtime::FormatError);

    // Two different numbers, so that swapped fields would show.
    const std::string trailer = runtime::SerializeTrailer({123456789, 987654321});
    ASSERT_EQ(trailer.size(), runtime::TrailerSize);
    const runtime::Trailer t = runtime::ParseTrailer(Bytes(trailer), trailer.size());
    EXPECT_EQ(t.PackOffset, 123456789u);
    EXPECT_EQ(t.PackLength, 987654321u);
    // A header's leading bytes, given at a trailer's length, must not pass for a trailer.
    EXPECT_THROW(runtime::ParseTrailer(Bytes(bytes), runtime::TrailerSize), runtime::FormatError);
}

TEST(RuntimeRecords, ChecksumAndItsFolderName)
{
    // FNV-1a 64's published values for "" and "a".
    EXPECT_EQ(runtime::Fnv1a64(nullptr, 0, runtime::FnvStart), 0xcbf29ce484222325ull);
    EXPECT_EQ(runtime::Fnv1a64(Bytes("a"), 1, runtime::FnvStart), 0xaf63dc4c8601ec8cull);
    // Continuing a state is the same as one pass.
    const std::string text = "the runtime of a portable book";
    // The state after the first 10 bytes is the start value for the other 20.
    EXPECT_EQ(runtime::Fnv1a64(Bytes(text) + 10, text.size() - 10, runtime::Fnv1a64(Bytes(text), 10, runtime::FnvStart)),
              runtime::Fnv1a64(Bytes(text), text.size(), runtime::FnvStart));
    // The name keeps its leading zeros, so it has 16 digits whatever the value.
    EXPECT_EQ(runtime::ChecksumName(0x00ab00000000cd01ull), "00ab00000000cd01");
    // The pack's checksum: the blocks' sums, each summed on its own, then combined;
    // a change in any block, the last short one too, changes it.
    std::string pack(2 * runtime::ChecksumBlockBytes + 1000, 'x');
    for (size_t k = 0; k < pack.size(); ++k)
        pack[k] = static_cast<char>(k * 7919 % 251);
    const uint8_t* p = Bytes(pack);
    const uint64_t sum = runtime::PackChecksum(p, pack.size());
    // The sums are listed in block order: two full blocks, then the 1000 bytes left over.
    EXPECT_EQ(sum, runtime::CombineBlockSums({runtime::BlockSum(p, runtime::ChecksumBlockBytes),
                                              runtime::BlockSum(p + runtime::ChecksumBlockBytes,
                                                                runtime::ChecksumBlockBytes),
                                              runtime::BlockSum(p + 2 * runtime::ChecksumBlockBytes, 1000)}));
    // One position in each block: the very first byte, the sixth of the second block, and the last
    // of the short one.
    for (const size_t at : {size_t(0), runtime::ChecksumBlockBytes + 5, pack.size() - 1}) {
        std::string changed = pack;
        changed[at] = static_cast<char>(changed[at] ^ 1);
        EXPECT_NE(runtime::PackChecksum(Bytes(changed), changed.size()), sum) << at;
    }
}

TEST(RuntimeRecords, BlockSumIsXxh64)
{
    // XXH64's published value for no bytes, then zstd's own: a frame's content
    // checksum is the low 32 bits of XXH64 of its content, for every length that
    // takes another path (below and above 32 bytes, each tail of 0-7 bytes).
    EXPECT_EQ(runtime::Xxh64(nullptr, 0), 0xEF46DB3751D8E999ull);
    std::string text(4096 + 77, '\0');
    for (size_t k = 0; k < text.size(); ++k)
        text[k] = static_cast<char>((k * 2654435761u) >> 13);
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // The checksum is off by default in zstd. The setting stays with the context, so each
    // ZSTD_compress2 below, which starts a new frame, writes one.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    std::vector<size_t> lengths;
    for (size_t n = 1; n <= 72; ++n)
        lengths.push_back(n);
    // The long text is 4173 bytes, 130 full stripes of 32 and a tail of 13.
    lengths.push_back(text.size());
    for (const size_t n : lengths) {
        std::string frame(ZSTD_compressBound(n), '\0');
        const size_t packed = ZSTD_compress2(cctx, frame.data(), frame.size(), text.data(), n);
        ASSERT_FALSE(ZSTD_isError(packed));
        // The checksum is the frame's last four bytes, lowest byte first; putting it together by
        // shifts gives the same number on any host byte order.
        const auto* tail = Bytes(frame) + packed - 4;
        const uint32_t stored = uint32_t(tail[0]) | uint32_t(tail[1]) << 8 | uint32_t(tail[2]) << 16 |
                                uint32_t(tail[3]) << 24;
        EXPECT_EQ(static_cast<uint32_t>(runtime::Xxh64(Bytes(text), n)), stored) << n;
    }
    ZSTD_freeCCtx(cctx);
}

} // namespace
