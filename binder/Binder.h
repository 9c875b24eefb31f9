#pragma once
// book-binder's pieces: argument parsing, finding the book locator in a program
// file, collecting and packing a source folder, and the commands themselves.
#include "app/BookImage.h"
#include "archive/ZLIBArchive.h"
#include "platform/OutputFiles.h"
#include "platform/Streams.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace binder {

// Bad usage: exit code 2, the message followed by the command's usage line.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

// ---- arguments -------------------------------------------------------------

struct OptionDef {
    std::string Name;        // "--level"
    std::string ShortName;   // "-o", or empty
    bool TakesValue = false;
    bool Repeatable = false;
};

struct ParsedArgs {
    std::vector<std::string> Positional;
    std::map<std::string, std::vector<std::string>> Values;   // by long name
    std::set<std::string> Flags;                              // by long name

    bool Has(const std::string& name) const { return Flags.count(name) || Values.count(name); }
    // The option's value, or fallback when it was not given.
    std::string Value(const std::string& name, const std::string& fallback = {}) const;
};

// Options may stand anywhere; "--" ends them; "--name=value" and "--name value"
// both work. Unknown options and missing values are UsageError.
ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::vector<OptionDef>& options);

// The known option nearest to an unknown one (a unique abbreviation of it, else
// the one at most two edits away), or empty.
std::string NearestOption(const std::string& given, const std::vector<OptionDef>& options);

// ---- checks before work starts ------------------------------------------------

struct OutputCheck {
    bool Replaces = false;   // a regular file stands there and is replaced
};
// That output can be written as a new file or replace a regular one: its folder
// exists and may be written, and nothing but a regular file stands at its name.
// Throws Exception in the reader's words ("cannot write the book ...: ..."), naming
// what is written (what) and an example file name for a folder given as output.
OutputCheck CheckOutputPath(const std::string& output, const char* what, const char* example);
// Whether the name ends as the engine's HTML pages do (.html, .htm, .xhtml, .xht, .shtml).
bool IsHtmlPageName(const std::string& name);
// A warning on stderr when the start page is not named as an HTML page.
void WarnIfNotHtml(const std::string& startPage);

// ---- the book locator --------------------------------------------------------

// One place in a file that holds a locator-shaped record (length byte 8, four
// data bytes, "EXEH", zeros) with the attach marker directly behind it.
struct LocatorPlace {
    int64_t Offset = 0;   // of the locator's first byte
    BookLocation Location;
};
// Every such place in the file, in file order (stopAtFirst: at most one).
std::vector<LocatorPlace> FindLocatorPlaces(const std::string& fileName, bool stopAtFirst);
std::vector<LocatorPlace> FindLocatorPlaces(const uint8_t* data, size_t size, bool stopAtFirst);

// Where the archive lies inside a file given to list/verify/extract/info.
struct ArchiveSource {
    std::string FileName;
    bool IsBook = false;            // a program file with a book attached
    bool UnattachedViewer = false;  // a program file with the locator but no book
    int64_t LocatorOffset = -1;
    int32_t BookOffset = 0;
    BookHeader Header;
    int64_t ArchiveOffset = 0;      // of the archive's first byte
    int64_t ArchiveSize = 0;
};
// Throws Exception when the file cannot be read or its book header is unsound.
ArchiveSource ProbeArchiveSource(const std::string& fileName);

// Opens fileName in Archive: as a plain archive when it is one, else as a book
// program whose archive is copied out to scratch (the component reads archives by
// file name, from offset 0 to the end).
void OpenArchiveOrBook(const std::string& fileName, TZLBArchive& Archive, platform::TScratchFolder& scratch);
// Called while handling the failure to open fileName as a plain archive: the
// book program it is, whose archive to open instead. Otherwise the failure goes
// on (rethrown), or a viewer with no book attached is said to be one.
ArchiveSource BookBehindFailedOpen(const std::string& fileName);
// The archive of a book found by ProbeArchiveSource.
void OpenBookArchive(const ArchiveSource& source, TZLBArchive& Archive, platform::TScratchFolder& scratch);

// ---- progress --------------------------------------------------------------

// Files and bytes done, on one line of stderr rewritten in place at most ten
// times a second; only when stderr is a terminal and not asked to be quiet, so
// logs and pipes see nothing of it. The line is cleared when the work is done.
class TProgress {
public:
    TProgress(const char* what, bool quiet);
    ~TProgress();
    TProgress(const TProgress&) = delete;
    TProgress& operator=(const TProgress&) = delete;

    void Start(size_t files, int64_t bytes);
    void Update(size_t filesDone, int64_t bytesDone);
    void Finish();

private:
    const char* what;
    bool enabled;
    bool shown = false;
    size_t files = 0;
    int64_t bytes = 0;
    int64_t lastShown = 0;   // steady clock, ms
    void Show(size_t filesDone, int64_t bytesDone);
};

// ---- packing ---------------------------------------------------------------

struct PackItem {
    std::string Path;         // native path to read (through any links)
    std::string Relative;     // path below the source folder, '/' separated
    std::string EntryName;    // the file's name (a link's own name)
    std::string StoredPath;   // "\" or "\pages\img\"
    int64_t Size = 0;         // as listed
};

// Every regular file below sourceDir in the component's folder-listing order,
// with its archive names. Symbolic links are followed (the target's content under
// the link's name); loops, dangling links, special files and names the archive
// cannot hold are refused (Exception). The file output (and its temporary name)
// is left out wherever it stands in the tree. The folders are examined on up to
// threads threads; the list and any failure are the same on any number.
std::vector<PackItem> CollectFiles(const std::string& sourceDir, const std::string& output = {}, int threads = 1);

TFileCompressionLevel ParseLevel(const std::string& text);   // UsageError when unknown
// --jobs N, or every core.
int ParseJobs(const ParsedArgs& parsed);

struct PackSettings {
    TFileCompressionLevel Level = fcDefault;
    bool CompressRegistry = true;
    int Jobs = 1;   // compressing threads; the archive's bytes do not depend on it
};

// Refuses (Exception) what is known not to fit in an archive before anything is
// compressed.
void CheckArchiveLimit(const std::vector<PackItem>& items, TFileCompressionLevel level);

// A book or archive file under way: writes go through to file, and every few
// MiB the system is asked to start putting what was written on disk, so that the
// flush before the file takes its name (platform::TAtomicOutput::Commit) finds
// little left to do instead of waiting for all of it.
class TWriteBehindStream : public TStream {
public:
    explicit TWriteBehindStream(TFileStream& file);
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;

private:
    TFileStream& file;
    int64_t position = 0;
    int64_t started = 0;   // writing out has been started up to here
};

// Writes output whole or not at all (platform::TAtomicOutput) with write, then
// gives it mode. Its temporary file is removed also when the run is ended by
// SIGINT, SIGTERM or SIGHUP (the signal then ends it, as it would have), and
// those a crashed run left for the same output go first; a failure names the
// output, never the temporary.
void WriteOutputFile(const std::string& output, unsigned mode, const std::function<void(TFileStream&)>& write);
// An hour: a run that writes keeps its temporary newer than that.
constexpr int64_t StaleTemporaryAge = 3600;
// Removes output's temporaries (".NAME.XXXXXX" beside it, plain files of this
// user's) not changed for olderThanSeconds; returns how many.
size_t RemoveStaleTemporaries(const std::string& output, int64_t olderThanSeconds);

// Writes the archive of items at out's current position; returns its length.
int64_t WriteArchive(const std::vector<PackItem>& items, TStream& out, const PackSettings& settings,
                     TProgress* progress = nullptr);

// ---- commands (each returns the exit code; throws UsageError / Exception) ----

// text with its control characters escaped as ls -b writes them: what the binder
// shows of a stored name, title or message.
std::string ShownText(const std::string& text);

int CmdPack(const std::vector<std::string>& args);
int CmdList(const std::vector<std::string>& args);
int CmdVerify(const std::vector<std::string>& args);
int CmdExtract(const std::vector<std::string>& args);
int CmdBind(const std::vector<std::string>& args);
int CmdInfo(const std::vector<std::string>& args);
int CmdDesktop(const std::vector<std::string>& args);
int CmdRead(const std::vector<std::string>& args);

// ---- the desktop ----------------------------------------------------------------

struct DesktopEntry {
    std::string Path;
    bool Replaced = false;   // an entry of that name was there (written before for this book)
};
// Writes DIR/<id>.desktop and DIR/<id>.png for the book program BOOK, its id
// made from the book file's name and full path (DesktopEntryId), so that every
// book file has an entry of its own; the entry starts the book through
// "book-binder read", so it opens whatever the book file's mode.
DesktopEntry WriteDesktopEntry(const std::string& book, const std::string& dir, const std::string& name);
// "book-" + the file name's letters and digits + "-" + 8 hex digits of the
// canonical path's checksum.
std::string DesktopEntryId(const std::string& canonicalBook);

// ---- the build --------------------------------------------------------------------

// "2.0" and the build's description (the commit it was built from, when known).
const char* BinderVersion();
// The viewer bind uses when none is given: book-viewer beside book-binder (the
// build folder), else where the install puts it.
std::string DefaultViewerPath();

}  // namespace binder
