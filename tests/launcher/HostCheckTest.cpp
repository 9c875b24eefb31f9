/*
 * Tests how the launcher finds libraries on a host, reads what they define, plans which carried
 * copies to use and words the message about missing ones. The first two groups work on the running
 * machine's real libraries, so they need ldconfig, patchelf and a recent enough C library there.
 * The plan tests touch no files: Needs() says what the runtime requires, a FakeHost says what the
 * host has, and two lambdas feed that to host::MakePlan in place of the real lookup and reading.
 * The resulting plan is then compared through its library path, its loader and its lists of what
 * is missing.
 */
#include "launcher/HostCheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The result is the wait status as system gives it, not a bare exit code, so callers compare it
// with 0 and nothing else.
int Shell(const std::string& command)
{
    return std::system(command.c_str());
}

// ldconfig is a system tool: where Debian keeps it, which an ordinary user's PATH
// does not hold.
std::string Ldconfig()
{
    for (const char* path : {"/usr/sbin/ldconfig", "/sbin/ldconfig"})
        if (::access(path, X_OK) == 0)
            return path;
    // The bare name leaves the search to PATH, for systems that keep the tool elsewhere.
    return "ldconfig";
}

// A folder with one library of a soname no system has (a copy of this machine's
// zlib renamed with patchelf), and loader caches of it made by ldconfig.
class LoaderCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/hostcheck-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        // Set as soon as the folder exists: gtest runs TearDown even after a fatal failure in
        // SetUp, and it removes whatever Dir names.
        Dir = name;
        fs::create_directories(Dir / "lib");
        const std::string zlib = host::FindLibrary(host::Loader{}, "libz.so.1");
        ASSERT_FALSE(zlib.empty());
        Library = (Dir / "lib" / Soname).string();
        fs::copy_file(zlib, Library);
        // ldconfig files a library under the soname stored inside it, so renaming the copy alone
        // would not put the new name into the cache.
        ASSERT_EQ(Shell("patchelf --set-soname " + Soname + " " + Library), 0);
        std::ofstream(Dir / "ld.so.conf") << (Dir / "lib").string() << "\n";
    }
    void TearDown() override { fs::remove_all(Dir); }
    std::string MakeCache(const std::string& format)
    {
        const std::string cache = (Dir / ("cache-" + format)).string();
        // -X keeps ldconfig from touching links, and -C and -f point it at this test's own cache
        // and folder list, so it runs without root. EXPECT is used because ASSERT needs a function
        // that returns void.
        EXPECT_EQ(Shell(Ldconfig() + " -X -c " + format + " -C " + cache + " -f " + (Dir / "ld.so.conf").string() +
                        " 2>/dev/null"),
                  0);
        return cache;
    }
    fs::path Dir;
    std::string Library;
    const std::string Soname = "libbookhostprobe.so.7";
};

TEST_F(LoaderCacheTest, FindsLibrariesAsTheLoaderWould)
{
    // The compat format puts a table of the old layout in front of the new one, so the reader has
    // to find the new table behind it.
    for (const std::string format : {"new", "compat"}) {
        SCOPED_TRACE(format);
        const std::string cache = MakeCache(format);
        // The folder list is empty, so a hit can come from the cache alone.
        EXPECT_EQ(host::FindLibrary({cache, {}}, Soname), Library);
        EXPECT_EQ(host::FindLibrary({cache, {}}, "libnosuchlibrary.so.1"), "");
        // The system's own libraries are in the cache beside it.
        EXPECT_FALSE(host::FindLibrary({cache, {}}, "libc.so.6").empty());
    }
    // Without a cache, the loader's folders; a cache naming a file that is gone is no help.
    EXPECT_EQ(host::FindLibrary({(Dir / "none").string(), {(Dir / "lib").string()}}, Soname), Library);
    const std::string cache = MakeCache("new");
    fs::remove(Library);
    // The cache still lists the deleted file, so the path must be checked on disk before it is
    // returned.
    EXPECT_EQ(host::FindLibrary({cache, {(Dir / "lib").string()}}, Soname), "");
    // Not a cache at all.
    std::ofstream(Dir / "junk") << "glibc-ld.so.cache1.1 and then nothing";
    // The file starts with the real cache's magic and then breaks off, so it gets past a look at
    // the first bytes and must fail on its size or counts.
    EXPECT_TRUE(host::ReadLoaderCache((Dir / "junk").string()).empty());
}

TEST(HostVersions, AreReadFromTheLibrarysOwnDefinitions)
{
    const host::Loader loader;
    auto has = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    // With false as second argument only the version names are read; the check on zlib further
    // down expects Symbols to stay empty then.
    const auto libc = host::Defined(host::FindLibrary(loader, "libc.so.6"), false).Versions;
    EXPECT_TRUE(has(libc, "GLIBC_2.2.5"));
    // This ties the test to a machine whose C library is 2.34 or newer.
    EXPECT_TRUE(has(libc, "GLIBC_2.34"));
    EXPECT_FALSE(has(libc, "GLIBCXX_3.4"));
    const auto cxx = host::Defined(host::FindLibrary(loader, "libstdc++.so.6"), false).Versions;
    EXPECT_TRUE(has(cxx, "GLIBCXX_3.4"));
    EXPECT_TRUE(has(cxx, "CXXABI_1.3"));
    // libstdc++ needs this version from libc but does not define it, so the check tells needed
    // versions from defined ones.
    EXPECT_FALSE(has(cxx, "GLIBC_2.2.5"));
    // Symbols the library defines, not those it takes from others.
    const auto zlib = host::Defined(host::FindLibrary(loader, "libz.so.1"));
    EXPECT_TRUE(has(zlib.Symbols, "inflate"));
    EXPECT_TRUE(has(zlib.Versions, "ZLIB_1.2.0"));
    EXPECT_FALSE(has(zlib.Symbols, "memcpy"));
    EXPECT_TRUE(host::Defined(host::FindLibrary(loader, "libz.so.1"), false).Symbols.empty());
    // A text file and a path that does not exist give empty lists, not an error.
    EXPECT_TRUE(host::Defined("/etc/hostname").Symbols.empty());
    EXPECT_TRUE(host::Defined("/etc/hostname", false).Versions.empty());
    EXPECT_TRUE(host::Defined("/no/such/file", false).Versions.empty());
}

// A host described by the libraries it has and the versions each defines.
struct FakeHost {
    // Maps a soname to its names. Versions and symbols share one set, which is why the libz entry
    // below holds ZLIB_1.2.9 beside deflateBound.
    std::map<std::string, std::set<std::string>> Libraries;
};

host::Requirements Needs()
{
    host::Requirements needs;
    host::ParseCRuntime("interpreter\t/lib64/ld-linux-x86-64.so.2\n"
                        "libc.so.6\tGLIBC_2.34\nld-linux-x86-64.so.2\tGLIBC_2.35\n"
                        "libstdc++.so.6\tGLIBCXX_3.4.30\nlibgcc_s.so.1\tGCC_3.0\n",
                        needs);
    needs.Libraries = host::ParseLibraries("# comment\nlibX11.so.6\tlibx11-6\tlibX11\nlibEGL.so.1\tlibegl1\tlibglvnd-egl\n");
    needs.Fallbacks = {"libOpenGL.so.0", "libz.so.1"};
    // The line "junk" has no fields, and the plans expected below show no trace of it.
    host::ParseFallbackNeeds("libz.so.1\tversion\tZLIB_1.2.9\nlibz.so.1\tsymbol\tdeflateBound\njunk\n", needs);
    needs.CarriesC = needs.CarriesCxx = true;
    return needs;
}

TEST(StartPlan, FollowsWhatTheHostHas)
{
    // Each new set holds the version Needs() asks for, GLIBC_2.34 or GLIBCXX_3.4.30; the old ones
    // stop short at GLIBC_2.31 and GLIBCXX_3.4.28.
    const std::set<std::string> newLibc{"GLIBC_2.2.5", "GLIBC_2.34", "GLIBC_2.36"}, oldLibc{"GLIBC_2.2.5", "GLIBC_2.31"};
    const std::set<std::string> newCxx{"GLIBCXX_3.4", "GLIBCXX_3.4.30"}, oldCxx{"GLIBCXX_3.4", "GLIBCXX_3.4.28"};
    struct Case {
        const char* Name;
        FakeHost Host;
        bool CarriesC;
        std::string LibraryPath;
        std::string Loader;
        std::vector<std::string> Missing;
        std::string MissingCRuntime;
    };
    // There is no entry for ld-linux-x86-64.so.2, although Needs() asks GLIBC_2.35 of it; the
    // first case still expects the host's own loader.
    const std::map<std::string, std::set<std::string>> desktop{
        {"libc.so.6", newLibc}, {"libstdc++.so.6", newCxx}, {"libgcc_s.so.1", {"GCC_3.0"}},
        {"libX11.so.6", {}}, {"libEGL.so.1", {}}, {"libOpenGL.so.0", {}},
        {"libz.so.1", {"ZLIB_1.2.0", "ZLIB_1.2.9", "deflateBound", "inflate"}}};
    auto without = [&](const std::string& soname) {
        auto host = desktop;
        host.erase(soname);
        return host;
    };
    auto with = [&](const std::string& soname, const std::set<std::string>& versions) {
        auto host = desktop;
        host[soname] = versions;
        return host;
    };
    // A carried C library brings its own loader with it, while a carried C++ library leaves the
    // host's loader in place. The path runs in the order C, C++, fallbacks, with an entry per
    // fallback. libX11 is no fallback, so its absence ends up in Missing and not in the path.
    const Case cases[] = {
        {"a current desktop", {desktop}, true, "", "/lib64/ld-linux-x86-64.so.2", {}, ""},
        {"no libOpenGL", {without("libOpenGL.so.0")}, true, "$ORIGIN/lib/fallback/libOpenGL.so.0",
         "/lib64/ld-linux-x86-64.so.2", {}, ""},
        {"an older C library", {with("libc.so.6", oldLibc)}, true, "$ORIGIN/lib/c", "lib/c/ld-linux-x86-64.so.2", {}, ""},
        {"an older C++ library", {with("libstdc++.so.6", oldCxx)}, true, "$ORIGIN/lib/cxx",
         "/lib64/ld-linux-x86-64.so.2", {}, ""},
        {"both older, no libOpenGL", {[&] { auto h = with("libc.so.6", oldLibc); h["libstdc++.so.6"] = oldCxx;
                                             h.erase("libOpenGL.so.0"); return h; }()},
         true, "$ORIGIN/lib/c:$ORIGIN/lib/cxx:$ORIGIN/lib/fallback/libOpenGL.so.0", "lib/c/ld-linux-x86-64.so.2", {}, ""},
        {"no C library at all", {without("libc.so.6")}, true, "$ORIGIN/lib/c", "lib/c/ld-linux-x86-64.so.2", {}, ""},
        {"an older C library and none carried", {with("libc.so.6", oldLibc)}, false, "",
         "/lib64/ld-linux-x86-64.so.2", {}, "GLIBC_2.34 of libc.so.6"},
        {"no libX11", {without("libX11.so.6")}, true, "", "/lib64/ld-linux-x86-64.so.2", {"libX11.so.6"}, ""},
        // A fallback the host has is used only where it defines what the runtime takes of it.
        {"no libz", {without("libz.so.1")}, true, "$ORIGIN/lib/fallback/libz.so.1", "/lib64/ld-linux-x86-64.so.2", {}, ""},
        {"a libz without a symbol the runtime takes", {with("libz.so.1", {"ZLIB_1.2.0", "ZLIB_1.2.9", "inflate"})}, true,
         "$ORIGIN/lib/fallback/libz.so.1", "/lib64/ld-linux-x86-64.so.2", {}, ""},
        {"a libz without a version the runtime needs", {with("libz.so.1", {"ZLIB_1.2.0", "deflateBound", "inflate"})},
         true, "$ORIGIN/lib/fallback/libz.so.1", "/lib64/ld-linux-x86-64.so.2", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Built afresh for each case, since CarriesC is overwritten next.
        host::Requirements needs = Needs();
        needs.CarriesC = c.CarriesC;
        const FakeHost& fake = c.Host;
        const host::Plan plan = host::MakePlan(
            needs,
            [&](const std::string& soname) { return fake.Libraries.count(soname) ? "/host/" + soname : std::string(); },
            [&](const std::string& path, bool) {
                // Cuts off the six characters of "/host/" that the lookup above put in front, so
                // "/host/libz.so.1" becomes "libz.so.1". at() throws if the plan asks about a
                // library the fake host lacks.
                const auto& v = fake.Libraries.at(path.substr(6));
                return host::Definitions{{v.begin(), v.end()}, {v.begin(), v.end()}};
            });
        EXPECT_EQ(host::LibraryPath(plan), c.LibraryPath);
        EXPECT_EQ(host::LoaderTarget(plan, needs), c.Loader);
        std::vector<std::string> missing;
        for (const host::Library& l : plan.Missing)
            missing.push_back(l.Soname);
        EXPECT_EQ(missing, c.Missing);
        EXPECT_EQ(plan.MissingCRuntime, c.MissingCRuntime);
    }
}

TEST(StartPlan, MessageNamesTheLibrariesAndTheirPackages)
{
    const std::string text = host::MissingMessage(host::ParseLibraries(
        "libX11.so.6\tlibx11-6\tlibX11\nlibxcb.so.1\tlibxcb1\tlibxcb\nlibdebconfclient.so.0\tlibdebconfclient0\t-\n"));
    // The apt names are expected in sorted order, not in that of the input. The newline after
    // libxcb shows that the package given as "-" is left out of the dnf line.
    for (const char* part : {"libX11.so.6", "libxcb.so.1", "sudo apt install libdebconfclient0 libx11-6 libxcb1",
                             "sudo dnf install libX11 libxcb\n"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in:\n" << text;
}

} // namespace
