#pragma once
// The ZLB archive: records of the format and TZLBArchive, the component that opens,
// verifies and unpacks one. Paths given to and made by the component are native
// ('/'); the text inside the archive (StoredPath) is in the Windows form the format
// fixes, with backslashes, and becomes native only where it is joined to a path.
#include "platform/Streams.h"

#include <array>
#include <bit>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

static_assert(std::endian::native == std::endian::little,
              "the archive records are read and written in place as little-endian");

enum TFileCompressionLevel : uint8_t { fcNone = 0, fcFastest = 1, fcDefault = 2, fcMaximum = 3 };

#pragma pack(push, 1)
// The last 36 bytes of an archive.
//   0  4 ArchiveCRC          CRC-32 of every byte before the trailer
//   4  4 EntryCount          signed; 0 or less means no entries
//   8  4 Reserved1           written as 1, never read
//  12  4 RegistrySize        bytes of the registry as stored, never read
//  16  4 RegistryOffset      signed offset of the registry
//  20  1 RegistryCompressed  0 raw records, else one zlib stream
//  21 15 reserved            zero
struct ArchiveTrailer {
    uint32_t ArchiveCRC;
    int32_t EntryCount;
    int32_t Reserved1;
    int32_t RegistrySize;
    int32_t RegistryOffset;
    uint8_t RegistryCompressed;
    uint8_t Reserved[15];
};

// One registry record, 532 bytes.
//    0 256 EntryName     length byte n, then n bytes of the file name
//  256 256 StoredPath    same form: the folder, "\pages\img\"
//  512   4 ContentSize   signed length of the content
//  516   4 PackedSize    bytes of the data block, never read
//  520   4 DataOffset    signed offset of the data block
//  524   4 EntryCRC      CRC-32 of the content
//  528   1 Uncompressed  0 zlib stream, else stored as is
//  529   1 Level         TFileCompressionLevel used, never read
//  530   2 reserved      zero
struct ArchiveEntry {
    uint8_t EntryName[256];
    uint8_t StoredPath[256];
    int32_t ContentSize;
    int32_t PackedSize;
    int32_t DataOffset;
    uint32_t EntryCRC;
    uint8_t Uncompressed;
    uint8_t Level;
    uint8_t Reserved[2];
};
#pragma pack(pop)

static_assert(sizeof(ArchiveTrailer) == 36);
static_assert(sizeof(ArchiveEntry) == 532);

constexpr int32_t ArchiveTrailerSize = 36;
constexpr int32_t ArchiveEntrySize = 532;

// The most entries an archive may have: a book of pages is far below it, and a
// registry of this many records takes about 140 MB. A few kilobytes of deflate
// can claim millions of records, so an archive asking for more is refused when it
// is opened ("Unable to read archive file list"), before anything is allocated.
constexpr int32_t MaxArchiveEntries = 1 << 18;

// The archive unit's own helpers, beside the format's records and the component.
namespace zlb {

// The text of a length-prefixed field, and the reverse. SetShortString refuses
// (throws Exception) a text longer than 255 bytes instead of cutting it.
std::string ShortStringValue(const uint8_t (&field)[256]);
void SetShortString(uint8_t (&field)[256], const std::string& text);

// Whether entry Index may be written below a folder, checked in one order for
// every reader of an archive (the viewer's start-up, ExtractFile, the unpacking
// engine): "File (Index) has an unsafe name" unless entryName is a plain file
// name (not empty, not "." or "..", no '/', '\' or NUL), else "File (Index) has
// an unsafe path" unless storedFolder stays inside the folder it is joined to
// (in the archive's Windows form, "\pages\img\", "pages\" or "": no element is
// "..", none holds '/' or NUL; empty elements are fine), else an empty text.
// storedFolder is the folder the reader joins to the entry, "" when it joins none.
std::string UnsafeEntryProblem(int32_t Index, const std::string& entryName, const std::string& storedFolder);
// Its two checks one by one: entryName is a plain file name; storedFolder stays
// inside the folder it is joined to.
bool IsSafeEntryName(std::string_view entryName);
bool IsSafeStoredFolder(const std::string& storedFolder);

// The native folder that ExtractWithPath writes into: Folder + '/' + StoredPath
// with backslashes turned to '/', every run of '/' made one and a trailing '/'
// dropped.
std::string JoinStoredPath(const std::string& Folder, const std::string& StoredPath);

}  // namespace zlb

using TReplaceFileEvent = std::function<void(const std::string& Filename, bool& Replace)>;
using TFileExtractedEvent = std::function<void(const std::string& filename)>;
using TErrorLogEvent = std::function<void(const std::string& Msg)>;
using TProgressEvent = std::function<void(const std::string& Msg, int32_t Percentage)>;
class TZLBArchive;
using TNotifyEvent = std::function<void(TZLBArchive* Sender)>;

class TZLBArchive {
public:
    // Create. The owner is kept for symmetry with the window that holds the
    // component; the component never calls it.
    explicit TZLBArchive(void* Owner = nullptr);
    virtual ~TZLBArchive();
    TZLBArchive(const TZLBArchive&) = delete;
    TZLBArchive& operator=(const TZLBArchive&) = delete;

    // Opens and checks the archive and loads its registry, in one copy. Besides
    // the archive CRC, every record with content must keep what is read of it in
    // front of the trailer: a stored entry's ContentSize bytes from DataOffset, a
    // compressed entry's first byte (its zlib stream is read no further than the
    // trailer when it is unpacked); and EntryCount must not pass
    // MaxArchiveEntries. Else "Unable to read archive file list". PackedSize is
    // never looked at.
    bool OpenArchive(const std::string& FileName);
    // The archive that fills FileName from Offset to its end (a book program's);
    // every operation then counts offsets from there. OpenArchive is Offset 0.
    bool OpenArchivePart(const std::string& FileName, int64_t Offset);
    // OpenArchivePart, except that the archive's CRC may still be being computed
    // when it returns: the registry is loaded beside it, and the caller may look
    // at the records meanwhile, but writes nothing from them before
    // CheckOpenedArchive has returned. A registry that cannot be read is reported
    // only once the CRC is known, and a CRC that does not match wins over it. The
    // archive file stays open until the check is done. With an OnProgress or
    // OnArchiveOpened handler (they are told nothing of an archive whose CRC does
    // not match) it is OpenArchivePart itself.
    // Threads: how many read the archive for its CRC (0: one per core).
    bool BeginOpenArchivePart(const std::string& FileName, int64_t Offset, int32_t Threads = 0);
    // Waits for the CRC of the archive BeginOpenArchivePart opened: when it does
    // not match, the archive is closed (with no notification) and "The archive file
    // appears to be corrupted" raised. Returns at once when nothing is pending.
    // The unpacking operations run it first.
    void CheckOpenedArchive();
    void CloseArchive();
    int32_t FileCount();
    void GetFileEntry(int32_t Index, ArchiveEntry& Entry);
    bool ExtractToStream(int32_t Index, TStream& Dest);
    void ExtractFile(const std::string& Folder, int32_t Index);

    uint32_t StreamCRC(TStream& Stream, int32_t Skip);
    void BuildCRCTable();
    void DoProgress(void* Source);

    // Appends Folder's contents to Files (see the .cpp for the order).
    virtual void ListFolder(const std::string& Folder, std::vector<std::string>& Files);
    // Creates a new empty file "ZLB....tmp" in the private temporary folder.
    virtual std::string MakeTempFileName();

    const std::string& GetArchiveName() const { return ArchiveName; }
    // The record of an entry in place, for readers that share one registry;
    // Index must lie in [0, FileCount()).
    const ArchiveEntry& Entry(int32_t Index) const { return RegistryList[static_cast<size_t>(Index)]; }
    const ArchiveTrailer& GetTrailer() const { return Trailer; }
    const std::array<uint32_t, 256>& GetCRCTable() const { return CRCTable; }

    // Published settings.
    TFileCompressionLevel CompressionLevel = fcDefault;
    bool ExtractWithPath = false;
    bool CheckCRC = false;
    bool SavePaths = false;
    bool RecursePaths = false;

    // Events; an empty one is skipped.
    TReplaceFileEvent OnReplaceFile;
    TFileExtractedEvent OnFileExtracted;
    TNotifyEvent OnArchiveOpened;
    TFileExtractedEvent OnStreamExtracted;   // raised by no operation
    TErrorLogEvent OnErrorLogged;            // raised by no operation
    TProgressEvent OnProgress;

protected:
    std::string ArchiveName;
    int64_t ArchiveOffset = 0;   // where the archive begins inside ArchiveName
    ArchiveTrailer Trailer{};
    std::vector<ArchiveEntry> RegistryList;   // one record per entry, in registry order
    std::array<uint32_t, 256> CRCTable{};
    uint8_t ProgressPhase = 0;
    std::string ProgressMessage;
    int32_t ProgressTotal = 0;
    int32_t ProgressPosition = 0;
    bool Destroying = false;

private:
    struct TPendingCheck;
    // OpenArchive from the CRC check on, over the archive's bytes; file is the
    // open archive file under them, kept open while the CRC is pending.
    bool LoadArchive(TStream& archive, std::unique_ptr<TFileStream>& file, bool awaitCRC, int32_t threads);
    void LoadRegistry(TStream& archive, int64_t fileSize);
    bool InflateRegistryWhole(TStream& archive, int64_t registryOffset, int64_t registryBytes, int64_t dataEnd);
    [[noreturn]] void RegistryUnreadable(std::exception_ptr cause);
    bool OpenPart(const std::string& FileName, int64_t Offset, bool awaitCRC, int32_t threads);
    // The archive's CRC while it is computed beside the registry's loading.
    std::unique_ptr<TPendingCheck> pendingCheck;
};
