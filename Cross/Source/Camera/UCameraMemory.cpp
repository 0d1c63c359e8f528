/*
 * Owns the blocks as a linked list of entries, to which fShotBlock and fBuffers point, while the
 * remote slots are a separate array of views into those blocks. The buffer size has to be set
 * first, since SetMode and the getters size new blocks from it; SetMode then decides which getters
 * may create memory. Before a block is released, the slots that view it are detached, and they are
 * mapped again where a new block replaces it. Raw pointers already handed to callers are not
 * tracked, so they must be fetched again after a resize or a growing shot block.
 */
#include "UCameraMemory.h"

#include "UDebugManager.h"

#include <cstdio>
#include <limits>
#include <new>

CCameraMemoryEntry::CCameraMemoryEntry(CCameraMemoryEntry&& source) noexcept
    : fNext(source.fNext),
      fAllocated(source.fAllocated),
      fData(source.fData),
      fElementSize(source.fElementSize),
      fCount(source.fCount)
{
    // Without this both destructors would delete the same block. The view left in the source is
    // valid just as long as the new owner keeps the block.
    source.fAllocated = nullptr;
}

CCameraMemoryEntry::~CCameraMemoryEntry()
{
    // A view has a null fAllocated, so destroying it frees nothing.
    delete[] fAllocated;
}

void CCameraMemoryEntry::Release()
{
    delete[] fAllocated;
    fAllocated = nullptr;
    fData = nullptr;
    fCount = 0;
}

// Failure shows as null data and a count of 0, not as an exception, so callers test the data
// pointer. The former content is gone in either case.
void CCameraMemoryEntry::Allocate(int32_t count, int32_t elementSize)
{
    Release();
    fElementSize = elementSize;
    // A count of 0 is accepted: it gives a non-null pointer to an empty block, unlike a negative
    // count, which leaves the entry empty.
    if (count >= 0 && elementSize > 0) {
        // Computed in 64 bits, so the product of two 32-bit values cannot overflow. Five elements
        // of 2 bytes make 10, which is rounded up to 12.
        const uint64_t bytes = (static_cast<uint64_t>(count) * static_cast<uint64_t>(elementSize) + 3) & ~uint64_t(3);
        if (bytes <= std::numeric_limits<size_t>::max())
            fAllocated = new (std::nothrow) uint8_t[bytes];
    }
    if (!fAllocated) {
        DebugMessage("CCameraMemoryEntry::Allocate( %ld, %ld ) fAllocated == NULL", static_cast<long>(count),
                     static_cast<long>(elementSize));
        return;
    }
    fCount = count;
    fData = fAllocated;
}

void CCameraMemoryEntry::Attach(void* data, int32_t count, int32_t elementSize)
{
    // The owned block goes first, so the data passed in must not lie inside this entry's own
    // block.
    Release();
    fData = data;
    fCount = data ? count : 0;
    fElementSize = elementSize;
}

namespace {

// Tests where the view starts, not where it ends, against a half-open range: a slot starting
// exactly at the end belongs to something else. Addresses are compared as integers because the
// pointers may come from different blocks.
bool PointsInto(const CCameraMemoryEntry& slot, uintptr_t begin, uintptr_t end)
{
    const uintptr_t data = reinterpret_cast<uintptr_t>(slot.GetData());
    return slot.GetData() && data >= begin && data < end;
}

}  // namespace

CCameraMemory::~CCameraMemory()
{
    // The slots only view blocks of the entries, so each block has exactly one owner.
    while (fEntries) {
        // Read before the delete, which destroys the link.
        CCameraMemoryEntry* next = fEntries->fNext;
        delete fEntries;
        fEntries = next;
    }
    delete[] fRemoteSlots;
}

// Appends at the tail and returns the entry even when its block could not be allocated, so callers
// must check the data. The pool keeps ownership.
CCameraMemoryEntry* CCameraMemory::NewEntry(int32_t count, int32_t elementSize)
{
    CCameraMemoryEntry* entry = new CCameraMemoryEntry;
    CCameraMemoryEntry** link = &fEntries;
    while (*link)
        link = &(*link)->fNext;
    *link = entry;
    entry->Allocate(count, elementSize);
    return entry;
}

bool CCameraMemory::RemoveEntry(CCameraMemoryEntry* entry)
{
    // Nothing to remove counts as success, while an entry that is not in the list gives false and
    // is left alone.
    if (!entry)
        return true;
    CCameraMemoryEntry** link = &fEntries;
    while (*link && *link != entry)
        link = &(*link)->fNext;
    if (!*link)
        return false;
    *link = entry->fNext;
    // No slot may keep viewing memory that is about to be released.
    if (entry->fAllocated) {
        const uintptr_t begin = reinterpret_cast<uintptr_t>(entry->fAllocated);
        const uintptr_t end = begin + static_cast<uintptr_t>(entry->fCount) * static_cast<uintptr_t>(entry->fElementSize);
        for (uint32_t i = 0; i < fRemoteSlotCount; ++i)
            if (PointsInto(fRemoteSlots[i], begin, end))
                fRemoteSlots[i].Attach(nullptr, 0, 0);
    }
    // The pool's own pointers are cleared before the delete, so that the getters see a missing
    // buffer and not a dangling one.
    if (fShotBlock == entry)
        fShotBlock = nullptr;
    for (CCameraMemoryEntry*& buffer : fBuffers)
        if (buffer == entry)
            buffer = nullptr;
    delete entry;
    return true;
}

bool CCameraMemory::Contains(const void* pointer) const
{
    // Matches block starts alone: the address of the second buffer inside the shot block gives
    // false.
    for (const CCameraMemoryEntry* entry = fEntries; entry; entry = entry->fNext)
        if (entry->fAllocated && entry->fAllocated == pointer)
            return true;
    return false;
}

void CCameraMemory::SetMode(int32_t mode, uint32_t remoteSlotCount)
{
    // Growing is tested before the comparison of modes, so a call in remote mode with more slots
    // goes on to the mapping below, while one with the same or a smaller count returns.
    if (mode == kRemote && fRemoteSlotCount < remoteSlotCount) {
        CCameraMemoryEntry* slots = new CCameraMemoryEntry[remoteSlotCount];
        // The slots own nothing, so copying the views is enough and the old array can be deleted
        // without losing a block.
        for (uint32_t i = 0; i < fRemoteSlotCount; ++i)
            slots[i].Attach(fRemoteSlots[i].fData, fRemoteSlots[i].fCount, fRemoteSlots[i].fElementSize);
        delete[] fRemoteSlots;
        fRemoteSlots = slots;
        fRemoteSlotCount = remoteSlotCount;
    } else if (mode == fMode) {
        return;
    }
    if (mode == kRemote) {
        // A block left from multi-shot mode is reused: GetShotBlock makes at least three buffers,
        // which is what slots 0 to 2 need.
        if (!fShotBlock)
            fShotBlock = NewEntry(3 * fBufferSize, 2);
        if (remoteSlotCount >= 4) {
            // Slot count 4 asks for one single buffer, 5 for two, 6 or more for three. The test
            // for 4 above also keeps the unsigned subtraction from wrapping.
            const uint32_t wanted = remoteSlotCount - 3 < 3 ? remoteSlotCount - 3 : 3;
            for (uint32_t i = 0; i < wanted && !fBuffers[i]; ++i)
                fBuffers[i] = NewEntry(fBufferSize, 2);
        }
        MapRemoteSlots(fRemoteSlotCount);
    }
    fMode = mode;
}

void CCameraMemory::MapRemoteSlots(uint32_t count)
{
    uint32_t slot = 0;
    for (; slot < 3 && slot < count; ++slot) {
        if (!fShotBlock || !fShotBlock->fData) {
            DebugMessage("bufPtr NULL in CCameraMemory::SetMode(%d,%d,%d,%d)!!", 3, static_cast<int32_t>(slot), 0, 0);
            std::fprintf(stderr, "bufPtr NULL in CCameraMemory::SetMode(%d,%d,%d,%d)!!\n", 3,
                         static_cast<int32_t>(slot), 0, 0);
            break;
        }
        uint16_t* block = static_cast<uint16_t*>(fShotBlock->fData);
        // The offset counts 16-bit elements: with a buffer size of 1000, slot 2 starts at element
        // 2000, which is byte 4000.
        fRemoteSlots[slot].Attach(block + static_cast<size_t>(slot) * static_cast<size_t>(fBufferSize), fBufferSize, 2);
    }
    for (int32_t i = 0; i < 3 && slot < count; ++i, ++slot) {
        if (!fBuffers[i] || !fBuffers[i]->fData)
            break;
        fRemoteSlots[slot].Attach(fBuffers[i]->fData, fBufferSize, 2);
    }
}

void CCameraMemory::SetBufferSize(int32_t elements)
{
    if (elements == fBufferSize)
        return;
    // Slots viewing the blocks made anew would point at released memory: they let go, and in
    // remote mode are mapped onto the new blocks.
    bool remapped = false;
    const auto renew = [this, &remapped](CCameraMemoryEntry* entry, int32_t count) {
        if (!entry || !entry->fAllocated)
            return;
        // The range has to be taken from the old block, before Allocate releases it and changes
        // the count.
        const uintptr_t begin = reinterpret_cast<uintptr_t>(entry->fAllocated);
        const uintptr_t end = begin + static_cast<uintptr_t>(entry->fCount) * static_cast<uintptr_t>(entry->fElementSize);
        for (uint32_t i = 0; i < fRemoteSlotCount; ++i)
            if (PointsInto(fRemoteSlots[i], begin, end)) {
                fRemoteSlots[i].Attach(nullptr, 0, 0);
                remapped = true;
            }
        entry->Allocate(count, 2);
    };
    // Three buffers may exceed the 32-bit count although one fits: 800,000,000 elements give
    // 2,400,000,000. The -1 passed then makes Allocate log the failure and leave the block empty.
    const int64_t shotCount = 3 * static_cast<int64_t>(elements);
    renew(fShotBlock, shotCount <= std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(shotCount) : -1);
    for (CCameraMemoryEntry* buffer : fBuffers)
        renew(buffer, elements);
    // Set before the mapping, which computes the slot offsets from it.
    fBufferSize = elements;
    if (remapped && fMode == kRemote)
        MapRemoteSlots(fRemoteSlotCount);
}

uint16_t* CCameraMemory::GetBuffer(int32_t index)
{
    if (index < 0 || index > 2)
        return nullptr;
    // In remote mode nothing is created here; single mode creates just buffer 0.
    const bool mayCreate = fMode == kMultiShot || fMode == kIdle || (fMode == kSingle && index == 0);
    if (!fBuffers[index] && mayCreate)
        fBuffers[index] = NewEntry(fBufferSize, 2);
    return fBuffers[index] ? static_cast<uint16_t*>(fBuffers[index]->fData) : nullptr;
}

uint16_t* CCameraMemory::GetShotBlock(int32_t shots)
{
    if (fMode != kMultiShot)
        return nullptr;
    // Four shots need 39 buffers, and 0x104 gives the same since the low 8 bits count.
    const int64_t wanted = (9 * static_cast<int64_t>(shots & 0xFF) + 3) * fBufferSize;
    if (wanted > std::numeric_limits<int32_t>::max()) {
        DebugMessage("CCameraMemory::GetShotBlock( %d ) too large", static_cast<int32_t>(shots & 0xFF));
        return nullptr;
    }
    const int32_t size = static_cast<int32_t>(wanted);
    if (!fShotBlock) {
        fShotBlock = NewEntry(size, 2);
        return static_cast<uint16_t*>(fShotBlock->fData);
    }
    if (fShotBlock->fData && fShotBlock->fCount >= size)
        return static_cast<uint16_t*>(fShotBlock->fData);

    // Grow: the remote slots that viewed the old block move, in slot order, to consecutive
    // buffers of the new one.
    bool* moved = new bool[fRemoteSlotCount + 1]();
    // Recorded before RemoveEntry, which detaches these slots and so loses which of them viewed
    // the block.
    if (fShotBlock->fAllocated) {
        const uintptr_t begin = reinterpret_cast<uintptr_t>(fShotBlock->fAllocated);
        const uintptr_t end =
            begin + static_cast<uintptr_t>(fShotBlock->fCount) * static_cast<uintptr_t>(fShotBlock->fElementSize);
        for (uint32_t i = 0; i < fRemoteSlotCount; ++i)
            moved[i] = PointsInto(fRemoteSlots[i], begin, end);
    }
    // The old block is released before the new one is made, so the two never need memory at once;
    // its samples are not carried over.
    RemoveEntry(fShotBlock);
    fShotBlock = NewEntry(size, 2);
    uint16_t* block = static_cast<uint16_t*>(fShotBlock->fData);
    size_t next = 0;
    // If slots 1 and 2 had viewed the old block, they now get buffers 0 and 1. When the allocation
    // failed they stay empty.
    for (uint32_t i = 0; block && i < fRemoteSlotCount; ++i)
        if (moved[i])
            fRemoteSlots[i].Attach(block + next++ * static_cast<size_t>(fBufferSize), fBufferSize, 2);
    delete[] moved;
    return block;
}

uint16_t* CCameraMemory::GetRemoteBuffer(uint32_t slot)
{
    if (fMode != kRemote || slot >= fRemoteSlotCount)
        return nullptr;
    CCameraMemoryEntry& remote = fRemoteSlots[slot];
    if (!remote.fData) {
        // The entry stays in the pool's list, which owns the block; the slot merely views it.
        CCameraMemoryEntry* entry = NewEntry(fBufferSize, 2);
        remote.Attach(entry->fData, entry->fCount, 2);
    }
    return static_cast<uint16_t*>(remote.fData);
}
