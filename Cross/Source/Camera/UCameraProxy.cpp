/*
 * Gives the answers of a proxy without a camera and keeps the cached state that a derived proxy
 * fills. Capture settings travel from the preferences into fCaptureSettings and back again. The
 * borrowed preview record supplies the colour balance and the pixels that go into the camera
 * image's raw buffer. The gains, the raw buffer size and the capability answers depend on
 * fIdentityValid and fCapabilities.fValid, so a derived class has to set these once the data
 * behind them is complete. ClearCameraState returns the cached camera state to its starting
 * values.
 */
#include "UCameraProxy.h"

#include "UCameraImage.h"
#include "UCameraProxyHelper.h"
#include "UPreferences.h"
#include "URawHardwarePreview.h"
#include "UResultCodes.h"
#include "USensorTables.h"
#include "USystemHelpers.h"
#include "UX12_ImageDirectory.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Both bounds are exclusive, and one bad gain rejects all three. Zero fails, and so does a NaN,
// because a comparison with it is false.
bool AreUsableGains(const double gains[3])
{
    return std::all_of(gains, gains + 3, [](double g) { return g > 0.01 && g < 100.0; });
}

}   // namespace

CCameraProxy::CCameraProxy() : fCameraImage(std::make_unique<CCameraImage>())
{
}

CCameraProxy::~CCameraProxy() = default;

int32_t CCameraProxy::GetCameraBodyType()
{
    return kNoBodyType;
}

// A 16-bit preview is drawn with the gains of its settings: an unlocked balance goes into them.
void CCameraProxy::SetColorBalance(double red, double green, double blue)
{
    fColorBalance[0] = red;
    fColorBalance[1] = green;
    fColorBalance[2] = blue;
    // The balance is stored before this test, so GetStoredColorBalance returns the new values even
    // when the lock is on or the preview has 8 bits.
    if (!fPreviewRecord || fColorBalanceLocked || CCameraProxyHelper::BitDepth(*fPreviewRecord) <= 15)
        return;
    if (CCaptureSettings* settings = fPreviewRecord->EditableSettings())
        std::copy(fColorBalance, fColorBalance + 3, settings->fNeutralGains);
}

void CCameraProxy::GetColorBalance(double rgb[3])
{
    // Reads the record and not fColorBalance, so a balance that was only stored does not show up
    // here.
    if (fPreviewRecord && fPreviewRecord->fSettings)
        std::copy(fPreviewRecord->fSettings->fNeutralGains, fPreviewRecord->fSettings->fNeutralGains + 3, rgb);
}

void CCameraProxy::ApplyCaptureSettings(CPreferences* preferences)
{
    if (!preferences)
        return;
    // This call is virtual: in the direct proxy it also sends the type to the camera and reads the
    // capabilities again, before the other settings are copied.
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
    // The body type comes from the last applied settings. A later SetCameraBodyType changes
    // fBodyType alone and does not reach the preferences this way.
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
    // The leading :: picks the global function; without it this static method would call itself
    // without end.
    return ::ClockMilliseconds();
}

double CCameraProxy::GetCaptureGain(int32_t channel) const
{
    if (!fIdentityValid)
        return 1.0;
    // As unsigned 16 bits a negative channel becomes large: -1 turns into 65535 and so gets the
    // overall gain.
    const uint16_t index = uint16_t(channel);
    if (index > 2)
        return fCaptureGain;
    // With an overall gain of 2.0 and a factor of 1.5 the result is 3.0. A factor of 0, as
    // ClearCameraState leaves it, gives 2.0.
    return fChannelFactor[index] > 0 ? fCaptureGain * fChannelFactor[index] : fCaptureGain;
}

bool CCameraProxy::GetCaptureTypeSupport(int32_t type) const
{
    if (!fCapabilities.fValid)
        return false;
    // The type is not the array index: type 7 is kept in slot 3, while asking for type 3 answers
    // false.
    switch (type) {
    case 0: return fCapabilities.fTypeSupport[0];
    case 1: return fCapabilities.fTypeSupport[1];
    case 2: return fCapabilities.fTypeSupport[2];
    case 7: return fCapabilities.fTypeSupport[3];
    default: return false;
    }
}

void CCameraProxy::InsertCameraPreview()
{
    CRawImageBuffer* buffer = fCameraImage ? fCameraImage->GetRawBuffer() : nullptr;
    if (!buffer || !fPreviewRecord || !fPreviewRecord->fPreview || !fPreviewRecord->fSettings)
        return;
    const sCapturePreview& preview = *fPreviewRecord;
    size_t previewBytes = 0, extraBytes = 0;
    CCameraProxyHelper::PartSizes(preview, previewBytes, extraBytes);
    // The extra image (an 8-bit preview's tone table, a fast preview's companion block) is read
    // as 16-bit values, and it may follow an odd number of 8-bit pixel bytes: an aligned copy.
    std::vector<uint16_t> companion;
    if (preview.fExtra && extraBytes > 0) {
        // Rounds up to whole 16-bit values: 5 bytes need 3 of them, and the unused sixth byte
        // stays 0. The record still gets the true length of 5.
        companion.resize((extraBytes + 1) / 2);
        std::memcpy(companion.data(), preview.fExtra, extraBytes);
    }
    // The record's companion pointer leads into the local vector above, so it is valid only until
    // this method returns.
    sHardwarePreview record;
    record.fHeader = preview.fSettings;
    record.fPixels = preview.fPreview;
    record.fPixelBytes = previewBytes;
    record.fCompanion = companion.empty() ? nullptr : companion.data();
    record.fCompanionBytes = companion.empty() ? 0 : extraBytes;
    record.fValue = preview.fValue;
    // With unusable gains the record keeps the gains it was constructed with.
    if (AreUsableGains(preview.fSettings->fNeutralGains))
        std::copy(preview.fSettings->fNeutralGains, preview.fSettings->fNeutralGains + 3, record.fGains);
    buffer->InsertHardwarePreview(record, false);
}

void CCameraProxy::RemoveStorageImage(CRawImageFile* document, uint64_t)
{
    CX12_ImageDirectory* directory = GetImageDirectory();
    if (!directory)
        return;
    // A negative index means that the directory has no such image.
    if (const int32_t index = directory->FindDocumentImage(document); index >= 0)
        directory->RemoveImage(index, false);
}

void CCameraProxy::AllocateImageRawBuffer()
{
    if (!fIdentityValid || !fCameraImage)
        return;
    // Only connection mode 1 selects the normal size. Width and height must take the same flag, or
    // the buffer would mix two sensor formats.
    const bool normal = fIdentity.fConnectionMode == 1;
    fCameraImage->AllocateRawBuffer(SensorWidthForType(fIdentity.fSensorType, normal),
                                    SensorHeightForType(fIdentity.fSensorType, normal), fIdentity.fSensorType,
                                    fIdentity.fSensorVariant);
}

// The stored colour balance, its lock, the capture settings and the host version survive, since
// they do not describe the attached camera.
void CCameraProxy::ClearCameraState()
{
    fIdentity = sCameraIdentity();
    fBodyStatus.clear();
    fCapabilities = sCaptureCapabilities();
    fBodyType = kNoBodyType;
    fCaptureGain = 1.0;
    for (double& factor : fChannelFactor)
        factor = 0;
    // The record belongs to the camera's preview relay, so it is dropped and not deleted.
    fPreviewRecord = nullptr;
    fCameraReady = false;
    fIdentityValid = false;
    fBodyStatusValid = false;
    // The direct proxy loads a new calibration block only while the camera image has no valid
    // data, so the old block must be given up here.
    if (fCameraImage)
        fCameraImage->SetCameraData(false, nullptr);
}
