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
    // Writes one entry's data block at the current end and returns its record
    // without adding it, so a test can add records in another order than the
    // blocks, twice, or altered.
    ArchiveEntry WriteBlock(const std::string& EntryName, const std::string& StoredPath, TStream& Content,
                            TFileCompressionLevel Level);
    ArchiveEntry WriteBlock(const std::string& EntryName, const std::string& StoredPath, const std::string& Content,
                            TFileCompressionLevel Level);
    // Offset of the next byte, counted from where the archive began.
    int64_t CurrentOffset() const;
    std::vector<ArchiveEntry>& Records() { return records; }

    // Writes the registry (at the default level, so its stream begins 0x78 0x9C) and
    // the trailer (Reserved1 = 1). Returns the archive's length.
    int64_t Finish(bool CompressRegistry = true);

private:
    TStream& out;
    int64_t start;
    int64_t length = 0;
    uint32_t crc = 0;   // running CRC-32 of everything written so far
    std::vector<ArchiveEntry> records;
    void Put(const void* data, int64_t count);
    // Deflates Content to its end into the output; returns the content's length.
    int64_t Deflate(TStream& Content, int level, uint32_t* contentCRC);
};
