#pragma once
// Mosaic fixtures of the tile interpolator tests: RGB scenes sampled on the red-first Bayer
// pattern, and the caller's rebuild of RGB from luminance and chroma.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "DemosaicScenes.h"

inline std::vector<uint16_t> RandomTile(int32_t width, int32_t height, uint32_t seed, int32_t lo = 1,
                                        int32_t hi = 65535)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> value(lo, hi);
    std::vector<uint16_t> tile(size_t(width) * height);
    for (uint16_t& v : tile)
        v = uint16_t(value(random));
    return tile;
}

// The rebuild a caller of the interpolators makes from one pixel of the three planes.
inline sRgb Rebuild(int32_t luma, int32_t c1, int32_t c2)
{
    const int64_t half = luma / 2;
    const int64_t red = (3 * int64_t(c1) - c2 + 32768) * half / 16384;
    const int64_t blue = (3 * int64_t(c2) - c1 + 32768) * half / 16384;
    const int64_t green = (4 * int64_t(luma) - red - blue) / 2;
    auto clip = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, 0, 65535)); };
    return {clip(red), clip(green), clip(blue)};
}

inline std::vector<double> ToDoubles(const std::vector<uint16_t>& values)
{
    return std::vector<double>(values.begin(), values.end());
}
