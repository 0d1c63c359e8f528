// The last resort for the green of a red or blue site: the plain mean of its four greens, or the
// own sample times a green ratio when the own sample is plausible for its neighbourhood. The
// neighbourhood is 5 x 5; samples next to the site (Y, near) are correlated with those two steps
// away (X, far), all brought to the green level, and the own sample must lie between a low and a
// high bound drawn from them. Outside the bounds it is a spot, an edge or a highlight, and the
// plain mean is safer.
//
// Positions are (row, column) offsets from the site:
//      X8  X0  X1  X2  X9        X8..X15 are greens; X0..X7 own colour; Y0, Y2, Y5, Y7 the other
//      X10 Y0  Y1  Y2  X11       colour; Y1, Y3, Y4, Y6 greens. The pairs k = 0..7 run from the
//      X3  Y3  s   Y4  X4        site outwards; k = 8..15 pair the other colour with the greens
//      X12 Y5  Y6  Y7  X13       beside it.
//      X14 X5  X6  X7  X15
#include "UDemosaicCorrelat.h"

#include "UDemosaicCorrelatInternal.h"

#include <algorithm>
#include <cmath>

using correlat::sOffset;

namespace {
constexpr sOffset kR8[8] = {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2}, {0, 2}, {2, -2}, {2, 0}, {2, 2}};
constexpr sOffset kG12[12] = {{-2, -1}, {-2, 1}, {-1, -2}, {-1, 0}, {-1, 2}, {0, -1},
                              {0, 1},   {1, -2}, {1, 0},   {1, 2},  {2, -1}, {2, 1}};
constexpr sOffset kB4[4] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
constexpr sOffset kG8[8] = {{-2, -1}, {-2, 1}, {-1, -2}, {-1, 2}, {1, -2}, {1, 2}, {2, -1}, {2, 1}};

// The 16 pairs: near sample, far sample, and which level factor each takes (0 none, 1 own, 2 other).
struct sPair {
    sOffset fNear, fFar;
    int32_t fNearLevel, fFarLevel;
};
constexpr sPair kPairs[16] = {
    {{-1, -1}, {-2, -2}, 2, 1}, {{-1, 0}, {-2, 0}, 0, 1}, {{-1, 1}, {-2, 2}, 2, 1},   {{0, -1}, {0, -2}, 0, 1},
    {{0, 1}, {0, 2}, 0, 1},     {{1, -1}, {2, -2}, 2, 1}, {{1, 0}, {2, 0}, 0, 1},     {{1, 1}, {2, 2}, 2, 1},
    {{-1, -1}, {-2, -1}, 2, 0}, {{-1, 1}, {-2, 1}, 2, 0}, {{-1, -1}, {-1, -2}, 2, 0}, {{-1, 1}, {-1, 2}, 2, 0},
    {{1, -1}, {1, -2}, 2, 0},   {{1, 1}, {1, 2}, 2, 0},   {{1, -1}, {2, -1}, 2, 0},   {{1, 1}, {2, 1}, 2, 0},
};

const double kSqrt2 = std::sqrt(2.0);
const double kHalfSqrt2 = 1 / kSqrt2;   // a diagonal step's share of a gradient
const double kExtrapolation = 2 * kSqrt2 - 2;
const double kMeanDiagonal = (1 + kSqrt2) / 2;
// The greens on the site's side of an edge stand for the mean where they make the site's colour
// ratio at least this far from grey; the mean differs across the edge when they move it this far.
constexpr double kSidedColourRatio = 2.0, kAcrossEdge = 4.0 / 3.0;
// A ring whose green and own-colour means differ by this factor either way carries the colour of a
// thin dark line through the site.
constexpr double kThinLineColourRatio = 1.5;
// The white-balanced mosaic's full scale, where a channel's samples clip.
constexpr double kFullScale = 65535.0;

// Mean and population deviation of n values.
void MeanDeviation(const double* v, int32_t n, double& mean, double& deviation)
{
    double sum = 0;
    for (int32_t i = 0; i < n; ++i)
        sum += v[i];
    mean = sum / n;
    double squares = 0;
    for (int32_t i = 0; i < n; ++i)
        squares += (v[i] - mean) * (v[i] - mean);
    deviation = std::sqrt(squares / n);
}

// Mean and population deviation of the non-zero values, without the smallest and the largest
// of them when there are four or more; mean 0 and deviation -1 when all are 0. The deviation is
// taken about the mean: on near-equal samples a sum of squares would lose it to rounding.
// The choices go without branches (the zeros, the smallest and the largest fall anywhere); a
// sample left out adds 0, which leaves the sums as they were.
void TrimmedStatistics(const double* v, int32_t n, double& mean, double& deviation)
{
    int32_t count = 0, lo = -1, hi = -1;
    double loV = 0, hiV = 0;
    for (int32_t i = 0; i < n; ++i) {
        const bool lower = v[i] != 0 && (lo < 0 || v[i] < loV);
        count += v[i] != 0;
        lo = lower ? i : lo;
        loV = lower ? v[i] : loV;
    }
    // The largest is another sample than the smallest, even when all are equal.
    for (int32_t i = 0; i < n; ++i) {
        const bool higher = v[i] != 0 && i != lo && (hi < 0 || v[i] > hiV);
        hi = higher ? i : hi;
        hiV = higher ? v[i] : hiV;
    }
    if (count == 0) {
        mean = 0;
        deviation = -1;
        return;
    }
    const bool trim = count >= 4;
    const auto kept = [&](int32_t i) { return v[i] != 0 && !(trim && (i == lo || i == hi)); };
    if (trim)
        count -= 2;
    double sum = 0;
    for (int32_t i = 0; i < n; ++i)
        sum += kept(i) ? v[i] : 0.0;
    mean = sum / count;
    double squares = 0;
    for (int32_t i = 0; i < n; ++i)
        squares += kept(i) ? (v[i] - mean) * (v[i] - mean) : 0.0;
    deviation = std::sqrt(squares / count);
}

// A normalised difference of two means: divided by their deviations when these exceed 1.
double Normalised(double difference, double deviations)
{
    return deviations > 1 ? difference / deviations : difference;
}
}   // namespace

double CDemosaicCorrelat::GreenCorrelationFallback(const uint16_t* site, double m4, bool levelsMatched, double ratio,
                                                   uint8_t* codeA, uint8_t* codeB, sFallbackFigures* figures) const
{
#if defined(ZR_CORRELAT_WIDE)
    if (sWideSticks && !sScalarSticks) {
        return GreenCorrelationFallbackWide(site, m4, levelsMatched, ratio, codeA, codeB, figures);
    }
#endif
    return GreenCorrelationFallbackBody(site, m4, levelsMatched, ratio, codeA, codeB, figures, false);
}

#if defined(ZR_CORRELAT_WIDE)
ZR_CORRELAT_AVX2 double CDemosaicCorrelat::GreenCorrelationFallbackWide(const uint16_t* site, double m4,
                                                                        bool levelsMatched, double ratio,
                                                                        uint8_t* codeA, uint8_t* codeB,
                                                                        sFallbackFigures* figures) const
{
    return GreenCorrelationFallbackBody(site, m4, levelsMatched, ratio, codeA, codeB, figures, true);
}
#endif

ZR_CORRELAT_BODY double CDemosaicCorrelat::GreenCorrelationFallbackBody(const uint16_t* site, double m4,
                                                                        bool levelsMatched, double ratio,
                                                                        uint8_t* codeA, uint8_t* codeB,
                                                                        sFallbackFigures* figures, bool wide) const
{
    const int32_t bw = fBayerWidth;
    const double* P = fPassParams;
    const auto at = [&](sOffset o) { return double(site[o.fRow * bw + o.fColumn]); };
    const auto mean = [&](const sOffset* set, int32_t n) {
        double sum = 0;
        for (int32_t i = 0; i < n; ++i)
            sum += at(set[i]);
        return sum / n;
    };
    const double own = site[0];
    const double meanR8 = mean(kR8, 8), meanG12 = mean(kG12, 12), meanB4 = mean(kB4, 4), meanG8 = mean(kG8, 8);
    // A ring darker than 1 divides as 1/65535.
    const auto divisor = [](double m) { return m < 1.0 ? 1.0 / 65535 : m; };
    const double kOwn = meanG12 / divisor(meanR8), kOther = meanG12 / divisor(meanB4);
    // Beside an edge between a clearly coloured area and another (a cup's white rim over a red
    // saucer) the plain mean of the four greens takes greens from the other side, and the colours
    // worked out from this green (the third colour here, red and blue at the green sites around)
    // print a dark stair-step along the edge. Where the ring is coloured and the greens on the
    // site's side of an edge say the site is clearly coloured, those greens stand for the mean.
    const double nearest[4] = {at({-1, 0}), at({1, 0}), at({0, -1}), at({0, 1})};
    bool acrossEdge = false;
    if (meanR8 > 0 && !(meanG8 > correlat::kGreyRatioLow * meanR8 && meanG8 < correlat::kGreyRatioHigh * meanR8)) {
        const double sided = correlat::EdgeAwareGreenMean(site, bw, nearest);
        if (!(sided > own / kSidedColourRatio && sided < own * kSidedColourRatio)) {
            acrossEdge = sided < m4 / kAcrossEdge || sided > m4 * kAcrossEdge;
            m4 = sided;
        }
    }
    const double level[3] = {1.0, kOwn, kOther};
    double X[16], Y[16];
    for (int32_t k = 0; k < 16; ++k) {
        Y[k] = at(kPairs[k].fNear) * level[kPairs[k].fNearLevel];
        X[k] = at(kPairs[k].fFar) * level[kPairs[k].fFarLevel];
    }

    // The correlation of near and far, with its flat cases.
    double mX = 0, mY = 0, sX = 0, sY = 0;
    MeanDeviation(X, 16, mX, sX);
    MeanDeviation(Y, 16, mY, sY);
    double covariance = 0;
    for (int32_t k = 0; k < 16; ++k)
        covariance += (X[k] - mX) * (Y[k] - mY);
    covariance /= 16;
    const double varX = sX * sX, varY = sY * sY;
    double rho = 0;
    if (varX < 1e-5 && varY < 1e-5)
        rho = 1;
    else if (varX < 1e-5 || varY < 1e-5)
        rho = 0;
    else if (std::sqrt(varX * varY) < 1e-5)
        rho = 1;
    else
        rho = std::clamp(covariance / std::sqrt(varX * varY), -1.0, 1.0);

    // The low bound: the near level lowered by how well far follows near, and by the slope from
    // far to near; the lowest extrapolation past the near samples; the darkest near sample.
    double mY8 = 0, sY8 = 0;
    MeanDeviation(Y, 8, mY8, sY8);
    const double mX16 = mX, sX16 = sX;   // all sixteen far samples, as above
    const double minY8 = *std::min_element(Y, Y + 8);
    const double n = Normalised(mY8 - mX16, sY8 + sX16);
    double G = 0, T = 65536;
    for (int32_t k = 0; k < 8; ++k) {
        if (Y[k] == 0)
            continue;
        G += (X[k] - Y[k]) * (k % 2 == 0 ? kHalfSqrt2 : 1.0);
        T = std::min(T, 2 * Y[k] - X[k]);
    }
    const double est = mY8 * (1 - 0.26 * (1 + rho)) - 0.125 * kExtrapolation * n * G;
    const double lo = (mY8 - sY8 - sX16 + T) / 2;
    double L = std::min({lo, est, minY8});
    if (L <= P[42])
        L = P[43];
    // A thin dark line through the site along a diagonal (a stem) meets none of the four greens:
    // their plain mean, or a ratio answer held at the darkest of them, leaves the line's green at
    // the level beside it, and the colours worked out from it print the line as a stair-step. Two
    // own samples across the site follow it, so it is no spot: where the ring is coloured the
    // ratio answer applies below the low bound as well, and its floor measures the site against the
    // ring beside the line. On a ring near grey (a dark gap between crossing white fibres) the
    // ring's ratio is not the line's, and the rules stay as they were.
    double ring[8];
    for (int32_t i = 0; i < 8; ++i)
        ring[i] = at(kR8[i]);
    // Own samples at full scale (a saturated red that clips beside the line) understate how far
    // the ring's colour lies from grey: a ring of the own colour with a clipped sample is coloured.
    const bool clipped = *std::max_element(ring, ring + 8) >= kFullScale;
    const bool coloured = meanG8 > kThinLineColourRatio * meanR8 || meanR8 > kThinLineColourRatio * meanG8 ||
                          (clipped && meanR8 > meanG8);
    const bool thinLine = coloured && correlat::ThinDarkLine(own, ring, 8);
    const bool aboveLow = own > L || thinLine;
    // Below the low bound (or without matched levels) the plain mean is the answer whatever the
    // high bound: it is only worked out where it decides, or where the figures are asked for.
    if (!figures && !(aboveLow && levelsMatched)) {
        *codeA = *codeB = 32;
        return m4;
    }

    // The same without zeros and extremes.
    double mYt = 0, sYt = 0, mXt = 0, sXt = 0;
    TrimmedStatistics(Y, 8, mYt, sYt);
    TrimmedStatistics(X, 16, mXt, sXt);
    const int32_t zeros = int32_t(std::count(Y, Y + 8, 0.0));
    const double nt = Normalised(mYt - mXt, sYt + sXt);

    // Ridges: where the site is a peak (or a dip) along opposite directions, the extrapolation
    // past the near samples may reach further.
    double u[8] = {}, G2 = 0, drop = 0, maxY = Y[0], maxX = X[0], maxT = 1.0;
    for (int32_t k = 0; k < 8; ++k) {
        if (!(X[k] >= 1))
            continue;
        u[k] = X[k] - Y[k];
        G2 += u[k] * (k % 2 == 0 ? kHalfSqrt2 : 1.0);
        drop = std::max(drop, Y[k] - X[k]);
        maxY = std::max(maxY, Y[k]);
        maxX = std::max(maxX, X[k]);
        maxT = std::max(maxT, 2 * Y[k] - X[k]);
    }
    int32_t negative = 0, positive = 0;
    double S = 0;
    for (int32_t k = 0; k < 4; ++k) {
        negative += u[k] < 0 && u[7 - k] < 0;
        positive += u[k] > 0 && u[7 - k] > 0;
    }
    for (double v : u)
        S += v;
    double ridge = maxT;
    if (negative > positive)
        ridge = std::min(P[45] * maxT, maxT + std::fabs(S * negative));
    else if (positive > negative)
        ridge = maxT - std::fabs(S * positive);
    double upper = std::max(maxX, maxY);
    if (drop > 0)
        upper += 2 * drop;
    const double Gbar = G2 * 0.125;

    // The high bound, at the own colour's level.
    double H = 0;
    if (zeros > 0) {
        const double e = std::max(mYt - nt * Gbar / kMeanDiagonal, mYt + sYt + sXt);
        const double h = e + (rho + 2) * 0.25 * 10 * mYt;
        if (kOwn > 0.001)
            H = h / kOwn;
        else
            H = 1000 * h > 65535 ? 2 * P[42] : 1000 * h;
    } else {
        upper = std::max(upper, ridge);
        double e = 0, w = 0;
        if (rho > 0) {
            e = std::max(mYt - 5 * nt * nt * Gbar / kMeanDiagonal, upper);
            w = 9 * nt * nt + 10 * rho;
        } else {
            e = std::max(2 * mYt, upper);
            w = 9 * nt * nt;
        }
        const double h = 10 * w * mYt + e;
        H = kOwn > correlat::kEpsilon ? h / kOwn : std::min(65535.0, 100 * h);
    }

    const bool useRatio = H > own && aboveLow && levelsMatched;
    if (figures) {
        *figures = {rho, L, H, mYt, sYt, mXt, sXt, zeros, useRatio};
    }
    if (!useRatio) {
        *codeA = *codeB = 32;
        return m4;
    }
    *codeA = *codeB = 33;
    if (ratio > 0)
        return correlat::MoireBoundsAtColour(own * ratio, site, bw, nearest, 4, ratio);
    // Dark rings say nothing about the ratio; the matched levels keep the rings above 1, but the
    // guards hold whatever the tuning.
    if (!(meanR8 > P[43]) || !(meanR8 > 0))
        return own;
    // A ring straddling an edge to a much brighter area (a red cup's side beside its white rim)
    // takes the bright side's ratio into its means: the ring's ratio comes out near grey where the
    // site's side is clearly coloured, and the green a dark dot beside the rim. Where three or more
    // of the ring lie brighter than twice the own sample, all on one side of a straight line
    // through the site (an edge's side, which a thin line crossing the ring seldom lights), and
    // four or more within twice of it either way, the ring's figures are those of the site's side
    // (its own samples, and the greens between two of them) when that side's greens stand clearly
    // above its own colour and the whole ring's ratio lies near grey.
    double ringG = meanG8, ringR = meanR8;
    {
        bool side[8];
        int32_t onSide = 0, brighter = 0;
        double sideR = 0;
        for (int32_t i = 0; i < 8; ++i) {
            side[i] = ring[i] <= correlat::kEdgeStep * own && correlat::kEdgeStep * ring[i] >= own;
            onSide += side[i];
            brighter += ring[i] > correlat::kEdgeStep * own;
            sideR += side[i] ? ring[i] : 0.0;
        }
        double sideG = 0;
        int32_t greens = 0;
        for (const sOffset g : kG8) {
            int32_t between = 0;
            for (int32_t i = 0; i < 8; ++i)
                between += side[i] && std::abs(kR8[i].fRow - g.fRow) + std::abs(kR8[i].fColumn - g.fColumn) == 1;
            if (between == 2) {
                sideG += at(g);
                ++greens;
            }
        }
        // The brighter samples on one side of a straight line through the site: across the rows,
        // the columns or a diagonal.
        bool oneSide = false;
        for (const sOffset d : {sOffset{1, 0}, sOffset{0, 1}, sOffset{1, 1}, sOffset{1, -1}}) {
            int32_t before = 0, after = 0;
            for (int32_t i = 0; i < 8; ++i)
                if (ring[i] > correlat::kEdgeStep * own) {
                    const int32_t along = d.fRow * kR8[i].fRow + d.fColumn * kR8[i].fColumn;
                    before += along < 0;
                    after += along > 0;
                }
            oneSide = oneSide || before == brighter || after == brighter;
        }
        if (brighter >= 3 && oneSide && onSide >= 4 && greens >= 2 && sideR > 0) {
            const double whole = meanG8 / meanR8, sided = (sideG / greens) / (sideR / onSide);
            if (sided > correlat::kClearColourRatio && whole < kThinLineColourRatio) {
                ringG = sideG / greens;
                ringR = sideR / onSide;
            }
        }
    }
    const double a = m4 / own, c = ringG / ringR, e = own / ringR;
    const double b = ringG > 0 ? m4 / ringG : (m4 > 0 ? 65535.0 : 1.0);
    const double brightLine = coloured ? correlat::ThinBrightLineRatio(site, bw) : 0.0;
    double r = 0;
    if (brightLine > 0)
        r = brightLine;   // neither the ring's ratio (beside the line) nor the four greens' mean
    else if (acrossEdge)
        r = a;   // the rings' ratio c is taken across the edge as well
    else if (thinLine)
        r = c;   // the greens beside the line (a) are not the line's
    else if ((b > 1 && e > 1) || (b < 1 && e < 1))
        r = std::fabs(c - 1) < std::fabs(a - 1) ? c : a;   // site and greens peak or dip together
    else
        r = (a + c) / 2;
    // Coloured rings only: in a grey's fine detail beyond the sampling limit a green may well rise
    // above its four neighbours.
    const double capped = coloured ? correlat::PeakCeiling(r * own, own, ring, 8, nearest, 4) : r * own;
    return correlat::DipFloor(capped, own, ring, 8, nearest, 4,
                              thinLine ? correlat::kDipRankThinLine : correlat::kDipRankPasses);
}
