#pragma once
// Small helpers shared by the source files of the correlation demosaic.
#include "UStatistics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The stick statistics also have a form that takes four sticks at a time, for processors with
// AVX2 (a 4-lane division or root costs about what a 2-lane one does); each lane does the scalar
// form's operations in its order, as the 2-lane form's do.
#if defined(__GNUC__) && defined(__x86_64__)
#define ZR_CORRELAT_WIDE 1
#include <immintrin.h>
#define ZR_CORRELAT_AVX2 __attribute__((target("avx2")))
#endif
// A stage's body, inline in both its instances.
#if defined(__GNUC__)
#define ZR_CORRELAT_BODY inline __attribute__((always_inline))
#else
#define ZR_CORRELAT_BODY inline
#endif

namespace correlat {
// Whether the processor runs the four-stick forms.
inline bool ProcessorRunsWideSticks()
{
#if defined(ZR_CORRELAT_WIDE)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// Every 16-bit result of the demosaic: 65535 above, 0 below (and for a value that is not a
// number), else truncated toward zero.
inline uint16_t Clamp16(double v)
{
    if (!(v > 0))
        return 0;
    return v > 65535 ? uint16_t(65535) : uint16_t(v);
}
// Mean and population deviation of three values, summed in order as the statistics accumulator
// sums them (the same answers, without its object on every call).
inline sStatResult Stats3(const double v[3])
{
    double sum = 0, squares = 0;
    for (int32_t j = 0; j < 3; ++j) {
        sum += v[j];
        squares += v[j] * v[j];
    }
    sStatResult r;
    r.fNsamples = 3;
    r.fMean = sum / 3.0;
    const double variance = squares / 3.0 - r.fMean * r.fMean;
    r.fSigma = variance < 0 ? 0 : std::sqrt(variance);
    return r;
}

#if defined(__SSE2__)
// Stats3 of two sets of three values side by side, set 0 in the low lane: each lane sums and
// divides as Stats3 does (the same mean and deviation).
inline void Stats3Pair(const __m128d v[3], __m128d& mean, __m128d& sigma)
{
    const __m128d zero = _mm_setzero_pd(), three = _mm_set1_pd(3.0);
    __m128d sum = zero, squares = zero;
    for (int32_t j = 0; j < 3; ++j) {
        sum = _mm_add_pd(sum, v[j]);
        squares = _mm_add_pd(squares, _mm_mul_pd(v[j], v[j]));
    }
    mean = _mm_div_pd(sum, three);
    const __m128d variance = _mm_sub_pd(_mm_div_pd(squares, three), _mm_mul_pd(mean, mean));
    sigma = _mm_andnot_pd(_mm_cmplt_pd(variance, zero), _mm_sqrt_pd(variance));
}
// a / b where `divide` (a lane mask) is set, else a.
inline __m128d DivideWhere(__m128d divide, __m128d a, __m128d b)
{
    return _mm_or_pd(_mm_and_pd(divide, _mm_div_pd(a, b)), _mm_andnot_pd(divide, a));
}
// The variations of two sets from their means and deviations, each lane as the scalar form:
// relative above a mean of 0.001, else 1000 deviations, or 1 for a small deviation (at most 0.001
// when kSmallInclusive, else below it); stored with the sets from `first` on.
template <bool kSmallInclusive>
inline void StoreSetsPair(__m128d mean, __m128d sigma, sStatResult* sets, double* variation, int32_t first)
{
    const __m128d tiny = _mm_set1_pd(0.001);
    const __m128d relative = _mm_cmpgt_pd(mean, tiny);
    const __m128d small = kSmallInclusive ? _mm_cmple_pd(sigma, tiny) : _mm_cmplt_pd(sigma, tiny);
    const __m128d guarded = _mm_or_pd(_mm_and_pd(small, _mm_set1_pd(1.0)),
                                      _mm_andnot_pd(small, _mm_mul_pd(_mm_set1_pd(1000.0), sigma)));
    _mm_storeu_pd(variation + first,
                  _mm_or_pd(_mm_and_pd(relative, _mm_div_pd(sigma, mean)), _mm_andnot_pd(relative, guarded)));
    double m[2], d[2];
    _mm_storeu_pd(m, mean);
    _mm_storeu_pd(d, sigma);
    for (int32_t s = 0; s < 2; ++s) {
        sets[first + s].fNsamples = 3;
        sets[first + s].fMean = m[s];
        sets[first + s].fSigma = d[s];
    }
}
#endif

#if defined(ZR_CORRELAT_WIDE)
// Four sets of three values from their sums and sums of squares, as Stats3 takes them, with their
// variations as StoreSetsPair gives them; stored from `first` on.
template <bool kSmallInclusive>
ZR_CORRELAT_AVX2 inline void StoreSetsQuad(__m256d sum, __m256d squares, sStatResult* sets, double* variation,
                                           int32_t first)
{
    const __m256d zero = _mm256_setzero_pd(), three = _mm256_set1_pd(3.0), tiny = _mm256_set1_pd(0.001);
    const __m256d mean = _mm256_div_pd(sum, three);
    const __m256d variance = _mm256_sub_pd(_mm256_div_pd(squares, three), _mm256_mul_pd(mean, mean));
    const __m256d sigma = _mm256_andnot_pd(_mm256_cmp_pd(variance, zero, _CMP_LT_OQ), _mm256_sqrt_pd(variance));
    const __m256d relative = _mm256_cmp_pd(mean, tiny, _CMP_GT_OQ);
    const __m256d guarded = _mm256_blendv_pd(_mm256_mul_pd(_mm256_set1_pd(1000.0), sigma), _mm256_set1_pd(1.0),
                                             _mm256_cmp_pd(sigma, tiny, kSmallInclusive ? _CMP_LE_OQ : _CMP_LT_OQ));
    _mm256_storeu_pd(variation + first, _mm256_blendv_pd(guarded, _mm256_div_pd(sigma, mean), relative));
    double m[4], d[4];
    _mm256_storeu_pd(m, mean);
    _mm256_storeu_pd(d, sigma);
    for (int32_t s = 0; s < 4; ++s) {
        sets[first + s].fNsamples = 3;
        sets[first + s].fMean = m[s];
        sets[first + s].fSigma = d[s];
    }
}
#endif

// 2^-23, added to the means used as divisors.
constexpr double kEpsilon = 1.1920928955078125e-07;

struct sOffset {
    int32_t fRow, fColumn;
};

// The straight sticks, own samples first, then greens: 0 and 1 through the site vertically and
// horizontally, 2 to 5 from the site up, left, right and down, 6 to 9 round the corners, 10 to
// 13 short lines with three greens.
inline constexpr sOffset kStraight[14][5] = {
    {{0, 0}, {-2, 0}, {2, 0}, {-1, 0}, {1, 0}},   {{0, 0}, {0, -2}, {0, 2}, {0, -1}, {0, 1}},
    {{0, 0}, {-2, 0}, {-4, 0}, {-1, 0}, {-3, 0}}, {{0, 0}, {0, -2}, {0, -4}, {0, -1}, {0, -3}},
    {{0, 0}, {0, 2}, {0, 4}, {0, 1}, {0, 3}},     {{0, 0}, {2, 0}, {4, 0}, {1, 0}, {3, 0}},
    {{0, 0}, {-2, 0}, {0, -2}, {-1, 0}, {0, -1}}, {{0, 0}, {-2, 0}, {0, 2}, {-1, 0}, {0, 1}},
    {{0, 0}, {2, 0}, {0, -2}, {1, 0}, {0, -1}},   {{0, 0}, {2, 0}, {0, 2}, {1, 0}, {0, 1}},
    {{0, 0}, {-2, 0}, {-3, 0}, {-1, 0}, {1, 0}},  {{0, 0}, {0, -2}, {0, -3}, {0, -1}, {0, 1}},
    {{0, 0}, {0, 2}, {0, -1}, {0, 1}, {0, 3}},    {{0, 0}, {2, 0}, {-1, 0}, {1, 0}, {3, 0}}};
// The displacement of each straight stick's companions (+ and -).
inline constexpr sOffset kStraightShift[14] = {{0, -1}, {-1, 0}, {0, -1},  {-1, 0}, {-1, 0}, {0, -1}, {-1, -1},
                                               {-1, 1}, {-1, 1}, {-1, -1}, {0, -1}, {-1, 0}, {-1, 0}, {0, -1}};

// The short sticks: two own samples, then two greens.
inline constexpr sOffset kShort[16][4] = {
    {{0, 0}, {-2, 0}, {-1, 0}, {1, 0}},  {{0, 0}, {0, -2}, {0, -1}, {0, 1}},   {{0, 0}, {0, 2}, {0, -1}, {0, 1}},
    {{0, 0}, {2, 0}, {-1, 0}, {1, 0}},   {{0, 0}, {-2, 0}, {-1, 0}, {-3, 0}},  {{0, 0}, {0, -2}, {0, -1}, {0, -3}},
    {{0, 0}, {0, 2}, {0, 1}, {0, 3}},    {{0, 0}, {2, 0}, {1, 0}, {3, 0}},     {{0, 0}, {-2, 0}, {-1, 0}, {-2, -1}},
    {{0, 0}, {-2, 0}, {-1, 0}, {-2, 1}}, {{0, 0}, {0, -2}, {0, -1}, {-1, -2}}, {{0, 0}, {0, -2}, {0, -1}, {1, -2}},
    {{0, 0}, {0, 2}, {0, 1}, {-1, 2}},   {{0, 0}, {0, 2}, {0, 1}, {1, 2}},     {{0, 0}, {2, 0}, {1, 0}, {2, -1}},
    {{0, 0}, {2, 0}, {1, 0}, {2, 1}}};
inline constexpr sOffset kShortShift[16] = {{0, -1}, {-1, 0},  {-1, 0}, {0, -1}, {0, -1},  {-1, 0}, {-1, 0}, {0, -1},
                                            {-1, 1}, {-1, -1}, {-1, 1}, {1, 1},  {-1, -1}, {1, -1}, {1, 1},  {1, -1}};

// ---- Stick statistics, inline so that the stages that use them in their inner loops inline them ----

// The lowest and second lowest of n values. The first two entries start the search, so of two
// equal first values the second counts as the lowest; later on the earliest index wins ties.
// The walk keeps the three values beside their indices and chooses without branches (the costs
// fall in no order a predictor could learn); it takes the same indices as the comparisons of
// v[lowest], v[second] and v[high] would.
inline int32_t LowestTwo(const double* v, int32_t n, int32_t& second, int32_t* highest)
{
    int32_t lowest = 0, high = 1, next = 1;
    if (!(v[1] > v[0]))
        lowest = 1, next = 0, high = 0;
    double lowV = v[lowest], nextV = v[next], highV = v[high];
    for (int32_t i = 0; i < n; ++i) {
        const double x = v[i];
        const bool lower = x < lowV;
        const bool nextLower = !lower && i != lowest && x < nextV;
        next = lower ? lowest : nextLower ? i : next;
        nextV = lower ? lowV : nextLower ? x : nextV;
        lowest = lower ? i : lowest;
        lowV = lower ? x : lowV;
        const bool higher = x > highV;
        high = higher ? i : high;
        highV = higher ? x : highV;
    }
    second = next;
    if (highest)
        *highest = high;
    return lowest;
}

// Brings the two groups of every stick of a block to one level: the scaled group is multiplied
// by (mean of the other group) / (mean of the scaled group). A dark leading group ends the block
// at once; a dark trailing group only leaves its stick unscaled. Each member's shape is a
// constant of its own instance, so the loops unroll; a stick is scaled as soon as its factor is
// known (the sticks do not share samples, so the order changes nothing). Two sticks whose groups
// are all lit go through the vector unit side by side, each lane doing the scalar form's
// operations; a pair with a dark group (or a sum that is not a number) takes the scalar form.
#if defined(ZR_CORRELAT_WIDE)
// MatchLevels' sticks four at a time, from the first, while all four have both groups lit (each
// lane as the scalar form); answers how many sticks it matched.
template <int32_t kSticks, int32_t kLength, int32_t kLeading, bool kScaleLeading>
ZR_CORRELAT_AVX2 inline int32_t MatchLevelsWide(double minWeightSum, double* sticks, double* factor)
{
    constexpr int32_t kTrailing = kLength - kLeading;
    constexpr int32_t kFirst = kScaleLeading ? 0 : kLeading, kEnd = kScaleLeading ? kLeading : kLength;
    const __m256d limit = _mm256_set1_pd(minWeightSum);
    const __m256d leadingCount = _mm256_set1_pd(double(kLeading)), trailingCount = _mm256_set1_pd(double(kTrailing));
    int32_t i = 0;
    for (; i + 3 < kSticks; i += 4) {
        double* s0 = sticks + i * kLength;
        double* s1 = s0 + kLength;
        double* s2 = s1 + kLength;
        double* s3 = s2 + kLength;
        __m256d A = _mm256_setzero_pd(), B = _mm256_setzero_pd();
        for (int32_t k = 0; k < kLeading; ++k)
            A = _mm256_add_pd(A, _mm256_set_pd(s3[k], s2[k], s1[k], s0[k]));
        for (int32_t k = kLeading; k < kLength; ++k)
            B = _mm256_add_pd(B, _mm256_set_pd(s3[k], s2[k], s1[k], s0[k]));
        const __m256d lit = _mm256_and_pd(_mm256_cmp_pd(A, limit, _CMP_GT_OQ), _mm256_cmp_pd(B, limit, _CMP_GT_OQ));
        if (_mm256_movemask_pd(lit) != 15)
            break;   // this quad and the rest two at a time or alone
        const __m256d meanLeading = _mm256_div_pd(A, leadingCount), meanTrailing = _mm256_div_pd(B, trailingCount);
        const __m256d f =
            kScaleLeading ? _mm256_div_pd(meanTrailing, meanLeading) : _mm256_div_pd(meanLeading, meanTrailing);
        _mm256_storeu_pd(factor + i, f);
        for (int32_t k = kFirst; k < kEnd; ++k) {
            s0[k] *= factor[i];
            s1[k] *= factor[i + 1];
            s2[k] *= factor[i + 2];
            s3[k] *= factor[i + 3];
        }
    }
    return i;
}
#endif

template <int32_t kSticks, int32_t kLength, int32_t kLeading, bool kScaleLeading>
inline bool MatchLevels(double minWeightSum, double* sticks, double* factor, bool scalar = true, bool wide = false)
{
    constexpr int32_t kTrailing = kLength - kLeading;
    constexpr int32_t kFirst = kScaleLeading ? 0 : kLeading, kEnd = kScaleLeading ? kLeading : kLength;
    bool result = true;
    int32_t i = 0;
#if defined(ZR_CORRELAT_WIDE)
    if (wide && !scalar)
        i = MatchLevelsWide<kSticks, kLength, kLeading, kScaleLeading>(minWeightSum, sticks, factor);
#endif
#if defined(__SSE2__)
    const __m128d limit = _mm_set1_pd(minWeightSum);
    const __m128d leadingCount = _mm_set1_pd(double(kLeading)), trailingCount = _mm_set1_pd(double(kTrailing));
    for (; i + 1 < kSticks && !scalar; i += 2) {
        double* s0 = sticks + i * kLength;
        double* s1 = s0 + kLength;
        __m128d A = _mm_setzero_pd(), B = _mm_setzero_pd();
        for (int32_t k = 0; k < kLeading; ++k)
            A = _mm_add_pd(A, _mm_set_pd(s1[k], s0[k]));
        for (int32_t k = kLeading; k < kLength; ++k)
            B = _mm_add_pd(B, _mm_set_pd(s1[k], s0[k]));
        if (_mm_movemask_pd(_mm_and_pd(_mm_cmpgt_pd(A, limit), _mm_cmpgt_pd(B, limit))) != 3)
            break;   // this pair and the rest in the scalar form
        const __m128d meanLeading = _mm_div_pd(A, leadingCount), meanTrailing = _mm_div_pd(B, trailingCount);
        const __m128d f = kScaleLeading ? _mm_div_pd(meanTrailing, meanLeading) : _mm_div_pd(meanLeading, meanTrailing);
        _mm_storeu_pd(factor + i, f);
        const __m128d f0 = _mm_unpacklo_pd(f, f), f1 = _mm_unpackhi_pd(f, f);
        for (int32_t k = kFirst; k < kEnd; ++k) {
            _mm_store_sd(s0 + k, _mm_mul_sd(_mm_load_sd(s0 + k), f0));
            _mm_store_sd(s1 + k, _mm_mul_sd(_mm_load_sd(s1 + k), f1));
        }
    }
#endif
    for (; i < kSticks; ++i) {
        double* s = sticks + i * kLength;
        double A = 0, B = 0;
        for (int32_t k = 0; k < kLeading; ++k)
            A += s[k];
        for (int32_t k = kLeading; k < kLength; ++k)
            B += s[k];
        if (A <= minWeightSum) {
            // Sticks after a dark leading group have no factor; their caller does not use them.
            factor[i] = 1;
            return false;
        }
        if (B <= minWeightSum) {
            factor[i] = 1;
            result = false;
            continue;
        }
        const double meanLeading = A / kLeading, meanTrailing = B / kTrailing;
        const double f = kScaleLeading ? meanTrailing / meanLeading : meanLeading / meanTrailing;
        factor[i] = f;
        for (int32_t k = kFirst; k < kEnd; ++k)
            s[k] *= f;
    }
    return result;
}

// Population deviation and relative variation of each stick; a stick whose samples lie within
// 1 of each other counts as even, and a dark stick's variation is its deviation itself. Two
// sticks go through the vector unit side by side, each lane doing the scalar form's operations
// in its order (the same samples, NaN included); an odd last stick takes the scalar form. The
// member's shape is a constant of its instance, so the loops unroll. `means`, when given, gets
// each stick's mean (its sum in order over its length, as every mean of a stick here is taken).
#if defined(ZR_CORRELAT_WIDE)
// Variations' sticks four at a time; answers how many it took (a multiple of four).
template <int32_t kSticks, int32_t kLength>
ZR_CORRELAT_AVX2 inline int32_t VariationsWide(const double* sticks, double* deviations, double* variations,
                                               double* means)
{
    const __m256d n = _mm256_set1_pd(double(kLength)), one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
    const __m256d dark = _mm256_set1_pd(0.9);
    int32_t i = 0;
    for (; i + 3 < kSticks; i += 4) {
        const double* s0 = sticks + i * kLength;
        const double* s1 = s0 + kLength;
        const double* s2 = s1 + kLength;
        const double* s3 = s2 + kLength;
        __m256d sum = zero, squares = zero;
        __m256d lo = _mm256_set_pd(s3[0], s2[0], s1[0], s0[0]), hi = lo;
        for (int32_t k = 0; k < kLength; ++k) {
            const __m256d v = _mm256_set_pd(s3[k], s2[k], s1[k], s0[k]);
            sum = _mm256_add_pd(sum, v);
            squares = _mm256_add_pd(squares, _mm256_mul_pd(v, v));
            // v < lo || lo is NaN, v > hi || hi is NaN: take v.
            const __m256d takeLo = _mm256_or_pd(_mm256_cmp_pd(v, lo, _CMP_LT_OQ), _mm256_cmp_pd(lo, lo, _CMP_UNORD_Q));
            const __m256d takeHi = _mm256_or_pd(_mm256_cmp_pd(v, hi, _CMP_GT_OQ), _mm256_cmp_pd(hi, hi, _CMP_UNORD_Q));
            lo = _mm256_blendv_pd(lo, v, takeLo);
            hi = _mm256_blendv_pd(hi, v, takeHi);
        }
        const __m256d mean = _mm256_div_pd(sum, n);
        const __m256d variance = _mm256_sub_pd(_mm256_div_pd(squares, n), _mm256_mul_pd(mean, mean));
        // 0 for an even stick (hi - lo < 1) or a variance below 0, else its root.
        const __m256d none = _mm256_or_pd(_mm256_cmp_pd(_mm256_sub_pd(hi, lo), one, _CMP_LT_OQ),
                                          _mm256_cmp_pd(variance, zero, _CMP_LT_OQ));
        const __m256d deviation = _mm256_andnot_pd(none, _mm256_sqrt_pd(variance));
        const __m256d relative = _mm256_cmp_pd(mean, dark, _CMP_GT_OQ);
        const __m256d variation = _mm256_blendv_pd(deviation, _mm256_div_pd(deviation, mean), relative);
        _mm256_storeu_pd(deviations + i, deviation);
        _mm256_storeu_pd(variations + i, variation);
        if (means)
            _mm256_storeu_pd(means + i, mean);
    }
    return i;
}
#endif

template <int32_t kSticks, int32_t kLength>
inline void Variations(const double* sticks, double* deviations, double* variations, bool scalar,
                       double* means = nullptr, bool wide = false)
{
    int32_t i = 0;
#if defined(ZR_CORRELAT_WIDE)
    if (wide && !scalar)
        i = VariationsWide<kSticks, kLength>(sticks, deviations, variations, means);
#endif
#if defined(__SSE2__)
    const __m128d n = _mm_set1_pd(double(kLength)), one = _mm_set1_pd(1.0), zero = _mm_setzero_pd();
    const __m128d dark = _mm_set1_pd(0.9);
    for (; i + 1 < kSticks && !scalar; i += 2) {
        const double* s0 = sticks + i * kLength;
        const double* s1 = s0 + kLength;
        __m128d sum = zero, squares = zero;
        __m128d lo = _mm_set_pd(s1[0], s0[0]), hi = lo;
        for (int32_t k = 0; k < kLength; ++k) {
            const __m128d v = _mm_set_pd(s1[k], s0[k]);
            sum = _mm_add_pd(sum, v);
            squares = _mm_add_pd(squares, _mm_mul_pd(v, v));
            // v < lo || lo is NaN, v > hi || hi is NaN: take v.
            const __m128d takeLo = _mm_or_pd(_mm_cmplt_pd(v, lo), _mm_cmpunord_pd(lo, lo));
            const __m128d takeHi = _mm_or_pd(_mm_cmpgt_pd(v, hi), _mm_cmpunord_pd(hi, hi));
            lo = _mm_or_pd(_mm_and_pd(takeLo, v), _mm_andnot_pd(takeLo, lo));
            hi = _mm_or_pd(_mm_and_pd(takeHi, v), _mm_andnot_pd(takeHi, hi));
        }
        const __m128d mean = _mm_div_pd(sum, n);
        const __m128d variance = _mm_sub_pd(_mm_div_pd(squares, n), _mm_mul_pd(mean, mean));
        // 0 for an even stick (hi - lo < 1) or a variance below 0, else its root.
        const __m128d none = _mm_or_pd(_mm_cmplt_pd(_mm_sub_pd(hi, lo), one), _mm_cmplt_pd(variance, zero));
        const __m128d deviation = _mm_andnot_pd(none, _mm_sqrt_pd(variance));
        const __m128d relative = _mm_cmpgt_pd(mean, dark);
        const __m128d variation =
            _mm_or_pd(_mm_and_pd(relative, _mm_div_pd(deviation, mean)), _mm_andnot_pd(relative, deviation));
        _mm_storeu_pd(deviations + i, deviation);
        _mm_storeu_pd(variations + i, variation);
        if (means)
            _mm_storeu_pd(means + i, mean);
    }
#endif
    for (; i < kSticks; ++i) {
        const double* s = sticks + i * kLength;
        double sum = 0, squares = 0, lo = s[0], hi = s[0];
        for (int32_t k = 0; k < kLength; ++k) {
            sum += s[k];
            squares += s[k] * s[k];
            // fmin and fmax without the library call: the same answers, NaN included.
            lo = s[k] < lo || lo != lo ? s[k] : lo;
            hi = s[k] > hi || hi != hi ? s[k] : hi;
        }
        const double mean = sum / kLength;
        double deviation = 0;
        if (!(hi - lo < 1.0)) {
            const double variance = squares / kLength - mean * mean;
            deviation = variance < 0 ? 0 : std::sqrt(variance);
        }
        deviations[i] = deviation;
        variations[i] = mean > 0.9 ? deviation / mean : deviation;
        if (means)
            means[i] = mean;
    }
}

// The shape difference of two sticks of means ma and mb: `share` (80 %) of their level difference
// is taken out before the root mean square of what differs, relative to the two levels together,
// limited to 0..1.
inline double Dissimilarity(const double* a, const double* b, int32_t length, double share, double ma, double mb)
{
    const double e = share * (ma - mb);
    double squares = 0;
    for (int32_t k = 0; k < length; ++k)
        squares += (a[k] - e - b[k]) * (a[k] - e - b[k]);
    const double r = std::sqrt(squares / length);
    const double levels = ma + mb;
    if (!(levels > 0))
        return r > 0 ? 1 : 0;
    const double D = r / levels;
    return D < 0 ? 0 : (D > 1 ? 1 : D);
}
// The same with the means taken here.
inline double Dissimilarity(const double* a, const double* b, int32_t length, double share)
{
    double ma = 0, mb = 0;
    for (int32_t k = 0; k < length; ++k) {
        ma += a[k];
        mb += b[k];
    }
    return Dissimilarity(a, b, length, share, ma / length, mb / length);
}

// The shape differences of stick a (mean ma) from b and from c (means mb, mc) at once, each lane
// doing what the single form does in its order (the same answers); the length is a constant of
// the instance. `scalar` takes the single form twice.
template <int32_t kLength>
inline void DissimilarityPair(const double* a, const double* b, const double* c, double ma, double mb, double mc,
                              double share, double& ab, double& ac, bool scalar)
{
#if defined(__SSE2__)
    if (!scalar) {
        const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0);
        const __m128d mA = _mm_set1_pd(ma), mbc = _mm_set_pd(mc, mb);
        const __m128d e = _mm_mul_pd(_mm_set1_pd(share), _mm_sub_pd(mA, mbc));
        __m128d squares = _mm_setzero_pd();
        for (int32_t k = 0; k < kLength; ++k) {
            const __m128d t = _mm_sub_pd(_mm_sub_pd(_mm_set1_pd(a[k]), e), _mm_set_pd(c[k], b[k]));
            squares = _mm_add_pd(squares, _mm_mul_pd(t, t));
        }
        const __m128d r = _mm_sqrt_pd(_mm_div_pd(squares, _mm_set1_pd(double(kLength))));
        const __m128d levels = _mm_add_pd(mA, mbc);
        // levels > 0: r / levels limited to 0..1 (a NaN stays one); else 1 where r > 0, 0 elsewhere.
        const __m128d D = _mm_div_pd(r, levels);
        const __m128d below = _mm_cmplt_pd(D, zero), above = _mm_cmpgt_pd(D, one);
        const __m128d limited = _mm_andnot_pd(below, _mm_or_pd(_mm_and_pd(above, one), _mm_andnot_pd(above, D)));
        const __m128d lit = _mm_cmpgt_pd(levels, zero);
        const __m128d flat = _mm_and_pd(_mm_cmpgt_pd(r, zero), one);
        const __m128d out = _mm_or_pd(_mm_and_pd(lit, limited), _mm_andnot_pd(lit, flat));
        _mm_storel_pd(&ab, out);
        _mm_storeh_pd(&ac, out);
        return;
    }
#endif
    ab = Dissimilarity(a, b, kLength, share, ma, mb);
    ac = Dissimilarity(a, c, kLength, share, ma, mc);
}
#if defined(ZR_CORRELAT_WIDE)
// DissimilarityPair of two sticks at once: a0 from b0 and from c0, a1 from b1 and from c1 (out
// in that order), `means` holding ma0, mb0, mc0, ma1, mb1, mc1; each lane as the single form.
template <int32_t kLength>
ZR_CORRELAT_AVX2 inline void DissimilarityQuad(const double* a0, const double* b0, const double* c0, const double* a1,
                                               const double* b1, const double* c1, const double* means, double share,
                                               double* out)
{
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    const __m256d mA = _mm256_set_pd(means[3], means[3], means[0], means[0]);
    const __m256d mbc = _mm256_set_pd(means[5], means[4], means[2], means[1]);
    const __m256d e = _mm256_mul_pd(_mm256_set1_pd(share), _mm256_sub_pd(mA, mbc));
    __m256d squares = zero;
    for (int32_t k = 0; k < kLength; ++k) {
        const __m256d t = _mm256_sub_pd(_mm256_sub_pd(_mm256_set_pd(a1[k], a1[k], a0[k], a0[k]), e),
                                        _mm256_set_pd(c1[k], b1[k], c0[k], b0[k]));
        squares = _mm256_add_pd(squares, _mm256_mul_pd(t, t));
    }
    const __m256d r = _mm256_sqrt_pd(_mm256_div_pd(squares, _mm256_set1_pd(double(kLength))));
    const __m256d levels = _mm256_add_pd(mA, mbc);
    // levels > 0: r / levels limited to 0..1 (a NaN stays one); else 1 where r > 0, 0 elsewhere.
    const __m256d D = _mm256_div_pd(r, levels);
    const __m256d below = _mm256_cmp_pd(D, zero, _CMP_LT_OQ), above = _mm256_cmp_pd(D, one, _CMP_GT_OQ);
    const __m256d limited = _mm256_andnot_pd(below, _mm256_blendv_pd(D, one, above));
    const __m256d lit = _mm256_cmp_pd(levels, zero, _CMP_GT_OQ);
    const __m256d flat = _mm256_and_pd(_mm256_cmp_pd(r, zero, _CMP_GT_OQ), one);
    _mm256_storeu_pd(out, _mm256_blendv_pd(flat, limited, lit));
}
#endif

// The same with the means taken here, each a sum in order over the stick divided by its length.
template <int32_t kLength>
inline void DissimilarityPair(const double* a, const double* b, const double* c, double share, double& ab, double& ac,
                              bool scalar)
{
    double ma = 0, mb = 0, mc = 0;
    for (int32_t k = 0; k < kLength; ++k) {
        ma += a[k];
        mb += b[k];
        mc += c[k];
    }
    DissimilarityPair<kLength>(a, b, c, ma / kLength, mb / kLength, mc / kLength, share, ab, ac, scalar);
}

#if defined(ZR_CORRELAT_WIDE)
// ShapeDifferences' sticks two at a time; answers how many it took.
template <int32_t kSticks, int32_t kLength>
ZR_CORRELAT_AVX2 inline int32_t ShapeDifferencesWide(const double* sticks, const double* companions,
                                                     const double* means, const double* companionMeans, double share,
                                                     double* out)
{
    int32_t k = 0;
    for (; k + 1 < kSticks; k += 2) {
        const double* a = sticks + kLength * k;
        const double* b = companions + 2 * kLength * k;
        const double m[6] = {means[k],     companionMeans[2 * k],     companionMeans[2 * k + 1],
                             means[k + 1], companionMeans[2 * k + 2], companionMeans[2 * k + 3]};
        DissimilarityQuad<kLength>(a, b, b + kLength, a + kLength, b + 2 * kLength, b + 3 * kLength, m, share,
                                   out + 2 * k);
    }
    return k;
}
#endif

// The shape differences of each of the sticks (means `means`) from its two companions (2k and
// 2k + 1, one after the other, means `companionMeans`): out[2k] and out[2k + 1], as
// DissimilarityPair gives them; two sticks at a time in the four-lane form.
template <int32_t kSticks, int32_t kLength>
inline void ShapeDifferences(const double* sticks, const double* companions, const double* means,
                             const double* companionMeans, double share, double* out, bool scalar, bool wide)
{
    int32_t k = 0;
#if defined(ZR_CORRELAT_WIDE)
    if (wide && !scalar)
        k = ShapeDifferencesWide<kSticks, kLength>(sticks, companions, means, companionMeans, share, out);
#endif
    for (; k < kSticks; ++k)
        DissimilarityPair<kLength>(sticks + kLength * k, companions + 2 * kLength * k,
                                   companions + 2 * kLength * k + kLength, means[k], companionMeans[2 * k],
                                   companionMeans[2 * k + 1], share, out[2 * k], out[2 * k + 1], scalar);
}

// A thin dark line through the site: the two darkest samples of its own colour's ring (sample i
// and sample n - 1 - i lie opposite each other) lie opposite each other across the site, about as
// dark as the site, and the rest of the ring at least twice as bright as it.
// Of equal samples the first counts as the darker.
inline bool ThinDarkLine(double own, const double* ownRing, int32_t n)
{
    if (n < 4)
        return false;
    int32_t first = 0, second = -1;
    for (int32_t i = 1; i < n; ++i)
        if (ownRing[i] < ownRing[first])
            first = i;
    for (int32_t i = 0; i < n; ++i)
        if (i != first && (second < 0 || ownRing[i] < ownRing[second]))
            second = i;
    double third = 1e300;
    for (int32_t i = 0; i < n; ++i)
        if (i != first && i != second)
            third = std::min(third, ownRing[i]);
    return first + second == n - 1 && ownRing[second] < 1.5 * own && third > 2 * own;
}

// Where a site's estimate of a colour comes from a ratio measured on samples around it, a thin
// bright line among those samples pulls the ratio toward the line's colour and the estimate far
// below every neighbour of that colour: a dark dot beside the line. So does an edge to a brighter
// colour beside the site (a white rim over a saturated red): its samples carry the ratio of the
// other side. The estimate may lie below the darkest of the `m` nearest samples of its colour only
// as far as the site's own sample lies below the `rank`-th darkest (from 0) of the `n` samples of
// its own colour around it. The ordinary passes measure against the darkest: a site on the dark
// side of an edge has samples as dark as its own on its side, and keeps its colour's level there;
// a dip the own sample shows against all of them is kept. The moire route, and the green
// fallback across a thin dark line through the site, measure against the third darkest (the line
// darkens two of the ring).
inline double DipFloor(double estimate, double own, const double* ownRing, int32_t n, const double* nearest, int32_t m,
                       int32_t rank)
{
    double ring[8] = {};
    std::copy(ownRing, ownRing + n, ring);
    std::nth_element(ring, ring + rank, ring + n);
    const double darkest = *std::min_element(nearest, nearest + m);
    const double depth = ring[rank] > 0 ? std::min(1.0, own / ring[rank]) : 1.0;
    return std::max(estimate, darkest * depth);
}

// Samples of a colour this far apart (either way) across a site: an edge runs between them.
constexpr double kEdgeStep = 2.0;

// DipFloor's rule upwards: a ratio estimate no further above the brightest of the `m` nearest
// samples of its colour than the site's own sample lies above the brightest of the `n` samples of
// its own colour around it. On the dark side of an edge to a much brighter area (the ring's
// brightest twice the own sample or more: a saturated red beside a white rim) one nearest sample
// may lie across the edge, and the estimate keeps to the second brightest. Beside the white the
// ring's ratio multiplied into the red's sample gave a green three times its nearest greens, and
// the colours worked out from it printed bright and dark pixels along the rim.
inline double PeakCeiling(double estimate, double own, const double* ownRing, int32_t n, const double* nearest,
                          int32_t m)
{
    const double brightestRing = *std::max_element(ownRing, ownRing + n);
    double near[8] = {};
    std::copy(nearest, nearest + m, near);
    std::sort(near, near + m);
    if (brightestRing > kEdgeStep * own)
        return std::min(estimate, near[m - 2]);
    const double rise = brightestRing > 0 ? std::max(1.0, own / brightestRing) : 1.0;
    return std::min(estimate, near[m - 1] * rise);
}

// A thin bright line through a red or blue site (a saucer's white rim over its red, one pixel
// wide and steep): the site at least twice as bright as every sample of its own colour's ring, and
// along one axis the two own samples two steps away together at least four times as bright as the
// two across it, the greens along that axis the brighter pair. The line carries no green of its
// own nearer than those along the axis: the ring's ratio is the colour beside the line and the
// four greens' mean takes two from beside it (a green half the line's, an orange zipper along
// it). The line's ratio is the axis's greens against the own colour between the site and the
// axis's own samples. 0 where there is no such line.
inline double ThinBrightLineRatio(const uint16_t* site, int32_t rowSamples)
{
    const double own = site[0];
    const double ring[8] = {double(site[-2 * rowSamples - 2]), double(site[-2 * rowSamples]),
                            double(site[-2 * rowSamples + 2]), double(site[-2]),
                            double(site[2]),                   double(site[2 * rowSamples - 2]),
                            double(site[2 * rowSamples]),      double(site[2 * rowSamples + 2])};
    if (!(own > kEdgeStep * *std::max_element(ring, ring + 8)))
        return 0;
    const double vertical = ring[1] + ring[6], horizontal = ring[3] + ring[4];
    const double greensV = double(site[-rowSamples]) + site[rowSamples], greensH = double(site[-1]) + site[1];
    const bool alongV = vertical >= 2 * kEdgeStep * horizontal && greensV > greensH;
    const bool alongH = horizontal >= 2 * kEdgeStep * vertical && greensH > greensV;
    if (!alongV && !alongH)
        return 0;
    return alongV ? 2 * greensV / (vertical + 2 * own) : 2 * greensH / (horizontal + 2 * own);
}

// How much a neighbour counts beside a site by how near its sample lies to the reference of the
// same colour at the site: within a tenth of it nearly whole, across an edge (a white rim beside a
// saturated red) very little.
inline double LevelWeight(double sample, double reference)
{
    const double d = 0.1 * reference + 1 + std::fabs(sample - reference);
    return 1 / (d * d);
}

// The mean of the four greens next to a red or blue site (above, below, left, right) where they
// lie across an edge: each counts by how level the own colour stays toward it (the own sample two
// steps beyond it against the site's). It is an edge when every green that counts little (under a
// quarter of the most) lies a quarter or more away from the mean of those that count, in the sense
// its own sample lies from the site's; elsewhere (a ripple, fine detail beyond the sampling limit)
// the plain mean.
inline double EdgeAwareGreenMean(const uint16_t* site, int32_t rowSamples, const double greens[4])
{
    const double own = site[0];
    const double beyond[4] = {double(site[-2 * rowSamples]), double(site[2 * rowSamples]), double(site[-2]),
                              double(site[2])};
    const double plain = (greens[0] + greens[1] + greens[2] + greens[3]) / 4;
    double w[4], top = 0;
    for (int32_t k = 0; k < 4; ++k) {
        w[k] = LevelWeight(beyond[k], own);
        top = std::max(top, w[k]);
    }
    double keptSum = 0;
    int32_t kept = 0;
    for (int32_t k = 0; k < 4; ++k)
        if (w[k] >= 0.25 * top) {
            keptSum += greens[k];
            ++kept;
        }
    if (kept == 4)
        return plain;
    const double keptMean = keptSum / kept;
    for (int32_t k = 0; k < 4; ++k) {
        if (w[k] >= 0.25 * top)
            continue;
        const double dg = greens[k] - keptMean, dc = beyond[k] - own;
        if (!(std::fabs(dg) > 0.25 * keptMean) || (dg > 0) != (dc > 0))
            return plain;
    }
    double sum = 0, weights = 0;
    for (int32_t k = 0; k < 4; ++k) {
        sum += w[k] * greens[k];
        weights += w[k];
    }
    return sum / weights;
}

// A colour ratio this far from grey (either way) is a colour, not fine detail of a grey.
constexpr double kClearColourRatio = 3.0;

// A colour taken as the site's green times the ratios of the two lines beside it (a stick's two
// sides). Where the site sits on an edge between a clear colour and a brighter or darker area (a
// white rim over a saturated red: the two lines' greens lie apart, twice or more, and the site's
// green between them) the ratios multiply a green of neither side, and the answer lands near the
// far side's colour level or beyond both (bright pink and dark pixels in a zipper along the edge).
// There the answer takes the same place between the two lines' colour levels as the site's green
// takes between their greens: along a colour of one ratio, or of one difference to the green,
// that is the ratio answer itself. Lines near grey on both sides (fine detail beyond the sampling
// limit) keep the ratio answer.
inline double PlaceBetweenLines(double estimate, double green, double greenB, double colourB, double greenC,
                                double colourC)
{
    if (!(greenB > 0 && greenC > 0) || std::max(greenB, greenC) < kEdgeStep * std::min(greenB, greenC))
        return estimate;
    const double place = (green - greenB) / (greenC - greenB);
    if (!(place > 0 && place < 1))
        return estimate;
    const double rB = colourB / greenB, rC = colourC / greenC;
    const auto clear = [](double r) { return r > kClearColourRatio || kClearColourRatio * r < 1; };
    if (!clear(rB) && !clear(rC))
        return estimate;
    return colourB + place * (colourC - colourB);
}

// The rank of DipFloor's measure: the ordinary passes' ratio estimates, the moire route's values.
constexpr int32_t kDipRankPasses = 0, kDipRankMoire = 2, kDipRankThinLine = 2;

// Cell ratios of a colour near grey: there the moire route's values are fine detail the own sample
// carries (a zone plate, stripes near the sampling limit), and the nearest samples bound nothing;
// except beside a thin bright line (ThinBrightLine), whose light pulled the cell's ratio toward
// grey over a saturated colour.
constexpr double kGreyRatioLow = 0.8, kGreyRatioHigh = 1.25;

// A thin bright line crossing the own colour's ring beside the site: one or two samples of the
// ring at least four times as bright as the brightest of the others, those others level with the
// site's own sample (within 2.5 times of it either way), and the nearest samples of the colour
// sought off the line (each below half the line's dimmest sample). Fine detail of a grey (a zone
// plate) spreads the ring over its range and leaves no such gap above a level rest; in a gap
// between two lines the nearest samples lie on them.
inline bool ThinBrightLine(double own, const double* ownRing, int32_t n, const double* nearest, int32_t m)
{
    // The three brightest of the ring and its darkest, in one walk.
    double first = 0, second = 0, third = 0, darkest = ownRing[0];
    for (int32_t i = 0; i < n; ++i) {
        const double v = ownRing[i];
        darkest = std::min(darkest, v);
        if (v > first) {
            third = second, second = first, first = v;
        } else if (v > second) {
            third = second, second = v;
        } else if (v > third) {
            third = v;
        }
    }
    if (darkest * 2.5 < own)
        return false;
    // One sample lit, else two.
    const double line = first > 0 && first >= 4 * second && second <= 2.5 * own   ? first
                        : second > 0 && second >= 4 * third && third <= 2.5 * own ? second
                                                                                  : 0;
    return line > 0 && *std::max_element(nearest, nearest + m) < 0.5 * line;
}

// The moire route's values (a red or blue site's green, its own sample times the cell's ratio; the
// third colour, the green over the cell's ratio; red and blue at a green site, the green sample
// over the cell's ratio) take their ratio from the whole window of the cell. Beside a thin bright
// line over saturated colour the line pulls that ratio toward its own: multiplied into the dim
// channel of the colour a value falls far below every nearest sample of its colour (a lattice of
// dark dots along the line), divided out of it a value rises far above them (and the samples
// between come out as dark dots). A moire value keeps within the nearest samples of its colour,
// beyond them only as far as the site's own sample goes beyond the third darkest or brightest of
// the samples of its colour around it (DipFloor's rule, upwards alike). -1 (no moire value) stays.
inline double MoireBounds(double estimate, double own, const double* ownRing, int32_t n, const double* nearest,
                          int32_t m, double ratio)
{
    const bool nearGrey = ratio > kGreyRatioLow && ratio < kGreyRatioHigh;
    if (estimate < 0 || (nearGrey && !ThinBrightLine(own, ownRing, n, nearest, m)))
        return estimate;
    double ring[8];
    std::copy(ownRing, ownRing + n, ring);
    std::nth_element(ring, ring + (n - 3), ring + n);
    const double high = ring[n - 3], brightest = *std::max_element(nearest, nearest + m);
    double ceiling = brightest + std::max(0.0, own - high);
    if (high > 0)
        ceiling = std::min(ceiling, brightest * std::max(1.0, own / high));
    return DipFloor(std::min(estimate, ceiling), own, ownRing, n, nearest, m, kDipRankMoire);
}

// MoireBounds at a red or blue site, its own colour's ring the eight samples two steps around it.
inline double MoireBoundsAtColour(double estimate, const uint16_t* site, int32_t rowSamples, const double* nearest,
                                  int32_t m, double ratio)
{
    const double ring[8] = {double(site[-2 * rowSamples - 2]), double(site[-2 * rowSamples]),
                            double(site[-2 * rowSamples + 2]), double(site[-2]),
                            double(site[2]),                   double(site[2 * rowSamples - 2]),
                            double(site[2 * rowSamples]),      double(site[2 * rowSamples + 2])};
    return MoireBounds(estimate, site[0], ring, 8, nearest, m, ratio);
}

// MoireBounds at a green site for the colour beside it along the axis: the two samples of that
// colour next to it, the green ring its four diagonal and four two-step greens.
inline double MoireBoundsAtGreen(double estimate, const uint16_t* site, int32_t rowSamples, bool horizontal,
                                 double ratio)
{
    const int32_t step = horizontal ? 1 : rowSamples;
    const double nearest[2] = {double(site[-step]), double(site[step])};
    const double ring[8] = {double(site[-rowSamples - 1]), double(site[-rowSamples + 1]),
                            double(site[rowSamples - 1]),  double(site[rowSamples + 1]),
                            double(site[-2 * rowSamples]), double(site[2 * rowSamples]),
                            double(site[-2]),              double(site[2])};
    return MoireBounds(estimate, site[0], ring, 8, nearest, 2, ratio);
}

}   // namespace correlat
