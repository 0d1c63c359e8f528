// The straightening of a 100-megapixel 16-bit RGB image by 3 degrees on one core: the quarter
// turn, border and three eight-tap Lanczos shears of the rotation beside OpenCV's affine warp
// with its 64-tap Lanczos-4 kernel on the same image, to an output of the same bounding size.
// Both make their result anew in every round and run in turn, the order changing from round to
// round, so that the machine's state is shared alike; the figures are megapixels per second and
// their time ratio (ours over the warp).
#include "URotateRect.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {
constexpr int32_t kWidth = 12240;
constexpr int32_t kHeight = 8170;
constexpr double kDegrees = 3;

template <class tWork>
double Seconds(tWork work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}   // namespace

static void BM_RotateRectOverWarpAffine(benchmark::State& state)
{
    std::vector<uint16_t> image(size_t(kWidth) * kHeight * 3);
    std::mt19937 random(3);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint16_t((i / 3 % kWidth + i / (size_t(kWidth) * 3)) % 30000 + random() % 4096);
    cv::setNumThreads(1);
    const cv::Mat source(kHeight, kWidth, CV_16UC3, image.data());
    const CTemplateRect<double> frame(0, 0, kWidth, kHeight);
    CTemplateRect<double> moved = frame;
    const CTemplateRect<double> bounds = RotatedBoundingRect(moved, kDegrees);
    const cv::Size size(int(std::lround(bounds.Width())), int(std::lround(bounds.Height())));
    cv::Mat matrix = cv::getRotationMatrix2D(cv::Point2f((kWidth - 1) / 2.0f, (kHeight - 1) / 2.0f), kDegrees, 1.0);
    matrix.at<double>(0, 2) += (size.width - kWidth) / 2.0;
    matrix.at<double>(1, 2) += (size.height - kHeight) / 2.0;

    double ours = 0, warp = 0;
    int32_t round = 0, outWidth = 0, outHeight = 0;
    for (auto _ : state) {
        auto runOurs = [&] {
            ours += Seconds([&] {
                std::unique_ptr<uint16_t[]> turned = RotateRect(image.data(), kWidth, kHeight, outWidth, outHeight, kDegrees);
                benchmark::DoNotOptimize(turned.get());
            });
        };
        auto runWarp = [&] {
            warp += Seconds([&] {
                cv::Mat target;
                cv::warpAffine(source, target, matrix, size, cv::INTER_LANCZOS4, cv::BORDER_CONSTANT);
                benchmark::DoNotOptimize(target.data);
            });
        };
        if (round++ % 2 == 0) {
            runOurs();
            runWarp();
        } else {
            runWarp();
            runOurs();
        }
    }
    const double megapixels = double(kWidth) * kHeight * double(state.iterations()) / 1e6;
    state.counters["ours MP/s"] = megapixels / ours;
    state.counters["warp MP/s"] = megapixels / warp;
    state.counters["ours/warp"] = ours / warp;
    std::printf("100 MP 16-bit RGB by %g degrees to %d x %d, one core: RotateRect %.2f MP/s, Lanczos-4 warpAffine "
                "%.2f MP/s (time ratio %.2f, goal <= 1.0)\n",
                kDegrees, outWidth, outHeight, megapixels / ours, megapixels / warp, ours / warp);
}
BENCHMARK(BM_RotateRectOverWarpAffine)->Unit(benchmark::kMillisecond)->Iterations(4);
