/*
 * Returns a /proc path for an inherited regular file, and takes a variable out of the environment.
 */
#include "InheritedFile.h"

#include <fcntl.h>
#include <cstdlib>
#include <sys/stat.h>

std::string InheritedFilePath(int fd)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
        return {};
    return "/proc/self/fd/" + std::to_string(fd);
}

std::string TakeEnvironmentVariable(const char* name)
{
    const char* value = ::getenv(name);
    // Copied before unsetenv, which may invalidate the pointer from getenv.
    std::string text = value ? value : "";
    ::unsetenv(name);
    return text;
}
