#pragma once
// The locator and the marker as a viewer program carries them (their layout:
// BookImage.h). Only programs that a binder patches link this: the viewer and the
// portable book's launcher. The binder itself carries no locator, so it can never
// be mistaken for a viewer and bound.
#include "app/BookImage.h"

#include <cstdint>

// One 512-byte record in initialised data, read through volatile accesses so that
// no build folds it.
struct BookImageRecords {
    uint8_t Locator[BookRecordSize];
    uint8_t Marker[BookRecordSize];
};
extern volatile BookImageRecords BookImage;

namespace book {

// A copy of the running program's two records, read byte by byte at run time.
BookRecord CurrentBookLocator();
BookRecord CurrentAttachMarker();

}  // namespace book

// A portable book's launcher starts the runtime's (unattached) viewer with the
// book file as an inherited descriptor and the BookOffset of its locator in these
// two variables; the viewer reads the book from there as it would read its own.
constexpr const char* InheritedBookFdVariable = "BOOK_VIEWER_BOOK_FD";
constexpr const char* InheritedBookOffsetVariable = "BOOK_VIEWER_BOOK_OFFSET";
// Beside them, what LD_LIBRARY_PATH was before the launcher put the runtime's
// libraries first (platform/ReaderEnvironment.h): what the viewer starts for the
// desktop gets the reader's own back.
constexpr const char* ReaderLibraryPathVariable = "BOOK_VIEWER_READER_LIBRARY_PATH";
