// Every file of the fuzzers' corpora goes through the fuzzer's own entry function,
// so inputs that once broke a parser keep being tried by every test run.
#include "fuzz/FuzzOneArchive.h"
#include "fuzz/FuzzOneBook.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#ifndef FUZZ_CORPUS_DIR
#error "FUZZ_CORPUS_DIR names the corpus folder"
#endif
#ifndef FUZZ_BOOK_CORPUS_DIR
#error "FUZZ_BOOK_CORPUS_DIR names the book fuzzer's corpus folder"
#endif

namespace {

template <typename Round>
void ReplayEvery(const char* folder, Round round)
{
    size_t files = 0;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        if (!item.is_regular_file())
            continue;
        std::ifstream in(item.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(item.path().string());
        EXPECT_EQ(round(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
        ++files;
    }
    EXPECT_GT(files, 0u) << "the corpus folder is empty";
}

} // namespace

TEST(FuzzCorpus, EveryInputRunsThroughTheHarness)
{
    ReplayEvery(FUZZ_CORPUS_DIR, FuzzOneArchive);
}

TEST(FuzzCorpus, EveryBookInputRunsThroughTheBookHarness)
{
    ReplayEvery(FUZZ_BOOK_CORPUS_DIR, FuzzOneBook);
}
