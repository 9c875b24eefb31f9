// Work run in a forked child: its result or its failure comes back as it was,
// it waits for Go where asked, it is ended by Cancel (and by its parent's end),
// and it is never forked from a process with more than one thread.
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/ForkedRun.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;
using platform::TForkedRun;

namespace {

bool WaitFor(const std::function<bool()>& condition, int ms = 10000)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// The system still counts a joined thread for a moment after the join has
// returned (its id is cleared before it has quite gone): a fork right after an
// earlier run (whose collector thread was joined), or after another test's
// threads, waits for that first.
bool AloneAgain() { return platform::ThreadCount() == 1; }

struct TCase {
    const char* Name;
    std::function<int32_t()> Work;
    // The failure expected: its kind ("" none, "Exception", "EInOutError"), text, code.
    std::string Kind;
    std::string Message;
    int Code = 0;
    int32_t Value = 0;
};

}  // namespace

// Every test starts with this process down to its one thread.
class ForkedRun : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(WaitFor(AloneAgain)); }
};

TEST_F(ForkedRun, TheChildsResultOrFailureComesBackAsItWas)
{
    const TCase cases[] = {
        {"a value", [] { return 42; }, "", "", 0, 42},
        {"an I/O error", [] () -> int32_t { errno = ENOSPC; RaiseLastOSError("Cannot write file \"a\""); }, "EInOutError",
         "Cannot write file \"a\": I/O error 28: No space left on device", ENOSPC},
        {"our own code", [] () -> int32_t { throw EInOutError(ErrReadBeyondEnd, "Read beyond end of file"); },
         "EInOutError", "Read beyond end of file", ErrReadBeyondEnd},
        {"a plain error", [] () -> int32_t { throw Exception("The archive file appears to be corrupted"); },
         "Exception", "The archive file appears to be corrupted"},
        {"a library's error", [] () -> int32_t { throw std::runtime_error("odd"); }, "Exception", "odd"},
        {"something else", [] () -> int32_t { throw 5; }, "Exception", "Unknown error"},
        {"an exit without a word", [] () -> int32_t { ::_exit(3); }, "Exception",
         "The helper process ended without a result (exit status 3)"},
        {"a crash", [] () -> int32_t { ::raise(SIGKILL); return 0; }, "Exception",
         "The helper process ended without a result (signal 9)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::atomic<int> finished{0};
        {
            ASSERT_TRUE(WaitFor(AloneAgain));
            TForkedRun run;
            ASSERT_TRUE(run.Start([&c](const std::function<void()>&) { return c.Work(); }, [&] { ++finished; }));
            ASSERT_TRUE(run.Started());
            std::string kind, message;
            int code = 0;
            // Taken from the result inside the try: with GCC 12 at -O2, a result
            // variable set up front and assigned from a call that then threw read
            // back another run's value here (-fno-ipa-modref kept it).
            bool cancelled = true;
            int32_t value = -1;
            try {
                const TForkedRun::TResult result = run.Wait();
                cancelled = result.Cancelled;
                value = result.Value;
            } catch (const EInOutError& e) {
                kind = "EInOutError", message = e.what(), code = e.ErrorCode;
            } catch (const Exception& e) {
                kind = "Exception", message = e.what();
            } catch (...) {
                kind = "other";
            }
            EXPECT_EQ(kind, c.Kind);
            // The system's text for the code may differ; what the program adds may not.
            if (c.Kind == "EInOutError" && c.Code == ENOSPC)
                EXPECT_EQ(message, "Cannot write file \"a\": " + SysErrorMessage(ENOSPC));
            else
                EXPECT_EQ(message, c.Message);
            EXPECT_EQ(code, c.Code);
            if (c.Kind.empty()) {
                EXPECT_FALSE(cancelled);
                EXPECT_EQ(value, c.Value);
            }
            EXPECT_EQ(run.Failed(), !c.Kind.empty());
            // Thrown once; afterwards the result.
            EXPECT_NO_THROW(run.Wait());
        }
        EXPECT_EQ(finished.load(), 1);
    }
}

// Wait returns only once Finished has returned, as a run on a thread of this
// process does: what Finished records (the start-up notes there whether the spool
// file went) is there for the caller of Wait to read. Finished itself may wait.
TEST_F(ForkedRun, WaitReturnsOnceFinishedHasReturned)
{
    std::atomic<bool> told{false};
    std::atomic<int32_t> seenInFinished{-1};
    TForkedRun run;
    ASSERT_TRUE(run.Start([](const std::function<void()>&) { return 3; }, [&] {
        seenInFinished = run.Wait().Value;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        told = true;
    }));
    EXPECT_EQ(run.Wait().Value, 3);
    EXPECT_TRUE(told.load());
    EXPECT_EQ(seenInFinished.load(), 3);
}

TEST_F(ForkedRun, TheWorkWaitsForGo)
{
    TTempFolder folder;
    const std::string after = folder / "after";
    TForkedRun run;
    ASSERT_TRUE(run.Start([after](const std::function<void()>& awaitGo) {
        awaitGo();
        WriteFile(after, "x");
        return 1;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(FileExists(after));
    EXPECT_FALSE(run.Failed());
    run.Go();
    EXPECT_EQ(run.Wait().Value, 1);
    EXPECT_TRUE(FileExists(after));
}

TEST_F(ForkedRun, CancelEndsTheChildWhereItStands)
{
    TTempFolder folder;
    const std::string before = folder / "before", after = folder / "after";
    const auto work = [&](const std::function<void()>& awaitGo) {
        WriteFile(before, std::to_string(::getpid()));
        awaitGo();
        WriteFile(after, "x");
        return 1;
    };
    // Cancelled, then let go: it never goes on.
    {
        TForkedRun run;
        ASSERT_TRUE(run.Start(work));
        ASSERT_TRUE(WaitFor([&] { return FileExists(before); }));
        run.Cancel();
        const TForkedRun::TResult result = run.Wait();
        EXPECT_TRUE(result.Cancelled);
        EXPECT_FALSE(run.Failed());
        run.Go();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(FileExists(after));
    // Ended with its run, without a Go: the child is gone (and reaped) when the
    // run's end returns.
    ::unlink(before.c_str());
    pid_t child = -1;
    {
        ASSERT_TRUE(WaitFor(AloneAgain));
        TForkedRun run;
        ASSERT_TRUE(run.Start(work));
        ASSERT_TRUE(WaitFor([&] { return FileExists(before) && !ReadFile(before).empty(); }));
        child = std::stoi(ReadFile(before));
    }
    EXPECT_EQ(::kill(child, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(FileExists(after));
    // A child that has reported its result keeps it.
    std::atomic<bool> finished{false};
    ASSERT_TRUE(WaitFor(AloneAgain));
    TForkedRun run;
    ASSERT_TRUE(run.Start([](const std::function<void()>&) { return 7; }, [&] { finished = true; }));
    ASSERT_TRUE(WaitFor([&] { return finished.load(); }));
    run.Cancel();
    const TForkedRun::TResult result = run.Wait();
    EXPECT_FALSE(result.Cancelled);
    EXPECT_EQ(result.Value, 7);
}

TEST_F(ForkedRun, NoChildIsForkedWhileAnotherThreadRuns)
{
    std::promise<void> release;
    std::thread other([done = release.get_future()]() mutable { done.wait(); });
    bool ran = false;
    {
        TForkedRun run;
        EXPECT_FALSE(run.Start([&ran](const std::function<void()>&) {
            ran = true;
            return 1;
        }));
        EXPECT_FALSE(run.Started());
        EXPECT_EQ(run.Wait().Value, 0);
    }
    release.set_value();
    other.join();
    EXPECT_FALSE(ran);
    // One thread again: it may.
    ASSERT_TRUE(WaitFor(AloneAgain));
    TForkedRun run;
    ASSERT_TRUE(run.Start([](const std::function<void()>&) { return 2; }));
    EXPECT_EQ(run.Wait().Value, 2);
}

TEST_F(ForkedRun, AChildDiesWithItsParent)
{
    TTempFolder folder;
    const std::string pidFile = folder / "pid";
    // The orphan comes to this process, which can then see how it ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        TForkedRun run;
        if (!run.Start([pidFile](const std::function<void()>& awaitGo) {
                WriteFile(pidFile + ".part", std::to_string(::getpid()));
                ::rename((pidFile + ".part").c_str(), pidFile.c_str());
                awaitGo();
                // A child whose Go never came still holds on until it is ended.
                for (;;)
                    ::pause();
                return 0;
            }))
            ::_exit(2);
        while (!FileExists(pidFile))
            ::usleep(10000);
        // The parent ends at once, its run never ended nor waited for.
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const pid_t child = std::stoi(ReadFile(pidFile));
    pid_t reaped = 0;
    ASSERT_TRUE(WaitFor([&] { return (reaped = ::waitpid(child, &status, WNOHANG)) == child; }));
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}
