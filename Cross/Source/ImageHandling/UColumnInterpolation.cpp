/*
 * Rebuilds the samples of defective sensor columns in place, two vertically adjacent pixels at a
 * time, from the samples around them. CorrectColumnList walks down the rows of an area and hands
 * the listed columns to CorrectColumn, which uses a 4 x 4 Walsh-Hadamard test of the surroundings
 * to choose between fixed kernels and estimates along the directions of least gradient. Either way
 * the lower pixel of the pair is rebuilt first, because the upper one reads it. A switch cached in
 * two atomics can turn the work off, even in the middle of a pass. MarkFineTexture runs the same
 * texture test over an area without changing the frame.
 */
#include "UColumnInterpolation.h"

#include "UDebugManager.h"
#include "UGeometry.h"
#include "USensorTables.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>

// The weights are read row by row from the upper left. A negative sum comes back as its unsigned
// bit pattern, so the caller has to cast the result to int32_t before dividing or clamping, as
// CorrectColumn does.
uint32_t ApplyKernel5x5(const uint16_t* centre, int32_t columnStep, int32_t rowStep,
                        const int32_t* weights, int32_t shift)
{
    int32_t sum = 0;
    for (int32_t row = -2; row <= 2; ++row)
        for (int32_t column = -2; column <= 2; ++column)
            sum += *weights++ * int32_t(centre[row * rowStep + column * columnStep]);
    return uint32_t(sum >> shift);
}

namespace {

// Every read stays this far from the ends of the row, and this many rows above and below the
// pair (the steep directions reach 4 rows beyond the six rows of the gradients, the steep
// estimates 6 rows from their pixel).
constexpr int32_t kColumnMargin = 17;
constexpr int32_t kRowsAbove = 6;
// In an odd column the lower pixel lies two rows below the row handed in, and its steep estimates
// look 6 rows further: 2 + 6 = 8.
constexpr int32_t kRowsBelow = 8;

// The kernels of the textured case; each sums to 6.
constexpr int32_t kSecondKernel[25] = {1, -1, 0, -1, 1, 0, 0, 0, 0, 0, 1, 2, 0, 2, 1, 0, 0, 0, 0, 0, 1, -1, 0, -1, 1};
constexpr int32_t kFirstKernel[25] = {1, -1, 0, -1, 1, -1, 0, 2, 0, -1, 1, 2, 0, 2, 1, -1, 0, 2, 0, -1, 1, -1, 0, -1, 1};

// The estimate step (rows, columns) of the directions 4 ... 13.
constexpr int32_t kStep[14][2] = {{0, 0},  {0, 0},  {0, 0},   {0, 0},  {-2, 1}, {-1, 1}, {0, 1},
                                  {1, 1},  {2, 1},  {-2, -1}, {-1, -1}, {0, -1}, {1, -1}, {2, -1}};

// Reads by signed row and column offset from a pixel, widened to int32_t so that differences can
// go negative. There is no bounds check; the caller has to keep its distance from the edges.
class cView {
public:
    cView(const uint16_t* p, int32_t stride) : fP(p), fStride(stride) {}
    int32_t operator()(int32_t r, int32_t c) const { return fP[int64_t(r) * fStride + c]; }

private:
    const uint16_t* fP;
    int32_t fStride;
};

int32_t D(int32_t a, int32_t b)
{
    return std::abs(a - b);
}

int64_t RoundHalfAway(double v)
{
    return int64_t(v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5));
}

// The keyword switch, read from the service key file at most once a second.
std::atomic<bool> gKeywordSet{false};
// The starting value lies before any clock reading, so the first query reads the key file.
std::atomic<int64_t> gKeywordRead{INT64_MIN};

int64_t NowMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The debug key is asked on each call and wins; the keyword may be up to a second old. Threads
// that find it stale together may each refresh it.
bool ColumnCorrectionOff()
{
    if (IsDebugKeySet("NoColumnCorrection"))
        return true;
    const int64_t now = NowMilliseconds();
    if (gKeywordRead.load(std::memory_order_relaxed) < now - 1000)
        RefreshColumnCorrectionSwitch();
    return gKeywordSet.load(std::memory_order_relaxed);
}

// The mean of the estimates; with more than three, the largest and the smallest non-zero one
// are left out. False without an estimate.
bool TrimmedMean(int64_t* estimates, int32_t count, uint16_t& result)
{
    if (count == 0)
        return false;
    int64_t sum = 0;
    for (int32_t i = 0; i < count; ++i)
        sum += estimates[i];
    int32_t used = count;
    // With four or more estimates at least two remain after trimming, so the division below cannot
    // be by zero. For example 0, 10, 20, 60 loses 60 and 10 and gives (0 + 20) / 2 = 10.
    if (count > 3) {
        int64_t largest = estimates[0], smallest = 0;
        bool nonZero = false;
        for (int32_t i = 0; i < count; ++i) {
            largest = std::max(largest, estimates[i]);
            // A zero is not taken as the smallest value, so it stays in the mean, whereas a
            // negative estimate counts as non-zero and can be the one dropped.
            if (estimates[i] != 0 && (!nonZero || estimates[i] < smallest)) {
                smallest = estimates[i];
                nonZero = true;
            }
        }
        sum -= largest;
        --used;
        if (nonZero) {
            sum -= smallest;
            --used;
        }
    }
    // Extrapolated estimates may be negative and ratio estimates may exceed 16 bits; they are
    // limited only here, after averaging.
    result = uint16_t(std::clamp<int64_t>(sum / used, 0, 65535));
    return true;
}

// max(3 min / 2, second smallest).
int32_t GradientThreshold(const int32_t g[14])
{
    int32_t sorted[14];
    std::copy(g, g + 14, sorted);
    std::partial_sort(sorted, sorted + 2, sorted + 14);
    // The limit is never below the second smallest gradient, so at least two directions pass the
    // comparisons in CorrectColumn and there is an estimate to average. Smallest values 10 and 14
    // give a limit of 15; 10 and 30 give 30.
    return std::max(3 * sorted[0] / 2, sorted[1]);
}

// A recursive section of the vertical refinement in 1/4096, over 25 values with zero state
// outside them, forward or backward; arithmetic in 32 bits as the filter was designed.
void Section(const int32_t* b, const int32_t* a, int32_t order, const int32_t* x, int32_t* y, bool forward)
{
    constexpr int32_t n = 25;
    for (int32_t step = 0; step < n; ++step) {
        const int32_t i = forward ? step : n - 1 - step;
        const int32_t reach = forward ? std::min(i, order) : std::min(n - 1 - i, order);
        // Direct form: a[0] is taken to be 4096 and is not read. x and y must be different arrays,
        // because earlier inputs are still needed after the outputs at their places have been
        // written.
        int64_t sum = int64_t(b[0]) * x[i];
        for (int32_t k = 1; k <= reach; ++k) {
            const int32_t j = forward ? i - k : i + k;
            sum += int64_t(b[k]) * x[j] - int64_t(a[k]) * y[j];
        }
        // The sum is cut to its low 32 bits before the shift, so an overflow wraps in a defined
        // way. Shifting the 64-bit sum instead would change the result wherever it wraps.
        y[i] = int32_t(uint32_t(uint64_t(sum))) >> 12;
    }
}

// Runs both sections forward and then both backward. The backward pass cancels the delay of the
// forward one, so output 12 still belongs to the pixel in the middle of the 25 values.
void Cascade(const int32_t* in, int32_t* out, const int32_t* b1, const int32_t* a1, int32_t order1,
             const int32_t* b2, const int32_t* a2, int32_t order2)
{
    int32_t t1[25], t2[25], t3[25];
    Section(b1, a1, order1, in, t1, true);
    Section(b2, a2, order2, t1, t2, true);
    Section(b1, a1, order1, t2, t3, false);
    Section(b2, a2, order2, t3, out, false);
}

// A weighted sum of squares centred on value 12. `offset` removes the mean from a raw profile;
// band-filtered data is passed with 0. The square of a difference up to 65535 just fits in 32
// unsigned bits.
int64_t Energy(const int32_t* values, int32_t offset)
{
    static constexpr int32_t kWeights[15] = {-4, -4, 0, 21, 66, 128, 183, 205, 183, 128, 66, 21, 0, -4, -4};
    int64_t energy = 0;
    for (int32_t n = 5; n <= 19; ++n) {
        const int32_t v = values[n] - offset;
        const uint32_t square = uint32_t(v) * uint32_t(v);
        energy += int64_t(kWeights[n - 5]) * int64_t(square >> 10);
    }
    return energy;
}

} // namespace

// Called at the start of a list pass so that a changed keyword takes effect at once, and by
// CorrectColumn when the cached answer has aged.
void RefreshColumnCorrectionSwitch()
{
    char line[256];
    gKeywordSet.store(ReadServiceKeyword("NOCOLUMNCORRECTION", line, sizeof line, nullptr, true),
                      std::memory_order_relaxed);
    gKeywordRead.store(NowMilliseconds(), std::memory_order_relaxed);
}

// Looks only at the two columns beside the pixel on side `s`. Changing the sign of `a` merely
// exchanges terms, so directions 0 and 1 score the same, as do 2 and 3. Like the other gradient
// measures it adds up to four mean differences, which lets one threshold serve the 14 directions,
// and it does not read column 0, the defective one.
int32_t VerticalGradient(const uint16_t* p, int32_t stride, int32_t s, int32_t a)
{
    const cView v(p, stride);
    return ((D(v(0, s), v(2 * a, s)) + D(v(0, s), v(-2 * a, s))) >> 1) +
           (D(v(-a, s), v(a, s)) + D(v(a, s), v(3 * a, s)) + D(v(-a, s), v(-3 * a, s))) / 3 +
           (D(v(-a, 2 * s), v(a, 2 * s)) + D(v(a, 2 * s), v(3 * a, 2 * s)) + D(v(-a, 2 * s), v(-3 * a, 2 * s))) / 3 +
           ((D(v(0, 2 * s), v(2 * a, 2 * s)) + D(v(0, 2 * s), v(-2 * a, 2 * s))) >> 1);
}

int32_t HorizontalGradient(const uint16_t* p, int32_t stride, int32_t s)
{
    const cView v(p, stride);
    const int32_t a = 1;
    return D(v(0, s), v(0, -s)) + D(v(0, s), v(0, 3 * s)) +
           ((D(v(a, -s), v(a, s)) + D(v(-a, -s), v(-a, s)) + D(v(a, s), v(a, 3 * s)) + D(v(-a, s), v(-a, 3 * s))) >>
            2) +
           D(v(0, 2 * s), v(0, 4 * s));
}

int32_t HorizontalGradientOther(const uint16_t* p, int32_t stride, int32_t s)
{
    const cView v(p, stride);
    const int32_t a = 1;
    return D(v(0, -2 * s), v(0, 2 * s)) + ((D(v(-a, s), v(-a, 3 * s)) + D(v(a, s), v(a, 3 * s))) >> 1) +
           ((D(v(0, -s), v(0, s)) + D(v(0, s), v(0, 3 * s))) >> 1) +
           ((D(v(a, -2 * s), v(a, 2 * s)) + D(v(-a, -2 * s), v(-a, 2 * s))) >> 1);
}

// `s` picks the side and `a` the row direction. The differences join samples whose row and column
// offsets both differ by two, or both by one where the two positions share a colour.
int32_t DiagonalGradient(const uint16_t* p, int32_t stride, int32_t s, int32_t a)
{
    const cView v(p, stride);
    return ((D(v(-a, -s), v(a, s)) + D(v(a, s), v(3 * a, 3 * s))) >> 1) +
           ((D(v(-2 * a, -s), v(0, s)) + D(v(0, -s), v(2 * a, s)) + D(v(0, s), v(a, 2 * s)) +
             D(v(2 * a, s), v(3 * a, 2 * s))) >>
            1) +
           D(v(-2 * a, -2 * s), v(2 * a, 2 * s));
}

int32_t DiagonalGradientOther(const uint16_t* p, int32_t stride, int32_t s, int32_t a)
{
    const cView v(p, stride);
    return D(v(-a, -s), v(a, s)) + D(v(a, s), v(2 * a, 2 * s)) +
           ((D(v(-2 * a, -s), v(0, s)) + D(v(0, -s), v(2 * a, s))) >> 1) +
           ((D(v(-3 * a, -2 * s), v(a, 2 * s)) + D(v(-a, -2 * s), v(3 * a, 2 * s))) >> 1);
}

int32_t SteepGradient(const uint16_t* p, int32_t stride, int32_t s, int32_t a)
{
    const cView v(p, stride);
    return D(v(-2 * a, -s), v(2 * a, s)) + D(v(0, s), v(4 * a, 3 * s)) +
           ((D(v(-3 * a, -s), v(a, s)) + D(v(-a, -s), v(3 * a, s))) >> 1) + D(v(-4 * a, -2 * s), v(4 * a, 2 * s));
}

int32_t SteepGradientOther(const uint16_t* p, int32_t stride, int32_t s, int32_t a)
{
    const cView v(p, stride);
    return D(v(-3 * a, -s), v(a, s)) + D(v(-2 * a, -s), v(2 * a, s)) + D(v(-a, -s), v(3 * a, s)) +
           D(v(-3 * a, -2 * s), v(3 * a, 2 * s));
}

// Carries the level near the pixel over to the sample two steps away: near mean times that sample,
// divided by the mean around it. Near 150, far 99 and sample 200 give 150 * 200 / 100 = 300. The
// product of two 16-bit values needs the full unsigned 32 bits, and the added 1 prevents a
// division by zero.
int64_t RatioEstimate(const uint16_t* p, int32_t stride, int32_t dr, int32_t dc)
{
    const cView v(p, stride);
    const uint32_t near = (uint32_t(v(dr, dc)) + uint32_t(v(-dr, -dc))) >> 1;
    const uint32_t far = (uint32_t(v(3 * dr, 3 * dc)) + uint32_t(v(dr, dc))) >> 1;
    return near * uint32_t(v(2 * dr, 2 * dc)) / (far + 1);
}

// Exact on a straight ramp: with 90 on one side and 110 and 120 on the other, (220 + 100 - 120) /
// 2 = 100. It takes the samples one step away as the pixel's own colour, so CorrectColumn uses it
// only on the diagonals of the lower pixel.
int64_t ExtrapolationEstimate(const uint16_t* p, int32_t stride, int32_t dr, int32_t dc)
{
    const cView v(p, stride);
    return (2 * v(dr, dc) + ((v(dr, dc) + v(-dr, -dc)) >> 1) - v(2 * dr, 2 * dc)) >> 1;
}

// Four-point interpolation across the column, with weights 4 for the near columns and -1 for the
// outer ones, divided by 6. Near values of 0 beside outer values of 600 would give -200, hence the
// clamp.
int64_t ColumnCrossEstimate(const uint16_t* p, int32_t stride)
{
    const cView v(p, stride);
    const int32_t sum = 4 * ((v(-1, -1) + v(1, -1)) >> 1) + 4 * ((v(-1, 1) + v(1, 1)) >> 1) - v(0, -2) - v(0, 2);
    return std::clamp(sum / 6, 0, 65535);
}

// Reads the defective column directly above and below the pixel, so the lower pixel of the pair
// must already be rebuilt, and the one above belongs to the preceding pair.
int64_t SideRatioEstimate(const uint16_t* p, int32_t stride)
{
    const cView v(p, stride);
    const int32_t centre = (v(1, 0) + v(-1, 0)) >> 1;
    const int64_t root = RoundHalfAway(std::sqrt(double(centre)));
    const int64_t left = root - RoundHalfAway(std::sqrt(double((v(1, -2) + v(0, -1) + v(-1, -2)) / 3)));
    const int64_t right = root - RoundHalfAway(std::sqrt(double((v(1, 2) + v(0, 1) + v(-1, 2)) / 3)));
    // Takes the side whose level is closer to that of the column, the right one on a tie.
    // Comparing square roots makes a given step count less in bright areas.
    const int32_t c = std::abs(left) < std::abs(right) ? -2 : 2;
    const int64_t sum = int64_t(v(-1, c)) + v(1, c);
    if (sum == 0)
        return 0;
    // Scales the side sample by the level of the column against that of the side: centre 120, side
    // sum 200 and sample 50 give 120 * 2 * 50 / 200 = 60.
    return std::clamp<int64_t>(int64_t(centre) * 2 * v(0, c) / sum, 0, 65535);
}

void ColumnGradients(int32_t firstGradients[14], int32_t secondGradients[14], const uint16_t* first, int32_t stride,
                     bool swap)
{
    // Rows -2 ... +3 around the first pixel, alternating the measures of the pixel's colour and of
    // the other colour.
    int32_t rows[6][14] = {};
    for (int32_t k = 0; k < 6; ++k) {
        const int32_t rowOffset = k - 2;
        const uint16_t* p = first + int64_t(rowOffset) * stride;
        // Even row offsets share the colour of the first pixel; `swap` exchanges the two sets of
        // measures. The bit test also holds for negative offsets.
        const bool own = ((rowOffset & 1) == 0) != swap;
        int32_t* g = rows[k];
        // The vertical directions weigh only the three middle rows of each pixel.
        if (rowOffset >= -1 && rowOffset <= 2) {
            g[0] = VerticalGradient(p, stride, 1, -1);
            g[1] = VerticalGradient(p, stride, 1, 1);
            g[2] = VerticalGradient(p, stride, -1, 1);
            g[3] = VerticalGradient(p, stride, -1, -1);
        }
        // The slots 4 ... 13 must keep the order of kStep, since CorrectColumn uses the same index
        // for the gradient and for the step of its estimate.
        if (own) {
            g[4] = SteepGradient(p, stride, 1, -1);
            g[5] = DiagonalGradient(p, stride, 1, -1);
            g[6] = HorizontalGradient(p, stride, 1);
            g[7] = DiagonalGradient(p, stride, 1, 1);
            g[8] = SteepGradient(p, stride, 1, 1);
            g[9] = SteepGradient(p, stride, -1, -1);
            g[10] = DiagonalGradient(p, stride, -1, -1);
            g[11] = HorizontalGradient(p, stride, -1);
            g[12] = DiagonalGradient(p, stride, -1, 1);
            g[13] = SteepGradient(p, stride, -1, 1);
        } else {
            g[4] = SteepGradientOther(p, stride, 1, -1);
            g[5] = DiagonalGradientOther(p, stride, 1, -1);
            g[6] = HorizontalGradientOther(p, stride, 1);
            g[7] = DiagonalGradientOther(p, stride, 1, 1);
            g[8] = SteepGradientOther(p, stride, 1, 1);
            g[9] = SteepGradientOther(p, stride, -1, -1);
            g[10] = DiagonalGradientOther(p, stride, -1, -1);
            g[11] = HorizontalGradientOther(p, stride, -1);
            g[12] = DiagonalGradientOther(p, stride, -1, 1);
            g[13] = SteepGradientOther(p, stride, -1, 1);
        }
    }
    // The two windows are one row apart: rows -2 ... 2 for the first pixel, -1 ... 3 for the
    // second. The zero end weights cover the rows where no vertical measure was taken. Dividing by
    // the weight sums, 4 and 8, keeps both kinds on one scale.
    static constexpr int32_t kVertical[5] = {0, 1, 2, 1, 0};
    static constexpr int32_t kOther[5] = {1, 2, 2, 2, 1};
    for (int32_t j = 0; j < 14; ++j) {
        const int32_t* w = j < 4 ? kVertical : kOther;
        const int32_t shift = j < 4 ? 2 : 3;
        int32_t a = 0, b = 0;
        for (int32_t k = 0; k < 5; ++k) {
            a += w[k] * rows[k][j];
            b += w[k] * rows[k + 1][j];
        }
        firstGradients[j] = a >> shift;
        secondGradients[j] = b >> shift;
    }
}

// Samples a 4 x 4 grid turned by 45 degrees, at positions whose row and column offsets add up to
// an odd number, reaching 3 rows and 3 columns from the pixel.
bool HasFineTexture(const uint16_t* pixel, int32_t stride)
{
    const cView v(pixel, stride);
    int32_t grid[16], coefficients[16];
    for (int32_t i = 0; i < 4; ++i)
        for (int32_t j = 0; j < 4; ++j)
            grid[4 * i + j] = v(i - j, i + j - 3);
    WalshHadamard4x4(grid, coefficients);
    int32_t m0 = 0, m1 = 0;
    for (int32_t k = 1; k < 16; ++k) {
        const int32_t magnitude = std::abs(coefficients[k]);
        // The last row and last column of the transform hold the fastest alternation along either
        // diagonal. Coefficient 0, the plain sum, is left out of both maxima.
        const bool highest = k % 4 == 3 || k >= 12;
        (highest ? m1 : m0) = std::max(highest ? m1 : m0, magnitude);
    }
    // Coefficient 0 is 16 times the mean, so the strongest fast coefficient must exceed half the
    // mean. At a mean of 1000 the limit is 500; an alternation of 40 up and down along one
    // diagonal reaches 16 * 40 = 640 and passes.
    return m1 > m0 && m1 > std::max(std::max(m0, m1) / 2, std::abs(coefficients[0]) / 32);
}

// Sharpens an estimate already stored in the pixel, using a profile along the row. The stored
// value is part of the profile, so the kernel estimate has to be written first. Where a test fails
// it is returned unchanged.
uint16_t RefineAlongRow(const uint16_t* pixel, int32_t stride)
{
    static constexpr int32_t kH1[25] = {4, 0, 0, 0, -23, 0, 35, 0, 74, 0, -290, 0, 410,
                                        0, -290, 0, 74, 0, 35, 0, -23, 0, 0, 0, 4};
    static constexpr int32_t kH2[25] = {-2, -2, 0, 6, 12, 6, -17, -43, -37, 29, 145, 259, 307,
                                        259, 145, 29, -37, -43, -17, 6, 12, 6, 0, -2, -2};
    const cView v(pixel, stride);
    int32_t profile[34];
    int64_t sum = 0;
    // Offsets -16 ... 17 give 17 samples from the row itself and 17 averaged from the rows above
    // and below, so both kinds weigh the same in the mean.
    for (int32_t k = 0; k < 34; ++k) {
        const int32_t offset = k - 16;
        profile[k] = offset % 2 == 0 ? v(0, offset) : (v(-1, offset) + v(1, offset)) >> 1;
        sum += profile[k];
    }
    if (sum >= -33 && sum <= 33)
        return *pixel;
    const int32_t mean = int32_t(sum / 34);
    const int32_t low = *std::min_element(profile, profile + 34), high = *std::max_element(profile, profile + 34);
    for (int32_t& value : profile)
        value -= mean;

    int32_t filtered[9];
    int64_t s1 = 0, s2 = 0, energy = 0;
    // Nine filter positions, whose centres are profile entries 12 ... 20; position 4 is centred on
    // the pixel.
    for (int32_t i = 0; i < 9; ++i) {
        int64_t high1 = 0, low2 = 0;
        for (int32_t k = 0; k < 25; ++k) {
            high1 += int64_t(kH1[k]) * profile[i + k];
            low2 += int64_t(kH2[k]) * profile[i + k];
        }
        filtered[i] = int32_t(high1 >> 10);
        // The pixel's own value is only an estimate, so it is kept out of these sums.
        if (i != 4) {
            s1 += std::abs(filtered[i]);
            s2 += std::abs(low2);
            energy += std::abs(profile[i + 12]);
        }
    }
    s1 >>= 10;
    s2 >>= 10;
    // The eight neighbours must deviate from the mean by more than 400 on average (3200 / 8),
    // otherwise there is too little pattern to work with.
    if (energy <= 3200 || s2 >= s1)
        return *pixel;
    int64_t total = 0, largest = 0;
    for (int32_t i = 0; i < 9; ++i) {
        // The ratio of the actual deviation to the filtered one, in 1/1024; the added 1 avoids
        // dividing by zero.
        const int64_t q = 1024 * int64_t(std::abs(profile[i + 12])) / (std::abs(filtered[i]) + 1);
        total += q;
        largest = std::max(largest, q);
    }
    // Without its largest member the sum covers eight ratios, so this limit stops at a mean ratio
    // of 3 (8 * 3072 = 24576).
    if (total - largest > 24575)
        return *pixel;
    // The filtered value is scaled by the mean ratio: 500 at a ratio of 1536 adds 750 to the mean.
    // The limits were taken before the mean was subtracted, so they apply to the full value.
    const int64_t value = mean + ((filtered[4] * ((total - largest) / 8)) >> 10);
    return uint16_t(std::clamp<int64_t>(value, low, high));
}

// Works on a profile along the row, across the vertical structure, with entry 12 being the pixel
// itself. CorrectColumn therefore stores its estimate first, and calls this only when a vertical
// direction took part.
uint16_t RefineVerticalEstimate(const uint16_t* pixel, int32_t stride)
{
    static constexpr int32_t kBA[5] = {505, 0, -1010, 0, 505}, kAA[5] = {4096, -1290, 4498, -923, 2309};
    static constexpr int32_t kBB[5] = {386, 0, -772, 0, 386}, kAB[5] = {4096, -1184, 3438, -508, 799};
    static constexpr int32_t kBC[5] = {1053, 0, -2106, 0, 1053}, kAC[5] = {4096, -1103, 689, -256, 718};
    static constexpr int32_t kBD[3] = {655, 1311, 655}, kAD[3] = {4096, -2437, 962};
    static constexpr int32_t kBE[3] = {3748, -7495, 3748}, kAE[3] = {4096, -7466, 3429};
    const cView v(pixel, stride);
    int32_t profile[26];
    int64_t sum = 0;
    // Gives 13 samples of the row itself and 13 averages of its neighbour rows, so the mean is
    // balanced; the filters and the limits use the first 25 values.
    for (int32_t m = 0; m < 13; ++m) {
        profile[2 * m] = v(0, 2 * m - 12);
        profile[2 * m + 1] = (v(-1, 2 * m - 11) + v(1, 2 * m - 11)) >> 1;
        sum += profile[2 * m] + profile[2 * m + 1];
    }
    if (sum >= -25 && sum <= 25)
        return *pixel;
    const int32_t mean = int32_t(sum / 26);
    const int32_t low = *std::min_element(profile, profile + 25), high = *std::max_element(profile, profile + 25);

    int32_t band1[25], band2[25];
    Cascade(profile, band1, kBA, kAA, 4, kBB, kAB, 4);
    Cascade(profile, band2, kBD, kAD, 2, kBE, kAE, 2);
    const int64_t total = Energy(profile, mean), e1 = Energy(band1, 0), e2 = Energy(band2, 0);
    // Goes on only when the profile varies enough and the first band carries more energy than the
    // second.
    if (total < 160001 || e1 <= e2)
        return *pixel;
    int32_t forward[25], band3[25];
    Section(kBC, kAC, 4, profile, forward, true);
    Section(kBC, kAC, 4, forward, band3, false);
    // The numerator of the last filter sums to zero and so does not carry the constant level,
    // which is why the mean is added back.
    return uint16_t(std::clamp<int64_t>(int64_t(mean) + band3[12], low, high));
}

// The caller must provide 6 rows above `row` and 8 below; only the column margin is checked here.
// Rows should come in increasing order, because the upper pixel reads the sample above it, which
// belongs to the preceding pair.
void CorrectColumn(int32_t origin, int32_t row, uint16_t* rowPixels, int32_t stride, int32_t column, int32_t markRow,
                   int32_t mark)
{
    // One call rebuilds two rows, so odd rows have nothing left to do.
    if (row & 1)
        return;
    if (!rowPixels || ColumnCorrectionOff())
        return;
    const int64_t x = int64_t(column) - origin;
    if (x < kColumnMargin || x >= int64_t(stride) - kColumnMargin)
        return;
    // An odd column starts one row lower. Row plus column is thus even for the first pixel and odd
    // for the second, which keeps each on its own half of the colour checkerboard.
    uint16_t* first = rowPixels + x + (column & 1 ? stride : 0);
    uint16_t* second = first + stride;

    if (HasFineTexture(first, stride)) {
        const int32_t secondSum = int32_t(ApplyKernel5x5(second, 1, stride, kSecondKernel, 0));
        *second = uint16_t(std::clamp(secondSum / 6, 0, 65535));
        *second = RefineAlongRow(second, stride);
        const int32_t firstSum = int32_t(ApplyKernel5x5(first, 1, stride, kFirstKernel, 0));
        *first = uint16_t(std::clamp(firstSum / 6, 0, 65535));
    } else {
        int32_t g1[14], g2[14];
        // Both sets of gradients come from one call made before either pixel is written; the
        // measures do not read the defective column.
        ColumnGradients(g1, g2, first, stride, false);
        int64_t estimates[14];
        int32_t count = 0;
        bool vertical = false;
        const int32_t t2 = GradientThreshold(g2);
        for (int32_t j = 0; j < 14; ++j) {
            if (g2[j] > t2)
                continue;
            if (j < 4) {
                // The same value is entered once for each vertical direction that passes, so a
                // strong vertical structure gives it up to four votes in the mean.
                estimates[count++] = ColumnCrossEstimate(second, stride);
                vertical = true;
            } else if (j == 5 || j == 7 || j == 10 || j == 12) {
                estimates[count++] = ExtrapolationEstimate(second, stride, kStep[j][0], kStep[j][1]);
            } else {
                estimates[count++] = RatioEstimate(second, stride, kStep[j][0], kStep[j][1]);
            }
        }
        if (uint16_t value; TrimmedMean(estimates, count, value)) {
            *second = value;
            if (vertical)
                *second = RefineVerticalEstimate(second, stride);
        }
        count = 0;
        const int32_t t1 = GradientThreshold(g1);
        for (int32_t j = 0; j < 14; ++j) {
            if (g1[j] > t1)
                continue;
            estimates[count++] =
                j < 4 ? SideRatioEstimate(first, stride) : RatioEstimate(first, stride, kStep[j][0], kStep[j][1]);
        }
        if (uint16_t value; TrimmedMean(estimates, count, value))
            *first = value;
    }

    // Only even rows get this far, and one of markRow and markRow + 1 is even, so one pair per
    // column is marked whatever the parity. Four samples are blanked around each pixel, from one
    // to the left to two to the right.
    if (mark && (row == markRow || row == markRow + 1))
        for (uint16_t* pixel : {first, second})
            std::fill(pixel - 1, pixel + 3, uint16_t(0));
}

// `frame` holds just the area: its first sample is the upper left corner and its row length is the
// width of the area. The column numbers are those of the whole sensor, and CorrectColumn skips
// those too near the sides.
void CorrectColumnList(uint16_t* frame, const sDefectColumn* columns, int32_t count, const CXRect& area)
{
    const int32_t width = area.fRight - area.fLeft;
    if (!frame || !columns || count <= 0 || width <= 0)
        return;
    RefreshColumnCorrectionSwitch();
    // Only rows whose whole neighbourhood lies in the area are rebuilt.
    for (int32_t y = area.fTop + kRowsAbove; y + kRowsBelow < area.fBottom; ++y) {
        // `y` stays the sensor row, since its parity decides the pairing; only the pointer is made
        // relative to the area.
        uint16_t* row = frame + int64_t(y - area.fTop) * width;
        for (int32_t i = 0; i < count; ++i)
            if (columns[i].fType != 4 && columns[i].fType != 6)
                CorrectColumn(area.fLeft, y, row, width, columns[i].fColumn, 0, 0);
    }
}

// Row-major matrices. `out` must not overlap an input, because the inputs are read again after
// results have been stored.
void MultiplyIntMatrices(const int32_t* a, const int32_t* b, int32_t* out, int32_t rows, int32_t inner,
                         int32_t columns)
{
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < columns; ++c) {
            int64_t sum = 0;
            for (int32_t k = 0; k < inner; ++k)
                sum += int64_t(a[r * inner + k]) * b[k * columns + c];
            out[r * columns + c] = int32_t(sum);
        }
}

namespace {
// H X H^T with the sequency-ordered matrix of size n.
void WalshHadamard(const int32_t* in, int32_t* out, int32_t n, const int32_t* h)
{
    // The buffers limit n to 8. Nothing is normalised, so results can grow to n * n times the
    // input; for 16-bit samples that still fits in 32 bits.
    int32_t transposed[64], product[64];
    for (int32_t r = 0; r < n; ++r)
        for (int32_t c = 0; c < n; ++c)
            transposed[c * n + r] = h[r * n + c];
    MultiplyIntMatrices(h, in, product, n, n, n);
    MultiplyIntMatrices(product, transposed, out, n, n, n);
}

// Row k of the sequency-ordered matrix has k sign changes.
void SequencyMatrix(int32_t n, int32_t* h)
{
    // n must be a power of two. For n = 8, row 1 has Gray code 1, reversed to 4, so the sign flips
    // once, at column 4; row 7 has Gray code 4, reversed to 1, and alternates at every column.
    for (int32_t r = 0; r < n; ++r)
        for (int32_t c = 0; c < n; ++c) {
            // Natural-order row index of sequency r: bit-reversed Gray code.
            int32_t gray = r ^ (r >> 1), natural = 0;
            for (int32_t bit = 1, reversed = n >> 1; bit < n; bit <<= 1, reversed >>= 1)
                if (gray & bit)
                    natural |= reversed;
            h[r * n + c] = __builtin_popcount(uint32_t(natural & c)) & 1 ? -1 : 1;
        }
}
} // namespace

void WalshHadamard4x4(const int32_t in[16], int32_t out[16])
{
    static constexpr int32_t kH[16] = {1, 1, 1, 1, 1, 1, -1, -1, 1, -1, -1, 1, 1, -1, 1, -1};
    WalshHadamard(in, out, 4, kH);
}

void WalshHadamard8x8(const int32_t in[64], int32_t out[64])
{
    // Built once, on first use; the struct is there because a lambda cannot return a plain array.
    static const auto kH = [] {
        struct sMatrix {
            int32_t f[64];
        } m{};
        SequencyMatrix(8, m.f);
        return m;
    }();
    WalshHadamard(in, out, 8, kH.f);
}

// `area` is in frame coordinates, while `marks` is packed to the width of the area. Pixels closer
// than 3 to the frame's edge get 0, since the test grid would reach outside.
void MarkFineTexture(const uint16_t* frame, int32_t stride, int32_t height, const CXRect& area, uint8_t* marks)
{
    if (!frame || !marks)
        return;
    const int32_t width = area.fRight - area.fLeft;
    for (int32_t y = area.fTop; y < area.fBottom; ++y)
        for (int32_t x = area.fLeft; x < area.fRight; ++x) {
            const bool inside = y >= 3 && y + 3 < height && x >= 3 && x + 3 < stride;
            marks[int64_t(y - area.fTop) * width + (x - area.fLeft)] =
                inside && HasFineTexture(frame + int64_t(y) * stride + x, stride) ? 1 : 0;
        }
}
