// Requests beyond the machine must come back as null buffers under the sanitizers too: this
// executable runs with allocator_may_return_null=1 (set once, in GenImageTest.cpp).
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UMemoryManager.h"
#include "UNativeExport.h"
#include "UResultCodes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace {
constexpr size_t kMiB = 1u << 20;

std::string Hex(const void* address)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
    return text;
}

// The heap is one per process: each test starts and ends without a manager.
class MemoryManager : public testing::Test {
protected:
    void SetUp() override { SetHeapSize(0); }
    void TearDown() override { SetHeapSize(0); }
    CInstalledDebugManager<> fInstalled;
};
}   // namespace

TEST_F(MemoryManager, LargeRequestsAreFittedIntoTheHeap)
{
    ASSERT_EQ(SetHeapSize(64 * kMiB), 0);
    CMemoryManager* manager = CMemoryManager::GetManager();
    uint8_t* const heap = const_cast<uint8_t*>(manager->GetHeap());
    ASSERT_NE(heap, nullptr);
    const auto inHeap = [&](const void* p) { return p >= heap && p < heap + 64 * kMiB; };

    // 16 MiB is ordinary; one byte more takes a chunk of 20 MiB.
    void* ordinary = manager->AllocateBytes(16 * kMiB);
    ASSERT_NE(ordinary, nullptr);
    EXPECT_FALSE(inHeap(ordinary));
    void* first = manager->AllocateBytes(16 * kMiB + 1);
    void* next = manager->AllocateBytes(17 * kMiB);
    EXPECT_EQ(first, heap);
    EXPECT_EQ(next, heap + 20 * kMiB);
    manager->FreeBytes(&first);
    manager->FreeBytes(&next);
    EXPECT_EQ(manager->GetChunkCount(), 0u);
    TakeLogEntries();

    uint8_t* chunks[3];
    for (uint8_t*& chunk : chunks)
        chunk = static_cast<uint8_t*>(manager->AllocateBytes(17 * kMiB));
    EXPECT_EQ(chunks[0], heap);
    EXPECT_EQ(chunks[1], heap + 20 * kMiB);
    EXPECT_EQ(chunks[2], heap + 40 * kMiB);
    EXPECT_TRUE(TakeLogEntries().empty());
    void* fourth = manager->AllocateBytes(17 * kMiB);
    ASSERT_NE(fourth, nullptr);
    EXPECT_FALSE(inHeap(fourth));
    EXPECT_EQ(TakeLogEntries(), (std::vector<std::string>{
                                    "CMemoryManager::AllocateBytes(17825792) heap full, try normal allocation",
                                    "CMemoryManager:: (AllocateBytes) dump buffer start " + Hex(heap) +
                                        ", total size: 0x4000000",
                                    "CMemoryManager::dump " + Hex(chunks[0]) + ", size: 0x1400000",
                                    "CMemoryManager::dump " + Hex(chunks[1]) + ", size: 0x1400000",
                                    "CMemoryManager::dump " + Hex(chunks[2]) + ", size: 0x1400000",
                                    // the last 24 MiB, from the third chunk's start to the heap's end
                                    "CMemoryManager:: max 0x4000000, used 0x3c00000, largest chunk 0x1800000",
                                }));

    // Freed heap space is found again; ordinary buffers are freed and the pointers nulled.
    manager->FreeBytes(&chunks[1]);
    EXPECT_EQ(chunks[1], nullptr);
    chunks[1] = static_cast<uint8_t*>(manager->AllocateBytes(17 * kMiB));
    EXPECT_EQ(chunks[1], heap + 20 * kMiB);
    manager->FreeBytes(&ordinary);
    manager->FreeBytes(&fourth);
    EXPECT_EQ(ordinary, nullptr);
    EXPECT_EQ(fourth, nullptr);
    void* none = nullptr;
    manager->FreeBytes(&none);

    // Removing the manager with chunks still out says so.
    TakeLogEntries();
    EXPECT_EQ(SetHeapSize(0), 0);
    const std::vector<std::string> removed = TakeLogEntries();
    ASSERT_EQ(removed.size(), 5u);
    EXPECT_EQ(removed[0], "CMemoryManager:: (SetHeapSize(0)) dump buffer start " + Hex(heap) + ", total size: 0x4000000");
    EXPECT_EQ(CMemoryManager::GetManager()->GetHeap(), nullptr);
    EXPECT_EQ(CMemoryManager::GetManager()->GetChunkCount(), 0u);
}

// Sizes no allocator gives: the heap is refused with its code and the manager works on without
// one; an ordinary request that fails answers null with its log line.
TEST_F(MemoryManager, FailedAllocationsAnswerWithoutThrowing)
{
    EXPECT_EQ(SetHeapSize(uint64_t(1) << 62), kResultCode(0x80C90002));
    CMemoryManager* manager = CMemoryManager::GetManager();
    EXPECT_EQ(manager->GetHeap(), nullptr);
    TakeLogEntries();
    void* large = manager->AllocateBytes(17 * kMiB);
    ASSERT_NE(large, nullptr);
    const std::vector<std::string> full = TakeLogEntries();
    ASSERT_FALSE(full.empty());
    EXPECT_EQ(full[0], "CMemoryManager::AllocateBytes(17825792) heap full, try normal allocation");
    manager->FreeBytes(&large);

    const size_t huge = size_t(1) << 60;
    EXPECT_EQ(manager->AllocateBytes(huge), nullptr);
    const std::vector<std::string> failed = TakeLogEntries();
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back(), "CMemoryManager::AllocateBytes(" + std::to_string(huge) + ") buffer = NULL");
}

// Eight threads take heap chunks (more than the heap holds, so some fall back) and small buffers,
// mark them as theirs and check the marks before giving them back: no chunk is handed out twice,
// and at the end none is recorded and nothing leaks.
TEST_F(MemoryManager, ThreadsShareTheHeap)
{
    ASSERT_EQ(SetHeapSize(100 * kMiB), 0);
    std::vector<std::thread> threads;
    std::atomic<int> faults{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &faults] {
            CMemoryManager* manager = CMemoryManager::GetManager();
            for (int round = 0; round < 40; ++round) {
                uint8_t* large = static_cast<uint8_t*>(manager->AllocateBytes(17 * kMiB));
                uint8_t* small = static_cast<uint8_t*>(manager->AllocateBytes(1024 + size_t(round)));
                if (!large || !small) {
                    ++faults;
                    continue;
                }
                large[0] = large[17 * kMiB - 1] = small[0] = uint8_t(t);
                std::this_thread::yield();
                if (large[0] != t || large[17 * kMiB - 1] != t || small[0] != t)
                    ++faults;
                manager->FreeBytes(&large);
                manager->FreeBytes(&small);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(CMemoryManager::GetManager()->GetChunkCount(), 0u);
}

TEST(NativeExport, AnswersItsDefaults)
{
    CNativeExport exporter;
    EXPECT_EQ(exporter.Prepare(), 0);
    EXPECT_EQ(exporter.Export(), kResultCode(0x80C80001));
}
