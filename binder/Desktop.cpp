/*
 * Turns a bound book into a desktop menu entry. The command parses its arguments and passes them
 * on; the writer probes the book, derives an id from its path, then writes an icon and a text file
 * that share that id as their name. Text taken from the book or the file system goes through the
 * escaping helpers before it enters the entry.
 */
#include "Binder.h"

#include "app/BookWindowClass.h"
#include "launcher/RuntimePack.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"

#include <cstdio>
#include <cstdlib>

// The program icon as a PNG (drawn from the viewer's MAINICON), made part of the
// binder by the build.
extern const unsigned char BookIconPng[];
// The array above is declared without a bound, so sizeof cannot give its length here.
extern const unsigned BookIconPngSize;

namespace binder {

namespace {

// A desktop entry's string value: backslash, newline, tab and return escaped.
std::string EntryValue(const std::string& text)
{
    std::string out;
    // One pass over the input, so the backslashes added here are not escaped again.
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

// The program's path as one argument of Exec: quoted, with the characters that
// are special inside the quotes escaped, and "%" doubled (field codes); then
// escaped once more as a string value.
std::string ExecValue(const std::string& path)
{
    std::string quoted = "\"";
    // Example: /b/$5 100% becomes "/b/\$5 100%%" after this loop, quotes included, and EntryValue
    // then doubles the backslash: "/b/\\$5 100%%".
    for (const char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return EntryValue(quoted);
}

std::string DefaultEntryFolder()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    // A relative or empty XDG_DATA_HOME is ignored and HOME decides instead.
    if (data && *data == '/')
        return std::string(data) + "/applications";
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        throw Exception("HOME is not set; give the folder for the desktop entry with -o DIR");
    return std::string(home) + "/.local/share/applications";
}

} // namespace

std::string DesktopEntryId(const std::string& canonicalBook)
{
    const auto slash = canonicalBook.find_last_of('/');
    const std::string fileName = slash == std::string::npos ? canonicalBook : canonicalBook.substr(slash + 1);
    // The sum covers the whole path, not just the file name, so books of the same name in
    // different folders get different ids.
    const uint64_t sum = runtime::Fnv1a64(reinterpret_cast<const uint8_t*>(canonicalBook.data()),
                                          canonicalBook.size(), runtime::FnvStart);
    return BookWindowClass(fileName) + "-" + runtime::ChecksumName(sum).substr(8);
}

DesktopEntry WriteDesktopEntry(const std::string& book, const std::string& dirArg, const std::string& name)
{
    // Throws for a missing file, a folder or a damaged book header, before anything is created on
    // disk.
    const ArchiveSource source = ProbeArchiveSource(book);
    if (!source.IsBook)
        throw Exception("\"" + book + "\" is no book program" +
                        (source.UnattachedViewer ? " (a book viewer with no book attached)" : ""));
    const std::string program = CanonicalPath(book);
    const std::string binder = ExecutablePath();
    if (binder.empty())
        throw Exception("book-binder cannot find its own file (is /proc mounted?), which the entry starts the "
                        "book with");
    // Made from the stored title, not from name: a name given by the caller changes only what the
    // entry shows.
    const std::string windowClass = BookWindowClass(source.Header.BookTitle);
    const std::string id = DesktopEntryId(program);
    const std::string dir = dirArg.empty() ? DefaultEntryFolder() : dirArg;
    if (!ForceDirectories(dir))
        RaiseLastOSError("Cannot create the folder \"" + dir + "\"");
    const std::string folder = CanonicalPath(dir);

    const std::string icon = folder + "/" + id + ".png";
    // The icon goes first: if writing it throws, no entry is left pointing at an icon that was not
    // written.
    WriteOutputFile(icon, 0644, [](TFileStream& file) { file.WriteBuffer(BookIconPng, BookIconPngSize); });
    // The shown name falls back in steps: the caller's name, the book's title, then the window
    // class when both are empty.
    const std::string title = name.empty() ? source.Header.BookTitle : name;
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Version=1.0\n"
                       "Name=" + EntryValue(title.empty() ? windowClass : title) + "\n"
                       "Comment=" + EntryValue("A book made with book-binder") + "\n"
                       "Exec=" + ExecValue(binder) + " read " + ExecValue(program) + "\n"
                       "Icon=" + EntryValue(icon) + "\n"
                       "Terminal=false\n"
                       "Categories=Education;\n"
                       "StartupWMClass=" + EntryValue(windowClass) + "\n";
    DesktopEntry entry;
    entry.Path = folder + "/" + id + ".desktop";
    // Must be asked before the write below, after which the file exists in any case.
    entry.Replaced = FileExists(entry.Path);
    WriteOutputFile(entry.Path, 0644,
                    [&](TFileStream& file) { file.WriteBuffer(text.data(), static_cast<int64_t>(text.size())); });
    return entry;
}

int CmdDesktop(const std::vector<std::string>& args)
{
    // Neither option is repeatable, so giving one twice is a UsageError. One left out arrives
    // below as an empty string, which selects the default folder or the book's own title.
    const ParsedArgs parsed = ParseArgs(args, {
                                                  {"--output", "-o", true, false},
                                                  {"--name", "", true, false},
                                              });
    if (parsed.Positional.size() != 1)
        throw UsageError(parsed.Positional.empty() ? "BOOK is missing" : "too many arguments");
    const DesktopEntry entry =
        WriteDesktopEntry(parsed.Positional[0], parsed.Value("--output"), parsed.Value("--name"));
    // The path alone on stdout, for scripts; the replacement said beside it.
    std::printf("%s\n", entry.Path.c_str());
    if (entry.Replaced)
        std::fprintf(stderr, "book-binder desktop: replaced the entry written before for this book\n");
    return 0;
}

}  // namespace binder
