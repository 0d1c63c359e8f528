// Automatic white balance from a thumbnail: arguments, the fixed bright-scene result, the
// defaults, the mask format, the fixed-point arctangent, the bounded seed fill and a synthetic
// scene under a known light.
#include "UAutoWhiteBalance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

struct sThumbnail {
    int32_t fWidth, fHeight;
    std::vector<uint16_t> fRgb;
    std::vector<uint8_t> fMask;
    sThumbnail(int32_t width, int32_t height, uint16_t r, uint16_t g, uint16_t b, uint8_t maskByte = 0xFF)
        : fWidth(width), fHeight(height), fMask(size_t((int64_t(width) * height + 7) / 8), maskByte)
    {
        for (int64_t i = 0; i < int64_t(width) * height; ++i)
            fRgb.insert(fRgb.end(), {r, g, b});
    }
    uint16_t* At(int32_t x, int32_t y) { return &fRgb[(size_t(y) * fWidth + x) * 3]; }
};

struct sResult {
    int32_t fCode = -1;
    int32_t fRed = -1, fBlue = -1;
    int32_t fCandidateRed[kAWBCandidates], fCandidateBlue[kAWBCandidates];
    int32_t fWeights[kAWBCandidates], fAgreement[kAWBCandidates];
};

sResult Estimate(const sThumbnail& t, bool maskOnly, int32_t exposureValue, int32_t set)
{
    sResult r;
    r.fCode = EstimateWhiteBalance(t.fRgb.data(), t.fMask.data(), t.fWidth, t.fHeight, maskOnly, exposureValue, set,
                                   &r.fRed, &r.fBlue, r.fCandidateRed, r.fCandidateBlue, r.fWeights, r.fAgreement);
    return r;
}

TEST(EstimateWhiteBalance, RefusesInvalidArguments)
{
    const sThumbnail wide(361, 2, 1000, 1000, 1000), tall(2, 361, 1000, 1000, 1000),
        largest(360, 360, 20000, 30000, 25000);
    EXPECT_EQ(Estimate(wide, true, 0, 0).fCode, kAWBInvalidArguments);
    EXPECT_EQ(Estimate(tall, true, 0, 0).fCode, kAWBInvalidArguments);
    EXPECT_EQ(Estimate(largest, true, 0, 0).fCode, kAWBSuccess);
    EXPECT_EQ(Estimate(largest, true, 0, 2).fCode, kAWBInvalidArguments);
    EXPECT_EQ(Estimate(largest, false, 60000, 2).fCode, kAWBInvalidArguments);

    int32_t red = 0, blue = 0;
    int32_t weights[kAWBCandidates], agreement[kAWBCandidates];
    std::fill_n(weights, kAWBCandidates, 7);
    std::fill_n(agreement, kAWBCandidates, 7);
    EXPECT_EQ(EstimateWhiteBalance(largest.fRgb.data(), nullptr, 360, 360, true, 0, 0, &red, &blue, nullptr, nullptr,
                                   weights, agreement),
              kAWBInvalidArguments);
    EXPECT_EQ(std::vector<int32_t>(weights, weights + kAWBCandidates), std::vector<int32_t>(kAWBCandidates, 0));
    EXPECT_EQ(std::vector<int32_t>(agreement, agreement + kAWBCandidates), std::vector<int32_t>(kAWBCandidates, 0));
    EXPECT_EQ(EstimateWhiteBalance(largest.fRgb.data(), largest.fMask.data(), 0, 360, true, 0, 0, &red, &blue),
              kAWBInvalidArguments);
    EXPECT_EQ(EstimateWhiteBalance(largest.fRgb.data(), largest.fMask.data(), 360, 360, true, 0, 0, nullptr, &blue),
              kAWBInvalidArguments);
}

TEST(EstimateWhiteBalance, BrightScenesGiveFixedGains)
{
    sThumbnail t(40, 30, 0, 0, 0);
    std::mt19937 random(3);
    for (uint16_t& v : t.fRgb)
        v = uint16_t(random());
    const sResult set0 = Estimate(t, false, 52839, 0), set1 = Estimate(t, true, 60000, 1),
                  set1AtTheLimit = Estimate(t, false, 52839, 1), below = Estimate(t, false, 52838, 0);
    EXPECT_EQ(set0.fCode, kAWBSuccess);
    EXPECT_EQ(set0.fRed, 5652);
    EXPECT_EQ(set0.fBlue, 4801);
    EXPECT_EQ(set1.fRed, 9015);
    EXPECT_EQ(set1.fBlue, 4768);
    EXPECT_EQ(set1AtTheLimit.fRed, 9015);
    EXPECT_EQ(set1AtTheLimit.fBlue, 4768);
    // One below the limit the pixels count again.
    EXPECT_EQ(below.fCode, kAWBSuccess);
    EXPECT_FALSE(below.fRed == 5652 && below.fBlue == 4801);
}

TEST(EstimateWhiteBalance, NeutralOrEmptyInputGivesTheDefault)
{
    for (int32_t set : {0, 1}) {
        SCOPED_TRACE(set);
        const int32_t red0 = kAWBReferenceGains[set][0][0], blue0 = kAWBReferenceGains[set][0][1];
        // Equal channels lie outside every reference: no candidate keeps its weight.
        const sResult neutral = Estimate(sThumbnail(64, 48, 30000, 30000, 30000), false, 0, set);
        EXPECT_EQ(neutral.fCode, kAWBSuccess);
        EXPECT_EQ(neutral.fRed, red0);
        EXPECT_EQ(neutral.fBlue, blue0);
        EXPECT_EQ(std::vector<int32_t>(neutral.fWeights, neutral.fWeights + kAWBCandidates),
                  std::vector<int32_t>(kAWBCandidates, 0));

        // A mask selecting nothing: every candidate is the default, and every weighted one agrees.
        const sResult empty = Estimate(sThumbnail(64, 48, 9000, 30000, 12000, 0x00), false, 0, set);
        EXPECT_EQ(empty.fRed, red0);
        EXPECT_EQ(empty.fBlue, blue0);
        int32_t weighted = 0;
        for (int32_t j = 0; j < kAWBCandidates; ++j) {
            EXPECT_EQ(empty.fCandidateRed[j], red0) << j;
            EXPECT_EQ(empty.fCandidateBlue[j], blue0) << j;
            EXPECT_EQ(empty.fAgreement[j], empty.fWeights[j] != 0 ? 1 : 0) << j;
            weighted += empty.fWeights[j] != 0;
        }
        // Only the cluster and region candidates, which have nothing to say, are out.
        EXPECT_EQ(weighted, 8);
    }
}

TEST(EstimateWhiteBalance, MaskBitsAreReadLeastSignificantFirst)
{
    // The brightest-pixel candidate of the mask selection (11) shows which pixel is selected.
    sThumbnail t(8, 1, 4000, 8000, 6000);
    t.At(7, 0)[0] = 8000;
    t.At(7, 0)[2] = 4000;
    t.fMask[0] = 0x01;
    const sResult first = Estimate(t, true, 0, 0);
    EXPECT_EQ(first.fCandidateRed[11], 8192);
    EXPECT_EQ(first.fCandidateBlue[11], 5461);
    t.fMask[0] = 0x80;
    const sResult eighth = Estimate(t, true, 0, 0);
    EXPECT_EQ(eighth.fCandidateRed[11], 4096);
    EXPECT_EQ(eighth.fCandidateBlue[11], 8192);
}

TEST(FixedAtan2, FollowsTheQuadrantsWithinTheTableStep)
{
    EXPECT_EQ(FixedAtan2(0, 5), 0);
    EXPECT_EQ(FixedAtan2(5, 0), 0);
    for (int32_t y = -700; y <= 700; y += 7)
        for (int32_t x = -700; x <= 700; x += 11) {
            if (x == 0 || y == 0)
                continue;
            const int32_t a = FixedAtan2(y, x);
            EXPECT_NEAR(a, std::atan2(double(y), double(x)) * 1024, 5) << y << ", " << x;
            EXPECT_EQ(a > 0, y > 0) << y << ", " << x;
            EXPECT_EQ(std::abs(a) > 1608, x < 0) << y << ", " << x;
        }
}

TEST(SeedFill, DropsSegmentsBeyondTheStack)
{
    CSegmentStack stack(10);
    for (int32_t i = 0; i < kAWBMaxSegments + 5; ++i)
        stack.PushSegment(3, i, i, 1);
    stack.PushSegment(9, 0, 0, 1);   // target row 10 lies outside
    EXPECT_EQ(stack.GetCount(), kAWBMaxSegments);
    int32_t row, left, right, step;
    ASSERT_TRUE(stack.PopSegment(row, left, right, step));
    EXPECT_EQ(row, 4);
    EXPECT_EQ(left, kAWBMaxSegments - 1);

    // An enclosed comb: a bar in row 1 and one-pixel teeth down rows 2 and 3 at every other
    // column. Its fill keeps one pending segment per tooth; beyond 10,000 they are dropped and
    // the fill stops short of the connected area. A comb of fewer teeth fills completely.
    for (int32_t teeth : {100, 10500}) {
        SCOPED_TRACE(teeth);
        const int32_t inner = 2 * teeth - 1, width = inner + 2, height = 5;
        std::vector<uint8_t> map(size_t(width) * height, 255);
        for (int32_t x = 1; x <= inner; ++x) {
            map[size_t(1) * width + x] = 0;
            if (x % 2)
                map[size_t(2) * width + x] = map[size_t(3) * width + x] = 0;
        }
        const int64_t area = inner + 2 * teeth;
        const int64_t filled = FillZeroRegion(map.data(), width, height, 1, 1);
        if (teeth < 5000)
            EXPECT_EQ(filled, area);
        else
            EXPECT_LT(filled, area);
        EXPECT_GT(filled, inner);
    }

    // Touching the border counts as N + 1.
    std::vector<uint8_t> open(12, 0);
    EXPECT_EQ(FillZeroRegion(open.data(), 4, 3, 1, 1), 13);
}

TEST(EstimateWhiteBalance, ZeroGainsCountAsNoEstimate)
{
    // A dark, strongly red thumbnail: the grey-world and unique-colour sums give red and blue
    // gains of 0, which must not reach a division.
    sThumbnail t(40, 25, 65535, 0, 1000);
    t.At(3, 3)[1] = 16;
    for (bool maskOnly : {true, false}) {
        const sResult r = Estimate(t, maskOnly, 0, 0);
        EXPECT_EQ(r.fCode, kAWBSuccess);
        for (int32_t j = 0; j < kAWBCandidates; ++j)
            if (r.fCandidateRed[j] <= 0 || r.fCandidateBlue[j] <= 0) {
                EXPECT_EQ(r.fWeights[j], 0) << j;
            }
        EXPECT_EQ(r.fCandidateRed[7], 0);
        EXPECT_GT(r.fRed, 0);
        EXPECT_GT(r.fBlue, 0);
    }
}

// A scene of grey and coloured patches, with a little texture, lit by reference white k of set
// `set`: a neutral surface of level L reads (L x 4096 / red, L, L x 4096 / blue).
sThumbnail Scene(int32_t set, int32_t k, uint32_t seed)
{
    const double red = kAWBReferenceGains[set][k][0], blue = kAWBReferenceGains[set][k][1];
    sThumbnail t(240, 160, 0, 0, 0);
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, 0.01);
    const double patches[][3] = {
        {1, 1, 1},       {0.7, 0.7, 0.7}, {0.45, 0.45, 0.45}, {0.25, 0.25, 0.25}, {0.8, 0.5, 0.3},    {0.3, 0.5, 0.8},
        {0.4, 0.7, 0.3}, {0.9, 0.8, 0.4}, {0.6, 0.3, 0.5},    {0.85, 0.85, 0.85}, {0.55, 0.55, 0.55}, {0.35, 0.6, 0.6},
    };
    for (int32_t y = 0; y < 160; ++y)
        for (int32_t x = 0; x < 240; ++x) {
            const double* rho = patches[((y / 40) * 6 + x / 40) % 12];
            const double level = 30000 * (1 + noise(random));
            uint16_t* p = t.At(x, y);
            p[0] = uint16_t(std::min(65535.0, level * rho[0] * 4096 / red));
            p[1] = uint16_t(std::min(65535.0, level * rho[1]));
            p[2] = uint16_t(std::min(65535.0, level * rho[2] * 4096 / blue));
        }
    return t;
}

TEST(EstimateWhiteBalance, FindsTheLightOfASyntheticScene)
{
    const struct {
        int32_t fSet, fReference;
    } lights[] = {{0, 0}, {0, 3}, {0, 8}, {1, 5}, {1, 1}};
    for (const auto& light : lights)
        for (bool maskOnly : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << "set " << light.fSet << ", white " << light.fReference << ", mask only " << maskOnly);
            const sResult r = Estimate(Scene(light.fSet, light.fReference, 11), maskOnly, 30000, light.fSet);
            ASSERT_EQ(r.fCode, kAWBSuccess);
            const double red = kAWBReferenceGains[light.fSet][light.fReference][0];
            const double blue = kAWBReferenceGains[light.fSet][light.fReference][1];
            EXPECT_NEAR(r.fRed, red, 0.05 * red);
            EXPECT_NEAR(r.fBlue, blue, 0.05 * blue);
            // The arrays as described: detail candidates out with maskOnly, the larger weights
            // only for clusters (4) and regions (3), agreement only among weighted candidates.
            int32_t agreeing = 0;
            for (int32_t j = 0; j < kAWBCandidates; ++j) {
                if (maskOnly && j % 2 == 0) {
                    EXPECT_EQ(r.fWeights[j], 0) << j;
                }
                EXPECT_TRUE(r.fWeights[j] <= 1 || (r.fWeights[j] == 4 && j / 2 == 0) ||
                            (r.fWeights[j] == 3 && j / 2 == 1))
                    << j << ": " << r.fWeights[j];
                if (r.fAgreement[j]) {
                    EXPECT_NE(r.fWeights[j], 0) << j;
                    ++agreeing;
                }
            }
            EXPECT_GT(agreeing, 0);
        }
}

}   // namespace
