/*
 * Exercises a camera memory pool that hands out buffers of 16-bit elements and exposes them
 * through remote slots. In remote mode the first three slots view consecutive parts of one shared
 * shot block, the next three view single buffers, and later slots stay empty until a buffer is
 * requested for them. Where a test picks a mode, it sets the buffer size first, as the layout is
 * derived from it. The tests then change mode, slot count or size and check that slots follow
 * their storage. The last two cover single entries: failed allocation, moving, attaching and
 * removal.
 */
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UCameraMemory.h"

#include <gtest/gtest.h>

namespace {

constexpr int32_t kSize = 1000;   // elements per buffer

// Whether a slot views buffer `index` of a block of consecutive buffers.
bool SlotAt(const CCameraMemory& pool, uint32_t slot, const void* block, int32_t index)
{
    // The offset is counted in uint16_t elements, so index 2 means 2000 elements or 4000 bytes
    // past the block start. A missing slot gives false instead of a crash.
    const CCameraMemoryEntry* entry = pool.GetRemoteSlot(slot);
    return entry && entry->GetData() == static_cast<const uint16_t*>(block) + static_cast<size_t>(index) * kSize &&
           entry->GetCount() == kSize && entry->GetElementSize() == 2;
}

}  // namespace

TEST(CameraMemory, RemoteModeMapsSlotsOntoShotBlockAndSingleBuffers)
{
    CCameraMemory pool;
    pool.SetBufferSize(kSize);
    EXPECT_EQ(pool.GetMode(), CCameraMemory::kIdle);
    pool.SetMode(CCameraMemory::kRemote, 6);
    ASSERT_EQ(pool.GetRemoteSlotCount(), 6u);
    const CCameraMemoryEntry* shot = pool.GetShotBlockEntry();
    // ASSERT stops the test here, since the lines below dereference the entry.
    ASSERT_NE(shot, nullptr);
    EXPECT_EQ(shot->GetCount(), 3 * kSize);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(SlotAt(pool, i, shot->GetData(), i)) << i;
        ASSERT_NE(pool.GetBufferEntry(i), nullptr);
        EXPECT_EQ(pool.GetBufferEntry(i)->GetCount(), kSize);
        // Slot 3 + i views single buffer i from its start, hence index 0: slot 5 goes with buffer
        // 2.
        EXPECT_TRUE(SlotAt(pool, 3 + i, pool.GetBufferEntry(i)->GetData(), 0)) << i;
        EXPECT_TRUE(pool.Contains(pool.GetBufferEntry(i)->GetData()));
    }
    EXPECT_TRUE(pool.Contains(shot->GetData()));
    EXPECT_FALSE(pool.Contains(pool.GetRemoteSlot(1)->GetData()));   // inside a block, not its start
    // Remote buffers come from the slots; in other modes there are none.
    EXPECT_EQ(pool.GetRemoteBuffer(4), pool.GetRemoteSlot(4)->GetData());
    // Six slots have indices 0 to 5, so 6 is the first one out of range.
    EXPECT_EQ(pool.GetRemoteBuffer(6), nullptr);

    // A larger count while in remote mode grows the array and maps slots 0-5 again.
    pool.SetMode(CCameraMemory::kRemote, 8);
    ASSERT_EQ(pool.GetRemoteSlotCount(), 8u);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(SlotAt(pool, i, shot->GetData(), i));
        EXPECT_TRUE(SlotAt(pool, 3 + i, pool.GetBufferEntry(i)->GetData(), 0));
    }
    // The slot exists but has no storage: mapping covers slots 0 to 5 only.
    EXPECT_EQ(pool.GetRemoteSlot(6)->GetData(), nullptr);
    uint16_t* remote = pool.GetRemoteBuffer(7);
    ASSERT_NE(remote, nullptr);
    EXPECT_TRUE(pool.Contains(remote));
    // The first request allocated the buffer; a repeat must return the same one, and slot 6 must
    // stay empty.
    EXPECT_EQ(pool.GetRemoteBuffer(7), remote);
    EXPECT_EQ(pool.GetRemoteSlot(6)->GetData(), nullptr);
    remote[kSize - 1] = 7;   // the whole buffer is there

    pool.SetMode(CCameraMemory::kSingle, 0);
    // Slot 7 was given a buffer above, so the null here comes from the mode and not from an empty
    // slot.
    EXPECT_EQ(pool.GetRemoteBuffer(7), nullptr);
}

TEST(CameraMemory, FewRemoteSlotsMakeNoSingleBuffers)
{
    CCameraMemory pool;
    pool.SetBufferSize(kSize);
    pool.SetMode(CCameraMemory::kRemote, 2);
    EXPECT_EQ(pool.GetRemoteSlotCount(), 2u);
    EXPECT_TRUE(SlotAt(pool, 0, pool.GetShotBlockEntry()->GetData(), 0));
    EXPECT_TRUE(SlotAt(pool, 1, pool.GetShotBlockEntry()->GetData(), 1));
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(pool.GetBufferEntry(i), nullptr);

    CCameraMemory four;
    four.SetBufferSize(kSize);
    four.SetMode(CCameraMemory::kRemote, 4);
    // Four slots leave one after the three on the shot block, so only single buffer 0 is made.
    EXPECT_NE(four.GetBufferEntry(0), nullptr);
    EXPECT_EQ(four.GetBufferEntry(1), nullptr);
}

TEST(CameraMemory, ShotBlockGrowsAndCarriesSlotsAlong)
{
    CCameraMemory pool;
    pool.SetBufferSize(kSize);
    EXPECT_EQ(pool.GetShotBlock(1), nullptr);   // idle
    // Buffer 0 is available even while idle. Making it before remote mode lets the test check that
    // slot 3 picks up this existing buffer.
    uint16_t* single = pool.GetBuffer(0);
    ASSERT_NE(single, nullptr);
    pool.SetMode(CCameraMemory::kRemote, 6);
    const void* oldBlock = pool.GetShotBlockEntry()->GetData();

    pool.SetMode(CCameraMemory::kMultiShot, 0);
    // This request enlarges the block from 3 to 12 buffers, 3000 to 12000 elements, which moves it
    // to a new address.
    uint16_t* block = pool.GetShotBlock(1);
    ASSERT_NE(block, nullptr);
    EXPECT_NE(static_cast<const void*>(block), oldBlock);
    EXPECT_EQ(pool.GetShotBlockEntry()->GetCount(), 12 * kSize);
    EXPECT_EQ(pool.GetShotBlock(0), block);
    EXPECT_EQ(pool.GetShotBlock(0x101), block);   // only the low 8 bits count
    block[12 * kSize - 1] = 1;
    // The slots that viewed the old block now view the new one; the others are kept.
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_TRUE(SlotAt(pool, i, block, i));
    EXPECT_TRUE(SlotAt(pool, 3, single, 0));
    EXPECT_EQ(pool.GetBuffer(0), single);
    EXPECT_TRUE(pool.Contains(single));
    // The existing buffer 0 ended the making of single buffers; slot 4 gets its own on demand.
    EXPECT_EQ(pool.GetBufferEntry(1), nullptr);
    EXPECT_TRUE(pool.Contains(block));
    EXPECT_FALSE(pool.Contains(oldBlock));
}

TEST(CameraMemory, BuffersByMode)
{
    CCameraMemory pool;
    pool.SetBufferSize(kSize);
    pool.SetMode(CCameraMemory::kSingle, 0);
    // Single mode offers index 0 only; index 2 becomes available after the switch to multi-shot.
    EXPECT_EQ(pool.GetBuffer(1), nullptr);
    EXPECT_EQ(pool.GetBufferEntry(1), nullptr);
    EXPECT_NE(pool.GetBuffer(0), nullptr);
    EXPECT_EQ(pool.GetBuffer(3), nullptr);
    pool.SetMode(CCameraMemory::kMultiShot, 0);
    EXPECT_NE(pool.GetBuffer(2), nullptr);
    EXPECT_EQ(pool.GetBufferEntry(2)->GetCount(), kSize);

    // A new size makes the existing buffers anew.
    pool.SetBufferSize(2 * kSize);
    EXPECT_EQ(pool.GetBufferEntry(2)->GetCount(), 2 * kSize);
    // Writing element 1999 touches the end of the enlarged buffer, so a count updated without new
    // storage can show up under a memory checker.
    pool.GetBuffer(2)[2 * kSize - 1] = 3;
}

TEST(CameraMemory, NewBufferSizeLeavesNoSlotOnReleasedMemory)
{
    CCameraMemory pool;
    pool.SetBufferSize(kSize);
    pool.SetMode(CCameraMemory::kRemote, 6);
    // Resizing in remote mode replaces the storage behind slots that are already mapped, so they
    // have to be mapped again.
    pool.SetBufferSize(2 * kSize);
    const CCameraMemoryEntry* shot = pool.GetShotBlockEntry();
    EXPECT_EQ(shot->GetCount(), 6 * kSize);
    for (int32_t i = 0; i < 3; ++i) {
        const CCameraMemoryEntry* slot = pool.GetRemoteSlot(i);
        // SlotAt is tied to kSize, so the offset is worked out here: slot 2 starts at element 4000
        // and ends at 5999, the last of the block's 6000.
        EXPECT_EQ(slot->GetData(), static_cast<uint16_t*>(shot->GetData()) + i * 2 * kSize);
        EXPECT_EQ(slot->GetCount(), 2 * kSize);
        static_cast<uint16_t*>(slot->GetData())[2 * kSize - 1] = 1;
        EXPECT_EQ(pool.GetRemoteSlot(3 + i)->GetData(), pool.GetBufferEntry(i)->GetData());
    }
}

TEST(CameraMemory, FailedAllocationIsLoggedAndLeavesTheEntryEmpty)
{
    // Declared first, so it is destroyed after the entry and the pool.
    CInstalledDebugManager<> debug;
    CCameraMemoryEntry entry;
    entry.Allocate(10, 2);
    ASSERT_NE(entry.GetData(), nullptr);
    // The entry already holds a block, so this also shows that a failed call drops the earlier
    // data and count.
    entry.Allocate(-5, 2);
    EXPECT_EQ(entry.GetData(), nullptr);
    EXPECT_EQ(entry.GetAllocated(), nullptr);
    EXPECT_EQ(entry.GetCount(), 0);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCameraMemoryEntry::Allocate( -5, 2 ) fAllocated == NULL"));

    // A pool without a usable shot block maps its remote slots onto the single buffers.
    CCameraMemory pool;
    pool.SetBufferSize(-1);
    pool.SetMode(CCameraMemory::kRemote, 4);
    const auto log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "bufPtr NULL in CCameraMemory::SetMode(3,0,0,0)!!"));
    // The slot itself must still exist, as it is dereferenced; only its data is null.
    EXPECT_EQ(pool.GetRemoteSlot(0)->GetData(), nullptr);
    EXPECT_EQ(pool.GetRemoteBuffer(0), nullptr);
}

TEST(CameraMemory, EntriesMoveAttachAndRemove)
{
    CCameraMemoryEntry source;
    source.Allocate(3, 2);   // 6 bytes, rounded to 8
    void* block = source.GetData();
    CCameraMemoryEntry moved(std::move(source));
    EXPECT_EQ(moved.GetAllocated(), block);
    // The source must give up the block, or two entries would own the same memory.
    EXPECT_EQ(source.GetAllocated(), nullptr);
    EXPECT_EQ(moved.GetCount(), 3);

    uint16_t outside[4];
    CCameraMemoryEntry view;
    view.Attach(outside, 4, 2);
    EXPECT_EQ(view.GetData(), outside);
    // An attached entry reports data but no allocation, which marks the memory as not its own;
    // here it is an array on the stack.
    EXPECT_EQ(view.GetAllocated(), nullptr);

    CCameraMemory pool;
    CCameraMemoryEntry* first = pool.NewEntry(4, 2);
    CCameraMemoryEntry* second = pool.NewEntry(4, 2);
    EXPECT_TRUE(pool.RemoveEntry(nullptr));
    // The view was never created by this pool, so it is refused, while null counts as success.
    EXPECT_FALSE(pool.RemoveEntry(&view));
    EXPECT_TRUE(pool.RemoveEntry(first));
    EXPECT_TRUE(pool.Contains(second->GetData()));

    // The second argument is a number of low bits to clear, not a byte alignment: 4 clears the
    // last hex digit, and 0 leaves the value unchanged.
    EXPECT_EQ(AlignDown(0x12345, 4), 0x12340u);
    EXPECT_EQ(AlignDown(0xFFF, 0), 0xFFFu);
}
