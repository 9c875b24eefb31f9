#include "FuzzOneBook.h"
#include "FuzzWork.h"

#include "app/BookImage.h"
#include "binder/Binder.h"
#include "platform/Errors.h"
#include "platform/Streams.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The binder reads a program file in blocks of this size (BinderFiles.cpp).
constexpr int64_t ScanBlock = int64_t(1) << 20;

[[noreturn]] void Fail(const std::string& why)
{
    fuzzwork::Fail("FuzzOneBook", why);
}

bool SamePlaces(const std::vector<binder::LocatorPlace>& a, const std::vector<binder::LocatorPlace>& b, int64_t shift)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [shift](const binder::LocatorPlace& x, const binder::LocatorPlace& y) {
        return x.Offset + shift == y.Offset && x.Location.Attached == y.Location.Attached
               && x.Location.BookOffset == y.Location.BookOffset;
    });
}

// The header's bytes as they stand in the input from offset on, if they all do.
std::string BytesAt(const uint8_t* data, size_t size, int64_t offset, size_t count)
{
    if (offset < 0 || static_cast<uint64_t>(offset) + count > size)
        return {};
    return std::string(reinterpret_cast<const char*>(data) + offset, count);
}

void CheckLocatorSearch(const uint8_t* data, size_t size, const std::string& work)
{
    const std::vector<binder::LocatorPlace> places = binder::FindLocatorPlaces(data, size, false);
    const std::vector<binder::LocatorPlace> first = binder::FindLocatorPlaces(data, size, true);
    if (!SamePlaces(std::vector<binder::LocatorPlace>(places.begin(), places.begin() + std::min<size_t>(places.size(), 1)),
                    first, 0))
        Fail("stopping at the first place found another one");

    // The block-wise file search must see what the search in memory sees, also
    // where the bytes straddle the edge between two blocks (a megabyte to read, so
    // only for inputs that hold a place at all).
    const int64_t shifts[] = {0, std::max<int64_t>(0, ScanBlock + BookRecordSize - static_cast<int64_t>(size) / 2)};
    for (const int64_t shift : shifts) {
        if (shift != 0 && places.empty())
            continue;
        const std::string path = work + "/shifted.book";
        fuzzwork::WriteInput(path, data, size, shift);
        if (!SamePlaces(places, binder::FindLocatorPlaces(path, false), shift))
            Fail("the file search disagrees with the search in memory at shift " + std::to_string(shift));
    }
}

void CheckBinderProbe(const uint8_t* data, size_t size, const std::string& path)
{
    const std::vector<binder::LocatorPlace> places = binder::FindLocatorPlaces(data, size, true);
    binder::ArchiveSource source;
    try {
        source = binder::ProbeArchiveSource(path);
    } catch (const Exception&) {
        return;   // refused: expected for almost every input
    }
    if (places.empty()) {
        if (source.IsBook || source.UnattachedViewer)
            Fail("a book was found where no locator is");
        return;
    }
    if (source.LocatorOffset != places.front().Offset || source.IsBook != places.front().Location.Attached)
        Fail("the probe took another locator than the search");
    if (!source.IsBook)
        return;
    if (source.ArchiveOffset < source.BookOffset || source.ArchiveOffset > static_cast<int64_t>(size)
        || source.ArchiveSize != static_cast<int64_t>(size) - source.ArchiveOffset)
        Fail("the archive lies outside the file");
    const std::string header = book::SerializeBookHeader(source.Header);
    if (static_cast<int64_t>(header.size()) != source.ArchiveOffset - source.BookOffset
        || BytesAt(data, size, source.BookOffset, header.size()) != header)
        Fail("the header read is not the bytes that stand there");
}

// The viewer's own start-up: its two records (here the input's first 512 bytes),
// the marker test, then the header field by field from BookOffset.
void CheckViewerRead(const uint8_t* data, size_t size, const std::string& path)
{
    if (size < 2 * BookRecordSize)
        return;
    BookRecord locator, marker;
    std::memcpy(locator.data(), data, BookRecordSize);
    std::memcpy(marker.data(), data + BookRecordSize, BookRecordSize);
    const BookLocation location = book::MarkerTest(locator, marker);
    if (!location.Attached)
        return;
    TFileStream program(path, TFileStream::fmOpenRead);
    BookHeader header;
    try {
        program.SetPosition(location.BookOffset);
        book::ReadBookHeader(program, header);
    } catch (const EInOutError&) {
        return;
    }
    const std::string bytes = book::SerializeBookHeader(header);
    if (program.GetPosition() != location.BookOffset + static_cast<int64_t>(bytes.size())
        || BytesAt(data, size, location.BookOffset, bytes.size()) != bytes)
        Fail("the viewer's header read is not the bytes that stand there");
}

} // namespace

int FuzzOneBook(const uint8_t* data, size_t size)
{
    const std::string& work = fuzzwork::WorkFolder("bookfuzz");
    const std::string path = work + "/in.book";
    fuzzwork::WriteInput(path, data, size);
    CheckLocatorSearch(data, size, work);
    CheckBinderProbe(data, size, path);
    CheckViewerRead(data, size, path);
    return 0;
}
