#pragma once
// One fuzzing round over arbitrary bytes taken as a ZLB archive: shared by the
// libFuzzer harness and the corpus replay test.
#include <cstddef>
#include <cstdint>

// Opens the bytes as an archive, unpacks every entry to memory (CheckCRC on) and
// to a scratch folder (ExtractWithPath on). Every failure of ours is expected and
// swallowed; anything written outside the scratch folder, or any other exception,
// aborts. Returns 0.
int FuzzOneArchive(const uint8_t* data, size_t size);
