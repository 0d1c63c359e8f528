#include "UCustomWhiteSelection.h"

#include "UDebugManager.h"
#include "UMosaicImage.h"
#include "UMutex.h"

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

// The kind choices and copies convert between the two kinds of custom white; until the
// seam-correcting kind exists no job carries a custom white.
CCustomWhite* SelectCustomWhite(CImageCorrection*, int32_t)
{
    return nullptr;
}

CCustomWhite* ConvertCustomWhite(CImageCorrection*, int32_t)
{
    return nullptr;
}

CCustomWhite* SelectCustomWhiteForFile(CImageCorrection*, int32_t, CRawImageFile*, const std::string&)
{
    return nullptr;
}

CCustomWhite* MakeJobCustomWhite(CImageCorrection*, int32_t)
{
    return nullptr;
}

CCustomWhite* CopyCustomWhiteForExport(CImageCorrection*, int32_t)
{
    return nullptr;
}

CCustomWhite* CopyCustomWhite(const CCustomWhite*)
{
    return nullptr;
}
