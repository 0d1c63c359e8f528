#include "UStitchInterface.h"

#include "UDebugManager.h"
#include "UMutex.h"
#include "URawCaptureInfo.h"
#include "URawCrop.h"
#include "URawImageFile.h"
#include "USensorArea.h"
#include "USplitCorrection.h"
#include "UStitchCorrection.h"
#include "UStream.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

sStitchRecipe::sStitchRecipe() : stitchStrategy(FORCE_RE_DETECTION), poly{255, {0, 0, 0}} {}

sSplitRecipe::sSplitRecipe() : splitStrategy{FORCE_RE_DETECTION, FORCE_RE_DETECTION, FORCE_RE_DETECTION}
{
    for (auto& part : poly)
        for (sStitchPolynomial& channel : part)
            channel = {255, {0, 0, 0}};
}

CStitchInterface::CStitchInterface() : fMutex(NewMutex()) {}

CStitchInterface::~CStitchInterface()
{
    delete fStitchRecipe;
    fStitchRecipe = nullptr;
    delete fSplitRecipe;
    fSplitRecipe = nullptr;
    delete fMutex;
    fMutex = nullptr;
}

namespace {

constexpr double kStitchLimit = 128.0;
constexpr double kSplitLimit = 512.0;

// Whether a stored polynomial stays within the limit at 0 and at 1024; a value that is not a
// number never does.
bool WithinLimit(const sStitchPolynomial& poly, double limit)
{
    for (const double x : {0.0, 1024.0}) {
        const double value = poly.coefficients[0] + poly.coefficients[1] * x + poly.coefficients[2] * x * x;
        if (!(std::fabs(value) <= limit))
            return false;
    }
    return true;
}

// A stored polynomial as the correction objects take it.
sPolynomialRecord ToRecord(const sStitchPolynomial& poly)
{
    sPolynomialRecord record;
    record.order = poly.order;
    record.coefficients.assign(poly.coefficients, poly.coefficients + poly.order + 1);
    return record;
}

// A fitted polynomial into a stored one; false when it does not fit the three places.
bool FromRecord(const sPolynomialRecord& record, sStitchPolynomial& poly)
{
    if (record.order < 0 || record.order > MAXPOLYORDER || record.coefficients.size() < size_t(record.order) + 1)
        return false;
    poly = {uint8_t(record.order), {0, 0, 0}};
    for (int32_t k = 0; k <= record.order; ++k)
        poly.coefficients[k] = record.coefficients[size_t(k)];
    return true;
}

void MarkPartForDetection(sSplitRecipe& recipe, int32_t part)
{
    recipe.splitStrategy[part] = FORCE_RE_DETECTION;
    for (sStitchPolynomial& channel : recipe.poly[part])
        channel = {255, {0, 0, 0}};
}

std::string DocumentName(CRawImageFile* rawFile)
{
    return rawFile ? rawFile->GetFileSpec().ActualName(true) : std::string();
}

} // namespace

bool CStitchInterface::ReadStoredCorrection(CRawImageFile* rawFile, int32_t ccdType, bool warn)
{
    CMutexProtector lock(fMutex);
    if (!fStitchRecipe)
        fStitchRecipe = new sStitchRecipe;
    sStitchRecipe& recipe = *fStitchRecipe;
    if (ccdType != -1 && !CSensorArea::IsStitchedSensor(ccdType)) {
        recipe.stitchStrategy = 0;
        return true;
    }
    recipe.stitchStrategy = FORCE_RE_DETECTION;
    CSourceInfo* source = rawFile ? rawFile->GetSourceInfo() : nullptr;
    CRawCaptureInfo* capture = source ? source->GetCaptureInfo() : nullptr;
    if (!capture)
        return false;
    if (!rawFile->GetStitchRecipe(recipe, capture)) {
        if (capture->GetInfoVersion() < 14)
            return false;
        const sStitchRecipe& old = capture->GetStitchRecipe();
        if (old.stitchStrategy == FORCE_RE_DETECTION)
            DebugMessage("Warning! stitchStrategy %d in GetOldStitchRecipe()", old.stitchStrategy);
        recipe = old;
    }

    switch (recipe.stitchStrategy) {
    case 0:
        return true;
    case 1:
        for (const double offset : recipe.offsets)
            if (!(std::fabs(offset) <= kStitchLimit)) {
                recipe.stitchStrategy = FORCE_RE_DETECTION;
                return false;
            }
        return true;
    case 2:
    case 3:
        if (recipe.poly.order > MAXPOLYORDER || !WithinLimit(recipe.poly, kStitchLimit)) {
            recipe.stitchStrategy = FORCE_RE_DETECTION;
            return false;
        }
        return true;
    case FORCE_RE_DETECTION:
        if (warn)
            DebugMessage("Warning! stitchStrategy= FORCE_RE_DETECTION in CStitchInterface::ReadStoredCorrection()");
        return IsDebugKeySet("NoAutoStitchDetect");
    default:
        if (warn)
            DebugMessage("Warning! stitchStrategy=%d in CStitchInterface::ReadStoredCorrection()",
                         recipe.stitchStrategy);
        return false;
    }
}

bool CStitchInterface::ReadStoredSplit(CRawImageFile* rawFile, int32_t ccdType, bool warn)
{
    CMutexProtector lock(fMutex);
    if (!CSensorArea::IsStitchedSensor(ccdType) || !rawFile)
        return false;
    CSourceInfo* source = rawFile->GetSourceInfo();
    CRawCaptureInfo* capture = source ? source->GetCaptureInfo() : nullptr;
    if (!capture)
        return false;
    if (!fSplitRecipe)
        fSplitRecipe = new sSplitRecipe;
    sSplitRecipe& recipe = *fSplitRecipe;
    if (!rawFile->GetSplitRecipe(&recipe, capture)) {
        if (warn)
            DebugMessage("Warning! GetSplitRecipe() failed in ReadStoredSplit()");
        return IsDebugKeySet("NoAutoStitchDetect");
    }
    bool result = true;
    for (int32_t part = 0; part < 3; ++part) {
        const int32_t strategy = recipe.splitStrategy[part];
        if (strategy == FORCE_RE_DETECTION) {
            if (warn)
                DebugMessage("Warning! stitchStrategy=%d in CStitchInterface::ReadStoredSplit()", strategy);
            result = false;
        } else if (strategy >= 1 && strategy <= 5) {
            for (const sStitchPolynomial& channel : recipe.poly[part]) {
                if (channel.order > MAXPOLYORDER || !WithinLimit(channel, kSplitLimit)) {
                    MarkPartForDetection(recipe, part);
                    result = false;
                    break;
                }
            }
        } else if (strategy != 0) {
            DebugMessage("Warning! stitchStrategy=%d in CStitchInterface::ReadStoredSplit()", strategy);
            result = false;
        }
    }
    return result;
}

bool CStitchInterface::RetrieveCorrection(CSplitBase* correction, sStitchRecipe* stitchRecipe,
                                          sSplitRecipe* splitRecipe)
{
    if (!correction) {
        DebugMessage("CStitchInterface::RetrieveCorrection() stitchCorrection=NULL");
        return false;
    }
    bool result = true;
    if (auto* split = dynamic_cast<CSplitCorrection*>(correction)) {
        if (splitRecipe) {
            for (int32_t part = 0; part < 3; ++part) {
                const int32_t strategy = split->GetSplitStrategy(part);
                splitRecipe->splitStrategy[part] = uint8_t(strategy);
                const void* data = split->GetModelData(part);
                auto& polys = splitRecipe->poly[part];
                if (!data)
                    for (sStitchPolynomial& channel : polys)
                        channel = {0, {0, 0, 0}};
                if (strategy < 0 || strategy > 5) {
                    MarkPartForDetection(*splitRecipe, part);
                    result = false;
                    continue;
                }
                if (strategy == 0 || !data)
                    continue;
                if (strategy == 1) {
                    const auto* offsets = static_cast<const double*>(data);
                    for (int32_t c = 0; c < 4; ++c)
                        polys[c] = {0, {offsets[c], 0, 0}};
                } else if (strategy == 2 || strategy == 3) {
                    const auto& record = *static_cast<const sPolynomialRecord*>(data);
                    sStitchPolynomial poly{};
                    if (FromRecord(record, poly)) {
                        for (sStitchPolynomial& channel : polys)
                            channel = poly;
                    } else {
                        // Three places hold no higher order: the part is detected again.
                        for (int32_t c = 0; c < 4; ++c)
                            DebugMessage("Warning! model=%d splitRecipe->poly[%d][%d].order=%d (MAXPOLYORDER=%d) in "
                                         "CStitchInterface::RetrieveCorrection()",
                                         strategy, part, c, record.order, MAXPOLYORDER);
                        MarkPartForDetection(*splitRecipe, part);
                        result = false;
                    }
                } else if (strategy == 4 || strategy == 5) {
                    const auto* records = static_cast<const sPolynomialRecord*>(data);
                    for (int32_t c = 0; c < 4 && result; ++c)
                        if (!FromRecord(records[c], polys[c]))
                            result = false;
                    if (!result)
                        MarkPartForDetection(*splitRecipe, part);
                } else {
                    MarkPartForDetection(*splitRecipe, part);
                    result = false;
                }
            }
        }
        if (stitchRecipe && stitchRecipe->stitchStrategy == FORCE_RE_DETECTION) {
            *stitchRecipe = sStitchRecipe();
            stitchRecipe->stitchStrategy = 0;
            stitchRecipe->poly = {0, {0, 0, 0}};
            for (double& offset : stitchRecipe->offsets)
                offset = 0;
        }
        return result;
    }
    auto* stitch = dynamic_cast<CStitchCorrection*>(correction);
    if (!stitch || !stitchRecipe)
        return result;
    const int32_t model = stitch->fSelectedModel;
    if (model < 0 || model > 3) {
        DebugMessage("Warning! stitchRecipe.stitchStrategy=%d in CStitchInterface::RetrieveCorrection()", model);
        stitchRecipe->stitchStrategy = FORCE_RE_DETECTION;
        return false;
    }
    stitchRecipe->stitchStrategy = uint8_t(model);
    if (model == 0) {
        for (double& offset : stitchRecipe->offsets)
            offset = 0;
    } else if (model == 1) {
        for (int32_t c = 0; c < 4; ++c)
            stitchRecipe->offsets[c] = 2 * stitch->fLeftOffset[c];
    } else {
        const sPolynomialRecord& record = model == 2 ? stitch->fLinearPoly : stitch->fYCorrPoly;
        if (!FromRecord(record, stitchRecipe->poly)) {
            DebugMessage("Warning! model=%d stitchRecipe.poly.order=%d (MAXPOLYORDER=%d) in "
                         "CStitchInterface::RetrieveCorrection()",
                         model, record.order, MAXPOLYORDER);
            *stitchRecipe = sStitchRecipe();
            return false;
        }
    }
    return result;
}

bool CStitchInterface::PrepareCorrectionforSaving(CRawImageFile* rawFile, const sStitchRecipe* recipe,
                                                  CSourceInfo* source, CRawCaptureInfo* capture, bool forceReDetection)
{
    if (!rawFile) {
        DebugMessage("CStitchInterface::PrepareCorrectionforSaving() RawImageFile=NULL\n");
        return false;
    }
    if (!source)
        source = rawFile->GetSourceInfo();
    if (!capture)
        capture = source ? source->GetCaptureInfo() : nullptr;
    if (!capture)
        return false;
    sStitchRecipe& stored = capture->GetStitchRecipe();
    if (recipe) {
        if (recipe->stitchStrategy == FORCE_RE_DETECTION)
            DebugMessage("Warning! stitchStrategy %d in SetOldStitchRecipe()", recipe->stitchStrategy);
        stored = *recipe;
        return true;
    }
    stored = sStitchRecipe();
    stored.stitchStrategy = forceReDetection ? FORCE_RE_DETECTION : 0;
    if (forceReDetection)
        DebugMessage("Warning! stitchStrategy %d in SetOldStitchRecipe()", stored.stitchStrategy);
    return false;
}

bool CStitchInterface::IsCorrectionOff() const
{
    // Keys ignore case: this is also "NostitchCorrection", which the apply forms read.
    if (IsDebugKeySet("nostitchCorrection"))
        return true;
    if (IsDebugKeySet("MarkStitch"))
        return true;
    return fNoCorrectionBuffer;
}

uint16_t* CStitchInterface::AllocCorrectionBuffer(int32_t ccdType, int64_t count)
{
    uint16_t* buffer = nullptr;
    if (CSensorArea::IsStitchedSensor(ccdType) && count >= 0 && uint64_t(count) <= SIZE_MAX / 2)
        buffer = new (std::nothrow) uint16_t[size_t(count)];
    fNoCorrectionBuffer = buffer == nullptr;
    return buffer;
}

bool CStitchInterface::SetBackSpecificParams(int32_t ccdType, CSplitBase* correction)
{
    if (fBackModel == 0) {
        DebugMessage("Warning unknown BackModel in SetBackSpecificParams(%d)", ccdType);
        return false;
    }
    if (fBackModel >= 50 && fBackModel <= 52 && CSensorArea::IsStitchedSensor(ccdType) &&
        !CSensorArea::HasStitchRow(ccdType)) {
        auto* stitch = dynamic_cast<CStitchCorrection*>(correction);
        if (!stitch) {
            DebugMessage("Warning stitchCorrection=NULL in SetBackSpecificParams(%d)", ccdType);
            return false;
        }
        if (IsDebugKeySet("SplitUK")) {
            stitch->SetBackLimits(0, 2048, 4096, 805);
            if (!IsDebugKeySet("DiffmeandiffTHR"))
                stitch->fDiffmeandiffTHR = 32.0;
        }
    }
    return true;
}

bool CStitchInterface::LoadSplit(CSplitBase* correction, bool overBuffer)
{
    auto* split = dynamic_cast<CSplitCorrection*>(correction);
    if (!split || !fSplitRecipe)
        return false;
    bool apply = false;
    for (int32_t part = 0; part < 3; ++part) {
        const int32_t strategy = fSplitRecipe->splitStrategy[part];
        const auto& polys = fSplitRecipe->poly[part];
        switch (strategy) {
        case 0:
            break;
        case 1: {
            const double offsets[4] = {polys[0].coefficients[0], polys[1].coefficients[0], polys[2].coefficients[0],
                                       polys[3].coefficients[0]};
            if (split->SetSplitStrategy(part, 1, offsets))
                apply = true;
            break;
        }
        case 2:
        case 3:
            if (polys[0].order <= MAXPOLYORDER) {
                const sPolynomialRecord record = ToRecord(polys[0]);
                if (split->SetSplitStrategy(part, strategy, &record))
                    apply = true;
            }
            break;
        case 4:
        case 5: {
            sPolynomialRecord records[4];
            bool valid = true;
            for (int32_t c = 0; c < 4 && valid; ++c) {
                valid = polys[c].order <= MAXPOLYORDER;
                if (valid)
                    records[c] = ToRecord(polys[c]);
            }
            // A part applies when its polynomials are usable; one part that is not does not
            // take the others' correction away.
            if (split->SetSplitStrategy(part, strategy, records) || valid)
                apply = true;
            break;
        }
        case FORCE_RE_DETECTION:
            if (overBuffer)
                DebugMessage("splitStrategy %d in ConditionallyApply()", strategy);
            apply = true;
            break;
        default:
            if (overBuffer)
                DebugMessage("Unknown splitStrategy: %d in ConditionallyApply()", strategy);
            else
                DebugMessage("Warning! splitStrategy=%d in CStitchInterface::ConditionallyApply()", strategy);
            break;
        }
    }
    return apply;
}

bool CStitchInterface::LoadStitch(CSplitBase* correction, bool overBuffer)
{
    auto* stitch = dynamic_cast<CStitchCorrection*>(correction);
    if (!stitch || !fStitchRecipe)
        return false;
    const sStitchRecipe& recipe = *fStitchRecipe;
    switch (recipe.stitchStrategy) {
    case 0:
        return false;
    case 1:
        stitch->fSelectedModel = 1;
        for (int32_t c = 0; c < 4; ++c) {
            stitch->fLeftOffset[c] = 0.5 * recipe.offsets[c];
            stitch->fRightOffset[c] = -0.5 * recipe.offsets[c];
        }
        return true;
    case 2:
    case 3:
        // A polynomial of a higher order has no place in a recipe: nothing to load.
        if (recipe.poly.order > MAXPOLYORDER)
            return false;
        stitch->fSelectedModel = recipe.stitchStrategy;
        (recipe.stitchStrategy == 2 ? stitch->fLinearPoly : stitch->fYCorrPoly) = ToRecord(recipe.poly);
        return true;
    case FORCE_RE_DETECTION:
        if (!overBuffer) {
            DebugMessage("Unknown stitch strategy: %d", recipe.stitchStrategy);
            return false;
        }
        DebugMessage("stitchStrategy %d in ConditionallyApply()", recipe.stitchStrategy);
        return true;
    default:
        if (overBuffer)
            DebugMessage("Unknown stitchCorrection: %d in ConditionallyApply()", recipe.stitchStrategy);
        else
            DebugMessage("Unknown stitch strategy: %d", recipe.stitchStrategy);
        return false;
    }
}

bool CStitchInterface::ConditionallyApply(sRawCrop* crop, int32_t backModel, CRawImageFile* rawFile, bool save)
{
    CMutexProtector lock(fMutex);
    // Step 1.
    fBackModel = backModel;
    if (rawFile) {
        if (!fRawImageFile)
            fRawImageFile = rawFile;
        else if (fRawImageFile != rawFile)
            DebugMessage("Warning! inconsistent RawImageFile in ConditionallyApply()");
    }
    if (!crop || !crop->fBuffer)
        return false;
    const int32_t ccdType = crop->fCCDType;

    // Steps 2 and 3.
    const bool split = CSensorArea::HasStitchRow(ccdType) || IsDebugKeySet("ForceSplitAlg");
    const bool stitched = CSensorArea::IsStitchedSensor(ccdType);
    bool stored = false;
    if (split) {
        stored = ReadStoredSplit(fRawImageFile, ccdType, true);
        ReadStoredCorrection(fRawImageFile, ccdType, false);
    } else {
        stored = ReadStoredCorrection(fRawImageFile, ccdType, true);
        ReadStoredSplit(fRawImageFile, ccdType, false);
    }

    // Step 4.
    if (IsDebugKeySet("ForceStitchDetection") && save) {
        stored = false;
        const int32_t height = crop->fRawBufferRect.fBottom - crop->fRawBufferRect.fTop;
        if (height < CSensorArea::GetRawHeight(ccdType) / 2)
            DebugMessage("Warning! sensorHeight=%d too small for detection in ConditionallyApply()", height);
    }

    // Step 5.
    const bool markStitch = IsDebugKeySet("MarkStitch");
    if (IsDebugKeySet("NostitchCorrection") && !markStitch) {
        if (IsDebugKeySet("LogStitch") && GetDebugKeyValue("LogStitch") > 1)
            DebugMessage("NostitchCorrection set - ignoring stitch correction");
        if (save)
            PrepareCorrectionforSaving(fRawImageFile, fStitchRecipe, nullptr, nullptr, true);
        return false;
    }

    // Step 6.
    const std::string name = DocumentName(fRawImageFile);
    std::unique_ptr<CSplitBase> correction;
    if (split)
        correction = std::make_unique<CSplitCorrection>(crop, name.c_str(), markStitch);
    else if (!stitched)
        return true;
    else
        correction = std::make_unique<CStitchCorrection>(crop, name.c_str(), markStitch);

    // Step 7.
    bool apply = split ? LoadSplit(correction.get(), false) : LoadStitch(correction.get(), false);

    // Step 8.
    if (!stored) {
        SetBackSpecificParams(ccdType, correction.get());
        apply = correction->Detect();
        if (save) {
            if (!fStitchRecipe)
                fStitchRecipe = new sStitchRecipe;
            if (RetrieveCorrection(correction.get(), fStitchRecipe, fSplitRecipe))
                PrepareCorrectionforSaving(fRawImageFile, fStitchRecipe, nullptr, nullptr, true);
        }
    }

    // Step 9.
    if (apply || markStitch)
        correction->Correct();
    return true;
}

bool CStitchInterface::ConditionallyApplyBuffer(uint16_t* samples, int32_t width, int32_t height, int32_t phase,
                                                const double* blackDeviations, double temperature, double gain,
                                                int32_t deviationCount, int32_t blackLevel, int32_t ccdType,
                                                int32_t backModel, bool* detected)
{
    CMutexProtector lock(fMutex);
    return ApplyToBuffer(samples, width, height, phase, blackDeviations, temperature, gain, deviationCount, blackLevel,
                         ccdType, true, backModel, detected);
}

bool CStitchInterface::ConditionallyApply(uint16_t* samples, int32_t width, int32_t height, int32_t phase,
                                          const double* blackDeviations, double temperature, double gain,
                                          int32_t deviationCount, int32_t blackLevel, int32_t ccdType, bool useStored,
                                          int32_t backModel, bool* detected)
{
    CMutexProtector lock(fMutex);
    return ApplyToBuffer(samples, width, height, phase, blackDeviations, temperature, gain, deviationCount, blackLevel,
                         ccdType, useStored, backModel, detected);
}

bool CStitchInterface::ApplyToBuffer(uint16_t* samples, int32_t width, int32_t height, int32_t phase,
                                     const double* blackDeviations, double temperature, double gain,
                                     int32_t deviationCount, int32_t blackLevel, int32_t ccdType, bool useStored,
                                     int32_t backModel, bool* detected)
{
    // Step 1; the document is bound for this call only (step 10).
    struct sUnbind {
        CRawImageFile*& document;
        ~sUnbind() { document = nullptr; }
    } unbind{fRawImageFile};
    if (!samples)
        return false;
    fNoCorrectionBuffer = false;
    fBackModel = backModel;

    // Steps 2 to 4.
    const bool split = CSensorArea::HasStitchRow(ccdType) || IsDebugKeySet("ForceSplitAlg");
    const bool stitched = CSensorArea::IsStitchedSensor(ccdType);
    bool stored = false;
    if (useStored) {
        if (split) {
            stored = ReadStoredSplit(fRawImageFile, ccdType, true);
            ReadStoredCorrection(fRawImageFile, ccdType, false);
        } else {
            stored = ReadStoredCorrection(fRawImageFile, ccdType, true);
            ReadStoredSplit(fRawImageFile, ccdType, false);
        }
    }
    const bool forceDetection = IsDebugKeySet("ForceStitchDetection");
    const bool markStitch = IsDebugKeySet("MarkStitch");

    // Step 5.
    if (IsDebugKeySet("NostitchCorrection") && !markStitch) {
        if (useStored)
            PrepareCorrectionforSaving(fRawImageFile, fStitchRecipe, nullptr, nullptr, true);
        return false;
    }

    // Step 6.
    std::unique_ptr<CSplitBase> correction;
    if (split) {
        correction = std::make_unique<CSplitCorrection>(samples, width, height, phase, blackDeviations, temperature,
                                                        gain, deviationCount, blackLevel, ccdType, markStitch);
    } else if (!stitched) {
        return true;
    } else {
        correction = std::make_unique<CStitchCorrection>(samples, width, height, phase, blackDeviations, temperature,
                                                         gain, deviationCount, blackLevel, ccdType, markStitch);
    }
    // A sensor that stitch correction serves keeps no split recipe.
    const auto clearSplit = [this, split] {
        if (!split && fSplitRecipe)
            for (uint8_t& strategy : fSplitRecipe->splitStrategy)
                strategy = 0;
    };
    clearSplit();

    // Steps 7 and 8.
    bool apply = false;
    if (!stored || forceDetection) {
        SetBackSpecificParams(ccdType, correction.get());
        apply = correction->Detect();
        if (detected)
            *detected = true;
        if (!fStitchRecipe)
            fStitchRecipe = new sStitchRecipe;
        if (!fSplitRecipe)
            fSplitRecipe = new sSplitRecipe;
        clearSplit();
        if (RetrieveCorrection(correction.get(), fStitchRecipe, fSplitRecipe) && useStored)
            PrepareCorrectionforSaving(fRawImageFile, fStitchRecipe, nullptr, nullptr, true);
    } else {
        apply = split ? LoadSplit(correction.get(), true) : LoadStitch(correction.get(), true);
    }

    // Step 9.
    if (apply || markStitch)
        correction->Correct();
    return true;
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
