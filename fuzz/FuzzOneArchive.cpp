#include "FuzzOneArchive.h"
#include "FuzzWork.h"

#include "archive/ZLIBArchive.h"
#include "platform/Errors.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Bounds on what one input may make us do: a few bytes of deflate can claim
// gigabytes, and a registry can name thousands of entries.
constexpr int MaxEntries = 64;
constexpr int64_t MaxStreamBytes = int64_t(4) << 20;   // per entry unpacked to memory
constexpr int64_t MaxChunks = 4096;                      // chunks unpacked to disk per input

[[noreturn]] void Fail(const std::string& why)
{
    fuzzwork::Fail("FuzzOneArchive", why);
}

// Nothing but in.zlb and out/ may be in the work folder, and out/ holds only
// folders and regular files.
void CheckNothingEscaped(const std::string& work, const std::string& scratch)
{
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(work))
        names.insert(item.path().filename().string());
    if (names != std::set<std::string>{"in.zlb", "out"})
        Fail("something was written beside the scratch folder");
    for (const auto& item : fs::recursive_directory_iterator(scratch)) {
        const auto status = item.symlink_status();
        if (!fs::is_regular_file(status) && !fs::is_directory(status))
            Fail("something other than a file or folder was made: " + item.path().string());
    }
}

} // namespace

int FuzzOneArchive(const uint8_t* data, size_t size)
{
    const std::string& work = fuzzwork::WorkFolder("zlbfuzz");
    const std::string input = work + "/in.zlb";
    const std::string scratch = work + "/out";
    fuzzwork::WriteInput(input, data, size);
    std::error_code ec;
    fs::remove_all(scratch, ec);
    fs::create_directory(scratch);

    try {
        TZLBArchive archive;
        if (!archive.OpenArchive(input))
            Fail("OpenArchive refused a non-empty name");
        const int32_t count = archive.FileCount();
        archive.CheckCRC = true;
        for (int32_t i = 0; i < count && i < MaxEntries; ++i) {
            ArchiveEntry entry;
            archive.GetFileEntry(i, entry);
            if (entry.ContentSize > MaxStreamBytes)
                continue;
            TMemoryStream memory;
            try {
                archive.ExtractToStream(i, memory);
                // A stored entry cut off by the end of the file may come out shorter.
                if (memory.GetSize() > std::max(entry.ContentSize, 0))
                    Fail("an entry unpacked to more than its size");
            } catch (const Exception&) {
            }
        }

        archive.CheckCRC = false;
        archive.ExtractWithPath = true;
        int64_t chunks = 0;
        archive.OnProgress = [&chunks](const std::string&, int32_t) {
            if (++chunks > MaxChunks)
                throw Exception("enough");
        };
        bool replace = false;
        archive.OnReplaceFile = [&replace](const std::string&, bool& Replace) { Replace = replace = !replace; };
        for (int32_t i = 0; i < count && i < MaxEntries && chunks <= MaxChunks; ++i) {
            try {
                archive.ExtractFile(scratch + "/", i);
            } catch (const Exception&) {
            }
        }
        archive.OnProgress = nullptr;
        archive.CloseArchive();
    } catch (const Exception&) {
        // The archive was refused: expected for almost every input.
    }

    CheckNothingEscaped(work, scratch);
    return 0;
}
