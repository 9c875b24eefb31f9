/*
 * Checks the runtime pack that makes a book portable, both before it goes into a book and after.
 * One path loads the launcher path and the pack from a folder and refuses a pack whose header,
 * index or checksum is bad. The other opens a finished book, reads backwards from the book's
 * offset to a trailer, and from there finds the pack, its index and its list of host libraries.
 * The two meet in the trailer: the one serialized here must sit right after the pack and right
 * before the book's offset, or the reading side will not accept it.
 */
#include "Portable.h"

#include "launcher/RuntimePack.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/Streams.h"

#include <zstd.h>

#include <algorithm>

namespace binder {

// The pack is read whole into memory and parsed only to validate it; the parsed index is discarded
// and the raw bytes are returned. The launcher is only checked for existence and passed on as a
// path.
PortableParts LoadPortableParts(const std::string& folder)
{
    PortableParts parts;
    parts.Launcher = folder + "/book-launcher";
    const std::string pack = folder + "/book-runtime.pack";
    for (const std::string& file : {parts.Launcher, pack})
        if (!FileExists(file))
            throw Exception("no \"" + file + "\" for a portable book (build the book-runtime target)");
    TFileStream in(pack, TFileStream::fmOpenRead);
    parts.Runtime.resize(static_cast<size_t>(in.GetSize()));
    in.ReadBuffer(parts.Runtime.data(), static_cast<int64_t>(parts.Runtime.size()));
    try {
        const runtime::Header header = runtime::ParseHeader(parts.Runtime.data(), parts.Runtime.size());
        // Must come before the next call, whose pointer and unsigned length would otherwise run
        // past the buffer.
        if (header.IndexOffset > parts.Runtime.size())
            throw runtime::FormatError{"its index lies outside it"};
        runtime::ParseIndex(parts.Runtime.data() + header.IndexOffset, parts.Runtime.size() - header.IndexOffset,
                            header, parts.Runtime.size());
        // The sum starts after the header, because the header itself carries the expected value.
        const uint64_t sum =
            runtime::PackChecksum(parts.Runtime.data() + runtime::HeaderSize, parts.Runtime.size() - runtime::HeaderSize);
        if (sum != header.Checksum)
            throw runtime::FormatError{"its checksum does not match"};
    } catch (const runtime::FormatError& e) {
        throw Exception("the runtime \"" + pack + "\" is not sound: " + e.Message);
    }
    return parts;
}

namespace {

// The whole of one entry of the pack, inflated frame by frame.
std::string EntryContent(TFileStream& in, uint64_t packOffset, const runtime::Entry& entry)
{
    std::string content;
    std::string packed;
    // Frame offsets count from the start of the pack, so packOffset is added to each. Every frame
    // seeks for itself, so the caller's stream position doesn't matter.
    for (const runtime::Frame& frame : entry.Frames) {
        packed.resize(frame.CompressedLength);
        in.SetPosition(static_cast<int64_t>(packOffset + frame.Offset));
        in.ReadBuffer(packed.data(), static_cast<int64_t>(packed.size()));
        const size_t at = content.size();
        content.resize(at + frame.Length);
        const size_t n = ZSTD_decompress(content.data() + at, frame.Length, packed.data(), packed.size());
        // A frame that inflates without error but to fewer bytes than the index promises is
        // rejected too.
        if (ZSTD_isError(n) || n != frame.Length)
            throw runtime::FormatError{"its entry " + entry.Path + " does not inflate to its content"};
    }
    return content;
}

} // namespace

RuntimeDescription DescribeRuntime(const std::string& fileName, int64_t bookOffset)
{
    RuntimeDescription d;
    // Too little room before the book for a trailer and a pack header, so the description goes
    // back with its defaults; this also keeps the seek below from going negative.
    if (bookOffset < static_cast<int64_t>(runtime::TrailerSize + runtime::HeaderSize))
        return d;
    TFileStream in(fileName, TFileStream::fmOpenRead);
    // Holds the trailer first and the pack header later, so TrailerSize must not exceed
    // HeaderSize.
    uint8_t bytes[runtime::HeaderSize];
    in.SetPosition(bookOffset - static_cast<int64_t>(runtime::TrailerSize));
    in.ReadBuffer(bytes, runtime::TrailerSize);
    runtime::Trailer trailer;
    try {
        trailer = runtime::ParseTrailer(bytes, runtime::TrailerSize);
    } catch (const runtime::FormatError&) {
        return d;   // a plain book
    }
    // From here on a format error means damage and is thrown, no longer taken as a plain book.
    d.Portable = true;
    const auto end = static_cast<uint64_t>(bookOffset) - runtime::TrailerSize;
    try {
        // The offset is tested first so that the subtraction can't wrap. The pack must end exactly
        // where the trailer starts: with end at 1000 and an offset of 200, only a length of 800
        // passes.
        if (trailer.PackOffset > end || trailer.PackLength != end - trailer.PackOffset ||
            trailer.PackLength < runtime::HeaderSize)
            throw runtime::FormatError{"its trailer does not fit the book"};
        d.PackOffset = trailer.PackOffset;
        d.PackLength = trailer.PackLength;
        in.SetPosition(static_cast<int64_t>(trailer.PackOffset));
        in.ReadBuffer(bytes, runtime::HeaderSize);
        const runtime::Header header = runtime::ParseHeader(bytes, runtime::HeaderSize);
        // Compares by subtraction, since adding offset and length could overflow.
        if (header.IndexOffset > trailer.PackLength || header.IndexLength > trailer.PackLength - header.IndexOffset)
            throw runtime::FormatError{"its index lies outside it"};
        std::vector<uint8_t> index(static_cast<size_t>(header.IndexLength));
        in.SetPosition(static_cast<int64_t>(trailer.PackOffset + header.IndexOffset));
        in.ReadBuffer(index.data(), static_cast<int64_t>(index.size()));
        const std::vector<runtime::Entry> entries =
            runtime::ParseIndex(index.data(), index.size(), header, trailer.PackLength);
        d.Checksum = header.Checksum;
        d.Files = entries.size();
        d.UnpackedBytes = header.UnpackedBytes;

        std::vector<uint64_t> sums;
        // Summing block by block avoids holding the whole pack in memory; the last block may be
        // shorter.
        std::vector<uint8_t> block(runtime::ChecksumBlockBytes);
        in.SetPosition(static_cast<int64_t>(trailer.PackOffset + runtime::HeaderSize));
        for (uint64_t left = trailer.PackLength - runtime::HeaderSize; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
            in.ReadBuffer(block.data(), static_cast<int64_t>(n));
            sums.push_back(runtime::BlockSum(block.data(), n));
            left -= n;
        }
        // A mismatch is reported in the result, not thrown, unlike in LoadPortableParts.
        d.ChecksumHolds = runtime::CombineBlockSums(sums) == header.Checksum;

        for (const runtime::Entry& entry : entries) {
            if (entry.Path != "host-libraries.txt")
                continue;
            d.HostListed = true;
            const std::string text = EntryContent(in, trailer.PackOffset, entry);
            size_t start = 0;
            while (start < text.size()) {
                size_t stop = text.find('\n', start);
                if (stop == std::string::npos)
                    stop = text.size();
                const std::string line = text.substr(start, stop - start);
                start = stop + 1;
                if (line.empty())
                    continue;
                RuntimeDescription::HostLibrary library;
                // Fields are split by tabs and the later ones may be absent. For
                // "libm.so.6\tlibc6\tglibc", tab1 is 9 and tab2 is 15, so Debian takes 5
                // characters from 10 and Fedora the rest from 16.
                const size_t tab1 = line.find('\t');
                library.Soname = line.substr(0, tab1);
                if (tab1 != std::string::npos) {
                    const size_t tab2 = line.find('\t', tab1 + 1);
                    library.Debian = line.substr(tab1 + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab1 - 1);
                    if (tab2 != std::string::npos)
                        library.Fedora = line.substr(tab2 + 1);
                }
                d.Host.push_back(library);
            }
        }
    } catch (const runtime::FormatError& e) {
        throw Exception("The book is damaged: its runtime is not sound: " + e.Message);
    }
    return d;
}

// packOffset is where parts.Runtime starts in the finished file, not in the pack.
std::string RuntimeTrailer(uint64_t packOffset, const PortableParts& parts)
{
    return runtime::SerializeTrailer({packOffset, parts.Runtime.size()});
}

}  // namespace binder
