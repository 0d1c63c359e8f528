// The custom white's correction of a 100-megapixel single-shot mosaic on one core, beside
// OpenCV's multiplication of the same 16-bit mosaic by a per-sample float gain image made
// beforehand: our correction forms its gains from the coarse grid as it walks the crop, the
// anchor only multiplies. Both run in turn, the order changing from round to round; ours works in
// place on a fresh copy of the mosaic each round (the copy is not timed). The figures are
// megapixels per second and their time ratio (ours over the multiplication).
#include "UCustomWhite.h"
#include "UGeometry.h"
#include "URawCrop.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {
constexpr int32_t kWidth = 12240;
constexpr int32_t kHeight = 8170;
constexpr int32_t kType = 12;

template <class tWork>
double Seconds(tWork work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A grid over the whole frame with fall-off towards the corners and a cast across it.
CCustomWhite Reference()
{
    CCustomWhite white;
    const int32_t columns = kWidth / 100, rows = kHeight / 100;
    std::vector<uint16_t> levels;
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < columns; ++c) {
            const double dx = (c - (columns - 1) / 2.0) / columns, dy = (r - (rows - 1) / 2.0) / rows;
            const double light = 1.0 - 1.2 * (dx * dx + dy * dy);
            levels.push_back(uint16_t(20000 * light * (0.85 + 0.3 * c / columns)));
            levels.push_back(uint16_t(30000 * light));
            levels.push_back(uint16_t(30000 * light));
            levels.push_back(uint16_t(15000 * light * (1.15 - 0.3 * c / columns)));
        }
    white.SetGrid(columns, rows, levels);
    white.fHSize = (columns - 1) * 100 * 6e-6;
    white.fVSize = (rows - 1) * 100 * 6e-6;
    white.fCenterX = kWidth / 2;
    white.fCenterY = kHeight / 2;
    white.fAdjustLight = true;
    return white;
}
}   // namespace

static void BM_CustomWhiteOverMultiply(benchmark::State& state)
{
    std::vector<uint16_t> mosaic(size_t(kWidth) * kHeight);
    std::mt19937 random(5);
    for (size_t i = 0; i < mosaic.size(); ++i)
        mosaic[i] = uint16_t(1000 + (i % kWidth + i / kWidth) % 20000 + random() % 1024);
    std::vector<uint16_t> work(mosaic.size());
    CCustomWhite white = Reference();

    // The anchor's gain image: the same gains, one float per sample, made once by correcting a
    // mosaic of ones scaled up (the correction is linear above black 0).
    std::vector<uint16_t> probe(mosaic.size(), 10000);
    {
        sRawCrop crop;
        crop.fBuffer = probe.data();
        crop.fRawBufferRect = CXRect(0, 0, kWidth, kHeight);
        crop.fWidth = kWidth;
        crop.fBufferComponents = 1;
        crop.fShotCount = 1;
        crop.fCCDType = kType;
        white.CorrectCrop(crop);
        crop.fBuffer = nullptr;
    }
    std::vector<float> gains(mosaic.size());
    for (size_t i = 0; i < gains.size(); ++i)
        gains[i] = probe[i] / 10000.0f;
    cv::setNumThreads(1);
    const cv::Mat source(kHeight, kWidth, CV_16UC1, mosaic.data());
    const cv::Mat gainImage(kHeight, kWidth, CV_32FC1, gains.data());

    double ours = 0, multiply = 0;
    int32_t round = 0;
    for (auto _ : state) {
        auto runOurs = [&] {
            std::memcpy(work.data(), mosaic.data(), mosaic.size() * sizeof(uint16_t));
            sRawCrop crop;
            crop.fBuffer = work.data();
            crop.fRawBufferRect = CXRect(0, 0, kWidth, kHeight);
            crop.fWidth = kWidth;
            crop.fBufferComponents = 1;
            crop.fShotCount = 1;
            crop.fCCDType = kType;
            ours += Seconds([&] { benchmark::DoNotOptimize(white.CorrectCrop(crop)); });
            crop.fBuffer = nullptr;
        };
        auto runMultiply = [&] {
            multiply += Seconds([&] {
                cv::Mat target;
                cv::multiply(source, gainImage, target, 1.0, CV_16U);
                benchmark::DoNotOptimize(target.data);
            });
        };
        if (round++ % 2 == 0) {
            runOurs();
            runMultiply();
        } else {
            runMultiply();
            runOurs();
        }
    }
    const double megapixels = double(kWidth) * kHeight * double(state.iterations()) / 1e6;
    state.counters["ours MP/s"] = megapixels / ours;
    state.counters["multiply MP/s"] = megapixels / multiply;
    state.counters["ours/multiply"] = ours / multiply;
    std::printf("100 MP 16-bit mosaic, custom white of %d x %d tiles, one core: CorrectCrop %.2f MP/s, cv::multiply by "
                "a float gain image %.2f MP/s (time ratio %.2f, goal <= 1.0)\n",
                white.fWidth, white.fHeight, megapixels / ours, megapixels / multiply, ours / multiply);
}
BENCHMARK(BM_CustomWhiteOverMultiply)->Unit(benchmark::kMillisecond)->Iterations(4);
