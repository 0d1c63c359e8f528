// The radial lens corrections of a development on a 100-megapixel 16-bit RGB image, one core:
// fall-off then lateral aberration and distortion (flags 7), beside OpenCV's cubic remap of the
// same image with precomputed fixed-point maps of the same distortion field. Both run in turn in
// every round, so that the machine's state is shared alike; the figures are nanoseconds per
// pixel and their ratio (ours over the remap).
#include "UCorrectChromaticAberration.h"
#include "ULcacLensData.h"
#include "ULensInfo.h"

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
