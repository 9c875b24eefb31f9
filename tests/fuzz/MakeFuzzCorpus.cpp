// Writes the seed corpora of the fuzzers: archives of every shape the writer makes
// and every hostile fixture of the tests; program files holding a book, none, or a
// damaged one. Usage: make_fuzz_corpus FOLDER [BOOK_FOLDER]; and for the
// end-to-end tests, make_fuzz_corpus --registry-bomb RECORDS FILE writes one
// archive whose compressed registry names RECORDS empty entries.
#include "app/BookImage.h"
#include "tests/support/ArchiveFixtures.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The folder must exist, as a stream does not create it. A file of the same name is overwritten,
// so seeds for one folder need names of their own. A failed write is reported and the run goes on
// with the next seed.
void Save(const std::string& folder, const std::string& name, const std::string& bytes,
          const std::string& suffix = ".zlb")
{
    std::ofstream out(folder + "/" + name + suffix, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        std::fprintf(stderr, "cannot write %s\n", name.c_str());
}

// The locator comes first and the marker right behind it; the offsets computed in SaveBooks count
// on these two records and nothing between them.
std::string Records(const BookRecord& locator)
{
    const BookRecord marker = book::AttachMarkerRecord();
    return std::string(locator.begin(), locator.end()) + std::string(marker.begin(), marker.end());
}

// Lowest byte first, whatever the machine's own order: 0x7fffffff becomes ff ff ff 7f.
std::string LittleEndian32(uint32_t v)
{
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// Program files as a binder makes them, and damaged ones: some program bytes, the
// locator and marker, more program bytes, then header and archive.
void SaveBooks(const std::string& folder)
{
    const std::string code(300, 'P');
    BookHeader header;
    header.BookTitle = "Seed";
    header.StartPage = "C:\\index.html";
    const std::string archive = MakeArchive({{"index.html", "\\", "<html><title>x</title></html>", fcDefault}});
    const auto book = [&](int32_t offsetShift, const std::string& headerBytes) {
        // The length of all that precedes the header: 300 bytes of code, the two records, 300 more
        // bytes of code. With a shift of 0 the locator therefore points exactly at the header.
        const auto offset = static_cast<int32_t>(2 * code.size() + 2 * BookRecordSize);
        return code + Records(book::AttachedLocator(offset + offsetShift)) + code + headerBytes + archive;
    };
    const std::string headerBytes = book::SerializeBookHeader(header);
    Save(folder, "book", book(0, headerBytes), ".book");
    Save(folder, "unattached-viewer", code + Records(book::UnattachedLocator()) + code, ".book");
    Save(folder, "no-locator", code + code, ".book");
    // No program bytes here, so the header starts right after the two records.
    Save(folder, "records-first", Records(book::AttachedLocator(2 * BookRecordSize)) + headerBytes + archive, ".book");
    Save(folder, "two-locators", book(0, headerBytes) + Records(book::UnattachedLocator()), ".book");
    // The locator is still right, but after 25 bytes of header the archive's bytes follow at once.
    Save(folder, "header-cut", book(0, headerBytes.substr(0, 25)), ".book");
    Save(folder, "offset-past-the-end", book(100000, headerBytes), ".book");
    Save(folder, "offset-negative", code + Records(book::AttachedLocator(-5)) + code, ".book");
    // The shifted offset is 200 + 2 * BookRecordSize, which is 100 bytes before the end of the
    // records.
    Save(folder, "offset-into-the-records", book(-400, headerBytes), ".book");
    std::string huge = headerBytes;
    // Four bytes replace four, so nothing behind them moves and the locator stays right. The
    // position 20 has to follow the header's layout if that changes.
    huge.replace(20, 4, LittleEndian32(0x7fffffff));
    Save(folder, "title-length-huge", book(0, huge), ".book");
    std::string negative = headerBytes;
    // Read as a signed 32-bit number, 0xfffffff0 is -16.
    negative.replace(20, 4, LittleEndian32(0xfffffff0));
    Save(folder, "title-length-negative", book(0, negative), ".book");
}

} // namespace

int main(int argc, char** argv)
{
    // Only this mode takes three arguments, so a folder name cannot be mistaken for the option. A
    // count that is not a number makes stoll throw, which ends the program.
    if (argc == 4 && std::string(argv[1]) == "--registry-bomb") {
        const std::string bytes = RegistryBomb(std::stoll(argv[2]));
        std::ofstream out(argv[3], std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return out ? 0 : 1;
    }
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s FOLDER [BOOK_FOLDER]\n", argv[0]);
        return 2;
    }
    if (argc == 3)
        SaveBooks(argv[2]);
    const std::string folder = argv[1];
    const std::string page = "<html><head><title>Start</title></head><body><a href=\"pages/a.html\">a</a></body></html>";
    // Ten seeds in all: for both kinds of registry, one archive without entries and one for each
    // of the four levels.
    for (bool compressed : {true, false}) {
        const std::string registry = compressed ? "zreg" : "rawreg";
        Save(folder, "writer-empty-" + registry, MakeArchive({}, compressed));
        for (auto level : {fcNone, fcFastest, fcDefault, fcMaximum})
            Save(folder, "writer-" + registry + "-level" + std::to_string(level),
                 MakeArchive({{"index.html", "\\", page, level},
                              {"a.html", "\\pages\\", page + page, level},
                              {"pic.bin", "\\pages\\img\\", Noise(700, 7), level},
                              {"empty.txt", "\\pages\\", "", level}},
                             compressed));
    }
    Save(folder, "empty-file", "");
    for (const auto& fixture : HostileFixtures())
        Save(folder, "hostile-" + fixture.Name, fixture.Bytes);
    return 0;
}
