// libFuzzer entry: every input is one archive.
#include "FuzzOneArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return FuzzOneArchive(data, size);
}
