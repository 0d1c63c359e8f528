// The edge-directed 5 x 5 filter against an independent model (APFilterModel.py), bit for bit,
// and the properties it keeps whatever the picture.
#include "UAPFilter.h"

#include "ExternalProgram.h"
#include "InstalledDebugManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<uint16_t> Filtered(std::vector<uint16_t> rgb, int32_t width, int32_t height)
{
    sAPFilter filter;
    if (APFilterInit(filter, rgb.data(), width, height))
        APFilterRun(filter);
    APFilterFree(filter);
    return rgb;
}

// Seeded pictures: noise, and edges and lines of several directions with a little noise.
std::vector<uint16_t> Picture(int32_t width, int32_t height, uint32_t seed, bool structured, bool neutral = false)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> noise(0, structured ? 600 : 65535);
    std::vector<uint16_t> rgb(size_t(width) * height * 3);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            int32_t base[3] = {0, 0, 0};
            if (structured) {
                const bool diagonal = x + 2 * y<40, line = (x - y + 64) % 9 == 0, vertical = x> 20;
                base[0] = diagonal ? 30000 : 4000;
                base[1] = (line ? 20000 : 6000) + (vertical ? 9000 : 0);
                base[2] = vertical ? 25000 : 3000;
            }
            for (int32_t c = 0; c < 3; ++c)
                rgb[(size_t(y) * width + x) * 3 + c] = uint16_t(std::min(65535, base[c] + noise(random)));
            if (neutral) {
                uint16_t* p = &rgb[(size_t(y) * width + x) * 3];
                p[1] = p[2] = p[0];
            }
        }
    return rgb;
}

std::vector<uint16_t> Model(const std::vector<uint16_t>& rgb, int32_t width, int32_t height)
{
    const std::string in = "/tmp/zr-apfilter-in-" + std::to_string(getpid()),
                      out = "/tmp/zr-apfilter-out-" + std::to_string(getpid());
    {
        std::ofstream file(in, std::ios::binary);
        file.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size() * 2));
    }
    std::vector<uint16_t> result;
    if (RunCommand(std::string(kSystemPython) + " '" ZR_APFILTER_MODEL "' " + in + " " + std::to_string(width) + " " +
                       std::to_string(height) + " " + out,
                   eErrorOutput::kShow)
            .fStatus == 0) {
        result.resize(rgb.size());
        std::ifstream file(out, std::ios::binary);
        file.read(reinterpret_cast<char*>(result.data()), std::streamsize(result.size() * 2));
        if (size_t(file.gcount()) != result.size() * 2)
            result.clear();
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return result;
}

}   // namespace

TEST(APFilter, KernelsSumToOne)
{
    for (const sAPFilterKernelPair& pair : kAPFilterKernels) {
        double luminance = 0, colour = 0;
        for (int32_t i = 0; i < 25; ++i) {
            luminance += pair.fLuminance[i];
            colour += pair.fColour[i];
        }
        EXPECT_DOUBLE_EQ(luminance, 1);
        EXPECT_NEAR(colour, 1, 1e-12);
    }
}

TEST(APFilter, MatchesTheModelBitForBit)
{
    if (access(kSystemPython, X_OK) != 0)
        GTEST_SKIP() << "the model needs " << kSystemPython;
    uint32_t seed = 3;
    for (const bool structured : {false, true, true}) {
        SCOPED_TRACE(seed);
        const std::vector<uint16_t> picture = Picture(32, 24, seed++, structured);
        const std::vector<uint16_t> expected = Model(picture, 32, 24);
        ASSERT_EQ(expected.size(), picture.size());
        const std::vector<uint16_t> actual = Filtered(picture, 32, 24);
        EXPECT_EQ(actual, expected);
        EXPECT_NE(actual, picture);
    }
}

TEST(APFilter, KeepsUniformSmallNeutralAndBorderPixels)
{
    // Uniform colour: every variation is 0.
    const std::vector<uint16_t> uniform = [] {
        std::vector<uint16_t> rgb(20 * 12 * 3);
        for (size_t i = 0; i < rgb.size(); i += 3) {
            rgb[i] = 12000;
            rgb[i + 1] = 30000;
            rgb[i + 2] = 5000;
        }
        return rgb;
    }();
    EXPECT_EQ(Filtered(uniform, 20, 12), uniform);

    // Fewer than five rows or columns.
    for (const auto& size : {std::pair{4, 9}, std::pair{9, 4}, std::pair{2, 2}}) {
        const std::vector<uint16_t> small = Picture(size.first, size.second, 8, false);
        EXPECT_EQ(Filtered(small, size.first, size.second), small);
    }

    // Neutral stays neutral; nothing moves more than 30 % of the way; the border stays.
    const std::vector<uint16_t> grey = Picture(32, 24, 9, false, true);
    const std::vector<uint16_t> greyOut = Filtered(grey, 32, 24);
    EXPECT_NE(greyOut, grey);
    for (size_t i = 0; i < greyOut.size(); i += 3) {
        EXPECT_EQ(greyOut[i], greyOut[i + 1]);
        EXPECT_EQ(greyOut[i], greyOut[i + 2]);
    }
    const std::vector<uint16_t> picture = Picture(32, 24, 10, true);
    const std::vector<uint16_t> out = Filtered(picture, 32, 24);
    for (int32_t y = 0; y < 24; ++y)
        for (int32_t x = 0; x < 32; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                const size_t i = (size_t(y) * 32 + x) * 3 + c;
                if (x < 2 || y < 2 || x >= 30 || y >= 22) {
                    EXPECT_EQ(out[i], picture[i]) << x << "," << y;
                    continue;
                }
                // The filtered value lies within 0 ... 65535, so at 30 % a channel moves at most
                // 0.3 x 65535 and never crosses to the far side of its own range.
                EXPECT_LE(std::abs(int32_t(out[i]) - int32_t(picture[i])), int32_t(0.3 * 65535) + 1);
            }
}

TEST(APFilter, MovesAtMostThirtyPercentTowardsTheFilteredValue)
{
    // A hard step: the strength is capped, so a pixel beside it moves by at most 30 % of the
    // distance to what the kernels give, which is itself clamped to the 16-bit range.
    std::vector<uint16_t> step(16 * 16 * 3);
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 16; ++x)
            for (int32_t c = 0; c < 3; ++c)
                step[(size_t(y) * 16 + x) * 3 + c] = x < 8 ? 100 : 60000;
    const std::vector<uint16_t> out = Filtered(step, 16, 16);
    for (size_t i = 0; i < out.size(); ++i) {
        const int32_t before = step[i];
        EXPECT_LE(out[i], std::max(before, int32_t(before + 0.3 * (65535 - before)) + 1));
        EXPECT_GE(out[i], int32_t(before * 0.7) - 1);
    }
    EXPECT_NE(out, step);
}

TEST(APFilter, InitWithoutPixelsMakesNoCopy)
{
    CInstalledDebugManager<> debug;
    sAPFilter filter;
    EXPECT_FALSE(APFilterInit(filter, nullptr, 10, 10));
    EXPECT_EQ(filter.fCopy, nullptr);
    APFilterRun(filter);   // nothing to do
    APFilterFree(filter);
    std::vector<uint16_t> rgb(30, 7);
    EXPECT_TRUE(APFilterInit(filter, rgb.data(), 5, 2));
    EXPECT_EQ(filter.fKernelWidth, 5);
    EXPECT_EQ(filter.fSize, 60);
    APFilterFree(filter);
    EXPECT_EQ(filter.fCopy, nullptr);
}
