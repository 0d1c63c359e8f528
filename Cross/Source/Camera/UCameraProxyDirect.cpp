/*
 * Passes the workflow's calls to one owned CCamera, or to the protocol object that HW() returns,
 * and fills the cached state of the base class. PollEvent drives that state: an attached camera is
 * initialised, then its identity is read, then body status, capabilities, calibration block and
 * preview record are loaded. The ready event sets fCameraReady and fetches the capture gains, and
 * the events of a lost camera clear the cached state. Capture and the readiness tests refuse until
 * fCameraReady is set. Without a camera the methods answer with fixed values such as kErrFailed, 0
 * or kNoBodyValue.
 */
#include "UCameraProxyDirect.h"

#include "UCamera.h"
#include "UCameraHW.h"
#include "UCameraImage.h"
#include "UCameraProxyHelper.h"
#include "UCameraUtility.h"
#include "UCaptureHeader.h"
#include "UDevice.h"
#include "UDeviceManager.h"
#include "UFileReference.h"
#include "UHWInterface.h"
#include "UMorvaneCFCalibration.h"
#include "UMutex.h"
#include "UPreferences.h"
#include "URawHardwarePreview.h"
#include "UResultCodes.h"
#include "UStreamedShotCorrection.h"
#include "UVideoCamera.h"
#include "UX12Transfer.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {
// Answers of a body whose status cannot be read.
constexpr int32_t kNoBodyValue = 255;
// What the write of a capture file answers without a camera that can write one.
constexpr int32_t kNoCameraWrite = 0x00C80005;
constexpr int32_t kNoTransfer = -4;
// The firmware component of the back's own firmware image.
constexpr int32_t kBackFirmwareImageComponent = 25;
constexpr int32_t kNoFirmwareUpdate = 134;
constexpr int32_t kNotReady = -1;
// The body type whose code the protocol object's camera-body record holds.
constexpr int32_t kRecordBodyType = 143;

// The byte of the body status record at `index` (its words in memory order, low byte first).
int32_t StatusByte(const sBodyStatusRecord& record, int32_t index)
{
    // Index 6 is word 1, shifted right by 16 bits: a word of 0x00450000 gives 0x45. The index is
    // not checked, so it must lie inside the record.
    return int32_t((record.fWords[index / 4] >> (8 * (index % 4))) & 0xFF);
}

// The length counts bytes, not characters. The text is taken by value, so the caller's string
// stays whole.
std::string Cut(std::string text, size_t length)
{
    if (text.size() > length)
        text.resize(length);
    return text;
}
}   // namespace

// The proxy takes over the camera and deletes it in the destructor. The device manager and the
// progress are only pointed to: the first is used as late as the destructor and the second by
// polls and captures, so both must outlive those uses.
CCameraProxyDirect::CCameraProxyDirect(CCamera* camera, CDeviceManager* deviceManager, CProgress* progress,
                                       int32_t captureOption)
    : fDeviceManager(deviceManager), fCamera(camera), fProgress(progress), fCaptureOption(captureOption)
{
    // Replaces the image that the base constructor made without a camera.
    fCameraImage = std::make_unique<CCameraImage>(camera);
    if (fCamera)
        fHostVersion = fCamera->GetHostVersion();
}

// The device manager lets go of the camera's devices before the camera goes; the camera image
// points into the camera's raw buffer, so it goes before the camera.
CCameraProxyDirect::~CCameraProxyDirect()
{
    if (fDeviceManager)
        fDeviceManager->Shutdown();
    fCameraImage.reset();
    delete fCamera;
    fCamera = nullptr;
    // The record belonged to the preview relay of the camera just deleted, so the pointer must not
    // be used any more.
    fPreviewRecord = nullptr;
}

// Without an identified back (none attached yet, or gone) the body type is 99 whatever the
// camera last kept.
int32_t CCameraProxyDirect::GetCameraBodyType()
{
    if (!fCamera || !fIdentityValid)
        return kNoBodyType;
    const int32_t type = fCamera->GetBodyType();
    if (type != kRecordBodyType)
        return type;
    // Type 143 sends the question on to the protocol object, and a code of 0 or below counts as no
    // body.
    const int32_t code = HW()->GetCameraBodyType();
    return code > 0 ? code : kNoBodyType;
}

void CCameraProxyDirect::ApplyCaptureSettings(CPreferences* preferences)
{
    // The base method must come first, because InitCamera builds its settings from
    // fCaptureSettings.
    CCameraProxy::ApplyCaptureSettings(preferences);
    // Only the first call initialises the camera; later calls just update the stored settings and
    // the body type. Null preferences leave fAppliedSettings empty, so the next call initialises
    // again.
    if (!fAppliedSettings)
        InitCamera(nullptr);
    // PollEvent stores changed camera settings through this pointer, so the preferences must live
    // as long as events are polled.
    fAppliedSettings = preferences;
}

bool CCameraProxyDirect::SetRemoteKVWMode(int32_t mode, tRemoteCaptureProc callback, void* data)
{
    return fCamera && fCamera->SetRemoteKVWMode(mode, callback, data);
}

int32_t CCameraProxyDirect::GetRemoteMode()
{
    return fCamera ? fCamera->GetRemoteMode() : 0;
}

void CCameraProxyDirect::SetRemoteFetchState(bool fetching)
{
    // The fetch state matters only in remote mode 1; in the other modes the call does nothing.
    if (fCamera && fCamera->GetRemoteMode() == 1)
        fCamera->NotifyRemoteFetch(fetching);
}

int32_t CCameraProxyDirect::SaveRemoteCapture(CFileSpec& file, bool waitForLock)
{
    return fCamera ? fCamera->SaveRemoteCapture(file, waitForLock) : CCamera::kRemoteSaveRefused;
}

int32_t CCameraProxyDirect::GetGPSState()
{
    if (fCamera)
        fCamera->GetGPSStack();
    return kErrFailed;
}

bool CCameraProxyDirect::HasGPSData()
{
    return fCamera && fCamera->HasGPSStack();
}

CGPSStack* CCameraProxyDirect::GetGPSStack()
{
    return fCamera ? fCamera->GetGPSStack() : nullptr;
}

int32_t CCameraProxyDirect::GetCameraDateTime(CDateTime& dateTime)
{
    return fCamera ? fCamera->GetCameraDateTime(dateTime) : kErrFailed;
}

int32_t CCameraProxyDirect::SetCameraDateTime(const CDateTime& dateTime)
{
    return fCamera ? fCamera->SetCameraDateTime(dateTime) : kErrFailed;
}

int32_t CCameraProxyDirect::SynchronizeClock(int32_t seconds)
{
    if (!fCamera)
        return kErrFailed;
    fCamera->SynchronizeClock(seconds);
    return 0;
}

uint32_t CCameraProxyDirect::GetCaptureCapabilityBits()
{
    CCameraHW* hw = HW();
    // Without a ready camera and a connected interface no bit is set, not even those that the
    // cached record could answer.
    if (!fCameraReady || !hw || !hw->GetInterface() || !hw->GetInterface()->IsConnected())
        return 0;
    uint32_t bits = 0;
    const sCaptureCapabilityRecord& caps = fCapabilityRecord;
    if (caps.fValid) {
        if (caps.fBodyFeature2)
            bits |= 0x10;
        if (caps.fBodyOptionA)
            bits |= 0x20 | 0x80;
        if (caps.fBodyOptionB)
            bits |= 0x40;
        // Focus needs both the body option and a mode that can be read; 255 stands for an
        // unreadable one. For example, options A and B with a readable focus mode and no feature 0
        // give 0xE0, then 0x9E0 here and 0x19E0 after the 0x1000 test below.
        if (caps.fBodyOptionA && GetFocusMode() != kNoBodyValue)
            bits |= 0x900;
        if (caps.fBodyCapability)
            bits |= 0x200;
    }
    // This bit rests on the mode the camera gives and not on the capability record, so it can be
    // set while the record is not valid.
    if (GetExposureMode() != kNoBodyValue)
        bits |= 0x400;
    if (caps.fValid) {
        if (caps.fLiveVideo)
            bits |= 0x04;
        // The bit needs feature 0 to be absent, unlike the other tests, which look for something
        // present.
        if (caps.fBodyOptionA && !caps.fBodyFeature0)
            bits |= 0x1000;
        if (caps.fDeviceType4)
            bits |= 0x2000;
        if (caps.fRegisterAccess)
            bits |= 0x4000;
    }
    if (fBodyStatusValid)
        bits |= 0x01;
    // Asks about capture type 0 in the camera's current mode, so this bit drops while live video
    // runs or the camera is busy with no host release.
    if (CanCaptureType(fCamera->GetRemoteMode() != 0, 0))
        bits |= 0x02;
    return bits;
}

bool CCameraProxyDirect::CanDoThisCaptureType(int32_t type, bool quiet, bool log)
{
    return fCameraReady && fCamera && fCamera->CanDoThisCaptureType(type, quiet, log);
}

double CCameraProxyDirect::GetISO()
{
    return fCamera ? fCamera->GetISO() : 0;
}

int32_t CCameraProxyDirect::SetISO(double iso)
{
    return fCamera ? fCamera->SetISO(iso) : kErrFailed;
}

int32_t CCameraProxyDirect::GetCameraExposure()
{
    return fCamera ? int32_t(fCamera->GetCameraExposure()) : 0;
}

int32_t CCameraProxyDirect::SetCameraExposure(int32_t code)
{
    if (!fCamera)
        return kErrFailed;
    // The 0 returned below says that the code was handed over, not that the body took it.
    fCamera->SetCameraExposure(uint32_t(code));
    return 0;
}

int32_t CCameraProxyDirect::GetCameraAperture()
{
    return fCamera ? int32_t(fCamera->GetCameraAperture()) : 0;
}

int32_t CCameraProxyDirect::SetCameraAperture(int32_t code)
{
    if (!fCamera)
        return kErrFailed;
    fCamera->SetCameraAperture(uint32_t(code));
    return 0;
}

int32_t CCameraProxyDirect::GetFocusMode()
{
    return fCamera ? fCamera->GetFocusMode() : kNoBodyValue;
}

int32_t CCameraProxyDirect::SetFocusMode(int32_t mode)
{
    return fCamera ? HW()->WriteFocusMode(mode) : kErrFailed;
}

int32_t CCameraProxyDirect::GetExposureMode()
{
    return fCamera ? fCamera->GetExposureMode() : kNoBodyValue;
}

int32_t CCameraProxyDirect::SetExposureMode(int32_t mode)
{
    return fCamera ? HW()->WriteExposureMode(mode) : kErrFailed;
}

int32_t CCameraProxyDirect::GetLightmeterMode()
{
    return fCamera ? fCamera->GetLightmeterMode() : kNoBodyValue;
}

int32_t CCameraProxyDirect::SetLightmeterMode(int32_t mode)
{
    return fCamera ? HW()->WriteLightmeterMode(mode) : kErrFailed;
}

int32_t CCameraProxyDirect::GetEvAdjust()
{
    // Rounds to the nearest whole number, halves away from zero: 1.4 gives 1 and -0.5 gives -1.
    return fCamera ? int32_t(std::lround(fCamera->GetEvAdjust())) : 0;
}

int32_t CCameraProxyDirect::SetEvAdjust(int32_t value)
{
    return fCamera ? HW()->WriteEvAdjust(double(value)) : kErrFailed;
}

int32_t CCameraProxyDirect::GetBodyStatusCode()
{
    // A 0 can also mean that no body status has been read.
    return fBodyStatusValid ? StatusByte(fBodyStatusRecord, 6) : 0;
}

bool CCameraProxyDirect::GetControlCamera()
{
    return gPreferences && gPreferences->GetControlCamera();
}

int32_t CCameraProxyDirect::SetControlCamera(bool control, int32_t a, int32_t b)
{
    // The preferences take the flag even without a camera, and before the camera synchronises its
    // settings.
    if (gPreferences)
        gPreferences->SetControlCamera(control);
    return fCamera ? fCamera->SyncCameraSettings(a, b) : 0;
}

bool CCameraProxyDirect::IsBusy()
{
    // A missing camera counts as busy, so a caller that waits for an idle camera does not go
    // ahead.
    return !fCamera || fCamera->IsBusy();
}

int32_t CCameraProxyDirect::GetMirrorPosition()
{
    return fCamera ? fCamera->GetMirrorPosition() : kNoBodyValue;
}

int32_t CCameraProxyDirect::SetMirrorPosition(int32_t position)
{
    return fCamera ? HW()->WriteMirrorPosition(position) : kErrFailed;
}

int32_t CCameraProxyDirect::GetCameraBodyValue(bool high)
{
    return fCamera ? fCamera->GetCameraBodyValue(high) : 0;
}

// A time-out goes to the body as a signed 16-bit value; 0 switches the body's events on.
int32_t CCameraProxyDirect::SetBodyTimeout(int32_t value)
{
    if (!fCamera)
        return kErrFailed;
    // The cast keeps the low 16 bits with their sign: 40000 is sent as -25536. The base class's
    // EnableBodyEvents arrives here with 0.
    const bool written = value != 0 ? HW()->WriteBodyTimeout(int32_t(int16_t(value))) : HW()->EnableBodyEvents();
    return written ? 0 : kErrFailed;
}

int32_t CCameraProxyDirect::SetBodyCaptureOption(bool flag)
{
    return fCamera ? HW()->SetCaptureOption(flag) : kErrFailed;
}

void CCameraProxyDirect::ForgetCamera()
{
    // Both records of this class must go along with the base state. ReloadCameraState reads a
    // record only while it is not valid, so a kept one would give the next camera the status and
    // capabilities of the last.
    ClearCameraState();
    fBodyStatusRecord = sBodyStatusRecord();
    fCapabilityRecord = sCaptureCapabilityRecord();
}

int32_t CCameraProxyDirect::PollEvent()
{
    if (!fCamera)
        return 0;
    // The event code is returned unchanged, after the cached state has been brought up to date, so
    // the caller can read the new state at once.
    const int32_t event = fCamera->PollEvent();
    switch (event) {
    case 0:
        // An idle poll hands the camera's task manager to the camera image as soon as there is
        // one; once the image has it, later polls skip this.
        if (fCameraImage && !fCameraImage->GetTaskManager() && fCamera->GetTaskManager())
            fCameraImage->SetTaskManager(fCamera->GetTaskManager());
        return 0;
    case kEventAttached:
        // The selected device is refreshed before the camera is initialised through it.
        if (fDeviceManager)
            if (CDevice* device = fDeviceManager->GetSelectedDevice())
                fDeviceManager->RefreshDevice(*device);
        // The order matters: the camera is initialised before its identity and state are read.
        // fCameraReady is not set here but by the ready event.
        InitCamera(fProgress);
        UpdateCameraIdentity();
        ReloadCameraState();
        return event;
    case 3:
    case kEventNoCamera:
    case 15:
        ForgetCamera();
        return event;
    case kEventSettingsChanged:
        // Loads only the parts still missing; a valid status or capability record is left as it
        // is. The camera's settings then go into the preferences applied last, if there are any.
        ReloadCameraState();
        if (fAppliedSettings)
            fCamera->StoreSettings(fAppliedSettings);
        return event;
    case kEventReady:
        fCameraReady = true;
        UpdateCaptureGains();
        return event;
    default:
        return event;
    }
}

int32_t CCameraProxyDirect::UpdateCameraIdentity()
{
    CCameraHW* hw = HW();
    if (!hw)
        return kErrFailed;
    fIdentity.fSensorType = hw->GetSensorType();
    fIdentity.fSensorVariant = hw->GetSensorVariant();
    fIdentity.fBackType = hw->GetBackType();
    fIdentity.fConnectionMode = hw->GetConnectionMode(false);
    fIdentity.fBackProductCode = hw->GetBackProductCode();
    fIdentity.fBackTypeName = Cut(BackTypeName(fIdentity.fBackType, fIdentity.fSensorType), kNameLength);
    char prefix[kNameLength + 1] = {};
    hw->GetImageNamePrefix(prefix, int32_t(kNameLength));
    // The buffer has one byte more than the longest prefix, so this zero ends the text even when
    // the call above filled the whole length.
    prefix[kNameLength] = '\0';
    fIdentity.fImageNamePrefix = Cut(prefix, kNameLength);
    // Set last, after all fields are filled, because the body type, the back type, the capture
    // gains and the raw buffer size are given out on the strength of this flag.
    fIdentityValid = true;
    return 0;
}

void CCameraProxyDirect::ReloadCameraState()
{
    if (!fCamera)
        return;
    // Each part is loaded only while it is missing, so this method can run after any event without
    // reading everything again. A part that fails now is tried again on the next call.
    if (!fBodyStatusRecord.fValid) {
        fCamera->ReadBodyStatus(fBodyStatusRecord);
        fBodyStatusValid = fBodyStatusRecord.fValid;
    }
    if (!fCapabilityRecord.fValid)
        ReadCapabilities();
    if (fCameraImage && !fCameraImage->IsCameraDataValid()) {
        std::vector<uint8_t> block;
        // An empty block counts as none: the camera image stays without data and a later reload
        // asks again.
        if (fCamera->CopyCalibrationData(block) && !block.empty()) {
            // The vector ends with this scope, so the bytes go into an array of their own, which
            // is handed to the camera image and not freed here.
            auto* copy = new uint8_t[block.size()];
            std::copy(block.begin(), block.end(), copy);
            fCameraImage->SetCameraData(true, copy);
        }
    }
    // The record is borrowed from the relay. Without a relay the pointer stays null and is looked
    // up again on the next reload.
    if (!fPreviewRecord)
        if (CCameraProxyHelper* relay = fCamera->GetPreviewRelay(true, true))
            fPreviewRecord = relay->GetRecord();
}

void CCameraProxyDirect::UpdateCaptureGains()
{
    if (!fCamera)
        return;
    fCameraReady = true;
    // Without this status bit the camera counts as ready, but the gains stay as they were: 1.0
    // overall and factors of 0 after ClearCameraState.
    if ((fCamera->GetCaptureStatusBits() & CCamera::kCaptureReady) == 0)
        return;
    // A channel's calibration gain already holds the overall gain; the factor is the channel's
    // own, so that a channel's capture gain holds the overall gain once.
    fCaptureGain = fCamera->GetCalibrationGain(-1);
    // With an overall gain of 2.0 and a calibration gain of 3.0 the factor is 1.5, and
    // GetCaptureGain multiplies back to 3.0. An overall gain of 0 gives factors of 0, which avoids
    // the division.
    for (int16_t c = 0; c < 3; ++c)
        fChannelFactor[c] = fCaptureGain > 0 ? fCamera->GetCalibrationGain(c) / fCaptureGain : 0;
}

bool CCameraProxyDirect::IsReadyForCapture(bool remote)
{
    if (!fCameraReady || !fCamera)
        return false;
    // A remote capture is held up by one still pending. A local one is held up by a busy camera,
    // but only when the host cannot release it. Live video blocks both.
    if (remote) {
        if (fCamera->HasPendingCapture())
            return false;
    } else if (!CanReleaseFromCamera() && fCamera->IsBusy()) {
        return false;
    }
    return !IsLiveVideoRunning();
}

bool CCameraProxyDirect::CanCaptureType(bool remote, int32_t type)
{
    if (!fCameraReady || !fCamera || IsLiveVideoRunning())
        return false;
    // A remote request with host release is accepted here, without the tests for a pending capture
    // and for the capture type.
    if (remote && CanReleaseFromCamera())
        return true;
    if (!IsReadyForCapture(remote))
        return false;
    // The type is tested for local requests only, after the cheaper readiness tests.
    if (!remote && !fCamera->CanDoThisCaptureType(type, true, true))
        return false;
    // In a remote mode a local request also needs the host release. A remote request gets this far
    // only when that release was refused above.
    return fCamera->GetRemoteMode() != 0 ? CanReleaseFromCamera() : true;
}

bool CCameraProxyDirect::CanReleaseFromCamera()
{
    return fCamera && HW()->CanReleaseFromHost();
}

int32_t CCameraProxyDirect::Reserved() { return kErrFailed; }

int32_t CCameraProxyDirect::Capture(int32_t type, const CFileSpec& destination, bool* dontDrawPreview,
                                    CProgress* progress, int32_t value, int32_t* status)
{
    if (!fCamera || !fCameraReady)
        return kNotReady;
    const double none[3] = {0, 0, 0};
    // A locked balance sends three zeros in place of the stored values, and this has to happen
    // before the capture starts.
    fCamera->SetCameraRGBGain(fColorBalanceLocked ? none : fColorBalance);
    bool dontDraw = dontDrawPreview ? *dontDrawPreview : false;
    const CFileSpec copy(destination);
    // The caller's progress is preferred, and the one given to the constructor fills in when it is
    // null.
    const int32_t result =
        fCamera->Capture(type, copy, dontDraw, progress ? progress : fProgress, double(value), fCaptureOption);
    // The flag goes both ways and is written back before the result is tested, so the caller also
    // gets it after a failed capture.
    if (dontDrawPreview)
        *dontDrawPreview = dontDraw;
    if (result != 0)
        return result;
    // The status is written on success only; after a failure the caller's variable keeps its
    // value.
    if (status)
        *status = fCamera->GetCaptureStatus();
    return 0;
}

// The capture manager writes a capture released on the body under the flow's name; otherwise the
// raw data the camera's capture left pending goes to its background writer.
bool CCameraProxyDirect::HasMeasuredColorBalance() const
{
    return fCamera && fCamera->HasMeasuredRGBGain();
}

int32_t CCameraProxyDirect::WriteKV(const CFileSpec& file)
{
    return fCamera ? fCamera->WriteKV(file, 0) : kNoCameraWrite;
}

int32_t CCameraProxyDirect::DiscardPendingCaptures(int32_t, int32_t)
{
    // The answer is 0 even when there was no camera to discard anything, and the two arguments
    // have no effect.
    if (fCameraReady && fCamera)
        HW()->DiscardPendingImages();
    return 0;
}

void CCameraProxyDirect::SetCameraBodyType(int32_t type)
{
    CCameraProxy::SetCameraBodyType(type);
    if (!fCamera)
        return;
    fCamera->SetCameraType(type, true);
    // Read again even if the record is valid, because ReloadCameraState would skip it and keep
    // what was read under the former type. ApplyCaptureSettings of the base class comes through
    // here too.
    ReadCapabilities();
}

// Needs a camera, which both callers test first. The camera's own record stays for
// GetCaptureCapabilityBits, and a copy in the base class's form serves GetCaptureTypeSupport.
// Starting from an empty copy leaves the fields not filled here at 0.
void CCameraProxyDirect::ReadCapabilities()
{
    fCamera->GetCaptureCapabilities(fCapabilityRecord);
    fCapabilities = sCaptureCapabilities();
    fCapabilities.fValid = fCapabilityRecord.fValid;
    for (int32_t i = 0; i < 4; ++i)
        fCapabilities.fTypeSupport[i] = fCapabilityRecord.fTypeSupport[i];
    fCapabilities.fBaseISO = int32_t(std::lround(fCapabilityRecord.fBaseIso));
    fCapabilities.fLargestISO = int32_t(std::lround(fCapabilityRecord.fMaxIso));
    fCapabilities.fISOValues = fCapabilityRecord.fIsoValues;
}

bool CCameraProxyDirect::UpdateSensorGeometry(int32_t captureType)
{
    if (!fCamera || !fCamera->UpdateSensorGeometry(captureType))
        return false;
    // The buffer is laid out again only after the camera took the new geometry. While the identity
    // is not valid no buffer is allocated, yet the answer is still true.
    AllocateImageRawBuffer();
    return true;
}

CX12_ImageDirectory* CCameraProxyDirect::GetImageDirectory()
{
    return fCamera ? HW()->GetImageDirectory() : nullptr;
}

// A locked balance clears the capture gains first.
int32_t CCameraProxyDirect::InitCamera(CProgress* progress)
{
    // This happens before the camera test, so the gains are cleared even without a camera. They
    // stay 0 until settings are applied again, and CopyCaptureSettings would write those zeros.
    if (fColorBalanceLocked)
        for (double& gain : fCaptureSettings.fGains)
            gain = 0;
    if (!fCamera)
        return -1;
    CCaptureSettings settings;
    settings.fFNumberPacked = fCaptureSettings.fAperture;
    // The shutter holds the numerator in its high 16 bits and the denominator in its low ones:
    // 0x0001007D is 1 and 125. The unsigned cast keeps sign bits out of the shift.
    settings.fExposureNumerator = int16_t(uint32_t(fCaptureSettings.fShutter) >> 16);
    settings.fExposureDenominator = int16_t(uint32_t(fCaptureSettings.fShutter) & 0xFFFF);
    settings.fISO = int16_t(fCaptureSettings.fISO);
    settings.fCameraModel = fCaptureSettings.fBodyType;
    for (int32_t i = 0; i < 3; ++i)
        settings.fNeutralGains[i] = fCaptureSettings.fGains[i];
    return fCamera->InitCamera(progress, &settings);
}

int32_t CCameraProxyDirect::SetPreviewSize(int32_t width, int32_t height)
{
    // Here 1 means success and 0 failure, the reverse of the methods that answer 0 or kErrFailed.
    return fCamera && fCamera->SetPreviewSize(width, height) ? 1 : 0;
}

int32_t CCameraProxyDirect::Tether(int32_t mode, bool flag)
{
    return fCamera ? HW()->Tether(mode, flag) : -1;
}

bool CCameraProxyDirect::HasCaptureAvailable()
{
    return fCamera && fCamera->HasCaptureAvailable();
}

int32_t CCameraProxyDirect::TakePictureFromCamera(int32_t, int32_t)
{
    return fCameraReady && fCamera ? HW()->TakePictureFromCamera() : -1;
}

bool CCameraProxyDirect::CanCapture()
{
    return fCamera && fCamera->CanCapture();
}

int32_t CCameraProxyDirect::UpgradeCameraBodyFirmware(CProgress* progress, const CFileSpec& package,
                                                      tFirmwareLogProc log, bool flag)
{
    if (!fCameraReady || !fCamera)
        return kNoFirmwareUpdate;
    return fCamera->UpgradeCameraBodyFirmware(progress, package, log, flag);
}

int32_t CCameraProxyDirect::CheckBackFirmware(CProgress* progress, void* data, bool)
{
    if (!fCameraReady || !fCamera)
        return -1;
    // The cast cannot be checked: a pointer to anything but a byte vector is undefined behaviour.
    const std::vector<uint8_t>* image = data ? static_cast<const std::vector<uint8_t>*>(data)
                                             : fCamera->GetFirmwareComponent(kBackFirmwareImageComponent);
    // A missing image and an empty one are passed on alike, as a null pointer with length 0.
    const bool any = image && !image->empty();
    return fCamera->CheckBackFirmware(progress, any ? image->data() : nullptr, any ? int32_t(image->size()) : 0);
}

int32_t CCameraProxyDirect::CheckBackFirmwareAgain(CProgress* progress, void* data, bool flag)
{
    return CheckBackFirmware(progress, data, flag);
}

void CCameraProxyDirect::SyncCameraSettings(int32_t a, int32_t b)
{
    if (fCamera)
        fCamera->SyncCameraSettings(a, b);
}

void CCameraProxyDirect::InvalidatePreview(int32_t)
{
    if (fCamera)
        fCamera->InvalidatePreview();
}

void CCameraProxyDirect::ReTether()
{
    if (fCamera)
        fCamera->ReTether();
}

bool CCameraProxyDirect::SetBusy(bool busy)
{
    return fCamera && fCamera->SetBusy(busy);
}

// The receiver becomes the raw buffer's: the camera hands it each finished preview.
int32_t CCameraProxyDirect::SetPreviewTarget(tPreviewTargetProc function, void* data, int32_t reduction, int32_t mode)
{
    if (fCamera)
        fCamera->SetPreviewTarget(function, data, reduction, mode);
    return 0;
}

void CCameraProxyDirect::InsertCameraPreview()
{
    // Replaces the base method completely: the camera inserts its own pending preview and
    // fPreviewRecord is not used.
    if (fCamera)
        fCamera->InsertPendingPreview();
}

void CCameraProxyDirect::SetPreviewWhiteBalance(int32_t temperature, int32_t tint)
{
    if (fCamera)
        fCamera->SetPreviewWhiteBalance(temperature, tint);
}

// No generation of the protocol object keeps a block of device parameters: nothing is sent.
bool CCameraProxyDirect::ReadDeviceParameters(void*, int32_t, int32_t) { return false; }

bool CCameraProxyDirect::WriteDeviceParameters(const void*, int32_t, int32_t) { return false; }

bool CCameraProxyDirect::IsInterfaceConnected()
{
    CCameraHW* hw = HW();
    return hw && hw->IsOpen();
}

CMultiShot* CCameraProxyDirect::GetMultiShot()
{
    return fCamera ? fCamera->GetMultiShot() : nullptr;
}

int32_t CCameraProxyDirect::ReadDataBlock(int32_t selector, void* record, uint32_t offset, bool flag, uint32_t length)
{
    // A length above INT32_MAX would turn negative in the cast below, so it is refused first.
    if (!fCamera || length > uint32_t(INT32_MAX))
        return -1;
    return HW()->ReadDataBlock(selector, record, int32_t(length), uint8_t(flag ? 1 : 0), offset);
}

uint32_t CCameraProxyDirect::GetMaxBlockSize()
{
    CCameraHW* hw = HW();
    // Connection mode 0, a missing protocol object and a size of 0 or below all end in the
    // fallback size, so the caller does not get 0.
    if (hw && hw->GetConnectionMode(false) != 0) {
        const int32_t size = hw->MaxBlockSize();
        if (size > 0)
            return uint32_t(size);
    }
    return kNoDeviceBlockSize;
}

void CCameraProxyDirect::ReleaseCaptureObjects()
{
    if (fCamera)
        fCamera->ReleaseCaptureObjects();
}

void CCameraProxyDirect::GetPreviewSize(int32_t& width, int32_t& height)
{
    // Cleared first, so that without a camera the caller sees 0 by 0 and not its old values.
    width = height = 0;
    if (fCamera)
        fCamera->GetPreviewArea(width, height);
}

int32_t CCameraProxyDirect::TransferFromCameraStorage(const CFileSpec& file, int32_t index, CProgress* progress,
                                                      int32_t nextIndex)
{
    if (!fCamera || !HW()->IsOpen())
        return kNoTransfer;
    // The transfer object lives for this one import and borrows the camera.
    CX12Transfer transfer(fCamera);
    const CFileSpec copy(file);
    return transfer.ImportFromStorage(copy, index, progress, nextIndex);
}

CVideoCameraInterface* CCameraProxyDirect::GetVideoCamera(bool create)
{
    return fCamera ? fCamera->GetLiveVideo(create) : nullptr;
}

bool CCameraProxyDirect::IsLiveVideoRunning()
{
    return fCamera && fCamera->GetLiveVideo() && fCamera->GetLiveVideo()->IsRunning();
}

// The defective columns of the back's calibration in the calibrated frame's coordinates. A back
// read in two halves (a split row set) lists the upper half's columns, spanning that half, then
// the lower half's, whose rows stay inside the frame.
std::vector<sCFDefect> CCameraProxyDirect::GetCFCalibration()
{
    std::vector<sCFDefect> defects;
    // Each step may come back null; a missing camera, correction, calibration or header gives an
    // empty list.
    const CStreamedShotCorrection* correction = fCamera ? fCamera->GetCurrentStreamedCorrection() : nullptr;
    const CMorvaneCFCalibration* calibration = correction ? correction->GetCalibration() : nullptr;
    const sCalibrationHeader* header = calibration ? calibration->GetHeader() : nullptr;
    if (!header)
        return defects;
    const int32_t start = header->FrameTop();
    const int32_t frameSpan = int32_t(header->FrameBottom()) - start;
    // A split counts only from header version 30 on and with a split row other than 0. With top
    // 20, bottom 1020 and split row 520 the frame spans 1000 rows and each defect 500; without the
    // split each defect spans 1000.
    const bool split = header->Version() >= 30 && header->SplitRow() != 0;
    const int32_t span = (split ? int32_t(header->SplitRow()) : int32_t(header->FrameBottom())) - start;
    const auto add = [&](const sDefectColumnRecord& record, int32_t lastRow) {
        sCFDefect defect;
        defect.fX = int32_t(record.fColumn) - header->FrameLeft();
        // Rows count from the top of the frame and are held between 0 and lastRow. With top 20, a
        // record at row 10 gives -10 and becomes 0, while a lower one at row 1030 gives 1010 and
        // is held to a frame span of 1000.
        defect.fY = std::min(std::max(0, int32_t(record.fRow) - start), lastRow);
        defect.fYSpan = span;
        defect.fKind = record.fKind;
        defects.push_back(defect);
    };
    const sDefectColumnRecord* upper = calibration->GetDefectColumns();
    // INT32_MAX leaves the upper columns without a limit at the bottom. The null test in the
    // condition skips the loop when there is no list.
    for (int32_t i = 0; upper && i < calibration->GetDefectColumnCount(); ++i)
        add(upper[i], INT32_MAX);
    const sDefectColumnRecord* lower = calibration->GetLowerDefectColumns();
    // The lower list is read only for a split back, and its defects follow all the upper ones.
    for (int32_t i = 0; split && lower && i < calibration->GetLowerDefectColumnCount(); ++i)
        add(lower[i], frameSpan);
    return defects;
}
