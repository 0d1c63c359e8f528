// Stitch correction on a full type-11 mosaic (8,282 x 6,240), one thread, against memcpy of the
// mosaic: the detection, which reads only the 32 columns around the seam, and each model's
// correction of the whole mosaic. Every round first copies the source into the work buffer (the
// anchor, timed) and then runs the step on that buffer (timed). Both are timed in the thread's
// processor time, so that a machine shared with other work does not count against either.
// Goals: Detect at most 0.5 x the copy, the channel-offset and row models at most 1.5 x, the
// level model at most 3 x.
#include "UStitchCorrection.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr int32_t kWidth = 8282, kHeight = 6240, kBlack = 256, kSeam = 4141;

uint64_t Next(uint64_t& state)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Dark mid-tones with noise and a step per channel left of the seam.
const std::vector<uint16_t>& Mosaic()
{
    static const std::vector<uint16_t> mosaic = [] {
        std::vector<uint16_t> m(size_t(kWidth) * kHeight);
        uint64_t state = 0x9E3779B97F4A7C15ull;
        static constexpr int32_t kSteps[4] = {12, 8, 9, 14};
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                const int32_t noise = int32_t(Next(state) % 81) - 40;
                const int32_t step = x < kSeam ? kSteps[2 * (y & 1) + (x & 1)] : 0;
                m[size_t(y) * kWidth + x] = uint16_t(kBlack + 200 + (y / 64) % 100 + noise + step);
            }
        return m;
    }();
    return mosaic;
}

double ThreadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

// Model 0 runs the detection; 1 to 3 the correction with that model.
void BM_StitchCorrection(benchmark::State& state)
{
    const int32_t model = int32_t(state.range(0));
    const std::vector<uint16_t>& source = Mosaic();
    std::vector<uint16_t> work(source.size());
    const double deviation = 20;
    double copyTotal = 0, stepTotal = 0;
    int32_t chosen = 0;
    for (auto _ : state) {
        double start = ThreadSeconds();
        std::memcpy(work.data(), source.data(), source.size() * sizeof(uint16_t));
        benchmark::DoNotOptimize(work.data());
        copyTotal += ThreadSeconds() - start;
        CStitchCorrection stitch(work.data(), kWidth, kHeight, 0, &deviation, 20, 1.0, 1, kBlack, 11, false);
        stitch.fSelectedModel = model;
        const double offsets[4] = {-6, -4, -4.5, -7};
        for (int32_t c = 0; c < 4; ++c) {
            stitch.fLeftOffset[c] = offsets[c];
            stitch.fRightOffset[c] = -offsets[c];
        }
        stitch.fLinearPoly.coefficients = {-8, 0.01, -2e-6};
        stitch.fLinearPoly.order = 2;
        stitch.fYCorrPoly.coefficients = {-9, 0.004};
        stitch.fYCorrPoly.order = 1;
        start = ThreadSeconds();
        if (model == 0)
            stitch.Detect();
        else
            stitch.Correct();
        benchmark::DoNotOptimize(work.data());
        stepTotal += ThreadSeconds() - start;
        chosen = stitch.fSelectedModel;
    }
    static const char* const kNames[4] = {"Detect", "channel offset", "level polynomial", "row polynomial"};
    static const double kGoals[4] = {0.5, 1.5, 3.0, 1.5};
    const double ratio = stepTotal / copyTotal;
    state.counters["x memcpy"] = ratio;
    std::printf("Stitch %s, type-11 mosaic 8282 x 6240 (model %d): %.1f ms, memcpy %.1f ms: %.2f x memcpy "
                "(goal: at most %.1f)\n",
                kNames[model], chosen, 1000 * stepTotal / double(state.iterations()),
                1000 * copyTotal / double(state.iterations()), ratio, kGoals[model]);
}
BENCHMARK(BM_StitchCorrection)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(8);

}   // namespace
