// Local contrast over a 100-megapixel 16-bit RGB image on one core: ApplyClarifyMap with a map
// built from the image's 1200-pixel preview, beside OpenCV's contrast-limited adaptive histogram
// equalisation (20 x 20 tiles) of the same image's 16-bit luminance plane. Both make their
// result anew in every round and run in turn, the order changing from round to round; the
// figures are megapixels per second and their time ratio (ours over CLAHE).
#include "UClarify.h"
#include "UGeometry.h"

#include "BenchTable.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace {
constexpr int32_t kWidth = 12240;
constexpr int32_t kHeight = 8170;
constexpr int32_t kPreviewWidth = 1200;

template <class tWork>
double Seconds(tWork work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}   // namespace

static void BM_ApplyClarifyMapOverClahe(benchmark::State& state)
{
    // A textured scene with dark and bright regions.
    std::vector<uint16_t> image(size_t(kWidth) * kHeight * 3);
    std::mt19937 random(5);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            const uint32_t base = 800u + uint32_t(x) * 3u + uint32_t((y / 600) % 3) * 9000u;
            uint16_t* p = &image[(size_t(y) * kWidth + x) * 3];
            const uint32_t noise = random() % 2048;
            p[0] = uint16_t(base + noise);
            p[1] = uint16_t(base * 9 / 10 + noise);
            p[2] = uint16_t(base * 7 / 10 + noise);
        }
    // The preview, 1200 pixels wide: the nearest pixel of the image.
    const int32_t pw = kPreviewWidth, ph = int32_t(int64_t(kHeight) * kPreviewWidth / kWidth);
    std::vector<uint16_t> preview(size_t(pw) * ph * 3);
    for (int32_t y = 0; y < ph; ++y)
        for (int32_t x = 0; x < pw; ++x)
            for (int32_t c = 0; c < 3; ++c)
                preview[(size_t(y) * pw + x) * 3 + c] =
                    image[(size_t(int64_t(y) * kHeight / ph) * kWidth + size_t(int64_t(x) * kWidth / pw)) * 3 + c];
    const std::unique_ptr<CClarifyMap> map(BuildClarifyMap(preview.data(), pw, ph, Matrix3x1(1, 1, 1), 30, 40));
    // The luminance plane CLAHE equalises.
    std::vector<uint16_t> luminance(size_t(kWidth) * kHeight);
    for (size_t i = 0; i < luminance.size(); ++i)
        luminance[i] = uint16_t((299u * image[i * 3] + 587u * image[i * 3 + 1] + 114u * image[i * 3 + 2]) / 1000u);
    cv::setNumThreads(1);
    const cv::Mat plane(kHeight, kWidth, CV_16UC1, luminance.data());
    cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(2.0, cv::Size(20, 20));

    std::vector<uint16_t> work(image.size());
    double ours = 0, anchor = 0;
    int32_t round = 0;
    for (auto _ : state) {
        auto runOurs = [&] {
            std::copy(image.begin(), image.end(), work.begin());
            ours += Seconds([&] {
                ApplyClarifyMap(work.data(), CXRect(0, 0, kWidth, kHeight), kHeight, map.get(), Matrix3x1(1, 1, 1));
                benchmark::DoNotOptimize(work.data());
            });
        };
        auto runClahe = [&] {
            anchor += Seconds([&] {
                cv::Mat equalised;
                clahe->apply(plane, equalised);
                benchmark::DoNotOptimize(equalised.data);
            });
        };
        if (round++ % 2 == 0) {
            runOurs();
            runClahe();
        } else {
            runClahe();
            runOurs();
        }
    }
    const double megapixels = double(kWidth) * kHeight * double(state.iterations()) / 1e6;
    state.counters["ours MP/s"] = megapixels / ours;
    state.counters["CLAHE MP/s"] = megapixels / anchor;
    state.counters["ours/CLAHE"] = ours / anchor;
    std::printf("100 MP 16-bit RGB, one core: ApplyClarifyMap (map of a %d x %d preview) %.1f MP/s, CLAHE 20 x 20 "
                "on the 16-bit luminance %.1f MP/s (time ratio %.2f, goal <= 1.0)\n",
                pw, ph, megapixels / ours, megapixels / anchor, ours / anchor);
    BenchTable::Add("clarity apply, 100 MP RGB16", BenchTable::Format("%.1f MP/s", megapixels / ours),
                    BenchTable::Format("CLAHE 20x20 on luminance %.1f MP/s", megapixels / anchor),
                    BenchTable::Format("%.2f", ours / anchor), "<= 1.0");
}
BENCHMARK(BM_ApplyClarifyMapOverClahe)->Unit(benchmark::kMillisecond)->Iterations(4);
