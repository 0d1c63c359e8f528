#include "UStitchInterface.h"

#include "UDebugManager.h"
#include "URawCrop.h"
#include "USensorArea.h"
#include "UStream.h"

sStitchRecipe::sStitchRecipe() : stitchStrategy(FORCE_RE_DETECTION), poly{255, {0, 0, 0}} {}

sSplitRecipe::sSplitRecipe() : splitStrategy{FORCE_RE_DETECTION, FORCE_RE_DETECTION, FORCE_RE_DETECTION}
{
    for (auto& part : poly)
        for (sStitchPolynomial& channel : part)
            channel = {255, {0, 0, 0}};
}

CStitchInterface::~CStitchInterface()
{
    delete fStitchRecipe;
    fStitchRecipe = nullptr;
    delete fSplitRecipe;
    fSplitRecipe = nullptr;
}

bool CStitchInterface::ConditionallyApplyBuffer(uint16_t*, int32_t, int32_t, int32_t, const double*, double, double,
                                                int32_t, int32_t, int32_t ccdType, int32_t backModel, bool* detected)
{
    fBackModel = backModel;
    fRawImageFile = nullptr;
    if (detected)
        *detected = false;
    // No seam is corrected yet: a stitched sensor's answer says so.
    return !CSensorArea::IsStitchedSensor(ccdType);
}

bool CStitchInterface::ConditionallyApply(uint16_t* samples, int32_t width, int32_t height, int32_t phase,
                                          const double* blackDeviations, double temperature, double gain,
                                          int32_t deviationCount, int32_t blackLevel, int32_t ccdType, bool,
                                          int32_t backModel, bool* detected)
{
    return ConditionallyApplyBuffer(samples, width, height, phase, blackDeviations, temperature, gain, deviationCount,
                                    blackLevel, ccdType, backModel, detected);
}

// Until seams are detected, the decision is left to development.
bool CStitchInterface::IsCorrectionOff() const
{
    return true;
}

bool CStitchInterface::ConditionallyApply(sRawCrop* crop, int32_t backModel, CRawImageFile*, bool)
{
    fBackModel = backModel;
    fRawImageFile = nullptr;
    if (!crop)
        return false;
    if (!CSensorArea::IsStitchedSensor(crop->fCCDType))
        return true;
    DebugLog("CStitchInterface::ConditionallyApply - the seam of CCD type %d is not corrected", crop->fCCDType);
    return false;
}

namespace {

void WriteZeros(CStream& stream, int32_t doubles)
{
    for (int32_t i = 0; i < doubles; ++i)
        stream.WriteDouble(0.0);
}

void SkipDoubles(CStream& stream, int32_t doubles)
{
    for (int32_t i = 0; i < doubles; ++i)
        (void)stream.ReadDouble();
}

} // namespace

bool CStitchInterface::SaveCorrection(CStream* stream, int32_t ccdType, sStitchRecipe& recipe)
{
    if (!stream) {
        DebugLog("stream NULL in CStitchInterface::SaveCorrection");
        return false;
    }
    // A stitch-row sensor is evened out by split correction alone.
    if (CSensorArea::HasStitchRow(ccdType) || !CSensorArea::IsStitchedSensor(ccdType))
        recipe.stitchStrategy = 0;

    switch (recipe.stitchStrategy) {
    case 0:
        stream->WriteUInt8(0);
        return true;
    case 1:
        stream->WriteUInt8(1);
        for (double offset : recipe.offsets)
            stream->WriteDouble(offset);
        return true;
    case FORCE_RE_DETECTION:
        stream->WriteUInt8(FORCE_RE_DETECTION);
        WriteZeros(*stream, 4);
        return true;
    case 2:
    case 3:
        if (recipe.poly.order > MAXPOLYORDER) {
            DebugLog("Warning! model=%d stitchRecipe.poly.order=%d (MAXPOLYORDER=%d) in CStitchInterface::SaveCorrection()",
                     recipe.stitchStrategy, recipe.poly.order, MAXPOLYORDER);
            break;
        }
        stream->WriteUInt8(recipe.stitchStrategy);
        stream->WriteUInt8(recipe.poly.order);
        for (int32_t i = 0; i <= recipe.poly.order; ++i)
            stream->WriteDouble(recipe.poly.coefficients[i]);
        WriteZeros(*stream, MAXPOLYORDER - recipe.poly.order);
        return true;
    default:
        DebugLog("Warning! stitchStrategy %d in SaveCorrection()", recipe.stitchStrategy);
        break;
    }
    stream->WriteUInt8(FORCE_RE_DETECTION);
    WriteZeros(*stream, 4);
    return false;
}

bool CStitchInterface::ReadCorrection(int32_t recordVersion, int32_t ccdType, CStream* stream, sStitchRecipe& recipe,
                                      bool warn, bool* layoutKnown)
{
    if (layoutKnown)
        *layoutKnown = true;
    recipe.stitchStrategy = FORCE_RE_DETECTION;
    for (double& coefficient : recipe.poly.coefficients)
        coefficient = 0;
    if (recordVersion < 14)
        return true;
    if (!stream) {
        DebugMessage("stream NULL in CStitchInterface::ReadCorrection()");
        return false;
    }

    recipe.stitchStrategy = stream->ReadUInt8();
    if (CSensorArea::HasStitchRow(ccdType)) {
        recipe.stitchStrategy = 0;
        return true;
    }
    const uint8_t strategy = recipe.stitchStrategy;
    switch (strategy) {
    case 0:
        return true;
    case 1:
        for (double& offset : recipe.offsets)
            offset = stream->ReadDouble();
        return true;
    case 2:
    case 3: {
        recipe.poly.order = stream->ReadUInt8();
        if (recipe.poly.order > MAXPOLYORDER) {
            DebugMessage("Warning! model=%d stitchRecipe.poly.order=%d (MAXPOLYORDER=%d) in "
                         "CStitchInterface::ReadCorrection() -> Forcing redetection",
                         strategy, recipe.poly.order, MAXPOLYORDER);
            recipe.poly.order = 0;
            SkipDoubles(*stream, 3);
            recipe.stitchStrategy = FORCE_RE_DETECTION;
            return false;
        }
        for (int32_t i = 0; i <= recipe.poly.order; ++i)
            recipe.poly.coefficients[i] = stream->ReadDouble();
        SkipDoubles(*stream, MAXPOLYORDER - recipe.poly.order);
        return true;
    }
    case FORCE_RE_DETECTION:
        if (warn && CSensorArea::IsStitchedSensor(ccdType))
            DebugMessage("Warning! stitchStrategy=%d (FORCE_RE_DETECTION) in CStitchInterface::ReadCorrection()",
                         strategy);
        SkipDoubles(*stream, 4);
        return IsDebugKeySet("NoAutoStitchDetect");
    default:
        DebugMessage("Warning! stitchRecipe.stitchStrategy=%d in CStitchInterface::ReadCorrection()", strategy);
        DebugMessage("Warning! stitchStrategy=%d in CStitchInterface::ReadCorrection()", strategy);
        recipe.stitchStrategy = FORCE_RE_DETECTION;
        if (layoutKnown)
            *layoutKnown = false;
        return false;
    }
}
