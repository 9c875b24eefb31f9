// Drives the real book-binder program: every test spawns it and judges its exit
// code, its output and the files it leaves, reading archives back with the
// component and the book image routines.
#include "app/BookImage.h"
#include "archive/CRC32.h"
#include "archive/ZLBWriter.h"
#include "binder/Binder.h"
#include "launcher/RuntimePack.h"
#include "archive/ZLIBArchive.h"
#include "tests/support/ArchiveFixtures.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

// The fixture gives a test its own temporary folder and starts the binder in it as a child
// process. Run forks, sends the child's output to two files in that folder, points TMPDIR at the
// scratch folder, waits, and returns exit code, output and peak memory as one RunResult. Tests
// build their input with MakeTree and MakeFakeViewer, or write archives by hand with TZLBWriter
// when they need records the binder would not make. They then compare exit codes, exact messages
// and the files left behind, for which TreeContents, Lines and TrailerOf turn folders, text and
// archive bytes into comparable values. The next Run overwrites the output files of the last, so a
// result holds copies of the text.
struct RunResult {
    // The child's exit status: 0 for success, 1 for a failure and 2 for bad usage in these tests.
    // Run itself adds 126 when the child could not change its user and 127 when the program could
    // not be started. It is -1 when a signal ended the child.
    int Code = -1;
    long PeakKiB = 0;   // the child's peak resident memory
    std::string Out;
    std::string Err;
};

using testsupport::ReadFile;
using testsupport::WriteFile;

// GoogleTest makes a new fixture object for each test, so a test may point program at another file
// or change modes below root without touching its neighbours. The free functions further down need
// no folder and therefore stand outside the class.
class BinderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // root is taken from the folder object and scratch is built below root, so these steps
        // must keep their order. The folder is held by a pointer because it is made here and
        // released in TearDown, not in the fixture's constructor.
        folder = std::make_unique<testsupport::TTempFolder>("binder-test");
        root = folder->Root();
        // book-binder's own scratch files go here, so a test can see that none are left.
        scratch = root / "tmp";
        // Made before the first Run, because TMPDIR names it for the child and ScratchIsEmpty
        // lists it. Tests that list root must expect "tmp" among the names.
        fs::create_directory(scratch);
    }
    void TearDown() override { folder.reset(); }

    // verify and extract of archive both end with exit code 1 and this message,
    // which names the archive, then its cause.
    void ExpectVerifyAndExtractSay(const fs::path& archive, const std::string& text, const std::string& cause = {})
    {
        // With the text "File (0) is corrupt" and a cause, the result is "File (0) is corrupt:
        // ARCHIVE: CAUSE". Without a cause the message ends at the archive's path, with no colon
        // behind it.
        const std::string message = text + ": " + archive.string() + (cause.empty() ? "" : ": " + cause);
        for (const char* command : {"verify", "extract"}) {
            std::vector<std::string> args{command, archive.string()};
            // extract needs a target folder as its second operand, while verify takes the archive
            // alone. Leaving it out would give the usage error, exit code 2, in place of the
            // failure under test.
            if (std::string(command) == "extract")
                args.push_back((root / "x").string());
            const RunResult r = Run(args);
            EXPECT_EQ(r.Code, 1) << command;
            // The whole of stderr is compared, so a second line, a warning or a progress display
            // would fail here as surely as a wrong word.
            EXPECT_EQ(r.Err, std::string("book-binder ") + command + ": " + message + "\n");
        }
    }

    // fileSizeLimit, when not negative, is the most bytes any file the binder
    // writes may hold (RLIMIT_FSIZE), with SIGXFSZ at its default as a shell
    // leaves it: book-binder itself makes every write past it fail as on a full
    // disk instead of being ended by the signal.
    // asReader: run as "nobody" when the tests run as root, whom folder modes bind.
    // Nobody may not be able to reach the build tree (a clone in a 0700 home), so
    // the program is started from a copy in the test's folder, which the test
    // opens to others.
    RunResult Run(const std::vector<std::string>& args, long fileSizeLimit = -1, bool asReader = false)
    {
        // Worked out in the parent, since ReaderCopy may have to create a folder and copy the
        // program, which must happen before the child gives up its rights. When the tests do not
        // run as root, asReader changes nothing: the modes already bind the current user.
        const std::string started = asReader && ::geteuid() == 0 ? ReaderCopy(program) : program;
        // Both files lie in root and not in scratch, so that ScratchIsEmpty speaks of the binder's
        // own files. The names are the same in each run: the files on disk belong to the latest
        // one, and a test that lists root will find them.
        const fs::path outFile = root / "stdout.txt";
        const fs::path errFile = root / "stderr.txt";
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Opened while the child still has the parent's rights. Descriptors stay usable after
            // the change of user below, whereas "nobody" might not be able to create these files
            // in the test's folder, nor open them again with mode 0600.
            const int o = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::setenv("TMPDIR", scratch.c_str(), 1);
            // --desktop-file's entries land in the test's folder.
            ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
            // Groups go first and the user last: once setuid has given up root, the process may no
            // longer change its groups. A failure at any of the three steps ends the child with
            // 126, so a test cannot pass by running with root's rights after all.
            if (asReader && ::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
                                                 ::setuid(65534) != 0))
                ::_exit(126);
            // A limit of 0 is a real limit, which is why "none" is a negative number. An ignored
            // signal stays ignored across execv, so SIGXFSZ is put back to its default here;
            // otherwise the result would depend on how the test runner was started.
            if (fileSizeLimit >= 0) {
                ::signal(SIGXFSZ, SIG_DFL);
                // Soft and hard limit get the same value, and both survive execv. The limit
                // applies to whatever file the child writes, its redirected output included, so it
                // must leave room for the messages a test wants to read.
                const rlimit limit{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            // The array holds pointers into started and args, which stay alive until execv
            // replaces the process. The casts are needed because execv takes pointers to non-const
            // characters.
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(started.c_str()));
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            // execv finds the end of the arguments by this null pointer; without it the call would
            // read on behind the vector.
            argv.push_back(nullptr);
            ::execv(started.c_str(), argv.data());
            ::_exit(127);
        }
        // wait4 reports the resources of exactly this child. getrusage with RUSAGE_CHILDREN would
        // give the largest peak of all children waited for so far, and a large run earlier in a
        // test would then hide a small one.
        int status = 0;
        struct rusage usage {};
        ::wait4(pid, &status, 0, &usage);
        RunResult r;
        // Linux counts ru_maxrss in KiB, so the memory tests write 150 MiB as 150 * 1024.
        r.PeakKiB = usage.ru_maxrss;
        // A child ended by a signal has no exit status. -1 cannot be mistaken for one, since exit
        // statuses run from 0 to 255, so a crash fails a check for code 1 as well as one for code
        // 0.
        r.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Read after wait4 has returned, when the child can write nothing more.
        r.Out = ReadFile(outFile);
        r.Err = ReadFile(errFile);
        return r;
    }

    // A tree with nested folders, an empty file, a binary file with every byte
    // value and a file well over 64 KiB.
    fs::path MakeTree(const std::string& name = "site")
    {
        // The tree holds seven files, and other tests count on it: "OK 7 entries", an EntryCount
        // of 7, seven lines from list, and 8 where a test adds one file. Adding a file here means
        // changing those numbers. The name parameter lets one test hold several trees.
        const fs::path dir = root / name;
        // The seed is fixed and the standard prescribes what mt19937 yields, so the picture has
        // the same bytes in each run and a failure can be repeated.
        std::mt19937 gen(42);
        // 70000 bytes put the picture above 64 KiB (65536). Each is the low eight bits of a random
        // number, so the content hardly shrinks when it is deflated.
        std::string binary(70000, '\0');
        for (auto& c : binary)
            c = static_cast<char>(gen());
        // The first 256 bytes are set to 0, 1, 2 up to 255 by hand. Random numbers alone would
        // make each value very likely, not certain.
        for (int i = 0; i < 256; ++i)
            binary[static_cast<size_t>(i)] = static_cast<char>(i);
        std::string big;
        // The length so far, modulo 977, goes into each line, so that the lines differ while the
        // text still compresses well. The loop stops at the first length of 300000 or more. With
        // the picture that is about 370000 bytes, the 0.4 MB which the progress test expects.
        while (big.size() < 300000)
            big += "<p>Paragraph " + std::to_string(big.size() % 977) + " of the long chapter.</p>\n";
        // "Start" is the title bind takes when none is given, and the tests of bind, info and
        // damaged books look for it. The empty file that follows covers an entry without content.
        WriteFile(dir / "index.html", "<html><title>Start</title><a href='pages/one.html'>one</a></html>");
        WriteFile(dir / "empty.txt", "");
        WriteFile(dir / "pages" / "one.html", "<html>one</html>");
        WriteFile(dir / "pages" / "long.html", big);
        WriteFile(dir / "pages" / "img" / "picture.png", binary);
        WriteFile(dir / "pages" / "img" / "deep" / "er" / "note.txt", "deep\r\nnote\n");
        WriteFile(dir / "style.css", "body { color: black }");
        return dir;
    }

    // The unattached locator and the marker with some padding around them.
    fs::path MakeFakeViewer(const std::string& name = "viewer", int places = 1, size_t lead = 3000)
    {
        // The literal is split because E is a hexadecimal digit: written in one piece, the escape
        // would swallow it and no longer mean the byte 0x7f.
        std::string bytes = "\x7f" "ELF fake viewer program";
        // Pads the text so that the first locator stands exactly at offset lead. The text is 24
        // bytes long, so lead must be at least 24; a smaller one would make the unsigned
        // difference wrap round to a huge length.
        bytes += std::string(lead - bytes.size(), 'p');
        // One place is a locator of 256 bytes, a marker of 256 and 777 bytes of padding, 1289 in
        // all. The default viewer is thus 3000 + 1289 = 4289 bytes long, and a book bound to it
        // starts at byte 4289. Two places make a viewer the binder must refuse.
        for (int i = 0; i < places; ++i) {
            const BookRecord locator = book::UnattachedLocator();
            const BookRecord marker = book::AttachMarkerRecord();
            bytes.append(reinterpret_cast<const char*>(locator.data()), locator.size());
            bytes.append(reinterpret_cast<const char*>(marker.data()), marker.size());
            bytes += std::string(777, 'q');
        }
        const fs::path p = root / name;
        WriteFile(p, bytes);
        // An uncommon mode on purpose: when the finished book has 0750 too, the mode was taken
        // from the viewer and did not come from a default.
        fs::permissions(p, fs::perms(0750));
        return p;
    }

    // Holds for the binder's files alone, because Run keeps the redirected output in root. A test
    // calls it after its runs, when a leftover can no longer be a file still in use.
    bool ScratchIsEmpty() { return fs::is_empty(scratch); }

    // A copy of path in the test's folder that every user may start.
    std::string ReaderCopy(const std::string& path)
    {
        // The copy is made at the first call and used again by later ones, found by the program's
        // file name. Two different programs of the same name would therefore share the first one's
        // copy within a test.
        const fs::path dir = root / "reader-bin";
        const fs::path copy = dir / fs::path(path).filename();
        if (!fs::exists(copy)) {
            fs::create_directories(dir);
            fs::copy_file(path, copy);
            // The folder needs its search bits as much as the file needs its execute bits. The
            // test must also open root itself, as the tests that pass asReader do with mode 0755,
            // or "nobody" could not get down to this folder.
            fs::permissions(dir, fs::perms(0755));
            fs::permissions(copy, fs::perms(0755));
        }
        return copy.string();
    }

    // A test may set it to a copy elsewhere, which changes what the binder finds beside itself:
    // the runtime test does so to supply a launcher and a runtime pack of its own.
    std::string program = BOOK_BINDER_PATH;   // what Run starts

    // root and scratch are plain paths into the folder this object stands for, so they are of use
    // between SetUp and TearDown.
    std::unique_ptr<testsupport::TTempFolder> folder;
    fs::path root;
    fs::path scratch;
};

// Maps each path below dir to its content, with "/" as separator. Folders get a slash at the end
// and an empty text, so "pages/" differs from an empty file named "pages", and an empty folder
// that is missing shows up as well. The map is sorted, so two trees compare equal whatever order
// their folders are read in.
std::map<std::string, std::string> TreeContents(const fs::path& dir, bool followLinks = false)
{
    std::map<std::string, std::string> files;
    // Without followLinks a link to a folder is listed but not entered. With it the walk goes
    // through the link and lists what lies behind under the link's own name, which is how pack is
    // expected to store it.
    for (const auto& e : fs::recursive_directory_iterator(
             dir, followLinks ? fs::directory_options::follow_directory_symlink : fs::directory_options::none)) {
        if (e.is_directory())
            files[e.path().lexically_relative(dir).generic_string() + "/"] = "";
        else
            files[e.path().lexically_relative(dir).generic_string()] = ReadFile(e.path());
    }
    return files;
}

// getline drops the line ends, and a newline at the end of the text opens no further line:
// "a\nb\n" gives two lines, an empty text none. Tests can therefore use the size as the number of
// lines printed.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Turns the binder's --level words into the component's levels. "default" has no case of its own:
// it comes out as fcDefault along with whatever else is not recognised, so a mistyped name would
// go unnoticed.
TFileCompressionLevel ParseLevelName(const std::string& name)
{
    return name == "store" ? fcNone : name == "fastest" ? fcFastest : name == "maximum" ? fcMaximum : fcDefault;
}

// The trailer is the last thing in an archive, so it is copied from the end. The text must be at
// least one trailer long. memcpy is used because the bytes of a string need not be aligned as the
// structure wants.
ArchiveTrailer TrailerOf(const std::string& archive)
{
    ArchiveTrailer t{};
    std::memcpy(&t, archive.data() + archive.size() - sizeof t, sizeof t);
    return t;
}

// ---- pack and extract ----------------------------------------------------------

struct PackCase {
    // Given to --level as it stands, and used again as the first part of the test's name.
    const char* Level;
    // Adds --raw-registry when set; the trailer's RegistryCompressed must then be 0.
    bool RawRegistry;
};

// Joins the fixture's folder and Run with a parameter, so that the one test body below runs for
// each row of the Levels list.
class PackRoundTrip : public BinderTest, public ::testing::WithParamInterface<PackCase> {};

TEST_P(PackRoundTrip, ExtractGivesBackTheSameTreeByteForByte)
{
    const PackCase c = GetParam();
    const fs::path tree = MakeTree();
    // The archive gets a folder to itself, so that counting the folder's entries shows whether a
    // temporary file stayed behind.
    const fs::path archive = root / "out" / "book.zlb";
    fs::create_directory(root / "out");
    std::vector<std::string> args{"pack", tree.string(), "-o", archive.string(), "--level", c.Level};
    if (c.RawRegistry)
        args.push_back("--raw-registry");
    const RunResult pack = Run(args);
    ASSERT_EQ(pack.Code, 0) << pack.Err;
    // Nothing but the archive beside it: the temporary name was renamed.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "out"), fs::directory_iterator()), 1);

    const std::string bytes = ReadFile(archive);
    EXPECT_EQ(TrailerOf(bytes).RegistryCompressed, c.RawRegistry ? 0 : 1);
    // Files are counted, folders are not: the seven files of MakeTree lie in several nested
    // folders, none of which has an entry of its own.
    EXPECT_EQ(TrailerOf(bytes).EntryCount, 7);

    const RunResult list = Run({"list", archive.string()});
    ASSERT_EQ(list.Code, 0) << list.Err;
    for (const auto& line : Lines(list.Out)) {
        // The spaces on both sides tie the word to the column that tells how an entry is kept, so
        // a file name cannot match. At level "store" each line must have it, at the other levels
        // none may, not even the line of the empty file.
        const bool stored = line.find(" stored ") != std::string::npos;
        EXPECT_EQ(stored, std::string(c.Level) == "store") << line;
    }

    const RunResult extract = Run({"extract", archive.string(), (root / "x").string()});
    ASSERT_EQ(extract.Code, 0) << extract.Err;
    // Compares the folders as well as the files, so the path from tree to archive and back has to
    // rebuild the nesting, the empty file and the "\r\n" in the note unchanged.
    EXPECT_EQ(TreeContents(root / "x"), TreeContents(tree));
    EXPECT_TRUE(ScratchIsEmpty());
}

// The four levels run with a compressed registry. The raw registry is added for one deflated and
// one stored archive, since it does not depend on how strongly the contents are compressed.
INSTANTIATE_TEST_SUITE_P(Levels, PackRoundTrip,
                         ::testing::Values(PackCase{"fastest", false}, PackCase{"default", false},
                                           PackCase{"maximum", false}, PackCase{"store", false},
                                           PackCase{"default", true}, PackCase{"store", true}),
                         [](const ::testing::TestParamInfo<PackCase>& p) {
                             // GoogleTest wants distinct names made of letters, digits and
                             // underscores: {"store", true} becomes "store_raw" and {"store",
                             // false} becomes "store".
                             return std::string(p.param.Level) + (p.param.RawRegistry ? "_raw" : "");
                         });

// Recomputes each column by another way than list does: the order from the component's folder
// walk, the size and CRC from the files on disk, the packed size from the registry. An error in
// list thus has no matching error in the expected values.
TEST_F(BinderTest, ListShowsEveryEntryInListFolderOrderWithItsColumns)
{
    const fs::path tree = MakeTree();
    const fs::path archive = root / "a.zlb";
    ASSERT_EQ(Run({"pack", tree.string(), "-o", archive.string()}).Code, 0);
    const RunResult list = Run({"list", archive.string()});
    ASSERT_EQ(list.Code, 0) << list.Err;

    // The order is the component's folder listing: subfolders before their parent.
    TZLBArchive lister;
    lister.RecursePaths = true;
    std::vector<std::string> expected;
    lister.ListFolder(tree.string(), expected);

    const auto lines = Lines(list.Out);
    // An ASSERT, because the loop below uses one index for both vectors and for the registry.
    ASSERT_EQ(lines.size(), expected.size());
    TZLBArchive reader;
    reader.OpenArchive(archive.string());
    for (size_t i = 0; i < lines.size(); ++i) {
        // The six columns are split at white space. That works because no name in MakeTree holds a
        // space; with one, path would end too early.
        std::istringstream in(lines[i]);
        int index = -1;
        long long contentSize = -1, packedSize = -1;
        std::string kind, crc, path;
        in >> index >> contentSize >> packedSize >> kind >> crc >> path;
        // "pages/one.html" becomes "\\pages\\one.html": a backslash in front, and backslashes in
        // place of the slashes.
        const std::string rel = fs::relative(expected[i], tree).generic_string();
        std::string stored = "\\" + rel;
        std::replace(stored.begin(), stored.end(), '/', '\\');
        const std::string content = ReadFile(expected[i]);
        // Eight hexadecimal digits, with leading zeros, and the terminating null.
        char crcText[9];
        std::snprintf(crcText, sizeof crcText, "%08lx",
                      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
        ArchiveEntry entry;
        reader.GetFileEntry(static_cast<int32_t>(i), entry);

        EXPECT_EQ(index, static_cast<int>(i));
        EXPECT_EQ(contentSize, static_cast<long long>(content.size())) << path;
        // The packed size cannot be told from the file, so the registry as the component reads it
        // serves for comparison. This also shows that line i of the list is entry i of the
        // archive.
        EXPECT_EQ(packedSize, entry.PackedSize) << path;
        EXPECT_EQ(kind, "deflated");
        EXPECT_EQ(crc, crcText) << path;
        EXPECT_EQ(path, stored);
        // StoredPath ends in a backslash and EntryName holds none, so the two joined give the full
        // name: "\\pages\\" and "one.html" make "\\pages\\one.html".
        EXPECT_EQ(zlb::ShortStringValue(entry.StoredPath) + zlb::ShortStringValue(entry.EntryName), stored);
    }
    // Two names written out in full, one deep and one at the top, guard against a mistake that the
    // computed names above might share. The space in front and the newline behind make sure the
    // whole column matches.
    EXPECT_NE(list.Out.find(" \\pages\\img\\deep\\er\\note.txt\n"), std::string::npos);
    EXPECT_NE(list.Out.find(" \\index.html\n"), std::string::npos);
}

// ---- verify ----------------------------------------------------------------------

TEST_F(BinderTest, VerifyPassesASoundArchiveAndReportsTheComponentsMessages)
{
    const fs::path tree = MakeTree();
    // One entry above the size verify checks in memory.
    std::string huge;
    // 17 MiB, or up to one line more. Growing numbers keep the lines different, so the entry holds
    // real data at the level "fastest" and does not shrink to almost nothing.
    while (huge.size() < (17u << 20))
        huge += "<li>entry " + std::to_string(huge.size()) + "</li>\n";
    WriteFile(tree / "huge.html", huge);
    const fs::path archive = root / "a.zlb";
    ASSERT_EQ(Run({"pack", tree.string(), "-o", archive.string(), "--level", "fastest"}).Code, 0);

    const RunResult ok = Run({"verify", archive.string()});
    EXPECT_EQ(ok.Code, 0) << ok.Err;
    // MakeTree's seven files and huge.html.
    EXPECT_EQ(ok.Out, "OK 8 entries\n");
    EXPECT_TRUE(ScratchIsEmpty());

    // One flipped byte before the trailer.
    std::string bytes = ReadFile(archive);
    // Flips a single bit. The CRC over the whole archive notices it, and the message accordingly
    // names the archive and no entry number. Nothing may appear on stdout, or a script reading it
    // could take the archive for sound.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
    WriteFile(root / "bad.zlb", bytes);
    const RunResult bad = Run({"verify", (root / "bad.zlb").string()});
    EXPECT_EQ(bad.Code, 1);
    EXPECT_EQ(bad.Err, "book-binder verify: The archive file appears to be corrupted: " + (root / "bad.zlb").string() + "\n");
    EXPECT_EQ(bad.Out, "");

    const RunResult missing = Run({"verify", (root / "nothing.zlb").string()});
    EXPECT_EQ(missing.Code, 1);
    EXPECT_EQ(missing.Err, "book-binder verify: Archive file not found: " + (root / "nothing.zlb").string() + "\n");
}

// Damages one registry record and leaves everything around it consistent. The second entry is
// stored, not deflated, so no decompressor could stumble over it: the CRC comparison is what must
// find the fault.
TEST_F(BinderTest, AnEntryWhoseContentDoesNotMatchItsCrcFailsVerifyAndExtract)
{
    // The archive CRC covers the record as written, so only the entry check sees it.
    {
        // The braces close the writer and then the file before the binder opens it. Without them,
        // bytes might still be waiting in the stream when the child reads.
        TFileStream out((root / "crc.zlb").string(), TFileStream::fmCreate);
        TZLBWriter writer(out);
        writer.AddEntry("a.html", "\\", std::string("first page"), fcDefault);
        writer.AddEntry("b.html", "\\sub\\", std::string("second page"), fcNone);
        // Changed before Finish, which writes the registry and the CRC over it, so the archive's
        // own CRC matches the false record. Entries are counted from 0, hence "File (1)" for the
        // second.
        writer.Records()[1].EntryCRC ^= 1;
        writer.Finish();
    }
    ExpectVerifyAndExtractSay(root / "crc.zlb", "File (1) failed CRC check");
}

// Damaged deflate data under a sound archive CRC: the component's fixed text, then
// what inflating found, on one line.
TEST_F(BinderTest, ADamagedEntryIsToldWithItsCause)
{
    {
        TFileStream out((root / "good.zlb").string(), TFileStream::fmCreate);
        TZLBWriter writer(out);
        writer.AddEntry("a.html", "\\", std::string(5000, 'a'), fcDefault);
        writer.Finish();
    }
    std::string bytes = ReadFile(root / "good.zlb");
    // The archive has one entry whose data starts at byte 0. Bytes 0 and 1 are the zlib header,
    // and byte 2 begins the first deflate block: its lowest bit marks the last block, and the next
    // two hold the type. 0xFF sets both of these, which is type 3.
    bytes[2] = static_cast<char>(0xFF);   // the first deflate block's type: 3, reserved
    // The archive's CRC is taken over the bytes in front of the trailer, so it has to be computed
    // again after the change. Otherwise the run would end with the message for a corrupted archive
    // and not get as far as the entry.
    const size_t body = bytes.size() - ArchiveTrailerSize;
    const auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(body)));
    // The CRC is the trailer's first field, lowest byte first: 0x11223344 is written as 44 33 22
    // 11.
    for (int k = 0; k < 4; ++k)
        bytes[body + static_cast<size_t>(k)] = static_cast<char>(crc >> (8 * k));
    WriteFile(root / "bad.zlb", bytes);
    ExpectVerifyAndExtractSay(root / "bad.zlb", "File (0) is corrupt", "Invalid compressed data: invalid block type");
}

// The writer accepts the path "\\..\\..\\", so such an archive can exist and it falls to extract
// to refuse it. The sound entry in front shows that the number in the message is the entry's own
// place, counted from 0.
TEST_F(BinderTest, ExtractRefusesUnsafeNamesWithTheComponentsMessage)
{
    {
        TFileStream out((root / "evil.zlb").string(), TFileStream::fmCreate);
        TZLBWriter writer(out);
        writer.AddEntry("ok.html", "\\", std::string("fine"), fcDefault);
        writer.AddEntry("escape.html", "\\..\\..\\", std::string("outside"), fcDefault);
        writer.Finish();
    }
    const RunResult r = Run({"extract", (root / "evil.zlb").string(), (root / "x").string()});
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Err, "book-binder extract: File (1) has an unsafe path: " + (root / "evil.zlb").string() + "\n");
    EXPECT_FALSE(fs::exists(root / "escape.html"));
}

// Stored names reach the terminal escaped as ls -b writes them: a name cannot
// set the terminal's title or colours, nor make a line of its own.
TEST_F(BinderTest, StoredNamesAreShownWithTheirControlCharactersEscaped)
{
    const std::string archive = (root / "names.zlb").string();
    {
        TFileStream out(archive, TFileStream::fmCreate);
        TZLBWriter writer(out);
        for (const char* name : {"plain.html", "title\x1b]0;owned\a.html", "two\nlines.html", "red\x1b[31m.html",
                                 "tab\there.html", "del\x7f.html", "caf\xc3\xa9.html"}) {
            // The data is written under the harmless name "x", and the name is then put straight
            // into the record. The registry thus gets the control characters exactly as they stand
            // here.
            ArchiveEntry record = writer.WriteBlock("x", "\\", std::string("x"), fcDefault);
            zlb::SetShortString(record.EntryName, name);
            writer.AddRecord(record);
        }
        writer.Finish();
    }
    const RunResult r = Run({"list", archive});
    ASSERT_EQ(r.Code, 0) << r.Err;
    std::vector<std::string> names;
    std::istringstream lines(r.Out);
    for (std::string line; std::getline(lines, line);)
        names.push_back(line.substr(line.rfind(' ') + 1));
    // Characters with a short escape use it: bell \\a, newline \\n, tab \\t. Escape and delete
    // have none and appear as three octal digits, 033 and 177. The two bytes of the accented
    // letter are text, not control characters, and stay as they are.
    EXPECT_EQ(names, (std::vector<std::string>{"\\plain.html", "\\title\\033]0;owned\\a.html", "\\two\\nlines.html",
                                               "\\red\\033[31m.html", "\\tab\\there.html", "\\del\\177.html",
                                               "\\caf\xc3\xa9.html"}));
    // A message that names what it refuses escapes it as well.
    EXPECT_EQ(binder::ShownText("a\x1b" "b\nc"), "a\\033b\\nc");
}

// verify refuses what extract refuses, with the same first failure and exit 1.
TEST_F(BinderTest, VerifyRefusesWhatExtractRefuses)
{
    // The rows about "a" show that a name can be fine by itself and still clash with an earlier
    // entry, as a file and a folder cannot share it. In the last row entry 1 has a bad name and
    // entry 2 would clash: the message must be the one for entry 1, as entries are taken in order.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;   // name, stored path
        std::string error;   // extract's, with DIR for the target folder; empty: both pass
        std::string reason = {};   // what extract adds behind the archive's name: the system's reason
    } cases[] = {
        {"a sound archive", {{"a.html", "\\"}, {"b.html", "\\pages\\"}}, ""},
        {"an unsafe name", {{"a.html", "\\"}, {"..", "\\"}}, "File (1) has an unsafe name"},
        {"an unsafe path", {{"a.html", "\\"}, {"x.html", "\\..\\..\\"}}, "File (1) has an unsafe path"},
        {"a folder where a file was made", {{"a", "\\"}, {"b.html", "\\a\\"}}, "Unable to create destination path",
         ": Cannot create the folder \"DIR/a\": File exists"},
        {"a file where a folder was made", {{"b.html", "\\a\\"}, {"a", "\\"}},
         "Cannot create file \"DIR/a\". Is a directory"},
        {"the first of two failures", {{"a", "\\"}, {"..", "\\"}, {"b.html", "\\a\\"}}, "File (1) has an unsafe name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = (root / "c.zlb").string();
        {
            TFileStream out(archive, TFileStream::fmCreate);
            TZLBWriter writer(out);
            for (const auto& [name, path] : c.entries) {
                // One byte of real data for each entry, after which name and path are replaced in
                // the record. Apart from these two fields the archive is sound, so nothing else
                // can be the reason for a refusal.
                ArchiveEntry record = writer.WriteBlock("x", "\\", std::string("x"), fcDefault);
                zlb::SetShortString(record.EntryName, name);
                zlb::SetShortString(record.StoredPath, path);
                writer.AddRecord(record);
            }
            writer.Finish();
        }
        const fs::path dir = root / "out";
        // What an earlier case unpacked would give "File exists" for a reason that has nothing to
        // do with the case at hand.
        fs::remove_all(dir);
        const RunResult extract = Run({"extract", archive, dir.string()});
        const RunResult verify = Run({"verify", archive});
        if (c.error.empty()) {
            EXPECT_EQ(extract.Code, 0) << extract.Err;
            EXPECT_EQ(verify.Code, 0) << verify.Err;
            EXPECT_EQ(verify.Out, "OK " + std::to_string(c.entries.size()) + " entries\n");
            continue;
        }
        // extract names a file below DIR; verify, which has none, names it as stored.
        const auto with = [](std::string error, const std::string& below) {
            // For extract "DIR/a" becomes the full path below the target, for verify just "a". A
            // message without "DIR/" passes through unchanged.
            if (const size_t at = error.find("DIR/"); at != std::string::npos)
                error.replace(at, 4, below);
            return error;
        };
        EXPECT_EQ(extract.Code, 1);
        // The archive's name stands between the component's words and the system's reason, which
        // is why the table keeps the two apart.
        EXPECT_EQ(extract.Err, "book-binder extract: " + with(c.error, dir.string() + "/") + ": " + archive +
                                   with(c.reason, dir.string() + "/") + "\n");
        EXPECT_EQ(verify.Code, 1);
        EXPECT_EQ(verify.Out, "");
        // verify creates nothing, so it finds the clash without asking the system and has no
        // reason to add after the archive's name.
        EXPECT_EQ(verify.Err, "book-binder verify: " + with(c.error, "") + ": " + archive + "\n");
    }
}

// The two halves draw the line between links: one standing inside the target may have been planted
// there and is replaced, while the target itself is the user's own choice and is followed.
TEST_F(BinderTest, ExtractNeverWritesThroughALinkInTheTargetButFollowsATargetThatIsALink)
{
    {
        TFileStream out((root / "a.zlb").string(), TFileStream::fmCreate);
        TZLBWriter writer(out);
        writer.AddEntry("index.html", "\\", std::string("new"), fcDefault);
        writer.Finish();
    }
    // A link already standing where a file is unpacked is replaced, its target untouched.
    fs::create_directories(root / "x");
    fs::create_directories(root / "victim");
    WriteFile(root / "victim" / "file.txt", "old");
    // Opening x/index.html for writing in the ordinary way would follow the link and overwrite
    // victim/file.txt. The three checks after the run tell this apart: the old text is still
    // there, the link is gone, and a regular file holds the new text.
    fs::create_symlink(root / "victim" / "file.txt", root / "x" / "index.html");
    RunResult r = Run({"extract", (root / "a.zlb").string(), (root / "x").string()});
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(ReadFile(root / "victim" / "file.txt"), "old");
    EXPECT_FALSE(fs::is_symlink(root / "x" / "index.html"));
    EXPECT_EQ(ReadFile(root / "x" / "index.html"), "new");

    // DIR itself may be a link to a folder.
    fs::create_directories(root / "real");
    fs::create_directory_symlink(root / "real", root / "linked");
    r = Run({"extract", (root / "a.zlb").string(), (root / "linked").string()});
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(ReadFile(root / "real" / "index.html"), "new");
}

// The hostile cases of extract and verify: each archive, what the binder says of
// it and what it leaves. Nothing is ever written outside DIR, nothing through a
// link inside it, every failure names its file.
TEST_F(BinderTest, HostileArchivesNeverReachOutsideDir)
{
    // Writes the data bytes first and then the records as given, so offsets and sizes may say
    // whatever a case needs. Finish adds a matching registry and trailer. The file is closed when
    // the lambda returns, before its caller starts the binder.
    const auto archiveOf = [&](const std::string& name, std::vector<ArchiveEntry> records,
                               const std::string& data) {
        TFileStream out((root / name).string(), TFileStream::fmCreate);
        TZLBWriter writer(out);
        writer.AddRawBytes(data);
        for (const ArchiveEntry& r : records)
            writer.AddRecord(r);
        writer.Finish();
        return (root / name).string();
    };
    // A record for an entry kept as it is: both sizes equal the text's length, and the CRC is
    // right. A case can then spoil one field and be sure that the others are in order. The offset
    // counts from the archive's start.
    const auto stored = [](const std::string& name, const std::string& path, int32_t offset, const std::string& text) {
        ArchiveEntry e{};
        zlb::SetShortString(e.EntryName, name);
        zlb::SetShortString(e.StoredPath, path);
        e.ContentSize = e.PackedSize = static_cast<int32_t>(text.size());
        e.DataOffset = offset;
        e.EntryCRC = zlb::CRC32(0, text.data(), text.size());
        e.Uncompressed = 1;
        return e;
    };
    struct Case {
        const char* name;
        std::string storedPath;
        // Prepares the target before extract runs; nullptr leaves it empty. It gets the folder
        // outside as well, as the place for its links to point to.
        std::function<void(const fs::path& dir, const fs::path& outside)> plant;
        std::string error;            // empty: extract succeeds
        // For "-sibling\\" this is x/-sibling/x.txt. Joined to DIR without a separator, the path
        // would be x-sibling/x.txt, a folder beside the target, and the listing of root below
        // would show it.
        std::string landsAt;          // where x.txt must be, below DIR
    } cases[] = {
        {"a stored path without its leading backslash stays inside", "-sibling\\", nullptr, "", "-sibling/x.txt"},
        {"a link one level down is not followed", "\\a\\",
         [](const fs::path& dir, const fs::path& outside) { fs::create_directory_symlink(outside, dir / "a"); },
         "Unable to create destination path: ARCHIVE: Cannot create the folder \"DIR/a\": File exists", ""},
        {"a link two levels down is not followed", "\\a\\b\\c\\",
         [](const fs::path& dir, const fs::path& outside) {
             fs::create_directories(dir / "a");
             fs::create_directory_symlink(outside, dir / "a" / "b");
         },
         "Unable to create destination path: ARCHIVE: Cannot create the folder \"DIR/a/b\": File exists", ""},
        {"a file where a folder is needed", "\\a\\b\\",
         [](const fs::path& dir, const fs::path&) { WriteFile(dir / "a", "file"); },
         "Unable to create destination path: ARCHIVE: Cannot create the folder \"DIR/a\": File exists", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = root / "x";
        const fs::path outside = root / "outside";
        // Both folders are rebuilt for each case, so the links and files planted by the one before
        // cannot decide the next.
        fs::remove_all(dir);
        fs::remove_all(outside);
        fs::create_directories(dir);
        fs::create_directories(outside);
        if (c.plant)
            c.plant(dir, outside);
        const std::string archive = archiveOf("h.zlb", {stored("x.txt", c.storedPath, 0, "xx")}, "xx");
        const RunResult r = Run({"extract", archive, dir.string()});
        if (c.error.empty()) {
            EXPECT_EQ(r.Code, 0) << r.Err;
            EXPECT_EQ(ReadFile(dir / c.landsAt), "xx");
        } else {
            EXPECT_EQ(r.Code, 1);
            // The component's words, the archive, then the folder and the system's reason.
            std::string error = c.error;
            // A row with an error must hold both words, ARCHIVE and DIR. If one were missing, find
            // would return npos and replace would throw.
            error.replace(error.find("ARCHIVE"), 7, archive);
            error.replace(error.find("DIR"), 3, dir.string());
            EXPECT_EQ(r.Err, "book-binder extract: " + error + "\n");
        }
        EXPECT_TRUE(fs::is_empty(outside)) << "written through a link";
        // Compares the complete listing of root, so a file written beside the target is found
        // whatever its name. The two text files come from Run, and "tmp" from SetUp.
        std::set<std::string> beside;
        for (const auto& item : fs::directory_iterator(root))
            beside.insert(item.path().filename().string());
        EXPECT_EQ(beside, (std::set<std::string>{"h.zlb", "outside", "stderr.txt", "stdout.txt", "tmp", "x"}));
    }

    // verify never says OK for a stored entry whose data would run past the end:
    // the registry is refused before any entry is read, whatever its CRC says.
    {
        ArchiveEntry e = stored("s.txt", "\\", 0, "abc");
        // The record claims 100000 bytes where the archive holds 3. Its CRC is still that of
        // "abc", and the trailer is sound, so the bounds check is what has to refuse it.
        e.ContentSize = e.PackedSize = 100000;
        const std::string archive = archiveOf("past.zlb", {e}, "abc");
        for (const char* command : {"verify", "list"}) {
            const RunResult r = Run({command, archive});
            EXPECT_EQ(r.Code, 1) << command << r.Out;
            EXPECT_EQ(r.Err, std::string("book-binder ") + command + ": Unable to read archive file list: " + archive +
                                 ": the data of entry 0 lies outside the archive\n");
        }
    }
    // A registry bomb: a few hundred kilobytes naming more records than an archive
    // may hold is refused before it takes any memory to speak of.
    {
        const std::string archive = (root / "bomb.zlb").string();
        // One record more than the limit, the smallest count that must be refused.
        WriteFile(archive, RegistryBomb(int64_t(MaxArchiveEntries) + 1));
        const RunResult r = Run({"list", archive});
        EXPECT_EQ(r.Code, 1);
        EXPECT_EQ(r.Out, "");
        EXPECT_EQ(r.Err, "book-binder list: Unable to read archive file list: " + archive + ": " +
                             std::to_string(MaxArchiveEntries + 1) + " entries, more than the " +
                             std::to_string(MaxArchiveEntries) + " an archive may have\n");
    }
}

// A disk that fills up while extracting: the system's error and the file's name,
// not a damaged archive, and no half-written file left.
TEST_F(BinderTest, AFullDiskDuringExtractIsReportedAsSuchAndLeavesNoPartialFile)
{
    {
        TFileStream out((root / "big.zlb").string(), TFileStream::fmCreate);
        TZLBWriter writer(out);
        writer.AddEntry("small.html", "\\", std::string("fits"), fcDefault);
        // Stored, not deflated, so that exactly 400000 bytes are to be written and the run is sure
        // to pass the limit of 200000 in this file. The four bytes of the first entry stay far
        // below it.
        writer.AddEntry("large.bin", "\\", Noise(400000, 3), fcNone);
        writer.Finish();
    }
    const fs::path dir = root / "x";
    const RunResult r = Run({"extract", (root / "big.zlb").string(), dir.string()}, 200000);
    EXPECT_EQ(r.Code, 1);
    const std::string target = (dir / "large.bin").string();
    // EFBIG is what a write past RLIMIT_FSIZE returns when the signal does not end the process.
    // The expected text uses the system's own wording for it.
    EXPECT_EQ(r.Err, "book-binder extract: Cannot write file \"" + target + "\": " + std::strerror(EFBIG) + ": " +
                         (root / "big.zlb").string() + "\n");
    // What was completely unpacked before the failure stays; the file being written at that moment
    // is removed.
    EXPECT_EQ(ReadFile(dir / "small.html"), "fits");
    EXPECT_FALSE(fs::exists(dir / "large.bin"));
}

// The same for the archive that pack and bind write: the file asked for is
// named, not the temporary file they write it under, which is gone.
TEST_F(BinderTest, AFileSizeLimitWhileWritingAnArchiveLeavesNoTemporaryFile)
{
    const fs::path tree = root / "site";
    fs::create_directories(tree);
    WriteFile(tree / "index.html", "<title>Big</title>");
    // Noise does not compress, so the archive passes the 200000 bytes even though pack and bind
    // deflate by default.
    WriteFile(tree / "big.bin", Noise(400000, 5));
    struct Case {
        std::vector<std::string> Args;
        std::string Output;
    };
    const std::vector<Case> cases{
        {{"pack", tree.string(), "-o", (root / "out" / "site.zlb").string(), "-q"}, "site.zlb"},
        {{"bind", tree.string(), "index.html", "-o", (root / "out" / "book").string(), "-q"}, "book"},
    };
    for (const Case& c : cases) {
        fs::create_directories(root / "out");
        const RunResult r = Run(c.Args, 200000);
        EXPECT_EQ(r.Code, 1) << c.Args[0];
        EXPECT_EQ(r.Err, "book-binder " + c.Args[0] + ": Cannot write file \"" + (root / "out" / c.Output).string() +
                             "\": " + std::strerror(EFBIG) + "\n");
        // The output folder was created empty, so neither the file asked for nor a temporary one
        // may be in it.
        EXPECT_TRUE(fs::is_empty(root / "out")) << c.Args[0];
        fs::remove_all(root / "out");
    }
}

// ---- usage and refusals -------------------------------------------------------------

TEST_F(BinderTest, BadUsageExitsWithTwoAndTheUsageLine)
{
    const fs::path tree = MakeTree();
    const std::string t = tree.string();
    const std::string o = (root / "o").string();
    // The rows go from no command at all, through missing operands and options without their
    // value, to values that cannot be used: an unknown level, a size without a height, a width of
    // 0, and a value for an option that takes none.
    const std::vector<std::vector<std::string>> cases{
        {},
        {"frobnicate"},
        {"pack"},
        {"pack", t},
        {"pack", t, "-o"},
        {"pack", t, "-o", o, "--level", "fast"},
        {"pack", t, "extra", "-o", o},
        {"pack", t, "-o", o, "--bogus"},
        {"list"},
        {"list", "a", "b"},
        {"verify"},
        {"extract", "a"},
        {"info"},
        {"bind", t},
        {"bind", t, "index.html"},
        {"bind", t, "index.html", "-o", o, "--hide", "sidebar"},
        {"bind", t, "index.html", "-o", o, "--size", "800"},
        {"bind", t, "index.html", "-o", o, "--size", "0x600"},
        {"bind", t, "index.html", "-o", o, "--keep-size=yes"},
    };
    for (const auto& args : cases) {
        const RunResult r = Run(args);
        // Put together for the failure message alone, as the exit code would not tell which row
        // went wrong.
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        EXPECT_EQ(r.Code, 2) << shown << r.Err;
        EXPECT_NE(r.Err.find("usage: book-binder"), std::string::npos) << shown << r.Err;
    }
    // One check for the whole table: the rows that name an output must be refused before the file
    // is created.
    EXPECT_FALSE(fs::exists(o));
    for (const char* command : {"pack", "list", "verify", "extract", "bind", "info"}) {
        const RunResult r = Run({command, "--help"});
        EXPECT_EQ(r.Code, 0) << command;
        // rfind with position 0 tests for a beginning. Help that was asked for goes to stdout with
        // exit code 0, whereas the usage line after a mistake goes to stderr.
        EXPECT_EQ(r.Out.rfind(std::string("usage: book-binder ") + command, 0), 0u) << r.Out;
    }
}

// White space runs as one space, so wrapped text compares with a list on one line.
static std::string Folded(const std::string& text)
{
    // White space at the start is dropped because nothing stands before it; a run at the end
    // leaves one space. " a \n b " becomes "a b ".
    std::string folded;
    for (const char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t';
        if (!space)
            folded += c;
        else if (!folded.empty() && folded.back() != ' ')
            folded += ' ';
    }
    return folded;
}

// The element names stand once, in the book image; the binder's help, its
// refusal of an unknown one and the README all name the same ones in order.
TEST_F(BinderTest, EveryTextNamesTheElementsOfTheOneList)
{
    // Taken from the book image routines at run time, so a new element changes the expected text
    // by itself, and the test fails until help, refusal and README agree with it.
    const std::string names = book::BookFlagNameList();
    const RunResult help = Run({"bind", "--help"});
    EXPECT_NE(Folded(help.Out).find("hide one of: " + names + " (repeatable)"), std::string::npos) << help.Out;
    // The folder "t" was never made. That the message still speaks of --hide shows that options
    // are judged before the source folder is looked at.
    const RunResult unknown = Run({"bind", (root / "t").string(), "index.html", "-o", (root / "o").string(),
                                   "--hide", "sidebar"});
    EXPECT_NE(unknown.Err.find("for --hide (" + names + ")"), std::string::npos) << unknown.Err;
    const std::string readme = Folded(ReadFile(BOOK_SOURCE_DIR "/README.md"));
    EXPECT_NE(readme.find("`--hide ELEMENT` (any of `" + names + "`"), std::string::npos);
}

// Each refusal must leave the file already at the output path untouched. A pack that opened its
// output before looking at the names would have emptied it.
TEST_F(BinderTest, PackRefusesWhatTheArchiveCannotHoldAndLeavesTheOldArchive)
{
    struct Case {
        const char* What;
        std::string Relative;   // the offending file below the tree
        const char* Message;
    };
    // A file name of 256 bytes cannot be made on Linux (NAME_MAX is 255), so the
    // length limit shows only on folders.
    const std::string folder200(200, 'f');
    // The stored folder has a backslash in front, between its parts and at the end: 1 + 200 + 1 +
    // 53 + 1 = 256, one more than a length byte can hold. The neighbouring test uses 52 and lands
    // on 255.
    const std::vector<Case> cases{
        {"a folder stored as 256 bytes", folder200 + "/" + std::string(53, 'g') + "/x.html",
         "its folder is stored as 256 bytes"},
        {"a backslash in a name", "back\\slash.html", "a backslash in a file or folder name"},
        {"a backslash in a folder", "we\\ird/x.html", "a backslash in a file or folder name"},
    };
    for (const Case& c : cases) {
        const fs::path tree = root / "t";
        fs::remove_all(tree);
        WriteFile(tree / "index.html", "start");
        WriteFile(tree / c.Relative, "refused");
        WriteFile(root / "old.zlb", "old archive");
        const RunResult r = Run({"pack", tree.string(), "-o", (root / "old.zlb").string()});
        EXPECT_EQ(r.Code, 1) << c.What;
        EXPECT_NE(r.Err.find(c.Message), std::string::npos) << c.What << ": " << r.Err;
        EXPECT_EQ(r.Err.rfind("book-binder pack: ", 0), 0u) << r.Err;
        // A message alone would not prove this: the old content must still be there after the
        // refusal.
        EXPECT_EQ(ReadFile(root / "old.zlb"), "old archive") << c.What;
    }
    // Nothing half written beside the archive.
    for (const auto& e : fs::directory_iterator(root))
        EXPECT_EQ(e.path().filename().string().find(".old.zlb."), std::string::npos) << e.path();
}

// The counterpart of the refusals: 1 + 200 + 1 + 52 + 1 = 255 bytes of folder and a file name of
// 255 bytes are the longest that fit. The comparison of trees shows that neither was cut short on
// the way.
TEST_F(BinderTest, PackTakesNamesAndFoldersUpToTheLimitExactly)
{
    const fs::path tree = root / "t";
    const std::string name255(255, 'n');
    const std::string rel = std::string(200, 'f') + "/" + std::string(52, 'g');   // stored as 255 bytes
    WriteFile(tree / name255, "longest name");
    WriteFile(tree / rel / "x.html", "deepest folder");
    ASSERT_EQ(Run({"pack", tree.string(), "-o", (root / "a.zlb").string()}).Code, 0);
    ASSERT_EQ(Run({"extract", (root / "a.zlb").string(), (root / "x").string()}).Code, 0);
    EXPECT_EQ(TreeContents(root / "x"), TreeContents(tree));
}

// Checks both ends: what the archive holds equals the source read through its links, and what is
// unpacked consists of ordinary files and folders.
TEST_F(BinderTest, PackFollowsLinksUnderTheLinksOwnNames)
{
    // Links to a file and to a folder, both outside the tree, and a link to a
    // folder inside it: each is packed as what it points to, under its own name.
    const fs::path tree = MakeTree();
    WriteFile(root / "elsewhere" / "shared.css", "p { margin: 0 }");
    WriteFile(root / "elsewhere" / "inner" / "note.html", "<p>note</p>");
    fs::create_symlink(root / "elsewhere" / "shared.css", tree / "linked.css");
    fs::create_directory_symlink(root / "elsewhere", tree / "pages" / "more");
    fs::create_directory_symlink("img", tree / "pages" / "pictures");   // relative, inside the tree
    const fs::path archive = root / "a.zlb";
    const RunResult pack = Run({"pack", tree.string(), "-o", archive.string()});
    ASSERT_EQ(pack.Code, 0) << pack.Err;
    ASSERT_EQ(Run({"extract", archive.string(), (root / "x").string()}).Code, 0);

    // Read with followLinks, so the expected map holds the linked contents under the links' names.
    // The unpacked tree is read without it, because no link should be left there to follow.
    const std::map<std::string, std::string> expected = TreeContents(tree, true);
    std::map<std::string, std::string> got = TreeContents(root / "x");
    // Plain EXPECT_TRUE, since EXPECT_EQ would print both maps with their hundreds of kilobytes.
    // The size and the three entries checked next help to see what differs.
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(got["linked.css"], "p { margin: 0 }");
    EXPECT_EQ(got["pages/more/inner/note.html"], "<p>note</p>");
    // The picture arrives twice, as pages/img and as pages/pictures: a folder reached by a second
    // way inside the tree is packed again and is not taken for a loop.
    EXPECT_EQ(got["pages/pictures/picture.png"], ReadFile(tree / "pages" / "img" / "picture.png"));
    for (const auto& e : fs::recursive_directory_iterator(root / "x"))
        EXPECT_FALSE(fs::is_symlink(e.symlink_status())) << e.path();
}

// A link that leads back to a folder it stands in would make the walk endless. It has to be
// recognised, and told apart from links that lead only to each other and from one that leads
// nowhere.
TEST_F(BinderTest, PackRefusesLinkLoopsAndDanglingLinksClearly)
{
    struct Case {
        const char* What;
        std::function<void(const fs::path&)> Plant;
        const char* Message;
    };
    const std::vector<Case> cases{
        {"a link to the folder it stands in",
         [](const fs::path& t) { fs::create_directory_symlink(".", t / "pages" / "self"); },
         "is a symbolic link back to the folder"},
        {"a link to the tree's top",
         [](const fs::path& t) { fs::create_directory_symlink(t, t / "pages" / "img" / "top"); },
         "is a symbolic link back to the folder"},
        {"two links pointing at each other",
         [](const fs::path& t) {
             // a.html points to b.html and b.html back to a.html. The first can be made before its
             // target exists, as a symbolic link is just a stored path.
             fs::create_symlink(t / "b.html", t / "a.html");
             fs::create_symlink(t / "a.html", t / "b.html");
         },
         "leads round in a loop of links"},
        {"a dangling link",
         [](const fs::path& t) { fs::create_symlink("gone.html", t / "pages" / "dangling.html"); },
         "is a symbolic link to \"gone.html\", which does not exist"},
    };
    for (const Case& c : cases) {
        const fs::path tree = root / "t";
        fs::remove_all(tree);
        // A new copy for each case, so that the link planted in one does not remain for the next.
        // The model holds no links itself.
        fs::copy(MakeTree("model"), tree, fs::copy_options::recursive);
        c.Plant(tree);
        for (const char* command : {"pack", "bind"}) {
            std::vector<std::string> args{command, tree.string()};
            // bind needs a start page and a viewer on top of what pack takes. Both commands must
            // refuse the tree in the same words.
            if (std::string(command) == "bind")
                args.insert(args.end(), {"index.html", "--viewer", MakeFakeViewer().string()});
            args.insert(args.end(), {"-o", (root / "out").string()});
            const RunResult r = Run(args);
            EXPECT_EQ(r.Code, 1) << c.What;
            EXPECT_NE(r.Err.find(c.Message), std::string::npos) << c.What << ": " << r.Err;
            EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
            EXPECT_FALSE(fs::exists(root / "out")) << c.What;
        }
    }
}

// Writing into the source folder is allowed, so the walk has to leave out the output itself. An
// archive holding its own predecessor would grow with each run.
TEST_F(BinderTest, TheOutputIsNeverPackedIntoItself)
{
    // An archive or book written into its own source folder, again and again,
    // never holds a copy of itself (nor of its temporary file).
    const fs::path viewer = MakeFakeViewer();
    for (const char* command : {"pack", "bind"}) {
        const fs::path tree = MakeTree(std::string("site-") + command);
        const fs::path output = std::string(command) == "pack" ? tree / "site.zlb" : tree / "pages" / "book";
        std::vector<std::string> args{command, tree.string()};
        if (std::string(command) == "bind")
            args.insert(args.end(), {"index.html", "--viewer", viewer.string()});
        args.insert(args.end(), {"-o", output.string()});
        // The first run could at most catch its temporary file. The second finds the finished
        // output of the first lying in the tree, and would list 8 entries if it were packed.
        for (int run = 0; run < 2; ++run) {
            const RunResult r = Run(args);
            ASSERT_EQ(r.Code, 0) << r.Err;
            const RunResult list = Run({"list", output.string()});
            ASSERT_EQ(list.Code, 0) << list.Err;
            EXPECT_EQ(Lines(list.Out).size(), 7u) << list.Out;
            EXPECT_EQ(list.Out.find(output.filename().string()), std::string::npos) << list.Out;
        }
    }
    // The tree of the pack round above, where site.zlb still stands. The link therefore points to
    // an existing file, and the name alone would not give it away.
    const fs::path tree = root / "site-pack";
    // The same file reached by another name (a link to it inside the tree) is left out too.
    fs::create_symlink(tree / "site.zlb", tree / "pages" / "alias.zlb");
    ASSERT_EQ(Run({"pack", tree.string(), "-o", (tree / "site.zlb").string()}).Code, 0);
    const RunResult list = Run({"list", (tree / "site.zlb").string()});
    EXPECT_EQ(list.Out.find("alias.zlb"), std::string::npos) << list.Out;
}

// The binder compresses on several threads but must write the same archive, to the byte, as a
// simple loop over TZLBWriter. The number of threads may change the speed and nothing else.
TEST_F(BinderTest, ParallelPackWritesTheBytesOfTheOneThreadedWriter)
{
    // Many small files, a few medium ones and one above the size that is
    // compressed in memory (streamed by the writer in its turn).
    const fs::path tree = root / "many";
    std::mt19937 gen(7);
    for (int i = 0; i < 300; ++i) {
        std::string page;
        // Every fiftieth page has up to 400000 bytes, the others fewer than 6000. A size of 0 is
        // possible and gives an empty file.
        const size_t size = gen() % (i % 50 == 0 ? 400000 : 6000);
        while (page.size() < size)
            page += "<p>page " + std::to_string(i) + " line " + std::to_string(gen() % 1000) + "</p>\n";
        WriteFile(tree / ("d" + std::to_string(i % 7)) / ("p" + std::to_string(i) + ".html"), page);
    }
    std::string huge;
    while (huge.size() < (17u << 20))
        huge += "<tr><td>" + std::to_string(huge.size()) + "</td></tr>\n";
    WriteFile(tree / "huge.html", huge);

    for (const char* level : {"default", "fastest", "store"}) {
        // The reference: every file through the plain writer, in the binder's order.
        TZLBArchive lister;
        lister.RecursePaths = true;
        std::vector<std::string> files;
        lister.ListFolder(tree.string(), files);
        const fs::path reference = root / "reference.zlb";
        {
            TFileStream out(reference.string(), TFileStream::fmCreate);
            TZLBWriter writer(out);
            for (const std::string& file : files) {
                const std::string rel = fs::relative(file, tree).generic_string();
                const auto slash = rel.find_last_of('/');
                // "d3/p10.html" gives "\\d3\\", and a file at the top, without a slash in its
                // path, gives "\\".
                std::string stored = "\\" + (slash == std::string::npos ? "" : rel.substr(0, slash + 1));
                std::replace(stored.begin(), stored.end(), '/', '\\');
                TFileStream content(file, TFileStream::fmOpenRead);
                writer.AddEntry(fs::path(file).filename().string(), stored, content, ParseLevelName(level));
            }
            // The registry is compressed because the binder does so unless told --raw-registry.
            // With a raw one the two files would differ behind the contents.
            writer.Finish(true);
        }
        // One job is the case without parallel work; the others are even and odd numbers up to 16,
        // so that files finish in differing orders.
        for (const char* jobs : {"1", "2", "3", "15", "16"}) {
            const fs::path archive = root / (std::string("a") + jobs + ".zlb");
            const RunResult r = Run({"pack", tree.string(), "-o", archive.string(), "--level", level, "--jobs", jobs});
            ASSERT_EQ(r.Code, 0) << r.Err;
            // Compared as a truth value, because a failing EXPECT_EQ would print two archives of
            // this size.
            EXPECT_TRUE(ReadFile(archive) == ReadFile(reference)) << level << " on " << jobs << " threads";
        }
    }
}

// The walk examines folders on every core; what it lists, and the first thing
// it refuses, are those of a walk on one thread: folders of more names than one
// thread's share, folders holding both files and folders, folders reached by a
// link, and a fault planted in two places at once.
TEST_F(BinderTest, TheWalkOnEveryCoreFindsAndRefusesWhatOneThreadDoes)
{
    const fs::path model = root / "model";
    for (int f = 0; f < 12; ++f) {
        const fs::path dir = model / ("f" + std::to_string(f));
        // Folders 0, 3, 6 and 9 get 150 files, the others 5. Folders 1, 5 and 9 also get nested
        // folders, so f9 is both large and nested.
        const int files = f % 3 == 0 ? 150 : 5;
        for (int i = 0; i < files; ++i)
            WriteFile(dir / ("p" + std::to_string(i) + ".html"), "<p>" + std::to_string(f * 1000 + i) + "</p>");
        if (f % 4 == 1)
            WriteFile(dir / "inner" / "deeper" / "x.html", "deep " + std::to_string(f));
    }
    WriteFile(model / "index.html", "start");
    // The target is relative to f6, where the link stands, so it still leads to f1/inner of the
    // same tree after the model has been copied.
    fs::create_directory_symlink("../f1/inner", model / "f6" / "linked");

    // The number of jobs is part of the archive's name, so the result of one thread, a1.zlb, stays
    // on disk for comparison with a16.zlb.
    const auto pack = [&](const fs::path& tree, const char* jobs) {
        return Run({"pack", tree.string(), "-o", (root / (std::string("a") + jobs + ".zlb")).string(), "--jobs",
                    jobs});
    };
    const RunResult first = pack(model, "1");
    ASSERT_EQ(first.Code, 0) << first.Err;
    // Threads are scheduled differently from run to run. Three rounds give a result that depends
    // on their order more than one chance to show itself.
    for (int round = 0; round < 3; ++round) {
        const RunResult r = pack(model, "16");
        ASSERT_EQ(r.Code, 0) << r.Err;
        EXPECT_TRUE(ReadFile(root / "a16.zlb") == ReadFile(root / "a1.zlb")) << "round " << round;
    }

    // Two faults in two top folders: the first refused is the one in the folder
    // the component's listing order takes first.
    TZLBArchive lister;
    lister.RecursePaths = true;
    std::vector<std::string> order;
    lister.ListFolder(model.string(), order);
    // The place of the first listed file below a top folder, or the length of the list when there
    // is none. The slashes on both sides keep "f1" from matching "f10".
    const auto firstOf = [&](const std::string& top) {
        for (size_t i = 0; i < order.size(); ++i)
            if (order[i].find("/" + top + "/") != std::string::npos)
                return i;
        return order.size();
    };
    struct Case {
        const char* What;
        std::function<void(const fs::path&)> Plant;
        // Folders and Marks belong together by index: the message for a fault in Folders[0] holds
        // Marks[0].
        std::string Folders[2];
        std::string Marks[2];   // in the message of each
    };
    const std::vector<Case> cases{
        {"dangling links in a large folder and in a small one",
         [](const fs::path& t) {
             // f9 holds 150 files and f2 only 5, so several threads may well reach the fault in
             // the small folder first. The message must follow the listing order all the same.
             fs::create_symlink("gone.html", t / "f9" / "dangling.html");
             fs::create_symlink("lost.html", t / "f2" / "dangling.html");
         },
         {"f9", "f2"},
         {"f9/dangling.html", "f2/dangling.html"}},
        {"a loop deep down and a special file",
         [](const fs::path& t) {
             // From f5/inner/deeper the target ".." is f5/inner, a folder the link itself lies in.
             // The second fault is a pipe, neither file nor folder.
             fs::create_directory_symlink("..", t / "f5" / "inner" / "deeper" / "up");
             ASSERT_EQ(::mkfifo((t / "f0" / "pipe").c_str(), 0600), 0);
         },
         {"f5", "f0"},
         {"f5/inner/deeper/up\" is a symbolic link back", "f0/pipe\" is neither"}},
        {"a name the archive cannot hold and a dangling link",
         [](const fs::path& t) {
             WriteFile(t / "f3" / "back\\slash.html", "refused");
             fs::create_symlink("gone.html", t / "f10" / "dangling.html");
         },
         {"f3", "f10"},
         {"a backslash", "f10/dangling.html"}},
    };
    for (const Case& c : cases) {
        const fs::path tree = root / "t";
        fs::remove_all(tree);
        // copy_symlinks keeps the link in f6 a link. Without it the copy would have to follow the
        // link, and the tree would no longer be the one that was packed at first.
        fs::copy(model, tree, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        c.Plant(tree);
        // The expected message is worked out from the component's own listing, not written down,
        // because the table does not know which of the two folders is listed first.
        const std::string& expected = c.Marks[firstOf(c.Folders[0]) < firstOf(c.Folders[1]) ? 0 : 1];
        for (const char* jobs : {"1", "16", "16", "16"}) {
            const RunResult r = pack(tree, jobs);
            EXPECT_EQ(r.Code, 1) << c.What;
            EXPECT_NE(r.Err.find(expected), std::string::npos) << c.What << " on " << jobs << " threads: " << r.Err;
        }
    }
}

// A tree of many small files goes into the archive in large writes, not one or
// more per file (each write a system call on the one thread that writes).
TEST_F(BinderTest, ManySmallFilesGoIntoTheArchiveInLargeWrites)
{
    if (::system("command -v strace >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    const fs::path tree = root / "small";
    constexpr int files = 2000;
    // Twenty folders of 100 files, with 200 to 499 bytes of filling in each file besides its line
    // of text.
    for (int i = 0; i < files; ++i)
        WriteFile(tree / ("d" + std::to_string(i / 100)) / ("p" + std::to_string(i) + ".html"),
                  "<p>page " + std::to_string(i) + " of many, each of a few hundred bytes</p>\n" +
                      std::string(static_cast<size_t>(200 + i % 300), 'x'));
    const fs::path trace = root / "writes.txt";
    // -f follows the threads as well, and the filter keeps write calls alone in the trace. -q
    // belongs to the binder and keeps its progress display from adding writes.
    const std::string command = "strace -f -qq -e trace=write -o '" + trace.string() + "' " + BOOK_BINDER_PATH +
                                " pack '" + tree.string() + "' -o '" + (root / "a.zlb").string() + "' -q";
    ASSERT_EQ(::system(command.c_str()), 0) << command;
    std::istringstream lines(ReadFile(trace));
    int writes = 0;
    for (std::string line; std::getline(lines, line);)
        writes += line.find("write(") != std::string::npos ? 1 : 0;
    // 2000 / 20 = 100 calls at most. One call for each file would give 2000 and fail by a wide
    // margin. Verifying afterwards makes sure that fewer writes did not mean missing data.
    EXPECT_LT(writes, files / 20) << "write calls for " << files << " files";
    const RunResult verify = Run({"verify", (root / "a.zlb").string()});
    EXPECT_EQ(verify.Code, 0) << verify.Out << verify.Err;
}

// Files around the piece size, and a few pieces long, come out of the archive as
// one zlib stream each that zlib itself inflates to the file, Adler-32 included,
// at every level; a stored one is the file as it is.
TEST_F(BinderTest, LargeFilesPackedInPiecesAreOrdinaryZlibStreams)
{
    constexpr size_t piece = static_cast<size_t>(zlb::EntryPieceSize);
    // One byte below, at and above a single piece, then two pieces and one byte more, and three
    // pieces with a short rest. Errors in counting pieces show at these lengths.
    const size_t sizes[] = {piece - 1, piece, piece + 1, 2 * piece, 2 * piece + 1, 3 * piece + 4097};
    const fs::path tree = root / "pieces";
    std::map<std::string, std::string> contents;
    for (size_t size : sizes) {
        // Text that repeats at long and short distances, so that matches reach
        // back across every piece boundary, with noise that keeps it from
        // collapsing to nothing.
        std::string text;
        // Seeded with the size, so each file has its own text and the same one in each run.
        std::mt19937 gen(static_cast<uint32_t>(size));
        while (text.size() < size)
            text += "<p>line " + std::to_string(gen() % 5000) + " of the chapter " + Noise(gen() % 24, static_cast<uint32_t>(gen())) + "</p>\n";
        // The loop overshoots by part of a line; cutting brings the file to exactly the size under
        // test.
        text.resize(size);
        const std::string name = "f" + std::to_string(size) + ".html";
        WriteFile(tree / name, text);
        contents[name] = text;
    }
    // The pairs of a --level word and the zlib level whose header is expected. The 0 for "store"
    // is a placeholder: stored entries leave the loop before it is used.
    const std::map<std::string, int> levels = {{"fastest", Z_BEST_SPEED}, {"default", Z_DEFAULT_COMPRESSION},
                                               {"maximum", Z_BEST_COMPRESSION}, {"store", 0}};
    for (const auto& [level, zlibLevel] : levels) {
        const fs::path archive = root / (level + ".zlb");
        const RunResult r = Run({"pack", tree.string(), "-o", archive.string(), "--level", level, "--jobs", "4"});
        ASSERT_EQ(r.Code, 0) << r.Err;
        const std::string bytes = ReadFile(archive);
        TZLBArchive reader;
        ASSERT_TRUE(reader.OpenArchive(archive.string()));
        ASSERT_EQ(reader.FileCount(), static_cast<int32_t>(contents.size()));
        for (int32_t i = 0; i < reader.FileCount(); ++i) {
            const ArchiveEntry& e = reader.Entry(i);
            const std::string name = zlb::ShortStringValue(e.EntryName);
            const std::string& content = contents.at(name);
            // The entry's bytes as they stand in the archive file, cut out without the component's
            // reader, so that zlib alone judges them.
            const std::string block = bytes.substr(static_cast<size_t>(e.DataOffset), static_cast<size_t>(e.PackedSize));
            EXPECT_EQ(e.ContentSize, static_cast<int32_t>(content.size())) << name;
            EXPECT_EQ(e.EntryCRC, zlb::CRC32(0, content.data(), content.size())) << name;
            if (level == "store") {
                EXPECT_EQ(e.Uncompressed, 1) << name;
                EXPECT_TRUE(block == content) << name;
                continue;
            }
            // The header zlib itself writes at that level.
            std::string reference(compressBound(16), '\0');
            uLongf referenceSize = static_cast<uLongf>(reference.size());
            ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(reference.data()), &referenceSize,
                                reinterpret_cast<const Bytef*>("x"), 1, zlibLevel), Z_OK);
            EXPECT_EQ(block.substr(0, 2), reference.substr(0, 2)) << level << " " << name;

            z_stream zs{};
            ASSERT_EQ(inflateInit(&zs), Z_OK);
            // Sixteen bytes more than the content needs, so that a stream yielding too much is
            // seen as a wrong size and does not just run out of room.
            std::string out(content.size() + 16, '\0');
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
            zs.avail_in = static_cast<uInt>(block.size());
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = static_cast<uInt>(out.size());
            const int ret = inflate(&zs, Z_FINISH);
            // Cut to what inflate produced. The comparison then fails for output that is too short
            // as well as for output that is too long.
            out.resize(zs.total_out);
            inflateEnd(&zs);
            // The stream ends exactly where its block does, its Adler-32 checked.
            EXPECT_EQ(ret, Z_STREAM_END) << level << " " << name;
            // No input may be left over: a second stream or stray bytes between the pieces would
            // remain unread here, even with the right content before them.
            EXPECT_EQ(zs.avail_in, 0u) << level << " " << name;
            EXPECT_TRUE(out == content) << level << " " << name;
        }
    }
}

// One file of 400 MiB is packed in pieces on every core in about the memory of
// the pieces under way, as a tree of small files is.
TEST_F(BinderTest, PackingOneHugeFileHoldsOnlyPiecesOfItInMemory)
{
    const fs::path tree = root / "huge";
    fs::create_directories(tree);
    {
        std::ofstream(tree / "zeros.bin").close();
        // The file must exist before its size can be changed, hence the empty stream opened and
        // closed first. 400 << 20 is 419430400 bytes.
        fs::resize_file(tree / "zeros.bin", int64_t(400) << 20);   // sparse: no disk taken
    }
    const RunResult r = Run({"pack", tree.string(), "-o", (root / "a.zlb").string(), "--jobs", "16", "--level",
                             "fastest"});
    ASSERT_EQ(r.Code, 0) << r.Err;
    // 150 MiB for a file of 400 MiB: a binder that read the file whole would go past it, whatever
    // the compression.
    EXPECT_LT(r.PeakKiB, 150 * 1024) << "peak resident memory in KiB";
    const RunResult verify = Run({"verify", (root / "a.zlb").string()});
    EXPECT_EQ(verify.Code, 0) << verify.Out << verify.Err;
}

TEST_F(BinderTest, PackingOnEveryCoreHoldsABoundedPartOfTheFilesInMemory)
{
    // 24 files of 8 MiB, 192 MiB in all: the workers may hold about 96 MiB of
    // contents and packed bytes at once, never the whole tree.
    const fs::path tree = root / "large";
    std::string block;
    for (int i = 0; block.size() < (8u << 20); ++i)
        block += "<p>" + std::to_string(i % 4099) + " and more text of the chapter</p>\n";
    // Cut to 8 MiB exactly, so that the sum of 192 MiB holds. The text compresses well, so it is
    // mainly the contents being read that count.
    block.resize(8u << 20);
    for (int i = 0; i < 24; ++i)
        WriteFile(tree / ("part" + std::to_string(i) + ".html"), block);
    const RunResult r = Run({"pack", tree.string(), "-o", (root / "a.zlb").string(), "--jobs", "16", "--level",
                             "fastest"});
    ASSERT_EQ(r.Code, 0) << r.Err;
    // Leaves about 54 MiB for the program itself on top of the 96 MiB, and still lies below the
    // 192 MiB of the whole tree.
    EXPECT_LT(r.PeakKiB, 150 * 1024) << "peak resident memory in KiB";
}

// Two limits are tried: first the sum of stored files, then the length of a single file, which
// must be refused at the default level too, however small it would become when packed.
TEST_F(BinderTest, AnArchiveThatCannotFitIsRefusedBeforeAnythingIsPacked)
{
    // Sparse files: sizes without the bytes on disk.
    const fs::path tree = root / "big";
    fs::create_directories(tree);
    for (const char* name : {"a.bin", "b.bin"}) {
        std::ofstream(tree / name).close();
        // 2^30 + 2^29 = 1610612736 bytes each. One alone would fit below 2 GiB; the two together
        // are 3221225472. At the level "store" this sum is known from the sizes before a byte is
        // read.
        fs::resize_file(tree / name, (int64_t(1) << 30) + (int64_t(1) << 29));
    }
    const RunResult store = Run({"pack", tree.string(), "-o", (root / "a.zlb").string(), "--level", "store"});
    EXPECT_EQ(store.Code, 1);
    EXPECT_NE(store.Err.find("2 GiB or more"), std::string::npos) << store.Err;
    EXPECT_FALSE(fs::exists(root / "a.zlb"));

    // Exactly 2^31 bytes, the first length that is too long. The message gives the file and its
    // size.
    fs::resize_file(tree / "b.bin", int64_t(1) << 31);
    const RunResult one = Run({"pack", tree.string(), "-o", (root / "a.zlb").string()});
    EXPECT_EQ(one.Code, 1);
    EXPECT_NE(one.Err.find("b.bin\" is 2147483648 bytes long"), std::string::npos) << one.Err;
}

TEST_F(BinderTest, ProgressShowsOnATerminalOnly)
{
    if (::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "script (util-linux) is not installed";
    const fs::path tree = MakeTree();
    // The paths stand in single quotes because the command is later set between double quotes for
    // script.
    const std::string pack = std::string(BOOK_BINDER_PATH) + " pack '" + tree.string() + "' -o '" +
                             (root / "a.zlb").string() + "'";
    // script gives the command a terminal and copies what it shows.
    auto onTerminal = [&](const std::string& command) {
        const std::string shown = (root / "shown.txt").string();
        // -e makes script end with the command's own exit code, without which the check for 0
        // would tell nothing about the binder. -q leaves out script's own lines.
        const std::string line = "script -qec \"" + command + "\" /dev/null > '" + shown + "' 2>&1";
        EXPECT_EQ(::system(line.c_str()), 0) << line;
        return ReadFile(shown);
    };
    const std::string shown = onTerminal(pack);
    // Seven files of about 370000 bytes together, both numbers at their end value: the last
    // display has to show the finished state.
    EXPECT_NE(shown.find("packing: 7/7 files, 0.4/0.4 MB"), std::string::npos) << shown;
    // Carriage return, then the terminal sequence that erases to the end of the line, so the
    // shell's prompt does not appear behind the remains of the display.
    EXPECT_NE(shown.find("\r\33[K"), std::string::npos) << "the line is cleared at the end";
    EXPECT_EQ(onTerminal(pack + " --quiet").find("packing:"), std::string::npos);

    // Not a terminal: nothing on stderr.
    const RunResult piped = Run({"pack", tree.string(), "-o", (root / "a.zlb").string()});
    EXPECT_EQ(piped.Code, 0);
    EXPECT_EQ(piped.Err, "");
}

// Compares the complete output for both spellings. The viewer is expected beside the binder, in
// the folder it was built in, as that is the one bind takes without --viewer.
TEST_F(BinderTest, VersionNamesTheBuildAndTheViewerBindUses)
{
    for (const char* flag : {"--version", "-V"}) {
        const RunResult r = Run({flag});
        EXPECT_EQ(r.Code, 0);
        const std::string viewer = (fs::path(BOOK_BINDER_PATH).parent_path() / "book-viewer").string();
        EXPECT_EQ(r.Out, "book-binder " BOOK_PROJECT_VERSION "\nviewer: " + viewer + "\n");
    }
}

// ---- bind and info -----------------------------------------------------------------

TEST_F(BinderTest, BindWritesViewerHeaderAndArchiveAndInfoShowsThem)
{
    // Follows a book from its parts to its use. The file is taken apart as viewer, header and
    // archive, and then info, list, verify and extract must each agree with what was found. The
    // options given differ from the defaults, so a lost one shows.
    const fs::path tree = MakeTree();
    const fs::path viewer = MakeFakeViewer();
    const std::string viewerBytes = ReadFile(viewer);
    const fs::path book = root / "book";
    // The start page is written with a detour through img and "..". The header must hold the
    // direct path, pages\\one.html, since that is what the archive's entries are called.
    const RunResult bind = Run({"bind", tree.string(), "pages/img/../one.html", "-o", book.string(), "--viewer",
                                viewer.string(), "--title", "My Book", "--size", "800x600", "--dialog-border",
                                "--hide", "toolbar", "--hide", "quit-button", "--keep-size", "--level", "maximum"});
    ASSERT_EQ(bind.Code, 0) << bind.Err;
    EXPECT_EQ(fs::status(book).permissions() & fs::perms::all, fs::perms(0750));

    // The viewer's bytes unchanged but for BookOffset (little-endian).
    const std::string bytes = ReadFile(book);
    // The length is given because the search covers nine bytes: 0x08 and the eight letters. This
    // is where the binder must have put the offset.
    const size_t locator = viewerBytes.find(std::string("\x08VROMEXEH", 9));
    ASSERT_NE(locator, std::string::npos);
    std::string expectedViewer = viewerBytes;
    // The expected viewer is the original with one record replaced. Its offset is the viewer's
    // length, as the header follows directly: 4289 for the default fake viewer.
    const BookRecord patched = book::AttachedLocator(static_cast<int32_t>(viewerBytes.size()));
    std::copy(patched.begin(), patched.end(), expectedViewer.begin() + static_cast<std::ptrdiff_t>(locator));
    EXPECT_EQ(bytes.substr(0, viewerBytes.size()), expectedViewer);

    // The header as the viewer reads it, and the archive exactly behind it.
    TMemoryStream image(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    BookRecord loc, marker;
    std::memcpy(loc.data(), bytes.data() + locator, 256);
    std::memcpy(marker.data(), bytes.data() + locator + 256, 256);
    const BookLocation where = book::MarkerTest(loc, marker);
    ASSERT_TRUE(where.Attached);
    EXPECT_EQ(where.BookOffset, static_cast<int32_t>(viewerBytes.size()));
    // The position is set to where the locator says the book starts. ReadBookHeader moves on from
    // there, and the place where it stops is checked further down.
    image.SetPosition(where.BookOffset);
    const BookHeader header = book::ReadBookHeader(image);
    EXPECT_EQ(header.BookTitle, "My Book");
    EXPECT_EQ(header.StartPage, "C:\\pages\\one.html");
    EXPECT_EQ(header.WindowWidth, 800);
    EXPECT_EQ(header.WindowHeight, 600);
    EXPECT_EQ(header.KeepWindowSize, 1);
    EXPECT_EQ(header.DialogBorder, 1);
    // 1 means shown and 0 hidden. Checking the whole range of flags also shows that hiding two
    // elements did not touch the others.
    for (int flag = 0; flag < BookFlagCount; ++flag)
        EXPECT_EQ(header.Flags[static_cast<size_t>(flag)], flag == ShowToolbar || flag == ShowQuitButton ? 0 : 1)
            << book::BookFlagName(flag);
    // The header is 28 bytes and the two texts: "My Book" has 7 characters and
    // "C:\\pages\\one.html" has 17, together 52. The archive therefore begins at 4289 + 52 = 4341.
    const auto archiveStart = static_cast<size_t>(where.BookOffset) + 28 + header.BookTitle.size() +
                              header.StartPage.size();
    EXPECT_EQ(static_cast<size_t>(image.GetPosition()), archiveStart);
    // pack at the same level writes the same archive, so the part behind the header can be
    // compared byte for byte with a separate file.
    ASSERT_EQ(Run({"pack", tree.string(), "-o", (root / "same.zlb").string(), "--level", "maximum"}).Code, 0);
    EXPECT_EQ(bytes.substr(archiveStart), ReadFile(root / "same.zlb"));

    // The start page is one entry's StoredPath less its first character + EntryName.
    const RunResult list = Run({"list", book.string()});
    ASSERT_EQ(list.Code, 0) << list.Err;
    // Cutting the three characters "C:\\" and putting a backslash in front gives
    // "\\pages\\one.html", a name the list must hold; otherwise the viewer would look for a page
    // the archive does not have.
    EXPECT_NE(list.Out.find(" \\" + header.StartPage.substr(3) + "\n"), std::string::npos) << list.Out;
    EXPECT_EQ(list.Out, Run({"list", (root / "same.zlb").string()}).Out);

    const RunResult info = Run({"info", book.string()});
    ASSERT_EQ(info.Code, 0) << info.Err;
    std::vector<std::string> infoLines{"attached: yes\n", "book starts at: " + std::to_string(viewerBytes.size()) + "\n"};
    for (int flag = 0; flag < BookFlagCount; ++flag)
        infoLines.push_back(std::string(book::BookFlagName(flag)) +
                            (flag == ShowToolbar || flag == ShowQuitButton ? ": hidden\n" : ": shown\n"));
    for (const std::string& expected : infoLines)
        EXPECT_NE(info.Out.find(expected), std::string::npos) << expected << " in\n" << info.Out;
    for (const std::string& expected : std::vector<std::string>{"window size: 800x600\n", "keep-size: yes\n", "dialog border: yes\n", "title: My Book\n",
          "start page: pages/one.html\n", "entries: 7\n", "archive CRC: OK\n"})
        EXPECT_NE(info.Out.find(expected), std::string::npos) << expected << " in\n" << info.Out;

    const RunResult verify = Run({"verify", book.string()});
    EXPECT_EQ(verify.Code, 0) << verify.Err;
    EXPECT_EQ(verify.Out, "OK 7 entries\n");
    // The binder's archive commands take the book as they take a plain archive, finding the
    // archive behind the header by themselves.
    ASSERT_EQ(Run({"extract", book.string(), (root / "x").string()}).Code, 0);
    EXPECT_EQ(TreeContents(root / "x"), TreeContents(tree));
    EXPECT_TRUE(ScratchIsEmpty());
}

TEST_F(BinderTest, BindDefaultsShowEverythingAtTheDesignSizeMaximised)
{
    const fs::path tree = MakeTree("My Site");
    const fs::path viewer = MakeFakeViewer();
    // A viewer without execute bits: the book gets 0755 from 0644, so that it can be started.
    fs::permissions(viewer, fs::perms(0644));
    ASSERT_EQ(Run({"bind", tree.string(), "index.html", "-o", (root / "book").string(), "--viewer", viewer.string()})
                  .Code,
              0);
    EXPECT_EQ(fs::status(root / "book").permissions() & fs::perms::all, fs::perms(0755));
    const RunResult info = Run({"info", (root / "book").string()});
    ASSERT_EQ(info.Code, 0) << info.Err;
    // One search covers the elements together, since a hidden one would be listed with this word.
    EXPECT_EQ(info.Out.find("hidden"), std::string::npos) << info.Out;
    for (const char* expected : {"window size: 541x332\n", "keep-size: no", "dialog border: no\n",
                                 "title: Start\n", "start page: index.html\n"})
        EXPECT_NE(info.Out.find(expected), std::string::npos) << expected << " in\n" << info.Out;

    // An unattached viewer is described as such.
    const RunResult bare = Run({"info", viewer.string()});
    EXPECT_EQ(bare.Code, 0) << bare.Err;
    EXPECT_NE(bare.Out.find("attached: no\n"), std::string::npos);
    // The same file is fit for info and unfit for list: an unattached viewer can be described, but
    // there is no archive in it to list.
    const RunResult list = Run({"list", viewer.string()});
    EXPECT_EQ(list.Code, 1);
    EXPECT_NE(list.Err.find("is a book viewer with no book attached"), std::string::npos) << list.Err;

    // A plain archive is no book program.
    ASSERT_EQ(Run({"pack", tree.string(), "-o", (root / "a.zlb").string()}).Code, 0);
    const RunResult plain = Run({"info", (root / "a.zlb").string()});
    EXPECT_EQ(plain.Code, 1);
    EXPECT_NE(plain.Err.find("is no book program"), std::string::npos) << plain.Err;
}

// The title comes from the page if it has a usable one, else from the source folder's name, and
// --title goes before both.
TEST_F(BinderTest, BindTakesTheTitleFromTheStartPageElseTheFolderName)
{
    const fs::path viewer = MakeFakeViewer();
    struct Case {
        std::string Page;
        std::string Title;
    };
    // The rows show what is understood: capitals, attributes, white space drawn together, and
    // named, decimal and hexadecimal characters. An unknown name stays as written, and "<titles>"
    // is not taken for a title. An empty title or one without its end falls back to the folder.
    const std::vector<Case> cases{
        {"<html><head><TITLE>Guide &amp; Reference</TITLE></head></html>", "Guide & Reference"},
        {"<title lang=en>\n  Two\n\t lines  </title>", "Two lines"},
        {"<titles>no</titles><title>&#169; &#x263A; &lt;b&gt; &unknown;</title>", "\u00a9 \u263a <b> &unknown;"},
        {"<title></title>", "Folder Name"},
        {"<html><body>no title at all</body></html>", "Folder Name"},
        {"<title>never closed", "Folder Name"},
    };
    for (const Case& c : cases) {
        const fs::path tree = root / "Folder Name";
        fs::remove_all(tree);
        WriteFile(tree / "start.html", c.Page);
        ASSERT_EQ(Run({"bind", tree.string(), "start.html", "-o", (root / "book").string(), "--viewer",
                       viewer.string()})
                      .Code,
                  0);
        const RunResult info = Run({"info", (root / "book").string()});
        // The newlines on both sides demand a whole line, so "Folder Name" with something added
        // would not pass.
        EXPECT_NE(info.Out.find("\ntitle: " + c.Title + "\n"), std::string::npos) << c.Page << "\n" << info.Out;
    }
    // --title wins.
    ASSERT_EQ(Run({"bind", (root / "Folder Name").string(), "start.html", "-o", (root / "book").string(), "--viewer",
                   viewer.string(), "--title", "Given"})
                  .Code,
              0);
    EXPECT_NE(Run({"info", (root / "book").string()}).Out.find("\ntitle: Given\n"), std::string::npos);
}

// --portable: the launcher with its locator patched, the runtime pack and its
// trailer, then exactly the book image a plain bind writes.
TEST_F(BinderTest, PortableBookIsLauncherRuntimeAndThePlainBookImage)
{
    const fs::path bin = fs::path(BOOK_BINDER_PATH).parent_path();
    // A portable book needs the built viewer and runtime beside the binder. The test is skipped,
    // not failed, in a build without them.
    if (!fs::exists(bin / "book-runtime.pack") || !fs::exists(bin / "book-viewer"))
        GTEST_SKIP() << "no viewer and runtime built beside book-binder";
    const fs::path tree = MakeTree();
    const RunResult plain = Run({"bind", tree.string(), "index.html", "-o", (root / "plain").string()});
    ASSERT_EQ(plain.Code, 0) << plain.Err;
    const RunResult portable =
        Run({"bind", tree.string(), "index.html", "-o", (root / "portable").string(), "--portable"});
    ASSERT_EQ(portable.Code, 0) << portable.Err;

    const std::string launcher = ReadFile(bin / "book-launcher");
    const std::string pack = ReadFile(bin / "book-runtime.pack");
    const std::string bytes = ReadFile(root / "portable");
    // The order in the file is launcher, runtime pack, runtime trailer, book. The book's offset is
    // the sum of the first three lengths.
    const size_t bookOffset = launcher.size() + pack.size() + runtime::TrailerSize;
    // Must hold before the cuts below: substr throws when it is asked to start behind the end.
    ASSERT_GT(bytes.size(), bookOffset);

    // The place the binder patches, found as the binder finds it: an optimising
    // build may hold more copies of the locator's first bytes than the record.
    const auto places =
        binder::FindLocatorPlaces(reinterpret_cast<const uint8_t*>(launcher.data()), launcher.size(), false);
    ASSERT_EQ(places.size(), 1u);
    const auto locator = static_cast<size_t>(places.front().Offset);
    std::string expectedLauncher = launcher;
    // The launcher's locator points past the runtime to the book's header, not to the end of the
    // launcher as in a plain book.
    const BookRecord patched = book::AttachedLocator(static_cast<int32_t>(bookOffset));
    std::copy(patched.begin(), patched.end(), expectedLauncher.begin() + static_cast<std::ptrdiff_t>(locator));
    EXPECT_TRUE(bytes.compare(0, launcher.size(), expectedLauncher) == 0);
    EXPECT_TRUE(bytes.compare(launcher.size(), pack.size(), pack) == 0);
    // The trailer behind the pack records the lengths of launcher and pack, from which the runtime
    // can be found again by reading backwards from the book.
    EXPECT_EQ(bytes.substr(launcher.size() + pack.size(), runtime::TrailerSize),
              runtime::SerializeTrailer({launcher.size(), pack.size()}));
    const std::string image = bytes.substr(bookOffset);
    const std::string plainBytes = ReadFile(root / "plain");
    ASSERT_GT(plainBytes.size(), image.size());
    // The plain book's front part is the viewer, which has another length, so the two images are
    // lined up at their ends.
    EXPECT_TRUE(plainBytes.compare(plainBytes.size() - image.size(), image.size(), image) == 0);
    EXPECT_EQ(Run({"list", (root / "portable").string()}).Out, Run({"list", (root / "plain").string()}).Out);

    // The runtime brings its own viewer.
    const RunResult both = Run({"bind", tree.string(), "index.html", "-o", (root / "x").string(), "--portable",
                                "--viewer", (bin / "book-viewer").string()});
    EXPECT_EQ(both.Code, 2);
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_TRUE(ScratchIsEmpty());
}

// Each row spoils either the viewer or the start page and keeps the other fit, so the message can
// be traced to one cause.
TEST_F(BinderTest, BindRefusesUnfitViewersAndStartPages)
{
    const fs::path tree = MakeTree();
    const fs::path viewer = MakeFakeViewer();
    WriteFile(root / "outside.html", "not in the book");
    // A folder used for nothing but the output, so that after a refusal it must be empty.
    fs::create_directory(root / "out");
    // A real book, made to be offered as a viewer: its locator already holds an offset, which a
    // second binding would overwrite.
    ASSERT_EQ(Run({"bind", tree.string(), "index.html", "-o", (root / "bound").string(), "--viewer",
                   viewer.string()})
                  .Code,
              0);
    WriteFile(root / "plain", std::string(5000, 'x'));
    const fs::path twice = MakeFakeViewer("twice", 2);

    struct Case {
        const char* What;
        std::string Viewer;
        std::string StartPage;
        const char* Message;
    };
    const std::vector<Case> cases{
        {"already bound", (root / "bound").string(), "index.html", "already carries a book"},
        {"no locator", (root / "plain").string(), "index.html", "is no book viewer"},
        {"two locators", twice.string(), "index.html", "in 2 places"},
        {"the binder itself", BOOK_BINDER_PATH, "index.html", "is no book viewer"},
        {"missing viewer", (root / "none").string(), "index.html", "Cannot find the viewer"},
        {"outside by ..", viewer.string(), "../outside.html", "is not inside SOURCE_DIR"},
        {"outside, absolute", viewer.string(), (root / "outside.html").string(), "is not inside SOURCE_DIR"},
        {"a folder", viewer.string(), "pages", "is not a regular file inside SOURCE_DIR"},
        {"missing page", viewer.string(), "nowhere.html", "is not a regular file inside SOURCE_DIR"},
    };
    for (const Case& c : cases) {
        const RunResult r = Run({"bind", tree.string(), c.StartPage, "-o", (root / "out" / "book").string(),
                                 "--viewer", c.Viewer});
        EXPECT_EQ(r.Code, 1) << c.What;
        EXPECT_NE(r.Err.find(c.Message), std::string::npos) << c.What << ": " << r.Err;
        EXPECT_TRUE(fs::is_empty(root / "out")) << c.What;
    }
    // An absolute start page inside the folder is fine.
    EXPECT_EQ(Run({"bind", tree.string(), (tree / "pages" / "one.html").string(), "-o", (root / "out" / "b").string(),
                   "--viewer", viewer.string()})
                  .Code,
              0);
}

// A locator cut in two by the end of a block would be missed by a search that looks at each block
// alone, and one in an overlap might be counted twice. Both would make bind refuse a fit viewer.
TEST_F(BinderTest, TheLocatorIsFoundWhereverItStandsInALargeProgram)
{
    // The program file is searched in blocks of 1 MiB; places on and around the
    // seams must all be found, once.
    const fs::path tree = MakeTree();
    const size_t MiB = 1 << 20;
    // Locator and marker take 256 bytes each. At MiB - 512 the pair ends at the seam, at MiB - 256
    // the seam lies between the two, at MiB - 1 one byte of the locator stands in front of it, and
    // at MiB the pair begins with the new block.
    for (const size_t at : {size_t(3000), MiB - 600, MiB - 512, MiB - 256, MiB - 1, MiB, MiB + 254, MiB + 255,
                            MiB + 256, 2 * MiB - 767, 2 * MiB - 766, 3 * MiB + 1}) {
        // The lead is the offset at which the locator will stand, so the file is at + 1289 bytes
        // long.
        const fs::path viewer = MakeFakeViewer("viewer", 1, at);
        const RunResult bare = Run({"info", viewer.string()});
        EXPECT_EQ(bare.Code, 0) << at << bare.Err;
        EXPECT_NE(bare.Out.find("locator at: " + std::to_string(at) + "\n"), std::string::npos) << at << bare.Out;
        const fs::path book = root / "book";
        const RunResult bind = Run({"bind", tree.string(), "index.html", "-o", book.string(), "--viewer",
                                    viewer.string()});
        ASSERT_EQ(bind.Code, 0) << at << bind.Err;
        const RunResult info = Run({"info", book.string()});
        EXPECT_EQ(info.Code, 0) << at << info.Err;
        // The viewer's length again serves as the start of the book, so finding the place and
        // patching it are tested together.
        EXPECT_NE(info.Out.find("book starts at: " + std::to_string(fs::file_size(viewer)) + "\n"), std::string::npos)
            << at << info.Out;
    }
}

TEST_F(BinderTest, ABookWithADamagedArchiveIsReported)
{
    const fs::path tree = MakeTree();
    const fs::path viewer = MakeFakeViewer();
    ASSERT_EQ(Run({"bind", tree.string(), "index.html", "-o", (root / "book").string(), "--viewer",
                   viewer.string()})
                  .Code,
              0);
    std::string bytes = ReadFile(root / "book");
    // One bit changed close to the end, behind the book's header. The settings stay readable, and
    // info is expected to print them before it reports the archive as failed.
    bytes[bytes.size() - 100] = static_cast<char>(bytes[bytes.size() - 100] ^ 1);
    WriteFile(root / "damaged", bytes);
    const RunResult info = Run({"info", (root / "damaged").string()});
    EXPECT_EQ(info.Code, 1);
    EXPECT_NE(info.Out.find("title: Start\n"), std::string::npos) << info.Out;
    EXPECT_NE(info.Out.find("archive: FAILED (The archive file appears to be corrupted)"), std::string::npos);
    EXPECT_EQ(Run({"verify", (root / "damaged").string()}).Err,
              "book-binder verify: The archive file appears to be corrupted: " + (root / "damaged").string() + "\n");

    // Bytes appended behind the archive move the trailer: refused as well.
    WriteFile(root / "appended", ReadFile(root / "book") + "tail");
    EXPECT_EQ(Run({"list", (root / "appended").string()}).Code, 1);
    EXPECT_TRUE(ScratchIsEmpty());
}

// The messages speak of the book and its settings to someone who made it, and must not use the
// name of an internal field.
TEST_F(BinderTest, ADamagedBookIsDescribedInTheAuthorsWords)
{
    // A locator pointing past the file, and one pointing at a header cut short.
    const std::string viewer = ReadFile(MakeFakeViewer());
    const size_t at = viewer.find(std::string("\x08VROMEXEH", 9));
    ASSERT_NE(at, std::string::npos);
    struct Case {
        int32_t Offset;
        std::string Message;
    };
    const auto size = static_cast<int32_t>(viewer.size());
    // With 4289 bytes, the first offset is 4389, outside the file. The second is 4279, inside it
    // but with 10 bytes left, fewer than the 28 a header has besides its texts.
    const std::vector<Case> cases{
        {size + 100, "The book is damaged: where it says its book starts (byte " + std::to_string(size + 100) +
                         ") lies outside the program file"},
        {size - 10, "The book is damaged: its settings at byte " + std::to_string(size - 10) + " cannot be read"},
    };
    for (const Case& c : cases) {
        std::string bytes = viewer;
        const BookRecord locator = book::AttachedLocator(c.Offset);
        // The record is overwritten in place, as bind does it, so the file keeps its length and
        // the offsets stay true.
        std::copy(locator.begin(), locator.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        WriteFile(root / "damaged", bytes);
        const RunResult info = Run({"info", (root / "damaged").string()});
        EXPECT_EQ(info.Code, 1);
        EXPECT_EQ(info.Err.rfind("book-binder info: " + c.Message, 0), 0u) << info.Err;
        // The check above compares the beginning of the message; this one looks at the rest as
        // well.
        EXPECT_EQ(info.Err.find("BookOffset"), std::string::npos) << info.Err;
    }
}

TEST_F(BinderTest, TheDesktopEntryQuotesTheBookAndNamesItsWindowClass)
{
    // A book whose path and title hold what the entry's syntax treats specially.
    const fs::path tree = MakeTree();
    // One folder name with an apostrophe, double quotes, a dollar sign, a percent sign and spaces.
    // These are the characters that a desktop entry or a shell would read as something else.
    const fs::path place = root / "my books" / "it's \"odd\" $HOME 100%";
    fs::create_directories(place);
    const fs::path book = place / "the book";
    ASSERT_EQ(Run({"bind", tree.string(), "index.html", "-o", book.string(), "--viewer", MakeFakeViewer().string(),
                   "--title", "\xc3\x9c" "n\xc3\xaf" "code & Co: 100%\\n"})
                  .Code,
              0);
    const fs::path apps = root / "apps";
    const RunResult r = Run({"desktop", book.string(), "-o", apps.string()});
    ASSERT_EQ(r.Code, 0) << r.Err;
    // Named after the book file: its name and a checksum of its full path.
    ASSERT_EQ(r.Out.rfind((apps / "book-the-book-").string(), 0), 0u) << r.Out;
    // Takes the newline off the printed path, and then folder and ".desktop", which leaves the
    // entry's identifier.
    const std::string id = fs::path(r.Out.substr(0, r.Out.size() - 1)).stem().string();
    // Eight characters of checksum follow the book's name.
    ASSERT_EQ(id.size(), std::string("book-the-book-").size() + 8) << id;
    const fs::path entry = apps / (id + ".desktop");
    EXPECT_EQ(r.Out, entry.string() + "\n");
    const std::vector<std::string> lines = Lines(ReadFile(entry));
    // Looks for a complete line, so a right value with something behind it does not count.
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    // Exec: book-binder read and the book, each path quoted, with \ " ` $ escaped
    // inside the quotes and % doubled, then every backslash doubled as in any
    // string value.
    auto quoted = [](const std::string& path) {
        std::string exec = "\"";
        for (const char c : path) {
            // A dollar sign comes out with two backslashes in front: one for the quotes of the
            // Exec line, doubled by the rule for string values. "$HOME 100%" is thus written as
            // \\\\$HOME 100%%, and the apostrophe stays bare.
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                exec += "\\\\";
            if (c == '%')
                exec += '%';
            exec += c;
        }
        return exec + "\"";
    };
    EXPECT_TRUE(has("Exec=" + quoted(fs::canonical(BOOK_BINDER_PATH).string()) + " read " + quoted(book.string())))
        << ReadFile(entry);
    // A name is no command, so its percent sign stays single. The title's backslash is doubled;
    // left alone, it would be read with the n as a line break.
    EXPECT_TRUE(has("Name=\xc3\x9c" "n\xc3\xaf" "code & Co: 100%\\\\n")) << ReadFile(entry);
    // Letters become small, and each run of other characters turns into one hyphen: the title's
    // accented letters vanish, leaving "n", "code", "co", "100" and "n" behind "book".
    EXPECT_TRUE(has("StartupWMClass=book-n-code-co-100-n")) << ReadFile(entry);
    EXPECT_TRUE(has("Icon=" + (apps / (id + ".png")).string())) << ReadFile(entry);
    // The eight bytes with which a PNG file begins, as a sign that a picture was written and not
    // an empty file.
    EXPECT_EQ(ReadFile(apps / (id + ".png")).substr(0, 8), "\x89PNG\r\n\x1a\n");
    if (::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
        EXPECT_EQ(::system(("desktop-file-validate \"" + entry.string() + "\"").c_str()), 0);
    }

    // A file that is no book gets no entry.
    const RunResult plain = Run({"desktop", MakeFakeViewer().string(), "-o", apps.string()});
    EXPECT_EQ(plain.Code, 1);
    EXPECT_NE(plain.Err.find("a book viewer with no book attached"), std::string::npos) << plain.Err;
}

// At the level "store" the fake viewer's bytes stand unchanged inside the archive, locator and
// marker included. The search for a book must not be misled by them and call the archive an
// unattached viewer.
TEST_F(BinderTest, APlainArchiveHoldingAStoredViewerIsStillAPlainArchive)
{
    const fs::path tree = MakeTree();
    fs::copy_file(MakeFakeViewer(), tree / "viewer.bin");
    ASSERT_EQ(Run({"pack", tree.string(), "-o", (root / "a.zlb").string(), "--level", "store"}).Code, 0);
    const RunResult verify = Run({"verify", (root / "a.zlb").string()});
    EXPECT_EQ(verify.Code, 0) << verify.Err;
    EXPECT_EQ(verify.Out, "OK 8 entries\n");
}

// ---- checks before the work -------------------------------------------------------

TEST_F(BinderTest, AnUnfitOutputIsToldBeforeAnythingIsPacked)
{
    // The tree holds a dangling link, which packing would refuse: the output's
    // message comes first, so nothing was collected, let alone compressed.
    const fs::path tree = MakeTree();
    fs::create_symlink(root / "gone", tree / "dangling");
    fs::create_directory(root / "outdir");
    fs::create_directory(root / "locked");
    // root is opened so that "nobody" can reach the tree and the copied program. "locked" keeps
    // reading and searching but no writing, and that binds "nobody" but not root.
    fs::permissions(root, fs::perms(0755));
    fs::permissions(root / "locked", fs::perms(0555));
    const std::string viewer = MakeFakeViewer().string();
    struct Case {
        std::string Output;
        std::string Says;   // after "cannot write the book/archive OUTPUT: "
    };
    const std::string r = root.string();
    // The rows in turn: an existing folder, the same with a slash at the end, a missing folder, a
    // file where a folder should be, a folder without the right to write, and a device, which must
    // not be replaced by a file.
    const std::vector<Case> cases{
        {r + "/outdir", "it is a folder (give the file to write, such as -o " + r + "/outdir/EXAMPLE)"},
        {r + "/outdir/", "that names a folder (give the file to write, such as -o " + r + "/outdir/EXAMPLE)"},
        {r + "/nodir/py", "the folder \"" + r + "/nodir\" does not exist"},
        {r + "/site/index.html/py", "\"" + r + "/site/index.html\" is not a folder"},
        {r + "/locked/py", "you may not write in the folder \"" + r + "/locked\""},
        {"/dev/null", "it is a device or other special file, which is not replaced"},
    };
    for (const Case& c : cases) {
        for (const std::string command : {"bind", "pack"}) {
            const bool bind = command == "bind";
            std::vector<std::string> args{command, tree.string()};
            if (bind)
                args.insert(args.end(), {"index.html", "--viewer", viewer});
            args.insert(args.end(), {"-o", c.Output});
            const RunResult run = Run(args, -1, true);
            std::string says = c.Says;
            // The hint suggests a file name that suits the command: "book" for bind and
            // "archive.zlb" for pack. Rows without the word EXAMPLE are used as they are.
            const auto example = says.find("EXAMPLE");
            if (example != std::string::npos)
                says.replace(example, 7, bind ? "book" : "archive.zlb");
            EXPECT_EQ(run.Code, 1) << command << " " << c.Output;
            EXPECT_EQ(run.Err, "book-binder " + command + ": cannot write the " + (bind ? "book" : "archive") +
                                   " \"" + c.Output + "\": " + says + "\n");
        }
    }
    EXPECT_TRUE(fs::is_empty(root / "outdir"));
    EXPECT_TRUE(fs::is_empty(root / "locked"));
    // The device must still be one. Renaming a finished archive onto it would have put a regular
    // file in its place.
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    fs::permissions(root / "locked", fs::perms(0755));
}

TEST_F(BinderTest, AnUnknownOptionNamesTheNearestKnownOne)
{
    const fs::path tree = MakeTree();
    const std::string t = tree.string();
    const std::string o = (root / "o").string();
    // In "--tilte=X" the name ends at the equals sign, so the value does not spoil the likeness.
    // "--port" is found as a beginning of a longer name. The last rows must get no suggestion, and
    // "--level" with list shows that the options known are those of the command given.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"bind", t, "index.html", "-o", o, "--tilte", "X"}, "unknown option --tilte (did you mean --title?)"},
        {{"bind", t, "index.html", "-o", o, "--tilte=X"}, "unknown option --tilte (did you mean --title?)"},
        {{"bind", t, "index.html", "-o", o, "--port"}, "unknown option --port (did you mean --portable?)"},
        {{"bind", t, "index.html", "-o", o, "--keepsize"}, "unknown option --keepsize (did you mean --keep-size?)"},
        {{"pack", t, "-o", o, "--levle", "store"}, "unknown option --levle (did you mean --level?)"},
        {{"desktop", o, "--nmae", "X"}, "unknown option --nmae (did you mean --name?)"},
        // Nothing near: no guess.
        {{"bind", t, "index.html", "-o", o, "--frobnicate"}, "unknown option --frobnicate"},
        {{"pack", t, "-o", o, "-x"}, "unknown option -x"},
        {{"list", o, "--level"}, "unknown option --level"},
    };
    for (const auto& [args, message] : cases) {
        const RunResult r = Run(args);
        EXPECT_EQ(r.Code, 2) << message;
        // The first line alone is compared, as usage follows it.
        EXPECT_EQ(r.Err.substr(0, r.Err.find('\n')), "book-binder " + args[0] + ": " + message);
    }
    EXPECT_FALSE(fs::exists(o));
}

TEST_F(BinderTest, AStartPageNotNamedAsHtmlIsWarnedAbout)
{
    const fs::path tree = MakeTree();
    WriteFile(tree / "PAGE.HTM", "<html>upper</html>");
    WriteFile(tree / "page.xhtml", "<html>x</html>");
    const std::string viewer = MakeFakeViewer().string();
    // %s stands for the page as the user typed it and is replaced below. The warning does not
    // change the exit code.
    const std::string warning = "book-binder bind: warning: the start page \"%s\" is not named as an HTML page "
                                "(.html, .htm, .xhtml); it is shown as its name's ending says (a .txt file as "
                                "plain text), not as a page\n";
    // Three names that count as HTML, one of them in capitals, and two that do not.
    for (const std::string page : {"index.html", "PAGE.HTM", "page.xhtml", "empty.txt", "pages/img/picture.png"}) {
        const bool html = page.find(".txt") == std::string::npos && page.find(".png") == std::string::npos;
        const RunResult r =
            Run({"bind", tree.string(), page, "-o", (root / "book").string(), "--viewer", viewer, "-q"});
        EXPECT_EQ(r.Code, 0) << page << r.Err;
        std::string expected;
        if (!html) {
            expected = warning;
            expected.replace(expected.find("%s"), 2, page);
        }
        // For an HTML page the expected text is empty, so the same check proves that there is no
        // warning.
        EXPECT_EQ(r.Err, expected) << page;
    }
}

TEST_F(BinderTest, EveryBookFileHasADesktopEntryOfItsOwn)
{
    // Two books of the same title, and the same file name in two folders.
    const fs::path tree = MakeTree();
    const std::string viewer = MakeFakeViewer().string();
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    const fs::path apps = root / "apps";
    std::set<std::string> entries;
    // The first two share the file name, the first and third the folder, and all three the title.
    // An entry named after one of these alone would be overwritten by the next book.
    for (const fs::path& book : {root / "a" / "py", root / "b" / "py", root / "a" / "other"}) {
        const RunResult bind = Run({"bind", tree.string(), "index.html", "-o", book.string(), "--viewer", viewer});
        ASSERT_EQ(bind.Code, 0) << bind.Err;
        const RunResult r = Run({"desktop", book.string(), "-o", apps.string()});
        ASSERT_EQ(r.Code, 0) << r.Err;
        EXPECT_EQ(r.Err, "");
        const std::string entry = r.Out.substr(0, r.Out.size() - 1);
        entries.insert(entry);
        EXPECT_NE(ReadFile(entry).find(" read \"" + book.string() + "\"\n"), std::string::npos) << ReadFile(entry);
    }
    // A set drops equal paths, so three elements mean three different entry files.
    EXPECT_EQ(entries.size(), 3u);

    // Once more for the same book: the entry is replaced, and that is said.
    const fs::path book = root / "a" / "py";
    const RunResult again = Run({"desktop", book.string(), "-o", apps.string()});
    EXPECT_EQ(again.Code, 0);
    EXPECT_TRUE(entries.count(again.Out.substr(0, again.Out.size() - 1))) << again.Out;
    // The first entries were written with nothing on stderr. The second for the same book must be
    // announced, although it counts as success.
    EXPECT_EQ(again.Err, "book-binder desktop: replaced the entry written before for this book\n");

    // bind over a book says that it replaced it, and so does its --desktop-file.
    const RunResult rebind = Run({"bind", tree.string(), "index.html", "-o", book.string(), "--viewer", viewer,
                                  "--desktop-file"},
                                 -1);
    ASSERT_EQ(rebind.Code, 0) << rebind.Err;
    const std::vector<std::string> lines = Lines(rebind.Out);
    // One line about the book and one about its desktop entry, in this order. Run sets
    // XDG_DATA_HOME, so this entry lands in the test's folder and not among the user's own.
    ASSERT_EQ(lines.size(), 2u) << rebind.Out;
    EXPECT_NE(lines[0].find("; replaced the book that was there"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("desktop entry ", 0), 0u) << lines[1];
    const RunResult fresh =
        Run({"bind", tree.string(), "index.html", "-o", (root / "new").string(), "--viewer", viewer});
    EXPECT_EQ(fresh.Out.find("replaced"), std::string::npos) << fresh.Out;
}

TEST_F(BinderTest, InfoOfAPortableBookDescribesItsRuntime)
{
    // book-binder beside the launcher and a small runtime of its own (the viewer
    // is only looked for).
    const fs::path built = fs::path(BOOK_BINDER_PATH).parent_path();
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    fs::copy_file(BOOK_BINDER_PATH, bin / "book-binder");
    fs::copy_file(built / "book-launcher", bin / "book-launcher");
    WriteFile(bin / "book-viewer", "");
    // The binder looks for launcher, runtime pack and viewer beside itself, so starting this copy
    // makes it take the small pack from here. It must be set back before a part that wants the
    // built files.
    program = (bin / "book-binder").string();
    const fs::path tree = MakeTree();

    struct Case {
        std::string HostList;   // empty: the runtime carries none
        std::string Says;
    };
    const std::vector<Case> cases{
        {"libX11.so.6\tlibx11-6\tlibX11\nlibgtk-3.so.0\tlibgtk-3-0\tgtk3\nlibodd.so.1\n",
         "needs from the host: 3 libraries (library: Debian/Ubuntu package, Fedora package)\n"
         "  libX11.so.6: libx11-6, libX11\n"
         "  libgtk-3.so.0: libgtk-3-0, gtk3\n"
         "  libodd.so.1: ?, ?\n"},
        {"", "needs from the host: not recorded in this book's runtime\n"},
    };
    for (const Case& c : cases) {
        const fs::path runtimeDir = root / "runtime";
        fs::remove_all(runtimeDir);
        WriteFile(runtimeDir / "book-viewer", std::string(1000, 'v'));
        WriteFile(runtimeDir / "lib" / "libbig.so.1", std::string(5 << 20, 'b'));   // two frames
        if (!c.HostList.empty())
            WriteFile(runtimeDir / "host-libraries.txt", c.HostList);
        // The sum over the files of the runtime: 1000 + 5242880 and the length of the host list,
        // which is 0 when there is none.
        const uint64_t unpacked = 1000 + (5 << 20) + c.HostList.size();
        const std::string pack = (bin / "book-runtime.pack").string();
        ASSERT_EQ(::system(("\"" BOOK_RUNTIME_PACKER_PATH "\" \"" + runtimeDir.string() + "\" \"" + pack +
                            "\" 3 >/dev/null")
                               .c_str()),
                  0);
        const std::string packBytes = ReadFile(pack);
        // The checksum info has to print is read from the pack that was just made, so the test
        // needs no fixed value.
        const runtime::Header header =
            runtime::ParseHeader(reinterpret_cast<const uint8_t*>(packBytes.data()), packBytes.size());

        const fs::path book = root / "portable";
        const RunResult bind = Run({"bind", tree.string(), "index.html", "-o", book.string(), "--portable", "-q"});
        ASSERT_EQ(bind.Code, 0) << bind.Err;
        const RunResult info = Run({"info", book.string()});
        EXPECT_EQ(info.Code, 0) << info.Err;
        const size_t launcher = fs::file_size(bin / "book-launcher");
        const std::string expected =
            "portable: yes (the runtime stands in front of the book: " + std::to_string(packBytes.size()) +
            " bytes at " + std::to_string(launcher) + ")\n" + "runtime checksum: " +
            runtime::ChecksumName(header.Checksum) + " (holds)\n" + "runtime files: " +
            std::to_string(c.HostList.empty() ? 2 : 3) + " (" + std::to_string(unpacked) + " bytes unpacked)\n" +
            c.Says;
        // The lines are compared in one piece, between the newline before and the first element's
        // line behind. That fixes their order and leaves no room for a further line among them.
        EXPECT_NE(info.Out.find("\n" + expected + "statusbar: "), std::string::npos) << info.Out;
        EXPECT_NE(info.Out.find("\narchive CRC: OK\n"), std::string::npos) << info.Out;
    }

    // One byte of the runtime changed: said, and a failure.
    std::string bytes = ReadFile(root / "portable");
    // Ten bytes into what follows the pack's header. The header itself stays whole, so the runtime
    // is still recognised and it is its checksum that fails.
    const size_t inPack = fs::file_size(bin / "book-launcher") + runtime::HeaderSize + 10;
    bytes[inPack] = static_cast<char>(bytes[inPack] ^ 0x55);
    WriteFile(root / "portable", bytes);
    const RunResult damaged = Run({"info", (root / "portable").string()});
    EXPECT_EQ(damaged.Code, 1);
    EXPECT_NE(damaged.Out.find(" (DOES NOT HOLD: the runtime is damaged)\n"), std::string::npos) << damaged.Out;
    EXPECT_EQ(damaged.Err, "book-binder info: The book is damaged: its runtime's checksum does not hold: " +
                               (root / "portable").string() + "\n");

    // A plain book says it is none.
    program = BOOK_BINDER_PATH;
    ASSERT_EQ(Run({"bind", tree.string(), "index.html", "-o", (root / "plain").string(), "--viewer",
                   MakeFakeViewer().string()})
                  .Code,
              0);
    EXPECT_NE(Run({"info", (root / "plain").string()}).Out.find("\nportable: no\n"), std::string::npos);
}

// ---- what the binder says, and what an interrupted run leaves -----------------------

// Each message names the user's own file (never a temporary one) and, where the
// system refused something, the system's reason; a file that is no archive is
// called that; a mistyped command gets the nearest one.
TEST_F(BinderTest, EachMessageNamesTheUsersFileAndTheReason)
{
    fs::permissions(root, fs::perms(0755));   // the reader's rows read the archives here
    const fs::path tree = MakeTree();
    const std::string page = (tree / "index.html").string();
    const std::string archive = root / "a.zlb";
    WriteFile(archive, MakeArchive({{"index.html", "\\", "<p>page</p>"}}));
    // A name that is a file first, then a folder.
    const std::string both = root / "both.zlb";
    WriteFile(both, MakeArchive({{"a", "\\", "file"}, {"x.txt", "\\a\\", "inside"}}));
    const std::string damaged = root / "damaged.zlb";
    std::string bytes = ReadFile(archive);
    // One bit of the entry's data. The trailer is intact, so the file is still seen as an archive
    // and gets the message for a corrupted one, not the one for a foreign file.
    bytes[3] = static_cast<char>(bytes[3] ^ 0x40);
    WriteFile(damaged, bytes);
    fs::create_directory(root / "locked");
    fs::permissions(root / "locked", fs::perms(0555));
    // Ends in zeros but for an entry count and a compressed registry of no bytes.
    const std::string notArchive = root / "program";
    // Bytes 4 and 5, lowest first, make 0x012f, that is 303 entries. Numbers this plausible let
    // the tail pass as a trailer at first sight, and the registry of no bytes is what contradicts
    // it.
    std::string tail(36, '\0');
    tail[4] = 0x2f;
    tail[5] = 0x01;
    tail[20] = 1;
    WriteFile(notArchive, std::string("\x7f" "ELF", 4) + std::string(4000, 'p') + tail);
    const std::string x = root / "x";
    const std::string locked = (root / "locked").string();

    struct Case {
        std::vector<std::string> Args;
        // Needed for the folder without write permission alone: the other refusals come from what
        // the files are, and apply to root too.
        bool AsReader;   // where root's rights would hide the refusal
        int Code;
        std::string FirstLine;
    };
    const std::vector<Case> cases{
        {{"list", page}, false, 1, "book-binder list: \"" + page + "\" is neither a ZLB archive nor a book"},
        {{"verify", page}, false, 1, "book-binder verify: \"" + page + "\" is neither a ZLB archive nor a book"},
        {{"extract", page, x}, false, 1, "book-binder extract: \"" + page + "\" is neither a ZLB archive nor a book"},
        // A program whose last bytes pass a trailer's bounds, as /bin/ls's do.
        {{"list", notArchive}, false, 1, "book-binder list: \"" + notArchive + "\" is neither a ZLB archive nor a book"},
        {{"list", tree.string()}, false, 1,
         "book-binder list: \"" + tree.string() + "\" is a folder, neither a ZLB archive nor a book"},
        {{"verify", tree.string()}, false, 1,
         "book-binder verify: \"" + tree.string() + "\" is a folder, neither a ZLB archive nor a book"},
        // A damaged archive is still an archive.
        {{"list", damaged}, false, 1, "book-binder list: The archive file appears to be corrupted: " + damaged},
        {{"extract", archive, page + "/x"}, false, 1,
         "book-binder extract: Cannot create the folder \"" + page + "/x\": Not a directory: " + archive},
        {{"extract", archive, locked + "/x"}, true, 1,
         "book-binder extract: Cannot create the folder \"" + locked + "/x\": Permission denied: " + archive},
        {{"extract", both, x}, false, 1,
         "book-binder extract: Unable to create destination path: " + both + ": Cannot create the folder \"" + x +
             "/a\": File exists"},
        {{"bnid"}, false, 2, "book-binder: unknown command \"bnid\" (did you mean \"bind\"?)"},
        {{"lsit", archive}, false, 2, "book-binder: unknown command \"lsit\" (did you mean \"list\"?)"},
        {{"extarct", archive, x}, false, 2, "book-binder: unknown command \"extarct\" (did you mean \"extract\"?)"},
        {{"frobnicate"}, false, 2, "book-binder: unknown command \"frobnicate\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args[0] + " " + (c.Args.size() > 1 ? c.Args[1] : ""));
        // The extracting rows share the target x. Files left by one would change the message of
        // the next.
        fs::remove_all(x);
        const RunResult r = Run(c.Args, -1, c.AsReader);
        EXPECT_EQ(r.Code, c.Code) << r.Err;
        EXPECT_EQ(r.Err.substr(0, r.Err.find('\n')), c.FirstLine);
        // One line for a failure; bad usage adds the overview.
        if (c.Code == 1) {
            // A failure is told in one line, without the usage text, which would hide the reason.
            EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
        }
    }
    EXPECT_TRUE(fs::is_empty(root / "locked"));
    fs::permissions(root / "locked", fs::perms(0755));
}

// Ctrl+C, the end of a terminal session or a kill while a book or archive is
// written: the temporary file beside the output goes with the run, which the
// signal still ends.
TEST_F(BinderTest, AnInterruptedBindOrPackLeavesNoTemporaryFile)
{
    const fs::path tree = root / "big";
    WriteFile(tree / "index.html", "<title>Big</title>");
    // Long enough to write (about half a second here) that the signal comes while it does.
    for (uint32_t i = 0; i < 8; ++i)
        WriteFile(tree / ("part" + std::to_string(i) + ".bin"), Noise(4 << 20, i + 1));
    const std::string viewer = MakeFakeViewer().string();
    const fs::path out = root / "out";
    for (const std::string command : {"bind", "pack"}) {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(command + " " + strsignal(sig));
            fs::create_directory(out);
            // Started by hand and not through Run, which would wait for the child and leave no
            // moment to signal it.
            std::vector<std::string> args{program, command, tree.string()};
            if (command == "bind")
                args.insert(args.end(), {"index.html", "--viewer", viewer});
            args.insert(args.end(), {"-o", (out / "book").string(), "--level", "maximum", "-j", "1", "-q"});
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                ::dup2(null, 2);
                ::setenv("TMPDIR", scratch.c_str(), 1);
                ::signal(sig, SIG_DFL);
                // Blocked signals, like ignored ones, are handed on through fork and execv. Both
                // are cleared, so the child reacts to the signal in the same way however the tests
                // were started.
                sigset_t none;
                ::sigemptyset(&none);
                ::sigprocmask(SIG_SETMASK, &none, nullptr);
                std::vector<char*> argv;
                for (auto& a : args)
                    argv.push_back(a.data());
                argv.push_back(nullptr);
                ::execv(argv[0], argv.data());
                ::_exit(127);
            }
            // Signalled once its temporary file stands there, while it writes.
            bool writing = false;
            // Looks up to 30000 times with a millisecond between, so at least 30 seconds before
            // giving up. The file ".book." and its ending is the sign that writing has begun; a
            // signal sent earlier would find nothing to clean up.
            for (int i = 0; i < 30000 && !writing; ++i) {
                for (const auto& e : fs::directory_iterator(out))
                    writing = writing || e.path().filename().string().rfind(".book.", 0) == 0;
                if (!writing)
                    ::usleep(1000);
            }
            EXPECT_TRUE(writing);
            ::kill(pid, sig);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            // The child must die of the signal itself, not exit with a code after cleaning up. A
            // shell can then see that the run was interrupted.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
            std::vector<std::string> left;
            for (const auto& e : fs::directory_iterator(out))
                left.push_back(e.path().filename().string());
            // front() is evaluated when the check fails, and then there is at least one name.
            EXPECT_TRUE(left.empty()) << left.front();
            fs::remove_all(out);
        }
    }
    EXPECT_TRUE(ScratchIsEmpty());
}

// What a run ended without any clean-up (a crash, SIGKILL, a power cut) left is
// removed by the next run for the same output once it is an hour old; a younger
// one may be a run under way, and the names of other outputs are not ours.
TEST_F(BinderTest, ALaterRunRemovesTheTemporaryFilesACrashLeft)
{
    const fs::path tree = MakeTree();
    const std::string viewer = MakeFakeViewer().string();
    const fs::path out = root / "out";
    struct Planted {
        std::string Name;
        // How far the modification time is set back from now; 3600 is the border.
        int Age;   // seconds
        bool Link;
        bool Kept;
    };
    // A name must have a dot, the output's name, another dot and exactly six letters or digits to
    // be removed, and be a regular file more than an hour old. The rows that stay each miss one of
    // these: the age, the output's name, the length, the kind of file or the leading dot.
    const std::vector<Planted> planted{
        {".book.Old123", 2 * 3600, false, false},
        {".book.old9Az", 3601 * 24, false, false},
        {".book.New123", 600, false, true},
        {".other.Old123", 2 * 3600, false, true},
        {".book.Old12", 2 * 3600, false, true},      // not the pattern: five letters
        {".book.Old1234", 2 * 3600, false, true},    // seven
        {".book.Lnk123", 2 * 3600, true, true},      // a link is no temporary of ours
        {"book.Old123", 2 * 3600, false, true},
    };
    for (const std::string command : {"bind", "pack"}) {
        SCOPED_TRACE(command);
        fs::create_directory(out);
        for (const Planted& p : planted) {
            const fs::path path = out / p.Name;
            if (p.Link)
                fs::create_symlink(tree / "index.html", path);
            else
                WriteFile(path, "half a book");
            // Access and modification time are both set to the same moment, counted back from the
            // present.
            const timespec times[2] = {{::time(nullptr) - p.Age, 0}, {::time(nullptr) - p.Age, 0}};
            // AT_SYMLINK_NOFOLLOW gives the link its own old time. Without it the start page
            // behind the link would be changed, and the link would look young enough to be kept
            // for the wrong reason.
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
        std::vector<std::string> args{command, tree.string()};
        if (command == "bind")
            args.insert(args.end(), {"index.html", "--viewer", viewer});
        args.insert(args.end(), {"-o", (out / "book").string(), "-q"});
        const RunResult r = Run(args);
        EXPECT_EQ(r.Code, 0) << r.Err;
        std::set<std::string> expected{"book"};
        for (const Planted& p : planted)
            if (p.Kept)
                expected.insert(p.Name);
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(out))
            left.insert(e.path().filename().string());
        // The complete listing, so it fails for a file removed too much, for one left over, and
        // for a temporary file of the run itself.
        EXPECT_EQ(left, expected);
        EXPECT_EQ(ReadFile(tree / "index.html").substr(0, 6), "<html>");   // through the link: untouched
        fs::remove_all(out);
    }
}

} // namespace
