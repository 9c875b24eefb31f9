#pragma once
// Room before writing: a book whose entries would fill the disk (the registry's
// sizes are the book's own word, and a small book may claim gigabytes) is refused
// before its first byte is written, with what it needs and what is free. Filling
// the reader's disk to the brim harms the whole desktop, not just the book.
#include <cstdint>
#include <string>

namespace unpack {

// The bytes an ordinary user may still write on the file system that holds path,
// or the nearest folder above it that exists; -1 when that cannot be told.
int64_t FreeBytesAt(const std::string& path);

// Throws the refusal when needed bytes do not fit into freeBytes (free space
// that cannot be told, negative, refuses nothing).
void CheckRoom(const std::string& folder, int64_t needed, int64_t freeBytes);

}  // namespace unpack
