#pragma once
// The procedural scenes of the demosaic tests, and their sampling on the red-first Bayer pattern.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <utility>
#include <vector>

struct sRgb {
    int32_t fRed, fGreen, fBlue;
};
using tScene = std::function<sRgb(int32_t row, int32_t column)>;

// Red at (even, even), green at (even, odd) and (odd, even), blue at (odd, odd).
inline uint16_t BayerSample(const sRgb& rgb, int32_t row, int32_t column)
{
    const int32_t v = (row & 1) == 0 ? ((column & 1) == 0 ? rgb.fRed : rgb.fGreen)
                                     : ((column & 1) == 0 ? rgb.fGreen : rgb.fBlue);
    return uint16_t(std::clamp(v, 1, 65535));
}

inline std::vector<uint16_t> Mosaic(const tScene& scene, int32_t width, int32_t height, int32_t stride = 0)
{
    stride = stride ? stride : width;
    std::vector<uint16_t> tile(size_t(stride) * height, 1);
    for (int32_t r = 0; r < height; ++r)
        for (int32_t c = 0; c < width; ++c)
            tile[size_t(r) * stride + c] = BayerSample(scene(r, c), r, c);
    return tile;
}

constexpr int32_t kSceneSize = 224;

// Scenes of the real interpolators: sharp colour edges at several angles, a zone plate, and
// colour ramps, in 16 bits.
inline const std::vector<std::pair<const char*, tScene>>& DemosaicScenes()
{
    static const std::vector<std::pair<const char*, tScene>> scenes = {
        {"edges",
         [](int32_t r, int32_t c) {
             const bool a = c + r / 3 > 140, b = 2 * r - c > 60, d = (r - 150) * (r - 150) + (c - 90) * (c - 90) < 2500;
             return sRgb{a ? 42000 : 6000, b ? 30000 : 9000, d ? 50000 : (a != b ? 20000 : 4000)};
         }},
        {"zone plate",
         [](int32_t r, int32_t c) {
             const double x = c - kSceneSize / 2, y = r - kSceneSize / 2, v = std::cos((x * x + y * y) * std::numbers::pi / 800);
             return sRgb{int32_t(24000 + 16000 * v), int32_t(30000 + 20000 * v), int32_t(18000 + 12000 * v)};
         }},
        {"colour ramps",    // bands of 24 rows, each a ramp between two other colours
         [](int32_t r, int32_t c) {
             static const sRgb ends[] = {{4000, 8000, 30000}, {40000, 9000, 6000}, {8000, 36000, 12000},
                                         {30000, 30000, 5000}, {6000, 20000, 40000}, {45000, 12000, 30000}};
             const sRgb& a = ends[r / 24 % 6];
             const sRgb& b = ends[(r / 24 + 2) % 6];
             auto mix = [&](int32_t x, int32_t y) { return x + (y - x) * c / kSceneSize; };
             return sRgb{mix(a.fRed, b.fRed), mix(a.fGreen, b.fGreen), mix(a.fBlue, b.fBlue)};
         }},
    };
    return scenes;
}

