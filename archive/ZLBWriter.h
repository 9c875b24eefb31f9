#pragma once
// Writes a ZLB archive: data blocks back to back from the start, the registry
// (deflated, or raw on request) directly behind the last block, then the trailer.
// The viewer never writes an archive; the binder and the tests do.
#include "ZLIBArchive.h"

#include <string>
#include <vector>

class TZLBWriter {
public:
    // Writes into Out from its current position; every offset in the archive counts
    // from that position.
    explicit TZLBWriter(TStream& Out);

    // Appends one entry, reading its content from Content until the end (in
    // chunks; the content is never held whole). Level fcNone stores it as is.
    // EntryName and StoredPath longer than 255 bytes are refused (Exception).
    void AddEntry(const std::string& EntryName, const std::string& StoredPath, TStream& Content,
                  TFileCompressionLevel Level);
    void AddEntry(const std::string& EntryName, const std::string& StoredPath, const std::string& Content,
                  TFileCompressionLevel Level);

    // For tests that need other shapes: raw bytes at the current end (gaps), and
    // a record taken exactly as given (its DataOffset pointing wherever).
    void AddRawBytes(const std::string& Bytes);
    void AddRecord(const ArchiveEntry& Entry);
    int64_t CurrentOffset() const;
    std::vector<ArchiveEntry>& Records() { return records; }

    // Writes the registry and the trailer. Returns the archive's length.
    int64_t Finish(bool CompressRegistry = true);

private:
    TStream& out;
    int64_t start;
    int64_t length = 0;
    uint32_t crc = 0;   // running CRC-32 of everything written so far
    std::vector<ArchiveEntry> records;
    void Put(const void* data, int64_t count);
};
