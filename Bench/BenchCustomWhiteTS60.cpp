// The stitched-sensor custom white on a full 9,044 x 6,732 mosaic, one core: its crop correction
// (cells that never blend across a seam) and its seam correction (the four seam bands corrected,
// measured and blended out of the mosaic), each beside OpenCV's multiplication of the same 16-bit
// mosaic by a per-sample float gain image made beforehand. Ours works in place on a fresh copy of
// the mosaic (and of the seam bands) each round; the copies are not timed. The order changes from
// round to round. The figures are megapixels per second and the time ratios (ours over the
// multiplication).
#include "UCustomWhiteSelection.h"
#include "UCustomWhiteTS60.h"
#include "UGeometry.h"
#include "UMosaicImage.h"
#include "URawCrop.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {
constexpr int32_t kWidth = CCustomWhiteTS60::kFullWidth;
constexpr int32_t kHeight = CCustomWhiteTS60::kFullHeight;

template <class tWork>
double Seconds(tWork work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Whole(sRawCrop& crop, uint16_t* samples)
{
    crop.fBuffer = samples;
    crop.fRawBufferRect = CXRect(0, 0, kWidth, kHeight);
    crop.fWidth = kWidth;
    crop.fBufferComponents = 1;
    crop.fShotCount = 1;
    crop.fCCDType = 12;
}

// The tile grid of a flat field with fall-off towards the corners and a cast across it.
void Measure(CCustomWhiteTS60& white)
{
    const int32_t columns = 192, rows = 198;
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
    white.fCenterX = kWidth / 2;
    white.fCenterY = kHeight / 2;
    white.fAdjustLight = true;
}
}   // namespace

static void BM_CustomWhiteTS60OverMultiply(benchmark::State& state)
{
    // A busy mosaic whose segments differ by up to 3 %, changing along the seams.
    std::vector<uint16_t> mosaic(size_t(kWidth) * kHeight);
    std::mt19937 random(93);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            const int32_t segment = (x >= 2266) + (x >= 4522) + (x >= 6778) + (y >= 3366 ? 4 : 0);
            const double step = 1 + 0.004 * segment * (1 + 0.5 * std::sin(x / 900.0 + y / 700.0));
            mosaic[size_t(y) * kWidth + x] = uint16_t((1000 + (x + y) % 20000 + random() % 1024) * step);
        }
    std::vector<uint16_t> work(mosaic.size());
    CCustomWhiteTS60 white;
    Measure(white);

    // The seam bands as the holder keeps them, cut from the mosaic.
    CCwSmlHolder holder;
    const CMosaicImage whole(kWidth, kHeight, 1, CGenImage::eTypeUInt16, 0, mosaic.data(), kWidth * 2, 0);
    holder.fCwSmlData = new sCwSmlData;
    holder.fCwSmlData->fImages = new CMosaicImage*[sCwSmlData::kCropCount];
    for (int32_t i = 0; i < sCwSmlData::kCropCount; ++i)
        holder.fCwSmlData->fImages[i] =
            new CMosaicImage(CCustomWhiteTS60::SeamCropX(i), CCustomWhiteTS60::SeamCropWidth(i, kWidth),
                             CCustomWhiteTS60::SeamCropY(i), CCustomWhiteTS60::SeamCropHeight(i, kHeight), whole);

    // The anchor's gain image: the crop correction's gains, one float per sample, made once by
    // correcting a mosaic of one level (the correction is linear above black 0).
    std::vector<uint16_t> probe(mosaic.size(), 10000);
    {
        sRawCrop crop;
        Whole(crop, probe.data());
        white.CorrectCropMultiSingle(crop);
        crop.fBuffer = nullptr;
    }
    std::vector<float> gains(mosaic.size());
    for (size_t i = 0; i < gains.size(); ++i)
        gains[i] = probe[i] / 10000.0f;
    cv::setNumThreads(1);
    const cv::Mat source(kHeight, kWidth, CV_16UC1, mosaic.data());
    const cv::Mat gainImage(kHeight, kWidth, CV_32FC1, gains.data());

    double crop = 0, seams = 0, multiply = 0;
    int32_t round = 0;
    for (auto _ : state) {
        auto runOurs = [&] {
            std::memcpy(work.data(), mosaic.data(), mosaic.size() * sizeof(uint16_t));
            sRawCrop description;
            Whole(description, work.data());
            crop += Seconds([&] { benchmark::DoNotOptimize(white.CorrectCropMultiSingle(description)); });
            description.fBuffer = nullptr;
            sCwSmlData* bands = nullptr;
            CopyCwSmlData(&holder, &bands);
            seams += Seconds([&] {
                benchmark::DoNotOptimize(white.CorrectSeams(CXRect(0, 0, kWidth, kHeight), work.data(), bands, 12));
            });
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
    Clear(&holder);
    const double megapixels = double(kWidth) * kHeight * double(state.iterations()) / 1e6;
    state.counters["crop MP/s"] = megapixels / crop;
    state.counters["seams MP/s"] = megapixels / seams;
    state.counters["multiply MP/s"] = megapixels / multiply;
    state.counters["crop/multiply"] = crop / multiply;
    state.counters["seams/multiply"] = seams / multiply;
    std::printf("9,044 x 6,732 16-bit mosaic, stitched custom white of %d x %d tiles, one core: CorrectCropMultiSingle "
                "%.2f MP/s (time ratio %.2f, goal <= 1.0), CorrectSeams %.2f MP/s (time ratio %.2f, goal <= 4.0), "
                "cv::multiply by a float gain image %.2f MP/s\n",
                white.fWidth, white.fHeight, megapixels / crop, crop / multiply, megapixels / seams, seams / multiply,
                megapixels / multiply);
}
BENCHMARK(BM_CustomWhiteTS60OverMultiply)->Unit(benchmark::kMillisecond)->Iterations(4);
