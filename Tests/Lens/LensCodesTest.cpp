/*
 * Checks how lens codes turn into focal lengths and f-numbers, and how a settings block is decoded
 * and filled. Two handwritten blocks are read back through the getters, then a block is cut out of
 * a longer imprint, where a refused imprint must leave the earlier contents alone.
 */
#include "ULensCodes.h"

#include "HexBytes.h"

#include <gtest/gtest.h>

TEST(LensCodes, FocalLengthRounding)
{
    // Focal length doubles every 24 codes: 25, 49, 73 and 97 stand for 18.75, 37.5, 75 and 150 mm.
    // Larger results land on coarser steps, so code 72, about 72.9 mm, gives 75.
    const struct { int32_t fCode, fMillimetres; } cases[] = {
        {1, 9}, {25, 19}, {49, 38} /* 37.5 rounds up */, {72, 75}, {73, 75}, {97, 150}, {120, 290},
        {144, 600}, {40 - 15, 19}, {0, 9}, {-24, 5}, {-255, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LensCodeToFocalLength(c.fCode), c.fMillimetres) << c.fCode;
    EXPECT_GT(LensCodeToFocalLength(100000), 0) << "far codes are taken as the largest a byte gives";
    EXPECT_EQ(LensCodeToFocalLength(100000), LensCodeToFocalLength(255));
    // The f-number is 2 to the power code / 24, so 36 gives 2 to the 1.5.
    EXPECT_DOUBLE_EQ(ApertureCodeToFNumber(48), 4);
    EXPECT_NEAR(ApertureCodeToFNumber(36), 2.83, 0.01);
}

TEST(LensCodes, SettingsBlockFields)
{
    // Lens codes 64 (current), 40 and 97 behind the adapter (offset 15), tubes 26, focus 3,
    // kind 81, manual; shift 0xF9C, tilt 0x801, rotation 0x7FF.
    const auto bytes = Hex("00 00 00 00 00 00 00 30 00 00 00 00 00 40 00 00 "
                           "60 28 61 0F 1A 03 51 03 00 F0 9C 78 01 FF 00 00");
    ASSERT_EQ(bytes.size(), CCameraSettingsBlock::kSize);
    const CCameraSettingsBlock block(bytes.data());
    EXPECT_EQ(block.GetApertureCode(), 48);
    EXPECT_TRUE(block.HasTiltShiftAdapter());
    EXPECT_TRUE(block.IsDigitalLineLens());
    EXPECT_TRUE(block.IsManualLens());
    EXPECT_EQ(block.GetConverterOffset(), 15);
    EXPECT_EQ(block.GetShortestFocalLength(), 19);     // code 25
    EXPECT_EQ(block.GetLongestFocalLength(), 95);      // code 97 - 15 = 82: 97.2 mm
    EXPECT_EQ(block.GetCurrentFocalLength(), 38);      // code 49
    EXPECT_EQ(block.GetTubeLength(), 26);
    EXPECT_EQ(block.GetFocusPosition(), 3);
    EXPECT_EQ(block.GetLensKind(), 81);
    // Shift and tilt are 12-bit two's complement: 0xF9C is 3996 - 4096 = -100. Byte 27, 0x78,
    // serves two fields: its low nibble 8 heads the tilt, its high nibble 7 the rotation.
    EXPECT_EQ(block.GetAdapterShift(), -100);          // -1.00 mm
    EXPECT_EQ(block.GetAdapterTilt(), -2047);          // -20.47 degrees
    EXPECT_EQ(block.GetAdapterRotation(), 2047);       // +102.35 degrees

    const auto plain = Hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                           "1F 00 00 00 00 00 00 02 00 0F 64 10 96 00 00 00");
    const CCameraSettingsBlock other(plain.data());
    EXPECT_FALSE(other.HasTiltShiftAdapter());
    EXPECT_FALSE(other.IsDigitalLineLens());
    EXPECT_FALSE(other.IsManualLens());
    EXPECT_EQ(other.GetAdapterShift(), 100);           // the low nibble of byte 25 is not part of it
    EXPECT_EQ(other.GetAdapterTilt(), 150);
    EXPECT_EQ(other.GetAdapterRotation(), 256);
}

TEST(LensCodes, BlockFromImprint)
{
    // Two 17-byte records, each a descriptor byte and 16 payload bytes. The fill values all
    // differ, so a copy that is off by one shows up.
    std::vector<uint8_t> imprint(34);
    for (size_t i = 0; i < imprint.size(); ++i)
        imprint[i] = uint8_t(0xA0 + i);
    imprint[0] = 1;
    imprint[17] = 1;
    CCameraSettingsBlock block;
    ASSERT_TRUE(block.SetFromImprint(imprint.data(), imprint.size()));
    EXPECT_EQ(ToHex(block.GetBytes(), 16), ToHex(imprint.data() + 1, 16));
    EXPECT_EQ(ToHex(block.GetBytes() + 16, 16), ToHex(imprint.data() + 18, 16));

    const CCameraSettingsBlock before = block;
    const struct { const char* fWhat; size_t fFlag; uint8_t fValue; size_t fLength; } refused[] = {
        {"first descriptor not valid", 0, 0, 34},
        {"second descriptor not valid", 17, 2, 34},
        {"too short", 0, 1, 33},
    };
    for (const auto& c : refused) {
        auto damaged = imprint;
        damaged[c.fFlag] = c.fValue;
        // Changes a payload byte as well, so that a copy made before the checks finish would show
        // in the comparison below.
        damaged[5] = 0;
        EXPECT_FALSE(block.SetFromImprint(damaged.data(), c.fLength)) << c.fWhat;
        EXPECT_EQ(ToHex(block.GetBytes(), 32), ToHex(before.GetBytes(), 32)) << c.fWhat;
    }
    EXPECT_FALSE(block.SetFromImprint(nullptr, 34));
}
