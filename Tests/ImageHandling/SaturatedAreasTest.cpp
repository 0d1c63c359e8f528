// Marking of saturated areas, repair of bloom streaks and trails, and the rebuilding of one RGB
// channel from the colour fractions around it.
#include "USaturatedAreas.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr uint16_t kMark = 0xFFFF;

struct sMosaic {
    int32_t fWidth, fRows;
    std::vector<uint16_t> fSamples;
    sMosaic(int32_t width, int32_t rows, uint16_t value)
        : fWidth(width), fRows(rows), fSamples(size_t(width) * rows, value)
    {
    }
    uint16_t& At(int32_t y, int32_t x) { return fSamples[size_t(y) * fWidth + x]; }
};

TEST(MarkSaturatedBlocks, ZeroThresholdsMarkAllButTheCornerWithoutSource)
{
    // Whole blocks are marked first; growth then reaches the odd last row and column, but never
    // their common last sample. Samples the phase shift drops stay as they were.
    const struct {
        int32_t fWidth, fRows, fColumnPhase, fRowPhase;
    } cases[] = {{6, 4, 0, 0}, {7, 5, 0, 0}, {7, 6, 0, 0}, {6, 5, 0, 0},
                 {8, 6, 1, 0}, {8, 6, 0, 1}, {8, 6, 1, 1}, {9, 9, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fWidth << " x " << c.fRows << " phases " << c.fColumnPhase << c.fRowPhase);
        sMosaic m(c.fWidth, c.fRows, 100);
        const int32_t count =
            MarkSaturatedBlocks(m.fSamples.data(), c.fWidth, c.fRows, c.fColumnPhase, c.fRowPhase, 0, 0, 0, 0);
        const int32_t w = c.fWidth - c.fColumnPhase, r = c.fRows - c.fRowPhase;
        const bool corner = (w % 2) || (r % 2);
        EXPECT_EQ(count, w * r - (corner ? 1 : 0));
        for (int32_t y = 0; y < c.fRows; ++y)
            for (int32_t x = 0; x < c.fWidth; ++x) {
                const bool dropped = y < c.fRowPhase || x < c.fColumnPhase;
                const bool last = y == c.fRows - 1 && x == c.fWidth - 1 && corner;
                EXPECT_EQ(m.At(y, x), dropped || last ? 100 : kMark) << y << ", " << x;
            }
    }
}

TEST(MarkSaturatedBlocks, GrowthMarksOnlySamplesThatReachTheirThreshold)
{
    // Class thresholds 1000, 2000, 3000, 4000. The middle block fails on its class 1 sample
    // (1999); its other three samples reach their thresholds and are grown into, that one never.
    sMosaic m(6, 6, 0);
    const uint16_t level[4] = {1500, 2500, 3500, 4500};
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 6; ++x)
            m.At(y, x) = level[2 * (y & 1) + (x & 1)];
    m.At(2, 3) = 1999;
    EXPECT_EQ(MarkSaturatedBlocks(m.fSamples.data(), 6, 6, 0, 0, 1000, 2000, 3000, 4000), 8 * 4 + 3);
    EXPECT_EQ(m.At(2, 3), 1999);
    EXPECT_EQ(m.At(2, 2), kMark);
    EXPECT_EQ(m.At(3, 2), kMark);
    EXPECT_EQ(m.At(3, 3), kMark);

    // A sample that stays below its threshold next to marked ones is never marked; a block of
    // samples below threshold stays as it is.
    sMosaic quiet(4, 4, 500);
    EXPECT_EQ(MarkSaturatedBlocks(quiet.fSamples.data(), 4, 4, 0, 0, 1000, 1000, 1000, 1000), 0);
    EXPECT_EQ(quiet.fSamples, std::vector<uint16_t>(16, 500));
}

TEST(MarkSaturatedBlocks, TooSmallMosaicsMarkNothing)
{
    const struct {
        int32_t fWidth, fRows, fColumnPhase, fRowPhase;
    } cases[] = {{5, 1, 0, 0}, {1, 5, 0, 0}, {2, 5, 1, 0}, {5, 2, 0, 1}, {2, 2, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fWidth << " x " << c.fRows);
        sMosaic m(c.fWidth, c.fRows, 9000);
        EXPECT_EQ(MarkSaturatedBlocks(m.fSamples.data(), c.fWidth, c.fRows, c.fColumnPhase, c.fRowPhase, 0, 0, 0, 0),
                  0);
        EXPECT_EQ(m.fSamples, std::vector<uint16_t>(m.fSamples.size(), 9000));
    }
}

// A smooth field, linear in both directions: every estimate of the streak repair is exact on it.
sMosaic LinearField(int32_t width, int32_t rows)
{
    sMosaic m(width, rows, 0);
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < width; ++x)
            m.At(y, x) = uint16_t(1000 + 10 * x + 3 * y);
    return m;
}

TEST(RepairBloomTrails, WithoutMarksChangesNothing)
{
    const double gains[3] = {2.0, 1.0, 1.5};
    for (const double* g : {static_cast<const double*>(nullptr), gains}) {
        sMosaic m = LinearField(16, 12);
        const std::vector<uint16_t> before = m.fSamples;
        EXPECT_FALSE(RepairBloomTrails(m.fSamples.data(), 16, 12, 0, 0, g));
        EXPECT_EQ(m.fSamples, before);
    }
}

TEST(RepairBloomTrails, StreakIsFilledFromTheBottomUp)
{
    // A one-column streak in rows 3 ... 7: two entries (rows 6 and 7); the entry at row 6
    // rewrites row 7 and climbs, rewriting each marked sample, until its target is unmarked.
    // On a linear field every estimate is the field's own value.
    sMosaic m = LinearField(12, 14);
    const std::vector<uint16_t> field = m.fSamples;
    for (int32_t y = 3; y <= 7; ++y)
        m.At(y, 5) = kMark;
    EXPECT_TRUE(RepairBloomTrails(m.fSamples.data(), 12, 14, 0, 0, nullptr));
    EXPECT_EQ(m.fSamples, field);

    // A streak from the top row: the climbing entry stops at row 1, so rows 0 and 1 stay marked.
    sMosaic top = LinearField(12, 14);
    for (int32_t y = 0; y <= 6; ++y)
        top.At(y, 4) = kMark;
    EXPECT_TRUE(RepairBloomTrails(top.fSamples.data(), 12, 14, 0, 0, nullptr));
    EXPECT_EQ(top.At(0, 4), kMark);
    EXPECT_EQ(top.At(1, 4), kMark);
    for (int32_t y = 2; y <= 7; ++y)
        EXPECT_EQ(top.At(y, 4), field[size_t(y) * 12 + 4]) << y;
}

TEST(RepairBloomTrails, NegativeEstimateStoresZero)
{
    // The streak end at (4, 6) is an even site whose left side is marked: its estimate is
    // (5, 5) + (6, 5) - (7, 5) = -60000 on the left and 0 on the right. Stored, that is dark,
    // not the wrapped value 35536.
    sMosaic m(12, 12, 0);
    m.At(3, 6) = m.At(4, 6) = kMark;
    m.At(4, 5) = kMark;
    m.At(7, 5) = 60000;
    m.At(5, 6) = 1200;
    EXPECT_TRUE(RepairBloomTrails(m.fSamples.data(), 12, 12, 0, 0, nullptr));
    EXPECT_EQ(m.At(5, 6), 0);
}

TEST(RepairBloomTrails, TrailBelowAMarkedAreaTakesGainedEstimates)
{
    // A marked block (rows 2 ... 6) over a bright trail (rows 7 ... 9). Each streak end of row 6
    // first gets the gained vertical mean of row 7: (65535 + 50000) / 2 = 57767. Then a trail
    // from row 6 takes five 3 x 3 binomial estimates of that mosaic (unit gains), rows 6 ... 10,
    // and the marked rows above stay marked.
    sMosaic m(16, 16, 2000);
    for (int32_t y = 2; y <= 6; ++y)
        for (int32_t x = 5; x <= 9; ++x)
            m.At(y, x) = kMark;
    for (int32_t y = 7; y <= 9; ++y)
        for (int32_t x = 5; x <= 9; ++x)
            m.At(y, x) = 50000;
    const double gains[3] = {1.0, 1.0, 1.0};
    EXPECT_TRUE(RepairBloomTrails(m.fSamples.data(), 16, 16, 0, 0, gains));
    EXPECT_EQ(m.At(4, 7), kMark);
    EXPECT_EQ(m.At(6, 7), (65535 * 12 + 57767 * 4) / 16);
    EXPECT_EQ(m.At(7, 7), uint16_t((65535.0 * 4 + 57767.0 * 8 + 50000.0 * 4) / 16));
    EXPECT_EQ(m.At(10, 7), (50000 * 4 + 2000 * 12) / 16);
    EXPECT_EQ(m.At(11, 7), 2000);
}

// ---- channel reconstruction ----

struct sRgb {
    int32_t fWidth, fHeight;
    std::vector<uint16_t> fPixels;
    sRgb(int32_t width, int32_t height) : fWidth(width), fHeight(height), fPixels(size_t(width) * height * 3) {}
    uint16_t* At(int32_t y, int32_t x) { return &fPixels[(size_t(y) * fWidth + x) * 3]; }
    void Fill(uint16_t r, uint16_t g, uint16_t b)
    {
        for (int32_t y = 0; y < fHeight; ++y)
            for (int32_t x = 0; x < fWidth; ++x) {
                At(y, x)[0] = r;
                At(y, x)[1] = g;
                At(y, x)[2] = b;
            }
    }
};

TEST(ReconstructChannel, WithoutUsablePixelsWritesZeroOrTheMarker)
{
    for (bool marker : {false, true}) {
        sRgb image(20, 10);
        image.Fill(5000, 4000, 0);   // no used pixel has three non-zero channels
        const std::vector<int32_t> mask(10 * 5, 1);
        uint16_t* anchor = image.At(4, 8);
        ReconstructChannel(anchor, anchor + 1, anchor + 2, 3, 20 * 3, 10, 5, 4, 2, mask.data(), 2, 1, marker);
        EXPECT_EQ(image.At(4, 8)[2], marker ? 65000 : 0);
        EXPECT_EQ(image.At(4, 9)[2], marker ? 65000 : 0);
        EXPECT_EQ(image.At(4, 10)[2], 0);
    }
}

TEST(ReconstructChannel, EqualBrightnessUsesClassZeroFractions)
{
    // Every pixel has A + B = 3000 and the colour (1000, 2000, 3000): class 1 stays empty and the
    // fractions 682, 1365, 2047 (of 4096) rebuild C = ((6005 + 6001) >> 1) x 2047 >> 12 = 3000.
    sRgb image(20, 10);
    image.Fill(1000, 2000, 3000);
    image.At(4, 8)[2] = 60000;
    std::vector<int32_t> mask(10 * 5, 1);
    mask[2 * 10 + 4] = 0;   // the repair pixel's own colour does not count
    uint16_t* anchor = image.At(4, 8);
    ReconstructChannel(anchor, anchor + 1, anchor + 2, 3, 20 * 3, 10, 5, 4, 2, mask.data(), 1, 1, false);
    EXPECT_EQ(image.At(4, 8)[2], 3000);
}

TEST(ReconstructChannel, FlatWindowPutsTheWindowMeanIntoA)
{
    // A noise-like window: A alternates 990 / 1010 with the repair pixel at 1400, so the mean
    // (which includes the repair pixel's old value) is (24 x 990 + 24 x 1010 + 1400) / 49
    // truncated... computed here from the samples themselves.
    sRgb image(7, 7);
    double sum = 0;
    for (int32_t y = 0; y < 7; ++y)
        for (int32_t x = 0; x < 7; ++x) {
            uint16_t* p = image.At(y, x);
            p[0] = uint16_t((x + y) % 2 ? 990 : 1010);
            p[1] = 2000;
            p[2] = 3000;
        }
    image.At(3, 3)[0] = 1100;
    for (int32_t y = 0; y < 7; ++y)
        for (int32_t x = 0; x < 7; ++x)
            sum += image.At(y, x)[0];
    const std::vector<int32_t> mask(49, 1);
    uint16_t* anchor = image.At(3, 3);
    ReconstructChannel(anchor, anchor + 1, anchor + 2, 3, 7 * 3, 7, 7, 3, 3, mask.data(), 1, 1, false);
    EXPECT_EQ(image.At(3, 3)[0], uint16_t(sum / 49));

    // With the marker the written values alternate, starting from the mean's side of 16383.
    sRgb marked(10, 5);
    marked.Fill(1000, 2000, 3000);
    const std::vector<int32_t> wide(50, 1);
    uint16_t* first = marked.At(2, 3);
    ReconstructChannel(first, first + 1, first + 2, 3, 10 * 3, 10, 5, 3, 2, wide.data(), 4, 1, true);
    EXPECT_EQ(marked.At(2, 3)[0], 65000);
    EXPECT_EQ(marked.At(2, 4)[0], 10);
    EXPECT_EQ(marked.At(2, 5)[0], 65000);
    EXPECT_EQ(marked.At(2, 6)[0], 10);
}

// The front ends' windows and channel roles as tables: the same call spelt out.
struct sFrontEnd {
    int32_t fM, fN, fDc, fDr;
    int32_t fSkipRowFrom, fSkipRowTo, fSkipColumnFrom, fSkipColumnTo;
    int32_t fRepairColumns, fRepairRows;
    int32_t fA, fB, fC;
};

std::vector<int32_t> TableMask(const sFrontEnd& f)
{
    std::vector<int32_t> mask(size_t(f.fM) * f.fN, 1);
    for (int32_t i = 0; i < f.fN; ++i)
        for (int32_t j = 0; j < f.fM; ++j) {
            const bool skipped =
                i >= f.fSkipRowFrom && i <= f.fSkipRowTo && j >= f.fSkipColumnFrom && j <= f.fSkipColumnTo;
            const bool corner = (i == 0 || i == f.fN - 1) && (j == 0 || j == f.fM - 1);
            mask[size_t(i) * f.fM + j] = skipped || corner ? 0 : 1;
        }
    return mask;
}

sRgb RandomImage(uint32_t seed)
{
    sRgb image(40, 30);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> level(2000, 30000);
    for (uint16_t& v : image.fPixels)
        v = uint16_t(level(random));
    return image;
}

TEST(RepairPixelsRGB, FrontEndsUseTheirWindowsAndChannels)
{
    const struct {
        const char* fWhat;
        bool fOrdered;
        int32_t fSelector;   // rebuild red (RepairPixelsRGB) or the order
        int32_t fCount;
        sFrontEnd fTable;
    } cases[] = {
        {"line of 4, red", false, 1, 4, {16, 7, 6, 3, 0, 6, 6, 9, 4, 1, 1, 2, 0}},
        {"line of 4, blue", false, 0, 4, {16, 7, 6, 3, 0, 6, 6, 9, 4, 1, 1, 0, 2}},
        {"line of 2, red", false, 1, 2, {10, 5, 4, 2, 0, 4, 4, 5, 2, 1, 1, 2, 0}},
        {"line of 3, blue", false, 0, 3, {10, 5, 4, 2, 0, 4, 4, 5, 3, 1, 1, 0, 2}},
        {"block of 4, order 1", true, 1, 4, {12, 12, 4, 4, 4, 7, 4, 7, 4, 4, 0, 2, 1}},
        {"block of 4, order 0", true, 0, 4, {12, 12, 4, 4, 4, 7, 4, 7, 4, 4, 1, 2, 0}},
        {"block of 4, order 2", true, 2, 4, {12, 12, 4, 4, 4, 7, 4, 7, 4, 4, 1, 0, 2}},
        {"block of 2, order 1", true, 1, 2, {6, 6, 2, 2, 2, 3, 2, 3, 2, 2, 0, 2, 1}},
        {"block of 3, order 5", true, 5, 3, {6, 6, 2, 2, 2, 3, 2, 3, 3, 3, 1, 0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        for (bool marker : {false, true})
            for (bool columns : {false, true}) {
                // Along rows (pixel step 3) or, with the steps exchanged, along columns.
                sRgb viaFrontEnd = RandomImage(7), viaTable = RandomImage(7);
                const int32_t pixelStep = columns ? 40 * 3 : 3, rowStep = columns ? 3 : 40 * 3;
                const size_t anchor = (size_t(14) * 40 + 18) * 3;
                if (c.fOrdered)
                    RepairPixelsRGBOrdered(c.fSelector, &viaFrontEnd.fPixels[anchor], pixelStep, rowStep, c.fCount,
                                           marker);
                else
                    RepairPixelsRGB(c.fSelector != 0, &viaFrontEnd.fPixels[anchor], pixelStep, rowStep, c.fCount,
                                    marker);
                const sFrontEnd& t = c.fTable;
                const std::vector<int32_t> mask = TableMask(t);
                uint16_t* p = &viaTable.fPixels[anchor];
                ReconstructChannel(p + t.fA, p + t.fB, p + t.fC, pixelStep, rowStep, t.fM, t.fN, t.fDc, t.fDr,
                                   mask.data(), t.fRepairColumns, t.fRepairRows, marker);
                EXPECT_EQ(viaFrontEnd.fPixels, viaTable.fPixels);
                EXPECT_NE(viaFrontEnd.fPixels, RandomImage(7).fPixels);
            }
    }
}

}   // namespace
