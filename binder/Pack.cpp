#include "Binder.h"

#include "archive/ZLBWriter.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

constexpr size_t MaxShortString = 255;
constexpr int64_t MaxArchiveOffset = INT32_MAX;

std::string StripTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Links and special files are refused rather than skipped: a book that silently
// lacks a page is worse than a clear message. A folder that cannot be read is
// refused for the same reason (a folder search would just find nothing in it).
void CheckTree(const std::string& dir)
{
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
    if (ec)
        throw Exception("Cannot read the folder \"" + dir + "\": " + ec.message());
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        const fs::file_status status = it->symlink_status(ec);
        if (ec)
            break;
        const std::string path = it->path().string();
        if (fs::is_symlink(status))
            throw Exception("\"" + path + "\" is a symbolic link; links are not packed (replace it with "
                            "the file or folder it points to, or remove it)");
        if (!fs::is_regular_file(status) && !fs::is_directory(status))
            throw Exception("\"" + path + "\" is neither a regular file nor a folder");
    }
    if (ec)
        throw Exception("Cannot read the folder tree \"" + dir + "\": " + ec.message());
}

} // namespace

std::vector<PackItem> CollectFiles(const std::string& sourceDirArg)
{
    if (sourceDirArg.empty())
        throw Exception("the source folder name is empty");
    const std::string dir = StripTrailingSlashes(sourceDirArg);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        RaiseLastOSError("Cannot find the source folder \"" + dir + "\"");
    if (!S_ISDIR(st.st_mode))
        throw Exception("\"" + dir + "\" is not a folder");
    CheckTree(dir);

    TZLBArchive lister;
    lister.RecursePaths = true;
    lister.SavePaths = false;
    std::vector<std::string> lines;
    lister.ListFolder(dir, lines);

    const std::string prefix = dir == "/" ? "/" : dir + "/";
    std::vector<PackItem> items;
    items.reserve(lines.size());
    for (const std::string& line : lines) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            throw Exception("the folder search gave \"" + line + "\", which is not below \"" + dir + "\"");
        PackItem item;
        item.Path = line;
        item.Relative = line.substr(prefix.size());
        const auto slash = item.Relative.find_last_of('/');
        const std::string folder = slash == std::string::npos ? std::string() : item.Relative.substr(0, slash);
        item.EntryName = slash == std::string::npos ? item.Relative : item.Relative.substr(slash + 1);

        struct stat fileStat {};
        if (::lstat(line.c_str(), &fileStat) != 0)
            RaiseLastOSError("Cannot examine \"" + line + "\"");
        if (!S_ISREG(fileStat.st_mode))
            throw Exception("\"" + line + "\" is not a regular file");
        if (fileStat.st_size > MaxArchiveOffset)
            throw Exception(FormatText("\"%s\" is %lld bytes long; an archive entry holds less than 2 GiB",
                                       line.c_str(), static_cast<long long>(fileStat.st_size)));

        // The archive's separator is the backslash, so a name holding one would
        // come out of the archive as folders that were never there.
        if (item.Relative.find('\\') != std::string::npos)
            throw Exception("\"" + line + "\": a backslash in a file or folder name cannot be stored in the "
                            "archive (it is the archive's folder separator)");
        if (item.EntryName.size() > MaxShortString)
            throw Exception(FormatText("\"%s\": the file name is %zu bytes long; the archive holds names of "
                                       "at most 255 bytes",
                                       line.c_str(), item.EntryName.size()));
        item.StoredPath = "\\";
        for (const char c : folder)
            item.StoredPath += c == '/' ? '\\' : c;
        if (!folder.empty())
            item.StoredPath += '\\';
        if (item.StoredPath.size() > MaxShortString)
            throw Exception(FormatText("\"%s\": its folder is stored as %zu bytes (\"\\\" + the folder + \"\\\"); "
                                       "the archive holds folders of at most 255 bytes",
                                       line.c_str(), item.StoredPath.size()));
        items.push_back(std::move(item));
    }
    return items;
}

TFileCompressionLevel ParseLevel(const std::string& text)
{
    if (text == "fastest")
        return fcFastest;
    if (text == "default")
        return fcDefault;
    if (text == "maximum")
        return fcMaximum;
    if (text == "store")
        return fcNone;
    throw UsageError("unknown level \"" + text + "\" (fastest, default, maximum or store)");
}

int64_t WriteArchive(const std::vector<PackItem>& items, TStream& out, TFileCompressionLevel level,
                     bool compressRegistry)
{
    TZLBWriter writer(out);
    for (const PackItem& item : items) {
        TFileStream content(item.Path, TFileStream::fmOpenRead);
        writer.AddEntry(item.EntryName, item.StoredPath, content, level);
        if (writer.CurrentOffset() > MaxArchiveOffset)
            throw Exception("the archive would reach 2 GiB, more than its offsets can address");
    }
    const int64_t length = writer.Finish(compressRegistry);
    if (length > MaxArchiveOffset)
        throw Exception("the archive would reach 2 GiB, more than its offsets can address");
    return length;
}

int CmdPack(const std::vector<std::string>& args)
{
    const ParsedArgs parsed = ParseArgs(args, {
                                                  {"--output", "-o", true, false},
                                                  {"--level", "", true, false},
                                                  {"--raw-registry", "", false, false},
                                              });
    if (parsed.Positional.size() != 1)
        throw UsageError(parsed.Positional.empty() ? "SOURCE_DIR is missing" : "too many arguments");
    const std::string output = parsed.Value("--output");
    if (output.empty())
        throw UsageError("-o ARCHIVE is missing");
    const TFileCompressionLevel level = ParseLevel(parsed.Value("--level", "default"));

    const auto items = CollectFiles(parsed.Positional[0]);
    platform::TAtomicOutput out(output);
    const int64_t length = WriteArchive(items, out.Stream(), level, !parsed.Has("--raw-registry"));
    out.Commit(platform::DefaultFileMode());
    std::printf("packed %zu files into %s (%lld bytes)\n", items.size(), output.c_str(),
                static_cast<long long>(length));
    return 0;
}
