// The Bayer noise reduction on its default road (the simple vector path with the SSE2 kernels, or
// their AVX2 forms where the processor has them)
// against the reference filter, at windows of 16 and 32, on strips of a 100-megapixel mosaic
// (11608 x 8708, full rows): both filter the same strip copied afresh from the mosaic, with the
// same thresholds, in alternating rounds. A second pair of runs takes strips 6 columns narrower,
// a width that is no multiple of 8, so the tiled vector path runs (as on most developed strips). Prints megapixels per second of each and the ratio (the
// goal is at least 4), and the whole frame's time that follows from them. Strips keep a run
// brief: the reference filter needs minutes for one whole frame.
#include "UBayerNoiseReduction.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {
constexpr int32_t kWidth = 11608;
constexpr int32_t kHeight = 8708;

struct sFree {
    void operator()(uint16_t* p) const { std::free(p); }
};
typedef std::unique_ptr<uint16_t, sFree> tSamples;

tSamples Aligned(size_t count)
{
    return tSamples(static_cast<uint16_t*>(std::aligned_alloc(64, (count * 2 + 63) & ~size_t(63))));
}

// A noisy mosaic of soft gradients and edges, noise SD 20, four Bayer levels.
const uint16_t* Mosaic()
{
    static const tSamples mosaic = [] {
        tSamples m = Aligned(size_t(kWidth) * kHeight);
        std::mt19937 random(17);
        std::normal_distribution<float> noise(0, 20);
        const float levels[4] = {900, 1500, 1480, 700};
        for (int32_t y = 0; y < kHeight; ++y) {
            uint16_t* row = m.get() + size_t(y) * kWidth;
            for (int32_t x = 0; x < kWidth; ++x) {
                const float v = levels[(y & 1) * 2 + (x & 1)] + 600 * std::sin(x * 0.002f) * std::cos(y * 0.003f) +
                                ((x / 700 + y / 500) % 3 == 0 ? 400 : 0) + noise(random);
                row[x] = uint16_t(std::fmin(std::fmax(v, 0.0f), 65535.0f));
            }
        }
        return m;
    }();
    return mosaic.get();
}

// Seconds to filter `rows` rows from the middle of the mosaic.
double FilterStrip(int32_t kernel, int32_t rows, int32_t width, bool simd, uint16_t* strip)
{
    for (int32_t y = 0; y < rows; ++y)
        std::memcpy(strip + size_t(y) * width, Mosaic() + (size_t(kHeight / 2) + y) * kWidth, size_t(width) * 2);
    sBayerNrParams p;
    p.fData = strip;
    p.fWidth = width;
    p.fHeight = rows;
    p.fIntegrationTimeMs = 100;
    p.fCorrectedBlackSD = 20;
    p.fUseSimd = simd;
    CBayerNoiseReduction nr(p);
    nr.fKX = nr.fKY = kernel;
    nr.fKernVectors = kernel / 8;
    const auto start = std::chrono::steady_clock::now();
    nr.Run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(strip[size_t(rows / 2) * width + width / 2]);
    return seconds;
}

void BM_BayerNoiseReductionSummary(benchmark::State& state)
{
    const int32_t kernel = int32_t(state.range(0));
    const int32_t width = state.range(1) != 0 ? kWidth - 6 : kWidth;
    const int32_t rows = kernel == 16 ? 128 : 256;
    tSamples strip = Aligned(size_t(rows) * kWidth);
    Mosaic();
    double simd = 1e9, reference = 1e9;
    for (auto _ : state)
        for (int32_t round = 0; round < 2; ++round) {
            simd = std::min(simd, FilterStrip(kernel, rows, width, true, strip.get()));
            reference = std::min(reference, FilterStrip(kernel, rows, width, false, strip.get()));
        }
    const double megapixels = double(rows) * width / 1e6;
    const double frame = double(kHeight) / rows;
    std::printf("Bayer NR, window %d, strips of %d x %d from a %d x %d mosaic (%s path): vector %.1f MP/s, "
                "reference %.1f MP/s, vector %.2f x the reference; a whole frame %.0f s against %.0f s\n",
                kernel, width, rows, kWidth, kHeight, width % 8 == 0 ? "simple" : "tiled", megapixels / simd,
                megapixels / reference, reference / simd, simd * frame, reference * frame);
    state.counters["sse2_mp_s"] = megapixels / simd;
    state.counters["reference_mp_s"] = megapixels / reference;
    state.counters["speedup"] = reference / simd;
}
BENCHMARK(BM_BayerNoiseReductionSummary)
    ->Args({16, 0})
    ->Args({32, 0})
    ->Args({16, 1})
    ->Args({32, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
}   // namespace
