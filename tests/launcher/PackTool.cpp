// pack-tool FILE OFFSET: describes the runtime pack that starts at OFFSET in FILE
// ("index OFFSET LENGTH", then "frame PATH OFFSET COMPRESSED LENGTH" per frame,
// offsets from the pack's first byte), so that tests can damage chosen bytes.
// pack-tool --reseal FILE OFFSET: writes the checksum of the pack's bytes as they
// now are into its header, so that only the frames' own checks see damage.
#include "launcher/RuntimePack.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> ReadRange(std::fstream& f, uint64_t at, uint64_t size)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    f.seekg(static_cast<std::streamoff>(at));
    f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    if (!f)
        throw runtime::FormatError{"cannot read the pack"};
    return bytes;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool reseal = argc == 4 && std::strcmp(argv[1], "--reseal") == 0;
    if (argc != 3 && !reseal) {
        std::fprintf(stderr, "usage: pack-tool [--reseal] FILE OFFSET\n");
        return 2;
    }
    const char* file = argv[reseal ? 2 : 1];
    const uint64_t offset = std::strtoull(argv[reseal ? 3 : 2], nullptr, 10);
    try {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        std::vector<uint8_t> head = ReadRange(f, offset, runtime::HeaderSize);
        runtime::Header header = runtime::ParseHeader(head.data(), head.size());
        const uint64_t packLength = header.IndexOffset + header.IndexLength;
        if (reseal) {
            const std::vector<uint8_t> rest =
                ReadRange(f, offset + runtime::HeaderSize, packLength - runtime::HeaderSize);
            header.Checksum = runtime::PackChecksum(rest.data(), rest.size());
            const std::string bytes = runtime::SerializeHeader(header);
            f.seekp(static_cast<std::streamoff>(offset));
            f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            return f.flush() ? 0 : 1;
        }
        const std::vector<uint8_t> index = ReadRange(f, offset + header.IndexOffset, header.IndexLength);
        std::printf("index %llu %llu\n", static_cast<unsigned long long>(header.IndexOffset),
                    static_cast<unsigned long long>(header.IndexLength));
        for (const runtime::Entry& e : runtime::ParseIndex(index.data(), index.size(), header, packLength))
            for (const runtime::Frame& fr : e.Frames)
                std::printf("frame %s %llu %u %u\n", e.Path.c_str(), static_cast<unsigned long long>(fr.Offset),
                            fr.CompressedLength, fr.Length);
        return 0;
    } catch (const runtime::FormatError& e) {
        std::fprintf(stderr, "pack-tool: %s\n", e.Message.c_str());
        return 1;
    }
}
