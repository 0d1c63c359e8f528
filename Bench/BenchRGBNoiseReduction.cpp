// The merged-RGB noise reduction on strips of a 50-megapixel 16-bit RGB image (8660 x 5774, full
// rows), one thread: the default vector-interleaved loop at windows of 16 and 32 beside OpenCV's
// bilateral filter (32-bit float, three channels, diameter 2K + 1) over the same strip in the
// same run, with the scalar and the simple vector loops printed beside them. Prints megapixels per
// second, the ratio to the bilateral filter (the goal is at most 1.0 of its time) and the whole
// frame's time that follows. Strips keep a run brief.
// BM_RGBNoiseReductionWholeStrip: the default loop over one strip of a six-shot development at
// 50 megapixels (16576 x 1728 pixels, 172 MB), one thread, filtering in place through its ring
// of rows beside the old road through a copy of the whole strip ("RGBNrWholeCopy"), alternately:
// wall and processor seconds (the thread's, page faults included) and the minor page faults.
#include "InstalledDebugManager.h"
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
#include <sys/resource.h>
#include <ctime>
#include <string>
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

namespace {
double ThreadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

long ThreadMinorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}
}   // namespace

void BM_RGBNoiseReductionWholeStrip(benchmark::State& state)
{
    constexpr int32_t width = 16576, height = 1728, kernel = 16;
    const size_t samples = size_t(width) * height * 3;
    std::vector<uint16_t> input(samples), work(samples);
    uint32_t seed = 23;
    for (size_t i = 0; i < samples; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const int32_t c = int32_t(i % 3), x = int32_t(i / 3 % width);
        input[i] = uint16_t(3000 + 1000 * c + (x / 500 % 3 == 0 ? 2000 : 0) + int32_t(seed >> 25));
    }
    struct sRoad {
        bool copy;
        double wall = 1e9, cpu = 1e9;
        long faults = 0;
    } roads[2] = {{false}, {true}};
    for (auto _ : state) {
        for (sRoad& road : roads) {
            CInstalledDebugManager<> debug;
            std::string key = "RGBNrWholeCopy";
            if (road.copy)
                debug.fManager.SetKey(key, false, 1);
            std::memcpy(work.data(), input.data(), samples * 2);
            sRGBNrParams p;
            p.fImage = work.data();
            p.fWidth = width;
            p.fHeight = height;
            p.fCorrectedBlackStdDev = 40;
            p.fUseSimd = true;
            const auto start = std::chrono::steady_clock::now();
            const double cpu = ThreadSeconds();
            const long faults = ThreadMinorFaults();
            {
                CRGBNoiseReduction nr(p);
                nr.fKX = nr.fKY = kernel;
                nr.fLumaThr = 110;
                nr.fChannelThr = 150;
                nr.Run();
            }
            road.cpu = std::min(road.cpu, ThreadSeconds() - cpu);
            road.wall = std::min(road.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            road.faults = ThreadMinorFaults() - faults;
            benchmark::DoNotOptimize(work[samples / 2]);
        }
    }
    std::printf("RGB NR of a %d x %d strip, window %d, one thread: in place %.3f s (processor %.3f s, %ld faults), "
                "through a copy %.3f s (processor %.3f s, %ld faults)\n",
                width, height, kernel, roads[0].wall, roads[0].cpu, roads[0].faults, roads[1].wall, roads[1].cpu,
                roads[1].faults);
    state.counters["in_place_s"] = roads[0].cpu;
    state.counters["copy_s"] = roads[1].cpu;
}
BENCHMARK(BM_RGBNoiseReductionWholeStrip)->Iterations(3)->Unit(benchmark::kSecond);
