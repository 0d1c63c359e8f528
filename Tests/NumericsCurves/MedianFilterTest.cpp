#include "UGenImage.h"
#include "UMedianFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {
// A single-channel 16-bit image over its own pixels, with a row length wider than packed so
// that the filters must read at the image's own row length.
struct sPlane {
    int32_t fWidth, fHeight, fPitch;
    std::vector<uint16_t> fPixels;
    sPlane(int32_t width, int32_t height, std::function<uint16_t(int32_t, int32_t)> value)
        : fWidth(width), fHeight(height), fPitch(width + 3), fPixels(size_t(fPitch) * height, 0xBEEF)
    {
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                fPixels[size_t(y) * fPitch + x] = value(x, y);
    }
    uint16_t At(int32_t x, int32_t y) const { return fPixels[size_t(y) * fPitch + x]; }
    std::unique_ptr<CGenImage> Image()
    {
        return std::make_unique<CGenImage>(fWidth, fHeight, 1, 1, CGenImage::eWrapBuffer, fPixels.data(), fPitch * 2);
    }
};

uint16_t Out(const CGenImage& image, int32_t x, int32_t y)
{
    return static_cast<const uint16_t*>(image.fBuffer)[size_t(y) * image.fWidth + x];
}

// The rank rule through the standard library: the median, or the lower middle value.
uint16_t Reference(const sPlane& plane, int32_t x0, int32_t columns, int32_t y0, int32_t rows)
{
    std::vector<uint16_t> v;
    for (int32_t y = y0; y < y0 + rows; ++y)
        for (int32_t x = x0; x < x0 + columns; ++x)
            v.push_back(plane.At(x, y));
    const size_t k = v.size() % 2 ? (v.size() - 1) / 2 : v.size() / 2 - 1;
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
}

sPlane RandomPlane(int32_t width, int32_t height, uint32_t seed)
{
    std::mt19937 random(seed);
    return sPlane(width, height, [&](int32_t, int32_t) { return uint16_t(random()); });
}

using tOwnedImage = std::unique_ptr<CGenImage>;
}   // namespace

TEST(MedianFilter, MatchesTheRankRuleOnRandomWindows)
{
    sPlane plane = RandomPlane(41, 29, 7);
    auto image = plane.Image();
    const std::pair<int32_t, int32_t> sizes[] = {{5, 5}, {3, 3}, {1, 1}, {2, 1}, {4, 4}, {3, 5}, {7, 3}, {9, 1}, {6, 2}, {1, 7}};
    for (const auto& [m, n] : sizes) {
        SCOPED_TRACE(testing::Message() << m << " x " << n);
        tOwnedImage out(MedianFilter(image.get(), m, n));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->fType, 1u);
        for (int32_t y = 0; y < plane.fHeight; ++y)
            for (int32_t x = 0; x < plane.fWidth; ++x) {
                const bool inside = y >= n / 2 && y < plane.fHeight - n / 2 && x >= m / 2 && x < plane.fWidth - m / 2;
                const uint16_t expected = inside ? Reference(plane, x - m / 2, m, y - n / 2, n) : plane.At(x, y);
                ASSERT_EQ(Out(*out, x, y), expected) << "at " << x << ", " << y;
            }
    }
}

TEST(MedianFilter, SSE2FormGivesTheSameImage)
{
    for (const auto& [width, height] : {std::pair{41, 29}, std::pair{12, 7}, std::pair{4, 9}}) {
        SCOPED_TRACE(testing::Message() << width << " x " << height);
        sPlane plane = RandomPlane(width, height, uint32_t(width));
        auto image = plane.Image();
        for (const auto& [m, n] : {std::pair{5, 5}, std::pair{3, 3}}) {
            tOwnedImage plain(MedianFilter(image.get(), m, n)), sse2(MedianFilterSSE2(image.get(), m, n));
            ASSERT_TRUE(plain && sse2);
            EXPECT_EQ(0, std::memcmp(plain->fBuffer, sse2->fBuffer, size_t(width) * height * 2));
        }
    }
}

TEST(MedianFilter, SmallCountsAndRefusals)
{
    std::vector<uint16_t> samples = {9, 4};
    EXPECT_EQ(MedianOfSamples(samples.data(), 2), 4);   // two samples: the smaller
    std::vector<uint16_t> sixteen(16);
    for (int i = 0; i < 16; ++i)
        sixteen[size_t(i)] = uint16_t(100 - i);
    EXPECT_EQ(MedianOfSamples(sixteen.data(), 16), 92);   // the 8th smallest of 16

    sPlane plane = RandomPlane(8, 4, 3);
    auto image = plane.Image();
    EXPECT_EQ(MedianFilter(image.get(), 0, 5), nullptr);
    EXPECT_EQ(MedianFilter(image.get(), -1, -1), nullptr);
    EXPECT_EQ(MedianFilter(nullptr, 5, 5), nullptr);
    CGenImage empty(0, 0, 1, 1, CGenImage::eAllocateUninitialised, nullptr, -1);
    EXPECT_EQ(MedianFilter(&empty, 5, 5), nullptr);
    EXPECT_EQ(FunkyMedian(image.get(), 5, 2), nullptr);   // the seam needs four columns each side

    // A plane no taller than the window's reach comes back as a copy.
    tOwnedImage copy(MedianFilter(image.get(), 5, 5));
    ASSERT_TRUE(copy);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 8; ++x)
            EXPECT_EQ(Out(*copy, x, y), plane.At(x, y));
}

TEST(SeamMedian, ConstantAndSteppedPlanesKeepTheirLevels)
{
    const struct {
        const char* fWhat;
        std::function<uint16_t(int32_t, int32_t)> fVertical;   // seam between columns 7 and 8
    } cases[] = {
        {"constant", [](int32_t, int32_t) { return uint16_t(777); }},
        {"right side 100 above the left", [](int32_t x, int32_t) { return uint16_t(x < 8 ? 1000 : 1100); }},
        {"right side 3 below the left", [](int32_t x, int32_t) { return uint16_t(x < 8 ? 1003 : 1000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sPlane vertical(16, 12, c.fVertical);
        sPlane horizontal(12, 16, [&](int32_t x, int32_t y) { return c.fVertical(y, x); });
        auto v = vertical.Image();
        auto h = horizontal.Image();
        tOwnedImage outV(FunkyMedian(v.get(), 5, 8));
        tOwnedImage outH(FunkyMedianHori(h.get(), 5, 8));
        ASSERT_TRUE(outV && outH);
        for (int32_t a = 0; a < 16; ++a)
            for (int32_t b = 0; b < 12; ++b) {
                EXPECT_EQ(Out(*outV, a, b), vertical.At(a, b));
                EXPECT_EQ(Out(*outH, b, a), horizontal.At(b, a));
            }
    }
}

// Away from the seam the seam filters are plain medians of their windows; the two columns
// (rows) at each edge and the border rows (columns) are copies.
TEST(SeamMedian, OwnSideWindowsAndCopiedBorders)
{
    sPlane vertical = RandomPlane(16, 13, 11);
    auto v = vertical.Image();
    tOwnedImage outV(FunkyMedian(v.get(), 5, 8));
    ASSERT_TRUE(outV);
    for (int32_t y = 0; y < 13; ++y)
        for (int32_t x = 0; x < 16; ++x) {
            const bool filtered = y >= 2 && y < 11 && x >= 2 && x < 14;
            if (!filtered) {
                EXPECT_EQ(Out(*outV, x, y), vertical.At(x, y)) << x << ", " << y;
            } else if (x < 6 || x >= 10) {
                EXPECT_EQ(Out(*outV, x, y), Reference(vertical, x - 2, 5, y - 2, 5)) << x << ", " << y;
            }
        }

    sPlane horizontal = RandomPlane(13, 16, 12);
    auto h = horizontal.Image();
    tOwnedImage outH(FunkyMedianHori(h.get(), 5, 8));
    ASSERT_TRUE(outH);
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 13; ++x) {
            const bool filtered = y >= 2 && y < 14 && x >= 2 && x < 11;
            if (!filtered) {
                EXPECT_EQ(Out(*outH, x, y), horizontal.At(x, y)) << x << ", " << y;
            } else if (y < 6 || y >= 10) {
                EXPECT_EQ(Out(*outH, x, y), Reference(horizontal, x - 2, 5, y - 2, 5)) << x << ", " << y;
            }
        }
}

// One-row windows (n = 1) show how the far side enters: shifted by the step, the step halved
// toward zero, and the shifted samples limited to 0..65535 instead of wrapping. The seam lies
// between columns 7 and 8.
TEST(SeamMedian, ShiftedSamplesAreLimitedNotWrapped)
{
    const struct {
        const char* fWhat;
        uint16_t fRow[16];
        int32_t fColumn;
        uint16_t fExpected;
    } cases[] = {
        // Left median 0 (from 0, 0, 200), right 130 (from 10, 130, 130): step 65. The window
        // 0, 0, 200 with the right side lowered: 10 -> 0, 130 -> 65. Wrapping would turn
        // 10 - 65 into 65481 and move the median to 65.
        {"lowered below 0", {0, 0, 0, 0, 0, 0, 0, 200, 10, 130, 130, 130, 130, 130, 130, 130}, 7, 0},
        {"lowered below 0, one column further", {0, 0, 0, 0, 0, 0, 0, 200, 10, 130, 130, 130, 130, 130, 130, 130}, 6, 0},
        // Left median 65455, right 65535: step 40. The left samples 65455 and 65530 enter
        // raised, the second limited to 65535; wrapped it would be 34 and the median 65495.
        {"raised above 65535",
         {65455, 65455, 65455, 65455, 65455, 65455, 65455, 65530, 0, 65535, 65535, 65535, 65535, 65535, 65535, 65535},
         8, 65535},
        // Left median 103 (from 0, 103, 200), right 100: R - L = -3 halves to -1. The right
        // samples enter raised by 1: 0, 103, 200, 101, 101 has the median 101 (a step of -2
        // would give 102).
        {"odd step toward zero", {0, 0, 0, 0, 0, 0, 103, 200, 100, 100, 100, 100, 100, 100, 100, 100}, 7, 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sPlane plane(16, 1, [&](int32_t x, int32_t) { return c.fRow[x]; });
        auto image = plane.Image();
        tOwnedImage out(FunkyMedian(image.get(), 1, 8));
        ASSERT_TRUE(out);
        EXPECT_EQ(Out(*out, c.fColumn, 0), c.fExpected);
    }
}

// The vector seam filters give the plain filters' images sample for sample: random planes
// (steps of any size, shifts limited at both ends), noisy planes with a large step next to 0
// and next to 65535, widths and heights that leave vector remainders and planes shorter than
// the window.
TEST(SeamMedian, SSE2FormsGiveTheSameImages)
{
    std::mt19937 random(89);
    const std::function<uint16_t(int32_t, int32_t, int32_t)> kinds[] = {
        [&](int32_t, int32_t, int32_t) { return uint16_t(random()); },
        [&](int32_t a, int32_t, int32_t seam) { return uint16_t((a < seam ? 20 : 3000) + random() % 60); },
        [&](int32_t a, int32_t, int32_t seam) { return uint16_t((a < seam ? 65500 : 62000) + random() % 36); },
        [&](int32_t, int32_t b, int32_t) { return uint16_t(1000 + (b % 7) * 300 + random() % 5); },
    };
    // (extent across the seam, extent along it, seam)
    const int32_t shapes[][3] = {{16, 3366 / 64, 8}, {16, 29, 8}, {16, 5, 8}, {16, 4, 8}, {16, 2, 8},
                                 {9, 13, 4},         {9, 13, 5},  {23, 40, 11}, {12, 17, 8}, {8, 24, 4}};
    for (const auto& shape : shapes)
        for (size_t k = 0; k < std::size(kinds); ++k) {
            const int32_t across = shape[0], along = shape[1], seam = shape[2];
            SCOPED_TRACE(testing::Message() << across << " x " << along << " seam " << seam << " kind " << k);
            sPlane vertical(across, along, [&](int32_t x, int32_t y) { return kinds[k](x, y, seam); });
            sPlane horizontal(along, across, [&](int32_t x, int32_t y) { return kinds[k](y, x, seam); });
            auto v = vertical.Image();
            auto h = horizontal.Image();
            tOwnedImage plainV(FunkyMedian(v.get(), 5, seam)), sse2V(FunkyMedianSSE2(v.get(), 5, seam));
            ASSERT_TRUE(plainV && sse2V);
            EXPECT_EQ(0, std::memcmp(plainV->fBuffer, sse2V->fBuffer, size_t(across) * along * 2));
            tOwnedImage plainH(FunkyMedianHori(h.get(), 5, seam)), sse2H(FunkyMedianHoriSSE2(h.get(), 5, seam));
            ASSERT_EQ(bool(plainH), bool(sse2H));   // a plane narrower than the window is refused by both
            if (plainH) {
                EXPECT_EQ(0, std::memcmp(plainH->fBuffer, sse2H->fBuffer, size_t(across) * along * 2));
            }
        }
    sPlane narrow = RandomPlane(16, 8, 5);
    auto image = narrow.Image();
    EXPECT_EQ(FunkyMedianSSE2(image.get(), 5, 13), nullptr);   // the seam needs four columns each side
    EXPECT_EQ(FunkyMedianHoriSSE2(image.get(), 5, 5), nullptr);   // and four rows
}
