#include "USharpenAndBlur.h"

#include "UColorManager.h"
#include "UDebugManager.h"
#include "UImageCorrection.h"
#include "UProcessParams.h"
#include "USystemHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <emmintrin.h>

namespace {

constexpr int32_t kMaxLevel = 16383;

// The gain curve through (0, 0), (D, c) and (16383, 16383), quadratic on each side of D with
// slope 3 at D, scaled so that the dark limit gives 0 and white about the amount; entries where
// the curve leaves 0..16384 take -100 below D and the amount from D up. T is float for the table
// and double for the positional record.
template <typename T>
int32_t GainOf(T amount, int32_t level, int32_t darkLimit)
{
    if (amount <= 0)
        return int32_t(amount);
    const T d = T(darkLimit);
    const T c = std::clamp(T(1638400) / (amount + T(100)), T(1000), T(10000));
    const T g = (amount + T(100)) / T(16384);
    const T i = T(level);
    T v;
    if (level < darkLimit) {
        v = (T(3) - (T(6) * d - T(2) * c) / d) * i + ((T(3) * d - c) / (d * d)) * i * i;
    } else {
        const T t = i - d;
        const T span = T(kMaxLevel) - d;
        v = t == 0 ? c : c + T(3) * t + ((T(kMaxLevel) - c) - T(3) * span) / (span * span) * t * t;
    }
    if (v > 0 && v < T(16384))
        return int32_t(std::trunc(v * g - T(100)));
    return level < darkLimit ? -100 : int32_t(std::trunc(amount));
}

// The radii of the table: setting 1, 2.5 and 5 at octaves 2 and 3 of reduction.
double LineThrough(double a, const double (&at)[3])
{
    static const double kSettings[3] = {1.0, 2.5, 5.0};
    const int i = a < 2.5 ? 0 : 1;
    return at[i] + (a - kSettings[i]) * (at[i + 1] - at[i]) / (kSettings[i + 1] - kSettings[i]);
}

}   // namespace

CSharpenAndBlur::CSharpenAndBlur(uint32_t width, const CImageCorrection* correction, CImageData* imageData,
                                 int32_t ignored, double zoom)
{
    SetParameters(width, correction, imageData, ignored, zoom);
}

CSharpenAndBlur::CSharpenAndBlur(uint32_t width, int32_t amount, uint16_t darkLimit, uint16_t noiseLimit, double radius)
    : fAmount(amount), fDarkLimit(darkLimit), fNoiseLimit(noiseLimit), fLumaRadius(radius)
{
    fDarkLimitValue = std::min<double>(darkLimit, kMaxLevel);
    Allocate(width);
    BuildGainTable();
    BuildNoiseTable();
    BuildKernels();
}

CSharpenAndBlur::CSharpenAndBlur(uint32_t width, int32_t chromaRadiusTimes10, int32_t lumaRadiusTimes10)
    : fLumaRadius(lumaRadiusTimes10 / 10.0), fChromaRadius(chromaRadiusTimes10 / 10.0)
{
    fZoom = 0;
    Allocate(width);
    BuildGainTable();
    BuildNoiseTable();
    BuildKernels();
}

CSharpenAndBlur::~CSharpenAndBlur() = default;

void CSharpenAndBlur::Allocate(uint32_t width)
{
    fWidth = width;
    const size_t samples = size_t(width) * 3;
    fBlurred.assign(samples, 0);
    for (int32_t slot = 0; slot < kMaxTaps; ++slot) {
        fPadded[slot].assign(samples + 30, 0);
        fSource[slot].assign(samples, 0);
        fFiltered[slot].assign(samples, 0);
    }
    fGainTable.assign(kLevels, 0);
    fNoiseWeights.assign(kLevels, 255);
}

void CSharpenAndBlur::SetParameters(uint32_t width, const CImageCorrection* correction, CImageData*, int32_t,
                                    double zoom)
{
    fChromaRadius = 0;
    fZoom = zoom;
    if (correction && zoom > 0.8 && (correction->GetApplyCNFilter() || correction->GetApplyNoiseFilterBias()) &&
        debugValue[36] == 0)
        fChromaRadius = correction->GetColorNoiseRadius() / 10.0;
    fLinesReceived = 0;
    fRingIndex = 0;
    fZoom = std::min(fZoom, 1.0);
    // A zoom of 0 or less has no octave of reduction; it is taken as the full size.
    const double fraction = zoom > 0 ? zoom : 1.0;
    fLumaRadius = correction ? RadiusForZoom(correction->GetUSMRadius() / 10.0, fraction) * fraction : 0.0;
    if (std::min(fraction, 1.0) < 1 && fLumaRadius < 0.5)
        fLumaRadius = 0.5;
    if (correction && correction->GetApplyUSM()) {
        fDarkLimit = uint16_t(correction->GetUSMDarkLimit() * 64);
        fAmount = correction->GetUSMAmount();
        fNoiseLimit = uint16_t(uint8_t(correction->GetUSMNoiseLimit()) * 64);
    } else {
        fDarkLimit = 640;
        fAmount = 0;
        fNoiseLimit = 0;
    }
    fDarkLimitValue = std::min<double>(fDarkLimit, kMaxLevel);
    fRecord = correction ? correction->GetSharpenAdjustment() : nullptr;
    fRecordRadiusSquared = 0;
    if (fRecord) {
        const double x = fRecord->fCentreX, y = fRecord->fCentreY;
        fRecordRadiusSquared = x * x + y * y;
        // A record of radius 0 would divide by zero at every pixel: it counts as none.
        if (fRecordRadiusSquared <= 0) {
            fRecord = nullptr;
            fRecordRadiusSquared = 0;
        } else {
            fAmount += fRecord->fAmountDelta;
            fChromaRadius = fRecord->fColorFactor;
        }
    }
    Allocate(width);
    BuildGainTable();
    BuildNoiseTable();
    BuildKernels();
}

double CSharpenAndBlur::RadiusForZoom(double radius, double zoom)
{
    static const double kLevel2[3] = {1.9, 2.6, 3.1};
    static const double kLevel3[3] = {3.6, 4.0, 4.8};
    const double level = std::log2(1.0 / zoom);
    const double c = LineThrough(radius, kLevel2);
    const double e = LineThrough(radius, kLevel3);
    if (level <= 2)
        return radius + (c - radius) * level / 2;
    return c + (e - c) * (level - 2);
}

uint16_t CSharpenAndBlur::GetDelay() const
{
    return fAmount != 0 || fChromaRadius != 0 ? fHalfWidth : 0;
}

double CSharpenAndBlur::GaussWeight(double x, double radius) const
{
    double r = radius == -1 ? fLumaRadius : radius;
    if (r == 0)
        r = 0.1;
    if (!(r > 0))
        return 1;
    return std::exp(-(x / r) * (x / r));
}

int32_t CSharpenAndBlur::GetWeightedGain(int32_t luma, int32_t blurredLuma) const
{
    const int32_t v = std::min(luma, kMaxLevel);
    const int32_t d = std::min(std::abs(v - blurredLuma), kMaxLevel);
    return fGainTable[size_t(v)] * fNoiseWeights[size_t(d)];
}

void CSharpenAndBlur::BuildGainTable()
{
    const int32_t dark = int32_t(fDarkLimitValue);
    for (int32_t i = 0; i < kLevels; ++i)
        fGainTable[size_t(i)] = GainOf<float>(float(fAmount), i, dark);
}

int32_t CSharpenAndBlur::PositionalGain(double amount, int32_t level) const
{
    return GainOf<double>(amount, level, int32_t(fDarkLimitValue));
}

void CSharpenAndBlur::BuildNoiseTable()
{
    const int32_t n = fNoiseLimit;
    int32_t ramp;
    if (debugValue[41] != 0)
        ramp = n / 4 * debugValue[41] / 10;
    else
        ramp = n < 512 ? 128 : n / 4;
    for (int32_t i = 0; i < kLevels; ++i) {
        if (i >= n)
            fNoiseWeights[size_t(i)] = 255;
        else if (i < n - ramp || ramp <= 0)
            fNoiseWeights[size_t(i)] = 0;
        else
            fNoiseWeights[size_t(i)] = uint8_t((ramp + i - n) * 255 / ramp);
    }
}

void CSharpenAndBlur::BuildKernels()
{
    fKernelsChanged = true;
    const double sY = fLumaRadius == 0 ? 0.1 : fLumaRadius;
    double sC = fChromaRadius == -1 ? fLumaRadius : fChromaRadius;
    if (sC == 0)
        sC = 0.1;
    const auto weight = [](double x, double s) { return s > 0 ? int32_t(std::trunc(10000 * std::exp(-(x / s) * (x / s)))) : 10000; };
    int32_t taps = 0;
    fLumaTotal = fChromaTotal = 0;
    for (int32_t x = -4; x <= 4; ++x) {
        const int32_t wY = weight(x, sY), wC = weight(x, sC);
        if (wY <= 1000 && wC <= 1000)
            continue;
        fLumaKernel[taps] = wY;
        fChromaKernel[taps] = wC;
        fLumaTotal += wY;
        fChromaTotal += wC;
        ++taps;
    }
    if (taps < 3) {
        taps = 0;
        fLumaTotal = fChromaTotal = 0;
        for (int32_t x = -1; x <= 1; ++x, ++taps) {
            fLumaKernel[taps] = weight(x, sY);
            fChromaKernel[taps] = weight(x, sC);
            fLumaTotal += fLumaKernel[taps];
            fChromaTotal += fChromaKernel[taps];
        }
    }
    fTaps = uint8_t(taps);
    if (fChromaRadius != 0) {
        // Equal totals, so that one divisor serves both kernels.
        const bool lumaSmaller = fLumaTotal < fChromaTotal;
        int32_t* smaller = lumaSmaller ? fLumaKernel : fChromaKernel;
        const int32_t larger = std::max(fLumaTotal, fChromaTotal);
        const float factor = float(larger) / float(std::max(1, std::min(fLumaTotal, fChromaTotal)));
        for (int32_t k = 0; k < taps; ++k)
            smaller[k] = int32_t(float(smaller[k]) * factor);
        fLumaTotal = fChromaTotal = larger;
        const int32_t h = (taps - 1) / 2;
        const int32_t centre = std::max(fLumaKernel[h], fChromaKernel[h]);
        if (centre > 65500) {
            const float scale = 65000.0f / float(centre);
            fLumaTotal = fChromaTotal = 0;
            for (int32_t k = 0; k < taps; ++k) {
                fLumaKernel[k] = int32_t(float(fLumaKernel[k]) * scale);
                fChromaKernel[k] = int32_t(float(fChromaKernel[k]) * scale);
                fLumaTotal += fLumaKernel[k];
                fChromaTotal += fChromaKernel[k];
            }
        }
    }
    fLumaTotal = std::max(fLumaTotal, 1);
    fChromaTotal = std::max(fChromaTotal, 1);
    fHalfWidth = uint8_t((taps - 1) / 2);
}

void CSharpenAndBlur::LoadLine(const uint16_t* source)
{
    const int32_t slot = fRingIndex;
    const size_t h = fHalfWidth;
    const size_t width = fWidth;
    uint16_t* padded = fPadded[slot].data();
    if (ColorMode()) {
        CColorManager::RgbToIntensityChromaLuma14(source, padded + 3 * h, fSource[slot].data(), int32_t(width));
        for (size_t p = 0; p < h; ++p)
            for (size_t c = 0; c < 3; ++c) {
                padded[3 * p + c] = padded[3 * h + c];
                padded[3 * (h + width + p) + c] = padded[3 * (h + width - 1) + c];
            }
    } else {
        std::memcpy(fSource[slot].data(), source, width * 3 * sizeof(uint16_t));
        CColorManager::RgbToLuma14(nullptr, source, padded + h, int32_t(width));
        for (size_t p = 0; p < h; ++p) {
            padded[p] = padded[h];
            padded[h + width + p] = padded[h + width - 1];
        }
    }
    FilterRow(slot);
}

void CSharpenAndBlur::FilterRow(int32_t slot)
{
    const uint16_t* padded = fPadded[slot].data();
    uint16_t* out = fFiltered[slot].data();
    const int32_t taps = fTaps;
    if (ColorMode()) {
        for (size_t x = 0; x < fWidth; ++x) {
            int64_t y = 0, r = 0, b = 0;
            for (int32_t k = 0; k < taps; ++k) {
                const uint16_t* pixel = padded + 3 * (x + size_t(k));
                y += int64_t(pixel[0]) * fLumaKernel[k];
                r += int64_t(pixel[1]) * fChromaKernel[k];
                b += int64_t(pixel[2]) * fChromaKernel[k];
            }
            out[3 * x] = uint16_t(y / fLumaTotal);
            out[3 * x + 1] = uint16_t(r / fChromaTotal);
            out[3 * x + 2] = uint16_t(b / fChromaTotal);
        }
    } else {
        for (size_t x = 0; x < fWidth; ++x) {
            int64_t y = 0;
            for (int32_t k = 0; k < taps; ++k)
                y += int64_t(padded[x + size_t(k)]) * fLumaKernel[k];
            out[x] = uint16_t(y / fLumaTotal);
        }
    }
}

void CSharpenAndBlur::FilterColumn()
{
    const int32_t taps = fTaps;
    const uint16_t* rows[kMaxTaps];
    for (int32_t k = 0; k < taps; ++k)
        rows[k] = fFiltered[(fRingIndex + 1 + k) % taps].data();
    if (ColorMode()) {
        for (size_t i = 0; i < size_t(fWidth) * 3; ++i) {
            const int32_t* kernel = i % 3 == 0 ? fLumaKernel : fChromaKernel;
            int64_t sum = 0;
            for (int32_t k = 0; k < taps; ++k)
                sum += int64_t(rows[k][i]) * kernel[k];
            fBlurred[i] = uint16_t(sum / (i % 3 == 0 ? fLumaTotal : fChromaTotal));
        }
    } else {
        for (size_t i = 0; i < fWidth; ++i) {
            int64_t sum = 0;
            for (int32_t k = 0; k < taps; ++k)
                sum += int64_t(rows[k][i]) * fLumaKernel[k];
            fBlurred[i] = uint16_t(sum / fLumaTotal);
        }
    }
}

void CSharpenAndBlur::Advance()
{
    ++fLinesReceived;
    fRingIndex = int16_t((fRingIndex + 1) % fTaps);
}

bool CSharpenAndBlur::ProcessLine(const uint16_t* source, uint16_t* destination)
{
    if (fAmount == 0 && fChromaRadius == 0) {
        if (destination && destination != source)
            std::memcpy(destination, source, size_t(fWidth) * 3 * sizeof(uint16_t));
        return true;
    }
    LoadLine(source);
    if (fLinesReceived == 0)
        for (int32_t repeat = 0; repeat < fHalfWidth; ++repeat) {   // the top edge
            fRingIndex = int16_t((fRingIndex + 1) % fTaps);
            LoadLine(source);
        }
    bool produced = false;
    if (fLinesReceived >= fHalfWidth && destination) {
        FilterColumn();
        WriteCentreLine(destination);
        produced = true;
    }
    Advance();
    return produced;
}

void CSharpenAndBlur::WriteCentreLine(uint16_t* destination)
{
    const int32_t centre = (fRingIndex - fHalfWidth + fTaps) % fTaps;
    const uint16_t* padded = fPadded[centre].data();
    const uint16_t* source = fSource[centre].data();
    const size_t h = fHalfWidth;
    const bool color = ColorMode();
    const uint16_t* encode = GammaEncodeTable();
    const int32_t row = fLinesReceived;
    for (size_t x = 0; x < fWidth; ++x) {
        const int32_t luma = color ? padded[3 * (h + x)] : padded[h + x];
        const int32_t blurred = color ? fBlurred[3 * x] : fBlurred[x];
        int32_t delta = 0;
        if (fAmount != 0 && (!color || fAmount > 0)) {
            const int32_t v = std::min(luma, kMaxLevel);
            const int32_t d = std::min(std::abs(v - blurred), kMaxLevel);
            int32_t gain = fGainTable[size_t(v)];
            if (fRecord && fAmount > 0) {
                const double dx = double(fRecord->fOffsetX) + double(x);
                const double dy = double(fRecord->fOffsetY) + double(row);
                const double amount = fAmount + fRecord->fCornerAmount * (dx * dx + dy * dy) / fRecordRadiusSquared;
                gain = PositionalGain(amount, v);
            }
            delta = int32_t(int64_t(gain) * (luma - blurred) * fNoiseWeights[size_t(d)] / 25500);
        }
        uint16_t* out = destination + 3 * x;
        if (color) {
            const int64_t s = 3 * int64_t(source[x]);
            const int64_t r = std::min<int64_t>(fBlurred[3 * x + 1] * s / kMaxLevel, kMaxLevel);
            const int64_t b = std::min<int64_t>(fBlurred[3 * x + 2] * s / kMaxLevel, kMaxLevel);
            const int64_t g = std::clamp<int64_t>(s - r - b, 0, kMaxLevel);
            out[0] = uint16_t(std::clamp(encode[r] + delta, 0, kMaxLevel));
            out[1] = uint16_t(std::clamp(encode[g] + delta, 0, kMaxLevel));
            out[2] = uint16_t(std::clamp(encode[b] + delta, 0, kMaxLevel));
        } else {
            const uint16_t* in = source + 3 * x;
            for (int c = 0; c < 3; ++c)
                out[c] = uint16_t(std::clamp(int32_t(in[c]) + delta, 0, kMaxLevel));
        }
    }
}

bool CSharpenAndBlur::BlurPlanes(const int16_t* luma, const int16_t* chroma1, const int16_t* chroma2, int16_t* lumaOut,
                                 int16_t* chroma1Out, int16_t* chroma2Out)
{
    const size_t width = fWidth;
    if (fAmount == 0 && fChromaRadius == 0) {
        std::memcpy(lumaOut, luma, width * sizeof(int16_t));
        std::memcpy(chroma1Out, chroma1, width * sizeof(int16_t));
        std::memcpy(chroma2Out, chroma2, width * sizeof(int16_t));
        return true;
    }
    const size_t h = fHalfWidth;
    const auto load = [&] {
        uint16_t* padded = fPadded[fRingIndex].data();
        for (size_t x = 0; x < width; ++x) {
            uint16_t* pixel = padded + 3 * (h + x);
            pixel[0] = uint16_t(luma[x] / 2);
            pixel[1] = uint16_t(chroma1[x] / 4 + 8192);
            pixel[2] = uint16_t(chroma2[x] / 4 + 8192);
        }
        for (size_t p = 0; p < h; ++p)
            for (size_t c = 0; c < 3; ++c) {
                padded[3 * p + c] = padded[3 * h + c];
                padded[3 * (h + width + p) + c] = padded[3 * (h + width - 1) + c];
            }
        FilterRow(fRingIndex);
    };
    // The planes always take the colour-mode filters.
    const double chroma = fChromaRadius;
    if (!(fChromaRadius > 0))
        fChromaRadius = 1e-9;
    load();
    if (fLinesReceived == 0)
        for (size_t repeat = 0; repeat < h; ++repeat) {
            fRingIndex = int16_t((fRingIndex + 1) % fTaps);
            load();
        }
    bool produced = false;
    if (fLinesReceived >= int32_t(h) && chroma > 0) {
        FilterColumn();
        for (size_t x = 0; x < width; ++x) {
            lumaOut[x] = int16_t(fBlurred[3 * x] * 2);
            chroma1Out[x] = int16_t(uint16_t(fBlurred[3 * x + 1] * 4) ^ 0x8000u);
            chroma2Out[x] = int16_t(uint16_t(fBlurred[3 * x + 2] * 4) ^ 0x8000u);
        }
        produced = true;
    }
    fChromaRadius = chroma;
    Advance();
    return produced;
}

// ---------------------------------------------------------------------------------------------
// SSE2 kernels

CSharpenAndBlurSSE::~CSharpenAndBlurSSE() = default;

bool CSharpenAndBlurSSE::UseKernels()
{
    if (!fChecked) {
        fVector = UseVectorKernels();
        fChecked = true;
    }
    if (!fVector || !ColorMode() || fChromaRadius < 0.01)
        return false;
    if (fKernelsChanged) {
        PrepareWeights();
        fKernelsChanged = false;
    }
    return true;
}

void CSharpenAndBlurSSE::PrepareWeights()
{
    // Three vectors of 8 samples cover 8 pixels; sample j of the 24 is channel j mod 3.
    fWeights.assign(size_t(kMaxTaps) * 24, 0);
    for (int32_t k = 0; k < fTaps; ++k)
        for (int32_t j = 0; j < 24; ++j)
            fWeights[size_t(k) * 24 + size_t(j)] = uint16_t(j % 3 == 0 ? fLumaKernel[k] : fChromaKernel[k]);
    fReciprocal = 1.0f / float(fLumaTotal);
}

namespace {

// The exact 32-bit products of 8 unsigned samples and 8 unsigned weights, added to two sums.
inline void MultiplyAdd(__m128i samples, __m128i weights, __m128i& low, __m128i& high)
{
    const __m128i lo = _mm_mullo_epi16(samples, weights);
    const __m128i hi = _mm_mulhi_epu16(samples, weights);
    low = _mm_add_epi32(low, _mm_unpacklo_epi16(lo, hi));
    high = _mm_add_epi32(high, _mm_unpackhi_epi16(lo, hi));
}

// Sums times the reciprocal, truncated and saturated to unsigned 16 bits.
inline __m128i Scale(__m128i low, __m128i high, __m128 reciprocal)
{
    const __m128i bias = _mm_set1_epi32(32768);
    __m128i a = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(low), reciprocal));
    __m128i b = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(high), reciprocal));
    a = _mm_sub_epi32(a, bias);
    b = _mm_sub_epi32(b, bias);
    return _mm_xor_si128(_mm_packs_epi32(a, b), _mm_set1_epi16(int16_t(0x8000)));
}

// One block of 24 samples: out[j] = sum over taps of in(k)[j] x weight(k)[j], scaled. `Taps` is
// fixed per kernel so the loop has a known length.
template <int Taps, typename Source>
inline void Block(Source source, const uint16_t* weights, float reciprocal, uint16_t* out)
{
    const __m128 scale = _mm_set1_ps(reciprocal);
    for (int v = 0; v < 3; ++v) {
        __m128i low = _mm_setzero_si128(), high = _mm_setzero_si128();
        for (int k = 0; k < Taps; ++k) {
            const __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source(k) + 8 * v));
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 24 * k + 8 * v));
            MultiplyAdd(samples, w, low, high);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * v), Scale(low, high, scale));
    }
}

template <int Taps>
void RowKernel(const uint16_t* padded, const uint16_t* weights, float reciprocal, uint16_t* out, size_t blocks)
{
    for (size_t block = 0; block < blocks; ++block) {
        const uint16_t* base = padded + 24 * block;
        Block<Taps>([base](int k) { return base + 3 * k; }, weights, reciprocal, out + 24 * block);
    }
}

template <int Taps>
void ColumnKernel(const uint16_t* const* rows, const uint16_t* weights, float reciprocal, uint16_t* out, size_t blocks)
{
    for (size_t block = 0; block < blocks; ++block) {
        const size_t offset = 24 * block;
        Block<Taps>([rows, offset](int k) { return rows[k] + offset; }, weights, reciprocal, out + offset);
    }
}

}   // namespace

void CSharpenAndBlurSSE::FilterRow(int32_t slot)
{
    if (!UseKernels()) {
        CSharpenAndBlur::FilterRow(slot);
        return;
    }
    const size_t blocks = fWidth / 8;
    const uint16_t* padded = fPadded[slot].data();
    uint16_t* out = fFiltered[slot].data();
    switch (fTaps) {
    case 3: RowKernel<3>(padded, fWeights.data(), fReciprocal, out, blocks); break;
    case 5: RowKernel<5>(padded, fWeights.data(), fReciprocal, out, blocks); break;
    case 7: RowKernel<7>(padded, fWeights.data(), fReciprocal, out, blocks); break;
    default: RowKernel<9>(padded, fWeights.data(), fReciprocal, out, blocks); break;
    }
    // The pixels after the last whole block as in the plain filter.
    for (size_t x = blocks * 8; x < fWidth; ++x) {
        int64_t y = 0, r = 0, b = 0;
        for (int32_t k = 0; k < fTaps; ++k) {
            const uint16_t* pixel = padded + 3 * (x + size_t(k));
            y += int64_t(pixel[0]) * fLumaKernel[k];
            r += int64_t(pixel[1]) * fChromaKernel[k];
            b += int64_t(pixel[2]) * fChromaKernel[k];
        }
        out[3 * x] = uint16_t(y / fLumaTotal);
        out[3 * x + 1] = uint16_t(r / fChromaTotal);
        out[3 * x + 2] = uint16_t(b / fChromaTotal);
    }
}

void CSharpenAndBlurSSE::FilterColumn()
{
    if (!UseKernels()) {
        CSharpenAndBlur::FilterColumn();
        return;
    }
    const uint16_t* rows[kMaxTaps];
    for (int32_t k = 0; k < fTaps; ++k)
        rows[k] = fFiltered[(fRingIndex + 1 + k) % fTaps].data();
    const size_t blocks = fWidth / 8;
    switch (fTaps) {
    case 3: ColumnKernel<3>(rows, fWeights.data(), fReciprocal, fBlurred.data(), blocks); break;
    case 5: ColumnKernel<5>(rows, fWeights.data(), fReciprocal, fBlurred.data(), blocks); break;
    case 7: ColumnKernel<7>(rows, fWeights.data(), fReciprocal, fBlurred.data(), blocks); break;
    default: ColumnKernel<9>(rows, fWeights.data(), fReciprocal, fBlurred.data(), blocks); break;
    }
    for (size_t i = blocks * 24; i < size_t(fWidth) * 3; ++i) {
        const int32_t* kernel = i % 3 == 0 ? fLumaKernel : fChromaKernel;
        int64_t sum = 0;
        for (int32_t k = 0; k < fTaps; ++k)
            sum += int64_t(rows[k][i]) * kernel[k];
        fBlurred[i] = uint16_t(sum / (i % 3 == 0 ? fLumaTotal : fChromaTotal));
    }
}
