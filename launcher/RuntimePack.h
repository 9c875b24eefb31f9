#pragma once
// The runtime a portable book carries: the viewer, the Qt libraries, plugins and
// engine resources it needs, packed as independent zstd frames so that they can be
// unpacked on every core at once. The packer (PackRuntime.cpp) writes it, the
// binder copies it into a portable book, the launcher (Launcher.cpp) unpacks it.
//
// A portable book:
//   the launcher program      its BookLocator points at the BookHeader below
//   the runtime pack          RuntimeHeader, frames, index
//   RuntimeTrailer            32 bytes directly in front of the BookHeader
//   BookHeader + ZLB archive  exactly as in a plain book, to the end of the file
//
// RuntimeHeader (48 bytes, at the pack's first byte; every integer little-endian):
//   0  8 "BVRUNTM2"
//   8  8 Checksum of every byte of the pack behind the header (PackChecksum); the
//        runtime's cache folder is named by it
//  16  8 IndexOffset, from the pack's first byte
//  24  8 IndexLength
//  32  8 EntryCount
//  40  8 UnpackedBytes, the sum of the entries' sizes
// Index, EntryCount times:
//   2+p  path below the runtime folder ('/' separated, no "." or ".." parts)
//   4    mode bits (0755 or 0644)
//   8    size of the unpacked file
//   4    frame count, then per frame: 8 offset from the pack's first byte,
//        4 compressed length, 4 unpacked length; frames follow each other in the
//        file's order and their unpacked lengths add up to the size
// RuntimeTrailer (32 bytes): "BVRTEND1", 8 pack offset in the book file, 8 pack
// length, 8 zero.
#include <cstdint>
#include <string>
#include <vector>

namespace runtime {

constexpr size_t HeaderSize = 48;
constexpr size_t TrailerSize = 32;
// Files are cut into frames of at most this many bytes: the unit of work when
// packing and unpacking on every core.
constexpr uint32_t FrameBytes = 4u << 20;

struct Frame {
    uint64_t Offset = 0;
    uint32_t CompressedLength = 0;
    uint32_t Length = 0;
};

struct Entry {
    std::string Path;
    uint32_t Mode = 0644;
    uint64_t Size = 0;
    std::vector<Frame> Frames;
};

struct Header {
    uint64_t Checksum = 0;
    uint64_t IndexOffset = 0;
    uint64_t IndexLength = 0;
    uint64_t EntryCount = 0;
    uint64_t UnpackedBytes = 0;
};

struct Trailer {
    uint64_t PackOffset = 0;
    uint64_t PackLength = 0;
};

// A message that says what is wrong with a pack.
struct FormatError {
    std::string Message;
};

std::string SerializeHeader(const Header& header);
// Throws FormatError unless bytes hold HeaderSize bytes of a header.
Header ParseHeader(const uint8_t* bytes, size_t size);

std::string SerializeIndex(const std::vector<Entry>& entries);
// Checks every field against a pack of packLength bytes: safe paths, each named
// once, frames inside the pack between the header and the index, lengths that
// add up. Throws FormatError.
std::vector<Entry> ParseIndex(const uint8_t* bytes, size_t size, const Header& header, uint64_t packLength);

std::string SerializeTrailer(const Trailer& trailer);
Trailer ParseTrailer(const uint8_t* bytes, size_t size);

// A path the launcher may create below its folder: relative, '/' separated, no
// empty, "." or ".." part.
bool IsSafeRelativePath(const std::string& path);

// FNV-1a 64, continued from state (start with FnvStart).
constexpr uint64_t FnvStart = 0xcbf29ce484222325ull;
uint64_t Fnv1a64(const uint8_t* data, size_t size, uint64_t state);

// XXH64 with seed 0: the sum of one block of a pack, at several bytes a cycle.
uint64_t Xxh64(const uint8_t* data, size_t size);

// The pack's checksum over the bytes behind its header: FNV-1a 64 over the XXH64
// (BlockSum) of each ChecksumBlockBytes block of them (the last one may be shorter),
// each as 8 little-endian bytes, so that every block can be summed on a core of its own.
constexpr size_t ChecksumBlockBytes = 4u << 20;
inline uint64_t BlockSum(const uint8_t* data, size_t size) { return Xxh64(data, size); }
uint64_t CombineBlockSums(const std::vector<uint64_t>& blockSums);
uint64_t PackChecksum(const uint8_t* data, size_t size);

// The checksum as the cache folder's name: 16 lower-case hex digits.
std::string ChecksumName(uint64_t checksum);

} // namespace runtime
