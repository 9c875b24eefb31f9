#include "BookLocator.h"

// The one place where the locator and the marker exist as bytes. It must stay
// writable initialised data: the binder patches BookOffset in the program file,
// and a const or folded copy would never see the patch. The binder also refuses
// a program that holds this pattern more than once, so the records that
// BookImage.cpp builds are assembled at run time and never spelled out a second
// time.
volatile BookImageRecords BookImage = {
    {8, 'V', 'R', 'O', 'M', 'E', 'X', 'E', 'H'},
    {8, 'H', 'E', 'X', 'E', 'M', 'O', 'R', 'V'},
};

BookRecord book::CurrentBookLocator()
{
    BookRecord r{};
    for (size_t i = 0; i < BookRecordSize; ++i)
        r[i] = BookImage.Locator[i];
    return r;
}

BookRecord book::CurrentAttachMarker()
{
    BookRecord r{};
    for (size_t i = 0; i < BookRecordSize; ++i)
        r[i] = BookImage.Marker[i];
    return r;
}
