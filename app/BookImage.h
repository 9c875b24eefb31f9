#pragma once
// The book image appended to a viewer's program file, and the two records inside
// the program that tell whether one is attached (the records themselves live in
// BookLocator.h, linked only by the programs a binder patches).
//
// BookLocator (256 bytes, initialised data, patched by the binder):
//   0   1 length byte, 8
//   1   4 BookOffset: "VROM" unattached, else the signed offset of the BookHeader
//   5   4 LocatorMagic "EXEH"
//   9 247 zero
// AttachMarker (256 bytes, directly behind): 8, "HEXEMORV", zero. Never changed.
//
// BookHeader (at BookOffset):
//   0  10 flag bytes, each "shown" when not zero, in BookFlag order
//  10   4 WindowWidth, signed
//  14   4 WindowHeight, signed
//  18   1 KeepWindowSize: zero maximises the window after the first page
//  19   1 DialogBorder: not zero gives a fixed dialog frame after the first page
//  20 4+n BookTitle, counted string
// 24+n 4+m StartPage, counted string ("C:\pages\index.html")
// 28+n+m   the ZLB archive, to the end of the file
#include "platform/Streams.h"

#include <array>
#include <cstdint>
#include <string>

constexpr size_t BookRecordSize = 256;
using BookRecord = std::array<uint8_t, BookRecordSize>;

struct BookLocation {
    bool Attached = false;
    int32_t BookOffset = 0;
};

enum BookFlag {
    ShowStatusBar, ShowToolbar, ShowPrint, ShowQuitItem, ShowAbout,
    ShowBack, ShowForward, ShowHome, ShowReload, ShowQuitButton,
    BookFlagCount
};
// The element each flag shows or hides, by the name book-binder's --hide, its
// info command and the README use, in BookFlag order. The one list of them.
inline constexpr std::array<const char*, BookFlagCount> BookFlagNames{
    "statusbar", "toolbar", "print", "quit-item", "about",
    "back", "forward", "home", "reload", "quit-button",
};

struct BookHeader {
    std::array<uint8_t, BookFlagCount> Flags{1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    int32_t WindowWidth = 541;
    int32_t WindowHeight = 332;
    uint8_t KeepWindowSize = 0;
    uint8_t DialogBorder = 0;
    std::string BookTitle;
    std::string StartPage;
};

// Reads one counted string at the current position: a signed 32-bit length L,
// then L bytes. A negative L or a short read raises EInOutError and leaves S as
// it was.
void ReadCountedString(TStream& File, std::string& S);

// The book image's own helpers; ReadCountedString above keeps its name at file
// scope.
namespace book {

// The unattached locator and the marker, as a binder looks for them. The records
// a viewer carries are in BookLocator.h.
BookRecord UnattachedLocator();
BookRecord AttachMarkerRecord();
// The locator as a binder patches it: the unattached one with BookOffset in data
// bytes 1..4.
BookRecord AttachedLocator(int32_t BookOffset);

// Marker test: attached unless byte k of the marker's data equals byte 9 - k of the
// locator's data for every k in 1..8; BookOffset from locator data bytes 1..4.
BookLocation MarkerTest(const BookRecord& Locator, const BookRecord& Marker);

// The flag's name; "" for a number that is no flag.
const char* BookFlagName(int flag);
// The flag of that name, or -1.
int FindBookFlag(const std::string& name);
// Every name in order, separated by single spaces.
std::string BookFlagNameList();

// One flag byte or one signed little-endian 32-bit field at the current position;
// a short read raises EInOutError. The viewer reads its header with these, field
// by field, applying each one as soon as it is read.
uint8_t ReadHeaderByte(TStream& File);
int32_t ReadHeaderInt32(TStream& File);

// The whole header from the current position, the way the viewer reads it (the
// viewer itself applies each flag as it reads it; this is for the binder's info
// and for tests). Leaves the position at the archive's first byte.
BookHeader ReadBookHeader(TStream& File);
// The same into Header, field by field in file order, so that what was read
// before a failure stays visible there (the viewer applies each field as it
// comes). A failing counted string leaves its field as it was.
void ReadBookHeader(TStream& File, BookHeader& Header);
// The header's bytes as a binder appends them.
std::string SerializeBookHeader(const BookHeader& Header);

}  // namespace book
