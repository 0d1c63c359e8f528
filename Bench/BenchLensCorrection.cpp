// The lens corrections of a development on a 100-megapixel 16-bit RGB image, one core, flags 7:
// the radial ones (fall-off, then lateral aberration and distortion) and those of a lens behind
// a tilt/shift adapter (fall-off and geometry through the displacement map), each beside
// OpenCV's cubic remap of the same image with precomputed fixed-point maps of the same
// distortion field. Both run in turn in every round, so that the machine's state is shared
// alike; the figures are nanoseconds per pixel and their ratio (ours over the remap).
#include "UCorrectChromaticAberration.h"
#include "ULcacLensData.h"
#include "ULensCorrection.h"
#include "ULensInfo.h"
#include "ULensMap.h"
#include "USensorArea.h"
#include "USystemHelpers.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {
constexpr int32_t kWidth = 12240;
constexpr int32_t kHeight = 8170;

template <class tWork>
double Seconds(tWork work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The 80 mm lens of the tables at f/2.8.
void MakeLens(CLensInfo& lens)
{
    const uint8_t codes[3] = {13, 17, 18};
    for (uint8_t at : codes)
        lens.fLensBlock[at] = 75;
    lens.fLensBlock[22] = 1;
    lens.fLensBlock[7] = 36;
    lens.fHasCoefficients = lens.GetLcacData()->Lookup(lens.fLensBlock, 0, 5500, 15, lens.fCoefficients);
}

// The same lens behind the adapter (15 code steps), tilted by 3.4 degrees, shifted by 5 mm and
// turned by 30 degrees, read as a capture's settings block.
void MakeTiltShiftLens(CLensInfo& lens)
{
    uint8_t* b = lens.fCaptureBlock;
    for (uint8_t at : {13, 17, 18})
        b[at] = 75 + 15;
    b[19] = 15;
    b[16] = 0x20;
    b[22] = 1;
    b[7] = 36;
    const uint32_t shift = 500, tilt = 340, rotation = 600;
    b[25] = uint8_t((shift >> 8) << 4);
    b[26] = uint8_t(shift);
    b[27] = uint8_t((rotation >> 8) << 4 | (tilt >> 8));
    b[28] = uint8_t(tilt);
    b[29] = uint8_t(rotation);
    lens.fHasCaptureBlock = true;
    lens.fColorTemperature = 5500;
    lens.ComputeCoefficients();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
}   // namespace

static void BM_LensCorrectionOverRemap(benchmark::State& state)
{
    CLensInfo lens;
    MakeLens(lens);
    if (!lens.HasCoefficients()) {
        state.SkipWithError("the lens tables lack the 80 mm lens");
        return;
    }
    CCorrectChromaticAberration correction(11, &lens, 7, 4, kWidth, kHeight);
    std::vector<uint16_t> image(size_t(kWidth) * kHeight * 3);
    std::mt19937 random(5);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint16_t((i / 3 % kWidth + i / (size_t(kWidth) * 3)) % 30000 + random() % 4096);

    // The same distortion field as source positions for the remap.
    cv::Mat mapX(kHeight, kWidth, CV_32FC1), mapY(kHeight, kWidth, CV_32FC1);
    const double* d = correction.GetDistortion();
    const double q = correction.GetPitch() / 1000;
    const double k[5] = {d[0] / 1000, d[1] * q / 1000, d[2] * q * q / 1000, d[3] * q * q * q / 1000,
                         d[4] * q * q * q * q / 1000};
    const double cx = correction.GetCentreX(), cy = correction.GetCentreY();
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            const double vx = x - cx, vy = y - cy, r = std::sqrt(vx * vx + vy * vy);
            const double s = -(k[0] + r * (k[1] + r * (k[2] + r * (k[3] + r * k[4]))));
            mapX.at<float>(y, x) = float(x + vx * s);
            mapY.at<float>(y, x) = float(y + vy * s);
        }
    cv::Mat fixedXY, fixedFraction;
    cv::convertMaps(mapX, mapY, fixedXY, fixedFraction, CV_16SC2);
    mapX.release();
    mapY.release();
    cv::setNumThreads(1);
    cv::Mat source(kHeight, kWidth, CV_16UC3, image.data()), target(kHeight, kWidth, CV_16UC3);
    // The remap's output is written once before timing, as ours is (the image itself), so that
    // neither side pays for first touches of its memory.
    target.setTo(cv::Scalar::all(0));

    const CXRect rect(0, 0, kWidth, kHeight);
    const double pixels = double(kWidth) * kHeight;
    std::vector<double> fallOff, radial, ours, remap, ratio;
    for (auto _ : state) {
        fallOff.push_back(Seconds([&] {
            CXRect area = rect;
            correction.CorrectIlluminationRGB(image.data(), rect, area, 100);
        }) * 1e9 / pixels);
        radial.push_back(Seconds([&] { correction.CorrectRGB(image.data(), rect, rect); }) * 1e9 / pixels);
        ours.push_back(fallOff.back() + radial.back());
        remap.push_back(
            Seconds([&] { cv::remap(source, target, fixedXY, fixedFraction, cv::INTER_CUBIC, cv::BORDER_REPLICATE); }) *
            1e9 / pixels);
        ratio.push_back(ours.back() / remap.back());
        benchmark::DoNotOptimize(image.data());
        benchmark::DoNotOptimize(target.data);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    state.counters["ours ns/px"] = median(ours);
    state.counters["remap ns/px"] = median(remap);
    state.counters["ours/remap"] = median(ratio);
    std::printf("100 MP RGB, one core, medians of %zu interleaved rounds: fall-off %.2f + radial %.2f = %.2f ns/px, "
                "cubic remap %.2f ns/px (ratio %.2f, goal <= 1.0)\n",
                ours.size(), median(fallOff), median(radial), median(ours), median(remap), median(ratio));
}
BENCHMARK(BM_LensCorrectionOverRemap)->Unit(benchmark::kMillisecond)->Iterations(5);

// The image lies in a 16-shot frame of sensor type 11 (twice the sensor each way), whose map the
// correction reads at the image's positions.
static void BM_TiltShiftCorrectionOverRemap(benchmark::State& state)
{
    CLensInfo lens;
    MakeTiltShiftLens(lens);
    if (!lens.HasTiltShift()) {
        state.SkipWithError("the lens tables lack the 80 mm lens behind the adapter");
        return;
    }
    const int32_t sensorWidth = 2 * CSensorArea::GetImageWidth(11), sensorHeight = 2 * CSensorArea::GetImageHeight(11);
    CLensCorrection correction(11, &lens, 7, sensorWidth, sensorHeight, 0, 16);
    if (!correction.GetLensMap()) {
        state.SkipWithError("no displacement map");
        return;
    }
    const CLensMap& map = *correction.GetLensMap();
    std::vector<uint16_t> image(size_t(kWidth) * kHeight * 3);
    std::mt19937 random(5);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint16_t((i / 3 % kWidth + i / (size_t(kWidth) * 3)) % 30000 + random() % 4096);

    // The map's distortion pair, bilinear between its nodes, as source positions for the remap.
    cv::Mat mapX(kHeight, kWidth, CV_32FC1), mapY(kHeight, kWidth, CV_32FC1);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            const double gx = double(x) / map.fStep + map.fBorder, gy = double(y) / map.fStep + map.fBorder;
            const int32_t ix = int32_t(gx), iy = int32_t(gy);
            const double fx = gx - ix, fy = gy - iy;
            double d[2];
            for (int32_t i = 0; i < 2; ++i) {
                auto at = [&](int32_t r, int32_t c) { return double(map.Cell(r, c)->fDistortion[i]); };
                d[i] = (1 - fy) * ((1 - fx) * at(iy, ix) + fx * at(iy, ix + 1)) +
                       fy * ((1 - fx) * at(iy + 1, ix) + fx * at(iy + 1, ix + 1));
            }
            mapX.at<float>(y, x) = float(x + d[0]);
            mapY.at<float>(y, x) = float(y + d[1]);
        }
    cv::Mat fixedXY, fixedFraction;
    cv::convertMaps(mapX, mapY, fixedXY, fixedFraction, CV_16SC2);
    mapX.release();
    mapY.release();
    cv::setNumThreads(1);
    cv::Mat source(kHeight, kWidth, CV_16UC3, image.data()), target(kHeight, kWidth, CV_16UC3);
    target.setTo(cv::Scalar::all(0));

    // This optimised build's vector rows against its plain rows on a corner of the image: the
    // same samples, or the figure means nothing.
    {
        const int32_t side = 512;
        std::vector<uint16_t> vector(size_t(side) * side * 3), plain;
        for (int32_t y = 0; y < side; ++y)
            std::copy_n(image.begin() + int64_t(y) * kWidth * 3, side * 3, vector.begin() + int64_t(y) * side * 3);
        plain = vector;
        const CXRect corner(0, 0, side, side);
        correction.CorrectRGB(vector.data(), corner, corner, 100);
        const bool simd = IsSimdEnabled();
        SetSimdEnabled(false);
        correction.CorrectRGB(plain.data(), corner, corner, 100);
        SetSimdEnabled(simd);
        std::printf("tilt/shift vector rows give the plain rows' samples: %s\n", vector == plain ? "yes" : "NO");
        if (vector != plain) {
            state.SkipWithError("the vector rows differ from the plain rows");
            return;
        }
    }

    const CXRect rect(0, 0, kWidth, kHeight);
    const double pixels = double(kWidth) * kHeight;
    std::vector<double> ours, remap, ratio;
    for (auto _ : state) {
        ours.push_back(Seconds([&] { correction.CorrectRGB(image.data(), rect, rect, 100); }) * 1e9 / pixels);
        remap.push_back(
            Seconds([&] { cv::remap(source, target, fixedXY, fixedFraction, cv::INTER_CUBIC, cv::BORDER_REPLICATE); }) *
            1e9 / pixels);
        ratio.push_back(ours.back() / remap.back());
        benchmark::DoNotOptimize(image.data());
        benchmark::DoNotOptimize(target.data);
    }
    state.counters["ours ns/px"] = Median(ours);
    state.counters["remap ns/px"] = Median(remap);
    state.counters["ours/remap"] = Median(ratio);
    std::printf("100 MP RGB behind a tilt/shift adapter, one core, medians of %zu interleaved rounds: fall-off and "
                "geometry %.2f ns/px, cubic remap %.2f ns/px (ratio %.2f, goal <= 1.0)\n",
                ours.size(), Median(ours), Median(remap), Median(ratio));
    FreeLensCorrectionCache();
}
BENCHMARK(BM_TiltShiftCorrectionOverRemap)->Unit(benchmark::kMillisecond)->Iterations(5);
