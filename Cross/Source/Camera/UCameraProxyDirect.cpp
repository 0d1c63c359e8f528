#include "UCameraProxyDirect.h"

#include "UCamera.h"
#include "UCameraImage.h"
#include "UPreferences.h"
#include "UResultCodes.h"
#include "UVideoCamera.h"

namespace {
// Answers of a body whose status cannot be read.
constexpr int32_t kNoBodyValue = 255;
// What the write of a capture file answers without a camera that can write one.
constexpr int32_t kNoCameraWrite = 0x00C80005;
constexpr int32_t kNoTransfer = -4;
constexpr int32_t kNoFirmwareUpdate = 134;
}   // namespace

CCameraProxyDirect::CCameraProxyDirect(CCamera* camera, CDeviceManager* deviceManager, CProgress* progress,
                                       int32_t captureOption)
    : fDeviceManager(deviceManager), fCamera(camera), fProgress(progress), fCaptureOption(captureOption)
{
    fCameraImage = std::make_unique<CCameraImage>(camera);
    if (fCamera)
        fHostVersion = fCamera->GetHostVersion();
}

// The camera image points into the camera's raw buffer, so it goes first.
CCameraProxyDirect::~CCameraProxyDirect()
{
    fCameraImage.reset();
    delete fCamera;
    fCamera = nullptr;
    fPreviewRecord = nullptr;
}

int32_t CCameraProxyDirect::GetCameraBodyType()
{
    return fCamera ? fCamera->GetBodyType() : kNoBodyType;
}

void CCameraProxyDirect::ApplyCaptureSettings(CPreferences* preferences)
{
    CCameraProxy::ApplyCaptureSettings(preferences);
    if (!fAppliedSettings)
        InitCamera(nullptr);
    fAppliedSettings = preferences;
}

int32_t CCameraProxyDirect::SetRemoteKVWMode(int32_t, tRemoteCaptureProc, void*) { return kErrFailed; }
int32_t CCameraProxyDirect::GetRemoteMode() { return 0; }
void CCameraProxyDirect::SetRemoteFetchState(bool) {}
int32_t CCameraProxyDirect::SaveRemoteCapture() { return kErrFailed; }
int32_t CCameraProxyDirect::GetGPSState() { return kErrFailed; }
bool CCameraProxyDirect::HasGPSData() { return false; }

CGPSStack* CCameraProxyDirect::GetGPSStack()
{
    return fCamera ? fCamera->GetGPSStack() : nullptr;
}

int32_t CCameraProxyDirect::GetCameraDateTime(CDateTime&) { return kErrFailed; }
int32_t CCameraProxyDirect::SetCameraDateTime(const CDateTime&) { return kErrFailed; }
int32_t CCameraProxyDirect::SynchronizeClock(int32_t) { return kErrFailed; }
uint32_t CCameraProxyDirect::GetCaptureCapabilityBits() { return 0; }
bool CCameraProxyDirect::CanDoThisCaptureType(int32_t, bool, bool) { return false; }

double CCameraProxyDirect::GetISO()
{
    return fCamera ? fCamera->GetISO() : 0;
}

int32_t CCameraProxyDirect::SetISO(double) { return kErrFailed; }
int32_t CCameraProxyDirect::GetCameraExposure() { return 0; }
int32_t CCameraProxyDirect::SetCameraExposure(int32_t) { return kErrFailed; }
int32_t CCameraProxyDirect::GetCameraAperture() { return 0; }
int32_t CCameraProxyDirect::SetCameraAperture(int32_t) { return kErrFailed; }
int32_t CCameraProxyDirect::GetFocusMode() { return kNoBodyValue; }
int32_t CCameraProxyDirect::SetFocusMode(int32_t) { return kErrFailed; }
int32_t CCameraProxyDirect::GetExposureMode() { return kNoBodyValue; }
int32_t CCameraProxyDirect::SetExposureMode(int32_t) { return kErrFailed; }
int32_t CCameraProxyDirect::GetLightmeterMode() { return kNoBodyValue; }
int32_t CCameraProxyDirect::SetLightmeterMode(int32_t) { return kErrFailed; }
int32_t CCameraProxyDirect::GetEvAdjust() { return 0; }
int32_t CCameraProxyDirect::SetEvAdjust(int32_t) { return kErrFailed; }
int32_t CCameraProxyDirect::GetBodyStatusCode() { return 0; }

bool CCameraProxyDirect::GetControlCamera()
{
    return gPreferences && gPreferences->GetControlCamera();
}

int32_t CCameraProxyDirect::SetControlCamera(bool control, int32_t, int32_t)
{
    if (gPreferences)
        gPreferences->SetControlCamera(control);
    return 0;
}

bool CCameraProxyDirect::IsBusy()
{
    return !fCamera || fCamera->IsBusy();
}

int32_t CCameraProxyDirect::GetMirrorPosition() { return kNoBodyValue; }
int32_t CCameraProxyDirect::SetMirrorPosition(int32_t) { return kErrFailed; }
int32_t CCameraProxyDirect::GetCameraBodyValue(bool) { return 0; }
int32_t CCameraProxyDirect::SetBodyTimeout(int32_t) { return kErrFailed; }
int32_t CCameraProxyDirect::SetBodyCaptureOption(bool) { return kErrFailed; }

int32_t CCameraProxyDirect::PollEvent()
{
    if (!fNoCameraReported) {
        fNoCameraReported = true;
        ClearCameraState();
        return kEventNoCamera;
    }
    if (fCamera && fCameraImage && !fCameraImage->GetTaskManager() && fCamera->GetTaskManager())
        fCameraImage->SetTaskManager(fCamera->GetTaskManager());
    return 0;
}

bool CCameraProxyDirect::IsReadyForCapture(bool) { return false; }
bool CCameraProxyDirect::CanCaptureType(bool, int32_t) { return false; }
bool CCameraProxyDirect::CanReleaseFromCamera() { return false; }
int32_t CCameraProxyDirect::Reserved() { return kErrFailed; }

int32_t CCameraProxyDirect::Capture(int32_t, const CFileSpec&, bool*, CProgress*, int32_t, int32_t*)
{
    return -1;      // never ready without a device
}

int32_t CCameraProxyDirect::WriteKV(const CFileSpec&) { return kNoCameraWrite; }
int32_t CCameraProxyDirect::DiscardPendingCaptures(int32_t, int32_t) { return 0; }
bool CCameraProxyDirect::UpdateSensorGeometry(int32_t) { return false; }
CX12_ImageDirectory* CCameraProxyDirect::GetImageDirectory() { return nullptr; }

// The camera's initialisation comes with a device; the capture gains are still cleared while
// the balance is locked.
int32_t CCameraProxyDirect::InitCamera(CProgress*)
{
    if (fColorBalanceLocked)
        for (double& gain : fCaptureSettings.fGains)
            gain = 0;
    return -1;
}

int32_t CCameraProxyDirect::SetPreviewSize(int32_t, int32_t) { return kErrFailed; }
int32_t CCameraProxyDirect::Tether(int32_t, bool) { return -1; }
bool CCameraProxyDirect::HasCaptureAvailable() { return false; }
int32_t CCameraProxyDirect::TakePictureFromCamera(int32_t, int32_t) { return -1; }
bool CCameraProxyDirect::CanCapture() { return false; }

int32_t CCameraProxyDirect::UpgradeCameraBodyFirmware(CProgress*, const CFileSpec&, tFirmwareLogProc, bool)
{
    return kNoFirmwareUpdate;
}

int32_t CCameraProxyDirect::CheckBackFirmware(CProgress*, void*, bool) { return -1; }

int32_t CCameraProxyDirect::CheckBackFirmwareAgain(CProgress* progress, void* data, bool flag)
{
    return CheckBackFirmware(progress, data, flag);
}

bool CCameraProxyDirect::SetBusy(bool busy)
{
    return fCamera && fCamera->SetBusy(busy);
}

int32_t CCameraProxyDirect::SetPreviewTarget(tPreviewTargetProc, void*, int32_t, int32_t) { return 0; }
bool CCameraProxyDirect::IsInterfaceConnected() { return false; }

CMultiShot* CCameraProxyDirect::GetMultiShot()
{
    return fCamera ? fCamera->GetMultiShot() : nullptr;
}

int32_t CCameraProxyDirect::ReadDataBlock(int32_t, void*, uint32_t, bool, uint32_t) { return -1; }
uint32_t CCameraProxyDirect::GetMaxBlockSize() { return kNoDeviceBlockSize; }

void CCameraProxyDirect::ReleaseCaptureObjects()
{
    if (fCamera)
        fCamera->ReleaseCaptureObjects();
}

void CCameraProxyDirect::GetPreviewSize(int32_t& width, int32_t& height)
{
    width = height = 0;
}

int32_t CCameraProxyDirect::TransferFromCameraStorage(const CFileSpec&, int32_t, CProgress*, int32_t)
{
    return kNoTransfer;
}
CVideoCameraInterface* CCameraProxyDirect::GetVideoCamera(bool) { return nullptr; }

bool CCameraProxyDirect::IsLiveVideoRunning()
{
    return fCamera && fCamera->GetLiveVideo() && fCamera->GetLiveVideo()->IsRunning();
}
