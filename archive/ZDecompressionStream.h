#pragma once
// A read-only stream that inflates a zlib stream (RFC 1950) read from a source
// stream, starting where the source stands when it is created. The source is read
// in blocks of up to 65536 bytes, so it may be read past the end of the zlib
// stream; nobody relies on where it stands afterwards.
//
// Inflating runs ahead of the reader in blocks of 65536 bytes (zlib's fast loop
// only works far from the end of its output space, and the component asks for
// 4096 bytes at a time). A failure met while running ahead is kept and raised
// only by the read that needs bytes from beyond it, so a reader sees exactly what
// inflating only as far as asked would have given: a damaged tail behind the
// bytes it wanted, or a stream longer than it asked for, is no error.
#include "platform/Errors.h"
#include "platform/Streams.h"

#include <cstdint>
#include <memory>
#include <string>

// zlib's inflate state; only the implementation knows its layout.
struct z_stream_s;

// Every failure of the decompression stream: bad header, a preset dictionary,
// damaged data, a source that ran out, a stream that ended too early.
class EZDecompressionError : public Exception {
public:
    using Exception::Exception;
};

namespace zlb {

// What is wrong with a zlib header (its two bytes), or an empty string when it
// is sound: deflate, a window of at most 32 KiB, the check bits right, and no
// preset dictionary.
std::string ZlibHeaderProblem(uint8_t cmf, uint8_t flg);
// What an inflate call's result ret (zlib's return code, not Z_OK) means once no
// more input or output will come; message is zlib's own text for damaged data.
std::string InflateProblem(int ret, const char* message);

}  // namespace zlb

class TZDecompressionStream : public TStream {
public:
    explicit TZDecompressionStream(TStream& source);
    ~TZDecompressionStream() override;

    // Exactly count bytes of inflated data, or EZDecompressionError.
    int64_t Read(void* buffer, int64_t count) override;
    // Not writable: EZDecompressionError.
    int64_t Write(const void* buffer, int64_t count) override;
    // Only asking for the position (0 from the current one) works: the number of
    // inflated bytes delivered so far.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t GetSize() override;

    static constexpr int64_t SourceBlockSize = 65536;
    static constexpr int64_t OutputBlockSize = 65536;

private:
    TStream& source;
    std::unique_ptr<z_stream_s> zsState;
    z_stream_s& zs;
    // Both taken at the first read: a stored entry never needs them.
    std::unique_ptr<uint8_t[]> block;
    std::unique_ptr<uint8_t[]> output;
    int64_t outputPos = 0;
    int64_t outputEnd = 0;
    bool sourceDry = false;
    bool finished = false;       // nothing more will come out: the stream ended or failed
    std::string failure;         // what the next read beyond the output gets
    int64_t delivered = 0;
    uint8_t header[2] = {};
    int headerSeen = 0;

    void Fill();
};
