#include "UCustomWhiteSelection.h"

#include "UCustomWhite.h"
#include "UCustomWhiteTS60.h"
#include "UDebugManager.h"
#include "UImageCorrection.h"
#include "ULensInfo.h"
#include "UMosaicImage.h"
#include "UMutex.h"

#include <cstdio>
#include <memory>

CCwSmlHolder* gCwSmlHolder = nullptr;

namespace {

bool LogCopies()
{
    return GetDebugKeyValue("LogCW") >= 2;
}

// The crops and the array; the record itself stays.
void ReleaseImages(sCwSmlData& data)
{
    for (int32_t i = 0; i < sCwSmlData::kCropCount; ++i)
        delete data.fImages[i];
    delete[] data.fImages;
    data.fImages = nullptr;
}

}   // namespace

CCwSmlHolder::CCwSmlHolder() : fLock(NewMutex())
{
}

CCwSmlHolder::~CCwSmlHolder()
{
    delete fLock;
}

CCwSmlHolder* CreateCwSmlHolder()
{
    DeleteCwSmlHolder();
    gCwSmlHolder = new CCwSmlHolder;
    return gCwSmlHolder;
}

void DeleteCwSmlHolder()
{
    if (!gCwSmlHolder)
        return;
    Clear(gCwSmlHolder);
    // A record left by a failed Clear has no image array: the record alone is ours to free.
    delete gCwSmlHolder->fCwSmlData;
    delete gCwSmlHolder;
    gCwSmlHolder = nullptr;
}

void Clear(CCwSmlHolder* holder)
{
    if (!holder)
        return;
    CMutexProtector lock(holder->fLock);
    sCwSmlData* data = holder->fCwSmlData;
    if (!data)
        return;
    if (!data->fImages) {
        DebugMessage("Clear() fail 2");
        return;
    }
    ReleaseImages(*data);
    delete data;
    holder->fCwSmlData = nullptr;
}

bool Clear(sCwSmlData* data)
{
    if (!data)
        return false;
    if (!data->fImages) {
        DebugMessage("Clear(pCwSmlData) fail 2");
        return false;
    }
    ReleaseImages(*data);
    delete data;
    return true;
}

void CopyCwSmlData(CCwSmlHolder* holder, sCwSmlData** destination, const std::string& document)
{
    if (!destination)
        return;
    if (*destination) {
        Clear(*destination);
        *destination = nullptr;
    }
    if (!holder) {
        if (GetDebugKeyValue("LogCW") > 1)
            DebugMessage("CopyCwSmlData() fCwSmlData NULL");
        return;
    }
    CMutexProtector lock(holder->fLock);
    const sCwSmlData* data = holder->fCwSmlData;
    if (!data) {
        if (GetDebugKeyValue("LogCW") > 1)
            DebugMessage("CopyCwSmlData() fCwSmlData NULL");
        return;
    }
    if (!data->fImages) {
        DebugMessage("CopyCwSmlData() fail 1");
        return;
    }
    // Another document's seams would be blended into this one's crop.
    if (!document.empty() && data->fSource != document) {
        if (IsDebugKeySet("LogCW"))
            DebugMessage("CopyCwSmlData() the seam crops of %s are not those of %s", data->fSource.c_str(),
                         document.c_str());
        return;
    }
    *destination = CpyCwSmlData(data);
}

sCwSmlData* CpyCwSmlData(const sCwSmlData* source)
{
    if (!source) {
        if (LogCopies())
            DebugMessage("CpyCwSmlData() srcP NULL");
        return nullptr;
    }
    if (!source->fImages) {
        DebugMessage("CpyCwSmlData() fail 2");
        return nullptr;
    }
    auto* copy = new sCwSmlData;
    copy->fImages = new CMosaicImage*[sCwSmlData::kCropCount]();
    copy->fSource = source->fSource;
    copy->fBlackLevel = source->fBlackLevel;
    for (int32_t i = 0; i < sCwSmlData::kCropCount; ++i)
        if (const CMosaicImage* crop = source->fImages[i])
            copy->fImages[i] = new CMosaicImage(*crop, CGenImage::eAllocateCopy);
    return copy;
}

bool SanityCheckCpyCwSmlData(const sCwSmlData* data)
{
    if (!data) {
        if (LogCopies())
            DebugMessage("CpyCwSmlData() srcP NULL");
        return false;
    }
    if (!data->fImages) {
        DebugMessage("SanityCheckCpyCwSmlData() fail 2");
        return false;
    }
    return true;
}

bool IsCWTS60Selected()
{
    return IsDebugKeySet("UseCWTS60") && !IsDebugKeySet("UseOldCW");
}

bool SeamLessCollectData(CCwSmlHolder* holder, int32_t ccdType, const uint16_t* mosaic, int32_t width,
                         int32_t height, const std::string& source, int32_t blackLevel)
{
    if ((ccdType != 12 && ccdType != 14) || !IsCWTS60Selected()) {
        if (IsDebugKeySet("LogCW"))
            DebugMessage("Use Old CW -> no SeamLessCollectData");
        return false;
    }
    if (IsDebugKeySet("LogCW"))
        DebugMessage("UseCWTS60 -> SeamLessCollectData");
    if (!holder)
        return false;
    Clear(holder);
    if (!mosaic || width <= 0 || height <= 0)
        return false;
    const bool dump = IsDebugKeySet("DumpCW");
    // The new record is made whole before it replaces the holder's, so that a copy taken
    // meanwhile sees either no data or all of it.
    auto data = std::make_unique<sCwSmlData>();
    data->fImages = new CMosaicImage*[sCwSmlData::kCropCount]();
    data->fSource = source;
    data->fBlackLevel = blackLevel;
    const CMosaicImage whole(width, height, 1, CGenImage::eTypeUInt16, 0, const_cast<uint16_t*>(mosaic),
                             width * 2, 0);
    if (dump)
        whole.DumpRaw("SeamlOrg");
    for (int32_t i = 0; i < sCwSmlData::kCropCount; ++i) {
        const int32_t left = CCustomWhiteTS60::SeamCropX(i), top = CCustomWhiteTS60::SeamCropY(i);
        const int32_t cropWidth = CCustomWhiteTS60::SeamCropWidth(i, width);
        const int32_t cropHeight = CCustomWhiteTS60::SeamCropHeight(i, height);
        auto crop = std::make_unique<CMosaicImage>(left, cropWidth, top, cropHeight, whole);
        if (!crop->fBuffer) {
            DebugMessage("SeamLessCollectData: seam crop %d (%d, %d, %d x %d) lies outside the %d x %d mosaic", i,
                         left, top, cropWidth, cropHeight, width, height);
            continue;
        }
        if (dump) {
            char name[32];
            std::snprintf(name, sizeof name, "Seaml%dcrop", i);
            crop->DumpRaw(name);
            CMosaicImage::DumpSplit(crop->fWidth, crop->fHeight, static_cast<const uint16_t*>(crop->fBuffer), name);
        }
        data->fImages[i] = crop.release();
    }
    CMutexProtector lock(holder->fLock);
    Clear(holder);
    holder->fCwSmlData = data.release();
    return true;
}

namespace {

// Sensors read out in segments, whose custom white of version 200 also evens out the seams.
bool NeedsSeamKind(int32_t sensorType, const CCustomWhite& white)
{
    return (sensorType == 12 || sensorType == 14) && white.fVersion == CCustomWhite::kStitchedVersion;
}

void LogKind(const char* format, const std::string& name)
{
    if (IsDebugKeySet("LogCW"))
        DebugMessage(format, name.c_str());
}

// The older kind's copy of a custom white: only its record, whatever kind it is.
std::unique_ptr<CCustomWhite> PlainCopy(const CCustomWhite& white)
{
    return std::make_unique<CCustomWhite>(white);
}

// A conversion to the seam-correcting kind. The sensor types that need it give no quarter turn.
std::unique_ptr<CCustomWhite> Converted(const CCustomWhite& white)
{
    return std::make_unique<CCustomWhiteTS60>(white, 0, false);
}

// The seam-correcting custom white of the correction, converted in place when it is of the older
// kind; `sanity` runs its sanity check when it is not valid.
CCustomWhite* UseSeamKind(CImageCorrection& correction, CCustomWhite& white, bool sanity)
{
    if (auto* stitched = dynamic_cast<CCustomWhiteTS60*>(&white)) {
        if (sanity && !stitched->IsUsable())
            stitched->CheckSanity();
        return stitched;
    }
    // The conversion itself is unnamed; the image's settings keep the name they showed.
    std::unique_ptr<CCustomWhite> converted = Converted(white);
    converted->fName = white.fName;
    correction.SetCustomWhite(std::move(converted));
    return correction.GetCustomWhite();
}

// How a seam-correcting custom white gives way to the older kind.
enum class eOlder {
    kFromParent,     // a copy of the record it was converted from (a default one without it)
    kCopyRestored,   // a plain copy of itself, taking its name, after its parent was handed back
    kCopy            // a plain copy of itself, taking its name
};

// The older custom white of the correction; a seam-correcting one is replaced as `how` says.
CCustomWhite* UseOlderKind(CImageCorrection& correction, CCustomWhite& white, eOlder how)
{
    auto* stitched = dynamic_cast<CCustomWhiteTS60*>(&white);
    if (!stitched)
        return &white;
    std::unique_ptr<CCustomWhite> older;
    if (how == eOlder::kCopy) {
        older = PlainCopy(*stitched);
    } else {
        const std::unique_ptr<CCustomWhite> parent = stitched->RestoreParams();
        if (how == eOlder::kCopyRestored)
            older = PlainCopy(*stitched);
        else
            older = parent ? PlainCopy(*parent) : std::make_unique<CCustomWhite>();
    }
    if (how != eOlder::kFromParent)
        older->fName = stitched->fName;
    correction.SetCustomWhite(std::move(older));
    return correction.GetCustomWhite();
}

CCustomWhite* ChooseKind(CImageCorrection* correction, int32_t sensorType, bool select)
{
    CCustomWhite* white = correction ? correction->GetCustomWhite() : nullptr;
    if (!white)
        return nullptr;
    if (NeedsSeamKind(sensorType, *white)) {
        LogKind("%s UseCWTS60", white->fName);
        return UseSeamKind(*correction, *white, select);
    }
    LogKind(select ? "%s Use OLD CW" : "%s Use Old CW", white->fName);
    return UseOlderKind(*correction, *white, select ? eOlder::kFromParent : eOlder::kCopyRestored);
}

}   // namespace

CCustomWhite* SelectCustomWhite(CImageCorrection* correction, int32_t sensorType)
{
    return ChooseKind(correction, sensorType, true);
}

CCustomWhite* ConvertCustomWhite(CImageCorrection* correction, int32_t sensorType)
{
    return ChooseKind(correction, sensorType, false);
}

CCustomWhite* SelectCustomWhiteForFile(CImageCorrection* correction, int32_t sensorType, CRawImageFile* document,
                                       const std::string& name)
{
    CCustomWhite* white = correction ? correction->GetCustomWhite() : nullptr;
    if (!white)
        return nullptr;
    const bool seamKind = (sensorType == 12 || sensorType == 14) && IsCWTS60Selected();
    if (document) {
        const CLensInfo lens(document, 5000, correction->GetVLensType(), correction->GetLensAperture(),
                             correction->GetVLensDistance());
        double shift = 0, tilt = 0, rotation = 0, distance = 0;
        if (lens.GetTiltShift(shift, tilt, rotation, distance))
            DebugMessage("shift=%g tilt=%g rotation=%g distance=%g", shift, tilt, rotation, distance);
    }
    if (seamKind) {
        LogKind("%s UseCWTS60", name);
        return UseSeamKind(*correction, *white, true);
    }
    LogKind("%s Use Old CW", name);
    return UseOlderKind(*correction, *white, eOlder::kCopy);
}

CCustomWhite* MakeJobCustomWhite(CImageCorrection* correction, int32_t sensorType)
{
    CCustomWhite* source = correction ? correction->GetCustomWhite() : nullptr;
    if (!source)
        return nullptr;
    const bool sourceStitched = dynamic_cast<CCustomWhiteTS60*>(source) != nullptr;
    const bool seamKind = NeedsSeamKind(sensorType, *source);
    LogKind(seamKind ? "%s UseCWTS60" : "%s Use Old CW", source->fName);
    std::unique_ptr<CCustomWhite> made = seamKind ? Converted(*source) : PlainCopy(*source);
    if (!source->IsUsable()) {
        DebugMessage("corr->GetScene() %s not active", source->fName.c_str());
        return made.release();
    }
    // The correction itself is brought to the kind the job uses where it still holds the other.
    if (seamKind && source->fVersion >= CCustomWhite::kStitchedVersion && !sourceStitched) {
        std::unique_ptr<CCustomWhite> replacement = Converted(*made);
        replacement->fName = source->fName;
        correction->SetCustomWhite(std::move(replacement));
    } else if (!seamKind && source->fVersion < CCustomWhite::kStitchedVersion && sourceStitched) {
        std::unique_ptr<CCustomWhite> replacement = PlainCopy(*made);
        replacement->fName = source->fName;
        correction->SetCustomWhite(std::move(replacement));
    }
    return made.release();
}

CCustomWhite* CopyCustomWhiteForExport(const CImageCorrection* correction, int32_t sensorType)
{
    const CCustomWhite* white = correction ? correction->GetCustomWhite() : nullptr;
    if (!white)
        return nullptr;
    if (NeedsSeamKind(sensorType, *white)) {
        LogKind("%s UseCWTS60", white->fName);
        return Converted(*white).release();
    }
    LogKind("%s Use Old CW", white->fName);
    return PlainCopy(*white).release();
}

CCustomWhite* CopyCustomWhite(const CCustomWhite* customWhite)
{
    if (!customWhite)
        return nullptr;
    if (customWhite->fVersion == CCustomWhite::kStitchedVersion) {
        LogKind("%s UseCWTS60", customWhite->fName);
        return new CCustomWhiteTS60(*customWhite, 0, true);
    }
    LogKind("%s Use Old CW", customWhite->fName);
    return PlainCopy(*customWhite).release();
}
