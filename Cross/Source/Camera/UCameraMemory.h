#pragma once
// The camera's pool of capture buffers. Raw captures of a medium-format back are large and a
// capture needs several buffers at once: the planes of the raw buffer, a block of consecutive
// buffers for multi-shot captures and one buffer per pending remote capture. The pool keeps them
// across captures so that a capture reuses memory, and rearranges them when the camera changes
// its capture mode. It takes no lock: the camera and its capture manager use it in turn.
#include <cstdint>

// One owned block of memory, or a view of memory owned elsewhere.
class CCameraMemoryEntry {
public:
    CCameraMemoryEntry() = default;
    CCameraMemoryEntry(const CCameraMemoryEntry&) = delete;
    CCameraMemoryEntry& operator=(const CCameraMemoryEntry&) = delete;
    // Takes over the block of the source, which keeps only a view of it.
    CCameraMemoryEntry(CCameraMemoryEntry&& source) noexcept;
    ~CCameraMemoryEntry();

    // A new block of count elements of `elementSize` bytes, rounded up to a multiple of 4 bytes;
    // the previous block is released. On failure the entry stays empty and the failure is logged.
    void Allocate(int32_t count, int32_t elementSize);
    // Points at memory the entry does not own.
    void Attach(void* data, int32_t count, int32_t elementSize);
    // Releases the owned block, keeping nothing.
    void Release();

    int32_t GetCount() const { return fCount; }
    int32_t GetElementSize() const { return fElementSize; }
    void* GetData() const { return fData; }
    void* GetAllocated() const { return fAllocated; }

private:
    friend class CCameraMemory;

    CCameraMemoryEntry* fNext = nullptr;
    uint8_t* fAllocated = nullptr;
    void* fData = nullptr;
    int32_t fElementSize = 0;
    int32_t fCount = 0;
};

class CCameraMemory {
public:
    enum { kMultiShot = 1, kIdle = 2, kRemote = 3, kSingle = 4 };

    CCameraMemory() = default;
    CCameraMemory(const CCameraMemory&) = delete;
    CCameraMemory& operator=(const CCameraMemory&) = delete;
    ~CCameraMemory();

    // Switches the arrangement of the buffers. Remote capture (3) maps slots 0-2 onto the shot
    // block and slots 3-5 onto the single buffers; a larger slot count grows the slot array even
    // when the mode stays 3.
    void SetMode(int32_t mode, uint32_t remoteSlotCount);
    int32_t GetMode() const { return fMode; }
    // Elements (16-bit samples) per buffer; existing buffers are made anew in the new size.
    void SetBufferSize(int32_t elements);
    int32_t GetBufferSize() const { return fBufferSize; }
    // Buffer 0-2. Made when missing in modes 1 and 2, and for buffer 0 in mode 4; otherwise only
    // an existing one is returned.
    uint16_t* GetBuffer(int32_t index);
    // In multi-shot mode only: room for 9 n + 3 consecutive buffers (n the low 8 bits of the
    // argument); a growing block carries the remote slots that pointed into it along.
    uint16_t* GetShotBlock(int32_t shots);
    // In remote mode only: the slot's buffer, made on first use.
    uint16_t* GetRemoteBuffer(uint32_t slot);
    uint32_t GetRemoteSlotCount() const { return fRemoteSlotCount; }
    // Whether a block of the pool starts at the pointer.
    bool Contains(const void* pointer) const;
    CCameraMemoryEntry* NewEntry(int32_t count, int32_t elementSize);
    // Unlinks, releases and deletes the entry; false for an entry that is not in the pool.
    bool RemoveEntry(CCameraMemoryEntry* entry);

    const CCameraMemoryEntry* GetShotBlockEntry() const { return fShotBlock; }
    const CCameraMemoryEntry* GetBufferEntry(int32_t index) const { return fBuffers[index]; }
    const CCameraMemoryEntry* GetRemoteSlot(uint32_t slot) const
    {
        return slot < fRemoteSlotCount ? &fRemoteSlots[slot] : nullptr;
    }

private:
    void MapRemoteSlots(uint32_t count);

    CCameraMemoryEntry* fEntries = nullptr;
    CCameraMemoryEntry* fShotBlock = nullptr;
    CCameraMemoryEntry* fBuffers[3] = {nullptr, nullptr, nullptr};
    CCameraMemoryEntry* fRemoteSlots = nullptr;
    uint32_t fRemoteSlotCount = 0;
    int32_t fBufferSize = 0;
    int32_t fMode = kIdle;
};

// The value with its lowest `bits` bits cleared.
inline uintptr_t AlignDown(uintptr_t value, int32_t bits)
{
    return value & ~((static_cast<uintptr_t>(1) << bits) - 1);
}
