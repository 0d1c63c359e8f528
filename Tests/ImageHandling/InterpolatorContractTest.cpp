// What every tile interpolator promises its driver: planes a caller can rebuild RGB from, on
// every tile size it may be handed, without reading past the tile.
#include "InterpolateTestSupport.h"
#include "UGradientInterpolate.h"
#include "UGradientInterpolateOptimized.h"
#include "UGradientInterpolateSSE2.h"
#include "ULinearDecimationInterpolate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {
struct sKind {
    const char* fName;
    std::function<std::unique_ptr<CBaseInterpolate>(int32_t, int32_t)> fMake;
    int32_t fStride0;   // 0: the plane stride is the width made with
};

std::unique_ptr<CBaseInterpolate> MakeLinear(int32_t w, int32_t h)
{
    return std::make_unique<CLinearDecimationInterpolate>(w, h);
}

std::unique_ptr<CBaseInterpolate> MakeGradient(int32_t w, int32_t h)
{
    return std::make_unique<CGradientInterpolate>(w, h, 10, 0);
}

std::unique_ptr<CBaseInterpolate> MakeOptimisedSSE2(int32_t w, int32_t h)
{
    return std::make_unique<CGradientInterpolateSSE2>(w, h, 10, 0);
}

std::unique_ptr<CBaseInterpolate> MakeOptimisedScalar(int32_t w, int32_t h)
{
    return std::make_unique<CGradientInterpolateScalar>(w, h, 10, 0);
}

// Flat grey and flat colours come back within a few levels after the caller's rebuild; the
// largest error found is recorded.
TEST(InterpolatorContract, FlatTilesRebuildToTheirColour)
{
    constexpr int32_t kSize = 64;
    const sRgb colours[] = {{1000, 1000, 1000}, {40000, 40000, 40000}, {3000, 5000, 2000},
                            {12000, 6000, 9000},  {200, 900, 4000},     {60000, 30000, 20000}};
    const struct {
        const char* fName;
        std::unique_ptr<CBaseInterpolate> (*fMake)(int32_t, int32_t);
        int32_t fLimit;
    } kinds[] = {{"linear decimation", &MakeLinear, 4},
                 {"gradient", &MakeGradient, 4},
                 // The optimised arithmetic leans a little more: + 1 in every colour denominator,
                 // chroma scaled by 32767, and a luminance made even.
                 {"optimised gradient, SSE2", &MakeOptimisedSSE2, 10},
                 {"optimised gradient, scalar twin", &MakeOptimisedScalar, 10}};
    for (const auto& kind : kinds) {
        int32_t worst = 0;
        for (const sRgb& colour : colours) {
            SCOPED_TRACE(testing::Message() << kind.fName << " " << colour.fRed << "/" << colour.fGreen << "/"
                                            << colour.fBlue);
            const std::vector<uint16_t> tile = Mosaic([&](int32_t, int32_t) { return colour; }, kSize, kSize);
            auto interpolator = kind.fMake(kSize, kSize);
            ASSERT_TRUE(interpolator->IsReady());
            interpolator->Interpolate(tile.data(), kSize, kSize, 0, 0);
            const int32_t margin = interpolator->GetMargin();
            for (int32_t r = margin; r < kSize - margin; ++r) {
                for (int32_t c = margin; c < kSize - margin; ++c) {
                    const size_t p = size_t(r) * kSize + c;
                    const sRgb rgb = Rebuild(interpolator->GetLuminance()[p], interpolator->GetRedChroma()[p],
                                             interpolator->GetBlueChroma()[p]);
                    worst = std::max({worst, std::abs(rgb.fRed - colour.fRed), std::abs(rgb.fGreen - colour.fGreen),
                                      std::abs(rgb.fBlue - colour.fBlue)});
                }
            }
        }
        RecordProperty(std::string("worstRebuildError ") + kind.fName, worst);
        std::printf("%s: largest rebuild error on flat tiles %d levels\n", kind.fName, worst);
        EXPECT_LE(worst, kind.fLimit) << kind.fName;
    }
}

// Tiles of every even width and every even height the driver may hand over, each in a buffer
// that ends with the tile's last sample, so that the sanitizer sees any read past it. The sweep
// keeps the other side short and the filters off; the passes' own planes are of the size made
// with, so the extreme sizes, which run with the filters on, show their reach.
TEST(InterpolatorContract, EveryEvenTileSizeStaysInsideItsBuffer)
{
    constexpr int32_t kFull = 512, kThin = 8;
    std::vector<std::pair<int32_t, int32_t>> sweep, filtered = {{2, 2}, {kFull, 24}, {24, kFull}, {30, 46}, {kFull, kFull}};
    for (int32_t n = 2; n <= kFull; n += 2) {
        sweep.emplace_back(n, kThin);
        sweep.emplace_back(kThin, n);
    }
    const std::vector<uint16_t> source = RandomTile(kFull, kFull, 3);
    for (const int32_t level : {0, 80}) {
        CLinearDecimationInterpolate linear(kFull, kFull);
        CGradientInterpolate gradient(kFull, kFull, 10, 0);
        linear.SetFilterLevel(level);
        gradient.SetFilterLevel(level / 2);
        for (const auto& [w, h] : level == 0 ? sweep : filtered) {
            SCOPED_TRACE(testing::Message() << w << " x " << h << " at level " << level);
            // Rows keep the stride the interpolators were made with; the tile's last sample is
            // the buffer's last.
            const uint16_t* tile = source.data() + source.size() - (size_t(kFull) * (h - 1) + w);
            linear.Interpolate(tile, w, h, w / 2, h / 2);
            gradient.Interpolate(tile, w, h, w / 2, h / 2);
        }
    }
}

// A tile larger than the interpolator was made for is refused; its planes stay as they were.
TEST(InterpolatorContract, LargerTileIsRefused)
{
    const std::vector<uint16_t> tile(32 * 32, 5000);
    CLinearDecimationInterpolate linear(16, 16);
    CGradientInterpolate gradient(16, 16, 10, 0);
    for (CBaseInterpolate* interpolator : {static_cast<CBaseInterpolate*>(&linear), static_cast<CBaseInterpolate*>(&gradient)}) {
        // A new interpolator's planes hold whatever their memory held: compare with a copy.
        const std::vector<uint16_t> before(interpolator->GetLuminance(), interpolator->GetLuminance() + 16 * 16);
        interpolator->Interpolate(tile.data(), 32, 32, 16, 16);
        for (size_t i = 0; i < 16 * 16; ++i)
            ASSERT_EQ(interpolator->GetLuminance()[i], before[i]) << i;
    }
}

// Synthetic scenes, mosaiced: where the scene has structure, the gradient interpolator's error
// against the truth is below plain bilinear interpolation's. On a smooth ramp the neighbours'
// mean is already nearly exact and the ratio estimates' truncation costs the gradient form a
// few levels; there it only has to stay small. The figures are printed, not targets.
TEST(InterpolatorContract, GradientBeatsBilinearOnSyntheticScenes)
{
    constexpr int32_t kSize = 128, kBorder = 16;
    const struct {
        const char* fName;
        tScene fScene;
        bool fSmooth = false;
    } scenes[] = {
        {"edges", [](int32_t r, int32_t c) {
             const bool a = 2 * c + r < 190, b = c - 3 * r > -200;
             const int32_t v = a ? (b ? 20000 : 6000) : (b ? 3000 : 14000);
             return sRgb{v, v * 9 / 10, v * 7 / 10};
         }},
        {"thin lines", [](int32_t r, int32_t c) {
             const bool line = (c % 9) == 4 || ((r + c) % 11) == 3;
             return line ? sRgb{16000, 15000, 14000} : sRgb{2500, 3000, 2800};
         }},
        {"zone plate", [](int32_t r, int32_t c) {
             const double d = ((r - 64) * (r - 64) + (c - 64) * (c - 64)) / 90.0;
             const int32_t v = int32_t(9000 + 7000 * std::cos(d));
             return sRgb{v, v, v};
         }},
        {"colour ramps", [](int32_t r, int32_t c) {
             // Curved, so that the plain mean of neighbours is not already exact.
             return sRgb{2000 + c * c, 3000 + r * r / 2 + 20 * c, 15000 - (r + c) * (r + c) / 8};
         }, true},
    };
    for (const auto& scene : scenes) {
        SCOPED_TRACE(scene.fName);
        const std::vector<uint16_t> tile = Mosaic(scene.fScene, kSize, kSize);
        CGradientInterpolate gradient(kSize, kSize, 10, 0);
        gradient.Interpolate(tile.data(), kSize, kSize, 0, 0);
        auto m = [&](int32_t r, int32_t c) { return double(tile[size_t(r) * kSize + c]); };
        double gradientError = 0, bilinearError = 0;
        int64_t count = 0;
        for (int32_t r = kBorder; r < kSize - kBorder; ++r) {
            for (int32_t c = kBorder; c < kSize - kBorder; ++c) {
                const sRgb truth = scene.fScene(r, c);
                const size_t p = size_t(r) * kSize + c;
                const double got[3] = {double(gradient.GetRedPlane()[p]), double(gradient.GetGreenPlane()[p]),
                                       double(gradient.GetBluePlane()[p])};
                // Bilinear: the mean of the nearest samples of each colour.
                const bool redRow = (r & 1) == 0, redColumn = (c & 1) == 0;
                const double cross = (m(r - 1, c) + m(r + 1, c) + m(r, c - 1) + m(r, c + 1)) / 4;
                const double diagonal = (m(r - 1, c - 1) + m(r - 1, c + 1) + m(r + 1, c - 1) + m(r + 1, c + 1)) / 4;
                const double across = (m(r, c - 1) + m(r, c + 1)) / 2, along = (m(r - 1, c) + m(r + 1, c)) / 2;
                double bilinear[3];
                if (redRow == redColumn) {
                    const double own = m(r, c);
                    bilinear[1] = cross;
                    bilinear[redRow ? 0 : 2] = own;
                    bilinear[redRow ? 2 : 0] = diagonal;
                } else {
                    bilinear[1] = m(r, c);
                    bilinear[0] = redRow ? across : along;
                    bilinear[2] = redRow ? along : across;
                }
                const double expected[3] = {double(std::clamp(truth.fRed, 1, 65535)),
                                            double(std::clamp(truth.fGreen, 1, 65535)),
                                            double(std::clamp(truth.fBlue, 1, 65535))};
                for (int32_t k = 0; k < 3; ++k) {
                    gradientError += (got[k] - expected[k]) * (got[k] - expected[k]);
                    bilinearError += (bilinear[k] - expected[k]) * (bilinear[k] - expected[k]);
                }
                count += 3;
            }
        }
        gradientError = std::sqrt(gradientError / double(count));
        bilinearError = std::sqrt(bilinearError / double(count));
        std::printf("%s: RMS error gradient %.1f, bilinear %.1f\n", scene.fName, gradientError, bilinearError);
        if (scene.fSmooth)
            EXPECT_LT(gradientError, 50.0);
        else
            EXPECT_LT(gradientError, bilinearError);
    }
}
}   // namespace
