/*
 * Binds a folder of pages and a viewer program into one output file. CmdBind turns the arguments
 * into a BookHeader and PackSettings, collects the files to pack, and has ResolveStartPage match
 * the start page against them. PageTitle supplies a caption when none is given. The viewer, or
 * with --portable a launcher, is read into memory, where its one free book locator is patched with
 * the offset at which the book will begin. Only then is the output written: program, optional
 * runtime and its trailer, header, archive. The patched offset holds only while the bytes before
 * the header keep exactly that length.
 */
#include "Binder.h"
#include "Portable.h"
#include "launcher/RuntimePack.h"

#include "platform/Errors.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace binder {

namespace {

// Parses one side of --size; whole is the full option text, used only in the message. Signs,
// spaces and an empty side are refused because only digits pass.
int32_t ParseDimension(const std::string& text, const std::string& whole)
{
    // Ten digits are enough for INT32_MAX (2147483647) and few enough that stoll cannot overflow.
    // "2147483648" passes here and is refused by the range check below.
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
    // Only the folder is made canonical; the file's own name is put back unchanged, so a page that
    // is itself a link is still compared under the name it has in the folder.
    const std::string parent = CanonicalPath(full.parent_path().empty() ? "." : full.parent_path().string());
    const std::string source = CanonicalPath(sourceDir);
    if (parent.empty() || source.empty())
        throw Exception("START_PAGE \"" + startPage + "\" is not found below \"" + sourceDir +
                        "\" (a relative START_PAGE is taken inside SOURCE_DIR)");
    // With both sides canonical a purely textual comparison is enough. For source /s/book, a page
    // in /s/book/pages gives "pages/a.html", while one in /s/other gives "../other/a.html" and is
    // refused by the ".." test.
    const fs::path relative = (fs::path(parent) / name).lexically_relative(source);
    const std::string rel = relative.generic_string();
    if (rel.empty() || rel == "." || rel.rfind("..", 0) == 0)
        throw Exception("START_PAGE \"" + startPage + "\" is not inside SOURCE_DIR \"" + sourceDir + "\"");
    // Being inside the folder is not enough: the name must equal a packed item's Relative, or the
    // book would open on a page it does not hold.
    for (const PackItem& item : items)
        if (item.Relative == rel)
            return rel;
    throw Exception("START_PAGE \"" + startPage + "\" is not a regular file inside SOURCE_DIR \"" + sourceDir +
                    "\" (a relative START_PAGE is taken inside SOURCE_DIR)");
}

// The text of the page's <title> element with its character references decoded and
// its white space collapsed, or empty. Only the first 256 KiB are looked at: a
// title stands in the head.
std::string PageTitle(const std::string& fileName)
{
    std::string text;
    {
        TFileStream file(fileName, TFileStream::fmOpenRead);
        text.resize(static_cast<size_t>(std::min<int64_t>(file.GetSize(), 256 << 10)));
        // Cuts the text to the number of bytes Read reports, so that a short read leaves no zero
        // bytes to be searched.
        text.resize(static_cast<size_t>(file.Read(text.data(), static_cast<int64_t>(text.size()))));
    }
    // The search runs on a lowercased copy of equal length, so positions found in it also fit
    // text, from which the title is taken with its case intact. The cast to unsigned char matters
    // because tolower is undefined for negative values.
    std::string lower = text;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The character after the six of "<title" must be '>' or white space, so a tag such as
    // "<titlebar>" is passed over and the search goes on behind it.
    size_t open = lower.find("<title");
    while (open != std::string::npos && open + 6 < lower.size() && lower[open + 6] != '>' &&
           !std::isspace(static_cast<unsigned char>(lower[open + 6])))
        open = lower.find("<title", open + 1);
    if (open == std::string::npos)
        return {};
    // Skips attributes of the tag: the title begins after the '>', not after the name.
    const size_t start = lower.find('>', open);
    if (start == std::string::npos)
        return {};
    const size_t end = lower.find("</title", start);
    if (end == std::string::npos)
        return {};
    const std::string raw = text.substr(start + 1, end - start - 1);

    // Names are matched with their case, against raw and not the lowercased copy. A nbsp becomes
    // an ordinary space, so the collapsing below treats it like any other.
    static const std::pair<const char*, const char*> named[] = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "},
        {"mdash", "\u2014"}, {"ndash", "\u2013"}, {"hellip", "\u2026"}, {"copy", "\u00a9"}};
    std::string decoded;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '&') {
            const size_t semi = raw.find(';', i);
            // A reference has at most nine characters between '&' and ';', enough for "#x10FFFF".
            // In "Q & A; more" the ref is " A", which matches nothing, so the '&' stays as text.
            if (semi != std::string::npos && semi - i <= 10) {
                const std::string ref = raw.substr(i + 1, semi - i - 1);
                std::string value;
                if (ref.size() > 1 && ref[0] == '#') {
                    const bool hex = ref[1] == 'x' || ref[1] == 'X';
                    const std::string digits = ref.substr(hex ? 2 : 1);
                    char* stop = nullptr;
                    // Without digits stop stays null, and with trailing junk, as in "&#12ab;", it
                    // does not point at the end. Both leave value empty, as do zero, surrogates
                    // and numbers above 0x10FFFF, and the reference is then copied literally.
                    const unsigned long cp = digits.empty() ? 0 : std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
                    if (cp > 0 && cp <= 0x10FFFF && stop && *stop == 0 && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                        // UTF-8, the encoding of the text the viewer shows.
                        if (cp < 0x80) {
                            value += static_cast<char>(cp);
                        } else if (cp < 0x800) {
                            // For example U+00E9: 0xE9 >> 6 is 3, giving 0xC3, and the low six
                            // bits 0x29 give 0xA9.
                            value += static_cast<char>(0xC0 | (cp >> 6));
                            value += static_cast<char>(0x80 | (cp & 0x3F));
                        } else if (cp < 0x10000) {
                            // For example U+2014 becomes E2 80 94: the top four bits, then two
                            // groups of six.
                            value += static_cast<char>(0xE0 | (cp >> 12));
                            value += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                            value += static_cast<char>(0x80 | (cp & 0x3F));
                        } else {
                            value += static_cast<char>(0xF0 | (cp >> 18));
                            value += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                            value += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                            value += static_cast<char>(0x80 | (cp & 0x3F));
                        }
                    }
                } else {
                    for (const auto& [name, replacement] : named)
                        if (ref == name)
                            value = replacement;
                }
                if (!value.empty()) {
                    decoded += value;
                    // Continues behind the ';' through the loop's own increment. Decoded text is
                    // not scanned again, so "&amp;lt;" yields "&lt;" and not "<".
                    i = semi;
                    continue;
                }
            }
        }
        decoded += raw[i];
    }
    std::string title;
    // Collapsing comes after decoding so that white space written as a reference, such as "&#10;",
    // is folded too. Leading space is never added, and the one space that may remain at the end is
    // removed afterwards.
    for (const char c : decoded) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!title.empty() && title.back() != ' ')
                title += ' ';
        } else {
            title += c;
        }
    }
    while (!title.empty() && title.back() == ' ')
        title.pop_back();
    return title;
}

// Returns a copy in memory; CmdBind patches that copy, so the viewer file itself is left as it is.
std::vector<uint8_t> ReadWholeFile(const std::string& fileName)
{
    TFileStream file(fileName, TFileStream::fmOpenRead);
    const int64_t size = file.GetSize();
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    file.ReadBuffer(bytes.data(), size);
    return bytes;
}

} // namespace

// Returns 0 on success and reports problems by throwing UsageError or Exception. The checks on
// arguments, source files and viewer all stand before WriteOutputFile, so a refusal by them comes
// before the output is written.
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
                                                  {"--jobs", "-j", true, false},
                                                  {"--quiet", "-q", false, false},
                                                  {"--desktop-file", "", false, false},
                                                  {"--portable", "", false, false},
                                              });
    if (parsed.Positional.size() != 2)
        throw UsageError(parsed.Positional.size() < 2 ? "SOURCE_DIR and START_PAGE are needed"
                                                      : "too many arguments");
    const std::string sourceDir = parsed.Positional[0];
    const std::string startPage = parsed.Positional[1];
    const std::string output = parsed.Value("--output");
    if (output.empty())
        throw UsageError("-o OUTPUT is missing");
    PackSettings settings;
    settings.Level = ParseLevel(parsed.Value("--level", "default"));
    settings.Jobs = ParseJobs(parsed);
    const bool quiet = parsed.Has("--quiet");
    const OutputCheck outputCheck = CheckOutputPath(output, "book", "book");
    // Serves only the wording of the closing message, but has to be found out now, while the
    // earlier file is still there to be probed.
    bool replacesBook = false;
    if (outputCheck.Replaces) {
        try {
            replacesBook = ProbeArchiveSource(output).IsBook;
        } catch (const Exception&) {
            replacesBook = true;   // a book, if a damaged one
        }
    }

    BookHeader header;   // every element shown, 541x332
    if (parsed.Values.count("--hide")) {
        for (const std::string& element : parsed.Values.at("--hide")) {
            // A negative result means an unknown name and must be caught before it is cast to an
            // index into Flags.
            const int found = book::FindBookFlag(element);
            if (found < 0)
                throw UsageError("unknown element \"" + element + "\" for --hide (" + book::BookFlagNameList() + ")");
            header.Flags[static_cast<size_t>(found)] = 0;
        }
    }
    if (parsed.Has("--size")) {
        const std::string size = parsed.Value("--size");
        // Splits at the first 'x'. "800x600x2" leaves "600x2" for the height, which ParseDimension
        // refuses.
        const auto x = size.find('x');
        if (x == std::string::npos)
            throw UsageError("--size wants WIDTHxHEIGHT in pixels, not \"" + size + "\"");
        header.WindowWidth = ParseDimension(size.substr(0, x), size);
        header.WindowHeight = ParseDimension(size.substr(x + 1), size);
    }
    header.KeepWindowSize = parsed.Has("--keep-size") ? 1 : 0;
    header.DialogBorder = parsed.Has("--dialog-border") ? 1 : 0;

    const auto items = CollectFiles(sourceDir, output, settings.Jobs);
    const std::string rel = ResolveStartPage(sourceDir, startPage, items);
    WarnIfNotHtml(rel);
    // The viewer drops a drive prefix; one is written as every book has it.
    header.StartPage = "C:\\";
    // Rewrites the path in Windows form: "pages/index.html" is stored as "C:\pages\index.html".
    for (const char c : rel)
        header.StartPage += c == '/' ? '\\' : c;
    // An explicitly given title is taken as it is, even an empty one; the fallbacks apply only
    // when the option is absent.
    if (parsed.Has("--title")) {
        header.BookTitle = parsed.Value("--title");
    } else {
        for (const PackItem& item : items)
            if (item.Relative == rel)
                header.BookTitle = PageTitle(item.Path);
        // The path is made canonical first because "." or "book/" has no usable last element of
        // its own.
        if (header.BookTitle.empty())
            header.BookTitle = fs::path(CanonicalPath(sourceDir)).filename().string();
    }

    std::string viewer = parsed.Value("--viewer");
    if (viewer.empty()) {
        viewer = DefaultViewerPath();
        if (viewer.empty())
            throw Exception("book-binder cannot find its own file (is /proc mounted?), so not the viewer "
                            "beside it either; give one with --viewer PATH");
        if (!FileExists(viewer))
            throw Exception("no viewer found at \"" + viewer + "\" (give one with --viewer PATH)");
    }

    // --portable: the program patched is the launcher, and the runtime that it
    // unpacks and starts the viewer from goes between it and the book image.
    PortableParts portable;
    const bool isPortable = parsed.Has("--portable");
    if (isPortable) {
        if (parsed.Has("--viewer"))
            throw UsageError("--portable books carry the viewer of their runtime; --viewer does not go with it");
        // Up to here viewer only tells which folder holds the parts. From the next line on it
        // names the launcher, so every check and the patch below apply to that program.
        portable = LoadPortableParts(fs::path(viewer).parent_path().string());
        viewer = portable.Launcher;
    }
    TFileStatus viewerStat;
    if (!GetFileStatus(viewer, viewerStat))
        RaiseLastOSError("Cannot find the viewer \"" + viewer + "\"");
    if (!viewerStat.IsRegular)
        throw Exception("the viewer \"" + viewer + "\" is not a regular file");
    std::vector<uint8_t> program = ReadWholeFile(viewer);
    if (program.size() > static_cast<size_t>(INT32_MAX))
        throw Exception("the viewer \"" + viewer + "\" is 2 GiB or larger; a book cannot be attached to it");

    // Exactly one free locator is required. An attached one is looked for first, so that a program
    // already carrying a book gets that message and not one about the number of places.
    const auto places = FindLocatorPlaces(program.data(), program.size(), false);
    for (const LocatorPlace& place : places)
        if (place.Location.Attached)
            throw Exception("the viewer \"" + viewer +
                            "\" already carries a book; bind with a viewer that has none (book-viewer as built "
                            "or installed)");
    if (places.empty())
        throw Exception("the viewer \"" + viewer +
                        "\" is no book viewer: it holds no place where a book can be attached (no book locator)");
    if (places.size() > 1)
        throw Exception(FormatText("the viewer \"%s\" holds the book locator in %zu places; cannot tell where "
                                   "to attach the book",
                                   viewer.c_str(), places.size()));

    // BookOffset: the viewer's length, patched into locator data bytes 1..4
    // (little-endian, as every integer of the book image).
    const uint64_t runtimeBytes = isPortable ? portable.Runtime.size() + runtime::TrailerSize : 0;
    // The sum is made in 64 bits and tested before the cast, so the signed 32-bit BookOffset
    // cannot wrap.
    if (program.size() + runtimeBytes > static_cast<size_t>(INT32_MAX))
        throw Exception("the launcher and its runtime are 2 GiB or larger; BookOffset cannot address that");
    // This is where the header's first byte will land. For a plain viewer of 3,000,000 bytes it is
    // 3,000,000; a portable book adds the runtime and its trailer, so RuntimeTrailer has to yield
    // exactly TrailerSize bytes.
    const auto bookOffset = static_cast<int32_t>(program.size() + runtimeBytes);
    const BookRecord locator = book::AttachedLocator(bookOffset);
    // Overwrites bytes in place, so program keeps the length from which the offset was just
    // computed.
    std::copy(locator.begin(), locator.end(), program.begin() + places.front().Offset);

    // The book takes over the viewer's permission bits without setuid, setgid or sticky. A viewer
    // of mode 0750 gives 0750, but 0644 has no execute bit and becomes 0755, since the book must
    // be able to run.
    unsigned mode = viewerStat.Mode & 0777u;
    if ((mode & 0111u) == 0)
        mode = 0755;

    CheckArchiveLimit(items, settings.Level);
    TProgress progress("binding", quiet);
    const std::string headerBytes = book::SerializeBookHeader(header);
    int64_t archiveLength = 0;
    // The order of these writes is the file's layout and must agree with bookOffset: anything
    // added ahead of headerBytes has to be counted there too.
    WriteOutputFile(output, mode, [&](TFileStream& file) {
        TWriteBehindStream stream(file);
        stream.WriteBuffer(program.data(), static_cast<int64_t>(program.size()));
        if (isPortable) {
            stream.WriteBuffer(portable.Runtime.data(), static_cast<int64_t>(portable.Runtime.size()));
            const std::string trailer = RuntimeTrailer(program.size(), portable);
            stream.WriteBuffer(trailer.data(), static_cast<int64_t>(trailer.size()));
        }
        stream.WriteBuffer(headerBytes.data(), static_cast<int64_t>(headerBytes.size()));
        archiveLength = WriteArchive(items, stream, settings, &progress);
    });
    // The viewer figure is bookOffset, so for a portable book it covers launcher, runtime and
    // trailer. replacesBook is tested before Replaces because it is the narrower case.
    if (!quiet)
        std::printf("bound %zu files into %s (\"%s\", viewer %d bytes, book %lld bytes)%s\n", items.size(),
                    output.c_str(), header.BookTitle.c_str(), bookOffset,
                    static_cast<long long>(archiveLength + static_cast<int64_t>(headerBytes.size())),
                    replacesBook               ? "; replaced the book that was there"
                    : outputCheck.Replaces ? "; replaced the file that was there"
                                           : "");
    // Comes after the output is written, so the entry is made for a book that already exists.
    if (parsed.Has("--desktop-file")) {
        const DesktopEntry entry = WriteDesktopEntry(output, {}, {});
        if (!quiet)
            std::printf("desktop entry %s%s\n", entry.Path.c_str(),
                        entry.Replaced ? " (replaced the one written before for this book)" : "");
    }
    return 0;
}

}  // namespace binder
