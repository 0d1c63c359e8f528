// The dark-spot detection over a 50-megapixel mosaic of noise with a few hundred dark spots,
// beside the SSE2 5x5 median over the same mosaic as the yardstick of per-sample neighbourhood
// work. Spot detection is a developer switch: the figure is recorded, not a budget of a user's road.
#include "UGenImage.h"
#include "UGeometry.h"
#include "UHotPixelNr.h"
#include "UMedianFilter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace {
constexpr int32_t kWidth = 8192;
constexpr int32_t kHeight = 6144;
constexpr int32_t kSpots = 300;

// Flat colour levels with 1.5 % Gaussian noise, darkened by Gaussian spots (centre gain 0.85 to
// 0.95, sigma 1.5 to 3 samples).
const std::vector<uint16_t>& Mosaic()
{
    static const std::vector<uint16_t> mosaic = [] {
        std::vector<uint16_t> m(size_t(kWidth) * kHeight);
        std::mt19937 random(9);
        std::normal_distribution<float> noise(0, 1);
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                const float level = (y & 1) == 0 ? ((x & 1) == 0 ? 1900 : 2050) : ((x & 1) == 0 ? 2050 : 1800);
                m[size_t(y) * kWidth + x] = uint16_t(level * (1 + 0.015f * noise(random)));
            }
        std::uniform_real_distribution<double> unit(0, 1);
        for (int32_t k = 0; k < kSpots; ++k) {
            const int32_t cx = 40 + int32_t(unit(random) * (kWidth - 80));
            const int32_t cy = 40 + int32_t(unit(random) * (kHeight - 80));
            const double gain = 0.85 + 0.1 * unit(random), sigma = 1.5 + 1.5 * unit(random);
            for (int32_t dy = -10; dy <= 10; ++dy)
                for (int32_t dx = -10; dx <= 10; ++dx) {
                    uint16_t& v = m[size_t(cy + dy) * kWidth + cx + dx];
                    v = uint16_t(v * (1 - (1 - gain) * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma))));
                }
        }
        return m;
    }();
    return mosaic;
}

double gMedianSeconds = 0;

void Report(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
}   // namespace

static void BM_SpotMedian5x5SSE2(benchmark::State& state)
{
    std::vector<uint16_t> mosaic = Mosaic();
    CGenImage image(kWidth, kHeight, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, mosaic.data(), -1);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<CGenImage> out(MedianFilterSSE2(&image, 5, 5));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(out->fBuffer);
    }
    gMedianSeconds = seconds / state.iterations();
    std::printf("5x5 median (SSE2), 50 MP: %.3f s\n", gMedianSeconds);
    Report(state);
}
BENCHMARK(BM_SpotMedian5x5SSE2)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

static void BM_SpotDetect(benchmark::State& state)
{
    std::vector<uint16_t> mosaic;
    const CXRect rect(0, 0, kWidth, kHeight);
    sHotPixelNrParams params;
    params.fRect = &rect;
    params.fWidth = kWidth;
    params.fBlackSD = 20;
    params.fSdFactHigh = 3;
    double seconds = 0;
    int32_t found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        mosaic = Mosaic();
        params.fData = mosaic.data();
        CHotPixelNr pass(params);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        found = pass.SpotDetect();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    seconds /= state.iterations();
    if (gMedianSeconds > 0)
        state.counters["xMedian"] = seconds / gMedianSeconds;
    state.counters["spots"] = found;
    std::printf("spot detection, 50 MP, %d spots planted, %d found: %.3f s, %.2f x the 5x5 median (goal: 2)\n", kSpots,
                int(found), seconds, gMedianSeconds > 0 ? seconds / gMedianSeconds : 0.0);
    Report(state);
}
BENCHMARK(BM_SpotDetect)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
