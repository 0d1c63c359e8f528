// The TF raw denoiser's full run (preset 2, strength 100) over a 100-megapixel mosaic on one
// thread, beside OpenCV's bilateral filter (diameter 9, single precision, one thread) over a
// plane of the same sample count; and the two-part split of the camera (each part with its
// margin, on its own thread) as a speed-up over one thread.
#include "UTfRawDeNoiser.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace {
constexpr int32_t kWidth = 11608;
constexpr int32_t kHeight = 8708;

const std::vector<uint16_t>& Mosaic()
{
    static const std::vector<uint16_t> mosaic = [] {
        std::vector<uint16_t> m(size_t(kWidth) * kHeight);
        std::mt19937 random(23);
        std::normal_distribution<float> noise(0, 30);
        const float levels[4] = {900, 1500, 1480, 700};
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                const float v = levels[(y & 1) * 2 + (x & 1)] + 600 * std::sin(x * 0.002f) * std::cos(y * 0.003f) +
                                ((x / 700 + y / 500) % 3 == 0 ? 800 : 0) + noise(random);
                m[size_t(y) * kWidth + x] = uint16_t(std::fmin(std::fmax(v, 0.0f), 65535.0f));
            }
        return m;
    }();
    return mosaic;
}

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int32_t Run(uint16_t* data, int32_t height)
{
    sTfRawDeNoiser context;
    TfRawDeNoiserInit(&context);
    const int32_t result = TfRawDeNoiserRun(&context, data, kWidth, height, nullptr, 2, 100, 20, true);
    TfRawDeNoiserFree(&context);
    return result;
}

void BM_TfRawDeNoiserFullRun(benchmark::State& state)
{
    std::vector<uint16_t> work;
    double one = 0, split = 0, bilateral = 0;
    cv::setNumThreads(1);
    for (auto _ : state) {
        work = Mosaic();
        auto start = std::chrono::steady_clock::now();
        if (Run(work.data(), kHeight) != 0)
            state.SkipWithError("the run failed");
        one = Seconds(start);

        // The camera's split: the upper part and the lower part, each with the margin, at once.
        work = Mosaic();
        sTfRawDeNoiser probe;
        TfRawDeNoiserInit(&probe);
        const int32_t margin = TfRawDeNoiserMarginSize(&probe, 2);
        const int32_t cut = (kHeight / 2) & ~3;
        std::vector<uint16_t> lower(work.begin() + ptrdiff_t(cut - margin) * kWidth, work.end());
        start = std::chrono::steady_clock::now();
        std::thread upper([&work, cut, margin] { Run(work.data(), cut + margin); });
        Run(lower.data(), (kHeight - cut + margin) & ~1);
        upper.join();
        split = Seconds(start);

        cv::Mat plane(kHeight, kWidth, CV_32F), out;
        const std::vector<uint16_t>& m = Mosaic();
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                plane.at<float>(y, x) = m[size_t(y) * kWidth + x];
        start = std::chrono::steady_clock::now();
        cv::bilateralFilter(plane, out, 9, 60, 4);
        bilateral = Seconds(start);
        benchmark::DoNotOptimize(out.data);
    }
    const double megapixels = double(kWidth) * kHeight / 1e6;
    std::printf("TF denoiser, %d x %d mosaic (%.0f MP), preset 2, one thread: %.2f s (%.1f MP/s); "
                "OpenCV bilateral filter (diameter 9, CV_32F, one thread): %.2f s; ratio %.2f of its time "
                "(goal at most 1.0); camera split on two threads: %.2f s, %.2f x speed-up\n",
                kWidth, kHeight, megapixels, one, megapixels / one, bilateral, one / bilateral, split, one / split);
    state.counters["tf_s"] = one;
    state.counters["bilateral_s"] = bilateral;
    state.counters["ratio"] = one / bilateral;
    state.counters["split_speedup"] = one / split;
}
}   // namespace

BENCHMARK(BM_TfRawDeNoiserFullRun)->Iterations(1)->Unit(benchmark::kSecond);
