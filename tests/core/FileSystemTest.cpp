// Paths below a folder, compared element by element, and folders made below one
// without ever following a link.
#include "platform/FileSystem.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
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

} // namespace
