#include "tests/support/ArchiveFixtures.h"
#include "TestSupport.h"

#include <cstring>
#include <filesystem>
#include <set>

namespace {

// Opens an archive of the given entries written into dir.
struct TOpened {
    TOpened(const TTempFolder& dir, const std::vector<FixtureEntry>& entries, bool compressed = true)
        : file(dir / "x.zlb")
    {
        WriteFile(file, MakeArchive(entries, compressed));
        archive.OpenArchive(file);
        log.Attach(archive);
    }
    std::string file;
    TZLBArchive archive;
    TEventLog log;
};

// Lets a test set the progress fields that only the operations set.
class TProgressProbe : public TZLBArchive {
public:
    int32_t Report(uint8_t phase, int32_t position, int32_t total, void* source = nullptr)
    {
        ProgressPhase = phase;
        ProgressPosition = position;
        ProgressTotal = total;
        ProgressMessage = "m";
        int32_t seen = -1;
        OnProgress = [&](const std::string&, int32_t p) { seen = p; };
        DoProgress(source ? source : this);
        OnProgress = nullptr;
        return seen;
    }
};

} // namespace

TEST(Progress, RoundsHalfToEven)
{
    struct Case {
        int32_t position, total, expected;
    };
    const Case cases[] = {{1, 8, 12}, {3, 8, 38}, {5, 8, 62}, {7, 8, 88}, {1, 3, 33}, {2, 3, 67},
                          {4096, 10000, 41}, {8192, 10000, 82}, {4096, 4256, 96}, {1, 200, 0}, {3, 200, 2}};
    TProgressProbe probe;
    for (const auto& c : cases)
        EXPECT_EQ(probe.Report(1, c.position, c.total), c.expected) << c.position << "/" << c.total;
    // Phases 2 and 3 take the numerator from the stream handed in.
    TMemoryStream s;
    s.WriteBuffer("12345", 5);
    s.SetPosition(5);
    EXPECT_EQ(probe.Report(2, 0, 40, &s), 12);
    EXPECT_EQ(probe.Report(3, 0, 8, &s), 62);
}

// 10000 bytes go in chunks of 4096, 4096 and 1808.
TEST(Extract, ProgressOfATenThousandByteEntry)
{
    TTempFolder dir;
    for (auto level : {fcNone, fcDefault}) {
        TOpened o(dir, {{"big.bin", "\\", Noise(10000, 1), level}});
        o.archive.ExtractFile(dir.Path(), 0);
        EXPECT_EQ(o.log.lines, (std::vector<std::string>{"progress Extracting big.bin 41", "progress Extracting big.bin 82",
                                                         "progress Extracting big.bin 100", "progress " + o.file + " 0"}));
        EXPECT_EQ(ReadFile(dir / "big.bin"), Noise(10000, 1));
    }
}

TEST(Extract, EmptyEntrySendsNoChunkProgress)
{
    TTempFolder dir;
    TOpened o(dir, {{"empty.txt", "\\", "", fcDefault}});
    WriteFile(dir / "empty.txt", "old content");
    o.archive.ExtractFile(dir.Path(), 0);
    EXPECT_EQ(o.log.lines, std::vector<std::string>{"progress " + o.file + " 0"});
    EXPECT_TRUE(std::filesystem::exists(dir / "empty.txt"));
    EXPECT_EQ(ReadFile(dir / "empty.txt"), "");
}

TEST(Extract, ReplaceAndExtractedEvents)
{
    struct Case {
        const char* name;
        bool fileExists, handler, answer;
        bool asked, replaced;
    };
    const Case cases[] = {
        {"no file, handler", false, true, false, false, true},
        {"file, no handler", true, false, false, false, true},
        {"file, handler keeps it", true, true, false, true, false},
        {"file, handler replaces it", true, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTempFolder dir;
        TOpened o(dir, {{"page.html", "\\", "new content", fcDefault}});
        const std::string folder = dir.Path();
        if (c.fileExists)
            WriteFile(dir / "page.html", "old");
        std::vector<std::string> asked, extracted;
        if (c.handler)
            o.archive.OnReplaceFile = [&](const std::string& name, bool& replace) {
                EXPECT_FALSE(replace);
                asked.push_back(name);
                replace = c.answer;
            };
        o.archive.OnFileExtracted = [&](const std::string& name) { extracted.push_back(name); };
        o.archive.ExtractFile(folder, 0);
        EXPECT_EQ(asked, c.asked ? std::vector<std::string>{folder + "/page.html"} : std::vector<std::string>{});
        EXPECT_EQ(ReadFile(dir / "page.html"), c.replaced ? "new content" : "old");
        EXPECT_EQ(extracted, c.replaced ? std::vector<std::string>{folder + "page.html"} : std::vector<std::string>{});
        EXPECT_EQ(o.log.lines.back(), "progress " + o.file + " 0");   // sent whether or not it was replaced
    }
}

// A handler's exception reaches the caller as it is, without the final notification;
// a file already written stays.
TEST(Extract, HandlerExceptionsReachTheCaller)
{
    TTempFolder dir;
    TOpened o(dir, {{"page.html", "\\", "content", fcDefault}});
    WriteFile(dir / "page.html", "old");
    o.archive.OnReplaceFile = [](const std::string&, bool&) { throw Exception("replace refused"); };
    EXPECT_EQ(MessageOf([&] { o.archive.ExtractFile(dir.Root(), 0); }), "replace refused");
    EXPECT_EQ(ReadFile(dir / "page.html"), "old");
    o.archive.OnReplaceFile = nullptr;
    o.archive.OnFileExtracted = [](const std::string&) { throw Exception("extracted refused"); };
    o.log.lines.clear();
    EXPECT_EQ(MessageOf([&] { o.archive.ExtractFile(dir.Root(), 0); }), "extracted refused");
    EXPECT_EQ(ReadFile(dir / "page.html"), "content");
    EXPECT_EQ(o.log.lines, std::vector<std::string>{"progress Extracting page.html 100"});
}

TEST(Extract, WithPath)
{
    struct Case {
        std::string folderSuffix, storedPath, expectedDir;
    };
    const Case cases[] = {
        {"/", "\\pages\\img\\", "pages/img"},
        {"", "\\pages\\img\\", "pages/img"},
        {"/", "\\\\pages\\\\\\img", "pages/img"},   // runs of separators collapse
        {"/", "pages\\", "pages"},
        {"/", "\\", ""},
        {"/", "", ""},
        {"/", "\\.\\a\\", "./a"},                    // "." stays where it is
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.storedPath);
        TTempFolder dir;
        TOpened o(dir, {{"f.txt", c.storedPath, "text", fcNone}});
        o.archive.ExtractWithPath = true;
        std::vector<std::string> extracted;
        o.archive.OnFileExtracted = [&](const std::string& name) { extracted.push_back(name); };
        o.archive.ExtractFile(dir.Root() + c.folderSuffix, 0);
        const std::string written = c.expectedDir.empty() ? dir / "f.txt" : dir / (c.expectedDir + "/f.txt");
        EXPECT_EQ(ReadFile(written), "text");
        EXPECT_EQ(extracted, std::vector<std::string>{written});   // the real path of the file
    }
}

TEST(Extract, DestinationPathThatCannotBeMade)
{
    TTempFolder dir;
    TOpened o(dir, {{"f.txt", "\\pages\\img\\", "text", fcNone}});
    WriteFile(dir / "pages", "a file where the folder should be");
    o.archive.ExtractWithPath = true;
    EXPECT_EQ(MessageOf([&] { o.archive.ExtractFile(dir.Path(), 0); }), "Unable to create destination path");
}

// Without ExtractWithPath the stored folder is not used, so only the name must be safe.
TEST(Extract, UnsafeNameRefusedEvenWithoutPath)
{
    TTempFolder dir;
    std::filesystem::create_directory(dir / "out");
    TMemoryStream out;
    TZLBWriter w(out);
    ArchiveEntry bad = w.WriteBlock("ok.txt", "\\..\\..\\", "x", fcNone);
    w.AddRecord(bad);
    zlb::SetShortString(bad.EntryName, "../escaped.txt");
    w.AddRecord(bad);
    w.Finish(true);
    WriteFile(dir / "x.zlb", StreamText(out));
    TZLBArchive archive;
    archive.OpenArchive(dir / "x.zlb");
    archive.ExtractFile(dir / "out", 0);
    EXPECT_EQ(ReadFile(dir / "out/ok.txt"), "x");
    EXPECT_EQ(MessageOf([&] { archive.ExtractFile(dir / "out", 1); }), "File (1) has an unsafe name");
    EXPECT_EQ(TreeOf(dir.Root()), (std::set<std::string>{"x.zlb", "out", "out/ok.txt"}));
}

TEST(Extract, CheckCRCCoversAllOfDest)
{
    TTempFolder dir;
    TOpened o(dir, {{"a.txt", "\\", "alpha", fcDefault}, {"b.txt", "\\", "beta", fcNone}});
    o.archive.CheckCRC = true;
    TMemoryStream dest;
    EXPECT_TRUE(o.archive.ExtractToStream(1, dest));
    EXPECT_EQ(MessageOf([&] { o.archive.ExtractToStream(0, dest); }), "File (0) failed CRC check");
    EXPECT_EQ(StreamText(dest), "betaalpha");   // the bytes stay
}

TEST(Extract, ChunkFailuresNameTheIndex)
{
    TTempFolder dir;
    TOpened o(dir, {{"a.txt", "\\", "alpha", fcDefault}, {"b.txt", "\\", "beta", fcNone}});
    o.archive.OnProgress = [](const std::string& msg, int32_t) {
        if (msg == "Extracting b.txt")
            throw Exception("no");
    };
    TMemoryStream dest;
    EXPECT_TRUE(o.archive.ExtractToStream(0, dest));
    EXPECT_EQ(MessageOf([&] { o.archive.ExtractToStream(1, dest); }), "File (1) is corrupt");
    EXPECT_EQ(StreamText(dest), "alpha");
}

// The archive file is opened anew for every entry: gone, it cannot be opened, and
// the target file made just before is left empty.
TEST(Extract, ArchiveFileGoneAfterOpening)
{
    TTempFolder dir;
    TOpened o(dir, {{"a.txt", "\\", "alpha", fcDefault}});
    std::filesystem::remove(o.file);
    TMemoryStream dest;
    EXPECT_EQ(MessageOf([&] { o.archive.ExtractToStream(0, dest); }), "Unable to open file (" + o.file + ")");
    EXPECT_EQ(dest.GetSize(), 0);
    WriteFile(dir / "a.txt", "old");
    EXPECT_EQ(MessageOf([&] { o.archive.ExtractFile(dir.Root(), 0); }), "Unable to open file (" + o.file + ")");
    EXPECT_EQ(ReadFile(dir / "a.txt"), "");
}

// Streams that say more than ContentSize give the first ContentSize bytes; stored
// data cut off by the end of the file gives what is there.
TEST(Extract, SizesThatDisagreeWithTheData)
{
    TTempFolder dir;
    const std::string text = Noise(9000, 5);
    // One entry of text whose record claims contentSize bytes, written to dir / file.
    const auto writeClaiming = [&](const std::string& file, TFileCompressionLevel level, int32_t contentSize) {
        TMemoryStream out;
        TZLBWriter w(out);
        ArchiveEntry entry = w.WriteBlock(level == fcNone ? "s" : "d", "\\", text, level);
        entry.ContentSize = contentSize;
        w.AddRecord(entry);
        w.Finish(false);
        WriteFile(dir / file, StreamText(out));
    };
    writeClaiming("x.zlb", fcDefault, 5000);
    TZLBArchive archive;
    archive.OpenArchive(dir / "x.zlb");
    TMemoryStream a;
    archive.ExtractToStream(0, a);
    EXPECT_EQ(StreamText(a), text.substr(0, 5000));

    // A failure behind the bytes asked for is never reached, however far inflating
    // runs ahead: the first 5000 bytes come out of a stream cut off in the middle,
    // and only asking for all of it fails.
    {
        std::string longText;
        for (int i = 0; longText.size() < 200000; ++i)
            longText += "<p>paragraph " + std::to_string(i * 7919 % 10007) + "</p>\n";
        const std::string full = Deflated(longText);
        const std::string stream = full.substr(0, full.size() / 2);
        ArchiveEntry e{};
        zlb::SetShortString(e.EntryName, "tail.bin");
        e.ContentSize = 5000;
        e.DataOffset = 0;
        ArchiveTrailer t{};
        t.EntryCount = 1;
        t.RegistryOffset = static_cast<int32_t>(stream.size());
        WriteFile(dir / "t.zlb", SealArchive(stream + std::string(reinterpret_cast<const char*>(&e), sizeof e), t));
        TZLBArchive tail;
        tail.OpenArchive(dir / "t.zlb");
        TMemoryStream got;
        EXPECT_TRUE(tail.ExtractToStream(0, got));
        EXPECT_EQ(StreamText(got), longText.substr(0, 5000));
        ArchiveEntry all = e;
        all.ContentSize = static_cast<int32_t>(longText.size());
        WriteFile(dir / "t.zlb", SealArchive(stream + std::string(reinterpret_cast<const char*>(&all), sizeof all), t));
        tail.OpenArchive(dir / "t.zlb");
        TMemoryStream rest;
        EXPECT_EQ(MessageOf([&] { tail.ExtractToStream(0, rest); }), "File (0) is corrupt");
    }

    // A stored record whose data would run past the end is no archive's: the
    // registry is refused as it is opened (what came out was the bytes up to the
    // end, and verify called it sound when its CRC was made to match).
    writeClaiming("y.zlb", fcNone, 1000000);
    EXPECT_EQ(MessageOf([&] { archive.OpenArchive(dir / "y.zlb"); }), "Unable to read archive file list");
    EXPECT_EQ(MessageOf([&] { archive.FileCount(); }), "No archive is currently open");
}

// A failure part-way leaves the target file holding the chunks copied before it.
TEST(Extract, FailedFileKeepsWhatWasCopied)
{
    TTempFolder dir;
    std::string text;
    for (int i = 0; text.size() < 100000; ++i)
        text += "line " + std::to_string(i) + "\n";
    const std::string full = Deflated(text);
    const std::string stream = full.substr(0, full.size() * 3 / 4);
    ArchiveEntry e{};
    zlb::SetShortString(e.EntryName, "cut.txt");
    e.ContentSize = static_cast<int32_t>(text.size());
    ArchiveTrailer t{};
    t.EntryCount = 1;
    t.RegistryOffset = static_cast<int32_t>(stream.size());
    WriteFile(dir / "c.zlb", SealArchive(stream + std::string(reinterpret_cast<const char*>(&e), sizeof e), t));
    TZLBArchive archive;
    archive.OpenArchive(dir / "c.zlb");
    std::filesystem::create_directory(dir / "out");
    EXPECT_EQ(MessageOf([&] { archive.ExtractFile(dir / "out", 0); }), "File (0) is corrupt");
    const std::string kept = ReadFile(dir / "out/cut.txt");
    EXPECT_GE(kept.size(), 4096u * 10);
    EXPECT_EQ(kept.size() % 4096, 0u);
    // The bytes behind the cut are inflated as garbage until inflating fails, so
    // only the part before it is known.
    EXPECT_TRUE(kept.compare(0, 4096 * 10, text, 0, 4096 * 10) == 0);
}

// ExtractFile holds written bytes back to write them in large blocks; the CRC check
// and the failure path must still see every byte.
TEST(Extract, FileWithCheckCRC)
{
    TTempFolder dir;
    const std::string big = Noise(300000, 11);
    TMemoryStream out;
    TZLBWriter w(out);
    w.AddEntry("big.bin", "\\", big, fcDefault);
    w.AddEntry("small.txt", "\\", "small", fcNone);
    ArchiveEntry bad = w.WriteBlock("bad.bin", "\\", big, fcNone);
    bad.EntryCRC ^= 0x80000000u;
    w.AddRecord(bad);
    w.Finish(true);
    WriteFile(dir / "c.zlb", StreamText(out));
    TZLBArchive archive;
    archive.CheckCRC = true;
    archive.OpenArchive(dir / "c.zlb");
    archive.ExtractFile(dir.Root(), 0);
    archive.ExtractFile(dir.Root(), 1);
    EXPECT_TRUE(ReadFile(dir / "big.bin") == big);
    EXPECT_EQ(ReadFile(dir / "small.txt"), "small");
    EXPECT_EQ(MessageOf([&] { archive.ExtractFile(dir.Root(), 2); }), "File (2) failed CRC check");
    EXPECT_TRUE(ReadFile(dir / "bad.bin") == big);   // the unpacked bytes stay
}

TEST(Writer, RefusesTextsLongerThan255Bytes)
{
    TMemoryStream out;
    TZLBWriter w(out);
    EXPECT_NO_THROW(w.AddEntry(std::string(255, 'n'), "\\" + std::string(253, 'p') + "\\", "x", fcNone));
    EXPECT_NE(MessageOf([&] { w.AddEntry(std::string(256, 'n'), "\\", "x", fcNone); }), "");
    EXPECT_NE(MessageOf([&] { w.AddEntry("n", "\\" + std::string(255, 'p'), "x", fcNone); }), "");
    EXPECT_EQ(w.Records().size(), 1u);
}
