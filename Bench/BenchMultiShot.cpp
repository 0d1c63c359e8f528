// The spot blur filter that finishes a merged six-shot capture (block 4), over an 8000 x 6000
// merged RGB buffer, beside OpenCV's 3 x 3 filter2D over the same 16-bit three-channel image on
// one thread; the dark-pixel filter beside them. Goal: the spot blur filter at most twice the
// time of filter2D.
#include "UMultiShot.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {
constexpr int32_t kWidth = 8000, kHeight = 6000;

// Dark at the top, bright at the bottom, with noise and a bright red block on the shot grid
// every so often, so that both passes of the filter have work.
std::vector<uint16_t>& Merged()
{
    static std::vector<uint16_t> rgb = [] {
        std::vector<uint16_t> v(size_t(kWidth) * kHeight * 3);
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                const int32_t base = 100 + int32_t(int64_t(y) * 12000 / kHeight);
                uint16_t* p = v.data() + (size_t(y) * kWidth + x) * 3;
                for (int32_t c = 0; c < 3; ++c)
                    p[c] = uint16_t(base + int32_t((state >> (16 * c)) & 0xFF));
                if (y % 64 < 4 && x % 96 >= 6 && x % 96 < 10)
                    p[0] = 6000;
            }
        return v;
    }();
    return rgb;
}

void BM_SpotBlurAgainstFilter2D(benchmark::State& state)
{
    std::vector<uint16_t>& rgb = Merged();
    CMultiShot context(7, false, false, 0, nullptr);
    context.SetBuffer(rgb.data(), kWidth * 3, kWidth, kHeight, false);
    cv::setNumThreads(1);
    const cv::Mat kernel = (cv::Mat_<float>(3, 3) << 1, 2, 1, 2, 0, 2, 1, 2, 1) / 12.0f;
    const cv::Mat in(kHeight, kWidth, CV_16UC3, rgb.data());
    cv::Mat out(kHeight, kWidth, CV_16UC3);
    using tClock = std::chrono::steady_clock;
    double spot = 0, opencv = 0, dark = 0;
    for (auto _ : state) {
        auto start = tClock::now();
        context.SpotBlurFilter(30000, 4, 0, 0, nullptr);
        benchmark::ClobberMemory();
        spot += std::chrono::duration<double>(tClock::now() - start).count();
        start = tClock::now();
        cv::filter2D(in, out, CV_16U, kernel);
        benchmark::ClobberMemory();
        opencv += std::chrono::duration<double>(tClock::now() - start).count();
        start = tClock::now();
        context.DarkPixelFilter(1000);
        benchmark::ClobberMemory();
        dark += std::chrono::duration<double>(tClock::now() - start).count();
    }
    const double n = double(state.iterations());
    state.counters["spot ms"] = 1000 * spot / n;
    state.counters["filter2D ms"] = 1000 * opencv / n;
    state.counters["dark ms"] = 1000 * dark / n;
    state.counters["spot/filter2D"] = spot / opencv;
    std::printf("SpotBlurFilter %.0f ms, filter2D %.0f ms: %.2f x (goal at most 2); DarkPixelFilter %.0f ms (%.2f x)\n",
                1000 * spot / n, 1000 * opencv / n, spot / opencv, 1000 * dark / n, dark / opencv);
}
BENCHMARK(BM_SpotBlurAgainstFilter2D)->Unit(benchmark::kMillisecond)->Iterations(3);
}   // namespace
