// Copying a range of one file into another: the same bytes whichever way the
// system lets it be done (a clone, the kernel's copy, reads and writes), at any
// offsets, the descriptors' positions untouched; a source that ends too soon is
// an error, never a copy that silently comes up short.
#include "platform/Errors.h"
#include "platform/OutputFiles.h"
#include "platform/RangeCopy.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

using testsupport::MessageOf;
using testsupport::ReadFile;
using testsupport::TTempFolder;
using testsupport::WriteFile;

namespace {

std::string Bytes(size_t size, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

struct TFd {
    int Fd;
    explicit TFd(const std::string& path, int flags) : Fd(::open(path.c_str(), flags | O_CLOEXEC, 0600)) {}
    ~TFd()
    {
        if (Fd >= 0)
            ::close(Fd);
    }
};

} // namespace

TEST(RangeCopy, TheSameBytesAtAnyOffsets)
{
    constexpr int64_t block = 4096;
    const std::string source = Bytes(3 << 20, 1);
    struct Case {
        const char* What;
        int64_t From, To, Count;
        std::string Target;   // what the target holds before
    };
    const Case cases[] = {
        {"the whole file, block-aligned", 0, 0, int64_t(source.size()), ""},
        {"aligned blocks from the middle", 4 * block, 2 * block, 100 * block, ""},
        {"to the source's end from an aligned place", block, 0, int64_t(source.size()) - block, ""},
        {"unaligned, into the middle of a longer target", 12345, 777, 1 << 20, Bytes(2 << 20, 2)},
        {"beyond the target's end, leaving a hole", 5, 3 * block + 1, 70000, "short"},
        {"nothing at all", 100, 0, 0, "kept"},
    };
    TTempFolder dir;
    const std::string from = dir / "source.bin";
    WriteFile(from, source);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string to = dir / "target.bin";
        WriteFile(to, c.Target);
        std::string expected = c.Target;
        if (c.Count > 0) {
            if (expected.size() < static_cast<size_t>(c.To + c.Count))
                expected.resize(static_cast<size_t>(c.To + c.Count), '\0');
            expected.replace(static_cast<size_t>(c.To), static_cast<size_t>(c.Count),
                             source.substr(static_cast<size_t>(c.From), static_cast<size_t>(c.Count)));
        }
        {
            TFd in(from, O_RDONLY);
            TFd out(to, O_RDWR);
            ASSERT_GE(in.Fd, 0);
            ASSERT_GE(out.Fd, 0);
            ASSERT_EQ(::lseek(in.Fd, 9, SEEK_SET), 9);
            platform::TRangeCopy how{};
            EXPECT_EQ(MessageOf([&] { how = platform::CopyFileRange(in.Fd, c.From, out.Fd, c.To, c.Count); }), "");
            RecordProperty(c.What, static_cast<int>(how));
            EXPECT_EQ(::lseek(in.Fd, 0, SEEK_CUR), 9);
            EXPECT_EQ(::lseek(out.Fd, 0, SEEK_CUR), 0);
        }
        EXPECT_TRUE(ReadFile(to) == expected);
    }
}

// Between two file systems (a memory one and the test folder's) the kernel may
// refuse its own copy; the bytes come all the same.
TEST(RangeCopy, AcrossFileSystems)
{
    if (!std::filesystem::is_directory("/dev/shm"))
        GTEST_SKIP() << "no /dev/shm";
    const std::string source = Bytes(1 << 20, 3);
    std::string memory = "/dev/shm/book-test-XXXXXX";
    ASSERT_NE(::mkdtemp(memory.data()), nullptr);
    TTempFolder dir;
    WriteFile(memory + "/s.bin", source);
    WriteFile(dir / "t.bin", "");
    {
        TFd in(memory + "/s.bin", O_RDONLY);
        TFd out(dir / "t.bin", O_RDWR);
        EXPECT_EQ(MessageOf([&] { platform::CopyFileRange(in.Fd, 1000, out.Fd, 0, 500000); }), "");
    }
    std::filesystem::remove_all(memory);
    EXPECT_TRUE(ReadFile(dir / "t.bin") == source.substr(1000, 500000));
}

TEST(RangeCopy, ASourceThatEndsTooSoonIsAnError)
{
    TTempFolder dir;
    WriteFile(dir / "s.bin", Bytes(10000, 4));
    WriteFile(dir / "t.bin", "");
    TFd in(dir / "s.bin", O_RDONLY);
    TFd out(dir / "t.bin", O_RDWR);
    int code = 0;
    try {
        platform::CopyFileRange(in.Fd, 5000, out.Fd, 0, 5001);
    } catch (const EInOutError& e) {
        code = e.ErrorCode;
    }
    EXPECT_EQ(code, ErrReadBeyondEnd);
    // An unreadable source is the system's error.
    TFd writeOnly(dir / "s.bin", O_WRONLY);
    code = 0;
    try {
        platform::CopyFileRange(writeOnly.Fd, 0, out.Fd, 0, 100);
    } catch (const EInOutError& e) {
        code = e.ErrorCode;
    }
    EXPECT_EQ(code, EBADF);
}

// The form by names writes the range to a new file, and tells a failure with both
// files' names.
TEST(RangeCopy, ByNamesToANewFile)
{
    TTempFolder dir;
    const std::string source = Bytes(300000, 5);
    WriteFile(dir / "s.bin", source);
    EXPECT_EQ(MessageOf([&] { platform::CopyFileRange(dir / "s.bin", 777, 200000, dir / "t.bin"); }), "");
    EXPECT_TRUE(ReadFile(dir / "t.bin") == source.substr(777, 200000));
    EXPECT_EQ(MessageOf([&] { platform::CopyFileRange(dir / "s.bin", 200000, 100001, dir / "u.bin"); }),
              "\"" + (dir / "s.bin") + "\" ended early");
}
