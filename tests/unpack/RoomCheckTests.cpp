// A book's entries are unpacked only where there is room for all of them: the
// registry's total is compared with the free space before anything is written.
#include "platform/Errors.h"
#include "tests/support/ArchiveFixtures.h"
#include "tests/support/TestFiles.h"
#include "unpack/RoomCheck.h"
#include "unpack/UnpackEngine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

using testsupport::MessageOf;
using testsupport::TTempFolder;
using testsupport::TreeOf;
using testsupport::WriteFile;

namespace {

// 3000 bytes unpacked, in two folders.
std::string ThreeThousandBytes()
{
    return MakeArchive({{"index.html", "\\", std::string(1000, 'i')}, {"a.html", "\\pages\\", std::string(2000, 'a')}});
}

std::string Refusal(const std::string& folder, const std::string& needed, const std::string& free)
{
    return "Not enough free space in " + folder + ": the book needs " + needed + " unpacked, " + free + " are free";
}

} // namespace

TEST(RoomCheck, NothingIsWrittenWithoutRoomForEverything)
{
    struct Case {
        const char* name;
        TEntryPlacement placement;
        int64_t free;     // what the file system says; -1: it cannot tell
        bool refused;
    };
    const Case cases[] = {
        {"extract, room to spare", TEntryPlacement::StoredPath, 1 << 20, false},
        {"extract, exactly enough", TEntryPlacement::StoredPath, 3000, false},
        {"extract, a byte short", TEntryPlacement::StoredPath, 2999, true},
        {"extract, free space unknown", TEntryPlacement::StoredPath, -1, false},
        {"the viewer, a byte short", TEntryPlacement::StoredFolderPart, 2999, true},
        {"the viewer, enough", TEntryPlacement::StoredFolderPart, 3000, false},
        {"verify writes nothing and needs no room", TEntryPlacement::CheckOnly, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTempFolder dir;
        WriteFile(dir / "a.zlb", ThreeThousandBytes());
        // The viewer unpacks into a folder it has made; extract makes its own.
        const bool viewer = c.placement == TEntryPlacement::StoredFolderPart;
        const std::string folder = viewer ? dir / "td0/" : dir / "out";
        if (viewer)
            std::filesystem::create_directory(folder);
        TUnpackJob job;
        job.ArchiveFile = dir / "a.zlb";
        job.Placement = c.placement;
        job.Folder = folder;
        std::string askedAbout;
        job.TestHooks.FreeSpace = [&](const std::string& where) {
            askedAbout = where;
            return c.free;
        };
        bool opened = false;
        job.Opened = [&] {
            opened = true;
            std::filesystem::create_directories(folder);
        };
        TUnpackEngine engine;
        const std::string message = MessageOf([&] { engine.Run(job); });
        if (c.refused) {
            EXPECT_EQ(message, Refusal(folder, "0.0 MiB (3000 bytes)", "0.0 MiB (2999 bytes)"));
            EXPECT_EQ(askedAbout, folder);
            EXPECT_FALSE(opened);
            EXPECT_TRUE(!std::filesystem::exists(folder) || TreeOf(folder).empty());
        } else {
            EXPECT_EQ(message, "");
            if (c.placement != TEntryPlacement::CheckOnly) {
                EXPECT_EQ(TreeOf(folder).size(), 3u);
            }
        }
    }
}

TEST(RoomCheck, FreeSpaceOfAFolderStillToBeMadeIsItsParents)
{
    TTempFolder dir;
    const int64_t here = unpack::FreeBytesAt(dir.Root());
    ASSERT_GT(here, 0);
    const int64_t below = unpack::FreeBytesAt(dir / "not/yet/made");
    // The two are read one after the other on a disk others write to.
    EXPECT_NEAR(static_cast<double>(below), static_cast<double>(here), 64.0 * 1024 * 1024);
    EXPECT_FALSE(std::filesystem::exists(dir / "not"));
}

// The real figure of a small file system: a 1 MiB tmpfs in a mount namespace of
// this test's own (it needs root; the mount goes with the namespace).
TEST(RoomCheck, ASmallFileSystemRefusesABigBook)
{
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0)
        GTEST_SKIP() << "a mount namespace of its own needs root";
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    TTempFolder dir;
    const std::string small = dir / "small";
    std::filesystem::create_directory(small);
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m"), 0);
    WriteFile(dir / "big.zlb", MakeArchive({{"big.bin", "\\", std::string(3 << 20, 'b')}}));
    TUnpackJob job;
    job.ArchiveFile = dir / "big.zlb";
    job.Placement = TEntryPlacement::StoredPath;
    job.Folder = small + "/out";
    TUnpackEngine engine;
    const std::string message = MessageOf([&] { engine.Run(job); });
    EXPECT_EQ(message.rfind("Not enough free space in " + small + "/out: the book needs 3.0 MiB (3145728 bytes) unpacked, ", 0),
              0u)
        << message;
    EXPECT_TRUE(TreeOf(small).empty());
    ::umount(small.c_str());
}
