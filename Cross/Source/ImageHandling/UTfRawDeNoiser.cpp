#include "UTfRawDeNoiser.h"

#include "UDebugManager.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

static bool DeinterleaveChecked(sTfRawDeNoiser* context);
static bool InterleaveChecked(sTfRawDeNoiser* context);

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

tTfRawDeNoiserAllocator gAllocator = nullptr;

template <class T>
T* Allocate(size_t count)
{
    const size_t bytes = count * sizeof(T);
    return static_cast<T*>(gAllocator ? gAllocator(bytes) : std::malloc(bytes));
}

template <class T>
void Delete(T*& p)
{
    std::free(p);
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
    if (!DeinterleaveChecked(context)) {
        TfRawDeNoiserReleaseBuffers(context);
        return kTfRawDeNoiserBadArguments;
    }
    const int32_t result = full ? TfRawDeNoiserRunStages(context) : TfRawDeNoiserMinMax(context);
    // Whatever the result, the caller's rows are never left in the quad layout. Its scratch row
    // pair is the one allocation that may fail here: the rows then go back through a copy of
    // each pair on the stack's behalf (a plain vector) so that they are restored in any case.
    TfRawDeNoiserReleaseBuffers(context);
    if (!InterleaveChecked(context)) {
        std::vector<uint16_t> rows(size_t(4) * context->fHalfWidth);
        const int32_t w = width;
        for (int32_t i = 0; i < context->fHalfHeight; ++i) {
            uint16_t* quad = data + size_t(2 * i) * w;
            for (int32_t x = 0; x < context->fHalfWidth; ++x) {
                rows[2 * x] = quad[4 * x];
                rows[2 * x + 1] = quad[4 * x + 1];
                rows[w + 2 * x] = quad[4 * x + 2];
                rows[w + 2 * x + 1] = quad[4 * x + 3];
            }
            std::memcpy(quad, rows.data(), size_t(2) * w * 2);
        }
    }
    TfRawDeNoiserReleaseBuffers(context);
    return result;
}

// The smallest side of a full run: twice the quarter image's window, so that its mirrored
// border is taken from real quarter pixels only.
int32_t FullRunMinimumSide(const sTfRawDeNoiser* context, int32_t preset)
{
    int32_t flat = context->fFlatRadius, edge = context->fEdgeRadius;
    if (preset >= 0 && preset <= 2)
        flat = 4, edge = 1;
    return 2 * (2 * std::max(flat, edge) + 1);
}

int32_t RunChecked(sTfRawDeNoiser* context, uint16_t* data, int32_t width, int32_t height,
                   tTfRawDeNoiserProgress progress, int32_t preset, double strength, double blackSD, bool useVector,
                   int32_t rowStride, bool full)
{
    if (!context)
        return kTfRawDeNoiserBadArguments;
    const int32_t stride = rowStride > 0 ? rowStride : width;
    const bool odd = (width & 1) || (height & 1);
    const int32_t minimum = full ? FullRunMinimumSide(context, preset) : kMinimumSide;
    if (!data || width < minimum || height < minimum || stride < width || !(strength >= 0) || strength > 100 ||
        (full && odd)) {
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
    if (context->fBlur) {
        TfGaussBlurRelease(context->fBlur);
        delete context->fBlur;
        context->fBlur = nullptr;
    }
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
    DeinterleaveChecked(context);
}

static bool DeinterleaveChecked(sTfRawDeNoiser* context)
{
    const int32_t w = 2 * context->fHalfWidth;
    Delete(context->fRowTemp);
    context->fRowTemp = Allocate<uint16_t>(size_t(2) * w);
    if (!context->fRowTemp)
        return false;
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
    return true;
}

void TfRawDeNoiserInterleave(sTfRawDeNoiser* context)
{
    InterleaveChecked(context);
}

static bool InterleaveChecked(sTfRawDeNoiser* context)
{
    const int32_t w = 2 * context->fHalfWidth;
    Delete(context->fRowTemp);
    context->fRowTemp = Allocate<uint16_t>(size_t(2) * w);
    if (!context->fRowTemp)
        return false;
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
    return true;
}

int32_t TfRawDeNoiserMinMax(sTfRawDeNoiser* context)
{
    const int32_t t = int32_t(context->fMinMaxThreshold + 0.5);
    const int32_t hw = context->fHalfWidth, hh = context->fHalfHeight;
    const size_t q = size_t(4) * hw;
    Delete(context->fMinMaxRows);
    context->fMinMaxRows = Allocate<uint16_t>(3 * q);
    if (!context->fMinMaxRows)
        return kTfRawDeNoiserBadArguments;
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

void TfRawDeNoiserSetAllocator(tTfRawDeNoiserAllocator allocator)
{
    gAllocator = allocator;
}

// ---- The blur ----

namespace {
int32_t KernelRadius(double sigma)
{
    return sigma == 0 ? 0 : int32_t(std::ceil(std::sqrt(-2 * sigma * sigma * kLn005)));
}

bool ReportBlur(const sTfGaussBlur* blur, double fraction)
{
    return blur->fProgress && blur->fProgress(fraction);
}
}   // namespace

void TfGaussKernel(sTfGaussBlur* blur, double sigma)
{
    const int32_t r = KernelRadius(sigma);
    const int32_t n = 2 * r + 1;
    blur->fKernelLength = uint32_t(n);
    blur->fKernelNorm = 4096;
    if (!blur->fKernel || !blur->fKernelSums)
        return;
    std::vector<double> w(size_t(n), 1.0);
    double total = 0;
    for (int32_t k = -r; k <= r; ++k) {
        if (k != 0)
            w[size_t(k + r)] = std::exp(-double(k) * k / (2 * sigma * sigma));
        total += w[size_t(k + r)];
    }
    int32_t sum = 0;
    for (int32_t k = 0; k < n; ++k) {
        blur->fKernel[k] = uint16_t(int32_t(w[size_t(k)] * 4096 / total + 0.5));
        sum += blur->fKernel[k];
        blur->fKernelSums[k] = uint16_t(sum);
    }
    const int32_t fix = 4096 - sum;
    if (fix != 0) {
        blur->fKernel[r] = uint16_t(blur->fKernel[r] + fix);
        for (int32_t k = r; k < n; ++k)
            blur->fKernelSums[k] = uint16_t(blur->fKernelSums[k] + fix);
    }
}

void TfGaussPairTables(sTfGaussBlur* blur)
{
    const int32_t n = int32_t(blur->fKernelLength);
    blur->fPairCount = uint32_t((n + 1) / 2);
    auto tap = [blur, n](int32_t k) { return k >= 0 && k < n ? int16_t(blur->fKernel[k]) : int16_t(0); };
    for (uint32_t p = 0; p < blur->fPairCount; ++p)
        for (int32_t c = 0; c < 4; ++c) {
            blur->fPairsEven[8 * p + 2 * c] = tap(int32_t(2 * p));
            blur->fPairsEven[8 * p + 2 * c + 1] = tap(int32_t(2 * p + 1));
            blur->fPairsOdd[8 * p + 2 * c] = tap(int32_t(2 * p) - 1);
            blur->fPairsOdd[8 * p + 2 * c + 1] = tap(int32_t(2 * p));
        }
}

// Positions whose kernel runs off the line: the weighted mean of the samples under it.
static void FilterLineBorder(const sTfGaussBlur* blur, const uint16_t* in, uint16_t* out, int32_t length, int32_t i)
{
    const int32_t r = int32_t(blur->fKernelLength / 2);
    const int32_t from = std::max(0, i - r), to = std::min(length - 1, i + r);
    uint32_t taps = 0;
    for (int32_t j = from; j <= to; ++j)
        taps += blur->fKernel[j - i + r];
    for (int32_t c = 0; c < 4; ++c) {
        uint32_t sum = 0;
        for (int32_t j = from; j <= to; ++j)
            sum += uint32_t(blur->fKernel[j - i + r]) * in[4 * j + c];
        out[4 * i + c] = uint16_t(sum / taps);
    }
}

void TfGaussFilterLineScalar(const sTfGaussBlur* blur, const uint16_t* in, uint16_t* out, uint32_t length)
{
    const int32_t r = int32_t(blur->fKernelLength / 2), n = int32_t(blur->fKernelLength), l = int32_t(length);
    for (int32_t i = 0; i < l; ++i) {
        if (i < r || i > l - 1 - r) {
            FilterLineBorder(blur, in, out, l, i);
            continue;
        }
        for (int32_t c = 0; c < 4; ++c) {
            uint32_t sum = 0;
            for (int32_t k = 0; k < n; ++k)
                sum += uint32_t(blur->fKernel[k]) * in[4 * (i - r + k) + c];
            out[4 * i + c] = uint16_t(sum >> 12);
        }
    }
}

void TfGaussFilterLine(sTfGaussBlur* blur, const uint16_t* in, uint16_t* out, uint32_t length)
{
    if (blur->fUseVector && blur->fVectorLine)
        TfGaussFilterLineVector(blur, in, out, length);
    else
        TfGaussFilterLineScalar(blur, in, out, length);
}

void TfGaussBlurClear(sTfGaussBlur* blur)
{
    blur->fImage = blur->fColumnIn = blur->fColumnOut = blur->fVectorLine = nullptr;
    blur->fKernel = blur->fKernelSums = nullptr;
    blur->fPairsEven = blur->fPairsOdd = nullptr;
}

void TfGaussBlurRelease(sTfGaussBlur* blur)
{
    Delete(blur->fImage);
    Delete(blur->fColumnIn);
    Delete(blur->fColumnOut);
    Delete(blur->fVectorLine);
    Delete(blur->fKernel);
    Delete(blur->fKernelSums);
    Delete(blur->fPairsEven);
    Delete(blur->fPairsOdd);
}

int32_t TfGaussBlurInit(sTfGaussBlur* blur, uint32_t quads, uint32_t rows, bool useVector,
                        tTfRawDeNoiserProgress progress, double sigma, double progressStart, double progressEnd)
{
    TfGaussBlurClear(blur);
    blur->fQuads = quads;
    blur->fRows = rows;
    blur->fUseVector = useVector;
    blur->fProgress = progress;
    blur->fProgressStart = progressStart;
    blur->fProgressEnd = progressEnd;
    blur->fBlurOn = sigma != 0;
    blur->fLoaded = blur->fDelivered = 0;
    blur->fKernelLength = 1;
    blur->fKernelNorm = 4096;
    blur->fPairCount = 0;
    if (!blur->fBlurOn) {
        blur->fImage = Allocate<uint16_t>(size_t(4) * quads);
        return blur->fImage ? kTfRawDeNoiserOK : kTfRawDeNoiserBadArguments;
    }
    const int32_t n = 2 * KernelRadius(sigma) + 1;
    const size_t longest = std::max(quads, rows);
    blur->fImage = Allocate<uint16_t>(size_t(4) * quads * rows);
    blur->fColumnIn = Allocate<uint16_t>(4 * size_t(rows));
    blur->fColumnOut = Allocate<uint16_t>(4 * size_t(rows));
    blur->fKernel = Allocate<uint16_t>(size_t(n));
    blur->fKernelSums = Allocate<uint16_t>(size_t(n));
    bool ok = blur->fImage && blur->fColumnIn && blur->fColumnOut && blur->fKernel && blur->fKernelSums;
    if (ok)
        TfGaussKernel(blur, sigma);
    if (ok && useVector) {
        blur->fVectorLine = Allocate<uint16_t>(longest * 8 + 16);
        blur->fPairsEven = Allocate<int16_t>(size_t(8) * ((n + 1) / 2));
        blur->fPairsOdd = Allocate<int16_t>(size_t(8) * ((n + 1) / 2));
        ok = blur->fVectorLine && blur->fPairsEven && blur->fPairsOdd;
        if (ok)
            TfGaussPairTables(blur);
    }
    if (!ok) {
        TfGaussBlurRelease(blur);
        return kTfRawDeNoiserBadArguments;
    }
    return kTfRawDeNoiserOK;
}

int32_t TfGaussBlurLoadRow(sTfGaussBlur* blur, const uint16_t* source)
{
    const size_t row = size_t(4) * blur->fQuads;
    if (!blur->fBlurOn) {
        std::memcpy(blur->fImage, source, row * 2);
        ++blur->fLoaded;
        return kTfRawDeNoiserOK;
    }
    TfGaussFilterLine(blur, source, blur->fImage + row * blur->fLoaded, blur->fQuads);
    ++blur->fLoaded;
    if (blur->fLoaded % kProgressRows == 0 &&
        ReportBlur(blur, blur->fProgressStart +
                             blur->fLoaded * (blur->fProgressEnd - blur->fProgressStart) / (2.0 * blur->fRows)))
        return kTfRawDeNoiserStopped;
    return kTfRawDeNoiserOK;
}

int32_t TfGaussBlurDeliverRow(sTfGaussBlur* blur, uint16_t* destination)
{
    const size_t row = size_t(4) * blur->fQuads;
    if (!blur->fBlurOn) {
        std::memcpy(destination, blur->fImage, row * 2);
        ++blur->fDelivered;
        return kTfRawDeNoiserOK;
    }
    if (blur->fDelivered == 0) {
        for (uint32_t x = 0; x < blur->fQuads; ++x) {
            for (uint32_t y = 0; y < blur->fRows; ++y)
                std::memcpy(blur->fColumnIn + 4 * size_t(y), blur->fImage + row * y + 4 * size_t(x), 8);
            TfGaussFilterLine(blur, blur->fColumnIn, blur->fColumnOut, blur->fRows);
            for (uint32_t y = 0; y < blur->fRows; ++y)
                std::memcpy(blur->fImage + row * y + 4 * size_t(x), blur->fColumnOut + 4 * size_t(y), 8);
            if (x % kProgressRows == 0 &&
                ReportBlur(blur, blur->fProgressStart + (double(x) / (2.0 * blur->fQuads) + 0.5) *
                                                            (blur->fProgressEnd - blur->fProgressStart)))
                return kTfRawDeNoiserStopped;
        }
    }
    std::memcpy(destination, blur->fImage + row * blur->fDelivered, row * 2);
    ++blur->fDelivered;
    return kTfRawDeNoiserOK;
}

bool TfGaussBlurRowReady(const sTfGaussBlur* blur)
{
    return blur->fBlurOn ? blur->fLoaded == blur->fRows : blur->fLoaded > blur->fDelivered;
}

int32_t TfGaussBlurOpen(sTfRawDeNoiser* context, double sigma, double progressStart, double progressEnd)
{
    if (context->fBlur) {
        TfGaussBlurRelease(context->fBlur);
        delete context->fBlur;
    }
    context->fBlur = new (std::nothrow) sTfGaussBlur;
    context->fRowsLoaded = context->fRowsDelivered = 0;
    if (!context->fBlur)
        return kTfRawDeNoiserBadArguments;
    const int32_t result = TfGaussBlurInit(context->fBlur, uint32_t(context->fHalfWidth),
                                           uint32_t(context->fHalfHeight), context->fUseVector, context->fProgress,
                                           sigma, progressStart, progressEnd);
    if (result != kTfRawDeNoiserOK) {
        delete context->fBlur;
        context->fBlur = nullptr;
    }
    return result;
}

int32_t TfGaussBlurNextRow(sTfRawDeNoiser* context, uint16_t* destination)
{
    sTfGaussBlur* blur = context->fBlur;
    const size_t row = size_t(4) * context->fHalfWidth;
    while (!TfGaussBlurRowReady(blur)) {
        const int32_t result = TfGaussBlurLoadRow(blur, context->fData + row * size_t(context->fRowsLoaded));
        ++context->fRowsLoaded;
        if (result != kTfRawDeNoiserOK)
            return result;
    }
    const int32_t result = TfGaussBlurDeliverRow(blur, destination);
    if (result != kTfRawDeNoiserOK)
        return result;
    if (++context->fRowsDelivered == context->fHalfHeight) {
        TfGaussBlurRelease(blur);
        delete blur;
        context->fBlur = nullptr;
    }
    return kTfRawDeNoiserOK;
}

// ---- The edge map ----

void TfEdgeTestScalar(const uint16_t* a, const uint16_t* b, const uint16_t* c, uint8_t* labels, int32_t from,
                      int32_t to, float edgePercent)
{
    const float p = edgePercent / 100.0f;
    const float p2 = p * p;
    for (int32_t x = from; x < to; ++x)
        for (int32_t ch = 0; ch < 4; ++ch) {
            const int32_t l = 4 * (x - 1) + ch, m = 4 * x + ch, r = 4 * (x + 1) + ch;
            const int32_t gx = (a[r] + 2 * b[r] + c[r]) - (a[l] + 2 * b[l] + c[l]);
            const int32_t gy = (c[l] + 2 * c[m] + c[r]) - (a[l] + 2 * a[m] + a[r]);
            const int32_t s = a[l] + a[m] + a[r] + b[l] + b[m] + b[r] + c[l] + c[m] + c[r];
            const float fx = float(gx), fy = float(gy), fs = float(s);
            const float lhs = 81.0f * (fx * fx + fy * fy);
            const float rhs = (fs * fs) * p2;
            labels[m] = double(lhs) > double(rhs) ? 1 : 0;
        }
}

void TfRemoveIsolatedScalar(const uint8_t* up, uint8_t* row, const uint8_t* down, int32_t from, int32_t to)
{
    for (int32_t i = 4 * from; i < 4 * to; ++i)
        if (row[i] == 1 && !up[i - 4] && !up[i] && !up[i + 4] && !row[i - 4] && !row[i + 4] && !down[i - 4] &&
            !down[i] && !down[i + 4])
            row[i] = 0;
}

void TfGrowLabelsScalar(const uint8_t* up, uint8_t* row, const uint8_t* down, int32_t from, int32_t to, uint8_t j)
{
    // The left neighbour is read before this row's changes: a sample that becomes j + 1 here is
    // never j, so the order of treatment does not matter.
    for (int32_t i = 4 * from; i < 4 * to; ++i)
        if (row[i] == 0 && (row[i - 4] == j || row[i + 4] == j || up[i] == j || down[i] == j))
            row[i] = uint8_t(j + 1);
}

int32_t TfRawDeNoiserEdgeMap(sTfRawDeNoiser* context, int32_t dilationSteps, double sigma, double edgePercent)
{
    const int32_t hw = context->fHalfWidth, hh = context->fHalfHeight;
    const size_t q = size_t(4) * hw;
    Delete(context->fLabels);
    context->fLabels = Allocate<uint8_t>(q * hh + 8);
    if (!context->fLabels)
        return kTfRawDeNoiserBadArguments;
    std::memset(context->fLabels, 0, q * hh + 8);
    if (edgePercent == 100)
        return kTfRawDeNoiserOK;
    const int32_t n = std::clamp(dilationSteps, 0, 32);
    Delete(context->fEdgeRows);
    context->fEdgeRows = Allocate<uint16_t>(3 * q);
    if (!context->fEdgeRows)
        return kTfRawDeNoiserBadArguments;
    int32_t result = TfGaussBlurOpen(context, sigma, 0.1, 0.2);
    if (result != kTfRawDeNoiserOK)
        return result;
    uint8_t* labels = context->fLabels;
    auto line = [labels, q](int32_t y) { return labels + q * size_t(y); };
    int32_t nextRow[34];
    std::fill(nextRow, nextRow + 34, 1);
    uint16_t* a = context->fEdgeRows;
    uint16_t* b = a + q;
    uint16_t* c = b + q;
    const bool vector = context->fUseVector;
    const float percent = float(edgePercent);
    int32_t isolatedDone = 1;   // the first row not yet cleared of isolated edges
    const int32_t last = hh - 2;
    for (int32_t y = 1; y <= last; ++y) {
        if (y == 1) {
            if ((result = TfGaussBlurNextRow(context, a)) != kTfRawDeNoiserOK ||
                (result = TfGaussBlurNextRow(context, b)) != kTfRawDeNoiserOK ||
                (result = TfGaussBlurNextRow(context, c)) != kTfRawDeNoiserOK)
                return result;
        } else {
            uint16_t* oldest = a;
            a = b;
            b = c;
            c = oldest;
            if ((result = TfGaussBlurNextRow(context, c)) != kTfRawDeNoiserOK)
                return result;
        }
        uint8_t* row = line(y);
        int32_t x = 1;
        if (vector)
            x = TfEdgeTestVector(a, b, c, row, 1, hw - 1, percent);
        TfEdgeTestScalar(a, b, c, row, x, hw - 1, percent);
        std::memcpy(row, row + 4, 4);
        std::memcpy(row + q - 4, row + q - 8, 4);
        if (y == 1)
            std::memcpy(line(0), line(1), q);
        if (y == last)
            std::memcpy(line(hh - 1), line(last), q);
        // Isolated edges, in every row whose lower neighbour is known.
        const int32_t isolatedTo = y == last ? last : y - 1;
        for (; isolatedDone <= isolatedTo; ++isolatedDone) {
            uint8_t* r = line(isolatedDone);
            int32_t from = 1;
            if (vector)
                from = TfRemoveIsolatedVector(line(isolatedDone - 1), r, line(isolatedDone + 1), 1, hw - 1);
            TfRemoveIsolatedScalar(line(isolatedDone - 1), r, line(isolatedDone + 1), from, hw - 1);
        }
        // Distance labels: label j is grown in a row once label j is final in the rows around it.
        for (int32_t j = 1; j <= n; ++j) {
            int32_t r = nextRow[j];
            for (; y == last ? r <= last : r + j < y; ++r) {
                int32_t from = 1;
                if (vector)
                    from = TfGrowLabelsVector(line(r - 1), line(r), line(r + 1), 1, hw - 1, uint8_t(j));
                TfGrowLabelsScalar(line(r - 1), line(r), line(r + 1), from, hw - 1, uint8_t(j));
            }
            nextRow[j] = r;
        }
        if (y % kProgressRows == 0 && AskedToStop(context, 0.2 + 0.1 * y / hh))
            return kTfRawDeNoiserStopped;
    }
    for (int32_t y = 1; y <= last; ++y) {
        uint8_t* row = line(y);
        std::memcpy(row, row + 4, 4);
        std::memcpy(row + q - 4, row + q - 8, 4);
    }
    std::memcpy(line(0), line(1), q);
    std::memcpy(line(hh - 1), line(last), q);
    Delete(context->fEdgeRows);
    return kTfRawDeNoiserOK;
}

// ---- The quarter image ----

int32_t TfRawDeNoiserQuarterImage(sTfRawDeNoiser* context, double preBlurSigma)
{
    const int32_t hw = context->fHalfWidth, hh = context->fHalfHeight;
    const int32_t border = std::max(context->fFlatRadius, context->fEdgeRadius);
    const int32_t qw = (hw + 1) / 2, qh = (hh + 1) / 2;
    context->fBorder = border;
    context->fWindow = 2 * border + 1;
    context->fQuarterWidth = qw + 2 * border;
    context->fQuarterHeight = qh + 2 * border;
    const size_t padded = size_t(4) * context->fQuarterWidth;
    Delete(context->fQuarter);
    Delete(context->fHalfRows);
    context->fQuarter = Allocate<uint16_t>(padded * context->fQuarterHeight);
    const size_t halfRow = size_t(4) * (hw + (hw & 1));
    context->fHalfRows = Allocate<uint16_t>(2 * halfRow);
    if (!context->fQuarter || !context->fHalfRows)
        return kTfRawDeNoiserBadArguments;
    int32_t result = TfGaussBlurOpen(context, preBlurSigma, 0.3, 0.4);
    if (result != kTfRawDeNoiserOK)
        return result;
    uint16_t* upper = context->fHalfRows;
    uint16_t* lower = upper + halfRow;
    const int32_t w = context->fQuarterWidth;
    for (int32_t qy = 0; qy < qh; ++qy) {
        if ((result = TfGaussBlurNextRow(context, upper)) != kTfRawDeNoiserOK)
            return result;
        if (hw & 1)
            std::memcpy(upper + 4 * hw, upper + 4 * (hw - 1), 8);
        if (2 * qy + 1 < hh) {
            if ((result = TfGaussBlurNextRow(context, lower)) != kTfRawDeNoiserOK)
                return result;
            if (hw & 1)
                std::memcpy(lower + 4 * hw, lower + 4 * (hw - 1), 8);
        } else {
            std::memcpy(lower, upper, halfRow * 2);
        }
        uint16_t* out = context->fQuarter + padded * (qy + border);
        for (int32_t qx = 0; qx < qw; ++qx)
            for (int32_t c = 0; c < 4; ++c) {
                const int32_t i = 8 * qx + c;
                out[4 * (qx + border) + c] =
                    uint16_t((uint32_t(upper[i]) + upper[i + 4] + lower[i] + lower[i + 4]) >> 2);
            }
        for (int32_t k = 0; k < border; ++k) {
            std::memcpy(out + 4 * k, out + 4 * (2 * border - k), 8);
            std::memcpy(out + 4 * (w - 1 - k), out + 4 * (w - 2 * border - 1 + k), 8);
        }
        if (qy % kProgressRows == 0 && AskedToStop(context, 0.4 + 0.1 * qy / qh))
            return kTfRawDeNoiserStopped;
    }
    const int32_t h = context->fQuarterHeight;
    for (int32_t k = 0; k < border; ++k) {
        std::memcpy(context->fQuarter + padded * k, context->fQuarter + padded * (2 * border - k), padded * 2);
        std::memcpy(context->fQuarter + padded * (h - 1 - k), context->fQuarter + padded * (h - 2 * border - 1 + k),
                    padded * 2);
    }
    Delete(context->fHalfRows);
    return kTfRawDeNoiserOK;
}

// ---- The filter ----

double TfSplineSegment(double l, double m, double o, double r, double u)
{
    return ((l + 16 * m + o) + 9 * (o - l) * u + (15 * l - 36 * m + 27 * o - 6 * r) * u * u +
            (-7 * l + 21 * m - 21 * o + 7 * r) * u * u * u) /
           18;
}

static void CurveTable(float* table, const double curve[7], double highest)
{
    double p[7];
    for (int32_t i = 0; i < 7; ++i)
        p[i] = curve[i] / 100;
    const double points[6][4] = {{2 * p[0] - p[1], p[0], p[1], p[2]}, {p[0], p[1], p[2], p[3]},
                                 {p[1], p[2], p[3], p[4]},           {p[2], p[3], p[4], p[5]},
                                 {p[3], p[4], p[5], p[6]},           {p[4], p[5], p[6], p[6]}};
    const double knots[7] = {0, 1.0 / 256, 1.0 / 128, 1.0 / 64, 1.0 / 32, 1.0 / 16, 1.0 / 8};
    for (int32_t i = 0; i < 65536; ++i) {
        const double g = i / 65535.0;
        double v;
        if (g >= 1.0 / 8) {
            v = p[6];
        } else {
            int32_t s = 0;
            while (s < 5 && g >= knots[s + 1])
                ++s;
            const double u = (g - knots[s]) / (knots[s + 1] - knots[s]);
            const double* k = points[s];
            v = TfSplineSegment(k[0], k[1], k[2], k[3], u);
        }
        table[i] = float(std::clamp(v, 0.0, highest));
    }
}

void TfRetainCurveTable(sTfRawDeNoiser* context, const double curve[7])
{
    CurveTable(context->fRetainTable, curve, 1.0);
}

void TfThresholdCurveTable(sTfRawDeNoiser* context, const double curve[7])
{
    CurveTable(context->fThresholdTable, curve, 5.0);
}

bool TfRawDeNoiserPrepareFilter(sTfRawDeNoiser* context)
{
    const float s = context->fStrength;
    context->fFlatThreshold *= 25;
    context->fEdgeThreshold *= 25;
    if (s < 100) {
        context->fFlatThreshold *= s / 100;
        context->fEdgeThreshold *= s / 100;
    }
    context->fBlendWidth /= 100;
    context->fEdgeRetain /= 100;
    const float mix = context->fJointMix;
    context->fMixFactor = mix <= 50 ? mix / 50 : (mix - 50) / 5 + 1;
    if (!context->fRetainTable)
        context->fRetainTable = Allocate<float>(65536);
    if (!context->fThresholdTable)
        context->fThresholdTable = Allocate<float>(65536);
    if (!context->fRetainTable || !context->fThresholdTable)
        return false;
    if (context->fRetainCurveOn)
        TfRetainCurveTable(context, context->fRetainCurve);
    else
        std::fill(context->fRetainTable, context->fRetainTable + 65536, 0.0f);
    if (context->fThresholdCurveOn)
        TfThresholdCurveTable(context, context->fThresholdCurve);
    else
        std::fill(context->fThresholdTable, context->fThresholdTable + 65536, 1.0f);
    const int32_t n = std::clamp(context->fDilationSteps, 0, 32);
    const int32_t flat = context->fFlatRadius, edge = context->fEdgeRadius;
    std::fill(context->fRadiusByLabel, context->fRadiusByLabel + 34, flat);
    std::fill(context->fThresholdByLabel, context->fThresholdByLabel + 34, context->fFlatThreshold);
    context->fRadiusByLabel[1] = edge;
    context->fThresholdByLabel[1] = context->fEdgeThreshold;
    for (int32_t k = 2; k <= n + 1; ++k) {
        context->fRadiusByLabel[k] = edge + (flat - edge) * (k - 1) / (n + 1);
        context->fThresholdByLabel[k] = context->fEdgeThreshold + float(k - 1) *
                                                                      (context->fFlatThreshold - context->fEdgeThreshold) /
                                                                      float(n + 1);
    }
    if (context->fUseVector) {
        const float values[8] = {0.0f,
                                 1.0f,
                                 0.0f,
                                 context->fEdgeFactor,
                                 context->fFlatFactor,
                                 std::max(context->fBlendWidth, 0.01f),
                                 context->fMixFactor,
                                 context->fEdgeRetain};
        for (int32_t i = 0; i < 8; ++i)
            std::fill(context->fVectorConstants[i], context->fVectorConstants[i] + 4, values[i]);
        const uint32_t mask = 0x7FFFFFFF;
        for (int32_t lane = 0; lane < 4; ++lane)
            std::memcpy(&context->fVectorConstants[2][lane], &mask, 4);
    }
    return true;
}

namespace {
inline uint16_t RoundToSample(double v)
{
    const double r = std::floor(v + 0.5);
    return uint16_t(std::clamp(r, 0.0, 65535.0));
}
}   // namespace

void TfFilterQuad(sTfRawDeNoiser* context, uint16_t* quad, const uint8_t* labels, const int32_t levels[4],
                  int32_t keyChannel, int32_t smallestRadiusChannel)
{
    const float b = context->fBlendWidth;
    float v[4], perChannel[4], joint[4];
    auto factor = [context](uint8_t label) { return label == 1 ? context->fEdgeFactor : context->fFlatFactor; };
    auto curve = [context](int32_t level) {
        return context->fThresholdCurveOn ? context->fThresholdTable[level] : 1.0f;
    };
    for (int32_t c = 0; c < 4; ++c) {
        v[c] = float(quad[c]);
        const float dM = std::fabs(v[c] - context->fMean[c]) * factor(labels[c]);
        const float dL = std::fabs(v[c] - context->fLowMean[c]);
        const float dH = std::fabs(v[c] - context->fHighMean[c]);
        float candidate;
        if (dL < dH)
            candidate = dL < dM ? context->fLowMean[c] : context->fMean[c];
        else
            candidate = dH < dM ? context->fHighMean[c] : context->fMean[c];
        const float t = context->fThresholdByLabel[labels[c]] * curve(levels[c]);
        const float m = std::fabs(candidate - v[c]);
        if (b != 0) {
            const float lo = t * (1 - b), hi = t * (1 + b);
            if (m >= hi) {
                perChannel[c] = v[c];
            } else if (m < lo) {
                perChannel[c] = candidate;
            } else {
                const float w = (m - lo) / (hi - lo);
                perChannel[c] = (1 - w) * candidate + w * v[c];
            }
        } else {
            perChannel[c] = m < t ? candidate : v[c];
        }
    }
    float dM = 0, dL = 0, dH = 0;
    for (int32_t c = 0; c < 4; ++c) {
        dM = std::max(dM, std::fabs(v[c] - context->fJointMean[c]));
        dL = std::max(dL, std::fabs(v[c] - context->fJointLow[c]));
        dH = std::max(dH, std::fabs(v[c] - context->fJointHigh[c]));
    }
    dM *= factor(labels[keyChannel]);
    const float* candidate;
    if (dL < dH)
        candidate = dL < dM ? context->fJointLow : context->fJointMean;
    else
        candidate = dH < dM ? context->fJointHigh : context->fJointMean;
    const float t = context->fThresholdByLabel[labels[smallestRadiusChannel]] * curve(levels[smallestRadiusChannel]);
    float g = 0;
    for (int32_t c = 0; c < 4; ++c)
        g = std::max(g, std::fabs(candidate[c] - v[c]));
    for (int32_t c = 0; c < 4; ++c) {
        if (b != 0) {
            const float lo = t * (1 - b), hi = t * (1 + b);
            if (g >= hi) {
                joint[c] = v[c];
            } else if (g < lo) {
                joint[c] = candidate[c];
            } else {
                const float w = (g - lo) / (hi - lo);
                joint[c] = (1 - w) * candidate[c] + w * v[c];
            }
        } else {
            joint[c] = g >= t ? v[c] : candidate[c];
        }
    }
    const float* chosen = perChannel;
    if (context->fJointMix >= 100) {
        chosen = joint;
    } else if (context->fJointMix > 0) {
        float changeJoint = 0, changePer = 0;
        for (int32_t c = 0; c < 4; ++c) {
            changeJoint = std::max(changeJoint, std::fabs(joint[c] - v[c]));
            changePer = std::max(changePer, std::fabs(perChannel[c] - v[c]));
        }
        if (changeJoint < context->fMixFactor * changePer)
            chosen = joint;
    }
    for (int32_t c = 0; c < 4; ++c) {
        if (!context->fRetainCurveOn) {
            quad[c] = RoundToSample(chosen[c]);
            continue;
        }
        double r = context->fRetainTable[levels[c]];
        if (labels[c] == 1) {
            if (context->fEdgeRetain >= 5)
                continue;
            r *= context->fEdgeRetain;
            if (r > 1)
                continue;
        }
        if (r == 0)
            quad[c] = RoundToSample(chosen[c]);
        else if (r == 1)
            continue;
        else
            quad[c] = RoundToSample((1 - r) * chosen[c] + r * v[c]);
    }
}

void TfFilterBlock(sTfRawDeNoiser* context, uint16_t* upper, uint16_t* lower, const uint8_t* upperLabels,
                   const uint8_t* lowerLabels, const int32_t levels[4], int32_t keyChannel,
                   int32_t smallestRadiusChannel)
{
    if (context->fUseVector) {
        TfFilterQuadVector(context, upper, upperLabels, levels, keyChannel, smallestRadiusChannel);
        TfFilterQuadVector(context, upper + 4, upperLabels + 4, levels, keyChannel, smallestRadiusChannel);
        TfFilterQuadVector(context, lower, lowerLabels, levels, keyChannel, smallestRadiusChannel);
        TfFilterQuadVector(context, lower + 4, lowerLabels + 4, levels, keyChannel, smallestRadiusChannel);
        return;
    }
    TfFilterQuad(context, upper, upperLabels, levels, keyChannel, smallestRadiusChannel);
    TfFilterQuad(context, upper + 4, upperLabels + 4, levels, keyChannel, smallestRadiusChannel);
    TfFilterQuad(context, lower, lowerLabels, levels, keyChannel, smallestRadiusChannel);
    TfFilterQuad(context, lower + 4, lowerLabels + 4, levels, keyChannel, smallestRadiusChannel);
}

int32_t TfRawDeNoiserFilter(sTfRawDeNoiser* context)
{
    if (!TfRawDeNoiserPrepareFilter(context))
        return kTfRawDeNoiserBadArguments;
    const int32_t border = context->fBorder, w = context->fQuarterWidth, h = context->fQuarterHeight;
    const int32_t hw = context->fHalfWidth, hh = context->fHalfHeight;
    const size_t padded = size_t(4) * w, q = size_t(4) * hw;
    const uint16_t* quarter = context->fQuarter;
    const int32_t full = (2 * border + 1) * (2 * border + 1);
    auto at = [quarter, padded](int32_t x, int32_t y, int32_t c) { return quarter[padded * size_t(y) + 4 * size_t(x) + c]; };
    for (int32_t y = border; y < h - border; ++y) {
        // Running full-window sums along the row.
        uint32_t fullSum[4] = {0, 0, 0, 0};
        for (int32_t yy = y - border; yy <= y + border; ++yy)
            for (int32_t xx = 0; xx < 2 * border + 1; ++xx)
                for (int32_t c = 0; c < 4; ++c)
                    fullSum[c] += at(xx, yy, c);
        for (int32_t x = border; x < w - border; ++x) {
            if (x > border)
                for (int32_t yy = y - border; yy <= y + border; ++yy)
                    for (int32_t c = 0; c < 4; ++c)
                        fullSum[c] += uint32_t(at(x + border, yy, c)) - at(x - border - 1, yy, c);
            const int32_t qx = x - border, qy = y - border;
            uint16_t* upper = context->fData + q * size_t(2 * qy) + 8 * size_t(qx);
            const uint8_t* upperLabels = context->fLabels + q * size_t(2 * qy) + 8 * size_t(qx);
            int32_t radius[4];
            uint32_t sums[4];
            for (int32_t c = 0; c < 4; ++c) {
                radius[c] = context->fRadiusByLabel[upperLabels[c]];
                const int32_t r = radius[c];
                const int32_t n = (2 * r + 1) * (2 * r + 1);
                uint32_t sum = 0;
                if (r == border) {
                    sum = fullSum[c];
                } else {
                    for (int32_t yy = y - r; yy <= y + r; ++yy)
                        for (int32_t xx = x - r; xx <= x + r; ++xx)
                            sum += at(xx, yy, c);
                }
                sums[c] = sum;
                const uint32_t mean = sum / uint32_t(n);
                uint32_t low = 0, k = 0;
                for (int32_t yy = y - r; yy <= y + r; ++yy)
                    for (int32_t xx = x - r; xx <= x + r; ++xx) {
                        const uint16_t s = at(xx, yy, c);
                        if (s < mean) {
                            low += s;
                            ++k;
                        }
                    }
                const float m = float(sum) / float(n);
                context->fMean[c] = m;
                if (k == 0 || k == uint32_t(n)) {
                    context->fLowMean[c] = context->fHighMean[c] = m;
                } else {
                    context->fLowMean[c] = float(low) / float(k);
                    context->fHighMean[c] = float(sum - low) / float(uint32_t(n) - k);
                }
            }
            int32_t key = 0;
            float spread = 0;
            int32_t smallest = 0;
            for (int32_t c = 0; c < 4; ++c) {
                if (context->fHighMean[c] - context->fLowMean[c] > spread) {
                    spread = context->fHighMean[c] - context->fLowMean[c];
                    key = c;
                }
                if (radius[c] < radius[smallest])
                    smallest = c;
            }
            const int32_t rmin = radius[smallest];
            const int32_t nj = (2 * rmin + 1) * (2 * rmin + 1);
            uint32_t jointSum[4];
            for (int32_t c = 0; c < 4; ++c) {
                if (rmin == border) {
                    jointSum[c] = fullSum[c];
                } else if (radius[c] == rmin) {
                    jointSum[c] = sums[c];
                } else {
                    uint32_t sum = 0;
                    for (int32_t yy = y - rmin; yy <= y + rmin; ++yy)
                        for (int32_t xx = x - rmin; xx <= x + rmin; ++xx)
                            sum += at(xx, yy, c);
                    jointSum[c] = sum;
                }
            }
            const uint32_t keyMean = jointSum[key] / uint32_t(nj);
            uint32_t jointLow[4] = {0, 0, 0, 0}, kj = 0;
            for (int32_t yy = y - rmin; yy <= y + rmin; ++yy)
                for (int32_t xx = x - rmin; xx <= x + rmin; ++xx)
                    if (at(xx, yy, key) < keyMean) {
                        ++kj;
                        for (int32_t c = 0; c < 4; ++c)
                            jointLow[c] += at(xx, yy, c);
                    }
            for (int32_t c = 0; c < 4; ++c) {
                const float m = float(jointSum[c]) / float(nj);
                context->fJointMean[c] = m;
                if (kj == 0 || kj == uint32_t(nj)) {
                    context->fJointLow[c] = context->fJointHigh[c] = m;
                } else {
                    context->fJointLow[c] = float(jointLow[c]) / float(kj);
                    context->fJointHigh[c] = float(jointSum[c] - jointLow[c]) / float(uint32_t(nj) - kj);
                }
            }
            int32_t levels[4];
            for (int32_t c = 0; c < 4; ++c)
                levels[c] = int32_t(fullSum[c] / uint32_t(full));
            const bool lastRow = y == h - border - 1 && (hh & 1);
            const bool lastColumn = x == w - border - 1 && (hw & 1);
            // The lower quads exist unless this is the last quarter row of an odd row count.
            uint16_t* lower = lastRow ? upper : upper + q;
            const uint8_t* lowerLabels = lastRow ? upperLabels : upperLabels + q;
            if (lastRow) {
                TfFilterQuad(context, upper, upperLabels, levels, key, smallest);
                if (!lastColumn)
                    TfFilterQuad(context, upper + 4, upperLabels + 4, levels, key, smallest);
            } else if (lastColumn) {
                TfFilterQuad(context, upper, upperLabels, levels, key, smallest);
                TfFilterQuad(context, lower, lowerLabels, levels, key, smallest);
            } else {
                TfFilterBlock(context, upper, lower, upperLabels, lowerLabels, levels, key, smallest);
            }
        }
        if (y % kProgressRows == 0 && AskedToStop(context, 0.5 + double(y - border) / (2.0 * (h - 2 * border))))
            return kTfRawDeNoiserStopped;
    }
    return kTfRawDeNoiserOK;
}

// ---- The stages and the explicit run ----

int32_t TfRawDeNoiserRunStages(sTfRawDeNoiser* context)
{
    int32_t result = TfRawDeNoiserMinMax(context);
    if (result == kTfRawDeNoiserOK)
        result = TfRawDeNoiserEdgeMap(context, context->fDilationSteps, context->fEdgeSigma, context->fEdgePercent);
    if (result != kTfRawDeNoiserOK)
        return result;
    if (context->fShowMask) {
        const size_t count = size_t(4) * context->fHalfWidth * context->fHalfHeight;
        for (size_t i = 0; i < count; ++i) {
            const uint8_t label = context->fLabels[i];
            context->fData[i] = label == 1 ? 65535 : label == 0 ? 32767 : 49151;
        }
        return kTfRawDeNoiserOK;
    }
    result = TfRawDeNoiserQuarterImage(context, context->fPreBlurSigma);
    if (result == kTfRawDeNoiserOK)
        result = TfRawDeNoiserFilter(context);
    return result;
}

int32_t TfRawDeNoiserRunWithParams(sTfRawDeNoiser* context, uint16_t* data, int32_t halfWidth, int32_t halfHeight,
                                   tTfRawDeNoiserProgress progress, double strength, double preBlurSigma,
                                   double jointMix, int32_t flatRadius, double flatThreshold, double flatFactor,
                                   int32_t edgeRadius, double edgeThreshold, double edgeFactor, double edgeSigma,
                                   double edgePercent, int32_t dilationSteps, bool retainCurveOn,
                                   const double retainCurve[7], double edgeRetain, bool thresholdCurveOn,
                                   const double thresholdCurve[7], double blendWidth, double minMaxThreshold,
                                   bool useVector, bool showMask)
{
    context->fData = data;
    context->fHalfWidth = halfWidth;
    context->fHalfHeight = halfHeight;
    context->fProgress = progress;
    context->fStrength = float(strength);
    context->fPreBlurSigma = preBlurSigma;
    context->fJointMix = float(jointMix);
    context->fFlatRadius = flatRadius;
    context->fFlatThreshold = float(flatThreshold);
    context->fFlatFactor = float(flatFactor);
    context->fEdgeRadius = edgeRadius;
    context->fEdgeThreshold = float(edgeThreshold);
    context->fEdgeFactor = float(edgeFactor);
    context->fEdgeSigma = edgeSigma;
    context->fEdgePercent = float(edgePercent);
    context->fDilationSteps = dilationSteps;
    context->fRetainCurveOn = retainCurveOn;
    std::copy(retainCurve, retainCurve + 7, context->fRetainCurve);
    context->fEdgeRetain = float(edgeRetain);
    context->fThresholdCurveOn = thresholdCurveOn;
    std::copy(thresholdCurve, thresholdCurve + 7, context->fThresholdCurve);
    context->fBlendWidth = float(blendWidth);
    context->fMinMaxThreshold = minMaxThreshold;
    context->fUseVector = useVector;
    context->fShowMask = showMask;
    const int32_t result = TfRawDeNoiserRunStages(context);
    TfRawDeNoiserReleaseBuffers(context);
    return result;
}
