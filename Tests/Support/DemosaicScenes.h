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

// A repeatable hash of a position into 0..1, for textures and noise that stay the same everywhere.
inline double SceneHash(int32_t row, int32_t column, uint32_t seed)
{
    uint32_t h = uint32_t(row) * 0x8DA6B343u ^ uint32_t(column) * 0xD8163841u ^ seed * 0xCB1AB31Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return double(h) / 4294967295.0;
}

// More scenes of `size` x `size` pixels, each with its true full-colour image: a grey zone plate
// reaching 0.5 cycles per pixel at the middle of each side; thin lines (one and two pixels wide)
// at eight angles, one angle per sector around the middle, in three colours on grey; colour
// patches with sharp borders; and a procedural landscape (a sky gradient, a soft sun, hills with
// a ragged horizon, fine texture on the ground and mild noise everywhere).
inline std::vector<std::pair<const char*, tScene>> MoreDemosaicScenes(int32_t size)
{
    const double half = size / 2.0;
    auto clamp16 = [](double v) { return int32_t(std::clamp(v, 1.0, 65535.0)); };
    return {
        {"grey zone plate",
         [=](int32_t r, int32_t c) {
             const double x = c - half, y = r - half;
             const int32_t v = clamp16(30000 + 20000 * std::cos(std::numbers::pi * (x * x + y * y) / size));
             return sRgb{v, v, v};
         }},
        {"thin lines",
         [=](int32_t r, int32_t c) {
             const double x = c - half, y = r - half;
             const int32_t sector = int32_t(std::floor((std::atan2(y, x) + std::numbers::pi) / (std::numbers::pi / 4))) & 7;
             const double angle = sector * std::numbers::pi / 8;
             const double across = x * std::sin(angle) - y * std::cos(angle) + 1000;
             const int32_t line = int32_t(std::floor(across / 9));
             const double into = across - 9 * line, width = (line & 1) ? 2.0 : 1.0;
             if (into >= width)
                 return sRgb{12000, 12000, 12000};
             static const sRgb colours[3] = {{52000, 52000, 52000}, {46000, 9000, 7000}, {6000, 12000, 44000}};
             return colours[(line % 3 + 3) % 3];
         }},
        {"colour patches",
         [=](int32_t r, int32_t c) {
             const int32_t cell = 20;
             const int32_t pr = r / cell, pc = c / cell;
             const auto channel = [&](uint32_t seed) { return clamp16(3000 + 50000 * SceneHash(pr, pc, seed)); };
             return sRgb{channel(1), channel(2), channel(3)};
         }},
        {"landscape",
         [=](int32_t r, int32_t c) {
             const double u = double(c) / size, v = double(r) / size;
             const double horizon = 0.55 + 0.06 * std::sin(7 * u) + 0.03 * std::sin(23 * u + 1) + 0.01 * std::sin(61 * u);
             double red, green, blue;
             if (v < horizon) {   // sky, bright toward the horizon, with a soft sun
                 const double t = v / horizon;
                 red = 9000 + 22000 * t, green = 16000 + 20000 * t, blue = 42000 + 8000 * t;
                 const double d2 = (u - 0.7) * (u - 0.7) + (v - 0.2) * (v - 0.2);
                 const double sun = 20000 * std::exp(-d2 / 0.004);
                 red += sun, green += sun * 0.9, blue += sun * 0.5;
             } else {             // hills: a green slope with fine texture and a few soft stones
                 const double t = (v - horizon) / (1 - horizon);
                 const double texture = 0.85 + 0.3 * SceneHash(r, c, 7);
                 red = (7000 + 9000 * t) * texture, green = (15000 + 8000 * t) * texture, blue = (5000 + 3000 * t) * texture;
                 static constexpr double kStones[2][3] = {{0.2, 0.8, 0.03}, {0.5, 0.9, 0.05}};   // u, v, radius
                 for (const auto& stone : kStones) {
                     const double d2 = (u - stone[0]) * (u - stone[0]) + (v - stone[1]) * (v - stone[1]);
                     const double w = std::exp(-d2 / (stone[2] * stone[2]));
                     red += w * (30000 - red), green += w * (28000 - green), blue += w * (26000 - blue);
                 }
             }
             const double noise = 1 + 0.01 * (SceneHash(r, c, 11) - 0.5);
             return sRgb{clamp16(red * noise), clamp16(green * noise), clamp16(blue * noise)};
         }},
    };
}

// Scenes of fine detail near and beyond the Nyquist limit, `size` x `size`, each with its true
// full-colour image: a zone plate in two colours (magenta and green, reaching 0.5 cycles per pixel
// at the middle of each side), and grey stripes at 0.42 cycles per pixel across a slight slant.
inline std::vector<std::pair<const char*, tScene>> FineDemosaicScenes(int32_t size)
{
    const double half = size / 2.0;
    return {
        {"coloured zone plate",
         [=](int32_t r, int32_t c) {
             const double x = c - half, y = r - half, v = std::cos(std::numbers::pi * (x * x + y * y) / size);
             return sRgb{int32_t(26000 + 20000 * v), int32_t(24000 - 14000 * v), int32_t(22000 + 12000 * v)};
         }},
        {"near-Nyquist stripes",
         [](int32_t r, int32_t c) {
             const int32_t v = int32_t(30000 + 20000 * std::cos(2 * std::numbers::pi * 0.42 * (c + 0.3 * r)));
             return sRgb{v, v, v};
         }},
    };
}
