#include "CRC32.h"

#include <libdeflate.h>

void zlb::FillCRCTable(std::array<uint32_t, 256>& table)
{
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[n] = c;
    }
}

uint32_t zlb::UpdateCRCRegister(const std::array<uint32_t, 256>& table, uint32_t reg, const uint8_t* data,
                           size_t count)
{
    for (size_t i = 0; i < count; ++i)
        reg = table[(reg ^ data[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}

uint32_t zlb::CRC32(uint32_t crc, const void* data, size_t count)
{
    return static_cast<uint32_t>(::libdeflate_crc32(crc, data, count));
}
