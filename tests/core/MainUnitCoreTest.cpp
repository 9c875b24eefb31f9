#include "app/MainUnitCore.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

using namespace testsupport;

namespace {

TEST(ChooseSpoolFileName, FirstNumberWithoutAFile)
{
    struct Case {
        const char* name;
        std::vector<std::string> files, folders, links;
        std::string expected;
    } cases[] = {
        {"nothing there", {}, {}, {}, "tf0.zlb"},
        {"tf0 and tf1 taken", {"tf0.zlb", "tf1.zlb"}, {}, {}, "tf2.zlb"},
        {"a gap is reused", {"tf1.zlb"}, {}, {}, "tf0.zlb"},
        {"a folder does not count", {}, {"tf0.zlb"}, {}, "tf0.zlb"},
        {"other names do not count", {"tf0", "td0.zlb", "tf00.zlb"}, {}, {}, "tf0.zlb"},
        {"a dangling link is taken", {}, {}, {"tf0.zlb"}, "tf1.zlb"},
    };
    for (const auto& c : cases) {
        TTempFolder dir;
        for (const auto& f : c.files)
            WriteFile(dir / f, "x");
        for (const auto& f : c.folders)
            fs::create_directory(dir / f);
        for (const auto& f : c.links)
            fs::create_symlink(dir / "missing", dir / f);
        EXPECT_EQ(ChooseSpoolFileName(dir.Path()), dir.Path() + c.expected) << c.name;
        EXPECT_EQ(fs::exists(dir / c.expected), !c.folders.empty()) << c.name << ": creates nothing";
    }
}

TEST(ChooseUnpackDir, FirstNumberWithoutAFolder)
{
    struct Case {
        const char* name;
        std::vector<std::string> files, folders;
        std::string expected;
        std::vector<std::string> links = {};
    } cases[] = {
        {"nothing there", {}, {}, "td0/"},
        {"td0 and td1 taken", {}, {"td0", "td1"}, "td2/"},
        {"a file does not count", {"td0"}, {}, "td0/"},
        {"td1 alone leaves td0", {}, {"td1"}, "td0/"},
        // A link would take the book, and the clean-up, to wherever it points.
        {"a link to a folder is taken", {}, {"elsewhere"}, "td1/", {"td0"}},
        {"a dangling link is taken", {}, {}, "td1/", {"td0"}},
    };
    for (const auto& c : cases) {
        TTempFolder dir;
        for (const auto& f : c.files)
            WriteFile(dir / f, "x");
        for (const auto& f : c.folders)
            fs::create_directory(dir / f);
        for (const auto& l : c.links)
            fs::create_directory_symlink(dir / "elsewhere", dir / l);
        EXPECT_EQ(ChooseUnpackDir(dir.Path()), dir.Path() + c.expected) << c.name;
    }
}

TEST(NormalizeStoredPath, Examples)
{
    const std::pair<std::string, std::string> cases[] = {
        {"\\pages\\images\\", "pages\\images\\"},
        {"\\pages\\\\images\\", "pages\\images\\"},
        {"\\\\pages\\", "pages\\"},          // a leading pair vanishes whole
        {"\\", ""},
        {"abc\\", "bc\\"},                   // the first character goes whatever it is
        {"", ""},
        {"x", ""},
        {"\\a\\\\\\b\\", "a\\b\\"},          // a run of three collapses to one
        {"\\\\\\", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(NormalizeStoredPath(in), out) << in;
}

TEST(StoredFolderPart, UpToLastBackslashOrColon)
{
    const std::pair<std::string, std::string> cases[] = {
        {"\\pages\\images\\", "\\pages\\images\\"},
        {"\\pages\\images", "\\pages\\"},    // no trailing backslash loses the last folder
        {"C:pages", "C:"},
        {"a:b\\c", "a:b\\"},
        {"a\\b:c", "a\\b:"},
        {"abc", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(StoredFolderPart(in), out) << in;
    EXPECT_EQ(NormalizeStoredPath(StoredFolderPart("\\pages\\images")), "pages\\");
}

TEST(StartPageWithoutDrive, DropsOnlyADrivePrefix)
{
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\pages\\index.html", "pages\\index.html"},
        {"x:\\a", "a"},
        {"1:\\a", "a"},                      // whatever the first character is
        {"C:\\", ""},
        {"ab", "ab"},
        {"C:", "C:"},
        {"\\a\\b.html", "\\a\\b.html"},
        {"a:b\\c", "a:b\\c"},
        {"C:/pages/index.html", "C:/pages/index.html"},
        {"index.html", "index.html"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(StartPageWithoutDrive(in), out) << in;
}

TEST(ToNativeSeparators, BackslashesBecomeSlashes)
{
    EXPECT_EQ(ToNativeSeparators("pages\\images\\a.png"), "pages/images/a.png");
    EXPECT_EQ(ToNativeSeparators("\\a:b"), "/a:b");
    EXPECT_EQ(ToNativeSeparators(""), "");
}

// An unpack folder td1 with two pages, its neighbour td10, a file outside both,
// and a link that leads into td1 by another name.
class TitleRule : public ::testing::Test {
protected:
    void SetUp() override
    {
        unpack = dir.Path() + "td1/";
        WriteFile(unpack + "pages/index.html", "<p>");
        WriteFile(unpack + "pages/ch:1.html", "<p>");
        WriteFile(dir / "td10/pages/index.html", "<p>");
        WriteFile(dir / "outside.html", "<p>");
        fs::create_directory_symlink(dir / "td1", dir / "alias");
    }
    TTempFolder dir;
    std::string unpack;
};

TEST_F(TitleRule, Cases)
{
    struct Case {
        const char* name;
        std::string unpackDir, text, caption;
    } cases[] = {
        {"no path", unpack, "Contents", "My Book - Contents"},
        {"page inside", unpack, unpack + "pages/index.html", "My Book - index.html"},
        {"through ./ and ..", unpack, unpack + "./pages/../pages/index.html", "My Book - index.html"},
        {"through a linked parent", unpack, dir / "alias/pages/index.html", "My Book - index.html"},
        {"unpack folder through a link", dir / "alias/", unpack + "pages/index.html", "My Book - index.html"},
        {"unpack folder without slash", dir / "td1", unpack + "pages/index.html", "My Book - index.html"},
        {"a colon is part of the name", unpack, unpack + "pages/ch:1.html", "My Book - ch:1.html"},
        {"other letter case names no file", unpack, unpack + "PAGES/INDEX.HTML",
         "My Book - " + unpack + "PAGES/INDEX.HTML"},
        {"no longer exists", unpack, unpack + "pages/gone.html", "My Book - " + unpack + "pages/gone.html"},
        {"existing file outside", unpack, dir / "outside.html", "My Book - " + (dir / "outside.html")},
        {"neighbour with a longer name", unpack, dir / "td10/pages/index.html",
         "My Book - " + (dir / "td10/pages/index.html")},
        {"text is the unpack folder itself", unpack, unpack, "My Book - "},
        {"text is the unpack folder without its slash", unpack, dir / "td1", "My Book - td1"},
        {"empty text", unpack, "", "My Book - "},
        {"after clean-up", "", unpack + "pages/index.html", "My Book - " + unpack + "pages/index.html"},
        {"unpack folder gone", dir / "td2/", dir / "td2/x.html", "My Book - " + (dir / "td2/x.html")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TitleCaption("My Book", c.unpackDir, c.text), c.caption) << c.name;
}

TEST_F(TitleRule, RelativeTextResolvesFromTheWorkingFolder)
{
    const std::string here = fs::current_path();
    fs::current_path(unpack);
    const std::string caption = TitleCaption("B", unpack, "pages/index.html");
    const std::string outside = TitleCaption("B", unpack, "../outside.html");
    fs::current_path(here);
    EXPECT_EQ(caption, "B - index.html");
    EXPECT_EQ(outside, "B - ../outside.html");
}

} // namespace
