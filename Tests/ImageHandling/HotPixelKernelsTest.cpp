// The per-sample building blocks of hot-pixel repair: median networks, robust statistics,
// own-colour and green estimates, and the replacements.
#include "HotPixelTestSupport.h"
#include "UHotPixelKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

TEST(HotPixelMedians, NetworksEqualTheSortedMedianOnEveryBinaryAndRandomInput)
{
    auto reference = [](std::vector<uint16_t> v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    for (int32_t bits = 0; bits < 512; ++bits) {
        uint16_t v[9];
        for (int32_t k = 0; k < 9; ++k)
            v[k] = (bits >> k) & 1;
        const std::vector<uint16_t> copy(v, v + 9);
        ASSERT_EQ(HotMedian9(v), reference(copy)) << bits;
    }
    for (int32_t bits = 0; bits < 32; ++bits) {
        uint16_t v[5];
        for (int32_t k = 0; k < 5; ++k)
            v[k] = (bits >> k) & 1;
        const std::vector<uint16_t> copy(v, v + 5);
        ASSERT_EQ(HotMedian5(v), reference(copy)) << bits;
    }
    std::mt19937 random(7);
    for (int32_t trial = 0; trial < 2000; ++trial) {
        uint16_t v9[9], v5[5];
        for (auto& v : v9)
            v = uint16_t(random() % 50);
        for (auto& v : v5)
            v = uint16_t(random() % 50);
        const std::vector<uint16_t> c9(v9, v9 + 9), c5(v5, v5 + 5);
        ASSERT_EQ(HotMedian9(v9), reference(c9));
        ASSERT_EQ(HotMedian5(v5), reference(c5));
    }
}

TEST(HotPixelStatistics, TrimmedStatisticsSkipZerosAndDropTheExtremes)
{
    struct sCase {
        std::vector<double> fValues;
        double fMean, fSpread, fLow, fHigh;
    };
    const sCase cases[] = {
        {{0, 0, 0, 0}, 0, -1, 0, 0},
        {{0, 4, 0, 6}, 5, 1, 4, 6},                          // two left: nothing dropped
        {{7, 7, 7, 7, 7}, 7, 0, 7, 7},                       // all equal: still two dropped
        {{1, 2, 3, 4, 100, 0}, 3, std::sqrt(2.0 / 3.0), 2, 4},   // 1 and 100 dropped
    };
    for (const sCase& c : cases) {
        const sHotStats s = HotTrimmedStats(c.fValues.data(), int32_t(c.fValues.size()));
        EXPECT_DOUBLE_EQ(s.fMean, c.fMean);
        EXPECT_DOUBLE_EQ(s.fSpread, c.fSpread);
        EXPECT_EQ(s.fLow, c.fLow);
        EXPECT_EQ(s.fHigh, c.fHigh);
    }
    const uint16_t ring[8] = {0, 100, 110, 120, 130, 140, 150, 160};
    EXPECT_EQ(HotTrimmedIntMean(ring, 8), 130);     // a zero first entry is skipped like any other
    const uint16_t two[8] = {0, 100, 0, 0, 0, 0, 0, 300}, three[8] = {0, 100, 0, 0, 0, 250, 0, 300};
    EXPECT_EQ(HotTrimmedIntMean(two, 8), 200);
    EXPECT_EQ(HotTrimmedIntMean(three, 8), 250);
}

TEST(HotPixelEstimates, RingGreenAndRatioEstimates)
{
    {   // The trimmed ring mean, and the median with the sample itself.
        sNeighbourhood n;
        const uint16_t ring[8] = {0, 100, 110, 120, 130, 140, 150, 160};
        for (int32_t k = 0; k < 8; ++k)
            n.At(HotSets::kRing[k].fDy, HotSets::kRing[k].fDx) = ring[k];
        n.At(0, 0) = 5000;
        EXPECT_EQ(RingEstimate(n.Source(), false), 130);
        EXPECT_EQ(RingEstimate(n.Source(), true), 130);   // 0 100 ... 160 5000: the fifth is 130
        for (const auto& o : HotSets::kRing)
            n.At(o.fDy, o.fDx) = 0;
        EXPECT_EQ(RingEstimate(n.Source(), false), 0);
        EXPECT_EQ(RingEstimate(n.Source(), true), 0);
    }
    {   // Green mean around a green: 100.5 stays 100.
        sNeighbourhood n(13, 0);
        const uint16_t greens[12] = {1, 100, 100, 100, 101, 101, 100, 101, 100, 101, 101, 200};
        const sHotOffset at[12] = {{-2, -2}, {-2, 0}, {-2, 2}, {-1, -1}, {-1, 1}, {0, -2},
                                   {0, 2},   {1, -1}, {1, 1},  {2, -2},  {2, 0},  {2, 2}};
        for (int32_t k = 0; k < 12; ++k)
            n.At(at[k].fDy, at[k].fDx) = greens[k];
        EXPECT_EQ(GreenMeanAroundGreen(n.Source()), 100);
    }
    {   // Ratios: a ring of 0s and 1s gives 1; ratios all 20 give 20 from the average of all.
        sNeighbourhood n(13, 1000);
        for (const auto& o : HotSets::kRing)
            n.At(o.fDy, o.fDx) = 1;
        n.At(-2, 0) = 0;
        EXPECT_EQ(RingGreenRatio(n.Source()), 1);
        for (const auto& o : HotSets::kRing)
            n.At(o.fDy, o.fDx) = 50;
        EXPECT_DOUBLE_EQ(RingGreenRatio(n.Source()), 20);
        for (const auto& o : HotSets::kRing)
            n.At(o.fDy, o.fDx) = 500;
        EXPECT_DOUBLE_EQ(RingGreenRatio(n.Source()), 2);
        // One diagonal at 2 beside greens of 1000 counts 10, not 500; the others count 1.
        for (const auto& o : HotSets::kDiagonals)
            n.At(o.fDy, o.fDx) = 1000;
        n.At(-1, -1) = 2;
        EXPECT_DOUBLE_EQ(DiagonalGreenRatio(n.Source()), (10 + 1 + 1 + 1) / 4.0);
        for (const auto& o : HotSets::kDiagonals)
            n.At(o.fDy, o.fDx) = 1;
        EXPECT_EQ(DiagonalGreenRatio(n.Source()), 1);
    }
    {   // The pair mean takes the one green that is there.
        sNeighbourhood n(13, 0);
        n.At(0, 0) = 800;
        n.At(-2, 0) = 400;
        n.At(-2, -1) = 0;
        n.At(-2, 1) = 600;
        EXPECT_DOUBLE_EQ(RingGreenRatio(n.Source()), 1.5);
    }
}

TEST(HotPixelEstimates, ReplacementsFillOnlyNeighboursMarkedInBothMosaicsInOrder)
{
    sNeighbourhood n(13, 1000);
    n.At(0, 0) = 9000;
    n.At(0, -1) = 0;    // marked in both: filled
    n.At(0, 1) = 0;     // marked in the source, already filled in the output: kept
    n.At(1, 0) = 0;     // marked in both
    n.StartOutput();
    n.Out(0, 1) = 777;
    ASSERT_TRUE(ReplaceRBPixel(n.Source(), n.Output(), false));
    EXPECT_EQ(n.Out(0, 0), 1000);
    EXPECT_EQ(n.Out(0, -1), 1000);
    EXPECT_EQ(n.Out(0, 1), 777);
    EXPECT_EQ(n.Out(1, 0), 1000);
    EXPECT_EQ(n.Out(-1, 0), 1000);

    // A green replacement fills a marked red or blue neighbour with that neighbour's ring estimate.
    sNeighbourhood g(13, 1000);
    g.At(0, 0) = 9000;
    g.At(-1, 0) = 0;
    g.At(-3, 0) = 1300;   // part of the upper neighbour's ring
    g.StartOutput();
    ASSERT_TRUE(ReplaceGreenPixel(g.Source(), g.Output(), false));
    EXPECT_EQ(g.Out(0, 0), 1000);
    EXPECT_EQ(g.Out(-1, 0), 1000);    // ring 1000 x 7 and 1300: trimmed to 1000
    EXPECT_EQ(g.Out(0, -1), 1000);    // not marked: untouched
}

TEST(HotPixelEstimates, InterleavedShotsGiveTheSameAnswersAsAPlainMosaic)
{
    constexpr int32_t kSize = 13, kShots = 4;
    std::mt19937 random(3);
    for (int32_t trial = 0; trial < 40; ++trial) {
        sNeighbourhood plain(kSize);
        for (auto& v : plain.fPixels)
            v = random() % 7 == 0 ? 0 : uint16_t(500 + random() % 3000);
        // Shot 2 of four holds the plain mosaic; the others hold noise.
        std::vector<uint16_t> shots(size_t(kSize) * kSize * kShots);
        for (size_t k = 0; k < plain.fPixels.size(); ++k)
            for (int32_t s = 0; s < kShots; ++s)
                shots[k * kShots + s] = s == 2 ? plain.fPixels[k] : uint16_t(random() % 60000);
        const ptrdiff_t centre = (ptrdiff_t(plain.Centre()) * kSize + plain.Centre()) * kShots + 2;
        const sHotSamples p{shots.data() + centre, kSize * kShots, kShots};
        const sHotSamples q = plain.Source();
        EXPECT_EQ(RingEstimate(p, false), RingEstimate(q, false));
        EXPECT_EQ(RingEstimate(p, true), RingEstimate(q, true));
        EXPECT_EQ(GreenMeanAroundRB(p), GreenMeanAroundRB(q));
        EXPECT_EQ(GreenMeanAroundGreen(p), GreenMeanAroundGreen(q));
        EXPECT_EQ(RingGreenRatio(p), RingGreenRatio(q));
        EXPECT_EQ(DiagonalGreenRatio(p), DiagonalGreenRatio(q));

        // The limits, read through the same accessor.
        sHotObject object(plain, trial % 2 == 0);
        object->fThreePass = trial % 3 == 0;
        for (bool interpolated : {false, true}) {
            EXPECT_EQ(object->RBUpperLimit(p, 1, 30, interpolated), object->RBUpperLimit(q, 1, 30, interpolated));
            EXPECT_EQ(object->RBUpperLimitExtended(p, interpolated), object->RBUpperLimitExtended(q, interpolated));
            EXPECT_EQ(object->GreenUpperLimit(p, 0.3, 1000, 40, 2, interpolated),
                      object->GreenUpperLimit(q, 0.3, 1000, 40, 2, interpolated));
            EXPECT_EQ(object->GreenUpperLimitExtended(p, 0.3, 1, interpolated),
                      object->GreenUpperLimitExtended(q, 0.3, 1, interpolated));
        }
        EXPECT_EQ(object->RBLowerLimit(p, true), object->RBLowerLimit(q, true));
        EXPECT_EQ(object->GreenLowerLimit(p), object->GreenLowerLimit(q));

        // Replacements write the same samples of their own shot and no other.
        for (bool green : {false, true}) {
            std::vector<uint16_t> shotsOut = shots;
            plain.StartOutput();
            const sHotOutput po{shotsOut.data() + centre, kSize * kShots, kShots};
            if (green) {
                ReplaceGreenPixel(p, po, true);
                ReplaceGreenPixel(q, plain.Output(), true);
            } else {
                ReplaceRBPixel(p, po, false);
                ReplaceRBPixel(q, plain.Output(), false);
            }
            for (size_t k = 0; k < plain.fPixels.size(); ++k)
                for (int32_t s = 0; s < kShots; ++s)
                    ASSERT_EQ(shotsOut[k * kShots + s], s == 2 ? plain.fOutput[k] : shots[k * kShots + s]);
        }
    }
}
