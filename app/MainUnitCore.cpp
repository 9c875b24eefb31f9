#include "MainUnitCore.h"

#include "platform/Errors.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <vector>

// Text handled here is the locale's 8-bit text, UTF-8 on Linux. A '/' byte (and a
// '\' or ':' byte) never occurs inside another UTF-8 character, so scanning byte
// by byte for delimiters is safe and needs no double-byte handling.

namespace {

// Only a to z; every other byte, UTF-8 sequences included, stays as it is.
std::string UpperAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Whether path lies in folder or is the folder itself. Both are canonical, so
// comparing whole path elements is enough; a plain prefix test would take
// ".../td10/page.html" for a page inside ".../td1".
bool InsideFolder(const std::string& path, const std::string& folder)
{
    if (path == folder)
        return true;
    const std::string prefix = folder.back() == PathDelim ? folder : folder + PathDelim;
    return path.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

namespace {

// "td" or "tf" + a decimal number without leading zeros + suffix.
bool IsNumberedName(const std::string& name, const std::string& prefix, const std::string& suffix)
{
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0
        || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.size() > 1 && digits[0] == '0')
        return false;
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Held while a viewer sweeps the folder or claims a name in it, so that no viewer
// takes for abandoned what another has just made and not yet locked.
void LockFolder(const std::string& tempPath, TPathLock& lock)
{
    if (!lock.Acquire(tempPath, true))
        RaiseLastOSError("Cannot lock the temporary folder \"" + tempPath + "\"");
}

// The first name of the row that create makes anew (failing with EEXIST on every
// name that is taken, whatever takes it), locked for the caller.
template <typename Name, typename Create>
std::string ClaimFirstFree(const std::string& tempPath, Name name, Create create, TPathLock& lock)
{
    TPathLock folder;
    LockFolder(tempPath, folder);
    for (unsigned long n = 0;; ++n) {
        const std::string path = name(n);
        if (!create(path)) {
            if (errno == EEXIST)
                continue;
            RaiseLastOSError("Cannot create \"" + path + "\"");
        }
        if (!lock.Acquire(path, true)) {
            const int code = errno;
            if (!DeleteFile(path))
                RemoveDir(path);
            errno = code;
            RaiseLastOSError("Cannot lock \"" + path + "\"");
        }
        return path;
    }
}

} // namespace

std::string viewer::CreateSpoolFile(const std::string& tempPath, TPathLock& lock)
{
    return ClaimFirstFree(
        tempPath, [&](unsigned long n) { return tempPath + "tf" + std::to_string(n) + ".zlb"; }, CreateNewFile,
        lock);
}

std::string viewer::CreateUnpackDir(const std::string& tempPath, TPathLock& lock)
{
    return ClaimFirstFree(
               tempPath, [&](unsigned long n) { return tempPath + "td" + std::to_string(n); }, CreateDir, lock)
           + PathDelim;
}

void viewer::SweepAbandoned(const std::string& tempPath)
{
    TPathLock folder;
    LockFolder(tempPath, folder);
    std::vector<std::string> names;
    {
        TFolderSearch search(tempPath);
        TSearchRec rec;
        while (search.Next(rec))
            names.push_back(rec.Name);
    }
    for (const std::string& name : names) {
        const std::string path = tempPath + name;
        const bool folderName = IsNumberedName(name, "td", "");
        if (!folderName && !IsNumberedName(name, "tf", ".zlb"))
            continue;
        // Only what a viewer makes: a real folder for td<N>, a plain file for
        // tf<N>.zlb. A link is never opened (Acquire refuses it) nor followed.
        if (folderName ? !DirectoryExists(path) : !IsRegularFile(path))
            continue;
        TPathLock owner;
        if (!owner.Acquire(path, false))
            continue;   // a running viewer holds it (or it cannot be opened at all)
        if (folderName)
            RemoveFolderTree(path);
        else
            DeleteFile(path);
    }
}

std::string viewer::StartPageWithoutDrive(const std::string& S)
{
    if (S.size() >= 3 && S[1] == ':' && S[2] == '\\')
        return S.substr(3);
    return S;
}

std::string viewer::TitleCaption(const std::string& bookTitle, const std::string& unpackDir, const std::string& text)
{
    const std::string a = UpperAscii(CanonicalPath(text));
    const std::string b = UpperAscii(CanonicalPath(unpackDir));
    std::string name = text;
    if (!b.empty() && InsideFolder(a, b)) {
        const size_t last = text.find_last_of(PathDelim);
        if (last != std::string::npos)
            name = text.substr(last + 1);
    }
    return bookTitle + " - " + name;
}

void RemoveFolderTree(const std::string& Folder)
{
    // An empty name would become "/" below and walk the whole file system.
    if (Folder.empty())
        return;
    const std::string path = Folder.back() == PathDelim ? Folder : Folder + PathDelim;
    // A link is never a folder to empty: with the separator behind it the search
    // would list, and the walk delete, what it points to.
    if (IsSymbolicLink(path))
        return;
    {
        TFolderSearch search(path);
        TSearchRec rec;
        while (search.Next(rec)) {
            if (!rec.IsDirectory)
                DeleteFile(path + rec.Name);
            else if (rec.Name != "." && rec.Name != "..")
                RemoveFolderTree(path + rec.Name);
        }
    }
    RemoveDir(path);
}
