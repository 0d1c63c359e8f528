#pragma once
// What one lane of the optimised gradient kernels computes, for the scalar twin and for the
// columns near the tile edges that the SSE2 kernels leave to it. Internal to the two kernel
// units. `Ratio(n, d)` stands where the SSE2 code multiplies by the approximate reciprocal of d;
// the scalar twin passes an exact division.
#include "UGradientInterpolateOptimized.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace GradientLanes {

inline float Divide(float numerator, float denominator)
{
    return numerator / denominator;
}

inline float Reciprocal(int32_t count)
{
    return CGradientInterpolateOptimized::kReciprocals[std::clamp(count, 0, 8)];
}

inline float ClampF(float x, float lo, float hi)
{
    return std::min(std::max(x, lo), hi);
}

// Sum of two non-negative 16-bit gradient terms, stopping at 32,767.
inline int32_t Sat(int32_t a, int32_t b)
{
    return std::min(a + b, 32767);
}

// Ratio green / other colour along one line through a green X0, from the greens X- and X+ two
// steps away and the other colour Y- and Y+ one step away. A green too dark for a ratio takes
// the fallback, the local ratio of its row.
template <class tRatio>
inline float GreenRatioLane(float x0, float xMinus, float xPlus, float yMinus, float yPlus, float noise,
                            float fallback, tRatio ratio)
{
    if (!(noise < std::min(std::min(x0 + x0, xMinus), xPlus)))
        return fallback;
    const float m = std::fabs(yPlus - yMinus) / ((yMinus + yPlus) + 1.0f);
    const float r = ratio(std::fabs(x0 - xMinus), xMinus + x0);
    const float u = ratio(std::fabs(xPlus - x0), xPlus + x0);
    const float v = (m + r) + u;
    const float e1 = (yMinus + yPlus) / (x0 + x0);
    const float e2 = (yMinus + yMinus) / ((xMinus + x0) + 1.0f);
    const float e3 = (yPlus + yPlus) / ((xPlus + x0) + 1.0f);
    const float c = v <= 0.05f ? (e1 + e2) + e3
                               : (3.0f * (((v - m) * e1 + (v - r) * e2) + (v - u) * e3)) / (v + v);
    return c == 0.0f ? 0.0f : 3.0f / c;
}

inline float GreenRatioLane(float x0, float xMinus, float xPlus, float yMinus, float yPlus, float noise,
                            float fallback)
{
    return GreenRatioLane(x0, xMinus, xPlus, yMinus, yPlus, noise, fallback, Divide);
}

// The mean of the middle two of four ratios.
inline float MiddleTwoMeanLane(float a, float b, float c, float d)
{
    const float sum = ((a + b) + c) + d;
    return ((sum - std::max(std::max(a, b), std::max(c, d))) - std::min(std::min(a, b), std::min(c, d))) * 0.5f;
}

struct sLanePlanes {
    const int16_t* fDetail;
    const uint16_t* fMosaic;
    const float* fMosaicF;
    const float* fRatioH;
    const float* fRatioV;
    const float* fRatioG;
    ptrdiff_t fStride;
    int16_t fDetailFloor, fRawFloor;
};

// Unit steps (row, column) and side offsets of the eight directions in bit order.
struct sLaneDirection {
    int32_t fRow, fColumn;
    int32_t fSide[2][2];
};
inline constexpr sLaneDirection kLaneDirections[8] = {
    {-1, 0, {{0, -1}, {0, 1}}},  {0, 1, {{-1, 0}, {1, 0}}},  {1, 0, {{0, -1}, {0, 1}}},
    {0, -1, {{-1, 0}, {1, 0}}},  {-1, 1, {{1, 0}, {0, -1}}}, {1, 1, {{-1, 0}, {0, -1}}},
    {1, -1, {{-1, 0}, {0, 1}}},  {-1, -1, {{1, 0}, {0, 1}}},
};

struct sLaneGradients {
    int32_t fDetail[8];
    int32_t fRaw[8];
};

// The two gradient sets at p, from the detail plane >> 2 and the mosaic >> 3, in 16-bit sums
// that stop at 32,767. `greenSite` picks the raw rule of the diagonals at a green.
inline sLaneGradients GradientsLane(const sLanePlanes& planes, ptrdiff_t p, bool greenSite)
{
    const ptrdiff_t W = planes.fStride;
    auto d = [&](ptrdiff_t o) { return int32_t(planes.fDetail[p + o]) >> 2; };
    auto m = [&](ptrdiff_t o) { return int32_t(planes.fMosaic[p + o]) >> 3; };
    auto ad = [&](ptrdiff_t a, ptrdiff_t b) { return std::abs(d(a) - d(b)); };
    auto am = [&](ptrdiff_t a, ptrdiff_t b) { return std::abs(m(a) - m(b)); };
    sLaneGradients g;
    for (int32_t k = 0; k < 8; ++k) {
        const sLaneDirection& dir = kLaneDirections[k];
        const ptrdiff_t u = dir.fRow * W + dir.fColumn;
        const ptrdiff_t s1 = dir.fSide[0][0] * W + dir.fSide[0][1], s2 = dir.fSide[1][0] * W + dir.fSide[1][1];
        const int32_t central = Sat(Sat(ad(-u, 0), ad(0, u)), ad(u, 2 * u));
        const int32_t far = Sat(ad(s1 + u, s1 + 2 * u), ad(s2 + u, s2 + 2 * u));
        const int32_t rawCentral = Sat(am(-u, u), am(0, 2 * u));
        if (k < 4) {
            const int32_t near = Sat(Sat(ad(s1 - u, s1), ad(s1, s1 + u)), Sat(ad(s2 - u, s2), ad(s2, s2 + u)));
            g.fDetail[k] = Sat(Sat(central, near >> 1), far >> 1);
            const int32_t rawNear = Sat(am(s1 - u, s1 + u), am(s2 - u, s2 + u));
            const int32_t rawFar = Sat(am(s1, s1 + 2 * u), am(s2, s2 + 2 * u));
            g.fRaw[k] = Sat(Sat(rawCentral, rawNear >> 1), rawFar >> 1);
        } else {
            const int32_t near = Sat(ad(s1, s1 + u), ad(s2, s2 + u));
            g.fDetail[k] = Sat(Sat(central, near), far >> 1);
            if (greenSite)
                g.fRaw[k] = Sat(rawCentral, Sat(am(s1, s1 + 2 * u), am(s2, s2 + 2 * u)));
            else
                g.fRaw[k] = Sat(Sat(rawCentral, Sat(am(s1, s1 + u), am(s1 + u, s1 + 2 * u))),
                                Sat(am(s2, s2 + u), am(s2 + u, s2 + 2 * u)));
        }
    }
    return g;
}

struct sLaneThresholds {
    int32_t fDetail, fRaw, fDetailMin;
};

// max(floor, max(x, 8)), x being the plain threshold without its + 8.
inline sLaneThresholds ThresholdsLane(const sLaneGradients& g, int32_t detailFloor, int32_t rawFloor)
{
    int32_t dmin = g.fDetail[0], dmax = g.fDetail[0], rmin = g.fRaw[0], rmax = g.fRaw[0];
    for (int32_t k = 1; k < 8; ++k) {
        dmin = std::min(dmin, g.fDetail[k]);
        dmax = std::max(dmax, g.fDetail[k]);
        rmin = std::min(rmin, g.fRaw[k]);
        rmax = std::max(rmax, g.fRaw[k]);
    }
    const int32_t half = dmin >> 1, spread = (dmax >> 1) - half;
    const int32_t x = Sat(Sat(Sat(half, half), half), spread >> 2) - (spread >> 4);
    const int32_t xr = Sat(rmax >> 1, rmin & ~1);
    return {std::max(detailFloor, std::max(x, 8)), std::max(rawFloor, std::max(xr, 8)), dmin};
}

inline int32_t ChosenMask(const sLaneGradients& g, const sLaneThresholds& t)
{
    int32_t mask = 0;
    for (int32_t k = 0; k < 8; ++k)
        if (g.fDetail[k] < t.fDetail && g.fRaw[k] < t.fRaw)
            mask |= 1 << k;
    return mask;
}

inline int32_t CodeOf(int32_t mask)
{
    int32_t count = 0;
    for (int32_t k = 0; k < 8; ++k)
        count += (mask >> k) & 1;
    return count == 0 ? 0x08FF : mask | count << 8;
}

// The code of a green: both tests, else the detail test alone, else all eight.
inline uint16_t GreenSiteCodeLane(const sLanePlanes& planes, ptrdiff_t p)
{
    const sLaneGradients g = GradientsLane(planes, p, true);
    const sLaneThresholds t = ThresholdsLane(g, planes.fDetailFloor, planes.fRawFloor);
    int32_t mask = ChosenMask(g, t);
    if (mask == 0)
        for (int32_t k = 0; k < 8; ++k)
            if (g.fDetail[k] < t.fDetail)
                mask |= 1 << k;
    return uint16_t(CodeOf(mask));
}

// True when (a + b) >> 1 lies strictly within (a + b) >> 3 of x or of y.
inline bool PairMeetsLane(int32_t a, int32_t b, int32_t x, int32_t y)
{
    const int32_t mean = (a + b) >> 1, tolerance = (a + b) >> 3;
    return std::abs(mean - x) < tolerance || std::abs(mean - y) < tolerance;
}

struct sGreenLane {
    float fGreen;
    uint16_t fCode;
};

// The eight green estimates at a red or blue X, in bit order:
//      NW  N  NE          N, E, S, W: X times the ratio at that green.
//       W  X  E           Diagonals: the mean of X times a centre ratio and the diagonal
//      SW  S  SE          sample times its own ratio, kept within its crossing pair's range.
inline void EstimatesLane(const sLanePlanes& planes, ptrdiff_t p, float (&e)[8])
{
    const ptrdiff_t W = planes.fStride;
    const float* Q = planes.fRatioG;
    const uint16_t* M = planes.fMosaic;
    const float* MF = planes.fMosaicF;
    const float X = MF[p];
    const ptrdiff_t nw = p - W - 1, ne = p - W + 1, sw = p + W - 1, se = p + W + 1;
    auto centre = [&](ptrdiff_t a, ptrdiff_t b, ptrdiff_t x, ptrdiff_t y, ptrdiff_t far1, ptrdiff_t far2) {
        if (PairMeetsLane(M[a], M[b], M[x], M[y]))
            return Q[p];
        return ClampF(Q[p], std::min(std::min(Q[far1], Q[far2]), 1.0f), std::max(std::max(Q[far1], Q[far2]), 1.0f));
    };
    const float qB = centre(ne, sw, nw, se, p - 2 * W - 2, p + 2 * W + 2);
    const float qA = centre(nw, se, ne, sw, p - 2 * W + 2, p + 2 * W - 2);
    const float loA = std::min(std::min(Q[nw], Q[se]), 1.0f), hiA = std::max(std::max(Q[nw], Q[se]), 1.0f);
    const float loB = std::min(std::min(Q[ne], Q[sw]), 1.0f), hiB = std::max(std::max(Q[ne], Q[sw]), 1.0f);
    e[0] = X * planes.fRatioV[p - W];
    e[1] = X * planes.fRatioH[p + 1];
    e[2] = X * planes.fRatioV[p + W];
    e[3] = X * planes.fRatioH[p - 1];
    e[4] = (ClampF(Q[ne], loA, hiA) * MF[ne] + X * qB) * 0.5f;
    e[5] = (ClampF(Q[se], loB, hiB) * MF[se] + X * qA) * 0.5f;
    e[6] = (ClampF(Q[sw], loA, hiA) * MF[sw] + X * qB) * 0.5f;
    e[7] = (ClampF(Q[nw], loB, hiB) * MF[nw] + X * qA) * 0.5f;
}

// Green at a red or blue: the mean of the chosen estimates (all eight, code 0x08FF, when none is
// chosen); where the four axial lines part in level, the one closest to X alone.
inline sGreenLane GreenAtOwnColourLane(const sLanePlanes& planes, ptrdiff_t p)
{
    const sLaneGradients g = GradientsLane(planes, p, false);
    const sLaneThresholds t = ThresholdsLane(g, planes.fDetailFloor, planes.fRawFloor);
    const int32_t mask = ChosenMask(g, t);
    float e[8];
    EstimatesLane(planes, p, e);
    const int32_t code = CodeOf(mask), count = (code >> 8) & 0xF, chosen = code & 0xFF;
    float sum = 0.0f, lo = 3.0e38f, hi = -3.0e38f;
    bool belowTwice = true;
    const int32_t twice = Sat(t.fDetailMin, t.fDetailMin);
    for (int32_t k = 0; k < 8; ++k) {
        if (!(chosen & 1 << k))
            continue;
        sum += e[k];
        lo = std::min(lo, e[k]);
        hi = std::max(hi, e[k]);
        belowTwice = belowTwice && g.fDetail[k] < twice;
    }
    int32_t smallest = 0;
    for (int32_t k = 1; k < 8; ++k)
        if (g.fDetail[k] < g.fDetail[smallest])
            smallest = k;
    const bool pairsApart = std::max(e[0], e[2]) < std::min(e[1], e[3]) || std::max(e[1], e[3]) < std::min(e[0], e[2]);
    const bool special = mask != 0 && smallest < 4 && count >= 3 && count <= 5 && belowTwice &&
                         (mask & 0xF) == 0xF && pairsApart && (hi - lo) > 0.25650555f * sum;
    const float X = planes.fMosaicF[p];
    if (special) {
        int32_t closest = 0;
        for (int32_t k = 1; k < 4; ++k)
            if (std::fabs(e[k] - X) < std::fabs(e[closest] - X))
                closest = k;
        const bool exact = e[closest] == X;
        return {std::min(e[closest], 65534.0f), uint16_t(exact ? code : (1 << 8 | 1 << closest))};
    }
    return {std::min(sum * Reciprocal(count), 65534.0f), uint16_t(code)};
}

// The colour C at p from pairs {a, b} of neighbours that hold it, through the green: G(p) times
// the pair's colour-to-green ratio, each side weighted by |G(other side) - G(p)| + 1; every
// denominator + 1 so no pair drops out; the mean over the coded directions.
inline float MeanAlongCodeLane(const float* G, const float* C, ptrdiff_t p, int32_t code, const ptrdiff_t (&pairs)[8][2])
{
    const float g0 = G[p];
    float sum = 0.0f;
    for (int32_t k = 0; k < 8; ++k) {
        if (!(code & 1 << k))
            continue;
        const ptrdiff_t a = pairs[k][0], b = pairs[k][1];
        const float wa = std::fabs(G[a] - g0) + 1.0f, wb = std::fabs(G[b] - g0) + 1.0f;
        const float numerator = C[a] * wb + C[b] * wa;
        const float denominator = (G[a] * wb + G[b] * wa) + 1.0f;
        sum += (g0 * numerator) / denominator;
    }
    return sum * Reciprocal((code >> 8) & 0xF);
}

struct sLumaChroma {
    float fLuma, fRed, fBlue;
};

// L = (R + 2G + B + 1) / 4, chroma = (R - G) * 32767 / (R + 2G + B + 1) and likewise for blue.
template <class tRatio>
inline sLumaChroma ConvertLane(float red, float green, float blue, tRatio ratio)
{
    const float R = ClampF(red, 0.0f, 65535.0f), G = ClampF(green, 0.0f, 65535.0f), B = ClampF(blue, 0.0f, 65535.0f);
    const float S = ((R + (G + G)) + B) + 1.0f;
    return {S * 0.25f, ratio((R - G) * 32767.0f, S), ratio((B - G) * 32767.0f, S)};
}

struct sRefinePlanes {
    const float* fLuma;
    const float* fRed;
    const float* fBlue;
    const float* fLumaSmooth;
    const float* fRedMedian;
    const float* fBlueMedian;
    const uint16_t* fDirections;
    ptrdiff_t fStride;
};

struct sRefined {
    float fRed, fBlue, fWeight;
};

// Chroma across an edge is suspect: for each neighbour pair across a chosen direction the chroma
// is blended towards the pair's median chroma, the more the more the luminance there differs;
// the side closer in luminance and chroma weighs more. The median pair wins where it is smaller.
template <class tRatio>
inline sRefined RefineChromaLane(const sRefinePlanes& planes, ptrdiff_t p, tRatio ratio)
{
    const ptrdiff_t W = planes.fStride;
    const ptrdiff_t offsets[4] = {1, W, W - 1, W + 1};
    static constexpr int32_t kPairOfDirection[8] = {0, 1, 0, 1, 3, 2, 3, 2};
    const float L = planes.fLuma[p], c1 = planes.fRed[p], c2 = planes.fBlue[p];
    const float *Ls = planes.fLumaSmooth, *m1 = planes.fRedMedian, *m2 = planes.fBlueMedian;
    float t[4], b1[4], b2[4];
    for (int32_t i = 0; i < 4; ++i) {
        const ptrdiff_t o = offsets[i];
        const float dm = ((std::fabs(Ls[p - o] - L) + std::fabs(m1[p - o] - c1)) + std::fabs(m2[p - o] - c2)) + 1.0f;
        const float dp = ((std::fabs(Ls[p + o] - L) + std::fabs(m1[p + o] - c1)) + std::fabs(m2[p + o] - c2)) + 1.0f;
        const float dist = dm + dp;
        const float lum = ratio(Ls[p - o] * dp + Ls[p + o] * dm, dist);
        const float ch1 = ratio(m1[p - o] * dp + m1[p + o] * dm, dist);
        const float ch2 = ratio(m2[p - o] * dp + m2[p + o] * dm, dist);
        t[i] = std::min(ratio(std::fabs(L - lum) * 32768.0f, (L + 1.0f) + lum), 16384.0f);
        b1[i] = ((16384.0f - t[i]) * c1 + ch1 * t[i]) * (1.0f / 16384.0f);
        b2[i] = ((16384.0f - t[i]) * c2 + ch2 * t[i]) * (1.0f / 16384.0f);
    }
    const int32_t code = planes.fDirections[p];
    float s1 = 0.0f, s2 = 0.0f, sT = 0.0f;
    for (int32_t k = 0; k < 8; ++k) {
        if (!(code & 1 << k))
            continue;
        const int32_t i = kPairOfDirection[k];
        s1 += b1[i];
        s2 += b2[i];
        sT += t[i];
    }
    const float reciprocal = Reciprocal((code >> 8) & 0xF);
    const float tmin = std::min(std::min(t[0], t[1]), std::min(t[2], t[3]));
    const float k = ClampF(16384.0f - (tmin * Ls[p]) * (1.0f / 16384.0f), 0.0f, 16384.0f);
    float chroma1 = ((s1 * reciprocal) * k) * (1.0f / 16384.0f);
    float chroma2 = ((s2 * reciprocal) * k) * (1.0f / 16384.0f);
    if (std::fabs(m1[p]) + std::fabs(m2[p]) < std::fabs(chroma1) + std::fabs(chroma2)) {
        chroma1 = m1[p];
        chroma2 = m2[p];
    }
    return {chroma1, chroma2, sT * reciprocal};
}

}   // namespace GradientLanes
