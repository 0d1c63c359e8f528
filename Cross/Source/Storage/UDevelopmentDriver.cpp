#include "UDevelopmentDriver.h"

#include "UDebugManager.h"
#include "UTaskQueues.h"

// The stages join the driver with the development itself; until then a crop passes through
// none of them.
bool ProcessFullCrop(uint16_t* output, sRawCrop* crop, CLensInfo* lensInfo, int32_t colorNoiseRadius,
                     CTaskQueues* queues, int32_t lensFlags, int32_t imageWidth, int32_t imageHeight,
                     CRawImageFile* document, int32_t vignetteAmount, CCustomWhite* customWhite,
                     sMicroParams* microParams)
{
    if (!output || !crop) {
        DebugLog("ProcessFullCrop: no output or no crop to develop");
        return false;
    }
    return !(queues && queues->IsAborted());
}
