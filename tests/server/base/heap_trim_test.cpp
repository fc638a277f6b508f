#include "server/base/heap_trim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "support/build_paths.h"

namespace kelvarn {
namespace {

// A heap that holds about `mib` MiB freed between blocks still in use, as churn leaves it:
// glibc keeps such holes, since on its own it returns only what lies at the top of a heap. The
// blocks kept are returned.
std::vector<std::unique_ptr<char[]>> leave_freed_heap(std::size_t mib) {
    constexpr std::size_t BLOCK = 32 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::size_t i = 0; i < mib * 2 * (1 << 20) / BLOCK; ++i) {
        blocks.emplace_back(new char[BLOCK]);
        std::memset(blocks.back().get(), 1, BLOCK);
    }
    std::vector<std::unique_ptr<char[]>> kept;
    for (std::size_t i = 0; i < blocks.size(); i += 2) kept.push_back(std::move(blocks[i]));
    return kept;
}

TEST(HeapTrimmer, AQuietWindowAfterDeparturesGivesTheFreedHeapBack) {
#if !defined(__GLIBC__)
    GTEST_SKIP() << "the heap is not glibc's";
#endif
    // The sanitizers replace the heap of the whole program, uninstrumented test code included.
    if (test::sanitized_build()) GTEST_SKIP() << "the heap is the sanitizers'";
    HeapTrimmer trimmer;
    // Connections come and go (the stamp moves): nothing until a window in which none did.
    for (const std::uint64_t stamp : {1u, 1u, 5u, 9u}) EXPECT_FALSE(trimmer.on_window(stamp));
    const auto top = leave_freed_heap(48);
    const std::size_t before = resident_bytes();
    EXPECT_FALSE(trimmer.take_result());
    ASSERT_TRUE(trimmer.on_window(9));
    trimmer.wait();
    const auto returned = trimmer.take_result();
    ASSERT_TRUE(returned);
    EXPECT_GT(*returned, std::size_t{16} << 20);
    EXPECT_LT(resident_bytes(), before - (std::size_t{16} << 20));
    // Once per quiet spell, and its result once.
    EXPECT_FALSE(trimmer.take_result());
    EXPECT_FALSE(trimmer.on_window(9));
}

TEST(HeapTrimmer, ChurnThatNeverSettlesIsNotTrimmed) {
    HeapTrimmer trimmer;
    const auto top = leave_freed_heap(16);
    for (std::uint64_t stamp = 1; stamp < 20; ++stamp) EXPECT_FALSE(trimmer.on_window(stamp));
}

}  // namespace
}  // namespace kelvarn
