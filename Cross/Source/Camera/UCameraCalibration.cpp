// The back's calibration files: where the calibration folder keeps them, reading the
// calibration from the back or its cached copy at capture initialisation, the update offer, and
// the calibration block shared with the job servers.
#include "UCamera.h"

#include "UStream.h"

std::string CCamera::GetCalibrationFileName(int32_t, int32_t, std::string* typeCode)
{
    if (typeCode)
        typeCode->clear();
    return {};
}

CStream* CCamera::OpenCalibrationFile(int32_t, bool& fallbackUsed, int32_t, int32_t)
{
    fallbackUsed = false;
    return nullptr;
}

void CCamera::InitCapture() {}

bool CCamera::LoadBackCalibration(std::vector<uint8_t>*, CProgress*, std::FILE*)
{
    return false;
}

bool CCamera::NeedsHostRawCorrection()
{
    return false;
}

bool CCamera::CopyCalibrationData(std::vector<uint8_t>& block) const
{
    block.clear();
    if (fCalibrationData)
        block = *fCalibrationData;
    return (fCaptureStatus & kCaptureReady) != 0;
}

bool CCamera::IsSameBackReconnected() const
{
    return fSavedBackSerial != -1 && fSavedBackSerial == fBackSerial;
}

void CCamera::WaitForRawCorrection() {}

bool CCamera::SyncRawCorrectionJob(int32_t)
{
    return false;
}

std::vector<std::string> CCamera::GetCalibrationUpdatePaths()
{
    return {};
}

void CCamera::ForgetSeenBacks() {}
