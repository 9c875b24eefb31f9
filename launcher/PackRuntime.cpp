// book-runtime-pack SOURCE_DIR OUTPUT LEVEL: packs the runtime folder that
// collect_runtime.sh made into one runtime pack (layout: RuntimePack.h), every
// frame compressed by zstd at LEVEL on every core.
#include "RuntimePack.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

// One frame to compress. Entry indexes both entries and contents in main, and a worker writes only
// to the Compressed of the job it took.
struct Job {
    size_t Entry = 0;
    uint64_t At = 0;        // in the file
    uint32_t Length = 0;
    std::string Compressed;
};

std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened sets the fail bit without the end-of-file bit, which the test
    // below catches; an empty file passes.
    std::string s((std::istreambuf_iterator<char>(in)), {});
    if (!in.good() && !in.eof())
        throw std::runtime_error("cannot read " + p.string());
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: book-runtime-pack SOURCE_DIR OUTPUT LEVEL\n";
        return 2;
    }
    const fs::path source = argv[1];
    const fs::path output = argv[2];
    const int level = std::atoi(argv[3]);
    try {
        std::vector<runtime::Entry> entries;
        std::vector<std::string> contents;
        std::vector<fs::path> files;
        // Folders are walked but not recorded, so an empty one leaves no trace in the pack.
        for (const auto& item : fs::recursive_directory_iterator(source)) {
            if (item.is_symlink() || (!item.is_regular_file() && !item.is_directory()))
                throw std::runtime_error("not a plain file or folder: " + item.path().string());
            if (item.is_regular_file())
                files.push_back(item.path());
        }
        // Directory iteration has no fixed order; sorting gives the same tree the same entry order
        // each time.
        std::sort(files.begin(), files.end());
        std::vector<Job> jobs;
        for (const fs::path& file : files) {
            runtime::Entry e;
            e.Path = file.lexically_relative(source).generic_string();
            struct stat st {};
            if (::stat(file.c_str(), &st) != 0)
                throw std::runtime_error("cannot stat " + file.string());
            // Modes are reduced to two: 0700 becomes 0755, and 0600 becomes 0644.
            e.Mode = (st.st_mode & 0111) ? 0755 : 0644;
            contents.push_back(ReadAll(file));
            // The size is that of the bytes read, not of the earlier stat, so it agrees with the
            // frames cut from them.
            e.Size = contents.back().size();
            // A file of two full frames and 10 bytes gives three jobs, the last of length 10; an
            // empty file gives none. entries.size() is the index this entry gets when it is pushed
            // below.
            for (uint64_t at = 0; at < e.Size; at += runtime::FrameBytes)
                jobs.push_back({entries.size(), at,
                                static_cast<uint32_t>(std::min<uint64_t>(runtime::FrameBytes, e.Size - at)), {}});
            entries.push_back(std::move(e));
        }

        std::atomic<size_t> next{0};
        std::atomic<bool> failed{false};
        // hardware_concurrency may return 0 when the count is unknown.
        const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
        std::vector<std::thread> threads;
        for (unsigned w = 0; w < workers; ++w)
            threads.emplace_back([&] {
                ZSTD_CCtx* cctx = ZSTD_createCCtx();
                ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
                ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
                // The atomic counter hands each job to one worker, so no lock is needed; jobs and
                // contents must not be resized while the threads run.
                for (size_t j; (j = next++) < jobs.size();) {
                    Job& job = jobs[j];
                    const std::string& data = contents[job.Entry];
                    // The bound covers the worst case for this length; the buffer is cut to the
                    // real size afterwards.
                    job.Compressed.resize(ZSTD_compressBound(job.Length));
                    const size_t n = ZSTD_compress2(cctx, job.Compressed.data(), job.Compressed.size(),
                                                    data.data() + job.At, job.Length);
                    if (ZSTD_isError(n)) {
                        failed = true;
                        break;
                    }
                    job.Compressed.resize(n);
                }
                ZSTD_freeCCtx(cctx);
            });
        for (auto& t : threads)
            t.join();
        if (failed)
            throw std::runtime_error("zstd could not compress a frame");

        // Room for the header is kept in front, so that pack.size() is already each frame's offset
        // from the start of the pack.
        std::string pack(runtime::HeaderSize, '\0');
        for (Job& job : jobs) {
            entries[job.Entry].Frames.push_back(
                {pack.size(), static_cast<uint32_t>(job.Compressed.size()), job.Length});
            pack += job.Compressed;
            // Swapping with an empty string releases the frame's memory, which clear() need not
            // do.
            std::string().swap(job.Compressed);
        }
        runtime::Header header;
        // The index comes after the frames because it records their final offsets and lengths.
        header.IndexOffset = pack.size();
        const std::string index = runtime::SerializeIndex(entries);
        pack += index;
        header.IndexLength = index.size();
        header.EntryCount = entries.size();
        for (const auto& e : entries)
            header.UnpackedBytes += e.Size;
        // The checksum covers frames and index but not the header, which has to hold the checksum
        // itself.
        header.Checksum = runtime::PackChecksum(reinterpret_cast<const uint8_t*>(pack.data()) + runtime::HeaderSize,
                                                pack.size() - runtime::HeaderSize);
        pack.replace(0, runtime::HeaderSize, runtime::SerializeHeader(header));

        // Written under another name and renamed once complete, so a failed write leaves an
        // earlier output as it was.
        const fs::path temp = output.string() + ".part";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out.write(pack.data(), static_cast<std::streamsize>(pack.size()));
            if (!out.flush())
                throw std::runtime_error("cannot write " + temp.string());
        }
        fs::rename(temp, output);
        std::printf("runtime %s: %zu files, %llu bytes unpacked, %zu bytes packed (zstd %d)\n",
                    runtime::ChecksumName(header.Checksum).c_str(), entries.size(),
                    static_cast<unsigned long long>(header.UnpackedBytes), pack.size(), level);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "book-runtime-pack: " << e.what() << "\n";
        return 1;
    }
}
