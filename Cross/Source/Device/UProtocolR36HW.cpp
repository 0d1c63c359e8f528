#include "UProtocolR36HW.h"

#include <cstring>

CProtocolR36HW::CProtocolR36HW(CCameraHW& predecessor)
    : CQuellmarinHW(predecessor)
{
    std::memcpy(&fDeviceId, "R36", 4);
}

CProtocolR36HW::~CProtocolR36HW() = default;

bool CProtocolR36HW::GetReadStatusText(char*, int32_t) { return false; }
int32_t CProtocolR36HW::GetLinkSpeed() { return 0; }
int32_t CProtocolR36HW::GetInquiryCode(bool) { return -1; }
int32_t CProtocolR36HW::GetSensorFamily() { return 5; }
double CProtocolR36HW::GetSensorTypeFactor() { return 1.0; }
int32_t CProtocolR36HW::GetLiveVideoSupport() { return 0; }
bool CProtocolR36HW::CheckBackTypeClass(int32_t) { return false; }
bool CProtocolR36HW::GetPendingMessage(char*, int32_t) { return false; }
bool CProtocolR36HW::SupportsPreviewStream() { return true; }
int32_t CProtocolR36HW::SetFlushMode(int32_t) { return -3; }
int32_t CProtocolR36HW::GetFlushMode() { return fFlushMode; }
int32_t CProtocolR36HW::SetVerticalClockScale(double) { return -3; }
int32_t CProtocolR36HW::SetHorizontalClockScale(int32_t) { return -3; }
int32_t CProtocolR36HW::SetReadoutMode(int32_t) { return -3; }
int32_t CProtocolR36HW::GetReadoutMode() { return fReadoutMode; }
int32_t CProtocolR36HW::WriteBackSetting(int32_t) { return -3; }
int32_t CProtocolR36HW::WriteGainSettings(uint16_t, uint16_t) { return -3; }
int32_t CProtocolR36HW::WriteBackEEPROM(const uint64_t*, int32_t, int32_t, int32_t, const sUnitName*, uint8_t,
                                        const uint32_t*, const sEEPROMShiftTable*, uint16_t)
{
    return -1;
}
int32_t CProtocolR36HW::WriteSerialNumber(const char*, const sUnitName*) { return -1; }
int32_t CProtocolR36HW::ReadBackInfo() { return CQuellmarinHW::ReadBackInfo(); }
int32_t CProtocolR36HW::TakePicture(int32_t type, int32_t hostValue, int32_t shotParameter, int32_t shotCount,
                                    int32_t interval, bool skipWait)
{
    return CQuellmarinHW::TakePicture(type, hostValue, shotParameter, shotCount, interval, skipWait);
}
bool CProtocolR36HW::PictureReady(int32_t& status, int32_t& percent) { return CQuellmarinHW::PictureReady(status, percent); }
int32_t CProtocolR36HW::ReadData(void* buffer, int32_t* length, bool first, bool* last, bool async, bool preview)
{
    return CQuellmarinHW::ReadData(buffer, length, first, last, async, preview);
}
int32_t CProtocolR36HW::WriteLiveVideoParameters(sLiveVideoParameters& parameters)
{
    return CQuellmarinHW::WriteLiveVideoParameters(parameters);
}
std::unique_ptr<char[]> CProtocolR36HW::ReadCameraLog(int32_t* length) { return CQuellmarinHW::ReadCameraLog(length); }
int32_t CProtocolR36HW::SetAlternateSensorType(bool) { return 0; }
int32_t CProtocolR36HW::ReadLogData(void*, int32_t*, bool) { return -2; }
int32_t CProtocolR36HW::ReadVideoData(void*, int32_t*, bool, bool*, bool) { return -2; }
int32_t CProtocolR36HW::ReadImageData(void*, int32_t*, bool, bool*, bool, bool) { return -2; }
void CProtocolR36HW::AppendReadTrace(const char*) {}
int32_t CProtocolR36HW::WriteStitchedLiveVideo(sLiveVideoParameters&) { return -4; }
