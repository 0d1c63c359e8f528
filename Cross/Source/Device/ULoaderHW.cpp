/*
 * Tethers a back in connection mode 2 and reads its identity page, whose firmware revision decides
 * whether the mode changes to 1.
 */
#include "ULoaderHW.h"

#include "UModePagesIdentity.h"

CLoaderHW::CLoaderHW(CCameraHW& predecessor)
    : CCameraHW(predecessor, "Ldr")
{
    fIsBaseDriver = 0;
    fDeviceInfo.fValid = 0;
}

int32_t CLoaderHW::SetTetherMode(int32_t value, bool)
{
    if (value == 0) {
        fPollRecord.fTetherMode = 0;
        return 0;
    }
    fPollRecord.fStatusByte = 1;
    return Tether(1, false);
}

int32_t CLoaderHW::ReadDeviceInfo()
{
    // Cleared first, so a failed read does not leave an earlier record marked valid.
    fDeviceInfo.fValid = 0;
    if (fConnectionMode != 2)
        return -8;
    CModePageDeviceID2 page;
    if (ReadModePage(page, kModePageDeviceID) != 0)
        return -2;
    fDeviceInfo.fControllerProductCode = page.GetProductCode();
    fDeviceInfo.fFirmwareRevision = page.GetFirmwareRevision();
    fDeviceInfo.fControllerSerial = int32_t(page.GetSerialNumber());
    fDeviceInfo.fValid = 1;
    // Revision 99 stays in mode 2; 100 changes to mode 1, where another call answers -8.
    if (fDeviceInfo.fFirmwareRevision >= 100)
        fConnectionMode = 1;
    return 0;
}
