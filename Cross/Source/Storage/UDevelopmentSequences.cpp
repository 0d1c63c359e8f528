/*
 * Runs the two stage orders that turn one raw crop into 16-bit RGB. A single shot is corrected on
 * its mosaic, demosaiced into the output and then corrected as RGB. A capture of several shots is
 * merged into the output first, unless its buffer already holds RGB, and then takes noise
 * reduction, lens correction, recovery and sharpening. Both orders call their steps through a
 * stages object, whose methods hand the work to the modules, and share the development's white
 * level, lens flags and success flag, so a step sees what earlier steps left there. A return of
 * false ends the development at once, while a cleared fSuccess lets the order run to its end.
 */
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
#include "UMatrix3x3.h"
#include "UMultiShot.h"
#include "UNoiseReduction.h"
#include "URGBNoiseReduction.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// These are indices into the debugValue table, not values: the entry at each index is the
// developer's setting that the code below reads.
constexpr int32_t kColumnTestDebugValue = 8;
constexpr int32_t kDemosaicDebugValue = 36;
constexpr int32_t kGreenBalanceDebugValue = 40;

// Without queues there is nobody to ask for a stop, so the development then runs through.
bool IsCancelled(const sDevelopment& development)
{
    return development.fQueues && development.fQueues->IsAborted();
}

// The timeline is optional here, so a sequence can also be run without the frame that starts it.
void Mark(sDevelopment& development, const char* checkpoint)
{
    if (development.fTimeline)
        development.fTimeline->Mark(checkpoint);
}

void StoredPreviewSize(CRawImageFile* document, int32_t& width, int32_t& height)
{
    // The size is 0 x 0 without a document, and again when the query fails, which discards
    // whatever a failed call may have written into the two references.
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
    // The double modulo brings negative angles into range: -90 gives -90, then 90, and 270 gives
    // 90 as well. Quarter turns swap the sides, while 0 and 180 keep them.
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
    // CorrectColumn takes its origin, row, column and mark row in raw coordinates, so this one
    // includes the rectangle's top.
    const int32_t middleRow = (rect.fTop + rect.fBottom) / 2;
    // Here y counts from the buffer's first row, unlike the row number given to CorrectColumn,
    // which adds rect.fTop. Samples inside a row are reached by subtracting `left` from the raw
    // column.
    const auto row = [&](int32_t y) { return crop.fBuffer + size_t(y) * size_t(width); };

    // Ten rows at the top and bottom stay untouched. A height of 21 is the least that leaves a row
    // to work on: y runs from 10 to 10.
    if (IsDebugKeySet("MakeBadColumns") && height >= 21)
        for (int32_t x = left + 50; x < right; x += 101)
            for (int32_t y = 10; y <= height - 11; ++y)
                stages.CorrectColumn(left, rect.fTop + y, row(y), width, x, middleRow, 0);

    if (debugValue[kColumnTestDebugValue] != 1)
        return;
    const int32_t middle = (left + right) / 2;
    // Two columns are tested, 19 apart. With a middle of 1000 the first pass damages column 990
    // and the second column 1009; the five-sample patterns start two columns earlier, at 988 and
    // 1007, so each is centred on its column.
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
        // The column is blackened from row 40 down to the middle only, while the repair below also
        // covers the lower half. Blackened and original samples can thus be compared after the
        // same repair. At a height of 82 exactly row 40 is blackened.
        if (height >= 82)
            for (int32_t y = 40; y <= height / 2 - 1; ++y)
                row(y)[column - left] = 0;
        // This has to follow the blackening, since it works on the samples left there. The mode
        // differs in sign between the passes, so the two columns show both variants side by side.
        if (height - 40 >= 41)
            for (int32_t y = 40; y <= height - 41; ++y)
                stages.CorrectColumn(left, rect.fTop + y, row(y), width, column, middleRow, pass == 0 ? -10 : 10);
    }
}

// The debug key beats the debug value, and a value outside 76 to 79 gives the normal treatment,
// kBloom. The caller needs the chosen treatment as well as the result, because it tolerates a
// failure of kForceGlobal alone.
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
    // Debug value 3 takes the crop from the buffer's first sample instead of from the sensor
    // rectangle. The same value also selects method 3 in ChooseDemosaicMethod unless a debug key
    // changes the method.
    const bool sensorOrigin = debugValue[kDemosaicDebugValue] == 3;
    const int32_t cropX = sensorOrigin ? 0 : crop.fSensorRect.fLeft - raw.fLeft;
    const int32_t cropY = sensorOrigin ? 0 : crop.fSensorRect.fTop - raw.fTop;
    // `wb` arrives divided by the smallest gain, so that factor goes back into the overall gain
    // here. Crop gains of 2.4, 1.2 and 1.8 arrive as 2, 1 and 1.5, and the gain becomes 1.2 times
    // the effective gain. With recovery the samples are only scaled by fClipScale, as the
    // recoverer applies the rest.
    const double smallest = std::min({crop.fGains[0], crop.fGains[1], crop.fGains[2]});
    const double gain = recovery ? crop.fClipScale : development.fEffectiveGain * smallest;
    sDcbContext context;
    // The two crop offsets are not neighbours in the argument list: cropX stands before the gain
    // and cropY after the black deviation. Swapping them would still compile, as both are
    // integers.
    bool ok = DcbInit(context, raw.GetWidth(), raw.GetHeight(), crop.fBuffer, crop.fCropRect, cropX, gain,
                      crop.fBlackSD, cropY, crop.fOrientation, wb, development.fColorNoiseRadius,
                      ChooseMoireLevel(crop), development.fOutput);
    // A failed initialisation skips the run, but the context is released in either case.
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
    // With debug value 3 the mosaic is shown instead of demosaiced, and the offsets below become
    // 0. As that value alone would select method 3, this needs a debug key that switches the
    // method to 2.
    inputs.fShowMosaic = debugValue[kDemosaicDebugValue] == 3;
    inputs.fBayerWidth = raw.GetWidth();
    inputs.fBayerHeight = raw.GetHeight();
    inputs.fBayer = crop.fBuffer;
    inputs.fRgbRect = crop.fCropRect;
    inputs.fXOffset = inputs.fShowMosaic ? 0 : crop.fSensorRect.fLeft - raw.fLeft;
    inputs.fYOffset = inputs.fShowMosaic ? 0 : crop.fSensorRect.fTop - raw.fTop;
    // As in the DCB demosaic, the smallest gain taken out of `wb` returns through the total gain,
    // except with recovery, where only the clip scale applies.
    const double smallest = std::min({crop.fGains[0], crop.fGains[1], crop.fGains[2]});
    inputs.fTotalGain = recovery ? crop.fClipScale : development.fEffectiveGain * smallest;
    inputs.fBlackSD = crop.fBlackSD;
    inputs.fRotation = IsDebugKeySet("cdmIO") ? 0 : crop.fOrientation;
    inputs.fMoireLevel = ChooseMoireLevel(crop);
    std::copy_n(wb, 3, inputs.fGains);
    inputs.fRgb = development.fOutput;
    inputs.fHighlightLevel = 0;
    // The white level is read here and not earlier because the noise reduction, which runs before
    // the demosaic, may have lowered it.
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
    // Method 3 is DCB, 2 is the correlation demosaic, and 1 and 255 share the interpolation below.
    // Another number writes nothing and answers false, which the sequence keeps in fSuccess.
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
    if (crop.fPackedOutput) {
        // Only the output rectangle, inside the crop by the same margin on every side, turned or not.
        const int32_t margin = crop.fOutputRect.fLeft - crop.fCropRect.fLeft;
        // The sensor rectangle shrinks with the destination so that both describe the same picture
        // part. If the output starts 8 pixels inside the crop, 8 pixels go from each side of the
        // sensor rectangle. This relies on the equal margins that CanDevelopPacked demands.
        args.fCropRect.Inset(margin, margin);
        args.fDestinationRect = crop.fOutputRect;
    }
    args.fRotation = crop.fOrientation;
    args.fPixelStep = 3;
    // Method 255 runs the same interpolation as method 1, but with level -1 in place of the colour
    // noise radius.
    args.fLevel = int16_t(method == 255 ? -1 : development.fColorNoiseRadius);
    args.fQueues = development.fQueues;
    args.fBlackSD = crop.fBlackSD;
    args.fScalePercent = crop.fScalePercent;
    if (recovery) {
        // The samples scaled to the 16-bit range only, the noise threshold with them.
        std::copy_n(wb, 3, args.fGains);
        args.fExposureGain = crop.fClipScale;
        args.fExposureFactor = 1;
        // The product rebuilds the gain that the recovery path leaves out, with the exposure gain
        // counted as at least 0.5 and the whole as at least 1. For a largest gain of 2, an
        // exposure gain of 1, an effective gain of 4 and a clip scale of 4 it is max(1, 8) / 4 =
        // 2.
        args.fNoiseDivisor =
            std::max(1.0, largestGain * std::max(0.5, crop.fExposureGain) * development.fEffectiveGain) /
            crop.fClipScale;
    } else {
        // Without recovery the full gains are used, not the normalised `wb`, so no smallest gain
        // has to be multiplied back in, unlike in the two demosaics above.
        std::copy_n(crop.fGains, 3, args.fGains);
        args.fExposureGain = development.fEffectiveGain;
        args.fExposureFactor = crop.fExposureGain;
        args.fNoiseDivisor = 0;
    }
    // A negative result of the interpolation means failure; zero and above count as success.
    return stages.Interpolate(args) >= 0;
}

}   // namespace

// Both sequences ask this before a lens stage. A type that is not listed gets no lens correction,
// whatever the lens information and flags say.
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

// Later tests override earlier ones: first the debug value, where 1 stands for the record's own
// method, then "filtDeb" by noise radius, then "UseCDM", then "UseDCB". With both of the last two
// set the result is 3. The number is not checked here; Demosaic refuses those it does not know.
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

// The debug key's value is rounded and passed on without a range check. The record's own level
// counts only from 0 to 5 and otherwise becomes 0, so a stored 7 gives 0.
int32_t ChooseMoireLevel(const sRawCrop& crop)
{
    if (IsDebugKeySet("MoireSupp"))
        return int32_t(std::lround(GetDebugKeyValue("MoireSupp")));
    return crop.fMoireRemoval >= 0 && crop.fMoireRemoval <= 5 ? crop.fMoireRemoval : 0;
}

// This overload runs the sequence with the real stages; the other one takes the stages from its
// caller, so that they can be replaced.
bool DevelopSingleShot(sDevelopment& development)
{
    CSingleShotStages stages;
    return DevelopSingleShot(development, stages);
}

// False comes back at once for a refused packed output, a failed noise reduction or a failed green
// balance. A failed demosaic is only noted in fSuccess, so a return of true means that the
// sequence reached its end, not that the picture was developed.
bool DevelopSingleShot(sDevelopment& development, CSingleShotStages& stages)
{
    sRawCrop& crop = *development.fCrop;
    // Tested before any stage runs, so a refusal leaves the mosaic and the output untouched.
    if (crop.fPackedOutput &&
        !CanDevelopPacked(crop, development.fColorNoiseRadius, development.fLensInfo, development.fLensFlags)) {
        DebugMessage("ProcessFullCrop: a packed output cannot take this development");
        return false;
    }

    // Developer column tests.
    try {
        // The column tests are a developer's aid: an exception from them is swallowed and the
        // development goes on.
        RunColumnTests(crop, stages);
    } catch (...) {
    }

    // Mosaic corrections.
    if ((crop.fRawFlags & 0x10) != 0 && crop.fCCDType == 6)
        stages.BalanceGreenRows(crop);
    if (CSensorArea::IsStitchedSensor(crop.fCCDType) && (crop.fStatus & 1) == 0)
        stages.CorrectSeam(crop, development.fDocument);
    const bool lensCapable = IsLensCapable(crop.fCCDType);
    // Lateral aberration is corrected on the mosaic, before the demosaic mixes neighbouring
    // samples of different colours. This stage does not ask for coefficients, while the RGB stage
    // does.
    const bool bayerLens = development.fLensInfo && (development.fLensFlags & 1) != 0 && lensCapable;
    // Noise reduction precedes the lens stage and the green balance, so both work on the reduced
    // samples. It also settles the white level that the recovery and the correlation demosaic read
    // later.
    if (crop.fNoiseBlur) {
        if (!stages.ReduceNoise(development)) {
            DebugMessage("Image Buffer allocation failure in CNoiseInterface!");
            return false;
        }
        Mark(development, "Noise");
    }
    if (bayerLens && !IsCancelled(development)) {
        stages.CorrectLensBayer(development, development.fLensInfo->HasTiltShift());
        // Clearing bit 0 keeps the RGB lens stage from correcting the aberration a second time. It
        // has to follow the call, which reads the flags, and precede the test for the RGB stage:
        // if bit 0 was the only one set, that stage is dropped.
        development.fLensFlags &= ~1;
        Mark(development, "Aberration");
    }
    const eGreenBalance treatment = ChooseGreenBalance();
    const bool balanced = stages.BalanceGreen(crop, treatment);
    // The forced global balance is a debug choice and its failure is ignored; a failure of another
    // treatment ends the development.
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
    // Dividing by the smallest gain leaves the lowest channel at 1 and the others above it: 2.4,
    // 1.2 and 1.8 become 2, 1 and 1.5. The test for a positive value prevents a division by zero.
    const double smallest = std::min({wb[0], wb[1], wb[2]});
    if (smallest != 1.0 && smallest > 0)
        for (double& gain : wb)
            gain /= smallest;
    const bool recovery = development.fRecoveryAmount > 0;
    double largest = 1;
    // The order matters: the recoverer receives the gains with the smallest at 1, and only
    // afterwards are they divided by the largest for the demosaic. 2, 1 and 1.5 then become 1, 0.5
    // and 0.75, so no channel gain exceeds 1, and `largest` keeps the 2 for the noise divisor.
    if (recovery) {
        stages.StartRecovery(wb, development);
        largest = std::max({wb[0], wb[1], wb[2]});
        if (largest > 1)
            for (double& gain : wb)
                gain /= largest;
        Mark(development, "Recovery");
    }
    // The result is stored instead of returned, so the stages below still run, among them
    // FinishRecovery, which frees the recoverer.
    development.fSuccess = Demosaic(development, stages, method, recovery, wb, largest);

    // RGB corrections.
    const int32_t width = crop.fCropRect.GetWidth(), height = crop.fCropRect.GetHeight();
    // From here on the stages treat the output as rows of the crop rectangle's width. A packed
    // output has shorter rows, which is why it was refused at the top if one of these stages would
    // have work to do.
    stages.RemoveDust(crop, development.fOutput, crop.fCropRect);
    Mark(development, "Dust");
    if (recovery) {
        Mark(development, "Interpolate-Recovery");
        // The recoverer was created from the mosaic before the demosaic and is now applied to the
        // RGB pixels, after the dust removal.
        stages.FinishRecovery(development.fOutput, width, height);
        Mark(development, "highlightRecoverer");
    }
    if (IsDebugKeySet("APFilter")) {
        stages.FilterAdaptive(development.fOutput, width, height);
        Mark(development, "APFilter");
    }
    // Shadow fill and clarity share one map. Without it neither is applied and the development
    // continues.
    if ((crop.fShadowFill != 0 || crop.fClarity != 0) && crop.fClarifyMap) {
        stages.ApplyClarity(development);
        Mark(development, "Clarity");
    }
    // Lens correction comes last because it may move pixels from the crop rectangle into the
    // output rectangle; the stages before it still work over the whole crop.
    if (rgbLens && !IsCancelled(development)) {
        stages.CorrectLensRGB(development, development.fLensInfo->HasTiltShift());
        Mark(development, "LensCorrection");
    }
    return true;
}

// ---- The multi-shot sequence ----

namespace {

// The merge kind of a number of samples per position or of shots: 4 -> 1, 16 -> 2, 6 -> 7.
int32_t MergeKind(int32_t count)
{
    // Used for two different counts: fBufferComponents tells how separate shots must be merged,
    // fShotCount how the finished capture is treated. A merged record with 3 components and 4
    // shots therefore still has kind 1. A count other than 4, 6 or 16 gives 0, which stands for an
    // unsupported one.
    return count == 4 ? 1 : count == 16 ? 2 : count == 6 ? 7 : 0;
}

// Where the positions come from when a capture names none (x, then y).
constexpr int8_t kDefaultShotX[16] = {3, 3, 1, 1, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2, 0, 0};
// Both tables are read with the same index: shot 0 lies at (3, 0), shot 1 at (3, 2) and shot 2 at
// (1, 0).
constexpr int8_t kDefaultShotY[16] = {0, 2, 0, 2, 1, 3, 1, 3, 0, 2, 0, 2, 1, 3, 1, 3};

// The active area: the sensor rectangle relative to the buffer's.
CXRect ActiveArea(const sRawCrop& crop)
{
    // The result indexes the buffer directly. If the sensor rectangle starts at column 20 and the
    // buffer at column 4, the active area starts at 16.
    CXRect area = crop.fSensorRect;
    area.Offset(-crop.fRawBufferRect.fLeft, -crop.fRawBufferRect.fTop);
    return area;
}

// The green-sharpening matrix (luma, two chroma rows) and its inverse.
constexpr double kYcc[3][3] = {{0.2989, 0.5866, 0.1145}, {-0.1687, -0.3312, 0.5}, {0.5, -0.4183, -0.0816}};

// The matrix must be invertible, as the determinant is not tested for zero; the one caller passes
// the constant kYcc. Input and result must be different arrays, because the entries are read while
// the result is written.
void Invert(const double m[3][3], double inverse[3][3])
{
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    for (int32_t i = 0; i < 3; ++i)
        for (int32_t j = 0; j < 3; ++j) {
            // Cofactor of (j, i) over the determinant.
            const int32_t r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
            // The cyclic indices already carry the cofactor's sign, so no alternating factor is
            // needed. For i = 0 and j = 1 this is m[2][1] * m[0][2] - m[2][2] * m[0][1], the
            // negated minor.
            inverse[i][j] = (m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0]) / det;
        }
}

// Fractions are cut off, not rounded: 1234.9 becomes 1234. Values outside the range stop at 0 and
// 65535 instead of wrapping around.
uint16_t Clip16(double value)
{
    return value >= 65535 ? uint16_t(0xFFFF) : value <= 0 ? uint16_t(0) : uint16_t(value);
}

// "GreenSharp": the inner pixels of the packed width x height output pull their luma toward
// their green where their colour is weak (and, with "GSUseBoarderDetect", where no edge is).
void SharpenGreen(uint16_t* output, int32_t width, int32_t height)
{
    // Only pixels with neighbours on every side are changed, and below three rows or columns there
    // are none.
    if (!output || width < 3 || height < 3)
        return;
    // Neighbours are read from this copy, since the output is overwritten pixel by pixel and would
    // otherwise feed sharpened values into the next edge test.
    const std::vector<uint16_t> copy(output, output + size_t(width) * size_t(height) * 3);
    const double lowKey = GetDebugKeyValue("gsLLimit"), highKey = GetDebugKeyValue("gsHLimit");
    // A key value of 0 selects the defaults of 1000 and 4000; other values are doubled, so 600
    // gives a limit of 1200.
    const double low = lowKey == 0 ? 1000 : 2 * lowKey, high = highKey == 0 ? 4000 : 2 * highKey;
    const bool edges = IsDebugKeySet("GSUseBoarderDetect");
    double inverse[3][3];
    Invert(kYcc, inverse);
    // Two corners and one middle add up to 1, so the weighted sum of three samples stays on the
    // scale of one sample.
    constexpr double kCorner = 0.369398062356219, kMiddle = 0.26120387528756195;
    auto green = [&](int32_t x, int32_t y) { return double(copy[(size_t(y) * width + x) * 3 + 1]); };
    for (int32_t y = 1; y < height - 1; ++y)
        for (int32_t x = 1; x < width - 1; ++x) {
            const uint16_t* p = &copy[(size_t(y) * width + x) * 3];
            const double r = p[0], g = p[1], b = p[2];
            const double Y = kYcc[0][0] * r + kYcc[0][1] * g + kYcc[0][2] * b;
            // A black pixel has no colour to weigh; it stays as it is.
            if (Y == 0)
                continue;
            double cb = kYcc[1][0] * r + kYcc[1][1] * g + kYcc[1][2] * b;
            double cr = kYcc[2][0] * r + kYcc[2][1] * g + kYcc[2][2] * b;
            const double c = (cb / Y) * (cb / Y) + (cr / Y) * (cr / Y);
            // Here c is the squared ratio of chroma to luma, and w is the share of the pixel's own
            // luma that is kept. At a ratio of 0.5 or more the luma stays as it is; at 0.2 c is
            // 0.04 and w is 0.4, so 60 percent comes from the green value.
            double w = c >= 0.25 ? 1.0 : 2 * std::sqrt(c);
            if (edges) {
                auto row = [&](int32_t yy) { return kCorner * green(x - 1, yy) + kMiddle * green(x, yy) + kCorner * green(x + 1, yy); };
                auto column = [&](int32_t xx) {
                    return kCorner * green(xx, y - 1) + kMiddle * green(xx, y) + kCorner * green(xx, y + 1);
                };
                const double e = std::fabs(row(y + 1) - row(y - 1)) + std::fabs(column(x + 1) - column(x - 1));
                // The weight falls from 1 at the low limit to 0 at the high one: with 1000 and
                // 4000, a difference of 2500 gives 0.5. As the larger weight wins, a pixel whose
                // green differences stay at or below the low limit keeps its luma.
                const double edge = e <= low ? 1.0 : e > high ? 0.0 : 1 - (e - low) / (high - low);
                w = std::max(w, edge);
            }
            const double luma = w * Y + (1 - w) * g;
            // Scaling the chroma by the same factor as the luma multiplies red, green and blue
            // alike, so the colour ratios survive. A luma raised from 1000 to 1100 raises each
            // channel by a tenth, apart from rounding and clipping.
            cb *= luma / Y;
            cr *= luma / Y;
            uint16_t* out = &output[(size_t(y) * width + x) * 3];
            for (int32_t k = 0; k < 3; ++k)
                out[k] = Clip16(inverse[k][0] * luma + inverse[k][1] * cb + inverse[k][2] * cr);
        }
}

// The merge of the separate shots into the output; false when the pre-processing or the
// finishing failed. The shot buffer is gone afterwards and the record's buffer is the output.
bool MergeShots(sDevelopment& development, CMultiShotStages& stages, int32_t kind)
{
    sRawCrop& crop = *development.fCrop;
    // The repair receives the whole record, so it runs before the black image is freed just below.
    stages.RepairHotPixels(crop, development.fQueues);
    if (crop.fBlackImageSize == 0)
        DebugMessage("Warning: crop->fBlackImageSize=%d", 0);
    delete[] reinterpret_cast<int16_t*>(crop.fBlackImage);
    // Pointer and size are cleared together after the delete, so a later release of the record
    // does not free the memory again. The other tables taken in this function are handled in the
    // same way.
    crop.fBlackImage = nullptr;
    crop.fBlackImageSize = 0;

    const int32_t components = crop.fBufferComponents;
    const int32_t width = crop.fRawBufferRect.GetWidth(), height = crop.fRawBufferRect.GetHeight();
    CMultiShot merge(kind, (crop.fRawFlags & 1) != 0, (crop.fRawFlags & 2) != 0, 0, nullptr);
    // At this point a row holds fWidth positions with one value per shot, hence the stride of
    // fWidth times the components. After the pre-processing the same object is pointed at the
    // output, which has three values per pixel.
    merge.SetBufferAndMode(crop.fBuffer, crop.fWidth * components, width, height, false);
    merge.SetActiveRect(ActiveArea(crop));

    int8_t x[16], y[16];
    std::copy(std::begin(kDefaultShotX), std::end(kDefaultShotX), x);
    std::copy(std::begin(kDefaultShotY), std::end(kDefaultShotY), y);
    if (crop.fMultiShotPosListSize != 0 && crop.fMultiShotPosList) {
        const auto* list = static_cast<const int16_t*>(crop.fMultiShotPosList);
        // The list holds x and y in turn, so its size is halved, and at most 16 pairs are read. A
        // list of 8 values sets shots 0 to 3; the remaining shots keep the default positions.
        const uint32_t pairs = std::min<uint32_t>(crop.fMultiShotPosListSize / 2, 16);
        for (uint32_t i = 0; i < pairs; ++i) {
            // Only the low byte counts, read as a signed number: 255 and -1 both become -1.
            x[i] = int8_t(uint8_t(list[2 * i] & 0xFF));
            y[i] = int8_t(uint8_t(list[2 * i + 1] & 0xFF));
        }
        delete[] static_cast<int16_t*>(crop.fMultiShotPosList);
        crop.fMultiShotPosList = nullptr;
        crop.fMultiShotPosListSize = 0;
    } else if (kind == 7) {
        // The six-shot adjustment applies to the default positions; positions named by the capture
        // are used as they stand.
        merge.FixSixShotPositions(x, y);
    }
    merge.SetShotPositions(x, y, 16);

    // 192 entries are three tables of 64 integers in a row: offsets, scales and divisors. With
    // another size the merge keeps the levels it was constructed with, and a warning is logged.
    if (crop.fHsMulti && crop.fHsMultiCnt == 192) {
        const auto* table = reinterpret_cast<const int32_t*>(crop.fHsMulti);
        std::copy(table, table + 64, merge.fLevelOffset);
        std::copy(table + 64, table + 128, merge.fLevelScale);
        std::copy(table + 128, table + 192, merge.fLevelDivisor);
        delete[] reinterpret_cast<int32_t*>(crop.fHsMulti);
        crop.fHsMulti = nullptr;
        crop.fHsMultiCnt = 0;
    } else {
        DebugMessage("Warning! HsMulti=NULL or HsMultiCnt=%d or ", int32_t(crop.fHsMultiCnt));
    }

    // The finalisation takes bit c for sensor column c and moves it by the area's left edge itself:
    // a map starting at the edge of a grown strip (left of the picture) would move it twice.
    merge.SetBadColumns(std::max(crop.fStoredWidth, crop.fSensorRect.GetWidth()), 0,
                        static_cast<int32_t*>(crop.fMsMultiCol), int32_t(crop.fMsMultiColCnt));
    // The pointer went to the merge just above and is dropped here without a delete, so the
    // record's release does not free it.
    crop.fMsMultiCol = nullptr;
    crop.fMsMultiColCnt = 0;

    bool preProcessed = false;
    // Six and sixteen shots are stored at half the rectangle's scale, so half its height is
    // passed. A rectangle 4000 rows high with an fWidth of 3000 is pre-processed as 3000 x 2000.
    // After a stop the call is skipped and counts as failed.
    if (!IsCancelled(development))
        preProcessed = stages.PreProcess(merge, kind, development.fOutput, crop.fWidth,
                                         components >= 6 ? height / 2 : height, crop);
    if (!preProcessed && kind == 2)
        DebugMessage("DevelopMultiShot: a capture of %d separate shots (kind %d) is not developed; only its merged "
                     "form is", components, kind);
    // The shots can be freed only now, since the pre-processing reads them. This also happens
    // after a failure or a stop, so the record points at the output on every path.
    if (crop.fOwnsBuffer)
        delete[] crop.fBuffer;
    // The output is the caller's: the record's release must never free it.
    crop.fOwnsBuffer = false;
    crop.fBuffer = development.fOutput;

    bool finished = false;
    if (preProcessed) {
        // From here fWidth counts output pixels, twice the positions of the half-scale shots: 3000
        // becomes 6000. The stride set below and the later stages depend on it, so the doubling
        // has to come first.
        if (components >= 6)
            crop.fWidth *= 2;
        merge.SetBufferAndMode(development.fOutput, crop.fWidth * 3, width, height, false);
        merge.SetActiveRect(ActiveArea(crop));
        finished = stages.Finalize(merge, kind, development.fOutput, crop, development.fQueues);
        if (crop.fBlemishList && crop.fBlemishDataSize == 0)
            DebugMessage("Warning: crop->fBlemishDataSize=%d", 0);
        // The finalisation has read the list by now. If the pre-processing failed, the list stays
        // with the record and ReleaseMultiShotTables, which the sequence calls next, is left to
        // deal with it.
        delete[] static_cast<int16_t*>(crop.fBlemishList);
        crop.fBlemishList = nullptr;
        crop.fBlemishDataSize = 0;
    }
    return preProcessed && finished;
}

}   // namespace

bool DevelopMultiShot(sDevelopment& development)
{
    CMultiShotStages stages;
    return DevelopMultiShot(development, stages);
}

// A failed step or a stop is remembered in `failed`; the main pixel steps are then skipped and the
// end clears fSuccess. The only direct return of false is for a shot count without a merge kind.
// Tables are released on every path, as that happens before this return.
bool DevelopMultiShot(sDevelopment& development, CMultiShotStages& stages)
{
    sRawCrop& crop = *development.fCrop;
    bool failed = false;
    bool merged = false;
    int32_t mergeKind = 0;
    if (IsCancelled(development)) {
        failed = true;
    } else if (crop.fBufferComponents >= 4) {
        // Four or more components mean that the shots still lie separately in the buffer. With
        // fewer the merge is skipped and the buffer is taken as RGB. `merged` records that the
        // merge ran here, which later decides the lens rectangles.
        mergeKind = MergeKind(crop.fBufferComponents);
        if (mergeKind == 0)
            DebugMessage("Unsupported nb of fBufferComponents=%d", crop.fBufferComponents);
        merged = true;
    }
    if (merged && !MergeShots(development, stages, mergeKind))
        failed = true;
    // What the merge did not take goes now.
    ReleaseMultiShotTables(crop);

    const int32_t kind = MergeKind(crop.fShotCount);
    if (kind == 0) {
        DebugMessage("unknown Capture using %d shots", int32_t(crop.fShotCount));
        return false;
    }
    // Both values are adjusted before the noise reduction, which receives them. A black deviation
    // of 10 becomes 15, and 7 becomes 11, as 10.5 is rounded up.
    if (crop.fShotCount == 6) {
        crop.fBlackSD = int32_t(std::lround(crop.fBlackSD * 1.5));
        crop.fNoiseFilterBias += 4;
    }
    if (!failed && IsCancelled(development))
        failed = true;

    const int32_t height = crop.fRawBufferRect.GetHeight();
    if (!failed && crop.fNoiseBlur) {
        const bool interpolateHighlights = development.fRecoveryAmount > 0 || IsDebugKeySet("InterpolHighlight");
        // The noise reduction is also given the black level, so skipping it leaves the subtraction
        // to be done here. The 64-bit count keeps the product of width, height and 3 from
        // overflowing.
        if (IsDebugKeySet("noNr")) {
            stages.SubtractOffset(crop.fBuffer, int64_t(crop.fWidth) * 3 * height, crop.fInputBlackLevel);
        } else {
            sRGBNrParams params;
            params.fImage = crop.fBuffer;
            params.fWidth = crop.fWidth;
            params.fHeight = height;
            params.fBlackOffset = crop.fInputBlackLevel;
            params.fNoiseFilterBias = crop.fNoiseFilterBias;
            params.fCorrectedBlackStdDev = crop.fBlackSD;
            params.fIntegrationTimeMs = crop.fExposureTimeMs;
            params.fDigitalGain = development.fEffectiveGain;
            params.fAnalogGain = crop.fAnalogGain;
            params.fSignShiftHint = interpolateHighlights;
            // Passed as a pointer so that the noise reduction can change the white level; the
            // highlight recovery further down reads the changed value.
            params.fWhiteLevel = &development.fWhiteLevel;
            params.fQueues = development.fQueues;
            params.fUseSimd = IsSimdEnabled() && !IsDebugKeySet("noSimd");
            // A stop during the noise reduction counts as a failure, even if the call itself
            // reports success.
            if (!stages.ReduceNoise(params) || IsCancelled(development))
                failed = true;
        }
    }
    Mark(development, "Noise");

    stages.RemoveDust(crop);
    Mark(development, "Dust");

    const bool lens = development.fLensInfo && development.fLensFlags != 0 &&
                      development.fLensInfo->HasCoefficients() && IsLensCapable(crop.fCCDType) &&
                      !IsCancelled(development);
    if (lens) {
        // The margin in pixels around the target rectangle: 2 for four shots, 4 for six and
        // sixteen.
        const int32_t m = crop.fShotCount == 4 ? 2 : 4;
        const CXRect from = merged ? crop.fCropRect : crop.fRawBufferRect;
        CXRect to = merged ? crop.fOutputRect : crop.fCropRect;
        // With tilt or shift the target grows only for a capture merged here and only when
        // distortion is corrected. The other path takes the output rectangle plus the margin in
        // either case: for four shots, columns 100 to 500 become 98 to 502.
        if (development.fLensInfo->HasTiltShift()) {
            if (merged && (development.fLensFlags & 2) != 0)
                to.Inset(-m, -m);
            stages.CorrectLensTiltShift(development, from, to);
        } else {
            to = crop.fOutputRect;
            to.Inset(-m, -m);
            stages.CorrectLens(development, from, to);
        }
    }
    Mark(development, "Aberration");

    if (IsDebugKeySet("APFilter")) {
        stages.FilterAdaptive(crop.fBuffer, crop.fRawBufferRect.GetWidth(), height);
        Mark(development, "APFilter");
    }
    if (!failed && IsCancelled(development))
        failed = true;

    double wb[3] = {crop.fGains[0], crop.fGains[1], crop.fGains[2]};
    // Without recovery the samples do not yet carry the white balance and the effective gain, so
    // the clarity step is given both as factors.
    double clarityFactor = development.fEffectiveGain;
    if (!failed && development.fRecoveryAmount > 0) {
        const double smallest = std::min({wb[0], wb[1], wb[2]});
        if (smallest != 1.0 && smallest > 0)
            for (double& g : wb)
                g /= smallest;
        stages.Recover(wb, development);
        // The recoverer has applied the gains to the samples. Setting them to 1 here, and leaving
        // them at 1 before the sharpening, keeps them from being applied twice.
        wb[0] = wb[1] = wb[2] = 1.0;
        clarityFactor = 1.0;
    }
    Mark(development, "Recovery");
    if (!failed && IsCancelled(development))
        failed = true;

    if ((crop.fShadowFill != 0 || crop.fClarity != 0) && crop.fClarifyMap) {
        const double gains[3] = {wb[0] * clarityFactor, wb[1] * clarityFactor, wb[2] * clarityFactor};
        stages.ApplyClarity(development, gains);
        Mark(development, "Clarity");
    }

    // The queues are asked once more, so a stop during the clarity step still prevents the final
    // stage from running.
    bool success = !failed && !IsCancelled(development);
    const CXRect active = ActiveArea(crop);
    // An empty or inverted area counts as 0 x 0, so the loops below do nothing.
    const int32_t activeWidth = std::max(active.GetWidth(), 0), activeHeight = std::max(active.GetHeight(), 0);
    if (success) {
        if (IsDebugKeySet("NoMicroProcess")) {
            // In place: the packed rows never overtake the rows they come from.
            const double gains[3] = {crop.fGains[0] * development.fEffectiveGain,
                                     crop.fGains[1] * development.fEffectiveGain,
                                     crop.fGains[2] * development.fEffectiveGain};
            uint16_t* out = development.fOutput;
            for (int32_t y = 0; y < activeHeight; ++y) {
                // The source row is found with the buffer's full width, while the output advances
                // by the active width only. That packs the rows without gaps.
                const uint16_t* in =
                    crop.fBuffer + (int64_t(active.fTop + y) * crop.fWidth + active.fLeft) * 3;
                for (int32_t i = 0; i < activeWidth * 3; ++i)
                    *out++ = Clip16(in[i] * gains[i % 3]);
            }
        } else {
            // The object used for merging ended with MergeShots, and an already merged record
            // never had one. This one works on three values per pixel, and its kind comes from the
            // shot count.
            CMultiShot merge(kind, (crop.fRawFlags & 1) != 0, (crop.fRawFlags & 2) != 0, 0, nullptr);
            merge.SetBufferAndMode(crop.fBuffer, crop.fWidth * 3, crop.fRawBufferRect.GetWidth(), height, false);
            merge.SetActiveRect(active);
            merge.SetOutputRect(crop.fOutputRect);
            double gains[3] = {1, 1, 1};
            if (development.fRecoveryAmount <= 0)
                for (int32_t c = 0; c < 3; ++c)
                    gains[c] = crop.fGains[c] * development.fEffectiveGain;
            const double smallest = std::min({gains[0], gains[1], gains[2]});
            // Gains below 1 are raised so that the smallest is 1 during sharpening, and the output
            // is lowered by the same factor afterwards. Gains of 0.8, 1.6 and 1 become 1, 2 and
            // 1.25; an output value of 40000 then ends as 32000.
            const bool scaled = smallest < 1 && smallest > 0;
            if (scaled)
                for (double& g : gains)
                    g /= smallest;
            success = stages.Sharpen(merge, development, gains);
            if (success && scaled) {
                // The sharpened output is treated as packed rows of the crop rectangle. The count
                // is 64 bits wide, and an empty rectangle gives 0.
                const int64_t count = int64_t(std::max(crop.fCropRect.GetWidth(), 0)) *
                                      std::max(crop.fCropRect.GetHeight(), 0) * 3;
                for (int64_t i = 0; i < count; ++i)
                    development.fOutput[i] = uint16_t(development.fOutput[i] * smallest);
            }
        }
    }
    if (IsDebugKeySet("GreenSharp"))
        SharpenGreen(development.fOutput, activeWidth, activeHeight);
    Mark(development, "Multishot");
    // Combined with the earlier value, so a success here cannot hide a failure noted before.
    development.fSuccess = development.fSuccess && success;
    return true;
}

CMultiShotStages::CMultiShotStages() = default;

CMultiShotStages::~CMultiShotStages() = default;

void CMultiShotStages::RepairHotPixels(sRawCrop& crop, CTaskQueues* queues)
{
    CNoiseInterface::RunMultiShotHotPixelNr(&crop, queues, 0);
}

bool CMultiShotStages::PreProcess(CMultiShot& merge, int32_t kind, uint16_t* output, int32_t width, int32_t height,
                                  const sRawCrop& crop)
{
    return merge.PreProcessShots(kind, output, width, height, crop.fRawBufferRect, crop.fStoredWidth,
                                 crop.fStoredHeight, crop.fBoundingBox);
}

bool CMultiShotStages::Finalize(CMultiShot& merge, int32_t kind, uint16_t* output, sRawCrop& crop,
                                CTaskQueues* queues)
{
    return merge.Finalize(kind, output, crop.fOrientation, crop.fRawBufferRect, crop.fSensorRect,
                          static_cast<const uint16_t*>(crop.fBlemishList), crop.fBlemishDataSize, crop.fStripIndex,
                          crop.fWidth, crop.fBoundingBox, queues);
}

void CMultiShotStages::SubtractOffset(uint16_t* buffer, int64_t count, int32_t offset)
{
    // Source and destination are the same buffer, so the subtraction works in place.
    CNoiseReduction::SubtractOffset(buffer, count, offset, buffer, nullptr);
}

bool CMultiShotStages::ReduceNoise(const sRGBNrParams& params)
{
    CRGBNoiseReduction noise(params);
    return noise.Run();
}

// The whole raw buffer is treated, since a multi-shot record already holds RGB there. The
// single-shot variant is given the output and the crop rectangle instead.
void CMultiShotStages::RemoveDust(sRawCrop& crop)
{
    RemoveDustRaw(&crop, crop.fBuffer, crop.fRawBufferRect);
}

void CMultiShotStages::CorrectLensTiltShift(sDevelopment& development, const CXRect& from, const CXRect& to)
{
    sRawCrop& crop = *development.fCrop;
    int32_t width = 0, height = 0;
    StoredPreviewSize(development.fDocument, width, height);
    // No capture area is passed, unlike for a single shot, because multi-shot images keep the
    // sensor's frame.
    CLensCorrection lens(crop.fCCDType, development.fLensInfo, uint32_t(development.fLensFlags), width, height,
                         crop.fOrientation, crop.fShotCount);
    lens.CorrectRGBArea(crop.fBuffer, from, to, development.fVignetteAmount);
}

void CMultiShotStages::CorrectLens(sDevelopment& development, const CXRect& from, const CXRect& to)
{
    sRawCrop& crop = *development.fCrop;
    CCorrectChromaticAberration lens(crop.fCCDType, development.fLensInfo, uint32_t(development.fLensFlags),
                                     uint8_t(crop.fShotCount), development.fImageWidth, development.fImageHeight);
    CXRect area = from;
    // The fall-off is corrected over the source rectangle first, and only then does the geometric
    // correction write its pixels into `to`.
    lens.CorrectIlluminationRGB(crop.fBuffer, from, area, development.fVignetteAmount);
    lens.CorrectRGB(crop.fBuffer, from, to);
}

void CMultiShotStages::FilterAdaptive(uint16_t* buffer, int32_t width, int32_t height)
{
    sAPFilter filter;
    // The filter needs a copy of the picture. Without one the step is skipped with a message and
    // the development goes on unfiltered.
    if (!APFilterInit(filter, buffer, width, height)) {
        DebugMessage("ProcessFullCrop: no copy for the adaptive filter; \"APFilter\" skipped for %d x %d pixels", width,
                     height);
        return;
    }
    APFilterRun(filter);
    APFilterFree(filter);
}

// As for one shot (StartRecovery): the merged samples are first taken to the 16-bit range by the
// crop's clip scale, and the recoverer applies the rest of the effective gain.
void CMultiShotStages::Recover(const double wb[3], sDevelopment& development)
{
    sRawCrop& crop = *development.fCrop;
    const int32_t height = crop.fRawBufferRect.GetHeight();
    if (crop.fClipScale != 1 && crop.fBuffer) {
        uint16_t* sample = crop.fBuffer;
        // Scaled in place and clipped. With a clip scale of 4 and an effective gain of 8, a sample
        // of 10000 becomes 40000 here, and the recoverer is given the remaining gain of 2.
        for (int64_t i = int64_t(crop.fWidth) * 3 * height; i > 0; --i, ++sample)
            *sample = Clip16(*sample * crop.fClipScale);
    }
    CHighlightRecoverer recoverer(wb, double(development.fRecoveryAmount), development.fWhiteLevel, false, crop.fBuffer,
                                  development.fEffectiveGain / crop.fClipScale, crop.fExposureGain, crop.fWidth,
                                  height);
    recoverer.Recover(crop.fWidth, height, crop.fBuffer, false, true);
}

void CMultiShotStages::ApplyClarity(sDevelopment& development, const double gains[3])
{
    const sRawCrop& crop = *development.fCrop;
    ApplyClarifyMap(crop.fBuffer, crop.fRawBufferRect, development.fImageHeight, crop.fClarifyMap,
                    Matrix3x1(gains[0], gains[1], gains[2]));
}

bool CMultiShotStages::Sharpen(CMultiShot& merge, sDevelopment& development, const double gains[3])
{
    const sRawCrop& crop = *development.fCrop;
    // The colour matrix carries the gains, so it is set before the sharpening. If it cannot be set
    // nothing is sharpened, and the sequence clears fSuccess.
    if (!merge.SetColorMatrix(gains, crop.fColorCorrection, nullptr))
        return false;
    return merge.ProcessSharpness(development.fOutput, development.fQueues, crop.fCCDType > 3, crop.fCCDType,
                                  development.fMicroParams);
}

CSingleShotStages::CSingleShotStages() = default;

// The recoverer is deleted here, where its class is complete, as its smart pointer needs. A
// sequence that ends between StartRecovery and FinishRecovery therefore does not leak it.
CSingleShotStages::~CSingleShotStages() = default;

// The leading :: picks the free function of the same name; without it the method would call
// itself. The same holds for BalanceGreenRows below.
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
    // The seam data comes from the document. Without one the seam is left as it is and the
    // development continues.
    if (!document) {
        DebugMessage("ProcessFullCrop: no document for the seam of CCD type %d", crop.fCCDType);
        return;
    }
    document->GetStitchInterface().ConditionallyApply(&crop, document->GetBackModel(), document, false);
}

bool CSingleShotStages::ReduceNoise(sDevelopment& development)
{
    bool result = false;
    // The constructor does the whole job and reports through `result`, which stays false if it is
    // never set. It also receives the address of the white level, so the caller sees a changed
    // level.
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
        // The mosaic has not been turned yet, so the rotation is 0 and the capture area is given
        // in raw coordinates. CorrectLensRGB passes the record's orientation instead, because the
        // demosaic has turned its picture.
        CLensCorrection lens(crop.fCCDType, development.fLensInfo, uint32_t(development.fLensFlags), width, height, 0,
                             crop.fShotCount, CaptureOnSensor(development.fDocument, crop, true, 0));
        lens.CorrectBayer(crop.fBuffer, crop.fRawBufferRect, crop.fRawBufferRect);
        return;
    }
    // Only the lateral part is requested on the mosaic; distortion and fall-off wait for the RGB
    // pixels in CorrectLensRGB.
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
        // The local balance is the fallback and runs only when the bloom suppression answers
        // false.
        return balance.SuppressBloomGG() || balance.BalanceLocal();
    case eGreenBalance::kBuildMap:
        if (!balance.BuildGridMap())
            return false;
        // The map is written before it is applied, so the file exists even if applying it fails.
        balance.WriteGridMap("GGMap");
        return balance.ApplyGridMap();
    case eGreenBalance::kReadMap:
        // Reading answers 0 for success, the opposite sense of the other calls here. After the map
        // has been applied it is written under a second name for comparison.
        if (balance.ReadGridMap("GGMap") != 0 || !balance.ApplyGridMap())
            return false;
        balance.WriteGridMap("GGMapCompare");
        return true;
    default:
        return balance.SuppressBloomGG();
    }
}

// The recoverer's levels, blend ranges and compression curve are set for samples that clip at
// the top of the 16-bit range: the demosaic takes the samples there by the crop's clip scale, and
// the recoverer's gain is what remains of the effective gain. Left in a 14-bit sensor's units, a
// white clipped in every channel lay far below every clip limit and blend start and kept the
// white-balance gains as its colour (pink), and the curve never reached white.
void CSingleShotStages::StartRecovery(const double gains[3], sDevelopment& development)
{
    const sRawCrop& crop = *development.fCrop;
    // Kept in the stages object across the demosaic until FinishRecovery uses and frees it, so
    // both calls must go to the same object.
    fRecoverer = std::make_unique<CHighlightRecoverer>(
        gains, double(development.fRecoveryAmount), development.fWhiteLevel, false, crop.fBuffer,
        development.fEffectiveGain / crop.fClipScale, crop.fExposureGain, crop.fWidth,
        crop.fRawBufferRect.GetHeight());
}

void CSingleShotStages::FinishRecovery(uint16_t* output, int32_t width, int32_t height)
{
    // Without a preceding StartRecovery nothing happens. The reset ends the recoverer, so a second
    // call has no effect.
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
    // As with DCB, the two offsets are apart in the argument list: the gain and the black
    // deviation stand between x and y.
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
    // The factors are 1 because the demosaic, or the recovery after it, has already applied the
    // gains to the output. The multi-shot version has to pass them.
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
    // The fall-off is corrected in place over the whole crop before the distortion step moves
    // pixels into the output rectangle. Each runs only if its flag is set, so without distortion
    // the pixels stay where they are.
    if ((flags & CCorrectChromaticAberration::kIllumination) != 0) {
        CXRect area = crop.fCropRect;
        lens.CorrectIlluminationRGB(development.fOutput, crop.fCropRect, area, development.fVignetteAmount);
    }
    if ((flags & CCorrectChromaticAberration::kDistortion) != 0)
        lens.CorrectRGB(development.fOutput, crop.fCropRect, crop.fOutputRect);
}
