/*
 * Works out the effective settings block of one capture's lens and derives its correction
 * coefficients, tilt table, distortion zoom and illumination curve. The Init methods and
 * SetLensParameters store their input and lead to ComputeCoefficients, which resolves the block,
 * looks up the coefficients and, with an adapter, fills and damps a row per degree of tilt. The
 * getters only read these results, so one of those calls has to come first. Illumination curves go
 * through one process-wide cache, keyed by the resolved block and guarded by an installed mutex.
 */
#include "ULensInfo.h"

#include "UCorrectChromaticAberration.h"
#include "UCubicSpline.h"
#include "UDebugManager.h"
#include "ULcacLensData.h"
#include "ULensCodes.h"
#include "ULensTables.h"
#include "UMutex.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// A developer key's value, or the default when it is not set.
double KeyOr(const char* name, double fallback)
{
    return IsDebugKeySet(name) ? GetDebugKeyValue(name) : fallback;
}

}   // namespace

CLensInfo::CLensInfo() : fLcacData(std::make_unique<CLcacLensData>())
{
}

CLensInfo::CLensInfo(CRawImageFile* document, int32_t kelvin, int32_t lensType, int32_t aperture, double distance)
{
    // With no document fLcacData stays null; ComputeCoefficients then returns early and GetIllum
    // gives a flat curve.
    if (!document)
        return;
    fLcacData = std::make_unique<CLcacLensData>();
    InitFromRawFile(document, kelvin, lensType, aperture, distance);
}

CLensInfo::CLensInfo(CSourceInfo* source, int32_t kelvin, int32_t lensType, int32_t aperture, double distance)
{
    if (!source)
        return;
    fLcacData = std::make_unique<CLcacLensData>();
    InitFromSourceInfo(source, kelvin, lensType, aperture, distance);
}

CLensInfo::~CLensInfo() = default;

void CLensInfo::InitFromRawFile(CRawImageFile* document, int32_t kelvin, int32_t lensType, int32_t aperture,
                                double distance)
{
    fLensType = lensType;
    fLensAperture = aperture;
    fLensDistance = distance;
    CSourceInfo* source = document ? document->GetSourceInfo() : nullptr;
    if (!source)
        return;
    // The copy may die on return because ReadCaptureLens keeps nothing that points into it: the
    // settings block is filled into a member array and the aperture is held as a number.
    CSourceInfo copy(*source);
    ReadCaptureLens(&copy, kelvin);
}

void CLensInfo::InitFromSourceInfo(CSourceInfo* source, int32_t kelvin, int32_t lensType, int32_t aperture,
                                   double distance)
{
    fLensType = lensType;
    fLensAperture = aperture;
    fLensDistance = distance;
    ReadCaptureLens(source, kelvin);
}

void CLensInfo::ReadCaptureLens(CSourceInfo* source, int32_t kelvin)
{
    // Cleared before the null check, so that a later SetLensParameters cannot resolve the lens
    // from the block of a previous capture.
    fHasCaptureBlock = false;
    CRawCaptureInfo* capture = source ? source->GetCaptureInfo() : nullptr;
    if (!capture)
        return;
    fHasCaptureBlock = capture->GetCameraSettingsBlock(fCaptureBlock);
    fCaptureAperture = capture->GetAperture(false);
    fColorTemperature = kelvin;
    // Comes last because it reads all of the above: the block to identify the lens, the colour
    // temperature in each lookup and the aperture when damping the tilt rows.
    ComputeCoefficients();
}

// Keeps the capture block and colour temperature. The new settings change the coefficients only
// when there is no capture block or bit 0 of its byte 23 is set; otherwise ResolveLensBlock takes
// the capture's own lens.
void CLensInfo::SetLensParameters(int32_t lensType, int32_t aperture, double distance)
{
    fLensType = lensType;
    fLensAperture = aperture;
    fLensDistance = distance;
    ComputeCoefficients();
}

// Leaves fLcacData and the three manual-lens settings alone, so the object can be given a new lens
// after Reset.
void CLensInfo::ClearTablesAndFlags()
{
    std::memset(fLensBlock, 0, sizeof fLensBlock);
    std::memset(fCaptureBlock, 0, sizeof fCaptureBlock);
    std::fill(std::begin(fCoefficients), std::end(fCoefficients), 0.0);
    std::memset(fTiltCoefficients, 0, sizeof fTiltCoefficients);
    fShift = fTilt = fRotation = fDistance = 0;
    fHasCoefficients = fHasTiltShift = fHasCaptureBlock = false;
    fColorTemperature = 0;
    fCaptureAperture = 0;
}

void CLensInfo::Reset()
{
    fLensType = -1;
    fLensAperture = -1;
    fLensDistance = -1.0;
    ClearTablesAndFlags();
}

bool CLensInfo::ResolveLensBlock()
{
    std::memset(fLensBlock, 0, sizeof fLensBlock);
    if (fHasCaptureBlock) {
        std::memcpy(fLensBlock, fCaptureBlock, sizeof fLensBlock);
        // With the bit clear the capture's block is used as it stands. With it set the block
        // remains as the base and only six bytes are replaced below, so the rest, byte 16 among
        // them, still come from the capture.
        if ((fCaptureBlock[23] & 0x01) == 0)
            return true;
    }
    // The lens does not report itself: the image's manual-lens settings stand in for it.
    if (!IsApertureInManualLensRange(fLensType, fLensAperture, fLensDistance))
        return false;
    // fLensType may be -1, so it can index the table only once the range check above has accepted
    // it.
    const sManualLensCodeRecord& lens = kManualLensCodes[fLensType];
    fLensBlock[17] = lens.fShortestCode;
    fLensBlock[18] = lens.fLongestCode;
    fLensBlock[13] = lens.fCurrentCode;
    fLensBlock[22] = lens.fKind;
    fLensBlock[7] = uint8_t(fLensAperture);
    fLensBlock[21] = uint8_t(FocusIndexFromDistance(fLensType, fLensDistance));
    return true;
}

// Runs in stages and returns at the first that fails, with the flags of the later ones already
// false. fCoefficients is not cleared here and the getters do not test it, so callers have to ask
// HasCoefficients before relying on the values.
void CLensInfo::ComputeCoefficients()
{
    fHasCoefficients = false;
    // Nothing of an earlier lens may survive a failed identification: neither its adapter, nor
    // its tilt rows, nor its matched record (whose fall-off profile would be cached under the
    // new lens's key).
    fHasTiltShift = false;
    fShift = fTilt = fRotation = fDistance = 0;
    std::memset(fTiltCoefficients, 0, sizeof fTiltCoefficients);
    if (!fLcacData)
        return;
    fLcacData->ForgetMatch();
    if (!ResolveLensBlock())
        return;
    fHasCoefficients = fLcacData->Lookup(fLensBlock, 0, fColorTemperature, 15, fCoefficients);
    if (!fHasCoefficients)
        return;
    fHasTiltShift = DecodeAdapterValues(fLensBlock + 16, fShift, fTilt, fRotation);
    if (!fHasTiltShift)
        return;
    int32_t tilt = 0;
    DecodeAdapterTilt(fLensBlock + 16, tilt);
    const int32_t magnitude = std::abs(tilt);
    // The order matters: compensation multiplies the rows in place, so it must run exactly once on
    // freshly filled rows or the factors would pile up.
    FillTiltRows(magnitude);
    CompensateTiltRows(fCaptureAperture, magnitude, fCaptureBlock);
}

// Row i stands for a tilt of i - 10 degrees, held within the adapter's own tilt. For magnitude 3,
// rows 0 to 7 share tilt -3, rows 8 to 12 hold -2 to 2 and rows 13 to 20 share 3, which takes
// seven lookups instead of 21.
void CLensInfo::FillTiltRows(int32_t magnitude)
{
    bool lookingUp = true;
    int32_t previous = 0;
    for (int32_t i = 0; i < kTiltRows; ++i) {
        const int32_t clamped = std::clamp(i - 10, -magnitude, magnitude);
        double* row = fTiltCoefficients[i];
        // The test for i > 0 is needed at magnitude 0, where the first row already equals the
        // initial `previous` but has no row before it to copy.
        if (i > 0 && clamped == previous) {
            std::copy(fTiltCoefficients[i - 1], fTiltCoefficients[i - 1] + 15, row);
        } else {
            // After one failed lookup no more are tried: this row and each later one that is not a
            // repeat get the untilted coefficients, while rows already found stay.
            if (lookingUp)
                lookingUp = fLcacData->Lookup(fLensBlock, clamped, fColorTemperature, 15, row);
            if (!lookingUp)
                std::copy(fCoefficients, fCoefficients + 15, row);
        }
        previous = clamped;
    }
}

// Damps the ten chromatic terms of the rows for negative tilts, and only for a 28 mm lens with
// byte 20 zero. The distortion terms, the untilted row and the positive tilts keep their values.
void CLensInfo::CompensateTiltRows(uint32_t aperture, int32_t magnitude, const uint8_t block[32])
{
    const double minAperture = KeyOr("lcMinAp", 6.3);
    const double maxAperture = KeyOr("lcMaxAp", 41.0);
    double minComp = KeyOr("lcMinComp", 0.1);
    double maxComp = KeyOr("lcMaxComp", 1.0);
    if (IsDebugKeySet("lcNoComp"))
        minComp = maxComp = 1.0;
    const int32_t shortest = LensCodeToFocalLength(int32_t(block[17]) - block[19]);
    const int32_t longest = LensCodeToFocalLength(int32_t(block[18]) - block[19]);
    if (shortest != 28 || longest != 28 || block[20] != 0)
        return;
    double g = 0;
    // The aperture is a fraction with its numerator in the high 16 bits: 0x00160001 is 22 / 1. A
    // zero denominator leaves g at 0.
    const uint32_t numerator = aperture >> 16, denominator = aperture & 0xFFFF;
    if (denominator != 0) {
        const double fNumber = double(numerator) / denominator;
        const double base = magnitude == 0 ? 1.0 : magnitude == 1 ? 0.4 : minComp;
        // The line runs through `base` at the smallest f-number and maxComp at the largest. With
        // the defaults and magnitude 2 or more, f/6.3 gives 0.1, f/22 about 0.51 and f/41 gives 1;
        // nothing clamps it outside that range.
        const double slope = (maxComp - base) / (maxAperture - minAperture);
        g = fNumber * slope + (maxComp - maxAperture * slope);
    }
    const int32_t focus = block[21];
    double e;
    if (focus > 8) {
        e = maxComp;
    } else if (focus < 4) {
        e = g;
    } else {
        // Blends from g at focus 4 to maxComp at focus 8, so both ends meet the branches above
        // without a jump. With g = 0.5 and maxComp = 1, focus 6 gives 0.75.
        const double q = (maxComp - g) / 4;
        e = focus * q + (maxComp - 8 * q);
    }
    for (int32_t k = 1; k <= 10; ++k) {
        // Falls evenly from 1 to e at the adapter's tilt: with magnitude 4 and e = 0.6, tilts -1
        // to -3 get 0.9, 0.8 and 0.7, and -4 onwards 0.6. Magnitude 0 never reaches the division,
        // as k starts at 1.
        const double factor = k < magnitude ? 1 - k * (1 - e) / magnitude : e;
        for (int32_t t = 0; t < 10; ++t)
            fTiltCoefficients[10 - k][t] *= factor;
    }
}

void CLensInfo::GetCoefficients(double out[15]) const
{
    std::copy(fCoefficients, fCoefficients + 15, out);
}

double CLensInfo::GetCoefficient(int32_t index) const
{
    return index >= 0 && index < 15 ? fCoefficients[index] : 0;
}

double CLensInfo::GetShiftedCoefficient(int32_t index, int32_t width, int32_t height, double pitch) const
{
    if (index < 0 || index >= 15)
        return 0;
    // The shift is added whatever the index, whereas GetShiftedCoefficients adds it to the linear
    // terms 0, 5 and 10 alone.
    return fCoefficients[index] + ComputeCoefficientShift(width, height, fCoefficients, pitch);
}

void CLensInfo::GetShiftedCoefficients(double out[15], int32_t width, int32_t height, double pitch) const
{
    const double shift = ComputeCoefficientShift(width, height, fCoefficients, pitch);
    for (int32_t i = 0; i < 15; ++i)
        out[i] = fCoefficients[i] + (i % 5 == 0 ? shift : 0);
}

double CLensInfo::GetDistortionZoom(int32_t width, int32_t height, double& scale, double pitch) const
{
    return ComputeDistortionZoom(width, height, fCoefficients, scale, pitch);
}

bool CLensInfo::GetTiltShift(double& shift, double& tilt, double& rotation, double& distance) const
{
    if (!fHasTiltShift) {
        shift = tilt = rotation = 0;
        distance = 100.0;
        return false;
    }
    shift = fShift;
    tilt = fTilt;
    rotation = fRotation;
    distance = fDistance;
    return true;
}

bool CLensInfo::HasTiltShift() const
{
    return fHasTiltShift || IsDebugKeySet("LCKTA");
}

// The table is all zeros when the last ComputeCoefficients found no adapter.
void CLensInfo::GetTiltCoefficientTable(double out[kTiltRows][kTiltRowDoubles]) const
{
    std::memcpy(out, fTiltCoefficients, sizeof fTiltCoefficients);
}

// ---------------------------------------------------------------------------------------------
// Distortion zoom

double FindRadialScale(double a, double b, double c, double d, double e, double f)
{
    double s = 1, ratio = 1, previous = 1000;
    for (int32_t iteration = 1;; ++iteration) {
        s *= ratio;
        const double p = (s * a + (1 - s) * 1000) * f + s * s * b * f * f + std::pow(s, 3) * c * std::pow(f, 3) +
                         std::pow(s, 4) * d * std::pow(f, 4) + std::pow(s, 5) * e * std::pow(f, 5);
        const double next = 1000 * f / (1000 * f - p);
        // Written as a negation so that a NaN ratio, as from f = 0, also ends the loop; s is then
        // returned without that ratio.
        if (!(next < previous && std::fabs(next - 1) > 1e-5 && iteration < 50))
            break;
        previous = next;
        ratio = next;
    }
    return s;
}

double ComputeDistortionZoom(int32_t width, int32_t height, const double coefficients[15], double& scale, double pitch)
{
    const double a = coefficients[10], b = coefficients[11], c = coefficients[12], d = coefficients[13],
                 e = coefficients[14];
    const double hw = (width / 2) * pitch * 1000, hh = (height / 2) * pitch * 1000;
    const double rmin = std::min(hw, hh), rmax = std::max(hw, hh);
    // Ten radii run from the shorter half side to the corner: half sides of 20 and 15 mm give 15
    // to 25 mm in steps of 10 / 9.
    const double step = (std::sqrt(rmax * rmax + rmin * rmin) - rmin) / 9;
    double best = 10000000;
    int32_t bestIndex = -1;
    for (int32_t i = 0; i < 10; ++i) {
        const double g = FindRadialScale(a, b, c, d, e, rmin + i * step);
        if (g < best) {
            best = g;
            bestIndex = i;
        }
    }
    double s = best;
    if (bestIndex >= 1 && bestIndex <= 8) {
        const double g1 = FindRadialScale(a, b, c, d, e, rmin + (bestIndex - 1) * step);
        const double g2 = FindRadialScale(a, b, c, d, e, rmin + (bestIndex + 1) * step);
        // The true minimum may lie between samples, so s goes below the best by half the gap to
        // its lower neighbour: 0.98 beside 0.984 and 0.99 becomes 0.978. The first and last radius
        // lack a neighbour and are not refined.
        s = best - 0.5 * (std::min(g1, g2) - best);
    }
    if (IsDebugKeySet("distZoom")) {
        const double zoom = GetDebugKeyValue("distZoom");
        if (zoom != 0)
            s = 1 / zoom;
    }
    if (IsDebugKeySet("logDistZoom") && gDebugManager)
        gDebugManager->Message("Distortion Correction Zoom = %f\n", 1 / s);
    scale = s;
    // The same linear term FindRadialScale uses: a = 5 with s = 0.98 gives 4.9 + 20 = 24.9.
    return a * s + (1 - s) * 1000;
}

// ---------------------------------------------------------------------------------------------
// Illumination fall-off cache

namespace {

std::atomic<CXMutex*> gIllumMutex{nullptr};
// Created and used by GetIllumination under the mutex. FreeIllumCache takes no lock, so it must
// run only when no other thread can be inside GetIllumination.
CIllumCache* gIllumCache = nullptr;

// The first four names must stay in the order of the weights, which GetIllum fills by index.
constexpr const char* kIllumKeys[] = {"LCFilter0", "LCFilter1", "LCFilter2", "LCFilter3", "LCMaxGainLo", "LCMaxGainHi"};

}   // namespace

double IllumSoftLimit(double gain, double low, double high)
{
    if (gain <= low)
        return gain;
    const double k = 2 * high - low;
    if (gain >= k)
        return high;
    // For low = 2 and high = 4, k is 6 and the parabola is -0.125 g^2 + 1.5 g - 0.5: gain 2 stays
    // 2, 4 becomes 3.5 and 6 reaches 4. If high <= low, the returns above come before this
    // division by zero could arise.
    const double a = 0.5 / (low - k), b = k / (k - low), c = -0.5 * low * low / (k - low);
    return a * gain * gain + b * gain + c;
}

CIllumCache::~CIllumCache() = default;

void GetIllum(CIllumCache& cache, CLcacLensData* data, const uint8_t keyLow[16], const uint8_t keyHigh[16],
              int32_t count, int32_t samplesPerMm, double* out)
{
    assert(samplesPerMm > 0);
    if (count <= 0 || samplesPerMm <= 0)
        return;
    double weights[4] = {0.7, 0.2, 0.06, 0.04};
    bool debug = false;
    for (const char* key : kIllumKeys)
        debug = IsDebugKeySet(key) || debug;
    // Once a developer key has been seen, every later curve is computed afresh.
    if (debug != cache.fDebugKeys)
        debug = true;
    cache.fDebugKeys = debug;

    double start = 2000, end = 4000;
    if (debug) {
        for (int32_t i = 0; i < 4; ++i)
            if (IsDebugKeySet(kIllumKeys[i]))
                weights[i] = GetDebugKeyValue(kIllumKeys[i]);
        if (IsDebugKeySet("LCMaxGainLo"))
            start = 1000 * std::max(GetDebugKeyValue("LCMaxGainLo"), 1.0);
        if (IsDebugKeySet("LCMaxGainHi")) {
            const double value = GetDebugKeyValue("LCMaxGainHi");
            end = value < 1.01 ? 1010 : 1000 * value;
        }
        // Keeps the limits apart for IllumSoftLimit: an upper key of 1.5 alone gives 1500 against
        // a start of 2000, and the end becomes 2000.01.
        if (!(end > start + 0.01))
            end = start + 0.01;
    } else {
        // Neither `data` nor the colour temperature takes part in the match, so the 32 key bytes,
        // count and density alone must determine the curve.
        if (cache.fCurve && cache.fCount == count && cache.fSamplesPerMm == samplesPerMm &&
            std::memcmp(cache.fKey[0], keyLow, 16) == 0 && std::memcmp(cache.fKey[1], keyHigh, 16) == 0) {
            std::copy(cache.fCurve.get(), cache.fCurve.get() + count, out);
            return;
        }
        std::memcpy(cache.fKey[0], keyLow, 16);
        std::memcpy(cache.fKey[1], keyHigh, 16);
        cache.fCount = count;
        cache.fSamplesPerMm = samplesPerMm;
    }
    cache.fLimitStart = start;
    cache.fLimitEnd = end;
    ++cache.fComputations;
    // The new key is already stored, so the old curve goes first: should the allocation throw, the
    // null fCurve keeps the next call from matching it.
    cache.fCurve.reset();
    cache.fCurve = std::make_unique<double[]>(size_t(count));
    double* curve = cache.fCurve.get();

    uint8_t block[32];
    std::memcpy(block, keyLow, 16);
    std::memcpy(block + 16, keyHigh, 16);
    bool noProfile = false;
    int32_t knots = 0;
    const uint8_t* radii = nullptr;
    const uint16_t* values = nullptr;
    if (!data || !data->GetIllumProfile(block, noProfile, knots, radii, values, false) || noProfile || knots <= 0) {
        std::fill(curve, curve + count, 1.0);
        std::copy(curve, curve + count, out);
        return;
    }
    const double* smoothed = nullptr;
    data->SmoothIllumProfile(4, weights, &smoothed, 0, 10, false);
    const int32_t n = data->GetProfileLength();
    // Knots lie 1 mm apart and must reach past the last sample: 4500 samples at 100 per mm need 46
    // knots, radii 0 to 45, for a last radius of 44.99.
    const int32_t m = std::max(n, count / samplesPerMm + 1);
    std::vector<double> x(static_cast<size_t>(m)), y(static_cast<size_t>(m));
    for (int32_t i = 0; i < m; ++i) {
        x[size_t(i)] = i;
        if (i < n)
            y[size_t(i)] = smoothed[i];
        else {
            // Beyond the last radius the last step goes on, a thousandth of gain above it.
            const double last = smoothed[n - 1], slope = n >= 2 ? smoothed[n - 1] - smoothed[n - 2] : 0;
            // With final values 1480 and 1500 the added knots are 1521, 1541 and so on.
            y[size_t(i)] = last + (i + 1 - n) * slope + 1;
        }
    }
    const double low = start / 1000, high = end / 1000;
    // One knot cannot carry a spline, so its value holds for the whole curve.
    if (m < 2) {
        for (int32_t i = 0; i < count; ++i)
            curve[i] = IllumSoftLimit(y[0] * 0.001, low, high);
    } else {
        CCubicSpline spline;
        spline.Init(x.data(), y.data(), m);
        for (int32_t i = 0; i < count; ++i) {
            double value = 0;
            splint(x.data(), y.data(), spline.fY2, m, &value, double(i) / samplesPerMm);
            // The profile is in thousandths: 1521 becomes a gain of 1.521, below the default limit
            // and unchanged, while 3000 becomes 3 and is eased to 2.875.
            curve[i] = IllumSoftLimit(value * 0.001, low, high);
        }
    }
    std::copy(curve, curve + count, out);
}

bool SetIllumCacheMutex(CXMutex* mutex)
{
    CXMutex* none = nullptr;
    return gIllumMutex.compare_exchange_strong(none, mutex);
}

void FreeIllumCache()
{
    delete gIllumCache;
    gIllumCache = nullptr;
    // The exchange leaves null behind, so SetIllumCacheMutex can install a new lock afterwards.
    delete gIllumMutex.exchange(nullptr);
}

CIllumCache* GetIllumCache()
{
    return gIllumCache;
}

void CLensInfo::GetIllumination(int32_t count, int32_t samplesPerMm, double* out)
{
    // Held until the curve has been copied to `out`, since another lens's request replaces the one
    // shared curve.
    CMutexProtector protector(gIllumMutex.load());
    if (!gIllumCache)
        gIllumCache = new CIllumCache;
    GetIllum(*gIllumCache, fLcacData.get(), fLensBlock, fLensBlock + 16, count, samplesPerMm, out);
}

void CLensInfo::GetIllumCurve(float out[kIllumCurveSize])
{
    std::vector<double> curve(kIllumCurveSize);
    GetIllumination(kIllumCurveSize, 100, curve.data());
    for (int32_t i = 0; i < kIllumCurveSize; ++i)
        out[i] = float(curve[size_t(i)]);
}
