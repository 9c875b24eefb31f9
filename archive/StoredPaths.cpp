#include "StoredPaths.h"

#include <algorithm>

// Text here is the locale's 8-bit text, UTF-8 on Linux: a '\' or ':' byte never
// occurs inside another character, so scanning byte by byte is safe.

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

std::string viewer::StoredFolderPart(const std::string& P)
{
    const size_t last = P.find_last_of("\\:");
    if (last == std::string::npos)
        return {};
    return P.substr(0, last + 1);
}

std::string viewer::ToNativeSeparators(const std::string& bookPath)
{
    std::string result = bookPath;
    std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}
