#pragma once
// Memory blocks whose start lies on a chosen boundary, and blocks of whole 32-bit words.
#include <cstddef>
#include <cstdint>
#include <memory>

struct CAlignedBuffer {
    explicit CAlignedBuffer(uint32_t alignment) : fAlignment(alignment ? alignment : 1) {}
    // Frees the old block and answers the first address of a new one (size + alignment - 1
    // bytes) that is a multiple of the alignment.
    void* Allocate(uint32_t size);

    std::unique_ptr<uint8_t[]> fBlock;
    uint32_t fAlignment;
};

// The pointer itself for an alignment below 2, otherwise rounded up to its next multiple.
void* AlignPointer(void* pointer, uint64_t alignment);

class CLongAlignedBuffer {
public:
    explicit CLongAlignedBuffer(uint32_t size);   // 4 (size / 4 + 1) bytes: 8 gives 12
    virtual ~CLongAlignedBuffer();

    void* GetBuffer() const { return fWords.get(); }
    uint32_t GetSize() const { return fSize; }

private:
    std::unique_ptr<uint32_t[]> fWords;
    uint32_t fSize;
};

// A block for a whole capture's samples: from 32 MiB on it starts on a 2 MiB boundary and is
// offered to the kernel's huge pages (where they are given on request), so that filling it takes
// a page fault per 2 MiB instead of one per 4 KiB whatever the C library's tunables say. Freed with
// std::free; null when the memory cannot be had.
void* NewLargeBuffer(size_t bytes);
// Offers the whole 2 MiB pages within [address, address + bytes) to the kernel's huge pages, for
// memory from any allocator (a block of new[] that the C library mapped on its own); does nothing
// where the kernel cannot.
void AdviseHugePages(void* address, size_t bytes);
// Maps the whole pages within [address, address + bytes) for writing ahead of their use, so that
// the thread that fills them later takes no page faults there. What the pages hold is left as it
// is, so another thread may write into the range meanwhile. Does nothing where the kernel cannot.
void PrepareForWriting(void* address, size_t bytes);
