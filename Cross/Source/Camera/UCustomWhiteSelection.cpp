#include "UCustomWhiteSelection.h"

#include "UCustomWhite.h"
#include "UDebugManager.h"
#include "UImageCorrection.h"
#include "ULensInfo.h"
#include "UMosaicImage.h"
#include "UMutex.h"

#include <atomic>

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

void CopyCwSmlData(CCwSmlHolder* holder, sCwSmlData** destination)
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

// Collecting the crops needs the seam rectangles of the seam-correcting custom white, which
// comes with the custom-white family.
bool SeamLessCollectData(CCwSmlHolder*, int32_t, const uint16_t*, int32_t, int32_t)
{
    return false;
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

// Where the seam-correcting kind is needed, the older kind's plain copy stands in for it: the
// grid still takes out cast and fall-off, the seams stay.
void NoteSeamKindMissing()
{
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
        DebugMessage("The seam-correcting custom white is not built: a plain copy corrects without evening out the seams");
}

CCustomWhite* PlainCopy(const CCustomWhite& white)
{
    return new CCustomWhite(white);
}

}   // namespace

namespace {
// The correction's own custom white, of the kind it is: the older kind is logged with
// `olderKind`; a sensor that needs the seam-correcting kind keeps it too, until that kind exists.
CCustomWhite* KeepCustomWhite(CImageCorrection* correction, int32_t sensorType, const char* olderKind)
{
    CCustomWhite* white = correction ? correction->GetCustomWhite() : nullptr;
    if (!white)
        return nullptr;
    if (NeedsSeamKind(sensorType, *white)) {
        LogKind("%s UseCWTS60", white->fName);
        NoteSeamKindMissing();
        return white;
    }
    LogKind(olderKind, white->fName);
    return white;
}
}   // namespace

CCustomWhite* SelectCustomWhite(CImageCorrection* correction, int32_t sensorType)
{
    return KeepCustomWhite(correction, sensorType, "%s Use OLD CW");
}

CCustomWhite* ConvertCustomWhite(CImageCorrection* correction, int32_t sensorType)
{
    return KeepCustomWhite(correction, sensorType, "%s Use Old CW");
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
        NoteSeamKindMissing();
        return white;
    }
    LogKind("%s Use Old CW", name);
    return white;
}

CCustomWhite* MakeJobCustomWhite(CImageCorrection* correction, int32_t sensorType)
{
    const CCustomWhite* white = correction ? correction->GetCustomWhite() : nullptr;
    if (!white)
        return nullptr;
    if (NeedsSeamKind(sensorType, *white)) {
        LogKind("%s UseCWTS60", white->fName);
        NoteSeamKindMissing();
    } else {
        LogKind("%s Use Old CW", white->fName);
    }
    CCustomWhite* copy = PlainCopy(*white);
    if (!white->IsUsable())
        DebugMessage("corr->GetScene() %s not active", white->fName.c_str());
    return copy;
}

CCustomWhite* CopyCustomWhiteForExport(const CImageCorrection* correction, int32_t sensorType)
{
    const CCustomWhite* white = correction ? correction->GetCustomWhite() : nullptr;
    if (!white)
        return nullptr;
    if (NeedsSeamKind(sensorType, *white)) {
        LogKind("%s UseCWTS60", white->fName);
        NoteSeamKindMissing();
    } else {
        LogKind("%s Use Old CW", white->fName);
    }
    return PlainCopy(*white);
}

CCustomWhite* CopyCustomWhite(const CCustomWhite* customWhite)
{
    if (!customWhite)
        return nullptr;
    if (customWhite->fVersion == CCustomWhite::kStitchedVersion) {
        LogKind("%s UseCWTS60", customWhite->fName);
        NoteSeamKindMissing();
    } else {
        LogKind("%s Use Old CW", customWhite->fName);
    }
    return PlainCopy(*customWhite);
}
