#pragma once
// A fresh folder per test, and small file helpers.
#include "archive/ZLIBArchive.h"
#include "platform/Errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

class TTempDir {
public:
    TTempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zlbtest-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TTempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string StreamText(const TMemoryStream& s)
{
    return std::string(s.Bytes().begin(), s.Bytes().end());
}

// Every name below a folder, relative to it, '/'-separated.
inline std::set<std::string> TreeOf(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder))
        names.insert(std::filesystem::relative(item.path(), folder).string());
    return names;
}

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

// OnProgress and OnArchiveOpened as one list of lines, in the order raised.
struct TEventLog {
    std::vector<std::string> lines;
    void Attach(TZLBArchive& a)
    {
        a.OnProgress = [this](const std::string& msg, int32_t pct) {
            lines.push_back("progress " + msg + " " + std::to_string(pct));
        };
        a.OnArchiveOpened = [this, &a](TZLBArchive* sender) {
            lines.push_back(sender == &a ? "opened" : "opened by a stranger");
        };
    }
};
