// Work split among the processors: every item once, in slices of at least the asked length, and
// a parallel fill that stays inside its range.
#include "TwoProcessorScope.h"
#include "UParallelSlices.h"
#include "USystemHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

TEST(ParallelSlices, EveryItemOnceInSlicesOfAtLeastTheAskedLength)
{
    const size_t processors = size_t(GetUsableProcessorCount());
    const struct {
        size_t fCount, fLeast;
    } cases[] = {{0, 1}, {1, 1}, {1, 1000}, {7, 3}, {999, 1000}, {1000, 1000}, {2000, 1000},
                 {100003, 1}, {100003, 7}, {5, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fCount << " items, at least " << c.fLeast);
        std::vector<std::atomic<int32_t>> seen(c.fCount);
        std::mutex lock;
        std::vector<std::pair<size_t, size_t>> slices;
        RunInSlices(c.fCount, c.fLeast, [&](size_t from, size_t to) {
            for (size_t i = from; i < to; ++i)
                ++seen[i];
            std::lock_guard<std::mutex> guard(lock);
            slices.emplace_back(from, to);
        });
        for (size_t i = 0; i < c.fCount; ++i)
            ASSERT_EQ(seen[i].load(), 1) << i;
        EXPECT_LE(slices.size(), processors);
        if (c.fCount == 0) {
            EXPECT_TRUE(slices.empty());
        }
        if (slices.size() > 1) {
            for (const auto& [from, to] : slices) {
                EXPECT_GE(to - from, c.fLeast);
            }
        }
    }
}

// Both zero fills: memory that held something reads as zero inside the range, and not a byte
// outside it changes (the page-sized pieces of the untouched fill lie between unaligned ends).
TEST(ParallelSlices, ZeroFillStaysInsideItsRange)
{
    for (const bool touching : {true, false})
        for (const size_t bytes : {size_t(0), size_t(1), size_t(4099), size_t(65537) * 3, size_t(13) << 20}) {
            if (!touching && bytes > (size_t(1) << 20))
                continue;   // the slices need a large range; the page-sized pieces do not
            SCOPED_TRACE(testing::Message() << bytes << (touching ? " in slices" : " without touching"));
            std::vector<uint8_t> memory(bytes + 64, 0xA5);
            if (touching)
                ZeroFillInSlices(memory.data() + 33, bytes);
            else
                ZeroWithoutTouching(memory.data() + 33, bytes);
            const auto inside = [bytes](size_t i) { return i >= 33 && i < 33 + bytes; };
            for (size_t i = 0; i < memory.size(); ++i)
                ASSERT_EQ(memory[i], inside(i) ? 0 : 0xA5) << i;
            // Used again after the fill, as a buffer is.
            std::fill(memory.begin(), memory.end(), uint8_t(0x5A));
            EXPECT_TRUE(std::all_of(memory.begin(), memory.end(), [](uint8_t v) { return v == 0x5A; }));
        }
}

// Under a two-processor mask (as `taskset -c 0,1` starts a process) the slices take the two
// processors, not every processor of the machine.
TEST(ParallelSlices, SlicesFollowTheProcessorsTheProcessMayUse)
{
    CTwoProcessorScope two;
    if (!two.IsActive())
        GTEST_SKIP() << "fewer than three processors: a two-processor mask changes nothing here";
    EXPECT_GE(GetUsableProcessorCount(), 1);
    EXPECT_LE(GetUsableProcessorCount(), 2);
    std::mutex lock;
    std::set<std::thread::id> threads;
    size_t slices = 0;
    RunInSlices(size_t(64) << 20, 1, [&](size_t, size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> guard(lock);
        threads.insert(std::this_thread::get_id());
        ++slices;
    });
    EXPECT_LE(slices, 2u);
    EXPECT_LE(threads.size(), 2u);
    EXPECT_LE(two.PeakNewThreads(), 1u);     // the calling thread takes a slice itself
}
