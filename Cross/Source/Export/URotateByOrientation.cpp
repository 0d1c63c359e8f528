#include "URotateByOrientation.h"

#include <cstring>

void RotateRGB8ByOrientation(int32_t width, int32_t height, const uint8_t* source, uint8_t* destination,
                             int32_t orientation)
{
    if (width <= 0 || height <= 0 || !source || !destination)
        return;
    const int64_t w = width, h = height;
    if (orientation < 2 || orientation > 8) {
        std::memcpy(destination, source, size_t(w * h * 3));
        return;
    }
    const bool turned = orientation >= 5;
    const int64_t outWidth = turned ? h : w;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            int64_t tx = x, ty = y;
            switch (orientation) {
            case 2:
                tx = w - 1 - x;
                break;
            case 3:
                tx = w - 1 - x;
                ty = h - 1 - y;
                break;
            case 4:
                ty = h - 1 - y;
                break;
            case 5:
                tx = y;
                ty = x;
                break;
            case 6:
                tx = h - 1 - y;
                ty = x;
                break;
            case 7:
                tx = h - 1 - y;
                ty = w - 1 - x;
                break;
            case 8:
                tx = y;
                ty = w - 1 - x;
                break;
            default:
                break;
            }
            std::memcpy(destination + (ty * outWidth + tx) * 3, source + (y * w + x) * 3, 3);
        }
}
