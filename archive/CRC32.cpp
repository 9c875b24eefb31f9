#include "CRC32.h"

#include "platform/Streams.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr int64_t CRCBlock = zlb::FileCRCBlock;

} // namespace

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

uint32_t zlb::CombineCRC32(uint32_t first, uint32_t second, int64_t secondLength)
{
    return static_cast<uint32_t>(::crc32_combine64(first, second, static_cast<z_off64_t>(secondLength)));
}

// The blocks of one range, taken one by one by every thread that reads it.
struct zlb::TFileCRC32::TState {
    const TFileStream& file;
    int64_t offset;
    int64_t count;
    int64_t blocks;
    // Per block: its CRC, how many of its bytes the file held, and whether it has
    // been read. A block that came up short is the end of the file: nothing behind
    // it counts.
    std::vector<uint32_t> crcs;
    std::vector<int64_t> got;
    std::vector<uint8_t> done;
    std::atomic<int64_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failureLock;
    std::vector<std::thread> threads;

    TState(const TFileStream& f, int64_t from, int64_t n)
        : file(f), offset(from), count(std::max<int64_t>(n, 0)), blocks((count + CRCBlock - 1) / CRCBlock),
          crcs(static_cast<size_t>(blocks), 0), got(static_cast<size_t>(blocks), 0), done(static_cast<size_t>(blocks), 0)
    {
    }

    int64_t Wanted(int64_t b) const { return std::min(CRCBlock, count - b * CRCBlock); }

    void Sum(int64_t b, uint8_t* buffer, int64_t room)
    {
        uint32_t crc = 0;
        int64_t n = 0;
        for (int64_t at = 0; at < Wanted(b);) {
            const int64_t ask = std::min(room, Wanted(b) - at);
            const int64_t part = file.ReadAt(offset + b * CRCBlock + at, buffer, ask);
            crc = CRC32(crc, buffer, static_cast<size_t>(part));
            n += part;
            at += part;
            if (part < ask)
                break;
        }
        crcs[static_cast<size_t>(b)] = crc;
        got[static_cast<size_t>(b)] = n;
        done[static_cast<size_t>(b)] = 1;
    }

    void Work()
    {
        if (next.load(std::memory_order_relaxed) >= blocks)
            return;
        // A thread that cannot have its buffer (a process held to a small address
        // space) leaves its blocks to the others.
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[static_cast<size_t>(std::min(count, CRCBlock))]);
        if (!buffer)
            return;
        for (int64_t b; !failed.load(std::memory_order_relaxed) && (b = next.fetch_add(1)) < blocks;) {
            try {
                Sum(b, buffer.get(), CRCBlock);
            } catch (...) {
                std::lock_guard<std::mutex> guard(failureLock);
                if (!failure)
                    failure = std::current_exception();
                failed = true;
            }
        }
    }

    void Join()
    {
        for (std::thread& t : threads)
            t.join();
        threads.clear();
    }
};

zlb::TFileCRC32::TFileCRC32(const TFileStream& file, int64_t offset, int64_t count, int32_t threads)
    : state(std::make_unique<TState>(file, offset, count))
{
    TState& s = *state;
    const int64_t cores =
        threads > 0 ? threads : static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
    // The caller takes its share in Result, so one thread fewer than the cores.
    const int64_t helpers = s.blocks <= 2 ? 0 : std::min(cores, s.blocks) - 1;
    s.threads.reserve(static_cast<size_t>(helpers));
    for (int64_t t = 0; t < helpers; ++t) {
        try {
            s.threads.emplace_back([&s] { s.Work(); });
        } catch (const std::system_error&) {
            break;   // fewer threads: the blocks are still all taken, by those there are
        }
    }
}

zlb::TFileCRC32::~TFileCRC32()
{
    if (!state)
        return;
    state->failed = true;   // nobody wants the rest
    state->Join();
}

uint32_t zlb::TFileCRC32::Result(int64_t* read)
{
    if (read)
        *read = 0;
    TState& s = *state;
    s.Work();
    s.Join();
    if (s.failure)
        std::rethrow_exception(s.failure);
    // What no thread could take (none had room for its buffer) is read here, in
    // small steps.
    for (int64_t b = 0; b < s.blocks; ++b)
        if (!s.done[static_cast<size_t>(b)]) {
            uint8_t small[16384];
            s.Sum(b, small, sizeof small);
        }

    uint32_t crc = 0;
    int64_t total = 0;
    for (int64_t b = 0; b < s.blocks; ++b) {
        const int64_t n = s.got[static_cast<size_t>(b)];
        crc = CombineCRC32(crc, s.crcs[static_cast<size_t>(b)], n);
        total += n;
        if (n < s.Wanted(b))
            break;
    }
    if (read)
        *read = total;
    return crc;
}

uint32_t zlb::FileCRC32(const TFileStream& file, int64_t offset, int64_t count, int64_t* read)
{
    if (count <= 0) {
        if (read)
            *read = 0;
        return 0;
    }
    return TFileCRC32(file, offset, count).Result(read);
}
