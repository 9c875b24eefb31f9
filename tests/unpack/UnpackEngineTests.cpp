// The unpacking engine against the component it stands in for: the same files,
// the same first failure, in registry order; and its own rules: the later of two
// entries on one path wins, cancelling stops within a chunk.
#include "archive/CRC32.h"
#include "archive/ZLBWriter.h"
#include "archive/ZLIBArchive.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "tests/support/ArchiveFixtures.h"
#include "tests/support/TestFiles.h"
#include "unpack/UnpackEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

using testsupport::MessageOf;
using testsupport::ReadFile;
using testsupport::TTempFolder;
using testsupport::TreeOf;
using testsupport::WriteFile;

namespace {

// A file's content as its size and CRC-32: two of them compare (and a failure
// prints) in a line, where whole contents of megabytes would flood the log.
struct TContent {
    int64_t Size = 0;
    uint32_t CRC = 0;
    bool operator==(const TContent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TContent& c)
{
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", c.CRC);
    return out << c.Size << " bytes, CRC " << crc;
}

TContent ContentOf(const std::string& bytes)
{
    return {static_cast<int64_t>(bytes.size()), zlb::CRC32(0, bytes.data(), bytes.size())};
}

// Every file below a folder with its content.
std::map<std::string, TContent> FilesOf(const std::string& folder)
{
    std::map<std::string, TContent> files;
    if (!std::filesystem::is_directory(folder))
        return files;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder))
        if (item.is_regular_file())
            files[std::filesystem::relative(item.path(), folder).string()] = ContentOf(ReadFile(item.path().string()));
    return files;
}

// What unpacking entries with their StoredPath gives: each file with its content.
std::map<std::string, TContent> FilesOf(const std::vector<FixtureEntry>& entries)
{
    std::map<std::string, TContent> files;
    for (const FixtureEntry& e : entries) {
        const std::string folder = zlb::JoinStoredPath("", e.StoredPath);   // "/pages/img", or "" for "\"
        files[(folder.empty() ? "" : folder.substr(1) + "/") + e.Name] = ContentOf(e.Content);
    }
    return files;
}

// What unpacking one entry after the other with the component gives: ExtractFile
// with ExtractWithPath into folder, or ExtractToStream into a fresh memory stream
// per entry when folder is empty.
std::string Sequential(const std::string& archiveFile, const std::string& folder, bool checkCRC)
{
    return MessageOf([&] {
        TZLBArchive archive;
        archive.ExtractWithPath = true;
        archive.CheckCRC = checkCRC;
        archive.OpenArchive(archiveFile);
        for (int32_t i = 0; i < archive.FileCount(); ++i) {
            if (folder.empty()) {
                TMemoryStream memory;
                archive.ExtractToStream(i, memory);
            } else {
                archive.ExtractFile(folder, i);
            }
        }
    });
}

// The budgets a large entry is inflated whole within, and streamed beyond.
struct TBudget {
    const char* Name;
    int64_t Bytes;
};
constexpr TBudget Budgets[] = {{"inflated whole", DefaultInFlightBudget}, {"streamed", 0}};

TUnpackJob Job(const std::string& archiveFile, TEntryPlacement placement, const std::string& folder, bool checkCRC,
               int32_t workers, int64_t budget = DefaultInFlightBudget)
{
    TUnpackJob job;
    job.InFlightBudget = budget;
    job.ArchiveFile = archiveFile;
    job.Placement = placement;
    job.Folder = folder;
    job.CheckCRC = checkCRC;
    job.Workers = workers;
    return job;
}

std::string Text(size_t size, uint32_t seed)
{
    // Compressible but not trivially so: words drawn from a small list.
    static const char* const words[] = {"<p>", "the ", "book ", "page ", "</p>\n", "viewer ", "index ", "of "};
    std::string s;
    s.reserve(size);
    while (s.size() < size) {
        seed = seed * 1664525u + 1013904223u;
        s += words[seed >> 29];
    }
    s.resize(size);
    return s;
}

// An archive with one byte of entry index's data block changed at fraction
// where of it, resealed so that it opens.
std::string DamageEntry(const std::string& archive, int32_t index, double where)
{
    TZLBArchive probe;
    TTempFolder dir;
    WriteFile(dir / "probe.zlb", archive);
    probe.OpenArchive(dir / "probe.zlb");
    const ArchiveEntry& e = probe.Entry(index);
    std::string damaged = archive;
    const auto at = static_cast<size_t>(e.DataOffset + static_cast<int64_t>(e.PackedSize * where));
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
    return Reseal(damaged);
}

// Something a worker waits for in a test hook; a wait that runs out fails the
// test instead of hanging it.
class TSignal {
public:
    void Raise()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            raised = true;
        }
        changed.notify_all();
    }
    bool Await(std::chrono::seconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [&] { return raised; });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool raised = false;
};

} // namespace

// Every hostile fixture and a few archives of large entries: the engine's files
// and message are the component's, written one entry after the other, for
// extracting with and without the CRC check, and checking only fails as
// extracting does.
TEST(UnpackEngine, SameFilesAndMessageAsOneEntryAfterTheOther)
{
    std::vector<HostileFixture> cases = HostileFixtures();
    const std::string big = Text(3 << 20, 7);                 // inflated whole or streamed, by the budget
    const std::string medium = Text(700 << 10, 8);            // inflated whole
    const std::string noise = Noise(600 << 10, 9);            // stored
    const std::string many = MakeArchive({{"a.html", "\\", medium},
                                          {"big.html", "\\pages\\", big},
                                          {"n.bin", "\\pages\\img\\", noise, fcNone},
                                          {"b.html", "\\pages\\", Text(5000, 3)},
                                          {"empty.txt", "\\", ""},
                                          {"c.html", "\\other\\deep\\", Text(100000, 4), fcFastest},
                                          {"d.html", "\\other\\", Text(9000, 5), fcMaximum}});
    cases.push_back({"large-entries", many, "", ""});
    cases.push_back({"big-entry-damaged", DamageEntry(many, 1, 0.5), "", ""});
    cases.push_back({"whole-entry-damaged", DamageEntry(many, 0, 0.6), "", ""});
    cases.push_back({"small-entry-damaged", DamageEntry(many, 3, 0.5), "", ""});

    TTempFolder dir;
    for (const HostileFixture& f : cases) {
        const std::string file = dir / (f.Name + ".zlb");
        WriteFile(file, f.Bytes);
        for (const bool checkCRC : {f.CheckCRC, true}) {
          for (const TBudget& budget : Budgets) {
            for (const int32_t workers : {1, 4}) {
                SCOPED_TRACE(f.Name + (checkCRC ? " with CRC check" : "") + ", workers " + std::to_string(workers) +
                             ", large entries " + budget.Name);
                const std::string one = dir / (f.Name + "-one");
                const std::string all = dir / (f.Name + "-all");
                std::filesystem::remove_all(one);
                std::filesystem::remove_all(all);
                std::filesystem::create_directory(one);
                std::filesystem::create_directory(all);
                const std::string expected = Sequential(file, one, checkCRC);
                TUnpackEngine engine;
                EXPECT_EQ(MessageOf([&] {
                              engine.Run(Job(file, TEntryPlacement::StoredPath, all, checkCRC, workers, budget.Bytes));
                          }),
                          expected);
                if (expected.empty() || workers == 1) {
                    EXPECT_EQ(FilesOf(all), FilesOf(one));
                    EXPECT_EQ(TreeOf(all), TreeOf(one));
                } else {
                    // Entries behind the failing one may have been under way; every
                    // file in front of it and the failing one's own are the same.
                    const auto unpacked = FilesOf(all);
                    for (const auto& [name, content] : FilesOf(one)) {
                        ASSERT_TRUE(unpacked.count(name)) << name;
                        EXPECT_EQ(unpacked.at(name), content) << name;
                    }
                }

                // Checking alone refuses what extracting refuses, with the same
                // message; a file it names is named below no folder.
                std::string checked = expected;
                for (size_t at; (at = checked.find(one + "/")) != std::string::npos;)
                    checked.erase(at, one.size() + 1);
                EXPECT_EQ(MessageOf([&] {
                              engine.Run(Job(file, TEntryPlacement::CheckOnly, "", checkCRC, workers, budget.Bytes));
                          }),
                          checked);
            }
          }
        }
    }
}

// The engine reads a small entry whole at the size PackedSize gives; whatever
// that says (short, long, past the end, negative), what comes out is what was
// packed, inflated whole, streamed or stored.
TEST(UnpackEngine, PackedSizeIsOnlyAHint)
{
    const std::vector<FixtureEntry> entries = {{"small.html", "\\", Text(20000, 1)},
                                               {"streamed.html", "\\pages\\", Text(TUnpackEngine::WholeEntryLimit + 5000, 2)},
                                               {"stored.bin", "\\pages\\img\\", Noise(9000, 3), fcNone},
                                               {"empty.txt", "\\", ""},
                                               {"last.html", "\\", Text(3000, 4), fcFastest}};
    const auto expected = FilesOf(entries);
    TTempFolder dir;
    for (const bool compressed : {true, false}) {
        for (const NamedArchive& a : ArchivesWithOtherPackedSizes(entries, compressed)) {
            WriteFile(dir / "p.zlb", a.Bytes);
            for (const int32_t workers : {1, 3}) {
              for (const TBudget& budget : Budgets) {
                SCOPED_TRACE(a.Name + (compressed ? ", compressed registry" : ", raw registry") + ", workers " +
                             std::to_string(workers) + ", large entries " + budget.Name);
                const std::string out = dir / "out";
                std::filesystem::remove_all(out);
                std::filesystem::create_directory(out);
                TUnpackEngine engine;
                ASSERT_EQ(MessageOf([&] {
                              engine.Run(Job(dir / "p.zlb", TEntryPlacement::StoredPath, out, true, workers, budget.Bytes));
                          }),
                          "");
                EXPECT_EQ(FilesOf(out), expected);
                EXPECT_EQ(MessageOf([&] {
                              engine.Run(Job(dir / "p.zlb", TEntryPlacement::CheckOnly, "", true, workers, budget.Bytes));
                          }),
                          "");
              }
            }
        }
    }
}

// Large entries are inflated whole while the workers' buffers for them stay
// within the budget, and stream through zlib beyond it: with room for one of
// them, four workers that take four at once inflate one whole at a time and
// stream the others, and every file comes out whole. A large buffer goes back
// to the budget once its worker meets a small entry or ends.
TEST(UnpackEngine, LargeEntriesAreInflatedWholeWithinTheBudget)
{
    std::vector<FixtureEntry> entries;
    for (int i = 0; i < 8; ++i)
        entries.push_back({"large" + std::to_string(i) + ".html", "\\", Text(TUnpackEngine::WholeEntryLimit * 2, 40 + i)});
    entries.push_back({"small.html", "\\", Text(5000, 3)});
    TTempFolder dir;
    const std::string file = dir / "l.zlb";
    WriteFile(file, MakeArchive(entries));
    TZLBArchive probe;
    probe.OpenArchive(file);
    const int64_t oneEntry = probe.Entry(0).ContentSize + probe.Entry(0).PackedSize;

    struct Case {
        const char* Name;
        int64_t Budget;
        int32_t Workers;
        size_t Whole;   // how many are inflated whole
    };
    for (const Case& c : {Case{"room for all", DefaultInFlightBudget, 4, 8}, Case{"room for one", oneEntry + 1000, 4, 0},
                          Case{"no room", 0, 4, 0}, Case{"one worker, room for one", oneEntry + 1000, 1, 8}}) {
        SCOPED_TRACE(c.Name);
        std::mutex lock;
        std::set<int32_t> whole;
        int64_t mostHeld = 0;
        std::atomic<int32_t> taken{0};
        TSignal allTaken;
        const std::string out = dir / c.Name;
        std::filesystem::create_directory(out);
        TUnpackJob job = Job(file, TEntryPlacement::StoredPath, out, true, c.Workers, c.Budget);
        job.TestHooks.EntryTaken = [&](int32_t index) {
            // The first four large entries go side by side.
            if (c.Workers > 1 && index < 4 && ++taken == 4)
                allTaken.Raise();
            if (c.Workers > 1 && index < 4)
                allTaken.Await();
        };
        // With room for one, the one of the first four inflated whole holds its room
        // until the other three have written a chunk, that is, have chosen their
        // way: a worker slow to choose would otherwise find the room given back by
        // one that had finished, and be right to take it.
        const bool holdFirst = std::string(c.Name) == "room for one";
        std::set<int32_t> chosen;     // of the first four, those that wrote a chunk
        int32_t firstWhole = -1;      // the one of them inflated whole
        TSignal othersChose;
        const auto checkOthers = [&] {   // under lock
            if (firstWhole >= 0 && chosen.size() - chosen.count(firstWhole) == 3)
                othersChose.Raise();
        };
        job.TestHooks.ChunkDone = [&](int32_t index, int64_t) {
            std::lock_guard<std::mutex> guard(lock);
            if (index < 4)
                chosen.insert(index);
            checkOthers();
        };
        job.TestHooks.InflatingWhole = [&](int32_t index, int64_t bytes, int64_t held) {
            {
                std::lock_guard<std::mutex> guard(lock);
                whole.insert(index);
                EXPECT_GE(bytes, oneEntry - 1000) << index;
                mostHeld = std::max(mostHeld, held);
                if (index < 4)
                    firstWhole = index;
                checkOthers();
            }
            if (holdFirst && index < 4) {
                EXPECT_TRUE(othersChose.Await()) << "the others of the first four never wrote";
            }
        };
        TUnpackEngine engine;
        EXPECT_EQ(MessageOf([&] { engine.Run(job); }), "");
        EXPECT_EQ(FilesOf(out), FilesOf(entries));
        EXPECT_LE(mostHeld, c.Budget);
        if (c.Whole > 0) {
            EXPECT_EQ(whole.size(), c.Whole);
        }
        if (c.Budget == 0) {
            EXPECT_TRUE(whole.empty());
        }
        if (std::string(c.Name) == "room for one") {
            // Of the four taken at once, only one was inflated whole.
            int32_t firstFour = 0;
            for (const int32_t i : whole)
                firstFour += i < 4 ? 1 : 0;
            EXPECT_EQ(firstFour, 1);
        }
    }
}

// An entry without content is never read, wherever its DataOffset points: in
// either placement it becomes an empty file beside the sound entry.
TEST(UnpackEngine, AnEntryWithoutContentIsNeverRead)
{
    TTempFolder dir;
    const std::map<std::string, TContent> expected = {{"a.txt", ContentOf("alpha")}, {"empty", ContentOf("")}};
    for (const NamedArchive& a : ArchivesWithUnreadDataOffsets()) {
        WriteFile(dir / "e.zlb", a.Bytes);
        for (const TEntryPlacement placement : {TEntryPlacement::StoredPath, TEntryPlacement::StoredFolderPart}) {
            SCOPED_TRACE(a.Name + (placement == TEntryPlacement::StoredPath ? ", stored path" : ", viewer's placement"));
            const std::string out = dir / "out";
            std::filesystem::remove_all(out);
            std::filesystem::create_directory(out);
            TUnpackEngine engine;
            EXPECT_EQ(MessageOf([&] { engine.Run(Job(dir / "e.zlb", placement, out + "/", true, 2)); }), "");
            EXPECT_EQ(FilesOf(out), expected);
        }
    }
}

// The second failing entry is held back until the later one has failed: the
// earlier one is still the failure reported, with every entry in front of it
// unpacked.
// Two entries fail, staged both ways round: the later one failing first (the
// earlier one held until it is done), and the earlier one failing first while the
// later one, already taken, is held until then. Either way the earlier one's
// failure is the one told.
TEST(UnpackEngine, FirstFailureInRegistryOrderIsReported)
{
    TTempFolder dir;
    std::vector<FixtureEntry> entries;
    for (int i = 0; i < 12; ++i)
        entries.push_back({"f" + std::to_string(i) + ".html", "\\", Text(20000, static_cast<uint32_t>(i))});
    const std::string archive = DamageEntry(DamageEntry(MakeArchive(entries), 3, 0.3), 8, 0.3);
    WriteFile(dir / "a.zlb", archive);
    const std::string expected = Sequential(dir / "a.zlb", "", true);
    ASSERT_EQ(expected.rfind("File (3) ", 0), 0u) << expected;

    struct TStaging {
        const char* Name;
        int32_t FailsFirst;
        int32_t FailsSecond;
    };
    for (const TStaging staging : {TStaging{"the later entry fails first", 8, 3},
                                   TStaging{"the earlier entry fails first", 3, 8}}) {
        SCOPED_TRACE(staging.Name);
        // The second is held as it is taken until the first has failed; the first
        // is held until the second has been taken, so that it is not skipped.
        TSignal secondTaken;
        TSignal firstDone;
        bool staged = true;
        TUnpackJob job = Job(dir / "a.zlb", TEntryPlacement::StoredPath, dir / staging.Name, true, 4);
        job.TestHooks.EntryTaken = [&](int32_t index) {
            if (index == staging.FailsSecond) {
                secondTaken.Raise();
                staged = firstDone.Await() && staged;
            } else if (index == staging.FailsFirst) {
                staged = secondTaken.Await() && staged;
            }
        };
        job.TestHooks.EntryDone = [&](int32_t index) {
            if (index == staging.FailsFirst)
                firstDone.Raise();
        };
        std::filesystem::create_directory(dir / staging.Name);
        TUnpackEngine engine;
        EXPECT_EQ(MessageOf([&] { engine.Run(job); }), expected);
        EXPECT_TRUE(staged);
        const auto files = FilesOf(dir / staging.Name);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(files.at("f" + std::to_string(i) + ".html"), ContentOf(entries[static_cast<size_t>(i)].Content));
    }
}

// An entry whose file an earlier entry made, or that needs a folder where an
// earlier entry put a file (or the reverse), waits for every entry in front of
// it. The earlier entry is held before it starts until the later one waits (or,
// without the rule, is done): the result must be that of unpacking in archive
// order all the same.
TEST(UnpackEngine, EntriesOnOnePathKeepTheArchiveOrder)
{
    struct Case {
        std::string name;
        std::vector<FixtureEntry> entries;
    };
    const std::string first = Noise(300 << 10, 1);
    const std::vector<Case> cases = {
        {"same file", {{"a.txt", "\\", first, fcNone}, {"a.txt", "\\", "second", fcNone}}},
        {"same file by another spelling", {{"a.txt", "\\p\\", first, fcNone}, {"a.txt", "\\p\\.\\\\", "second", fcNone}}},
        {"folder where a file was", {{"x", "\\", first, fcNone}, {"y.txt", "\\x\\", "inside", fcNone}}},
        {"file where a folder was", {{"y.txt", "\\x\\", first, fcNone}, {"x", "\\", "file", fcNone}}},
        {"that folder needed again behind the file",
         {{"y.txt", "\\x\\", first, fcNone}, {"x", "\\", "file", fcNone}, {"z.txt", "\\x\\", "after", fcNone}}},
    };
    TTempFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir / "a.zlb";
        WriteFile(file, MakeArchive(c.entries));
        // Both into one folder name, as the messages name the files.
        const std::string one = dir / "one";
        const std::string all = dir / "all";
        std::filesystem::remove_all(one);
        std::filesystem::remove_all(all);
        std::filesystem::create_directory(all);
        const std::string expected = Sequential(file, all, true);
        std::filesystem::rename(all, one);
        std::filesystem::create_directory(all);

        TSignal laterMoved;
        bool held = false;
        TUnpackJob job = Job(file, TEntryPlacement::StoredPath, all, true, 2);
        job.TestHooks.EntryTaken = [&](int32_t index) {
            if (index == 0)
                held = laterMoved.Await();
        };
        job.TestHooks.WaitingForEarlier = [&](int32_t index) {
            if (index == 1)
                laterMoved.Raise();
        };
        job.TestHooks.EntryDone = [&](int32_t index) {
            if (index == 1)
                laterMoved.Raise();
        };
        TUnpackEngine engine;
        EXPECT_EQ(MessageOf([&] { engine.Run(job); }), expected);
        EXPECT_TRUE(held);
        EXPECT_EQ(FilesOf(all), FilesOf(one));
    }
}

// Held in the middle of a large entry, a cancelled run writes not one chunk more,
// starts no further entry, and ends as cancelled rather than failed.
TEST(UnpackEngine, CancelStopsWithinOneChunk)
{
    struct Case {
        std::string name;
        TFileCompressionLevel level;
        int64_t budget;
    };
    const Case cases[] = {{"stored", fcNone, 0}, {"streamed through zlib", fcDefault, 0},
                          {"inflated whole", fcDefault, DefaultInFlightBudget}};
    TTempFolder dir;
    const std::string big = Text(4 << 20, 11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir / "a.zlb";
        WriteFile(file, MakeArchive({{"big.html", "\\", big, c.level}, {"after.html", "\\", "after", c.level}}));
        const std::string out = dir / "out";
        std::filesystem::remove_all(out);
        std::filesystem::create_directory(out);

        TSignal cancelled;
        TSignal inFirstChunk;
        TUnpackJob job = Job(file, TEntryPlacement::StoredPath, out, true, 1, c.budget);
        job.TestHooks.ChunkDone = [&](int32_t index, int64_t written) {
            if (index == 0 && written == TUnpackEngine::ChunkBytes) {
                inFirstChunk.Raise();
                cancelled.Await();
            }
        };
        TUnpackEngine engine;
        engine.Start(job);
        ASSERT_TRUE(inFirstChunk.Await());
        engine.Cancel();
        cancelled.Raise();
        EXPECT_EQ(engine.Wait(), TUnpackEngine::TOutcome::Cancelled);
        EXPECT_EQ(std::filesystem::file_size(out + "/big.html"), static_cast<uintmax_t>(TUnpackEngine::ChunkBytes));
        EXPECT_FALSE(std::filesystem::exists(out + "/after.html"));
    }
}

// A run cancelled while an entry waits for the ones in front of it, or while its
// Prepare is still going, ends at once.
TEST(UnpackEngine, CancelEndsWaitsAndPreparation)
{
    TTempFolder dir;
    const std::string file = dir / "a.zlb";
    WriteFile(file, MakeArchive({{"a.txt", "\\", Noise(1 << 20, 2), fcNone}, {"a.txt", "\\", "second", fcNone}}));
    {
        TSignal waiting;
        TSignal release;
        TUnpackJob job = Job(file, TEntryPlacement::StoredPath, dir.Root(), false, 2);
        job.TestHooks.ChunkDone = [&](int32_t index, int64_t) {
            if (index == 0)
                release.Await();
        };
        job.TestHooks.WaitingForEarlier = [&](int32_t) { waiting.Raise(); };
        TUnpackEngine engine;
        engine.Start(job);
        ASSERT_TRUE(waiting.Await());
        engine.Cancel();
        release.Raise();
        EXPECT_EQ(engine.Wait(), TUnpackEngine::TOutcome::Cancelled);
    }
    {
        TSignal preparing;
        TUnpackJob job = Job(file, TEntryPlacement::StoredPath, dir / "never", false, 0);
        job.Prepare = [&](const std::function<bool()>& cancelled) {
            preparing.Raise();
            while (!cancelled())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        bool finished = false;
        TUnpackEngine engine;
        engine.Start(job, [&] { finished = true; });
        ASSERT_TRUE(preparing.Await());
        engine.Cancel();
        EXPECT_EQ(engine.Wait(), TUnpackEngine::TOutcome::Cancelled);
        EXPECT_TRUE(finished);
        EXPECT_FALSE(std::filesystem::exists(dir / "never"));
    }
}

// The viewer's placement: each entry in the unpack folder under its stored folder
// part; an unsafe name or folder anywhere in the registry stops the run before
// anything is created.
TEST(UnpackEngine, ViewerPlacementRefusesBeforeCreatingAnything)
{
    TTempFolder dir;
    const std::string unpack = dir / "td0/";
    struct Case {
        std::string name;
        std::vector<FixtureEntry> entries;
        std::string message;
        std::set<std::string> tree;
    };
    const std::vector<Case> cases = {
        {"sound", {{"index.html", "\\", "i"}, {"a.html", "\\pages\\\\img\\", "a"}, {"b.html", "Xsub\\", "b"}, {"c.html", "", "c"}},
         "", {"index.html", "pages", "pages/img", "pages/img/a.html", "sub", "sub/b.html", "c.html"}},
        {"unsafe folder late", {{"index.html", "\\", "i"}, {"a.html", "\\..\\", "a"}}, "File (1) has an unsafe path", {}},
        {"unsafe name late", {{"index.html", "\\", "i"}, {"..", "\\", "a"}}, "File (1) has an unsafe name", {}},
        // The one order of the checks, ExtractFile's as well: the name before the folder.
        {"unsafe name and folder", {{"index.html", "\\", "i"}, {"..", "\\..\\", "a"}}, "File (1) has an unsafe name", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(unpack);
        WriteFile(dir / "a.zlb", MakeArchive(c.entries));
        TUnpackEngine engine;
        EXPECT_EQ(MessageOf([&] {
                      engine.Run(Job(dir / "a.zlb", TEntryPlacement::StoredFolderPart, unpack, false, 0));
                  }),
                  c.message);
        if (c.tree.empty())
            EXPECT_FALSE(std::filesystem::exists(unpack));
        else
            EXPECT_EQ(TreeOf(unpack), c.tree);
    }
}

// The registry is loaded and the entries planned while the archive's CRC is
// computed, yet nothing is created before it has matched, and the failure told is
// the one checking first tells: a CRC that does not match before a registry that
// cannot be read or an entry the viewer's placement refuses. With the CRC right,
// each archive fails (or not) as its name says, so each case shows its point.
TEST(UnpackEngine, NothingIsCreatedAndNothingToldBeforeTheCRCMatched)
{
    const std::string corrupted = "The archive file appears to be corrupted";
    const std::string listFails = "Unable to read archive file list";
    std::string unsafeThenOutside;
    {
        // Record 0 refused by the viewer's placement, record 1 unreadable.
        TMemoryStream out;
        TZLBWriter writer(out);
        writer.AddEntry("..", "\\", "refused", fcNone);
        ArchiveEntry outside = writer.WriteBlock("b.html", "\\", "beyond", fcNone);
        outside.DataOffset = INT32_MAX - 10;
        writer.AddRecord(outside);
        writer.Finish(true);
        unsafeThenOutside.assign(out.Bytes().begin(), out.Bytes().end());
    }
    std::string truncatedRegistry;
    for (const HostileFixture& f : HostileFixtures())
        if (f.Name == "registry-stream-truncated")
            truncatedRegistry = f.Bytes;
    ASSERT_FALSE(truncatedRegistry.empty());
    struct Case {
        std::string name;
        std::string archive;
        std::string withRightCRC;   // in the viewer's placement
    };
    const std::vector<Case> cases = {
        {"sound", MakeArchive({{"index.html", "\\", Text(3000, 1)}, {"a.html", "\\pages\\", Text(2000, 2)}}), ""},
        {"an entry refused", MakeArchive({{"index.html", "\\", Text(3000, 1)}, {"..", "\\", "a"}}),
         "File (1) has an unsafe name"},
        {"registry cut short", truncatedRegistry, listFails},
        {"an entry refused in front of an unreadable record", unsafeThenOutside, listFails},
    };
    TTempFolder dir;
    const std::string file = dir / "a.zlb";
    const std::string out = dir / "out";
    for (const Case& c : cases) {
        for (const bool rightCRC : {true, false}) {
            WriteFile(file, rightCRC ? c.archive : WithWrongCRC(c.archive));
            for (const TEntryPlacement placement :
                 {TEntryPlacement::StoredFolderPart, TEntryPlacement::StoredPath, TEntryPlacement::CheckOnly}) {
                if (rightCRC && placement != TEntryPlacement::StoredFolderPart)
                    continue;
                SCOPED_TRACE(c.name + (rightCRC ? "" : ", CRC wrong") + ", placement " +
                             std::to_string(static_cast<int>(placement)));
                std::filesystem::remove_all(out);
                bool opened = false;
                TUnpackJob job = Job(file, placement, out + "/", true, 2);
                job.Opened = [&] { opened = true; };
                TUnpackEngine engine;
                const std::string message = MessageOf([&] { engine.Run(job); });
                if (rightCRC) {
                    EXPECT_EQ(message, c.withRightCRC);
                    EXPECT_EQ(std::filesystem::exists(out), c.withRightCRC.empty());
                    continue;
                }
                EXPECT_EQ(message, corrupted);
                EXPECT_EQ(engine.FailedIn(), TUnpackEngine::TStage::Open);
                EXPECT_FALSE(opened);
                EXPECT_FALSE(std::filesystem::exists(out));
            }
        }
    }
}

// The failure behind "File (0) is corrupt" rides along nested in it, the same
// from the component and from the engine; the text itself stays the fixed one.
TEST(UnpackEngine, ACorruptEntryCarriesWhatInflatingFound)
{
    const std::map<std::string, std::string> causes = {
        {"entry-stream-truncated", "Invalid compressed data: invalid distance too far back"},
        {"entry-stream-ends-early", "Compressed data ended before the expected size"},
        {"entry-preset-dictionary", "Compressed data needs a preset dictionary"},
        {"entry-bad-zlib-header", "Invalid compressed data: unknown compression method"},
        {"entry-damaged-data", "Invalid compressed data: invalid block type"},
        {"entry-stream-runs-into-the-trailer", "Compressed data is truncated"},
    };
    const auto chainOf = [](auto&& f) {
        try {
            f();
        } catch (const Exception& e) {
            return platform::ErrorChain(e);
        }
        return std::vector<std::string>{};
    };
    TTempFolder dir;
    size_t seen = 0;
    for (const HostileFixture& f : HostileFixtures()) {
        const auto cause = causes.find(f.Name);
        if (cause == causes.end())
            continue;
        ++seen;
        SCOPED_TRACE(f.Name);
        WriteFile(dir / "a.zlb", f.Bytes);
        const std::vector<std::string> expected{"File (0) is corrupt", cause->second};
        EXPECT_EQ(chainOf([&] {
                      TZLBArchive archive;
                      archive.OpenArchive(dir / "a.zlb");
                      TMemoryStream memory;
                      archive.ExtractToStream(0, memory);
                  }),
                  expected);
        TUnpackEngine engine;
        EXPECT_EQ(chainOf([&] { engine.Run(Job(dir / "a.zlb", TEntryPlacement::CheckOnly, "", false, 1)); }),
                  expected);
    }
    EXPECT_EQ(seen, causes.size());
}

// The archive inside a larger file, from its offset to the end: a book program.
TEST(UnpackEngine, ArchiveAtAnOffset)
{
    TTempFolder dir;
    const std::string archive = MakeArchive({{"a.html", "\\", Text(30000, 1)}, {"b.bin", "\\x\\", Noise(5000, 2), fcNone}});
    WriteFile(dir / "book", std::string(4099, 'P') + archive);
    std::filesystem::create_directory(dir / "out");
    TUnpackJob job = Job(dir / "book", TEntryPlacement::StoredPath, dir / "out", true, 2);
    job.ArchiveOffset = 4099;
    TUnpackEngine engine;
    EXPECT_EQ(engine.Run(job), TUnpackEngine::TOutcome::Unpacked);
    EXPECT_EQ(engine.EntryCount(), 2);
    EXPECT_EQ(ContentOf(ReadFile(dir / "out/a.html")), ContentOf(Text(30000, 1)));
    EXPECT_EQ(ContentOf(ReadFile(dir / "out/x/b.bin")), ContentOf(Noise(5000, 2)));
    job.ArchiveOffset = 0;
    EXPECT_EQ(MessageOf([&] { engine.Run(job); }), "The archive file appears to be corrupted");
    EXPECT_EQ(engine.FailedIn(), TUnpackEngine::TStage::Open);
}

TEST(UnpackEngine, WorkersSuitTheBook)
{
    struct Case {
        int32_t entries;
        int64_t bytes;
        int32_t cores, expected;
    };
    const Case cases[] = {
        {0, 0, 15, 1},           {5, 40000, 15, 1},       {40, 2 << 20, 15, 2},  {1065, 67 << 20, 15, 15},
        {4527, 166 << 20, 2, 2}, {3, 200 << 20, 15, 15},  {100, 0, 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TUnpackEngine::WorkersFor(c.entries, c.bytes, c.cores), c.expected)
            << c.entries << " entries, " << c.bytes << " bytes, " << c.cores << " cores";
}

// A run that is asked to leave cores to the rest of the program unpacks on no
// more threads than the others leave; asked for nothing, it takes more of them.
TEST(UnpackEngine, WorkersLeaveTheCoresAskedFor)
{
    const auto cores = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    if (cores < 3) {
        GTEST_SKIP() << "needs 3 cores or more, this machine has " << cores;
    }
    TTempFolder dir;
    std::vector<FixtureEntry> entries;
    // Enough entries for a worker on every core (WorkersFor).
    for (int32_t i = 0; i < 16 * cores; ++i)
        entries.push_back({"f" + std::to_string(i) + ".html", "\\", Text(1000, static_cast<uint32_t>(i))});
    WriteFile(dir / "a.zlb", MakeArchive(entries));
    struct Case {
        int32_t coresLeft;
        int32_t most;   // threads that may take entries
    };
    for (const Case c : {Case{cores - 2, 2}, Case{cores + 5, 1}, Case{0, cores}}) {
        std::filesystem::remove_all(dir / "out");
        std::filesystem::create_directory(dir / "out");
        std::mutex lock;
        std::set<std::thread::id> threads;
        TUnpackJob job = Job(dir / "a.zlb", TEntryPlacement::StoredPath, dir / "out", true, 0);
        job.CoresLeft = c.coresLeft;
        job.TestHooks.EntryTaken = [&](int32_t) {
            {
                const std::lock_guard<std::mutex> hold(lock);
                threads.insert(std::this_thread::get_id());
            }
            // Long enough for every worker there is to take some.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        TUnpackEngine engine;
        ASSERT_EQ(engine.Run(job), TUnpackEngine::TOutcome::Unpacked);
        EXPECT_LE(static_cast<int32_t>(threads.size()), c.most) << c.coresLeft << " cores left";
        if (c.coresLeft == 0) {
            EXPECT_GT(static_cast<int32_t>(threads.size()), 2) << "every core asked for, yet 2 threads at most took entries";
        }
        EXPECT_EQ(FilesOf(dir / "out").size(), entries.size());
    }
}

// Creating a file locks its folder, so entries are handed out a folder at a time
// in turns, never a folder's files one after the other; large entries still come
// first and an entry that replaces an earlier file last. One worker takes them in
// the order they are handed out, for either placement.
TEST(UnpackEngine, EntriesAreHandedOutTheFoldersInTurns)
{
    TTempFolder dir;
    std::vector<FixtureEntry> entries;
    for (const char* folder : {"\\a\\", "\\b\\", "\\c\\"})
        for (int i = 0; i < 3; ++i)
            entries.push_back({"f" + std::to_string(i) + ".html", folder, Text(3000, static_cast<uint32_t>(entries.size()))});
    entries.push_back({"f0.html", "\\a\\", "again", fcNone});                     // 9: replaces entry 0
    entries.push_back({"big.bin", "\\c\\", Noise(600 << 10, 7), fcNone});         // 10: large
    WriteFile(dir / "a.zlb", MakeArchive(entries));
    for (const TEntryPlacement placement : {TEntryPlacement::StoredPath, TEntryPlacement::StoredFolderPart}) {
        std::filesystem::remove_all(dir / "out");
        std::filesystem::create_directory(dir / "out");
        std::vector<int32_t> taken;
        // The viewer hands in its folder with the separator behind it.
        TUnpackJob job = Job(dir / "a.zlb", placement, dir / "out" + "/", true, 1);
        job.TestHooks.EntryTaken = [&](int32_t index) { taken.push_back(index); };
        TUnpackEngine engine;
        ASSERT_EQ(engine.Run(job), TUnpackEngine::TOutcome::Unpacked);
        EXPECT_EQ(taken, (std::vector<int32_t>{10, 0, 3, 6, 1, 4, 7, 2, 5, 8, 9}));
        EXPECT_EQ(ReadFile(dir / "out/a/f0.html"), "again");
        EXPECT_EQ(ContentOf(ReadFile(dir / "out/c/big.bin")), ContentOf(Noise(600 << 10, 7)));
    }
}
