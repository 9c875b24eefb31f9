#pragma once
// What the program needs to know of its own process.

namespace platform {

// The process runs with the powers of the system's administrator (effective user 0).
bool RunningAsRoot();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. A program
// started with them closed would otherwise get its first files there: the book's
// own descriptor read as standard input, the display's socket written to as
// standard error. First thing in main, before anything is opened.
void OpenStandardDescriptors();

}  // namespace platform
