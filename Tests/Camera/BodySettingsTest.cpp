// The body settings block and the exposure and aperture codes of the back.
#include "UBodySettings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace BodyCodes;

namespace {

// The numerator goes in the high 16 bits and the denominator in the low 16. Nothing is masked, so
// a denominator above 0xFFFF would spill into the numerator. Packed(1, 250) is 0x000100FA.
constexpr uint32_t Packed(uint32_t numerator, uint32_t denominator)
{
    return numerator << 16 | denominator;
}

// A kind-1 block: status 0x92 (low nibble 2), BCD values, aperture code, flags, exposure word
// 0x0030 (48: 1/16 s), values A-C, word D 0x1234 stored low byte first.
const std::vector<uint8_t> kBlock = {0x92, 0x12, 0x34, 0x56, 0x95, 0x07, 0x99, 48,   0xAB,
                                     0x00, 0x30, 0x11, 0x22, 0x33, 0x34, 0x12};

} // namespace

TEST(BodyCodes, Conversions)
{
    struct sMicro {
        int32_t code;
        uint32_t microseconds;
    };
    // Ten codes double the time near the start (125, 250, 500), and half of that multiplies by the
    // root of 2, truncated: 176.8 gives 176. Code 70 is the nominal 1/60 s, not 125 x 128.
    // Negative codes clamp to code 0.
    for (const sMicro c : {sMicro{0, 125}, {5, 176}, {10, 250}, {70, 16667}, {75, 23570}, {100, 125000},
                           {170, 15000000}, {-3, 125}, {20, 500}})
        EXPECT_EQ(ExposureCodeToMicroseconds(c.code), c.microseconds) << "code " << c.code;

    struct sRational {
        double value;
        uint32_t packed;
    };
    // Values with a whole reciprocal become 1/n. 0.75 becomes 192/256, unreduced, and zero or
    // negative values give 0/32768, which keeps the denominator nonzero.
    for (const sRational c : {sRational{0.004, Packed(1, 250)}, {2.0, Packed(2, 1)}, {0.0, Packed(0, 32768)},
                              {-1.0, Packed(0, 32768)}, {0.25, Packed(1, 4)}, {0.75, Packed(192, 256)}})
        EXPECT_EQ(RationalFromValue(c.value), c.packed) << "value " << c.value;
    // A time too short for a 16-bit denominator does not wrap into a long one.
    EXPECT_LT(double(RationalFromValue(1e-5) >> 16) / (RationalFromValue(1e-5) & 0xFFFF), 0.001);

    // Ten codes span three steps, counted from code 20, so steps are coarser than codes: 35 and 33
    // share step 4, and only 33 comes back.
    EXPECT_EQ(ApertureCodeToStep(35), 4);
    EXPECT_EQ(StepToApertureCode(4), 33);
    EXPECT_EQ(ApertureCodeToStep(20), 0);
    EXPECT_EQ(ApertureCodeToStep(130), 33);
    // The same three steps per ten codes, but counted from code 30: (110 - 30) x 0.3 = 24.
    EXPECT_EQ(ExposureCodeToStep(110), 24);
    EXPECT_EQ(StepToExposureCode(24), 110);
    EXPECT_EQ(ExposureCodeToStep(180), 45);
    EXPECT_EQ(ExposureCodeToTime(110), Packed(1, 4));
    EXPECT_EQ(ExposureCodeToTime(255), 0u);
    EXPECT_EQ(ApertureCodeToFNumber(80), Packed(16, 1));
    EXPECT_EQ(ApertureCodeToFNumber(255), 0u);
    // Not an inverse of the line for code 80: f/16 comes back as 81 because of the added 0.05.
    EXPECT_EQ(FNumberToApertureCode(16.0), 81);     // (4 + 0.05) x 20
    EXPECT_EQ(FNumberToApertureCode(0.5), 0);
    EXPECT_EQ(FNumberToApertureCode(90.0), 130);
    EXPECT_EQ(ExposureTimeToCode(1.0 / 8000), 0);
    EXPECT_EQ(ExposureTimeToCode(0.25), 110);
    EXPECT_EQ(ExposureTimeToCode(30.0), 180);
    EXPECT_EQ(RationalToExposureCode(Packed(1, 4)), 110);
    EXPECT_EQ(RationalToApertureCode(Packed(0, 0)), 0);
}

TEST(BodySettings, ParsedBlockGettersAndShortForm)
{
    sBodySettings settings;
    settings.Parse(kBlock.data(), 128, 0);
    ASSERT_EQ(settings.kind, 1);
    EXPECT_EQ(settings.values[0], 12);
    EXPECT_EQ(settings.values[3], 143);        // 0x95: sign bit kept, 15 below it
    EXPECT_EQ(settings.values[5], 99);
    // 0x92 is 10010010 in binary: the top two bits give 2 and the next two give 1.
    EXPECT_EQ(settings.GetStatusHigh(), 2);
    EXPECT_EQ(settings.GetStatusMid(), 1);
    EXPECT_EQ(settings.GetMeteringMode(), 3);
    EXPECT_EQ(settings.GetExposureProgram(), 5);
    EXPECT_EQ(settings.GetFlag6(), 0);
    EXPECT_EQ(settings.GetOrientationBit(), 1);
    EXPECT_EQ(settings.GetValue(false), 0x11);
    EXPECT_EQ(settings.GetValue(true), 0x22);
    EXPECT_EQ(settings.GetValueC(), 0x33);
    EXPECT_EQ(settings.GetWordD(), 0x1234);
    // The getter answers the nominal 1/15, not the exact 1/16.
    EXPECT_EQ(settings.GetExposureTime(), Packed(1, 15));
    // The block's aperture scale is not that of BodyCodes, where code 80 is f/16 and 48 would lie
    // above f/5.
    EXPECT_EQ(settings.GetFNumber(), Packed(40, 10));          // code 48: f/4

    // The same block with its bytes swapped in pairs parses alike.
    std::vector<uint8_t> swapped(kBlock.size());
    // k ^ 1 pairs each even index with the odd one after it, which stays in bounds only because
    // the block has an even length.
    for (size_t k = 0; k < kBlock.size(); ++k)
        swapped[k ^ 1] = kBlock[k];
    sBodySettings fromSwapped;
    fromSwapped.Parse(swapped.data(), 135, 1);
    EXPECT_EQ(fromSwapped.GetWordD(), 0x1234);
    EXPECT_EQ(fromSwapped.GetExposureTime(), Packed(1, 15));

    uint8_t stored[sBodySettings::kLongFormBytes] = {};
    ASSERT_EQ(settings.Write(stored), 18);
    // The short form holds the decoded values (12, not 0x12) and puts word D high byte first, the
    // reverse of the block.
    const std::vector<uint8_t> expected = {1, 1, 0x92, 12, 34, 56, 143, 7, 99, 48, 0xAB, 0x00, 0x30, 0x11, 0x22, 0x33, 0x12, 0x34};
    EXPECT_EQ(std::vector<uint8_t>(stored, stored + 18), expected);
    sBodySettings read;
    // Read gets no length, so the stored bytes alone must tell it which form follows.
    read.Read(stored);
    uint8_t again[sBodySettings::kLongFormBytes] = {};
    ASSERT_EQ(read.Write(again), 18);
    EXPECT_EQ(std::vector<uint8_t>(again, again + 18), expected);
}

TEST(BodySettings, OtherBodiesAndRefusedBlocksKeepDefaults)
{
    sBodySettings other;
    // The same bytes under body number 131 are not decoded: the status getters answer 255 and the
    // others 0.
    other.Parse(kBlock.data(), 131, 0);
    EXPECT_EQ(other.kind, 0);
    EXPECT_EQ(other.GetStatusHigh(), 255);
    EXPECT_EQ(other.GetStatusMid(), 255);
    EXPECT_EQ(other.GetMeteringMode(), 0);
    EXPECT_EQ(other.GetValue(true), 0);
    EXPECT_EQ(other.GetWordD(), 0);
    EXPECT_EQ(other.GetFNumber(), 0u);
    EXPECT_EQ(other.GetExposureTime(), 0u);
    uint8_t stored[sBodySettings::kLongFormBytes] = {};
    EXPECT_EQ(other.Write(stored), 48);

    // A status whose low nibble is not 2 keeps the parsed fields in its 47-byte body.
    std::vector<uint8_t> refused = kBlock;
    refused[0] = 0x91;
    sBodySettings kept;
    kept.Parse(refused.data(), 128, 0);
    EXPECT_EQ(kept.kind, 0);
    EXPECT_EQ(kept.body[0], 0x91);
    EXPECT_EQ(kept.body[7], 48);
    EXPECT_EQ(kept.body[9], 0);
    EXPECT_EQ(kept.body[10], 0x30);                // exposure word, low byte first
    // Word D sits at offset 16 here, not 14 as in the block, so the body is no plain copy of it.
    EXPECT_EQ(kept.body[16], 0x34);                // word D, low byte first
    ASSERT_EQ(kept.Write(stored), 48);
    sBodySettings read;
    read.Read(stored);
    EXPECT_EQ(0, std::memcmp(read.body, kept.body, sizeof read.body));
}

TEST(BodySettings, ExposureWordTable)
{
    struct sCase {
        uint16_t word;
        uint32_t packed;
    };
    // Twelve units make one stop, and the word is signed in 14 bits: 0x3FF4 is -12, so 2 s, while
    // 12 is 1/2 s. 0x2000, the lowest value, stops at 32 s. 253 to 255 are special codes, two of
    // them with a zero denominator.
    for (const sCase c : {sCase{0x3FF4, Packed(20, 10)}, {12, Packed(5, 10)}, {48, Packed(1, 15)}, {253, Packed(1, 0)},
                          {254, Packed(3, 0)}, {255, 0}, {0x2000, Packed(320, 10)}}) {
        sBodySettings settings;
        // Without kind 1 the getter would answer 0 whatever the word.
        settings.kind = 1;
        settings.exposureWord = c.word;
        EXPECT_EQ(settings.GetExposureTime(), c.packed) << "word " << c.word;
    }
}
