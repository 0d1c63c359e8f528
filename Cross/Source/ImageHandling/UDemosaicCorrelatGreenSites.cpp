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
#include <utility>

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
    int16_t fSlot;    // into the four-lane layout (below)
    int8_t fX, fY;
};
// The four-lane layout of the same samples: the sticks in four quads of four (sticks 4q to 4q + 3,
// the last quad's two spare lanes 0), each quad sample by sample with its four sticks side by
// side; then the side sticks 2i of the same quads, then the side sticks 2i + 1.
constexpr int32_t kLaneSamples = 3 * 4 * 5 * 4;
constexpr int32_t LaneSlot(int32_t index)
{
    if (index < 70)
        return ((index / 5 / 4) * 5 + index % 5) * 4 + index / 5 % 4;
    const int32_t j = index - 70, i = j / 10, side = j % 10 / 5;
    return 80 + (((side * 4) + i / 4) * 5 + j % 5) * 4 + i % 4;
}
struct sGreenGather {
    sGatherEntry fMosaic[210], fRgb[210];
    int32_t fMosaicCount = 0, fRgbCount = 0;
};
constexpr sGreenGather MakeGreenGather()
{
    sGreenGather g{};
    const auto add = [&g](int32_t index, int32_t x, int32_t y) {
        const sGatherEntry e{int16_t(index), int16_t(LaneSlot(index)), int8_t(x), int8_t(y)};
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
// The twelve sets of ChromaRatioMatchGr take their samples from 20 ratios, ten along the site's
// column and ten along its row: green k (k = 0..4 at offsets -4, -2, 0, 2, 4) over the colour
// before it (ratio 2k) and over the colour after it (2k + 1), the colours at -5, -3, .., 5. Line
// l's set s takes ratios 2 (kFirstGreen[l] + m) + s for m = 0, 1, 2 of its axis.
constexpr int32_t kLineAxis[6] = {0, 1, 0, 1, 1, 0};   // 0 the column, 1 the row
constexpr int32_t kFirstGreen[6] = {1, 1, 0, 0, 2, 2};
constexpr int32_t SetRatio(int32_t set, int32_t m)
{
    const int32_t line = set / 2;
    return 10 * kLineAxis[line] + 2 * (kFirstGreen[line] + m) + set % 2;
}

// The ratio sets of ChromaRatioMatchGr, each of the 20 ratios divided once and the sets four at a
// time (sets 4h to 4h + 3 side by side), each lane as the scalar form.
ZR_CORRELAT_AVX2 void RatioSetsGrWide(const sGreenSite& site, sStatResult* sets, double* variation)
{
    const uint16_t* mosaic = site.fMosaic;
    const uint16_t* rgb = site.fRgb;
    const int32_t bw = site.fBayerWidth, row = site.fRgbRow, column = site.fRgbColumn;
    // Greens (green sites, in the mosaic) and colours: on a red row red lies along the row in the
    // mosaic and along the column in the RGB image, on a blue row the other way round.
    alignas(32) double green[20], colour[20], ratio[20];
    for (int32_t k = 0; k < 5; ++k) {
        const double down = mosaic[(2 * k - 4) * bw], across = mosaic[2 * k - 4];
        green[2 * k] = green[2 * k + 1] = down > 0.1 ? down : 1.0;
        green[10 + 2 * k] = green[10 + 2 * k + 1] = across > 0.1 ? across : 1.0;
    }
    double column6[6], row6[6];
    for (int32_t j = 0; j < 6; ++j) {
        const int32_t at = 2 * j - 5;
        column6[j] = site.fRedRow ? rgb[at * row] : mosaic[at * bw];
        row6[j] = site.fRedRow ? mosaic[at] : rgb[at * column];
    }
    for (int32_t k = 0; k < 5; ++k) {
        colour[2 * k] = column6[k];
        colour[2 * k + 1] = column6[k + 1];
        colour[10 + 2 * k] = row6[k];
        colour[10 + 2 * k + 1] = row6[k + 1];
    }
    const __m256d half = _mm256_set1_pd(0.5), zero = _mm256_setzero_pd();
    for (int32_t q = 0; q < 20; q += 4) {
        const __m256d g = _mm256_load_pd(green + q), c = _mm256_load_pd(colour + q);
        _mm256_store_pd(ratio + q, _mm256_blendv_pd(g, _mm256_div_pd(g, c), _mm256_cmp_pd(c, half, _CMP_GT_OQ)));
    }
    for (int32_t h = 0; h < 12; h += 4) {
        __m256d sum = zero, squares = zero;
        for (int32_t m = 0; m < 3; ++m) {
            const __m256d sample = _mm256_set_pd(ratio[SetRatio(h + 3, m)], ratio[SetRatio(h + 2, m)],
                                                 ratio[SetRatio(h + 1, m)], ratio[SetRatio(h, m)]);
            sum = _mm256_add_pd(sum, sample);
            squares = _mm256_add_pd(squares, _mm256_mul_pd(sample, sample));
        }
        correlat::StoreSetsQuad<false>(sum, squares, sets, variation, h);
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
#if defined(ZR_CORRELAT_WIDE)
    const bool linesTaken = wide && !sScalarSticks;
    if (linesTaken)
        RatioSetsGrWide(site, sets, variation);
#else
    const bool linesTaken = false;
#endif
    double lineGreens[6][3], lineColours[6][4];
    for (int32_t line = 0; line < 6 && !linesTaken; ++line) {
        const sRatioLineGr& l = kRatioLinesGr[line];
        for (int32_t m = 0; m < 3; ++m) {
            const double g = site.Green(l.fGreen[m].fX, l.fGreen[m].fY);
            lineGreens[line][m] = g > 0.1 ? g : 1.0;
        }
        for (int32_t m = 0; m < 4; ++m)
            lineColours[line][m] = site.Red(l.fColour[m].fX, l.fColour[m].fY);
    }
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

namespace {
// The choice from each stick's variation (before the neighbours' vote), its weighted distance to
// the nearer side stick and that side stick's variation; `sticks` are the sticks' greens (only
// each stick's first, the site's own green, is read).
void FinishStickChoice(const CDemosaicCorrelat& d, const uint8_t firstCodes[4], double cv[14], const double w[14],
                       const double sideVariation[14], const double* sticks, sStickChoice& choice)
{
    const double* P = d.fPassParams;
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
        double cost = w[i] + sideVariation[i] + cv[i];
        if (largest < P[3] || cv[i] >= P[2])
            cost += 10;   // a site whose sticks are all smooth fails the trust test
        choice.fCost[i] = cost;
        choice.fVariation[i] = cv[i];
    }
    double alpha = 0;
    int32_t offset = 0;
    const double value = d.SelectWeightedStickValue(1, sticks, choice.fCost, choice.fBestCost, choice.fBest,
                                                    choice.fSecondCost, P[6], choice.fSecond, alpha);
    d.ResolveAxisPair(sticks, choice.fCost, choice.fBest, choice.fSecond, alpha, value, offset);
    choice.fWeight = alpha;
    choice.fTrusted = choice.fBestCost <= P[6];
}

#if defined(ZR_CORRELAT_WIDE)
// The four-lane form below divides the sticks' whole-number sums by 5 with a fused multiply-add
// correction; a processor with AVX2 but without it takes the body's four-lane instance.
const bool kProcessorRunsFma = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}();
ZR_CORRELAT_AVX2 void ChooseGreenSiteSticksAvx2(const CDemosaicCorrelat& d, const sGreenSite& site,
                                                const uint8_t firstCodes[4], sStickChoice& choice)
{
    d.ChooseGreenSiteSticksBody(site, firstCodes, choice, true);
}
#endif
}   // namespace

void CDemosaicCorrelat::ChooseGreenSiteSticks(const sGreenSite& site, const uint8_t firstCodes[4],
                                              sStickChoice& choice) const
{
    // The offsets of the greens the body reads for this site layout, made again when a site comes
    // with another (the four-lane form reads from offsets of its own).
    constexpr int32_t kMosaicReads = kGreenGather.fMosaicCount, kRgbReads = kGreenGather.fRgbCount;
    if (fGreenReadLayout[0] != site.fBayerWidth || fGreenReadLayout[1] != site.fRgbRow ||
        fGreenReadLayout[2] != site.fRgbColumn) {
        for (int32_t k = 0; k < kMosaicReads; ++k)
            fGreenReads[k] = kGreenGather.fMosaic[k].fY * site.fBayerWidth + kGreenGather.fMosaic[k].fX;
        for (int32_t k = 0; k < kRgbReads; ++k)
            fGreenReads[kMosaicReads + k] =
                kGreenGather.fRgb[k].fY * site.fRgbRow + kGreenGather.fRgb[k].fX * site.fRgbColumn + 1;
        fGreenReadLayout[0] = site.fBayerWidth;
        fGreenReadLayout[1] = site.fRgbRow;
        fGreenReadLayout[2] = site.fRgbColumn;
    }
#if defined(ZR_CORRELAT_WIDE)
    if (sWideSticks && !sScalarSticks) {
        if (kProcessorRunsFma)
            ChooseGreenSiteSticksWide(site, firstCodes, choice);
        else
            ChooseGreenSiteSticksAvx2(*this, site, firstCodes, choice);
        return;
    }
#endif
    ChooseGreenSiteSticksBody(site, firstCodes, choice, false);
}

#if defined(ZR_CORRELAT_WIDE)
namespace {
// The 210 greens of the four-lane layout come from 45 places around the site: each place is read
// once and copied into its slots, the places and slots constants of the code.
struct sLaneCopy {
    uint8_t fPlace, fSlot;
};
struct sLaneGather {
    sXY fPlace[64] = {};
    int32_t fPlaces = 0;
    sLaneCopy fCopy[210] = {};
};
constexpr sLaneGather MakeLaneGather()
{
    sLaneGather g{};
    int32_t copies = 0;
    const auto add = [&](int32_t index, int32_t x, int32_t y) {
        int32_t place = 0;
        while (place < g.fPlaces && (g.fPlace[place].fX != x || g.fPlace[place].fY != y))
            ++place;
        if (place == g.fPlaces)
            g.fPlace[g.fPlaces++] = sXY{x, y};
        g.fCopy[copies++] = sLaneCopy{uint8_t(place), uint8_t(LaneSlot(index))};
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
constexpr sLaneGather kLaneGather = MakeLaneGather();
static_assert(kLaneGather.fPlaces <= 64 && kLaneSamples <= 256);

template <int32_t kX, int32_t kY>
ZR_CORRELAT_AVX2 inline uint16_t GreenAt(const sGreenSite& site)
{
    if constexpr (((kX + kY) & 1) == 0)
        return site.fMosaic[kY * site.fBayerWidth + kX];
    else
        return site.fRgb[kY * site.fRgbRow + kX * site.fRgbColumn + 1];
}
template <size_t... kPlace, size_t... kCopy>
ZR_CORRELAT_AVX2 inline void GatherLanes(const sGreenSite& site, uint16_t* lanes, std::index_sequence<kPlace...>,
                                         std::index_sequence<kCopy...>)
{
    const uint16_t places[] = {GreenAt<kLaneGather.fPlace[kPlace].fX, kLaneGather.fPlace[kPlace].fY>(site)...};
    ((lanes[kLaneGather.fCopy[kCopy].fSlot] = places[kLaneGather.fCopy[kCopy].fPlace]), ...);
}

#define ZR_CORRELAT_AVX2_FMA __attribute__((target("avx2,fma")))
// x / 5 of whole numbers x from 0 to 5 * 65535^2, as the division gives it: the product with the
// nearest double to 1/5 is within an ulp of the quotient, its remainder exact in one fused
// multiply-add, and the correction lands on the correctly rounded quotient, which never lies
// within a tenth of an ulp of a tie for these x (every x of the range was checked against the
// division).
ZR_CORRELAT_AVX2_FMA inline __m256d DivideWholeBy5(__m256d x)
{
    const __m256d fifth = _mm256_set1_pd(0.2);
    const __m256d q = _mm256_mul_pd(x, fifth);
    return _mm256_fmadd_pd(_mm256_fnmadd_pd(q, _mm256_set1_pd(5.0), x), fifth, q);
}
// Sample k of a quad of the four-lane layout, four sticks side by side.
ZR_CORRELAT_AVX2 inline __m256d QuadSample(const uint16_t* quad, int32_t k)
{
    return _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(quad + 4 * k))));
}
// The sums, sums of squares, lowest and highest samples of four sticks of five greens (and their
// samples), each lane as correlat::Variations takes them for one stick, in its order.
struct sQuadSums {
    __m256d fSum, fSquares, fLow, fHigh;
};
ZR_CORRELAT_AVX2 inline sQuadSums QuadSums(const uint16_t* quad, __m256d v[5])
{
    const __m256d zero = _mm256_setzero_pd();
    sQuadSums s{zero, zero, zero, zero};
    for (int32_t k = 0; k < 5; ++k) {
        v[k] = QuadSample(quad, k);
        s.fSum = _mm256_add_pd(s.fSum, v[k]);
        s.fSquares = _mm256_add_pd(s.fSquares, _mm256_mul_pd(v[k], v[k]));
        // Greens are whole numbers, never NaN: the lowest and highest as the scalar form takes them.
        s.fLow = k == 0 ? v[k] : _mm256_min_pd(v[k], s.fLow);
        s.fHigh = k == 0 ? v[k] : _mm256_max_pd(v[k], s.fHigh);
    }
    return s;
}
// Their variations from the sums and the means (sum / 5), each lane as correlat::Variations.
ZR_CORRELAT_AVX2_FMA inline __m256d QuadVariation(const sQuadSums& s, __m256d mean)
{
    const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
    const __m256d variance = _mm256_sub_pd(DivideWholeBy5(s.fSquares), _mm256_mul_pd(mean, mean));
    // 0 for an even stick (hi - lo < 1) or a variance below 0, else its root.
    const __m256d none = _mm256_or_pd(_mm256_cmp_pd(_mm256_sub_pd(s.fHigh, s.fLow), one, _CMP_LT_OQ),
                                      _mm256_cmp_pd(variance, zero, _CMP_LT_OQ));
    const __m256d deviation = _mm256_andnot_pd(none, _mm256_sqrt_pd(variance));
    const __m256d relative = _mm256_cmp_pd(mean, _mm256_set1_pd(0.9), _CMP_GT_OQ);
    return _mm256_blendv_pd(deviation, _mm256_div_pd(deviation, mean), relative);
}
// The shape differences of four sticks (samples a, means ma) from four side sticks (b, mb), each
// lane as correlat::Dissimilarity.
ZR_CORRELAT_AVX2 inline __m256d QuadDissimilarity(const __m256d a[5], const __m256d b[5], __m256d ma, __m256d mb,
                                                  double share)
{
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    const __m256d e = _mm256_mul_pd(_mm256_set1_pd(share), _mm256_sub_pd(ma, mb));
    __m256d squares = zero;
    for (int32_t k = 0; k < 5; ++k) {
        const __m256d t = _mm256_sub_pd(_mm256_sub_pd(a[k], e), b[k]);
        squares = _mm256_add_pd(squares, _mm256_mul_pd(t, t));
    }
    const __m256d r = _mm256_sqrt_pd(_mm256_div_pd(squares, _mm256_set1_pd(5.0)));
    const __m256d levels = _mm256_add_pd(ma, mb);
    // levels > 0: r / levels limited to 0..1; else 1 where r > 0, 0 elsewhere.
    const __m256d D = _mm256_div_pd(r, levels);
    const __m256d below = _mm256_cmp_pd(D, zero, _CMP_LT_OQ), above = _mm256_cmp_pd(D, one, _CMP_GT_OQ);
    const __m256d limited = _mm256_andnot_pd(below, _mm256_blendv_pd(D, one, above));
    const __m256d lit = _mm256_cmp_pd(levels, zero, _CMP_GT_OQ);
    const __m256d flat = _mm256_and_pd(_mm256_cmp_pd(r, zero, _CMP_GT_OQ), one);
    return _mm256_blendv_pd(flat, limited, lit);
}
ZR_CORRELAT_AVX2 inline sQuadSums Choose(const sQuadSums& first, const sQuadSums& second, __m256d takeFirst)
{
    return {_mm256_blendv_pd(second.fSum, first.fSum, takeFirst),
            _mm256_blendv_pd(second.fSquares, first.fSquares, takeFirst),
            _mm256_blendv_pd(second.fLow, first.fLow, takeFirst), _mm256_blendv_pd(second.fHigh, first.fHigh, takeFirst)};
}
}   // namespace

// The body's choice with the greens read straight into the four-lane layout as 16-bit samples
// (converted four at a time), each quad of sticks measured against its two quads of side sticks
// while their samples are at hand, and only the nearer side stick's variation taken (the cost
// reads no other): the same figures, lane by lane.
ZR_CORRELAT_AVX2_FMA void CDemosaicCorrelat::ChooseGreenSiteSticksWide(const sGreenSite& site, const uint8_t firstCodes[4],
                                                                   sStickChoice& choice) const
{
    alignas(32) uint16_t lanes[kLaneSamples];
    // The last quads' spare lanes (sticks 14 and 15) read as 0; their figures are not used.
    for (int32_t quad = 3; quad < 12; quad += 4)
        for (int32_t k = 0; k < 5; ++k)
            lanes[(quad * 5 + k) * 4 + 2] = lanes[(quad * 5 + k) * 4 + 3] = 0;
    GatherLanes(site, lanes, std::make_index_sequence<size_t(kLaneGather.fPlaces)>(), std::make_index_sequence<210>());

    const double share = fPassParams[27], weight = fPassParams[18];
    alignas(32) double cv[16], mean[16], sideMean[2][16], difference[2][16], sideVariations[16];
    // In three rounds, so that the divisions and roots of different quads overlap: the sums and
    // means of every quad, then the sticks' variations and shape differences, then the nearer
    // side sticks' variations.
    alignas(32) double samples[12][5][4];
    sQuadSums sums[12];
    __m256d means[12];
    for (int32_t q = 0; q < 12; ++q) {
        __m256d v[5];
        sums[q] = QuadSums(lanes + 20 * q, v);
        means[q] = DivideWholeBy5(sums[q].fSum);
        for (int32_t k = 0; k < 5; ++k)
            _mm256_store_pd(samples[q][k], v[k]);
    }
    __m256d takeFirst[4];
    for (int32_t q = 0; q < 4; ++q) {
        __m256d a[5], b0[5], b1[5];
        for (int32_t k = 0; k < 5; ++k) {
            a[k] = _mm256_load_pd(samples[q][k]);
            b0[k] = _mm256_load_pd(samples[4 + q][k]);
            b1[k] = _mm256_load_pd(samples[8 + q][k]);
        }
        _mm256_store_pd(cv + 4 * q, QuadVariation(sums[q], means[q]));
        const __m256d d0 = QuadDissimilarity(a, b0, means[q], means[4 + q], share);
        const __m256d d1 = QuadDissimilarity(a, b1, means[q], means[8 + q], share);
        _mm256_store_pd(mean + 4 * q, means[q]);
        _mm256_store_pd(sideMean[0] + 4 * q, means[4 + q]);
        _mm256_store_pd(sideMean[1] + 4 * q, means[8 + q]);
        _mm256_store_pd(difference[0] + 4 * q, d0);
        _mm256_store_pd(difference[1] + 4 * q, d1);
        // The nearer side stick (the second of two as near), as the choice below takes it.
        takeFirst[q] = _mm256_cmp_pd(d0, d1, _CMP_LT_OQ);
    }
    for (int32_t q = 0; q < 4; ++q)
        _mm256_store_pd(sideVariations + 4 * q,
                        QuadVariation(Choose(sums[4 + q], sums[8 + q], takeFirst[q]),
                                      _mm256_blendv_pd(means[8 + q], means[4 + q], takeFirst[q])));
    double w[14], sideVariation[14];
    for (int32_t i = 0; i < 14; ++i) {
        const double d0 = difference[0][i], d1 = difference[1][i];
        choice.fSide[i] = d0 < d1 ? 2 * i : 2 * i + 1;
        sideVariation[i] = sideVariations[i];
        w[i] = std::min(d0, d1) * weight;
        // Greens are whole numbers of 0 or more: two lists sum to more than 0 (LineDistancePair's
        // test) exactly when one of their means is above 0; where a pair does not, LineDistancePair
        // takes the stick's two distances, and the side stick they choose its variation.
        if (!((mean[i] > 0 || sideMean[0][i] > 0) && (mean[i] > 0 || sideMean[1][i] > 0))) {
            double stick[5], sides[10], e0 = 0, e1 = 0, deviation = 0;
            const int32_t slot = (i / 4) * 20 + i % 4;
            for (int32_t k = 0; k < 5; ++k) {
                stick[k] = lanes[slot + 4 * k];
                sides[k] = lanes[80 + slot + 4 * k];
                sides[5 + k] = lanes[160 + slot + 4 * k];
            }
            LineDistancePair(stick, sides, sides + 5, e0, e1);
            choice.fSide[i] = e0 < e1 ? 2 * i : 2 * i + 1;
            correlat::Variations<1, 5>(e0 < e1 ? sides : sides + 5, &deviation, sideVariation + i, true);
            w[i] = std::min(e0, e1) * weight;
        }
    }
    // The selection reads each stick's first green, the site's own.
    double sticks[14 * 5];
    for (int32_t i = 0; i < 14; ++i)
        sticks[5 * i] = site.fMosaic[0];
    FinishStickChoice(*this, firstCodes, cv, w, sideVariation, sticks, choice);
}
#endif

ZR_CORRELAT_BODY void CDemosaicCorrelat::ChooseGreenSiteSticksBody(const sGreenSite& site, const uint8_t firstCodes[4],
                                                                   sStickChoice& choice, bool wide) const
{
    double values[14 * 5 + 28 * 5];
    double* const sticks = values;
    double* const sides = values + 14 * 5;
    constexpr int32_t kMosaicReads = kGreenGather.fMosaicCount, kRgbReads = kGreenGather.fRgbCount;
    const int32_t* const reads = fGreenReads;
    for (int32_t k = 0; k < kMosaicReads; ++k)
        values[kGreenGather.fMosaic[k].fIndex] = site.fMosaic[reads[k]];
    for (int32_t k = 0; k < kRgbReads; ++k)
        values[kGreenGather.fRgb[k].fIndex] = site.fRgb[reads[kMosaicReads + k]];
    // The statistics give each stick's mean, which its two line distances take.
    double deviations[28], cv[14], cvT[28], mean[14], sideMean[28];
    correlat::Variations<14, 5>(sticks, deviations, cv, sScalarSticks, mean, wide);
    correlat::Variations<28, 5>(sides, deviations, cvT, sScalarSticks, sideMean, wide);
    double w[14], difference[28], sideVariation[14];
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
        sideVariation[i] = cvT[choice.fSide[i]];
        w[i] = std::min(d0, d1) * fPassParams[18];
    }
    FinishStickChoice(*this, firstCodes, cv, w, sideVariation, sticks, choice);
}
