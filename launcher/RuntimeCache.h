#pragma once
// The reader's cache of unpacked runtimes: $XDG_CACHE_HOME (else ~/.cache)
// /book-viewer/<checksum>/, one folder per runtime version.
//
// Whose folders these are is checked on open handles, never on a path checked
// first and used later. The base folder and every folder above it must belong to
// root or the reader and may be writable by group or others only where the sticky
// bit is set, so nobody else can change what the cache's path names. book-viewer/
// and each <checksum>/ are opened without following links and must belong to the
// reader; book-viewer/ at a looser mode than 0700 is put back to 0700, a runtime
// folder that others may write is refused. Everything inside a runtime is looked
// at relative to its folder's handle, and the viewer is started through it.
//
// Upkeep at every start: temporary unpack folders (".<checksum>.unpack-*") older
// than an hour are removed, and so are runtime versions no book has started for
// 60 days; a start records its use in its runtime folder's modification time.
#include "RuntimePack.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cache {

// What the launcher tells the reader before it gives up (one line, exit 1).
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads size bytes of fd at offset; false at the end of the file (errno 0) or on
// an error (errno says which).
bool ReadFully(int fd, void* buffer, size_t size, uint64_t offset);
// Reads size bytes of the book file at offset; a short read is a Failure.
void ReadAt(int fd, void* buffer, size_t size, uint64_t offset);

// The tests' pause points: with the variable naming a fifo, the start says on the
// fifo where it stands (one line) and waits there for one byte back, so that a
// test can order another start, or a kill, against it without relying on timing.
// Inside the write of a program's interpreter field ("writing PROGRAM"), and in
// the unpacking process before it begins ("unpacking PID").
constexpr const char* InterpreterPauseVariable = "BOOK_LAUNCHER_TEST_PAUSE";
constexpr const char* UnpackPauseVariable = "BOOK_LAUNCHER_TEST_UNPACK_PAUSE";
void PauseForTest(const char* variable, const std::string& said);

// An open, checked folder and the path that names it (for messages, and for the
// loader and Qt, which find the runtime by path).
struct Folder {
    int Fd = -1;
    std::string Path;
};

// The runtime pack inside the book file.
struct PackSource {
    int Book = -1;
    uint64_t Offset = 0;
    uint64_t Length = 0;
    runtime::Header Header;
};

// The folder name of a runtime version: its checksum as 16 hex digits.
std::string RuntimeName(const runtime::Header& header);

// Where no place for the cache can run programs: the reader's message.
struct CannotRunHere : Failure {
    using Failure::Failure;
};

// The variable by which a reader chooses the cache's base folder, in place of
// XDG_CACHE_HOME.
constexpr const char* CacheVariable = "BOOK_VIEWER_CACHE";

// .../book-viewer, made (0700) when missing, and the base folder too. The base
// folder is $BOOK_VIEWER_CACHE, else $XDG_CACHE_HOME, else ~/.cache. Where programs
// cannot run from the one chosen (a file system mounted noexec, or one that
// refuses the loader's executable mappings), and BOOK_VIEWER_CACHE is not set, the
// cache goes to the next place that can run them and does not hold its files in
// memory: ~/.cache, then /var/tmp/book-viewer-<uid>. A CannotRunHere when none
// can, before anything is unpacked.
Folder OpenCache();

// Removes abandoned unpack folders and versions unused for 60 days, never
// inUse. Best effort: what cannot be removed stays for a later start.
void Upkeep(const Folder& cache, const std::string& inUse);

// The runtime folder name when it stands complete: every file of entries there,
// a plain file of its size, none of it writable by others. Records the use.
// Empty when the folder is missing or incomplete; a Failure when the folder is
// not the reader's to use (a link, another user's, writable by others).
std::optional<Folder> OpenRuntime(const Folder& cache, const std::string& name,
                                  const std::vector<runtime::Entry>& entries);

// Moves what stands at name into a temporary folder and removes it; leaves
// nothing behind when the move fails (a Failure) and does nothing when name is
// not there.
void MoveAside(const Folder& cache, const std::string& name);

// Unpacks into a new temporary folder in cache, every frame and the pack's
// checksum verified, and renames it to name. When another start put the runtime
// in place first, that one is used. A Failure leaves no temporary folder.
Folder UnpackRuntime(const Folder& cache, const std::string& name, const PackSource& pack,
                     const std::vector<runtime::Entry>& entries);

// Ignores SIGXFSZ, so that a write past a file-size limit fails (EFBIG) and is
// reported like any other instead of ending the launcher silently. StartViewer
// gives the viewer back the handling the launcher was started with.
void IgnoreFileSizeSignal();

// Starts runtime's book-viewer in this process, through the folder's handle.
[[noreturn]] void StartViewer(const Folder& runtime, char* const argv[]);

}  // namespace cache
