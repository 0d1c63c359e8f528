// The colour manager's fixed conversions of 14-bit lines.
#include "InjectedProfiles.h"
#include "UColorManager.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using tTriple = std::array<uint16_t, 3>;

enum class eConversion { Gray, Lab, LabBack, IntensityChroma, IntensityChromaBack, Luma };

}   // namespace

TEST(ColorManagerPixels, FixedConversionsOfSinglePixels)
{
    CPlainColorManager manager;
    const struct {
        const char* fName;
        eConversion fConversion;
        tTriple fIn;
        tTriple fOut;   // gray and luma: the first entry
        int fTolerance;
    } cases[] = {
        {"gray of white", eConversion::Gray, {65535, 65535, 65535}, {65535}, 0},
        {"gray of black", eConversion::Gray, {0, 0, 0}, {0}, 0},
        {"gray weights", eConversion::Gray, {10000, 0, 0}, {2125}, 1},
        {"Lab of black", eConversion::Lab, {0, 0, 0}, {0, 8192, 8192}, 0},
        // The X and Z rows do not sum to 1: white is not neutral in this form.
        {"Lab of white", eConversion::Lab, {16383, 16383, 16383}, {16383, 7509, 8986}, 1},
        {"Lab of black back", eConversion::LabBack, {0, 8192, 8192}, {0, 0, 0}, 0},
        {"intensity-chroma of black", eConversion::IntensityChroma, {0, 0, 0}, {0, 5461, 5461}, 0},
        {"intensity-chroma of white", eConversion::IntensityChroma, {16383, 16383, 16383}, {16383, 5461, 5461}, 0},
        {"intensity-chroma of red", eConversion::IntensityChroma, {16383, 0, 0}, {5461, 16383, 0}, 0},
        {"intensity-chroma of black back", eConversion::IntensityChromaBack, {0, 5461, 5461}, {0, 0, 0}, 0},
        {"luma of white", eConversion::Luma, {16383, 16383, 16383}, {16383}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        tTriple out{9, 9, 9};
        switch (c.fConversion) {
        case eConversion::Gray: manager.RgbToGray16(c.fIn.data(), out.data(), 1); break;
        case eConversion::Lab: manager.RgbToLab(c.fIn.data(), out.data(), 1); break;
        case eConversion::LabBack: manager.LabToRgb(c.fIn.data(), out.data(), 1); break;
        case eConversion::IntensityChroma: manager.RgbToIntensityChroma14(c.fIn.data(), out.data(), 1); break;
        case eConversion::IntensityChromaBack: manager.IntensityChromaToRgb14(c.fIn.data(), out.data(), 1); break;
        case eConversion::Luma: manager.RgbToLuma14(nullptr, c.fIn.data(), out.data(), 1); break;
        }
        const int samples = c.fConversion == eConversion::Gray || c.fConversion == eConversion::Luma ? 1 : 3;
        for (int k = 0; k < samples; ++k) {
            EXPECT_NEAR(out[size_t(k)], c.fOut[size_t(k)], c.fTolerance) << k;
        }
    }
    // Inversion reads four samples a pixel and writes three.
    const uint16_t source[8] = {0, 16383, 0, 7, 100, 200, 300, 400};
    uint16_t inverted[6] = {};
    manager.InvertRGB14(source, inverted, 2);
    EXPECT_EQ(std::vector<uint16_t>(inverted, inverted + 6), (std::vector<uint16_t>{16383, 0, 16383, 16283, 16183, 16083}));
    const float* weights = manager.GetTable();
    EXPECT_FLOAT_EQ(weights[0], 0.299f);
    EXPECT_FLOAT_EQ(weights[1], 0.587f);
    EXPECT_FLOAT_EQ(weights[2], 0.114f);
}

TEST(ColorManagerPixels, GammaTables)
{
    const uint16_t* encode = GammaEncodeTable();
    const float* decodeFloat = GammaDecodeFloatTable();
    const int16_t* decode = GammaDecodeTable();
    EXPECT_EQ(encode[0], 0);
    EXPECT_EQ(encode[16383], 16383);
    EXPECT_EQ(encode[4096], 8191);   // sqrt(4096 / 16383) x 16383 = 8191.75
    EXPECT_EQ(decode[16383], 16383);
    EXPECT_EQ(decode[8192], 4096);
    EXPECT_FLOAT_EQ(decodeFloat[16389], (16389.0f / 16383.0f) * (16389.0f / 16383.0f));
    // Encoding a decoded sample comes back within the truncation of the linear table.
    int worst = 0;
    for (int v = 0; v < 16384; ++v)
        worst = std::max(worst, std::abs(int(encode[decode[v]]) - v));
    EXPECT_LE(worst, 128);   // samples below 128 decode to 0
    for (int v = 2048; v < 16384; ++v)
        ASSERT_LE(std::abs(int(encode[decode[v]]) - v), 5) << v;
}

// Line art: the high byte of the gray of the line scaled by 4 against the threshold, most
// significant bit first, the caller's line scaled in place, bits beyond the line kept.
TEST(ColorManagerPixels, LineArtBitsAndThreshold)
{
    CPlainColorManager manager;
    // Gray high byte 128 (set at threshold 127), 127 (clear), and a ramp over nine pixels.
    const uint16_t levels[9] = {8192, 8191, 0, 16383, 8192, 0, 0, 0, 16383};
    std::vector<uint16_t> line;
    for (const uint16_t level : levels)
        line.insert(line.end(), {level, level, level});
    uint16_t probe[3] = {8192 * 4, 8192 * 4, 8192 * 4};
    uint16_t gray = 0;
    manager.RgbToGray16(probe, &gray, 1);
    ASSERT_EQ(gray >> 8, 128) << gray;
    probe[0] = probe[1] = probe[2] = 8191 * 4;
    manager.RgbToGray16(probe, &gray, 1);
    ASSERT_EQ(gray >> 8, 127) << gray;

    uint8_t bits[2] = {0x00, 0x7F};
    manager.RgbToLineArt(line.data(), bits, 9, 127);
    EXPECT_EQ(bits[0], 0x98);   // 1001 1000
    EXPECT_EQ(bits[1], 0xFF);   // the last pixel in the top bit, the rest kept
    EXPECT_EQ(line[0], 8192 * 4);
    EXPECT_EQ(line[3], 8191 * 4);
}

// Counts are 32 bits wide: a gray line over 65,535 pixels converts whole, in place, and planes
// split from lines over 32,767 pixels.
TEST(ColorManagerPixels, LongLinesConvertWhole)
{
    CPlainColorManager manager;
    const int32_t count = 70000;
    std::vector<uint16_t> line(size_t(count) * 3);
    for (size_t i = 0; i < line.size(); ++i)
        line[i] = uint16_t((i / 3) % 60000);
    std::vector<uint16_t> red(static_cast<size_t>(count)), green(red), blue(red);
    CColorManager::SplitRGB16(line.data(), red.data(), green.data(), blue.data(), count);
    EXPECT_EQ(red[size_t(count) - 1], (count - 1) % 60000);
    EXPECT_EQ(blue[40000], 40000);
    manager.RgbToGray16(line.data(), line.data(), count);
    for (int32_t i = 0; i < count; i += 997) {
        ASSERT_NEAR(line[size_t(i)], i % 60000, 1) << i;
    }
    EXPECT_NEAR(line[size_t(count) - 1], (count - 1) % 60000, 1);
}

// The intensity-chroma forms: equal samples come back within the rounding of the two tables;
// the planar, paired and packed variants carry the same values as the interleaved one.
TEST(ColorManagerPixels, IntensityChromaRoundTripsAndVariants)
{
    CPlainColorManager manager;
    for (int v = 0; v < 16384; v += 7) {
        const uint16_t pixel[3] = {uint16_t(v), uint16_t(v), uint16_t(v)};
        uint16_t coded[3], back[3];
        manager.RgbToIntensityChroma14(pixel, coded, 1);
        manager.IntensityChromaToRgb14(coded, back, 1);
        for (int k = 0; k < 3; ++k) {
            ASSERT_NEAR(back[k], v, v < 2048 ? 128 : 5) << v << " " << k;
        }
    }
    std::mt19937 random(54);
    std::uniform_int_distribution<int> sample(0, 16383);
    const int32_t count = 20000;
    std::vector<uint16_t> rgb(size_t(count) * 3);
    for (uint16_t& v : rgb)
        v = uint16_t(sample(random));
    rgb[0] = rgb[1] = rgb[2] = 0;   // one black pixel
    std::vector<uint16_t> plain(rgb.size()), lumaTriples(rgb.size()), intensityPlane(static_cast<size_t>(count));
    std::vector<uint16_t> pairLuma(rgb.size()), pairIntensity(rgb.size()), luma(static_cast<size_t>(count));
    manager.RgbToIntensityChroma14(rgb.data(), plain.data(), count);
    manager.RgbToIntensityChromaLuma14(rgb.data(), lumaTriples.data(), intensityPlane.data(), count);
    manager.RgbToIntensityChromaPair14(rgb.data(), pairLuma.data(), pairIntensity.data(), count);
    manager.RgbToLuma14(nullptr, rgb.data(), luma.data(), count);
    // The definition: linear samples, intensity the third of their sum, chroma the shares of
    // red and blue in 14 bits (integer quotients).
    const int16_t* decode = GammaDecodeTable();
    for (int32_t i = 1; i < count; ++i) {
        const size_t p = 3 * size_t(i);
        const int32_t r = decode[rgb[p]], g = decode[rgb[p + 1]], b = decode[rgb[p + 2]];
        const int32_t sum = r + g + b;
        ASSERT_EQ(plain[p], std::min(16383, sum / 3)) << i;
        ASSERT_EQ(plain[p + 1], r * 16383 / sum > 16382 ? 16383 : r * 16383 / sum) << i;
        ASSERT_EQ(plain[p + 2], b * 16383 / sum > 16382 ? 16383 : b * 16383 / sum) << i;
    }
    EXPECT_EQ(pairLuma[1], 0);   // black: the pair form keeps chroma 0
    EXPECT_EQ(lumaTriples[1], 5461);
    for (int32_t i = 1; i < count; ++i) {
        const size_t p = 3 * size_t(i);
        ASSERT_EQ(intensityPlane[size_t(i)], plain[p]);
        ASSERT_EQ(lumaTriples[p], luma[size_t(i)]);
        ASSERT_EQ(pairIntensity[p], plain[p]);
        ASSERT_EQ(pairLuma[p], luma[size_t(i)]);
        for (int k = 1; k < 3; ++k) {
            ASSERT_EQ(lumaTriples[p + size_t(k)], plain[p + size_t(k)]);
            ASSERT_EQ(pairLuma[p + size_t(k)], plain[p + size_t(k)]);
            ASSERT_EQ(pairIntensity[p + size_t(k)], plain[p + size_t(k)]);
        }
    }
    std::vector<uint16_t> back(rgb.size()), planar(rgb.size()), packed(rgb.size());
    manager.IntensityChromaToRgb14(plain.data(), back.data(), count);
    manager.IntensityChromaToRgbPlanar14(lumaTriples.data(), intensityPlane.data(), planar.data(), count);
    manager.IntensityChromaToRgbPacked14(pairLuma.data(), pairIntensity.data(), packed.data(), count);
    EXPECT_EQ(planar, back);
    for (size_t k = 3; k < rgb.size(); ++k)
        ASSERT_EQ(packed[k], back[k]) << k;
    // Out-of-range values from a damaged line stay inside the tables.
    const uint16_t hostile[3] = {0x7FFF, 0x8000, 0xFFFF};
    uint16_t out[3];
    manager.IntensityChromaToRgb14(hostile, out, 1);
    const uint16_t plane[1] = {65535};
    manager.IntensityChromaToRgbPlanar14(hostile, plane, out, 1);
    manager.RgbToIntensityChroma14(hostile, out, 1);
    manager.RgbToLab(hostile, out, 1);
    manager.LabToRgb(hostile, out, 1);
}

// The packed Lab form is the inverse of itself: a conversion there and back returns the pixel.
TEST(ColorManagerPixels, LabRoundTrip)
{
    CPlainColorManager manager;
    std::mt19937 random(5454);
    std::uniform_int_distribution<int> sample(2048, 16383);
    const int32_t count = 2000;
    std::vector<uint16_t> rgb(size_t(count) * 3), lab(rgb.size()), back(rgb.size());
    for (uint16_t& v : rgb)
        v = uint16_t(sample(random));
    manager.RgbToLab(rgb.data(), lab.data(), count);
    manager.LabToRgb(lab.data(), back.data(), count);
    int worst = 0;
    for (size_t k = 0; k < rgb.size(); ++k)
        worst = std::max(worst, std::abs(int(back[k]) - int(rgb[k])));
    EXPECT_LE(worst, 40);
}
