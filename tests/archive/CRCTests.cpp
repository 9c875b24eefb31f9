#include "tests/support/ArchiveFixtures.h"
#include "TestSupport.h"
#include "archive/CRC32.h"

namespace {

uint32_t TableCRC(const std::array<uint32_t, 256>& table, const std::string& s)
{
    return ~zlb::UpdateCRCRegister(table, 0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

} // namespace

TEST(CRC, CheckValueThroughStreamCRCAndTheTable)
{
    TZLBArchive archive;
    TMemoryStream s;
    s.WriteBuffer("123456789", 9);
    EXPECT_EQ(archive.StreamCRC(s, 0), 0xCBF43926u);
    EXPECT_EQ(TableCRC(archive.GetCRCTable(), "123456789"), 0xCBF43926u);
    EXPECT_EQ(archive.GetCRCTable()[1], 0x77073096u);
    EXPECT_EQ(archive.GetCRCTable()[255], 0x2D02EF8Du);
}

TEST(CRC, ZlibAndTableAgreeAcrossBlockBoundaries)
{
    TZLBArchive archive;
    for (size_t size : {0, 1, 10239, 10240, 10241, 25000, 70001}) {
        const std::string data = Noise(size, static_cast<uint32_t>(size));
        TMemoryStream s;
        s.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
        const uint32_t table = size ? TableCRC(archive.GetCRCTable(), data) : 0;
        EXPECT_EQ(archive.StreamCRC(s, 0), table) << size;
        EXPECT_EQ(zlb::CRC32(0, data.data(), data.size()), table) << size;
    }
}

// The CRC of the first size - Skip bytes; the position is put back.
TEST(CRC, StreamCRCSkipAndPosition)
{
    struct Case {
        int32_t skip;
        uint32_t expected;
    };
    const std::string text = "123456789abc";   // 12 bytes
    const Case cases[] = {
        {3, 0xCBF43926u},                                  // the last three left out
        {12, 0},                                           // nothing left
        {100, 0},                                          // more than there is
        {0, zlb::CRC32(0, text.data(), text.size())},           // everything
        {-5, zlb::CRC32(0, text.data(), text.size())},          // asks for more: the short read ends it
    };
    TZLBArchive archive;
    for (const auto& c : cases) {
        TMemoryStream s;
        s.WriteBuffer(text.data(), 12);
        s.SetPosition(7);
        EXPECT_EQ(archive.StreamCRC(s, c.skip), c.expected) << c.skip;
        EXPECT_EQ(s.GetPosition(), 7) << c.skip;
    }
}

// A file's range is read in blocks on several threads and their CRCs combined:
// the result must be the CRC of the range as one run, wherever the range starts
// and ends against the blocks, and a range past the end covers what is there.
TEST(CRC, FileCRCOverBlocksOnEveryCore)
{
    TTempFolder dir;
    constexpr int64_t block = zlb::FileCRCBlock;
    const std::string data = Noise(static_cast<size_t>(5 * block + 7), 5);
    const std::string path = dir / "data.bin";
    WriteFile(path, data);
    TFileStream file(path, TFileStream::fmOpenRead);
    struct Case {
        int64_t offset;
        int64_t count;
    };
    const int64_t size = static_cast<int64_t>(data.size());
    const Case cases[] = {
        {0, size},                      // six blocks, the last of 7 bytes
        {0, block},                     // exactly one block
        {0, 2 * block + 1},             // two blocks and a byte
        {1, 3 * block},                 // blocks that straddle the file's
        {block - 1, 2},                 // two bytes across a block edge
        {3, size + 100},                // past the end: what is there
        {size - 5, block},              // a short last piece only
        {size, 10},                     // nothing there at all
        {0, 0},                         // nothing asked
    };
    for (const Case& c : cases) {
        const int64_t there = std::clamp<int64_t>(size - c.offset, 0, c.count);
        const uint32_t expected = zlb::CRC32(0, data.data() + c.offset, static_cast<size_t>(there));
        int64_t read = -1;
        EXPECT_EQ(zlb::FileCRC32(file, c.offset, c.count, &read), expected) << c.offset << " " << c.count;
        EXPECT_EQ(read, there) << c.offset << " " << c.count;
    }
    // StreamCRC over a file goes the same way and puts the position back.
    file.SetPosition(11);
    EXPECT_EQ(TZLBArchive().StreamCRC(file, 36), zlb::CRC32(0, data.data(), data.size() - 36));
    EXPECT_EQ(file.GetPosition(), 11);
}
