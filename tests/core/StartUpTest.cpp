// The start-up without a window: each step's failure, what it leaves in the
// private temporary folder, what the reader is told and in which order, with the
// start-up begun ahead and without. A fake window stands for TMainForm.
#include "app/MainUnitCore.h"
#include "app/StartUp.h"
#include "tests/support/TestFiles.h"
#include "tests/window/BookFixture.h"

#include <gtest/gtest.h>

#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/TempFolder.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

using namespace testsupport;

namespace {

// What the start-up asked of its window, in order.
class TFakeWindow : public TStartUpWindow {
public:
    std::vector<std::string> Told;
    // Runs as each message comes up (the reader still looking at it).
    std::function<void()> WhileAMessageShows;

    void ShowStartUpMessage(const std::string& text) override
    {
        Told.push_back("message: " + text);
        if (WhileAMessageShows)
            WhileAMessageShows();
    }
    std::string ApplyBookHeader(TFileStream& program) override
    {
        Told.push_back("header");
        return book::ReadBookHeader(program).StartPage;
    }
    void StartUpFinished() override
    {
        std::lock_guard<std::mutex> guard(lock);
        finished = true;
        changed.notify_all();
    }
    bool WaitForFinished()
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(60), [this] { return finished; });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
};

std::vector<TBookEntry> ManyEntries(int count)
{
    std::vector<TBookEntry> entries = SampleEntries();
    for (int i = 0; i < count; ++i)
        entries.push_back({"p" + std::to_string(i) + ".html", "\\many\\" + std::to_string(i % 20) + "\\",
                           std::string(4096, static_cast<char>('a' + i % 26))});
    return entries;
}

// Each test in a private temporary folder of its own, begun ahead or not.
class StartUp : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        previousTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        hadTmp = std::getenv("TMPDIR") != nullptr;
        ::setenv("TMPDIR", (work / "tmp").c_str(), 1);
        ForceDirectories(work / "tmp");
        tempPath = GetTempPath();
    }
    void TearDown() override
    {
        startUp.reset();
        ahead.reset();
        if (hadTmp)
            ::setenv("TMPDIR", previousTmp.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    bool Ahead() const { return GetParam(); }
    // The program begins the start-up ahead (where the test asks for it), then the
    // window takes it over.
    void Begin(const TBookSource& source)
    {
        if (Ahead())
            ahead = TStartUpAhead::Begin(source);
        startUp = std::make_unique<TBookStartUp>(ahead.get());
    }
    std::set<std::string> Left() const
    {
        return DirectoryExists(tempPath) ? TreeOf(tempPath) : std::set<std::string>{};
    }
    // The start-up up to the first page, as the window takes its steps; what the
    // first page's path is, or the message of the first failure.
    std::string RunToFirstPage(const TBookSource& source)
    {
        Begin(source);
        try {
            if (!startUp->SpoolBook(source, window))
                return "no book";
            startUp->MakeUnpackDir();
            if (!startUp->StartRun(window, &registry)) {
                EXPECT_TRUE(window.WaitForFinished());
            }
            return startUp->FirstPage();
        } catch (const Exception& e) {
            return std::string("error: ") + e.what();
        }
    }

    TTempFolder work;
    std::string tempPath;
    std::string previousTmp;
    bool hadTmp = false;
    TFakeWindow window;
    TZLBArchive registry;
    std::unique_ptr<TStartUpAhead> ahead;
    std::unique_ptr<TBookStartUp> startUp;
};

// The run gives the deleted spool file's bytes back itself, before the window
// is told it has ended.
TEST_P(StartUp, TheRunGivesTheSpoolFileBackBeforeItTellsTheWindow)
{
    const TBookSource source = WriteBook(work / "book", SampleHeader(), SampleEntries());
    Begin(source);
    ASSERT_TRUE(startUp->SpoolBook(source, window));
    startUp->MakeUnpackDir();
    if (!startUp->StartRun(window, &registry)) {
        ASSERT_TRUE(window.WaitForFinished());
    }
    EXPECT_FALSE(FileExists(tempPath + "tf0.zlb"));
    EXPECT_FALSE(HeldOpen(tempPath + "tf0.zlb"));
    EXPECT_EQ(startUp->FirstPage(), tempPath + "td0/index.html");
}

TEST_P(StartUp, UnpacksTheBookDeletesTheSpoolFileAndGivesItsBytesBack)
{
    const std::string page = RunToFirstPage(WriteBook(work / "book", SampleHeader(), SampleEntries()));
    EXPECT_EQ(page, tempPath + "td0/index.html");
    EXPECT_EQ(window.Told, std::vector<std::string>{"header"});
    EXPECT_EQ(startUp->SpoolFileName(), tempPath + "tf0.zlb");
    EXPECT_FALSE(FileExists(startUp->SpoolFileName()));
    // The deleted spool file's bytes live on while a descriptor holds it (its lock).
    EXPECT_FALSE(HeldOpen(startUp->SpoolFileName()));
    EXPECT_EQ(Left(), (std::set<std::string>{"td0", "td0/index.html", "td0/pages", "td0/pages/img",
                                             "td0/pages/img/deep.txt", "td0/pages/second.html",
                                             "td0/pages/untitled.html"}));
    // A second call finds no page waiting.
    EXPECT_EQ(startUp->FirstPage(), "");
}

TEST_P(StartUp, NoBookAttachedMakesNothingAndTellsNothing)
{
    EXPECT_EQ(RunToFirstPage(UnattachedBook(work / "book")), "no book");
    EXPECT_TRUE(window.Told.empty());
    EXPECT_TRUE(Left().empty());
}

// A program file that cannot be read: what was begun ahead is gone before the
// reader is told, and the second half finds no spool file.
TEST_P(StartUp, ProgramFileThatCannotBeOpened)
{
    TBookSource source = WriteBook(work / "book", SampleHeader(), SampleEntries());
    Begin(source);
    EXPECT_EQ(!ahead, !Ahead());
    if (Ahead()) {
        EXPECT_EQ(Left().count("tf0.zlb"), 1u);
    }
    ASSERT_EQ(std::rename(source.ProgramFile.c_str(), (source.ProgramFile + ".gone").c_str()), 0);
    std::set<std::string> leftWhileTold{"not told"};
    window.WhileAMessageShows = [&] { leftWhileTold = Left(); };
    EXPECT_TRUE(startUp->SpoolBook(source, window));
    EXPECT_EQ(window.Told, std::vector<std::string>{"message: Could not open EXE file!"});
    EXPECT_TRUE(leftWhileTold.empty());
    EXPECT_EQ(startUp->SpoolFileName(), "");
    EXPECT_EQ(MessageOf([&] { startUp->MakeUnpackDir(); }), "Archive file not found");
    EXPECT_EQ(startUp->UnpackDir(), "");
    EXPECT_TRUE(Left().empty());
}

// A header cut short in its flags: the error of reading it ends the start-up, and
// nothing begun ahead stays.
TEST_P(StartUp, HeaderCutShort)
{
    const TBookSource source = WriteBook(work / "book", SampleHeader(), SampleEntries(), 3);
    EXPECT_EQ(RunToFirstPage(source), "error: " + SysErrorMessage(ErrReadBeyondEnd));
    EXPECT_EQ(window.Told, std::vector<std::string>{"header"});
    EXPECT_EQ(startUp->SpoolFileName(), "");
    EXPECT_TRUE(Left().empty());
}

// A private folder others may write to is refused: the reader hears of a spool
// file that could not be made, after the header was applied, and nothing is made.
TEST_P(StartUp, RefusedTemporaryFolder)
{
    ForceDirectories(tempPath);
    ASSERT_EQ(::chmod(tempPath.c_str(), 0777), 0);
    EXPECT_EQ(RunToFirstPage(WriteBook(work / "book", SampleHeader(), SampleEntries())),
              "error: Archive file not found");
    EXPECT_EQ(window.Told, (std::vector<std::string>{"header", "message: Could not create temporary ZLB file!"}));
    EXPECT_EQ(startUp->SpoolFileName(), "");
    EXPECT_TRUE(Left().empty());
}

// Begun ahead, the unpack folder is made with the spool file, before the window:
// what only the window's own start-up meets.
class StartUpInTheWindow : public StartUp {};

// The unpack folder cannot be made (a file stands where the private folder was):
// the system's error; the spool file, made already, stays.
TEST_P(StartUpInTheWindow, UnpackFolderThatCannotBeMade)
{
    const TBookSource source = WriteBook(work / "book", SampleHeader(), SampleEntries());
    Begin(source);
    ASSERT_TRUE(startUp->SpoolBook(source, window));
    const std::string moved = work / "moved";
    ASSERT_EQ(std::rename(ExcludeTrailingPathDelimiter(tempPath).c_str(), moved.c_str()), 0);
    WriteFile(ExcludeTrailingPathDelimiter(tempPath), "in the way");
    const std::string message = MessageOf([&] { startUp->MakeUnpackDir(); });
    EXPECT_NE(message.find(std::strerror(ENOTDIR)), std::string::npos) << message;
    EXPECT_EQ(startUp->UnpackDir(), "");
    EXPECT_EQ(TreeOf(moved), std::set<std::string>{"tf0.zlb"});
}

// A write the system refuses while the spool file is copied: the system's error
// naming the spool file, which goes, and not that of the entry whose write failed
// beside it (the copy began first); no half-written file stays.
TEST_P(StartUp, CopyThatCannotBeWritten)
{
    std::vector<TBookEntry> entries = SampleEntries();
    entries.push_back({"big.html", "\\", std::string(1 << 20, 'x')});
    const TBookSource source = WriteBook(work / "book", SampleHeader(), entries);
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    const rlimit small{512, old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string result = RunToFirstPage(source);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
    EXPECT_EQ(result, "error: Cannot write file \"" + tempPath + "tf0.zlb\": " + std::strerror(EFBIG));
    EXPECT_EQ(window.Told, std::vector<std::string>{"header"});
    EXPECT_EQ(Left().count("tf0.zlb"), 0u);
    EXPECT_EQ(Left().count("td0/big.html"), 0u);
}

// The archive's CRC does not match: nothing is unpacked, and the spool file stays
// whole, for the reader to send in.
TEST_P(StartUp, DamagedArchiveKeepsTheSpoolFile)
{
    const TBookSource source = WriteBook(work / "book", SampleHeader(), SampleEntries());
    std::string bytes = ReadFile(source.ProgramFile);
    bytes[bytes.size() - 37] = static_cast<char>(bytes[bytes.size() - 37] ^ 0x55);
    WriteFile(source.ProgramFile, bytes);
    EXPECT_EQ(RunToFirstPage(source), "error: The archive file appears to be corrupted");
    EXPECT_EQ(Left(), (std::set<std::string>{"td0", "tf0.zlb"}));
    EXPECT_EQ(ReadFile(tempPath + "tf0.zlb"), bytes.substr(1000 + book::SerializeBookHeader(SampleHeader()).size()));
}

// A damaged entry: its message; what came before it is unpacked, the spool file
// stays.
TEST_P(StartUp, DamagedEntry)
{
    std::vector<TBookEntry> entries = SampleEntries();
    entries[2].ClaimedSize = 5000;
    EXPECT_EQ(RunToFirstPage(WriteBook(work / "book", SampleHeader(), entries)), "error: File (2) is corrupt");
    EXPECT_EQ(Left().count("td0/index.html"), 1u);
    EXPECT_EQ(Left().count("td0/pages/second.html"), 1u);
    EXPECT_EQ(Left().count("tf0.zlb"), 1u);
}

// The window closes while the book is still being unpacked: the run stops, the
// spool file goes, no page is waiting; the unpack folder is the window's to remove.
TEST_P(StartUp, StoppedWhileUnpacking)
{
    const TBookSource source = WriteBook(work / "book", SampleHeader(), ManyEntries(3000));
    Begin(source);
    ASSERT_TRUE(startUp->SpoolBook(source, window));
    const std::string unpackDir = startUp->MakeUnpackDir();
    startUp->StartRun(window, &registry);
    startUp->Stop();
    EXPECT_EQ(startUp->FirstPage(), "");
    EXPECT_FALSE(FileExists(tempPath + "tf0.zlb"));
    RemoveFolderTree(unpackDir);
    startUp->UnpackDirRemoved();
    EXPECT_TRUE(Left().empty());
    // No longer this viewer's: another viewer's sweep may take the name.
    TPathLock probe;
    ForceDirectories(unpackDir);
    EXPECT_TRUE(probe.Acquire(unpackDir, false));
}

INSTANTIATE_TEST_SUITE_P(BothWays, StartUp, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& way) {
                             return way.param ? "BegunAhead" : "InTheWindow";
                         });
INSTANTIATE_TEST_SUITE_P(Only, StartUpInTheWindow, ::testing::Values(false));

}  // namespace
