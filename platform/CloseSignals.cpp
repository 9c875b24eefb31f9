#include "CloseSignals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <span>
#include <unistd.h>

namespace platform {

namespace {

int signalPipe[2] = {-1, -1};
constexpr int ClosingSignals[] = {SIGTERM, SIGINT, SIGHUP};

// For this thread and the threads it makes from then on.
void Unblock(std::span<const int> signals)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : signals)
        sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void OnCloseSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

} // namespace

int InstallCloseSignals()
{
    if (signalPipe[0] >= 0)
        return signalPipe[0];
    // A mask that blocks them comes with the program from whoever started it
    // (exec keeps it): blocked, they would neither close the window nor, without
    // a pipe, end the program.
    Unblock(ClosingSignals);
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    struct sigaction action {};
    action.sa_handler = OnCloseSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : ClosingSignals)
        ::sigaction(signal, &action, nullptr);
    return signalPipe[0];
}

void RestoreChildSignal()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);
    const int child[] = {SIGCHLD};
    Unblock(child);
}

void DrainCloseSignals(int readEnd)
{
    char bytes[16];
    while (::read(readEnd, bytes, sizeof bytes) > 0) {
    }
}

}  // namespace platform
