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
