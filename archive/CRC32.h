#pragma once
// CRC-32 (reflected, polynomial 0xEDB88320, initial value all ones, final
// complement): the table the archive component keeps, the byte loop over it, and
// the same function through libdeflate (carry-less multiplication where the
// processor has it), which computes identical values many times faster and is
// what the hot paths use.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

class TFileStream;

namespace zlb {

// Entry n is the CRC register after shifting n through eight rounds.
void FillCRCTable(std::array<uint32_t, 256>& table);

// One byte at a time over a register that is already preconditioned (start with
// 0xFFFFFFFF, complement at the end).
uint32_t UpdateCRCRegister(const std::array<uint32_t, 256>& table, uint32_t reg, const uint8_t* data,
                           size_t count);

// Start with 0, pass the previous result to continue (zlib's crc32 convention).
uint32_t CRC32(uint32_t crc, const void* data, size_t count);

// The CRC-32 of two runs of bytes one after the other, from the CRC-32 of each
// and the length of the second (zlib's crc32_combine).
uint32_t CombineCRC32(uint32_t first, uint32_t second, int64_t secondLength);

// The CRC-32 of up to count bytes of file from offset: the file is read in large
// blocks, a large range on every core at once (each thread takes the next block,
// the blocks' CRCs are combined in order), so it goes as fast as the file's bytes
// can be read. A range reaching past the end of the file covers what is there;
// *read, when given, is told how many bytes that was. Blocks of FileCRCBlock
// bytes; a range of at most two is read on the caller's thread alone.
constexpr int64_t FileCRCBlock = 1 << 20;
uint32_t FileCRC32(const TFileStream& file, int64_t offset, int64_t count, int64_t* read = nullptr);

// FileCRC32 begun on other threads, so that the caller can do other work while
// the file is read; Result then takes the caller's share of what is left and
// gives what FileCRC32 gives (a failing read is thrown there). The file must
// stay open until Result has returned or the object is gone; destroying it
// unasked stops the reading and waits for it.
class TFileCRC32 {
public:
    // threads: how many read the file, the caller's own in Result included (0: one per core).
    TFileCRC32(const TFileStream& file, int64_t offset, int64_t count, int32_t threads = 0);
    ~TFileCRC32();
    TFileCRC32(const TFileCRC32&) = delete;
    TFileCRC32& operator=(const TFileCRC32&) = delete;
    uint32_t Result(int64_t* read = nullptr);

private:
    struct TState;
    std::unique_ptr<TState> state;
};

}  // namespace zlb
