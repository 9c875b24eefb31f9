// Writes the seed corpus of the fuzzer: archives of every shape the writer makes
// and every hostile fixture of the tests. Usage: make_fuzz_corpus FOLDER
#include "tests/support/ArchiveFixtures.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace {

void Save(const std::string& folder, const std::string& name, const std::string& bytes)
{
    std::ofstream out(folder + "/" + name + ".zlb", std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        std::fprintf(stderr, "cannot write %s\n", name.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const std::string page = "<html><head><title>Start</title></head><body><a href=\"pages/a.html\">a</a></body></html>";
    for (bool compressed : {true, false}) {
        const std::string registry = compressed ? "zreg" : "rawreg";
        Save(folder, "writer-empty-" + registry, MakeArchive({}, compressed));
        for (auto level : {fcNone, fcFastest, fcDefault, fcMaximum})
            Save(folder, "writer-" + registry + "-level" + std::to_string(level),
                 MakeArchive({{"index.html", "\\", page, level},
                              {"a.html", "\\pages\\", page + page, level},
                              {"pic.bin", "\\pages\\img\\", Noise(700, 7), level},
                              {"empty.txt", "\\pages\\", "", level}},
                             compressed));
    }
    Save(folder, "empty-file", "");
    for (const auto& fixture : HostileFixtures())
        Save(folder, "hostile-" + fixture.Name, fixture.Bytes);
    return 0;
}
