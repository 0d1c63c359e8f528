#include "UDevelopmentSequences.h"
#include "UAPFilter.h"
#include "UClarify.h"

#include "UColumnInterpolation.h"
#include "UCorrectChromaticAberration.h"
#include "UDcbDemosaic.h"
#include "UDebugManager.h"
#include "UDemosaicCorrelat.h"
#include "UDevelopmentDriver.h"
#include "UDust2.h"
#include "UGGbalance.h"
#include "UHighlightRecoverer.h"
#include "UInterpolateDecimateRotate.h"
#include "ULensCorrection.h"
#include "ULensInfo.h"
#include "UNoiseInterface.h"
#include "URawCrop.h"
#include "URawImageFile.h"
#include "USensorArea.h"
#include "UStitchInterface.h"
#include "USystemHelpers.h"
#include "UTaskQueues.h"
#include "UTimeline.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int32_t kColumnTestDebugValue = 8;
constexpr int32_t kDemosaicDebugValue = 36;
constexpr int32_t kGreenBalanceDebugValue = 40;

// The sensors whose lens corrections are known.
bool IsLensCapable(int32_t ccdType)
{
    switch (ccdType) {
    case 4:
    case 6:
    case 8:
    case 9:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
        return true;
    default:
        return false;
    }
}

bool IsCancelled(const sDevelopment& development)
{
    return development.fQueues && development.fQueues->IsAborted();
}

void Mark(sDevelopment& development, const char* checkpoint)
{
    if (development.fTimeline)
        development.fTimeline->Mark(checkpoint);
}

void StoredPreviewSize(CRawImageFile* document, int32_t& width, int32_t& height)
{
    width = height = 0;
    if (document && !document->GetPreviewSize(false, width, height))
        width = height = 0;
}

// Where a single shot's image area lies, for the displacement map: on the mosaic the bounding
// box in raw coordinates; on the output (turned by `orientation`) the image from its origin.
// Multi-shot images and documents without a bounding box keep the sensor's frame (empty).
CXRect CaptureOnSensor(CRawImageFile* document, const sRawCrop& crop, bool mosaic, int32_t orientation)
{
    CXRect box;
    if (!document || crop.fShotCount > 1 || !document->GetBoundingBox(box) || box.IsEmpty())
        return CXRect();
    if (mosaic)
        return box;
    int32_t width = box.GetWidth(), height = box.GetHeight();
    if (((orientation % 180) + 180) % 180 == 90)
        std::swap(width, height);
    return CXRect(0, 0, width, height);
}

// The developer's column tests on the mosaic: damaged columns that the column repair rebuilds,
// to compare by eye. Every write stays inside fRawBufferRect, whatever its size.
void RunColumnTests(sRawCrop& crop, CSingleShotStages& stages)
{
    const CXRect& rect = crop.fRawBufferRect;
    const int32_t left = rect.fLeft, right = rect.fRight, width = rect.GetWidth(), height = rect.GetHeight();
    if (!crop.fBuffer || width <= 0 || height <= 0)
        return;
    const int32_t middleRow = (rect.fTop + rect.fBottom) / 2;
    const auto row = [&](int32_t y) { return crop.fBuffer + size_t(y) * size_t(width); };

    if (IsDebugKeySet("MakeBadColumns") && height >= 21)
        for (int32_t x = left + 50; x < right; x += 101)
            for (int32_t y = 10; y <= height - 11; ++y)
                stages.CorrectColumn(left, rect.fTop + y, row(y), width, x, middleRow, 0);

    if (debugValue[kColumnTestDebugValue] != 1)
        return;
    const int32_t middle = (left + right) / 2;
    for (int32_t pass = 0; pass < 2; ++pass) {
        const int32_t column = middle - 10 + 19 * pass;
        if (column <= left || column >= right)
            continue;
        // A bright and dark pattern above the damaged column; a rectangle too small for it
        // keeps the part that fits.
        static constexpr uint16_t kPattern[5] = {32000, 0, 32000, 0, 32000};
        const int32_t first = middle - 12 + 19 * pass;
        for (int32_t y = 10; y <= std::min(39, height - 1); ++y)
            for (int32_t i = 0; i < 5; ++i)
                if (first + i >= left && first + i < right)
                    row(y)[first + i - left] = kPattern[i];
        if (height >= 82)
            for (int32_t y = 40; y <= height / 2 - 1; ++y)
                row(y)[column - left] = 0;
        if (height - 40 >= 41)
            for (int32_t y = 40; y <= height - 41; ++y)
                stages.CorrectColumn(left, rect.fTop + y, row(y), width, column, middleRow, pass == 0 ? -10 : 10);
    }
}

eGreenBalance ChooseGreenBalance()
{
    if (IsDebugKeySet("ForceGGBalance"))
        return eGreenBalance::kForceGlobal;
    switch (debugValue[kGreenBalanceDebugValue]) {
    case 76:
        return eGreenBalance::kNone;
    case 77:
        return eGreenBalance::kBloomOrLocal;
    case 78:
        return eGreenBalance::kBuildMap;
    case 79:
        return eGreenBalance::kReadMap;
    default:
        return eGreenBalance::kBloom;
    }
}

// The DCB demosaic of the whole raw rectangle, its crop written into the output.
bool DemosaicDcb(sDevelopment& development, CSingleShotStages& stages, bool recovery, const double wb[3])
{
    sRawCrop& crop = *development.fCrop;
    const CXRect& raw = crop.fRawBufferRect;
    // The demosaic takes red at the first sample of its buffer.
    if ((raw.fLeft & 1) != 0 || (raw.fTop & 1) != 0) {
        DebugMessage("ProcessFullCrop: DCB demosaic refused: the raw buffer starts at an odd position (%d, %d)",
                     raw.fLeft, raw.fTop);
        return false;
    }
    const bool sensorOrigin = debugValue[kDemosaicDebugValue] == 3;
    const int32_t cropX = sensorOrigin ? 0 : crop.fSensorRect.fLeft - raw.fLeft;
    const int32_t cropY = sensorOrigin ? 0 : crop.fSensorRect.fTop - raw.fTop;
    const double smallest = std::min({crop.fGains[0], crop.fGains[1], crop.fGains[2]});
    const double gain = recovery ? 1.0 : development.fEffectiveGain * smallest;
    sDcbContext context;
    bool ok = DcbInit(context, raw.GetWidth(), raw.GetHeight(), crop.fBuffer, crop.fCropRect, cropX, gain,
                      crop.fBlackSD, cropY, crop.fOrientation, wb, development.fColorNoiseRadius,
                      ChooseMoireLevel(crop), development.fOutput);
    ok = ok && stages.RunDcb(context);
    DcbRelease(context);
    return ok;
}

// The correlation demosaic of the whole raw rectangle, its crop written into the output.
bool DemosaicCorrelat(sDevelopment& development, CSingleShotStages& stages, bool recovery, const double wb[3])
{
    sRawCrop& crop = *development.fCrop;
    const CXRect& raw = crop.fRawBufferRect;
    // The demosaic takes red at the first sample of its buffer.
    if ((raw.fLeft & 1) != 0 || (raw.fTop & 1) != 0) {
        DebugMessage("ProcessFullCrop: correlation demosaic refused: the raw buffer starts at an odd position (%d, %d)",
                     raw.fLeft, raw.fTop);
        return false;
    }
    sCorrelatInputs inputs;
    inputs.fShowMosaic = debugValue[kDemosaicDebugValue] == 3;
    inputs.fBayerWidth = raw.GetWidth();
    inputs.fBayerHeight = raw.GetHeight();
    inputs.fBayer = crop.fBuffer;
    inputs.fRgbRect = crop.fCropRect;
    inputs.fXOffset = inputs.fShowMosaic ? 0 : crop.fSensorRect.fLeft - raw.fLeft;
    inputs.fYOffset = inputs.fShowMosaic ? 0 : crop.fSensorRect.fTop - raw.fTop;
    const double smallest = std::min({crop.fGains[0], crop.fGains[1], crop.fGains[2]});
    inputs.fTotalGain = recovery ? 1.0 : development.fEffectiveGain * smallest;
    inputs.fBlackSD = crop.fBlackSD;
    inputs.fRotation = IsDebugKeySet("cdmIO") ? 0 : crop.fOrientation;
    inputs.fMoireLevel = ChooseMoireLevel(crop);
    std::copy_n(wb, 3, inputs.fGains);
    inputs.fRgb = development.fOutput;
    inputs.fHighlightLevel = 0;
    inputs.fClipLevel = development.fWhiteLevel;
    inputs.fMoireSimd = IsDebugKeySet("MoireSimd");
    inputs.fQueues = development.fQueues;
    return stages.RunCorrelat(inputs);
}

// The demosaic of `method` into the output.
bool Demosaic(sDevelopment& development, CSingleShotStages& stages, int32_t method, bool recovery, const double wb[3],
              double largestGain)
{
    sRawCrop& crop = *development.fCrop;
    if (method == 3)
        return DemosaicDcb(development, stages, recovery, wb);
    if (method == 2)
        return DemosaicCorrelat(development, stages, recovery, wb);
    if (method != 1 && method != 255) {
        DebugMessage("ProcessFullCrop: demosaic method %d demosaics nothing", method);
        return false;
    }
    // The driver's words map onto the interpolation's by meaning: the sensor rectangle is the
    // rectangle to produce, the crop rectangle the destination, the gain factor the exposure
    // gain, the exposure gain the exposure factor and the clip level the noise divisor.
    sInterpolateDecimateRotateArgs args;
    args.fSource = crop.fBuffer;
    args.fSourceRect = crop.fRawBufferRect;
    args.fCropRect = crop.fSensorRect;
    args.fDestination = development.fOutput;
    args.fDestinationRect = crop.fCropRect;
    args.fRotation = crop.fOrientation;
    args.fPixelStep = 3;
    args.fLevel = int16_t(method == 255 ? -1 : development.fColorNoiseRadius);
    args.fQueues = development.fQueues;
    args.fBlackSD = crop.fBlackSD;
    args.fScalePercent = crop.fScalePercent;
    if (recovery) {
        std::copy_n(wb, 3, args.fGains);
        args.fExposureGain = 1;
        args.fExposureFactor = 1;
        args.fNoiseDivisor =
            std::max(1.0, largestGain * std::max(0.5, crop.fExposureGain) * development.fEffectiveGain);
    } else {
        std::copy_n(crop.fGains, 3, args.fGains);
        args.fExposureGain = development.fEffectiveGain;
        args.fExposureFactor = crop.fExposureGain;
        args.fNoiseDivisor = 0;
    }
    return stages.Interpolate(args) >= 0;
}

}   // namespace

int32_t ChooseDemosaicMethod(const sRawCrop& crop, int32_t colorNoiseRadius)
{
    int32_t method = debugValue[kDemosaicDebugValue];
    if (method == 1)
        method = crop.fDemosaicMethod;
    if (IsDebugKeySet("filtDeb")) {
        if (colorNoiseRadius == 1)
            method = 3;
        else if (colorNoiseRadius == 2)
            method = 2;
    }
    if (IsDebugKeySet("UseCDM"))
        method = 2;
    if (IsDebugKeySet("UseDCB"))
        method = 3;
    return method;
}

int32_t ChooseMoireLevel(const sRawCrop& crop)
{
    if (IsDebugKeySet("MoireSupp"))
        return int32_t(std::lround(GetDebugKeyValue("MoireSupp")));
    return crop.fMoireRemoval >= 0 && crop.fMoireRemoval <= 5 ? crop.fMoireRemoval : 0;
}

bool DevelopSingleShot(sDevelopment& development)
{
    CSingleShotStages stages;
    return DevelopSingleShot(development, stages);
}

bool DevelopSingleShot(sDevelopment& development, CSingleShotStages& stages)
{
    sRawCrop& crop = *development.fCrop;

    // Developer column tests.
    try {
        RunColumnTests(crop, stages);
    } catch (...) {
    }

    // Mosaic corrections.
    if ((crop.fRawFlags & 0x10) != 0 && crop.fCCDType == 6)
        stages.BalanceGreenRows(crop);
    if (CSensorArea::IsStitchedSensor(crop.fCCDType) && (crop.fStatus & 1) == 0)
        stages.CorrectSeam(crop, development.fDocument);
    const bool lensCapable = IsLensCapable(crop.fCCDType);
    const bool bayerLens = development.fLensInfo && (development.fLensFlags & 1) != 0 && lensCapable;
    if (crop.fNoiseBlur) {
        if (!stages.ReduceNoise(development)) {
            DebugMessage("Image Buffer allocation failure in CNoiseInterface!");
            return false;
        }
        Mark(development, "Noise");
    }
    if (bayerLens && !IsCancelled(development)) {
        stages.CorrectLensBayer(development, development.fLensInfo->HasTiltShift());
        development.fLensFlags &= ~1;
        Mark(development, "Aberration");
    }
    const eGreenBalance treatment = ChooseGreenBalance();
    const bool balanced = stages.BalanceGreen(crop, treatment);
    if (!balanced && treatment != eGreenBalance::kForceGlobal) {
        DebugMessage("Image Buffer allocation failure in CGGbalance!");
        return false;
    }
    Mark(development, "GGBalance");

    // Demosaic, with the highlight recovery set up around it.
    const bool rgbLens =
        development.fLensInfo && development.fLensFlags != 0 && development.fLensInfo->HasCoefficients() && lensCapable;
    const int32_t method = ChooseDemosaicMethod(crop, development.fColorNoiseRadius);
    double wb[3] = {crop.fGains[0], crop.fGains[1], crop.fGains[2]};
    const double smallest = std::min({wb[0], wb[1], wb[2]});
    if (smallest != 1.0 && smallest > 0)
        for (double& gain : wb)
            gain /= smallest;
    const bool recovery = development.fRecoveryAmount > 0;
    double largest = 1;
    if (recovery) {
        stages.StartRecovery(wb, development);
        largest = std::max({wb[0], wb[1], wb[2]});
        if (largest > 1)
            for (double& gain : wb)
                gain /= largest;
        Mark(development, "Recovery");
    }
    development.fSuccess = Demosaic(development, stages, method, recovery, wb, largest);

    // RGB corrections.
    const int32_t width = crop.fCropRect.GetWidth(), height = crop.fCropRect.GetHeight();
    stages.RemoveDust(crop, development.fOutput, crop.fCropRect);
    Mark(development, "Dust");
    if (recovery) {
        Mark(development, "Interpolate-Recovery");
        stages.FinishRecovery(development.fOutput, width, height);
        Mark(development, "highlightRecoverer");
    }
    if (IsDebugKeySet("APFilter")) {
        stages.FilterAdaptive(development.fOutput, width, height);
        Mark(development, "APFilter");
    }
    if ((crop.fShadowFill != 0 || crop.fClarity != 0) && crop.fClarifyMap) {
        stages.ApplyClarity(development);
        Mark(development, "Clarity");
    }
    if (rgbLens && !IsCancelled(development)) {
        stages.CorrectLensRGB(development, development.fLensInfo->HasTiltShift());
        Mark(development, "LensCorrection");
    }
    return true;
}

bool DevelopMultiShot(sDevelopment& development)
{
    const int32_t shots = development.fCrop->fShotCount;
    if (shots != 4 && shots != 6 && shots != 16) {
        DebugMessage("unknown Capture using %d shots", shots);
        return false;
    }
    DebugMessage("ProcessFullCrop: multi-shot development of %d shots is not built", shots);
    return false;
}

CSingleShotStages::CSingleShotStages() = default;

CSingleShotStages::~CSingleShotStages() = default;

void CSingleShotStages::CorrectColumn(int32_t origin, int32_t row, uint16_t* rowPixels, int32_t stride, int32_t column,
                                      int32_t markRow, int32_t mode)
{
    ::CorrectColumn(origin, row, rowPixels, stride, column, markRow, mode);
}

void CSingleShotStages::BalanceGreenRows(sRawCrop& crop)
{
    ::BalanceGreenRows(crop);
}

void CSingleShotStages::CorrectSeam(sRawCrop& crop, CRawImageFile* document)
{
    if (!document) {
        DebugMessage("ProcessFullCrop: no document for the seam of CCD type %d", crop.fCCDType);
        return;
    }
    document->GetStitchInterface().ConditionallyApply(&crop, document->GetBackModel(), document, false);
}

bool CSingleShotStages::ReduceNoise(sDevelopment& development)
{
    bool result = false;
    CNoiseInterface noise(development.fCrop, &development.fWhiteLevel, development.fDocument, development.fQueues,
                          IsSimdEnabled(), &result);
    return result;
}

void CSingleShotStages::CorrectLensBayer(sDevelopment& development, bool tiltShift)
{
    sRawCrop& crop = *development.fCrop;
    if (tiltShift) {
        int32_t width = 0, height = 0;
        StoredPreviewSize(development.fDocument, width, height);
        CLensCorrection lens(crop.fCCDType, development.fLensInfo, uint32_t(development.fLensFlags), width, height, 0,
                             crop.fShotCount, CaptureOnSensor(development.fDocument, crop, true, 0));
        lens.CorrectBayer(crop.fBuffer, crop.fRawBufferRect, crop.fRawBufferRect);
        return;
    }
    CCorrectChromaticAberration lens(crop.fCCDType, development.fLensInfo, CCorrectChromaticAberration::kLateral, 1, 0,
                                     0);
    lens.CorrectBayer(crop.fBuffer, crop.fRawBufferRect, crop.fRawBufferRect);
}

bool CSingleShotStages::BalanceGreen(sRawCrop& crop, eGreenBalance treatment)
{
    if (treatment == eGreenBalance::kNone)
        return true;
    CGGbalance balance(crop);
    switch (treatment) {
    case eGreenBalance::kForceGlobal:
        return balance.BalanceGlobal();
    case eGreenBalance::kBloomOrLocal:
        return balance.SuppressBloomGG() || balance.BalanceLocal();
    case eGreenBalance::kBuildMap:
        if (!balance.BuildGridMap())
            return false;
        balance.WriteGridMap("GGMap");
        return balance.ApplyGridMap();
    case eGreenBalance::kReadMap:
        if (balance.ReadGridMap("GGMap") != 0 || !balance.ApplyGridMap())
            return false;
        balance.WriteGridMap("GGMapCompare");
        return true;
    default:
        return balance.SuppressBloomGG();
    }
}

void CSingleShotStages::StartRecovery(const double gains[3], sDevelopment& development)
{
    const sRawCrop& crop = *development.fCrop;
    fRecoverer = std::make_unique<CHighlightRecoverer>(
        gains, double(development.fRecoveryAmount), development.fWhiteLevel, false, crop.fBuffer,
        development.fEffectiveGain, crop.fExposureGain, crop.fWidth, crop.fRawBufferRect.GetHeight());
}

void CSingleShotStages::FinishRecovery(uint16_t* output, int32_t width, int32_t height)
{
    if (fRecoverer)
        fRecoverer->Recover(width, height, output, false, false);
    fRecoverer.reset();
}

int32_t CSingleShotStages::Interpolate(const sInterpolateDecimateRotateArgs& args)
{
    return InterpolateDecimateRotate(args);
}

bool CSingleShotStages::RunDcb(sDcbContext& context)
{
    return DcbRun(context);
}

bool CSingleShotStages::RunCorrelat(const sCorrelatInputs& in)
{
    CDemosaicCorrelat demosaic(in.fBayerWidth, in.fBayerHeight, in.fBayer, in.fRgbRect, in.fXOffset, in.fTotalGain,
                               in.fBlackSD, in.fYOffset, in.fRotation, in.fMoireLevel, in.fGains, in.fRgb,
                               in.fHighlightLevel, in.fClipLevel, nullptr, in.fMoireSimd, in.fQueues);
    return in.fShowMosaic ? demosaic.ShowMosaic(false) : demosaic.Run();
}

void CSingleShotStages::RemoveDust(sRawCrop& crop, uint16_t* output, const CXRect& rect)
{
    RemoveDustRaw(&crop, output, rect);
}

void CSingleShotStages::FilterAdaptive(uint16_t* output, int32_t width, int32_t height)
{
    sAPFilter filter;
    if (!APFilterInit(filter, output, width, height)) {
        DebugMessage("ProcessFullCrop: no copy for the adaptive filter; \"APFilter\" skipped for %d x %d pixels", width,
                     height);
        return;
    }
    APFilterRun(filter);
    APFilterFree(filter);
}

void CSingleShotStages::ApplyClarity(sDevelopment& development)
{
    const sRawCrop& crop = *development.fCrop;
    ApplyClarifyMap(development.fOutput, crop.fCropRect, development.fImageHeight, crop.fClarifyMap,
                    Matrix3x1(1, 1, 1));
}

void CSingleShotStages::CorrectLensRGB(sDevelopment& development, bool tiltShift)
{
    sRawCrop& crop = *development.fCrop;
    const uint32_t flags = uint32_t(development.fLensFlags);
    if (tiltShift) {
        int32_t width = 0, height = 0;
        StoredPreviewSize(development.fDocument, width, height);
        CLensCorrection lens(crop.fCCDType, development.fLensInfo, flags, width, height, crop.fOrientation,
                             crop.fShotCount, CaptureOnSensor(development.fDocument, crop, false, crop.fOrientation));
        lens.CorrectRGB(development.fOutput, crop.fCropRect, crop.fOutputRect, development.fVignetteAmount);
        return;
    }
    CCorrectChromaticAberration lens(crop.fCCDType, development.fLensInfo, flags, 4, development.fImageWidth,
                                     development.fImageHeight);
    if ((flags & CCorrectChromaticAberration::kIllumination) != 0) {
        CXRect area = crop.fCropRect;
        lens.CorrectIlluminationRGB(development.fOutput, crop.fCropRect, area, development.fVignetteAmount);
    }
    if ((flags & CCorrectChromaticAberration::kDistortion) != 0)
        lens.CorrectRGB(development.fOutput, crop.fCropRect, crop.fOutputRect);
}
