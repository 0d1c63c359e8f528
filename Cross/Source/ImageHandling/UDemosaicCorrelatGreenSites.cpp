// How the red of a green site is to be found: along a short line whose green / red ratio stays
// constant while its greens stand apart from the greens beside it, or else from the best two of
// fourteen sticks of greens, chosen by their smoothness and by how well they match the greens
// beside them.
//
// Offsets here are (dx, dy): dx to the right, dy downward in the mosaic.
#include "UDemosaicCorrelat.h"

#include "UDemosaicCorrelatInternal.h"

#include <algorithm>
#include <cassert>
#include <cmath>

using correlat::Stats3;

namespace {
struct sXY {
    int32_t fX, fY;
};

// The ratio lines: three greens u, four reds c, and the greens of the side lines L and R.
struct sRatioLineGr {
    sXY fGreen[3], fColour[4], fLeft[4], fRight[4];
};
constexpr sRatioLineGr kRatioLinesGr[6] = {
    {{{0, -2}, {0, 0}, {0, 2}},
     {{0, -3}, {0, -1}, {0, 1}, {0, 3}},
     {{-1, -3}, {-1, -1}, {-1, 1}, {-1, 3}},
     {{1, -3}, {1, -1}, {1, 1}, {1, 3}}},
    {{{-2, 0}, {0, 0}, {2, 0}},
     {{-3, 0}, {-1, 0}, {1, 0}, {3, 0}},
     {{-3, -1}, {-1, -1}, {1, -1}, {3, -1}},
     {{-3, 1}, {-1, 1}, {1, 1}, {3, 1}}},
    {{{0, -4}, {0, -2}, {0, 0}},
     {{0, -5}, {0, -3}, {0, -1}, {0, 1}},
     {{-1, -5}, {-1, -3}, {-1, -1}, {-1, 1}},
     {{1, -5}, {1, -3}, {1, -1}, {1, 1}}},
    {{{-4, 0}, {-2, 0}, {0, 0}},
     {{-5, 0}, {-3, 0}, {-1, 0}, {1, 0}},
     {{-5, -1}, {-3, -1}, {-1, -1}, {1, -1}},
     {{-5, 1}, {-3, 1}, {-1, 1}, {1, 1}}},
    {{{0, 0}, {2, 0}, {4, 0}},
     {{-1, 0}, {1, 0}, {3, 0}, {5, 0}},
     {{-1, -1}, {1, -1}, {3, -1}, {5, -1}},
     {{-1, 1}, {1, 1}, {3, 1}, {5, 1}}},
    {{{0, 0}, {0, 2}, {0, 4}},
     {{0, -1}, {0, 1}, {0, 3}, {0, 5}},
     {{-1, -1}, {-1, 1}, {-1, 3}, {-1, 5}},
     {{1, -1}, {1, 1}, {1, 3}, {1, 5}}},
};

// The fourteen sticks of greens, in the order their distances pair them, and the shift of each
// stick's two side sticks (+ and -).
constexpr sXY kGreenSticks[14][5] = {
    {{0, 0}, {0, -2}, {0, 2}, {0, -1}, {0, 1}},   {{0, 0}, {-2, 0}, {2, 0}, {-1, 0}, {1, 0}},
    {{0, 0}, {0, -2}, {0, -4}, {0, -1}, {0, -3}}, {{0, 0}, {-2, 0}, {-4, 0}, {-1, 0}, {-3, 0}},
    {{0, 0}, {2, 0}, {4, 0}, {1, 0}, {3, 0}},     {{0, 0}, {0, 2}, {0, 4}, {0, 1}, {0, 3}},
    {{0, 0}, {0, -2}, {-2, 0}, {0, -1}, {-1, 0}}, {{0, 0}, {0, -2}, {2, 0}, {0, -1}, {1, 0}},
    {{0, 0}, {0, 2}, {-2, 0}, {0, 1}, {-1, 0}},   {{0, 0}, {0, 2}, {2, 0}, {0, 1}, {1, 0}},
    {{0, 0}, {0, -2}, {0, -3}, {0, -1}, {0, 1}},  {{0, 0}, {-2, 0}, {-3, 0}, {-1, 0}, {1, 0}},
    {{0, 0}, {2, 0}, {-1, 0}, {1, 0}, {3, 0}},    {{0, 0}, {0, 2}, {0, -1}, {0, 1}, {0, 3}}};
constexpr sXY kSideShift[14] = {{-1, 0}, {0, -1}, {-1, 0},  {0, -1}, {0, -1}, {-1, 0}, {-1, -1},
                                {1, -1}, {-1, 1}, {-1, -1}, {-1, 0}, {0, -1}, {0, -1}, {-1, 0}};

// The greens of the fourteen sticks and their side sticks as ChooseGreenSiteSticks holds them
// (sticks[5 i + m], then sides[10 i + m] and sides[10 i + 5 + m]), split into those read from the
// mosaic (green sites) and those read from the RGB image (red and blue sites), so that a site
// reads them without a test per sample.
struct sGatherEntry {
    int16_t fIndex;   // into the 210 values: 70 stick samples, then 140 side samples
    int8_t fX, fY;
};
struct sGreenGather {
    sGatherEntry fMosaic[210], fRgb[210];
    int32_t fMosaicCount = 0, fRgbCount = 0;
};
constexpr sGreenGather MakeGreenGather()
{
    sGreenGather g{};
    const auto add = [&g](int32_t index, int32_t x, int32_t y) {
        const sGatherEntry e{int16_t(index), int8_t(x), int8_t(y)};
        if (((x + y) & 1) == 0)
            g.fMosaic[g.fMosaicCount++] = e;
        else
            g.fRgb[g.fRgbCount++] = e;
    };
    for (int32_t i = 0; i < 14; ++i)
        for (int32_t m = 0; m < 5; ++m) {
            const sXY p = kGreenSticks[i][m], shift = kSideShift[i];
            add(5 * i + m, p.fX, p.fY);
            add(70 + 10 * i + m, p.fX + shift.fX, p.fY + shift.fY);
            add(70 + 10 * i + 5 + m, p.fX - shift.fX, p.fY - shift.fY);
        }
    return g;
}
constexpr sGreenGather kGreenGather = MakeGreenGather();

double Variation(const sStatResult& r)
{
    if (r.fMean > 0.001)
        return r.fSigma / r.fMean;
    return r.fSigma < 0.001 ? 1.0 : r.fSigma * 1000;
}

bool StrictlyWithin(double v, const sStatResult& r)
{
    return r.fMean - r.fSigma < v && v < r.fMean + r.fSigma;
}

#if defined(ZR_CORRELAT_WIDE)
// The ratio sets of ChromaRatioMatchGr two lines at a time, both sets of each side by side (line
// h in lanes 0 and 1, h + 1 in lanes 2 and 3), each lane as the scalar form.
ZR_CORRELAT_AVX2 void RatioSetsGrWide(const double (*greens)[3], const double (*colours)[4], sStatResult* sets,
                                      double* variation)
{
    const __m256d half = _mm256_set1_pd(0.5), zero = _mm256_setzero_pd();
    for (int32_t h = 0; h < 6; h += 2) {
        __m256d sum = zero, squares = zero;
        for (int32_t m = 0; m < 3; ++m) {
            const __m256d g = _mm256_set_pd(greens[h + 1][m], greens[h + 1][m], greens[h][m], greens[h][m]);
            const __m256d c = _mm256_set_pd(colours[h + 1][m + 1], colours[h + 1][m], colours[h][m + 1], colours[h][m]);
            const __m256d sample = _mm256_blendv_pd(g, _mm256_div_pd(g, c), _mm256_cmp_pd(c, half, _CMP_GT_OQ));
            sum = _mm256_add_pd(sum, sample);
            squares = _mm256_add_pd(squares, _mm256_mul_pd(sample, sample));
        }
        correlat::StoreSetsQuad<false>(sum, squares, sets, variation, 2 * h);
    }
}
#endif
}   // namespace

double CDemosaicCorrelat::LineDistance(const double* s, const double* t) const
{
    double sum = 0;
    for (int32_t m = 0; m < 5; ++m)
        sum += s[m] + t[m];
    // Two lists of zeros have no level to compare with: as far apart as lists can be.
    if (!(sum > 0))
        return 1.0;
    return correlat::Dissimilarity(s, t, 5, fPassParams[27]);
}

// Both distances of s, to t and to u, as LineDistance gives them.
void CDemosaicCorrelat::LineDistancePair(const double* s, const double* t, const double* u, double& st,
                                         double& su) const
{
    double sumT = 0, sumU = 0;
    for (int32_t m = 0; m < 5; ++m) {
        sumT += s[m] + t[m];
        sumU += s[m] + u[m];
    }
    if (sumT > 0 && sumU > 0) {
        correlat::DissimilarityPair<5>(s, t, u, fPassParams[27], st, su, sScalarSticks);
        return;
    }
    st = LineDistance(s, t);
    su = LineDistance(s, u);
}

bool CDemosaicCorrelat::ChromaRatioMatchGr(const sGreenSite& site, int32_t& line, double& ratio, int32_t* set) const
{
#if defined(ZR_CORRELAT_WIDE)
    if (sWideSticks && !sScalarSticks) {
        return ChromaRatioMatchGrWide(site, line, ratio, set);
    }
#endif
    return ChromaRatioMatchGrBody(site, line, ratio, set, false);
}

#if defined(ZR_CORRELAT_WIDE)
ZR_CORRELAT_AVX2 bool CDemosaicCorrelat::ChromaRatioMatchGrWide(const sGreenSite& site, int32_t& line, double& ratio,
                                                                int32_t* set) const
{
    return ChromaRatioMatchGrBody(site, line, ratio, set, true);
}
#endif

ZR_CORRELAT_BODY bool CDemosaicCorrelat::ChromaRatioMatchGrBody(const sGreenSite& site, int32_t& line, double& ratio,
                                                                int32_t* set, bool wide) const
{
    const double* P = fPassParams;
    sStatResult sets[12];
    double variation[12];
    int32_t best = 0;
    double lineGreens[6][3], lineColours[6][4];
    for (int32_t line = 0; line < 6; ++line) {
        const sRatioLineGr& l = kRatioLinesGr[line];
        for (int32_t m = 0; m < 3; ++m) {
            const double g = site.Green(l.fGreen[m].fX, l.fGreen[m].fY);
            lineGreens[line][m] = g > 0.1 ? g : 1.0;
        }
        for (int32_t m = 0; m < 4; ++m)
            lineColours[line][m] = site.Red(l.fColour[m].fX, l.fColour[m].fY);
    }
#if defined(ZR_CORRELAT_WIDE)
    const bool linesTaken = wide && !sScalarSticks;
    if (linesTaken)
        RatioSetsGrWide(lineGreens, lineColours, sets, variation);
#else
    const bool linesTaken = false;
#endif
    for (int32_t line = 0; line < 6 && !linesTaken; ++line) {
        const double* greens = lineGreens[line];
        const double* colours = lineColours[line];
#if defined(__SSE2__)
        if (!sScalarSticks) {
            // Both sets of the line side by side, each lane as the scalar form below.
            const __m128d half = _mm_set1_pd(0.5), zero = _mm_setzero_pd();
            __m128d samples[3];
            for (int32_t m = 0; m < 3; ++m) {
                const __m128d c = _mm_set_pd(colours[m + 1], colours[m]);
                samples[m] = correlat::DivideWhere(_mm_cmpgt_pd(c, half), _mm_set1_pd(greens[m]), c);
            }
            __m128d mean = zero, sigma = zero;
            correlat::Stats3Pair(samples, mean, sigma);
            correlat::StoreSetsPair<false>(mean, sigma, sets, variation, 2 * line);
            continue;
        }
#endif
        for (int32_t s = 0; s < 2; ++s) {
            double samples[3];
            for (int32_t m = 0; m < 3; ++m) {
                const double c = colours[m + s];
                samples[m] = c > 0.5 ? greens[m] / c : greens[m];
            }
            sets[2 * line + s] = Stats3(samples);
            variation[2 * line + s] = Variation(sets[2 * line + s]);
        }
    }
    for (int32_t k = 0; k < 12; ++k)
        if (variation[k] < variation[best])
            best = k;
    assert(best >= 0 && best < 12);
    if (set)
        *set = best;
    const double V = variation[best];
    if (V > P[38])
        return false;

    const sRatioLineGr& l = kRatioLinesGr[best / 2];
    const int32_t s = best % 2;
    double leftRatio[3], rightRatio[3], leftGap[3], rightGap[3], left[3], right[3], g[3];
    for (int32_t m = 0; m < 3; ++m) {
        g[m] = site.Green(l.fGreen[m].fX, l.fGreen[m].fY);
        left[m] = site.Green(l.fLeft[m + s].fX, l.fLeft[m + s].fY);
        right[m] = site.Green(l.fRight[m + s].fX, l.fRight[m + s].fY);
        leftRatio[m] = left[m] > 0.5 ? g[m] / left[m] : g[m];
        rightRatio[m] = right[m] > 0.5 ? g[m] / right[m] : g[m];
        leftGap[m] = std::fabs(g[m] - left[m]);
        rightGap[m] = std::fabs(g[m] - right[m]);
    }
    const sStatResult LR = Stats3(leftRatio), RR = Stats3(rightRatio), LG = Stats3(leftGap), RG = Stats3(rightGap);
    const sStatResult Ls = Stats3(left), Rs = Stats3(right), Gs = Stats3(g);
    // 16-bit samples make a left ratio mean below epsilon a mean of zeros, so no division follows.
    if (LR.fMean < correlat::kEpsilon)
        return false;
    if (V > LR.fSigma / LR.fMean || V > Variation(RR))
        return false;
    if (StrictlyWithin(Gs.fMean, Ls) || StrictlyWithin(Gs.fMean, Rs))
        return false;
    if (Gs.fSigma * P[39] > LG.fMean || Gs.fSigma * P[39] > RG.fMean)
        return false;
    if (!(Gs.fMean > 0) || (LG.fMean / Gs.fMean < P[40] && RG.fMean / Gs.fMean < P[40]))
        return false;
    line = best / 2;
    ratio = sets[best].fMean;
    return true;
}

void CDemosaicCorrelat::GreenStickValues(const sGreenSite& site, int32_t k, double values[5]) const
{
    assert(k >= 0 && k < 14);
    for (int32_t m = 0; m < 5; ++m)
        values[m] = site.Green(kGreenSticks[k][m].fX, kGreenSticks[k][m].fY);
}

void CDemosaicCorrelat::ChooseGreenSiteSticks(const sGreenSite& site, const uint8_t firstCodes[4],
                                              sStickChoice& choice) const
{
#if defined(ZR_CORRELAT_WIDE)
    if (sWideSticks && !sScalarSticks) {
        ChooseGreenSiteSticksWide(site, firstCodes, choice);
        return;
    }
#endif
    ChooseGreenSiteSticksBody(site, firstCodes, choice, false);
}

#if defined(ZR_CORRELAT_WIDE)
ZR_CORRELAT_AVX2 void CDemosaicCorrelat::ChooseGreenSiteSticksWide(const sGreenSite& site, const uint8_t firstCodes[4],
                                                                   sStickChoice& choice) const
{
    ChooseGreenSiteSticksBody(site, firstCodes, choice, true);
}
#endif

ZR_CORRELAT_BODY void CDemosaicCorrelat::ChooseGreenSiteSticksBody(const sGreenSite& site, const uint8_t firstCodes[4],
                                                                   sStickChoice& choice, bool wide) const
{
    const double* P = fPassParams;
    double values[14 * 5 + 28 * 5];
    double* const sticks = values;
    double* const sides = values + 14 * 5;
    constexpr int32_t kMosaicReads = kGreenGather.fMosaicCount, kRgbReads = kGreenGather.fRgbCount;
    int32_t* const reads = fGreenReads;
    if (fGreenReadLayout[0] != site.fBayerWidth || fGreenReadLayout[1] != site.fRgbRow ||
        fGreenReadLayout[2] != site.fRgbColumn) {
        for (int32_t k = 0; k < kMosaicReads; ++k)
            reads[k] = kGreenGather.fMosaic[k].fY * site.fBayerWidth + kGreenGather.fMosaic[k].fX;
        for (int32_t k = 0; k < kRgbReads; ++k)
            reads[kMosaicReads + k] =
                kGreenGather.fRgb[k].fY * site.fRgbRow + kGreenGather.fRgb[k].fX * site.fRgbColumn + 1;
        fGreenReadLayout[0] = site.fBayerWidth;
        fGreenReadLayout[1] = site.fRgbRow;
        fGreenReadLayout[2] = site.fRgbColumn;
    }
    for (int32_t k = 0; k < kMosaicReads; ++k)
        values[kGreenGather.fMosaic[k].fIndex] = site.fMosaic[reads[k]];
    for (int32_t k = 0; k < kRgbReads; ++k)
        values[kGreenGather.fRgb[k].fIndex] = site.fRgb[reads[kMosaicReads + k]];
    // The statistics give each stick's mean, which its two line distances take.
    double deviations[28], cv[14], cvT[28], mean[14], sideMean[28];
    correlat::Variations<14, 5>(sticks, deviations, cv, sScalarSticks, mean, wide);
    correlat::Variations<28, 5>(sides, deviations, cvT, sScalarSticks, sideMean, wide);
    double w[14], difference[28];
    correlat::ShapeDifferences<14, 5>(sticks, sides, mean, sideMean, fPassParams[27], difference, sScalarSticks, wide);
    for (int32_t i = 0; i < 14; ++i) {
        const double* stick = sticks + 5 * i;
        double d0 = difference[2 * i], d1 = difference[2 * i + 1];
        // Greens are whole numbers of 0 or more: two lists sum to more than 0 (LineDistancePair's
        // test) exactly when one of their means is above 0; where a pair does not, LineDistancePair
        // takes the stick's two distances.
        if (!((mean[i] > 0 || sideMean[2 * i] > 0) && (mean[i] > 0 || sideMean[2 * i + 1] > 0)))
            LineDistancePair(stick, sides + 10 * i, sides + 10 * i + 5, d0, d1);
        choice.fSide[i] = d0 < d1 ? 2 * i : 2 * i + 1;
        w[i] = std::min(d0, d1) * P[18];
    }

    // The neighbours' vote: three of the four red and blue sites around decided along the
    // vertical (or the horizontal) line, so that stick is trusted more.
    const int32_t vertical = int32_t(std::count(firstCodes, firstCodes + 4, 0));
    const int32_t horizontal = int32_t(std::count(firstCodes, firstCodes + 4, 1));
    if (vertical >= 3)
        cv[0] /= 2;
    else if (horizontal >= 3)
        cv[1] /= 2;
    const double largest = *std::max_element(cv, cv + 14);
    for (int32_t i = 0; i < 14; ++i) {
        double cost = w[i] + cvT[choice.fSide[i]] + cv[i];
        if (largest < P[3] || cv[i] >= P[2])
            cost += 10;   // a site whose sticks are all smooth fails the trust test
        choice.fCost[i] = cost;
        choice.fVariation[i] = cv[i];
    }
    double alpha = 0;
    int32_t offset = 0;
    const double value = SelectWeightedStickValue(1, sticks, choice.fCost, choice.fBestCost, choice.fBest,
                                                  choice.fSecondCost, P[6], choice.fSecond, alpha);
    ResolveAxisPair(sticks, choice.fCost, choice.fBest, choice.fSecond, alpha, value, offset);
    choice.fWeight = alpha;
    choice.fTrusted = choice.fBestCost <= P[6];
}
