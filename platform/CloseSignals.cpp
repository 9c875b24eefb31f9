#include "CloseSignals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <pthread.h>
#include <unistd.h>

namespace platform {

namespace {

int signalPipe[2] = {-1, -1};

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
    // a pipe, end the program. Threads made from here on take this thread's mask.
    sigset_t closing;
    sigemptyset(&closing);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&closing, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &closing, nullptr);
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    struct sigaction action {};
    action.sa_handler = OnCloseSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    return signalPipe[0];
}

void RestoreChildSignal()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    ::pthread_sigmask(SIG_UNBLOCK, &child, nullptr);
}

void DrainCloseSignals(int readEnd)
{
    char bytes[16];
    while (::read(readEnd, bytes, sizeof bytes) > 0) {
    }
}

}  // namespace platform
