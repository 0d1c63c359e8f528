/*
 * Hands out memory at chosen boundaries and advises the kernel about its pages. Alignment is
 * gained either by allocating too much and moving the start up, or by asking the C library for it.
 * The advice functions allocate nothing and ignore the kernel's answer, so a refusal costs only
 * speed.
 */
#include "UAlignedBuffer.h"

#include <cstdlib>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#include <unistd.h>
#endif

// Pointers from an earlier call become invalid, since the old block is freed before the new one is
// made. The 64-bit sum keeps a size near 4 GiB from wrapping.
void* CAlignedBuffer::Allocate(uint32_t size)
{
    fBlock.reset();
    fBlock = std::make_unique<uint8_t[]>(uint64_t(size) + fAlignment - 1);
    return AlignPointer(fBlock.get(), fAlignment);
}

// With alignment 16, address 0x1005 has remainder 5 and moves up 11 to 0x1010. The modulo also
// allows alignments that are not powers of two.
void* AlignPointer(void* pointer, uint64_t alignment)
{
    if (alignment < 2)
        return pointer;
    const uint64_t address = reinterpret_cast<uintptr_t>(pointer);
    const uint64_t remainder = address % alignment;
    return static_cast<uint8_t*>(pointer) + (remainder ? alignment - remainder : 0);
}

CLongAlignedBuffer::CLongAlignedBuffer(uint32_t size)
    : fWords(std::make_unique<uint32_t[]>(size / 4 + 1)), fSize(4 * (size / 4 + 1))
{
}

CLongAlignedBuffer::~CLongAlignedBuffer() = default;

void* NewLargeBuffer(size_t bytes)
{
    constexpr size_t kHugePage = size_t(2) << 20;
    if (bytes < (size_t(32) << 20))
        return std::malloc(bytes);
    // aligned_alloc expects a multiple of the alignment: 33 MiB becomes 34 MiB.
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* buffer = std::aligned_alloc(kHugePage, rounded);
#ifdef MADV_HUGEPAGE
    if (buffer)
        madvise(buffer, rounded, MADV_HUGEPAGE);
#endif
    return buffer;
}

void AdviseHugePages(void* address, size_t bytes)
{
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
    // Rounding inwards spares neighbouring memory: 4 MiB starting at 3 MiB leaves only the page
    // from 4 to 6 MiB.
    const uintptr_t start = (reinterpret_cast<uintptr_t>(address) + kHugePage - 1) / kHugePage * kHugePage;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(address) + bytes) / kHugePage * kHugePage;
    if (address && end > start)
        madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)address;
    (void)bytes;
#endif
}

void PrepareForWriting(void* address, size_t bytes)
{
#ifdef MADV_POPULATE_WRITE
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (!address || bytes == 0 || pageSize <= 0)
        return;
    const uintptr_t page = uintptr_t(pageSize);
    const uintptr_t start = (reinterpret_cast<uintptr_t>(address) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(address) + bytes) / page * page;
    if (end > start)
        madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
    (void)address;
    (void)bytes;
#endif
}
