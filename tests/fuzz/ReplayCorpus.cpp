// Every file of the fuzzer's corpus goes through the fuzzer's own entry function,
// so inputs that once broke the component keep being tried by every test run.
#include "fuzz/FuzzOneArchive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#ifndef FUZZ_CORPUS_DIR
#error "FUZZ_CORPUS_DIR names the corpus folder"
#endif

TEST(FuzzCorpus, EveryInputRunsThroughTheHarness)
{
    size_t files = 0;
    for (const auto& item : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR)) {
        if (!item.is_regular_file())
            continue;
        std::ifstream in(item.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(item.path().string());
        EXPECT_EQ(FuzzOneArchive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
        ++files;
    }
    EXPECT_GT(files, 0u) << "the corpus folder is empty";
}
