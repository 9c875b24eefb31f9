// The writer's own zlib streams: the registry's deflater makes byte for byte
// the stream zlib itself makes, a registry deflated ahead, while the entries are
// still being written, is the one Finish makes of the same records at the end,
// and entries (libdeflate's, in pieces joined into one stream) are read by every
// reader of the format.
#include "tests/support/ArchiveFixtures.h"
#include "TestSupport.h"

#include "archive/ZLBWriter.h"

#include <cstring>
#include <functional>
#include <libdeflate.h>
#include <random>
#include <zlib.h>

namespace {

// Text that repeats at short and long distances, with noise, so that deflate
// finds matches of every length and the lazy matcher has choices to make.
std::string Chapter(size_t size, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string text;
    while (text.size() < size)
        text += "<p>line " + std::to_string(gen() % 3000) + " of the chapter " + Noise(static_cast<size_t>(gen() % 40), static_cast<uint32_t>(gen())) + "</p>\n";
    text.resize(size);
    return text;
}

std::string ZlibsOwn(const std::string& content, int level)
{
    std::string out(compressBound(static_cast<uLong>(content.size())), '\0');
    uLongf size = static_cast<uLongf>(out.size());
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(content.data()),
                        static_cast<uLong>(content.size()), level),
              Z_OK);
    out.resize(size);
    return out;
}

std::string BlockText(const zlb::TByteBlock& block)
{
    return std::string(reinterpret_cast<const char*>(block.Data.get()), block.Size);
}

TEST(Deflate, AWholeStreamIsTheOneZlibMakesAtEveryLevel)
{
    // Empty, tiny, around the 32 KiB window and the 64 KiB zlib slides it by,
    // and up to the size from which content goes in pieces.
    const size_t sizes[] = {0, 1, 100, 32768, 65537, 300000, static_cast<size_t>(zlb::DeflatePieceSize)};
    for (const int level : {Z_BEST_SPEED, 4, Z_DEFAULT_COMPRESSION, Z_BEST_COMPRESSION}) {
        zlb::TPieceDeflater deflater(level);   // kept from stream to stream, as the binder's workers keep theirs
        zlb::TByteBlock run;
        std::string expected;
        for (const size_t size : sizes) {
            const std::string content = Chapter(size, static_cast<uint32_t>(size + 17));
            const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
            const std::string reference = ZlibsOwn(content, level);
            zlb::TByteBlock alone;
            deflater.Whole(bytes, content.size(), alone);
            EXPECT_TRUE(BlockText(alone) == reference) << "level " << level << ", " << size << " bytes";
            // Behind the streams before it, as a run of small files is packed.
            deflater.Whole(bytes, content.size(), run, true);
            expected += reference;
            EXPECT_TRUE(BlockText(run) == expected) << "level " << level << ", behind others, " << size << " bytes";
        }
    }
}

ArchiveEntry RecordOf(int32_t i)
{
    ArchiveEntry e{};
    zlb::SetShortString(e.EntryName, "page" + std::to_string(i) + ".html");
    zlb::SetShortString(e.StoredPath, "\\part" + std::to_string(i % 97) + "\\chapter" + std::to_string(i % 13) + "\\");
    e.ContentSize = i * 31;
    e.PackedSize = i * 7;
    e.DataOffset = i * 3;
    e.EntryCRC = static_cast<uint32_t>(i) * 2654435761u;
    return e;
}

// piecesAhead: how many registry pieces were deflated ahead, all of those
// handed over waited for before Finish.
std::string ArchiveOf(int32_t count, bool ahead, const std::function<void(TZLBWriter&)>& alter = {},
                      size_t* piecesAhead = nullptr)
{
    TMemoryStream out;
    TZLBWriter writer(out);
    if (ahead)
        writer.DeflateRegistryAhead();
    for (int32_t i = 0; i < count; ++i)
        writer.AddRecord(RecordOf(i));
    if (piecesAhead)
        *piecesAhead = writer.AwaitRegistryAhead();
    if (alter)
        alter(writer);
    writer.Finish(true);
    return StreamText(out);
}

TEST(Deflate, ARegistryDeflatedAheadIsTheOneFinishMakesAtTheEnd)
{
    const int32_t perPiece = static_cast<int32_t>(zlb::DeflatePieceSize / ArchiveEntrySize);   // 1971, 4 bytes short
    struct Case {
        const char* What;
        int32_t Count;
        std::function<void(TZLBWriter&)> Alter;
    };
    const std::vector<Case> cases{
        {"within one piece", perPiece, {}},
        {"one record into the second piece", perPiece + 1, {}},
        {"a few pieces and a short last one", 3 * perPiece + 9, {}},
        {"a record of the first piece altered once it was handed over", 3 * perPiece + 9,
         [](TZLBWriter& w) { w.Records()[5].EntryCRC ^= 1; }},
        {"a record altered in the piece before the last", 3 * perPiece + 9,
         [perPiece](TZLBWriter& w) { w.Records()[2 * perPiece + 1].ContentSize = 1; }},
        {"a record altered in the window the next piece is primed with", 3 * perPiece + 9,
         [perPiece](TZLBWriter& w) { w.Records()[static_cast<size_t>(perPiece) - 3].DataOffset = 1; }},
        {"the last records taken away again", 3 * perPiece + 9,
         [perPiece](TZLBWriter& w) { w.Records().resize(static_cast<size_t>(perPiece) + 3); }},
    };
    for (const Case& c : cases) {
        size_t piecesAhead = 0;
        const std::string ahead = ArchiveOf(c.Count, true, c.Alter, &piecesAhead);
        const std::string atTheEnd = ArchiveOf(c.Count, false, c.Alter);
        EXPECT_TRUE(ahead == atTheEnd) << c.What;
        // Every full piece but the last was made ahead, those behind the first
        // (primed with a window) among them.
        const size_t fullPieces = static_cast<size_t>(c.Count) * ArchiveEntrySize / zlb::DeflatePieceSize;
        EXPECT_EQ(piecesAhead, c.Count * ArchiveEntrySize % zlb::DeflatePieceSize == 0 && fullPieces > 0
                                   ? fullPieces - 1 : fullPieces) << c.What;

        // And it is the registry zlib inflates to the records as they were at the end.
        TMemoryStream out;
        TZLBWriter reference(out);
        for (int32_t i = 0; i < c.Count; ++i)
            reference.AddRecord(RecordOf(i));
        if (c.Alter)
            c.Alter(reference);
        const std::vector<ArchiveEntry>& records = reference.Records();
        const std::string plain(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(ArchiveEntry));
        ArchiveTrailer t;
        std::memcpy(&t, ahead.data() + ahead.size() - sizeof t, sizeof t);
        std::string inflated(plain.size() + 1, '\0');
        uLongf size = static_cast<uLongf>(inflated.size());
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size,
                             reinterpret_cast<const Bytef*>(ahead.data() + t.RegistryOffset),
                             static_cast<uLong>(t.RegistrySize)),
                  Z_OK)
            << c.What;
        inflated.resize(size);
        EXPECT_TRUE(inflated == plain) << c.What;
    }
}

// Content that deflate makes every kind of block of: text (Huffman blocks of
// every size), noise (stored blocks), one byte over and over (the longest
// matches), and text with noise in it.
std::vector<std::pair<std::string, std::string>> Shapes(size_t size, uint32_t seed)
{
    std::string mixed = Chapter(size, seed);
    for (size_t at = 0; at + 5000 < mixed.size(); at += 300000)
        mixed.replace(at, 5000, Noise(5000, seed + static_cast<uint32_t>(at)));
    return {{"text", Chapter(size, seed)}, {"noise", Noise(size, seed)}, {"one byte", std::string(size, 'a')},
            {"text and noise", mixed}};
}

// Where zlib's inflate finds the blocks of a raw deflate stream to end: the
// last block begins where the one before it ended (at 0 when it is the only
// one), and the stream ends where the last one does.
zlb::TDeflateEnd ZlibsBlockEnds(const std::string& stream, size_t contentSize)
{
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, -MAX_WBITS), Z_OK);
    std::string out(contentSize + 1, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    zs.avail_in = static_cast<uInt>(stream.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    zlb::TDeflateEnd end;
    std::vector<uint64_t> boundaries{0};
    for (;;) {
        const int ret = inflate(&zs, Z_BLOCK);
        const uint64_t here = uint64_t(zs.total_in) * 8 - static_cast<uint64_t>(zs.data_type & 7);
        if (ret == Z_STREAM_END) {
            // zlib stops at the last block's end as at every other, and only
            // then ends the stream, at the byte boundary behind it.
            EXPECT_GE(boundaries.size(), 2u);
            if (boundaries.size() < 2)
                break;
            end.EndBit = boundaries.back();
            end.LastBlockBit = boundaries[boundaries.size() - 2];
            EXPECT_EQ(here, (end.EndBit + 7) / 8 * 8);
            break;
        }
        EXPECT_EQ(ret, Z_OK);
        if (ret != Z_OK)
            break;
        if (zs.data_type & 128)
            boundaries.push_back(here);
    }
    inflateEnd(&zs);
    return end;
}

TEST(Deflate, TheEndOfALibdeflateStreamIsWhereZlibFindsIt)
{
    for (const int level : {1, 6, 7, 9, 12}) {
        libdeflate_compressor* c = libdeflate_alloc_compressor(level);
        ASSERT_NE(c, nullptr);
        for (const size_t size : {size_t{0}, size_t{1}, size_t{3000}, size_t{700000}}) {
            for (const auto& [shape, content] : Shapes(size, static_cast<uint32_t>(size + level))) {
                SCOPED_TRACE("level " + std::to_string(level) + ", " + shape + ", " + std::to_string(size) + " bytes");
                std::string stream(libdeflate_deflate_compress_bound(c, content.size()), '\0');
                stream.resize(libdeflate_deflate_compress(c, content.data(), content.size(), stream.data(), stream.size()));
                ASSERT_GT(stream.size(), 0u);
                const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
                zlb::TDeflateEnd end;
                ASSERT_TRUE(zlb::FindDeflateEnd(bytes, stream.size(), end));
                const zlb::TDeflateEnd zlibs = ZlibsBlockEnds(stream, content.size());
                EXPECT_EQ(end.LastBlockBit, zlibs.LastBlockBit);
                EXPECT_EQ(end.EndBit, zlibs.EndBit);
                // A stream cut short is no stream, wherever it is cut.
                for (size_t cut = 0; cut < stream.size(); cut += std::max<size_t>(1, stream.size() / 97))
                    EXPECT_FALSE(zlb::FindDeflateEnd(bytes, cut, end)) << "cut at " << cut;
            }
        }
        libdeflate_free_compressor(c);
    }
}

// Entries around the piece size and a few pieces long, of every shape, at every
// level: zlib (header and Adler-32 checked), libdeflate and the component each
// read the writer's stream back to the content.
TEST(Deflate, EntriesInPiecesAreOneStreamThatEveryReaderReads)
{
    constexpr auto piece = static_cast<size_t>(zlb::EntryPieceSize);
    for (const TFileCompressionLevel level : {fcFastest, fcDefault, fcMaximum}) {
        for (const size_t size : {size_t{0}, size_t{5}, piece - 1, piece, piece + 1, 2 * piece + 12345}) {
            for (const auto& [shape, content] : Shapes(size, static_cast<uint32_t>(size * 3 + level))) {
                const std::string what =
                    "level " + std::to_string(level) + ", " + shape + ", " + std::to_string(size) + " bytes";
                SCOPED_TRACE(what);
                TMemoryStream out;
                TZLBWriter writer(out);
                writer.AddEntry("e.html", "\\", content, level);
                writer.Finish(true);
                const std::string bytes = StreamText(out);
                const ArchiveEntry& e = writer.Records().front();
                const std::string block = bytes.substr(static_cast<size_t>(e.DataOffset), static_cast<size_t>(e.PackedSize));

                std::string inflated(content.size() + 1, '\0');
                uLongf got = static_cast<uLongf>(inflated.size());
                ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &got,
                                     reinterpret_cast<const Bytef*>(block.data()), static_cast<uLong>(block.size())),
                          Z_OK);
                inflated.resize(got);
                EXPECT_TRUE(inflated == content);

                libdeflate_decompressor* d = libdeflate_alloc_decompressor();
                std::string whole(content.size(), '\0');
                EXPECT_EQ(libdeflate_zlib_decompress(d, block.data(), block.size(), whole.data(), whole.size(), nullptr),
                          LIBDEFLATE_SUCCESS);
                libdeflate_free_decompressor(d);
                EXPECT_TRUE(whole == content);

                TTempFolder dir;
                WriteFile(dir / "e.zlb", bytes);
                TZLBArchive archive;
                archive.CheckCRC = true;
                ASSERT_TRUE(archive.OpenArchive(dir / "e.zlb"));
                TMemoryStream extracted;
                EXPECT_EQ(MessageOf([&] { archive.ExtractToStream(0, extracted); }), "");
                EXPECT_TRUE(StreamText(extracted) == content);
            }
        }
    }
}

} // namespace
