// A program started detached holds the standard streams and nothing else of this
// process: no other descriptor, no ignored or blocked signal, no variable it was
// not given; and it is nobody's child here.
#include "platform/DetachedProcess.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;

namespace {

// What the program reports: its descriptors, its variables, the ignored and
// blocked signals, and whether its parent is still this process.
const char* const Report = R"(
opendir(my $d, "/proc/self/fd") or die;
my @f = grep { /^[0-9]+$/ } readdir($d);
closedir($d);
my $fds = join(" ", sort { $a <=> $b } grep { -e "/proc/self/fd/$_" } @f);
open(my $s, "<", "/proc/self/status") or die;
my %status = map { /^(\w+):\s*(\S*)/ ? ($1, $2) : () } <$s>;
# perl ignores SIGFPE (bit 7) itself.
my $ignored = sprintf("%x", hex($status{SigIgn}) & ~0x80);
my $parent = getppid() == $ARGV[1] ? "parent" : "other";
open(my $out, ">", "$ARGV[0].part") or die;
print $out "fds=$fds\nenv=", join(",", sort keys %ENV), "\nignored=$ignored\nblocked=$status{SigBlk}\n$parent\n";
close($out);
rename("$ARGV[0].part", $ARGV[0]);
)";

std::string WaitForFile(const std::string& path)
{
    for (int i = 0; i < 500; ++i) {
        if (::access(path.c_str(), F_OK) == 0)
            return ReadFile(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "(never written)";
}

TEST(StartDetached, TheProgramInheritsOnlyTheStandardStreams)
{
    TTempFolder folder;
    const std::string out = folder / "report";
    // Descriptors this process holds open that an exec would keep, signals it
    // ignores and blocks (as the engine ignores SIGPIPE and the viewer SIGXFSZ).
    const int kept = ::open("/dev/null", O_RDONLY);
    const int high = ::fcntl(kept, F_DUPFD, 200);
    const auto pipeHandler = ::signal(SIGPIPE, SIG_IGN);
    const auto sizeHandler = ::signal(SIGXFSZ, SIG_IGN);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old);

    const bool started = platform::StartDetached("/usr/bin/perl", {"-e", Report, out, std::to_string(::getpid())},
                                                 {"ONLY=1", "PATH=/usr/bin:/bin"});

    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::signal(SIGPIPE, pipeHandler);
    ::signal(SIGXFSZ, sizeHandler);
    ::close(kept);
    ::close(high);
    ASSERT_TRUE(started);
    EXPECT_EQ(WaitForFile(out), "fds=0 1 2\nenv=ONLY,PATH\nignored=0\nblocked=0000000000000000\nother\n");
    // Nothing is left to reap: the program was never this process's child.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(StartDetached, AProgramThatCannotRunIsReported)
{
    TTempFolder folder;
    WriteFile(folder / "not-executable", "#!/bin/sh\n");
    const struct {
        std::string Program;
        int Error;
    } cases[] = {{folder / "missing", ENOENT}, {folder / "not-executable", EACCES}};
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_FALSE(platform::StartDetached(c.Program, {}, {})) << c.Program;
        EXPECT_EQ(errno, c.Error) << c.Program;
    }
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
