#pragma once
// The mosaic of the demosaic benchmarks, shared so that the stages that run inside the demosaic
// are measured on the same picture.
#include <cmath>
#include <cstdint>
#include <vector>

// A scene with edges and fine detail behind the red-first colour filter, with photon-like noise.
inline std::vector<uint16_t> MakeDemosaicMosaic(int32_t width, int32_t height)
{
    std::vector<uint16_t> mosaic(size_t(width) * height);
    const float gain[4] = {0.45f, 1.0f, 1.0f, 0.6f};
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int32_t y = 0; y < height; ++y) {
        const float down = 0.6f + 0.4f * std::cos(float(y) / 700.0f);
        for (int32_t x = 0; x < width; ++x) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            const float detail = std::cos(float((x % 512) * (x % 512) + (y % 512) * (y % 512)) * 0.00006f);
            const float edge = ((x / 300 + y / 200) & 1) ? 1.0f : 0.55f;
            const float level = 1024.0f + 40000.0f * gain[(y & 1) * 2 + (x & 1)] * down * edge * (0.8f + 0.2f * detail);
            const float noise = (float(state & 0xFF) + float((state >> 8) & 0xFF) - 255.0f) * std::sqrt(level) / 64.0f;
            mosaic[size_t(y) * width + x] = uint16_t(std::fmin(65535.0f, std::fmax(1.0f, level + noise)));
        }
    }
    return mosaic;
}
