// Where an extract's time goes: the unpacking engine on one archive, timed step by
// step: opening and verifying it only, inflating (and checking) every entry with
// no file written, and the whole extract, with as many workers as it picks and
// with one. Each figure is the median of RUNS runs; the extracts go into fresh
// folders below OUT.
//
//   unpack_phases ARCHIVE OUT [RUNS]
#include "unpack/UnpackEngine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct TStopAfterOpen {};

double MedianMs(int runs, const std::function<void()>& prepare, const std::function<void()>& body)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        prepare();
        const auto start = std::chrono::steady_clock::now();
        body();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: unpack_phases ARCHIVE OUT [RUNS]\n");
        return 2;
    }
    const std::string archive = argv[1];
    const std::string out = argv[2];
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const auto fresh = [&] {
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        ::sync();   // what was removed reaches the disk before the next run
    };
    const auto job = [&](TEntryPlacement placement, int32_t workers) {
        TUnpackJob j;
        j.ArchiveFile = archive;
        j.Placement = placement;
        j.Folder = out;
        j.CheckCRC = true;
        j.Workers = workers;
        return j;
    };

    TUnpackEngine engine;
    engine.Run(job(TEntryPlacement::CheckOnly, 0));   // warm the page cache
    int64_t bytes = 0;
    TZLBArchive registry;
    registry.OpenArchive(archive);
    for (int32_t i = 0; i < registry.FileCount(); ++i)
        bytes += std::max(registry.Entry(i).ContentSize, 0);
    const int32_t cores = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    const int32_t workers = TUnpackEngine::WorkersFor(registry.FileCount(), bytes, cores);
    std::printf("%s: %d entries, %lld bytes of content; %d workers on %d cores\n", archive.c_str(),
                registry.FileCount(), static_cast<long long>(bytes), workers, cores);
    registry.CloseArchive();

    const auto none = [] {};
    const double open = MedianMs(runs, none, [&] {
        TUnpackJob j = job(TEntryPlacement::CheckOnly, 0);
        j.Opened = [] { throw TStopAfterOpen{}; };
        try {
            engine.Run(j);
        } catch (const TStopAfterOpen&) {
        }
    });
    const double check = MedianMs(runs, none, [&] { engine.Run(job(TEntryPlacement::CheckOnly, 0)); });
    const double check1 = MedianMs(runs, none, [&] { engine.Run(job(TEntryPlacement::CheckOnly, 1)); });
    const double extract = MedianMs(runs, fresh, [&] { engine.Run(job(TEntryPlacement::StoredPath, 0)); });
    const double extract1 = MedianMs(runs, fresh, [&] { engine.Run(job(TEntryPlacement::StoredPath, 1)); });
    std::filesystem::remove_all(out);

    std::printf("  open and verify the archive          %8.1f ms\n", open);
    std::printf("  + inflate and check, %2d workers      %8.1f ms\n", workers, check);
    std::printf("  + inflate and check, 1 worker        %8.1f ms\n", check1);
    std::printf("  extract (files written), %2d workers  %8.1f ms\n", workers, extract);
    std::printf("  extract (files written), 1 worker    %8.1f ms\n", extract1);
    return 0;
}
