#include "UQuellmarinHW.h"

#include "UDateTime.h"

// Status polling and translation: placeholders until the status polling lands.

void CQuellmarinHW::UpdateFromStatusBits(uint32_t)
{
}

int32_t CQuellmarinHW::PollStatus(int32_t, int32_t, bool*)
{
    return -1;
}

void CQuellmarinHW::TranslateSystemStatus(uint32_t*)
{
}

bool CQuellmarinHW::RefreshStatusPage()
{
    return true;
}

int32_t CQuellmarinHW::ReadCaptureState(uint32_t*, int16_t*, int16_t*, int32_t)
{
    return -1;
}

int32_t CQuellmarinHW::ReadCaptureStateFlags(uint32_t* flags, int32_t interval)
{
    return CCameraHW::ReadCaptureStateFlags(flags, interval);
}

uint64_t CQuellmarinHW::GetRemoteStatus()
{
    return 0;
}

bool CQuellmarinHW::CheckBodyLink(bool)
{
    return true;
}

int32_t CQuellmarinHW::ReadTemperature(double* values, int32_t* count)
{
    return CCameraHW::ReadTemperature(values, count);
}

int32_t CQuellmarinHW::GetTemperature(double* values, int32_t* count)
{
    return CCameraHW::GetTemperature(values, count);
}

double CQuellmarinHW::GetOrientationAngle()
{
    return 0.0;
}

int32_t CQuellmarinHW::ReadStatusMeasurements(int32_t* status, int32_t* values, int32_t count)
{
    return CCameraHW::ReadStatusMeasurements(status, values, count);
}

int32_t CQuellmarinHW::GetCameraDateTime(CDateTime&)
{
    return -8;
}

int32_t CQuellmarinHW::SetCameraDateTime(const CDateTime&)
{
    return -8;
}

bool CQuellmarinHW::AbleToShoot(int32_t, bool, char*, int32_t, int32_t)
{
    return false;
}

int32_t CQuellmarinHW::GetShortStatus()
{
    return 0;
}

bool CQuellmarinHW::IsCameraLinkActive()
{
    return fSystemStatusState > 0;
}

void CQuellmarinHW::ClearBodyEvent()
{
}

bool CQuellmarinHW::TakeStatusToggle()
{
    return false;
}

bool CQuellmarinHW::TakeStatusEvent()
{
    return false;
}

int32_t CQuellmarinHW::ResetType4State()
{
    return fDeviceType;
}
