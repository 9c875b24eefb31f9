// The writer's own zlib streams: a whole entry's is byte for byte the stream
// zlib itself makes, and a registry deflated ahead, while the entries are still
// being written, is the one Finish makes of the same records at the end.
#include "tests/support/ArchiveFixtures.h"
#include "TestSupport.h"

#include "archive/ZLBWriter.h"

#include <cstring>
#include <functional>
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

} // namespace
