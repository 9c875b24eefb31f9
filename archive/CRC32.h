#pragma once
// CRC-32 (reflected, polynomial 0xEDB88320, initial value all ones, final
// complement): the table the archive component keeps, the byte loop over it, and
// the same function through libdeflate (carry-less multiplication where the
// processor has it), which computes identical values many times faster and is
// what the hot paths use.
#include <array>
#include <cstddef>
#include <cstdint>

namespace zlb {

// Entry n is the CRC register after shifting n through eight rounds.
void FillCRCTable(std::array<uint32_t, 256>& table);

// One byte at a time over a register that is already preconditioned (start with
// 0xFFFFFFFF, complement at the end).
uint32_t UpdateCRCRegister(const std::array<uint32_t, 256>& table, uint32_t reg, const uint8_t* data,
                           size_t count);

// Start with 0, pass the previous result to continue (zlib's crc32 convention).
uint32_t CRC32(uint32_t crc, const void* data, size_t count);

}  // namespace zlb
