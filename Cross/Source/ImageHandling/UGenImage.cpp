#include "UGenImage.h"

#include "UDebugManager.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <iterator>

namespace {
// Bytes per element of each type code: u8, u16, s16, two 32-bit integer kinds, float, double
// and a 16-byte element.
constexpr uint32_t kElementBytes[] = {1, 2, 2, 4, 4, 4, 8, 16};
constexpr uint32_t kSixteenByteType = 7;
constexpr const char* kDefaultDumpFolder = "C:\\KDDumpDir\\";
}   // namespace

uint32_t CGenImage::ElemSizeOf(uint32_t type)
{
    if (type >= std::size(kElementBytes))
        throw 1;
    return kElementBytes[type];
}

CGenImage::CGenImage(int32_t width, int32_t height, int32_t channels, uint32_t type,
                     int32_t initialAction, void* buffer, int32_t rowBytes)
    : fWidth(width), fHeight(height), fType(type), fChannels(channels), fElemsize(ElemSizeOf(type))
{
    fRowBytes = rowBytes == -1 ? int32_t(int64_t(width) * channels * fElemsize) : rowBytes;
    std::strcpy(fDumpFolder, kDefaultDumpFolder);
    const int64_t bytes = int64_t(fElemsize) * channels * width * height;
    if (bytes <= 0)
        return;
    // 16-byte elements are objects of their own and live in an array; every other type is
    // plain memory from the C allocator. The destructor frees each kind its own way.
    const auto allocate = [&](bool zeroed) -> void* {
        if (fType == kSixteenByteType)
            return zeroed ? new (std::nothrow) uint8_t[size_t(bytes)]() : new (std::nothrow) uint8_t[size_t(bytes)];
        return zeroed ? std::calloc(size_t(bytes), 1) : std::malloc(size_t(bytes));
    };
    switch (initialAction) {
    case eWrapBuffer:
        fBuffer = buffer;
        return;
    case eAllocateZeroed:
        fBuffer = allocate(true);
        break;
    case eAllocateUninitialised:
        fBuffer = allocate(false);
        break;
    case eAllocateCopy:
        fBuffer = allocate(false);
        if (fBuffer && buffer)
            std::memcpy(fBuffer, buffer, size_t(bytes));
        break;
    default:
        DebugMessage("CGenImage::CGenImage(): unknown initialAction=%d", initialAction);
        return;
    }
    fOwnsBuffer = true;
}

CGenImage::~CGenImage()
{
    if (fOwnsBuffer && fBuffer) {
        if (fType == kSixteenByteType)
            delete[] static_cast<uint8_t*>(fBuffer);
        else
            std::free(fBuffer);
    }
    fBuffer = nullptr;
}
