// book-binder: packs a folder of HTML into a ZLB archive, binds it to a copy of
// book-viewer, and lists, verifies, extracts and describes books and archives.
// Exit codes: 0 done, 1 failed (message on stderr), 2 bad usage.
#include "Binder.h"

#include "platform/Errors.h"
#include "platform/FileSystem.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace binder {

namespace {

// One row of the table main works from. Name is compared with the first argument, Run gets the
// arguments after it, and its return value becomes the exit code unless the final flush fails.
// Help owns its text because bind's is joined together at start-up.
struct Command {
    const char* Name;
    int (*Run)(const std::vector<std::string>&);
    const char* Usage;
    std::string Help;
};

// "  --hide ELEMENT" and what it takes, the element names filled in from the one
// list of them and wrapped below the option's text.
std::string HideOptionHelp()
{
    // The longest a line may grow before a name moves down. The opening line is 36 characters
    // long, so a name of 44 still fits on it (36 + 1 + 44 = 81) and one of 45 starts a new line.
    constexpr size_t Width = 81;
    // 24 is the column where the options' descriptions begin in the help texts below, so wrapped
    // names line up with them.
    const std::string indent(24, ' ');
    std::string help;
    std::string line = "  --hide ELEMENT        hide one of:";
    for (const char* name : BookFlagNames) {
        if (line.size() + 1 + std::strlen(name) > Width) {
            help += line + "\n";
            line = indent + name;
        } else {
            line += std::string(" ") + name;
        }
    }
    // The loop hands over a line just when the next name does not fit, so the last one is still
    // pending here. The closing note is not counted against Width.
    return help + line + " (repeatable)\n";
}

// PrintOverview prints the rows in this order. Names must differ, because main's search keeps the
// last match. A Help text has to end with its own newline, as main prints none after it.
const Command Commands[] = {
    {"pack", CmdPack,
     "book-binder pack SOURCE_DIR -o ARCHIVE [--level fastest|default|maximum|store] [--raw-registry] "
     "[--jobs N] [--quiet]",
     "Packs every file below SOURCE_DIR into the ZLB archive ARCHIVE (written under a\n"
     "temporary name and renamed when complete). Symbolic links are followed: a link\n"
     "is packed as what it points to, under the link's name; a link that leads back\n"
     "into its own folder, a dangling link and special files are refused, as are\n"
     "names the archive cannot hold (over 255 bytes, or holding a backslash). ARCHIVE\n"
     "itself is never packed, even inside SOURCE_DIR. Empty folders are not stored:\n"
     "the archive holds files only. Files are compressed on every core; the archive's\n"
     "bytes are the same whatever the number of threads.\n"
     "  -o, --output ARCHIVE  the archive to write\n"
     "  --level LEVEL         fastest, default (the default), maximum, or store\n"
     "  --raw-registry        store the registry uncompressed\n"
     "  -j, --jobs N          compress on N threads (default: one per core)\n"
     "  -q, --quiet           no progress on the terminal, no summary line\n"},
    {"list", CmdList, "book-binder list ARCHIVE",
     "One line per entry in registry order: index, content size, packed size,\n"
     "stored/deflated, CRC-32, stored path and name. ARCHIVE may be a book program.\n"},
    {"verify", CmdVerify, "book-binder verify ARCHIVE",
     "Checks the archive's CRC and unpacks every entry to memory checking its CRC.\n"
     "Prints \"OK\" and the entry count. ARCHIVE may be a book program.\n"},
    {"extract", CmdExtract, "book-binder extract ARCHIVE DIR",
     "Unpacks every entry below DIR (created when missing) in its stored folder,\n"
     "checking each entry's CRC; existing files are overwritten. ARCHIVE may be a\n"
     "book program.\n"},
    {"bind", CmdBind,
     "book-binder bind SOURCE_DIR START_PAGE -o OUTPUT [--title TEXT] [--viewer PATH] [--size WxH] "
     "[--keep-size] [--dialog-border] [--hide ELEMENT]... [--level LEVEL] [--jobs N] [--quiet] "
     "[--desktop-file] [--portable]",
     "Makes the book program OUTPUT: a copy of the viewer with the book's settings and\n"
     "the archive of SOURCE_DIR attached. SOURCE_DIR is packed as by \"pack\" (links\n"
     "followed, OUTPUT itself left out).\n"
     "  START_PAGE            the first page, a file inside SOURCE_DIR (a relative\n"
     "                        path is taken inside SOURCE_DIR)\n"
     "  -o, --output OUTPUT   the book program to write\n"
     "  --title TEXT          the book's title (default: the start page's <title>,\n"
     "                        else SOURCE_DIR's folder name)\n"
     "  --viewer PATH         the viewer to copy (default: book-viewer beside\n"
     "                        book-binder, else the installed one)\n"
     "  --size WxH            the window's size in pixels (default 541x332)\n"
     "  --keep-size           keep that size (otherwise the window starts maximised)\n"
     "  --dialog-border       give the window a fixed dialog frame\n"
         + HideOptionHelp() +
     "  --level LEVEL         fastest, default, maximum or store\n"
     "  -j, --jobs N          compress on N threads (default: one per core)\n"
     "  -q, --quiet           no progress on the terminal, no summary line\n"
     "  --desktop-file        also write a desktop entry and icon for the book (as\n"
     "                        \"desktop\" does, into the default folder)\n"
     "  --portable            a book that carries its own runtime (the viewer, Qt and\n"
     "                        the engine): the launcher book-launcher and the runtime\n"
     "                        book-runtime.pack beside book-viewer, for readers with no Qt\n"},
    {"info", CmdInfo, "book-binder info BOOK",
     "Describes a book program: whether a book is attached, where the book starts in\n"
     "the file, the ten elements, the window settings, title, start page, and the\n"
     "archive's entry count and whether its CRC holds.\n"},
    {"desktop", CmdDesktop, "book-binder desktop BOOK [-o DIR] [--name TEXT]",
     "Writes a desktop entry ID.desktop and its icon ID.png for the book program BOOK,\n"
     "so the book can be started from the desktop's menu. ID is made from the book\n"
     "file's name and its full path (\"book-my-book-1f2e3d4c\"), so every book file\n"
     "has an entry of its own; writing it again for the same file replaces it (said\n"
     "on stderr). The entry starts the book through \"book-binder read\", so it opens\n"
     "also when the book has lost its execute bit, and names the window class the\n"
     "book's window carries. Prints the entry's path.\n"
     "  -o, --output DIR      the folder to write to (default:\n"
     "                        $XDG_DATA_HOME/applications, else\n"
     "                        ~/.local/share/applications)\n"
     "  --name TEXT           the name in the menu (default: the book's title)\n"},
    {"read", CmdRead, "book-binder read BOOK",
     "Opens the book BOOK (plain or portable) as if it had been started, whatever\n"
     "its mode: a book that may be started is started; one that may not (no execute\n"
     "bit, a file system mounted noexec) is opened, without copying it, by the viewer\n"
     "beside book-binder or the installed one, which reads the book from the file.\n"},
};

// The caller picks the stream: stdout when the overview was asked for, stderr when it follows a
// mistake, so a script reading stdout does not take it for results.
void PrintOverview(FILE* to)
{
    std::fprintf(to, "usage: book-binder COMMAND [ARGS]...\n\ncommands:\n");
    for (const Command& c : Commands)
        std::fprintf(to, "  %s\n", c.Usage);
    std::fprintf(to, "  book-binder --version\n");
    std::fprintf(to, "\n\"book-binder COMMAND --help\" describes one command.\n"
                     "Exit status: 0 done, 1 failed (the reason on stderr), 2 bad usage.\n");
}

// Runs before the command parses its arguments, so help is given even when required ones are
// missing. It does not know which options take a value: in "--title -h" the "-h" counts as a
// request for help.
bool WantsHelp(const std::vector<std::string>& args)
{
    for (const std::string& a : args) {
        if (a == "--")
            return false;
        if (a == "--help" || a == "-h")
            return true;
    }
    return false;
}

} // namespace

const char* BinderVersion()
{
    return BOOK_VERSION;
}

// Tells where to look, not that a viewer is there: the path beside the program is tested, the
// installed one is returned as computed. A caller has to be ready for an empty string and for a
// path with no file behind it.
std::string DefaultViewerPath()
{
    // Beside book-binder in the build folder; in an installed tree the viewer
    // lives off PATH, in its own folder. Empty when book-binder cannot tell where
    // it is itself (no /proc).
    const std::string selfPath = ExecutablePath();
    if (selfPath.empty())
        return {};
    const std::filesystem::path self = std::filesystem::path(selfPath).parent_path();
    const std::filesystem::path beside = self / "book-viewer";
    if (FileExists(beside.string()))
        return beside.string();
    // lexically_normal folds ".." in the text without asking the disk: were the macro
    // "../lib/x/book-viewer", a binder in /usr/bin would give /usr/lib/x/book-viewer.
    return (self / BOOK_VIEWER_FROM_BINDER).lexically_normal().string();
}

}  // namespace binder

// Settles the words that are not commands first, then finds the row in Commands, answers a request
// for help, and runs the command last, inside the try block. A command may return its exit code or
// throw; the handlers turn a UsageError into 2 with the usage line and other standard exceptions
// into 1 with the reason.
int main(int argc, char** argv)
{
    using namespace binder;
    // A write past the file size limit fails as on a full disk (and is reported
    // that way) instead of ending the program with nothing said and files left.
    std::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        PrintOverview(stderr);
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        PrintOverview(stdout);
        return 0;
    }
    if (args[0] == "--version" || args[0] == "-V") {
        const std::string viewer = DefaultViewerPath();
        std::printf("book-binder %s\nviewer: %s\n", BinderVersion(),
                    viewer.empty() ? "unknown (book-binder cannot find its own file; is /proc mounted?)"
                                   : viewer.c_str());
        return 0;
    }
    const Command* command = nullptr;
    for (const Command& c : Commands)
        if (args[0] == c.Name)
            command = &c;
    if (!command) {
        // The options' nearness rule, over the commands' names.
        std::vector<OptionDef> names;
        // NearestOption compares OptionDef values, so each command name is wrapped in one, with
        // empty or false values after it.
        for (const Command& c : Commands)
            names.push_back({c.Name, "", false, false});
        // rfind with position 0 tests for a leading dash. A word such as "--lst" looks like an
        // option and not a command, so it gets no suggestion.
        const std::string nearest = args[0].rfind('-', 0) == 0 ? std::string() : NearestOption(args[0], names);
        // The joined string is a temporary that lives until the whole call ends, so its c_str() is
        // still valid while fprintf reads it.
        std::fprintf(stderr, "book-binder: unknown command \"%s\"%s\n", args[0].c_str(),
                     nearest.empty() ? "" : (" (did you mean \"" + nearest + "\"?)").c_str());
        PrintOverview(stderr);
        return 2;
    }
    args.erase(args.begin());
    if (WantsHelp(args)) {
        std::printf("usage: %s\n\n%s", command->Usage, command->Help.c_str());
        return 0;
    }
    try {
        const int code = command->Run(args);
        // Output may still wait in stdio's buffer, and a full disk can show up as late as this
        // flush. Without the check a truncated "list > file" could end with code 0. A failed flush
        // replaces whatever code the command returned.
        if (std::fflush(stdout) != 0) {
            std::fprintf(stderr, "book-binder %s: cannot write the output: %s\n", command->Name,
                         std::strerror(errno));
            return 1;
        }
        return code;
    } catch (const UsageError& e) {
        // Pushes out what the command had already printed, so that it stands before the error when
        // both streams go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "book-binder %s: %s\nusage: %s\n", command->Name, e.what(), command->Usage);
        return 2;
    } catch (const std::exception& e) {
        // The failure and what caused it, outermost first, on one line.
        std::string chain;
        for (const std::string& text : platform::ErrorChain(e))
            chain += (chain.empty() ? "" : ": ") + text;
        std::fflush(stdout);
        // The texts can contain file names, so control characters are escaped after joining: a
        // newline inside a name is shown as \n and the message stays on one line.
        std::fprintf(stderr, "book-binder %s: %s\n", command->Name, ShownText(chain).c_str());
        return 1;
    }
}
