#pragma once
// Starting a program that lives on by itself (the desktop's handler of an
// address), inheriting nothing of this process but its standard streams.
#include <string>
#include <vector>

namespace platform {

// Runs program (a path) with args (argv[1] on) and exactly the environment
// environment ("NAME=value" strings). The program gets descriptors 0, 1 and 2 only,
// every signal at its default and none blocked, a session of its own, and is no
// child of this process (nothing to reap, no zombie). False, with errno, when it
// could not be started (the exec failed, or no process could be made).
bool StartDetached(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment);

// This process's environment as "NAME=value" strings.
std::vector<std::string> CurrentEnvironment();

}  // namespace platform
