// A file written whole or not at all: a large file it replaces is let go from
// the page cache while the new one is written, and stays whole until the rename.
#include "platform/OutputFiles.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

using namespace testsupport;

namespace {

// How many of the file's pages are in the page cache (-1: unknown).
long ResidentPages(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    void* map = size > 0 ? ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (map == MAP_FAILED)
        return -1;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((static_cast<size_t>(size) + page - 1) / page);
    long resident = -1;
    if (::mincore(map, static_cast<size_t>(size), in.data()) == 0) {
        resident = 0;
        for (unsigned char c : in)
            resident += c & 1;
    }
    ::munmap(map, static_cast<size_t>(size));
    return resident;
}

// Written, put on disk and read back, so that all of it is cached and clean, as
// an archive the binder wrote a moment ago is.
void WriteCached(const std::string& path, const std::string& content)
{
    WriteFile(path, content);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
    ASSERT_TRUE(ReadFile(path) == content);
}

bool ResidentPagesGone(const std::string& path)
{
    for (int i = 0; i < 400; ++i) {
        if (ResidentPages(path) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

TEST(AtomicOutput, ALargeFileItReplacesLeavesTheCacheAndStaysWholeUntilTheRename)
{
    TTempFolder dir;
    const std::string target = dir / "book.zlb";
    std::string old(24u << 20, '\0');
    for (size_t i = 0; i < old.size(); ++i)
        old[i] = static_cast<char>((i * 7919) >> 9);
    struct Case {
        const char* What;
        bool Commit;
    };
    for (const Case c : {Case{"left uncommitted", false}, Case{"committed", true}}) {
        WriteCached(target, old);
        if (ResidentPages(target) <= 0)
            GTEST_SKIP() << "the system keeps no pages of the file in its cache";
        {
            platform::TAtomicOutput out(target);
            out.Stream().WriteBuffer("new", 3);
            EXPECT_TRUE(ResidentPagesGone(target)) << c.What << ": " << ResidentPages(target) << " pages still cached";
            EXPECT_TRUE(ReadFile(target) == old) << c.What;
            if (c.Commit)
                out.Commit(0644);
        }
        EXPECT_EQ(ReadFile(target), c.Commit ? std::string("new") : old) << c.What;
    }
}

TEST(AtomicOutput, AFileThatOutlivesTheRenameKeepsItsCache)
{
    // One with another name, and the one a link points to (the rename replaces
    // the link): the output leaves their pages alone.
    TTempFolder dir;
    const std::string big(12u << 20, 'b');
    WriteCached(dir / "shared.zlb", big);
    fs::create_hard_link(dir / "shared.zlb", dir / "other-name.zlb");
    WriteCached(dir / "pointed-to.zlb", big);
    fs::create_symlink("pointed-to.zlb", dir / "link.zlb");
    struct Case {
        const char* What;
        std::string Target;
    };
    for (const Case& c : {Case{"a file with two names", dir / "shared.zlb"}, Case{"a link's file", dir / "link.zlb"}}) {
        const std::string file = fs::canonical(c.Target).string();
        const long before = ResidentPages(file);
        if (before <= 0)
            GTEST_SKIP() << "the system keeps no pages of the file in its cache";
        {
            platform::TAtomicOutput out(c.Target);   // gone uncommitted: whatever it set off is over
        }
        EXPECT_EQ(ResidentPages(file), before) << c.What;
    }
}

} // namespace
