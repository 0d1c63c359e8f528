// The first pass of the correlation demosaic: every mosaic sample of the output area goes into
// its own channel, and where the neighbourhood is flat the two missing colours are plain means of
// the neighbours. Elsewhere both are 0, "not determined", for the gradient-driven passes.
#include "UDemosaicCorrelat.h"

#include "UDemosaicCorrelatInternal.h"
#include "UMosaicImage.h"
#include "URgbImage.h"
#include "UTaskQueues.h"

#include <algorithm>
#include <cassert>
#include <cmath>

using correlat::Clamp16;
using correlat::kEpsilon;

namespace {
// The extremes start beyond any 16-bit sample, so the first Add sets both. Before any Add, fMax -
// fMin is hugely negative, so a spread is meaningful only after at least one sample.
struct sSpread {
    double fSum = 0, fMin = 1e300, fMax = -1e300;
    void Add(double v)
    {
        fSum += v;
        fMin = std::min(fMin, v);
        fMax = std::max(fMax, v);
    }
};
}   // namespace

// The four diagonals and the site itself:
//      d . d
//      . G .
//      d . d
// Across a border the sample on the inner side stands in for the missing one.
void CDemosaicCorrelat::GetDiagonalStats(const uint16_t* p, int32_t bw, bool top, bool bottom, bool left, bool right,
                                         bool interior, double& mean, double& spread) const
{
    // With both flags set, the substitutions below would still pick bw - 1 and -bw + 1, which lead
    // toward the borders, so the site alone is used.
    if (right && bottom) {
        mean = p[0];
        spread = 0;
        return;
    }
    sSpread s;
    s.Add(p[(top || left) ? bw + 1 : -bw - 1]);
    s.Add(p[(top || right) ? bw - 1 : -bw + 1]);
    s.Add(p[0]);
    s.Add(p[(left || bottom) ? -bw + 1 : bw - 1]);
    s.Add(p[(right || bottom) ? -bw - 1 : bw + 1]);
    mean = s.fSum / 5;
    // Near a border some samples are counted twice and the range says little, so 0 is reported,
    // which reads as flat.
    spread = interior ? s.fMax - s.fMin : 0;
}

// Reads only the mosaic and writes all three channels of every pixel it visits. It returns false
// only on an abort, when the rows already done stay written; an empty row range counts as success.
bool CDemosaicCorrelat::NoGradientPass()
{
    const double T = fPassParams[0];
    const int32_t bw = fBayerWidth, inc = fRgbXIncrement;
    int32_t c0 = fBayerXStart, I0 = fRgbXStart, E = fRgbXEnd, cl = fMaxXBayerRgb;
    // Same-colour neighbours lie two columns away, so p[-2] needs this margin. Moving by two keeps
    // the column parity, and with it the colour pattern; the image offsets must move by the same
    // two pixels.
    if (fBayerXStart < 2) {
        c0 = fBayerXStart + 2;
        I0 = fRgbXStart + 2 * inc;
        E = fRgbXEnd - 2 * inc;
        cl = fMaxXBayerRgb - 2;
    }
    int32_t rEnd = 0, R0 = 0, REnd = 0, D = 0;
    const int32_t r0 = GetBayerRowRange(6, 6, rEnd, R0, REnd, D);
    if (r0 >= rEnd)
        return true;
    // Carries the sign of the row increment, so the border tests work in either direction. With R0
    // = 0, REnd = 100 and an increment of 1, rows 0 to 5 count as top and 95 to 99 as bottom.
    const int32_t Z = 6 * fRgbYIncrement;
    const bool rowsDown = !(REnd < R0);
    const int32_t F = I0 + 6 * inc, G = E - 6 * inc;
    const bool columnsForward = !(E < I0);
    const int32_t rowSamples = 3 * fRgbWidth;
    const auto* mosaic = static_cast<const uint16_t*>(fBayerImage->fBuffer);
    auto* rgb = static_cast<uint16_t*>(fRGBImage->fBuffer);
    const uint16_t* const mosaicEnd = mosaic + int64_t(fBayerWidth) * fBayerHeight;
    const uint16_t* const rgbEnd = rgb + int64_t(rowSamples) * fRgbHeight;
    (void)mosaicEnd;
    (void)rgbEnd;

    int32_t R = R0;
    // Mosaic row, image row and the extra sample shift D advance together; whichever limit is met
    // first ends the pass.
    for (int32_t r = r0; R != REnd && D != rowSamples && r < rEnd; ++r, R += fRgbYIncrement, D += fRgbXYIncrement) {
        const bool top = rowsDown ? R < R0 + Z : R > R0 + Z;
        const bool bottom = rowsDown ? R > REnd - Z : R < REnd - Z;
        const bool redRow = (r & 1) == 0;
        const int32_t stop = redRow ? E : fRgbXEnd;
        const uint16_t* line = mosaic + int64_t(r) * bw;
        uint16_t* out = rgb + int64_t(R) * rowSamples + D;
        int32_t h = I0;
        for (int32_t x = c0; x < cl && h != stop; ++x, h += inc) {
            const bool left = columnsForward ? h < F : h > F;
            const bool right = columnsForward ? h > G : h < G;
            const bool interior = !top && !bottom && !left && !right;
            const uint16_t* p = line + x;
            uint16_t* pixel = out + h;
            assert(p >= mosaic && p < mosaicEnd);
            assert(pixel >= rgb && pixel + 2 < rgbEnd);
            const bool evenColumn = (x & 1) == 0;
            // Equal parities mean red at even row and even column, or blue at odd and odd; mixed
            // parities are green.
            if (redRow == evenColumn) {
                // A red or blue site: own colour, then green and the opposite colour.
                const int32_t own = redRow ? 0 : 2, opposite = 2 - own;
                // Stored before the flatness tests, so a rejection below clears only the two
                // missing colours.
                pixel[own] = p[0];
                uint16_t& green = pixel[1];
                uint16_t& other = pixel[opposite];
                sSpread same;
                same.Add(p[top ? 2 * bw : -2 * bw]);
                same.Add(p[left ? 2 : -2]);
                same.Add(p[0]);
                same.Add(p[right ? -2 : 2]);
                same.Add(p[bottom ? -2 * bw : 2 * bw]);
                // Range relative to mean: 100, 110, 105, 100 and 95 give 15 / 102, about 0.147,
                // which is flat only if T is larger. Border sites get 0 and so pass for any
                // positive T.
                const double sameRatio = interior ? (same.fMax - same.fMin) / (same.fSum / 5 + kEpsilon) : 0;
                if (!(T > sameRatio)) {
                    green = other = 0;
                    continue;
                }
                sSpread g;
                g.Add(p[top ? bw : -bw]);
                g.Add(p[left ? 1 : -1]);
                g.Add(p[right ? -1 : 1]);
                g.Add(p[bottom ? -bw : bw]);
                const double greenMean = g.fSum * 0.25;
                const double greenRatio = interior ? (g.fMax - g.fMin) / (greenMean + kEpsilon) : 0;
                if (!(T > greenRatio)) {
                    green = other = 0;
                    continue;
                }
                green = Clamp16(greenMean);
                // A computed 0 would look the same as "not determined", so the other colour is
                // given up too: both are set or neither is.
                if (green == 0) {
                    other = 0;
                    continue;
                }
                double mean = 0, spread = 0;
                if (right && bottom) {
                    mean = p[-bw - 1];
                } else {
                    sSpread d;
                    d.Add(p[(right || bottom) ? -bw - 1 : bw + 1]);
                    d.Add(p[(top || left) ? bw + 1 : -bw - 1]);
                    d.Add(p[(top || right) ? bw - 1 : -bw + 1]);
                    d.Add(p[(bottom || left) ? -bw + 1 : bw - 1]);
                    mean = d.fSum * 0.25;
                    spread = interior ? d.fMax - d.fMin : 0;
                }
                // For means of 1 or less the absolute spread is compared with T, which keeps
                // near-black sites from dividing by almost nothing.
                const double ratio = mean > 1 ? spread / mean : spread;
                if (T > ratio) {
                    other = Clamp16(mean);
                    if (other == 0)
                        green = 0;
                } else {
                    green = other = 0;
                }
            } else {
                // A green site: red and blue from the pairs beside it, when all is flat.
                pixel[1] = p[0];
                // Read for every green site, borders included, so the loop bounds must leave at
                // least one mosaic sample on each side.
                const double a = p[-1], b = p[1], u = p[-bw], d = p[bw];
                double horizontal = 0, vertical = 0;
                if (interior) {
                    double mean = 0, spread = 0;
                    GetDiagonalStats(p, bw, top, bottom, left, right, interior, mean, spread);
                    const double relH = 2 * std::fabs(a - b) / (a + b + kEpsilon);
                    const double relV = 2 * std::fabs(u - d) / (u + d + kEpsilon);
                    assert(relV >= .0);
                    // Equality passes here, unlike at the red and blue sites. If one test fails,
                    // both values stay 0 and the pixel keeps only its green.
                    if (spread / (mean + kEpsilon) <= T && relH <= T && relV <= T) {
                        horizontal = (a + b) * 0.5;
                        vertical = (u + d) * 0.5;
                    }
                } else {
                    // No flatness test applies near a border. The pair is halved in integers, so 5
                    // and 8 give 6, where the interior formula gives 6.5.
                    horizontal = right ? p[-1] : left ? p[1] : double((int32_t(p[-1]) + p[1]) / 2);
                    vertical = bottom ? p[-bw] : top ? p[bw] : double((int32_t(p[-bw]) + p[bw]) / 2);
                }
                // In a red row the side neighbours are red and the vertical ones blue; in the
                // other rows it is the reverse.
                const double redValue = redRow ? horizontal : vertical, blueValue = redRow ? vertical : horizontal;
                pixel[0] = Clamp16(redValue);
                pixel[2] = pixel[0] == 0 ? 0 : Clamp16(blueValue);
                if (pixel[2] == 0)
                    pixel[0] = 0;
            }
        }
        // Abort and progress are handled only at mosaic rows divisible by 256, so a request to
        // stop can wait that many rows.
        if (redRow && r % 256 == 0 && fTaskQueues) {
            if (fTaskQueues->IsAborted())
                return false;
            fProgressCount += 2;
            fTaskQueues->ReportProgress(fProgressCount);
        }
    }
    return true;
}
