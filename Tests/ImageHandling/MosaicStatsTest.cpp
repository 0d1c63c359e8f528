// Per-position statistics of a one-channel mosaic.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "UMosaicImage.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {
bool Stats(std::vector<uint16_t>& samples, int32_t width, int32_t height, sChannelStats stats[4])
{
    CMosaicImage mosaic(width, height, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, samples.data(), -1, 0);
    return mosaic.GetStats(stats);
}
}   // namespace

TEST(MosaicStats, SmallImages)
{
    sChannelStats s[4];
    std::vector<uint16_t> cell = {10, 20, 30, 40};
    ASSERT_TRUE(Stats(cell, 2, 2, s));
    for (int32_t c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(s[c].fCount, 1);
        EXPECT_EQ(s[c].fMean, 10.0 * (c + 1));
        EXPECT_EQ(s[c].fStdDev, 0);
        EXPECT_EQ(s[c].fMin, 10.0 * (c + 1));
        EXPECT_EQ(s[c].fMax, 10.0 * (c + 1));
    }

    // 4 x 2: position 0 holds 0 and 4.
    std::vector<uint16_t> pair = {0, 1, 4, 1, 2, 3, 2, 3};
    ASSERT_TRUE(Stats(pair, 4, 2, s));
    EXPECT_EQ(s[0].fCount, 2);
    EXPECT_EQ(s[0].fMean, 2);
    EXPECT_EQ(s[0].fStdDev, 2);
    EXPECT_EQ(s[0].fMin, 0);
    EXPECT_EQ(s[0].fMax, 4);
    EXPECT_EQ(s[1].fStdDev, 0);

    // 3 x 4: the last column is not visited, yet the count is 12 / 4.
    std::vector<uint16_t> odd = {3, 6, 99, 9, 12, 99, 3, 6, 99, 9, 12, 99};
    ASSERT_TRUE(Stats(odd, 3, 4, s));
    EXPECT_EQ(s[0].fCount, 3);
    EXPECT_DOUBLE_EQ(s[0].fMean, 6.0 / 3);
    EXPECT_DOUBLE_EQ(s[3].fMean, 24.0 / 3);
    EXPECT_EQ(s[3].fMax, 12);
}

TEST(MosaicStats, ConstantImageHasNoSpreadAndNoWarning)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> flat(64 * 48, 41234);
    sChannelStats s[4];
    TakeLogEntries();
    ASSERT_TRUE(Stats(flat, 64, 48, s));
    for (const sChannelStats& c : s) {
        EXPECT_EQ(c.fMean, 41234);
        EXPECT_EQ(c.fStdDev, 0);
        EXPECT_EQ(c.fMin, 41234);
        EXPECT_EQ(c.fMax, 41234);
    }
    EXPECT_TRUE(TakeLogEntries().empty());
}

TEST(MosaicStats, RefusesWhatHasNoWholeCell)
{
    sChannelStats s[4];
    s[0].fMean = 77;
    std::vector<uint16_t> samples(16, 5);
    EXPECT_FALSE(Stats(samples, 1, 16, s));
    EXPECT_FALSE(Stats(samples, 16, 1, s));
    EXPECT_FALSE(Stats(samples, 0, 4, s));
    EXPECT_FALSE(Stats(samples, 4, 4, nullptr));
    EXPECT_EQ(s[0].fMean, 77);
    CMosaicImage empty(0, 0, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1, 0);
    EXPECT_FALSE(empty.GetStats(s));
}

TEST(MosaicStats, AgreesWithNumpy)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not available";
    std::mt19937 random(64);
    std::uniform_int_distribution<int32_t> value(0, 65535);
    const int32_t width = 38, height = 26;
    std::vector<uint16_t> samples(width * height);
    for (uint16_t& v : samples)
        v = uint16_t(value(random));
    std::vector<double> data = {double(width), double(height)};
    data.insert(data.end(), samples.begin(), samples.end());
    std::vector<double> expected;
    ASSERT_TRUE(RunNumpy("w, h = int(data[0]), int(data[1])\n"
                         "m = data[2:].reshape(h, w)\n"
                         "for r, c in ((0, 0), (0, 1), (1, 0), (1, 1)):\n"
                         "    p = m[r::2, c::2]\n"
                         "    out(p.mean(), p.std(ddof=0), p.min(), p.max())\n",
                         data, expected));
    ASSERT_EQ(expected.size(), 16u);
    sChannelStats s[4];
    ASSERT_TRUE(Stats(samples, width, height, s));
    for (int32_t c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        EXPECT_NEAR(s[c].fMean, expected[4 * c], 1e-9);
        EXPECT_NEAR(s[c].fStdDev, expected[4 * c + 1], 1e-6);
        EXPECT_EQ(s[c].fMin, expected[4 * c + 2]);
        EXPECT_EQ(s[c].fMax, expected[4 * c + 3]);
    }
}

// Two or more interleaved samples per pixel: each channel over every pixel, rows at the image's
// stride; the records of channels the image lacks stay as they were given.
TEST(MosaicStats, InterleavedChannelsAgreeWithNumpy)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not available";
    std::mt19937 random(65);
    std::uniform_int_distribution<int32_t> value(0, 65535);
    for (const int32_t channels : {2, 3, 4}) {
        SCOPED_TRACE(channels);
        const int32_t width = 7, height = 5, stride = width * channels + 3;   // three samples of padding
        std::vector<uint16_t> samples(size_t(stride) * height, 0xFFFF);
        std::vector<double> data = {double(width), double(height), double(channels)};
        for (int32_t y = 0; y < height; ++y)
            for (int32_t i = 0; i < width * channels; ++i) {
                samples[size_t(y) * stride + i] = uint16_t(value(random));
                data.push_back(samples[size_t(y) * stride + i]);
            }
        std::vector<double> expected;
        ASSERT_TRUE(RunNumpy("w, h, c = int(data[0]), int(data[1]), int(data[2])\n"
                             "m = data[3:].reshape(h * w, c)\n"
                             "for k in range(c):\n"
                             "    out(m[:, k].mean(), m[:, k].std(ddof=0), m[:, k].min(), m[:, k].max())\n",
                             data, expected));
        ASSERT_EQ(expected.size(), size_t(4 * channels));
        CMosaicImage image(width, height, channels, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, samples.data(),
                           stride * 2, 0);
        sChannelStats s[4];
        s[3].fMean = -7;
        ASSERT_TRUE(image.GetStats(s));
        for (int32_t k = 0; k < channels; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(s[k].fCount, width * height);
            EXPECT_NEAR(s[k].fMean, expected[4 * k], 1e-9);
            EXPECT_NEAR(s[k].fStdDev, expected[4 * k + 1], 1e-6);
            EXPECT_EQ(s[k].fMin, expected[4 * k + 2]);
            EXPECT_EQ(s[k].fMax, expected[4 * k + 3]);
        }
        if (channels < 4) {
            EXPECT_EQ(s[3].fMean, -7);
            EXPECT_EQ(s[3].fCount, 0);
        }
    }
    // One pixel is enough; no pixels is not.
    std::vector<uint16_t> pixel = {1, 2, 3};
    sChannelStats s[4];
    EXPECT_TRUE(CMosaicImage(1, 1, 3, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, pixel.data(), -1, 0).GetStats(s));
    EXPECT_EQ(s[2].fMean, 3);
    EXPECT_FALSE(CMosaicImage(0, 1, 3, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, pixel.data(), -1, 0).GetStats(s));
}
