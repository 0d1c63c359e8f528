#include "UCameraBodyFirmware.h"

#include "UCamera.h"

int32_t CCamera::TestCameraBodyFirmware(const char*, int32_t, const CFileSpec&)
{
    return 0;
}

int32_t CCamera::UpgradeCameraBodyFirmware(CProgress*, const CFileSpec&, bool)
{
    return -1;
}
