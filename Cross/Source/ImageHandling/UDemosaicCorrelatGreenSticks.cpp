// The green of a red or blue site from sticks: lines of samples through the site whose own-colour
// samples are brought to the level of their greens, so that the levelled own sample is a green
// candidate. Straight sticks are tried first, then the two diagonals, then short sticks; each
// is costed by its own variation, by a companion stick beside it and by penalties for a level
// factor far from 1.
//
// Positions are (row, column) offsets from the site; "own" is the site's colour, "other" the
// third colour (blue at a red site).
#include "UDemosaicCorrelat.h"

#include "UDemosaicCorrelatInternal.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <utility>

using correlat::DissimilarityPair;
using correlat::kShort;
using correlat::kShortShift;
using correlat::kStraight;
using correlat::kStraightShift;
using correlat::LowestTwo;
using correlat::MatchLevels;
using correlat::ShapeDifferences;
using correlat::sOffset;
using correlat::Variations;

namespace {
// The diagonals (own samples, then other samples), their four companions' displacements (all
// green) and their triples (two own samples and an other sample on a parallel line).
constexpr sOffset kDiagonal[2][5] = {{{0, 0}, {-2, -2}, {2, 2}, {-1, -1}, {1, 1}},
                                     {{0, 0}, {-2, 2}, {2, -2}, {-1, 1}, {1, -1}}};
constexpr sOffset kDiagonalShift[2][4] = {{{0, -1}, {1, 0}, {-1, 0}, {0, 1}}, {{-1, 0}, {0, -1}, {0, 1}, {1, 0}}};
constexpr sOffset kTriple[2][2][3] = {{{{0, -2}, {2, 0}, {1, -1}}, {{0, 2}, {-2, 0}, {-1, 1}}},
                                      {{{-2, 0}, {0, -2}, {-1, -1}}, {{0, 2}, {2, 0}, {1, 1}}}};

constexpr double kFloatEpsilon = 1.1920928955078125e-07;

// The samples the short sticks and their companions read, each once.
struct sReach {
    sOffset fOffsets[64] = {};
    int32_t fCount = 0;
};
constexpr sReach MakeShortReach()
{
    sReach r;
    for (int32_t k = 0; k < 16; ++k)
        for (int32_t side = -1; side <= 1; ++side)
            for (int32_t m = 0; m < 4; ++m) {
                const sOffset o{kShort[k][m].fRow + side * kShortShift[k].fRow,
                                kShort[k][m].fColumn + side * kShortShift[k].fColumn};
                bool known = false;
                for (int32_t i = 0; i < r.fCount; ++i)
                    known = known || (r.fOffsets[i].fRow == o.fRow && r.fOffsets[i].fColumn == o.fColumn);
                if (!known)
                    r.fOffsets[r.fCount++] = o;
            }
    return r;
}
constexpr sReach kShortReachSet = MakeShortReach();
// As an array of its own length, for a range loop.
template <size_t... I>
constexpr std::array<sOffset, sizeof...(I)> ReachArray(std::index_sequence<I...>)
{
    return {kShortReachSet.fOffsets[I]...};
}
constexpr auto kShortReach = ReachArray(std::make_index_sequence<size_t(kShortReachSet.fCount)>());

// Reads a stick of `length` samples at the given offsets, displaced by (dy, dx).
void ReadStick(const uint16_t* site, int32_t bw, const sOffset* offsets, int32_t length, int32_t dy, int32_t dx,
               double* out)
{
    for (int32_t k = 0; k < length; ++k)
        out[k] = site[(offsets[k].fRow + dy) * bw + offsets[k].fColumn + dx];
}

double Mean(const double* s, int32_t length)
{
    double sum = 0;
    for (int32_t k = 0; k < length; ++k)
        sum += s[k];
    return sum / length;
}

// Penalties for level factors far from 1: with a rough neighbourhood and a large spread of
// factors every stick pays for its distance from 1, and where factors lie on both sides of 1
// the lowest and the highest pay in full.
void FactorPenalties(const double* f, int32_t n, double highestVariation, double variationLimit, double lowLimit,
                     double highLimit, double ratioLimit, double weight, double smallestRatio, double* p)
{
    int32_t a = 0, b = 0;
    for (int32_t i = 1; i < n; ++i) {
        if (f[i] < f[a])
            a = i;
        if (f[i] > f[b])
            b = i;
    }
    const double lo = f[a], hi = f[b];
    std::fill(p, p + n, 0.0);
    if (highestVariation > variationLimit && lo < lowLimit && hi > highLimit && lo > 0.001) {
        const double q = hi / lo;
        assert(q >= smallestRatio);   // the highest factor over the lowest
        if (q > ratioLimit)
            for (int32_t i = 0; i < n; ++i)
                p[i] = weight * (f[i] < 1 ? 1 - f[i] : 1 - 1 / f[i]);
    }
    if (lo < 1 && hi > 1) {
        p[a] = 1 - lo;
        p[b] = 1 - 1 / hi;
    }
}

#if defined(ZR_CORRELAT_WIDE)
// The straight sticks' side test (as StraightStickStage's scalar form takes it) for two sticks at
// a time, both companions of each side by side: lanes k and k + 1, companions 2k to 2k + 3.
ZR_CORRELAT_AVX2 void StraightSidesWide(const double* partner, const double* mean, const double* companionMean,
                                        const double* deviation, double own, const double* P, bool side[14])
{
    const __m256d zero = _mm256_setzero_pd(), all = _mm256_cmp_pd(zero, zero, _CMP_EQ_OQ);
    for (int32_t k = 0; k < 14; k += 2) {
        const __m256d partners = _mm256_loadu_pd(partner + 2 * k);
        const __m256d lit = _mm256_cmp_pd(partners, zero, _CMP_GT_OQ);
        const __m256d q = _mm256_blendv_pd(_mm256_set1_pd(HUGE_VAL), _mm256_div_pd(_mm256_set1_pd(own), partners), lit);
        const __m256d m = _mm256_set_pd(mean[k + 1], mean[k + 1], mean[k], mean[k]);
        const __m256d s = _mm256_set_pd(deviation[k + 1], deviation[k + 1], deviation[k], deviation[k]);
        const __m256d difference = _mm256_sub_pd(m, _mm256_loadu_pd(companionMean + 2 * k));
        const __m256d gap = _mm256_andnot_pd(_mm256_set1_pd(-0.0), difference);
        const __m256d inside = _mm256_and_pd(_mm256_cmp_pd(_mm256_set1_pd(P[12]), q, _CMP_LT_OQ),
                                             _mm256_cmp_pd(q, _mm256_set1_pd(P[13]), _CMP_LT_OQ));
        const __m256d apart = _mm256_and_pd(_mm256_cmp_pd(_mm256_div_pd(gap, m), _mm256_set1_pd(P[10]), _CMP_GE_OQ),
                                            _mm256_cmp_pd(s, _mm256_mul_pd(_mm256_set1_pd(P[9]), gap), _CMP_LE_OQ));
        const int32_t bits = _mm256_movemask_pd(_mm256_or_pd(_mm256_xor_pd(inside, all), apart));
        side[k] = (bits & 3) != 0;
        side[k + 1] = (bits & 12) != 0;
    }
}
#endif
}   // namespace

bool CDemosaicCorrelat::GreenStickStages(const uint16_t* site, sGreenCandidates& c, sGreenDecision& d) const
{
    if (StraightStickStage(site, c) && DiagonalStickStage(site, c, d) == 1)
        return true;
    const int32_t shortStage = ShortStickStage(site, c, d);
    if (shortStage != 0)
        return shortStage == 1;
    return find_optimal_candidate(c, d) >= 0;
}

bool CDemosaicCorrelat::StraightStickStage(const uint16_t* site, sGreenCandidates& c) const
{
#if defined(ZR_CORRELAT_WIDE)
    if (sWideSticks && !sScalarSticks) {
        return StraightStickStageWide(site, c);
    }
#endif
    return StraightStickStageBody(site, c, false);
}

#if defined(ZR_CORRELAT_WIDE)
ZR_CORRELAT_AVX2 bool CDemosaicCorrelat::StraightStickStageWide(const uint16_t* site, sGreenCandidates& c) const
{
    return StraightStickStageBody(site, c, true);
}
#endif

ZR_CORRELAT_BODY bool CDemosaicCorrelat::StraightStickStageBody(const uint16_t* site, sGreenCandidates& c,
                                                                bool wide) const
{
    const int32_t bw = fBayerWidth;
    const double* P = fPassParams;
    if (fStraightReadWidth != bw) {
        int32_t* o = fStraightReads;
        for (int32_t s = 0; s < 14; ++s)
            for (int32_t k = 0; k < 5; ++k)
                o[5 * s + k] = kStraight[s][k].fRow * bw + kStraight[s][k].fColumn;
        for (int32_t s = 0; s < 14; ++s) {
            const sOffset shift = kStraightShift[s];
            for (int32_t k = 0; k < 5; ++k) {
                const int32_t at = kStraight[s][k].fRow * bw + kStraight[s][k].fColumn;
                o[70 + 10 * s + k] = at + shift.fRow * bw + shift.fColumn;
                o[70 + 10 * s + 5 + k] = at - shift.fRow * bw - shift.fColumn;
            }
            o[210 + 2 * s] = 2 * shift.fRow * bw + 2 * shift.fColumn;
            o[210 + 2 * s + 1] = -2 * shift.fRow * bw - 2 * shift.fColumn;
        }
        fStraightReadWidth = bw;
    }
    double reads[kStraightReads];
    for (int32_t i = 0; i < kStraightReads; ++i)
        reads[i] = site[fStraightReads[i]];
    double* const sticks = reads;
    double* const companions = reads + 14 * 5;
    const double* const partner = reads + 14 * 5 + 28 * 5;
    const bool scalar = sScalarSticks;
    const double minimum = fMinWeightSum, share = P[27];
    const int32_t base = c.fStickCount;
    bool matched = MatchLevels<10, 5, 3, true>(minimum, sticks, c.fStickFactors + c.fStickCount, scalar, wide);
    c.fStickCount += 10;
    matched =
        MatchLevels<4, 5, 2, true>(minimum, sticks + 50, c.fStickFactors + c.fStickCount, scalar, wide) && matched;
    c.fStickCount += 4;
    matched =
        MatchLevels<12, 5, 3, false>(minimum, companions, c.fCompanionFactors + c.fCompanionCount, scalar, wide) &&
        matched;
    c.fCompanionCount += 12;
    matched =
        MatchLevels<8, 5, 3, true>(minimum, companions + 60, c.fCompanionFactors + c.fCompanionCount, scalar, wide) &&
        matched;
    c.fCompanionCount += 8;
    matched =
        MatchLevels<8, 5, 2, false>(minimum, companions + 100, c.fCompanionFactors + c.fCompanionCount, scalar, wide) &&
        matched;
    c.fCompanionCount += 8;
    c.fStraightMatched = matched;
    c.fFlat = false;
    if (!matched)
        return false;

    // The statistics give each stick's mean, which the shape differences and the side test take.
    double mean[14], y[14], s[14], v[14], sw[28], w[28], companionMean[28];
    Variations<14, 5>(sticks, s, v, scalar, mean, wide);
    Variations<28, 5>(companions, sw, w, scalar, companionMean, wide);
    int32_t used[14];
    double difference[28];
    ShapeDifferences<14, 5>(sticks, companions, mean, companionMean, share, difference, scalar, wide);
    for (int32_t k = 0; k < 14; ++k) {
        const double d0 = difference[2 * k], d1 = difference[2 * k + 1];
        used[k] = d0 < d1 ? 2 * k : 2 * k + 1;
        y[k] = (d0 < d1 ? d0 : d1) * P[18];
        c.fStickValue[k] = sticks[5 * k];
    }
    int32_t highest = 0, second = 0;
    LowestTwo(v, 14, second, &highest);
    const double V = v[highest];
    std::copy(v, v + 14, c.fStraightVariation);

    double p[14];
    FactorPenalties(c.fStickFactors + base, 14, V, P[21], P[23], P[24], P[25], P[26], 0.001, p);
    double cost[14];
    const double unscaledOwn = site[0];   // every stick's first sample, before level matching
    c.fFlat = V < P[3];
    bool sides[14];
    bool sidesTaken = false;
#if defined(ZR_CORRELAT_WIDE)
    if (wide && !scalar) {
        StraightSidesWide(partner, mean, companionMean, s, unscaledOwn, P, sides);
        sidesTaken = true;
    }
#endif
    for (int32_t k = 0; k < 14; ++k) {
        cost[k] = y[k] + w[used[k]] + p[k] + v[k];
        if (v[k] >= P[2] || (v[k] >= P[4] && w[2 * k] >= P[4] && w[2 * k + 1] >= P[4]))
            cost[k] += 10;
        bool side = false;
        if (sidesTaken) {
            side = sides[k];
        } else
#if defined(__SSE2__)
            if (!scalar) {
            // Both companions side by side, each lane as the scalar form below (which stops at the
            // first companion that tells a side; its second gives the same answer either way).
            const __m128d partners = _mm_loadu_pd(partner + 2 * k), zero = _mm_setzero_pd();
            const __m128d lit = _mm_cmpgt_pd(partners, zero);
            const __m128d q = _mm_or_pd(_mm_and_pd(lit, _mm_div_pd(_mm_set1_pd(unscaledOwn), partners)),
                                        _mm_andnot_pd(lit, _mm_set1_pd(HUGE_VAL)));
            const __m128d m = _mm_set1_pd(mean[k]);
            const __m128d difference = _mm_sub_pd(m, _mm_loadu_pd(companionMean + 2 * k));
            const __m128d gap = _mm_andnot_pd(_mm_set1_pd(-0.0), difference);
            const __m128d inside = _mm_and_pd(_mm_cmplt_pd(_mm_set1_pd(P[12]), q), _mm_cmplt_pd(q, _mm_set1_pd(P[13])));
            const __m128d apart = _mm_and_pd(_mm_cmpge_pd(_mm_div_pd(gap, m), _mm_set1_pd(P[10])),
                                             _mm_cmple_pd(_mm_set1_pd(s[k]), _mm_mul_pd(_mm_set1_pd(P[9]), gap)));
            side = _mm_movemask_pd(_mm_or_pd(_mm_andnot_pd(inside, _mm_cmpeq_pd(zero, zero)), apart)) != 0;
        } else
#endif
            for (int32_t j = 2 * k; j <= 2 * k + 1 && !side; ++j) {
                const double q = partner[j] > 0 ? unscaledOwn / partner[j] : HUGE_VAL;
                const double gap = std::fabs(mean[k] - companionMean[j]);
                side = !(P[12] < q && q < P[13]) || (gap / mean[k] >= P[10] && s[k] <= P[9] * gap);
            }
        if (c.fFlat || !side)
            cost[k] += 10;
        c.fStraightCost[k] = cost[k];
    }

    int32_t best = 0, next = 0, offset = 0;
    double alpha = 0;
    double value = SelectWeightedStickValue(1, sticks, cost, c.fBestCost[0], best, c.fSecondCost[0], P[6], next, alpha);
    value = ResolveAxisPair(sticks, cost, best, next, alpha, value, offset);
    c.fGreen[0] = value;
    c.fBest[0] = best;
    c.fSecond[0] = next;
    c.fAlpha[0] = alpha;
    return true;
}

int32_t CDemosaicCorrelat::DiagonalStickStage(const uint16_t* site, sGreenCandidates& c, sGreenDecision& d) const
{
#if defined(ZR_CORRELAT_WIDE)
    if (sWideSticks && !sScalarSticks) {
        return DiagonalStickStageWide(site, c, d);
    }
#endif
    return DiagonalStickStageBody(site, c, d, false);
}

#if defined(ZR_CORRELAT_WIDE)
ZR_CORRELAT_AVX2 int32_t CDemosaicCorrelat::DiagonalStickStageWide(const uint16_t* site, sGreenCandidates& c,
                                                                   sGreenDecision& d) const
{
    return DiagonalStickStageBody(site, c, d, true);
}
#endif

ZR_CORRELAT_BODY int32_t CDemosaicCorrelat::DiagonalStickStageBody(const uint16_t* site, sGreenCandidates& c,
                                                                   sGreenDecision& d, bool wide) const
{
    const int32_t bw = fBayerWidth;
    const double* P = fPassParams;
    const bool scalar = sScalarSticks;
    const double share = P[27];
    double diagonals[2 * 5], companions[8 * 5], dissimilarity[2][4], diagonalMean[2], companionMean[8], y[2];
    int32_t bestCompanion[2];
    for (int32_t r = 0; r < 2; ++r) {
        ReadStick(site, bw, kDiagonal[r], 5, 0, 0, diagonals + 5 * r);
        diagonalMean[r] = Mean(diagonals + 5 * r, 5);
        bestCompanion[r] = 0;
        for (int32_t k = 0; k < 4; ++k) {
            double* companion = companions + 5 * (4 * r + k);
            ReadStick(site, bw, kDiagonal[r], 5, kDiagonalShift[r][k].fRow, kDiagonalShift[r][k].fColumn, companion);
            companionMean[4 * r + k] = Mean(companion, 5);
        }
        for (int32_t k = 0; k < 4; k += 2)
            DissimilarityPair<5>(diagonals + 5 * r, companions + 5 * (4 * r + k), companions + 5 * (4 * r + k + 1),
                                 diagonalMean[r], companionMean[4 * r + k], companionMean[4 * r + k + 1], share,
                                 dissimilarity[r][k], dissimilarity[r][k + 1], scalar);
        for (int32_t k = 0; k < 4; ++k)
            if (dissimilarity[r][k] < dissimilarity[r][bestCompanion[r]])
                bestCompanion[r] = k;
        y[r] = dissimilarity[r][bestCompanion[r]] * P[20];
    }
    // The diagonals' factors do not advance the count: the short sticks' factors follow the
    // straight ones directly.
    const double* diagonalFactor = c.fStickFactors + c.fStickCount;
    c.fDiagonalMatched =
        MatchLevels<2, 5, 3, true>(fMinWeightSum, diagonals, c.fStickFactors + c.fStickCount, scalar, wide);
    if (!c.fDiagonalMatched)
        return 0;

    double sd[2], vd[2], sw[8], w[8];
    Variations<2, 5>(diagonals, sd, vd, scalar, nullptr, wide);
    Variations<8, 5>(companions, sw, w, scalar, nullptr, wide);
    c.fDiagonalVariation[0] = vd[0];
    c.fDiagonalVariation[1] = vd[1];
    const double straightHighest = *std::max_element(c.fStraightVariation, c.fStraightVariation + 14);
    c.fFlat = std::max(vd[0], vd[1]) < P[3] && straightHighest < P[3];

    double cost[2];
    for (int32_t r = 0; r < 2; ++r) {
        cost[r] = y[r] + w[4 * r + bestCompanion[r]] + vd[r];
        if (vd[r] >= P[2])
            cost[r] += 10;
        bool uneven = true;
        for (int32_t k = 0; k < 4; ++k)
            uneven = uneven && sd[r] > P[9] * std::fabs(diagonalMean[r] - companionMean[4 * r + k]);
        if (c.fFlat || uneven)
            cost[r] += 10;
    }
    int32_t b = 0, o = 0;
    double alpha = 0;
    const double E = SelectWeightedStickValue(2, diagonals, cost, c.fBestCost[1], b, c.fSecondCost[1], P[14], o, alpha);
    c.fOther = E;
    c.fBest[1] = b;
    c.fSecond[1] = o;
    c.fAlpha[1] = alpha;

    const int32_t straightBest = c.fBest[0];
    const bool useDiagonal = c.fBestCost[1] < P[14] && (c.fBestCost[0] > P[14] || c.fSecondCost[0] > P[14]) &&
                             c.fStraightVariation[straightBest] > P[1] * vd[b];
    if (!useDiagonal) {
        if (c.fBestCost[0] < P[6]) {
            d.fGreen = c.fGreen[0];
            d.fCode[0] = c.fBest[0];
            d.fCode[1] = c.fSecond[0];
            return 1;
        }
        return 0;
    }

    // The green along a diagonal: the mean of its best companion and of the best companion on
    // the other side, scaled by how the diagonal stands out from its parallel triples and by the
    // site's share of the diagonal.
    const auto diagonalGreen = [&](int32_t r) {
        const int32_t pickA = dissimilarity[r][0] <= dissimilarity[r][1] ? 0 : 1;
        const int32_t pickB = dissimilarity[r][2] <= dissimilarity[r][3] ? 2 : 3;
        const int32_t opposite = pickA != bestCompanion[r] ? pickA : pickB;
        double t[2];
        for (int32_t i = 0; i < 2; ++i) {
            double triple[3];
            ReadStick(site, bw, kTriple[r][i], 3, 0, 0, triple);
            t[i] = (diagonalFactor[r] * (triple[0] + triple[1]) + triple[2]) / 3;
        }
        const double scaledMean = Mean(diagonals + 5 * r, 5);
        double scale = scaledMean / (std::max(t[0] + t[1], kFloatEpsilon) / 2);
        assert(scale >= .0);
        scale = scale > 1 ? 1 + P[16] * (scale - 1) : 1 - P[17] * (1 - scale);
        const double sum = 5 * scaledMean, own = diagonals[5 * r];
        const double rel = sum > 0.001 ? 5 * own / sum : 5000 * own;
        return (companionMean[4 * r + bestCompanion[r]] + companionMean[4 * r + opposite]) / 2 * scale * rel;
    };
    const double Gb = diagonalGreen(b);
    const double Go = alpha >= 1e-6 ? diagonalGreen(o) : Gb;
    c.fDiagonalGreen[0] = Gb;
    c.fDiagonalGreen[1] = Go;
    c.fGreen[1] = alpha >= 1e-6 ? (1 - alpha) * Gb + alpha * Go : Gb;

    const double costs[4] = {c.fBestCost[1], c.fSecondCost[1], c.fBestCost[0], c.fSecondCost[0]};
    const double values[4] = {Gb, Go, c.fStickValue[c.fBest[0]], c.fStickValue[c.fSecond[0]]};
    d.fGreen = Blend4(costs, values);
    d.fCode[0] = 14 + b;
    d.fCode[1] = 14 + o;
    d.fOther = correlat::Clamp16(E);
    return 1;
}

double CDemosaicCorrelat::Blend4(const double costs[4], const double values[4]) const
{
    int32_t lowest = 0, second = 1;
    if (!(costs[1] > costs[0]))
        lowest = 1, second = 0;
    for (int32_t i = 0; i < 4; ++i) {
        if (costs[i] < costs[lowest]) {
            second = lowest;
            lowest = i;
        } else if (i != lowest && costs[i] < costs[second]) {
            second = i;
        }
    }
    double alpha = 0;
    if (costs[second] < fPassParams[6]) {
        const double s = costs[lowest] + costs[second];
        alpha = s < kFloatEpsilon ? 0.5 : costs[lowest] / s;
        assert(.5 >= alpha);
    }
    return (1 - alpha) * values[lowest] + alpha * values[second];
}

int32_t CDemosaicCorrelat::ShortStickStage(const uint16_t* site, sGreenCandidates& c, sGreenDecision& d) const
{
#if defined(ZR_CORRELAT_WIDE)
    if (sWideSticks && !sScalarSticks) {
        return ShortStickStageWide(site, c, d);
    }
#endif
    return ShortStickStageBody(site, c, d, false);
}

#if defined(ZR_CORRELAT_WIDE)
ZR_CORRELAT_AVX2 int32_t CDemosaicCorrelat::ShortStickStageWide(const uint16_t* site, sGreenCandidates& c,
                                                                sGreenDecision& d) const
{
    return ShortStickStageBody(site, c, d, true);
}
#endif

ZR_CORRELAT_BODY int32_t CDemosaicCorrelat::ShortStickStageBody(const uint16_t* site, sGreenCandidates& c,
                                                                sGreenDecision& d, bool wide) const
{
    const int32_t bw = fBayerWidth;
    const double* P = fPassParams;
    if (!(c.fRoughness > P[44]) || c.fFlat) {
        // The stage does not run; of its level matching only whether it finds a dark group
        // matters (to the fallback), and that needs the groups' sums alone.
        c.fShortMatched = ShortSticksLit(site);
        c.fStickCount += 16;
        c.fCompanionCount += 32;
        return -1;
    }
    double sticks[16 * 4], companions[32 * 4];
    for (int32_t k = 0; k < 16; ++k) {
        const sOffset shift = kShortShift[k];
        ReadStick(site, bw, kShort[k], 4, 0, 0, sticks + 4 * k);
        ReadStick(site, bw, kShort[k], 4, shift.fRow, shift.fColumn, companions + 8 * k);
        ReadStick(site, bw, kShort[k], 4, -shift.fRow, -shift.fColumn, companions + 8 * k + 4);
    }
    const bool scalar = sScalarSticks;
    const double minimum = fMinWeightSum, share = P[27];
    const int32_t base = c.fStickCount;
    bool matched = MatchLevels<16, 4, 2, true>(minimum, sticks, c.fStickFactors + c.fStickCount, scalar, wide);
    c.fStickCount += 16;
    matched =
        MatchLevels<16, 4, 2, false>(minimum, companions, c.fCompanionFactors + c.fCompanionCount, scalar, wide) &&
        matched;
    c.fCompanionCount += 16;
    matched =
        MatchLevels<16, 4, 2, true>(minimum, companions + 64, c.fCompanionFactors + c.fCompanionCount, scalar, wide) &&
        matched;
    c.fCompanionCount += 16;
    c.fShortMatched = matched;
    if (!matched || !(c.fRoughness > P[44]) || c.fFlat)
        return -1;

    double y[16], s[16], v[16], sw[32], w[32], mean[16], companionMean[32];
    Variations<16, 4>(sticks, s, v, scalar, mean, wide);
    Variations<32, 4>(companions, sw, w, scalar, companionMean, wide);
    int32_t used[16];
    double difference[32];
    ShapeDifferences<16, 4>(sticks, companions, mean, companionMean, share, difference, scalar, wide);
    for (int32_t k = 0; k < 16; ++k) {
        const double d0 = difference[2 * k], d1 = difference[2 * k + 1];
        used[k] = d0 < d1 ? 2 * k : 2 * k + 1;
        y[k] = (d0 < d1 ? d0 : d1) * P[18];
    }
    int32_t highest = 0, second = 0;
    LowestTwo(v, 16, second, &highest);
    double p[16];
    FactorPenalties(c.fStickFactors + base, 16, v[highest], P[22], 0.9, P[24], 1.5, P[26], 0.0, p);
    double cost[16];
    for (int32_t k = 0; k < 16; ++k) {
        cost[k] = y[k] + w[used[k]] + p[k] + v[k];
        if (v[k] >= P[5])
            cost[k] *= 10;
    }
    int32_t best = 0, next = 0;
    double alpha = 0;
    c.fGreen[2] = SelectWeightedStickValue(3, sticks, cost, c.fBestCost[2], best, c.fSecondCost[2], 0, next, alpha);
    c.fBest[2] = best;
    c.fSecond[2] = next;
    c.fAlpha[2] = alpha;
    return AcceptShortCandidate(c, d) ? 1 : 0;
}

// Whether every short stick and every companion of one has both its groups (its first two and
// its last two samples) above the dark limit: what the short stage's level matching reports.
// The samples are whole numbers, so the sums are exact in any order.
bool CDemosaicCorrelat::ShortSticksLit(const uint16_t* site) const
{
    const int32_t bw = fBayerWidth;
    // Every group is two samples of the neighbourhood, so twice its darkest sample above the limit
    // lights them all; only a darker neighbourhood needs the groups one by one.
    int32_t darkest = 65535;
    for (const sOffset o : kShortReach)
        darkest = std::min<int32_t>(darkest, site[o.fRow * bw + o.fColumn]);
    if (2 * darkest > fMinWeightSum)
        return true;
    const auto lit = [&](const sOffset* offsets, int32_t dy, int32_t dx) {
        const auto at = [&](int32_t k) { return double(site[(offsets[k].fRow + dy) * bw + offsets[k].fColumn + dx]); };
        return at(0) + at(1) > fMinWeightSum && at(2) + at(3) > fMinWeightSum;
    };
    for (int32_t k = 0; k < 16; ++k) {
        const sOffset shift = kShortShift[k];
        if (!lit(kShort[k], 0, 0) || !lit(kShort[k], shift.fRow, shift.fColumn) ||
            !lit(kShort[k], -shift.fRow, -shift.fColumn))
            return false;
    }
    return true;
}

bool CDemosaicCorrelat::AcceptShortCandidate(const sGreenCandidates& c, sGreenDecision& d) const
{
    const double* P = fPassParams;
    if (!(c.fBestCost[2] < P[15] && c.fBestCost[2] < P[8] * c.fBestCost[1] && c.fBestCost[2] < P[8] * c.fBestCost[0]))
        return false;
    d.fGreen = c.fGreen[2];
    d.fCode[0] = 16 + c.fBest[2];
    d.fCode[1] = 16 + c.fSecond[2];
    return true;
}

// The choice among the stages' best values when none decided alone. The diagonal is chosen
// when the smoothest straight stick is clearly rougher than the smoother diagonal, else the
// cheapest stage; a stage without a green is replaced by another, and a choice above its
// stage's limit fails.
double CDemosaicCorrelat::find_optimal_candidate(sGreenCandidates& c, sGreenDecision& d) const
{
    const double* P = fPassParams;
    constexpr int32_t eStraight = sGreenCandidates::eStraight, eDiagonal = sGreenCandidates::eDiagonal,
                      eShort = sGreenCandidates::eShort, eFourth = sGreenCandidates::eFourth;
    const double vStar = *std::min_element(c.fStraightVariation, c.fStraightVariation + 14);
    const double wStar = std::min(c.fDiagonalVariation[0], c.fDiagonalVariation[1]);
    const double* cost = c.fBestCost;
    int32_t l = 0, h = 0;
    for (int32_t i = 1; i < 4; ++i) {
        if (cost[i] < cost[l])
            l = i;
        if (cost[i] > cost[h])
            h = i;
    }
    int32_t choice = vStar > P[1] * wStar ? eDiagonal : l;
    const auto has = [&](int32_t stage) { return stage < eFourth && c.fGreen[stage] >= 0; };
    if (choice == eFourth)
        return -1;
    if (!has(choice) || choice == eShort) {
        if (choice == eShort && has(eShort)) {
            if (!(cost[eShort] < P[8] * cost[eDiagonal] && cost[eShort] < P[8] * cost[eStraight]))
                choice = cost[eDiagonal] <= cost[eStraight] ? eDiagonal : eStraight;
        } else if (choice == eShort) {
            choice = h == eDiagonal ? eStraight : h == eStraight ? eDiagonal : -1;
        } else if (choice == eDiagonal) {
            choice = h == eShort ? eStraight : h == eStraight ? eShort : -1;
        } else {
            choice = h == eShort ? eDiagonal : h == eDiagonal ? eShort : -1;
        }
        if (choice < 0 || !has(choice))
            return -1;
    }
    assert(choice >= 0 && choice < 3);
    const double limit[3] = {P[6], P[14], P[15]};
    if (cost[choice] > limit[choice])
        return -1;
    const int32_t codeBase[3] = {0, 14, 16};
    d.fCode[0] = codeBase[choice] + c.fBest[choice];
    d.fCode[1] = codeBase[choice] + c.fSecond[choice];
    assert(d.fCode[0] >= 0 && d.fCode[1] >= 0);
    if (choice == eDiagonal)
        d.fOther = correlat::Clamp16(c.fOther);
    d.fGreen = c.fGreen[choice];
    assert(d.fGreen >= .0);
    return d.fGreen;
}
