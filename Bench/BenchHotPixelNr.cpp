// One hot-pixel pass over a 100-megapixel mosaic, noise only and with 0.1 % defects, beside the
// SSE2 5x5 median over the same mosaic as the yardstick of per-sample neighbourhood work, and
// beside the same pass screening every sample in full (no pre-test).
#include "UGenImage.h"
#include "UGeometry.h"
#include "UHotPixelNr.h"
#include "UMedianFilter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace {
constexpr int32_t kWidth = 10000;
constexpr int32_t kHeight = 10000;

// A Bayer mosaic of flat colour levels with Gaussian noise; with defects, one sample in a
// thousand is hot (x5), cold (x0.2) or marked 0.
std::vector<uint16_t> MakeMosaic(bool defects)
{
    std::vector<uint16_t> mosaic(size_t(kWidth) * kHeight);
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0, 20);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            const float level = (y & 1) == 0 ? ((x & 1) == 0 ? 4000 : 6000) : ((x & 1) == 0 ? 6000 : 3000);
            mosaic[size_t(y) * kWidth + x] = uint16_t(level + noise(random));
        }
    if (defects)
        for (size_t k = 0; k < mosaic.size() / 1000; ++k) {
            uint16_t& v = mosaic[size_t(random()) % mosaic.size()];
            v = k % 3 == 0 ? uint16_t(v * 5) : k % 3 == 1 ? uint16_t(v / 5) : 0;
        }
    return mosaic;
}

double gMedianSeconds = 0;
// The full screening's time of each mosaic and mode, for the pre-test's ratio.
double gFullSeconds[2][2] = {};

void Report(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
}   // namespace

static void BM_Median5x5SSE2(benchmark::State& state)
{
    std::vector<uint16_t> mosaic = MakeMosaic(false);
    CGenImage image(kWidth, kHeight, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, mosaic.data(), -1);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<CGenImage> out(MedianFilterSSE2(&image, 5, 5));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(out->fBuffer);
    }
    gMedianSeconds = seconds / state.iterations();
    Report(state);
}
BENCHMARK(BM_Median5x5SSE2)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

template <bool kDefects, bool kTwin, bool kFull = false>
static void BM_HotPixelPass(benchmark::State& state)
{
    const std::vector<uint16_t> original = MakeMosaic(kDefects);
    std::vector<uint16_t> mosaic;
    const CXRect rect(0, 0, kWidth, kHeight);
    sHotPixelNrParams params;
    params.fRect = &rect;
    params.fWidth = kWidth;
    params.fDetectTwinClusters = kTwin;
    params.fBlackSD = 20;
    params.fSdFactHigh = 3;
    params.fGain = 1;
    params.fDarkInterpolation = true;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        mosaic = original;
        params.fData = mosaic.data();
        CHotPixelNr pass(params);
        pass.SetPreTest(kFull ? CHotPixelNr::ePreTest::eNone : CHotPixelNr::ePreTest::eFastest);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(pass.RunPass());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    seconds /= state.iterations();
    if (gMedianSeconds > 0)
        state.counters["xMedian"] = seconds / gMedianSeconds;
    double& full = gFullSeconds[kDefects][kTwin];
    if (kFull)
        full = seconds;
    else if (full > 0)
        state.counters["xFull"] = seconds / full;
    std::printf("hot-pixel pass (%s, %s%s): %.3f s, %.2f x the 5x5 median", kDefects ? "0.1 % defects" : "noise only",
                kTwin ? "twin clusters" : "extended", kFull ? ", full screening" : "", seconds,
                gMedianSeconds > 0 ? seconds / gMedianSeconds : 0.0);
    if (!kFull && full > 0)
        std::printf(", %.3f x the full screening", seconds / full);
    std::printf("\n");
    Report(state);
}
BENCHMARK(BM_HotPixelPass<false, true, true>)->Name("BM_HotPixelPass/noise/twin/full")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_HotPixelPass<true, true, true>)->Name("BM_HotPixelPass/defects/twin/full")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_HotPixelPass<false, false, true>)->Name("BM_HotPixelPass/noise/extended/full")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_HotPixelPass<true, false, true>)->Name("BM_HotPixelPass/defects/extended/full")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_HotPixelPass<false, true>)->Name("BM_HotPixelPass/noise/twin")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_HotPixelPass<true, true>)->Name("BM_HotPixelPass/defects/twin")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_HotPixelPass<false, false>)->Name("BM_HotPixelPass/noise/extended")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_HotPixelPass<true, false>)->Name("BM_HotPixelPass/defects/extended")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
