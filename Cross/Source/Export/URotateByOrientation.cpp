#include "URotateByOrientation.h"

#include <algorithm>
#include <cstring>

namespace {

template <class T>
void Orient(int32_t width, int32_t height, const T* source, T* destination, int32_t orientation)
{
    if (width <= 0 || height <= 0 || !source || !destination)
        return;
    const int64_t w = width, h = height;
    if (orientation < 2 || orientation > 8) {
        std::memcpy(destination, source, size_t(w * h * 3) * sizeof(T));
        return;
    }
    const int64_t outWidth = orientation >= 5 ? h : w;
    // Destination index of the first pixel of each source row and the step from pixel to pixel
    // along it, in pixels; a source row is a destination row or column.
    int64_t start = 0, rowStep = 0, pixelStep = 0;
    switch (orientation) {
    case 2: start = w - 1; rowStep = w; pixelStep = -1; break;
    case 3: start = h * w - 1; rowStep = -w; pixelStep = -1; break;
    case 4: start = (h - 1) * w; rowStep = -w; pixelStep = 1; break;
    case 5: start = 0; rowStep = 1; pixelStep = outWidth; break;
    case 6: start = h - 1; rowStep = -1; pixelStep = outWidth; break;
    case 7: start = (w - 1) * outWidth + h - 1; rowStep = -1; pixelStep = -outWidth; break;
    case 8: start = (w - 1) * outWidth; rowStep = 1; pixelStep = -outWidth; break;
    default: break;
    }
    // Square tiles, so that a turn that writes columns touches few cache lines at a time.
    constexpr int64_t kTile = 64;
    for (int64_t top = 0; top < h; top += kTile)
        for (int64_t left = 0; left < w; left += kTile) {
            const int64_t bottom = std::min(top + kTile, h), right = std::min(left + kTile, w);
            for (int64_t y = top; y < bottom; ++y) {
                const T* in = source + (y * w + left) * 3;
                int64_t at = (start + y * rowStep + left * pixelStep) * 3;
                for (int64_t x = left; x < right; ++x, in += 3, at += pixelStep * 3) {
                    destination[at] = in[0];
                    destination[at + 1] = in[1];
                    destination[at + 2] = in[2];
                }
            }
        }
}

}   // namespace

void OrientRGB8Image(int32_t width, int32_t height, const uint8_t* source, uint8_t* destination, int32_t orientation)
{
    Orient(width, height, source, destination, orientation);
}

void OrientRGB16Image(int32_t width, int32_t height, const uint16_t* source, uint16_t* destination,
                      int32_t orientation)
{
    Orient(width, height, source, destination, orientation);
}
