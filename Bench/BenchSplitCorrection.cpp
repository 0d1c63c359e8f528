// Split correction on a full type-12 mosaic (9,044 x 6,732), one thread, against memcpy of the
// mosaic: the detection, which reads only the strips along the split lines, and each model's
// correction of the whole mosaic. Every round first copies the source into the work buffer (the
// anchor, timed) and then runs the step on that buffer (timed). Both sides are timed in the
// thread's CPU time, so that a shared machine's other work stays out of the figures (page faults
// of the step's own allocations stay in); the ratio is the median of the rounds' ratios. Goals:
// Detect at most 1.0 x the copy, the channel and y models at most 1.5 x, the value models at
// most 3 x.
#include "USplitCorrection.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr int32_t kWidth = 9044, kHeight = 6732, kBlack = 256;

uint64_t Next(uint64_t& state)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Mid-tones below the detection's value limit, with noise and a level step per quadrant and
// channel.
const std::vector<uint16_t>& Mosaic()
{
    static const std::vector<uint16_t> mosaic = [] {
        std::vector<uint16_t> m(size_t(kWidth) * kHeight);
        uint64_t state = 0x9E3779B97F4A7C15ull;
        static constexpr int32_t kSteps[4][4] = {{0, 0, 0, 0}, {10, -6, 14, -8}, {5, -3, 2, 9}, {-4, 7, 12, -2}};
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                const int32_t quadrant = (x >= 4522 ? 1 : 0) + (y >= 3366 ? 2 : 0);
                const int32_t channel = 2 * (y & 1) + (x & 1);
                const int32_t noise = int32_t(Next(state) % 81) - 40;
                m[size_t(y) * kWidth + x] = uint16_t(kBlack + 200 + (y / 64) % 100 + noise + kSteps[quadrant][channel]);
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

sPolynomialRecord Poly(std::vector<double> c)
{
    sPolynomialRecord record;
    record.order = int32_t(c.size()) - 1;
    record.coefficients = std::move(c);
    return record;
}

// Model 0 runs the detection; 1 to 5 the correction with that model on every split part.
void BM_SplitCorrection(benchmark::State& state)
{
    const int32_t model = int32_t(state.range(0));
    const std::vector<uint16_t>& source = Mosaic();
    std::vector<uint16_t> work(source.size());
    const double deviation = 20;
    double copyTotal = 0, stepTotal = 0;
    std::vector<double> ratios;
    int32_t strategies[3] = {0, 0, 0};
    for (auto _ : state) {
        double start = ThreadSeconds();
        std::memcpy(work.data(), source.data(), source.size() * sizeof(uint16_t));
        benchmark::DoNotOptimize(work.data());
        const double copy = ThreadSeconds() - start;
        CSplitCorrection split(work.data(), kWidth, kHeight, 0, &deviation, 20, 1.0, 1, kBlack, 12, false);
        const double diffs[4] = {-10.2, 6.1, -13.8, 8.3};
        const sPolynomialRecord value = Poly({-8, 0.01, -2e-6});
        const sPolynomialRecord y = Poly({-9, 0.0005});
        const sPolynomialRecord four[4] = {Poly({-10, 0.0002}), Poly({6, -0.0001}), Poly({-14, 0.0003, -1e-8}),
                                           Poly({8, 0.0001})};
        const sPolynomialRecord chan[4] = {Poly({-10, 0.002}), Poly({6, -0.001}), Poly({-14, 0.003, -1e-6}),
                                           Poly({8, -0.001})};
        const void* data[6] = {nullptr, diffs, &value, &y, four, chan};
        if (model > 0)
            for (int32_t i = 0; i < 3; ++i)
                split.SetSplitStrategy(i, model, data[model]);
        start = ThreadSeconds();
        if (model == 0)
            split.Detect();
        else
            split.Correct();
        benchmark::DoNotOptimize(work.data());
        const double step = ThreadSeconds() - start;
        copyTotal += copy;
        stepTotal += step;
        ratios.push_back(step / copy);
        for (int32_t i = 0; i < 3; ++i)
            strategies[i] = split.GetSplitStrategy(i);
    }
    static const char* const kNames[6] = {"Detect", "channel", "value polynomial", "y difference", "y channel",
                                          "channel polynomial"};
    static const double kGoals[6] = {1.0, 1.5, 3.0, 1.5, 1.5, 3.0};
    std::sort(ratios.begin(), ratios.end());
    const size_t n = ratios.size();
    const double ratio = n == 0 ? 0 : (n % 2 ? ratios[n / 2] : 0.5 * (ratios[n / 2 - 1] + ratios[n / 2]));
    state.counters["x memcpy"] = ratio;
    std::printf("Split %s, type-12 mosaic 9044 x 6732 (strategies %d %d %d): %.1f ms, memcpy %.1f ms: %.2f x memcpy "
                "(goal: at most %.1f)\n",
                kNames[model], strategies[0], strategies[1], strategies[2], 1000 * stepTotal / double(state.iterations()),
                1000 * copyTotal / double(state.iterations()), ratio, kGoals[model]);
}
BENCHMARK(BM_SplitCorrection)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Iterations(9);

}   // namespace
