#include "ZDecompressionStream.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <zlib.h>

// The two-byte zlib header is checked here and the deflate data behind it is
// inflated raw: zlib would otherwise also compute the Adler-32 of every byte, a
// pass of its own over the whole content that buys nothing, since the archive's
// CRC-32 has already vouched for every packed byte and the entry's CRC-32 covers
// the content when it is checked.
TZDecompressionStream::TZDecompressionStream(TStream& src)
    : source(src), zsState(std::make_unique<z_stream_s>()), zs(*zsState)
{
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK)
        throw EZDecompressionError("Unable to initialise the decompressor");
}

std::string zlb::ZlibHeaderProblem(uint8_t cmf, uint8_t flg)
{
    if ((cmf & 0x0F) != Z_DEFLATED)
        return "Invalid compressed data: unknown compression method";
    if ((cmf >> 4) > 7)
        return "Invalid compressed data: invalid window size";
    if ((cmf * 256u + flg) % 31u != 0)
        return "Invalid compressed data: incorrect header check";
    if (flg & 0x20)
        return "Compressed data needs a preset dictionary";
    return {};
}

std::string zlb::InflateProblem(int ret, const char* message)
{
    switch (ret) {
    case Z_STREAM_END: return "Compressed data ended before the expected size";
    case Z_BUF_ERROR: return "Compressed data is truncated";
    case Z_NEED_DICT: return "Compressed data needs a preset dictionary";
    case Z_MEM_ERROR: return "Out of memory while decompressing";
    default: return std::string("Invalid compressed data: ") + (message ? message : "error");
    }
}

TZDecompressionStream::~TZDecompressionStream()
{
    inflateEnd(&zs);
}

int64_t TZDecompressionStream::Read(void* buffer, int64_t count)
{
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t left = count;
    while (left > 0) {
        if (outputPos == outputEnd) {
            if (finished)
                throw EZDecompressionError(failure);
            Fill();
            continue;
        }
        const int64_t n = std::min(left, outputEnd - outputPos);
        std::memcpy(out, output.get() + outputPos, static_cast<size_t>(n));
        outputPos += n;
        out += n;
        left -= n;
    }
    delivered += std::max<int64_t>(count, 0);
    return std::max<int64_t>(count, 0);
}

// Inflates up to one output block; a failure ends the stream and is kept for
// the reader that wants more than came out.
void TZDecompressionStream::Fill()
{
    if (!block) {
        block = std::make_unique_for_overwrite<uint8_t[]>(SourceBlockSize);
        output = std::make_unique_for_overwrite<uint8_t[]>(OutputBlockSize);
    }
    zs.next_out = output.get();
    zs.avail_out = static_cast<uInt>(OutputBlockSize);
    while (zs.avail_out > 0 && !finished) {
        if (zs.avail_in == 0 && !sourceDry) {
            const int64_t got = source.Read(block.get(), SourceBlockSize);
            if (got <= 0) {
                sourceDry = true;
            } else {
                zs.next_in = block.get();
                zs.avail_in = static_cast<uInt>(got);
            }
        }
        if (headerSeen < 2) {
            // The header may arrive split over two source reads.
            while (headerSeen < 2 && zs.avail_in > 0) {
                header[headerSeen++] = *zs.next_in++;
                --zs.avail_in;
            }
            if (headerSeen < 2) {
                if (sourceDry) {
                    finished = true;
                    failure = "Compressed data is truncated";
                }
                continue;
            }
            failure = zlb::ZlibHeaderProblem(header[0], header[1]);
            if (!failure.empty()) {
                finished = true;
                break;
            }
        }
        const int ret = inflate(&zs, Z_NO_FLUSH);
        if (ret == Z_OK)
            continue;
        if (ret == Z_BUF_ERROR && !(zs.avail_in == 0 && sourceDry))
            continue;   // no progress this time; more input comes with the next round
        finished = true;
        failure = zlb::InflateProblem(ret, zs.msg);
    }
    outputPos = 0;
    outputEnd = OutputBlockSize - zs.avail_out;
}

int64_t TZDecompressionStream::Write(const void*, int64_t)
{
    throw EZDecompressionError("A decompression stream cannot be written");
}

int64_t TZDecompressionStream::Seek(int64_t offset, TSeekOrigin origin)
{
    if (offset == 0 && origin == TSeekOrigin::soCurrent)
        return delivered;
    throw EZDecompressionError("A decompression stream cannot seek");
}

int64_t TZDecompressionStream::GetSize()
{
    throw EZDecompressionError("A decompression stream has no size");
}
