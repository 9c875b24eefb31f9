/*
 * Exercises how a viewer claims numbered names in a shared folder, how abandoned ones are cleared
 * away, and the string rules for stored paths, start pages and window titles. A claim hands back a
 * path and leaves a lock on it in the caller's TPathLock; the sweep reads a held lock as the sign
 * that the owner still runs, so the lifetime of the lock objects decides what the tests see. The
 * files and folders involved are made in temporary folders. The path and title rules are mostly
 * tables of input and exact expected output.
 */
#include "app/MainUnitCore.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include "platform/Errors.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

using namespace testsupport;

namespace {

// Whether someone holds the lock on path: a lock of our own cannot be had at once.
bool Locked(const std::string& path)
{
    // The holder is often another TPathLock of this same process, so the answer depends on two
    // such objects excluding each other within one process as well as between processes.
    TPathLock probe;
    return !probe.Acquire(path, false);
}

TEST(ClaimNames, FirstNumberAtWhichNothingStands)
{
    // The three lists are put on disk before the call. The expected name is relative to the
    // folder, and for an unpack folder it includes the trailing slash that CreateUnpackDir
    // returns.
    struct Case {
        const char* name;
        bool spool;   // else the unpack folder
        std::vector<std::string> files, folders, links;
        std::string expected;
    } cases[] = {
        {"spool: nothing there", true, {}, {}, {}, "tf0.zlb"},
        {"spool: tf0 and tf1 taken", true, {"tf0.zlb", "tf1.zlb"}, {}, {}, "tf2.zlb"},
        {"spool: a gap is reused", true, {"tf1.zlb"}, {}, {}, "tf0.zlb"},
        {"spool: a folder takes the name", true, {}, {"tf0.zlb"}, {}, "tf1.zlb"},
        {"spool: a dangling link takes the name", true, {}, {}, {"tf0.zlb"}, "tf1.zlb"},
        {"spool: other names do not count", true, {"tf0", "td0.zlb", "tf00.zlb"}, {}, {}, "tf0.zlb"},
        {"unpack: nothing there", false, {}, {}, {}, "td0/"},
        {"unpack: td0 and td1 taken", false, {}, {"td0", "td1"}, {}, "td2/"},
        {"unpack: td1 alone leaves td0", false, {}, {"td1"}, {}, "td0/"},
        {"unpack: a file takes the name", false, {"td0"}, {}, {}, "td1/"},
        // Unpacking through a link would write, and the clean-up delete, wherever
        // it points.
        {"unpack: a dangling link takes the name", false, {}, {}, {"td0"}, "td1/"},
    };
    for (const auto& c : cases) {
        TTempFolder dir;
        for (const auto& f : c.files)
            WriteFile(dir / f, "x");
        for (const auto& f : c.folders)
            fs::create_directory(dir / f);
        for (const auto& l : c.links)
            fs::create_symlink(dir / "missing", dir / l);
        // Declared after the folder, so it is destroyed first, while the path it refers to is
        // still there.
        TPathLock lock;
        const std::string made = c.spool ? viewer::CreateSpoolFile(dir.Path(), lock) : viewer::CreateUnpackDir(dir.Path(), lock);
        EXPECT_EQ(made, dir.Path() + c.expected) << c.name;
        // The type is tested before the size because file_size throws for a path that does not
        // exist. A claimed spool file starts with zero bytes.
        EXPECT_TRUE(c.spool ? IsRegularFile(made) && fs::file_size(made) == 0 : DirectoryExists(made)) << c.name;
        EXPECT_TRUE(c.spool || fs::is_empty(made)) << c.name;
        // The links planted above point at this name. Creating a file through a dangling link
        // would bring its target into being, so its absence shows that the link itself counted as
        // a taken name.
        EXPECT_FALSE(fs::exists(dir / "missing")) << c.name << ": a link was followed";
        EXPECT_TRUE(Locked(made)) << c.name;
        lock.Release();
        EXPECT_FALSE(Locked(made)) << c.name;
    }
}

TEST(ClaimNames, ViewersStartingTogetherEachGetTheirOwn)
{
    TTempFolder dir;
    constexpr int Viewers = 12;
    // Sized before the threads start and not resized while they run, so each thread can write its
    // own element without a mutex.
    std::vector<std::string> spools(Viewers), unpacks(Viewers);
    std::vector<std::unique_ptr<TPathLock>> locks;
    // Thread i uses locks 2i and 2i+1, so thread 3 has 6 and 7. They belong to the test, not to
    // the threads, and so a claim stays locked after the thread that made it has ended.
    for (int i = 0; i < 2 * Viewers; ++i)
        locks.push_back(std::make_unique<TPathLock>());
    std::vector<std::thread> viewers;
    for (int i = 0; i < Viewers; ++i)
        viewers.emplace_back([&, i] {
            spools[i] = viewer::CreateSpoolFile(dir.Path(), *locks[2 * i]);
            unpacks[i] = viewer::CreateUnpackDir(dir.Path(), *locks[2 * i + 1]);
        });
    for (auto& viewer : viewers)
        viewer.join();
    // adjacent_find sees only neighbouring duplicates, hence the sort first.
    std::sort(spools.begin(), spools.end());
    std::sort(unpacks.begin(), unpacks.end());
    EXPECT_EQ(std::adjacent_find(spools.begin(), spools.end()), spools.end());
    EXPECT_EQ(std::adjacent_find(unpacks.begin(), unpacks.end()), unpacks.end());
    // Twelve viewers leave 12 spool files and 12 unpack folders, 24 entries. One more would be
    // something left behind by a viewer that lost the race for a name.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2 * Viewers);
}

// Any failure but a taken name is an error naming the file, never a search on.
TEST(ClaimNames, AFolderThatCannotHoldTheFileIsAnError)
{
    TTempFolder dir;
    // A regular file used as the folder makes the first attempt, file/tf0.zlb or file/td0, fail
    // with ENOTDIR. Taking that for an occupied name would only lead to the same failure at the
    // next number.
    WriteFile(dir / "file", "not a folder");
    for (const bool spool : {true, false}) {
        TPathLock lock;
        try {
            if (spool)
                viewer::CreateSpoolFile(dir / "file/", lock);
            else
                viewer::CreateUnpackDir(dir / "file/", lock);
            ADD_FAILURE() << "made something inside a file";
        } catch (const EInOutError& error) {
            EXPECT_EQ(error.ErrorCode, ENOTDIR);
            EXPECT_NE(std::string(error.what()).find(spool ? "tf0.zlb" : "td0"), std::string::npos) << error.what();
        }
        // A failed claim must leave the caller's lock object empty, since there is no path for it
        // to guard.
        EXPECT_FALSE(lock.Held());
    }
}

// What SweepAbandoned removes and what it leaves, all in one private folder.
TEST(SweepAbandoned, RemovesOnlyWhatNoRunningViewerHolds)
{
    TTempFolder dir, outside;
    WriteFile(outside / "keep/page.html", "outside");
    WriteFile(outside / "file.zlb", "outside");
    struct Case {
        const char* name;
        // Says what is put on disk under the name, which can differ from what the name suggests:
        // td3 is a plain file and tf3.zlb a folder, and both must stay.
        enum { Folder, File, FolderLink, FileLink } kind;
        bool held;
        bool swept;
    } cases[] = {
        {"td0", Case::Folder, false, true},
        {"td7", Case::Folder, false, true},
        {"td1", Case::Folder, true, false},
        {"tf0.zlb", Case::File, false, true},
        {"tf1.zlb", Case::File, true, false},
        {"td2", Case::FolderLink, false, false},
        {"tf2.zlb", Case::FileLink, false, false},
        {"td3", Case::File, false, false},           // not what a viewer makes of that name
        {"tf3.zlb", Case::Folder, false, false},
        {"td01", Case::Folder, false, false},        // names a viewer never chooses
        {"tdx", Case::Folder, false, false},
        {"tf4.zip", Case::File, false, false},
        {"book.html", Case::File, false, false},
    };
    // Keeps the locks of the held entries alive past the sweep; a lock local to the loop body
    // would be gone before the sweep ran.
    std::vector<std::unique_ptr<TPathLock>> holders;
    for (const auto& c : cases) {
        const std::string path = dir / c.name;
        switch (c.kind) {
        case Case::Folder:
            WriteFile(path + "/pages/a.html", "a");
            // A link inside an abandoned folder goes with it, never followed.
            fs::create_directory_symlink(outside / "keep", path + "/pages/link");
            break;
        case Case::File: WriteFile(path, "zlb"); break;
        case Case::FolderLink: fs::create_directory_symlink(outside / "keep", path); break;
        case Case::FileLink: fs::create_symlink(outside / "file.zlb", path); break;
        }
        if (c.held) {
            holders.push_back(std::make_unique<TPathLock>());
            ASSERT_TRUE(holders.back()->Acquire(path, false)) << c.name;
        }
    }
    viewer::SweepAbandoned(dir.Path());
    // symlink_status looks at the entry itself. A plain exists would follow td2 and tf2.zlb and
    // report on their targets instead.
    for (const auto& c : cases)
        EXPECT_EQ(!fs::exists(fs::symlink_status(dir / c.name)), c.swept) << c.name;
    // Both targets must survive: the folder is reached from the td2 link and from the links inside
    // the swept folders, the file from the tf2.zlb link.
    EXPECT_EQ(ReadFile(outside / "keep/page.html"), "outside");
    EXPECT_EQ(ReadFile(outside / "file.zlb"), "outside");
}

// The real case: a viewer killed outright drops its locks with its process.
TEST(SweepAbandoned, AKilledViewersFolderGoesAtTheNextSweep)
{
    TTempFolder dir;
    WriteFile(dir / "td0/index.html", "i");
    WriteFile(dir / "tf0.zlb", "zlb");
    // The child reports here once it has tried for both locks. Without this wait the first sweep
    // could run before the locks were taken and remove the entries.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t viewer = ::fork();
    ASSERT_GE(viewer, 0);
    if (viewer == 0) {
        // The child leaves through _exit or by the signal, so it never runs the destructor of its
        // copy of the temporary folder, nor the rest of the test program.
        TPathLock unpack, spool;
        const bool held = unpack.Acquire(dir / "td0", false) && spool.Acquire(dir / "tf0.zlb", false);
        const char byte = held ? 1 : 0;
        if (::write(ready[1], &byte, 1) != 1)
            ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(byte, 1);

    viewer::SweepAbandoned(dir.Path());
    EXPECT_TRUE(fs::exists(dir / "td0/index.html")) << "a running viewer's folder was swept";
    EXPECT_TRUE(fs::exists(dir / "tf0.zlb"));

    ::kill(viewer, SIGKILL);
    // kill only sends the signal. Waiting for the child makes sure that it has ended, and its
    // locks with it, before the second sweep looks.
    int status = 0;
    ::waitpid(viewer, &status, 0);
    viewer::SweepAbandoned(dir.Path());
    EXPECT_FALSE(fs::exists(dir / "td0"));
    EXPECT_FALSE(fs::exists(dir / "tf0.zlb"));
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

// The cut falls just after whichever separator comes last, and that separator is kept: a\b:c gives
// a\b: while a:b\c gives a:b\.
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
        EXPECT_EQ(viewer::StoredFolderPart(in), out) << in;
    // The two functions chained: \pages\images is cut to \pages\, which then loses its first
    // backslash.
    EXPECT_EQ(NormalizeStoredPath(viewer::StoredFolderPart("\\pages\\images")), "pages\\");
}

// Three characters go when the second is a colon and the third a backslash. C: is too short for
// that, a:b\c has a letter in third place, and C:/pages/index.html has a forward slash there, so
// these stay whole.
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
        EXPECT_EQ(viewer::StartPageWithoutDrive(in), out) << in;
}

// Nothing but the separator changes: a colon and a leading separator stay where they are.
TEST(ToNativeSeparators, BackslashesBecomeSlashes)
{
    EXPECT_EQ(viewer::ToNativeSeparators("pages\\images\\a.png"), "pages/images/a.png");
    EXPECT_EQ(viewer::ToNativeSeparators("\\a:b"), "/a:b");
    EXPECT_EQ(viewer::ToNativeSeparators(""), "");
}

// An unpack folder td1 with two pages, its neighbour td10, a file outside both,
// and a link that leads into td1 by another name.
class TitleRule : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Ends in a slash, so page names can be appended directly.
        unpack = dir.Path() + "td1/";
        WriteFile(unpack + "pages/index.html", "<p>");
        WriteFile(unpack + "pages/ch:1.html", "<p>");
        // The text td1 is a prefix of td10, so comparing the paths as plain strings without the
        // slash would wrongly place this page inside td1.
        WriteFile(dir / "td10/pages/index.html", "<p>");
        WriteFile(dir / "outside.html", "<p>");
        fs::create_directory_symlink(dir / "td1", dir / "alias");
    }
    TTempFolder dir;
    std::string unpack;
};

// A text that names something existing at or below the unpack folder, once links and dots are
// resolved, is shortened to what follows its last slash; other text is shown whole. That is why
// the folder itself gives an empty name with its slash and td1 without it. An empty unpack folder,
// as after clean-up, shortens nothing. The letter case row needs a file system that tells cases
// apart.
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
        EXPECT_EQ(viewer::TitleCaption("My Book", c.unpackDir, c.text), c.caption) << c.name;
}

TEST_F(TitleRule, RelativeTextResolvesFromTheWorkingFolder)
{
    // The working folder belongs to the whole process, so it is put back before the results are
    // compared and before the temporary folder goes.
    const std::string here = fs::current_path();
    fs::current_path(unpack);
    const std::string caption = viewer::TitleCaption("B", unpack, "pages/index.html");
    // Resolves to the existing outside.html beside td1, which is not below it, so the caption
    // repeats the text as given and not the resolved path.
    const std::string outside = viewer::TitleCaption("B", unpack, "../outside.html");
    fs::current_path(here);
    EXPECT_EQ(caption, "B - index.html");
    EXPECT_EQ(outside, "B - ../outside.html");
}

} // namespace
