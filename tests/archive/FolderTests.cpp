/*
 * Checks folder listing and temporary file naming against a real directory tree built afresh in
 * each test. The listing test runs every combination of two flags over one small tree and compares
 * the paths appended to a list. The naming test points TMPDIR at its own folder, asks for two
 * names, then puts the variable back before checking them.
 */
#include "TestSupport.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <unistd.h>

// F holds a.txt and sub/, sub holds b.txt. A subfolder's lines come before its
// parent's; the parent's own lines follow the search order, so they are compared
// as a set.
TEST(ListFolder, OrderWithAndWithoutRecursePathsAndSavePaths)
{
    TTempFolder dir;
    const std::string f = dir / "F";
    std::filesystem::create_directories(f + "/sub");
    WriteFile(f + "/a.txt", "a");
    WriteFile(f + "/sub/b.txt", "b");
    struct Case {
        bool recurse, save;
        std::vector<std::string> first;   // in this order, at the front
        std::set<std::string> rest;
    };
    // RecursePaths decides whether sub/b.txt is listed, SavePaths whether the folder sub gets a
    // line itself.
    const Case cases[] = {
        {true, true, {"/sub/b.txt"}, {"/a.txt", "/sub"}},
        {true, false, {"/sub/b.txt"}, {"/a.txt"}},
        {false, true, {}, {"/a.txt", "/sub"}},
        {false, false, {}, {"/a.txt"}},
    };
    for (const auto& c : cases) {
        for (const std::string& folder : {f, f + "/"}) {
            SCOPED_TRACE(std::to_string(c.recurse) + std::to_string(c.save) + folder);
            TZLBArchive archive;
            archive.RecursePaths = c.recurse;
            archive.SavePaths = c.save;
            std::vector<std::string> files{"kept"};
            archive.ListFolder(folder, files);
            // Must stop the test on a mismatch, since the indexing and iterator arithmetic below
            // rely on this size; it also exposes duplicates the set would hide. With both flags on
            // it is 1 + 1 + 2 = 4.
            ASSERT_EQ(files.size(), 1 + c.first.size() + c.rest.size());
            EXPECT_EQ(files[0], "kept");   // the list is appended to, not emptied
            for (size_t i = 0; i < c.first.size(); ++i)
                EXPECT_EQ(files[1 + i], f + c.first[i]);
            std::set<std::string> rest(files.begin() + 1 + static_cast<long>(c.first.size()), files.end());
            std::set<std::string> expected;
            for (const auto& r : c.rest)
                expected.insert(f + r);
            EXPECT_EQ(rest, expected);
        }
    }
}

TEST(MakeTempFileName, CreatesAnEmptyFileInThePrivateFolder)
{
    TTempFolder dir;
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the text old points to; afterwards old serves
    // only as a null test.
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", dir.Root().c_str(), 1);
    TZLBArchive archive;
    const std::string a = archive.MakeTempFileName();
    const std::string b = archive.MakeTempFileName();
    if (old)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    const std::string folder = dir.Root() + "/book-viewer-" + std::to_string(::getuid()) + "/";
    for (const auto& name : {a, b}) {
        // rfind from position 0 can match only at the start, making this a prefix test.
        EXPECT_EQ(name.rfind(folder + "ZLB", 0), 0u) << name;
        EXPECT_TRUE(FileExists(name));
        EXPECT_EQ(ReadFile(name), "");
    }
    EXPECT_NE(a, b);
}
