#pragma once
// What the program needs to know of its own process.

namespace platform {

// The process runs with the powers of the system's administrator (effective user 0).
bool RunningAsRoot();

}  // namespace platform
