/*
 * Works out from lists carried in the pack whether this machine can run the runtime, then makes
 * the unpacked runtime startable here. ReadRequirements feeds CheckHost, and the plan it returns
 * drives PrepareRuntime, LoadProblem and SetLibraryPath. PrepareRuntime has to come before
 * LoadProblem, which starts the loader through the link PrepareRuntime puts in place. A host that
 * falls short ends the process in Explain, while a damaged pack or a failed file operation is
 * thrown for the caller to report.
 */
#include "PortableStart.h"
#include "RuntimeCache.h"
#include "X11Message.h"

#include <zstd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace portable {

// LoadProblem takes the first entry as the viewer, so the order matters; PrepareRuntime sets the
// interpreter field of both.
const char* const Programs[2] = {"book-viewer", "QtWebEngineProcess"};

namespace {

using cache::ReadFully;

// Reads errno when it is called, so it belongs right after the call that failed.
std::runtime_error Failure(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// One entry of the pack, inflated; empty when the pack holds no such entry.
std::string ReadEntry(int book, uint64_t packOffset, const std::vector<runtime::Entry>& entries,
                      const std::string& path)
{
    for (const runtime::Entry& e : entries) {
        if (e.Path != path)
            continue;
        std::string content;
        std::vector<uint8_t> in;
        for (const runtime::Frame& f : e.Frames) {
            // One buffer serves all frames in turn, while content grows by each frame's inflated
            // length: frames of 100 and 40 bytes land at 0 and 100, giving 140.
            in.resize(f.CompressedLength);
            const size_t at = content.size();
            content.resize(at + f.Length);
            // Frame offsets count from the pack's first byte, so the pack's place in the book is
            // added.
            if (!ReadFully(book, in.data(), in.size(), packOffset + f.Offset))
                throw std::runtime_error("cannot read the runtime's " + path);
            const size_t n = ZSTD_decompress(content.data() + at, f.Length, in.data(), in.size());
            // A frame that inflates to less than its stated length would leave zero bytes from the
            // resize in the text, so anything but the exact length counts as damage.
            if (ZSTD_isError(n) || n != f.Length)
                throw std::runtime_error("the runtime in this book is damaged (" + path + ")");
        }
        return content;
    }
    // A caller cannot tell a missing entry from one without content: both give an empty string.
    return {};
}

bool HasEntry(const std::vector<runtime::Entry>& entries, const std::string& path)
{
    for (const runtime::Entry& e : entries)
        if (e.Path == path)
            return true;
    return false;
}

// Closes every descriptor but 0, 1 and 2 (in a child about to exec).
void KeepOnlyStandardDescriptors()
{
    // The numbers are collected first and closed afterwards, since closing while reading would
    // change the very folder being listed. The entries "." and ".." become 0 in atoi and drop out
    // with the standard three.
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        std::vector<int> open;
        while (const dirent* d = ::readdir(dir))
            if (const int fd = std::atoi(d->d_name); fd > 2)
                open.push_back(fd);
        ::closedir(dir);
        for (const int fd : open)
            ::close(fd);
        return;
    }
    // Without /proc, every number up to the limit is tried; a limit that is unknown (-1) counts as
    // 1024.
    for (long fd = 3, max = ::sysconf(_SC_OPEN_MAX); fd < (max > 0 ? max : 1024); ++fd)
        ::close(static_cast<int>(fd));
}

std::string OnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    // With "/a:/b" the first turn takes "/a" and moves to 3, the second finds no colon, takes "/b"
    // and moves to 6, past the size of 5, which ends the loop.
    for (size_t at = 0; at <= folders.size();) {
        size_t colon = folders.find(':', at);
        if (colon == std::string::npos)
            colon = folders.size();
        const std::string folder = folders.substr(at, colon - at);
        at = colon + 1;
        // Empty and relative entries are passed over, so a program is not picked up from whatever
        // folder the book was started in.
        if (folder.empty() || folder[0] != '/')
            continue;
        const std::string candidate = folder + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// The interpreter field of the ELF program at path: its offset and room.
bool InterpreterField(int fd, uint64_t& offset, uint64_t& room)
{
    Elf64_Ehdr eh {};
    // The entry size must equal the struct's, because the loop below steps through the program
    // headers by sizeof ph.
    if (!ReadFully(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr))
        return false;
    for (uint16_t k = 0; k < eh.e_phnum; ++k) {
        Elf64_Phdr ph {};
        if (!ReadFully(fd, &ph, sizeof ph, eh.e_phoff + uint64_t(k) * sizeof ph))
            return false;
        // The file size of this segment is the room for the path, its terminating NUL included.
        // offset and room are set only on this way out.
        if (ph.p_type == PT_INTERP) {
            offset = ph.p_offset;
            room = ph.p_filesz;
            return true;
        }
    }
    return false;
}

// The interpreter field of program as it stands, resized to its room; empty when
// the program has none.
std::string ReadInterpreter(int folderFd, const std::string& program, uint64_t& offset)
{
    const int fd = ::openat(folderFd, program.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throw Failure("cannot open " + program);
    uint64_t room = 0;
    std::string field;
    if (InterpreterField(fd, offset, room)) {
        field.resize(room);
        if (!ReadFully(fd, field.data(), field.size(), offset))
            field.clear();
    }
    ::close(fd);
    // No field, a failed read and a field of no bytes all end in this exception, so callers get at
    // least one byte, and the string's size is the room in the file.
    if (field.empty())
        throw std::runtime_error("the runtime's " + program + " has no interpreter to set");
    return field;
}

// Overwrites the path inside the program file without changing the field's length, so nothing else
// in the file moves. The rest of the room is filled with NULs, which wipes out the tail of a
// longer path written before.
void WriteInterpreter(int folderFd, const std::string& program, const std::string& interpreter)
{
    uint64_t offset = 0;
    const std::string field = ReadInterpreter(folderFd, program, offset);
    std::string wanted = interpreter;
    wanted.resize(field.size(), '\0');
    if (field == wanted)
        return;
    // One byte stays for the NUL: a room of 256 takes a path of 255. The message then names 223,
    // as "/book-viewer", a slash with the 16-digit name and "/ld" use up 32.
    if (interpreter.size() + 1 > field.size())
        throw std::runtime_error("the cache folder's path is too long for the runtime (at most " +
                                 std::to_string(field.size() - 1 - std::strlen("/book-viewer/0123456789abcdef/ld")) +
                                 " characters): " + interpreter);
    const int out = ::openat(folderFd, program.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (out < 0) {
        // Started already: by another book's start that wrote the same field first.
        if (errno == ETXTBSY && ReadInterpreter(folderFd, program, offset) == wanted)
            return;
        throw Failure("cannot write " + program);
    }
    // The program is open for writing here, so a test that pauses at this point keeps it in the
    // state where starting it fails with ETXTBSY.
    cache::PauseForTest(cache::InterpreterPauseVariable, "writing " + program);
    // The whole field goes out in one write, and the result of close counts too, since some file
    // systems report a failed write only there.
    const bool written = ::pwrite(out, wanted.data(), wanted.size(), static_cast<off_t>(offset)) ==
                         static_cast<ssize_t>(wanted.size());
    if (::close(out) != 0 || !written)
        throw Failure("cannot write " + program);
}

} // namespace

host::Requirements ReadRequirements(int book, uint64_t packOffset, const std::vector<runtime::Entry>& entries)
{
    host::Requirements needs;
    needs.Libraries = host::ParseLibraries(ReadEntry(book, packOffset, entries, "host-libraries.txt"));
    host::ParseCRuntime(ReadEntry(book, packOffset, entries, "c-runtime.txt"), needs);
    host::ParseFallbackNeeds(ReadEntry(book, packOffset, entries, "fallback-needs.txt"), needs);
    const std::string prefix = "lib/fallback/";
    for (const runtime::Entry& e : entries) {
        if (e.Path.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string rest = e.Path.substr(prefix.size());
        const size_t slash = rest.find('/');
        // Only a file named like its folder counts: "lib/fallback/libx.so.1/libx.so.1" adds
        // libx.so.1, while another file in that folder adds nothing.
        if (slash != std::string::npos && rest.substr(slash + 1) == rest.substr(0, slash))
            needs.Fallbacks.push_back(rest.substr(0, slash));
    }
    const size_t slash = needs.Interpreter.rfind('/');
    // The carried loader is looked for under the host loader's file name:
    // "/lib64/ld-linux-x86-64.so.2" asks for "lib/c/ld-linux-x86-64.so.2". For a path with no
    // slash, npos + 1 wraps to 0 and the whole name is used.
    needs.CarriesC = !needs.Interpreter.empty() && HasEntry(entries, "lib/c/libc.so.6") &&
                     HasEntry(entries, "lib/c/" + needs.Interpreter.substr(slash + 1));
    needs.CarriesCxx = HasEntry(entries, "lib/cxx/libstdc++.so.6") && HasEntry(entries, "lib/cxx/libgcc_s.so.1");
    return needs;
}

host::Plan CheckHost(const host::Requirements& needs)
{
    const host::LibraryFinder finder{host::Loader{}};
    const host::Plan plan = host::MakePlan(
        needs, [&](const std::string& soname) { return finder.Find(soname); }, host::Defined);
    // Explain does not return, so missing libraries are reported ahead of a C runtime that is too
    // old, and a plan that reaches the caller has neither.
    if (!plan.Missing.empty())
        Explain(host::MissingMessage(plan.Missing));
    if (!plan.MissingCRuntime.empty())
        Explain("This book cannot open: this computer's C or C++ runtime is older than the book needs (" +
                plan.MissingCRuntime + ").");
    return plan;
}

void PrepareRuntime(int folderFd, const std::string& folder, const host::Plan& plan, const host::Requirements& needs)
{
    if (needs.Interpreter.empty())
        return;
    // One start at a time: a program that one start holds open for writing cannot be
    // started by another (ETXTBSY), so a second start waits until the first has
    // written the fields, finds them written and leaves them alone. The lock ends
    // with this function, before anyone starts the viewer.
    struct Lock {
        int Fd;
        // Unlocking is explicit because the caller keeps folderFd open after this function, and
        // the open descriptor would go on holding the lock. It runs on each early return and
        // exception as well.
        ~Lock() { ::flock(Fd, LOCK_UN); }
    } lock{folderFd};
    while (::flock(folderFd, LOCK_EX) != 0)
        if (errno != EINTR)
            throw Failure("cannot lock the runtime folder " + folder);
    for (const char* program : Programs)
        WriteInterpreter(folderFd, program, folder + "/" + LoaderLink);
    const std::string target = host::LoaderTarget(plan, needs);
    char current[4096];
    // readlinkat adds no NUL, so the text is built from the returned length. A missing link gives
    // -1 and falls through to making one.
    const ssize_t n = ::readlinkat(folderFd, LoaderLink, current, sizeof current);
    if (n >= 0 && std::string(current, static_cast<size_t>(n)) == target)
        return;
    // A new link renamed over the old one: a program starting meanwhile sees one or the other.
    const std::string temp = "." + std::string(LoaderLink) + "-" + std::to_string(::getpid());
    ::unlinkat(folderFd, temp.c_str(), 0);
    // The name holds the process id, such as ".ld-1234". symlinkat refuses a name that exists,
    // hence the removal of a leftover just before.
    if (::symlinkat(target.c_str(), folderFd, temp.c_str()) != 0)
        throw Failure("cannot make the runtime's loader link in " + folder);
    if (::renameat(folderFd, temp.c_str(), folderFd, LoaderLink) != 0) {
        ::unlinkat(folderFd, temp.c_str(), 0);
        throw Failure("cannot put the runtime's loader link in place in " + folder);
    }
}

std::string LoadProblem(const std::string& folder, const host::Plan& plan, const host::Requirements& needs)
{
    if (needs.Interpreter.empty())
        return {};
    int out[2];
    // When no pipe or, further down, no process can be made, the check is skipped and reports no
    // problem, so the start goes on.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    const std::string loader = folder + "/" + LoaderLink, viewer = folder + "/" + Programs[0];
    const std::string libraryPath = host::LibraryPath(plan);
    const pid_t child = ::fork();
    // The copies on 1 and 2 lose the close-on-exec flag, so the loader's list and its errors both
    // reach the pipe. With --list the loader resolves the viewer's libraries and prints them
    // without running the viewer.
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        KeepOnlyStandardDescriptors();
        if (libraryPath.empty())
            ::unsetenv("LD_LIBRARY_PATH");
        else
            ::setenv("LD_LIBRARY_PATH", libraryPath.c_str(), 1);
        ::execl(loader.c_str(), loader.c_str(), "--list", viewer.c_str(), static_cast<char*>(nullptr));
        std::printf("cannot start the loader %s: %s\n", loader.c_str(), std::strerror(errno));
        // _exit does not flush stdio, and text bound for a pipe waits in its buffer.
        std::fflush(stdout);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string said;
    char buffer[4096];
    // Reads to the end before waiting for the child: a child that filled the pipe with nobody
    // reading would never exit. The end comes only because the parent closed its own writing end
    // above.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        said.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    // The test on child keeps a failed fork's -1 away from waitpid, where it would mean any child.
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (child < 0)
        return {};
    std::string problems;
    size_t at = 0;
    for (size_t end; (end = said.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = said.substr(at, end - at);
        // A line such as "libx.so.1 => not found", indented by a tab, is kept without the tab;
        // lines for libraries that were found are dropped.
        if (line.find("not found") != std::string::npos || line.find("error while loading") != std::string::npos) {
            line.erase(0, line.find_first_not_of(" \t"));
            problems += (problems.empty() ? "" : "\n") + line;
        }
    }
    // Covers a loader that could not be started (status 127), died from a signal or failed in
    // words not searched for above.
    if (problems.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        problems = "the loader " + loader + " could not load the viewer";
    return problems;
}

// Sets the same value LoadProblem gave its child, so the viewer runs with the path that was
// checked. The reader's own value is replaced or removed, so it has to be noted before this call.
void SetLibraryPath(const host::Plan& plan)
{
    const std::string path = host::LibraryPath(plan);
    if (path.empty())
        ::unsetenv("LD_LIBRARY_PATH");
    else
        ::setenv("LD_LIBRARY_PATH", path.c_str(), 1);
}

void Explain(const std::string& text)
{
    // Written to stderr first, so the message is out even if no window can be opened.
    std::fprintf(stderr, "book: %s\n", text.c_str());
    std::fflush(stderr);
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    bool shown = false;
    if ((x && *x) || (wayland && *wayland)) {
        const std::string title = "Book";
        // Each string is handed over as one argument with no shell between, so quotes and line
        // breaks in the text arrive unchanged.
        const std::vector<std::vector<std::string>> dialogs = {
            {"zenity", "--error", "--no-markup", "--title=" + title, "--text=" + text},
            {"kdialog", "--title", title, "--error", text},
            {"xmessage", "-center", "-buttons", "OK:0", text},
        };
        for (const auto& dialog : dialogs) {
            const std::string program = OnPath(dialog[0]);
            if (program.empty())
                continue;
            // The pointers lead into dialog's own strings, which stay alive through the fork and
            // exec.
            std::vector<char*> argv;
            for (const std::string& a : dialog)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            const pid_t child = ::fork();
            if (child == 0) {
                KeepOnlyStandardDescriptors();
                ::execv(program.c_str(), argv.data());
                ::_exit(127);
            }
            int status = 0;
            // Waits until the reader closes the dialog, so the process does not end while the
            // message is still on the screen.
            while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            // Shown, whatever button closed it; not when it could not start (not
            // found or not executable, a library missing: 127 and 126 from the
            // loader and the shell) or died on the way: then the next one.
            const bool started = child > 0 && WIFEXITED(status) && WEXITSTATUS(status) != 127 &&
                                 WEXITSTATUS(status) != 126;
            if (started) {
                shown = true;
                break;
            }
        }
    }
    // No dialog program that starts: a window of the launcher's own, on an X
    // display (Wayland alone has no protocol this program can speak by itself).
    if (!shown && x && *x) {
        std::string why;
        if (!x11::ShowMessage(text, why))
            std::fprintf(stderr, "book: cannot show this in a window either: %s\n", why.c_str());
    }
    // Reached whether or not a window was shown. std::exit does not unwind the stack, so
    // destructors of the callers' local objects do not run.
    std::exit(1);
}

} // namespace portable
