// The floor for unpacking a tree: copies SRC's files into DST (which must exist)
// with their folders on THREADS threads (default: one per core), each file read
// and written through a buffer of its own thread, as an unpacker writes its
// output, but with nothing to inflate or check.
//
//   tree_copy SRC DST [THREADS]
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool CopyOne(const fs::path& from, const fs::path& to, std::vector<char>& buffer)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    ::close(in);
    return ::close(out) == 0 && ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: tree_copy SRC DST [THREADS]\n");
        return 2;
    }
    const fs::path source = argv[1];
    const fs::path target = argv[2];
    const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : std::thread::hardware_concurrency();

    std::vector<fs::path> files;
    for (const auto& item : fs::recursive_directory_iterator(source)) {
        // Lexically: fs::relative would resolve both paths on the disk, per file.
        const fs::path relative = item.path().lexically_relative(source);
        if (item.is_directory())
            fs::create_directories(target / relative);
        else if (item.is_regular_file())
            files.push_back(relative);
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < std::max(1u, threads); ++t)
        pool.emplace_back([&] {
            std::vector<char> buffer(1 << 20);
            for (size_t i; (i = next.fetch_add(1)) < files.size();)
                if (!CopyOne(source / files[i], target / files[i], buffer))
                    failed = true;
        });
    for (std::thread& t : pool)
        t.join();
    if (failed) {
        std::fprintf(stderr, "tree_copy: a file could not be copied\n");
        return 1;
    }
    return 0;
}
