#include "UCustomWhiteSelection.h"

#include "UDebugManager.h"
#include "UMosaicImage.h"

CCwSmlHolder* gCwSmlHolder = nullptr;

bool Clear(sCwSmlData* data)
{
    if (!data)
        return false;
    if (!data->fImages) {
        DebugMessage("Clear(pCwSmlData) fail 2");
        return false;
    }
    for (int32_t i = 0; i < sCwSmlData::kCropCount; ++i)
        delete data->fImages[i];
    delete[] data->fImages;
    delete data;
    return true;
}

bool SeamLessCollectData(CCwSmlHolder*, int32_t, const uint16_t*, int32_t, int32_t)
{
    return false;
}
