// The Bayer noise-reduction kernels: the SSE2 forms against their plain per-sample twins on
// random tiles, and the definition's own cases (features, ties, flat and wide-open windows, the
// pair forms' left edge, a lane that accepts nothing); the group rearrangement.
#include "InstalledDebugManager.h"
#include "UBayerNoiseReduction.h"
#include "UBayerNrKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {
// A tile in the group layout around one centre group: KY + 3 rows above the pair and below it,
// one spare group left of the window and two right of it.
class CTile {
public:
    CTile(int32_t kx, int32_t ky) : fKX(kx), fRowsAbove(ky + 3), fRows(2 * ky + 8), fWidth(2 * kx + 64)
    {
        fSamples.assign(size_t(fRows) * fWidth, 0);
    }
    // Natural position: row r from the upper row of the pair, column j from the centre group.
    uint16_t At(int32_t r, int32_t j) const { return const_cast<CTile*>(this)->At(r, j); }
    uint16_t& At(int32_t r, int32_t j)
    {
        const int32_t x = j + fKX + 16;
        const int32_t group = x / 16, p = x % 16;
        return fSamples[size_t(r + fRowsAbove) * fWidth + 16 * group + ((p & 1) ? 8 + p / 2 : p / 2)];
    }
    const uint16_t* Centre() const { return fSamples.data() + size_t(fRowsAbove) * fWidth + fKX + 16; }
    ptrdiff_t Stride() const { return fWidth; }
    int32_t FirstRow() const { return -fRowsAbove; }
    int32_t EndRow() const { return fRows - fRowsAbove; }
    int32_t FirstColumn() const { return -fKX - 16; }
    int32_t EndColumn() const { return fWidth - fKX - 16; }

    int32_t fKX;
    int32_t fRowsAbove;
    int32_t fRows;
    int32_t fWidth;
    std::vector<uint16_t> fSamples;
};

enum eTileKind { eFlat, eNoisyRamp, eEdges };

CTile RandomTile(int32_t k, eTileKind kind, uint32_t maxSample, std::mt19937& random)
{
    CTile tile(k, k);
    std::uniform_real_distribution<double> level(0, maxSample);
    const double base = level(random), other = level(random);
    const double noise = std::exp(std::uniform_real_distribution<double>(0, std::log(double(maxSample) / 4))(random));
    std::normal_distribution<double> gauss(0, noise);
    const double slope = std::uniform_real_distribution<double>(-40, 40)(random);
    const int32_t edgeColumn = std::uniform_int_distribution<int32_t>(-k, k + 16)(random);
    for (int32_t r = tile.FirstRow(); r < tile.EndRow(); ++r)
        for (int32_t j = tile.FirstColumn(); j < tile.EndColumn(); ++j) {
            double v = base;
            if (kind == eNoisyRamp)
                v += slope * j + 0.5 * slope * r + gauss(random);
            else if (kind == eEdges)
                v = (j + r / 2 > edgeColumn ? other : base) + gauss(random) * 0.25;
            tile.At(r, j) = uint16_t(std::clamp(std::lround(v), 0L, long(maxSample)));
        }
    return tile;
}

sBayerNrVectorThresholds RandomThresholds(std::mt19937& random)
{
    std::uniform_real_distribution<double> logThr(0, std::log(32767.0));
    auto one = [&] { return int16_t(std::clamp(std::lround(std::exp(logThr(random))), 1L, 32767L)); };
    sBayerNrVectorThresholds t;
    t.fLuma = one();
    t.fChannel = one();
    t.fPattern = one();
    t.fPattern2 = one();
    return t;
}

std::vector<uint16_t> RunKernel(tBayerNrKernel kernel, const CTile& tile, int32_t k, const sBayerNrVectorThresholds& t)
{
    std::vector<uint16_t> out(32, 0xABCD);
    kernel(sBayerNrWindow{k, k}, tile.Centre(), out.data(), tile.Stride(), 16, t);
    return out;
}

constexpr eBayerNrKernelForm kForms[] = {eBayerNrKernelForm::eOneDim, eBayerNrKernelForm::eTwoDim,
                                         eBayerNrKernelForm::eSimpleTwoDim, eBayerNrKernelForm::eSimpleOneDim};

constexpr eBayerNrKernelSet kSets[] = {eBayerNrKernelSet::ePlain, eBayerNrKernelSet::eSSE2, eBayerNrKernelSet::eAVX2};

sBayerNrVectorThresholds Uniform(int16_t value)
{
    return {value, value, value, value};
}
}   // namespace

// Both vector sets (AVX2 only where the processor has it). Unhalved samples above 32767 are
// outside the filter's normal input but must still give the plain results: their differences
// wrap, and the vector forms then leave their faster test.
TEST(BayerNrKernels, VectorFormsEqualThePlainDefinition)
{
    if (GetBayerNrKernelAvx2(eBayerNrKernelForm::eTwoDim, false, false) == nullptr)
        std::printf("This processor has no AVX2: only the SSE2 kernels are compared.\n");
    struct sRange {
        bool fSignShift;
        uint32_t fMaxSample;
    };
    std::mt19937 random(2024);
    int32_t averaged = 0;
    for (int32_t k : {16, 32})
        for (eTileKind kind : {eFlat, eNoisyRamp, eEdges})
            for (const sRange range : {sRange{false, 0x7FFF}, sRange{true, 0xFFFF}, sRange{false, 0xFFFF}})
                for (int32_t round = 0; round < 5; ++round) {
                    const CTile tile = RandomTile(k, kind, range.fMaxSample, random);
                    const sBayerNrVectorThresholds t = RandomThresholds(random);
                    for (eBayerNrKernelForm form : kForms)
                        for (bool igp : {false, true}) {
                            SCOPED_TRACE(testing::Message()
                                         << "k " << k << " kind " << kind << " sign " << range.fSignShift << " max "
                                         << range.fMaxSample << " form " << int(form) << " igp " << igp << " round "
                                         << round);
                            const std::vector<uint16_t> plain = RunKernel(
                                GetBayerNrKernel(form, range.fSignShift, igp, eBayerNrKernelSet::ePlain), tile, k, t);
                            for (eBayerNrKernelSet set : {eBayerNrKernelSet::eSSE2, eBayerNrKernelSet::eAVX2}) {
                                const tBayerNrKernel kernel = GetBayerNrKernel(form, range.fSignShift, igp, set);
                                if (kernel != nullptr) {
                                    ASSERT_EQ(RunKernel(kernel, tile, k, t), plain) << "set " << int(set);
                                }
                            }
                            for (int32_t i = 0; i < 32; ++i)
                                averaged += plain[i] != tile.At(i / 16, i % 16);
                        }
                }
    EXPECT_GT(averaged, 100);   // the random cases do average, not just keep their centres
}

// The region filter against the plain simple kernel run group by group on the rearranged copy of
// the same image: windows of 16 and 32 (KY down to 2), regions starting at column KX (whose
// windows reach the row before) and ending in a part block, both halvings and the wrapped
// differences of samples above 32767, with and without IGP, 16 and (with AVX-512) 32 columns a
// step; nothing outside the region changes.
TEST(BayerNrKernels, RegionFilterEqualsTheSimpleKernel)
{
    const struct {
        int32_t fKX, fKY, fWidth, fHeight, fY0, fY1, fX0, fX1;
    } cases[] = {
        {16, 16, 400, 60, 18, 42, 16, 384},   {32, 32, 352, 100, 34, 66, 32, 320}, {16, 32, 304, 90, 34, 56, 32, 288},
        {32, 16, 336, 58, 19, 41, 32, 304},   {16, 2, 96, 12, 4, 8, 16, 80},       {32, 6, 128, 24, 8, 16, 32, 96},
        {16, 16, 640, 40, 18, 22, 16, 624},
    };
    if (!BayerNrSimpleRegionAvailable(sBayerNrWindow{16, 16})) {
        std::printf("This processor has no AVX2: the region filter does not run here.\n");
        return;
    }
    EXPECT_FALSE(BayerNrSimpleRegionAvailable(sBayerNrWindow{16, 15}));
    EXPECT_FALSE(BayerNrSimpleRegionAvailable(sBayerNrWindow{48, 16}));
    if (!BayerNrSimpleRegionWide())
        std::printf("This processor has no AVX-512: only the AVX2 region filter is compared.\n");
    std::mt19937 random(77);
    std::vector<int16_t> workspace;
    int32_t averaged = 0;
    for (const auto& c : cases)
        for (const uint32_t maxSample : {0x7FFFu, 0xFFFFu})
            for (const bool signShift : {false, true})
                for (const bool igp : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "k " << c.fKX << "x" << c.fKY << " width " << c.fWidth
                                                    << " max " << maxSample << " sign " << signShift << " igp " << igp);
                    // A noisy ramp with an edge, flat patches and, where allowed, samples above 32767.
                    std::normal_distribution<double> noise(0, std::uniform_real_distribution<double>(2, 400)(random));
                    std::vector<uint16_t> natural(size_t(c.fWidth) * c.fHeight);
                    for (int32_t y = 0; y < c.fHeight; ++y)
                        for (int32_t x = 0; x < c.fWidth; ++x) {
                            double v = 3000 + 40 * x + 25 * y + (x > c.fWidth / 3 + y ? 9000 : 0) +
                                       (x / 40 % 3 == 0 ? 0 : noise(random));
                            if (maxSample > 0x7FFF && (x * 7 + y * 3) % 23 == 0)
                                v += 30000;
                            natural[size_t(y) * c.fWidth + x] =
                                uint16_t(std::clamp(std::lround(v), 0L, long(maxSample)));
                        }
                    const sBayerNrVectorThresholds t = RandomThresholds(random);
                    const sBayerNrWindow window{c.fKX, c.fKY};
                    std::vector<uint16_t> grouped = natural;
                    DeinterleaveGroups(grouped.data(), int64_t(grouped.size()));
                    std::vector<uint16_t> expected = natural;
                    const tBayerNrKernel plain =
                        GetBayerNrKernel(eBayerNrKernelForm::eSimpleTwoDim, signShift, igp, eBayerNrKernelSet::ePlain);
                    for (int32_t y = c.fY0; y < c.fY1; y += 2)
                        for (int32_t x = c.fX0; x < c.fX1; x += 16)
                            plain(window, grouped.data() + size_t(y) * c.fWidth + x,
                                  expected.data() + size_t(y) * c.fWidth + x, c.fWidth, c.fWidth, t);
                    for (const bool wide : {false, true}) {
                        if (wide && !BayerNrSimpleRegionWide())
                            continue;
                        std::vector<uint16_t> region = natural;
                        BayerNrSimpleRegion2D(window, natural.data(), region.data(), c.fWidth, c.fY0, c.fY1, c.fX0,
                                              c.fX1, t, signShift, igp, wide, workspace);
                        ASSERT_EQ(region, expected) << "wide " << wide;
                        averaged += region != natural;
                    }
                }
    EXPECT_GT(averaged, 20);
}

TEST(BayerNrKernels, FeaturesOfTheWorkedExample)
{
    CTile tile(16, 16);
    tile.At(0, 4) = 1000;
    tile.At(-1, 4) = 1200;
    tile.At(1, 4) = 1201;
    tile.At(0, 3) = 900;
    tile.At(0, 5) = 903;
    tile.At(-1, 5) = 402;
    tile.At(1, 5) = 405;
    tile.At(-1, 3) = 400;
    tile.At(1, 3) = 401;
    const sBayerNrFeatures a = BayerNrFeatures(tile.Centre(), tile.Stride(), 0, 4, true, false, false);
    EXPECT_EQ(a.fVv, 1201);
    EXPECT_EQ(a.fVh, 902);
    EXPECT_EQ(a.fVd, 403);
    EXPECT_EQ(a.fVx, 1052);
    EXPECT_EQ(a.fL, 877);
    const sBayerNrFeatures halved = BayerNrFeatures(tile.Centre(), tile.Stride(), 0, 4, true, false, true);
    EXPECT_EQ(halved.fL, 438);
    EXPECT_EQ(halved.fV, 500);
    EXPECT_EQ(halved.fVd, 201);
    EXPECT_EQ(halved.fVx, 526);
    EXPECT_EQ(BayerNrFeatures(tile.Centre(), tile.Stride(), 0, 4, false, false, false).fL, 1026);
}

TEST(BayerNrKernels, DefinitionCases)
{
    for (int32_t k : {16, 32})
        for (eBayerNrKernelForm form : kForms)
            for (eBayerNrKernelSet set : kSets) {
                SCOPED_TRACE(testing::Message() << "k " << k << " form " << int(form) << " set " << int(set));
                const tBayerNrKernel kernel = GetBayerNrKernel(form, false, true, set);
                if (kernel == nullptr)
                    continue;   // no AVX2 here

                // A flat tile returns its value.
                CTile flat(k, k);
                std::fill(flat.fSamples.begin(), flat.fSamples.end(), 1234);
                EXPECT_EQ(RunKernel(kernel, flat, k, Uniform(5)), std::vector<uint16_t>(32, 1234));

                // Ties to even: A samples 2 and 3 average to 2, 3 and 4 to 4; every other A sample
                // is far off and the other positions are 0, so only the pair's features match.
                for (const auto& [centre, partner, expected] : {std::tuple{2, 3, 2}, std::tuple{3, 4, 4}}) {
                    CTile tie(k, k);
                    for (int32_t r = tie.FirstRow(); r < tie.EndRow(); ++r)
                        for (int32_t j = tie.FirstColumn(); j < tie.EndColumn(); ++j)
                            if ((r & 1) == 0 && (j & 1) == 0)   // the A positions
                                tie.At(r, j) = 20000;
                    tie.At(0, 4) = uint16_t(centre);
                    tie.At(0, 6) = uint16_t(partner);
                    const sBayerNrVectorThresholds t = {1, 2, 1, 1};
                    EXPECT_EQ(RunKernel(kernel, tie, k, t)[4], expected);
                }

                // Thresholds above every difference: the rounded mean of the whole window.
                std::mt19937 random{uint32_t(k)};
                CTile open = RandomTile(k, eNoisyRamp, 16000, random);
                const std::vector<uint16_t> out = RunKernel(kernel, open, k, Uniform(32767));
                for (int32_t r : {0, 1})
                    for (int32_t col : {0, 7, 10, 15}) {
                        int64_t sum = 0, count = 0;
                        const bool oneDim =
                            form == eBayerNrKernelForm::eOneDim || form == eBayerNrKernelForm::eSimpleOneDim;
                        for (int32_t dy = oneDim ? 0 : -k; dy < (oneDim ? 1 : k); dy += 2)
                            for (int32_t dx = -k; dx <= k; dx += 2, ++count)
                                sum += open.At(r + dy, col + dx);
                        EXPECT_EQ(count, oneDim ? k + 1 : (k + 1) * k);
                        EXPECT_EQ(out[r * 16 + col], uint16_t(std::nearbyintf(float(sum) / float(count))));
                    }

                // A threshold of 0 accepts nothing, not even the centre, which is then kept.
                const std::vector<uint16_t> none = RunKernel(kernel, open, k, {0, 32767, 32767, 32767});
                for (int32_t i = 0; i < 32; ++i)
                    EXPECT_EQ(none[i], open.At(i / 16, i % 16));
            }
}

TEST(BayerNrKernels, PairFormsJudgeTheFirstCandidateWith32767)
{
    for (int32_t k : {16, 32})
        for (eBayerNrKernelSet set : kSets) {
            SCOPED_TRACE(testing::Message() << "k " << k << " set " << int(set));
            if (GetBayerNrKernel(eBayerNrKernelForm::eTwoDim, false, true, set) == nullptr)
                continue;   // no AVX2 here
            // Samples near 1000; the A candidate at dx = -KX of column 0 is 10000, within the
            // channel and luma thresholds but judged by its neighbours' patterns.
            CTile tile(k, k);
            std::fill(tile.fSamples.begin(), tile.fSamples.end(), 1000);
            tile.At(0, -k) = 10000;
            const sBayerNrVectorThresholds t = {30000, 30000, 100, 100};
            const uint16_t pair =
                RunKernel(GetBayerNrKernel(eBayerNrKernelForm::eTwoDim, false, true, set), tile, k, t)[0];
            const uint16_t simple =
                RunKernel(GetBayerNrKernel(eBayerNrKernelForm::eSimpleTwoDim, false, true, set), tile, k, t)[0];
            const int32_t n = (k + 1) * k;
            EXPECT_EQ(pair, 1000);   // dropped: its left neighbour counts as 32767
            EXPECT_EQ(simple, uint16_t(std::nearbyintf(float(1000 * (n - 1) + 10000) / float(n))));
            // The same in one dimension, over the row's k + 1 candidates.
            EXPECT_EQ(RunKernel(GetBayerNrKernel(eBayerNrKernelForm::eOneDim, false, true, set), tile, k, t)[0], 1000);
            EXPECT_EQ(RunKernel(GetBayerNrKernel(eBayerNrKernelForm::eSimpleOneDim, false, true, set), tile, k, t)[0],
                      uint16_t(std::nearbyintf(float(1000 * k + 10000) / float(k + 1))));
        }
}

TEST(BayerNrKernels, Deinterleave)
{
    std::vector<uint16_t> group(16);
    for (int32_t i = 0; i < 16; ++i)
        group[i] = uint16_t(i);
    DeinterleaveGroups(group.data(), 16);
    EXPECT_EQ(group, (std::vector<uint16_t>{0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15}));

    // A row of 24: one group, then the half group's 4 even samples and 4 odd lanes of 0x7FFF
    // (0xFFFF where the top bit was set).
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> image(24 * 2, 0);
    sBayerNrParams p;
    p.fData = image.data();
    p.fWidth = 24;
    p.fHeight = 2;
    p.fCorrectedBlackSD = 20;
    p.fUseSimd = true;
    CBayerNoiseReduction nr(p);
    for (int32_t i = 0; i < 48; ++i)
        nr.fSrcData[i] = uint16_t(i == 17 || i == 43 ? 0x8000 + i : i);
    nr.SimdDeinterleave(0, 2, 0, 24);
    const std::vector<uint16_t> row0(nr.fSrcData, nr.fSrcData + 24), row1(nr.fSrcData + 24, nr.fSrcData + 48);
    EXPECT_EQ(row0, (std::vector<uint16_t>{0, 2,  4,  6,  8,  10, 12, 14, 1,      3,      5,      7,
                                           9, 11, 13, 15, 16, 18, 20, 22, 0xFFFF, 0x7FFF, 0x7FFF, 0x7FFF}));
    EXPECT_EQ(row1, (std::vector<uint16_t>{24, 26, 28, 30, 32, 34, 36, 38, 25,     27,     29,     31,
                                           33, 35, 37, 39, 40, 42, 44, 46, 0x7FFF, 0xFFFF, 0x7FFF, 0x7FFF}));
}
