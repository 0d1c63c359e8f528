#include "UNoiseInterface.h"

#include "UBayerNoiseReduction.h"
#include "UDebugManager.h"
#include "UHotPixelNr.h"
#include "UNoiseReduction.h"

#include <algorithm>
#include <cmath>

namespace {
bool IsPairType(int32_t type, int32_t first, int32_t second)
{
    return type == first || type == second;
}

// Sensors 12 and 14 read out fast enough that 130 ms (499 ms with flag bit 33) already counts
// as a long exposure.
bool IsFastType(int32_t type)
{
    return IsPairType(type, 12, 14);
}
}   // namespace

CNoiseInterface::CNoiseInterface() = default;
CNoiseInterface::~CNoiseInterface() = default;

double CNoiseInterface::GetGradationGain(bool hasGradation, double isoGain, double sensitivityGain)
{
    return hasGradation ? isoGain * sensitivityGain : isoGain;
}

double CNoiseInterface::GetExposureGain(double gain, double exposureFactor)
{
    return exposureFactor > 0.01 ? gain * exposureFactor : gain;
}

double CNoiseInterface::GetReliableIntegrationTime(double integrationTimeMs, double exposureTimeMs)
{
    if (integrationTimeMs >= 1 && integrationTimeMs <= 1000000)
        return integrationTimeMs;
    double fallback = 1000;
    if (exposureTimeMs >= 0.01) {
        fallback = exposureTimeMs + 125;
        if (integrationTimeMs > 1000000)
            fallback = std::min(fallback, 1000000.0);
    }
    if (IsDebugKeySet("LogNr"))
        DebugMessage("CNoiseInterface: exposureTime=%gMs IntegrationTime unreliable(=%gMs) using fallback value=%gMs",
                     exposureTimeMs, integrationTimeMs, fallback);
    return fallback;
}

double CNoiseInterface::GetLongExposureLimit(int32_t ccdType, bool flag33)
{
    if (IsFastType(ccdType))
        return flag33 ? 499 : 130;
    return 3999;
}

bool CNoiseInterface::IsLongExposure(int32_t ccdType, bool flag33, double integrationTimeMs)
{
    return integrationTimeMs > GetLongExposureLimit(ccdType, flag33);
}

double CNoiseInterface::GetCorrectedBlackStandardDeviation(int32_t ccdType, bool flag33, double blackSD,
                                                           double integrationTimeMs, double digitalGain,
                                                           double analogGain)
{
    const double t = std::max(integrationTimeMs, 0.0);
    const double ofs = std::sqrt(t) / 16;
    double limit2 = 2000;
    double lowOk = 18;
    if (IsFastType(ccdType)) {
        limit2 = flag33 ? 499 : 130;
        lowOk = 10;
    } else if (ccdType == 15) {
        lowOk = (4 + ofs) * CNoiseReduction::SaneGain(analogGain, "analogGain")
                / CNoiseReduction::SaneGain(digitalGain, "digitalGain");
    }
    if (IsDebugKeySet("blackLow"))
        lowOk = KeyTrunc("blackLow") * analogGain;
    const double s = blackSD * (IsDebugKeySet("sensorBsdBias") ? GetDebugKeyValue("sensorBsdBias") : 1);

    if (IsDebugKeySet("NoblackLowTest")) {
        DebugMessage("GetCorrectedBlackStandardDeviation() ignoring blackLowOk=%g - orgBSD=%g BSD=%g "
                     "integrationTimeMsOfs=%g cCDtype=%d",
                     lowOk, blackSD, s, ofs, ccdType);
    } else if (lowOk > s) {
        if (KeyTrunc("LogNr") > 1)
            DebugMessage("GetCorrectedBlackStandardDeviation() BSD=%g too low returning blackLowOk=%g "
                         "integrationTimeMsOfs=%g (orgBSD=%g cCDtype=%d)",
                         s, lowOk, ofs, blackSD, ccdType);
        return lowOk;
    }

    if (IsFastType(ccdType))
        return std::max(s, lowOk + std::log(2 * t));
    if (s < 1000)
        return s;
    return std::min(s, lowOk + std::sqrt(t > limit2 ? 2 * (t - limit2) : 0.0));
}

double CNoiseInterface::GetMinimalBSdEstimate(double integrationTimeMs, double analogGain, int32_t ccdType,
                                              int32_t shots)
{
    double base = 20;
    double divisor = 160;
    if (ccdType == 6) {
        base = shots <= 1 ? 26 : shots <= 4 ? 30 : 32;
        divisor = 90;
    } else if (IsPairType(ccdType, 8, 9)) {
        base = 19;
        divisor = 320;
    } else if (ccdType >= 11 && ccdType <= 14) {
        divisor = 80;
    } else if (ccdType == 15) {
        double a = analogGain;
        if (!(a >= 1 && a <= 16384)) {
            DebugMessage("CNoiseInterface::GetMinimalBSdEstimate() analogGain=%g", analogGain);
            a = 1;
        }
        base = a * (IsDebugKeySet("NrminSdOfsFact") ? GetDebugKeyValue("NrminSdOfsFact") : 1.6);
        divisor = 80;
    } else if (ccdType == 0) {
        DebugMessage("CNoiseInterface::GetMinimalBSdEstimate() UndefinedCCDType");
    } else if (ccdType >= 16 || ccdType < 0) {
        DebugMessage("CNoiseInterface::GetMinimalBSdEstimate() unknown ccd type %d", ccdType);
    }
    return integrationTimeMs > 0 ? base + integrationTimeMs / divisor : base;
}

double CNoiseInterface::CheckBlackStandardDeviation(const double* values, int32_t count, int32_t ccdType,
                                                    int32_t shots, bool diagnostics, double exposureTimeMs,
                                                    double integrationTimeMs, double analogGain)
{
    const double t = GetReliableIntegrationTime(integrationTimeMs, exposureTimeMs);
    double mean = 0;
    if (count > 0 && values) {
        for (int32_t i = 0; i < count; ++i)
            mean += values[i];
        mean /= count;
    }
    const double estimate = GetMinimalBSdEstimate(t, analogGain, ccdType, shots);
    if (count <= 0 || !values || !(mean >= 1)) {
        if (diagnostics)
            DebugMessage("Warning! BlackStandardDeviation ZERO! ccd=%d exposureTime=%g integrationTimeMs=%g, nShots=%d "
                         "faking BSD to %g",
                         ccdType, exposureTimeMs, integrationTimeMs, shots, estimate);
        return estimate;
    }
    const int32_t blackSDmax = t <= 3999 ? 128 : t <= 8000 ? 256 : t <= 16000 ? 512 : 1024;
    if (mean > blackSDmax) {
        if (diagnostics)
            DebugMessage("Warning! BlackSD=%g ccd=%d exposureTime=%g integrationTimeMs=%g, nShots=%d blackSDmax=%d - "
                         "faking BSD to %g",
                         mean, ccdType, exposureTimeMs, integrationTimeMs, shots, blackSDmax, estimate);
        return estimate;
    }
    if (diagnostics)
        DebugMessage("BlackSD=%g OK (ccd=%d exposureTime=%g integrationTimeMs=%g, nShots=%d)", mean, ccdType,
                     exposureTimeMs, integrationTimeMs, shots);
    return mean;
}

bool CNoiseInterface::UseOldMinMaxNr(int32_t bias, int32_t ccdType, double t, double g, double s) const
{
    if (IsDebugKeySet("oldMinMaxNr"))
        return true;
    if (IsDebugKeySet("noNr") || IsDebugKeySet("noOldMinMaxNr"))
        return false;
    if (bias > 9)
        return true;
    if (bias <= 0)
        return false;
    const double f = bias + 10;
    const double limit = fLongExposureLimit;
    switch (ccdType) {
    case 6:
        return t > limit && g > 7 && s > 80 && bias > 5;
    case 8:
        return (t > 7000 && g > 1.9 && s > 40) || (t * g * f > 240000 && f * g * s > 1000);
    case 9:
        return t > limit && bias >= 6 && ((g > 1.9 && s > 40) || (g <= 1.9 && f * s * t > limit * 1000));
    case 11:
    case 13:
        return (t > limit && g > 7 && s > 40) || (t * g > 15000 && g * s > 352);
    default:
        return false;
    }
}

bool CNoiseInterface::Use2PassHotNr(int32_t bias, int32_t ccdType, double t, double g, double a, double s) const
{
    if (IsDebugKeySet("noNr"))
        return false;
    if (IsDebugKeySet("Use2PassHotNr") || IsDebugKeySet("Use3PassHotNr"))
        return true;
    if (IsDebugKeySet("No2PassHotNr"))
        return false;
    if (bias > 8)
        return true;
    if (ccdType < 6 || ccdType > 15)
        return false;
    const double limit = fLongExposureLimit;
    switch (ccdType) {
    case 6:
        return t > limit && g > 7 && s > 100 && bias > 0;
    case 11:
    case 13: {
        if (!(t > limit))
            return false;
        if (g > 7 && s > 100)
            return true;
        if (g > 3 && s > 128 && IsDebugKeySet("65Vfix") && (g * s > 800 || t * g > 120000))
            return true;
        if (s > 380 && t * s > 15360000) {
            if (fLogNr >= 2)
                DebugMessage("UseAdditionalHotPixPass:K5040Fix blackSD=%g integrationTime=%gMs digitalGain=%g", s, t, g);
            return true;
        }
        return false;
    }
    case 12:
    case 14:
        return g > 15 || (g > 7 && t > limit) || t * g > 2000;
    case 15:
        return g * a * t > 30000 || g * a > 30 || (a > 5 && t > limit);
    default:
        return false;
    }
}

bool CNoiseInterface::Use3PassHotNr(int32_t bias, int32_t ccdType, double t, double g, double s)
{
    if (IsDebugKeySet("noNr"))
        return false;
    if (IsDebugKeySet("Use3PassHotNr"))
        return true;
    if (IsDebugKeySet("No3PassHotNr") || IsDebugKeySet("No2PassHotNr"))
        return false;
    const double p = t * g;
    if (IsPairType(ccdType, 11, 13))
        return t > 8000 && g > 6 && s > 256 && IsDebugKeySet("65Vfix") && (g * s > 800 || p > 120000);
    if (IsFastType(ccdType))
        return (p > 10000 && (g > 15 || bias > 9)) || (p > 32000 && (g > 7 || bias > 9));
    return false;
}

int32_t CNoiseInterface::GetNrFixMode(int32_t backModel)
{
    if (backModel < 50)
        return 0;
    const int32_t v = KeyTrunc("Ostra5DNrFix");
    switch (v) {
    case 0:
        return 2;
    case 1:
        return 1;
    case 2:
        return 0;
    default:
        return v;
    }
}

bool CNoiseInterface::GetDetectTwinClusters(int32_t ccdType, bool flag33, double t, double i, double s)
{
    if (IsDebugKeySet("forceDetectTwin"))
        return true;
    if (IsDebugKeySet("forceNoDetectTwin"))
        return false;
    const bool longExposure = IsLongExposure(ccdType, flag33, t);
    const bool hp = HotPixelGainFlags(longExposure, i, s);
    const double p = t * i;
    if (IsPairType(ccdType, 8, 9))
        return (hp || longExposure) && (i >= 5 || p >= 6000);
    if (IsPairType(ccdType, 11, 13)) {
        if (!(hp || longExposure))
            return false;
        if (i >= 5 || p >= 32000)
            return true;
        if (s > 380 && t * s > 4800000) {
            if (IsDebugKeySet("LogNr"))
                DebugMessage("GetDetectTwinClusters:K5040Fix blackSD=%g integrationTime=%gMs isoGain=%g", s, t, i);
            return true;
        }
        return false;
    }
    if (IsFastType(ccdType))
        return p >= 3000 && flag33 && (p > 10000 || hp);
    return hp || longExposure;
}

bool CNoiseInterface::GetNoCrossColorEstimation(int32_t ccdType, bool flag33, double t, double i, double s)
{
    if (IsDebugKeySet("forceNoCrossColorEstimation"))
        return true;
    if (IsDebugKeySet("forceCrossColorEstimation"))
        return false;
    const bool longExposure = IsLongExposure(ccdType, flag33, t);
    const bool hp = HotPixelGainFlags(longExposure, i, s);
    const double p = t * i;
    if (IsPairType(ccdType, 8, 9))
        return p >= 3000;
    if (IsPairType(ccdType, 11, 13))
        return p >= 2000;
    if (IsFastType(ccdType))
        return flag33 ? p >= 3000 && (p > 10000 || hp) : p >= 500 && hp;
    return hp || longExposure;
}

double CNoiseInterface::GetHotPixelStrength(bool flag33, int32_t ccdType, double g, double s, double t)
{
    const double limit = GetLongExposureLimit(ccdType, flag33);
    double strength = s * g / 400;
    if (t > limit || g > 15)
        strength *= 2 * t / limit;
    return std::min(1.0, strength);
}

double CNoiseInterface::GetHotPixelSdFact(int32_t ccdType, bool flag33, double t)
{
    const double limit = GetLongExposureLimit(ccdType, flag33);
    const double base = IsFastType(ccdType) && !(t < limit) ? 3 : 4;
    return std::max(2.0, base - std::sqrt(std::max(t, 0.0) / limit));
}

bool CNoiseInterface::GetDarkInterpolation(double t, double i, int32_t ccdType)
{
    if (IsDebugKeySet("noDarkInterpolation"))
        return false;
    if (IsDebugKeySet("ForceDarkInterpolation"))
        return true;
    if (IsPairType(ccdType, 11, 13))
        return i >= 4 || t >= 1000;
    if (ccdType >= 1 && ccdType <= 15)
        return true;
    if (ccdType == 0) {
        DebugMessage("CNoiseInterface::GetDarkInterpolation() UndefinedCCDType");
        return true;
    }
    DebugMessage("CNoiseInterface::GetDarkInterpolation() unknown ccd type %d", ccdType);
    return false;
}

bool CNoiseInterface::GetMSHotPixNr(double t, double i, int32_t ccdType)
{
    if (IsDebugKeySet("ForceMSHotPixNr"))
        return true;
    if (IsPairType(ccdType, 11, 13))
        return i >= 4 || t >= 1000;
    if (ccdType >= 1 && ccdType <= 14)
        return true;
    if (ccdType == 0) {
        DebugMessage("CNoiseInterface::GetMSHotPixNr() UndefinedCCDType");
        return true;
    }
    // Multi-shot repair has no rules for type 15 either.
    DebugMessage("CNoiseInterface::GetMSHotPixNr() unknown ccd type %d", ccdType);
    return false;
}

bool CNoiseInterface::UseBayer2Pass(int32_t bias, int32_t ccdType) const
{
    if (IsDebugKeySet("Bayer2p"))
        return true;
    if (IsDebugKeySet("noBayer2p"))
        return false;
    return ccdType == 15 && bias >= -7 && (fTotalGain > 15 || bias > 7);
}

int32_t CNoiseInterface::GetBayerIsoBias(int32_t ccdType, double totalGain)
{
    if (IsDebugKeySet("NoNRIsoBias") || ccdType != 15)
        return 0;
    if (totalGain > 32)
        return 2;
    if (totalGain > 16)
        return 1;
    if (totalGain > 8)
        return -7;
    if (totalGain > 4)
        return -5;
    if (totalGain > 2)
        return -3;
    return -1;
}

bool CNoiseInterface::SetBayerIsoBias()
{
    if (!fBayerNr)
        return false;
    fBayerNr->SetRelThresholds(GetBayerIsoBias(fCCDType, fTotalGain));
    return true;
}

int32_t CNoiseInterface::GetPreviewHotPixNr(int32_t bias, int32_t ccdType, double t, double g, double a, double s)
{
    if (IsDebugKeySet("noPreviewHotPixNr"))
        return 0;
    if (IsDebugKeySet("PreviewSingleHotPixNr"))
        return 1;
    if (IsDebugKeySet("PreviewTwoHotPixNr"))
        return 2;
    if (bias > 9 || IsFastType(ccdType))
        return 2;
    const bool noisy = ccdType == 15 ? s / CNoiseReduction::SaneGain(a, "analogGain") > 7 : s > 35;
    return t > 1000 && g * a > 4 && noisy ? 2 : 1;
}

double CNoiseInterface::GetPreviewHotSdFact(int32_t previewHotPixels)
{
    switch (previewHotPixels) {
    case 0:
        return -1;
    case 1:
        return 4;
    case 2:
        return 2;
    default:
        DebugMessage("CNoiseInterface::GetPreviewHotSdFact() previewHotPix=%d", previewHotPixels);
        return 3;
    }
}

double CNoiseInterface::GetIntegrationFactor(int32_t ccdType, bool flag33, bool proportional, double t)
{
    const double limit = GetLongExposureLimit(ccdType, flag33);
    if (proportional)
        return std::clamp(t / limit, 1.0, 1.5);
    if (IsFastType(ccdType))
        return t < limit ? 1.5 : 1.2;
    return t < limit ? 2.0 : 1.5;
}

int32_t CNoiseInterface::GetNrParameters(double blackSD, double t, double digitalGain, double analogGain, int32_t bias,
                                         int32_t extraLevel, bool gainScaling, double& out1, double& out2, double& out3,
                                         int32_t backModel)
{
    const double g = CNoiseReduction::SaneGain(digitalGain, "digitalGain");
    const double a = CNoiseReduction::SaneGain(analogGain, "analogGain");
    const double level = CNoiseReduction::GetNoiseLevel(blackSD, g, a, GetNrFixMode(backModel), KeyTrunc("LogNR"));
    const double gain = g * a;
    if (extraLevel == 0 && bias + level < 35 && gain < 2 && bias <= 9) {
        out1 = out2 = 0;
        return 0;
    }
    const double c = (bias + 10) / 10.0;
    const double w = gainScaling ? std::min(16.0, gain) : 1;
    const double u = w / 65535;
    const double n = (1 + c) * 0.5 * level * u;
    out2 = 1.5 * n;
    const double r = std::clamp(4 * (t / 1000 - 1), -4.0, 4.0);
    out1 = n * (r + 8);
    out3 = extraLevel * u;
    return std::max(4, TruncToInt(gain + TruncToInt(8 * c)));
}
