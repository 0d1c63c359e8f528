#include "UAlignedBuffer.h"

void* CAlignedBuffer::Allocate(uint32_t size)
{
    fBlock.reset();
    fBlock = std::make_unique<uint8_t[]>(uint64_t(size) + fAlignment - 1);
    return AlignPointer(fBlock.get(), fAlignment);
}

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
