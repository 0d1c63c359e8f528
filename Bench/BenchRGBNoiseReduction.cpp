// The merged-RGB noise reduction on strips of a 50-megapixel 16-bit RGB image (8660 x 5774, full
// rows), one thread: the default vector-interleaved loop at windows of 16 and 32 beside OpenCV's
// bilateral filter (32-bit float, three channels, diameter 2K + 1) over the same strip in the
// same run, with the scalar and the simple vector loops printed beside them. Prints megapixels per
// second, the ratio to the bilateral filter (the goal is at most 1.0 of its time) and the whole
// frame's time that follows. Strips keep a run brief.
#include "URGBNoiseReduction.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {
constexpr int32_t kWidth = 8660;
constexpr int32_t kHeight = 5774;
constexpr int32_t kMainRows = 64;

// A strip of the scene: soft colour gradients, blocks and noise of SD 40.
std::vector<uint16_t> Strip(int32_t rows)
{
    std::vector<uint16_t> s(size_t(rows) * kWidth * 3);
    std::mt19937 random(23);
    std::normal_distribution<float> noise(0, 40);
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                const float v = 3000 + 1000 * c + 800 * std::sin(x * 0.002f + c) * std::cos(y * 0.01f) +
                                ((x / 500 + y / 40) % 3 == 0 ? 2000 : 0) + noise(random);
                s[(size_t(y) * kWidth + x) * 3 + c] = uint16_t(std::clamp(v, 0.0f, 65535.0f));
            }
    return s;
}

enum class eWhich { eInterleaved, eSimple, eScalar };

double RunLoop(eWhich which, int32_t kernel, const std::vector<uint16_t>& input, std::vector<uint16_t>& work,
               int32_t rows)
{
    work = input;
    sRGBNrParams p;
    p.fImage = work.data();
    p.fWidth = kWidth;
    p.fHeight = rows;
    p.fCorrectedBlackStdDev = 40;
    p.fUseSimd = which != eWhich::eScalar;
    CRGBNoiseReduction nr(p);
    nr.fKX = nr.fKY = kernel;
    nr.fSkipX = nr.fSkipY = kernel / 8;
    const auto start = std::chrono::steady_clock::now();
    if (which == eWhich::eSimple) {
        // What Run does with "useRGBSIMDLoop" set (no black offset here).
        std::memcpy(nr.fSrcData_da, nr.fImage, size_t(nr.fSrcBytes));
        nr.SimpleSimdLoop();
    } else {
        nr.Run();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(work[work.size() / 2]);
    return seconds;
}

void BM_RGBNoiseReductionSummary(benchmark::State& state)
{
    const int32_t kernel = int32_t(state.range(0));
    const int32_t rows = 2 * kernel + kMainRows;
    const std::vector<uint16_t> input = Strip(rows);
    std::vector<uint16_t> work;
    cv::setNumThreads(1);
    cv::Mat source(rows, kWidth, CV_16UC3, const_cast<uint16_t*>(input.data()));
    cv::Mat floats, filtered;
    source.convertTo(floats, CV_32FC3);
    double interleaved = 1e9, simple = 1e9, scalar = 1e9, bilateral = 1e9;
    for (auto _ : state) {
        interleaved = std::min(interleaved, RunLoop(eWhich::eInterleaved, kernel, input, work, rows));
        simple = std::min(simple, RunLoop(eWhich::eSimple, kernel, input, work, rows));
        scalar = std::min(scalar, RunLoop(eWhich::eScalar, kernel, input, work, rows));
        const auto start = std::chrono::steady_clock::now();
        cv::bilateralFilter(floats, filtered, 2 * kernel + 1, 160.0, double(kernel));
        bilateral = std::min(bilateral, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(filtered.data);
    }
    const double megapixels = double(kMainRows) * kWidth / 1e6;   // the rows every filter finishes
    const double frame = double(kHeight) / kMainRows;
    std::printf("RGB NR, window %d, strips of %d x %d from a %d x %d image: interleaved %.2f MP/s, simple %.2f MP/s, "
                "scalar %.2f MP/s, bilateral %.2f MP/s; interleaved takes %.2f of the bilateral's time; a whole "
                "frame %.0f s (interleaved) against %.0f s (bilateral)\n",
                kernel, kWidth, rows, kWidth, kHeight, megapixels / interleaved, megapixels / simple,
                megapixels / scalar, megapixels / bilateral, interleaved / bilateral, interleaved * frame,
                bilateral * frame);
    state.counters["interleaved_mp_s"] = megapixels / interleaved;
    state.counters["bilateral_mp_s"] = megapixels / bilateral;
    state.counters["ratio"] = interleaved / bilateral;
}
BENCHMARK(BM_RGBNoiseReductionSummary)->Arg(16)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond);
}   // namespace
