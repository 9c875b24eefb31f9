/*
 * Implements byte streams over a file descriptor and over a vector. ReadBuffer and WriteBuffer
 * repeat the virtual Read and Write until the full count has moved, so a derived class may move
 * less per call. The file stream leaves its position to the kernel, where Read, Write and Seek
 * share it, while ReadAt passes its own offset. The memory stream keeps its position itself and
 * grows its vector when a write goes past the end.
 */
#include "Streams.h"

#include "Errors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int64_t TStream::GetSize()
{
    // Measuring moves the position to the end, so it is saved first and restored after.
    const int64_t here = GetPosition();
    const int64_t size = Seek(0, TSeekOrigin::soEnd);
    SetPosition(here);
    return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count)
{
    auto* out = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        const int64_t got = Read(out, count);
        // A result of 0 has to stop the loop too, or it would spin at the end of the stream. The
        // bytes read before that stay in the buffer, and the position stays advanced.
        if (got <= 0)
            throw EInOutError(ErrReadBeyondEnd, SysErrorMessage(ErrReadBeyondEnd));
        out += got;
        count -= got;
    }
}

void TStream::WriteBuffer(const void* buffer, int64_t count)
{
    const auto* in = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        const int64_t put = Write(in, count);
        if (put <= 0)
            throw EInOutError(ErrWriteShort, SysErrorMessage(ErrWriteShort));
        in += put;
        count -= put;
    }
}

TFileStream::TFileStream(const std::string& fileName, TMode mode) : name(fileName)
{
    int flags = O_CLOEXEC;
    switch (mode) {
    case fmOpenRead: flags |= O_RDONLY; break;
    case fmOpenReadWrite: flags |= O_RDWR; break;
    case fmCreate: flags |= O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW; break;
    }
    // A signal can interrupt open before it finishes; the call is then simply repeated.
    do {
        fd = ::open(fileName.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // errno is saved before the message is built, since the string work may change it.
        const int code = errno;
        const char* verb = mode == fmCreate ? "Cannot create file \"" : "Cannot open file \"";
        throw EInOutError(code, verb + fileName + "\". " + SysErrorMessage(code));
    }
    // A folder opens read-only on Linux; it is no file to read or write. (Creating
    // opens for writing, which a folder refuses by itself.)
    struct stat st {};
    // The descriptor is closed by hand because the destructor does not run when the constructor
    // throws.
    if (mode != fmCreate && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        fd = -1;
        const char* verb = mode == fmCreate ? "Cannot create file \"" : "Cannot open file \"";
        throw EInOutError(EISDIR, verb + fileName + "\". " + SysErrorMessage(EISDIR));
    }
}

TFileStream::~TFileStream()
{
    if (fd >= 0)
        ::close(fd);
}

void TFileStream::Close()
{
    if (fd < 0)
        return;
    const int handle = fd;
    // Cleared before the close, so that neither the destructor nor a second Close closes the
    // number again, when another file may already have it. On Linux the descriptor is released
    // even if close reports EINTR, which is why that is no failure and is not retried.
    fd = -1;
    if (::close(handle) != 0 && errno != EINTR)
        RaiseLastOSError("Cannot close file \"" + name + "\"");
}

int64_t TFileStream::Read(void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    ssize_t got;
    do {
        got = ::read(fd, buffer, static_cast<size_t>(count));
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        RaiseLastOSError("Cannot read file \"" + name + "\"");
    return got;
}

int64_t TFileStream::ReadAt(int64_t offset, void* buffer, int64_t count) const
{
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        // pread may return less than asked, so both the offset and the buffer advance by what is
        // done. With offset 100 and count 50, a first read of 30 bytes is followed by one of 20 at
        // offset 130.
        const ssize_t got = ::pread(fd, out + done, static_cast<size_t>(count - done), offset + done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            RaiseLastOSError("Cannot read file \"" + name + "\"");
        // The file ended before count bytes; the caller sees this from the smaller return value.
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    ssize_t put;
    do {
        put = ::write(fd, buffer, static_cast<size_t>(count));
    } while (put < 0 && errno == EINTR);
    if (put < 0)
        RaiseLastOSError("Cannot write file \"" + name + "\"");
    return put;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                     : origin == TSeekOrigin::soCurrent   ? SEEK_CUR
                                                          : SEEK_END;
    const off_t result = ::lseek(fd, static_cast<off_t>(offset), whence);
    if (result < 0)
        RaiseLastOSError("Cannot seek in file \"" + name + "\"");
    return result;
}

int64_t TFileStream::GetSize()
{
    // Unlike the seeking version in TStream, this leaves the position untouched.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        RaiseLastOSError("Cannot read the size of file \"" + name + "\"");
    return st.st_size;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count)
{
    const int64_t size = GetSize();
    // The position may lie past the end after a Seek, and size - position would then be negative.
    if (count <= 0 || position >= size)
        return 0;
    const int64_t n = std::min(count, size - position);
    std::memcpy(buffer, data.data() + position, static_cast<size_t>(n));
    position += n;
    return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    // Writing inside the data overwrites it; writing past the end grows it, and resize fills a gap
    // with zeros. With 4 bytes held, position 6 and count 2, end is 8 and bytes 4 and 5 become
    // zero.
    const auto end = static_cast<size_t>(position + count);
    if (end > data.size())
        data.resize(end);
    std::memcpy(data.data() + position, buffer, static_cast<size_t>(count));
    position += count;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int64_t base = origin == TSeekOrigin::soBeginning ? 0
                       : origin == TSeekOrigin::soCurrent   ? position
                                                            : GetSize();
    // A target past the end is accepted and changes no data until a write. With 10 bytes held, -3
    // from soEnd gives 7, and -11 gives -1, which throws and leaves the position as it was.
    const int64_t target = base + offset;
    if (target < 0)
        throw EInOutError(EINVAL, "Cannot seek in memory stream: " + SysErrorMessage(EINVAL));
    position = target;
    return position;
}
