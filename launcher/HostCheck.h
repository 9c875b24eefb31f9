#pragma once
// What a portable book's runtime needs from the machine it runs on, and the plan
// of a start that follows from it. The runtime records two lists (both written by
// collect_runtime.sh and carried as entries of the pack):
//   host-libraries.txt  soname, Debian package, Fedora package per line: the
//                       libraries it leaves to the reader's desktop
//   c-runtime.txt       "interpreter" and the loader's path on a host, then per line
//                       a C/C++ runtime soname and a version the runtime needs of it
// Libraries are looked up as the loader would: its cache (/etc/ld.so.cache), then
// its default folders. The host's C and C++ runtime is used where it defines every
// version the runtime needs (read from its own version definitions); otherwise the
// carried one (lib/c, lib/cxx). A carried fallback (lib/fallback/NAME/NAME) is
// used where the host has no NAME, or one that lacks a version or a symbol the
// runtime takes from it, as a third list says:
//   fallback-needs.txt  soname, "version" or "symbol", and its name, per line
#include <functional>
#include <string>
#include <vector>

namespace host {

struct Library {
    std::string Soname;
    std::string Debian;
    std::string Fedora;
};

struct VersionNeed {
    std::string Soname;
    std::string Version;
};

struct FallbackNeed {
    std::string Soname;
    bool Symbol = false;  // else a version
    std::string Name;
};

struct Requirements {
    std::vector<Library> Libraries;
    std::string Interpreter;          // the loader's path on a host
    std::vector<VersionNeed> Versions;
    std::vector<std::string> Fallbacks;  // sonames under lib/fallback
    std::vector<FallbackNeed> FallbackNeeds;
    bool CarriesC = false;               // lib/c holds a loader and libc
    bool CarriesCxx = false;             // lib/cxx holds libstdc++ and libgcc_s
};

std::vector<Library> ParseLibraries(const std::string& text);
// Fills Interpreter and Versions from c-runtime.txt.
void ParseCRuntime(const std::string& text, Requirements& into);
// Fills FallbackNeeds from fallback-needs.txt.
void ParseFallbackNeeds(const std::string& text, Requirements& into);

// Where the loader finds libraries: its cache file and its default folders.
struct Loader {
    std::string CacheFile = "/etc/ld.so.cache";
    std::vector<std::string> Folders = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64",
                                        "/usr/lib64", "/lib", "/usr/lib"};
};

// Finds libraries as the loader would, its cache file read once for all of them.
class LibraryFinder {
public:
    explicit LibraryFinder(const Loader& loader);
    // The path the loader would take soname from, empty when it finds none.
    std::string Find(const std::string& soname) const;

private:
    std::vector<std::pair<std::string, std::string>> cached;
    std::vector<std::string> folders;
};
// The same for one soname.
std::string FindLibrary(const Loader& loader, const std::string& soname);
// Every x86-64 library the cache file names, soname and path, in the cache's order
// (both the current layout and the older one in front of it are read). Empty when
// the file is missing or not a cache.
std::vector<std::pair<std::string, std::string>> ReadLoaderCache(const std::string& file);
// What the ELF shared object at path defines: its version names (.gnu.version_d)
// and the names of the symbols its dynamic symbol table defines. Empty when it
// defines none or is no ELF file.
struct Definitions {
    std::vector<std::string> Versions;
    std::vector<std::string> Symbols;
};
// The symbols are read only where asked for (a C++ library's are many).
Definitions Defined(const std::string& path, bool symbols = true);

struct Plan {
    std::vector<Library> Missing;        // not on this machine: the book cannot run
    std::string MissingCRuntime;         // a version the host lacks and nothing carried provides
    bool UseCarriedC = false;
    bool UseCarriedCxx = false;
    std::vector<std::string> Fallbacks;  // carried fallbacks to use here
};

using Finder = std::function<std::string(const std::string& soname)>;
using Definer = std::function<Definitions(const std::string& path, bool symbols)>;
Plan MakePlan(const Requirements& needs, const Finder& find, const Definer& defined);

// The runtime's LD_LIBRARY_PATH for a plan, as $ORIGIN-relative folders (the two
// programs stand at the runtime's top), so no character of the cache's path can
// split it; empty when the RUNPATHs suffice.
std::string LibraryPath(const Plan& plan);
// What the loader link in the runtime points at: the host's loader or the carried one.
std::string LoaderTarget(const Plan& plan, const Requirements& needs);

// The reader's message for libraries this machine lacks.
std::string MissingMessage(const std::vector<Library>& missing);

} // namespace host
