/*
 * Gives each fuzzing prefix a temporary folder that is kept for the life of the process, and
 * writes input bytes into files. A folder or input file that cannot be made ends in Fail, which
 * prints the round and the reason and aborts.
 */
#include "FuzzWork.h"

#include "platform/TempFolder.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <unistd.h>

namespace fs = std::filesystem;

namespace fuzzwork {

const std::string& WorkFolder(const std::string& prefix)
{
    // Kept on the heap so they outlive the other statics.
    static std::map<std::string, std::string>* folders = [] {
        auto* made = new std::map<std::string, std::string>;
        std::atexit([] {
            for (const auto& [name, path] : *folders) {
                // The error_code form keeps a failed removal from throwing out of the exit
                // handler.
                std::error_code ec;
                fs::remove_all(path, ec);
            }
        });
        return made;
    }();
    // A new prefix starts as an empty string, which means its folder is not made yet.
    auto& folder = (*folders)[prefix];
    if (folder.empty()) {
        std::string pattern = platform::TempRoot() + "/" + prefix + "-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            Fail("fuzzing", "cannot make a work folder");
        folder = pattern;
    }
    return folder;
}

void WriteInput(const std::string& path, const uint8_t* data, size_t size, int64_t offset)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    size_t done = 0;
    while (ok && done < size) {
        // A short write goes on where it stopped; an error or a count of 0 ends the loop as a
        // failure.
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    if (fd >= 0 && ::close(fd) != 0)
        ok = false;
    if (!ok)
        Fail("fuzzing", "cannot write the input file " + path);
}

void Fail(const char* round, const std::string& why)
{
    std::fprintf(stderr, "%s: %s\n", round, why.c_str());
    std::abort();
}

}  // namespace fuzzwork
