#include "UHotPixelNr.h"

#include "UDebugManager.h"
#include "UGeometry.h"
#include "UHotPixelPreTest.h"
#include "ULeastSquares.h"
#include "UMosaicImage.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

namespace {
constexpr double kTiny = 1.0 / 65535;   // stands in for a divisor below 1

// int(x) of the rules: truncation toward zero.
inline int32_t Trunc(double x) { return int32_t(x); }

inline uint16_t ClampSample(double x)
{
    if (!(x > 0))
        return 0;
    return x >= 65535 ? 65535 : uint16_t(x);
}

template <size_t N>
void Load(const sHotSamples& p, const sHotOffset (&set)[N], double* out)
{
    for (size_t k = 0; k < N; ++k)
        out[k] = p(set[k].fDy, set[k].fDx);
}

template <size_t N>
void Load16(const sHotSamples& p, const sHotOffset (&set)[N], uint16_t* out)
{
    for (size_t k = 0; k < N; ++k)
        out[k] = p(set[k].fDy, set[k].fDx);
}

int32_t CountZeros(const double* v, int32_t n)
{
    return int32_t(std::count(v, v + n, 0.0));
}

// 0.6 x (a + b) and 0.4 x (a + b), formed as 1.2 and 0.8 times the pair's mean.
inline double Wide(double a, double b) { return 1.2 * ((a + b) / 2); }
inline double Narrow(double a, double b) { return 0.8 * ((a + b) / 2); }

// The upper ray analysis over the eight rays (ring entry k twice as far out as inner entry k),
// with the ridge adjustment of Xmax and the peak term.
struct sRays {
    double fXmax = 1;
    double fPeak = 0;
    double fRise = 0;

    sRays(const double* ring, const double* inner, double maxRidgeContrib)
    {
        double d[8] = {};
        double ringMax = ring[0], innerMax = inner[0], rise = 0;
        for (int32_t k = 0; k < 8; ++k) {
            if (ring[k] < 1)
                continue;
            d[k] = ring[k] - inner[k];
            fXmax = std::max(fXmax, 2 * inner[k] - ring[k]);
            ringMax = std::max(ringMax, ring[k]);
            innerMax = std::max(innerMax, inner[k]);
            rise = std::max(rise, inner[k] - ring[k]);
        }
        int32_t pos = 0, neg = 0;
        double sum = 0;
        for (int32_t k = 0; k < 4; ++k) {
            const double a = d[k], b = d[7 - k];
            pos += a > 0 && b > 0;
            neg += a < 0 && b < 0;
            sum += a + b;
        }
        if (neg > pos)
            fXmax = std::min(maxRidgeContrib * fXmax, fXmax + std::fabs(neg * sum));
        else if (pos > neg)
            fXmax = fXmax - std::fabs(pos * sum);
        fPeak = std::max(ringMax, innerMax) + (rise > 0 ? 2 * rise : 0);
        fRise = rise;
    }
};

// The smallest straight-line extrapolation to the candidate over rays with a non-zero inner entry.
double LowerRay(const double* ring, const double* inner)
{
    double o = 65536;
    for (int32_t k = 0; k < 8; ++k)
        if (inner[k] != 0)
            o = std::min(o, 2 * inner[k] - ring[k]);
    return o;
}

// Zeros among the 25 samples of the 5 x 5 window.
int32_t WindowZeros(const sHotSamples& p)
{
    int32_t nz = 0;
    for (int32_t dy = -2; dy <= 2; ++dy)
        for (int32_t dx = -2; dx <= 2; ++dx)
            nz += p(dy, dx) == 0;
    return nz;
}

void CheckFinite([[maybe_unused]] double limit)
{
    assert(std::isfinite(limit));
}
}   // namespace

struct CHotPixelScreening::sLists {
    double fInner[8];
    double fRing[16];      // the ring, then the knight positions
    double fFull[24];      // the ring list, then the inner list
    sHotStats f8, f16, f24;
    double fTop = 0, fBottom = 0, fSpreadLimit = 0, fExcess = 0;

    void Summarise(bool plain, double sdFact)
    {
        std::copy(fRing, fRing + 16, fFull);
        std::copy(fInner, fInner + 8, fFull + 16);
        auto stats = plain ? &HotPlainStats : &HotTrimmedStats;
        f8 = stats(fInner, 8);
        f16 = stats(fRing, 16);
        f24 = stats(fFull, 24);
        fTop = std::max({f16.fMean, f8.fMean, f24.fMean});
        fBottom = std::min({f16.fMean, f8.fMean, f24.fMean});
        fSpreadLimit = sdFact * std::max({f16.fSpread, f8.fSpread, f24.fSpread});
        fExcess = f8.fMean - f16.fMean;
    }
};

bool HotPixelGainFlags(bool longExposure, double gain, double blackSD)
{
    return gain * blackSD > 400 || gain > 15 || (longExposure && gain * blackSD > 80);
}

std::atomic<int32_t>& HotPixelDumpCounter()
{
    static std::atomic<int32_t> counter{0};
    return counter;
}

CHotPixelScreening::CHotPixelScreening(const sHotPixelNrParams& params, int32_t shots)
{
    fBlackSD = std::max(20.0, params.fBlackSD);
    fW = params.fWidth * shots;
    fH = params.fRect ? params.fRect->fBottom - params.fRect->fTop : 0;
    fGain = params.fGain;
    fFillSdFact = 2;
    fSDFact = IsDebugKeySet("SDFactAll") ? GetDebugKeyValue("SDFactAll") : 3;
    fDiffMinMaxFact = IsDebugKeySet("DiffMinMaxFactAll") ? GetDebugKeyValue("DiffMinMaxFactAll") : 1.4;
    fSdFactHigh = params.fSdFactHigh;
    fSdFactLow = fFillSdFact + 1 - params.fNoiseWeight;
    fLevelFact = 0.9;
    fBoundFactor2 = params.fBoundFactor2;
    fLevelFactZeros = 0.9;
    fBrightLevel = Trunc(65535 / (8 * params.fGain)) + params.fBlackOffset;
    fBlackOffset = params.fBlackOffset;
    fRatioHigh = 1.2;
    fRatioLow = 5.0 / 6.0;
    fMaxRidgeContrib = IsDebugKeySet("MaxRidgeContrib") ? GetDebugKeyValue("MaxRidgeContrib") : 2;
    fDetectTwinClusters = params.fDetectTwinClusters;
    fCrossColorEstimation = params.fCrossColorEstimation;
    fRbSdFact = 2;
    fRbLevelFact = params.fDetectTwinClusters ? 1 : 0.5;
    fRbMult = params.fDetectTwinClusters ? 1 : 3;
    fBoundFactor1 = params.fBoundFactor1;
    fNoiseFilterBias = params.fNoiseFilterBias;
    fDarkInterpolation = params.fDarkInterpolation;
    fThreePass = params.fThreePass;
    fClipLevel = Trunc(65535 / (2.8 * params.fGain)) + params.fBlackOffset;
    fShots = shots;
}

CHotPixelScreening::~CHotPixelScreening()
{
    delete fImage;
}

CHotPixelNr::CHotPixelNr(const sHotPixelNrParams& params) : CHotPixelScreening(params, 1)
{
    assert(params.fRect && "rect");
    assert(fW > 0 && "fW>0");
    assert(fH > 0 && "fH>0");
    fW2 = 2 * fW;
    fImage = new CMosaicImage(fW, fH, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, params.fData, -1, 0);
}

CHotPixelNr::~CHotPixelNr() = default;

// ---- Limits ----------------------------------------------------------------------------------

void CHotPixelScreening::ListsForRB(const sHotSamples& p, double fRing, double fDiag, bool interpolated,
                             sLists& lists) const
{
    for (int32_t k = 0; k < 8; ++k) {
        const auto& r = HotSets::kRing[k];
        const auto& n = HotSets::kKnights[k];
        lists.fRing[k] = p(r.fDy, r.fDx) * fRing;
        lists.fRing[8 + k] = p(n.fDy, n.fDx);
    }
    double* in = lists.fInner;
    in[0] = p(-1, -1) * fDiag;
    in[2] = p(-1, 1) * fDiag;
    in[5] = p(1, -1) * fDiag;
    in[7] = p(1, 1) * fDiag;
    if (interpolated) {
        in[1] = (in[0] + in[2]) / 2;
        in[3] = (in[0] + in[5]) / 2;
        in[4] = (in[2] + in[7]) / 2;
        in[6] = (in[5] + in[7]) / 2;
    } else {
        in[1] = p(-1, 0);
        in[3] = p(0, -1);
        in[4] = p(0, 1);
        in[6] = p(1, 0);
    }
}

void CHotPixelScreening::ListsForGreen(const sHotSamples& p, double fRow, double fCol, bool interpolated,
                                sLists& lists) const
{
    // Knight positions: the row colour two rows away, the column colour two columns away.
    static constexpr bool kRowColourKnight[8] = {true, true, false, false, false, false, true, true};
    for (int32_t k = 0; k < 8; ++k) {
        const auto& r = HotSets::kRing[k];
        const auto& n = HotSets::kKnights[k];
        lists.fRing[k] = p(r.fDy, r.fDx);
        lists.fRing[8 + k] = p(n.fDy, n.fDx) * (kRowColourKnight[k] ? fRow : fCol);
    }
    double* in = lists.fInner;
    in[0] = p(-1, -1);
    in[2] = p(-1, 1);
    in[5] = p(1, -1);
    in[7] = p(1, 1);
    if (interpolated) {
        in[1] = (in[0] + in[2]) / 2;
        in[3] = (in[0] + in[5]) / 2;
        in[4] = (in[2] + in[7]) / 2;
        in[6] = (in[5] + in[7]) / 2;
    } else {
        in[1] = p(-1, 0) * fCol;
        in[3] = p(0, -1) * fRow;
        in[4] = p(0, 1) * fRow;
        in[6] = p(1, 0) * fCol;
    }
}

// The largest of the own-colour pair terms along the row (or column) through the candidate,
// reaching four samples out only where the image goes on.
double CHotPixelScreening::LineTerm(const sHotSamples& p, double factor, bool vertical) const
{
    auto c = [&](int32_t k) { return vertical ? p(k, 0) * factor : p(0, k) * factor; };
    const int32_t position = vertical ? fCurY : fCurX;
    const int32_t size = vertical ? fH : fW / fShots;   // rows, or pixels per row
    double h = Wide(c(-2), c(2));
    if (position >= 4)
        h = std::max(h, Wide(c(-4), c(-2)));
    if (position < size - 4)
        h = std::max(h, Wide(c(4), c(2)));
    return h;
}

double CHotPixelScreening::RBUpperLimit(const sHotSamples& p, int32_t manyMarked, double e, bool interpolated) const
{
    const double fRing = RingGreenRatio(p);
    const double fDiag = DiagonalGreenRatio(p);
    sLists l;
    ListsForRB(p, fRing, fDiag, interpolated, l);
    l.Summarise(false, fSDFact);

    const double penalty = l.fExcess > 0 ? l.fExcess * fBoundFactor1 : l.fExcess * -2;
    const double range = (l.f24.fHigh - l.f24.fLow) * fDiffMinMaxFact;
    const double capSpread = e * fBoundFactor2;
    double w = std::max(fRatioHigh * l.fTop, l.fTop + std::min(std::max({range, l.fSpreadLimit, penalty}), capSpread));

    const double h = std::max({LineTerm(p, fRing, false), Wide(p(0, -2) * fRing, p(0, -1)),
                               Wide(p(0, 2) * fRing, p(0, 1)), Wide(p(0, -1), p(0, 1))});
    const double v = std::max({LineTerm(p, fRing, true), Wide(p(-2, 0) * fRing, p(-1, 0)),
                               Wide(p(2, 0) * fRing, p(1, 0)), Wide(p(-1, 0), p(1, 0))});
    double z = std::max(h, v);
    const double g = l.f24.fHigh + l.f24.fSpread;
    if (fThreePass) {
        const double cap = std::max(z, capSpread + manyMarked) * fRing;
        z = std::min(cap, g);
        w = std::min(w, cap);
    } else {
        z = std::max(z, g);
    }
    const double limit = std::max(z, w) / fRing;
    CheckFinite(limit);
    return limit;
}

double CHotPixelScreening::RBUpperLimitExtended(const sHotSamples& p, bool interpolated) const
{
    const double fRing = RingGreenRatio(p);
    sLists l;
    ListsForRB(p, fRing, DiagonalGreenRatio(p), interpolated, l);
    l.Summarise(false, fSDFact);
    const sRays rays(l.fRing, l.fInner, fMaxRidgeContrib);
    const double limit = std::max({rays.fPeak, rays.fXmax, l.fTop + l.fSpreadLimit}) / fRing;
    CheckFinite(limit);
    return limit;
}

double CHotPixelScreening::RBLowerLimit(const sHotSamples& p, bool medianFlag) const
{
    const uint16_t estimate = RingEstimate(p, medianFlag);
    const double level = estimate == 0 ? kTiny : estimate;
    // With every green around the candidate marked there is no green level to scale by; the
    // smallest level keeps the ratio, and so the limit, finite.
    double g12 = GreenMeanAroundRB(p);
    if (g12 < 1)
        g12 = kTiny;
    const double fRing = g12 / level;
    uint16_t diagonals[4];
    Load16(p, HotSets::kDiagonals, diagonals);
    const double dm = HotTrimmedIntMean(diagonals, 4);
    const double fDiag = g12 / (dm < 1 ? kTiny : dm);
    sLists l;
    ListsForRB(p, fRing, fDiag, false, l);
    l.Summarise(false, fSDFact);

    double limit;
    if (fDetectTwinClusters) {
        const double penalty = l.fExcess >= 0 ? 2 * l.fExcess : -3 * l.fExcess;
        const double range = (l.f24.fHigh - l.f24.fLow) * fDiffMinMaxFact;
        const double y = std::min(fRatioLow * l.fBottom, l.fBottom - std::max({range, l.fSpreadLimit, penalty}));
        limit = std::min(l.f24.fLow - l.f24.fSpread, y) / fRing;
    } else {
        limit = std::min(LowerRay(l.fRing, l.fInner), l.fBottom - l.fSpreadLimit) / fRing;
    }
    CheckFinite(limit);
    return limit;
}

namespace {
// Row and column colour levels of a green sample, each at least 1/65535.
void RowColumnLevels(const sHotSamples& p, double& rRow, double& rCol)
{
    uint16_t row[6], col[6];
    Load16(p, HotSets::kRowColour, row);
    Load16(p, HotSets::kColumnColour, col);
    rRow = HotTrimmedIntMean(row, 6);
    rCol = HotTrimmedIntMean(col, 6);
    if (rRow < 1)
        rRow = kTiny;
    if (rCol < 1)
        rCol = kTiny;
}

// Green units per unit of the row and column colours, blended from fixed factors (2 for red,
// 1.2 for blue) and the local ratios by w.
void GreenFactors(const sHotSamples& p, double w, int32_t green, double& fRow, double& fCol)
{
    const double g12 = GreenMeanAroundGreen(p);
    double rRow, rCol;
    RowColumnLevels(p, rRow, rCol);
    const double kRow = green == 2 ? 1.2 : 2.0;
    const double kCol = green == 2 ? 2.0 : 1.2;
    fRow = kRow * w + (g12 / rRow) * (1 - w);
    fCol = kCol * w + (g12 / rCol) * (1 - w);
}
}   // namespace

double CHotPixelScreening::GreenUpperLimit(const sHotSamples& p, double w, double level16, double spread16, int32_t green,
                                    bool interpolated) const
{
    double fRow, fCol;
    GreenFactors(p, w, green, fRow, fCol);
    sLists l;
    ListsForGreen(p, fRow, fCol, interpolated, l);
    l.Summarise(false, fSDFact);

    const double penalty = l.fExcess > 0 ? l.fExcess * fBoundFactor1 : l.fExcess * -2;
    double u = l.fTop + std::min(std::max(l.fSpreadLimit, penalty), spread16 * fBoundFactor2);
    double n = l.f24.fHigh + l.f24.fSpread;
    if (fThreePass) {
        const double cap = spread16 * fBoundFactor2 + level16;
        n = std::min(n, cap);
        u = std::min(u, cap);
    }
    const double h = std::max(LineTerm(p, 1, false), Narrow(p(0, -1), p(0, 1)));
    const double v = std::max(LineTerm(p, 1, true), Narrow(p(-1, 0), p(1, 0)));
    const double limit = std::max({h, v, n, u});
    CheckFinite(limit);
    return limit;
}

double CHotPixelScreening::GreenUpperLimitExtended(const sHotSamples& p, double w, int32_t green, bool interpolated) const
{
    double fRow, fCol;
    GreenFactors(p, w, green, fRow, fCol);
    sLists l;
    ListsForGreen(p, fRow, fCol, interpolated, l);
    l.Summarise(true, fSDFact);
    const sRays rays(l.fRing, l.fInner, fMaxRidgeContrib);
    const double meanTerm = l.fTop + std::max(l.fExcess + 2.1 * rays.fRise, l.fSpreadLimit);
    const double h = std::max(LineTerm(p, 1, false), Narrow(p(0, -1), p(0, 1)));
    const double v = std::max(LineTerm(p, 1, true), Narrow(p(-1, 0), p(1, 0)));
    const double limit =
        std::max({h, v, rays.fPeak, rays.fXmax, meanTerm, l.f24.fHigh + l.f24.fSpread});
    CheckFinite(limit);
    return limit;
}

double CHotPixelScreening::GreenLowerLimit(const sHotSamples& p) const
{
    const double g12 = GreenMeanAroundGreen(p);
    double rRow, rCol;
    RowColumnLevels(p, rRow, rCol);
    sLists l;
    ListsForGreen(p, g12 / rRow, g12 / rCol, false, l);
    l.Summarise(false, fSDFact);
    double limit;
    if (fDetectTwinClusters) {
        const double penalty = l.fExcess >= 0 ? 2 * l.fExcess : -3 * l.fExcess;
        const double axial = std::min(Narrow(p(-2, 0), p(2, 0)), Narrow(p(0, -2), p(0, 2)));
        limit = std::min({axial, l.f8.fMean - penalty, l.fBottom - penalty});
    } else {
        limit = std::min(LowerRay(l.fRing, l.fInner), l.fBottom - l.fSpreadLimit);
    }
    CheckFinite(limit);
    return limit;
}


// ---- Tests -----------------------------------------------------------------------------------

namespace {
// Mean of the entries above 0 (0 when none) and the smallest of them (65536 when none).
void PositiveMeanLow(const double* v, int32_t n, double& mean, double& low)
{
    const sHotStats s = HotPositiveStats(v, n);
    mean = s.fMean;
    low = s.fSpread < 0 ? 65536 : s.fLow;
}

// Smallest and second smallest, largest, and sum of all entries.
struct sOrder {
    double fMin, fMin2, fMax, fSum;
};
sOrder OrderOf(const double* v, int32_t n)
{
    double sorted[16];
    std::copy(v, v + n, sorted);
    std::sort(sorted, sorted + n);
    double sum = 0;
    for (int32_t k = 0; k < n; ++k)
        sum += v[k];
    return {sorted[0], sorted[n > 1 ? 1 : 0], sorted[n - 1], sum};
}

// The level D and low C of the eight knight-move neighbours of a red or blue site: plain for a
// site that is no candidate, trimmed when the cross held zeros, else over the entries above 0.
void KnightLevel(const sHotSamples& p, bool candidate, int32_t crossZeros, double& level, double& low)
{
    double knights[8];
    Load(p, HotSets::kKnights, knights);
    if (!candidate) {
        const sOrder o = OrderOf(knights, 8);
        level = o.fSum / 8;
        low = o.fMin;
    } else if (crossZeros > 0) {
        const sHotStats s = HotTrimmedStats(knights, 8);
        level = s.fMean;
        low = s.fLow;
    } else {
        PositiveMeanLow(knights, 8, level, low);
    }
}

// Mean, spread and low of the outer ring of a red or blue site: plain for a site that is no
// candidate, trimmed when marked pixels are near, else over the entries above 0 (low 65536 when
// none is).
sHotStats OuterRingStats(const sHotSamples& p, bool candidate, int32_t marked)
{
    double outer[8];
    Load(p, HotSets::kOuterRing, outer);
    if (!candidate)
        return HotPlainStats(outer, 8);
    if (marked > 0)
        return HotTrimmedStats(outer, 8);
    sHotStats stats = HotPositiveStats(outer, 8);
    if (stats.fSpread < 0)
        stats.fLow = 65536;
    return stats;
}
}   // namespace

bool CHotPixelScreening::TestRBPixel(const sHotSamples& p, bool candidate, int32_t b, const sHotOutput& q, int32_t marked,
                              double d, double e)
{
    const int32_t v = p(0, 0);
    const bool many = marked > 2;
    double cross[4];
    Load(p, HotSets::kCross, cross);
    const int32_t i = CountZeros(cross, 4);

    // 1. Cross level B and low A.
    double bLevel, aLow;
    if (!candidate) {
        const sOrder o = OrderOf(cross, 4);
        bLevel = o.fSum / 4;
        aLow = o.fMin;
    } else if (marked > 0) {
        uint16_t five[5] = {p(0, -1), p(-1, 0), p(1, 0), p(0, 1), q(0, -3)};
        bLevel = HotMedian5(five);
        double nonZero[4];
        int32_t n = 0;
        for (double c : cross)
            if (c != 0)
                nonZero[n++] = c;
        // At most four values, sorted by insertion: the library sort on so few makes the
        // compiler warn of reads past them.
        for (int32_t k = 1; k < n; ++k)
            for (int32_t j = k; j > 0 && nonZero[j] < nonZero[j - 1]; --j)
                std::swap(nonZero[j], nonZero[j - 1]);
        aLow = n == 0 ? 0 : i == 0 ? nonZero[1] : nonZero[0];
    } else {
        PositiveMeanLow(cross, 4, bLevel, aLow);
    }
    // 2. Knight level D and low C.
    double dLevel, cLow;
    KnightLevel(p, candidate, i, dLevel, cLow);
    // 3. Outer mean M, spread S and low L.
    const sHotStats outerStats = OuterRingStats(p, candidate, marked);
    const double mOuter = outerStats.fMean, sOuter = outerStats.fSpread, lOuter = outerStats.fLow;

    // 4. Hot test.
    if (v > b) {
        if (bLevel > fClipLevel)
            return true;                        // the greens around are near clipping
        if (i > 0) {
            const double k = (5 - i) * e;
            if (v > Trunc(d + k) && v > Trunc(b + k))
                return ReplaceRBPixel(p, q, many);
        }
        return v < RBUpperLimit(p, many ? 1 : 0, e, fCrossColorEstimation);
    }
    // 5. Cold test.
    if (lOuter > 0 && v > Trunc(mOuter - fRbSdFact * sOuter))
        return true;
    if (i == 0 && aLow < cLow && dLevel > bLevel && d < Trunc(mOuter * fRbMult) && bLevel / (d + 0.001) * v > aLow)
        return true;                            // a dark structure, not a cold pixel
    return v > RBLowerLimit(p, many);
}

bool CHotPixelScreening::TestRBPixelExtended(const sHotSamples& p, bool candidate, int32_t b, const sHotOutput& q,
                                      int32_t marked, double d, double e)
{
    const int32_t v = p(0, 0);
    const bool many = marked > 2;
    double cross[4];
    Load(p, HotSets::kCross, cross);
    const int32_t i = CountZeros(cross, 4);

    double bLevel, aLow;
    if (!candidate) {
        const sOrder o = OrderOf(cross, 4);
        bLevel = o.fSum / 4;
        aLow = o.fMin;
    } else if (marked > 0) {
        if (i == 0) {
            const sOrder o = OrderOf(cross, 4);
            bLevel = (o.fSum - o.fMin - o.fMax) / 2;
            aLow = o.fMin2;
        } else {
            PositiveMeanLow(cross, 4, bLevel, aLow);
            if (i == 4)
                aLow = 0;
        }
    } else {
        PositiveMeanLow(cross, 4, bLevel, aLow);
    }
    double dLevel, cLow;
    KnightLevel(p, candidate, i, dLevel, cLow);
    const sHotStats outerStats = OuterRingStats(p, candidate, marked);
    const double mOuter = outerStats.fMean, lOuter = outerStats.fLow;

    if (v > b) {
        if (bLevel > fClipLevel)
            return true;
        if (i > 0) {
            const double k = (5 - i) * e;
            if (v > Trunc(d + k) && v > Trunc(b + k))
                return ReplaceRBPixel(p, q, many);
        }
        return v < RBUpperLimitExtended(p, fCrossColorEstimation);
    }
    if (lOuter > 0 && v > Trunc(lOuter * fRbLevelFact))
        return true;
    if (i == 0 && aLow < cLow && dLevel > bLevel && d < Trunc(mOuter * fRbMult) && bLevel / (d + 0.001) * v > aLow)
        return true;
    return v > RBLowerLimit(p, many);
}

bool CHotPixelScreening::TestGreenPixel(const sHotSamples& p, bool candidate, const sHotOutput& q, int32_t marked,
                                 int32_t green)
{
    return DecideGreen(p, candidate, q, marked, green, false);
}

// Both green decisions take their steps in one order. The extended one differs in two places:
// a candidate with marked samples around takes the trimmed mean of its near greens as its level
// (not the median of nine), and its upper limit is the extended one.
bool CHotPixelScreening::DecideGreen(const sHotSamples& p, bool candidate, const sHotOutput& q, int32_t marked, int32_t green,
                              bool extended)
{
    const int32_t v = p(0, 0);
    const int32_t a = (std::min(p(0, -1), p(0, 1)) == 0) + (std::min(p(-1, 0), p(1, 0)) == 0);
    double near[8];
    Load(p, HotSets::kNearGreens, near);
    const int32_t z = CountZeros(near, 8);

    double t, r, o;
    if (!candidate) {
        const sHotStats s = HotPlainStats(near, 8);
        t = s.fMean;
        r = s.fSpread;
        o = s.fHigh;
    } else if (marked > 0) {
        const sHotStats s = HotTrimmedStats(near, 8);
        if (extended) {
            t = s.fMean;
        } else {
            uint16_t nine[9];
            Load16(p, HotSets::kNearGreens, nine);
            nine[8] = p(0, 0);
            t = HotMedian9(nine);
        }
        r = s.fSpread;
        o = s.fHigh;
    } else {
        const sHotStats s = HotPositiveStats(near, 8);
        t = s.fMean;
        r = s.fSpread;
        o = *std::max_element(near, near + 8);
    }
    if (v <= o)
        return v > GreenLowerLimit(p);
    if (t > fClipLevel)
        return true;
    if (a > 0) {
        const double k = (5 - marked) * r;
        if (v > Trunc(t + k) && v > Trunc(t)) {
            if (v > Trunc(o + k))
                return ReplaceGreenPixel(p, q, marked > 2);
            return false;
        }
    }
    // The extended decision counts the near greens' zeros only where the window has marked samples.
    const bool trimmed16 = z > 0 && (!extended || marked > 0);
    double sixteen[16];
    Load(p, HotSets::kOuterRing, sixteen);
    std::copy(near, near + 8, sixteen + 8);
    const sHotStats s16 = !candidate  ? HotPlainStats(sixteen, 16)
                          : trimmed16 ? HotTrimmedStats(sixteen, 16)
                                      : HotPositiveStats(sixteen, 16);
    const double w = s16.fMean > 0 ? std::min(1.0, s16.fSpread / s16.fMean) : 0;
    if (extended)
        return v < GreenUpperLimitExtended(p, w, green, fCrossColorEstimation);
    return v < GreenUpperLimit(p, w, s16.fMean, s16.fSpread, green, fCrossColorEstimation);
}

// ---- Screening -------------------------------------------------------------------------------

void CHotPixelScreening::Screen(eScreen kind, const sHotSamples& p, int32_t minStep, int32_t stepHigh,
                                int32_t stepLow, int32_t hotLevel, const sHotOutput& q, int32_t green,
                                bool blackListed)
{
    const bool extended = kind == eScreen::eRBExtended || kind == eScreen::eGreenExtended ||
                          kind == eScreen::eGreenExtendedCF;
    const bool redBlue = kind == eScreen::eRB || kind == eScreen::eRBExtended;
    const bool withDiagonals = kind == eScreen::eGreen || kind == eScreen::eGreenExtended;

    const int32_t c = p(0, 0);
    // The median of the own-colour neighbours with the sample itself.
    auto median = [&] {
        uint16_t nine[9];
        if (redBlue)
            Load16(p, HotSets::kRing, nine);
        else
            Load16(p, HotSets::kNearGreens, nine);
        nine[8] = p(0, 0);
        return HotMedian9(nine);
    };
    // The replacement by the median; a dark one is raised only with dark interpolation.
    auto replace = [&] {
        const uint16_t m = median();
        if (m < c || (m > c && fDarkInterpolation))
            q(0, 0) = m;
    };
    // 0. A sample the black frame shows hot is replaced without a test.
    if (blackListed) {
        replace();
        return;
    }
    const int32_t left = p(0, -2);
    const bool cand = c > left && c > hotLevel;

    // The statistics set: the ring, for two-row greens also their diagonals.
    double set[12];
    Load(p, HotSets::kRing, set);
    int32_t n = 8;
    if (withDiagonals) {
        Load(p, HotSets::kDiagonals, set + 8);
        n = 12;
    }
    // 2. A non-candidate within a step of some neighbour is ordinary.
    if (extended && !cand) {
        if (std::abs(c - left) < minStep)
            return;
        for (int32_t k = 0; k < n; ++k) {
            const int32_t d = c - int32_t(set[k]);
            if (stepLow < d && d < stepHigh)
                return;
        }
    }
    const int32_t nz = WindowZeros(p);
    const int32_t z = CountZeros(set, n);

    // 4. Level, spread, low and high of the set.
    double mean, sd;
    int32_t lo, hi;
    if (cand && nz > 0) {
        const sHotStats s = HotTrimmedStats(set, n);
        mean = s.fMean;
        sd = s.fSpread;
        lo = int32_t(s.fLow);
        hi = int32_t(s.fHigh);
    } else if (!extended) {
        // One scan for the two smallest, the two largest and the sums; the samples are
        // integers, so taking the extremes out of the sums afterwards is exact.
        double mn = set[0], mx = set[0], mn2 = 1e9, mx2 = -1e9, sum = set[0], squares = set[0] * set[0];
        for (int32_t k = 1; k < n; ++k) {
            const double v = set[k];
            sum += v;
            squares += v * v;
            mn2 = std::min(mn2, std::max(mn, v));
            mn = std::min(mn, v);
            mx2 = std::max(mx2, std::min(mx, v));
            mx = std::max(mx, v);
        }
        const int32_t m = n - 2;
        mean = (sum - mn - mx) / m;
        const double variance = (squares - mn * mn - mx * mx) / m - mean * mean;
        sd = variance > 0 ? std::sqrt(variance) : 0;
        hi = int32_t(mx2);
        lo = int32_t(mn2);
        // One dark neighbour among equal ones is the low, not one of the equal ones.
        if (mx == mx2 && mn2 == mx && mn < mn2)
            lo = int32_t(mn);
    } else {
        const sHotStats s = HotPlainStats(set, n);
        mean = s.fMean;
        sd = s.fSpread;
        lo = int32_t(s.fLow);
        hi = int32_t(s.fHigh);
    }
    // 5. Few valid neighbours say little about the spread.
    if (n - z <= 3)
        sd = std::min(sd, fBlackSD);
    // 6. Level pre-test.
    if (extended && Trunc(lo * fRatioLow) < c) {
        int32_t t = Trunc(hi * (nz > 0 ? fLevelFactZeros : fLevelFact));
        if (t == 0)
            t = stepHigh;
        if (c < t)
            return;
    }
    // 7. With marked samples around, the median is the safer level.
    if (nz > 0 && (lo == mean || hi == mean || sd >= mean || nz >= 4)) {
        const uint16_t m = median();
        mean = m;
        if (redBlue)
            hi = std::min(hi, Trunc(2 * sd + m));
    }
    // 8, 9. Ratio and spread tests.
    if (Trunc(fRatioLow * mean) < c && c < Trunc(fRatioHigh * mean))
        return;
    if (Trunc(mean - fSdFactLow * sd) < c && c < Trunc(mean + fSdFactHigh * sd))
        return;
    // 10. The colour's test.
    bool stays;
    switch (kind) {
    case eScreen::eRB: stays = TestRBPixel(p, cand, hi, q, nz, mean, sd); break;
    case eScreen::eRBExtended: stays = TestRBPixelExtended(p, cand, hi, q, nz, mean, sd); break;
    case eScreen::eGreen:
    case eScreen::eGreenCF: stays = TestGreenPixel(p, cand, q, nz, green); break;
    default: stays = GreenDecisionExtended(p, cand, q, nz, green); break;
    }
    // 11. Replacement by the median.
    if (!stays)
        replace();
}

bool CHotPixelScreening::GreenDecisionExtended(const sHotSamples& p, bool cand, const sHotOutput& q, int32_t nz, int32_t green)
{
    return DecideGreen(p, cand, q, nz, green, true);
}

void CHotPixelNr::ScreenRBPixel(const sHotSamples& p, int32_t minStep, int32_t stepHigh, int32_t stepLow,
                                int32_t hotLevel, const sHotOutput& q)
{
    Screen(eScreen::eRB, p, minStep, stepHigh, stepLow, hotLevel, q, 0);
}

void CHotPixelNr::ScreenRBPixelExtended(const sHotSamples& p, int32_t minStep, int32_t stepHigh, int32_t stepLow,
                                        int32_t hotLevel, const sHotOutput& q)
{
    Screen(eScreen::eRBExtended, p, minStep, stepHigh, stepLow, hotLevel, q, 0);
}

void CHotPixelNr::ScreenGreenPixel(const sHotSamples& p, int32_t minStep, int32_t stepHigh, int32_t stepLow,
                                   int32_t hotLevel, const sHotOutput& q, int32_t green)
{
    Screen(eScreen::eGreen, p, minStep, stepHigh, stepLow, hotLevel, q, green);
}

void CHotPixelNr::ScreenGreenPixelCF(const sHotSamples& p, int32_t minStep, int32_t stepHigh, int32_t stepLow,
                                     int32_t hotLevel, const sHotOutput& q, int32_t green)
{
    Screen(eScreen::eGreenCF, p, minStep, stepHigh, stepLow, hotLevel, q, green);
}

void CHotPixelNr::ScreenGreenPixelExtended(const sHotSamples& p, int32_t minStep, int32_t stepHigh, int32_t stepLow,
                                           int32_t hotLevel, const sHotOutput& q, int32_t green)
{
    Screen(eScreen::eGreenExtended, p, minStep, stepHigh, stepLow, hotLevel, q, green);
}

void CHotPixelNr::ScreenGreenPixelExtendedCF(const sHotSamples& p, int32_t minStep, int32_t stepHigh,
                                             int32_t stepLow, int32_t hotLevel, const sHotOutput& q, int32_t green)
{
    Screen(eScreen::eGreenExtendedCF, p, minStep, stepHigh, stepLow, hotLevel, q, green);
}

// ---- Fill of marked pixels -------------------------------------------------------------------

bool CHotPixelScreening::FillMarkedPixel(const sHotSamples& p, int32_t x, int32_t y, int32_t fillLevel, const sHotOutput& q)
{
    const int32_t left = p(0, -2), right = p(0, 2);
    if (left != 0 && left < fillLevel && right != 0 && right < fillLevel)
        return false;                           // dark surroundings: leave it marked
    bool support = false;
    for (const sHotOffset& o : HotSets::kInnerRing)
        support = support || p(o.fDy, o.fDx) != 0;
    if (!support)
        return false;

    const int32_t u = (2 * (y % 2) + (x % 2) + fImage->GetBayerPhase()) % 4;
    const bool greenSample = u == 1 || u == 2;
    static constexpr sHotOffset kFillGreen[8] = {{0, -2}, {-2, 0}, {0, 2}, {2, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
    static constexpr sHotOffset kFillRB[8] = {{0, -2}, {-2, 0}, {0, 2}, {2, 0}, {-2, -2}, {-2, 2}, {2, -2}, {2, 2}};
    double set[8];
    uint16_t nine[9];
    Load(p, greenSample ? kFillGreen : kFillRB, set);
    Load16(p, greenSample ? kFillGreen : kFillRB, nine);
    nine[8] = p(0, 0);
    const int32_t z = CountZeros(set, 8);
    const sHotStats s = HotTrimmedStats(set, 8);
    const uint16_t m = HotMedian9(nine);
    const double estimate = z <= 3 ? std::max(double(m), s.fMean) : m;
    if (Trunc(estimate - fFillSdFact * s.fSpread) < 0)
        return false;
    const bool stays = greenSample ? TestGreenPixel(p, false, q, 0, u)
                                   : TestRBPixel(p, false, int32_t(s.fHigh), q, 0, estimate, s.fSpread);
    if (stays)
        return false;
    q(0, 0) = ClampSample(Trunc(estimate));
    return true;
}

// ---- Pass ------------------------------------------------------------------------------------

sHotPassLimits CHotPixelNr::PassLimits() const
{
    const int32_t b = fBlackOffset;
    sHotPassLimits l;
    const int32_t bias = fNoiseFilterBias / 2;
    l.fStepBase = std::max(84, fBrightLevel - Trunc((bias + 5.0) * fBlackSD));
    l.fStepBase = std::min(fDetectTwinClusters ? 1400 : 1900, l.fStepBase);
    l.fStepHigh = l.fStepBase + b;
    l.fMinStep = std::max(l.fStepBase / 2, b + 84);
    l.fHotLevel = std::max(std::min(std::max(Trunc(65535 / (fGain * 80)), 84) + b, l.fStepHigh), b + 84);
    l.fFillLevel = std::max(l.fStepHigh / 16, b + 42);
    l.fStepLow = Trunc(-l.fStepHigh / 3.0);
    return l;
}

bool CHotPixelNr::RunPass()
{
    return Pass(false);
}

bool CHotPixelNr::RunCFShotPass()
{
    return Pass(true);
}

bool CHotPixelNr::Pass(bool cfShot)
{
    if (!fImage || !fImage->fBuffer)
        return false;
    const bool dump = IsDebugKeySet("DumpHotNr");
    std::atomic<int32_t>& counter = HotPixelDumpCounter();
    const int32_t dumpIndex = counter.load();   // both dumps of a pass carry one number
    char name[64];
    if (dump) {
        std::snprintf(name, sizeof name, "BefHotNr%d", int(dumpIndex));
        fImage->DumpRaw(name);
    }
    const sHotPassLimits l = PassLimits();
    std::unique_ptr<CMosaicImage> snapshot(new (std::nothrow) CMosaicImage(*fImage, CGenImage::eAllocateCopy));
    if (!snapshot || !snapshot->fBuffer)
        return false;

    const int32_t w = fImage->fWidth, h = fImage->fHeight;
    const ptrdiff_t rowStep = fImage->fRowBytes / 2;
    const uint16_t* source = static_cast<const uint16_t*>(snapshot->fBuffer);
    uint16_t* target = static_cast<uint16_t*>(fImage->fBuffer);
    auto handle = [&](int32_t x, int32_t y) {
        fCurX = x;
        fCurY = y;
        const ptrdiff_t at = y * rowStep + x;
        const sHotSamples p{source + at, rowStep, 1};
        const sHotOutput q{target + at, rowStep, 1};
        if (p(0, 0) == 0) {
            if (fDarkInterpolation)
                FillMarkedPixel(p, x, y, l.fFillLevel, q);
            return;
        }
        const bool evenRow = (y & 1) == 0, evenColumn = (x & 1) == 0;
        if (evenRow == evenColumn) {            // red or blue
            if (fDetectTwinClusters)
                ScreenRBPixel(p, l.fMinStep, l.fStepHigh, l.fStepLow, l.fHotLevel, q);
            else
                ScreenRBPixelExtended(p, l.fMinStep, l.fStepHigh, l.fStepLow, l.fHotLevel, q);
            return;
        }
        const int32_t green = evenRow ? 1 : 2;
        if (fDetectTwinClusters) {
            if (cfShot)
                ScreenGreenPixelCF(p, l.fMinStep, l.fStepHigh, l.fStepLow, l.fHotLevel, q, green);
            else
                ScreenGreenPixel(p, l.fMinStep, l.fStepHigh, l.fStepLow, l.fHotLevel, q, green);
        } else {
            if (cfShot)
                ScreenGreenPixelExtendedCF(p, l.fMinStep, l.fStepHigh, l.fStepLow, l.fHotLevel, q, green);
            else
                ScreenGreenPixelExtended(p, l.fMinStep, l.fStepHigh, l.fStepLow, l.fHotLevel, q, green);
        }
    };
    // Samples the pre-test clears would pass the screening untouched, so skipping them leaves
    // the order of every write and of every read of the live mosaic as it was.
    sHotPreTestSetup pre;
    pre.fSource = source;
    pre.fRowStep = rowStep;
    pre.fExtended = !fDetectTwinClusters;
    pre.fGreenDiagonals = !cfShot;
    pre.fMinStep = l.fMinStep;
    pre.fHotLevel = l.fHotLevel;
    pre.fRatioLow = fRatioLow;
    pre.fRatioHigh = fRatioHigh;
    pre.fSdFactLow = fSdFactLow;
    pre.fSdFactHigh = fSdFactHigh;
    const bool preTest = fPreTest != ePreTest::eNone;
    const tHotPreTest16 preTest16 = fPreTest == ePreTest::eFastest ? GetHotPreTest16Avx2() : nullptr;
    auto screen = [&](int32_t x, int32_t y) {
        if (!preTest || !HotSampleOrdinary(pre, x, y))
            handle(x, y);
    };
    // The screened area: rows and columns from 6 on, in pairs, while a pair starts before the
    // last 6.
    const int32_t endX = w > 12 ? 6 + (w - 11) / 2 * 2 : 6;
    const int32_t endY = h > 12 ? 6 + (h - 11) / 2 * 2 : 6;
    for (int32_t y = 6; y < endY; ++y) {
        int32_t x = 6;
        if (preTest16)
            for (; x + 16 <= endX; x += 16) {
                const uint32_t cleared = preTest16(pre, x, y);
                if (cleared == 0xFFFF)
                    continue;
                for (int32_t i = 0; i < 16; ++i)
                    if ((cleared >> i & 1) == 0)
                        screen(x + i, y);
            }
        for (; x < endX; ++x)
            screen(x, y);
    }
    snapshot.reset();

    if (dump) {
        std::snprintf(name, sizeof name, "hotDump%d", int(dumpIndex));
        fImage->DumpRaw(name);
        ++counter;
    }
    return true;
}

// ---- Spot detection --------------------------------------------------------------------------

namespace {
// Parity class of the sample at column x, row y: 0 even/even, 1 green (mixed), 2 odd/odd.
inline int32_t SpotClass(int32_t x, int32_t y)
{
    return ((x ^ y) & 1) ? 1 : 2 * (y & 1);
}

struct sSpotStats {
    double fMean;
    double fSD;
};

sSpotStats SpotStats(double count, double sum, double squares)
{
    if (count <= 0)
        return {0, -1};
    const double mean = sum / count;
    const double variance = squares / count - mean * mean;
    return {mean, variance < 0 ? 0 : std::sqrt(variance)};
}

// The rings of the 17 x 17 window around a spot: ring (a, m), m = max(|dx|, |dy|) and
// a = min(|dx|, |dy|), has the index m (m + 1) / 2 + a.
struct sSpotRing {
    int32_t fA = 0, fM = 0, fCount = 0;
    int32_t fDx[8] = {}, fDy[8] = {};
};

struct sSpotRings {
    sSpotRing fRing[45];
    sSpotRings()
    {
        for (int32_t m = 0; m <= 8; ++m)
            for (int32_t a = 0; a <= m; ++a) {
                sSpotRing& ring = fRing[m * (m + 1) / 2 + a];
                ring.fA = a;
                ring.fM = m;
                auto add = [&ring](int32_t dx, int32_t dy) {
                    for (int32_t k = 0; k < ring.fCount; ++k)
                        if (ring.fDx[k] == dx && ring.fDy[k] == dy)
                            return;
                    ring.fDx[ring.fCount] = dx;
                    ring.fDy[ring.fCount] = dy;
                    ++ring.fCount;
                };
                for (int32_t sy = -1; sy <= 1; sy += 2)
                    for (int32_t sx = -1; sx <= 1; sx += 2) {
                        add(sx * a, sy * m);
                        add(sx * m, sy * a);
                    }
            }
    }
};

const sSpotRings& SpotRings()
{
    static const sSpotRings rings;
    return rings;
}

// Largest surface degree and sample margin by the number of radii the walk entered (3 to 8).
constexpr int32_t kSpotDegree[9] = {6, 6, 6, 6, 8, 8, 8, 8, 8};
constexpr int32_t kSpotMargin[9] = {8, 8, 8, 8, 16, 32, 64, 128, 256};
// The fit works on offsets divided by this, which keeps its normal equations well conditioned;
// the coefficients are converted back to offsets in samples.
constexpr double kSpotFitScale = 8;
}   // namespace

double sSpotData::Asymmetry() const
{
    double sum = 0;
    for (int32_t c = 0; c < 3; ++c)
        sum += fMomentX[c] * fMomentX[c] + fMomentY[c] * fMomentY[c];
    return sum / 3;
}

sSpotTuning sSpotTuning::FromKeys()
{
    sSpotTuning t;
    if (IsDebugKeySet("lowLinfact"))
        t.fLowLinFact = GetDebugKeyValue("lowLinfact");
    if (IsDebugKeySet("lowSdfact"))
        t.fLowSdFact = GetDebugKeyValue("lowSdfact");
    if (IsDebugKeySet("vCLim"))
        t.fVCLim = GetDebugKeyValue("vCLim");
    return t;
}

CSpotWindow::CSpotWindow(const uint16_t* samples, ptrdiff_t rowStep, int32_t firstX, int32_t lastX)
    : fSamples(samples), fRowStep(rowStep), fFirstColumn(firstX - 18),
      fColumns(size_t(std::max(0, lastX - firstX + 37)))
{
}

void CSpotWindow::MoveColumnsTo(int32_t y)
{
    const int32_t n = int32_t(fColumns.size());
    if (fColumnsRow >= 0 && y == fColumnsRow + 1) {
        // Drop row y - 19, add row y + 18: rows of different parity.
        const uint16_t* out = fSamples + (y - 19) * fRowStep + fFirstColumn;
        const uint16_t* in = fSamples + (y + 18) * fRowStep + fFirstColumn;
        const int32_t po = (y - 19) & 1, pi = (y + 18) & 1;
        for (int32_t k = 0; k < n; ++k) {
            sColumn& c = fColumns[k];
            const int64_t vo = out[k], vi = in[k];
            c.fCount[po] -= 1;
            c.fSum[po] -= vo;
            c.fSquares[po] -= vo * vo;
            c.fCount[pi] += 1;
            c.fSum[pi] += vi;
            c.fSquares[pi] += vi * vi;
        }
    } else {
        for (sColumn& c : fColumns)
            c = sColumn{};
        for (int32_t row = y - 18; row <= y + 18; ++row) {
            const uint16_t* p = fSamples + row * fRowStep + fFirstColumn;
            const int32_t parity = row & 1;
            for (int32_t k = 0; k < n; ++k) {
                const int64_t v = p[k];
                fColumns[k].fCount[parity] += 1;
                fColumns[k].fSum[parity] += v;
                fColumns[k].fSquares[parity] += v * v;
            }
        }
    }
    fColumnsRow = y;
}

void CSpotWindow::Add(const sColumn& column, int32_t x, int64_t sign)
{
    for (int32_t parity = 0; parity < 2; ++parity) {
        const int32_t c = SpotClass(x, parity);
        fCount[c] += sign * column.fCount[parity];
        fSum[c] += sign * column.fSum[parity];
        fSquares[c] += sign * column.fSquares[parity];
    }
}

void CSpotWindow::Start(int32_t x, int32_t y)
{
    MoveColumnsTo(y);
    fX = x;
    fFirst = 0;
    for (int32_t c = 0; c < 3; ++c)
        fCount[c] = fSum[c] = fSquares[c] = 0;
    for (int32_t k = 0; k < 37; ++k) {
        fSlots[k] = fColumns[size_t(x - 18 + k - fFirstColumn)];
        Add(fSlots[k], x - 18 + k, 1);
    }
}

void CSpotWindow::Slide()
{
    sColumn& slot = fSlots[fFirst];
    Add(slot, fX - 18, -1);
    slot = fColumns[size_t(fX + 19 - fFirstColumn)];
    Add(slot, fX + 19, 1);
    fFirst = fFirst == 36 ? 0 : fFirst + 1;
    ++fX;
}

void CHotPixelNr::ScanSpots(const CMosaicImage& source, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
                            const sSpotTuning& tuning, tSpotList& list)
{
    if (!source.fBuffer || x0 >= x1 || y0 >= y1)
        return;
    const uint16_t* samples = static_cast<const uint16_t*>(source.fBuffer);
    const ptrdiff_t rowStep = source.fRowBytes / 2;
    CSpotWindow window(samples, rowStep, x0, x1 - 1);
    for (int32_t y = y0; y < y1; ++y) {
        window.Start(x0, y);
        for (int32_t x = x0; x < x1; ++x) {
            if (x > x0)
                window.Slide();
            const uint16_t* centre = samples + y * rowStep + x;
            auto at = [centre, rowStep](int32_t dx, int32_t dy) -> double { return centre[dy * rowStep + dx]; };
            // The tests are independent; the shape test goes first as it needs only twelve samples
            // and settles most positions.
            double inner, outer;
            if (((x ^ y) & 1) == 0) {   // red or blue centre
                inner = (at(1, 0) + at(-1, 0) + at(0, 1) + at(0, -1)) / 4;
                outer = (at(1, 2) + at(-1, 2) + at(1, -2) + at(-1, -2) + at(2, 1) + at(-2, 1) + at(2, -1) +
                         at(-2, -1)) / 8;
            } else {
                inner = (at(0, 0) + at(1, 1) + at(-1, 1) + at(1, -1) + at(-1, -1)) / 5;
                outer = (at(2, 0) + at(-2, 0) + at(0, 2) + at(0, -2) + at(2, 2) + at(-2, 2) + at(2, -2) +
                         at(-2, -2)) / 8;
            }
            if (!(outer > 0 && inner / outer < 0.98))
                continue;
            // The gate: a smooth green background.
            const sSpotStats green = SpotStats(window.Count(1), window.Sum(1), window.Squares(1));
            const double variation = green.fSD / (green.fMean + 1);
            if (!(variation > 0 && variation < tuning.fVCLim))
                continue;
            double count[3] = {}, sum[3] = {}, squares[3] = {}, momentX[3] = {}, momentY[3] = {};
            for (int32_t dy = -2; dy <= 2; ++dy)
                for (int32_t dx = -2; dx <= 2; ++dx) {
                    const int32_t c = SpotClass(x + dx, y + dy);
                    const double v = at(dx, dy);
                    count[c] += 1;
                    sum[c] += v;
                    squares[c] += v * v;
                    momentX[c] += dx * v;
                    momentY[c] += dy * v;
                }
            double localMean[3];
            bool candidate = false;
            for (int32_t c = 0; c < 3; ++c) {
                const sSpotStats local = SpotStats(count[c], sum[c], squares[c]);
                const sSpotStats back = SpotStats(window.Count(c) - count[c], window.Sum(c) - sum[c],
                                                  window.Squares(c) - squares[c]);
                localMean[c] = local.fMean;
                if (!candidate &&
                    std::min(back.fMean - tuning.fLowSdFact * back.fSD, tuning.fLowLinFact * back.fMean) > local.fMean)
                    candidate = true;
            }
            if (!candidate)
                continue;

            sSpotData* spot = new sSpotData;
            spot->fX = x;
            spot->fY = y;
            for (int32_t c = 0; c < 3; ++c) {
                spot->fLocalMean[c] = localMean[c];
                // A class without light has no centre of mass: its moments count as 0.
                spot->fMomentX[c] = localMean[c] > 0 ? momentX[c] / localMean[c] : 0;
                spot->fMomentY[c] = localMean[c] > 0 ? momentY[c] / localMean[c] : 0;
            }
            list.push_back(spot);
        }
    }
}

int32_t CHotPixelNr::MergeNearSpots(tSpotList& list)
{
    if (list.empty())
        return 0;
    auto ref = list.begin();
    int32_t x0 = (*ref)->fX, y0 = (*ref)->fY;
    bool passed = false, restart = false;
    while (std::next(ref) != list.end()) {
        auto it = std::next(ref);
        bool done = false;
        while (it != list.end()) {
            const sSpotData& r = **ref;
            const sSpotData& c = **it;
            if (std::abs(c.fY - y0) >= 64)
                break;
            if (std::abs(c.fX - x0) >= 64) {
                passed = true;
                ++it;
                continue;
            }
            const double bRatio = c.Brightness() / r.Brightness();
            const double aRatio = r.Asymmetry() / c.Asymmetry();
            bool candidateGoes;
            if (!(bRatio >= 0.99 && bRatio <= 1.01) || (aRatio > 0.1 && aRatio < 10))
                candidateGoes = c.Brightness() > r.Brightness();
            else
                candidateGoes = c.Asymmetry() > r.Asymmetry();
            if (candidateGoes) {
                delete *it;
                list.erase(it);
                it = std::next(ref);
            } else {
                delete *ref;
                list.erase(ref);
                if (passed)
                    restart = true;
                ref = it;
                it = std::next(ref);
                if (it == list.end())
                    done = true;
            }
        }
        if (done || std::next(ref) == list.end())
            break;
        if (restart) {
            ref = list.begin();
            restart = false;
        } else {
            ++ref;
        }
        x0 = (*ref)->fX;
        y0 = (*ref)->fY;
        passed = false;
    }
    return int32_t(list.size());
}

void CHotPixelNr::SampleSpotRings(const CMosaicImage& source, sSpotData& spot, std::vector<double>& px,
                                  std::vector<double>& py, std::vector<double>& pz)
{
    spot.fRadiusCount = 0;
    spot.fEdgeRing = 0;
    const ptrdiff_t rowStep = source.fRowBytes / 2;
    const uint16_t* centre = static_cast<const uint16_t*>(source.fBuffer) + spot.fY * rowStep + spot.fX;
    auto at = [centre, rowStep](int32_t dx, int32_t dy) -> double { return centre[dy * rowStep + dx]; };
    auto classOf = [&spot](int32_t dx, int32_t dy) { return SpotClass(spot.fX + dx, spot.fY + dy); };

    double sum[3] = {}, count[3] = {};
    for (int32_t dy = -18; dy <= 18; ++dy)
        for (int32_t dx = -18; dx <= 18; ++dx)
            if (std::abs(dx) >= 3 && std::abs(dy) >= 3) {
                const int32_t c = classOf(dx, dy);
                sum[c] += at(dx, dy);
                count[c] += 1;
            }
    for (int32_t c = 0; c < 3; ++c)
        spot.fBackMean[c] = sum[c] / count[c];

    px.clear();
    py.clear();
    pz.clear();
    px.reserve(289);
    py.reserve(289);
    pz.reserve(289);
    // A sample of 0 on a lit ring has no finite gain: it stays out of the fit.
    auto addSample = [&](int32_t dx, int32_t dy, double value) {
        const double s = at(dx, dy);
        if (s == 0)
            return false;
        px.push_back(dx);
        py.push_back(dy);
        pz.push_back(value / s);
        return true;
    };
    const bool rbCentre = ((spot.fX ^ spot.fY) & 1) == 0;
    int32_t stop = 0;
    const sSpotRings& rings = SpotRings();
    for (int32_t r = 0; r < 45; ++r) {
        const sSpotRing& ring = rings.fRing[r];
        if (ring.fA == 0 && ring.fM >= 1)
            ++spot.fRadiusCount;
        double gain = 1;
        bool added = false;
        if (r == 0) {
            const double v = at(0, 0);
            const double back = spot.fBackMean[rbCentre ? 2 * (spot.fY & 1) : 1];
            gain = v > 0 ? back / v : 1;
            if (v > 0 || !rbCentre) {
                px.push_back(0);
                py.push_back(0);
                pz.push_back(gain);
                added = true;
            }
        } else if (rbCentre || (ring.fA + ring.fM) % 2 == 0) {
            const int32_t c = classOf(ring.fDx[0], ring.fDy[0]);
            double s = 0;
            for (int32_t k = 0; k < ring.fCount; ++k)
                s += at(ring.fDx[k], ring.fDy[k]);
            const double mean = s * (ring.fCount == 4 ? 0.25 : 0.125);
            if (mean > 0) {
                gain = spot.fBackMean[c] / mean;
                for (int32_t k = 0; k < ring.fCount; ++k)
                    added |= addSample(ring.fDx[k], ring.fDy[k], spot.fBackMean[c]);
            }
        } else {   // a green centre's ring of both red and blue samples
            double s[3] = {};
            for (int32_t k = 0; k < ring.fCount; ++k)
                s[classOf(ring.fDx[k], ring.fDy[k])] += at(ring.fDx[k], ring.fDy[k]);
            const double half = ring.fCount == 4 ? 0.5 : 0.25;
            const double mean2 = s[2] * half, mean0 = s[0] * half;
            if (mean2 > 0 && mean0 > 0) {
                gain = (spot.fBackMean[2] / mean2 + spot.fBackMean[0] / mean0) / 2;
                for (int32_t k = 0; k < ring.fCount; ++k)
                    added |= addSample(ring.fDx[k], ring.fDy[k],
                                       spot.fBackMean[classOf(ring.fDx[k], ring.fDy[k])]);
            }
        }
        spot.fRingGain[r] = gain;
        if (r >= 3 && added && gain < 1 && spot.fEdgeRing == 0) {
            spot.fEdgeRing = r;
            stop = spot.fRadiusCount + 1;
        }
        if ((r == 8 || r == 13 || r == 19 || r == 26 || r == 34) && stop == spot.fRadiusCount)
            break;
    }
}

void CHotPixelNr::AddRBSpotData(const CMosaicImage& source, sSpotData& spot) const
{
    std::vector<double> px, py, pz;
    SampleSpotRings(source, spot, px, py, pz);
    spot.fPolyDegree = -1;
    spot.fPolyTermCount = 0;
    spot.fPolyMeanSqError = -1;
    spot.fPolyCoef.clear();
    const int32_t n = int32_t(pz.size());
    const int32_t radii = std::clamp(spot.fRadiusCount, 3, 8);
    const int32_t margin = kSpotMargin[radii];
    if (n < margin + 10)
        return;
    const int32_t d = Trunc(std::sqrt(2.0 * (n - margin) + 0.25) - 1.5);
    const int32_t degree = std::min(d, kSpotDegree[radii]);
    for (int32_t k = 0; k < n; ++k) {
        px[k] /= kSpotFitScale;
        py[k] /= kSpotFitScale;
    }
    const sSurfacePoints points{n, px.data(), py.data(), pz.data()};
    int32_t terms = 0;
    double meanSquaredError = -1;
    std::vector<double> coefficients = LeastSquaresSurfaceFit(points, degree, &terms, &meanSquaredError);
    if (coefficients.empty())
        return;
    // Term x^i y^j was fitted on x / s and y / s.
    size_t t = 0;
    for (int32_t j = 0; j <= degree; ++j)
        for (int32_t i = 0; i <= degree - j; ++i)
            coefficients[t++] /= std::pow(kSpotFitScale, i + j);
    spot.fPolyDegree = degree;
    spot.fPolyTermCount = terms;
    spot.fPolyMeanSqError = meanSquaredError;
    spot.fPolyCoef = std::move(coefficients);
}

int32_t CHotPixelNr::SpotCorrect(tSpotList& list, const CMosaicImage& source)
{
    const bool mark = IsDebugKeySet("markSpot");
    const bool rings = IsDebugKeySet("NoPolySpot");
    if (list.empty())
        return 0;
    const ptrdiff_t sourceStep = source.fRowBytes / 2, targetStep = fImage->fRowBytes / 2;
    const uint16_t* sourceSamples = static_cast<const uint16_t*>(source.fBuffer);
    uint16_t* targetSamples = static_cast<uint16_t*>(fImage->fBuffer);
    int32_t count = 0;
    for (sSpotData* spot : list) {
        const uint16_t* s = sourceSamples + spot->fY * sourceStep + spot->fX;
        uint16_t* t = targetSamples + spot->fY * targetStep + spot->fX;
        if (rings) {
            const sSpotRings& all = SpotRings();
            for (int32_t r = 0; r < 45; ++r) {
                const sSpotRing& ring = all.fRing[r];
                const double g = mark ? 2 : spot->fRingGain[r];
                for (int32_t k = 0; k < ring.fCount; ++k) {
                    const int32_t dx = ring.fDx[k], dy = ring.fDy[k];
                    const double v = s[dy * sourceStep + dx] * g;
                    if (v > 0 && v < 65535)
                        t[dy * targetStep + dx] = uint16_t(v);
                }
            }
        } else if (!spot->fPolyCoef.empty()) {
            const int32_t R = spot->fRadiusCount;
            auto inside = [R](int32_t dx, int32_t dy) { return dx * dx + dy * dy < 2 * R * R; };
            auto gainAt = [spot](int32_t dx, int32_t dy) {
                return EvaluateSurfaceFit(spot->fPolyCoef.data(), spot->fPolyDegree, dx, dy);
            };
            bool usable = true;
            if (!mark)
                for (int32_t dy = -R; dy <= R && usable; ++dy)
                    for (int32_t dx = -R; dx <= R && usable; ++dx)
                        if (inside(dx, dy)) {
                            const double g = gainAt(dx, dy);
                            usable = g > 0.5 && g < 2.01;
                        }
            if (!usable) {
                DebugMessage("SpotCorrect: spot at %d, %d left as it is: its gain surface leaves 0.5 to 2.01",
                             int(spot->fX), int(spot->fY));
            } else {
                for (int32_t dy = -R; dy <= R; ++dy)
                    for (int32_t dx = -R; dx <= R; ++dx) {
                        if (!inside(dx, dy))
                            continue;
                        const uint16_t sample = s[dy * sourceStep + dx];
                        const double v = sample * (mark ? 2 : gainAt(dx, dy));
                        t[dy * targetStep + dx] = v > 0 && v < 65535 ? uint16_t(v) : sample;
                    }
            }
        }
        delete spot;
        ++count;
    }
    return count;
}

int32_t CHotPixelNr::Spots(int32_t x0, int32_t x1, int32_t y0, int32_t y1, const CMosaicImage& source,
                           const char* caller)
{
    tSpotList list;
    ScanSpots(source, x0, x1, y0, y1, sSpotTuning::FromKeys(), list);
    const int32_t found = MergeNearSpots(list);
    for (sSpotData* spot : list)
        AddRBSpotData(source, *spot);
    tSpotList handed(list);
    const int32_t corrected = SpotCorrect(handed, source);
    if (corrected != found)
        std::fprintf(stderr, "error %s():  spots corrected=%d; spots found=%d\n", caller, int(corrected), int(found));
    return found;
}

int32_t CHotPixelNr::SpotDetect()
{
    if (!fImage || !fImage->fBuffer)
        return 0;
    std::atomic<int32_t>& counter = HotPixelDumpCounter();
    const bool dump = IsDebugKeySet("DumpHotNr");
    char name[64];
    if (IsDebugKeySet("ReadSpotFile")) {
        fImage->ReadRaw("SpotFile", 0, 0, 0, 0);
    } else if (dump) {
        std::snprintf(name, sizeof name, "BefSpotNr%d", int(counter.load()));
        fImage->DumpRaw(name);
    }
    int32_t found = 0;
    {
        const std::unique_ptr<CMosaicImage> copy(new (std::nothrow) CMosaicImage(*fImage, CGenImage::eAllocateCopy));
        if (copy && copy->fBuffer)
            found = Spots(18, fImage->fWidth - 18, 18, fImage->fHeight - 18, *copy, "SpotDetect");
        else
            DebugMessage("SpotDetect: no memory for the copy of the mosaic");
    }
    if (dump) {
        std::snprintf(name, sizeof name, "spotDump%d", int(counter.load()));
        fImage->DumpRaw(name);
        ++counter;
    }
    return found;
}

int32_t CHotPixelNr::SpotSearch(int32_t cx, int32_t cy, int32_t r, const CMosaicImage* source)
{
    if (!fImage || !fImage->fBuffer || !source || !source->fBuffer || source->fWidth < fImage->fWidth ||
        source->fHeight < fImage->fHeight)
        return 0;
    const int32_t w = fImage->fWidth, h = fImage->fHeight;
    return Spots(std::max(18, cx - r - 18), std::min(w, cx + r) - 18, std::max(18, cy - r - 18),
                 std::min(h, cy + r) - 18, *source, "SpotSearch");
}
