#include "TempFolder.h"

#include "Errors.h"
#include "FileSystem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

std::string platform::TempRoot()
{
    const char* base = std::getenv("TMPDIR");
    return ExcludeTrailingPathDelimiter((base && *base) ? base : "/tmp");
}

std::string GetTempPath()
{
    return platform::TempRoot() + "/book-viewer-" + std::to_string(::getuid()) + "/";
}

void platform::PrepareTempFolder(const std::string& tempPath)
{
    const std::string dir = ExcludeTrailingPathDelimiter(tempPath);
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // The umask may have taken owner bits away; the folder is ours to set.
        if (::chmod(dir.c_str(), 0700) != 0)
            RaiseLastOSError("Cannot create the temporary folder \"" + dir + "\"");
    } else if (errno != EEXIST) {
        RaiseLastOSError("Cannot create the temporary folder \"" + dir + "\"");
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        RaiseLastOSError("Cannot examine the temporary folder \"" + dir + "\"");
    // Exactly 0700: a folder others may read or enter lets them watch the names
    // and wait for a book; one they may write to lets them plant files in it.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0700)
        throw EInOutError(EPERM, "The temporary folder \"" + dir +
                                     "\" is not a private folder of this user");
}

std::string GetTempFileName(const std::string& folder, const std::string& prefix)
{
    const std::string dir = IncludeTrailingPathDelimiter(folder);
    std::random_device seed;
    std::mt19937 gen(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char unique[16];
        std::snprintf(unique, sizeof unique, "%04X", static_cast<unsigned>(gen() & 0xFFFF));
        const std::string path = dir + prefix + unique + ".tmp";
        const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST)
            RaiseLastOSError("Cannot create a temporary file in \"" + dir + "\"");
    }
    throw EInOutError(EEXIST, "Cannot create a temporary file in \"" + dir + "\": every name is taken");
}
