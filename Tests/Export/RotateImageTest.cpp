// The orientation transforms, the rotation's steps by angle, the shear at the edges of narrow
// rows, the relative crop and the box reduction.
#include "InstalledDebugManager.h"
#include "URotateByOrientation.h"
#include "URotateImage.h"
#include "URotateRect.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

template <class T>
std::vector<T> CoordinateImage(int32_t width, int32_t height, T base)
{
    std::vector<T> image;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            image.insert(image.end(), {T(base + x), T(base + y), T(base + 7)});
    return image;
}

template <class T>
std::vector<T> RandomImage(int32_t width, int32_t height, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int32_t> value(0, std::numeric_limits<T>::max());
    std::vector<T> image(size_t(width) * size_t(height) * 3);
    for (T& sample : image)
        sample = T(value(generator));
    return image;
}

template <class T>
std::vector<T> Oriented(const std::vector<T>& image, int32_t width, int32_t height, int32_t code)
{
    std::vector<T> out(image.size());
    if constexpr (sizeof(T) == 1)
        OrientRGB8Image(width, height, image.data(), out.data(), code);
    else
        OrientRGB16Image(width, height, image.data(), out.data(), code);
    return out;
}

void SetKey(const char* name, double value)
{
    std::string key = name;
    gDebugManager->SetKey(key, false, value);
}

void RemoveKey(const char* name)
{
    std::string key = name;
    gDebugManager->RemoveKey(key, false);
}

}   // namespace

// A 3 x 2 image whose pixels hold their own column and row, turned by each code, read back as
// (column, row) pairs row by row.
template <class T>
void CheckOrientationTable(T base)
{
    using tPairs = std::vector<std::array<int32_t, 2>>;
    const struct {
        int32_t fCode;
        tPairs fPairs;
    } cases[] = {
        {0, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}},
        {1, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}},
        {2, {{2, 0}, {1, 0}, {0, 0}, {2, 1}, {1, 1}, {0, 1}}},
        {3, {{2, 1}, {1, 1}, {0, 1}, {2, 0}, {1, 0}, {0, 0}}},
        {4, {{0, 1}, {1, 1}, {2, 1}, {0, 0}, {1, 0}, {2, 0}}},
        {5, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}},   // 2 wide, 3 high from here on
        {6, {{0, 1}, {0, 0}, {1, 1}, {1, 0}, {2, 1}, {2, 0}}},
        {7, {{2, 1}, {2, 0}, {1, 1}, {1, 0}, {0, 1}, {0, 0}}},
        {8, {{2, 0}, {2, 1}, {1, 0}, {1, 1}, {0, 0}, {0, 1}}},
    };
    const std::vector<T> image = CoordinateImage<T>(3, 2, base);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fCode);
        const std::vector<T> out = Oriented(image, 3, 2, c.fCode);
        tPairs pairs;
        for (size_t p = 0; p < 6; ++p) {
            pairs.push_back({int32_t(out[3 * p]) - int32_t(base), int32_t(out[3 * p + 1]) - int32_t(base)});
            EXPECT_EQ(out[3 * p + 2], T(base + 7));
        }
        EXPECT_EQ(pairs, c.fPairs);
    }
}

TEST(OrientImage, CodesZeroToEightGiveTheTiffArrangements)
{
    CheckOrientationTable<uint8_t>(10);
    CheckOrientationTable<uint16_t>(40000);
}

// Which quarter turn each angle takes, whether it shears, and the size of the full result.
TEST(RotateRect, TheAngleChoosesTheQuarterTurnAndTheResidual)
{
    CInstalledDebugManager<> manager;
    constexpr int32_t kWidth = 20, kHeight = 12;
    const std::vector<uint16_t> image = RandomImage<uint16_t>(kWidth, kHeight, 5);
    const struct {
        double fDegrees;
        int32_t fTurn;       // the orientation code of the first step
        bool fShears;
    } cases[] = {
        {0, 1, false}, {360, 1, false}, {-360, 1, false}, {90, 8, false}, {180, 3, false}, {270, 6, false},
        {-90, 6, false}, {30, 1, true}, {60, 8, true}, {-30, 1, true}, {0.00005, 1, false}, {0.01, 1, true},
        {135, 3, true}, {-120, 6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fDegrees);
        const bool sideways = c.fTurn >= 5;
        const std::vector<uint16_t> turned = Oriented(image, kWidth, kHeight, c.fTurn);
        int32_t w = 0, h = 0;
        SetKey("debugRotation", 1);
        std::unique_ptr<uint16_t[]> first = RotateRect(image.data(), kWidth, kHeight, w, h, c.fDegrees);
        RemoveKey("debugRotation");
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(w, sideways ? kHeight : kWidth);
        EXPECT_EQ(h, sideways ? kWidth : kHeight);
        EXPECT_TRUE(std::equal(turned.begin(), turned.end(), first.get()));

        std::unique_ptr<uint16_t[]> full = RotateRect(image.data(), kWidth, kHeight, w, h, c.fDegrees);
        ASSERT_NE(full, nullptr);
        CTemplateRect<double> frame(0, 0, kWidth, kHeight);
        const CTemplateRect<double> bounds = RotatedBoundingRect(frame, c.fDegrees);
        EXPECT_EQ(w, std::lround(bounds.Width()));
        EXPECT_EQ(h, std::lround(bounds.Height()));
        const bool same = w * h * 3 == int32_t(turned.size()) && std::equal(turned.begin(), turned.end(), full.get());
        EXPECT_EQ(same, !c.fShears);
    }
}

// The second step shows the mirrored border: 4 pixels, or the whole side below 5 pixels. The
// pixel next to an edge repeats the edge pixel, the next one the pixel inside it.
TEST(RotateRect, TheBorderMirrorsTheEdgesWithTheEdgeRepeated)
{
    CInstalledDebugManager<> manager;
    SetKey("debugRotation", 2);
    const struct {
        int32_t fWidth, fHeight, fBorderX, fBorderY;
    } cases[] = {{6, 5, 4, 4}, {3, 8, 3, 4}, {1, 2, 1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fWidth) + " x " + std::to_string(c.fHeight));
        const std::vector<uint16_t> image = CoordinateImage<uint16_t>(c.fWidth, c.fHeight, 100);
        int32_t w = 0, h = 0;
        // 90 degrees would not shear; a small angle keeps the frame and reaches the border step.
        std::unique_ptr<uint16_t[]> out = RotateRect(image.data(), c.fWidth, c.fHeight, w, h, 5);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(w, c.fWidth + 2 * c.fBorderX);
        ASSERT_EQ(h, c.fHeight + 2 * c.fBorderY);
        auto mirror = [](int32_t i, int32_t border, int32_t side) {
            const int32_t at = i - border;
            return at < 0 ? -at - 1 : at >= side ? 2 * side - at - 1 : at;
        };
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const uint16_t* pixel = out.get() + (size_t(y) * size_t(w) + size_t(x)) * 3;
                ASSERT_EQ(pixel[0] - 100, mirror(x, c.fBorderX, c.fWidth)) << x << "," << y;
                ASSERT_EQ(pixel[1] - 100, mirror(y, c.fBorderY, c.fHeight)) << x << "," << y;
            }
    }
    RemoveKey("debugRotation");
}

// Rows narrower than the eight taps reflect their indices until they fall inside (a row of one
// pixel repeats it); every size and angle rotates without reading outside its buffer.
TEST(RotateRect, TinyImagesRotateByAnyAngle)
{
    CInstalledDebugManager<> manager;
    for (const int32_t width : {1, 2, 3})
        for (const int32_t height : {1, 2, 5})
            for (const double degrees : {0.5, 7.5, 30.0, 44.9, 45.0, 89.0, 91.0, 135.0, 200.0, -17.0, -44.0}) {
                SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + " by " + std::to_string(degrees));
                const std::vector<uint16_t> image(size_t(width) * size_t(height) * 3, 30000);
                int32_t w = 0, h = 0;
                std::unique_ptr<uint16_t[]> out = RotateRect(image.data(), width, height, w, h, degrees);
                ASSERT_NE(out, nullptr);
                EXPECT_GT(w, 0);
                EXPECT_GT(h, 0);
            }
    // A flat row keeps its level: the reflected taps read only the row itself.
    const std::vector<uint8_t> row = {200, 100, 50, 200, 100, 50};
    int32_t wide = 0;
    std::unique_ptr<uint8_t[]> sheared = ShearRGB8Image(row.data(), 2, 1, 0.3, wide);
    ASSERT_EQ(wide, 2);
    for (size_t s = 0; s < row.size(); ++s)
        EXPECT_NEAR(sheared[s], row[s], 1);   // sums just below a level truncate to the one below
}

TEST(ShearImage, GrowsByTheShiftOfTheLastRowAndClampsItsSums)
{
    // Rows shift right by i x |s| for a negative factor and by (n - 1 - i) x |s| for a positive one.
    const std::vector<uint16_t> image = RandomImage<uint16_t>(9, 4, 3);
    for (const double factor : {-1.0, 1.0}) {
        SCOPED_TRACE(factor);
        int32_t wide = 0;
        std::unique_ptr<uint16_t[]> out = ShearRGB16Image(image.data(), 9, 4, factor, wide);
        ASSERT_EQ(wide, 12);
        for (int32_t i = 0; i < 4; ++i) {
            const int32_t shift = factor < 0 ? i : 3 - i;
            const uint16_t* row = out.get() + size_t(i) * 12 * 3;
            // A whole shift weighs one tap: output pixel shift + k is source pixel k + 1, the
            // last one the reflection of the width.
            for (int32_t k = 0; k < 9; ++k) {
                const int32_t source = k + 1 < 9 ? k + 1 : 2 * 9 - (k + 1) - 2;
                EXPECT_NEAR(row[(shift + k) * 3 + 1], image[(size_t(i) * 9 + size_t(source)) * 3 + 1], 1);
            }
            for (int32_t x = 0; x < 12; ++x) {
                if (x < shift || x >= shift + 9) {
                    EXPECT_EQ(row[x * 3], 0);
                }
            }
        }
    }
    // A bright step rings above the maximum and below zero: both ends are held.
    std::vector<uint8_t> step;
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 16; ++x)
            step.insert(step.end(), 3, uint8_t(x < 8 ? 0 : 255));
    int32_t wide = 0;
    std::unique_ptr<uint8_t[]> out = ShearRGB8Image(step.data(), 16, 2, -0.5, wide);
    ASSERT_EQ(wide, 16);
    const uint8_t* shifted = out.get() + 16 * 3;   // the row shifted by half a pixel
    EXPECT_EQ(shifted[8 * 3], 255);   // 285 before the clamp
    EXPECT_EQ(shifted[6 * 3], 0);     // -30 before the clamp
    EXPECT_EQ(shifted[7 * 3], 127);   // the step's middle, 127.5 truncated
}

TEST(CropImage, CutsTheRelativeRectangleInPlace)
{
    const struct {
        const char* fWhat;
        CTemplateRect<double> fRect;
        int32_t fLeft, fTop, fWidth, fHeight;
    } cases[] = {
        {"whole", {0, 0, 1, 1}, 0, 0, 100, 100},
        {"as wide as the image", {0.25, 0, 1.25, 1}, 0, 0, 100, 100},
        {"centre", {0.25, 0.25, 0.75, 0.75}, 25, 25, 50, 50},
        {"upper half", {0, 0, 1, 0.5}, 0, 0, 100, 50},
        {"overlapping moves", {0.01, 0.3, 0.995, 0.9}, 1, 30, 99, 60},   // rounded half away from zero
        // Rectangles reaching outside the image keep what lies inside, instead of reading past
        // the rows or the buffer.
        {"reaching past the right edge", {0.5, 0, 1.2, 0.5}, 50, 0, 50, 50},
        {"reaching past the bottom edge", {0.5, 0.6, 1.2, 1.3}, 50, 60, 50, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        std::vector<uint16_t> image = CoordinateImage<uint16_t>(100, 100, 1000);
        int32_t w = 0, h = 0;
        CropToRelativeRect(image.data(), 100, 100, c.fRect, w, h);
        ASSERT_EQ(w, c.fWidth);
        ASSERT_EQ(h, c.fHeight);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const uint16_t* pixel = image.data() + (size_t(y) * size_t(w) + size_t(x)) * 3;
                ASSERT_EQ(pixel[0], 1000 + c.fLeft + x);
                ASSERT_EQ(pixel[1], 1000 + c.fTop + y);
            }
        std::vector<uint8_t> small = CoordinateImage<uint8_t>(100, 100, 0);
        int32_t w8 = 0, h8 = 0;
        CropRGB8ToRect(small.data(), 100, 100, c.fRect, w8, h8);
        EXPECT_EQ(w8, w);
        EXPECT_EQ(h8, h);
        EXPECT_EQ(small[0], c.fLeft);
    }
}

TEST(ReduceImage, EachSampleIsTheTruncatedMeanOfItsBlock)
{
    const struct {
        int32_t fWidth, fHeight, fFactor, fOutWidth, fOutHeight;
    } cases[] = {{250, 180, 3, 83, 60}, {101, 50, 2, 50, 25}, {100, 100, 1, 100, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWidth);
        const std::vector<uint8_t> image = RandomImage<uint8_t>(c.fWidth, c.fHeight, 11);
        std::vector<uint8_t> out(size_t(c.fOutWidth) * size_t(c.fOutHeight) * 3);
        ReduceRGB8Image(image.data(), out.data(), 3, c.fWidth, c.fHeight, c.fFactor);
        for (int32_t y = 0; y < c.fOutHeight; ++y)
            for (int32_t x = 0; x < c.fOutWidth; ++x)
                for (int32_t s = 0; s < 3; ++s) {
                    int32_t sum = 0;
                    for (int32_t dy = 0; dy < c.fFactor; ++dy)
                        for (int32_t dx = 0; dx < c.fFactor; ++dx)
                            sum += image[(size_t(y * c.fFactor + dy) * size_t(c.fWidth) + size_t(x * c.fFactor + dx)) * 3
                                         + size_t(s)];
                    ASSERT_EQ(out[(size_t(y) * size_t(c.fOutWidth) + size_t(x)) * 3 + size_t(s)],
                              sum / (c.fFactor * c.fFactor));
                }
    }
}
