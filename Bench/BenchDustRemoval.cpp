// Dust removal over a 100-megapixel 16-bit RGB image on one core: RemoveDustRaw of 30 points of
// one radius (10, 30 or 100) and ComputeDustGainMaps for the same points, beside OpenCV's Telea
// inpainting (reach R, the disk as its mask) of the same correction squares, channel by channel
// as it takes 16-bit pictures. The three run in turn, the order changing from round to round;
// the figures are seconds per 30 points and the time ratios (ours over the inpainting).
// Inpainting with a reach of 100 costs minutes per round, so at that radius it covers a few of
// the squares each round, a different few every time, and its time is scaled to 30.
#include "UDust2.h"
#include "UDustPoint.h"
#include "UGeometry.h"
#include "URawCrop.h"

#include "BenchTable.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/photo.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {
constexpr int32_t kWidth = 12240;
constexpr int32_t kHeight = 8170;
constexpr int32_t kPoints = 30;

template <class tWork>
double Seconds(tWork work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The 100-megapixel picture: a gentle ramp with grain everywhere, fine texture and a soft dust
// disk (25 % at the centre) around each of 30 points on a 6 x 5 grid. Made once per radius.
struct sScene {
    int32_t fRadius = 0;
    std::vector<uint16_t> fImage;
    std::vector<CDustPoint> fPoints;
};

sScene& Scene(int32_t radius)
{
    static sScene scene;
    if (scene.fRadius == radius)
        return scene;
    scene.fRadius = radius;
    scene.fImage.resize(size_t(kWidth) * kHeight * 3);
    uint32_t state = 12345;
    for (int32_t y = 0; y < kHeight; ++y) {
        uint16_t* row = &scene.fImage[size_t(y) * kWidth * 3];
        for (int32_t x = 0; x < kWidth; ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const uint32_t base = 14000u + uint32_t(x) / 2u + uint32_t(y) / 3u + (state & 1023u);
            row[3 * x] = uint16_t(base);
            row[3 * x + 1] = uint16_t(base * 9 / 10);
            row[3 * x + 2] = uint16_t(base * 7 / 10);
        }
    }
    scene.fPoints.clear();
    for (int32_t k = 0; k < kPoints; ++k) {
        CDustPoint point;
        point.X = (k % 6 + 0.5) * kWidth / 6 + 0.3;
        point.Y = (k / 6 + 0.5) * kHeight / 5 + 0.6;
        point.Radius = radius;
        point.Amount = 5;
        scene.fPoints.push_back(point);
        const int32_t reach = radius + 12;
        for (int32_t y = int32_t(point.Y) - reach; y <= int32_t(point.Y) + reach; ++y)
            for (int32_t x = int32_t(point.X) - reach; x <= int32_t(point.X) + reach; ++x) {
                const double t = std::hypot(x - point.X, y - point.Y) / radius;
                const double dust = t >= 1 ? 0 : t < 0.5 ? 0.25 : 0.125 * (1 + std::cos(M_PI * (t - 0.5) / 0.5));
                const double f = (1 + 0.06 * std::sin(x / 1.3) * std::cos(y / 1.7)) * (1 - dust);
                uint16_t* p = &scene.fImage[(size_t(y) * kWidth + size_t(x)) * 3];
                for (int32_t c = 0; c < 3; ++c)
                    p[c] = uint16_t(std::min(65535.0, p[c] * f));
            }
    }
    return scene;
}

// The correction square of a point: side 2 trunc(R) + 20 around the truncated centre.
cv::Rect Square(const CDustPoint& point)
{
    const int32_t r = int32_t(point.Radius);
    return cv::Rect(int32_t(point.X) - r - 10, int32_t(point.Y) - r - 10, 2 * r + 20, 2 * r + 20);
}
}   // namespace

static void BM_DustRemovalOverInpainting(benchmark::State& state)
{
    const int32_t radius = int32_t(state.range(0));
    sScene& scene = Scene(radius);
    cv::setNumThreads(1);
    cv::Mat image(kHeight, kWidth, CV_16UC3, scene.fImage.data());
    // What RemoveDustRaw changes, to put back after each round; the regions the gain maps are
    // computed from (side 2 ceil(R) + 20 around the point).
    std::vector<cv::Mat> saved, regions;
    std::vector<uint16_t*> regionPixels;
    for (const CDustPoint& point : scene.fPoints) {
        saved.push_back(image(Square(point)).clone());
        const int32_t side = 2 * int32_t(std::ceil(point.Radius)) + 20;
        regions.push_back(
            image(cv::Rect(int32_t(point.X) - side / 2, int32_t(point.Y) - side / 2, side, side)).clone());
        regionPixels.push_back(regions.back().ptr<uint16_t>());
    }
    // The inpainting's mask: the disk of the point in its square.
    const cv::Rect first = Square(scene.fPoints[0]);
    cv::Mat mask(first.height, first.width, CV_8UC1);
    for (int32_t i = 0; i < mask.rows; ++i)
        for (int32_t j = 0; j < mask.cols; ++j)
            mask.at<uint8_t>(i, j) =
                std::hypot(first.x + j - scene.fPoints[0].X, first.y + i - scene.fPoints[0].Y) < radius;
    const int32_t inpainted = radius >= 100 ? 2 : kPoints;
    sRawCrop crop;
    crop.fCCDType = 4;
    crop.fIRFilter = 1;
    crop.fDustPoints = scene.fPoints;

    double ours = 0, maps = 0, anchor = 0;
    int32_t round = 0, anchorSquares = 0;
    for (auto _ : state) {
        auto runOurs = [&] {
            ours += Seconds([&] {
                RemoveDustRaw(&crop, scene.fImage.data(), CXRect(0, 0, kWidth, kHeight));
                benchmark::DoNotOptimize(scene.fImage.data());
            });
            for (size_t k = 0; k < saved.size(); ++k)
                saved[k].copyTo(image(Square(scene.fPoints[k])));
        };
        auto runMaps = [&] {
            std::vector<CDustPoint> points = scene.fPoints;
            maps += Seconds([&] {
                ComputeDustGainMaps(regionPixels, points);
                benchmark::DoNotOptimize(points.data());
            });
        };
        auto runInpainting = [&] {
            for (int32_t n = 0; n < inpainted; ++n) {
                const CDustPoint& point = scene.fPoints[size_t((round * inpainted + n) % kPoints)];
                anchor += Seconds([&] {
                    cv::Mat planes[3], filled[3], merged;
                    cv::split(image(Square(point)), planes);
                    for (int32_t c = 0; c < 3; ++c)
                        cv::inpaint(planes[c], mask, filled[c], radius, cv::INPAINT_TELEA);
                    cv::merge(filled, 3, merged);
                    benchmark::DoNotOptimize(merged.data);
                });
                ++anchorSquares;
            }
        };
        switch (round++ % 3) {
        case 0:
            runOurs();
            runMaps();
            runInpainting();
            break;
        case 1:
            runInpainting();
            runOurs();
            runMaps();
            break;
        default:
            runMaps();
            runInpainting();
            runOurs();
            break;
        }
    }
    const double rounds = double(state.iterations());
    const double oursPer = ours / rounds, mapsPer = maps / rounds, anchorPer = anchor * kPoints / anchorSquares;
    state.counters["RemoveDustRaw s"] = oursPer;
    state.counters["ComputeDustGainMaps s"] = mapsPer;
    state.counters["Telea s"] = anchorPer;
    std::printf("100 MP 16-bit RGB, one core, 30 points of radius %d: RemoveDustRaw %.3f s, ComputeDustGainMaps "
                "%.3f s, Telea inpainting (reach %d, %d squares timed, scaled to 30) %.3f s; time ratios %.3f and "
                "%.3f (goal <= 3)\n",
                radius, oursPer, mapsPer, radius, anchorSquares, anchorPer, oursPer / anchorPer, mapsPer / anchorPer);
    const std::string what = "dust removal, 30 x radius " + std::to_string(radius);
    BenchTable::Add(what, BenchTable::Format("RemoveDustRaw %.3f s", oursPer),
                    BenchTable::Format("Telea reach R per 30 squares %.3f s", anchorPer),
                    BenchTable::Format("%.3f", oursPer / anchorPer), "<= 3");
    BenchTable::Add("dust gain maps, 30 x radius " + std::to_string(radius),
                    BenchTable::Format("ComputeDustGainMaps %.3f s", mapsPer),
                    BenchTable::Format("Telea reach R per 30 squares %.3f s", anchorPer),
                    BenchTable::Format("%.3f", mapsPer / anchorPer), "<= 3");
}
BENCHMARK(BM_DustRemovalOverInpainting)->Arg(10)->Arg(30)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);
