#include "ZDecompressionStream.h"

#include <climits>
#include <string>

TZDecompressionStream::TZDecompressionStream(TStream& src) : source(src)
{
    if (inflateInit(&zs) != Z_OK)
        throw EZDecompressionError("Unable to initialise the decompressor");
}

TZDecompressionStream::~TZDecompressionStream()
{
    inflateEnd(&zs);
}

int64_t TZDecompressionStream::Read(void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    if (streamEnded)
        throw EZDecompressionError("Compressed data ended before the expected size");
    if (!block)
        block = std::make_unique<uint8_t[]>(SourceBlockSize);

    auto* out = static_cast<uint8_t*>(buffer);
    int64_t left = count;
    while (left > 0) {
        const uInt piece = left > UINT_MAX ? UINT_MAX : static_cast<uInt>(left);
        zs.next_out = out;
        zs.avail_out = piece;
        while (zs.avail_out > 0) {
            if (zs.avail_in == 0 && !sourceDry) {
                const int64_t got = source.Read(block.get(), SourceBlockSize);
                if (got <= 0) {
                    sourceDry = true;
                } else {
                    zs.next_in = block.get();
                    zs.avail_in = static_cast<uInt>(got);
                }
            }
            const int ret = inflate(&zs, Z_NO_FLUSH);
            if (ret == Z_OK)
                continue;
            if (ret == Z_STREAM_END) {
                streamEnded = true;
                if (zs.avail_out > 0)
                    throw EZDecompressionError("Compressed data ended before the expected size");
                break;
            }
            if (ret == Z_BUF_ERROR) {
                // No progress possible: only more input could help.
                if (zs.avail_in == 0 && sourceDry)
                    throw EZDecompressionError("Compressed data is truncated");
                continue;
            }
            if (ret == Z_NEED_DICT)
                throw EZDecompressionError("Compressed data needs a preset dictionary");
            if (ret == Z_MEM_ERROR)
                throw EZDecompressionError("Out of memory while decompressing");
            throw EZDecompressionError(std::string("Invalid compressed data: ") + (zs.msg ? zs.msg : "error"));
        }
        out += piece;
        left -= piece;
        delivered += piece;
    }
    return count;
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
