#include "BookFixture.h"

#include "archive/ZLBWriter.h"
#include "platform/FileSystem.h"
#include "platform/Streams.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {
constexpr int32_t ProgramBytes = 1000;   // what stands for the viewer's own code
}

std::vector<TBookEntry> SampleEntries()
{
    return {
        {"index.html", "\\",
         "<html><head><title>Contents</title></head><body><a href=\"pages/second.html\">on</a></body></html>"},
        {"second.html", "\\pages\\", "<html><head><title>Second page</title></head><body>two</body></html>"},
        {"untitled.html", "\\pages\\", "<html><body>no title here</body></html>"},
        {"deep.txt", "\\pages\\\\img\\", "deep down"},
    };
}

BookHeader SampleHeader()
{
    BookHeader header;
    header.WindowWidth = 600;
    header.WindowHeight = 400;
    header.KeepWindowSize = 1;
    header.DialogBorder = 0;
    header.BookTitle = "My Book";
    header.StartPage = "C:\\index.html";
    return header;
}

TBookSource WriteBook(const std::string& path, const BookHeader& header, const std::vector<TBookEntry>& entries,
                      long keepBytes)
{
    {
        // The inner block ends the writer and then the stream before the cut below, so truncate
        // works on a file that is written out and closed.
        TFileStream file(path, TFileStream::fmCreate);
        const std::string program(ProgramBytes, 'P');
        file.WriteBuffer(program.data(), ProgramBytes);
        const std::string headerBytes = book::SerializeBookHeader(header);
        file.WriteBuffer(headerBytes.data(), static_cast<int64_t>(headerBytes.size()));
        TZLBWriter writer(file);
        for (const TBookEntry& entry : entries) {
            // Records are filled in directly so a test can store names the writer's
            // own checks might refuse.
            ArchiveEntry record = writer.WriteBlock("x", "\\", entry.Content, fcDefault);
            zlb::SetShortString(record.EntryName, entry.Name);
            zlb::SetShortString(record.StoredPath, entry.StoredPath);
            // A claim of 0 counts as a claim; a negative one keeps the size that WriteBlock
            // recorded.
            if (entry.ClaimedSize >= 0)
                record.ContentSize = entry.ClaimedSize;
            writer.AddRecord(record);
        }
        writer.Finish();
    }
    // The cut counts from the header: keepBytes 10 leaves 1010 bytes, 0 leaves the filler alone,
    // and the default -1 leaves the file whole. The locator returned below is the same in all
    // three cases.
    if (keepBytes >= 0 && ::truncate(path.c_str(), ProgramBytes + keepBytes) != 0)
        throw std::runtime_error("cannot cut " + path);

    return {path, book::AttachedLocator(static_cast<int32_t>(ProgramBytes)), book::AttachMarkerRecord()};
}

TBookSource UnattachedBook(const std::string& path)
{
    std::ofstream(path) << std::string(ProgramBytes, 'P');
    return {path, book::UnattachedLocator(), book::AttachMarkerRecord()};
}

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

bool HeldOpen(const std::string& path)
{
    const std::string folder = "/proc/self/fd/";
    for (const std::string& fd : FolderEntryNames(folder)) {
        const std::string named = SymbolicLinkTarget(folder + fd);
        if (named == path || named == path + " (deleted)")
            return true;
    }
    return false;
}
