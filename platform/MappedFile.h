#pragma once
// A file's bytes mapped read-only into memory, and a read-only stream over bytes
// in memory. Readers that take many pieces of one large file (the unpacking
// engine) map it once instead of seeking and reading it piece by piece.
#include "platform/Streams.h"

#include <cstddef>
#include <cstdint>
#include <string>

class TMappedFile {
public:
    // Maps the file open in file from offset to its end. Throws EInOutError when
    // it cannot be mapped. An empty range maps nothing and holds no bytes.
    TMappedFile(const TFileStream& file, int64_t offset);
    ~TMappedFile();
    TMappedFile(const TMappedFile&) = delete;
    TMappedFile& operator=(const TMappedFile&) = delete;

    const uint8_t* Data() const { return data; }
    int64_t Size() const { return size; }

private:
    void* mapping = nullptr;
    size_t mappedBytes = 0;
    const uint8_t* data = nullptr;
    int64_t size = 0;
};

// Reads, seeks and sizes over bytes it does not own; never writable.
class TReadOnlyMemoryStream : public TStream {
public:
    TReadOnlyMemoryStream(const uint8_t* bytes, int64_t count) : data(bytes), size(count) {}

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t GetSize() override { return size; }

private:
    const uint8_t* data;
    int64_t size;
    int64_t position = 0;
};
