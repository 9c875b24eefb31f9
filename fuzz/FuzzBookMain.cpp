// libFuzzer entry: every input is one program file said to hold a book.
#include "FuzzOneBook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzOneBook(data, size);
}
