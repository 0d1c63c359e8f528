// The merge context: its tuning, shot table, buffers and colour matrix, and the directional
// green weights of the six-shot interpolation.
#include "UMultiShot.h"

#include "UCameraPreferences.h"
#include "UColorSpaces.h"
#include "UDebugManager.h"
#include "UGenImage.h"
#include "UMatrix3x3.h"
#include "URawColorCorrection.h"
#include "UStream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

std::atomic<int32_t> gFailLineBuffers{0};

// A debug value as an integer member takes it: truncated, held to the 32-bit range.
int32_t TruncatedKey(const char* name)
{
    const double value = GetDebugKeyValue(name);
    if (!(value == value))
        return 0;
    return int32_t(std::clamp(value, double(std::numeric_limits<int32_t>::min()),
                              double(std::numeric_limits<int32_t>::max())));
}

int32_t KeyIntWhenSet(const char* name, int32_t otherwise)
{
    return IsDebugKeySet(name) ? TruncatedKey(name) : otherwise;
}

// Shot count and step of the three kinds.
struct sKind {
    int32_t fKind;
    int16_t fShots;
    int32_t fStep;
};
constexpr sKind kKinds[] = {{1, 4, 1}, {2, 16, 2}, {7, 6, 2}};

// Nominal positions (x then y) of shots 0, 1, 2, ... of each kind, normal and large mode.
constexpr int8_t kFourX[4] = {0, 0, 1, 1}, kFourY[4] = {0, -1, 0, -1};
constexpr int8_t kFourLargeX[4] = {1, 0, 1, 0}, kFourLargeY[4] = {0, 0, -1, -1};
constexpr int8_t kSixteenX[16] = {0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 3, 3, 1, 1, 3, 3};
constexpr int8_t kSixteenY[16] = {1, -1, 1, -1, 0, -2, 0, -2, 1, -1, 1, -1, 0, -2, 0, -2};
constexpr int8_t kSixteenLargeX[16] = {3, 1, 3, 1, 2, 0, 2, 0, 3, 1, 3, 1, 2, 0, 2, 0};
constexpr int8_t kSixteenLargeY[16] = {1, 1, -1, -1, 1, 1, -1, -1, 0, 0, -2, -2, 0, 0, -2, -2};
constexpr int8_t kSixX[16] = {0, 0, 2, 2, 1, 1, 2, 2, 1, 1, 3, 3, 0, 0, 3, 3};
constexpr int8_t kSixLargeY[16] = {1, 1, -1, -1, 0, 0, -1, -1, 0, 0, -2, -2, 1, 1, -2, -2};

// A large image holds more than 18,000,000 pixels, counted at half size from a width of 6001.
constexpr int64_t kLargePixels = 18000001;

}   // namespace

CMultiShot::CMultiShot(int32_t kind, bool flagA, bool flagB, int32_t processors, CTaskManager* taskManager)
{
    // The tuning keys, in the order they have always been read.
    fVcOffset = IsDebugKeySet("VcOffset") ? GetDebugKeyValue("VcOffset") : 1.0;
    fEqualizeG1G2 = !IsDebugKeySet("noeqG1G2") && kind == 7;
    fG1G2Cutoff = KeyIntWhenSet("G1G2Cutoff", 512);
    fProcessors = processors;
    fSMPMerge = KeyIntWhenSet("SMPMerge", 0);
    fLogMulti = TruncatedKey("LogMulti");
    fMarkBadGreen = IsDebugKeySet("MarkBadGreen");
    fMarkBlemish = IsDebugKeySet("MarkBlemish");
    fBadGreenThr = KeyIntWhenSet("BadGreenThr", 800);
    fMaxBadPixelThrFactor = KeyIntWhenSet("MaxBadPixelThrFactor", 5000);
    fDumpMulti = IsDebugKeySet("DumpMulti");
    fRsOfs = GetDebugKeyValue("rsofs");
    fRsLim = GetDebugKeyValue("rslim");
    fNoFilterYCC = IsDebugKeySet("NoFilterYCC") || IsDebugKeySet("Zirizurived");
    fWorkInYCC = !IsDebugKeySet("NoWorkInYCC");

    fTaskManager = taskManager;
    fKind = kind;
    for (const sKind& k : kKinds)
        if (k.fKind == kind) {
            fShotCount = k.fShots;
            fStep = k.fStep;
        }
    if (!IsSupported())
        DebugMessage("CMultiShot: merge kind %d is not supported; nothing will be merged", kind);
    SetDefaultPositions();

    fCaptureFlagA = flagA;
    fCaptureFlagB = flagB;
    fMaxGreenDeviationAbs = KeyIntWhenSet("MaxGreenDeviationAbs", 0);
    std::fill(std::begin(fLevelOffset), std::end(fLevelOffset), 0);
    std::fill(std::begin(fLevelScale), std::end(fLevelScale), 1);
    std::fill(std::begin(fLevelDivisor), std::end(fLevelDivisor), 1);
}

CMultiShot::~CMultiShot()
{
    fMultiColumnCount = 0;
}

void CMultiShot::FailAllocationsForTesting(int32_t count)
{
    gFailLineBuffers.store(std::max(count, 0));
}

// ---- Shot positions ----

void CMultiShot::SetDefaultPositions()
{
    switch (fKind) {
    case 1:
        SetShotPositions(fLargeMode ? kFourLargeX : kFourX, fLargeMode ? kFourLargeY : kFourY, 4);
        break;
    case 2:
        SetShotPositions(fLargeMode ? kSixteenLargeX : kSixteenX, fLargeMode ? kSixteenLargeY : kSixteenY, 16);
        break;
    case 7:
        SetShotPositions(fLargeMode ? kSixteenLargeX : kSixX, fLargeMode ? kSixLargeY : kSixteenY, 16);
        break;
    default:
        break;
    }
}

void CMultiShot::SetShotPositions(const int8_t* x, const int8_t* y, int16_t count)
{
    if (!IsSupported() || !x || !y || count <= 0)
        return;
    const int32_t n = count;
    int32_t minX = x[0], maxX = x[0], minY = y[0], maxY = y[0];
    for (int32_t i = 1; i < n; ++i) {
        minX = std::min<int32_t>(minX, x[i]);
        maxX = std::max<int32_t>(maxX, x[i]);
        minY = std::min<int32_t>(minY, y[i]);
        maxY = std::max<int32_t>(maxY, y[i]);
    }
    const int32_t thirdX = (maxX - minX) / 3, thirdY = (maxY - minY) / 3;
    const bool divides = fKind == 2 || (fKind == 1 && n >= 5);
    if (divides && (thirdX == 0 || thirdY == 0)) {
        DebugMessage("CMultiShot::SetShotPositions - %d raw positions span only %d x %d; kept the nominal ones", n,
                     maxX - minX, maxY - minY);
        return;
    }
    // Shots beyond the raw pairs keep their offsets.
    const int32_t shots = std::min<int32_t>(fShotCount, n);
    for (int32_t i = 0; i < shots; ++i) {
        int32_t ox = x[i], oy = y[i];
        if (fKind == 1 && n >= 5) {
            ox = (x[i] - minX) / (2 * thirdX);
            oy = (y[i] - minY) / (2 * thirdY) - 1;
        } else if (fKind == 2) {
            ox = (x[i] - minX) / thirdX;
            oy = (y[i] - minY) / thirdY - 2;
        } else if (fKind == 7) {
            ox = x[i] - minX;
            if (thirdX != 0)
                ox /= thirdX;
            oy = y[i] - minY;
            if (thirdY != 0)
                oy /= thirdY;
            oy -= 2;
        }
        fShots[i].fX = ox;
        fShots[i].fY = oy;
    }
    for (int32_t i = 0; i < fShotCount; ++i) {
        fShots[i].fRepeatGreen = false;
        for (int32_t j = 0; j < i; ++j)
            if (std::abs(fShots[j].fX - fShots[i].fX) == fStep && std::abs(fShots[j].fY - fShots[i].fY) == fStep) {
                fShots[i].fRepeatGreen = true;
                break;
            }
    }
}

bool CMultiShot::FixSixShotPositions(int8_t* x, int8_t* y) const
{
    if (fKind != 7 || !x || !y)
        return false;
    x[4] = x[12];
    x[5] = x[13];
    y[4] = y[12];
    y[5] = y[13];
    return true;
}

void CMultiShot::GetCornerShots(int32_t& first, int32_t& last) const
{
    first = last = 0;
    if (!IsSupported())
        return;
    int32_t minX = fShots[0].fX, minY = fShots[0].fY, maxX = minX, maxY = minY;
    for (int32_t i = 1; i < fShotCount; ++i) {
        minX = std::min(minX, fShots[i].fX);
        minY = std::min(minY, fShots[i].fY);
        maxX = std::max(maxX, fShots[i].fX);
        maxY = std::max(maxY, fShots[i].fY);
    }
    for (int32_t i = 0; i < fShotCount; ++i) {
        if (fShots[i].fX == minX && fShots[i].fY == minY)
            first = i;
        if (fShots[i].fX == maxX && fShots[i].fY == maxY)
            last = i;
    }
}

// ---- Buffers ----

void CMultiShot::SetBuffer(uint16_t* buffer, int32_t stride, int32_t width, int32_t height, bool streamShots)
{
    fBuffer = buffer;
    fStride = stride;
    fWidth = width;
    fHeight = height;
    fStreamShots = streamShots;
}

void CMultiShot::SetBufferAndMode(uint16_t* buffer, int32_t stride, int32_t width, int32_t height, bool streamShots)
{
    SetBuffer(buffer, stride, width, height, streamShots);
    int64_t w = width, h = height;
    if (w >= 6001) {
        w /= 2;
        h /= 2;
    }
    const bool large = w * h >= kLargePixels;
    if (large != fLargeMode) {
        fLargeMode = large;
        SetDefaultPositions();
    }
}

bool CMultiShot::SetColorMatrix(const double* gains, CRawColorCorrection* correction, uint16_t* lineBuffer)
{
    if (!IsSupported())
        return false;
    if (gains)
        std::copy(gains, gains + 3, fGain);
    fColorCorrection = correction;
    if (gCameraPreferences && gCameraPreferences->fMultiShotUseColorMatrix) {
        const Matrix3x3 preferred = Matrix3x3::FromFloats(gCameraPreferences->fMultiShotColorMatrix);
        double values[9];
        preferred.Get(values);
        fLabConverter = std::make_unique<CLabConverter>(values);
        if (correction) {
            Matrix3x3 fixed;
            CRawColorCorrection::GetFixedMatrix(&fixed);
            fLabConverter->SetProductMatrix(fixed, preferred);
        }
    } else if (fLabConverter && !lineBuffer) {
        fLabConverter.reset();
    }

    if (lineBuffer) {
        fOwnedLineBuffer.reset();
        fLineBuffer = lineBuffer;
        fOwnsLineBuffer = false;
        return true;
    }
    const int64_t lines = std::max<int64_t>(30, fWorkInYCC ? 42 : 18);
    const int64_t samples = lines * std::max<int64_t>(fWidth, 0) + 50;
    fOwnedLineBuffer.reset();
    fLineBuffer = nullptr;
    fOwnsLineBuffer = false;
    fLineBufferSamples = 0;
    int32_t failures = gFailLineBuffers.load();
    while (failures > 0 && !gFailLineBuffers.compare_exchange_weak(failures, failures - 1)) {
    }
    if (failures <= 0)
        fOwnedLineBuffer.reset(new (std::nothrow) uint16_t[size_t(samples)]);
    if (!fOwnedLineBuffer) {
        DebugMessage("CMultiShot::SetColorMatrix - no line buffer of %lld samples", (long long)samples);
        return false;
    }
    fLineBuffer = fOwnedLineBuffer.get();
    fLineBufferSamples = size_t(samples);
    fOwnsLineBuffer = true;
    return true;
}

// ---- Directional green weights ----
//
// The twelve greens around a missing one at x, with the four neighbours that are weighed:
//            g0    g1
//        g2  [g3]  g4           g3 upper, g5 left, g6 right, g8 lower
//            [g5] x [g6]
//        g7  [g8]  g9
//            g10   g11
// Each direction is measured by the relative spread of the greens along it; the neighbours of a
// smooth direction count more.

namespace {

double RelativeSpread(std::initializer_list<int32_t> values)
{
    int64_t sum = 0;
    for (int32_t v : values)
        sum += v;
    const int64_t n = int64_t(values.size());
    const int64_t mean = sum / n;           // truncated toward 0
    if (mean + 1 == 0)                      // only a mean of -1; callers pass no negative greens
        return 0;
    double squares = 0;
    for (int32_t v : values) {
        const double d = double(mean - v);
        squares += d * d;
    }
    return std::sqrt(squares) / double(n) / double(mean + 1);
}

}   // namespace

void CMultiShot::ComputeGreenWeights(const int32_t g[12], double weights[4]) const
{
    const double h = (RelativeSpread({g[2], g[3], g[4]}) + RelativeSpread({g[5], g[6]}) +
                      RelativeSpread({g[7], g[8], g[9]})) / 3;
    const double v = (RelativeSpread({g[3], g[8]}) + RelativeSpread({g[0], g[5], g[10]}) +
                      RelativeSpread({g[1], g[6], g[11]})) / 3;
    const double f = (RelativeSpread({g[2], g[5], g[8], g[11]}) + RelativeSpread({g[0], g[3], g[6], g[9]})) / 2;
    const double r = (RelativeSpread({g[4], g[6], g[8], g[10]}) + RelativeSpread({g[1], g[3], g[5], g[7]})) / 2;
    if (h + v + f + r <= 0.0001) {
        std::fill(weights, weights + 4, 0.25);
        return;
    }
    const double epsilon = std::ldexp(1.0, -23);
    const double c = fVcOffset;
    double raw[4] = {std::max(epsilon, c - v - f), std::max(epsilon, c - h - r), std::max(epsilon, c - h - f),
                     std::max(epsilon, c - v - r)};
    const double total = raw[0] + raw[1] + raw[2] + raw[3];
    double sum = 0;
    for (int32_t i = 0; i < 4; ++i) {
        weights[i] = std::clamp(raw[i] / total, 0.0, 1.0);
        sum += weights[i];
    }
    if (sum > 1.0001)
        for (int32_t i = 0; i < 4; ++i)
            weights[i] /= sum;
}

namespace {

// The sum and the sum of squared differences from the truncated mean of the greens at the given
// places. The squares of greens 0..65535 are whole numbers far below 2^53, so their sum is exact
// in any order.
template <size_t N>
void Spread(const int32_t g[12], const std::array<int32_t, N>& at, double& squares, double& divisor)
{
    int64_t sum = 0;
    for (int32_t i : at)
        sum += g[i];
    const int64_t mean = sum / int64_t(N);
    int64_t s = 0;
    for (int32_t i : at)
        s += (mean - g[i]) * (mean - g[i]);
    squares = double(s);
    divisor = double(mean + 1);
}

}   // namespace

void CMultiShot::ComputeGreenWeightsVector(const int32_t g[12], double weights[4]) const
{
#if defined(__SSE2__)
    // Lanes: h and v from three spreads each, f and r from two each; every lane takes the plain
    // form's steps, square root, by the count, by the mean + 1. A count of 2 or 4 divides exactly
    // as a multiplication by its inverse (the roots are 0 or at least 1), and sums of two spreads
    // are the same in either order.
    double sq[10], dv[10];
    Spread<3>(g, {2, 3, 4}, sq[0], dv[0]);
    Spread<3>(g, {0, 5, 10}, sq[1], dv[1]);
    Spread<3>(g, {7, 8, 9}, sq[2], dv[2]);
    Spread<3>(g, {1, 6, 11}, sq[3], dv[3]);
    Spread<2>(g, {5, 6}, sq[4], dv[4]);
    Spread<2>(g, {3, 8}, sq[5], dv[5]);
    Spread<4>(g, {2, 5, 8, 11}, sq[6], dv[6]);
    Spread<4>(g, {4, 6, 8, 10}, sq[7], dv[7]);
    Spread<4>(g, {0, 3, 6, 9}, sq[8], dv[8]);
    Spread<4>(g, {1, 3, 5, 7}, sq[9], dv[9]);
    const __m128d three = _mm_set1_pd(3);
    auto root = [&](int32_t i) { return _mm_sqrt_pd(_mm_loadu_pd(sq + i)); };
    auto by = [&](__m128d value, int32_t i) { return _mm_div_pd(value, _mm_loadu_pd(dv + i)); };
    const __m128d thirds0 = by(_mm_div_pd(root(0), three), 0), thirds2 = by(_mm_div_pd(root(2), three), 2);
    const __m128d halves = by(_mm_mul_pd(root(4), _mm_set1_pd(0.5)), 4);
    const __m128d quarters6 = by(_mm_mul_pd(root(6), _mm_set1_pd(0.25)), 6);
    const __m128d quarters8 = by(_mm_mul_pd(root(8), _mm_set1_pd(0.25)), 8);
    const __m128d hv = _mm_div_pd(_mm_add_pd(_mm_add_pd(thirds0, halves), thirds2), three);
    const __m128d fr = _mm_mul_pd(_mm_add_pd(quarters6, quarters8), _mm_set1_pd(0.5));
    double s[4];
    _mm_storeu_pd(s, hv);
    _mm_storeu_pd(s + 2, fr);
    const double h = s[0], v = s[1], f = s[2], r = s[3];
    if (h + v + f + r <= 0.0001) {
        std::fill(weights, weights + 4, 0.25);
        return;
    }
    const double epsilon = std::ldexp(1.0, -23);
    const double c = fVcOffset;
    alignas(16) double raw[4] = {std::max(epsilon, c - v - f), std::max(epsilon, c - h - r),
                                 std::max(epsilon, c - h - f), std::max(epsilon, c - v - r)};
    const double total = raw[0] + raw[1] + raw[2] + raw[3];
    const __m128d t = _mm_set1_pd(total);
    _mm_store_pd(raw, _mm_div_pd(_mm_load_pd(raw), t));
    _mm_store_pd(raw + 2, _mm_div_pd(_mm_load_pd(raw + 2), t));
    double sum = 0;
    for (int32_t i = 0; i < 4; ++i) {
        weights[i] = std::clamp(raw[i], 0.0, 1.0);
        sum += weights[i];
    }
    if (sum > 1.0001)
        for (int32_t i = 0; i < 4; ++i)
            weights[i] /= sum;
#else
    ComputeGreenWeights(g, weights);
#endif
}
