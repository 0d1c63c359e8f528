/*
 * Gives fixed answers about the back's firmware: the inputs are ignored and no command reaches the
 * back.
 */
#include "UCameraBackFirmware.h"

#include "UCamera.h"
#include "UDebugManager.h"

bool CheckConfirmCIM(CCamera*, const uint8_t*, int32_t, bool* restartFlag, int32_t* deviceVersion,
                     int32_t* imageVersion, int32_t* versionInfo)
{
    // Each output may be null; those given are cleared, so a caller never reads an unset value.
    if (restartFlag)
        *restartFlag = false;
    if (deviceVersion)
        *deviceVersion = 0;
    if (imageVersion)
        *imageVersion = 0;
    if (versionInfo)
        *versionInfo = 0;
    return false;
}

int32_t CCamera::DownloadBackFirmware(CProgress*, bool* progressStarted, bool* restartNeeded, bool, const uint8_t*,
                                      int32_t)
{
    // The 0 comes with both flags cleared: no progress begun, no restart due.
    if (progressStarted)
        *progressStarted = false;
    if (restartNeeded)
        *restartNeeded = false;
    return 0;
}

int32_t CCamera::CheckBackFirmware(CProgress*, void*, bool)
{
    DebugLog("CCamera::CheckBackFirmware(): nothing to confirm");
    return 0;
}
