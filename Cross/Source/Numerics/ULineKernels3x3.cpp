/*
 * Computes single output lines from a sample line and the lines around it: smoothing, high-pass,
 * median, range limiting and sharpening. Most kernels pass a per-sample function to ForInterior,
 * which fills the two end samples itself and calls the function only where both a left and a right
 * neighbour exist. The input rows are read directly around the centre pointer, so the rows above
 * and below must be readable. ChosenLineKernels3x3 hands out either these routines or their SSE2
 * twins as one table.
 */
#include "ULineKernels3x3.h"

#include "UColumnInterpolation.h"
#include "USystemHelpers.h"

#include <algorithm>
#include <cstdlib>

namespace {
template <class T>
T Median3(T a, T b, T c)
{
    // The median is the larger of min(a, b) and whatever c leaves of max(a, b). For 5, 9, 7 that
    // is max(5, min(9, 7)) = 7.
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// The binomial 3x3 sum of weight 16:
//      1 2 1
//      2 4 2
//      1 2 1
template <class T, class S>
S BinomialSum(const T* p, int32_t stride)
{
    const T* up = p - stride;
    const T* down = p + stride;
    // Converting to S first keeps the sum from overflowing: 16 x 65,535 = 1,048,560 fits easily in
    // 32 bits.
    return S(4) * p[0] + S(2) * (S(up[0]) + down[0] + p[-1] + p[1]) + S(up[-1]) + up[1] + down[-1] + down[1];
}

// 4 centre minus the four diagonals:
//     -1 . -1
//      .  4 .
//     -1 . -1
template <class T>
int32_t DiagonalSum(const T* p, int32_t stride)
{
    const T* up = p - stride;
    const T* down = p + stride;
    // The weights add up to 0, so a flat area gives 0 whatever its level.
    return 4 * int32_t(p[0]) - up[-1] - up[1] - down[-1] - down[1];
}

// Width 1 writes only edge0, and width 2 writes both edges without calling compute. The output
// line must not be the input line, because compute(i) reads the left neighbour after out[i - 1]
// has been written.
template <class T, class F>
void ForInterior(int32_t width, T* out, T edge0, T edge1, F compute)
{
    if (width <= 0)
        return;
    out[0] = edge0;
    for (int32_t i = 1; i < width - 1; ++i)
        out[i] = compute(i);
    if (width > 1)
        out[width - 1] = edge1;
}

template <class T>
T MedianOfRowMedians(const T* p, int32_t stride)
{
    const T* up = p - stride;
    const T* down = p + stride;
    // This is not always the true median of nine. Rows (1, 2, 9), (1, 3, 9), (7, 8, 9) have
    // medians 2, 3, 8 and give 3, while the middle of all nine is 7.
    return Median3(Median3(up[-1], up[0], up[1]), Median3(p[-1], p[0], p[1]), Median3(down[-1], down[0], down[1]));
}

float Clamp(float v, float lo, float hi)
{
    return std::min(std::max(v, lo), hi);
}

// The sharpening kernel, rows from the top:
//      0  1  -2  1  0
//      1 -4   6 -4  1
//     -2  6  56  6 -2
//      1 -4   6 -4  1
//      0  1  -2  1  0
// It keeps the level (weight 64) and lifts detail against the ring around it.
constexpr int32_t kSharpen5x5[25] = {0,  1,  -2, 1,  0, 1, -4, 6,  -4, 1, -2, 6, 56,
                                     6, -2, 1,  -4, 6, -4, 1, 0,  1,  -2, 1, 0};
}   // namespace

void SmoothLine3x3(const uint16_t* centre, int32_t stride, int32_t width, uint16_t* out)
{
    // The shift by 4 divides by the weight 16 and drops the fraction, so a sum of 1607 gives 100.
    ForInterior<uint16_t>(width, out, 0, 0,
                          [&](int32_t i) { return uint16_t(BinomialSum<uint16_t, int32_t>(centre + i, stride) >> 4); });
}

void SmoothLine3x3Half(const uint16_t* centre, int32_t stride, int32_t width, uint16_t* out)
{
    // One more shift halves the mean. The largest result is 1,048,560 >> 5 = 32,767, which also
    // fits a signed 16-bit sample.
    ForInterior<uint16_t>(width, out, 0, 0,
                          [&](int32_t i) { return uint16_t(BinomialSum<uint16_t, int32_t>(centre + i, stride) >> 5); });
}

void SmoothLine3x3Signed(const int16_t* centre, int32_t stride, int32_t width, int16_t* out)
{
    // The shift rounds negative sums down, not towards 0: -24 >> 4 is -2.
    ForInterior<int16_t>(width, out, 0, 0,
                         [&](int32_t i) { return int16_t(BinomialSum<int16_t, int32_t>(centre + i, stride) >> 4); });
}

void SmoothLine3x3Float(const float* centre, int32_t stride, int32_t width, float* out)
{
    ForInterior<float>(width, out, 0.0f, 0.0f,
                       [&](int32_t i) { return BinomialSum<float, float>(centre + i, stride) * 0.0625f; });
}

void DiagonalHighPassLine(const int16_t* centre, int32_t stride, int32_t width, int16_t* out)
{
    // The result is the centre minus the mean of its diagonals: 100 among four 90s gives (400 -
    // 360) >> 2 = 10.
    ForInterior<int16_t>(width, out, 0, 0, [&](int32_t i) { return int16_t(DiagonalSum(centre + i, stride) >> 2); });
}

void DiagonalHighPassLineHalf(const uint16_t* centre, int32_t stride, int32_t width, int16_t* out)
{
    // Unsigned samples give sums within +-262,140, and the shift by 3 brings these into -32,768 to
    // 32,767, so the result fits int16_t.
    ForInterior<int16_t>(width, out, 0, 0, [&](int32_t i) { return int16_t(DiagonalSum(centre + i, stride) >> 3); });
}

void MedianOf3Line(const uint16_t* centre, int32_t stride, int32_t width, uint16_t* out)
{
    const auto* signedCentre = reinterpret_cast<const int16_t*>(centre);
    ForInterior<uint16_t>(width, out, centre[0], centre[width - 1],
                          [&](int32_t i) { return uint16_t(MedianOfRowMedians(signedCentre + i, stride)); });
}

void MedianOf3LineFloat(const float* centre, int32_t stride, int32_t width, float* out)
{
    ForInterior<float>(width, out, centre[0], centre[width - 1],
                       [&](int32_t i) { return MedianOfRowMedians(centre + i, stride); });
}

uint16_t MedianOfColumns3x3(const uint16_t* p, int32_t v, int32_t h)
{
    // The inner medians run along v and the outer one along h. With v = 1 and h = the stride the
    // groups become rows, as in MedianOfRowMedians, but compared unsigned.
    return Median3(Median3(p[-h - v], p[-h], p[-h + v]), Median3(p[-v], p[0], p[v]), Median3(p[h - v], p[h], p[h + v]));
}

void MedianOfColumnsLine(const uint16_t* centre, int32_t verticalStep, int32_t horizontalStep, int32_t width,
                         uint16_t* out)
{
    ForInterior<uint16_t>(width, out, centre[0], centre[int64_t(width - 1) * horizontalStep], [&](int32_t i) {
        // The offset is multiplied in 64 bits so that a long line with a wide step can't overflow.
        // The input may be spread out, but the output is packed.
        return MedianOfColumns3x3(centre + int64_t(i) * horizontalStep, verticalStep, horizontalStep);
    });
}

void ClampToNeighbours8Line(const float* centre, int32_t stride, int32_t width, float* out)
{
    ForInterior<float>(width, out, centre[0], centre[width - 1], [&](int32_t i) {
        const float* p = centre + i;
        const float* up = p - stride;
        const float* down = p + stride;
        // The centre is left out of the range, since including it would make the clamp do nothing.
        // With neighbours from 10 to 20, a centre of 35 becomes 20 and one of 15 stays.
        const float lo = std::min({up[-1], up[0], up[1], p[-1], p[1], down[-1], down[0], down[1]});
        const float hi = std::max({up[-1], up[0], up[1], p[-1], p[1], down[-1], down[0], down[1]});
        return Clamp(p[0], lo, hi);
    });
}

void ClampToNeighbours4Line(const float* centre, int32_t stride, int32_t width, float* out)
{
    ForInterior<float>(width, out, centre[0], centre[width - 1], [&](int32_t i) {
        const float* p = centre + i;
        const float lo = std::min({p[-stride], p[stride], p[-1], p[1]});
        const float hi = std::max({p[-stride], p[stride], p[-1], p[1]});
        return Clamp(p[0], lo, hi);
    });
}

void MinMax3Line(const float* line, int32_t width, float* outMax, float* outMin)
{
    if (width <= 0)
        return;
    for (int32_t i = 0; i < width; ++i) {
        // At an end the sample itself stands in for the missing neighbour, which changes neither
        // extreme. A line of one sample yields that sample as both maximum and minimum.
        const float left = line[i > 0 ? i - 1 : i];
        const float right = line[i < width - 1 ? i + 1 : i];
        outMax[i] = std::max({left, line[i], right});
        outMin[i] = std::min({left, line[i], right});
    }
}

void ClampToRowRangesLine(const float* line, const float* maxAbove, const float* minAbove, const float* maxBelow,
                          const float* minBelow, int32_t width, float* out)
{
    ForInterior<float>(width, out, line[0], line[width - 1], [&](int32_t i) {
        // When the four range lines come from MinMax3Line on the rows above and below, each entry
        // already covers three samples, so the result matches ClampToNeighbours8Line.
        const float lo = std::min({line[i - 1], line[i + 1], minAbove[i], minBelow[i]});
        const float hi = std::max({line[i - 1], line[i + 1], maxAbove[i], maxBelow[i]});
        return Clamp(line[i], lo, hi);
    });
}

void Sharpen5x5Line(const uint16_t* centre, int32_t stride, int32_t width, uint16_t* out)
{
    // The kernel reaches two samples each way, so two at each end are set to 0. A line shorter
    // than five samples becomes all zeros.
    for (int32_t i = 0; i < width; ++i)
        out[i] = i >= 2 && i < width - 2 ? uint16_t(ApplyKernel5x5(centre + i, 1, stride, kSharpen5x5, 6)) : 0;
}

void CopyLineInterior(const uint16_t* source, int32_t width, uint16_t* out)
{
    // Leaves the same zero margins as Sharpen5x5Line.
    for (int32_t i = 0; i < width; ++i)
        out[i] = i >= 2 && i < width - 2 ? source[i] : 0;
}

// Each neighbour counts by how close it is to the guide: 1 when equal, towards 0 as the two
// part. Where no neighbour counts at all the plain mean of the four stands in.
void GuidedAverageLine(uint16_t* centre, int32_t stride, int32_t width, const uint16_t* guide, bool evenPositions)
{
    // Steps of two write one parity and read only the other within the line, so no result feeds
    // into the next.
    for (int32_t i = evenPositions ? 2 : 3; i < width - 3; i += 2) {
        const int32_t g = guide[i];
        const int32_t x[4] = {centre[i - 1], centre[i + 1], centre[i + stride], centre[i - stride]};
        double sum = 0, weights = 0;
        for (const int32_t xk : x) {
            const int32_t both = xk + g;
            // Two zeros count as equal, which also avoids 0 / 0. With a guide of 100, a neighbour
            // of 50 weighs 1 - 50 / 150 = 0.67.
            const double w = both == 0 ? 1.0 : 1.0 - double(std::abs(g - xk)) / both;
            sum += w * xk;
            weights += w;
        }
        // The weights vanish when the guide is 0 and no neighbour is, or the reverse. Neighbours
        // 10, 20, 30, 40 with guide 0 then give 25.
        centre[i] = weights > 0 ? uint16_t(sum / weights) : uint16_t((x[0] + x[1] + x[2] + x[3]) / 4);
    }
    // This must follow the loop, which still reads samples 1 and width - 3 as neighbours.
    for (const int32_t i : {0, 1, width - 3, width - 2})
        if (i >= 0 && i < width)
            centre[i] = 0;
}

const sLineKernels3x3& ChosenLineKernels3x3()
{
    // Entries are matched by position, so both tables must follow the field order of the struct.
    // Swapping two kernels with the same signature would still compile.
    static constexpr sLineKernels3x3 kVector = {SmoothLine3x3SSE2,        SmoothLine3x3HalfSSE2,
                                                SmoothLine3x3FloatSSE2,   DiagonalHighPassLineSSE2,
                                                DiagonalHighPassLineHalfSSE2, MedianOfColumnsLineFloatSSE2,
                                                MinMax3LineSSE2,          ClampToRowRangesLineSSE2};
    static constexpr sLineKernels3x3 kPlain = {SmoothLine3x3,        SmoothLine3x3Half,        SmoothLine3x3Float,
                                               DiagonalHighPassLine, DiagonalHighPassLineHalf, MedianOf3LineFloat,
                                               MinMax3Line,          ClampToRowRangesLine};
    return UseVectorKernels() ? kVector : kPlain;
}
