/*
 * Copies a byte range by trying a clone, then copy_file_range, then a pread and pwrite loop, and
 * reports which one did the work. CopyFileRange checks the source's size first, so a range that is
 * already too long fails before the target is touched. Each method gives way to the next only
 * while it has moved nothing; an error after that is thrown. Offsets are passed explicitly
 * throughout, so neither descriptor's position matters or moves.
 */
#include "RangeCopy.h"

#include "Errors.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace {

// Errors that say only that this way of copying is not to be had here.
bool Unsupported(int error)
{
    // EINVAL and EBADF can also mean bad arguments. Such a mistake falls through to the read and
    // write loop, whose own calls then report it.
    return error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == EINVAL || error == ENOSYS ||
           error == EBADF || error == EPERM || error == ETXTBSY;
}

[[noreturn]] void ShortSource()
{
    throw EInOutError(ErrReadBeyondEnd, SysErrorMessage(ErrReadBeyondEnd));
}

// A clone must start and end on the file system's blocks, except that it may end
// where the source ends.
bool Clone(int sourceFd, int64_t sourceOffset, int targetFd, int64_t targetOffset, int64_t count)
{
    struct stat source {};
    struct stat target {};
    if (::fstat(sourceFd, &source) != 0 || ::fstat(targetFd, &target) != 0 || source.st_dev != target.st_dev)
        return false;
    // With 4096-byte blocks, offset 8192 and count 5000 pass only if the source is exactly 13192
    // bytes long.
    const int64_t block = source.st_blksize > 0 ? source.st_blksize : 4096;
    const bool toTheEnd = sourceOffset + count == source.st_size;
    if (sourceOffset % block != 0 || targetOffset % block != 0 || (count % block != 0 && !toTheEnd))
        return false;
    file_clone_range range{};
    range.src_fd = sourceFd;
    range.src_offset = static_cast<uint64_t>(sourceOffset);
    // The caller has already returned for counts of zero or less; FICLONERANGE would take a zero
    // length as "to the end of the source".
    range.src_length = static_cast<uint64_t>(count);
    range.dest_offset = static_cast<uint64_t>(targetOffset);
    if (::ioctl(targetFd, FICLONERANGE, &range) == 0)
        return true;
    if (Unsupported(errno))
        return false;
    RaiseLastOSError("Cannot clone a range of a file");
}

} // namespace

platform::TRangeCopy platform::CopyFileRange(int sourceFd, int64_t sourceOffset, int targetFd, int64_t targetOffset,
                                             int64_t count)
{
    if (count <= 0)
        return TRangeCopy::CopiedInKernel;
    struct stat source {};
    if (::fstat(sourceFd, &source) != 0)
        RaiseLastOSError("Cannot examine the file to copy from");
    if (sourceOffset + count > source.st_size)
        ShortSource();
    if (Clone(sourceFd, sourceOffset, targetFd, targetOffset, count))
        return TRangeCopy::Cloned;

    // copy_file_range advances both offsets itself, so the loop has only left to reduce.
    loff_t in = sourceOffset;
    loff_t out = targetOffset;
    int64_t left = count;
    bool inKernel = true;
    while (left > 0 && inKernel) {
        const ssize_t n = ::copy_file_range(sourceFd, &in, targetFd, &out, static_cast<size_t>(left), 0);
        if (n > 0) {
            left -= n;
        } else if (n == 0) {
            ShortSource();   // the source shrank under the copy
        } else if (errno == EINTR) {
            continue;
        } else if (Unsupported(errno) && left == count) {
            // Taken only while left still equals count, so in and out hold the starting offsets
            // for the loop below.
            inKernel = false;   // not here: read and write it all
        } else {
            RaiseLastOSError("Cannot copy a range of a file");
        }
    }
    // With inKernel still true, the loop can only have ended because left reached zero.
    if (inKernel)
        return TRangeCopy::CopiedInKernel;

    constexpr size_t Block = 1 << 20;
    const std::unique_ptr<char[]> buffer(new char[Block]);
    while (left > 0) {
        const ssize_t n = ::pread(sourceFd, buffer.get(), static_cast<size_t>(std::min<int64_t>(left, Block)), in);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            RaiseLastOSError("Cannot read the file to copy from");
        if (n == 0)
            ShortSource();
        // pwrite may take only part of the block, so out moves with each write, while in moves
        // once the whole block is written.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(targetFd, buffer.get() + done, static_cast<size_t>(n - done), out);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                RaiseLastOSError("Cannot write the copy");
            // Without this a write that takes nothing would repeat forever.
            if (w == 0)
                throw EInOutError(ErrWriteShort, SysErrorMessage(ErrWriteShort));
            done += w;
            out += w;
        }
        in += n;
        left -= n;
    }
    return TRangeCopy::ReadAndWritten;
}
