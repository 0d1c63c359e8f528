// Operations on arrays of sticks: short lines of samples through or beside a site, held as
// doubles one stick after the other, whose first sample is the value the stick proposes.
#include "UDemosaicCorrelat.h"

#include <cassert>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

bool CDemosaicCorrelat::sScalarSticks = false;

namespace {
// Level matching by member: sticks, samples per stick, samples in the leading group, whether
// the leading group is the one scaled, how much the running count rises.
struct sMatchMember {
    int32_t fSticks, fLength, fLeading;
    bool fScaleLeading;
    int32_t fRaise;
};
constexpr sMatchMember kMatchMembers[9] = {{0, 0, 0, false, 0},   {10, 5, 3, true, 10}, {4, 5, 2, true, 4},
                                           {12, 5, 3, false, 12}, {8, 5, 3, true, 8},   {8, 5, 2, false, 8},
                                           {2, 5, 3, true, 0},    {16, 4, 2, true, 16}, {16, 4, 2, false, 16}};

// Sticks and samples per stick of the variation members and of the selection members.
struct sStickShape {
    int32_t fSticks, fLength;
};
constexpr sStickShape kVariationMembers[7] = {{0, 0}, {14, 5}, {28, 5}, {2, 5}, {8, 5}, {16, 4}, {32, 4}};
constexpr sStickShape kSelectionMembers[4] = {{0, 0}, {14, 5}, {2, 5}, {16, 4}};

// The lowest and second lowest of n values. The first two entries start the search, so of two
// equal first values the second counts as the lowest; later on the earliest index wins ties.
int32_t LowestTwo(const double* v, int32_t n, int32_t& second, int32_t* highest)
{
    int32_t lowest = 0, high = 1;
    second = 1;
    if (!(v[1] > v[0]))
        lowest = 1, second = 0, high = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (v[i] < v[lowest]) {
            second = lowest;
            lowest = i;
        } else if (i != lowest && v[i] < v[second]) {
            second = i;
        }
        if (v[i] > v[high])
            high = i;
    }
    if (highest)
        *highest = high;
    return lowest;
}

// Brings the two groups of every stick of a block to one level: the scaled group is multiplied
// by (mean of the other group) / (mean of the scaled group). A dark leading group ends the block
// at once; a dark trailing group only leaves its stick unscaled. Each member's shape is a
// constant of its own instance, so the loops unroll; a stick is scaled as soon as its factor is
// known (the sticks do not share samples, so the order changes nothing).
template <int32_t kSticks, int32_t kLength, int32_t kLeading, bool kScaleLeading>
bool MatchLevels(double minWeightSum, double* sticks, double* factor)
{
    constexpr int32_t kTrailing = kLength - kLeading;
    bool result = true;
    for (int32_t i = 0; i < kSticks; ++i) {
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
        for (int32_t k = kScaleLeading ? 0 : kLeading; k < (kScaleLeading ? kLeading : kLength); ++k)
            s[k] *= f;
    }
    return result;
}
// The members' instances, by member (the shapes of kMatchMembers).
using tMatchLevels = bool (*)(double minWeightSum, double* sticks, double* factor);
constexpr tMatchLevels kMatchLevels[9] = {nullptr,
                                          &MatchLevels<10, 5, 3, true>,
                                          &MatchLevels<4, 5, 2, true>,
                                          &MatchLevels<12, 5, 3, false>,
                                          &MatchLevels<8, 5, 3, true>,
                                          &MatchLevels<8, 5, 2, false>,
                                          &MatchLevels<2, 5, 3, true>,
                                          &MatchLevels<16, 4, 2, true>,
                                          &MatchLevels<16, 4, 2, false>};
}   // namespace

bool CDemosaicCorrelat::MatchStickLevels(int32_t member, double* sticks, double* factors, int32_t& count) const
{
    assert(member >= 1 && member <= 8);
    const bool result = kMatchLevels[member](fMinWeightSum, sticks, factors + count);
    count += kMatchMembers[member].fRaise;
    return result;
}

namespace {
// Population deviation and relative variation of each stick; a stick whose samples lie within
// 1 of each other counts as even, and a dark stick's variation is its deviation itself. Two
// sticks go through the vector unit side by side, each lane doing the scalar form's operations
// in its order (the same samples, NaN included); an odd last stick takes the scalar form. The
// member's shape is a constant of its instance, so the loops unroll.
template <int32_t kSticks, int32_t kLength>
void Variations(const double* sticks, double* deviations, double* variations, bool scalar)
{
    int32_t i = 0;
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
    }
}
// The members' instances, by member (the shapes of kVariationMembers).
using tVariations = void (*)(const double* sticks, double* deviations, double* variations, bool scalar);
constexpr tVariations kVariations[7] = {nullptr,           &Variations<14, 5>, &Variations<28, 5>, &Variations<2, 5>,
                                        &Variations<8, 5>, &Variations<16, 4>, &Variations<32, 4>};
}   // namespace

int32_t CDemosaicCorrelat::ComputeStickVariation(int32_t member, const double* sticks, double* deviations,
                                                 double* variations, int32_t& highest, int32_t& secondLowest) const
{
    ComputeStickVariations(member, sticks, deviations, variations);
    return LowestTwo(variations, kVariationMembers[member].fSticks, secondLowest, &highest);
}

void CDemosaicCorrelat::ComputeStickVariations(int32_t member, const double* sticks, double* deviations,
                                               double* variations) const
{
    assert(member >= 1 && member <= 6);
    kVariations[member](sticks, deviations, variations, sScalarSticks);
}

// The cheapest stick's value; a second stick that is itself cheaper than the threshold takes a
// share of cost_best / (cost_best + cost_second), never more than half.
double CDemosaicCorrelat::SelectWeightedStickValue(int32_t member, const double* sticks, const double* costs,
                                                   double& bestCost, int32_t& best, double& secondCost,
                                                   double threshold, int32_t& second, double& alpha) const
{
    assert(member >= 1 && member <= 3);
    const sStickShape& shape = kSelectionMembers[member];
    best = LowestTwo(costs, shape.fSticks, second, nullptr);
    bestCost = costs[best];
    secondCost = costs[second];
    alpha = 0;
    if (secondCost < threshold) {
        const double s = bestCost + secondCost;
        alpha = s < 1.1920928955078125e-07 ? 0.5 : bestCost / s;
        assert(.5 >= alpha);
    }
    return (1 - alpha) * sticks[best * shape.fLength] + alpha * sticks[second * shape.fLength];
}

// When the vertical and horizontal sticks through the site are the two best, and all three
// pairs of vertical and horizontal sticks agree clearly on one axis, the blend is cancelled in
// favour of that axis.
double CDemosaicCorrelat::ResolveAxisPair(const double* sticks, const double* costs, int32_t best, int32_t second,
                                          double& alpha, double value, int32_t& sampleOffset) const
{
    if (!((best == 0 && second == 1) || (best == 1 && second == 0)))
        return value;
    for (int32_t i = 0; i < 3; ++i) {
        const double d = costs[fPairIndex[i + 3]] - costs[fPairIndex[i]];
        if (best == 0 ? !(d >= 0.05) : !(d <= -0.05))
            return value;
    }
    if (alpha < 1e-5)
        return value;
    alpha = 0;
    sampleOffset = 5 * best;
    return sticks[5 * best];
}

// The shape difference of two sticks: 80 % of their level difference is taken out before the
// root mean square of what differs, relative to the two levels together, limited to 0..1.
double CDemosaicCorrelat::StickDissimilarity(const double* a, const double* b, int32_t length) const
{
    double ma = 0, mb = 0;
    for (int32_t k = 0; k < length; ++k) {
        ma += a[k];
        mb += b[k];
    }
    ma /= length;
    mb /= length;
    const double e = fPassParams[27] * (ma - mb);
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

namespace {
// The shape differences of stick a from b and from c at once, each lane doing what the single
// form does in its order (the same answers); the length is a constant of the instance.
template <int32_t kLength>
void DissimilarityPair(const double* a, const double* b, const double* c, double share, double& ab, double& ac)
{
#if defined(__SSE2__)
    double ma = 0;
    __m128d mbc = _mm_setzero_pd();
    for (int32_t k = 0; k < kLength; ++k) {
        ma += a[k];
        mbc = _mm_add_pd(mbc, _mm_set_pd(c[k], b[k]));
    }
    const __m128d n = _mm_set1_pd(double(kLength));
    const __m128d mA = _mm_set1_pd(ma / kLength);
    mbc = _mm_div_pd(mbc, n);
    const __m128d e = _mm_mul_pd(_mm_set1_pd(share), _mm_sub_pd(mA, mbc));
    __m128d squares = _mm_setzero_pd();
    for (int32_t k = 0; k < kLength; ++k) {
        const __m128d t = _mm_sub_pd(_mm_sub_pd(_mm_set1_pd(a[k]), e), _mm_set_pd(c[k], b[k]));
        squares = _mm_add_pd(squares, _mm_mul_pd(t, t));
    }
    const __m128d r = _mm_sqrt_pd(_mm_div_pd(squares, n));
    const __m128d levels = _mm_add_pd(mA, mbc);
    double rs[2], ls[2];
    _mm_storeu_pd(rs, r);
    _mm_storeu_pd(ls, levels);
    double out[2];
    for (int32_t j = 0; j < 2; ++j) {
        if (!(ls[j] > 0)) {
            out[j] = rs[j] > 0 ? 1 : 0;
            continue;
        }
        const double D = rs[j] / ls[j];
        out[j] = D < 0 ? 0 : (D > 1 ? 1 : D);
    }
    ab = out[0];
    ac = out[1];
#endif
}
}   // namespace

void CDemosaicCorrelat::StickDissimilarityPair(const double* a, const double* b, const double* c, int32_t length,
                                               double& ab, double& ac) const
{
#if defined(__SSE2__)
    if (!sScalarSticks && length == 5) {
        DissimilarityPair<5>(a, b, c, fPassParams[27], ab, ac);
        return;
    }
    if (!sScalarSticks && length == 4) {
        DissimilarityPair<4>(a, b, c, fPassParams[27], ab, ac);
        return;
    }
#endif
    ab = StickDissimilarity(a, b, length);
    ac = StickDissimilarity(a, c, length);
}
