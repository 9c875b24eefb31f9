/*
 * Gives tests a scratch folder on disk and helpers to fill and inspect it. The constructor creates
 * the folder and the destructor deletes it. The free functions keep no state and take whatever
 * path they are given.
 */
#include "tests/support/TestFiles.h"

#include "platform/TempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport {

TTempFolder::TTempFolder(const std::string& prefix)
{
    std::string pattern = platform::TempRoot() + "/" + prefix + "-XXXXXX";
    // mkdtemp overwrites the X's in place, so pattern holds the real name only after this call.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a test folder like " + pattern);
    root = pattern;
}

TTempFolder::~TTempFolder()
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Increment opens a folder only after this step, so unlocking it here lets the walk
        // descend. Symlinks are skipped because permissions would follow them to their target.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root, ec);
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty())
        fs::create_directories(parent);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state, so this one test covers both.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> TreeOf(const std::string& folder)
{
    std::set<std::string> names;
    // Folders are listed too, so x/y.txt yields "x" and "x/y.txt".
    for (const auto& item : fs::recursive_directory_iterator(folder))
        names.insert(fs::relative(item.path(), folder).generic_string());
    return names;
}

}  // namespace testsupport
