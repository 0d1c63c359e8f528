#include "UHotPixelPreTest.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

namespace {
inline int32_t Trunc(double x)
{
    return int32_t(x);
}

// The statistics set of the screening: the own-colour ring at distance 2, for a green of a
// single shot also its four diagonals.
constexpr int8_t kRing[8][2] = {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2}, {0, 2}, {2, -2}, {2, 0}, {2, 2}};
constexpr int8_t kDiagonals[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
}   // namespace

bool HotSampleOrdinary(const sHotPreTestSetup& s, int32_t x, int32_t y)
{
    const uint16_t* p = s.fSource + y * s.fRowStep + x * s.fSampleStep;
    const auto at = [&](int32_t dy, int32_t dx) { return int32_t(p[dy * s.fRowStep + dx * s.fSampleStep]); };
    const int32_t c = p[0];
    if (c == 0)
        return false;   // a marked sample is filled, not screened
    const int32_t left = at(0, -2);
    // A non-candidate within the minimum step of its left neighbour.
    if (s.fExtended && !(c > left && c > s.fHotLevel) && std::abs(c - left) < s.fMinStep)
        return true;
    // With a marked sample in the window the screening takes other statistics.
    for (int32_t dy = -2; dy <= 2; ++dy)
        for (int32_t dx = -2; dx <= 2; ++dx)
            if (at(dy, dx) == 0)
                return false;
    const bool green = ((x ^ y) & 1) != 0;
    int64_t sum = 0, squares = 0;
    int32_t low = 65536, high = -1;
    const auto add = [&](int32_t v) {
        sum += v;
        squares += int64_t(v) * v;
        low = std::min(low, v);
        high = std::max(high, v);
    };
    for (const auto& o : kRing)
        add(at(o[0], o[1]));
    int32_t n = 8;
    if (green && s.fGreenDiagonals) {
        for (const auto& o : kDiagonals)
            add(at(o[0], o[1]));
        n = 12;
    }
    double mean, variance;
    if (s.fExtended) {
        // Over the whole set.
        mean = double(sum) / n;
        variance = double(squares) / n - mean * mean;
    } else {
        // Without the smallest and the largest.
        const int32_t m = n - 2;
        mean = double(sum - low - high) / m;
        variance = double(squares - int64_t(low) * low - int64_t(high) * high) / m - mean * mean;
    }
    if (Trunc(s.fRatioLow * mean) < c && c < Trunc(s.fRatioHigh * mean))
        return true;
    const double sd = variance > 0 ? std::sqrt(variance) : 0;
    return Trunc(mean - s.fSdFactLow * sd) < c && c < Trunc(mean + s.fSdFactHigh * sd);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
namespace {
#define ZR_AVX2 __attribute__((target("avx2")))

// Eight lanes of one half: samples (dy, dx) pixels away from eight neighbouring samples, widened.
ZR_AVX2 inline __m256i Widen(const uint16_t* base, ptrdiff_t rowStep, ptrdiff_t step, int32_t dy, int32_t dx)
{
    return _mm256_cvtepu16_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + dy * rowStep + dx * step)));
}

// Truncated products of a double factor and the eight means (four and four), as int32 lanes.
ZR_AVX2 inline __m256i TruncTimes(double factor, __m256d low, __m256d high)
{
    const __m256d f = _mm256_set1_pd(factor);
    return _mm256_set_m128i(_mm256_cvttpd_epi32(_mm256_mul_pd(f, high)), _mm256_cvttpd_epi32(_mm256_mul_pd(f, low)));
}

// Four lanes of a 32-bit half as doubles: the lower four (upper false) or the upper four.
ZR_AVX2 inline __m256d Doubles(__m256i v, bool upper)
{
    return _mm256_cvtepi32_pd(upper ? _mm256_extracti128_si256(v, 1) : _mm256_castsi256_si128(v));
}

// A 32-bit lane mask's lower or upper four lanes as a mask of four doubles.
ZR_AVX2 inline __m256d DoubleMask(__m256i mask, bool upper)
{
    return _mm256_castsi256_pd(
        _mm256_cvtepi32_epi64(upper ? _mm256_extracti128_si256(mask, 1) : _mm256_castsi256_si128(mask)));
}

// The squares of a set's samples added to two sums of four lanes.
ZR_AVX2 inline void AddSquares(const uint16_t* b, ptrdiff_t rs, ptrdiff_t step, const int8_t (*set)[2], int32_t n,
                               __m256d squares[2])
{
    for (int32_t k = 0; k < n; ++k) {
        const __m256i v = Widen(b, rs, step, set[k][0], set[k][1]);
        for (int32_t u = 0; u < 2; ++u) {
            const __m256d d = Doubles(v, u != 0);
            squares[u] = _mm256_add_pd(squares[u], _mm256_mul_pd(d, d));
        }
    }
}

// The spread test of eight lanes (all set where the sample lies strictly inside its set's mean
// less and more its factors times the deviation). Squares are summed as doubles: every square and
// every sum of twelve is a whole number below 2^53, so the sums equal the plain test's 64-bit ones
// and the same double operations follow in the same order.
// `low` and `high` are the set's smallest and largest, dropped when `trimmed`.
ZR_AVX2 __m256i SpreadLanes(const sHotPreTestSetup& s, const uint16_t* b, ptrdiff_t rs, ptrdiff_t step, __m256i c,
                            __m256i withDiagonals, __m256d meanLow, __m256d meanHigh, __m256d countLow,
                            __m256d countHigh, bool trimmed, __m256i low, __m256i high)
{
    __m256d ringSquares[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    __m256d diagonalSquares[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    AddSquares(b, rs, step, kRing, 8, ringSquares);
    AddSquares(b, rs, step, kDiagonals, 4, diagonalSquares);
    const __m256d means[2] = {meanLow, meanHigh}, counts[2] = {countLow, countHigh};
    __m128i lowerBound[2], upperBound[2];
    for (int32_t u = 0; u < 2; ++u) {
        __m256d squares =
            _mm256_add_pd(ringSquares[u], _mm256_and_pd(diagonalSquares[u], DoubleMask(withDiagonals, u != 0)));
        if (trimmed) {
            const __m256d l = Doubles(low, u != 0), h = Doubles(high, u != 0);
            squares = _mm256_sub_pd(_mm256_sub_pd(squares, _mm256_mul_pd(l, l)), _mm256_mul_pd(h, h));
        }
        const __m256d variance =
            _mm256_sub_pd(_mm256_div_pd(squares, counts[u]), _mm256_mul_pd(means[u], means[u]));
        const __m256d sd =
            _mm256_and_pd(_mm256_sqrt_pd(variance), _mm256_cmp_pd(variance, _mm256_setzero_pd(), _CMP_GT_OQ));
        lowerBound[u] = _mm256_cvttpd_epi32(_mm256_sub_pd(means[u], _mm256_mul_pd(_mm256_set1_pd(s.fSdFactLow), sd)));
        upperBound[u] = _mm256_cvttpd_epi32(_mm256_add_pd(means[u], _mm256_mul_pd(_mm256_set1_pd(s.fSdFactHigh), sd)));
    }
    const __m256i lower = _mm256_set_m128i(lowerBound[1], lowerBound[0]);
    const __m256i upper = _mm256_set_m128i(upperBound[1], upperBound[0]);
    return _mm256_and_si256(_mm256_cmpgt_epi32(c, lower), _mm256_cmpgt_epi32(upper, c));
}

// The sixteen samples from `base` on, each `step` samples from its pixel's neighbour;
// greenLanes[h] marks the greens among lanes 8 h to 8 h + 7.
ZR_AVX2 uint32_t PreTestLanes(const sHotPreTestSetup& s, const uint16_t* base, ptrdiff_t step,
                              const __m256i greenLanes[2])
{
    const ptrdiff_t rs = s.fRowStep;
    // Lanes with a zero somewhere in their 5 x 5 window, searched for only when a lane needs it.
    __m256i zeroWindow16 = _mm256_setzero_si256();
    bool zeroWindowKnown = s.fNoMarkedRows;

    // The divisor per lane: the set's size, less the two dropped in the twin-cluster screening.
    const int32_t drop = s.fExtended ? 0 : 2;
    const __m256i minStep = _mm256_set1_epi32(s.fMinStep);
    const __m256i hotLevel = _mm256_set1_epi32(s.fHotLevel);

    uint32_t bits = 0;
    for (int32_t h = 0; h < 2; ++h) {
        const uint16_t* b = base + 8 * h;
        const __m256i c = Widen(b, rs, step, 0, 0);
        // The gentle step from the left neighbour clears a lane whatever its window holds, so
        // eight lanes it clears together need nothing else.
        __m256i gentleLanes = _mm256_setzero_si256();
        if (s.fExtended) {
            const __m256i left = Widen(b, rs, step, 0, -2);
            const __m256i candidate = _mm256_and_si256(_mm256_cmpgt_epi32(c, left), _mm256_cmpgt_epi32(c, hotLevel));
            const __m256i gentle = _mm256_cmpgt_epi32(minStep, _mm256_abs_epi32(_mm256_sub_epi32(c, left)));
            // A marked sample is never cleared: it is filled, not screened.
            const __m256i marked = _mm256_cmpeq_epi32(c, _mm256_setzero_si256());
            gentleLanes = _mm256_andnot_si256(_mm256_or_si256(candidate, marked), gentle);
            const uint32_t gentleBits = uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(gentleLanes)));
            if (gentleBits == 0xFF) {
                bits |= gentleBits << (8 * h);
                continue;
            }
        }
        if (!zeroWindowKnown) {
            __m256i lowest = _mm256_set1_epi16(-1);
            for (int32_t dy = -2; dy <= 2; ++dy)
                for (int32_t dx = -2; dx <= 2; ++dx)
                    lowest = _mm256_min_epu16(
                        lowest, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + dy * rs + dx * step)));
            zeroWindow16 = _mm256_cmpeq_epi16(lowest, _mm256_setzero_si256());
            zeroWindowKnown = true;
        }
        const __m256i withDiagonals = s.fGreenDiagonals ? greenLanes[h] : _mm256_setzero_si256();
        const __m256i count =
            _mm256_blendv_epi8(_mm256_set1_epi32(8 - drop), _mm256_set1_epi32(12 - drop), withDiagonals);
        const __m256d countLow = _mm256_cvtepi32_pd(_mm256_castsi256_si128(count));
        const __m256d countHigh = _mm256_cvtepi32_pd(_mm256_extracti128_si256(count, 1));
        __m256i ringSum = _mm256_setzero_si256(), ringLow = _mm256_set1_epi32(65536), ringHigh = _mm256_setzero_si256();
        for (const auto& o : kRing) {
            const __m256i v = Widen(b, rs, step, o[0], o[1]);
            ringSum = _mm256_add_epi32(ringSum, v);
            ringLow = _mm256_min_epi32(ringLow, v);
            ringHigh = _mm256_max_epi32(ringHigh, v);
        }
        __m256i diagonalSum = _mm256_setzero_si256(), diagonalLow = ringLow, diagonalHigh = ringHigh;
        for (const auto& o : kDiagonals) {
            const __m256i v = Widen(b, rs, step, o[0], o[1]);
            diagonalSum = _mm256_add_epi32(diagonalSum, v);
            diagonalLow = _mm256_min_epi32(diagonalLow, v);
            diagonalHigh = _mm256_max_epi32(diagonalHigh, v);
        }
        __m256i numerator = _mm256_add_epi32(ringSum, _mm256_and_si256(diagonalSum, withDiagonals));
        const __m256i low = _mm256_blendv_epi8(ringLow, diagonalLow, withDiagonals);
        const __m256i high = _mm256_blendv_epi8(ringHigh, diagonalHigh, withDiagonals);
        if (!s.fExtended)
            numerator = _mm256_sub_epi32(numerator, _mm256_add_epi32(low, high));
        const __m256d meanLow = _mm256_div_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(numerator)), countLow);
        const __m256d meanHigh = _mm256_div_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(numerator, 1)), countHigh);
        const __m256i lower = TruncTimes(s.fRatioLow, meanLow, meanHigh);
        const __m256i upper = TruncTimes(s.fRatioHigh, meanLow, meanHigh);
        const __m256i zeroWindow = _mm256_cvtepi16_epi32(h == 0 ? _mm256_castsi256_si128(zeroWindow16)
                                                                : _mm256_extracti128_si256(zeroWindow16, 1));
        __m256i ordinary = _mm256_and_si256(_mm256_cmpgt_epi32(c, lower), _mm256_cmpgt_epi32(upper, c));
        // The spread test, for lanes the ratio test and the gentle step left (most samples of a
        // textured picture).
        const __m256i settled = _mm256_or_si256(ordinary, gentleLanes);
        if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(settled, _mm256_cmpeq_epi32(c, c)))) != 0) {
            const __m256i spread = SpreadLanes(s, b, rs, step, c, withDiagonals, meanLow, meanHigh, countLow,
                                               countHigh, drop != 0, low, high);
            ordinary = _mm256_or_si256(ordinary, spread);
        }
        ordinary = _mm256_or_si256(_mm256_andnot_si256(zeroWindow, ordinary), gentleLanes);
        bits |= uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(ordinary))) << (8 * h);
    }
    return bits;
}

ZR_AVX2 uint32_t PreTest16Avx2(const sHotPreTestSetup& s, int32_t x, int32_t y)
{
    // x is even: the greens are the odd lanes on an even row, the even lanes on an odd row.
    const __m256i green =
        (y & 1) != 0 ? _mm256_setr_epi32(-1, 0, -1, 0, -1, 0, -1, 0) : _mm256_setr_epi32(0, -1, 0, -1, 0, -1, 0, -1);
    const __m256i greens[2] = {green, green};
    return PreTestLanes(s, s.fSource + y * s.fRowStep + x, 1, greens);
}

ZR_AVX2 uint32_t PreTestSamples16Avx2(const sHotPreTestSetup& s, int64_t first, int32_t y)
{
    const ptrdiff_t step = s.fSampleStep;
    // Lane i's pixel lies (within + i) / step pixels after the first lane's: a quotient of small
    // whole numbers, which the division of floats gives exactly before it is truncated. A green
    // is a pixel whose column and row differ in parity.
    const int64_t pixel = first / step, within = first % step;
    const __m256 steps = _mm256_set1_ps(float(step));
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i parity = _mm256_set1_epi32(int32_t((pixel + y) & 1));
    __m256i greens[2];
    for (int32_t h = 0; h < 2; ++h) {
        const __m256i lanes = _mm256_add_epi32(_mm256_set1_epi32(int32_t(within) + 8 * h),
                                               _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const __m256i after = _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(lanes), steps));
        greens[h] = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_add_epi32(after, parity), one), one);
    }
    return PreTestLanes(s, s.fSource + y * s.fRowStep + first, step, greens);
}
#undef ZR_AVX2
}   // namespace
#endif

tHotPreTest16 GetHotPreTest16Avx2()
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    if (__builtin_cpu_supports("avx2"))
        return PreTest16Avx2;
#endif
    return nullptr;
}

tHotPreTestSamples16 GetHotPreTestSamples16Avx2()
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    if (__builtin_cpu_supports("avx2"))
        return PreTestSamples16Avx2;
#endif
    return nullptr;
}
