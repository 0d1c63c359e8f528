#include "UHighlightRecoverer.h"

#include "UDebugManager.h"
#include "UGenImage.h"
#include "UMosaicImage.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace {

constexpr double kFullSum = 196605;   // 3 x 65535

double KeyValue(const char* name, double fallback)
{
    return IsDebugKeySet(name) ? GetDebugKeyValue(name) : fallback;
}

int32_t KeyInt(const char* name, int32_t fallback)
{
    int32_t value = fallback;
    if (gDebugManager)
        gDebugManager->GetKeyInt(name, value);
    return value;
}

// Truncated into 0 ... 65535. A degenerate curve (a knee at the very top) can give values
// that are not numbers; they become 0 rather than an undefined conversion.
uint16_t Saturate16(double value)
{
    if (!(value > 0))
        return 0;
    return value > 65535 ? uint16_t(0xFFFF) : uint16_t(value);
}

}   // namespace

double MaxGainRatio(const double gains[3])
{
    const double largest = std::max({gains[0], gains[1], gains[2]});
    const double smallest = std::min({gains[0], gains[1], gains[2]});
    if ((smallest >= 1 && smallest <= 1.001) || smallest <= 0)
        return largest;
    return largest / smallest;
}

bool FitHighlightCurve(int32_t mode, double coefficients[3], double x, double y, double s)
{
    if (mode == 1) {
        coefficients[0] = 0;
        coefficients[1] = s;
        coefficients[2] = 0;
        return false;
    }
    const double b = (y - 1 + (1 - x * x) * s / 2) / (-x * x / 2 + x - 0.5);
    const double c = (s - b) / 2;
    coefficients[0] = 1 - b - c;
    coefficients[1] = b;
    coefficients[2] = c;
    return c <= 0;
}

bool FitHighlightCurveFlat(int32_t mode, double coefficients[3], double x, double y)
{
    if (mode == 1) {
        coefficients[0] = 0;
        coefficients[1] = 1;
        coefficients[2] = 0;
        return false;
    }
    const double b = (y - 1) / (-x * x / 2 + x - 0.5);
    const double c = -b / 2;
    coefficients[0] = 1 + c;
    coefficients[1] = b;
    coefficients[2] = c;
    return c <= 0;
}

bool NormalizeGainsToMax(double gains[3])
{
    const double largest = std::max({gains[0], gains[1], gains[2]});
    if (!(largest > 0))
        return false;
    for (int32_t c = 0; c < 3; ++c)
        gains[c] /= largest;
    return true;
}

void ScaleRGB8(int32_t width, int32_t height, uint8_t* rgb, int32_t factor)
{
    if (factor == 1 || !rgb || width <= 0 || height <= 0)
        return;
    const int64_t count = int64_t(width) * height * 3;
    for (int64_t i = 0; i < count; ++i)
        rgb[i] = uint8_t(std::clamp<int64_t>(int64_t(rgb[i]) * factor, 0, 255));
}

void ScaleRGB16(int32_t width, int32_t height, uint16_t* rgb, int32_t factor)
{
    if (factor == 1 || !rgb || width <= 0 || height <= 0)
        return;
    const int64_t count = int64_t(width) * height * 3;
    for (int64_t i = 0; i < count; ++i)
        rgb[i] = uint16_t(std::clamp<int64_t>(int64_t(rgb[i]) * factor, 0, 65535));
}

double CHighlightRecoverer::SoftenGamma(double gamma, double value)
{
    if (gamma < 0.5)
        return value;
    if (gamma > 1)
        DebugMessage("Warning! CHighlightRecoverer::SoftenGamma( %g, %g)", gamma, value);
    const double w = (gamma - 0.5) * 0.6;
    return (1 - w) * value + gamma * w;
}

CHighlightRecoverer::CHighlightRecoverer(const double gains[3], double amount, int32_t clipLevel, bool ungainedInput,
                                         const uint16_t* raw, double gainFactor1, double gainFactor2, int32_t width,
                                         int32_t height)
    : fGains{gains[0], gains[1], gains[2]}, fGainFactor1(gainFactor1), fGainFactor2(gainFactor2),
      fMaxgain(MaxGainRatio(gains)), fAmount(amount / 100), fAmountComplement(1 - amount / 100),
      fNeutralThreshold(KeyValue("HrNNRGBDiffThr", 0.01)), fTargetLevel(clipLevel < 0 ? 0xFFFE : clipLevel),
      fWidth(width), fHeight(height), fRedBoMargin(gains[0] <= gains[2] ? 1024 : 0),
      fGreenBoMargin(KeyInt("GreenBoMargin", 1400)), fBlueBoMargin(gains[2] < gains[0] ? 1024 : 0),
      fRedSdBoColumn(KeyInt("RedSdBoColumn", 0)), fGreenBoColumn(KeyInt("GreenBoColumn", 5120)),
      fBlueBoColumn(KeyInt("BlueBoColumn", 6000)), fGreenPreviewMargin(KeyInt("GreenPreviewMargin", 1496)),
      fUngainedInput(ungainedInput), fLinearHrGain(IsDebugKeySet("LinearHrGain")),
      fDetectIndividualBoPix(IsDebugKeySet("DetectIndividualBoPix")),
      fMaxMaxBoColour(!IsDebugKeySet("NomaxmaxBoColour")), fUseBoLum(!IsDebugKeySet("noUseBoLum")),
      fDumpHr(IsDebugKeySet("DumpHr")), fLogHr(KeyInt("LogHr", 0))
{
    // Channel order; among equal gains the first index is the minimum and the maximum.
    for (int32_t c = 1; c < 3; ++c) {
        if (fGains[c] < fGains[fMinGainChannel])
            fMinGainChannel = c;
        if (fGains[c] > fGains[fMaxGainChannel])
            fMaxGainChannel = c;
    }
    for (int32_t c = 0; c < 3; ++c)
        if (c != fMinGainChannel && c != fMaxGainChannel) {
            fMidGainChannel = c;
            break;
        }
    if (raw && width > 0 && height > 0)
        fMosaic = std::make_unique<CMosaicImage>(width, height, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer,
                                                 const_cast<uint16_t*>(raw), -1, 0);
    if (fMaxgain <= 0)
        DebugMessage("Warning! CHighlightRecoverer::CHighlightRecoverer() fMaxgain=%g", fMaxgain);
    // A gain of 0 or below would divide by zero in every pixel; such a recoverer changes nothing.
    fValid = fGains[0] > 0 && fGains[1] > 0 && fGains[2] > 0 && fGainFactor1 > 0 && fGainFactor2 > 0;
    if (!fValid && fMaxgain > 0)
        DebugMessage("Warning! CHighlightRecoverer::CHighlightRecoverer() gains %g %g %g, factors %g %g: no recovery",
                     fGains[0], fGains[1], fGains[2], fGainFactor1, fGainFactor2);

    const double blendDiff[3] = {KeyValue("RedBoBlendDiff", 1024), KeyValue("GreenBoBlendDiff", 3072),
                                 KeyValue("BlueBoBlendDiff", 3072)};
    const double largest = fGains[fMaxGainChannel];
    for (int32_t c = 0; c < 3; ++c)
        fNormGains[c] = largest > 1 ? fGains[c] / largest : fGains[c];
    fMinNormGain = std::min({fNormGains[0], fNormGains[1], fNormGains[2]});
    for (int32_t c = 0; c < 3; ++c)
        fRelGains[c] = fValid ? fNormGains[c] / fMinNormGain : 1;
    fMeanRel = (fRelGains[0] + fRelGains[1] + fRelGains[2]) / 3;
    fOverallGain = fGainFactor1 * fMaxgain * fGainFactor2;
    fOverallGainLum = fUseBoLum ? fOverallGain * fMeanRel : fOverallGain;

    const bool measured = fMosaic && BuildHistograms() && FindBoLevel();
    fBoAbs[0] = fTargetLevel - fRedBoMargin;
    fBoAbs[1] = fTargetLevel - fGreenBoMargin;
    fBoAbs[2] = fTargetLevel - fBlueBoMargin;
    fBoColumn[0] = fTargetLevel - fRedSdBoColumn;
    fBoColumn[1] = fTargetLevel - fGreenBoColumn;
    fBoColumn[2] = fTargetLevel - fBlueBoColumn;
    if (measured) {
        int32_t level = std::max({fHistMax[0], fHistMax[1], fHistMax[2]});
        if (level < 32000)
            level = fTargetLevel;
        const int32_t detect = KeyInt("HRboLevelDetect", 1);
        const int32_t channels[3] = {fMinGainChannel, fMidGainChannel, fMaxGainChannel};
        for (int32_t i = 0; i < 3; ++i) {
            const int32_t c = channels[i];
            if (!(detect & (1 << i)) || level >= fBoAbs[c])
                continue;
            if (fLogHr > 2)
                DebugMessage("BoAbs[%d] was %d  - detected boLevelDetect = %d", c, fBoAbs[c], level);
            fBoAbs[c] = level;
        }
    }
    if (fLogHr > 2)
        DebugMessage("BoAbs= %d %d %d", fBoAbs[0], fBoAbs[1], fBoAbs[2]);
    for (int32_t c = 0; c < 3; ++c)
        fClipLimit[c] = fUngainedInput ? fBoAbs[c] : int32_t(fBoAbs[c] * fNormGains[c]);
    if (fUngainedInput)
        fClipLimit[1] -= fGreenPreviewMargin;
    for (int32_t c = 0; c < 3; ++c) {
        fBlendStart[c] = (fBoAbs[c] - blendDiff[c]) * fNormGains[c];
        fBlendDiff[c] = blendDiff[c] * fNormGains[c];
    }
    fCurveScale = fUseBoLum ? kFullSum / fMeanRel : kFullSum;
    if (fValid)
        SetupCompression();
}

CHighlightRecoverer::~CHighlightRecoverer() = default;

bool CHighlightRecoverer::BuildHistograms()
{
    if (!fMosaic || !fMosaic->fBuffer)
        return false;
    for (auto& hist : fHist) {
        if (!hist)
            hist.reset(new (std::nothrow) int32_t[65536]);
        if (!hist)
            return false;
        std::fill_n(hist.get(), 65536, 0);
    }
    const auto* samples = static_cast<const uint16_t*>(fMosaic->fBuffer);
    for (int32_t y = 0; y < fHeight; ++y) {
        const uint16_t* row = samples + int64_t(y) * fWidth;
        int32_t* even = fHist[(y & 1) ? 1 : 0].get();
        int32_t* odd = fHist[(y & 1) ? 2 : 1].get();
        int32_t x = 0;
        for (; x + 1 < fWidth; x += 2) {
            ++even[row[x]];
            ++odd[row[x + 1]];
        }
        if (x < fWidth)
            ++even[row[x]];
    }
    return true;
}

bool CHighlightRecoverer::FindBoLevel()
{
    if (!fHist[0] || !fHist[1] || !fHist[2])
        return false;
    const int32_t minimalEnd = KeyInt("HRminimalEndI", 64000);
    const int32_t lowest = fTargetLevel < 65500 ? int32_t(fTargetLevel * 0.9) : minimalEnd;
    bool found = false;
    for (int32_t c = 0; c < 3; ++c) {
        const int32_t* hist = fHist[c].get();
        if (hist[65534] >= 1 && hist[65534] >= hist[65535])
            fHistMax[c] = 0xFFFE;
        for (int32_t v = 65535; v > lowest; --v)
            if (hist[v] > 16) {
                fHistMax[c] = v;
                found = true;
                break;
            }
    }
    if (found && fLogHr >= 3)
        DebugMessage("fHistMax = %d %d %d", fHistMax[0], fHistMax[1], fHistMax[2]);
    if (!found && fLogHr > 0)
        DebugMessage("FindBoLevel() histmax is below %d", minimalEnd);
    return found;
}

void CHighlightRecoverer::SetupCompression()
{
    if (fLinearHrGain) {
        fCurve[0] = 0;
        fCurve[1] = 1;
        fCurve[2] = 0;
        fKneeIn = 0;
        return;
    }
    const double k = std::clamp(fGainFactor1 * fGainFactor2 / 16, 0.125, 0.25);
    const double x0 = k / fOverallGainLum;
    const double s0 = fOverallGainLum <= fMeanRel * fMaxgain ? 2 * (1 - k) / (1 - x0) : 1;
    const double t = 0.25 / fGainFactor2 * fAmount;
    const double m = std::min(fOverallGainLum, 1 / (2 * fGainFactor1));
    FitHighlightCurve(2, fCurve, x0, k, (1 - t) * m + s0 * t);
    fKneeIn = uint16_t(std::clamp(x0 * kFullSum + 0.49, 0.0, 65535.0));
}

// The per-pixel rule. Gained input: the data carry the white balance (normalised gains), so
// a neutral surface has equal data values and the sensor saw data / gain. Ungained input: the
// data are what the sensor saw and the gains are applied here.
template <bool kUngained, bool kCompress>
void CHighlightRecoverer::RecoverPixels(uint16_t* rgb, int64_t pixels, bool neutralise) const
{
    const double ng[3] = {fNormGains[0], fNormGains[1], fNormGains[2]};
    const double inv[3] = {1 / ng[0], 1 / ng[1], 1 / ng[2]};
    const double overall = fOverallGain;
    const double knee = fKneeIn;
    const int32_t maxChannel = fMaxGainChannel, minChannel = fMinGainChannel, midChannel = fMidGainChannel;
    const double blendStart[3] = {fBlendStart[0], fBlendStart[1], fBlendStart[2]};
    for (int64_t i = 0; i < pixels; ++i) {
        uint16_t* p = rgb + i * 3;
        if (neutralise)
            for (int32_t c = 0; c < 3; ++c)
                p[c] = uint16_t(p[c] * ng[c]);
        const double d[3] = {double(p[0]), double(p[1]), double(p[2])};
        double v[3];
        for (int32_t c = 0; c < 3; ++c)
            v[c] = kUngained ? d[c] * ng[c] : d[c];
        double res[3];
        if (v[0] <= blendStart[0] && v[1] <= blendStart[1] && v[2] <= blendStart[2]) {
            // Below every blend start nothing is rebuilt (the shortcut of the rule below).
            res[0] = v[0];
            res[1] = v[1];
            res[2] = v[2];
        } else {
            double sensor[3];
            for (int32_t c = 0; c < 3; ++c)
                sensor[c] = kUngained ? d[c] : d[c] * inv[c];
            const bool clipped[3] = {p[0] >= fClipLimit[0], p[1] >= fClipLimit[1], p[2] >= fClipLimit[2]};
            // Cross estimates: what a channel would read if the pixel were neutral.
            const double e[3][2] = {
                {v[1] * inv[0], v[2] * inv[0]}, {v[0] * inv[1], v[2] * inv[1]}, {v[0] * inv[2], v[1] * inv[2]}};
            double target[3];
            for (int32_t c = 0; c < 3; ++c) {
                const double e1 = e[c][0], e2 = e[c][1];
                double estimate;
                if (!fMaxMaxBoColour) {
                    estimate = (e1 + e2) / 2;
                } else {
                    // Red: green, blue; green: red, blue; blue: red, green.
                    const bool firstClipped = c == 0 ? clipped[1] : clipped[0];
                    const bool secondClipped = c == 2 ? clipped[1] : clipped[2];
                    const double w1 = !firstClipped ? 1 : (e2 < e1 ? 1 : 0);
                    const double w2 =
                        c == 2 ? ((!secondClipped || e1 <= e2) ? 1 : 0) : ((e1 <= e2 || !secondClipped) ? 1 : 0);
                    estimate = (w1 * e1 + w2 * e2) / (w1 + w2);
                }
                target[c] = std::max(sensor[c], estimate);
            }
            if (clipped[maxChannel] && sensor[maxChannel] < target[maxChannel])
                target[maxChannel] = sensor[maxChannel];
            double t[3] = {target[0] * ng[0], target[1] * ng[1], target[2] * ng[2]};
            if (std::fabs(sensor[1] - sensor[0]) / 65535 < fNeutralThreshold &&
                std::fabs(sensor[1] - sensor[2]) / 65535 < fNeutralThreshold) {
                const double top = std::max({t[0], t[1], t[2]});
                t[minChannel] = top;
                t[midChannel] = top;
            }
            for (int32_t c = 0; c < 3; ++c) {
                if (fBlendStart[c] < v[c] && v[c] < t[c]) {
                    const double f = (v[c] - fBlendStart[c]) / fBlendDiff[c];
                    res[c] = f < 1 ? v[c] * (1 - f) + t[c] * f : t[c];
                } else {
                    res[c] = v[c];
                }
            }
        }
        if (!kCompress) {
            for (int32_t c = 0; c < 3; ++c)
                p[c] = Saturate16(res[c] / fMeanRel);
            continue;
        }
        const double sum = res[0] + res[1] + res[2];
        double scale;
        bool divide = kUngained;
        // A black pixel takes the plain gain: the curve's scale would divide by its sum of 0.
        if (sum < knee || sum <= 0) {
            scale = overall;
        } else {
            const double x = sum / kFullSum;
            if (x > 1) {
                scale = 1;
                divide = false;
            } else if (x == 1) {
                scale = overall;
                divide = false;
            } else {
                const double curve = fCurve[0] + fCurve[1] * x + fCurve[2] * x * x;
                scale = (curve * fCurveScale * fAmount + overall * sum * (1 - fAmount)) / sum;
            }
        }
        if (divide)
            scale /= fMaxgain;
        for (int32_t c = 0; c < 3; ++c) {
            const double out = kUngained ? res[c] * scale * inv[c] : res[c] * scale;
            p[c] = Saturate16(out);
        }
    }
}

void CHighlightRecoverer::Recover(int32_t width, int32_t height, uint16_t* rgb, bool noCompression, bool neutralise)
{
    if (!fValid || !rgb || width <= 0 || height <= 0)
        return;
    if (fDumpHr)
        CGenImage::DumpRawBuffer(width, height, rgb, "inputHr", 3, -1);
    const int64_t pixels = int64_t(width) * height;
    if (fUngainedInput)
        noCompression ? RecoverPixels<true, false>(rgb, pixels, neutralise)
                      : RecoverPixels<true, true>(rgb, pixels, neutralise);
    else
        noCompression ? RecoverPixels<false, false>(rgb, pixels, neutralise)
                      : RecoverPixels<false, true>(rgb, pixels, neutralise);
    if (fDumpHr)
        CGenImage::DumpRawBuffer(width, height, rgb, "afterHr", 3, -1);
}
