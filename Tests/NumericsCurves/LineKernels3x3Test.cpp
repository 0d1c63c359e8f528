/*
 * Checks the 3x3 line kernels, which compute one output line from a centre line and its
 * neighbours, together with a few related line helpers. sLines holds three adjacent rows and hands
 * out a pointer to the middle one, so kernels reach the others by stepping one width back or
 * forth; Apply wraps that call for kernels of one common signature. Constant planes and small
 * hand-worked cases come first. The last test then runs the plain and SSE2 kernels on the same
 * random rows, allowing small rounding gaps between twins on inner samples, and checks edges
 * against scalar models of the SSE2 rules.
 */
#include "ULineKernels3x3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

namespace {
// Three lines (up, centre, down) of `width` samples, the centre line in the middle.
template <class T>
struct sLines {
    int32_t fWidth;
    std::vector<T> fSamples;
    sLines(int32_t width, std::function<T(int32_t, int32_t)> value) : fWidth(width), fSamples(size_t(width) * 3)
    {
        // Rows are filled from top to bottom and left to right, so a callback that draws from a
        // random generator is called in a fixed order.
        for (int32_t row = -1; row <= 1; ++row)
            for (int32_t x = 0; x < width; ++x)
                fSamples[size_t(row + 1) * width + x] = value(x, row);
    }
    // The pointer refers to fSamples and is valid just while this object lives. One width before
    // and after it lie the upper and lower lines.
    const T* Centre() const { return fSamples.data() + fWidth; }
    // Positions left or right of the line read as zero, which models the zeros the SSE2 kernels
    // assume past the end. The row is not checked and must be -1, 0 or 1.
    T At(int32_t x, int32_t row) const { return x < 0 || x >= fWidth ? T(0) : fSamples[size_t(row + 1) * fWidth + x]; }
};

// Rounds halves up, as the SSE2 unsigned 16-bit average does: 3 and 4 give 4. Adding in 32 bits
// keeps the carry that two large samples would lose in 16.
uint16_t Avg(uint32_t a, uint32_t b)
{
    return uint16_t((a + b + 1) >> 1);
}

float Median3(float a, float b, float c)
{
    // Removing the largest and smallest from the sum leaves the middle one. This is exact as long
    // as the sums are, which holds for the whole-number samples used here.
    return a + b + c - std::max({a, b, c}) - std::min({a, b, c});
}

template <class T>
std::vector<T> Apply(void (*kernel)(const T*, int32_t, int32_t, T*), const sLines<T>& lines)
{
    std::vector<T> out(size_t(lines.fWidth));
    // The rows are stored without gaps, so the line length and the distance between rows are the
    // same number and both arguments get it.
    kernel(lines.Centre(), lines.fWidth, lines.fWidth, out.data());
    return out;
}

template <class T>
std::vector<double> Doubles(const std::vector<T>& values)
{
    // The element types 16-bit and float fit in double without loss, so one table of cases can
    // hold results of kernels with different sample types.
    return std::vector<double>(values.begin(), values.end());
}
}   // namespace

TEST(LineKernels3x3, ConstantPlanes)
{
    const sLines<uint16_t> u16(16, [](int32_t, int32_t) { return uint16_t(1000); });
    const sLines<int16_t> s16(16, [](int32_t, int32_t) { return int16_t(1000); });
    const sLines<float> f(16, [](int32_t, int32_t) { return 1000.0f; });
    const struct {
        const char* fWhat;
        std::vector<double> fOut;
        double fInterior;
    } cases[] = {
        {"SmoothLine3x3", Doubles(Apply(SmoothLine3x3, u16)), 1000},
        {"SmoothLine3x3Half", Doubles(Apply(SmoothLine3x3Half, u16)), 500},
        {"SmoothLine3x3Signed", Doubles(Apply(SmoothLine3x3Signed, s16)), 1000},
        {"SmoothLine3x3Float", Doubles(Apply(SmoothLine3x3Float, f)), 1000},
        {"DiagonalHighPassLine", Doubles(Apply(DiagonalHighPassLine, s16)), 0},
        {"MedianOf3Line", Doubles(Apply(MedianOf3Line, u16)), 1000},
        {"MedianOf3LineFloat", Doubles(Apply(MedianOf3LineFloat, f)), 1000},
        {"ClampToNeighbours8Line", Doubles(Apply(ClampToNeighbours8Line, f)), 1000},
        {"ClampToNeighbours4Line", Doubles(Apply(ClampToNeighbours4Line, f)), 1000},
        {"SmoothLine3x3SSE2", Doubles(Apply(SmoothLine3x3SSE2, u16)), 1000},
        {"SmoothLine3x3HalfSSE2", Doubles(Apply(SmoothLine3x3HalfSSE2, u16)), 500},
        {"SmoothLine3x3FloatSSE2", Doubles(Apply(SmoothLine3x3FloatSSE2, f)), 1000},
        {"DiagonalHighPassLineSSE2", Doubles(Apply(DiagonalHighPassLineSSE2, s16)), 0},
        {"MedianOfColumnsLineFloatSSE2", Doubles(Apply(MedianOfColumnsLineFloatSSE2, f)), 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // The first and last samples are left out because their neighbours lie outside the line,
        // and kernels treat that differently. Writing i + 1 < size avoids the unsigned wrap that
        // size - 1 would have on an empty vector.
        for (size_t i = 1; i + 1 < c.fOut.size(); ++i)
            ASSERT_EQ(c.fOut[i], c.fInterior) << "at " << i;
    }
    // These kernels read unsigned samples and write signed ones, so they do not fit Apply, which
    // has a single T for both.
    std::vector<int16_t> half(16);
    DiagonalHighPassLineHalf(u16.Centre(), 16, 16, half.data());
    EXPECT_EQ(half[7], 0);
    DiagonalHighPassLineHalfSSE2(u16.Centre(), 16, 16, half.data());
    EXPECT_EQ(half[7], 0);
}

TEST(LineKernels3x3, PlainKernelCases)
{
    // A single bright sample of 16 in a zero plane, seen from the line above, through and below.
    std::vector<uint16_t> impulse(5 * 8, 0);
    impulse[2 * 8 + 3] = 16;
    uint16_t out[8];
    // The value 16 cancels the divisor of 16, so the output shows the kernel weights themselves: 1
    // 2 1 from the neighbouring lines and 2 4 2 from the line through the sample.
    const std::vector<uint16_t> expected[] = {{0, 0, 1, 2, 1, 0, 0, 0}, {0, 0, 2, 4, 2, 0, 0, 0}, {0, 0, 1, 2, 1, 0, 0, 0}};
    for (int32_t row = 1; row <= 3; ++row) {
        SmoothLine3x3(impulse.data() + row * 8, 8, 8, out);
        EXPECT_EQ(std::vector<uint16_t>(out, out + 8), expected[row - 1]);
    }

    // Samples above 32,767 count as negative in the 16-bit median.
    const sLines<uint16_t> row(3, [](int32_t x, int32_t) { return uint16_t(x == 0 ? 1000 : x == 1 ? 40000 : 50000); });
    // Read as signed, 40000 is -25536 and 50000 is -15536, so the middle of 1000, -25536 and
    // -15536 is the one stored as 50000. An unsigned median would give 40000.
    EXPECT_EQ(Apply(MedianOf3Line, row)[1], 50000);

    // Sharpening keeps the level and weighs a sample 56/64 at its place, 6/64 beside it and
    // -2/64 two away (kept as the low 16 bits).
    std::vector<uint16_t> plane(7 * 9, 0);
    // A sample of 64 cancels the divisor, so each output is a weight; the -2 two places away
    // appears as 65536 - 2 = 65534. The centre is row 3 of 7, which leaves two full rows on each
    // side for the 5x5 reach.
    plane[3 * 9 + 4] = 64;
    uint16_t sharp[9];
    Sharpen5x5Line(plane.data() + 3 * 9, 9, 9, sharp);
    EXPECT_EQ(std::vector<uint16_t>(sharp, sharp + 9), (std::vector<uint16_t>{0, 0, 65534, 6, 56, 6, 65534, 0, 0}));

    uint16_t copy[7];
    const uint16_t source[7] = {1, 2, 3, 4, 5, 6, 7};
    CopyLineInterior(source, 7, copy);
    EXPECT_EQ(std::vector<uint16_t>(copy, copy + 7), (std::vector<uint16_t>{0, 0, 3, 4, 5, 0, 0}));

    float line[5] = {1, 9, 3, 7, 5}, mx[5], mn[5];
    MinMax3Line(line, 5, mx, mn);
    // The end samples look at two values instead of three: the first maximum is that of 1 and 9,
    // and the last minimum that of 7 and 5.
    EXPECT_EQ(std::vector<float>(mx, mx + 5), (std::vector<float>{9, 9, 9, 7, 7}));
    EXPECT_EQ(std::vector<float>(mn, mn + 5), (std::vector<float>{1, 1, 3, 3, 5}));
    const float above[5] = {4, 4, 4, 4, 4}, below[5] = {2, 2, 2, 2, 2};
    float clamped[5];
    ClampToRowRangesLine(line, above, below, above, below, 5, clamped);
    // The 9 drops to 4, the highest among its side neighbours 1 and 3 and the rows' 4 and 2; the 7
    // drops to 5, its right neighbour. The first sample stays 1 although both rows are higher, so
    // the ends are expected to pass through.
    EXPECT_EQ(std::vector<float>(clamped, clamped + 5), (std::vector<float>{1, 4, 3, 5, 5}));

    const uint16_t column[9] = {1, 50, 3, 60, 2, 70, 4, 80, 5};   // even positions: one colour
    uint16_t picked[3];
    // A row distance of 0 makes the column median the sample itself, and a step of 2 passes over
    // the other colour. The first output is 3, its own column, where a median with the 1 before it
    // would give 2.
    MedianOfColumnsLine(column + 2, 0, 2, 3, picked);
    EXPECT_EQ(std::vector<uint16_t>(picked, picked + 3), (std::vector<uint16_t>{3, 3, 4}));   // median of 3, 2, 4
}

TEST(LineKernels3x3, GuidedAverage)
{
    // Equal neighbours give their value whatever the guide; a guide equal to one neighbour pulls
    // the result towards it; zeros everywhere give zero, not a division by zero.
    std::vector<uint16_t> plane(3 * 12, 400);
    std::vector<uint16_t> guide(12, 900);
    uint16_t* centre = plane.data() + 12;
    // The line is changed in place: two samples at the left and positions 9 and 10 at the right
    // are expected as zero, while position 11 keeps its old 400.
    GuidedAverageLine(centre, 12, 12, guide.data(), false);
    EXPECT_EQ(centre[3], 400);
    EXPECT_EQ(centre[7], 400);
    EXPECT_EQ(centre[0], 0);
    EXPECT_EQ(centre[1], 0);
    EXPECT_EQ(centre[9], 0);
    EXPECT_EQ(centre[10], 0);
    EXPECT_EQ(centre[11], 400);

    // The previous call wrote into this plane, so it has to be filled again before the next case;
    // centre still points into it.
    std::fill(plane.begin(), plane.end(), 100);
    centre[4] = 1000;    // right neighbour of position 3
    guide[3] = 1000;
    // The guide of 1000 at position 3 matches the right neighbour, so that one dominates: 1054.5 /
    // 1.5454 is about 682.4, stored as 682. An unweighted mean of the four neighbours would be
    // 325.
    GuidedAverageLine(centre, 12, 12, guide.data(), false);
    // weights: 1 for the 1000, 1 - 900/1100 for each 100: (1000 + 3 x 0.1818 x 100) / 1.5454
    EXPECT_EQ(centre[3], 682);

    std::fill(plane.begin(), plane.end(), 0);
    std::fill(guide.begin(), guide.end(), 0);
    // With guide and neighbours at zero, the sum that divides the difference in each weight is
    // zero as well. The flag is true here and an even position is checked, where the calls above
    // check odd ones.
    GuidedAverageLine(centre, 12, 12, guide.data(), true);
    EXPECT_EQ(centre[4], 0);
}

// The SSE2 kernels against the plain kernels on the inner samples, and against their own rule on
// every sample, over lines of one, two and several blocks, and lines that end inside a block
// (read as if zeros followed them; nothing beyond them is read or written).
TEST(LineKernels3x3, SSE2TwinsAgreeWithTheirPlainTwins)
{
    // The generator's raw output is fixed by the C++ standard and reduced with a plain remainder,
    // so the samples are the same with each standard library.
    std::mt19937 random(17);
    // Eight 16-bit samples or four floats fill one SSE2 register: 8, 16 and 72 end on a block, 13
    // leaves five samples over, and 3 is shorter than either kind of block.
    for (const int32_t width : {8, 16, 72, 13, 3}) {
        SCOPED_TRACE(testing::Message() << "width " << width);
        const sLines<uint16_t> u16(width, [&](int32_t, int32_t) { return uint16_t(random() % 60000); });
        const sLines<int16_t> s16(width, [&](int32_t, int32_t) { return int16_t(random() % 30000); });
        // Whole numbers below 4000 keep the weighted sum below 64000, which float holds exactly,
        // so the order of the additions cannot change a result.
        const sLines<float> f(width, [&](int32_t, int32_t) { return float(random() % 4000); });

        // 16-bit smoothing: the averages round up, by at most 2 against the exact sum >> 4.
        const auto smooth = Apply(SmoothLine3x3, u16), smoothSSE2 = Apply(SmoothLine3x3SSE2, u16);
        const auto half = Apply(SmoothLine3x3Half, u16), halfSSE2 = Apply(SmoothLine3x3HalfSSE2, u16);
        // The static_cast is needed: with size_t(width) in the parentheses, the line would declare
        // functions that take a size_t instead of vectors.
        std::vector<int16_t> hp(static_cast<size_t>(width)), hpSSE2(static_cast<size_t>(width)), hh(static_cast<size_t>(width)), hhSSE2(static_cast<size_t>(width));
        DiagonalHighPassLine(s16.Centre(), width, width, hp.data());
        DiagonalHighPassLineSSE2(s16.Centre(), width, width, hpSSE2.data());
        DiagonalHighPassLineHalf(u16.Centre(), width, width, hh.data());
        DiagonalHighPassLineHalfSSE2(u16.Centre(), width, width, hhSSE2.data());
        const auto smoothF = Apply(SmoothLine3x3Float, f), smoothFSSE2 = Apply(SmoothLine3x3FloatSSE2, f);
        std::vector<float> mx(static_cast<size_t>(width)), mn(static_cast<size_t>(width)), mxSSE2(static_cast<size_t>(width)), mnSSE2(static_cast<size_t>(width));
        MinMax3Line(f.Centre(), width, mx.data(), mn.data());
        MinMax3LineSSE2(f.Centre(), width, mxSSE2.data(), mnSSE2.data());
        std::vector<float> range(static_cast<size_t>(width)), rangeSSE2(static_cast<size_t>(width));
        const float* up = f.Centre() - width;
        const float* down = f.Centre() + width;
        ClampToRowRangesLine(f.Centre(), up, down, up, down, width, range.data());
        ClampToRowRangesLineSSE2(f.Centre(), up, down, up, down, width, rangeSSE2.data());
        const auto medianSSE2 = Apply(MedianOfColumnsLineFloatSSE2, f);

        for (int32_t i = 1; i < width - 1; ++i) {
            SCOPED_TRACE(testing::Message() << "inner sample " << i);
            // Both 16-bit operands are promoted to int, so a difference below zero shows up as
            // negative instead of wrapping.
            ASSERT_GE(smoothSSE2[size_t(i)] - smooth[size_t(i)], 0);
            ASSERT_LE(smoothSSE2[size_t(i)] - smooth[size_t(i)], 2);
            ASSERT_LE(std::abs(halfSSE2[size_t(i)] - half[size_t(i)]), 2);
            ASSERT_LE(std::abs(hpSSE2[size_t(i)] - hp[size_t(i)]), 2);
            ASSERT_LE(std::abs(hhSSE2[size_t(i)] - hh[size_t(i)]), 2);
            ASSERT_EQ(smoothFSSE2[size_t(i)], smoothF[size_t(i)]);   // whole numbers add exactly
            ASSERT_EQ(mxSSE2[size_t(i)], mx[size_t(i)]);
            ASSERT_EQ(mnSSE2[size_t(i)], mn[size_t(i)]);
            ASSERT_EQ(rangeSSE2[size_t(i)], range[size_t(i)]);
        }

        // Every sample, edges included, by the SSE2 kernels' own rules.
        const int32_t last = width - 1;
        const auto u16Column = [&](int32_t x) -> uint32_t {
            if (x < 0 || x >= width)
                return 0;
            // The nesting of the averages is part of the rule because each one rounds up: a centre
            // of 0 with 0 below and 1 above gives 1, where the exact weighted mean is 0.25.
            return Avg(Avg(u16.At(x, 0), u16.At(x, 1)), Avg(u16.At(x, 0), u16.At(x, -1)));
        };
        const auto floatSide = [&](int32_t x, auto column) {   // the float kernels' edge neighbours
            // At the left edge the missing neighbour is column 3, the last of the first block of
            // four. A line shorter than four has no such column and uses zero.
            if (x < 0)
                return width >= 4 ? column(3) : 0.0f;
            // At the right edge a line that ends inside a block sees zero. Otherwise the neighbour
            // is the first column of the block before the last: column 8 for width 16, column 0
            // for width 8.
            if (x > last)
                return width % 4 != 0 ? 0.0f : column(width >= 8 ? width - 8 : 0);
            return column(x);
        };
        const auto sum = [&](int32_t x) { return f.At(x, -1) + 2.0f * f.At(x, 0) + f.At(x, 1); };
        // Medians are taken down each column first and then across three columns, which is not
        // always the median of all nine samples.
        const auto med = [&](int32_t x) { return Median3(f.At(x, -1), f.At(x, 0), f.At(x, 1)); };
        for (int32_t i = 0; i < width; ++i) {
            SCOPED_TRACE(testing::Message() << "sample " << i);
            const uint32_t v = u16Column(i);
            ASSERT_EQ(smoothSSE2[size_t(i)], Avg(Avg(v, u16Column(i + 1)), Avg(v, u16Column(i - 1))));
            ASSERT_EQ(smoothFSSE2[size_t(i)],
                      (floatSide(i - 1, sum) + 2.0f * sum(i) + floatSide(i + 1, sum)) * 0.0625f);
            ASSERT_EQ(medianSSE2[size_t(i)], Median3(floatSide(i - 1, med), med(i), floatSide(i + 1, med)));
            // For width 3 position 3 is outside the line and At returns 0. On the right the
            // neighbour past the end is 0 for each width, unlike in floatSide, so the last minimum
            // is 0 with these non-negative samples.
            const float left = i == 0 ? f.At(3, 0) : f.At(i - 1, 0);
            const float right = i == last ? 0.0f : f.At(i + 1, 0);
            ASSERT_EQ(mxSSE2[size_t(i)], std::max({left, f.At(i, 0), right}));
            ASSERT_EQ(mnSSE2[size_t(i)], std::min({left, f.At(i, 0), right}));
        }
    }
}
