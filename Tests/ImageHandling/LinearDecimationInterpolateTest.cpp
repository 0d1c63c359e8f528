// The half-resolution tile interpolator: cells, margins, the chroma filter switch and a model
// of its arithmetic.
#include "InterpolateTestSupport.h"
#include "NumpyReference.h"
#include "ULinearDecimationInterpolate.h"

#include <gtest/gtest.h>

namespace {
TEST(LinearDecimationInterpolate, FlatGreyGivesItsLevelAndNoChromaAtAnyStrength)
{
    const std::vector<uint16_t> grey = Mosaic([](int32_t, int32_t) { return sRgb{1234, 1234, 1234}; }, 64, 64);
    for (const int32_t level : {0, 2, 30, 90}) {
        SCOPED_TRACE(level);
        CLinearDecimationInterpolate interpolator(64, 64);
        interpolator.SetFilterLevel(level);
        interpolator.Interpolate(grey.data(), 64, 64, 32, 32);
        for (size_t i = 0; i < 64 * 64; ++i) {
            ASSERT_EQ(interpolator.GetLuminance()[i], 1234) << i;
            ASSERT_EQ(interpolator.GetRedChroma()[i], 0) << i;
            ASSERT_EQ(interpolator.GetBlueChroma()[i], 0) << i;
        }
    }
}

TEST(LinearDecimationInterpolate, MarginFollowsStrength)
{
    const struct {
        int32_t fLevel, fMargin;
    } cases[] = {{0, 4}, {1, 4}, {2, 9}, {80, 48}, {82, 48}, {200, 48}, {-6, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fLevel);
        CLinearDecimationInterpolate interpolator(16, 16);
        interpolator.SetFilterLevel(c.fLevel);
        EXPECT_EQ(interpolator.GetMargin(), c.fMargin);
    }
}

TEST(LinearDecimationInterpolate, ZeroSizeIsNotReady)
{
    EXPECT_FALSE(CLinearDecimationInterpolate(0, 512).IsReady());
    EXPECT_FALSE(CLinearDecimationInterpolate(512, 0).IsReady());
    EXPECT_TRUE(CLinearDecimationInterpolate(2, 2).IsReady());
}

// Narrow tiles: one cell per row at width 2, and a single cell row at height 2, which takes the
// cell's own samples only.
TEST(LinearDecimationInterpolate, NarrowTilesTakeEachCellsOwnSamples)
{
    {
        const std::vector<uint16_t> column = {100, 50, 60, 200, 101, 51, 61, 201, 102, 52, 62, 202, 103, 53, 63, 203};
        CLinearDecimationInterpolate interpolator(2, 8);
        interpolator.Interpolate(column.data(), 2, 8, 0, 0);
        const int32_t stride = interpolator.GetStride();
        // Row 0 is a first cell row: R 100, G (50 + 60) / 2, B 200.
        EXPECT_EQ(interpolator.GetLuminance()[0], (100 + 2 * 55 + 200) / 4);
        EXPECT_EQ(interpolator.GetLuminance()[1], interpolator.GetLuminance()[0]);
        EXPECT_EQ(interpolator.GetLuminance()[stride], interpolator.GetLuminance()[0]);
        EXPECT_EQ(interpolator.GetLuminance()[6 * stride], (103 + 2 * 58 + 203) / 4);
    }
    {
        std::vector<uint16_t> row(8 * 2);
        for (int32_t c = 0; c < 8; ++c) {
            row[size_t(c)] = uint16_t((c & 1) ? 500 : 1000 + 100 * c);
            row[size_t(8 + c)] = uint16_t((c & 1) ? 3000 : 500);
        }
        CLinearDecimationInterpolate interpolator(8, 2);
        interpolator.Interpolate(row.data(), 8, 2, 0, 0);
        for (int32_t j = 0; j < 4; ++j) {
            SCOPED_TRACE(j);
            const int32_t red = 1000 + 200 * j, green = 500, blue = 3000, sum = red + 2 * green + blue;
            EXPECT_EQ(interpolator.GetLuminance()[2 * j + 1], sum >> 2);
            EXPECT_EQ(interpolator.GetRedChroma()[2 * j], ((red - green) << 15) / (sum + 1));
            EXPECT_EQ(interpolator.GetBlueChroma()[2 * j], ((blue - green) << 15) / (sum + 1));
        }
    }
}

// With unfiltered output the low-pass still runs, but the getters answer the planes before it.
TEST(LinearDecimationInterpolate, UnfilteredOutputReturnsThePlanesBeforeTheLowPass)
{
    const std::vector<uint16_t> tile = RandomTile(64, 64, 7, 1000, 9000);
    CLinearDecimationInterpolate plain(64, 64), filtered(64, 64), unfiltered(64, 64);
    filtered.SetFilterLevel(20);
    unfiltered.SetFilterLevel(20);
    unfiltered.fUnfilteredOutput = true;
    for (auto* interpolator : {&plain, &filtered, &unfiltered})
        interpolator->Interpolate(tile.data(), 64, 64, 0, 0);
    EXPECT_NE(filtered.GetRedChroma(), unfiltered.GetRedChroma());
    int32_t differing = 0;
    for (size_t i = 0; i < 64 * 64; ++i) {
        ASSERT_EQ(unfiltered.GetRedChroma()[i], plain.GetRedChroma()[i]);
        ASSERT_EQ(unfiltered.GetBlueChroma()[i], plain.GetBlueChroma()[i]);
        ASSERT_EQ(unfiltered.GetLuminance()[i], filtered.GetLuminance()[i]);
        differing += filtered.GetRedChroma()[i] != plain.GetRedChroma()[i];
    }
    EXPECT_GT(differing, 1000);

    // A negative level asks for no low-pass; the chroma is then the plain one, not the medians
    // left in the filtered planes.
    CLinearDecimationInterpolate negative(64, 64);
    negative.SetFilterLevel(-8);
    negative.Interpolate(tile.data(), 64, 64, 0, 0);
    for (size_t i = 0; i < 64 * 64; ++i) {
        ASSERT_EQ(negative.GetRedChroma()[i], plain.GetRedChroma()[i]);
        ASSERT_EQ(negative.GetBlueChroma()[i], plain.GetBlueChroma()[i]);
    }
}

// Steps of the cells, their luminance and chroma, the median choice and the expansion, written
// from the definition on a tile whose half sides are multiples of 8.
TEST(LinearDecimationInterpolate, MatchesNumpyModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    constexpr int32_t kWidth = 64, kHeight = 48;
    for (const uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        // Seed 2 has mild colour, where the medians take part more often than on noise.
        const std::vector<uint16_t> tile = seed == 1 ? RandomTile(kWidth, kHeight, seed)
                                                     : Mosaic(
                                                           [](int32_t r, int32_t c) {
                                                               return sRgb{3000 + 37 * ((r * 7 + c * 3) % 50), 4000,
                                                                           2500 + 29 * ((r * 5 + c * 11) % 40)};
                                                           },
                                                           kWidth, kHeight);
        std::vector<double> data = {kWidth, kHeight};
        data.insert(data.end(), tile.begin(), tile.end());
        const char* model = R"(
w, h = int(data[0]), int(data[1])
M = data[2:].astype(np.int64)
def s(r, c):
    return int(M[r * w + c])
def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q
cw, ch = w // 2, h // 2
L = np.zeros((ch, cw), np.int64); C1 = np.zeros((ch, cw), np.int64); C2 = np.zeros((ch, cw), np.int64)
for i in range(ch):
    for j in range(cw):
        r, c = 2 * i, 2 * j
        if i == 0 or i == ch - 1:
            R, G, B = s(r, c), (s(r, c + 1) + s(r + 1, c)) >> 1, s(r + 1, c + 1)
        else:
            R = (2 * s(r, c) + s(r, c + 2) + s(r + 2, c)) >> 2
            g1 = (2 * s(r, c + 1) + s(r, c - 1) + s(r + 2, c + 1)) >> 2
            g2 = (2 * s(r + 1, c) + s(r + 1, c + 2) + s(r - 1, c)) >> 2
            B = (2 * s(r + 1, c + 1) + s(r + 1, c - 1) + s(r - 1, c + 1)) >> 2
            G = (g1 + g2) >> 1
        S = R + 2 * G + B
        L[i, j] = S >> 2
        C1[i, j] = tdiv((R - G) * 32768, S + 1)
        C2[i, j] = tdiv((B - G) * 32768, S + 1)
def pmed(P, i, j):
    return np.median([np.median(P[i + d, j - 1:j + 2]) for d in (-1, 0, 1)])
M1, M2 = C1.copy(), C2.copy()
for i in range(1, ch - 1):
    for j in range(1, cw - 3):
        M1[i, j], M2[i, j] = pmed(C1, i, j), pmed(C2, i, j)
for i in range(1, ch - 1):
    for j in range(0, cw - 2):
        if abs(M1[i, j]) + abs(M2[i, j]) < abs(C1[i, j]) + abs(C2[i, j]):
            C1[i, j], C2[i, j] = M1[i, j], M2[i, j]
full = lambda P: np.repeat(np.repeat(P, 2, axis=0), 2, axis=1)
out(full(L), full(C1), full(C2))
)";
        std::vector<double> expected;
        ASSERT_TRUE(RunNumpy(model, data, expected));
        ASSERT_EQ(expected.size(), size_t(3 * kWidth * kHeight));
        CLinearDecimationInterpolate interpolator(kWidth, kHeight);
        interpolator.Interpolate(tile.data(), kWidth, kHeight, kWidth / 2, kHeight / 2);
        ASSERT_EQ(interpolator.GetStride(), kWidth);
        const size_t n = size_t(kWidth) * kHeight;
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(interpolator.GetLuminance()[i], expected[i]) << "luminance at " << i;
            ASSERT_EQ(interpolator.GetRedChroma()[i], expected[n + i]) << "red chroma at " << i;
            ASSERT_EQ(interpolator.GetBlueChroma()[i], expected[2 * n + i]) << "blue chroma at " << i;
        }
    }
}
}   // namespace
