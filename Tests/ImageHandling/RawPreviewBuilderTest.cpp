// The raw preview builder's set-up: reduction classes and packing, gains, filters and output
// placement.
#include "InstalledDebugManager.h"
#include "ScopedDebugKey.h"
#include "URawPreviewBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Checks the state a raw preview builder holds after its set-up calls, and how single samples
// survive packing and expansion. In each test a debug manager is created first, then Init gives a
// builder its geometry and output buffer, and SetReduction, SetChannelGains or SetOrigin adjust
// what Init left. The expectations read the builder's fields directly, with gains as fixed-point
// integers and output placement as a pointer plus signed steps into the buffer.
TEST(RawPreviewBuilder, ReductionClassesAndPacking)
{
    CInstalledDebugManager<> debug;
    // Three samples for each of the 8 x 8 blocks that a 16 x 16 frame gives at block size 2.
    std::vector<uint16_t> out(3 * 8 * 8);
    struct sCase {
        double fScale;
        // Each doubling of the class costs one pack bit: class 1 keeps 16, class 8 keeps 13, class
        // 128 keeps 9.
        int32_t fClass, fPackBits, fFractionBits;
    };
    // The class is not simply the next power of two above the scale: 79 still gets 64, and 80 is
    // the first value here to get 128.
    for (const sCase& c : {sCase{1.0, 1, 16, 12}, sCase{1.5, 2, 15, 12}, sCase{4.0, 4, 14, 12}, sCase{6.0, 8, 13, 12},
                           sCase{16.0, 16, 12, 10}, sCase{20.0, 32, 11, 10}, sCase{79.0, 64, 10, 10},
                           sCase{80.0, 128, 9, 10}}) {
        SCOPED_TRACE(c.fScale);
        CRawPreviewBuilder b;
        b.Init(16, 16, 0, 0, 0, 0, 2, out.data(), 0, 0, true);
        EXPECT_EQ(b.SetReduction(c.fScale), c.fPackBits);
        EXPECT_EQ(b.fReductionClass, c.fClass);
        EXPECT_EQ(b.fFractionBits, c.fFractionBits);
        // The mask covers the bits from 16 + fraction bits up, so a fixed-point value that hits it
        // exceeds 65535 once shifted down: bit 28 up for 12 fraction bits, bit 26 up for 10.
        EXPECT_EQ(b.fOverflowMask, c.fFractionBits == 10 ? 0xFC000000u : 0xF0000000u);
    }

    // Class 1: nothing is packed and nothing changes on expansion.
    CRawPreviewBuilder one;
    one.Init(16, 16, 0, 0, 0, 0, 2, out.data(), 0, 0, true);
    one.SetReduction(1.0);
    std::vector<uint16_t> samples = {0, 1, 1000, 20000, 0xFFFF};
    for (uint16_t s : samples)
        EXPECT_EQ(one.PackSample(s), s);
    std::vector<uint16_t> same = samples;
    ExpandPreviewSamples(same.data(), 1, same.size());
    EXPECT_EQ(same, samples);

    // Class 4: small values shift up and come back exact; large ones carry their top bits low.
    CRawPreviewBuilder four;
    four.Init(16, 16, 0, 0, 0, 0, 2, out.data(), 0, 0, true);
    four.SetReduction(4.0);
    uint16_t packed[3] = {four.PackSample(1000), four.PackSample(20000), four.PackSample(0xFFFF)};
    EXPECT_EQ(packed[0], 4000);
    EXPECT_EQ(packed[1] & 0xC000, 0xC000);
    EXPECT_NE(packed[1] & 3, 0);
    EXPECT_EQ(packed[2], 0xFFFF);
    ExpandPreviewSamples(packed, 4, 3);
    EXPECT_EQ(packed[0], 1000);
    // 20000 is 0x4E20. Its top two bits, 01, take the place of its low two bits, 00, which are
    // lost, so it comes back as 0x4E21.
    EXPECT_EQ(packed[1], 20001);
    EXPECT_EQ(packed[2], 0xFFFF);
    // Encode takes a value with 12 fraction bits here: 100.0 becomes 100, then packing for class 4
    // shifts it to 400.
    EXPECT_EQ(four.Encode(100 << 12), 400);
}

TEST(RawPreviewBuilder, GainsFollowTheClassTheFiltersAndTheBlackLevel)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> out(3 * 8 * 8);
    CRawPreviewBuilder b;
    // Blocks of 2: one red, two greens, one blue.
    b.Init(16, 16, 0, 0, 0, 0, 2, out.data(), 0, 100, true);
    for (const auto& set : b.fGains) {
        EXPECT_EQ(set[0], 4096);
        // Gains also average the block: two greens are summed, so each weighs half of 4096, which
        // is 1.0 with 12 fraction bits.
        EXPECT_EQ(set[1], 2048);
        EXPECT_EQ(set[2], 4096);
    }
    EXPECT_EQ(b.fBlackTerms[3][0], -100);
    // The black level is taken off once per summed sample, hence twice for green.
    EXPECT_EQ(b.fBlackTerms[3][1], -200);
    b.SetChannelGains(2.0, 1.0, 0.5);
    EXPECT_EQ(b.fGains[0][0], 8192);
    EXPECT_EQ(b.fGains[0][2], 2048);

    // Class 16 resets the gains to 1 with a unit of 1024.
    b.SetReduction(16.0);
    EXPECT_EQ(b.fGainUnit, 1024);
    // The 2.0 set for red above is gone, so channel gains must be set after the reduction.
    EXPECT_EQ(b.fGains[0][0], 1024);
    EXPECT_EQ(b.fGains[0][1], 512);

    // Without packing the class goes into the gains.
    CRawPreviewBuilder unpacked;
    unpacked.Init(16, 16, 0, 0, 0, 0, 2, out.data(), 0, 0, false);
    unpacked.SetReduction(4.0);
    EXPECT_EQ(unpacked.fGains[1][0], 4 * 4096);

    // Blocks of 4 with both filters: 2 of 4 red, 4 of 8 green.
    CRawPreviewBuilder filtered;
    filtered.Init(16, 16, 0, 0, 0, 0, 4, out.data(), 0, 0, true);
    // Each filter drops one red and two greens, so the divisors are 2 and 4 instead of 4 and 8.
    EXPECT_EQ(filtered.fGains[0][0], 2048);
    EXPECT_EQ(filtered.fGains[0][1], 1024);
}

TEST(RawPreviewBuilder, BlockSizesAndFilters)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> out(3 * 16 * 16);
    struct sCase {
        int32_t fBlock, fClamped;
        bool fMax, fMin;
    };
    for (const sCase& c : {sCase{0, 2, false, false}, sCase{1, 2, false, false}, sCase{3, 3, false, false},
                           sCase{4, 4, true, true}, sCase{16, 16, true, true}}) {
        SCOPED_TRACE(c.fBlock);
        CRawPreviewBuilder b;
        // Zero output dimensions let the builder derive them from the frame and the clamped block
        // size.
        b.Init(32, 32, 0, 0, 0, 0, c.fBlock, out.data(), 0, 0, true);
        EXPECT_EQ(b.fBlockSize, c.fClamped);
        EXPECT_EQ(ClampBlockSize(c.fBlock), c.fClamped);
        EXPECT_EQ(b.fMaxFilter, c.fMax);
        EXPECT_EQ(b.fMinFilter, c.fMin);
        EXPECT_EQ(b.fOutWidth, 32 / c.fClamped);
        // The maxima buffer exists only with the filter: 4 * (8 + 1) = 36 entries for blocks of 4.
        EXPECT_EQ(b.fMaxima.size(), c.fMax ? size_t(4 * (32 / c.fClamped + 1)) : 0u);
    }
    {
        CScopedDebugKey key("NoMinPreviewFilter");
        CRawPreviewBuilder b;
        b.Init(32, 32, 0, 0, 0, 0, 4, out.data(), 0, 0, true);
        EXPECT_TRUE(b.fMaxFilter);
        EXPECT_FALSE(b.fMinFilter);
    }
    {
        // Switching off the maximum filter takes the minimum filter with it; the reverse, above,
        // does not hold.
        CScopedDebugKey key("Nomaxpreviewfilter");
        CRawPreviewBuilder b;
        b.Init(32, 32, 0, 0, 0, 0, 4, out.data(), 0, 0, true);
        EXPECT_FALSE(b.fMaxFilter);
        EXPECT_FALSE(b.fMinFilter);
        EXPECT_EQ(b.fGains[0][0], 1024);    // four red samples, none dropped
    }
}

TEST(RawPreviewBuilder, OutputPlacementByRotation)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t w = 5, h = 3;
    std::vector<uint16_t> out(3 * w * h);
    struct sCase {
        int32_t fRotation;
        size_t fOrigin;
        int32_t fXStep, fYStep, fBlocksPerRow, fBlockRows;
    };
    // Width and height describe the rotated output, so at 90 and 270 a row of blocks has h
    // entries. At 90 the origin is the last pixel of the first row, offset 12; one block along the
    // row moves down an output line, +15, and the next row of blocks moves one pixel left, -3.
    for (const sCase& c : {sCase{0, 0, 3, 3 * w, w, h}, sCase{90, 3 * (w - 1), 3 * w, -3, h, w},
                           sCase{180, 3 * (w * h - 1), -3, -3 * w, w, h}, sCase{270, 3 * w * (h - 1), -3 * w, 3, h, w}}) {
        SCOPED_TRACE(c.fRotation);
        CRawPreviewBuilder b;
        b.Init(40, 40, 0, 0, w, h, 2, out.data(), c.fRotation, 0, true);
        EXPECT_EQ(b.fOrigin, out.data() + c.fOrigin);
        EXPECT_EQ(b.fXStep, c.fXStep);
        EXPECT_EQ(b.fYStep, c.fYStep);
        EXPECT_EQ(b.fBlocksPerRow, c.fBlocksPerRow);
        EXPECT_EQ(b.fBlockRows, c.fBlockRows);
    }
    CRawPreviewBuilder odd;
    odd.Init(40, 40, 0, 0, w, h, 2, out.data(), 45, 0, true);
    // A rotation other than the four right angles leaves no place to write, which shows as a null
    // origin.
    EXPECT_EQ(odd.fOrigin, nullptr);

    // The calibration-shot form starts at 4, 4 for selectors 0 and 1, until the origin is set.
    CRawPreviewBuilder shot;
    shot.InitForCalibrationShot(40, 40, 1, w, h, 2, out.data(), 0, 0, false);
    EXPECT_EQ(shot.fLeft, 4);
    EXPECT_EQ(shot.fTop, 4);
    // The top comes first, then the left.
    shot.SetOrigin(3, 7);
    EXPECT_EQ(shot.fTop, 3);
    EXPECT_EQ(shot.fLeft, 7);
    // Initialising again discards the origin set above; selector 2 starts at the frame's left
    // edge.
    shot.InitForCalibrationShot(40, 40, 2, w, h, 2, out.data(), 0, 0, false);
    EXPECT_EQ(shot.fLeft, 0);
}
