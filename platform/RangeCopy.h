#pragma once
// Copies a range of one open file into another so that the file system may
// share the blocks instead of copying them: a clone of the range where the
// file system can (copy-on-write file systems, for block-aligned ranges), else
// the kernel's own copy (which a network or copy-on-write file system may also
// turn into sharing), else reads and writes. The result is the same bytes
// every way; only the cost differs.
#include <cstdint>

namespace platform {

enum class TRangeCopy {
    Cloned,           // the file system shares the blocks
    CopiedInKernel,   // copy_file_range: no bytes through this process
    ReadAndWritten,   // neither could be had
};

// count bytes of sourceFd from sourceOffset to targetFd at targetOffset (the
// descriptors' own positions stay where they are). EInOutError when the system
// fails, or ErrReadBeyondEnd when the source ends before count bytes; what was
// copied until then stays in the target.
TRangeCopy CopyFileRange(int sourceFd, int64_t sourceOffset, int targetFd, int64_t targetOffset, int64_t count);

}  // namespace platform
