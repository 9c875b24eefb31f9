#include "MainUnitCore.h"

#include "platform/FileSystem.h"

#include <algorithm>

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

std::string ChooseSpoolFileName(const std::string& tempPath)
{
    for (unsigned long n = 0;; ++n) {
        std::string name = tempPath + "tf" + std::to_string(n) + ".zlb";
        if (!FileExists(name))
            return name;
    }
}

std::string ChooseUnpackDir(const std::string& tempPath)
{
    for (unsigned long n = 0;; ++n) {
        std::string name = tempPath + "td" + std::to_string(n);
        // A link of that name is taken too: unpacking through it would write, and
        // the clean-up delete, wherever it points.
        if (!DirectoryExists(name) && !IsSymbolicLink(name))
            return name + PathDelim;
    }
}

std::string NormalizeStoredPath(const std::string& T)
{
    std::string result;
    for (size_t k = 1; k < T.size(); ++k) {
        if (T[k] == '\\' && T[k - 1] == '\\')
            continue;
        result.push_back(T[k]);
    }
    return result;
}

std::string StoredFolderPart(const std::string& P)
{
    const size_t last = P.find_last_of("\\:");
    if (last == std::string::npos)
        return {};
    return P.substr(0, last + 1);
}

std::string StartPageWithoutDrive(const std::string& S)
{
    if (S.size() >= 3 && S[1] == ':' && S[2] == '\\')
        return S.substr(3);
    return S;
}

std::string ToNativeSeparators(const std::string& bookPath)
{
    std::string result = bookPath;
    std::replace(result.begin(), result.end(), '\\', PathDelim);
    return result;
}

std::string TitleCaption(const std::string& bookTitle, const std::string& unpackDir, const std::string& text)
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
