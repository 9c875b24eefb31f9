/*
 * Measures the free space for a folder that may not exist yet and turns a shortfall into an
 * exception; a negative amount passes between the two steps as "unknown".
 */
#include "RoomCheck.h"

#include "platform/Errors.h"

#include <cerrno>
#include <sys/statvfs.h>

namespace unpack {

namespace {

std::string Amount(int64_t bytes)
{
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    // 1572864 gives "1.5 MiB (1572864 bytes)"; the exact count still tells apart amounts that
    // round alike.
    return FormatText("%.1f MiB (%lld bytes)", mib, static_cast<long long>(bytes));
}

} // namespace

int64_t FreeBytesAt(const std::string& path)
{
    // A folder still to be made takes its room from the one it will be made in.
    std::string at = path.empty() ? std::string(".") : path;
    for (;;) {
        struct statvfs fs{};
        if (::statvfs(at.c_str(), &fs) == 0)
            return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
        if (errno != ENOENT && errno != ENOTDIR)
            return -1;
        // Without this, cutting "/a/b/" at its last slash would only give "/a/b" again, not "/a".
        while (at.size() > 1 && at.back() == '/')
            at.pop_back();
        const size_t slash = at.rfind('/');
        if (slash == std::string::npos)
            at = ".";
        else if (slash == 0)
            at = "/";
        else
            at.resize(slash);
        // The root has no parent, so a failure here must end the loop.
        if (at == "/" && ::statvfs("/", &fs) != 0)
            return -1;
    }
}

void CheckRoom(const std::string& folder, int64_t needed, int64_t freeBytes)
{
    if (freeBytes < 0 || needed <= freeBytes)
        return;
    throw Exception("Not enough free space in " + folder + ": the book needs " + Amount(needed) + " unpacked, "
                    + Amount(freeBytes) + " are free");
}

}  // namespace unpack
