#pragma once
// Temporary folders, small file helpers and error texts, shared by the test suites.
#include "platform/Errors.h"

#include <set>
#include <string>

namespace testsupport {

// A fresh folder under the system's temporary folder (TempRoot) for one test,
// removed with everything in it afterwards; permissions are restored first, so a
// locked folder a test leaves behind goes too.
class TTempFolder {
public:
    explicit TTempFolder(const std::string& prefix = "book-test");
    ~TTempFolder();
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    // The folder itself, with no trailing separator.
    const std::string& Root() const { return root; }
    // The folder with a trailing '/'.
    std::string Path() const { return root + "/"; }
    std::string operator/(const std::string& name) const { return root + "/" + name; }

private:
    std::string root;
};

// Writes bytes to path, replacing what was there and making its folders first.
// Throws std::runtime_error when the file cannot be written.
void WriteFile(const std::string& path, const std::string& bytes);

// The whole content of path; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Every name below a folder, relative to it, '/'-separated.
std::set<std::string> TreeOf(const std::string& folder);

// The message of the Exception that f throws, or "" when it throws none.
template <typename F>
std::string MessageOf(F&& f)
{
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace testsupport
