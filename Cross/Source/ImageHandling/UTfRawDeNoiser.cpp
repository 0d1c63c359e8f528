#include "UTfRawDeNoiser.h"

#include "UDebugManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The blur object of the edge map and the quarter image; it joins with those stages.
struct sTfGaussBlur {};

namespace {
constexpr double kLn005 = -2.995732273553991;
// Three quads each way: the smallest mosaic whose interior the stages can treat without reading
// before its first quad.
constexpr int32_t kMinimumSide = 6;
constexpr int32_t kProgressRows = 25;

struct sPreset {
    double fPreBlurSigma;
    float fJointMix;
    float fFlatThreshold;
    float fFlatFactor;
    float fEdgeThreshold;
    float fEdgeFactor;
    double fEdgeSigma;
    float fEdgePercent;
    float fEdgeRetain;
    double fThresholdCurve[7];
};

constexpr sPreset kPresets[] = {
    {0.5, 58, 4.0f, 1.0f, 3.5f, 0.85f, 3.0, 50, 50, {100, 115, 128, 138, 145, 150, 150}},
    {0, 75, 4.0f, 1.0f, 5.0f, 1.0f, 2.5, 40, 0, {100, 105, 110, 115, 125, 145, 170}},
    {0, 75, 3.0f, 1.5f, 3.5f, 1.5f, 2.5, 40, 0, {100, 105, 110, 115, 125, 145, 170}},
};
constexpr double kRetainCurve[7] = {35, 30, 25, 20, 15, 10, 5};

template <class T>
void Delete(T*& p)
{
    delete[] p;
    p = nullptr;
}

bool AskedToStop(const sTfRawDeNoiser* context, double fraction)
{
    return context->fProgress && context->fProgress(fraction);
}

// The scalar rule: when the eight same-channel neighbours are dark (their sum below 8 T), a
// sample above all of them becomes their largest, one below all of them their smallest.
inline bool ScalarRule(uint16_t& s, const uint16_t n[8], int32_t t)
{
    int32_t sum = 0;
    uint16_t high = n[0], low = n[0];
    for (int32_t i = 0; i < 8; ++i) {
        sum += n[i];
        high = std::max(high, n[i]);
        low = std::min(low, n[i]);
    }
    if (sum >= 8 * t)
        return false;
    if (s > high)
        s = high;
    else if (s < low)
        s = low;
    else
        return false;
    return true;
}

// The vector rule on one lane, for the quad the pairs leave over: the same test on values
// halved (and eighths summed with saturation), the replacement twice the halved extreme.
inline bool VectorRule(uint16_t& s, const uint16_t n[8], int32_t t)
{
    uint32_t sum = 0;
    int32_t high = n[0] >> 1, low = n[0] >> 1;
    for (int32_t i = 0; i < 8; ++i) {
        sum = std::min<uint32_t>(sum + (n[i] >> 3), 0xFFFF);
        high = std::max(high, n[i] >> 1);
        low = std::min(low, n[i] >> 1);
    }
    if (!(int32_t(sum >> 1) < (t >> 1)))
        return false;
    const int32_t half = s >> 1;
    if (half > high)
        s = uint16_t(high << 1);
    else if (half < low)
        s = uint16_t(low << 1);
    else
        return false;
    return true;
}

// Quads from..to - 1 of row `out` (its unchanged copy cur, with prev and next), one rule.
template <bool (*kRule)(uint16_t&, const uint16_t[8], int32_t)>
int32_t MinMaxQuads(const uint16_t* prev, const uint16_t* cur, const uint16_t* next, uint16_t* out, int32_t from,
                    int32_t to, int32_t t)
{
    int32_t replaced = 0;
    for (int32_t x = from; x < to; ++x)
        for (int32_t c = 0; c < 4; ++c) {
            const int32_t i = 4 * x + c;
            const uint16_t n[8] = {prev[i - 4], prev[i],     prev[i + 4], cur[i - 4],
                                   cur[i + 4],  next[i - 4], next[i],     next[i + 4]};
            uint16_t s = cur[i];
            if (kRule(s, n, t)) {
                out[i] = s;
                ++replaced;
            }
        }
    return replaced;
}

// Two quads (eight samples) at a time; the last quad of an odd count goes through the same
// rule one lane at a time.
int32_t MinMaxVector(const uint16_t* prev, const uint16_t* cur, const uint16_t* next, uint16_t* out, int32_t from,
                     int32_t to, int32_t t)
{
    int32_t x = from;
    int32_t replaced = 0;
#if defined(__SSE2__)
    auto load = [](const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    const __m128i halfT = _mm_set1_epi16(int16_t(t >> 1));
    for (; x + 2 <= to; x += 2) {
        const int32_t i = 4 * x;
        const __m128i n[8] = {load(prev + i - 4), load(prev + i),     load(prev + i + 4), load(cur + i - 4),
                              load(cur + i + 4),  load(next + i - 4), load(next + i),     load(next + i + 4)};
        __m128i sum = _mm_setzero_si128();
        __m128i high = _mm_srli_epi16(n[0], 1), low = high;
        for (const __m128i& v : n) {
            sum = _mm_adds_epu16(sum, _mm_srli_epi16(v, 3));
            high = _mm_max_epi16(high, _mm_srli_epi16(v, 1));
            low = _mm_min_epi16(low, _mm_srli_epi16(v, 1));
        }
        const __m128i s = load(cur + i);
        const __m128i half = _mm_srli_epi16(s, 1);
        const __m128i dark = _mm_cmpgt_epi16(halfT, _mm_srli_epi16(sum, 1));
        const __m128i up = _mm_and_si128(dark, _mm_cmpgt_epi16(half, high));
        const __m128i down = _mm_andnot_si128(up, _mm_and_si128(dark, _mm_cmplt_epi16(half, low)));
        const __m128i result = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(up, _mm_slli_epi16(high, 1)), _mm_and_si128(down, _mm_slli_epi16(low, 1))),
            _mm_andnot_si128(_mm_or_si128(up, down), s));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), result);
        const int32_t mask = _mm_movemask_epi8(_mm_or_si128(up, down));
        replaced += __builtin_popcount(uint32_t(mask)) / 2;
    }
#endif
    return replaced + MinMaxQuads<VectorRule>(prev, cur, next, out, x, to, t);
}

int32_t MinMaxOrStop(sTfRawDeNoiser* context, bool full);

// A run over a contiguous mosaic of even sizes.
int32_t RunContiguous(sTfRawDeNoiser* context, uint16_t* data, int32_t width, int32_t height,
                      tTfRawDeNoiserProgress progress, int32_t preset, double strength, double blackSD, bool useVector,
                      bool full)
{
    context->fData = data;
    context->fHalfWidth = width / 2;
    context->fHalfHeight = height / 2;
    context->fProgress = progress;
    TfRawDeNoiserSetPreset(context, preset);
    TfRawDeNoiserSetBlackSD(context, blackSD);
    context->fStrength = float(strength);
    context->fUseVector = useVector;
    TfRawDeNoiserDeinterleave(context);
    const int32_t result = MinMaxOrStop(context, full);
    // Also after a stop: the caller's rows are never left in the quad layout.
    TfRawDeNoiserInterleave(context);
    TfRawDeNoiserReleaseBuffers(context);
    return result;
}

int32_t MinMaxOrStop(sTfRawDeNoiser* context, bool full)
{
    const int32_t result = TfRawDeNoiserMinMax(context);
    if (result == kTfRawDeNoiserOK && full)
        DebugMessage("TfRawDeNoiserRun(): %d x %d samples: the edge map and the adaptive filter are not built; "
                     "only the min-max stage ran",
                     2 * context->fHalfWidth, 2 * context->fHalfHeight);
    return result;
}

int32_t RunChecked(sTfRawDeNoiser* context, uint16_t* data, int32_t width, int32_t height,
                   tTfRawDeNoiserProgress progress, int32_t preset, double strength, double blackSD, bool useVector,
                   int32_t rowStride, bool full)
{
    if (!context)
        return kTfRawDeNoiserBadArguments;
    const int32_t stride = rowStride > 0 ? rowStride : width;
    const bool odd = (width & 1) || (height & 1);
    if (!data || width < kMinimumSide || height < kMinimumSide || stride < width || !(strength >= 0) ||
        strength > 100 || (full && odd)) {
        TfRawDeNoiserReleaseBuffers(context);
        return kTfRawDeNoiserBadArguments;
    }
    if (odd)
        useVector = false;
    const int32_t evenWidth = width & ~1, evenHeight = height & ~1;
    if (stride == evenWidth)
        return RunContiguous(context, data, evenWidth, evenHeight, progress, preset, strength, blackSD, useVector,
                             full);
    // The even part of wider rows: worked on as a contiguous copy, so that the last column
    // keeps its samples and quads never straddle two rows.
    std::vector<uint16_t> part(size_t(evenWidth) * evenHeight);
    for (int32_t y = 0; y < evenHeight; ++y)
        std::memcpy(part.data() + size_t(y) * evenWidth, data + size_t(y) * stride, size_t(evenWidth) * 2);
    const int32_t result = RunContiguous(context, part.data(), evenWidth, evenHeight, progress, preset, strength,
                                         blackSD, useVector, full);
    for (int32_t y = 0; y < evenHeight; ++y)
        std::memcpy(data + size_t(y) * stride, part.data() + size_t(y) * evenWidth, size_t(evenWidth) * 2);
    context->fData = data;
    return result;
}
}   // namespace

void TfRawDeNoiserInit(sTfRawDeNoiser* context)
{
    if (!context)
        return;
    context->fRowTemp = nullptr;
    context->fMinMaxRows = nullptr;
    context->fLabels = nullptr;
    context->fEdgeRows = nullptr;
    context->fHalfRows = nullptr;
    context->fBlur = nullptr;
    context->fQuarter = nullptr;
    context->fRetainTable = nullptr;
    context->fThresholdTable = nullptr;
    context->fData = nullptr;
    context->fProgress = nullptr;
    context->fHotCount = 0;
}

void TfRawDeNoiserReleaseBuffers(sTfRawDeNoiser* context)
{
    if (!context)
        return;
    Delete(context->fRowTemp);
    Delete(context->fMinMaxRows);
    Delete(context->fLabels);
    Delete(context->fEdgeRows);
    Delete(context->fHalfRows);
    delete context->fBlur;
    context->fBlur = nullptr;
    Delete(context->fQuarter);
    Delete(context->fRetainTable);
    Delete(context->fThresholdTable);
}

void TfRawDeNoiserFree(sTfRawDeNoiser* context)
{
    TfRawDeNoiserReleaseBuffers(context);
}

void TfRawDeNoiserSetPreset(sTfRawDeNoiser* context, int32_t preset)
{
    if (!context || preset < 0 || preset > 2)
        return;
    const sPreset& p = kPresets[preset];
    context->fStrength = 100;
    context->fMinMaxThreshold = 1024;
    context->fFlatRadius = 4;
    context->fEdgeRadius = 1;
    context->fDilationSteps = 8;
    context->fBlendWidth = 50;
    std::copy(kRetainCurve, kRetainCurve + 7, context->fRetainCurve);
    context->fRetainCurveOn = context->fThresholdCurveOn = true;
    context->fUseVector = true;
    context->fShowMask = false;
    context->fPreBlurSigma = p.fPreBlurSigma;
    context->fJointMix = p.fJointMix;
    context->fFlatThreshold = p.fFlatThreshold;
    context->fFlatFactor = p.fFlatFactor;
    context->fEdgeThreshold = p.fEdgeThreshold;
    context->fEdgeFactor = p.fEdgeFactor;
    context->fEdgeSigma = p.fEdgeSigma;
    context->fEdgePercent = p.fEdgePercent;
    context->fEdgeRetain = p.fEdgeRetain;
    std::copy(p.fThresholdCurve, p.fThresholdCurve + 7, context->fThresholdCurve);
}

void TfRawDeNoiserSetBlackSD(sTfRawDeNoiser* context, double sd)
{
    if (!context || sd == 0)
        return;
    double t;
    if (!(sd >= 35))
        t = 1024;
    else if (sd < 75)
        t = 1024 + (sd - 35) * 15360 / 40;
    else if (sd < 125)
        t = 16384 + (sd - 75) * 8192 / 50;
    else if (sd < 250)
        t = 24576 + (sd - 125) * 8192 / 125;
    else
        t = 32768;
    context->fMinMaxThreshold = t;
}

void TfRawDeNoiserDeinterleave(sTfRawDeNoiser* context)
{
    const int32_t w = 2 * context->fHalfWidth;
    delete[] context->fRowTemp;
    context->fRowTemp = new uint16_t[size_t(2) * w];
    uint16_t* quad = context->fRowTemp;
    for (int32_t i = 0; i < context->fHalfHeight; ++i) {
        uint16_t* upper = context->fData + size_t(2 * i) * w;
        const uint16_t* lower = upper + w;
        for (int32_t x = 0; x < context->fHalfWidth; ++x) {
            quad[4 * x] = upper[2 * x];
            quad[4 * x + 1] = upper[2 * x + 1];
            quad[4 * x + 2] = lower[2 * x];
            quad[4 * x + 3] = lower[2 * x + 1];
        }
        std::memcpy(upper, quad, size_t(2) * w * 2);
    }
    Delete(context->fRowTemp);
}

void TfRawDeNoiserInterleave(sTfRawDeNoiser* context)
{
    const int32_t w = 2 * context->fHalfWidth;
    delete[] context->fRowTemp;
    context->fRowTemp = new uint16_t[size_t(2) * w];
    uint16_t* rows = context->fRowTemp;
    for (int32_t i = 0; i < context->fHalfHeight; ++i) {
        uint16_t* quad = context->fData + size_t(2 * i) * w;
        for (int32_t x = 0; x < context->fHalfWidth; ++x) {
            rows[2 * x] = quad[4 * x];
            rows[2 * x + 1] = quad[4 * x + 1];
            rows[w + 2 * x] = quad[4 * x + 2];
            rows[w + 2 * x + 1] = quad[4 * x + 3];
        }
        std::memcpy(quad, rows, size_t(2) * w * 2);
    }
    Delete(context->fRowTemp);
}

int32_t TfRawDeNoiserMinMax(sTfRawDeNoiser* context)
{
    const int32_t t = int32_t(context->fMinMaxThreshold + 0.5);
    const int32_t hw = context->fHalfWidth, hh = context->fHalfHeight;
    const size_t q = size_t(4) * hw;
    delete[] context->fMinMaxRows;
    context->fMinMaxRows = new uint16_t[3 * q];
    // Copies of rows y - 1, y and y + 1 taken before row y changes, each source row copied once.
    uint16_t* prev = context->fMinMaxRows;
    uint16_t* cur = prev + q;
    uint16_t* next = cur + q;
    std::memcpy(prev, context->fData, q * 2);
    std::memcpy(cur, context->fData + q, q * 2);
    for (int32_t y = 1; y < hh - 1; ++y) {
        std::memcpy(next, context->fData + (y + 1) * q, q * 2);
        uint16_t* out = context->fData + y * q;
        context->fHotCount += context->fUseVector ? MinMaxVector(prev, cur, next, out, 1, hw - 1, t)
                                                  : MinMaxQuads<ScalarRule>(prev, cur, next, out, 1, hw - 1, t);
        uint16_t* oldest = prev;
        prev = cur;
        cur = next;
        next = oldest;
        if (y % kProgressRows == 0 && AskedToStop(context, 0.1 * y / hh))
            return kTfRawDeNoiserStopped;
    }
    return kTfRawDeNoiserOK;
}

int32_t TfRawDeNoiserRun(sTfRawDeNoiser* context, uint16_t* data, int32_t width, int32_t height,
                         tTfRawDeNoiserProgress progress, int32_t preset, double strength, double blackSD,
                         bool useVector, int32_t rowStride)
{
    return RunChecked(context, data, width, height, progress, preset, strength, blackSD, useVector, rowStride, true);
}

int32_t TfRawDeNoiserMinMaxOnly(sTfRawDeNoiser* context, uint16_t* data, int32_t width, int32_t height,
                                tTfRawDeNoiserProgress progress, int32_t preset, double strength, double blackSD,
                                bool useVector, int32_t rowStride)
{
    return RunChecked(context, data, width, height, progress, preset, strength, blackSD, useVector, rowStride, false);
}

int32_t TfRawDeNoiserMarginFromParams(sTfRawDeNoiser*, int32_t flatRadius, int32_t edgeRadius, double preBlurSigma,
                                      double edgeSigma)
{
    const int32_t f = int32_t(std::ceil(std::sqrt(-2 * preBlurSigma * preBlurSigma * kLn005)));
    const int32_t g = int32_t(std::ceil(std::sqrt(-2 * edgeSigma * edgeSigma * kLn005)));
    return std::max(g + 2, std::max(0, 2 * std::max(flatRadius, edgeRadius) + f + 1));
}

int32_t TfRawDeNoiserMarginSize(sTfRawDeNoiser* context, int32_t preset)
{
    if (!context)
        return 0;
    TfRawDeNoiserSetPreset(context, preset);
    const int32_t m = std::max(TfRawDeNoiserMarginFromParams(context, context->fFlatRadius, context->fEdgeRadius,
                                                             context->fPreBlurSigma, context->fEdgeSigma),
                               context->fDilationSteps);
    return 2 * m + 2;
}
