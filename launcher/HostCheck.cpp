/*
 * Finds out which of the host's libraries can serve a carried runtime and which carried copies
 * have to step in. The parsers turn tab-separated lists into libraries and Requirements,
 * LibraryFinder maps a soname to a host file, and Defined reads from an ELF file the versions and
 * symbols it provides. MakePlan combines such answers through the two callables it is given, so
 * the Requirements must be filled before it runs. LibraryPath and LoaderTarget turn its Plan into
 * paths for the loader, and MissingMessage words a list of missing libraries for the reader.
 */
#include "HostCheck.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

// The most of an ELF file's headers, version definitions or strings read at once.
constexpr uint64_t MaxElfPart = 64u << 20;

// Splits the lines that are neither empty nor start with '#'. Such a line yields at least one
// field, which is why callers may read f[0] unchecked. Empty fields between two tabs are kept, so
// later columns stay in place.
std::vector<std::vector<std::string>> TabLines(const std::string& text)
{
    std::vector<std::vector<std::string>> lines;
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        size_t at = 0;
        for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
            fields.push_back(line.substr(at, tab - at));
        fields.push_back(line.substr(at));
        lines.push_back(std::move(fields));
    }
    return lines;
}

// An unreadable file and an empty one both give an empty string. limit is tested before a read,
// not after, so the result can exceed it by a little less than the 64 KiB buffer.
std::string ReadFile(const std::string& path, size_t limit)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string data;
    char buffer[1 << 16];
    for (ssize_t n; data.size() < limit && (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            data.clear();
            break;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

// Copies a T from bytes that may be unaligned; out is untouched when it does not fit. Checking
// offset first and then subtracting avoids a sum that could wrap. With 10 bytes and a 4-byte T,
// offset 6 passes (10 - 6 = 4) and 7 fails.
template <typename T> bool At(const std::string& data, uint64_t offset, T& out)
{
    if (offset > data.size() || data.size() - offset < sizeof(T))
        return false;
    std::memcpy(&out, data.data() + offset, sizeof(T));
    return true;
}

// An offset outside data and a string with no terminating zero both give an empty string, so a
// damaged offset cannot lead past the end.
std::string StringAt(const std::string& data, uint64_t offset)
{
    if (offset >= data.size())
        return {};
    const size_t end = data.find('\0', offset);
    return end == std::string::npos ? std::string() : data.substr(offset, end - offset);
}

// stat follows symbolic links, which matters because a soname is commonly a link to a file with a
// longer version in its name.
bool IsFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsCRuntime(const std::string& soname)
{
    return soname != "libstdc++.so.6" && soname != "libgcc_s.so.1";
}

} // namespace

std::vector<Library> ParseLibraries(const std::string& text)
{
    std::vector<Library> libraries;
    for (const auto& f : TabLines(text))
        libraries.push_back({f[0], f.size() > 1 ? f[1] : "", f.size() > 2 ? f[2] : ""});
    return libraries;
}

// A line of "interpreter" and a path sets the loader, the last such line winning; other lines pair
// a library with a version it must define. Lines with a single field are skipped.
void ParseCRuntime(const std::string& text, Requirements& into)
{
    for (const auto& f : TabLines(text)) {
        if (f.size() < 2)
            continue;
        if (f[0] == "interpreter")
            into.Interpreter = f[1];
        else
            into.Versions.push_back({f[0], f[1]});
    }
}

void ParseFallbackNeeds(const std::string& text, Requirements& into)
{
    for (const auto& f : TabLines(text))
        if (f.size() >= 3 && (f[1] == "symbol" || f[1] == "version"))
            into.FallbackNeeds.push_back({f[0], f[1] == "symbol", f[2]});
}

// Keeps the cache's order, which matters because Find takes the first match. An unreadable file
// gives an empty list, which leaves LibraryFinder with its folders.
std::vector<std::pair<std::string, std::string>> ReadLoaderCache(const std::string& file)
{
    // The current layout: "glibc-ld.so.cache1.1", entry count, string table size,
    // 28 more header bytes, then 24-byte entries {flags, key, value, osversion,
    // hwcap}; key and value are offsets from the layout's first byte. Older caches
    // put the 1.7.0 layout (12-byte entries) in front of it.
    static const char OldMagic[] = "ld.so-1.7.0";
    static const char NewMagic[] = "glibc-ld.so.cache1.1";
    const std::string data = ReadFile(file, 64u << 20);
    uint64_t start = 0;
    if (data.compare(0, sizeof OldMagic - 1, OldMagic) == 0) {
        uint32_t count = 0;
        if (!At(data, 12, count))
            return {};
        // Steps over the older layout, a 16-byte header and 12 bytes an entry, rounded up to a
        // multiple of 8: with 3 entries 16 + 36 = 52 becomes 56. The 64-bit arithmetic keeps a
        // large count from wrapping.
        start = (16 + uint64_t(count) * 12 + 7) & ~uint64_t(7);
    }
    if (data.compare(start, sizeof NewMagic - 1, NewMagic) != 0)
        return {};
    uint32_t count = 0;
    if (!At(data, start + 20, count))
        return {};
    // ELF libc6 libraries for x86-64.
    constexpr int32_t TypeMask = 0x00ff, ElfLibc6 = 0x0003, RequiredMask = 0xff00, X8664 = 0x0300;
    std::vector<std::pair<std::string, std::string>> libraries;
    for (uint32_t k = 0; k < count; ++k) {
        const uint64_t entry = start + 48 + uint64_t(k) * 24;
        int32_t flags = 0;
        uint32_t key = 0, value = 0;
        // count comes from the file, so an entry that runs past the data ends the loop, and those
        // collected before it are kept.
        if (!At(data, entry, flags) || !At(data, entry + 4, key) || !At(data, entry + 8, value))
            break;
        // The low byte tells the kind of library and the next one the architecture: 0x0303 passes,
        // 0x0003 does not.
        if ((flags & TypeMask) != ElfLibc6 || (flags & RequiredMask) != X8664)
            continue;
        const std::string name = StringAt(data, start + key), path = StringAt(data, start + value);
        if (!name.empty() && !path.empty())
            libraries.emplace_back(name, path);
    }
    return libraries;
}

LibraryFinder::LibraryFinder(const Loader& loader)
    : cached(ReadLoaderCache(loader.CacheFile)), folders(loader.Folders)
{
}

// Asks the cache read at construction first, then the folders in their order. The cache may be out
// of date, so its paths are checked on disk too. An empty result means not found.
std::string LibraryFinder::Find(const std::string& soname) const
{
    for (const auto& [name, path] : cached)
        if (name == soname && IsFile(path))
            return path;
    for (const std::string& folder : folders)
        if (IsFile(folder + "/" + soname))
            return folder + "/" + soname;
    return {};
}

std::string FindLibrary(const Loader& loader, const std::string& soname)
{
    return LibraryFinder(loader).Find(soname);
}

// Symbol tables are read just when symbols is true, as they can be large. A file that cannot be
// opened or is not 64-bit ELF gives empty lists, which MakePlan takes as defining nothing.
Definitions Defined(const std::string& path, bool symbols)
{
    // Only the parts that say it: the headers, the version definitions and the
    // strings they name (a few kB of a C library's megabytes).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    // May return fewer bytes than asked for, and none above MaxElfPart, since sizes come from the
    // file. Code using the result has to check against the size received, as At and StringAt do.
    auto part = [fd](uint64_t offset, uint64_t size) {
        std::string data;
        if (size > MaxElfPart)
            return data;
        data.resize(static_cast<size_t>(size));
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        data.resize(done);
        return data;
    };
    Definitions defined;
    Elf64_Ehdr eh {};
    const std::string head = part(0, sizeof eh);
    if (At(head, 0, eh) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
        eh.e_shentsize == sizeof(Elf64_Shdr)) {
        const std::string table = part(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr));
        auto section = [&](uint32_t index, Elf64_Shdr& sh) {
            return index < eh.e_shnum && At(table, uint64_t(index) * sizeof(Elf64_Shdr), sh);
        };
        for (uint32_t s = 0; s < eh.e_shnum; ++s) {
            Elf64_Shdr sh {}, strings {};
            if (!section(s, sh) || !section(sh.sh_link, strings))
                continue;
            if (sh.sh_type == SHT_DYNSYM && sh.sh_entsize == sizeof(Elf64_Sym)) {
                if (!symbols)
                    continue;
                const std::string entries = part(sh.sh_offset, sh.sh_size), names = part(strings.sh_offset, strings.sh_size);
                for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= entries.size(); at += sizeof(Elf64_Sym)) {
                    Elf64_Sym sym {};
                    At(entries, at, sym);
                    // An undefined entry is something the library takes from others, so it does
                    // not count as provided.
                    if (sym.st_shndx != SHN_UNDEF && sym.st_name != 0)
                        defined.Symbols.push_back(StringAt(names, sym.st_name));
                }
                continue;
            }
            if (sh.sh_type != SHT_GNU_verdef)
                continue;
            const std::string defs = part(sh.sh_offset, sh.sh_size), names = part(strings.sh_offset, strings.sh_size);
            uint64_t at = 0;
            // Records are chained by vd_next, an offset from the current record, with 0 at the
            // end; guard bounds the walk through a very long chain. The first auxiliary record
            // carries the version's own name, and the base record, skipped below, names the
            // library itself.
            for (int guard = 0; guard < 100000; ++guard) {
                Elf64_Verdef vd {};
                Elf64_Verdaux aux {};
                if (!At(defs, at, vd) || !At(defs, at + vd.vd_aux, aux))
                    break;
                if (!(vd.vd_flags & VER_FLG_BASE))
                    defined.Versions.push_back(StringAt(names, aux.vda_name));
                if (vd.vd_next == 0)
                    break;
                at += vd.vd_next;
            }
        }
    }
    ::close(fd);
    return defined;
}

// Works in three passes: libraries the host lacks, fallbacks whose host copy will not do, then
// versions of the C and C++ runtimes. An empty path from find means the library is absent.
Plan MakePlan(const Requirements& needs, const Finder& find, const Definer& defined)
{
    Plan plan;
    for (const Library& library : needs.Libraries)
        if (find(library.Soname).empty())
            plan.Missing.push_back(library);
    // What each host library defines, read once per library.
    struct Known {
        std::string Soname;
        std::set<std::string> Versions, Symbols;
    };
    std::vector<Known> known;
    // The returned reference points into known, and a later call may grow that vector and move its
    // elements, so use the result at once. A library that is not found is remembered too, with
    // empty sets.
    auto host = [&](const std::string& soname) -> const Known& {
        auto k = std::find_if(known.begin(), known.end(), [&](const Known& h) { return h.Soname == soname; });
        if (k == known.end()) {
            const std::string path = find(soname);
            const bool symbols = std::any_of(needs.FallbackNeeds.begin(), needs.FallbackNeeds.end(),
                                             [&](const FallbackNeed& n) { return n.Symbol && n.Soname == soname; });
            Definitions d;
            if (!path.empty())
                d = defined(path, symbols);
            known.push_back({soname, {d.Versions.begin(), d.Versions.end()}, {d.Symbols.begin(), d.Symbols.end()}});
            k = std::prev(known.end());
        }
        return *k;
    };
    // A host's copy that lacks what the runtime takes from it would fail to load,
    // or bind a symbol nowhere: the carried one serves then.
    for (const std::string& fallback : needs.Fallbacks) {
        // A fallback without listed needs is usable as soon as the host has it; after one unmet
        // need the rest are skipped.
        bool usable = !find(fallback).empty();
        for (const FallbackNeed& need : needs.FallbackNeeds)
            if (usable && need.Soname == fallback)
                usable = (need.Symbol ? host(fallback).Symbols : host(fallback).Versions).count(need.Name) > 0;
        if (!usable)
            plan.Fallbacks.push_back(fallback);
    }
    for (const VersionNeed& need : needs.Versions) {
        // The loader itself defines no versions worth comparing: it goes with libc.
        if (need.Soname.rfind("ld-linux", 0) == 0 || host(need.Soname).Versions.count(need.Version) > 0)
            continue;
        const bool c = IsCRuntime(need.Soname);
        // One missing version switches the whole carried set on. If that set is not carried, just
        // the first gap is recorded, for example "GLIBC_2.38 of libc.so.6".
        if (c ? needs.CarriesC : needs.CarriesCxx)
            (c ? plan.UseCarriedC : plan.UseCarriedCxx) = true;
        else if (plan.MissingCRuntime.empty())
            plan.MissingCRuntime = need.Version + " of " + need.Soname;
    }
    return plan;
}

// The order of the folders is the loader's search order. $ORIGIN stays in the text for the dynamic
// loader, which replaces it with the program's folder. A fallback has a folder of its own, so
// choosing one does not put the others ahead of the host's copies. An empty result means no
// carried copy is used.
std::string LibraryPath(const Plan& plan)
{
    std::vector<std::string> folders;
    if (plan.UseCarriedC)
        folders.push_back("$ORIGIN/lib/c");
    if (plan.UseCarriedCxx)
        folders.push_back("$ORIGIN/lib/cxx");
    for (const std::string& fallback : plan.Fallbacks)
        folders.push_back("$ORIGIN/lib/fallback/" + fallback);
    std::string path;
    for (const std::string& folder : folders)
        path += (path.empty() ? "" : ":") + folder;
    return path;
}

// A C library and its loader have to match, so the carried loader goes with the carried C set:
// "/lib64/ld-linux-x86-64.so.2" becomes the relative "lib/c/ld-linux-x86-64.so.2". A name without
// a slash is taken whole.
std::string LoaderTarget(const Plan& plan, const Requirements& needs)
{
    if (!plan.UseCarriedC)
        return needs.Interpreter;
    const size_t slash = needs.Interpreter.rfind('/');
    return "lib/c/" + needs.Interpreter.substr(slash == std::string::npos ? 0 : slash + 1);
}

// The sets sort package names and drop repeats, so two libraries from one package ask for it once.
// An empty list still produces the text, so check it before calling.
std::string MissingMessage(const std::vector<Library>& missing)
{
    std::set<std::string> debian, fedora;
    std::string names;
    for (const Library& library : missing) {
        names += "\n  " + library.Soname;
        if (!library.Debian.empty() && library.Debian != "-")
            debian.insert(library.Debian);
        if (!library.Fedora.empty() && library.Fedora != "-")
            fedora.insert(library.Fedora);
    }
    auto join = [](const std::set<std::string>& s) {
        std::string out;
        for (const std::string& name : s)
            out += (out.empty() ? "" : " ") + name;
        return out;
    };
    std::string text = "This book cannot open: this computer lacks " +
                       std::string(missing.size() == 1 ? "a library" : "libraries") + " it needs:" + names;
    if (!debian.empty())
        text += "\nOn Debian or Ubuntu, install them with: sudo apt install " + join(debian);
    if (!fedora.empty())
        text += "\nOn Fedora: sudo dnf install " + join(fedora);
    return text + "\nThen start the book again.";
}

} // namespace host
