// The green of every red and blue site that the no-gradient pass left open, and the walk over
// those sites that the other-chroma pass shares. Each site tries, in this order, a line of
// constant colour ratio, the stick stages and the correlation fallback; the result is then blended
// with the green the moire stage suggests where the moire mask marks the site.
//
// Positions are (row, column) offsets from the site; "own" is the site's colour.
#include "UDemosaicCorrelat.h"

#include "UDebugManager.h"
#include "UDemosaicCorrelatInternal.h"
#include "UGenImage.h"
#include "UGridMap.h"
#include "UMosaicImage.h"
#include "URgbImage.h"
#include "UTaskQueues.h"

#include <algorithm>
#include <cassert>
#include <cmath>

using correlat::Clamp16;
using correlat::Stats3;
#if defined(__SSE2__)
using correlat::DivideWhere;
using correlat::Stats3Pair;
#endif

namespace {
// The lowest and highest green / colour ratio the moire stage may hand over.
constexpr double QGREENREDSANINTYLIMLOW = 0.001;
constexpr double kRatioHigh = 16.0;

// How much a set of ratios varies: relative deviation, with guards for a set near 0.
double Variation(const sStatResult& r, bool deviationAtMost)
{
    if (r.fMean > 0.001)
        return r.fSigma / r.fMean;
    const bool small = deviationAtMost ? r.fSigma <= 0.001 : r.fSigma < 0.001;
    return small ? 1.0 : 1000 * r.fSigma;
}

uint8_t* RowOf(const CGenImage& image, int32_t y)
{
    return static_cast<uint8_t*>(image.fBuffer) + int64_t(y) * image.fRowBytes;
}

bool StrictlyInside(double v, double lo, double hi)
{
    return lo < v && v < hi;
}

// The six lines of the ratio match, as (row, column) steps: own samples e_j at j x step + start,
// greens x_j between and around them, the side greens beside the own samples.
struct sRatioLine {
    int32_t fStart;             // index of e_0 along the line, in samples of the own colour
    int32_t fDy, fDx;           // the line's direction
    int32_t fSideDy, fSideDx;   // towards the greens v; the greens w lie the other way
};
constexpr sRatioLine kRatioLines[6] = {
    {-1, 1, 0, 0, -1},   // 0: vertical through the site
    {-1, 0, 1, -1, 0},   // 1: horizontal through the site
    {-2, 1, 0, 0, -1},   // 2: upwards
    {-2, 0, 1, -1, 0},   // 3: leftwards
    {0, 0, 1, -1, 0},    // 4: rightwards
    {0, 1, 0, 0, -1},    // 5: downwards
};

#if defined(ZR_CORRELAT_WIDE)
// The ratio sets of ChromaRatioMatch two lines at a time, both sets of each side by side (line h
// in lanes 0 and 1, h + 1 in lanes 2 and 3), each lane as the scalar form.
ZR_CORRELAT_AVX2 void RatioSetsWide(const double (*e)[3], const double (*x)[4], sStatResult* sets, double* variation)
{
    const __m256d half = _mm256_set1_pd(0.5), zero = _mm256_setzero_pd();
    for (int32_t h = 0; h < 6; h += 2) {
        __m256d sum = zero, squares = zero;
        for (int32_t j = 0; j < 3; ++j) {
            const __m256d own = _mm256_set_pd(e[h + 1][j], e[h + 1][j], e[h][j], e[h][j]);
            const __m256d greens = _mm256_set_pd(x[h + 1][j + 1], x[h + 1][j], x[h][j + 1], x[h][j]);
            const __m256d value =
                _mm256_blendv_pd(greens, _mm256_div_pd(greens, own), _mm256_cmp_pd(own, half, _CMP_GT_OQ));
            sum = _mm256_add_pd(sum, value);
            squares = _mm256_add_pd(squares, _mm256_mul_pd(value, value));
        }
        correlat::StoreSetsQuad<true>(sum, squares, sets, variation, 2 * h);
    }
}
#endif
}   // namespace

bool CDemosaicCorrelat::GreenAtRed_Pass()
{
    return WalkRedBlueSites(false);
}

bool CDemosaicCorrelat::BlueAtRedGreen_Pass()
{
    return WalkRedBlueSites(true);
}

// Red sites on even rows, blue sites on odd rows, 6 samples inside the area where the mosaic
// allows. The green pass fills open greens; the other-chroma pass then fills the open third
// colour, and reports progress four times less often.
bool CDemosaicCorrelat::WalkRedBlueSites(bool otherChroma)
{
    int32_t endRow = 0, R = 0, REnd = 0, D = 0;
    const int32_t r0 = GetBayerRowRange(6, 6, endRow, R, REnd, D);
    int32_t firstOdd = 0, endColumn = 0, lastColumn = 0, I0 = 0, IEnd = 0, IEndPlus = 0;
    const int32_t firstEven = GetBayerColumnRange(6, firstOdd, endColumn, lastColumn, I0, IEnd, IEndPlus);
    const int32_t bw = fBayerWidth, inc = fRgbXIncrement, rowSamples = 3 * fRgbWidth;
    const int32_t every = otherChroma ? 256 : 64, progress = otherChroma ? 2 : 4;
    auto* mosaic = static_cast<uint16_t*>(fBayerImage->fBuffer);
    auto* rgb = static_cast<uint16_t*>(fRGBImage->fBuffer);
    [[maybe_unused]] const int64_t rgbSamples = int64_t(rowSamples) * fRgbHeight;
    uint8_t scratch[2] = {0, 0};   // the codes of a walk without a code image (tests)
    // The lines beside a site read greens of the RGB image up to 4 samples away. The turned walks
    // come closer to the edge of the area than that, where those greens lie outside the image (or
    // wrap into another row of it): such sites take the diagonal mean, which reads the mosaic only.
    constexpr int32_t kLineReach = 4;
    const int32_t areaColumns = fMaxXBayerRgb - fBayerXStart, areaRows = fMaxYBayerRgb - fBayerYStart;
    const uint8_t edgeCodes[2] = {32, 32};

    for (int32_t y = r0; R != REnd && D != rowSamples && y < endRow && y < fMaxYBayerRgb;
         ++y, R += fRgbYIncrement, D += fRgbXYIncrement) {
        if (fMoireGrid)
            fMoireGrid->Setup_Y(y);
        const bool redRow = (y & 1) == 0;
        const int32_t x0 = redRow ? firstEven : firstOdd, xEnd = redRow ? endColumn : lastColumn;
        const int32_t stop = redRow ? IEnd : IEndPlus;
        const uint16_t* line = mosaic + int64_t(y) * bw;
        uint16_t* rgbLine = rgb + int64_t(R) * rowSamples + D;
        int32_t index = fRgbXStart + (x0 - fBayerXStart) * inc;
        for (int32_t x = x0; x < xEnd && index != stop; x += 2, index += 2 * inc) {
            uint16_t* pixel = rgbLine + index;
            assert(pixel >= rgb && pixel + 3 <= rgb + rgbSamples);   // fRGBImage->Validate_Address
            uint8_t* codes = fGradAB ? RowOf(*fGradAB, y) + 2 * x : scratch;
            double ratio = 0, weight = 0;
            if (!otherChroma) {
                if (pixel[1] != 0)
                    continue;
                MoireGuidance(y, x, redRow ? 0 : 1, ratio, weight);
                pixel[1] = GreenAtRed(line + x, pixel + (redRow ? 2 : 0), codes, codes + 1, ratio, weight);
            } else {
                uint16_t& slot = pixel[redRow ? 2 : 0];
                if (slot != 0)
                    continue;
                MoireGuidance(y, x, redRow ? 1 : 0, ratio, weight);
                const int32_t i = x - fBayerXStart, j = y - fBayerYStart;
                const bool inside =
                    i >= kLineReach && i < areaColumns - kLineReach && j >= kLineReach && j < areaRows - kLineReach;
                slot = BlueAtRedGreen(line + x, pixel, inside || codes[0] == 34 ? codes : edgeCodes, ratio, weight);
            }
        }
        if (redRow && y % every == 0 && fTaskQueues) {
            if (fTaskQueues->IsAborted())
                return false;
            fProgressCount += progress;
            fTaskQueues->ReportProgress(fProgressCount);
        }
    }
    return true;
}

// The moire stage's ratio for the site's cell, interpolated over the marked cells around it, and
// how far to trust it: fully above the full level, in steps of 1/8 from level 20, and no more
// than a quarter per cell when only one or two cells carry it. A ratio the stage should not have
// produced is clamped into its range, and said once per run.
void CDemosaicCorrelat::MoireGuidance(int32_t y, int32_t x, int32_t channel, double& ratio, double& weight)
{
    ratio = 0;
    weight = 0;
    if (!fMoireMask || fMoireGridSize <= 0)
        return;
    const int32_t r = y / fMoireGridSize, q = x / fMoireGridSize;
    const CGenImage& mask = *fMoireMask;
    const auto level = [&](int32_t row, int32_t column) -> int32_t {
        if (row < 0 || column < 0 || row >= mask.fHeight || column >= mask.fWidth)
            return 0;
        return RowOf(mask, row)[int64_t(column) * mask.fChannels];
    };
    const int32_t own = level(r, q);
    if (own == 0)
        return;
    weight = own > fMoireFullLevel ? 1.0 : own <= 19 ? 0.0 : (own - 19) * 0.125;
    uint8_t flags[4] = {1, uint8_t(level(r, q + 1) > 19), uint8_t(level(r + 1, q) > 19),
                        uint8_t(level(r + 1, q + 1) > 19)};
    int32_t n = 0;
    double v = fMoireGrid ? fMoireGrid->GetValueAt(x, channel, flags, n) : 0.0;
    double c = 1.0;
    if (fMoireChroma && r < fMoireChroma->fHeight && q < fMoireChroma->fWidth && fMoireChroma->fChannels >= 2 &&
        fMoireChroma->fType == CGenImage::eTypeFloat)
        c = reinterpret_cast<const float*>(RowOf(*fMoireChroma, r))[2 * q + channel];
    if (n < 1) {
        ratio = c;
        return;
    }
    if (v < QGREENREDSANINTYLIMLOW)
        v = c;
    ratio = v <= kRatioHigh ? v : c;
    if (n < 3) {
        weight = std::min(weight, 0.25 * n);
    } else if (!(ratio > QGREENREDSANINTYLIMLOW && ratio < kRatioHigh)) {
        if (!fRatioClampLogged) {
            DebugMessage("CDemosaicCorrelat: moire ratio %g of channel %d at (%d, %d) outside (0.001, 16), clamped",
                         ratio, channel, x, y);
            fRatioClampLogged = true;
        }
        ratio = std::isnan(ratio) ? 1.0 : std::clamp(ratio, QGREENREDSANINTYLIMLOW, kRatioHigh);
    }
}

double CDemosaicCorrelat::Blend2(double g, double rg, double alpha) const
{
    if (fNoMaskErosion) {
        if (alpha > 0.1)
            return rg >= 0 ? rg : g;
        return g >= 0 ? g : rg;
    }
    assert(alpha >= .0);
    if (alpha >= 0.1 && rg > 0)
        return (1 - alpha) * g + alpha * rg;
    return g;
}

// The four greens around the site and its four diagonals (the other colour):
//      o G o
//      G s G
//      o G o
uint16_t CDemosaicCorrelat::GreenAtRed(const uint16_t* site, uint16_t* other, uint8_t* codeA, uint8_t* codeB,
                                       double ratio, double weight)
{
    const int32_t bw = fBayerWidth;
    const double greens[4] = {double(site[-bw]), double(site[bw]), double(site[-1]), double(site[1])};
    const double clip = fChannelClip[1];
    if (greens[0] >= clip && greens[1] >= clip && greens[2] >= clip && greens[3] >= clip) {
        *codeA = *codeB = 32;
        return Clamp16(fChannelClip2[1]);
    }
    const double own = site[0];
    const double rg =
        correlat::MoireBoundsAtColour(weight > 0.1 && ratio > 1e-5 ? own * ratio : -1, site, bw, greens, 4, ratio);
    if (weight > 0.9) {
        *codeA = *codeB = 34;
        return Clamp16(rg);
    }
    if (other)
        *other = 0;

    // Roughness: the relative spread of the diagonals and of the greens, which only the stick
    // stages take. A mean of 0 comes only from four zeros, which do not spread.
    const auto relativeSpread = [](const double v[4], double mean) {
        double squares = 0;
        for (int32_t k = 0; k < 4; ++k)
            squares += (v[k] - mean) * (v[k] - mean);
        return mean > 0 ? std::sqrt(squares / 4) / mean : 0.0;
    };
    const double m4 = (greens[0] + greens[1] + greens[2] + greens[3]) / 4;

    double g = 0;
    double lineRatio = 0;
    int32_t direction = 0;
    if (own == 0) {
        g = GreenCorrelationFallback(site, m4, false, ratio, codeA, codeB);
    } else if (ChromaRatioMatch(site, lineRatio, direction)) {
        g = own * lineRatio;
        *codeA = *codeB = uint8_t(direction);
    } else {
        ++fStickStageRuns;
        sGreenCandidates c;
        const double diagonals[4] = {double(site[-bw - 1]), double(site[-bw + 1]), double(site[bw - 1]),
                                     double(site[bw + 1])};
        const double md = (diagonals[0] + diagonals[1] + diagonals[2] + diagonals[3]) / 4;
        c.fRoughness = (relativeSpread(diagonals, md) + relativeSpread(greens, m4)) / 2;
        sGreenDecision d;
        if (GreenStickStages(site, c, d)) {
            g = d.fGreen;
            *codeA = uint8_t(d.fCode[0]);
            *codeB = uint8_t(d.fCode[1]);
            if (other && d.fOther >= 0)
                *other = Clamp16(d.fOther);
        } else {
            const bool matched = c.fStraightMatched && c.fDiagonalMatched && c.fShortMatched;
            g = GreenCorrelationFallback(site, m4, matched, ratio, codeA, codeB);
        }
    }
    return Clamp16(Blend2(g, rg, weight));
}

// Along each of six lines through the site, green / own colour is measured on three own samples,
// once with the green before and once with the green after each. The steadiest of these twelve
// sets is a match when its ratio band and the band of green against the greens beside the line
// do not overlap at an edge, and the line's greens differ from those beside it by 15 % or more.
bool CDemosaicCorrelat::ChromaRatioMatch(const uint16_t* site, double& ratio, int32_t& direction) const
{
#if defined(ZR_CORRELAT_WIDE)
    if (sWideSticks && !sScalarSticks) {
        return ChromaRatioMatchWide(site, ratio, direction);
    }
#endif
    return ChromaRatioMatchBody(site, ratio, direction, false);
}

#if defined(ZR_CORRELAT_WIDE)
ZR_CORRELAT_AVX2 bool CDemosaicCorrelat::ChromaRatioMatchWide(const uint16_t* site, double& ratio,
                                                              int32_t& direction) const
{
    return ChromaRatioMatchBody(site, ratio, direction, true);
}
#endif

ZR_CORRELAT_BODY bool CDemosaicCorrelat::ChromaRatioMatchBody(const uint16_t* site, double& ratio, int32_t& direction,
                                                              bool wide) const
{
    const int32_t bw = fBayerWidth;
    const double* P = fPassParams;
    const auto at = [&](int32_t dy, int32_t dx) { return double(site[dy * bw + dx]); };
    double e[6][3], x[6][4], v[6][3], w[6][3];
    sStatResult sets[12];
    double variation[12];
    for (int32_t h = 0; h < 6; ++h) {
        const sRatioLine& L = kRatioLines[h];
        for (int32_t j = 0; j < 3; ++j) {
            const int32_t k = 2 * (L.fStart + j);   // own samples two apart
            e[h][j] = at(k * L.fDy, k * L.fDx);
            v[h][j] = at(k * L.fDy + L.fSideDy, k * L.fDx + L.fSideDx);
            w[h][j] = at(k * L.fDy - L.fSideDy, k * L.fDx - L.fSideDx);
        }
        for (int32_t j = 0; j < 4; ++j) {
            const int32_t k = 2 * (L.fStart + j) - 1;   // greens between and around them
            x[h][j] = at(k * L.fDy, k * L.fDx);
        }
    }
#if defined(ZR_CORRELAT_WIDE)
    const bool linesTaken = wide && !sScalarSticks;
    if (linesTaken)
        RatioSetsWide(e, x, sets, variation);
#else
    const bool linesTaken = false;
#endif
    for (int32_t h = 0; h < 6 && !linesTaken; ++h) {
#if defined(__SSE2__)
        if (!sScalarSticks) {
            // Both sets of the line side by side, each lane as the scalar form below.
            const __m128d half = _mm_set1_pd(0.5), zero = _mm_setzero_pd();
            __m128d values[3];
            for (int32_t j = 0; j < 3; ++j) {
                const __m128d own = _mm_set1_pd(e[h][j]);
                values[j] = DivideWhere(_mm_cmpgt_pd(own, half), _mm_set_pd(x[h][j + 1], x[h][j]), own);
            }
            __m128d mean = zero, sigma = zero;
            Stats3Pair(values, mean, sigma);
            correlat::StoreSetsPair<true>(mean, sigma, sets, variation, 2 * h);
            continue;
        }
#endif
        for (int32_t s = 0; s < 2; ++s) {
            double values[3];
            for (int32_t j = 0; j < 3; ++j)
                values[j] = e[h][j] > 0.5 ? x[h][j + s] / e[h][j] : x[h][j + s];
            sets[2 * h + s] = Stats3(values);
            variation[2 * h + s] = Variation(sets[2 * h + s], true);
        }
    }
    int32_t b = 0;
    for (int32_t k = 0; k < 12; ++k)
        if (variation[k] < variation[b])
            b = k;
    if (variation[b] > P[38])
        return false;
    const double m = sets[b].fMean, s = sets[b].fSigma;
    ratio = m;
    const int32_t h = b / 2, shift = b % 2;
    double u[3], uv[3], uw[3], dv[3], dw[3];
    for (int32_t j = 0; j < 3; ++j) {
        u[j] = x[h][j + shift];
        uv[j] = v[h][j] > 0.1 ? u[j] / v[h][j] : u[j];
        uw[j] = w[h][j] > 0.1 ? u[j] / w[h][j] : u[j];
        dv[j] = std::fabs(u[j] - v[h][j]);
        dw[j] = std::fabs(u[j] - w[h][j]);
    }
    const sStatResult U = Stats3(u), UV = Stats3(uv), UW = Stats3(uw), DV = Stats3(dv), DW = Stats3(dw);
    if (variation[b] > Variation(UV, false) || variation[b] > Variation(UW, false))
        return false;
    const double lo = m - s, hi = m + s;
    if (StrictlyInside(lo, UV.fMean - UV.fSigma, UV.fMean + UV.fSigma) ||
        StrictlyInside(hi, UV.fMean - UV.fSigma, UV.fMean + UV.fSigma))
        return false;
    if (lo < UV.fMean - UV.fSigma && UV.fMean + UV.fSigma < hi)
        return true;   // the direction stays as the caller set it
    if (StrictlyInside(lo, UW.fMean - UW.fSigma, UW.fMean + UW.fSigma) ||
        StrictlyInside(hi, UW.fMean - UW.fSigma, UW.fMean + UW.fSigma) ||
        (lo < UW.fMean - UW.fSigma && UW.fMean + UW.fSigma < hi))
        return false;
    // A line of zero greens has a set of mean 0 and never gets here; the guard keeps it so.
    if (!(U.fMean > 0) || (DV.fMean / U.fMean < P[40] && DW.fMean / U.fMean < P[40]))
        return false;
    direction = h;
    return true;
}
