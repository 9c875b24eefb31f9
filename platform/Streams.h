#pragma once
// A small stream abstraction: a file stream over a POSIX descriptor and a memory
// stream. Read and Write return how much they moved (a short count is no error at
// this level); ReadBuffer and WriteBuffer insist on the full count.
#include <cstdint>
#include <string>
#include <vector>

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
public:
    virtual ~TStream() = default;
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // Up to count bytes; returns the number read, 0 at the end. Throws EInOutError
    // when the system reports a failure.
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    // Up to count bytes; returns the number taken. Throws EInOutError on failure.
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    // Returns the new position. Throws EInOutError where it cannot be set
    // (a negative position among them).
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual int64_t GetSize();

    int64_t GetPosition() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }

    // Exactly count bytes, or EInOutError(ErrReadBeyondEnd / ErrWriteShort).
    void ReadBuffer(void* buffer, int64_t count);
    void WriteBuffer(const void* buffer, int64_t count);
};

class TFileStream : public TStream {
public:
    enum TMode {
        fmOpenRead,        // read only (POSIX has no share modes: others may still write)
        fmOpenReadWrite,   // existing file, read and write
        fmCreate,          // new file or existing one cut to zero length, read and write;
                           // a symbolic link at that name is refused, never written through
    };
    // Throws EInOutError naming the file when it cannot be opened or created.
    TFileStream(const std::string& fileName, TMode mode);
    ~TFileStream() override;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t GetSize() override;

    // Up to count bytes from offset, leaving the position alone; fewer only at the
    // end of the file. Safe to call from several threads at once.
    int64_t ReadAt(int64_t offset, void* buffer, int64_t count) const;

    // Closes now and reports a failing close; the destructor closes silently.
    void Close();
    int Handle() const { return fd; }
    const std::string& FileName() const { return name; }

private:
    int fd = -1;
    std::string name;
};

class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<uint8_t> bytes) : data(std::move(bytes)) {}

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t GetSize() override { return static_cast<int64_t>(data.size()); }

    void Reserve(size_t bytes) { data.reserve(bytes); }
    void Clear() { data.clear(); position = 0; }
    const std::vector<uint8_t>& Bytes() const { return data; }
    std::vector<uint8_t>& Bytes() { return data; }

private:
    std::vector<uint8_t> data;
    int64_t position = 0;
};
