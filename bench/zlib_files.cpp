// The pack benchmark's peer for CPU: every file of a tree deflated by zlib at
// level 6 on one thread, as one stream each, the output thrown away. What the
// pack costs in CPU is compared with what this costs over the same files.
//
//   zlib_files TREE [LEVEL]
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: zlib_files TREE [LEVEL]\n");
        return 2;
    }
    const int level = argc > 2 ? std::atoi(argv[2]) : 6;
    std::vector<char> content;
    std::vector<Bytef> packed;
    unsigned long long files = 0, bytes = 0, made = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(argv[1])) {
        if (!item.is_regular_file())
            continue;
        std::ifstream in(item.path(), std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        packed.resize(compressBound(static_cast<uLong>(content.size())));
        uLongf size = static_cast<uLongf>(packed.size());
        if (compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(content.data()),
                      static_cast<uLong>(content.size()), level) != Z_OK) {
            std::fprintf(stderr, "zlib failed on %s\n", item.path().c_str());
            return 1;
        }
        ++files;
        bytes += content.size();
        made += size;
    }
    std::printf("%llu files, %llu bytes, %llu deflated\n", files, bytes, made);
    return 0;
}
