#pragma once
// What the fuzzing rounds share: a private work folder for the files an input is
// written to, and the way a round reports a fault (an abort libFuzzer records).
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzwork {

// <tmp>/<prefix>-XXXXXX, one for each round (prefix), made once per process and
// removed at exit.
const std::string& WorkFolder(const std::string& prefix);

// Writes size bytes to path at offset (the bytes in front stay a hole).
void WriteInput(const std::string& path, const uint8_t* data, size_t size, int64_t offset = 0);

[[noreturn]] void Fail(const char* round, const std::string& why);

}  // namespace fuzzwork
