#pragma once
// Pixel access shared by the gain-map dust removal's files: a pixel of a float or 16-bit image
// by row and column, and the pixel of a logical position in one of the four sweep orientations.
#include "UGenImage.h"
#include "UResultCodes.h"

#include <cstdint>

namespace Dust2Pixels {

// What the removals answer, whatever happened.
constexpr int32_t kDustResult = kErrFailed;

inline float* At(const CGenImage& image, int32_t row, int32_t column)
{
    return reinterpret_cast<float*>(static_cast<uint8_t*>(image.fBuffer) + int64_t(row) * image.fRowBytes) +
           int64_t(column) * image.fChannels;
}

inline uint16_t* At16(const CGenImage& image, int32_t row, int32_t column)
{
    return reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(image.fBuffer) + int64_t(row) * image.fRowBytes) +
           int64_t(column) * image.fChannels;
}

// The pixel of logical position (x, y) in a sweep of the orientation.
inline float* AtLogical(const CGenImage& image, int32_t orientation, int32_t x, int32_t y)
{
    const int32_t last = image.fWidth - 1;
    switch (orientation) {
    case 90:
        return At(image, x, last - y);
    case 180:
        return At(image, last - y, last - x);
    case 270:
        return At(image, last - x, y);
    default:
        return At(image, y, x);
    }
}

}   // namespace Dust2Pixels
