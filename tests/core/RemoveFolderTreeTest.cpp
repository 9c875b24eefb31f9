#include "app/MainUnitCore.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

using namespace testsupport;

namespace {

// Two levels of folders below the unpack folder, hidden files on each level.
void PlantTree(const std::string& root)
{
    WriteFile(root + "/index.html", "i");
    WriteFile(root + "/.hidden", "h");
    WriteFile(root + "/pages/a.html", "a");
    WriteFile(root + "/pages/.b", "b");
    WriteFile(root + "/pages/images/c.png", "c");
    WriteFile(root + "/pages/images/.d", "d");
    fs::create_directories(root + "/pages/empty");
    fs::create_directories(root + "/.hiddenfolder/x");
    WriteFile(root + "/.hiddenfolder/x/.y", "y");
}

TEST(RemoveFolderTree, RemovesTwoLevelsWithAndWithoutTrailingSlash)
{
    for (const bool slash : {true, false}) {
        TTempFolder dir;
        const std::string root = dir / "td0";
        PlantTree(root);
        WriteFile(dir / "td0sibling", "stays");
        RemoveFolderTree(slash ? root + "/" : root);
        EXPECT_FALSE(fs::exists(fs::symlink_status(root))) << "slash " << slash;
        EXPECT_EQ(ReadFile(dir / "td0sibling"), "stays");
    }
}

TEST(RemoveFolderTree, LinksAreRemovedNeverFollowed)
{
    TTempFolder dir;
    const std::string root = dir / "td0";
    PlantTree(root);
    WriteFile(dir / "outside/target.txt", "keep me");
    WriteFile(dir / "outside/folder/inner.txt", "keep me too");
    fs::create_symlink(dir / "outside/target.txt", root + "/pages/file-link");
    fs::create_directory_symlink(dir / "outside/folder", root + "/pages/folder-link");
    fs::create_directory_symlink(dir / "outside", root + "/outside-link");
    fs::create_symlink(dir / "nowhere", root + "/dangling");

    RemoveFolderTree(root);

    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    EXPECT_EQ(ReadFile(dir / "outside/target.txt"), "keep me");
    EXPECT_EQ(ReadFile(dir / "outside/folder/inner.txt"), "keep me too");
}

TEST(RemoveFolderTree, AFolderThatIsALinkIsNotEmptied)
{
    for (const bool slash : {true, false}) {
        TTempFolder dir;
        WriteFile(dir / "outside/precious.txt", "keep me");
        fs::create_directory_symlink(dir / "outside", dir / "td0");
        RemoveFolderTree(dir / "td0" + (slash ? "/" : ""));
        EXPECT_EQ(ReadFile(dir / "outside/precious.txt"), "keep me") << "slash " << slash;
    }
}

TEST(RemoveFolderTree, MissingFolderOrAFileNameDoesNothing)
{
    TTempFolder dir;
    WriteFile(dir / "file", "f");
    RemoveFolderTree(dir / "missing/");
    RemoveFolderTree(dir / "file");   // not a folder: the search finds nothing, rmdir fails
    EXPECT_EQ(ReadFile(dir / "file"), "f");
}

// Waits for a child that reports by its exit code; 0 means it did its part.
int ExitCodeOf(pid_t child)
{
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// An empty name must not turn into "/". Shown inside a chroot, so a fault here
// would only empty the test's own folder.
TEST(RemoveFolderTree, EmptyNameIsNotTheRootFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for chroot";
    TTempFolder dir;
    WriteFile(dir / "jail/file", "f");
    WriteFile(dir / "jail/sub/file", "g");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::chroot((dir / "jail").c_str()) != 0 || ::chdir("/") != 0)
            ::_exit(3);
        RemoveFolderTree("");
        ::_exit(0);
    }
    ASSERT_EQ(ExitCodeOf(child), 0);
    EXPECT_EQ(ReadFile(dir / "jail/file"), "f");
    EXPECT_EQ(ReadFile(dir / "jail/sub/file"), "g");
}

// A file that cannot be deleted keeps its folder and every folder above it; all
// else goes. On Linux the folder's write bit decides whether its files can be
// deleted, and root ignores it, so as root the removal runs as "nobody" on a tree
// that nobody owns.
TEST(RemoveFolderTree, UndeletableFileSurvivesWithItsFolders)
{
    TTempFolder dir;
    const std::string root = dir / "td0";
    PlantTree(root);
    WriteFile(root + "/locked/readonly.html", "still here");
    WriteFile(root + "/zlast/after.html", "z");

    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    const bool asRoot = uid == 0;
    if (asRoot) {
        const passwd* nobody = ::getpwnam("nobody");
        uid = nobody ? nobody->pw_uid : 65534;
        gid = nobody ? nobody->pw_gid : 65534;
        ASSERT_EQ(::chown(dir.Path().c_str(), uid, gid), 0);
        for (const auto& e : fs::recursive_directory_iterator(root))
            ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
        ASSERT_EQ(::lchown(root.c_str(), uid, gid), 0);
    }

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (asRoot && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(3);
        if (::geteuid() == 0)
            ::_exit(4);
        if (::chmod((root + "/locked").c_str(), 0555) != 0)
            ::_exit(5);
        RemoveFolderTree(root + "/");
        ::_exit(0);
    }
    const int code = ExitCodeOf(child);
    if (code == 3)
        GTEST_SKIP() << "cannot drop to an unprivileged user here";
    ASSERT_EQ(code, 0);

    ASSERT_TRUE(fs::is_directory(root));
    EXPECT_EQ(ReadFile(root + "/locked/readonly.html"), "still here");
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(root))
        left.push_back(fs::relative(e.path(), root).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"locked", "locked/readonly.html"}));
}

} // namespace
