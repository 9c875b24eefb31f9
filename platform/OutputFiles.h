#pragma once
// Files that tools write: whole or not at all, a scratch folder of their own, and
// byte ranges copied between files.
#include "platform/Streams.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform {

// The folder a path's file stands in ("." for a bare name, "/" at the root): where
// TAtomicOutput makes its temporary.
std::string FolderOf(const std::string& path);

// A file written under a temporary name in the target's own folder and renamed
// over the target only by Commit, so a failure never leaves half a file behind.
//
// A large file it replaces is let go from the page cache on a thread of its own
// while the new one is written (it stays whole on disk): the rename that drops
// the old file would otherwise free every one of its cached pages itself, at
// the very end of the work.
class TAtomicOutput {
public:
    explicit TAtomicOutput(const std::string& target);
    ~TAtomicOutput();
    TAtomicOutput(const TAtomicOutput&) = delete;
    TAtomicOutput& operator=(const TAtomicOutput&) = delete;

    TFileStream& Stream() { return *stream; }
    // The temporary file's name, for the caller's own clean-up when it is
    // interrupted (the destructor never runs then).
    const std::string& TempName() const { return temp; }
    // Flushes to disk, sets the mode and renames onto the target.
    void Commit(unsigned mode);

private:
    std::string target;
    std::string temp;
    std::unique_ptr<TFileStream> stream;
    bool committed = false;
    std::thread release;   // of the old file's cached pages
};

// A private folder of ours ("book-binder-" + unique letters) under the system's
// temporary folder (TempRoot), removed with whatever we put in it when the
// object goes.
class TScratchFolder {
public:
    TScratchFolder() = default;
    ~TScratchFolder();
    TScratchFolder(const TScratchFolder&) = delete;
    TScratchFolder& operator=(const TScratchFolder&) = delete;

    // A path inside the folder (made on first use) for a file the caller creates.
    std::string NewFile(const std::string& name);

private:
    std::string folder;
    std::vector<std::string> files;
};

// Copies bytes [offset, offset + count) of source to a new file dest.
void CopyFileRange(const std::string& source, int64_t offset, int64_t count, const std::string& dest);

// The mode a new plain file gets here (0666 less the umask).
unsigned DefaultFileMode();

}  // namespace platform
