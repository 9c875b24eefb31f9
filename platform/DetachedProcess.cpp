#include "DetachedProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

// Closes every descriptor from first on. Between fork and exec only system calls
// are made: close_range where the kernel has it, otherwise one close per possible
// descriptor up to the limit read before the fork.
void CloseFrom(int first, long limit)
{
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0)
        return;
#endif
    for (long fd = first; fd < limit; ++fd)
        ::close(static_cast<int>(fd));
}

// In the grandchild: everything of the viewer but the standard streams goes, then
// the program runs. Only async-signal-safe calls (the parent has threads).
[[noreturn]] void Become(const char* program, char* const* argv, char* const* envp, int report, long limit)
{
    // The report pipe moves to descriptor 3 (closed again by the exec) so that
    // all above it can go at once.
    if (report != 3) {
        if (::dup3(report, 3, O_CLOEXEC) < 0)
            ::_exit(127);
        report = 3;
    }
    CloseFrom(4, limit);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &byDefault, nullptr);   // fails harmlessly for SIGKILL, SIGSTOP and the unused
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    ::execve(program, argv, envp);
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

std::vector<std::string> CurrentEnvironment()
{
    std::vector<std::string> variables;
    for (char** v = environ; v != nullptr && *v != nullptr; ++v)
        variables.emplace_back(*v);
    return variables;
}

bool StartDetached(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment)
{
    // Everything the children need is made before the fork.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    rlimit files {};
    const long limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                           ? static_cast<long>(files.rlim_cur)
                           : 65536;

    // Says whether the exec succeeded: closed by it, or an errno written to it.
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        errno = error;
        return false;
    }
    if (child == 0) {
        // The child only makes the grandchild and ends, so the program is nobody's
        // child here and is reaped by the system.
        ::close(pipeEnds[0]);
        // _Fork: no fork handlers, which may take locks another thread of the
        // parent held at the fork.
        const pid_t grandchild = ::_Fork();
        if (grandchild < 0) {
            const int error = errno;
            [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &error, sizeof error);
            ::_exit(1);
        }
        if (grandchild == 0)
            Become(argv[0], argv.data(), envp.data(), pipeEnds[1], limit);
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    do {
        got = ::read(pipeEnds[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(pipeEnds[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        errno = error;
        return false;
    }
    return true;
}

}  // namespace platform
