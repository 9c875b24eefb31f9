#include "Binder.h"

#include "platform/Errors.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

int32_t ParseDimension(const std::string& text, const std::string& whole)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError("--size wants WIDTHxHEIGHT in pixels, not \"" + whole + "\"");
    const long long value = std::stoll(text);
    if (value < 1 || value > INT32_MAX)
        throw UsageError("--size wants WIDTHxHEIGHT in pixels, not \"" + whole + "\"");
    return static_cast<int32_t>(value);
}

// The start page's path below the source folder ('/' separated), which must be
// one of the files that are packed. A relative START_PAGE is taken below
// SOURCE_DIR; both sides are compared in canonical form, so "a/../b" and links
// above the source folder are judged by where they really lead.
std::string ResolveStartPage(const std::string& sourceDir, const std::string& startPage,
                             const std::vector<PackItem>& items)
{
    if (startPage.empty())
        throw UsageError("START_PAGE is empty");
    const fs::path page(startPage);
    const fs::path full = page.is_absolute() ? page : fs::path(sourceDir) / page;
    const std::string name = full.filename().string();
    if (name.empty() || name == "." || name == "..")
        throw Exception("START_PAGE \"" + startPage + "\" names no file");
    const std::string parent = CanonicalPath(full.parent_path().empty() ? "." : full.parent_path().string());
    const std::string source = CanonicalPath(sourceDir);
    if (parent.empty() || source.empty())
        throw Exception("START_PAGE \"" + startPage + "\" is not found below \"" + sourceDir +
                        "\" (a relative START_PAGE is taken inside SOURCE_DIR)");
    const fs::path relative = (fs::path(parent) / name).lexically_relative(source);
    const std::string rel = relative.generic_string();
    if (rel.empty() || rel == "." || rel.rfind("..", 0) == 0)
        throw Exception("START_PAGE \"" + startPage + "\" is not inside SOURCE_DIR \"" + sourceDir + "\"");
    for (const PackItem& item : items)
        if (item.Relative == rel)
            return rel;
    throw Exception("START_PAGE \"" + startPage + "\" is not a regular file inside SOURCE_DIR \"" + sourceDir +
                    "\" (a relative START_PAGE is taken inside SOURCE_DIR)");
}

std::vector<uint8_t> ReadWholeFile(const std::string& fileName)
{
    TFileStream file(fileName, TFileStream::fmOpenRead);
    const int64_t size = file.GetSize();
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    file.ReadBuffer(bytes.data(), size);
    return bytes;
}

} // namespace

int CmdBind(const std::vector<std::string>& args)
{
    const ParsedArgs parsed = ParseArgs(args, {
                                                  {"--output", "-o", true, false},
                                                  {"--title", "", true, false},
                                                  {"--viewer", "", true, false},
                                                  {"--size", "", true, false},
                                                  {"--keep-size", "", false, false},
                                                  {"--dialog-border", "", false, false},
                                                  {"--hide", "", true, true},
                                                  {"--level", "", true, false},
                                              });
    if (parsed.Positional.size() != 2)
        throw UsageError(parsed.Positional.size() < 2 ? "SOURCE_DIR and START_PAGE are needed"
                                                      : "too many arguments");
    const std::string sourceDir = parsed.Positional[0];
    const std::string startPage = parsed.Positional[1];
    const std::string output = parsed.Value("--output");
    if (output.empty())
        throw UsageError("-o OUTPUT is missing");
    const TFileCompressionLevel level = ParseLevel(parsed.Value("--level", "default"));

    BookHeader header;   // every element shown, 541x332
    if (parsed.Values.count("--hide")) {
        for (const std::string& element : parsed.Values.at("--hide")) {
            const int found = FindBookFlag(element);
            if (found < 0)
                throw UsageError("unknown element \"" + element + "\" for --hide (" + BookFlagNameList() + ")");
            header.Flags[static_cast<size_t>(found)] = 0;
        }
    }
    if (parsed.Has("--size")) {
        const std::string size = parsed.Value("--size");
        const auto x = size.find('x');
        if (x == std::string::npos)
            throw UsageError("--size wants WIDTHxHEIGHT in pixels, not \"" + size + "\"");
        header.WindowWidth = ParseDimension(size.substr(0, x), size);
        header.WindowHeight = ParseDimension(size.substr(x + 1), size);
    }
    header.KeepWindowSize = parsed.Has("--keep-size") ? 1 : 0;
    header.DialogBorder = parsed.Has("--dialog-border") ? 1 : 0;

    const auto items = CollectFiles(sourceDir);
    const std::string rel = ResolveStartPage(sourceDir, startPage, items);
    header.StartPage = "C:\\";
    for (const char c : rel)
        header.StartPage += c == '/' ? '\\' : c;
    header.BookTitle = parsed.Has("--title") ? parsed.Value("--title")
                                             : fs::path(CanonicalPath(sourceDir)).filename().string();

    std::string viewer = parsed.Value("--viewer");
    if (viewer.empty()) {
        const std::string self = ExecutablePath();
        viewer = fs::path(self).parent_path().string() + "/book-viewer";
        if (!FileExists(viewer))
            throw Exception("no viewer found at \"" + viewer + "\" (give one with --viewer PATH)");
    }
    TFileStatus viewerStat;
    if (!GetFileStatus(viewer, viewerStat))
        RaiseLastOSError("Cannot find the viewer \"" + viewer + "\"");
    if (!viewerStat.IsRegular)
        throw Exception("the viewer \"" + viewer + "\" is not a regular file");
    std::vector<uint8_t> program = ReadWholeFile(viewer);
    if (program.size() > static_cast<size_t>(INT32_MAX))
        throw Exception("the viewer \"" + viewer + "\" is 2 GiB or larger; BookOffset cannot address that");

    const auto places = FindLocatorPlaces(program.data(), program.size(), false);
    for (const LocatorPlace& place : places)
        if (place.Location.Attached)
            throw Exception(FormatText("the viewer \"%s\" already carries a book (BookOffset %d); bind a "
                                       "fresh viewer",
                                       viewer.c_str(), place.Location.BookOffset));
    if (places.empty())
        throw Exception("the viewer \"" + viewer +
                        "\" holds no book locator (the unattached locator with the attach marker behind it); "
                        "it is no book viewer");
    if (places.size() > 1)
        throw Exception(FormatText("the viewer \"%s\" holds the book locator in %zu places; cannot tell which "
                                   "one to patch",
                                   viewer.c_str(), places.size()));

    // BookOffset: the viewer's length, patched into locator data bytes 1..4
    // (little-endian, as every integer of the book image).
    const auto bookOffset = static_cast<int32_t>(program.size());
    const BookRecord locator = AttachedLocator(bookOffset);
    std::copy(locator.begin(), locator.end(), program.begin() + places.front().Offset);

    unsigned mode = viewerStat.Mode & 0777u;
    if ((mode & 0111u) == 0)
        mode = 0755;

    platform::TAtomicOutput out(output);
    out.Stream().WriteBuffer(program.data(), static_cast<int64_t>(program.size()));
    const std::string headerBytes = SerializeBookHeader(header);
    out.Stream().WriteBuffer(headerBytes.data(), static_cast<int64_t>(headerBytes.size()));
    const int64_t archiveLength = WriteArchive(items, out.Stream(), level, true);
    out.Commit(mode);
    std::printf("bound %zu files into %s (BookOffset %d, archive %lld bytes)\n", items.size(), output.c_str(),
                bookOffset, static_cast<long long>(archiveLength));
    return 0;
}
