// The colour stages of the line path on one core: the three channel tables (one lookup per
// sample) and the selective colour correction with three entries and vibrance, over 100
// megapixels of 14-bit RGB lines, beside memcpy of the same lines. Prints nanoseconds per pixel
// and the ratio to memcpy.
#include "UImageCorrection.h"
#include "USelectiveColor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int32_t kWidth = 10000, kLines = 10000;   // 100 megapixels
constexpr int32_t kSourceLines = 32;                // cycled, so the source stays small

// Smooth colour fields with a little noise, as in a photograph: hue, saturation and lightness
// drift along each line and from line to line.
const std::vector<uint16_t>& SourceLines()
{
    static const std::vector<uint16_t> lines = [] {
        std::vector<uint16_t> l(size_t(3) * kWidth * kSourceLines);
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (int32_t y = 0; y < kSourceLines; ++y) {
            for (int32_t x = 0; x < kWidth; ++x) {
                const double base[3] = {0.5 + 0.4 * std::sin(x / 900.0 + y), 0.5 + 0.4 * std::sin(x / 1300.0 + 2.0 * y),
                                        0.5 + 0.4 * std::cos(x / 700.0 - y)};
                for (int32_t c = 0; c < 3; ++c) {
                    state ^= state << 13;
                    state ^= state >> 7;
                    state ^= state << 17;
                    const double noise = double(int64_t(state % 128) - 64);
                    l[(size_t(y) * kWidth + size_t(x)) * 3 + size_t(c)] =
                        uint16_t(std::clamp(base[c] * 16383.0 + noise, 0.0, 16383.0));
                }
            }
        }
        return l;
    }();
    return lines;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double MemcpySeconds(std::vector<uint16_t>& work)
{
    const std::vector<uint16_t>& source = SourceLines();
    const size_t lineSamples = size_t(3) * kWidth;
    const auto start = std::chrono::steady_clock::now();
    for (int32_t y = 0; y < kLines; ++y) {
        std::memcpy(work.data(), source.data() + size_t(y % kSourceLines) * lineSamples, lineSamples * 2);
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    return Seconds(start);
}

// Argument 0: the channel tables alone; 1: tables and the selective colour correction.
void BM_LineColorStages(benchmark::State& state)
{
    CImageCorrection correction;
    correction.SetGamma(2.2f);
    correction.SetContrast(15);
    correction.SetVibrancy(30);
    correction.GetSelectiveColors() = {
        {30.0, 50.0, 40, 50, 60, 20, 40}, {200.0, 40.0, 30, 170, 30, -30, 60}, {340.0, 50.0, 50, 20, 50, 10, 30}};
    correction.BuildChannelLUTs();
    const uint16_t* tables[3] = {correction.GetChannelLUT(1), correction.GetChannelLUT(2), correction.GetChannelLUT(3)};
    const std::unique_ptr<sSelectiveColorTable> selective = NewSelectiveColorTable(correction);
    const bool withSelective = state.range(0) != 0;

    const std::vector<uint16_t>& source = SourceLines();
    const size_t lineSamples = size_t(3) * kWidth;
    std::vector<uint16_t> work(lineSamples);
    double seconds = 0.0, memcpySeconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int32_t y = 0; y < kLines; ++y) {
            const uint16_t* in = source.data() + size_t(y % kSourceLines) * lineSamples;
            for (int32_t x = 0; x < kWidth; ++x) {
                work[size_t(3) * x] = tables[0][in[3 * x]];
                work[size_t(3) * x + 1] = tables[1][in[3 * x + 1]];
                work[size_t(3) * x + 2] = tables[2][in[3 * x + 2]];
            }
            if (withSelective)
                selective->Apply(work.data(), work.data(), kWidth);
            benchmark::DoNotOptimize(work.data());
            benchmark::ClobberMemory();
        }
        const double elapsed = Seconds(start);
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        memcpySeconds += MemcpySeconds(work);
    }
    const double pixels = double(kWidth) * kLines * double(state.iterations());
    state.counters["ns/px"] = seconds * 1e9 / pixels;
    state.counters["memcpy ns/px"] = memcpySeconds * 1e9 / pixels;
    state.counters["x memcpy"] = seconds / memcpySeconds;
}
BENCHMARK(BM_LineColorStages)->ArgName("selective")->Arg(0)->Arg(1)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
