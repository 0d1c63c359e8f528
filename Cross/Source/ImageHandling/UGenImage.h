#pragma once
// The typed two-dimensional pixel buffer that image stages pass around: width x height pixels
// of interleaved channels of one element type, row after row, in a buffer the image owns or
// wraps.
#include <cstdint>

class CGenImage {
public:
    // Initial actions of the sizes constructor.
    enum { eWrapBuffer = 0, eAllocateZeroed = 1, eAllocateUninitialised = 2, eAllocateCopy = 3 };

    // rowBytes -1 asks for packed rows. The buffer, when allocated, is always
    // width x height x channels x element size bytes; it stays null when that count is not
    // positive or the allocation fails, and the object is still constructed.
    CGenImage(int32_t width, int32_t height, int32_t channels, uint32_t type, int32_t initialAction,
              void* buffer, int32_t rowBytes);
    CGenImage(const CGenImage&) = delete;
    CGenImage& operator=(const CGenImage&) = delete;
    virtual ~CGenImage();

    // Bytes per element of a type code 0-7; any other code throws the integer 1.
    static uint32_t ElemSizeOf(uint32_t type);

    int32_t fWidth = 0;
    int32_t fHeight = 0;
    uint32_t fType = 0;
    int32_t fChannels = 0;
    uint32_t fElemsize = 0;
    int32_t fRowBytes = 0;
    bool fOwnsBuffer = false;
    char fDumpFolder[255] = {};
    void* fBuffer = nullptr;
};
