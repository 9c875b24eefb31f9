/*
 * Maps the tail of an open file into memory and serves bytes in memory as a seekable stream. The
 * mapping belongs to TMappedFile and goes with it, while the stream just borrows its pointer, so a
 * stream over Data() must not be read after the mapping object is gone.
 */
#include "MappedFile.h"

#include "Errors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

TMappedFile::TMappedFile(const TFileStream& file, int64_t offset)
{
    struct stat st {};
    if (::fstat(file.Handle(), &st) != 0)
        RaiseLastOSError("Cannot map file \"" + file.FileName() + "\"");
    if (offset < 0 || offset > st.st_size)
        throw EInOutError(EINVAL, "Cannot map file \"" + file.FileName() + "\". " + SysErrorMessage(EINVAL));
    size = st.st_size - offset;
    if (size == 0)
        return;
    // The mapping starts on a page boundary at or before offset.
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    // mmap takes only page-aligned offsets. With 4096-byte pages, offset 5000 and a 10000-byte
    // file, start is 4096, 5904 bytes are mapped, and data points 904 bytes in, leaving size at
    // 5000.
    const int64_t start = offset - offset % page;
    mappedBytes = static_cast<size_t>(st.st_size - start);
    mapping = ::mmap(nullptr, mappedBytes, PROT_READ, MAP_PRIVATE, file.Handle(), start);
    if (mapping == MAP_FAILED) {
        mapping = nullptr;
        RaiseLastOSError("Cannot map file \"" + file.FileName() + "\"");
    }
    data = static_cast<const uint8_t*>(mapping) + (offset - start);
}

TMappedFile::~TMappedFile()
{
    if (mapping)
        ::munmap(mapping, mappedBytes);
}

int64_t TReadOnlyMemoryStream::Read(void* buffer, int64_t count)
{
    // Seek may leave the position past the end, which makes size - position negative; the clamp
    // turns that, like a negative count, into a read of 0 bytes.
    const int64_t n = std::clamp<int64_t>(size - position, 0, std::max<int64_t>(count, 0));
    if (n > 0)
        std::memcpy(buffer, data + position, static_cast<size_t>(n));
    position += n;
    return n;
}

int64_t TReadOnlyMemoryStream::Write(const void*, int64_t)
{
    throw EInOutError(EBADF, SysErrorMessage(EBADF));
}

int64_t TReadOnlyMemoryStream::Seek(int64_t offset, TSeekOrigin origin)
{
    int64_t target = offset;
    if (origin == TSeekOrigin::soCurrent)
        target += position;
    else if (origin == TSeekOrigin::soEnd)
        target += size;
    if (target < 0)
        throw EInOutError(EINVAL, SysErrorMessage(EINVAL));
    position = target;
    return position;
}
