// The writer's 2 GiB limit: every offset and size of an archive, and the bytes in
// front of its trailer, stay below 2^31. The contents are zeros made as they are
// read and the archive is written as a sparse file, so gigabytes cost little disk
// and no memory.
#include "archive/ZLBWriter.h"
#include "TestSupport.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace {

constexpr int64_t Limit = int64_t(1) << 31;

// A file written with holes where the bytes are zeros: long runs of them take no
// room on disk. The trailer is written last and is never all zero, so the file
// ends where the archive does.
class TSparseFile : public TStream {
public:
    explicit TSparseFile(const std::string& name) : file(name, TFileStream::fmCreate) {}
    int64_t Read(void* data, int64_t count) override { return file.Read(data, count); }
    int64_t Write(const void* data, int64_t count) override
    {
        const auto* bytes = static_cast<const uint8_t*>(data);
        if (count > 0 && bytes[0] == 0 && std::memcmp(bytes, bytes + 1, static_cast<size_t>(count - 1)) == 0)
            return file.Seek(count, TSeekOrigin::soCurrent) >= 0 ? count : 0;
        return file.Write(data, count);
    }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override { return file.Seek(offset, origin); }

private:
    TFileStream file;
};

// size zero bytes, as a file's content: the writer reads it like any other.
class TZeros : public TStream {
public:
    explicit TZeros(int64_t size) : left(size) {}
    int64_t Read(void* data, int64_t count) override
    {
        const int64_t n = std::clamp<int64_t>(count, 0, left);
        std::memset(data, 0, static_cast<size_t>(n));
        left -= n;
        return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }

private:
    int64_t left;
};

} // namespace

// Stored, the content and the raw registry behind it (532 bytes) are the bytes in
// front of the trailer: 2^31 - 1 of them still make an archive, 2^31 do not.
TEST(WriterLimit, StoredEntryJustBelowAtAndAboveTheLimit)
{
    struct Case {
        const char* What;
        int64_t ContentSize;
        std::string Message;
    };
    const std::string tooLong = "The archive would reach 2 GiB, more than its offsets can address";
    const Case cases[] = {
        {"registry ends just below", Limit - 1 - ArchiveEntrySize, ""},
        {"registry reaches the limit", Limit - ArchiveEntrySize, tooLong},
        {"registry passes it", Limit - ArchiveEntrySize + 1, tooLong},
        {"content alone reaches it", Limit, tooLong},
    };
    TTempFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string archive = dir / "a.zlb";
        EXPECT_EQ(MessageOf([&] {
                      TSparseFile out(archive);
                      TZLBWriter writer(out);
                      TZeros in(c.ContentSize);
                      writer.AddEntry("zeros.bin", "\\", in, fcNone);
                      writer.Finish(false);
                  }),
                  c.Message);
        if (c.Message.empty()) {
            EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(archive)), Limit - 1 + ArchiveTrailerSize);
            TZLBArchive reader;
            ASSERT_TRUE(reader.OpenArchive(archive));
            ASSERT_EQ(reader.FileCount(), 1);
            EXPECT_EQ(reader.Entry(0).ContentSize, c.ContentSize);
            EXPECT_EQ(reader.GetTrailer().RegistryOffset, c.ContentSize);
        }
        std::filesystem::remove(archive);
    }
}

// Compressed, the packed bytes are few, but ContentSize must still hold the
// content's length: 2^31 - 1 bytes of content fit, 2^31 do not.
TEST(WriterLimit, CompressedEntryJustBelowAtAndAboveTheLimit)
{
    struct Case {
        const char* What;
        int64_t ContentSize;
        std::string Message;
    };
    const std::string tooLong = "A file of 2 GiB or more does not fit in an archive";
    const Case cases[] = {
        {"just below", Limit - 1, ""},
        {"at the limit", Limit, tooLong},
        {"above it", Limit + 1, tooLong},
    };
    TTempFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string archive = dir / "a.zlb";
        EXPECT_EQ(MessageOf([&] {
                      TFileStream out(archive, TFileStream::fmCreate);
                      TZLBWriter writer(out);
                      TZeros in(c.ContentSize);
                      writer.AddEntry("zeros.bin", "\\", in, fcFastest);
                      writer.Finish(true);
                  }),
                  c.Message);
        if (c.Message.empty()) {
            TZLBArchive reader;
            ASSERT_TRUE(reader.OpenArchive(archive));
            ASSERT_EQ(reader.FileCount(), 1);
            EXPECT_EQ(reader.Entry(0).ContentSize, c.ContentSize);
        }
        std::filesystem::remove(archive);
    }
}
