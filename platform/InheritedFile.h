#pragma once
#include <string>

// The path through which this process reads the regular file it inherited as
// descriptor fd ("/proc/self/fd/N"), with the descriptor marked close-on-exec so
// that it goes no further than this process; empty when fd is not open on a
// regular file.
std::string InheritedFilePath(int fd);

// The value of an environment variable, which is removed from this process's
// environment so that no process started from here sees it; empty when unset.
std::string TakeEnvironmentVariable(const char* name);
