// The gradient tile interpolator: set-up, the colour passes against an independent model, and
// the output stage.
#include "GradientInterpolateModel.h"
#include "InstalledDebugManager.h"
#include "InterpolateTestSupport.h"
#include "NumpyReference.h"
#include "UGradientInterpolate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {
// Reaches the planes and steps the interface keeps to itself.
class CGradientProbe : public CGradientInterpolate {
public:
    using CGradientInterpolate::CGradientInterpolate;
    using CGradientInterpolate::ConvertAndClamp;
    using CGradientInterpolate::YccFilter;
    using CGradientInterpolate::fBlue;
    using CGradientInterpolate::fBlueChroma;
    using CGradientInterpolate::fEdgeWeight;
    using CGradientInterpolate::fGreen;
    using CGradientInterpolate::fLuma;
    using CGradientInterpolate::fLumaRaw;
    using CGradientInterpolate::fRed;
    using CGradientInterpolate::fRedChroma;
    using CGradientInterpolate::fYccLevel;
};

// Every sample of the planes inside the border satisfies `check`.
template <class F>
void ForInterior(int32_t width, int32_t height, int32_t border, F check)
{
    for (int32_t r = border; r < height - border; ++r)
        for (int32_t c = border; c < width - border; ++c)
            check(r, c, size_t(r) * width + c);
}

void SetKey(CDebugManager& manager, std::string name, double value)
{
    manager.SetKey(name, false, value);
}

TEST(GradientInterpolate, SetUp)
{
    const struct {
        int32_t fNoise;
        double fGain;
        uint16_t fLevel;
    } noises[] = {{250, 2, 100}, {2, 0, 4}, {50, 0, 50}, {25, 2, 13}, {9, 2, 5}, {7, -1, 4}, {1000, 0, 100}};
    for (const auto& n : noises) {
        SCOPED_TRACE(n.fNoise);
        EXPECT_EQ(CGradientInterpolate(8, 8, n.fNoise, n.fGain).GetNoiseLevel(), n.fLevel);
    }
    const struct {
        int32_t fLevel, fMargin;
    } margins[] = {{0, 16}, {5, 30}, {9, 30}, {-3, 30}, {10, 30}, {20, 40}, {40, 60}, {50, 60}};
    CGradientInterpolate interpolator(8, 8, 0, 0);
    for (const auto& m : margins) {
        SCOPED_TRACE(m.fLevel);
        interpolator.SetFilterLevel(m.fLevel);
        EXPECT_EQ(interpolator.GetMargin(), m.fMargin);
        EXPECT_EQ(GetGradientInterpolateMargin(m.fLevel), m.fMargin);
    }
    EXPECT_EQ(CGradientInterpolate(13, 510, 0, 0).GetTileWidth(), 16);
    EXPECT_EQ(CGradientInterpolate(13, 510, 0, 0).GetTileHeight(), 512);
    EXPECT_FALSE(CGradientInterpolate(0, 8, 0, 0).IsReady());
}

TEST(GradientInterpolate, YccFilterKeyTakesTheLevel)
{
    CInstalledDebugManager<> debug;
    CGradientInterpolate interpolator(8, 8, 0, 0);
    interpolator.SetFilterLevel(12);
    EXPECT_EQ(interpolator.GetChromaLevel(), 12);
    EXPECT_EQ(interpolator.GetYccLevel(), 0);
    SetKey(debug.fManager, "yccFilter", 1);
    interpolator.SetFilterLevel(12);
    EXPECT_EQ(interpolator.GetYccLevel(), 12);
    EXPECT_EQ(interpolator.GetChromaLevel(), 0);
    EXPECT_EQ(interpolator.GetMargin(), 16);
}

// All gradients 0: the thresholds are 8, every direction is chosen, and every plane holds the
// sample.
TEST(GradientInterpolate, FlatTileKeepsItsLevelEverywhere)
{
    constexpr int32_t kSize = 48;
    const std::vector<uint16_t> flat(kSize * kSize, 777);
    for (const bool unfiltered : {false, true}) {
        SCOPED_TRACE(unfiltered);
        CGradientInterpolate interpolator(kSize, kSize, 10, 0);
        interpolator.fUnfilteredOutput = unfiltered;
        interpolator.Interpolate(flat.data(), kSize, kSize, 0, 0);
        ForInterior(kSize, kSize, 8, [&](int32_t, int32_t, size_t p) {
            ASSERT_EQ(interpolator.GetDirections()[p], 0x08FF) << p;
            ASSERT_EQ(interpolator.GetGreenPlane()[p], 777) << p;
            ASSERT_EQ(interpolator.GetRedPlane()[p], 777) << p;
            ASSERT_EQ(interpolator.GetBluePlane()[p], 777) << p;
        });
        ForInterior(kSize, kSize, 12, [&](int32_t, int32_t, size_t p) {
            ASSERT_EQ(interpolator.GetLuminance()[p], 777) << p;
            ASSERT_EQ(interpolator.GetRedChroma()[p], 0) << p;
            ASSERT_EQ(interpolator.GetBlueChroma()[p], 0) << p;
        });
    }
}

// Greens below the noise level take ratio 1: at a red site the axial estimates are the red
// itself and the diagonal ones the mean of red and blue, so green = (4 R + 4 (R + B) / 2) / 8.
TEST(GradientInterpolate, DarkGreensUseRatioOne)
{
    constexpr int32_t kSize = 40;
    const std::vector<uint16_t> tile = Mosaic([](int32_t, int32_t) { return sRgb{1000, 50, 3000}; }, kSize, kSize);
    CGradientInterpolate interpolator(kSize, kSize, 100, 0);
    interpolator.Interpolate(tile.data(), kSize, kSize, 0, 0);
    ForInterior(kSize, kSize, 8, [&](int32_t r, int32_t c, size_t p) {
        if ((r & 1) != (c & 1))
            return;
        ASSERT_EQ(interpolator.GetGreenPlane()[p], (r & 1) ? 2500 : 1500) << r << "," << c;
    });
}

// A vertical edge: beside it the smooth directions run along it, and the green comes from the
// greens above and below, so it keeps the level of its own side.
TEST(GradientInterpolate, VerticalEdgeChoosesNorthAndSouth)
{
    constexpr int32_t kSize = 64;
    const std::vector<uint16_t> tile = Mosaic(
        [](int32_t, int32_t c) { return c < 32 ? sRgb{8000, 8000, 8000} : sRgb{2000, 2000, 2000}; }, kSize, kSize);
    CGradientInterpolate interpolator(kSize, kSize, 10, 0);
    interpolator.Interpolate(tile.data(), kSize, kSize, 0, 0);
    for (int32_t r = 10; r < kSize - 10; ++r) {
        for (const int32_t c : {30, 31, 32, 33}) {
            SCOPED_TRACE(testing::Message() << r << "," << c);
            const size_t p = size_t(r) * kSize + c;
            const uint16_t code = interpolator.GetDirections()[p];
            EXPECT_EQ(code & 0x5, 0x5) << std::hex << code;
            EXPECT_NE(code, 0x08FF);
            if ((r & 1) == (c & 1)) {
                EXPECT_NEAR(interpolator.GetGreenPlane()[p], c < 32 ? 8000 : 2000, 1);
            }
        }
    }
}

// Around a red site, the samples along its NE-SW diagonal and the two lines beside it swing
// between the extremes: that diagonal's raw gradient sums past 32,767 and must stay the
// roughest, not wrap round to look the smoothest.
TEST(GradientInterpolate, SharpestDiagonalIsNeverChosen)
{
    constexpr int32_t kSize = 40, kRow = 20, kColumn = 20;
    std::vector<uint16_t> tile(kSize * kSize, 30000);
    const struct {
        int32_t fRow, fColumn;
        uint16_t fValue;
    } swings[] = {{0, 0, 1},      {1, -1, 1}, {-1, 1, 65535}, {-2, 2, 65535}, {1, 0, 1},
                  {0, 1, 65535},  {-1, 2, 1}, {0, -1, 1},     {-1, 0, 65535}, {-2, 1, 1}};
    for (const auto& s : swings)
        tile[size_t(kRow + s.fRow) * kSize + kColumn + s.fColumn] = s.fValue;
    CGradientInterpolate interpolator(kSize, kSize, 10, 0);
    interpolator.Interpolate(tile.data(), kSize, kSize, 0, 0);
    const uint16_t code = interpolator.GetDirections()[size_t(kRow) * kSize + kColumn];
    EXPECT_EQ(code & (1 << 4 | 1 << 6), 0) << std::hex << code;
}

// The colour passes equal the independent model on every sample of the planes.
TEST(GradientInterpolate, ColourPassesMatchNumpyModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    constexpr int32_t kSize = 48;
    const struct {
        const char* fWhat;
        std::vector<uint16_t> fTile;
    } tiles[] = {
        {"random", RandomTile(kSize, kSize, 11)},
        {"random, moderate", RandomTile(kSize, kSize, 12, 2000, 6000)},
        {"edge", Mosaic([](int32_t r, int32_t c) { return 3 * c + r < 90 ? sRgb{9000, 7000, 5000} : sRgb{900, 1500, 700}; },
                        kSize, kSize)},
        {"zone plate", Mosaic(
                           [](int32_t r, int32_t c) {
                               const double d = ((r - 24) * (r - 24) + (c - 24) * (c - 24)) / 25.0;
                               const int32_t v = int32_t(8000 + 6000 * std::cos(d));
                               return sRgb{v, v * 3 / 4 + 500, v / 2 + 300};
                           },
                           kSize, kSize)},
        {"dark greens", RandomTile(kSize, kSize, 13, 1, 60)},
    };
    for (const auto& t : tiles) {
        SCOPED_TRACE(t.fWhat);
        CGradientInterpolate interpolator(kSize, kSize, 30, 0);
        interpolator.Interpolate(t.fTile.data(), kSize, kSize, 0, 0);
        std::vector<double> data = {kSize, kSize, double(interpolator.GetNoiseLevel())};
        data.insert(data.end(), t.fTile.begin(), t.fTile.end());
        std::vector<double> expected;
        ASSERT_TRUE(RunNumpy(kGradientInterpolateModel, data, expected));
        const size_t n = size_t(kSize) * kSize;
        ASSERT_EQ(expected.size(), 4 * n);
        const uint16_t* planes[4] = {interpolator.GetGreenPlane(), interpolator.GetRedPlane(),
                                     interpolator.GetBluePlane(), interpolator.GetDirections()};
        const char* names[4] = {"green", "red", "blue", "directions"};
        for (int32_t k = 0; k < 4; ++k)
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(planes[k][i], expected[k * n + i]) << names[k] << " at " << i / kSize << "," << i % kSize;
    }
}

// The peak clamp runs in place in raster order: the neighbours above and to the left are the
// clamped ones. A plain scalar loop of that rule is the reference.
TEST(GradientInterpolateOutput, PeakClampFollowsRasterOrder)
{
    constexpr int32_t kSize = 40;
    CGradientProbe probe(kSize, kSize, 10, 0);
    probe.fUnfilteredOutput = true;
    std::vector<uint16_t> luma(kSize * kSize, 0);
    std::mt19937 random(5);
    std::uniform_int_distribution<int32_t> level(900, 1100);
    for (size_t p = 0; p < luma.size(); ++p) {
        const uint16_t v = uint16_t(level(random));
        probe.fRed[p] = probe.fGreen[p] = probe.fBlue[p] = v;
    }
    const size_t bright = 20 * kSize + 20;
    probe.fRed[bright] = probe.fGreen[bright] = probe.fBlue[bright] = 30000;
    probe.ConvertAndClamp(kSize, kSize);
    for (int32_t r = 8; r <= kSize - 9; ++r)
        for (int32_t c = 8; c <= kSize - 9; ++c)
            luma[size_t(r) * kSize + c] = probe.fGreen[size_t(r) * kSize + c];
    for (int32_t r = 8; r <= kSize - 9; ++r) {
        for (int32_t c = 8; c <= kSize - 9; ++c) {
            uint16_t lo = 65535, hi = 0;
            for (int32_t dr = -1; dr <= 1; ++dr)
                for (int32_t dc = -1; dc <= 1; ++dc)
                    if (dr || dc) {
                        lo = std::min(lo, luma[size_t(r + dr) * kSize + c + dc]);
                        hi = std::max(hi, luma[size_t(r + dr) * kSize + c + dc]);
                    }
            uint16_t& v = luma[size_t(r) * kSize + c];
            v = std::clamp(v, lo, hi);
        }
    }
    EXPECT_EQ(std::vector<uint16_t>(probe.fLumaRaw.begin(), probe.fLumaRaw.end()), luma);
    EXPECT_LE(probe.fLumaRaw[bright], 1100);
}

// The chroma noise filter: below level 31 it blends only where the edge weight is positive; from
// 31 on a final low-pass reaches every pixel.
TEST(GradientInterpolateOutput, ChromaNoiseFilterReach)
{
    constexpr int32_t kSize = 96;
    const std::vector<uint16_t> tile = Mosaic(
        [](int32_t r, int32_t c) {
            const int32_t v = (r / 8 + c / 12) % 2 ? 9000 : 3000;
            return sRgb{v + 37 * ((r * 13 + c * 7) % 23), v, v - 29 * ((r * 5 + c * 17) % 19)};
        },
        kSize, kSize);
    CGradientProbe plain(kSize, kSize, 10, 0);
    plain.Interpolate(tile.data(), kSize, kSize, 0, 0);
    for (const int32_t level : {10, 31}) {
        SCOPED_TRACE(level);
        CGradientProbe filtered(kSize, kSize, 10, 0);
        filtered.SetFilterLevel(level);
        filtered.Interpolate(tile.data(), kSize, kSize, 0, 0);
        int32_t changed = 0, changedWithoutWeight = 0, interior = 0;
        ForInterior(kSize, kSize, 12, [&](int32_t, int32_t, size_t p) {
            ++interior;
            const bool differs = filtered.fRedChroma[p] != plain.fRedChroma[p] ||
                                 filtered.fBlueChroma[p] != plain.fBlueChroma[p];
            changed += differs;
            changedWithoutWeight += differs && filtered.fEdgeWeight[p] <= 0;
        });
        EXPECT_GT(changed, 0);
        if (level < 31)
            EXPECT_EQ(changedWithoutWeight, 0);
        else
            EXPECT_GT(changedWithoutWeight, interior / 10);
    }
}

// The YCC filter averages the window's close samples only when more than 10 of them qualify.
TEST(GradientInterpolateOutput, YccWindowNeedsMoreThanTenSamples)
{
    constexpr int32_t kSize = 48;
    for (const int32_t close : {10, 11}) {
        SCOPED_TRACE(close);
        CGradientProbe probe(kSize, kSize, 10, 0);
        probe.fYccLevel = 2;
        std::fill(probe.fLumaRaw.begin(), probe.fLumaRaw.end(), 5000);
        std::fill(probe.fRedChroma.begin(), probe.fRedChroma.end(), 140);
        std::fill(probe.fBlueChroma.begin(), probe.fBlueChroma.end(), 0);
        const size_t p = size_t(24) * kSize + 24;
        probe.fLumaRaw[p] = 1000;
        probe.fRedChroma[p] = 100;
        // The pixel itself and close - 1 more of its level, along the window's top row.
        for (int32_t i = 0; i < close - 1; ++i)
            probe.fLumaRaw[size_t(16) * kSize + 16 + i] = 1000;
        probe.YccFilter(kSize, kSize);
        EXPECT_EQ(probe.fRedChroma[p], close > 10 ? (100 + 140 * (close - 1)) / close : 100);
    }
}

// "isoPush" above 0.5 adds a directional pass; sites where it finds more than two directions
// keep the luminance of the first two steps.
TEST(GradientInterpolateOutput, IsoPushDirectionalPassLeavesOpenSites)
{
    constexpr int32_t kSize = 96;
    const std::vector<uint16_t> tile = Mosaic(
        [](int32_t r, int32_t c) {
            const int32_t v = std::abs(r - c) < 2 || std::abs(r + c - 90) < 2 ? 9000 : 3000;
            return sRgb{v, v, v};
        },
        kSize, kSize);
    CInstalledDebugManager<> debug;
    SetKey(debug.fManager, "isoPush", 0.4);
    CGradientProbe light(kSize, kSize, 10, 0);
    light.Interpolate(tile.data(), kSize, kSize, 0, 0);
    SetKey(debug.fManager, "isoPush", 1.0);
    CGradientProbe full(kSize, kSize, 10, 0);
    full.Interpolate(tile.data(), kSize, kSize, 0, 0);
    int32_t open = 0, lines = 0, linesChanged = 0;
    ForInterior(kSize, kSize, 12, [&](int32_t, int32_t, size_t p) {
        if (((full.GetDirections()[p] >> 8) & 0xF) > 2) {
            ++open;
            ASSERT_EQ(full.fLuma[p], light.fLuma[p]) << p;
        } else {
            ++lines;
            linesChanged += full.fLuma[p] != light.fLuma[p];
        }
    });
    EXPECT_GT(open, 0);
    EXPECT_GT(lines, 0);
    EXPECT_GT(linesChanged, 0);

    // Unfiltered output goes without the treatment.
    CGradientProbe unfiltered(kSize, kSize, 10, 0), reference(kSize, kSize, 10, 0);
    unfiltered.fUnfilteredOutput = true;
    unfiltered.Interpolate(tile.data(), kSize, kSize, 0, 0);
    std::string name = "isoPush";
    debug.fManager.RemoveKey(name, false);
    reference.fUnfilteredOutput = true;
    reference.Interpolate(tile.data(), kSize, kSize, 0, 0);
    EXPECT_EQ(unfiltered.fLumaRaw, reference.fLumaRaw);
}
}   // namespace
