#pragma once
// The 16-bit raw buffer that the camera controller fills with each exposure: its full size in
// samples and the active image area inside it.
// Stand-in: holds a size and an active rectangle (the whole buffer), no samples; replaced by the CRawImageBuffer family.
#include "UGeometry.h"

#include <cstdint>

class CRawImageBuffer {
public:
    CRawImageBuffer(int32_t width, int32_t height);
    CRawImageBuffer(const CRawImageBuffer&) = delete;
    CRawImageBuffer& operator=(const CRawImageBuffer&) = delete;
    virtual ~CRawImageBuffer();

    int32_t GetWidth() const { return fWidth; }
    int32_t GetHeight() const { return fHeight; }
    CXRect GetActiveRect() const { return fActiveRect; }

protected:
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    CXRect fActiveRect;
};
