// What bind and pack check before they start work: the output path, the start
// page's kind; and the nearest option to one that is not known.
#include "Binder.h"

#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/OutputFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace binder {

namespace {

// "." as the reader typed it: the current folder.
std::string FolderName(const std::string& folder)
{
    return folder == "." ? "the current folder" : "the folder \"" + folder + "\"";
}

} // namespace

// Refuses an output that could not be written before long work starts; each failed check throws
// with the reason, and only Replaces comes back. The checks run from the path's own form, to what
// stands there, to the folder that is to hold it. output must not be empty, since back() needs a
// character; CmdPack turns an empty one away first.
OutputCheck CheckOutputPath(const std::string& output, const char* what, const char* example)
{
    const std::string lead = std::string("cannot write the ") + what + " \"" + output + "\": ";
    if (output.back() == '/')
        throw Exception(lead + "that names a folder (give the file to write, such as -o " + output + example + ")");
    OutputCheck check;
    TFileStatus st;
    // A failed lookup is not an error here: the file usually does not exist yet, and a missing or
    // unreachable folder is reported by the checks on the folder below.
    if (GetFileStatus(output, st)) {
        if (st.IsDirectory)
            throw Exception(lead + "it is a folder (give the file to write, such as -o " + output + "/" + example +
                            ")");
        if (!st.IsRegular)
            throw Exception(lead + "it is a device or other special file, which is not replaced");
        check.Replaces = true;
    }
    const std::string folder = platform::FolderOf(output);
    TFileStatus folderStat;
    if (!GetFileStatus(folder, folderStat)) {
        if (errno == ENOENT)
            throw Exception(lead + FolderName(folder) + " does not exist");
        RaiseLastOSError(lead + "cannot examine " + FolderName(folder));
    }
    if (!folderStat.IsDirectory)
        throw Exception(lead + "\"" + folder + "\" is not a folder");
    // Creating a name in a folder takes both write and search permission on the folder. The file's
    // own permissions are not asked about, as the output is written under a temporary name beside
    // it first.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        if (errno == EACCES || errno == EPERM)
            throw Exception(lead + "you may not write in " + FolderName(folder));
        if (errno == EROFS)
            throw Exception(lead + FolderName(folder) + " is on a read-only file system");
        throw Exception(lead + FolderName(folder) + " cannot be written: " + std::strerror(errno));
    }
    return check;
}

// Goes by the name alone and never opens the file. "Page.HTM" gives "htm" and passes; "page."
// gives an empty extension and fails.
bool IsHtmlPageName(const std::string& name)
{
    const auto dot = name.find_last_of('.');
    // A dot in front of the last slash belongs to a folder: in "v1.html/page" the last dot is
    // followed by a slash, so the name has no extension.
    if (dot == std::string::npos || name.find('/', dot) != std::string::npos)
        return false;
    std::string extension = name.substr(dot + 1);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes of non-ASCII names can be where char is signed.
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* html : {"html", "htm", "xhtml", "xht", "shtml"})
        if (extension == html)
            return true;
    return false;
}

void WarnIfNotHtml(const std::string& startPage)
{
    // The engine takes a local file's type from its name's ending, whatever the
    // file holds, so the name decides how the first page is shown.
    if (!IsHtmlPageName(startPage))
        std::fprintf(stderr,
                     "book-binder bind: warning: the start page \"%s\" is not named as an HTML page (.html, .htm, "
                     ".xhtml); it is shown as its name's ending says (a .txt file as plain text), not as a page\n",
                     startPage.c_str());
}

// Returns the option's full name with its dashes, or an empty string when nothing is close enough.
// Up to two leading dashes are dropped on both sides, so "-output" and "--output" compare alike.
std::string NearestOption(const std::string& given, const std::vector<OptionDef>& options)
{
    auto bare = [](const std::string& name) {
        size_t dashes = 0;
        while (dashes < name.size() && dashes < 2 && name[dashes] == '-')
            ++dashes;
        return name.substr(dashes);
    };
    const std::string word = bare(given);
    if (word.empty())
        return {};
    // A unique abbreviation first, then the fewest edits (an adjacent swap is one).
    std::string prefixOf;
    int prefixMatches = 0;
    for (const OptionDef& o : options)
        if (word.size() >= 2 && bare(o.Name).rfind(word, 0) == 0) {
            prefixOf = o.Name;
            ++prefixMatches;
        }
    // With several matches the abbreviation is ambiguous and the edit distance decides; a word
    // that is itself an option's name then still wins with distance 0.
    if (prefixMatches == 1)
        return prefixOf;
    std::string best;
    // Starting at 3 accepts at most two edits. The strict comparison below keeps the option listed
    // first on a tie.
    size_t bestDistance = 3;
    for (const OptionDef& o : options) {
        const std::string name = bare(o.Name);
        // d[i][j] is the fewest edits that turn the first i characters of word into the first j of
        // name; row and column 0 stand for the empty string.
        std::vector<std::vector<size_t>> d(word.size() + 1, std::vector<size_t>(name.size() + 1));
        for (size_t i = 0; i <= word.size(); ++i)
            d[i][0] = i;
        for (size_t j = 0; j <= name.size(); ++j)
            d[0][j] = j;
        for (size_t i = 1; i <= word.size(); ++i)
            for (size_t j = 1; j <= name.size(); ++j) {
                const size_t cost = word[i - 1] == name[j - 1] ? 0 : 1;
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
                // The last two characters are each other's swapped: "levle" against "level" costs
                // d[3][3] + 1 = 1, where two replacements would cost 2.
                if (i > 1 && j > 1 && word[i - 1] == name[j - 2] && word[i - 2] == name[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        const size_t distance = d[word.size()][name.size()];
        // Fewer edits than the word is long: "-x" suggests nothing.
        if (distance < bestDistance && distance < word.size()) {
            bestDistance = distance;
            best = o.Name;
        }
    }
    return best;
}

}  // namespace binder
