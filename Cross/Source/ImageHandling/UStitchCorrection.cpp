#include "UStitchCorrection.h"

#include "UDebugManager.h"
#include "UGeometry.h"
#include "URawCrop.h"
#include "URoundHalf.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The value a model stores: marks stay, everything else is held to 0..65534.
inline uint16_t Stored(uint16_t sample, double value)
{
    if (sample >= 65534)
        return sample;
    if (!(value > 0))
        return 0;
    return value >= 65534.0 ? 65534 : uint16_t(value);
}

inline uint16_t Added(uint16_t sample, int32_t add)
{
    if (sample >= 65534)
        return sample;
    const int32_t value = int32_t(sample) + add;
    return uint16_t(std::clamp(value, 0, 65534));
}

// Adds addEven to the samples of even columns and addOdd to those of odd columns in from..end - 1:
// eight samples at a time in saturating 16-bit lanes (the marks found by setting their lowest
// bit), the rest one by one.
void AddToColumns(uint16_t* row, int32_t from, int32_t end, int32_t addEven, int32_t addOdd)
{
    if (from >= end)
        return;
    int32_t x = from;
#if defined(__SSE2__)
    alignas(16) uint16_t up[8], down[8];
    for (int32_t k = 0; k < 8; ++k) {
        const int32_t add = ((from + k) & 1) ? addOdd : addEven;
        up[k] = uint16_t(std::clamp(add, 0, 65535));
        down[k] = uint16_t(std::clamp(-add, 0, 65535));
    }
    const __m128i raise = _mm_load_si128(reinterpret_cast<const __m128i*>(up));
    const __m128i lower = _mm_load_si128(reinterpret_cast<const __m128i*>(down));
    const __m128i top = _mm_set1_epi16(int16_t(-2));   // 65534
    const __m128i ones = _mm_set1_epi16(-1);
    const __m128i one = _mm_set1_epi16(1);
    for (; x + 8 <= end; x += 8) {
        auto* at = reinterpret_cast<__m128i*>(row + x);
        const __m128i v = _mm_loadu_si128(at);
        const __m128i mark = _mm_cmpeq_epi16(_mm_or_si128(v, one), ones);
        __m128i r = _mm_subs_epu16(_mm_adds_epu16(v, raise), lower);
        r = _mm_sub_epi16(r, _mm_subs_epu16(r, top));   // at most 65534
        _mm_storeu_si128(at, _mm_or_si128(_mm_and_si128(mark, v), _mm_andnot_si128(mark, r)));
    }
#endif
    for (; x < end; ++x)
        row[x] = Added(row[x], (x & 1) ? addOdd : addEven);
}

inline int32_t Truncated(double value)
{
    return int32_t(std::clamp(std::trunc(value), -1.0e9, 1.0e9));
}

inline int32_t Rounded(double value)
{
    return int32_t(std::clamp(RoundHalf(value), -1.0e9, 1.0e9));
}

}   // namespace

CStitchCorrection::CStitchCorrection(sRawCrop* crop, const char* fileName, bool markStitch)
    : CSplitBase(crop, fileName, 0, markStitch)
{
    SetUp(false);
}

CStitchCorrection::CStitchCorrection(uint16_t* samples, int32_t width, int32_t height, int32_t bayerPhase,
                                     const double* blackDeviations, double sensorTemperature, double gain,
                                     int32_t deviationCount, int32_t blackLevel, int32_t ccdType, bool markStitch)
    : CSplitBase(samples, width, height, bayerPhase, blackDeviations, sensorTemperature, gain, deviationCount,
                 blackLevel, ccdType, markStitch)
{
    SetUp(true);
}

void CStitchCorrection::SetUp(bool overBuffer)
{
    fStitchLimChan =
        IsDebugKeySet("StitchLimChan") ? int32_t(GetDebugKeyValue("StitchLimChan")) : (fPartialStitch ? 805 : 256);
    fStitchLimLin = IsDebugKeySet("StitchLimLin") ? int32_t(GetDebugKeyValue("StitchLimLin")) : 2048;
    fStitchLimY = IsDebugKeySet("StitchLimY") ? int32_t(GetDebugKeyValue("StitchLimY")) : (fPartialStitch ? 805 : 512);
    fIsleRelMeanThr = IsDebugKeySet("IsleRelMeanThr") ? GetDebugKeyValue("IsleRelMeanThr") : 0.01;
    fRowJumpLimit = 64.0;
    fSdFloor = 100.0;
    if (overBuffer) {
        fSdRatioMax = fToplineBlooming ? 2.0 : 1.5;
        fSdRatioMin = 1.0 / fSdRatioMax;
    } else {
        fSdRatioMax = 1.5;
        fSdRatioMin = 0.6666666666666666;
    }
    fSignificanceLevel = fBSdMax > 32 ? double(fBSdMax) : 32.0;
    fChannelofsRejectionProbThr = !overBuffer && IsDebugKeySet("ChannelofsRejectionProbThr")
                                      ? GetDebugKeyValue("ChannelofsRejectionProbThr")
                                      : 0.002;
    fDiffmeandiffTHR = IsDebugKeySet("DiffmeandiffTHR") ? GetDebugKeyValue("DiffmeandiffTHR") : 24.0;

    fXRightStart = fXmiddle - (!overBuffer && fRawBufferRect ? fRawBufferRect->fLeft : 0);
    fLeftWindowStart = fXRightStart - 16;
    fLeftWindowEnd = fXRightStart - 1;
    fRightWindowEnd = fXRightStart + 15;
    fRightPartStart = std::max(fXRightStart, 0);
    fMaxLeft = std::min(fXRightStart, fBayerWidth) - 1;

    if (fDumpFile) {
        if (overBuffer)
            std::fprintf(fDumpFile, "Xmiddle=%5d YactiveBayerStart=%5d YactiveBayerEnd=%5d, width=%5d, height=%5d\n",
                         fXmiddle, fYactiveBayerStart, fYactiveBayerEnd, fBayerWidth, fBayerHeight);
        std::fprintf(fDumpFile, "XRightStart=%5d\n", fXRightStart);
    }
    Init();
}

void CStitchCorrection::ResetChannelStat(sStitchChannelStat& stat)
{
    for (int32_t c = 0; c < 4; ++c) {
        stat.fMeanOfLeft[c] = stat.fSdOfLeft[c] = stat.fMeanOfLeftSd[c] = stat.fMeanOfMiddleSd[c] = -1;
        stat.fMeanOfRightSd[c] = stat.fMeanOfRight[c] = stat.fSdOfRight[c] = stat.fMeanOfLevel[c] = -1;
        stat.fSdOfLevel[c] = stat.fMeanOfDiff[c] = stat.fSdOfDiff[c] = -1;
        stat.fMaxWindowLeft[c] = 0;
    }
    stat.fDiffScore = 0;
    stat.fLevelSpreadHigh = false;
}

void CStitchCorrection::Init()
{
    fEvenHeight = fBayerHeight & ~1;
    fLastj = std::min(fYactiveBayerEnd + 1, fEvenHeight);
    if (!(fMaxLeft < fBayerWidth))
        DebugMessage("Assertion failed: fMaxLeft<this->fBayerWidth");

    fYCorrPoly.Clear();
    fLinearPoly.Clear();
    for (int32_t m = 0; m < 4; ++m) {
        ResetChannelStat(fFirstPassStat[m]);
        ResetChannelStat(fSecondPassStat[m]);
    }
    fSelectedModel = 0;

    fMaxValue = 65536.0 / fGain - 1;
    const int32_t tolerance = 3 * fBSdMax;
    fMiddleTolerance = tolerance <= 19 ? 20.0 : (tolerance >= 101 ? 100.0 : double(tolerance));
    fValueLimit[0] = 0;
    fValueLimit[1] = fBlackLevel + fStitchLimChan;
    fValueLimit[2] = fBlackLevel + fStitchLimLin;
    fValueLimit[3] = fBlackLevel + fStitchLimY;
    fBlendLimit = double(fBlackLevel + fStitchLimLin);
    fBlendLimitSq = fBlendLimit * fBlendLimit;

    fCorrectionLimit[0] = 0;
    fCorrectionLimit[1] = 64;
    fCorrectionLimit[2] = fToplineBlooming ? 256 : 64;
    fCorrectionLimit[3] = 64;
    const int32_t floor = std::min(2 * fBSdMax, 128);
    for (int32_t m = 1; m < 4; ++m)
        if (fCorrectionLimit[m] < floor)
            fCorrectionLimit[m] = floor;
    const char* const limitKeys[4] = {nullptr, "StitchCorrLimchan", "StitchCorrLimLin", "StitchCorrLimY"};
    for (int32_t m = 1; m < 4; ++m)
        if (IsDebugKeySet(limitKeys[m]))
            fCorrectionLimit[m] = int32_t(GetDebugKeyValue(limitKeys[m]));

    for (int32_t c = 0; c < 4; ++c)
        fLeftOffset[c] = fRightOffset[c] = 0;
    fWindowRows = std::min(fEvenHeight, 64);
    fWindowPairs = fWindowRows / 2;
    for (int32_t m = 0; m < 4; ++m) {
        fSamples[m].reset();
        fWindowStats[m].reset();
    }
    fModelThreshold[0] = -1.0;
    fModelThreshold[1] = 0.94;
    fModelThreshold[2] = 1.0;
    fModelThreshold[3] = 1.0;

    if (fToplineBlooming) {
        if (fMiddleTolerance < 100)
            fMiddleTolerance = 100;
        fValueLimit[2] = fBlackLevel + 16384;
        if (fLogStitch > 0)
            DebugMessage("Warning! ToplineBlooming -> Stitch fValueLimit[eGlobalNOrder]=%d", fValueLimit[2]);
    }
}

bool CStitchCorrection::SetBackLimits(int32_t, int32_t channelLimit, int32_t linearLimit, int32_t yLimit)
{
    fStitchLimChan = IsDebugKeySet("StitchLimChan") ? int32_t(GetDebugKeyValue("StitchLimChan")) : channelLimit;
    fStitchLimLin = IsDebugKeySet("StitchLimLin") ? int32_t(GetDebugKeyValue("StitchLimLin")) : linearLimit;
    fStitchLimY = IsDebugKeySet("StitchLimY") ? int32_t(GetDebugKeyValue("StitchLimY")) : yLimit;
    Init();
    return true;
}

CStitchCorrection::~CStitchCorrection() = default;

int32_t CStitchCorrection::FirstSensorRow() const
{
    return fRawBufferRect ? fRawBufferRect->fTop : 0;
}

bool CStitchCorrection::Correct()
{
    if (!fImage || !fImage->fBuffer)
        return false;
    if (fMarkStitch) {
        if (fSelectedModel >= 0 && fSelectedModel < 4 && fWindowStats[fSelectedModel] && fSamples[fSelectedModel])
            MarkData(fSamples[fSelectedModel].get(), fWindowStats[fSelectedModel].get());
        else
            DebugMessage("re-detection needed for marking stitch");
        return false;
    }
    switch (fSelectedModel) {
    case 0:
        if (fLogStitch != 0)
            DebugMessage("Stitch Correction=None");
        return false;
    case 1:
        return CorrectChannelOffset();
    case 2:
        return CorrectLinear(fLinearPoly);
    case 3:
        return CorrectY(fYCorrPoly);
    default:
        return false;
    }
}

bool CStitchCorrection::CorrectChannelOffset()
{
    if (!fImage || !fImage->fBuffer)
        return false;
    if (fLogStitch != 0)
        DebugMessage("Performing channel offset %g %g %g %g", fLeftOffset[0] - fRightOffset[0],
                     fLeftOffset[1] - fRightOffset[1], fLeftOffset[2] - fRightOffset[2],
                     fLeftOffset[3] - fRightOffset[3]);
    double v = fRightOffset[0];
    for (int32_t c = 1; c < 4; ++c)
        if (std::fabs(fRightOffset[c]) > std::fabs(v))
            v = fRightOffset[c];
    int32_t leftAdd[4], rightAdd[4];
    for (int32_t c = 0; c < 4; ++c) {
        const int32_t d = Rounded(fLeftOffset[c] - fRightOffset[c]);
        const int32_t q = d / 2, r = d % 2;
        leftAdd[c] = q + (v <= 0 ? r : 0);
        rightAdd[c] = -q - (v > 0 ? r : 0);
    }
    for (int32_t j = 0; 2 * j < fBayerHeight - 1; ++j) {
        for (int32_t y = 2 * j; y <= 2 * j + 1; ++y) {
            auto* row = SampleRow(y);
            const int32_t* left = leftAdd + 2 * (y & 1);
            const int32_t* right = rightAdd + 2 * (y & 1);
            AddToColumns(row, 0, fMaxLeft + 1, left[0], left[1]);
            AddToColumns(row, fRightPartStart, fBayerWidth, right[0], right[1]);
        }
    }
    return true;
}

namespace {
// "Performing <kind> correction" with the polynomial's coefficients.
void LogCorrection(const char* kind, const sPolynomialRecord& poly)
{
    const double* c = poly.coefficients.data();
    const size_t terms = poly.coefficients.size();
    if (poly.order == 0 && terms >= 1)
        DebugMessage("Performing %s correction %g", kind, c[0]);
    else if (poly.order == 1 && terms >= 2)
        DebugMessage("Performing %s correction %g %g", kind, c[0], c[1]);
    else if (poly.order == 2 && terms >= 3)
        DebugMessage("Performing %s correction %g %g %g", kind, c[0], c[1], c[2]);
    else
        DebugMessage("Performing %s correction order %d", kind, poly.order);
}
}   // namespace

bool CStitchCorrection::CorrectLinear(const sPolynomialRecord& poly)
{
    if (!fImage || !fImage->fBuffer)
        return false;
    if (fLogStitch != 0)
        LogCorrection("linear", poly);
    if (poly.order == 0) {
        const double c0 = poly.coefficients.empty() ? 0.0 : poly.coefficients[0];
        int32_t leftAdd, rightAdd;
        if (c0 > 0) {
            leftAdd = Truncated(-0.5 * c0);
            rightAdd = Rounded(0.5 * c0);
        } else {
            leftAdd = Rounded(-0.5 * c0);
            rightAdd = Truncated(0.5 * c0);
        }
        for (int32_t y = 0; y < fBayerHeight; ++y) {
            auto* row = SampleRow(y);
            AddToColumns(row, 0, fMaxLeft + 1, leftAdd, leftAdd);
            AddToColumns(row, fRightPartStart, fBayerWidth, rightAdd, rightAdd);
        }
        return true;
    }
    // Each side's new value depends on the sample value alone: one table per side over every
    // value the buffer can hold.
    const double range = 65536.0 / fGain;
    const bool fading = std::fabs(poly.Evaluate(range)) > 0.01 * range;
    std::unique_ptr<uint16_t[]> leftTable(new uint16_t[65536]), rightTable(new uint16_t[65536]);
    for (int32_t t = 0; t < 65536; ++t) {
        const double p = poly.Evaluate(double(t));
        double left = t - p / 2, right = t + p / 2;
        if (fading) {
            const double w = t > fBlendLimit ? 1.0 : double(t) * double(t) / fBlendLimitSq;
            left = (1 - w) * left + w * t;
            right = (1 - w) * right + w * t;
        }
        leftTable[t] = Stored(uint16_t(t), fading ? RoundHalf(left) : std::trunc(left));
        rightTable[t] = Stored(uint16_t(t), std::trunc(right));
    }
    for (int32_t y = 0; y < fBayerHeight; ++y) {
        auto* row = SampleRow(y);
        for (int32_t x = 0; x <= fMaxLeft; ++x)
            row[x] = leftTable[row[x]];
        for (int32_t x = fRightPartStart; x < fBayerWidth; ++x)
            row[x] = rightTable[row[x]];
    }
    return true;
}

bool CStitchCorrection::CorrectY(const sPolynomialRecord& poly)
{
    if (!fImage || !fImage->fBuffer)
        return false;
    if (fLogStitch != 0)
        LogCorrection("y", poly);
    const int32_t y0 = FirstSensorRow();
    const double first = poly.Evaluate(y0), last = poly.Evaluate(y0 + fBayerHeight - 1);
    const double s = std::fabs(first) > std::fabs(last) ? first : last;
    for (int32_t i = 0; i < fBayerHeight; ++i) {
        const double p = poly.Evaluate(y0 + i);
        const double h = p >= 0 ? p + kRoundHalfBias : p - kRoundHalfBias;
        const int32_t leftAdd = s > 0 ? Truncated(-0.5 * h) : Rounded(-0.5 * h);
        const int32_t rightAdd = s > 0 ? Rounded(0.5 * h) : Truncated(0.5 * h);
        auto* row = SampleRow(i);
        AddToColumns(row, 0, fMaxLeft + 1, leftAdd, leftAdd);
        AddToColumns(row, fRightPartStart, fBayerWidth, rightAdd, rightAdd);
    }
    return true;
}

void CStitchCorrection::MarkData(const sStitchSample* samples, const sStitchWindowStat* windowStats)
{
    if (!fImage || !fImage->fBuffer || !samples || !windowStats)
        return;
    const int32_t rs = fXRightStart;
    const double m = fMaxValue;
    auto paint = [](double value) { return uint16_t(std::clamp(std::trunc(value), 0.0, 65535.0)); };
    for (int32_t r = 0; r < fBayerHeight; ++r) {
        auto* row = SampleRow(r);
        const sStitchSample& s = samples[r];
        const sStitchWindowStat& w = windowStats[r];
        for (int32_t offset = 0; offset < 32; ++offset) {
            const int32_t x = rs - 16 + offset;
            if (x < 0 || x >= fBayerWidth)
                continue;
            const int32_t slot = offset & 1;
            double value;
            if (offset < 8)
                value = s.fAccepted[slot] ? s.fLeft[slot] : m - s.fLeft[slot];
            else if (offset < 16)
                value = w.fAcceptCount[slot] > 0 ? w.fMeanLeft[slot] : 0.0;
            else if (offset < 24)
                value = w.fAcceptCount[slot] > 0 ? w.fMeanRight[slot] : 0.0;
            else {
                const double right = s.fLeft[slot] - s.fDiff[slot];
                value = s.fAccepted[slot] ? right : m - right;
            }
            row[x] = paint(value);
        }
    }
}
