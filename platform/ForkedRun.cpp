#include "platform/ForkedRun.h"

#include "platform/Errors.h"
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace platform {

namespace {

// The child's report: value, kind, code, message length, then the message.
enum TKind : int32_t { KindNone = 0, KindException = 1, KindInOut = 2, KindOther = 3, KindUnknown = 4 };
constexpr size_t HeaderBytes = 4 * sizeof(int32_t);
// More than any message; a report beyond it is no report.
constexpr size_t MaxReportBytes = 1 << 20;

void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

std::string Report(int32_t value, int32_t kind, int32_t code, const std::string& message)
{
    const int32_t length = static_cast<int32_t>(std::min(message.size(), MaxReportBytes - HeaderBytes));
    std::string report(HeaderBytes, '\0');
    const int32_t fields[4] = {value, kind, code, length};
    std::memcpy(report.data(), fields, HeaderBytes);
    report.append(message, 0, static_cast<size_t>(length));
    return report;
}

// The child's whole life: never returns.
[[noreturn]] void RunChild(pid_t parent, int reportFd, int goFd, const TForkedRun::TWork& work)
{
    // The parent decides when the run ends: a signal to the whole process group
    // (Ctrl+C in a terminal, a hang-up) reaches it too and it cancels the run.
    // A parent that is gone takes its child with it.
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
        ::signal(s, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(1);
    const std::function<void()> awaitGo = [goFd] {
        char c;
        while (::read(goFd, &c, 1) < 0 && errno == EINTR) {
        }
    };
    std::string report;
    try {
        try {
            report = Report(work(awaitGo), KindNone, 0, {});
        } catch (const EInOutError& e) {
            report = Report(0, KindInOut, e.ErrorCode, e.what());
        } catch (const Exception& e) {
            report = Report(0, KindException, 0, e.what());
        } catch (const std::exception& e) {
            report = Report(0, KindOther, 0, e.what());
        } catch (...) {
            report = Report(0, KindUnknown, 0, {});
        }
    } catch (...) {
        // No memory left for the report: the parent hears the child end without one.
        ::_exit(1);
    }
    // No exit handlers, no flushing of buffers the parent owns as well.
    ::_exit(WriteAll(reportFd, report.data(), report.size()) ? 0 : 1);
}

}  // namespace

int ThreadCount()
{
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0)
        return -1;
    buffer[n] = '\0';
    // The program's name, in parentheses, may hold anything; the fields behind
    // it are numbers, the 18th of them the thread count.
    const char* p = std::strrchr(buffer, ')');
    if (!p)
        return -1;
    int field = 2;
    for (++p; *p && field < 20; ++p)
        if (*p == ' ')
            ++field;
    int count = 0;
    return std::sscanf(p, "%d", &count) == 1 ? count : -1;
}

TForkedRun::~TForkedRun()
{
    Cancel();
    Go();
    if (collector.joinable())
        collector.join();
}

bool TForkedRun::Start(TWork work, std::function<void()> Finished)
{
    if (started || ThreadCount() != 1)
        return false;
    int report[2] = {-1, -1};
    int go[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(go, O_CLOEXEC) != 0) {
        CloseFd(report[0]);
        CloseFd(report[1]);
        return false;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        for (int* fd : {&report[0], &report[1], &go[0], &go[1]})
            CloseFd(*fd);
        return false;
    }
    if (pid == 0) {
        ::close(report[0]);
        ::close(go[1]);
        RunChild(parent, report[1], go[0], work);
    }
    CloseFd(report[1]);
    CloseFd(go[0]);
    work = nullptr;
    child = pid;
    started = true;
    reportFd = report[0];
    goFd = go[1];
    finished = std::move(Finished);
    try {
        collector = std::thread([this] { Collect(); });
    } catch (const std::system_error&) {
        // Nobody would be left to let it go on.
        Go();
        Collect();
    }
    return true;
}

void TForkedRun::Go()
{
    std::lock_guard<std::mutex> guard(lock);
    CloseFd(goFd);
}

void TForkedRun::Cancel()
{
    std::lock_guard<std::mutex> guard(lock);
    // Until it is reaped (Collect, under the same lock), the pid is the child's.
    if (started && !done && child > 0) {
        cancelled = true;
        ::kill(child, SIGKILL);
    }
}

void TForkedRun::Collect()
{
    // The report is taken as soon as it is whole: the child's own end (giving
    // back its memory) takes a few milliseconds more, and nobody need wait for it.
    std::string report;
    int32_t fields[4] = {0, 0, 0, 0};
    const auto whole = [&] {
        if (report.size() < HeaderBytes)
            return false;
        std::memcpy(fields, report.data(), HeaderBytes);
        return fields[3] >= 0 && report.size() == HeaderBytes + static_cast<size_t>(fields[3]);
    };
    char buffer[4096];
    while (!whole()) {
        const ssize_t n = ::read(reportFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (report.size() < MaxReportBytes)
            report.append(buffer, static_cast<size_t>(n));
    }
    CloseFd(reportFd);
    const bool reported = whole();
    const auto tell = [this] {
        ended.notify_all();
        if (finished)
            finished();
        {
            std::lock_guard<std::mutex> guard(lock);
            told = true;
        }
        ended.notify_all();
    };
    if (reported) {
        const std::string message = report.substr(HeaderBytes);
        {
            std::lock_guard<std::mutex> guard(lock);
            if (fields[1] == KindNone)
                result.Value = fields[0];
            else if (fields[1] == KindInOut)
                failure = std::make_exception_ptr(EInOutError(fields[2], message));
            else if (fields[1] == KindUnknown)
                failure = std::make_exception_ptr(Exception("Unknown error"));
            else
                failure = std::make_exception_ptr(Exception(message));
            failed = failure != nullptr;
            done = true;
            reporter = std::this_thread::get_id();
        }
        tell();
    }
    // Waited for without reaping, so that Cancel never signals a pid that is no
    // longer the child's.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        child = -1;
        CloseFd(goFd);
        if (reported)
            return;
        if (cancelled) {
            result.Cancelled = true;
        } else {
            const std::string how = WIFSIGNALED(status) ? FormatText("signal %d", WTERMSIG(status))
                                                        : FormatText("exit status %d", WEXITSTATUS(status));
            failure = std::make_exception_ptr(Exception("The helper process ended without a result (" + how + ")"));
        }
        failed = failure != nullptr;
        done = true;
        reporter = std::this_thread::get_id();
    }
    tell();
}

TForkedRun::TResult TForkedRun::Wait()
{
    std::unique_lock<std::mutex> guard(lock);
    if (!started)
        return result;
    ended.wait(guard, [this] { return done && (told || reporter == std::this_thread::get_id()); });
    if (failure) {
        std::exception_ptr f = std::move(failure);
        failure = nullptr;
        std::rethrow_exception(f);
    }
    return result;
}

bool TForkedRun::Failed() const
{
    std::lock_guard<std::mutex> guard(lock);
    return done && failed;
}

}  // namespace platform
