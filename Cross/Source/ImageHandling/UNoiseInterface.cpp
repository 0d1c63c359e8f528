#include "UNoiseInterface.h"

#include "UBayerNoiseReduction.h"
#include "UDebugManager.h"
#include "UHotPixelMultiNr.h"
#include "UHotPixelNr.h"
#include "UMosaicImage.h"
#include "UNoiseReduction.h"
#include "URawColorCorrection.h"
#include "URawCrop.h"
#include "URawImageFile.h"
#include "UTfRawDeNoiser.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <string>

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

CNoisePassRunner::CNoisePassRunner() = default;
CNoisePassRunner::~CNoisePassRunner() = default;

void CNoisePassRunner::BuildHotPass(int32_t pass, const sHotPixelNrParams& params)
{
    fPasses[pass] = std::make_unique<CHotPixelNr>(params);
}

bool CNoisePassRunner::HasHotPass(int32_t pass) const
{
    return fPasses[pass] != nullptr;
}

bool CNoisePassRunner::RunHotPass(int32_t pass)
{
    return fPasses[pass] && fPasses[pass]->RunPass();
}

CMosaicImage* CNoisePassRunner::HotPassImage(int32_t pass)
{
    return fPasses[pass] ? fPasses[pass]->GetImage() : nullptr;
}

void CNoisePassRunner::SpotDetect(int32_t pass)
{
    if (fPasses[pass])
        fPasses[pass]->SpotDetect();
}

void CNoisePassRunner::SpotSearch(int32_t pass, int32_t x, int32_t y, int32_t radius, const CMosaicImage* image)
{
    if (fPasses[pass])
        fPasses[pass]->SpotSearch(x, y, radius, image);
}

void CNoisePassRunner::DeleteHotPass(int32_t pass)
{
    fPasses[pass].reset();
}

bool CNoisePassRunner::RunBayer(CBayerNoiseReduction& nr)
{
    return nr.Run();
}

bool CNoisePassRunner::RunBayer2P(CBayerNoiseReduction& nr)
{
    return nr.Run2P();
}

CNoiseInterface::CNoiseInterface() = default;

CNoiseInterface::CNoiseInterface(sRawCrop* crop, int32_t* whiteLevel, CRawImageFile* rawFile, CTaskQueues* queues,
                                 bool useSimd, bool* result, CNoisePassRunner* runner)
    : fCrop(crop), fRawFile(rawFile)
{
    if (!runner) {
        fOwnRunner = std::make_unique<CNoisePassRunner>();
        runner = fOwnRunner.get();
    }
    fRunner = runner;
    const int32_t height = crop ? crop->fRawBufferRect.fBottom - crop->fRawBufferRect.fTop : 0;
    if (!crop || !crop->fBuffer || crop->fWidth <= 0 || height <= 0) {
        DebugMessage("CNoiseInterface(): a crop without samples (%d x %d)", crop ? crop->fWidth : 0, height);
        if (result)
            *result = false;
        return;
    }

    // The crop's values and the gains derived from them.
    fCCDType = crop->fCCDType;
    fBlackStdDev = crop->fBlackSD;
    fBlackOffset = crop->fInputBlackLevel;
    fData = crop->fBuffer;
    fWidth = crop->fWidth;
    fHeight = height;
    fNoiseFilterBias = crop->fNoiseFilterBias;
    fIsoGain = CNoiseReduction::SaneGain(crop->fIsoGain, "isoGain");
    fAnalogGain = CNoiseReduction::SaneGain(crop->fAnalogGain, "analogGain");
    const bool gradation = crop->fColorCorrection && crop->fColorCorrection->HasGradation();
    fGradationIsoGain =
        GetGradationGain(gradation, fIsoGain, CNoiseReduction::SaneGain(crop->fSensitivityGain, "sensitivityGain"));
    fDigitalGain = GetExposureGain(fGradationIsoGain, crop->fExposureGain);
    fTotalGain = fDigitalGain * fAnalogGain;
    fExposureTimeMs = crop->fExposureTimeMs;
    fSensorTemperature = crop->fSensorTemperature;
    fLogNr = KeyTrunc("LogNr");

    fIntegrationTimeMs = GetReliableIntegrationTime(crop->fIntegrationTimeMs, crop->fExposureTimeMs);
    fCorrectionFlag33 = (crop->fRawCorrectionFlags >> 33) & 1;
    fCorrectedBlackStdDev = GetCorrectedBlackStandardDeviation(fCCDType, fCorrectionFlag33, fBlackStdDev,
                                                               fIntegrationTimeMs, fDigitalGain, fAnalogGain);
    fLongExposureLimit = GetLongExposureLimit(fCCDType, fCorrectionFlag33);

    const bool noNr = IsDebugKeySet("noNr");
    fUseSimd = useSimd && !IsDebugKeySet("nosimd");
    fUseOldTfNr = !noNr && IsDebugKeySet("useOldTfNr");
    fOldMinMaxNr = UseOldMinMaxNr(fNoiseFilterBias, fCCDType, fIntegrationTimeMs, fDigitalGain, fCorrectedBlackStdDev);
    fNoHotPixNr = noNr || IsDebugKeySet("noHotPixNr");
    fSpotDetect = IsDebugKeySet("SpotDetect");
    fUse2PassHotNr =
        Use2PassHotNr(fNoiseFilterBias, fCCDType, fIntegrationTimeMs, fDigitalGain, fAnalogGain, fCorrectedBlackStdDev);
    fUse3PassHotNr = Use3PassHotNr(fNoiseFilterBias, fCCDType, fIntegrationTimeMs, fDigitalGain, fCorrectedBlackStdDev);
    fNoBayerNr = noNr || IsDebugKeySet("noBayerNr");
    // The crop carries no forced one-dimensional flag: only the key switches the mode.
    fNr1dim = IsDebugKeySet("Nr1dim");
    fBackModel = rawFile ? rawFile->GetBackModel() : 0;

    std::string name;
    if (fLogNr != 0) {
        if (rawFile)
            name = rawFile->GetFileSpec().ActualName(true);
        if (name.empty())
            DebugMessage("Sensor Temperature=%g blkSD=%g", fSensorTemperature, fCorrectedBlackStdDev);
        else
            DebugMessage("Sensor Temperature=%g blkSD=%g in %s", fSensorTemperature, fCorrectedBlackStdDev,
                         name.c_str());
        if (fLogNr > 3)
            LogBeforeStatistics();
    }
    if (IsDebugKeySet("DumpBefNr"))
        CGenImage::DumpRawBuffer(fWidth, fHeight, fData, "BeforeNr", 1, -1);

    if (fUseOldTfNr) {
        // The record's vector constants are read with aligned loads.
        fTfRawDeNoiser = new sTfRawDeNoiser;
        TfRawDeNoiserInit(fTfRawDeNoiser);
        if (reinterpret_cast<uintptr_t>(fTfRawDeNoiser) % 16 != 0)
            DebugMessage("CNoiseInterface() frd=%p", static_cast<void*>(fTfRawDeNoiser));
    }

    if (!fNoBayerNr) {
        bool largeKernelFix = IsDebugKeySet("NRLKF");
        if (IsPairType(fCCDType, 11, 13) && !IsDebugKeySet("NoNRLKF"))
            largeKernelFix = true;
        sBayerNrParams p;
        p.fData = fData;
        p.fWidth = fWidth;
        p.fHeight = fHeight;
        p.fBlackLevel = crop->fInputBlackLevel;
        p.fIntegrationTimeMs = crop->fIntegrationTimeMs;
        p.fNoiseFilterBias = fNoiseFilterBias;
        p.fHighlightRecovery = crop->fHighlightRecovery != 0;
        p.fFileName = name.c_str();
        p.fWhiteLevel = whiteLevel;
        p.fLargeKernelFix = largeKernelFix;
        p.fIGPMode = IsDebugKeySet("NoIGP") ? 2 : 1;
        p.fCorrectedBlackSD = fCorrectedBlackStdDev;
        p.fGradationIsoGain = fGradationIsoGain;
        p.fDigitalGain = fDigitalGain;
        p.fAnalogGain = fAnalogGain;
        p.fOneDim = fNr1dim;
        p.fNrFixMode = GetNrFixMode(fBackModel);
        p.fQueues = queues;
        p.fUseSimd = fUseSimd;
        fBayerNr = std::make_unique<CBayerNoiseReduction>(p);
    }

    if (!fNoHotPixNr) {
        BuildHotPass(0);
        if (fLogNr > 2)
            fLogFile = OpenNoiseLog("\\KDDumpDir\\NoisereductionLog.txt");
        if (fUse2PassHotNr)
            BuildHotPass(1);
        if (fUse3PassHotNr)
            BuildHotPass(2);
    }

    const bool ok = Run();
    if (result)
        *result = ok;
}

CNoiseInterface::~CNoiseInterface()
{
    if (fLogFile)
        std::fclose(fLogFile);
    fLogFile = nullptr;
    fBayerNr.reset();
    if (fRunner)
        for (int32_t pass = 0; pass < 3; ++pass)
            fRunner->DeleteHotPass(pass);
    if (fTfRawDeNoiser) {
        TfRawDeNoiserFree(fTfRawDeNoiser);
        delete fTfRawDeNoiser;
        fTfRawDeNoiser = nullptr;
    }
}

void CNoiseInterface::LogBeforeStatistics()
{
    CMosaicImage mosaic(fWidth, fHeight, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, fData, -1, 0);
    sChannelStats stats[4];
    if (!mosaic.GetStats(stats))
        return;
    DebugMessage("Before NR:\nChannel   Mean   StdDev    Min   Max");
    for (int32_t c = 0; c < 4; ++c)
        DebugMessage("%8s %8g %8g %8g %8g", CMosaicImage::GetChannelName(c), stats[c].fMean, stats[c].fStdDev,
                     stats[c].fMin, stats[c].fMax);
}

void CNoiseInterface::BuildHotPass(int32_t pass)
{
    sHotPixelNrParams p;
    p.fData = fData;
    p.fRect = &fCrop->fRawBufferRect;
    p.fWidth = fWidth;
    p.fLongExposure = fIntegrationTimeMs > fLongExposureLimit;
    p.fDetectTwinClusters =
        GetDetectTwinClusters(fCCDType, fCorrectionFlag33, fIntegrationTimeMs, fIsoGain, fCorrectedBlackStdDev);
    p.fBlackSD = fCorrectedBlackStdDev;
    p.fNoiseWeight =
        GetHotPixelStrength(fCorrectionFlag33, fCCDType, fDigitalGain, fCorrectedBlackStdDev, fIntegrationTimeMs);
    p.fSdFactHigh = GetHotPixelSdFact(fCCDType, fCorrectionFlag33, fIntegrationTimeMs);
    p.fGain = fDigitalGain;
    const bool gentle = pass == 2 || fUse3PassHotNr;
    p.fBoundFactor1 = gentle ? 2 : 5;
    p.fBoundFactor2 = gentle ? 3 : 10;
    // The "no cross-colour estimation" decision goes into the pass's flag as it is.
    p.fCrossColorEstimation =
        GetNoCrossColorEstimation(fCCDType, fCorrectionFlag33, fIntegrationTimeMs, fIsoGain, fCorrectedBlackStdDev);
    p.fNoiseFilterBias = fNoiseFilterBias;
    p.fBlackOffset = pass == 0 ? fCrop->fInputBlackLevel : 0;
    p.fDarkInterpolation = GetDarkInterpolation(fIntegrationTimeMs, fIsoGain, fCCDType);
    p.fPass = pass;
    p.fThreePass = fUse3PassHotNr;
    fRunner->BuildHotPass(pass, p);
}

bool CNoiseInterface::Run()
{
    const bool steps = fLogNr > 1;
    bool result = true;
    if (fRunner->HasHotPass(0)) {
        if (steps)
            DebugMessage("1st pass Hot Pixel...");
        result = fRunner->RunHotPass(0);
        if (fSpotDetect) {
            if (steps)
                DebugMessage("Spot detection...");
            CMosaicImage* image = fRunner->HotPassImage(0);
            if (!IsDebugKeySet("testSpot")) {
                fRunner->SpotDetect(0);
            } else if (image) {
                if (IsDebugKeySet("ReadSpotFile"))
                    image->ReadRaw("SpotFile", 0, 0, 0, 0);
                else if (IsDebugKeySet("DumpHotNr"))
                    image->DumpRaw("BefSpotNr");
                {
                    const CMosaicImage copy(*image, CGenImage::eAllocateCopy);
                    fRunner->SpotSearch(0, 1510, 2171, 70, &copy);
                }
                if (IsDebugKeySet("DumpHotNr"))
                    image->DumpRaw("spotDump");
            }
        }
        fRunner->DeleteHotPass(0);
        if (!result)
            return false;
    }

    if (fOldMinMaxNr) {
        if (steps)
            DebugMessage("OldMinMax...");
        RunOldMinMax();
    }

    if (fTfRawDeNoiser) {
        if (steps)
            DebugMessage("TF RawDeNoiser...");
        // The even part of the crop; an odd last column or row keeps its samples.
        TfRawDeNoiserRun(fTfRawDeNoiser, fData, fWidth & ~1, fHeight & ~1, nullptr, 2, 100, fCorrectedBlackStdDev,
                         fUseSimd, fWidth);
    }

    if (fBayerNr) {
        result = fRunner->RunBayer(*fBayerNr);
        if (steps)
            DebugMessage("Bayer Noise Reduction...");
        if (UseBayer2Pass(fNoiseFilterBias, fCCDType)) {
            SetBayerIsoBias();
            result = fRunner->RunBayer2P(*fBayerNr);
            if (steps)
                DebugMessage("Bayer Noise 2P");
        }
        const int32_t truncated = fBayerNr->SubtractOffset();
        if (steps)
            DebugMessage("Black Offset Subtracted %d; Ntrunc=%d", fBlackOffset, truncated);
    } else if (fBlackOffset != 0 && !IsDebugKeySet("NoBaySubOfs")) {
        const int32_t truncated =
            CNoiseReduction::SubtractOffset(fData, int64_t(fHeight) * fWidth, fBlackOffset, fData, nullptr);
        if (steps)
            DebugMessage("Black Offset Subtracted %d; Ntrunc=%d", fBlackOffset, truncated);
    }
    if (!result)
        return false;

    if (fUse2PassHotNr && fRunner->HasHotPass(1)) {
        if (steps)
            DebugMessage("2nd pass Hot Pixel...");
        result = fRunner->RunHotPass(1);
        fRunner->DeleteHotPass(1);
        if (fUse3PassHotNr && result) {
            result = fRunner->RunHotPass(2);
            fRunner->DeleteHotPass(2);
        }
    }
    return result;
}

void CNoiseInterface::RunOldMinMax()
{
    const std::clock_t start = std::clock();
    sTfRawDeNoiser context;
    TfRawDeNoiserInit(&context);
    // The even part of the crop: an odd width would otherwise pair samples of different rows.
    TfRawDeNoiserMinMaxOnly(&context, fData, fWidth & ~1, fHeight & ~1, nullptr, 2, 100, fCorrectedBlackStdDev,
                            fUseSimd, fWidth);
    const double seconds = double(std::clock() - start) / CLOCKS_PER_SEC;
    if (fLogNr > 2 && fBayerNr && fBayerNr->fLogFile) {
        std::fprintf(fBayerNr->fLogFile, "MinMaxOnly of %d x %d pixels took %f seconds\n", fWidth, fHeight, seconds);
        std::fprintf(fBayerNr->fLogFile, "MinMaxOnly of %d x%dd pixels nHot=%d\n", fWidth, fHeight, context.fHotCount);
        std::fflush(fBayerNr->fLogFile);
    }
    TfRawDeNoiserFree(&context);
}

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

// ---- Multi-shot and CF-shot hot-pixel repair ----------------------------------------------

CShotHotPixelRepair::~CShotHotPixelRepair() = default;

void CShotHotPixelRepair::RunMultiShot(const sHotPixelMultiNrParams& params, bool cosmicRays)
{
    CHotPixelMultiNr repair(params);
    if (cosmicRays)
        repair.CosmicRayDetect(true);
    repair.Run();
}

void CShotHotPixelRepair::RunCFShot(const sHotPixelNrParams& params)
{
    CHotPixelNr pass(params);
    pass.RunCFShotPass();
}

namespace {
// What both shot drivers derive from a crop before they build their repair.
struct sShotRepairFigures {
    double fTime = 0;          // reliable integration time, ms
    double fGain = 1;
    bool fLong = false;
    int32_t fBlackSD = 0;
    bool fTwin = false;
    bool fNoCross = false;
    double fStrength = 0;
    double fSdFact = 0;
    bool fDark = false;
};

// The preamble of both drivers; false when the repair is not to run. Opens the log file under
// "LogNr" (closed by the caller).
bool ShotRepairPreamble(const sRawCrop* crop, const char* caller, sShotRepairFigures& f, std::FILE*& log)
{
    log = nullptr;
    if (IsDebugKeySet("noHotPixNr"))
        return false;
    if (!crop || !crop->fBuffer || crop->fWidth <= 0 ||
        crop->fRawBufferRect.fBottom - crop->fRawBufferRect.fTop <= 0) {
        DebugMessage("CNoiseInterface::%s(): a crop without samples", caller);
        return false;
    }
    f.fTime = CNoiseInterface::GetReliableIntegrationTime(crop->fIntegrationTimeMs, crop->fExposureTimeMs);
    const double isoGain = CNoiseReduction::SaneGain(crop->fIsoGain, "isoGain");
    if (!CNoiseInterface::GetMSHotPixNr(f.fTime, isoGain, crop->fCCDType))
        return false;
    if (IsDebugKeySet("LogNr"))
        log = OpenNoiseLog("\\KDDumpDir\\MultiHotPixLog.txt");
    // The sensitivity gain applies whether or not the colour correction has a gradation.
    f.fGain = CNoiseInterface::GetExposureGain(
        isoGain * CNoiseReduction::SaneGain(crop->fSensitivityGain, "sensitivityGain"), crop->fExposureGain);
    const bool flag33 = (crop->fRawCorrectionFlags >> 33) & 1;
    const double limit = CNoiseInterface::GetLongExposureLimit(crop->fCCDType, flag33);
    f.fLong = f.fTime > limit;
    f.fBlackSD = crop->fBlackSD;
    f.fTwin = CNoiseInterface::GetDetectTwinClusters(crop->fCCDType, flag33, f.fTime, isoGain, f.fBlackSD);
    f.fNoCross = CNoiseInterface::GetNoCrossColorEstimation(crop->fCCDType, flag33, f.fTime, isoGain, f.fBlackSD);
    f.fStrength = CNoiseInterface::GetHotPixelStrength(flag33, crop->fCCDType, f.fGain, f.fBlackSD, f.fTime);
    f.fSdFact = CNoiseInterface::GetHotPixelSdFact(crop->fCCDType, flag33, f.fTime);
    f.fDark = CNoiseInterface::GetDarkInterpolation(f.fTime, isoGain, crop->fCCDType);
    return true;
}

void FillShared(const sRawCrop& crop, const sShotRepairFigures& f, sHotPixelNrParams& p)
{
    p.fData = crop.fBuffer;
    p.fWidth = crop.fWidth;
    p.fLongExposure = f.fLong;
    p.fDetectTwinClusters = f.fTwin;
    p.fBlackSD = f.fBlackSD;
    p.fNoiseWeight = f.fStrength;
    p.fSdFactHigh = f.fSdFact;
    p.fGain = f.fGain;
    p.fBoundFactor1 = 5;
    p.fBoundFactor2 = 10;
    // The "no cross-colour estimation" decision goes into the flag as it is.
    p.fCrossColorEstimation = f.fNoCross;
    p.fNoiseFilterBias = crop.fNoiseFilterBias;
    p.fBlackOffset = crop.fInputBlackLevel;
    p.fDarkInterpolation = f.fDark;
    p.fPass = 0;
    p.fThreePass = false;
}

// Half of an edge, halves rounded away from zero.
int32_t HalfEdge(int32_t v)
{
    return v >= 0 ? int32_t((int64_t(v) + 1) / 2) : -int32_t((-int64_t(v) + 1) / 2);
}
}   // namespace

void CNoiseInterface::RunMultiShotHotPixelNr(sRawCrop* crop, CTaskQueues*, int32_t)
{
    CShotHotPixelRepair repair;
    RunMultiShotHotPixelNr(crop, repair);
}

void CNoiseInterface::RunMultiShotHotPixelNr(sRawCrop* crop, CShotHotPixelRepair& repair)
{
    sShotRepairFigures f;
    std::FILE* log = nullptr;
    if (!ShotRepairPreamble(crop, "RunMultiShotHotPixelNr", f, log))
        return;
    const int32_t shots = crop->fBufferComponents;
    if (shots != 4 && shots != 6 && shots != 16) {
        DebugMessage("CNoiseInterface::RunMultiShotHotPixelNr(): %d samples a pixel are no multi-shot buffer", shots);
    } else {
        CXRect rect = crop->fRawBufferRect;
        if (shots >= 6)
            rect.Set(HalfEdge(rect.fLeft), HalfEdge(rect.fTop), HalfEdge(rect.fRight), HalfEdge(rect.fBottom));
        int32_t right = rect.fRight, bottom = rect.fBottom;
        if (crop->fBoundingBox.fRight > 0)
            right = std::min(right, crop->fBoundingBox.fRight);
        if (crop->fBoundingBox.fBottom > 0)
            bottom = std::min(bottom, crop->fBoundingBox.fBottom);

        sHotPixelMultiNrParams p;
        FillShared(*crop, f, p);
        p.fRect = &rect;
        p.fShots = shots;
        if (!IsDebugKeySet("NoblackHotPix")) {
            p.fBlackHotPixels = crop->fBlackImage;
            p.fBlackHotPixelsSize = int32_t(std::min<uint32_t>(crop->fBlackImageSize, INT32_MAX));
        }
        p.fLeft = rect.fLeft;
        p.fTop = rect.fTop;
        p.fActiveWidth = right - rect.fLeft;
        p.fActiveHeight = bottom - rect.fTop;
        const bool cosmic = (IsDebugKeySet("Cosmic") || f.fTime > 2000) && !IsDebugKeySet("NoCosmic");
        repair.RunMultiShot(p, cosmic);
    }
    if (log)
        std::fclose(log);
}

void CNoiseInterface::RunCFShotHotPixelNr(sRawCrop* crop)
{
    CShotHotPixelRepair repair;
    RunCFShotHotPixelNr(crop, repair);
}

void CNoiseInterface::RunCFShotHotPixelNr(sRawCrop* crop, CShotHotPixelRepair& repair)
{
    sShotRepairFigures f;
    std::FILE* log = nullptr;
    if (!ShotRepairPreamble(crop, "RunCFShotHotPixelNr", f, log))
        return;
    sHotPixelNrParams p;
    FillShared(*crop, f, p);
    p.fRect = &crop->fRawBufferRect;
    repair.RunCFShot(p);
    if (log)
        std::fclose(log);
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
