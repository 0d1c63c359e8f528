#include "UCameraProxy.h"

#include "UCameraImage.h"
#include "UPreferences.h"
#include "UResultCodes.h"
#include "USensorTables.h"
#include "USystemHelpers.h"

CCameraProxy::CCameraProxy() : fCameraImage(std::make_unique<CCameraImage>())
{
}

CCameraProxy::~CCameraProxy() = default;

int32_t CCameraProxy::GetCameraBodyType()
{
    return kNoBodyType;
}

// No preview record exists without the camera's preview relay, so the balance stays here.
void CCameraProxy::SetColorBalance(double red, double green, double blue)
{
    fColorBalance[0] = red;
    fColorBalance[1] = green;
    fColorBalance[2] = blue;
}

void CCameraProxy::GetColorBalance(double[3])
{
}

void CCameraProxy::ApplyCaptureSettings(CPreferences* preferences)
{
    if (!preferences)
        return;
    SetCameraBodyType(preferences->GetCameraType());
    fCaptureSettings.fAperture = preferences->GetCaptureAperture();
    fCaptureSettings.fShutter = preferences->GetCaptureShutter();
    fCaptureSettings.fISO = preferences->GetCaptureISO();
    fCaptureSettings.fBodyType = preferences->GetCameraType();
    double gains[3] = {1.0, 1.0, 1.0};
    preferences->GetCameraGains(gains[0], gains[1], gains[2]);
    for (int32_t i = 0; i < 3; ++i)
        fCaptureSettings.fGains[i] = gains[i];
    fCaptureSettings.fPreviewSize = preferences->GetNewPreviewSize25();
    fCaptureSettings.fControlCamera = preferences->GetControlCamera();
}

void CCameraProxy::CopyCaptureSettings(CPreferences* preferences)
{
    if (!preferences)
        return;
    preferences->SetCaptureAperture(fCaptureSettings.fAperture);
    preferences->SetCaptureShutter(fCaptureSettings.fShutter);
    preferences->SetCaptureISO(fCaptureSettings.fISO);
    preferences->SetCameraType(fCaptureSettings.fBodyType);
    preferences->SetCameraGains(fCaptureSettings.fGains[0], fCaptureSettings.fGains[1], fCaptureSettings.fGains[2]);
    preferences->SetNewPreviewSize25(fCaptureSettings.fPreviewSize);
    preferences->SetControlCamera(fCaptureSettings.fControlCamera);
}

int32_t CCameraProxy::GetGPSState()
{
    return kErrFailed;
}

bool CCameraProxy::HasGPSData()
{
    return false;
}

CGPSStack* CCameraProxy::GetGPSStack()
{
    return nullptr;
}

void CCameraProxy::InvalidatePreview(int32_t)
{
}

bool CCameraProxy::ReadDeviceParameters(void*, int32_t, int32_t)
{
    return false;
}

bool CCameraProxy::WriteDeviceParameters(const void*, int32_t, int32_t)
{
    return false;
}

void CCameraProxy::ReTether()
{
}

void CCameraProxy::SetCameraBodyType(int32_t type)
{
    fBodyType = type;
}

int32_t CCameraProxy::InitCamera(CProgress*)
{
    return -1;
}

int32_t CCameraProxy::Tether(int32_t, bool)
{
    return -1;
}

int32_t CCameraProxy::UpgradeCameraBodyFirmware(CProgress*, const CFileSpec&, tFirmwareLogProc, bool)
{
    return -1;
}

int32_t CCameraProxy::CheckBackFirmware(CProgress*, void*, bool)
{
    return -2;
}

int32_t CCameraProxy::CheckBackFirmwareAgain(CProgress*, void*, bool)
{
    return -2;
}

void CCameraProxy::SyncCameraSettings(int32_t, int32_t)
{
}

bool CCameraProxy::IsInterfaceConnected()
{
    return fCameraReady;
}

CMultiShot* CCameraProxy::GetMultiShot()
{
    return nullptr;
}

uint32_t CCameraProxy::GetMaxBlockSize()
{
    return kMaxBlockSize;
}

CCamera* CCameraProxy::GetCamera()
{
    return nullptr;
}

CDeviceManager* CCameraProxy::GetDeviceManager()
{
    return nullptr;
}

void CCameraProxy::ReleaseCaptureObjects()
{
}

std::vector<sCFDefect> CCameraProxy::GetCFCalibration()
{
    return {};
}

void CCameraProxy::SetPreviewWhiteBalance(int32_t, int32_t)
{
}

uint32_t CCameraProxy::ClockMilliseconds()
{
    return ::ClockMilliseconds();
}

double CCameraProxy::GetCaptureGain(int32_t channel) const
{
    if (!fIdentityValid)
        return 1.0;
    const uint16_t index = uint16_t(channel);
    if (index > 2)
        return fCaptureGain;
    return fChannelFactor[index] > 0 ? fCaptureGain * fChannelFactor[index] : fCaptureGain;
}

bool CCameraProxy::GetCaptureTypeSupport(int32_t type) const
{
    if (!fCapabilities.fValid)
        return false;
    switch (type) {
    case 0: return fCapabilities.fTypeSupport[0];
    case 1: return fCapabilities.fTypeSupport[1];
    case 2: return fCapabilities.fTypeSupport[2];
    case 7: return fCapabilities.fTypeSupport[3];
    default: return false;
    }
}

// The pending preview is the camera's; without one there is nothing to insert.
void CCameraProxy::InsertCameraPreview()
{
}

// The camera's storage directory comes with a device; without one nothing is listed.
void CCameraProxy::RemoveStorageImage(CRawImageFile*, uint64_t)
{
}

void CCameraProxy::AllocateImageRawBuffer()
{
    if (!fIdentityValid || !fCameraImage)
        return;
    const bool normal = fIdentity.fConnectionMode == 1;
    fCameraImage->AllocateRawBuffer(SensorWidthForType(fIdentity.fSensorType, normal),
                                    SensorHeightForType(fIdentity.fSensorType, normal), fIdentity.fSensorType,
                                    fIdentity.fSensorVariant);
}

void CCameraProxy::ClearCameraState()
{
    fIdentity = sCameraIdentity();
    fBodyStatus.clear();
    fCapabilities = sCaptureCapabilities();
    fBodyType = kNoBodyType;
    fCaptureGain = 1.0;
    for (double& factor : fChannelFactor)
        factor = 0;
    fPreviewRecord = nullptr;
    fCameraReady = false;
    fIdentityValid = false;
    fBodyStatusValid = false;
    if (fCameraImage)
        fCameraImage->SetCameraData(false, nullptr);
}
