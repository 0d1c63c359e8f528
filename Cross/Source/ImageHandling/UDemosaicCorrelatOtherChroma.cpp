// The third colour of a red or blue site (blue at red, red at blue), along the line the green
// pass chose for it: the site's green times the ratio other / green measured on the two lines
// beside it, the side whose greens match the central line better weighing more, and pulled toward
// grey where one side is neutral and the other is not.
//
// Positions are (row, column) offsets from the site. Greens at green sites are mosaic samples;
// greens at red and blue sites are the green pass's results in the RGB image.
#include "UDemosaicCorrelat.h"

#include "UDemosaicCorrelatInternal.h"

#include <cassert>
#include <cmath>

using correlat::Clamp16;
using correlat::kEpsilon;
using correlat::sOffset;

uint16_t CDemosaicCorrelat::BlueAtRedGreen(const uint16_t* site, const uint16_t* rgbPixel, const uint8_t* code,
                                           double ratio, double weight) const
{
    const int32_t bw = fBayerWidth, down = fRgbLines1Down[0], right = fRgbXIncrement;
    const double* P = fPassParams;
    // The mosaic sample at a position, and the green the RGB image holds there.
    const auto mosaicAt = [&](int32_t dy, int32_t dx) { return double(site[dy * bw + dx]); };
    const auto rgbGreen = [&](int32_t dy, int32_t dx) { return double(rgbPixel[dy * down + dx * right + 1]); };
    const auto green = [&](int32_t dy, int32_t dx) {
        return ((dy + dx) & 1) != 0 ? mosaicAt(dy, dx) : rgbGreen(dy, dx);
    };
    const double g = rgbPixel[1];
    //      o . o
    //      . s .      the four diagonals carry the other colour
    //      o . o
    const sOffset diagonals[4] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
    double others[4];
    for (int32_t i = 0; i < 4; ++i)
        others[i] = mosaicAt(diagonals[i].fRow, diagonals[i].fColumn);
    const double mb = correlat::MoireBoundsAtColour(weight > 0.1 && ratio > 1e-5 ? g / ratio : -1, site, bw, others, 4, ratio);
    int32_t c = code[0];
    if (c == 34) {
        if (weight > 0.1 && mb >= 0)
            return Clamp16(mb);
        c = 32;
    }
    // A diagonal code whose estimate rounded to 0 has nothing to keep; anything else unknown
    // takes the plain mean as well.
    if (c == 14 || c == 15 || c > 34)
        c = 32;

    double v = 0;
    if (c == 32 || c == 33) {
        double mB = 0, mG = 0;
        for (const sOffset& o : diagonals)
            mB += mosaicAt(o.fRow, o.fColumn) / 4;
        if (c == 32) {
            v = mB;
        } else {
            if (!(mB > P[43]))
                return Clamp16(g);   // dark diagonals: a grey pixel
            for (const sOffset& o : diagonals)
                mG += rgbGreen(o.fRow, o.fColumn) / 4;
            v = mG > 0 ? g * mB / mG : mB;
        }
    } else {
        // The stick's line A and the lines B and C beside it, displaced by +delta and -delta.
        const bool isShort = c >= 16;
        const int32_t n = isShort ? 4 : 5;
        const sOffset* line = isShort ? correlat::kShort[c - 16] : correlat::kStraight[c];
        const sOffset delta = isShort ? correlat::kShortShift[c - 16] : correlat::kStraightShift[c];
        double A[5], B[5], C[5], sumD = 0, sumE = 0;
        int32_t k = 0;
        for (int32_t i = 0; i < n; ++i) {
            const sOffset p = line[i];
            A[i] = green(p.fRow, p.fColumn);
            const int32_t by = p.fRow + delta.fRow, bx = p.fColumn + delta.fColumn;
            const int32_t cy = p.fRow - delta.fRow, cx = p.fColumn - delta.fColumn;
            B[i] = green(by, bx);
            C[i] = green(cy, cx);
            if (((by + bx) & 1) == 0) {   // an other-colour site beside an own one
                sumD += mosaicAt(by, bx);
                sumE += mosaicAt(cy, cx);
                ++k;
            }
        }
        double sumB = 0, sumC = 0;
        for (int32_t i = 0; i < n; ++i) {
            sumB += B[i];
            sumC += C[i];
        }
        double dB = 0, dC = 0;
        StickDissimilarityPair(A, B, C, n, dB, dC);
        const double alpha = dB + dC > kEpsilon ? dB / (dB + dC) : 0.5;
        assert(alpha <= 1.0);
        const double rB = n * sumD / (k * sumB + 0.5), rC = n * sumE / (k * sumC + 0.5);
        v = g * ((1 - alpha) * rB + alpha * rC);
        v = correlat::PlaceBetweenLines(v, g, sumB / n, sumD / k, sumC / n, sumE / k);
        v = DeSatHighCromagrad(v, g, rB, rC);
    }
    if (c != 32) {
        // Measured on ratios: no deeper below the diagonals than the site's green lies below the
        // darkest of theirs (beside an edge to white, two of them carry the white's ratio).
        double greens[4];
        for (int32_t i = 0; i < 4; ++i)
            greens[i] = rgbGreen(diagonals[i].fRow, diagonals[i].fColumn);
        v = correlat::DipFloor(v, g, greens, 4, others, 4, correlat::kDipRankPasses);
    }
    return Clamp16(Blend2(v, mb, weight));
}

// One side neutral (ratio near 1) and the other not: the value moves toward the green, fully once
// one side's ratio is 1.67 times the other's.
double CDemosaicCorrelat::DeSatHighCromagrad(double v, double g, double rB, double rC) const
{
    const double* P = fPassParams;
    double q = 0;
    if (rC > rB && rB < P[30] && rC > P[29])
        q = rC / (rB + kEpsilon);
    else if (rB > rC && rC < P[30] && rB > P[29])
        q = rB / (rC + kEpsilon);
    else
        return v;
    assert(q > .0);
    const double f = std::min((q - 1) * P[28], 1.0);
    v = (1 - f) * v + f * g;
    assert(v >= .0);
    return v;
}
