#pragma once
// Archives for the tests and the fuzzing corpus, built in memory with the writer
// or by hand where the point is a shape the writer never makes.
#include "archive/ZLBWriter.h"
#include "archive/ZLIBArchive.h"

#include <cstdint>
#include <string>
#include <vector>

struct FixtureEntry {
    std::string Name;
    std::string StoredPath;
    std::string Content;
    TFileCompressionLevel Level = fcDefault;
};

// An archive of the writer's usual shape.
std::string MakeArchive(const std::vector<FixtureEntry>& entries, bool compressRegistry = true);

// Bytes before the trailer + a trailer whose ArchiveCRC is computed over them.
std::string SealArchive(const std::string& body, ArchiveTrailer trailer);
// The same archive with its ArchiveCRC recomputed after the body was changed.
std::string Reseal(const std::string& archive);
// The same archive with one bit of its ArchiveCRC changed: everything else as it
// was, but the CRC no longer matches.
std::string WithWrongCRC(const std::string& archive);

// A zlib stream of text at zlib's default level.
std::string Deflated(const std::string& text);

// A complete archive whose compressed registry holds records empty entries, the
// same record each time: a registry bomb of a few hundred kilobytes per million.
std::string RegistryBomb(int64_t records);

// Some bytes that do not compress much.
std::string Noise(size_t size, uint32_t seed);

// An archive made for a test, with what makes it special in its name.
struct NamedArchive {
    std::string Name;
    std::string Bytes;
};

// The archive of entries (the writer's shape, either registry form) once for
// each kind of value a writer may leave in PackedSize: zero, short, long, past
// the end of the file, negative. PackedSize is the writer's note, so each lists
// and unpacks exactly the entries.
std::vector<NamedArchive> ArchivesWithOtherPackedSizes(const std::vector<FixtureEntry>& entries, bool compressRegistry);

// Archives of a sound entry "a.txt" ("alpha") behind an entry "empty" with
// ContentSize 0 (or less) whose DataOffset points anywhere at all, stored or
// compressed: an entry without content is never read, so each opens and unpacks
// "empty" as an empty file.
std::vector<NamedArchive> ArchivesWithUnreadDataOffsets();

// A hostile or odd archive and what the component must say of it: the message of
// OpenArchive (empty when it opens), or else the message of unpacking entry 0
// (empty when it unpacks).
struct HostileFixture {
    std::string Name;
    std::string Bytes;
    std::string OpenError;
    std::string ExtractError;
    bool WithPath = false;   // ExtractFile with ExtractWithPath
    bool CheckCRC = false;
};

std::vector<HostileFixture> HostileFixtures();
