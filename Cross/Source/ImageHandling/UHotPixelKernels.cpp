/*
 * Estimates a Bayer sample from its neighbours and writes the estimate over it. The estimates copy
 * fixed offsets into a local array and reduce it by trimmed mean or median, so the reordering done
 * by the median networks never reaches the image. The two replacements read through p and write
 * through q, and also fill direct neighbours that are still zero. No state is kept between calls.
 * Nothing checks bounds: a replacement may read three rows or pixels away from its sample, so
 * callers must keep that margin.
 */
#include "UHotPixelKernels.h"

#include "URoundHalf.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {
// The smaller value ends at index a, even where a is the higher index; the last pairs of the
// nine-value network rely on that.
inline void Exchange(uint16_t* v, int32_t a, int32_t b)
{
    if (v[a] > v[b])
        std::swap(v[a], v[b]);
}

// Population standard deviation from sums; 0 when rounding makes the variance negative.
double Spread(double sum, double squares, int32_t n)
{
    const double mean = sum / n;
    const double variance = squares / n - mean * mean;
    return variance > 0 ? std::sqrt(variance) : 0;
}

template <size_t N>
void Gather(const sHotSamples& p, const sHotOffset (&set)[N], uint16_t* out)
{
    for (size_t k = 0; k < N; ++k)
        out[k] = p(set[k].fDy, set[k].fDx);
}
}   // namespace

sHotStats HotTrimmedStats(const double* values, int32_t count)
{
    sHotStats stats;
    int32_t n = 0;
    double sum = 0, squares = 0;
    int32_t iMin = -1, iMax = -1;
    for (int32_t k = 0; k < count; ++k) {
        const double v = values[k];
        if (v == 0)
            continue;
        ++n;
        sum += v;
        squares += v * v;
        if (iMin < 0 || v < values[iMin])
            iMin = k;
        if (iMax < 0 || v > values[iMax])
            iMax = k;
    }
    if (n == 0)
        return stats;
    // The strict comparisons above leave both indices on the first entry when all are equal. The
    // drop below must remove two entries, since it divides by n - 2: {0, 5, 5, 5, 5} gives indices
    // 1 and 2. A single entry finds no partner and keeps one index.
    if (iMin == iMax) {                 // all equal: the largest dropped is another one
        for (int32_t k = iMin + 1; k < count; ++k)
            if (values[k] != 0) {
                iMax = k;
                break;
            }
    }
    // From four on, two or more values survive the drop: {3, 0, 9, 4, 6} loses 3 and 9, giving
    // mean 5, spread 1, low 4 and high 6.
    if (n < 4) {
        stats.fMean = sum / n;
        stats.fSpread = Spread(sum, squares, n);
        stats.fLow = values[iMin];
        stats.fHigh = values[iMax];
        return stats;
    }
    // Drop the first smallest and the first largest; the rest gives the figures.
    double restSum = 0, restSquares = 0;
    double low = 0, high = 0;
    bool first = true;
    for (int32_t k = 0; k < count; ++k) {
        const double v = values[k];
        if (v == 0 || k == iMin || k == iMax)
            continue;
        restSum += v;
        restSquares += v * v;
        low = first ? v : std::min(low, v);
        high = first ? v : std::max(high, v);
        first = false;
    }
    stats.fMean = restSum / (n - 2);
    stats.fSpread = Spread(restSum, restSquares, n - 2);
    stats.fLow = low;
    stats.fHigh = high;
    return stats;
}

sHotStats HotPlainStats(const double* values, int32_t count)
{
    double sum = 0, squares = 0;
    // Needs at least one entry: the first is read here and the sums are divided by count.
    double low = values[0], high = values[0];
    for (int32_t k = 0; k < count; ++k) {
        sum += values[k];
        squares += values[k] * values[k];
        low = std::min(low, values[k]);
        high = std::max(high, values[k]);
    }
    return {sum / count, Spread(sum, squares, count), low, high};
}

sHotStats HotPositiveStats(const double* values, int32_t count)
{
    sHotStats stats;
    int32_t n = 0;
    double sum = 0, squares = 0;
    for (int32_t k = 0; k < count; ++k) {
        if (values[k] <= 0)
            continue;
        // Must come before n is raised, so that the first positive value replaces the initial 0,
        // which would otherwise stay the low.
        stats.fLow = n == 0 ? values[k] : std::min(stats.fLow, values[k]);
        stats.fHigh = n == 0 ? values[k] : std::max(stats.fHigh, values[k]);
        ++n;
        sum += values[k];
        squares += values[k] * values[k];
    }
    if (n > 0) {
        stats.fMean = sum / n;
        stats.fSpread = Spread(sum, squares, n);
    }
    return stats;
}

double HotTrimmedIntMean(const uint16_t* values, int32_t count)
{
    int32_t n = 0;
    int64_t sum = 0;
    // Both start outside the 16-bit range, so the first nonzero value replaces them.
    int32_t low = 65536, high = -1;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t v = values[k];
        if (v == 0)
            continue;
        ++n;
        sum += v;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    if (n == 0)
        return 0;
    // {0, 10, 20, 60} gives 20. Two values keep their plain mean, as dropping both would divide by
    // zero.
    if (n >= 3)
        return double(sum - low - high) / (n - 2);
    return double(sum) / n;
}

uint16_t HotMedian9(uint16_t* v)
{
    // The first nine pairs sort three triples. The next seven bring the largest low to 6, the
    // median of the middles to 4 and the smallest high to 2; the last three leave the median of
    // these in 4. The order of the pairs and of the indices within them matters.
    static constexpr int8_t kPairs[19][2] = {{1, 2}, {4, 5}, {7, 8}, {0, 1}, {3, 4}, {6, 7}, {1, 2},
                                             {4, 5}, {7, 8}, {0, 3}, {5, 8}, {4, 7}, {3, 6}, {1, 4},
                                             {2, 5}, {4, 7}, {4, 2}, {6, 4}, {4, 2}};
    for (const auto& pair : kPairs)
        Exchange(v, pair[0], pair[1]);
    return v[4];
}

uint16_t HotMedian5(uint16_t* v)
{
    // The first four pairs put the minimum at 0 and the maximum at 4; the last three sort what
    // lies between.
    static constexpr int8_t kPairs[7][2] = {{0, 1}, {3, 4}, {0, 3}, {1, 4}, {1, 2}, {2, 3}, {1, 2}};
    for (const auto& pair : kPairs)
        Exchange(v, pair[0], pair[1]);
    return v[2];
}

uint16_t RingEstimate(const sHotSamples& p, bool medianFlag)
{
    uint16_t v[9];
    Gather(p, HotSets::kRing, v);
    if (medianFlag) {
        // Zeros in the ring count as values here, whereas the mean below skips them.
        v[8] = p(0, 0);
        return HotMedian9(v);
    }
    return uint16_t(HotTrimmedIntMean(v, 8));
}

double GreenMeanAroundRB(const sHotSamples& p)
{
    static constexpr sHotOffset kGreens[12] = {{-2, -1}, {-2, 1}, {-1, -2}, {-1, 0}, {-1, 2}, {0, -1},
                                               {0, 1},   {1, -2}, {1, 0},   {1, 2},  {2, -1}, {2, 1}};
    uint16_t v[12];
    Gather(p, kGreens, v);
    return HotTrimmedIntMean(v, 12);
}

uint16_t GreenMeanAroundGreen(const sHotSamples& p)
{
    static constexpr sHotOffset kGreens[12] = {{-2, -2}, {-2, 0}, {-2, 2}, {-1, -1}, {-1, 1}, {0, -2},
                                               {0, 2},   {1, -1}, {1, 1},  {2, -2},  {2, 0},  {2, 2}};
    uint16_t v[12];
    Gather(p, kGreens, v);
    // A mean of exactly n + 0.5 stays n.
    return uint16_t(RoundHalf(HotTrimmedIntMean(v, 12)));
}

double RingGreenRatio(const sHotSamples& p)
{
    // The two greens flanking each ring sample, in ring order.
    static constexpr sHotOffset kFlanks[8][2] = {{{-2, -1}, {-1, -2}}, {{-2, -1}, {-2, 1}}, {{-2, 1}, {-1, 2}},
                                                 {{-1, -2}, {1, -2}},  {{-1, 2}, {1, 2}},   {{2, -1}, {1, -2}},
                                                 {{2, -1}, {2, 1}},    {{2, 1}, {1, 2}}};
    double all = 0, inRange = 0;
    int32_t allCount = 0, inRangeCount = 0;
    for (int32_t k = 0; k < 8; ++k) {
        const int32_t s = p(HotSets::kRing[k].fDy, HotSets::kRing[k].fDx);
        // Leaves out marked samples and avoids a division by zero.
        if (s <= 1)
            continue;
        // One marked green does not halve the value: greens 300 and 0 beside a sample of 200 give
        // ratio 1.5.
        const int32_t g = HotPairMean(p(kFlanks[k][0].fDy, kFlanks[k][0].fDx), p(kFlanks[k][1].fDy, kFlanks[k][1].fDx));
        const double ratio = double(g) / s;
        all += ratio;
        ++allCount;
        if (ratio > 0.1 && ratio < 10) {
            inRange += ratio;
            ++inRangeCount;
        }
    }
    // Ratios 2 and 12 give 2, but 12 alone falls through to the mean of all. If every green is
    // zero, the result is 1.
    if (inRangeCount > 0 && inRange / inRangeCount > 0)
        return inRange / inRangeCount;
    if (allCount > 0 && all / allCount > 0)
        return all / allCount;
    return 1;
}

double DiagonalGreenRatio(const sHotSamples& p)
{
    static constexpr sHotOffset kFlanks[4][2] = {
        {{0, -1}, {-1, 0}}, {{-1, 0}, {0, 1}}, {{0, -1}, {1, 0}}, {{0, 1}, {1, 0}}};
    double sum = 0;
    int32_t count = 0;
    for (int32_t k = 0; k < 4; ++k) {
        const int32_t d = p(HotSets::kDiagonals[k].fDy, HotSets::kDiagonals[k].fDx);
        if (d <= 1)
            continue;
        const int32_t g = HotPairMean(p(kFlanks[k][0].fDy, kFlanks[k][0].fDx), p(kFlanks[k][1].fDy, kFlanks[k][1].fDx));
        // Extreme ratios are limited here, not left out: 2 and 12 give 6.
        sum += std::clamp(double(g) / d, 0.1, 10.0);
        ++count;
    }
    return count > 0 ? sum / count : 1;
}

namespace {
constexpr sHotOffset kFillOrder[4] = {{0, -1}, {0, 1}, {1, 0}, {-1, 0}};   // left, right, below, above
}

bool ReplaceRBPixel(const sHotSamples& p, const sHotOutput& q, bool medianFlag)
{
    q(0, 0) = RingEstimate(p, medianFlag);
    // A zero in p with a nonzero q was already filled by an earlier repair and is kept. Direct
    // neighbours of red or blue are green, hence the other estimate, recentred by At.
    for (const sHotOffset& n : kFillOrder)
        if (p(n.fDy, n.fDx) == 0 && q(n.fDy, n.fDx) == 0)
            q(n.fDy, n.fDx) = GreenMeanAroundGreen(p.At(n.fDy, n.fDx));
    return true;
}

bool ReplaceGreenPixel(const sHotSamples& p, const sHotOutput& q, bool medianFlag)
{
    // The flag does not affect the green itself, only the red and blue neighbours filled below;
    // there the median includes the neighbour's own zero.
    q(0, 0) = GreenMeanAroundGreen(p);
    for (const sHotOffset& n : kFillOrder)
        if (p(n.fDy, n.fDx) == 0 && q(n.fDy, n.fDx) == 0)
            q(n.fDy, n.fDx) = RingEstimate(p.At(n.fDy, n.fDx), medianFlag);
    return true;
}
