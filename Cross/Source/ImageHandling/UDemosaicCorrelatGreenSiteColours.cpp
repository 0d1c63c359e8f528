// Red and blue at the green sites the no-gradient pass left open, and the desaturation of high
// chroma gradients that follows in highlight mode.
//
// Offsets here are (dx, dy): dx to the right, dy downward in the mosaic. At a green site on a red
// row red lies left and right and blue above and below; on a blue row the other way round.
#include "UDebugManager.h"
#include "UDemosaicCorrelat.h"
#include "UDemosaicCorrelatInternal.h"
#include "UGenImage.h"
#include "UGridMap.h"
#include "UMosaicImage.h"
#include "URgbImage.h"
#include "UTaskQueues.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <new>

using correlat::Clamp16;
using correlat::kEpsilon;

namespace {
constexpr double QGREENREDSANINTYLIMLOW = 0.001;
constexpr double kRatioHigh = 16.0;
// The nearest doubles strictly inside (0.001, 16).
const double kRatioLowestInside = std::nextafter(QGREENREDSANINTYLIMLOW, 1.0);
const double kRatioHighestInside = std::nextafter(kRatioHigh, 0.0);

struct sXY {
    int32_t fX, fY;
};
// Per stick code, for a colour whose samples lie left and right: the greens A and B of the two
// lines beside the stick, and the n colour samples C and D on them.
struct sStickLines {
    sXY fA[5], fB[5], fC[3], fD[3];
    int32_t fN;
};
constexpr sStickLines kStickLines[14] = {
    {{{-1, -2}, {-1, -1}, {-1, 0}, {-1, 1}, {-1, 2}},
     {{1, -2}, {1, -1}, {1, 0}, {1, 1}, {1, 2}},
     {{-1, -2}, {-1, 0}, {-1, 2}},
     {{1, -2}, {1, 0}, {1, 2}},
     3},
    {{{-2, 0}, {-1, 0}, {0, 0}, {1, 0}, {2, 0}},
     {{-2, 0}, {-1, 0}, {0, 0}, {1, 0}, {2, 0}},
     {{-1, 0}, {1, 0}},
     {{-1, 0}, {1, 0}},
     2},
    {{{-1, -4}, {-1, -3}, {-1, -2}, {-1, -1}, {-1, 0}},
     {{1, -4}, {1, -3}, {1, -2}, {1, -1}, {1, 0}},
     {{-1, 0}, {-1, -2}, {-1, -4}},
     {{1, 0}, {1, -2}, {1, -4}},
     3},
    {{{-4, 0}, {-3, 0}, {-2, 0}, {-1, 0}, {0, 0}},
     {{-4, 0}, {-3, 0}, {-2, 0}, {-1, 0}, {0, 0}},
     {{-3, 0}, {-1, 0}},
     {{-3, 0}, {-1, 0}},
     2},
    {{{4, 0}, {3, 0}, {2, 0}, {1, 0}, {0, 0}},
     {{4, 0}, {3, 0}, {2, 0}, {1, 0}, {0, 0}},
     {{3, 0}, {1, 0}},
     {{3, 0}, {1, 0}},
     2},
    {{{-1, 4}, {-1, 3}, {-1, 2}, {-1, 1}, {-1, 0}},
     {{1, 4}, {1, 3}, {1, 2}, {1, 1}, {1, 0}},
     {{-1, 2}, {-1, 4}, {-1, 0}},
     {{1, 2}, {1, 4}, {1, 0}},
     3},
    {{{0, -2}, {0, -1}, {0, 0}, {-1, 0}, {-2, 0}}, {{0, -2}, {0, -1}, {0, 0}, {-1, 0}, {-2, 0}}, {{-1, 0}}, {{-1, 0}}, 1},
    {{{0, -2}, {0, -1}, {0, 0}, {1, 0}, {2, 0}}, {{0, -2}, {0, -1}, {0, 0}, {1, 0}, {2, 0}}, {{1, 0}}, {{1, 0}}, 1},
    {{{0, 2}, {0, 1}, {0, 0}, {-1, 0}, {-2, 0}}, {{0, 2}, {0, 1}, {0, 0}, {-1, 0}, {-2, 0}}, {{-1, 0}}, {{-1, 0}}, 1},
    {{{0, 2}, {0, 1}, {0, 0}, {1, 0}, {2, 0}}, {{0, 2}, {0, 1}, {0, 0}, {1, 0}, {2, 0}}, {{1, 0}}, {{1, 0}}, 1},
    {{{-1, -3}, {-1, -2}, {-1, -1}, {-1, 0}, {-1, 1}},
     {{1, -3}, {1, -2}, {1, -1}, {1, 0}, {1, 1}},
     {{-1, -2}, {-1, 0}},
     {{1, -2}, {1, 0}},
     2},
    {{{-3, 0}, {-2, 0}, {-1, 0}, {0, 0}, {1, 0}},
     {{-3, 0}, {-2, 0}, {-1, 0}, {0, 0}, {1, 0}},
     {{-3, 0}, {-1, 0}},
     {{-3, 0}, {-1, 0}},
     2},
    {{{3, 0}, {2, 0}, {1, 0}, {0, 0}, {-1, 0}},
     {{3, 0}, {2, 0}, {1, 0}, {0, 0}, {-1, 0}},
     {{3, 0}, {1, 0}},
     {{3, 0}, {1, 0}},
     2},
    {{{-1, 3}, {-1, 2}, {-1, 1}, {-1, 0}, {-1, -1}},
     {{1, 3}, {1, 2}, {1, 1}, {1, 0}, {1, -1}},
     {{-1, 2}, {-1, 0}},
     {{1, 2}, {1, 0}},
     2},
};
// For a colour above and below, code k reads the lines of kTranspose[k] with x and y exchanged.
constexpr int32_t kTranspose[14] = {1, 0, 3, 2, 5, 4, 6, 8, 7, 9, 11, 10, 13, 12};

uint8_t* RowOf(const CGenImage& image, int32_t y)
{
    return static_cast<uint8_t*>(image.fBuffer) + int64_t(y) * image.fRowBytes;
}

CGenImage* CopyRGB(const CGenImage& source)
{
    return new (std::nothrow) CGenImage(source, CGenImage::eAllocateCopy);
}

// The groups of direction codes, by the neighbours a site is compared with: 0 left and right,
// 1 up and down, 2 up-left and down-right, 3 up-right and down-left; -1 none.
int32_t NeighbourPair(int32_t code)
{
    switch (code) {
    case 0: case 2: case 5: case 10: case 13:
    case 16: case 19: case 20: case 23:
        return 0;
    case 1: case 3: case 4: case 11: case 12:
    case 17: case 18: case 21: case 22:
        return 1;
    case 6: case 9:
        return 2;
    case 7: case 8:
        return 3;
    default:
        return -1;
    }
}
}   // namespace

CGenImage* (*CDemosaicCorrelat::sCopyRGB)(const CGenImage& source) = &CopyRGB;

double CDemosaicCorrelat::StickEstimate(const sGreenSite& site, int32_t code, const double stick[5],
                                        bool horizontal) const
{
    assert(code >= 0 && code < 14);
    const sStickLines& L = kStickLines[horizontal ? code : kTranspose[code]];
    const auto at = [&](sXY p) { return horizontal ? p : sXY{p.fY, p.fX}; };
    const auto colour = [&](sXY p) { return double(site.fMosaic[p.fY * site.fBayerWidth + p.fX]); };
    double A[5], B[5], sumA = 0, sumB = 0, sumC = 0, sumD = 0;
    for (int32_t m = 0; m < 5; ++m) {
        const sXY a = at(L.fA[m]), b = at(L.fB[m]);
        A[m] = site.Green(a.fX, a.fY);
        B[m] = site.Green(b.fX, b.fY);
        sumA += A[m];
        sumB += B[m];
    }
    const int32_t n = L.fN;
    assert((1 == n) || (2 == n) || (3 == n));
    for (int32_t m = 0; m < n; ++m) {
        sumC += colour(at(L.fC[m]));
        sumD += colour(at(L.fD[m]));
    }
    double dA = 0, dB = 0;
    LineDistancePair(stick, A, B, dA, dB);
    const double alphaN = dA + dB > kEpsilon ? dA / (dA + dB) : 0.5;
    assert(alphaN <= 1.0);
    const double rC = 5 * sumC / (n * sumA + 0.5), rD = 5 * sumD / (n * sumB + 0.5);
    const double g0 = site.fMosaic[0];
    double est = g0 * (alphaN * rD + (1 - alphaN) * rC);
    est = correlat::PlaceBetweenLines(est, g0, sumA / 5, sumC / n, sumB / 5, sumD / n);
    return DeSatHighCromagrad(est, g0, rC, rD);
}

uint16_t CDemosaicCorrelat::GreenSiteFallback(const sGreenSite& site, int32_t code, bool horizontal, double ret,
                                              double alpha) const
{
    const int32_t dx = horizontal ? 1 : 0, dy = horizontal ? 0 : 1;
    const int32_t bw = site.fBayerWidth;
    const double m = (double(site.fMosaic[-dy * bw - dx]) + site.fMosaic[dy * bw + dx]) / 2;
    if (code == 32)
        return Clamp16(Blend2(m, ret, alpha));
    const double g0 = site.fMosaic[0];
    if (!(m > fPassParams[42]))
        return Clamp16(g0);
    // Greens of 0 beside bright colour samples have no ratio to give: the colour mean stands.
    const double before = site.Green(-dx, -dy), after = site.Green(dx, dy);
    const double greens = (before + after) / 2;
    if (!(greens > 0))
        return Clamp16(Blend2(m, ret, alpha));
    double v = g0 / (greens / m);
    // Between a colour and white (a one-pixel red gap between two white lines, a cup's white rim
    // over a red saucer) the ratio of the two means is neither side's, and the site's colour came
    // out a dark dot below both neighbours. Where the ratio's answer lies outside the two colour
    // samples, each neighbour's ratio counts by how near its green lies to the site's, when the
    // site's side so found is clearly coloured (in a grey beyond the sampling limit the ratio of
    // the means stands).
    const double cBefore = site.fMosaic[-dy * bw - dx], cAfter = site.fMosaic[dy * bw + dx];
    // On the edge itself (the site's green between the neighbours' greens) the site takes its
    // place between the two colour samples.
    v = correlat::PlaceBetweenLines(v, g0, before, cBefore, after, cAfter);
    if (v < std::min(cBefore, cAfter) || v > std::max(cBefore, cAfter)) {
        const double wBefore = correlat::LevelWeight(before, g0), wAfter = correlat::LevelWeight(after, g0);
        const double side = (wBefore * cBefore + wAfter * cAfter) / (wBefore * before + wAfter * after);
        if (side > correlat::kClearColourRatio || correlat::kClearColourRatio * side < 1)
            v = g0 * side;
    }
    return Clamp16(Blend2(v, ret, alpha));
}

uint16_t CDemosaicCorrelat::RedatGreen(const sGreenSite& site, const uint8_t firstCodes[4], uint8_t* codeA,
                                       uint8_t* codeB, double& q, double record[5], double mGR, double alpha,
                                       bool horizontal)
{
    const double g0 = site.fMosaic[0];
    const double ret =
        correlat::MoireBoundsAtGreen(alpha > 0.1 && mGR > 0.00001 ? g0 / mGR : -1, site.fMosaic, site.fBayerWidth, horizontal, mGR);
    if (alpha > 0.9) {
        assert(mGR > QGREENREDSANINTYLIMLOW);
        *codeA = *codeB = 34;
        return Clamp16(ret);
    }
    int32_t line = 0;
    double ratio = 0;
    if (ChromaRatioMatchGr(site, line, ratio) && ratio > 0) {
        *codeA = *codeB = uint8_t(line);
        GreenStickValues(site, line, record);
        return Clamp16(Blend2(g0 / ratio, ret, alpha));
    }
    ++fStickStageRuns;
    sStickChoice choice;
    ChooseGreenSiteSticks(site, firstCodes, choice);
    q = choice.fWeight;
    if (!choice.fTrusted || choice.fBest < 0 || choice.fBest > 13) {
        *codeA = g0 > fPassParams[42] ? 33 : 32;
        return GreenSiteFallback(site, *codeA, horizontal, ret, alpha);
    }
    // Without a second stick the best one stands alone.
    const int32_t b = choice.fBest, s = choice.fSecond >= 0 && choice.fSecond < 14 ? choice.fSecond : b;
    if (s == b)
        q = 0;
    *codeA = uint8_t(b);
    *codeB = uint8_t(s);
    GreenStickValues(site, b, record);
    const double eb = StickEstimate(site, b, record, horizontal);
    GreenStickValues(site, s, record);
    const double es = StickEstimate(site, s, record, horizontal);
    return Clamp16(Blend2((1 - q) * eb + q * es, ret, alpha));
}

uint16_t CDemosaicCorrelat::BlueatGreen(const sGreenSite& site, int32_t codeA, int32_t codeB, const double record[5],
                                        double q, double mGB, double alpha, bool horizontal) const
{
    const double g0 = site.fMosaic[0];
    const double ret =
        correlat::MoireBoundsAtGreen(alpha > 0.1 && mGB > 0.00001 ? g0 / mGB : -1, site.fMosaic, site.fBayerWidth, horizontal, mGB);
    if (alpha > 0.9) {
        assert(mGB > QGREENREDSANINTYLIMLOW);
        return Clamp16(ret);
    }
    double estimates[2] = {0, 0};
    const int32_t codes[2] = {codeA, codeB};
    for (int32_t i = 0; i < 2; ++i) {
        if (codes[i] == 32 || codes[i] == 33)
            return GreenSiteFallback(site, codes[i], horizontal, ret, alpha);
        assert(codes[i] >= 0 && codes[i] < 14);
        estimates[i] = StickEstimate(site, std::clamp(codes[i], 0, 13), record, horizontal);
    }
    return Clamp16(Blend2((1 - q) * estimates[0] + q * estimates[1], ret, alpha));
}

void CDemosaicCorrelat::GreenSiteMoireGuidance(int32_t y, int32_t x, double& mGR, double& mGB, double& alpha)
{
    mGR = mGB = alpha = 0;
    if (!fMoireMask || fMoireGridSize <= 0)
        return;
    const int32_t cy = y / fMoireGridSize, cx = x / fMoireGridSize;
    const CGenImage& mask = *fMoireMask;
    const auto level = [&](int32_t row, int32_t column) -> int32_t {
        if (row < 0 || column < 0 || row >= mask.fHeight || column >= mask.fWidth)
            return 0;
        return RowOf(mask, row)[int64_t(column) * mask.fChannels];
    };
    const int32_t own = level(cy, cx);
    if (own == 0)
        return;
    alpha = own > fMoireFullLevel ? 1.0 : own < 20 ? 0.0 : (own - 19) * 0.125;
    // One set of flags for both channels: the grid unflags a cell it cannot use.
    uint8_t flags[4] = {1, uint8_t(level(cy, cx + 1) > 19), uint8_t(level(cy + 1, cx) > 19),
                        uint8_t(level(cy + 1, cx + 1) > 19)};
    int32_t n = 0;
    double red = 0, blue = 0;
    if (fMoireGrid) {
        red = fMoireGrid->GetValueAt(x, 0, flags, n);
        blue = fMoireGrid->GetValueAt(x, 1, flags, n);
    }
    double fallback[2] = {1.0, 1.0};
    if (fMoireChroma && cy < fMoireChroma->fHeight && cx < fMoireChroma->fWidth && fMoireChroma->fChannels >= 2 &&
        fMoireChroma->fType == CGenImage::eTypeFloat) {
        const auto* cell = reinterpret_cast<const float*>(RowOf(*fMoireChroma, cy)) + 2 * cx;
        fallback[0] = cell[0], fallback[1] = cell[1];
    }
    if (n <= 0) {
        mGR = fallback[0], mGB = fallback[1];
    } else {
        const auto usable = [](double v) { return v >= QGREENREDSANINTYLIMLOW && v <= kRatioHigh; };
        mGR = usable(red) ? red : fallback[0];
        mGB = usable(blue) ? blue : fallback[1];
        if (n < 3)
            alpha = std::min(alpha, 0.25 * n);
    }
    // The ratios the passes divide by must lie strictly inside (0.001, 16) wherever three or more
    // cells carry them and wherever the moire value decides alone; the moire stage should never
    // hand over others. Any that come anyway are clamped into the range, and said once per run.
    if (n >= 3 || alpha > 0.9) {
        for (double* ratio : {&mGR, &mGB}) {
            if (*ratio > QGREENREDSANINTYLIMLOW && *ratio < kRatioHigh)
                continue;
            if (!fRatioClampLogged) {
                DebugMessage("CDemosaicCorrelat: moire ratio %g at green site (%d, %d) outside (0.001, 16), clamped",
                             *ratio, x, y);
                fRatioClampLogged = true;
            }
            *ratio = std::isnan(*ratio) ? 1.0 : std::clamp(*ratio, kRatioLowestInside, kRatioHighestInside);
        }
    }
}

bool CDemosaicCorrelat::RedBlueatGreenPass()
{
    int32_t endRow = 0, R = 0, REnd = 0, D = 0;
    const int32_t r0 = GetBayerRowRange(6, 6, endRow, R, REnd, D);
    if (r0 >= endRow)
        return true;
    const int32_t Xs = fBayerXStart, Xe = fMaxXBayerRgb - 6;
    const int32_t bw = fBayerWidth, inc = fRgbXIncrement, rowSamples = 3 * fRgbWidth;
    auto* mosaic = static_cast<uint16_t*>(fBayerImage->fBuffer);
    auto* rgb = static_cast<uint16_t*>(fRGBImage->fBuffer);
    [[maybe_unused]] const int64_t rgbSamples = int64_t(rowSamples) * fRgbHeight;
    uint8_t scratch[2] = {0, 0};   // the codes of a walk without a code image (tests)
    const uint8_t noCodes[4] = {255, 255, 255, 255};
    // The lines and sticks of a site read greens and colours of the RGB image up to 5 samples
    // away. The walk at 270 degrees starts on the area's first row, where those above lie outside
    // the image (they would wrap into another row of it): such sites take the mean of their two
    // colour neighbours in the mosaic (code 32), as the other-chroma pass does near its edges.
    constexpr int32_t kLineReach = 5;
    const int32_t areaColumns = fMaxXBayerRgb - fBayerXStart, areaRows = fMaxYBayerRgb - fBayerYStart;

    for (int32_t y = r0; R != REnd && D != rowSamples && y < endRow && y < fMaxYBayerRgb;
         ++y, R += fRgbYIncrement, D += fRgbXYIncrement) {
        if (fMoireGrid)
            fMoireGrid->Setup_Y(y);
        const bool redRow = (y & 1) == 0;
        // Green sites: odd columns on red rows, even columns on blue rows.
        const int32_t parity = redRow ? 1 : 0;
        const int32_t x0 = Xs + 6 + ((Xs + 6 + parity) & 1);
        const int32_t xEnd = Xe - ((Xe + parity) & 1);
        const uint16_t* line = mosaic + int64_t(y) * bw;
        uint16_t* rgbLine = rgb + int64_t(R) * rowSamples + D;
        int32_t index = fRgbXStart + (x0 - Xs) * inc;
        for (int32_t x = x0; x < xEnd; x += 2, index += 2 * inc) {
            uint16_t* pixel = rgbLine + index;
            assert(pixel >= rgb && pixel + 3 <= rgb + rgbSamples);   // fRGBImage->Validate_Address
            if (pixel[0] != 0) {
                assert(pixel[2] != 0);   // red and blue are set together or not at all
                continue;
            }
            double mGR = 0, mGB = 0, alpha = 0;
            GreenSiteMoireGuidance(y, x, mGR, mGB, alpha);
            const sGreenSite site{line + x, pixel, bw, inc, fRgbLines1Down[0], redRow};
            uint8_t* codes = fGradAB ? RowOf(*fGradAB, y) + 2 * x : scratch;
            const int32_t i = x - fBayerXStart, j = y - fBayerYStart;
            if (i < kLineReach || i >= areaColumns - kLineReach || j < kLineReach || j >= areaRows - kLineReach) {
                const double g0 = site.fMosaic[0];
                const double retR = correlat::MoireBoundsAtGreen(alpha > 0.1 && mGR > 0.00001 ? g0 / mGR : -1,
                                                                 site.fMosaic, bw, redRow, mGR);
                const double retB = correlat::MoireBoundsAtGreen(alpha > 0.1 && mGB > 0.00001 ? g0 / mGB : -1,
                                                                 site.fMosaic, bw, !redRow, mGB);
                codes[0] = codes[1] = 32;
                pixel[0] = GreenSiteFallback(site, 32, redRow, retR, alpha);
                if (pixel[2] == 0)
                    pixel[2] = GreenSiteFallback(site, 32, !redRow, retB, alpha);
                continue;
            }
            uint8_t firstCodes[4];
            if (fGradAB) {
                firstCodes[0] = RowOf(*fGradAB, y - 1)[2 * x];
                firstCodes[1] = codes[-2];
                firstCodes[2] = codes[2];
                firstCodes[3] = RowOf(*fGradAB, y + 1)[2 * x];
            } else {
                std::copy(noCodes, noCodes + 4, firstCodes);
            }
            double q = 1.0, record[5] = {};
            pixel[0] = RedatGreen(site, firstCodes, codes, codes + 1, q, record, mGR, alpha, redRow);
            if (pixel[2] == 0)
                pixel[2] = BlueatGreen(site, codes[0], codes[1], record, q, mGB, alpha, !redRow);
        }
        if (y % 64 == 0 && fTaskQueues) {
            if (fTaskQueues->IsAborted())
                return false;
            fProgressCount += 4;
            fTaskQueues->ReportProgress(fProgressCount);
        }
    }
    return true;
}

bool CDemosaicCorrelat::MatchConfig(int32_t code, int32_t neighbour)
{
    const int32_t a = NeighbourPair(code), b = NeighbourPair(neighbour);
    if (a < 0 || b < 0)
        return false;
    if (a >= 2)
        return code == neighbour;
    // Straight sticks (below 16) and short ones (16 and up) form separate groups.
    return a == b && (code < 16) == (neighbour < 16);
}

void CDemosaicCorrelat::DeSatHighCromagradConfig(int32_t y, int32_t x, const uint16_t* copy, uint16_t* pixel)
{
    const double* P = fPassParams;
    const uint8_t* codes = RowOf(*fGradAB, y) + 2 * x;
    const int32_t w = codes[0];
    assert(w < 35);
    const int32_t pair = NeighbourPair(w);
    if (pair < 0)
        return;
    const int32_t down = fRgbLines1Down[0];
    // Neighbour 0 and 1 as (dx, dy), and their RGB offsets.
    static constexpr int32_t kSteps[4][2][2] = {
        {{-1, 0}, {1, 0}}, {{0, -1}, {0, 1}}, {{-1, -1}, {1, 1}}, {{1, -1}, {-1, 1}}};
    // A neighbour outside the mosaic or the RGB image (the walk's first and last rows when the
    // area has no margin) takes no part.
    const auto* rgb = static_cast<const uint16_t*>(fRGBImage->fBuffer);
    const int64_t rgbSamples = int64_t(3) * fRgbWidth * fRgbHeight;
    int32_t offset[2];
    bool match[2];
    for (int32_t i = 0; i < 2; ++i) {
        const int32_t dx = kSteps[pair][i][0], dy = kSteps[pair][i][1];
        offset[i] = dy * down + (dx < 0 ? fRgb1Left : dx > 0 ? fRgb1Right : 0);
        const int64_t at = (pixel - rgb) + offset[i];
        const bool inside = y + dy >= 0 && y + dy < fBayerHeight && x + dx >= 0 && x + dx < fBayerWidth &&
                            at >= 0 && at + 3 <= rgbSamples;
        match[i] = inside && MatchConfig(w, RowOf(*fGradAB, y + dy)[2 * (x + dx)]);
    }
    if (!match[0] && !match[1])
        return;
    const double R = copy[0], G = copy[1], B = copy[2];
    double Rn[2] = {0, 0}, Gn[2] = {0, 0}, Bn[2] = {0, 0};
    bool ok[2] = {match[0], match[1]};
    for (int32_t i = 0; i < 2; ++i)
        if (match[i]) {
            Rn[i] = copy[offset[i]];
            Gn[i] = copy[offset[i] + 1];
            Bn[i] = copy[offset[i] + 2];
        }
    int32_t p = 0;
    if (std::fabs(G - Gn[1]) <= std::fabs(G - Gn[0]))
        p = match[1] ? 1 : 0;
    else
        p = match[0] ? 0 : 1;
    for (int32_t i = 0; i < 2; ++i) {
        const double ratio = G > Gn[i] ? Gn[i] / (G + kEpsilon) : Gn[i] > G ? G / (Gn[i] + kEpsilon) : 1.0;
        assert(ratio <= 1.0);
        if (ratio < P[31])
            ok[i] = false;
    }
    if (!ok[0] && !ok[1])
        return;
    const double rS = R / (B + 1);
    double r[2], prod[2];
    for (int32_t i = 0; i < 2; ++i) {
        r[i] = Rn[i] / (Bn[i] + 1);
        if ((r[i] > rS && (rS > P[34] || r[i] < P[35])) || (rS > r[i] && (rS < P[35] || r[i] > P[34])))
            ok[i] = false;
    }
    if (!ok[0] && !ok[1])
        return;
    for (int32_t i = 0; i < 2; ++i) {
        prod[i] = r[i] * rS;
        if (prod[i] < P[32] || prod[i] > P[33])
            ok[i] = false;
    }
    if (!ok[0] && !ok[1])
        return;
    const int32_t c = ok[0] && ok[1] ? p : ok[0] ? 0 : 1;
    const double rc = r[c], pc = prod[c];
    const double f = (rc > rS && pc < 1) || (rc <= rS && pc >= 1) ? rc : rS;
    const double up = f > 1 ? f : 1 / (f + kEpsilon), dn = f > 1 ? 1 / (f + kEpsilon) : f;
    // Red or blue, whichever lies further from the site's green, moves toward the other.
    const auto change = [&](double r0, double b0, double& r1, double& b1) {
        r1 = r0;
        b1 = b0;
        if (std::fabs(G - b0) > std::fabs(G - r0))
            b1 = b0 <= r0 ? b0 * up : b0 * dn;
        else
            r1 = r0 <= b0 ? r0 * up : r0 * dn;
    };
    double newR = 0, newB = 0, newRC = 0, newBC = 0;
    change(R, B, newR, newB);
    change(Rn[c], Bn[c], newRC, newBC);
    assert(newR >= .0 && newR <= 65536.0 && newB >= .0 && newB <= 65536.0);
    assert(newRC >= .0 && newRC <= 65536.0 && newBC >= .0 && newBC <= 65536.0);
    const auto distance = [](double g, double r0, double b0) {
        return std::sqrt((g - r0) * (g - r0) + (g - b0) * (g - b0));
    };
    const double Gc = Gn[c];
    if (distance(G, newR, newB) > distance(G, R, B) || distance(Gc, newRC, newBC) > distance(Gc, Rn[c], Bn[c]))
        return;
    const double site = (0.3 * R + 0.5 * G + 0.2 * B) / (0.3 * newR + 0.5 * G + 0.2 * newB + 1);
    const double other = (0.3 * Rn[c] + 0.5 * Gc + 0.2 * Bn[c]) / (0.3 * newRC + 0.5 * Gc + 0.2 * newBC + 1);
    if (site < P[36] || site > P[37] || other < P[36] || other > P[37])
        return;
    pixel[offset[c]] = Clamp16(newRC);
    pixel[offset[c] + 2] = Clamp16(newBC);
    pixel[0] = Clamp16(newR);
    pixel[2] = Clamp16(newB);
}

bool CDemosaicCorrelat::DeSatHighCromagradConfigPass()
{
    CGenImage* copy = sCopyRGB(*fRGBImage);
    if (!copy || !copy->IsValid() || copy->fRowBytes != fRGBImage->fRowBytes) {
        DebugMessage("CDemosaicCorrelat::DeSatHighCromagradConfigPass() no copy of the RGB image - not enough memory ?");
        delete copy;
        return false;
    }
    int32_t rEnd = 0, R = 0, REnd = 0, D = 0;
    const int32_t r0 = GetBayerRowRange(6, 6, rEnd, R, REnd, D);
    const int32_t inc = fRgbXIncrement, rowSamples = 3 * fRgbWidth, xoff = fBayerXStart;
    auto* rgb = static_cast<uint16_t*>(fRGBImage->fBuffer);
    const auto* before = static_cast<const uint16_t*>(copy->fBuffer);
    [[maybe_unused]] const int64_t rgbSamples = int64_t(rowSamples) * fRgbHeight;
    bool result = true;
    for (int32_t y = r0; y < rEnd && R != REnd; ++y, R += fRgbYIncrement, D += fRgbXYIncrement) {
        const bool redRow = (y & 1) == 0;
        const int32_t x0 = xoff + 2 + ((xoff + 2 + (redRow ? 1 : 0)) & 1);
        const int64_t base = int64_t(R) * rowSamples + D;
        int32_t index = fRgbXStart + (x0 - xoff) * inc;
        for (int32_t x = x0; x < fMaxXBayerRgb - 3; ++x, index += inc) {
            const int64_t at = base + index;
            assert(at >= 0 && at + 3 <= rgbSamples);   // fRGBImage->Validate_Address
            DeSatHighCromagradConfig(y, x, before + at, rgb + at);
        }
        if (redRow && y % 128 == 0 && fTaskQueues) {
            if (fTaskQueues->IsAborted()) {
                result = false;
                break;
            }
            fProgressCount += 2;
            fTaskQueues->ReportProgress(fProgressCount);
        }
        if (redRow && R + fRgbYIncrement == REnd - fRgbYIncrement)
            break;
    }
    delete copy;
    return result;
}
