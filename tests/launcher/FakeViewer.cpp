// The "book-viewer" of the small runtimes the launcher's tests pack: it prints
// which program it is (a copy may be patched to say another name), the text of the
// file "tag" beside its own program file (which runtime it reads its files from),
// the book descriptor it was handed and whether it ignores SIGXFSZ, and ends.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// Patched in place, at the same length, in a planted copy.
volatile const char Program[] = "program=genuine";

int main()
{
    char exe[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return 2;
    std::string tagPath(exe, static_cast<size_t>(n));
    tagPath = tagPath.substr(0, tagPath.rfind('/')) + "/tag";
    std::string tag;
    if (FILE* f = std::fopen(tagPath.c_str(), "r")) {
        for (int c; (c = std::fgetc(f)) != EOF && c != '\n';)
            tag.push_back(static_cast<char>(c));
        std::fclose(f);
    }
    const char* fd = std::getenv("BOOK_VIEWER_BOOK_FD");
    struct sigaction xfsz {};
    ::sigaction(SIGXFSZ, nullptr, &xfsz);
    std::printf("viewer tag=%s fd=%s %s xfsz=%s\n", tag.c_str(), fd ? fd : "none", const_cast<const char*>(Program),
                xfsz.sa_handler == SIG_IGN ? "ignored" : "default");
    return 0;
}
