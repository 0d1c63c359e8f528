// The multi-shot hot-pixel repair of a 4-shot capture of a 25-megapixel sensor (cosmic-ray
// detection, then the sweep, through the noise-reduction driver) with 0.1 % defects, beside the
// SSE2 5x5 median over a plane of the same sample count; and the cosmic-ray detection alone on a
// capture with as many hits as its candidate limit allows.
#include "UGenImage.h"
#include "UGeometry.h"
#include "UHotPixelMultiNr.h"
#include "UMedianFilter.h"
#include "UNoiseInterface.h"
#include "URawCrop.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace {
constexpr int32_t kWidth = 5000;   // sensor positions
constexpr int32_t kHeight = 5000;
constexpr int32_t kShots = 4;
constexpr size_t kSamples = size_t(kWidth) * kHeight * kShots;

// Four shots of flat colour levels with Gaussian noise; with defects, one sample in a thousand
// is hot (x5), cold (x0.2) or marked 0.
std::vector<uint16_t> MakeShots(bool defects)
{
    std::vector<uint16_t> shots(kSamples);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0, 20);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            const float level = (y & 1) == 0 ? ((x & 1) == 0 ? 4000 : 6000) : ((x & 1) == 0 ? 6000 : 3000);
            for (int32_t s = 0; s < kShots; ++s)
                shots[(size_t(y) * kWidth + x) * kShots + s] = uint16_t(level + noise(random));
        }
    if (defects)
        for (size_t k = 0; k < shots.size() / 1000; ++k) {
            uint16_t& v = shots[size_t(random()) % shots.size()];
            v = k % 3 == 0 ? uint16_t(v * 5) : k % 3 == 1 ? uint16_t(v / 5) : 0;
        }
    return shots;
}

double gMedianSeconds = 0;
double gDriverSeconds = 0;
}   // namespace

static void BM_MultiShotMedian5x5SSE2(benchmark::State& state)
{
    // A plane of the same sample count as the four shots.
    std::vector<uint16_t> plane = MakeShots(false);
    CGenImage image(kWidth * 2, kHeight * 2, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, plane.data(), -1);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<CGenImage> out(MedianFilterSSE2(&image, 5, 5));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(out->fBuffer);
    }
    gMedianSeconds = seconds / state.iterations();
    state.SetItemsProcessed(state.iterations() * int64_t(kSamples));
}
BENCHMARK(BM_MultiShotMedian5x5SSE2)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

static void BM_RunMultiShotHotPixelNr(benchmark::State& state)
{
    const std::vector<uint16_t> original = MakeShots(true);
    std::vector<uint16_t> shots;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        shots = original;
        sRawCrop crop;
        crop.fBuffer = shots.data();
        crop.fBufferComponents = kShots;
        crop.fWidth = kWidth;
        crop.fRawBufferRect = CXRect(0, 0, kWidth, kHeight);
        crop.fCCDType = 3;
        crop.fIsoGain = 1;
        crop.fSensitivityGain = 1;
        crop.fExposureGain = 1;
        // Above 2000 ms the cosmic-ray detection runs before the sweep.
        crop.fIntegrationTimeMs = crop.fExposureTimeMs = 2500;
        crop.fBlackSD = 20;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        CNoiseInterface::RunMultiShotHotPixelNr(&crop);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    seconds /= state.iterations();
    gDriverSeconds = seconds;
    const double ratio = gMedianSeconds > 0 ? seconds / gMedianSeconds : 0;
    state.counters["xMedian"] = ratio;
    std::printf("multi-shot hot-pixel repair (4 shots, 25 MP, 0.1 %% defects, cosmic rays and sweep): %.3f s, "
                "%.1f ns a sample, %.2f x the 5x5 median's time a sample (goal: at most 3)\n",
                seconds, seconds * 1e9 / double(kSamples), ratio);
    state.SetItemsProcessed(state.iterations() * int64_t(kSamples));
}
BENCHMARK(BM_RunMultiShotHotPixelNr)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

static void BM_CosmicRayDetectAtItsLimit(benchmark::State& state)
{
    // Pairs of hits in one shot, spread evenly, as many candidates as the limit allows.
    std::vector<uint16_t> original = MakeShots(false);
    const int64_t limit = CHotPixelMultiNr::CosmicCandidateLimit(kWidth, kHeight);
    const int64_t pairs = limit / 2;
    const int64_t spacing = int64_t(kWidth - 8) * (kHeight - 8) / pairs;
    for (int64_t k = 0; k < pairs; ++k) {
        const int64_t at = k * spacing;
        const int32_t x = 4 + int32_t(at % (kWidth - 8)) / 4 * 4, y = 4 + int32_t(at / (kWidth - 8));
        for (int32_t i = 0; i < 2; ++i)
            original[(size_t(y) * kWidth + x + i) * kShots + int32_t(k % kShots)] = 30000;
    }
    std::vector<uint16_t> shots;
    double seconds = 0;
    int32_t clusters = 0;
    const CXRect rect(0, 0, kWidth, kHeight);
    for (auto _ : state) {
        state.PauseTiming();
        shots = original;
        sHotPixelMultiNrParams params;
        params.fData = shots.data();
        params.fRect = &rect;
        params.fWidth = kWidth;
        params.fShots = kShots;
        params.fBlackSD = 20;
        params.fGain = 1;
        params.fActiveHeight = kHeight;
        CHotPixelMultiNr repair(params);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        clusters = repair.CosmicRayDetect(true);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    seconds /= state.iterations();
    std::printf("cosmic-ray detection with %lld candidates (its limit %lld), %d clusters: %.3f s",
                (long long)(pairs * 2), (long long)limit, clusters, seconds);
    if (gDriverSeconds > 0)
        std::printf(", %.0f %% of the whole repair's time", 100 * seconds / gDriverSeconds);
    std::printf("\n");
    state.SetItemsProcessed(state.iterations() * int64_t(kSamples));
}
BENCHMARK(BM_CosmicRayDetectAtItsLimit)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
