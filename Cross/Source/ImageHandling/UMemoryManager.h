#pragma once
// An optional heap for very large buffers. Requests above 16 MiB are placed first-fit, in steps
// of 4 MiB, into one block taken at once, so that big image buffers do not fragment the address
// space; everything else, and whatever the heap cannot hold, is an ordinary allocation. Without a
// heap size set every request is ordinary. One manager serves the process, made on first use.
#include <cstddef>
#include <cstdint>
#include <map>

class CXMutex;

class CMemoryManager {
public:
    // Requests up to this many bytes are always ordinary allocations.
    static constexpr size_t kLargeBuffer = 0x1000000;
    // Heap chunks are whole multiples of this.
    static constexpr size_t kChunkStep = 0x400000;

    // The process's manager, made (without a heap) when there is none.
    static CMemoryManager* GetManager();

    CMemoryManager();
    CMemoryManager(const CMemoryManager&) = delete;
    CMemoryManager& operator=(const CMemoryManager&) = delete;
    ~CMemoryManager();

    // A buffer of `length` bytes, null (logged) when none can be had. Never throws.
    void* AllocateBytes(size_t length);
    // Gives the buffer back, to the heap or as an ordinary allocation, and nulls the pointer.
    // Nothing for a null pointer.
    void FreeBytes(void** buffer);
    template <class T>
    void FreeBytes(T** buffer)
    {
        void* bytes = *buffer;
        FreeBytes(&bytes);
        *buffer = nullptr;
    }
    // Logs the heap, each chunk handed out in address order, and the totals, under the label.
    void dump(const char* label);

    size_t GetChunkCount();
    const uint8_t* GetHeap() const { return fHeap; }

private:
    friend int32_t SetHeapSize(uint64_t bytes);

    CXMutex* fMutex;
    std::map<uint8_t*, size_t> fChunks;             // start -> size of each chunk handed out
    uint8_t* fHeap = nullptr;
    uint64_t fHeapSize = 0;
};

// With a size: makes the manager when needed and gives it a new, empty heap of that many bytes;
// 0x80C90002 when the heap cannot be had (the manager then has none). With 0: removes the
// manager and its heap. Chunks still handed out are logged first, and are no longer valid. Must
// not run while other threads allocate.
int32_t SetHeapSize(uint64_t bytes);
