/*
 * Builds archives in memory for tests, both sound ones and ones damaged in a single chosen way. An
 * archive is the entries' data blocks, a registry of fixed-size records, raw or deflated, and a
 * trailer that says where the registry lies and carries a CRC of all that stands before it. Sound
 * archives come from TZLBWriter; damaged ones either alter a record between the writer's
 * WriteBlock and Finish, or are pieced together by hand and closed with SealArchive. Sealing comes
 * last, so that a reader gets past the CRC and meets the intended damage. HostileFixtures pairs
 * each archive with the messages expected on opening and on unpacking.
 */
#include "tests/support/ArchiveFixtures.h"

#include "archive/CRC32.h"

#include <algorithm>
#include <cstring>
#include <zlib.h>

std::string MakeArchive(const std::vector<FixtureEntry>& entries, bool compressRegistry)
{
    TMemoryStream out;
    TZLBWriter writer(out);
    for (const auto& e : entries)
        writer.AddEntry(e.Name, e.StoredPath, e.Content, e.Level);
    writer.Finish(compressRegistry);
    return std::string(out.Bytes().begin(), out.Bytes().end());
}

// The trailer is taken by value, so callers can alter their own copy and seal again. The CRC
// covers the body and not the trailer itself.
std::string SealArchive(const std::string& body, ArchiveTrailer trailer)
{
    trailer.ArchiveCRC = zlb::CRC32(0, body.data(), body.size());
    return body + std::string(reinterpret_cast<const char*>(&trailer), sizeof trailer);
}

// Cuts the trailer off and seals the rest anew, for archives whose body was changed on purpose.
// The input must be at least as long as a trailer, or the subtraction wraps.
std::string Reseal(const std::string& archive)
{
    ArchiveTrailer trailer;
    std::memcpy(&trailer, archive.data() + archive.size() - sizeof trailer, sizeof trailer);
    return SealArchive(archive.substr(0, archive.size() - sizeof trailer), trailer);
}

std::string WithWrongCRC(const std::string& archive)
{
    std::string changed = archive;
    // This is the trailer's first byte; the body stays as it was sealed.
    changed[archive.size() - sizeof(ArchiveTrailer)] ^= 0x01;
    return changed;
}

std::string Deflated(const std::string& text)
{
    // compressBound gives the largest size the result can have; compress2 then replaces it with
    // the real one, to which the string is cut.
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
              static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION);
    out.resize(size);
    return out;
}

// The same size and seed give the same bytes, so a failing test can be repeated. The sum wraps at
// 32 bits, and the top byte is taken because the low bits of such a generator repeat after short
// periods.
std::string Noise(size_t size, uint32_t seed)
{
    std::string s(size, '\0');
    for (auto& c : s) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

namespace {

// PackedSize is set equal to size, which fits a stored entry; OneEntry replaces it with the real
// length of the block.
ArchiveEntry Record(const std::string& name, const std::string& path, int32_t size, int32_t offset, uint32_t crc,
                    bool stored)
{
    // The braces zero the whole record, so the unused tail of both strings is the same in each
    // run.
    ArchiveEntry e{};
    zlb::SetShortString(e.EntryName, name);
    zlb::SetShortString(e.StoredPath, path);
    e.ContentSize = size;
    e.PackedSize = size;
    e.DataOffset = offset;
    e.EntryCRC = crc;
    e.Uncompressed = stored ? 1 : 0;
    return e;
}

// Gives the record as it lies in memory. Offsets and sizes elsewhere count it as ArchiveEntrySize
// bytes.
std::string RecordBytes(const ArchiveEntry& e)
{
    return std::string(reinterpret_cast<const char*>(&e), sizeof e);
}

// One entry whose data block is the given bytes (its PackedSize), with a raw
// registry behind it.
std::string OneEntry(const std::string& block, ArchiveEntry entry)
{
    // The caller's PackedSize is overwritten, but DataOffset and ContentSize stay as given, so
    // they can lie about the block, which starts at 0.
    entry.PackedSize = static_cast<int32_t>(block.size());
    ArchiveTrailer t{};
    t.EntryCount = 1;
    t.Reserved1 = 1;
    // The registry follows the block directly: with a block of 10 bytes it starts at 10, and the
    // trailer at 10 + ArchiveEntrySize.
    t.RegistryOffset = static_cast<int32_t>(block.size());
    t.RegistrySize = ArchiveEntrySize;
    return SealArchive(block + RecordBytes(entry), t);
}

// An archive of one entry of the writer's shape, with the record altered.
std::string WithRecord(const std::string& content, TFileCompressionLevel level, void (*alter)(ArchiveEntry&))
{
    TMemoryStream out;
    TZLBWriter writer(out);
    ArchiveEntry e = writer.WriteBlock("page.html", "\\pages\\", content, level);
    // The change is made before the registry is written, so the archive's CRC fits the altered
    // record. alter is a plain function pointer, so the lambdas passed here cannot capture.
    alter(e);
    writer.AddRecord(e);
    writer.Finish(true);
    return std::string(out.Bytes().begin(), out.Bytes().end());
}

// A zlib stream of n copies of record, deflated piece by piece (a registry bomb:
// millions of records from a few hundred kilobytes).
std::string DeflatedRecords(const ArchiveEntry& record, int64_t n)
{
    z_stream zs{};
    deflateInit(&zs, Z_BEST_SPEED);
    std::string copies;
    for (int i = 0; i < 64; ++i)
        copies += RecordBytes(record);
    std::string out;
    char buffer[1 << 16];
    // Works in batches of 64 records. For n = 130 they are 64, 64 and 2, and the last, which
    // leaves 0, is sent with Z_FINISH. The test is >= 0 so that n = 0 still passes once and yields
    // a complete, empty stream.
    for (int64_t left = n; left >= 0;) {
        const int64_t batch = std::min<int64_t>(left, 64);
        zs.next_in = reinterpret_cast<Bytef*>(copies.data());
        zs.avail_in = static_cast<uInt>(batch * ArchiveEntrySize);
        left -= batch;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // A full buffer means deflate may hold more output, so it is called again; a buffer with
        // room left means the batch is used up.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buffer);
            zs.avail_out = sizeof buffer;
            deflate(&zs, flush);
            out.append(buffer, sizeof buffer - zs.avail_out);
        } while (zs.avail_out == 0);
        if (flush == Z_FINISH)
            break;
    }
    deflateEnd(&zs);
    return out;
}

// The stream's header says that a dictionary is needed, so inflate stops and asks for it before
// giving out any byte.
std::string PresetDictionaryStream(const std::string& text)
{
    z_stream zs{};
    deflateInit(&zs, Z_DEFAULT_COMPRESSION);
    const std::string dict = "<html><head><title>";
    // For a zlib stream this must come before the first call of deflate, which writes the header.
    deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
    // The 128 spare bytes leave room for the header and checksum, so that a single Z_FINISH call
    // can complete the stream.
    std::string out(text.size() + 128, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

} // namespace

// The records are all the same empty entry, so the deflated registry stays small while EntryCount
// is huge. It starts at offset 0, as there are no data blocks.
std::string RegistryBomb(int64_t records)
{
    const ArchiveEntry empty = Record("e.txt", "\\", 0, 0, 0, true);
    const std::string registry = DeflatedRecords(empty, records);
    ArchiveTrailer t{};
    t.EntryCount = static_cast<int32_t>(records);
    t.Reserved1 = 1;
    t.RegistryOffset = 0;
    t.RegistrySize = static_cast<int32_t>(registry.size());
    t.RegistryCompressed = 1;
    return SealArchive(registry, t);
}

// Gives one archive per lie, with the lie told in every record. Blocks, ContentSize and the rest
// stay as the writer made them, so PackedSize is the one wrong field.
std::vector<NamedArchive> ArchivesWithOtherPackedSizes(const std::vector<FixtureEntry>& entries, bool compressRegistry)
{
    struct Lie {
        const char* Name;
        int32_t (*Packed)(const ArchiveEntry& written);
    };
    // Some lies depend on the true size: for a block of 7 bytes, half gives 3 and double 14. "past
    // the end" adds 16 MiB, so it keeps its name only for archives smaller than that.
    static const Lie lies[] = {
        {"zero", [](const ArchiveEntry&) { return 0; }},
        {"one", [](const ArchiveEntry&) { return 1; }},
        {"short by one", [](const ArchiveEntry& e) { return e.PackedSize - 1; }},
        {"half", [](const ArchiveEntry& e) { return e.PackedSize / 2; }},
        {"long by one", [](const ArchiveEntry& e) { return e.PackedSize + 1; }},
        {"double", [](const ArchiveEntry& e) { return e.PackedSize * 2; }},
        {"past the end", [](const ArchiveEntry& e) { return e.PackedSize + (1 << 24); }},
        {"largest", [](const ArchiveEntry&) { return INT32_MAX; }},
        {"minus one", [](const ArchiveEntry&) { return -1; }},
        {"most negative", [](const ArchiveEntry&) { return INT32_MIN; }},
    };
    std::vector<NamedArchive> archives;
    for (const Lie& lie : lies) {
        TMemoryStream out;
        TZLBWriter writer(out);
        for (const FixtureEntry& e : entries) {
            ArchiveEntry record = writer.WriteBlock(e.Name, e.StoredPath, e.Content, e.Level);
            record.PackedSize = lie.Packed(record);
            writer.AddRecord(record);
        }
        writer.Finish(compressRegistry);
        archives.push_back({std::string("PackedSize ") + lie.Name, std::string(out.Bytes().begin(), out.Bytes().end())});
    }
    return archives;
}

// The first entry has no content, so its odd DataOffset points at nothing that needs reading;
// a.txt behind it has ordinary data. Each of the five cases comes once stored and once compressed.
std::vector<NamedArchive> ArchivesWithUnreadDataOffsets()
{
    struct Wild {
        const char* Name;
        int32_t ContentSize;
        int32_t DataOffset;
        bool InTrailer = false;
    };
    static const Wild wilds[] = {
        {"minus one", 0, -1},
        {"most negative", 0, INT32_MIN},
        {"largest", 0, INT32_MAX},
        {"in the trailer", 0, 0, true},
        {"negative ContentSize, most negative", -5, INT32_MIN},
    };
    std::vector<NamedArchive> archives;
    for (const bool stored : {true, false}) {
        for (const Wild& wild : wilds) {
            TMemoryStream out;
            TZLBWriter writer(out);
            ArchiveEntry empty = writer.WriteBlock("empty", "\\", "", stored ? fcNone : fcDefault);
            empty.ContentSize = wild.ContentSize;
            empty.DataOffset = wild.DataOffset;
            writer.AddRecord(empty);
            writer.AddEntry("a.txt", "\\", "alpha", stored ? fcNone : fcDefault);
            // Set after the last block is written, since only then is it known where the registry
            // will start. The offset ends up ten bytes inside the trailer.
            if (wild.InTrailer)   // the registry is raw: two records, then the trailer
                writer.Records().front().DataOffset = static_cast<int32_t>(writer.CurrentOffset() + 2 * ArchiveEntrySize + 10);
            // A deflated registry would have a length not known beforehand, and the offset
            // computed above would miss the trailer.
            writer.Finish(false);
            archives.push_back({std::string(stored ? "stored" : "compressed") + ", DataOffset " + wild.Name,
                                std::string(out.Bytes().begin(), out.Bytes().end())});
        }
    }
    return archives;
}

// Each fixture gives its name, the archive, the message expected on opening and the one expected
// on unpacking. An empty message means that step reports nothing.
std::vector<HostileFixture> HostileFixtures()
{
    const std::string page = "<html><head><title>Page</title></head><body>" + std::string(3000, 'x') + "</body></html>";
    const uint32_t pageCRC = zlb::CRC32(0, page.data(), page.size());
    const std::string deflatedPage = Deflated(page);
    const std::string corruptOpen = "The archive file appears to be corrupted";
    const std::string listFails = "Unable to read archive file list";
    const std::string corrupt0 = "File (0) is corrupt";
    std::vector<HostileFixture> f;

    // All are shorter than the 36-byte trailer, the last by a single byte.
    for (size_t n : {1, 2, 20, 35})
        f.push_back({"short-file-" + std::to_string(n), std::string(n, '\0'), corruptOpen, ""});

    {
        // A single byte changed after sealing: the CRC no longer matches.
        std::string a = MakeArchive({{"a.txt", "\\", "alpha", fcNone}});
        a[2] ^= 0x01;
        f.push_back({"flipped-data-byte", a, corruptOpen, ""});
    }
    {
        // The registry claims three records, the file holds two.
        const std::string body = "ab" + RecordBytes(Record("a", "\\", 1, 0, zlb::CRC32(0, "a", 1), true)) +
                                 RecordBytes(Record("b", "\\", 1, 1, zlb::CRC32(0, "b", 1), true));
        // The body ends after the second record, so a third would begin on the trailer's first
        // byte.
        ArchiveTrailer t{};
        t.EntryCount = 3;
        t.RegistryOffset = 2;
        f.push_back({"raw-registry-past-end", SealArchive(body, t), listFails, ""});
    }
    {
        ArchiveTrailer t{};
        // Times the record size this count passes 32 bits, so the size must be worked out in a
        // wider type and checked before memory is set aside.
        t.EntryCount = 0x7FFFFFFF;
        t.RegistryOffset = 0;
        t.RegistryCompressed = 1;
        f.push_back({"huge-entry-count-compressed", SealArchive(Deflated("x"), t), listFails, ""});
        t.RegistryCompressed = 0;
        f.push_back({"huge-entry-count-raw", SealArchive("", t), listFails, ""});
        // The smallest count whose registry no longer fits below 2^31 bytes.
        t.EntryCount = static_cast<int32_t>(((int64_t(1) << 31) + ArchiveEntrySize - 1) / ArchiveEntrySize);
        // The count above is 2^31 divided by the record size, rounded up; one record fewer would
        // still fit. Were a record 100 bytes long, it would be 21474837.
        t.RegistryCompressed = 1;
        f.push_back({"entry-count-just-too-big", SealArchive(Deflated("x"), t), listFails, ""});
    }
    {
        ArchiveTrailer t{};
        // With no records to read, the negative offset is the one thing left to refuse.
        t.EntryCount = 0;
        t.RegistryOffset = -5;
        f.push_back({"negative-registry-offset", SealArchive("data", t), listFails, ""});
    }
    {
        // A registry stream cut short, one that ends before EntryCount records
        // came out, and one with a damaged header.
        const std::string a = MakeArchive({{"a.txt", "\\", "alpha"}, {"b.txt", "\\", "beta"}});
        // Takes a sound archive apart so that its blocks, registry and trailer can be joined again
        // with one part changed.
        ArchiveTrailer t;
        std::memcpy(&t, a.data() + a.size() - sizeof t, sizeof t);
        const std::string registry = a.substr(static_cast<size_t>(t.RegistryOffset), static_cast<size_t>(t.RegistrySize));
        const std::string blocks = a.substr(0, static_cast<size_t>(t.RegistryOffset));
        // RegistrySize keeps the full length although half of the stream is gone.
        f.push_back({"registry-stream-truncated", SealArchive(blocks + registry.substr(0, registry.size() / 2), t),
                     listFails, ""});
        ArchiveTrailer more = t;
        // The stream is whole but inflates to two records, one fewer than claimed.
        more.EntryCount = 3;
        f.push_back({"registry-stream-ends-early", SealArchive(a.substr(0, a.size() - sizeof t), more), listFails, ""});
        std::string badHeader = registry;
        badHeader[1] ^= 0x01;   // 0x78 0x9D: the header check fails
        f.push_back({"registry-bad-zlib-header", SealArchive(blocks + badHeader, t), listFails, ""});
    }

    // Entries whose data cannot deliver: each opens and fails on unpacking.
    f.push_back({"entry-stream-truncated",
                 OneEntry(deflatedPage.substr(0, deflatedPage.size() / 2),
                          Record("page.html", "\\", static_cast<int32_t>(page.size()), 0, pageCRC, false)),
                 "", corrupt0});
    // The page has 3058 bytes and the record claims 3059, so the stream ends one byte short.
    f.push_back({"entry-stream-ends-early",
                 OneEntry(deflatedPage, Record("page.html", "\\", static_cast<int32_t>(page.size()) + 1, 0, pageCRC, false)),
                 "", corrupt0});
    f.push_back({"entry-preset-dictionary",
                 OneEntry(PresetDictionaryStream(page),
                          Record("page.html", "\\", static_cast<int32_t>(page.size()), 0, pageCRC, false)),
                 "", corrupt0});
    {
        std::string bad = deflatedPage;
        bad[0] = 0x79;   // method 9: no such method
        f.push_back({"entry-bad-zlib-header",
                     OneEntry(bad, Record("page.html", "\\", static_cast<int32_t>(page.size()), 0, pageCRC, false)), "",
                     corrupt0});
        std::string damaged = deflatedPage;
        // Byte 2 is the first after the two-byte zlib header. Its lowest bit marks the final block
        // and the next two give the type, so 0xFF reads as a final block of type 3.
        damaged[2] = static_cast<char>(0xFF);   // block type 3 is reserved
        f.push_back({"entry-damaged-data",
                     OneEntry(damaged, Record("page.html", "\\", static_cast<int32_t>(page.size()), 0, pageCRC, false)),
                     "", corrupt0});
    }
    {
        // A zlib stream whose last 36 bytes would be the trailer's: a stored deflate
        // block, whose bytes come out as they stand, runs from behind the registry
        // to the archive's end. The data of entries ends where the trailer begins.
        const uint16_t length = 100 + ArchiveTrailerSize;
        // The zlib header 78 01, then 01 for a final, stored block. Its length follows, low byte
        // first, and then the complement: for 136 that is 88 00 77 FF.
        std::string stream = "\x78\x01\x01";
        stream += static_cast<char>(length & 0xFF);
        stream += static_cast<char>(length >> 8);
        stream += static_cast<char>(~length & 0xFF);
        stream += static_cast<char>((~length >> 8) & 0xFF);
        // Only 100 of the promised bytes are written; the missing ones would have to come from the
        // trailer, which follows directly.
        stream += std::string(length - ArchiveTrailerSize, 'q');
        // The registry stands in front here, at offset 0, so the data starts one record in.
        ArchiveEntry e = Record("page.html", "\\", length, ArchiveEntrySize, 0, false);
        e.PackedSize = static_cast<int32_t>(stream.size());
        ArchiveTrailer t{};
        t.EntryCount = 1;
        t.Reserved1 = 1;
        t.RegistrySize = ArchiveEntrySize;
        f.push_back({"entry-stream-runs-into-the-trailer", SealArchive(RecordBytes(e) + stream, t), "", corrupt0});
    }
    // Every record keeps what is read of it inside the archive, or the registry is
    // refused.
    f.push_back({"entry-negative-data-offset",
                 WithRecord(page, fcDefault, [](ArchiveEntry& e) { e.DataOffset = -1; }), listFails, ""});
    // The offset is 16 below 2^31, so adding the block's length in 32 bits would overflow, and a
    // check of the sum could then pass.
    f.push_back({"entry-data-offset-in-the-trailer",
                 WithRecord(page, fcDefault, [](ArchiveEntry& e) { e.DataOffset = 0x7FFFFFF0; }), listFails, ""});
    // A complete, sound registry of more records than an archive may have.
    f.push_back({"entry-count-over-the-limit", RegistryBomb(int64_t(MaxArchiveEntries) + 1), listFails, ""});
    // The data inflates in full and to the right size, so the checksum alone is at fault.
    f.push_back({"entry-wrong-crc", WithRecord(page, fcDefault, [](ArchiveEntry& e) { e.EntryCRC ^= 1; }), "",
                 "File (0) failed CRC check", false, true});
    // A stored entry is read by its ContentSize: one whose data would run past the
    // end of the file is refused with the registry.
    f.push_back({"stored-past-end",
                 WithRecord(page, fcNone, [](ArchiveEntry& e) { e.ContentSize += 100000; }), listFails, ""});
    // The data of entries ends where the trailer begins: a stored entry may read
    // the registry behind its block, but not one byte of the trailer.
    f.push_back({"stored-up-to-the-trailer",
                 OneEntry("0123456789", Record("s.bin", "\\", 10 + ArchiveEntrySize, 0, 0, true)), "", ""});
    // One byte more than the fixture before, which marks the exact border.
    f.push_back({"stored-into-the-trailer",
                 OneEntry("0123456789", Record("s.bin", "\\", 10 + ArchiveEntrySize + 1, 0, 0, true)), listFails, ""});
    f.push_back({"stored-huge-size",
                 WithRecord(page, fcNone, [](ArchiveEntry& e) { e.ContentSize = 0x7FFFFFFF; }), listFails, ""});
    // Unlike the stored entry above, this one opens: a compressed block is bounded by PackedSize,
    // so the false ContentSize shows when the stream ends too early.
    f.push_back({"compressed-huge-size",
                 WithRecord(page, fcDefault, [](ArchiveEntry& e) { e.ContentSize = 0x7FFFFFFF; }), "", corrupt0});

    const std::string unsafeName = "File (0) has an unsafe name";
    const std::string unsafePath = "File (0) has an unsafe path";
    // The last two have 132 and 129 characters. Cut to seven bits the lengths would be 4 and 1,
    // leaving "aaaa" and "a", which look harmless.
    const std::pair<const char*, std::string> names[] = {
        {"empty", ""}, {"dot", "."}, {"dotdot", ".."}, {"slash", "a/b"}, {"root-slash", "/etc-x"},
        {"backslash", "..\\x"}, {"nul", std::string("..\0x", 4)},
        // Past the length byte's lower seven bits, which alone would give a safe name.
        {"long-slash", std::string(130, 'a') + "/b"}, {"long-root-slash", std::string(128, 'a') + "/"},
    };
    // Size, CRC and path are right for the block "q", so the name is the sole reason to refuse.
    for (const auto& [label, name] : names)
        f.push_back({std::string("unsafe-name-") + label,
                     OneEntry("q", Record(name, "\\", 1, 0, zlb::CRC32(0, "q", 1), true)), "", unsafeName, true});
    // A ".." is refused wherever it stands, even in "\a\..", which leads no higher than the root.
    // Forward slashes count too: split at backslashes alone, "\a/..\" would show one part, "a/..".
    // The long paths have 138 and 132 characters, which seven bits would cut to 10 and 4, before
    // the first "..".
    const std::pair<const char*, std::string> paths[] = {
        {"dotdot", "\\..\\"},         {"leading-dotdot", "..\\"},     {"inner-dotdot", "\\a\\..\\..\\"},
        {"dotdot-end", "\\a\\.."},   {"slash-dotdot", "\\a/..\\"},  {"nul", std::string("\\..\0x\\", 6)},
        {"slash-inside", "\\a/b\\"},
        {"long-dotdot", "\\" + std::string(130, 'a') + "\\..\\..\\"},
        {"long-slash", "\\" + std::string(127, 'a') + "/..\\"},
    };
    for (const auto& [label, path] : paths)
        f.push_back({std::string("unsafe-path-") + label,
                     OneEntry("q", Record("q.txt", path, 1, 0, zlb::CRC32(0, "q", 1), true)), "", unsafePath, true});
    return f;
}
