// The pages of a take's blocks, freed on another thread than the one that
// allocated them and mixed with blocks still in use, go back to the system
// when the run ends: the program's resident memory falls back instead of
// keeping a take's worth after every take.

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/free_memory.h"

#if defined(__SANITIZE_ADDRESS__)
#define VESK_GLIBC_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_GLIBC_ALLOCATOR 0
#endif
#endif
#ifndef VESK_GLIBC_ALLOCATOR
#define VESK_GLIBC_ALLOCATOR 1
#endif

namespace {

std::int64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Below the allocator's threshold for blocks of their own mapping, as the
// samples of a short take and a run's buffers are.
constexpr std::size_t k_block = 64 * 1024;
constexpr std::size_t k_blocks = 1024;  // 64 MiB in all
// One block in this many stays in use, so the free ones are not at the top
// of the pool where a free alone would give them back.
constexpr std::size_t k_kept_every = 16;

TEST(ReturnFreeMemory, GivesBackThePagesOfBlocksFreedBetweenBlocksStillInUse) {
    if (!VESK_GLIBC_ALLOCATOR) GTEST_SKIP() << "the sanitizers' allocator keeps its own pools";
    std::vector<std::unique_ptr<char[]>> kept;
    std::int64_t before_free = 0;
    // Allocated on a thread of their own, as the sound thread grows a take,
    // and freed on this one, as the run frees it.
    std::vector<std::unique_ptr<char[]>> blocks;
    std::thread([&] {
        for (std::size_t i = 0; i < k_blocks; ++i) {
            auto block = std::make_unique<char[]>(k_block);
            std::memset(block.get(), 1, k_block);
            blocks.push_back(std::move(block));
        }
    }).join();
    for (std::size_t i = 0; i < blocks.size(); i += k_kept_every) kept.push_back(std::move(blocks[i]));
    before_free = resident_bytes();
    blocks.clear();
    const std::int64_t after_free = resident_bytes();

    vesk_lib::memory::return_free_memory();
    const std::int64_t after_return = resident_bytes();

    const std::int64_t freed = static_cast<std::int64_t>((k_blocks - k_blocks / k_kept_every) * k_block);
    // The allocator alone keeps most of them: what this call is for.
    EXPECT_GT(after_free, before_free - freed / 2);
    EXPECT_LT(after_return, after_free - freed / 2)
        << "resident " << before_free << " with the blocks, " << after_free << " after the free, " << after_return
        << " after returning the free memory";
}

// A freed large block makes the allocator, left to itself, take the next
// one of that size from its shared pool, where the small blocks allocated
// beside it later keep its pages from ever going back.
TEST(SetUpAllocator, ALargeBlockKeepsAMappingOfItsOwnAfterALargeOneIsFreed) {
    if (!VESK_GLIBC_ALLOCATOR) GTEST_SKIP() << "the sanitizers' allocator keeps its own pools";
    vesk_lib::memory::set_up_allocator();
    constexpr std::size_t k_large = 4 * 1024 * 1024;
    {
        auto first = std::make_unique<char[]>(k_large);
        std::memset(first.get(), 1, k_large);
    }
    const std::size_t mapped_before = mallinfo2().hblkhd;
    auto second = std::make_unique<char[]>(k_large);
    std::memset(second.get(), 1, k_large);
    EXPECT_GE(mallinfo2().hblkhd, mapped_before + k_large) << "the second block came from the shared pool";
}

}  // namespace
