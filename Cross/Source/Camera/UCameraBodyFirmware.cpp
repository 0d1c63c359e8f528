/*
 * Answers every body upgrade with -1, leaving package and progress untouched.
 */
#include "UCameraBodyFirmware.h"

#include "UCamera.h"

int32_t CCamera::UpgradeCameraBodyFirmware(CProgress*, const CFileSpec&, bool)
{
    return -1;
}
