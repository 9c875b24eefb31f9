// Paths below a folder, compared element by element, and folders made below one
// without ever following a link.
#include "platform/FileSystem.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <string>

namespace fs = std::filesystem;

using namespace testsupport;

namespace {

TEST(IsPathBelow, ElementByElement)
{
    struct Case {
        const char* path;
        const char* folder;
        bool below;
    } cases[] = {
        {"/a/b/x", "/a/b", true},
        {"/a/b/x", "/a/b/", true},
        {"/a//b/./x/", "/a/b", true},
        {"/a/b-c/x", "/a/b", false},   // a sibling sharing the folder's name as a prefix
        {"/a/b-sibling", "/a/b", false},
        {"/a/b", "/a/b", false},       // the folder itself
        {"/a/b/", "/a/b", false},
        {"/a/b/../c", "/a/b", false},  // ".." is never below
        {"/a", "/a/b", false},
        {"a/b/x", "a/b", true},
        {"a/b/x", "/a/b", false},      // relative against absolute
        {"", "/a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsPathBelow(c.path, c.folder), c.below) << c.path << " below " << c.folder;
}

TEST(ForceDirectoriesBelow, MakesRealFoldersAndStopsAtALinkAtAnyDepth)
{
    TTempFolder dir, outside;
    const std::string root = dir / "root";
    EXPECT_TRUE(ForceDirectoriesBelow(root, root + "/a/b/c"));   // root itself is made too
    EXPECT_TRUE(DirectoryExists(root + "/a/b/c"));
    EXPECT_TRUE(ForceDirectoriesBelow(root, root));

    fs::create_directory_symlink(outside.Root(), root + "/a/link");
    EXPECT_FALSE(ForceDirectoriesBelow(root, root + "/a/link"));
    EXPECT_FALSE(ForceDirectoriesBelow(root, root + "/a/link/x/y"));
    WriteFile(root + "/a/file", "f");
    EXPECT_FALSE(ForceDirectoriesBelow(root, root + "/a/file/x"));
    EXPECT_FALSE(ForceDirectoriesBelow(root, dir / "root-sibling"));
    EXPECT_FALSE(ForceDirectoriesBelow(root, root + "/../escape"));
    EXPECT_TRUE(fs::is_empty(outside.Root()));
    EXPECT_FALSE(fs::exists(dir / "root-sibling"));
    EXPECT_FALSE(fs::exists(dir / "escape"));

    // The root may be reached through a link: that is the caller's choice.
    fs::create_directory_symlink(root, dir / "alias");
    EXPECT_TRUE(ForceDirectoriesBelow(dir / "alias", dir / "alias/new"));
    EXPECT_TRUE(DirectoryExists(root + "/new"));
}

// The room for a file's bytes is reserved ahead, but the file's size only ever
// says how much of it was written: a preallocation that set the size at once
// would let a file cut short by a crash pass for a whole one.
TEST(ReserveRoom, ReservesBlocksWhileTheSizeFollowsTheWrites)
{
    TTempFolder dir;
    const std::string path = dir / "file";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const uint64_t size = 8u << 20;
    const bool reserved = ReserveRoom(fd, size);
    const int why = errno;
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // ext4 gives the blocks at once; others may take the hint and reserve nothing.
    struct statfs fs {};
    if (reserved && ::fstatfs(fd, &fs) == 0 && fs.f_type == EXT4_SUPER_MAGIC) {
        EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, size);
    }
    const std::string part(3u << 20, 'x');
    ASSERT_EQ(::pwrite(fd, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), part.size());
    EXPECT_TRUE(ReserveRoom(fd, 0));
    ::close(fd);

    // Where it cannot reserve it says so and changes nothing.
    const int readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    EXPECT_FALSE(ReserveRoom(readOnly, size));
    EXPECT_EQ(errno, EBADF);
    ::close(readOnly);
    EXPECT_EQ(ReadFile(path), part);
    if (!reserved)
        GTEST_SKIP() << "this file system reserves no blocks ahead: " << std::strerror(why);
}

} // namespace
