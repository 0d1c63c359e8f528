#include "UQuellmarinHW.h"

#include "UModePagesCapture.h"
#include "UModePagesStatus.h"
#include "UX12_ImageDirectory.h"

#include <cstring>

CQuellmarinHW::CQuellmarinHW(CCameraHW& predecessor)
    : CCameraHW(predecessor, "Qlm")
{
    fIsBaseDriver = 0;
    fShortStatusPage = std::make_unique<CModePageShortStatus>(8);
    fSystemStatusPage = std::make_unique<CModePageSystemStatus>();
    fCaptureRecord.fFlag = 1;
    fCaptureRecord.fReleaseDelay = 80;
    fCaptureRecord.fMinimumInterval = 3000;
    fCaptureRecord.fBackExposure = 125;
}

CQuellmarinHW::~CQuellmarinHW()
{
    delete fStorage.fDirectory;
}

int32_t CQuellmarinHW::GetSensorFamily() { return 3; }
double CQuellmarinHW::GetSensorTypeFactor() { return 1.0; }
int32_t CQuellmarinHW::GetSampleBits() { return 14; }
bool CQuellmarinHW::HasPendingEEPROMWrite() { return fEEPROMWritePending != 0; }
int32_t CQuellmarinHW::GetBackSerial() { return GetControllerSerial(); }
bool CQuellmarinHW::GetImageNamePrefix(char*, int32_t) { return false; }
int32_t CQuellmarinHW::GetBackType() { return 0; }
uint32_t CQuellmarinHW::GetBackLevelWord() { return fLevelByte * 257u; }
void CQuellmarinHW::GetDeviceValueMap(std::map<int32_t, int32_t>&) {}
int32_t CQuellmarinHW::GetDeviceValue(int32_t) { return 0; }
int32_t CQuellmarinHW::GetSensorVariant() { return 0; }
int32_t CQuellmarinHW::GetSensorType() { return 4; }
int32_t CQuellmarinHW::GetSensorRows() { return fBackInfo.fSensorRows; }
uint16_t CQuellmarinHW::GetBackFlags() { return 0; }
bool CQuellmarinHW::GetBackCalibrationRecord(sBackCalibrationRecord*, bool) { return false; }
bool CQuellmarinHW::HasBackCalibration() { return true; }
bool CQuellmarinHW::IsCalibrationMode() { return false; }
int32_t CQuellmarinHW::ReadVendorWord(uint32_t*) { return -1; }
double CQuellmarinHW::GetAnalogGain() { return fBackInfo.fGainWords[0]; }
double CQuellmarinHW::GetGainFactor(bool) { return 2.85; }
double CQuellmarinHW::GetExposureScale() { return 1.0 / 32768 / GetGainFactor(true); }
bool CQuellmarinHW::CheckBackTypeClass(int32_t backType) { return backType < 22 || backType > 32; }
bool CQuellmarinHW::HasCameraStorage() { return true; }
bool CQuellmarinHW::SupportsPreviewStream() { return true; }
bool CQuellmarinHW::IsReadyForCapture() { return true; }
void CQuellmarinHW::GetOutputFlags(bool* first, bool* second)
{
    if (first)
        *first = false;
    if (second)
        *second = false;
}
bool CQuellmarinHW::GetShiftPattern(uint8_t*, uint8_t*) { return false; }
bool CQuellmarinHW::HasShiftTable() { return false; }
bool CQuellmarinHW::SupportsPreviewMode(int32_t) { return false; }
sBackInfo* CQuellmarinHW::GetBackInfo() { return &fBackInfo; }
sDeviceInfo* CQuellmarinHW::GetDeviceInfo() { return &fDeviceInfo; }
sCaptureRecord* CQuellmarinHW::GetCaptureRecord() { return &fCaptureRecord; }
sPollRecord* CQuellmarinHW::GetPollRecord() { return &fPollRecord; }
const sStorageRecord* CQuellmarinHW::GetStorageInfo() { return &fStorage; }
const sStorageRecord* CQuellmarinHW::GetStorageRecord() { return &fStorage; }
int32_t CQuellmarinHW::ReadDeviceInfo() { return -2; }
int32_t CQuellmarinHW::ReadDeviceValues() { return -2; }
int32_t CQuellmarinHW::RefreshDeviceInfo() { return ReadDeviceInfo(); }
int32_t CQuellmarinHW::ReadBackInfo() { return -1; }
bool CQuellmarinHW::ReadDeviceId() { return false; }
bool CQuellmarinHW::IsEEPROMCurrent() { return false; }
bool CQuellmarinHW::CheckDevice(bool full) { return CCameraHW::CheckDevice(full); }
int32_t CQuellmarinHW::GetUnitName(sUnitName* name)
{
    if (name)
        *name = fDeviceInfo.fUnitName;
    return 0;
}
int32_t CQuellmarinHW::ResetCameraState() { return ReadDeviceInfo(); }
int32_t CQuellmarinHW::InitCameraLevel1(uint32_t timeout, int32_t tetherMode, bool* outFlag)
{
    return CCameraHW::InitCameraLevel1(timeout, tetherMode, outFlag);
}
int32_t CQuellmarinHW::MaxBlockSize() { return 0; }
int32_t CQuellmarinHW::MaxBufferSize() { return MaxBlockSize(); }
void CQuellmarinHW::SetInterface(CHWInterface* hwInterface) { CCameraHW::SetInterface(hwInterface); }
const char* CQuellmarinHW::GetPendingMessage() { return fPendingMessage; }
void CQuellmarinHW::ResetBodyState() { fBodyStatus.SetType(CCameraBodyStatus::kNoBody); }
CCameraBodyStatus* CQuellmarinHW::GetCameraBodyStatus(bool force)
{
    const int32_t type = fBodyStatus.fBodyType;
    return force || (type != CCameraBodyStatus::kNoBody && type != CCameraBodyStatus::kBlackBoxBody) ? &fBodyStatus
                                                                                                      : nullptr;
}
int32_t CQuellmarinHW::GetCameraBodyType() { return fBodyStatus.fBodyType; }
bool CQuellmarinHW::SynchronizeWithCamera(int32_t* status, int32_t)
{
    if (status)
        *status = 0;
    return false;
}
bool CQuellmarinHW::PrepareCapturePage(CModePageCapture2&) { return false; }
bool CQuellmarinHW::IsPlausibleEEPROMDate(uint64_t) { return false; }
int8_t CQuellmarinHW::GetSystemStatusState() const
{
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    return fSystemStatusState;
}
void CQuellmarinHW::ClearBodySettings() {}
int32_t CQuellmarinHW::ReadEEPROMPage(CModePageEEPROM&) { return -2; }
bool CQuellmarinHW::IsEEPROMProgrammed(const CModePageEEPROM&) const { return false; }
