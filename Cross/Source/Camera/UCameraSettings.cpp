// The camera controller's settings of the camera body with a device: ISO, body type, aperture,
// shutter and release delay written through the protocol object, the body's modes and values,
// the capability forwarders, the body status and capture capability records the proxy caches,
// the body clock and the sensor geometry refresh. The store-and-log setters the device layer
// calls live with the controller (UCamera.cpp).
#include "UCamera.h"

#include "UCameraBodyStatus.h"
#include "UCameraHW.h"
#include "UCameraImage.h"
#include "UCameraPreferences.h"
#include "UCameraUtility.h"
#include "UDateTime.h"
#include "UGeometry.h"
#include "UPreferences.h"
#include "URawImageBuffer.h"
#include "USensorTables.h"
#include "UVideoCamera.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// The body the driver treats as a black box; the preferences' body override forces it.
constexpr int32_t kBlackBoxBody = 250;
// The body type a device reports for a body it could not select.
constexpr int32_t kUnselectedBody = 127;
// The answer of SetCameraType when the device kept the unselected body.
constexpr int32_t kErrBodyNotSelected = -15;
// A write or read without a protocol object.
constexpr int32_t kNoDevice = -1;
// The getters' answer for a body mode without a body status.
constexpr int32_t kUnknownMode = 255;
// The status read's interval, and its bit of a back that is ready for a clock comparison.
constexpr int32_t kStatusInterval = 100;
constexpr uint32_t kStatusReady = 0x02;
// Capture states in which no capture can start.
constexpr int32_t kCaptureStateBusyA = 10;
constexpr int32_t kCaptureStateBusyB = 11;
constexpr double kSecondsPerDay = 86400.0;
// The service key under which a body that cannot be read reports the default status.
constexpr const char* kDefaultBodyKeyword = "ISDPIQVDQCCCUUBVBF";
// The camera-body record is the driver's body settings block: 16 words.
constexpr int32_t kBodyRecordWords = 16;
constexpr int32_t kFlagWord = 11;

// A zero low half is refused except in 0x10000 and 0x30000. So 0x00010008 passes for its low half
// of 8, while 0 and 0x00020000 fail.
bool ValidShutter(uint32_t rational)
{
    return (rational & 0xFFFF) != 0 || rational == 0x10000 || rational == 0x30000;
}

// No exceptions here, unlike the shutter: 0x10000 passes ValidShutter but fails this test.
bool ValidAperture(uint32_t rational)
{
    return (rational & 0xFFFF) != 0;
}

// Also false while no preferences object exists, so until then body types are taken as the caller
// gives them.
bool BodyOverride()
{
    return gCameraPreferences && gCameraPreferences->fCameraBodyOverride;
}

// The camera-body record of the device; false when it cannot be read.
bool ReadBodyRecord(CCameraHW* hw, uint32_t (&words)[kBodyRecordWords])
{
    // Callers pass an uninitialised array. Clearing it first means a null `hw` leaves zeros in it,
    // not stack contents.
    std::memset(words, 0, sizeof words);
    return hw && hw->CopyCameraBodyStatus(words);
}

// (date number + seconds of day / 86,400) x 86,400: any change of date outweighs a day's seconds.
double ClockValue(const CDateTime& dateTime)
{
    // Multiplied out this is date number x 86,400 + seconds of day, so two times with the same
    // date number differ by plain seconds: 10:00:05 against 10:00:00 gives 5, apart from rounding.
    return (dateTime.GetDateNumber() + dateTime.GetSecondsOfDay() / kSecondsPerDay) * kSecondsPerDay;
}

}  // namespace

// The ISO is stored in the controller before the device write, which is passed no value of its
// own. Without a protocol object storing is all there is to do, and the answer is 0.
int32_t CCamera::SetISO(double iso)
{
    SetISOValue(iso, "SetISO");
    return fHW ? fHW->WriteCaptureSettings() : 0;
}

// Stores all four values, then writes them in the order body type, aperture, shutter, capture
// settings until one write answers nonzero. The stored values are not rolled back on a failure.
// The override replaces `type` before it is stored, so controller and device get the same body.
int32_t CCamera::SetCameraBody(int32_t type, uint32_t aperture, uint32_t shutter, double iso)
{
    if (BodyOverride())
        type = kBlackBoxBody;
    fBodyType = type;
    SetCameraApertureValue(aperture, "SetCameraBody");
    SetCameraShutterValue(shutter, "SetCameraBody");
    SetISOValue(iso, "SetCameraBody");
    if (!fHW)
        return 0;
    // A write that failed is the answer: the settings after it never reached the device.
    int32_t result = fHW->WriteCameraBodyType(type, true);
    if (result == 0)
        result = fHW->WriteCameraApertureRational(aperture, true);
    if (result == 0)
        result = fHW->WriteCameraShutterRational(shutter);
    if (result == 0)
        result = fHW->WriteCaptureSettings();
    return result;
}

// Success is judged by reading the body type back, not by the write's own result. Asking for 130
// while the device reports 127 gives -15. Asking for 127 itself, or for 250 and above, always
// gives 0.
int32_t CCamera::SetCameraType(int32_t type, bool push)
{
    if (BodyOverride())
        type = kBlackBoxBody;
    fBodyType = type;
    if (!fHW)
        return 0;
    fHW->WriteCameraBodyType(type, push);
    if (type != kUnselectedBody && type < kBlackBoxBody && fHW->GetCameraBodyType() == kUnselectedBody)
        return kErrBodyNotSelected;
    return 0;
}

// The delay is stored with or without a device, so StoreSettings can save it in either case.
void CCamera::SetCameraDelay(int32_t delay)
{
    if (fHW)
        fHW->SetCameraDelay(uint32_t(delay));
    SetCameraDelayValue(delay, "SetCameraDelay");
}

int32_t CCamera::ReadCameraDelay(int32_t bodyType)
{
    if (!fHW)
        return 0;
    int16_t first = 0, second = 0;
    fHW->GetBodyTimingPair(bodyType, first, second);
    // Going through uint16_t keeps values above 32,767 positive: a stored -1 comes out as 65535,
    // not as a negative delay. The second value of the pair is fetched only because the call fills
    // both.
    return int32_t(uint16_t(first));
}

void CCamera::SetCameraAperture(uint32_t rational)
{
    // While live video runs it takes the aperture itself. The early return leaves fAperture as it
    // was and skips the write below, so StoreSettings still saves the earlier aperture.
    if (fLiveVideo && fLiveVideo->IsRunning()) {
        fLiveVideo->SetAperture(rational);
        return;
    }
    SetCameraApertureValue(rational, "SetCameraAperture");
    // Writes the stored field and not the argument, so the device gets exactly what the setter
    // kept.
    if (fHW)
        fHW->WriteCameraApertureRational(fAperture, true);
}

void CCamera::SetCameraExposure(uint32_t rational)
{
    SetCameraShutterValue(rational, "SetCameraExposure");
    if (fHW)
        fHW->WriteCameraShutterRational(fShutter);
}

// Nothing is saved for the black-box body, so a forced body does not replace the type, delay and
// exposure kept for a real one. A shutter or aperture that fails its test is skipped singly, and
// the preference keeps its former value.
void CCamera::StoreSettings(CPreferences* preferences)
{
    if (!preferences || fBodyType == kBlackBoxBody)
        return;
    preferences->SetCameraType(fBodyType);
    // The delay is filed under the body type and narrowed to 16 bits, so each body keeps a delay
    // of its own.
    preferences->SetCameraTypeValue(fBodyType, int16_t(fDelay));
    if (ValidShutter(fShutter))
        preferences->SetCaptureShutter(int32_t(fShutter));
    if (ValidAperture(fAperture))
        preferences->SetCaptureAperture(int32_t(fAperture));
    // Half away from zero.
    preferences->SetCaptureISO(int32_t(std::lround(GetISO())));
}

int32_t CCamera::SyncCameraSettings(int32_t, int32_t)
{
    return fHW ? fHW->SyncCameraSettings() : 0;
}

// With connection mode 1 the device decides; otherwise a fixed range does. Type 0 is refused
// before either is asked.
bool CCamera::IsValidBodyType(int32_t type)
{
    if (type == 0)
        return false;
    if (fHW && fHW->GetConnectionMode(true) == 1) {
        // CheckBodyType takes a pointer, so it gets a local copy; whatever it leaves there is
        // dropped and the caller's type stays as it was.
        int32_t code = type;
        return fHW->CheckBodyType(&code, type == 128);
    }
    // Only the low 16 bits are ranged: up to 122 passes, 123 to 249 passes for 127 alone, 250 and
    // above passes. So 101, 127 and 250 are valid here and 130 is not.
    const int32_t low = type & 0xFFFF;
    if (low > 122)
        return type == kUnselectedBody || low > 249;
    return true;
}

// Without a protocol object there is no device state to hold a capture back, so the answer is
// true.
bool CCamera::IsCaptureStateReady()
{
    if (!fHW)
        return true;
    const int32_t state = fHW->GetShortStatus();
    return state != kCaptureStateBusyA && state != kCaptureStateBusyB;
}

// Without back information it returns before touching anything, so fSensorVariant and the geometry
// stay as they were. The argument is not used.
bool CCamera::UpdateSensorGeometry(int32_t)
{
    if (!fHW || !fHW->GetBackInfo())
        return false;
    fSensorVariant = fHW->GetSensorVariant();
    return SetupSensorGeometry(fHW->GetSensorType(), fSensorVariant);
}

int32_t CCamera::GetCaptureTypeCode(int32_t type)
{
    // Types 2 and 7 share code 3. Types 3 to 6 give 0, the same answer as a type outside the
    // table.
    static constexpr int32_t kCodes[8] = {1, 2, 3, 0, 0, 0, 0, 3};
    return type >= 0 && type < 8 ? kCodes[type] : 0;
}

// ---- The body's modes and values ----

namespace {

// Null stands both for no protocol object and for no body status, so the getters below need a
// single check before using their default.
CCameraBodyStatus* BodyStatus(CCameraHW* hw)
{
    return hw ? hw->GetCameraBodyStatus(false) : nullptr;
}

}  // namespace

int32_t CCamera::GetExposureMode()
{
    CCameraBodyStatus* status = BodyStatus(fHW.get());
    return status ? status->fExposureMode : kUnknownMode;
}

int32_t CCamera::GetMirrorPosition()
{
    CCameraBodyStatus* status = BodyStatus(fHW.get());
    return status ? status->fMirrorPosition : kUnknownMode;
}

int32_t CCamera::GetLightmeterMode()
{
    CCameraBodyStatus* status = BodyStatus(fHW.get());
    return status ? status->fLightmeterMode : kUnknownMode;
}

int32_t CCamera::GetFocusMode()
{
    CCameraBodyStatus* status = BodyStatus(fHW.get());
    return status ? status->fFocusMode : kUnknownMode;
}

// The default of 0.0 cannot be told from a real adjustment of zero, unlike the 255 of the mode
// getters.
double CCamera::GetEvAdjust()
{
    CCameraBodyStatus* status = BodyStatus(fHW.get());
    return status ? status->fEvAdjust : 0.0;
}

// This setter and the four after it keep nothing in the controller, so a missing protocol object
// is a failure (-1). SetISO answers 0 in that case because it has stored its value.
int32_t CCamera::SetExposureMode(int32_t mode)
{
    return fHW ? fHW->WriteExposureMode(mode) : kNoDevice;
}

int32_t CCamera::SetMirrorPosition(int32_t position)
{
    return fHW ? fHW->WriteMirrorPosition(position) : kNoDevice;
}

int32_t CCamera::SetLightmeterMode(int32_t mode)
{
    return fHW ? fHW->WriteLightmeterMode(mode) : kNoDevice;
}

int32_t CCamera::SetFocusMode(int32_t mode)
{
    return fHW ? fHW->WriteFocusMode(mode) : kNoDevice;
}

int32_t CCamera::SetEvAdjust(double adjust)
{
    return fHW ? fHW->WriteEvAdjust(adjust) : kNoDevice;
}

int32_t CCamera::GetCameraBodyValue(bool high)
{
    CCameraBodyStatus* status = BodyStatus(fHW.get());
    if (!status)
        return 0;
    // Two values share the low 16 bits of fStep: for 0x1234, `high` gives 0x12 (18) and otherwise
    // 0x34 (52).
    const uint32_t word = uint32_t(status->fStep);
    return int32_t(high ? (word >> 8) & 0xFF : word & 0xFF);
}

// Changes one byte and writes both back, since the device takes the whole word. With 0x1234
// stored, the value 0x56 makes 0x5634 when `high` is set and 0x1256 otherwise.
int32_t CCamera::SetCameraBodyValue(int32_t value, bool high)
{
    if (!fHW)
        return kNoDevice;
    // A value outside 0 to 255 is written as 0, so it cannot spill into the neighbouring byte.
    const uint32_t byte = value >= 0 && value < 256 ? uint32_t(value) : 0;
    CCameraBodyStatus* status = BodyStatus(fHW.get());
    // Without a body status the other byte is unknown and goes out as 0.
    const uint32_t word = status ? uint32_t(status->fStep) & 0xFFFF : 0;
    const uint32_t next = high ? (word & 0x00FF) | byte << 8 : (word & 0xFF00) | byte;
    return fHW->WriteCameraStep(int32_t(next));
}

uint32_t CCamera::GetBodyFlags()
{
    CCameraBodyStatus* status = BodyStatus(fHW.get());
    return status ? uint32_t(status->fLightmeterModeRange) : 0;
}

int32_t CCamera::GetBodyFlagCode()
{
    const uint32_t flags = GetBodyFlags();
    // Bit 0x80 must be set for any code: 0x01 gives 0, 0x80 alone gives 129, and 0x81 gives 135.
    if ((flags & 0x80) == 0)
        return 0;
    return (flags & ~0x80u) != 0 ? 135 : 129;
}

// ---- Device capability forwarders ----

bool CCamera::BodySupportsFeature(int32_t feature)
{
    return fHW && fHW->BodySupportsFeature(feature);
}

bool CCamera::SupportsLiveVideo()
{
    return fHW && fHW->GetLiveVideoSupport() > 0;
}

int32_t CCamera::GetLiveVideoSupport()
{
    return fHW ? fHW->GetLiveVideoSupport() : 0;
}

bool CCamera::SupportsLiveVideoMode4()
{
    return fHW && fHW->SupportsLiveVideoMode(4);
}

double CCamera::GetBaseIso()
{
    return fHW ? fHW->GetBaseIso() : 50.0;
}

double CCamera::GetMaxIso()
{
    if (!fHW)
        return 100.0;
    const double largest = fHW->GetMaxIso();
    // A device maximum of 0 or below counts as not given, and eight times the base ISO stands in:
    // a base of 50 gives 400.
    return largest > 0 ? largest : 8.0 * fHW->GetBaseIso();
}

bool CCamera::ReadDeviceMeasurement(int32_t& value)
{
    if (!fHW)
        return false;
    double reading = 0.0;
    // One reading is asked for. The count is tested again after the call, so a call that succeeds
    // without delivering a reading still answers false and leaves `value` alone.
    int32_t count = 1;
    if (fHW->GetTemperature(&reading, &count) != 0 || count < 1)
        return false;
    value = int32_t(std::lround(reading));
    return true;
}

bool CCamera::GetControllerInfo(uint32_t& firmware, int32_t& controllerSerial, int32_t& productCode)
{
    if (!fHW)
        return false;
    firmware = fHW->GetFirmwareRevision();
    controllerSerial = fHW->GetControllerSerial();
    productCode = fHW->GetControllerProductCode();
    return true;
}

bool CCamera::GetBackInfo(int32_t& firmware, int32_t& backSerial, int32_t& productCode, int32_t& calibrationIndex)
{
    if (!fHW)
        return false;
    firmware = fHW->GetBackFirmware();
    backSerial = fHW->GetBackSerial();
    productCode = fHW->GetBackProductCode();
    calibrationIndex = fHW->GetBackCalibrationIndex();
    return true;
}

bool CCamera::GetBackInfoWithPrefix(int32_t& firmware, char* prefix, int32_t prefixSize, int32_t& productCode,
                                    int32_t& calibrationIndex)
{
    if (!fHW)
        return false;
    firmware = fHW->GetBackFirmware();
    productCode = fHW->GetBackProductCode();
    calibrationIndex = fHW->GetBackCalibrationIndex();
    // The three numbers are already filled at this point, so false can come with usable numbers
    // and only the prefix missing.
    if (!prefix || prefixSize <= 0)
        return false;
    // Makes the buffer a terminated, empty string before the device call gets it.
    prefix[0] = '\0';
    return fHW->GetImageNamePrefix(prefix, prefixSize);
}

bool CCamera::GetBackInfoAndSensor(int32_t& firmware, int32_t& backSerial, int32_t& productCode,
                                   int32_t& calibrationIndex, int32_t& sensorType)
{
    if (!GetBackInfo(firmware, backSerial, productCode, calibrationIndex))
        return false;
    // fHW needs no check here, because GetBackInfo answers true only when it exists.
    sensorType = fHW->GetSensorType();
    return true;
}

// ---- Body status and capture capability records ----

bool CCamera::ReadBodyStatus(sBodyStatusRecord& record)
{
    // Cleared first, so a record reused after a good read turns invalid when both sources below
    // fail, although its other fields keep their old contents.
    record.fValid = false;
    uint32_t words[kBodyRecordWords];
    if (fHW && ReadBodyRecord(fHW.get(), words)) {
        std::memcpy(record.fWords, words, sizeof record.fWords);
        // Word 11 is taken from the full local copy, since fWords holds only the head of the
        // record.
        const uint32_t flags = words[kFlagWord];
        record.fHostSettings = fHW->BodySupportsFeature(0);
        record.fFlag30 = (flags & 0x40000000u) != 0;
        // Depends on fHostSettings, so that must be set first. Flags of 0x1000 give false; flags
        // without 0x1400 give true only when the body lacks feature 0.
        record.fNoExternalRelease = (flags & 0x1400u) == 0 && !record.fHostSettings;
        record.fValid = true;
    } else if (ReadServiceKeyword(kDefaultBodyKeyword)) {
        const uint32_t defaults[4] = {0, 0, 0x00010008u, 0x00320001u};
        std::memcpy(record.fWords, defaults, sizeof record.fWords);
        record.fValid = true;
        record.fFlag30 = false;
        record.fNoExternalRelease = false;
        record.fHostSettings = false;
    }
    return record.fValid;
}

namespace {

// The flags both capability records take from the device.
void FillCapabilityFlags(CCamera& camera, CCameraHW& hw, sCaptureCapabilityRecord& record)
{
    record.fBodyOptionA = hw.IsBodyOptionA();
    record.fBodyOptionB = hw.IsBodyOptionB();
    record.fLiveVideoMode4 = hw.SupportsLiveVideoMode(4);
    record.fBodyFeature2 = hw.BodySupportsFeature(2);
    record.fBodyCapability = hw.HasBodyCapability();
    record.fBodyEvents = hw.SupportsBodyEvents();
    record.fLiveVideo = hw.GetLiveVideoSupport() > 0;
    const int32_t backType = hw.GetBackType();
    record.fTypeSupport[0] = true;
    // Slot 1 covers every multi-shot back, slot 3 only types 32 and 52. Back type 17 sets slot 1
    // alone, and 32 sets both.
    record.fTypeSupport[1] = IsMultiShotBackType(backType);
    record.fTypeSupport[2] = false;
    record.fTypeSupport[3] = backType == 32 || backType == 52;
    record.fBodyFeature0 = hw.BodySupportsFeature(0);
    uint32_t words[kBodyRecordWords];
    // An unreadable body record gives 0, which reads the same as a record with no flag set.
    record.fBodyStatusWord = ReadBodyRecord(&hw, words) ? words[kFlagWord] : 0;
    record.fDeviceType4 = hw.GetDeviceType() == 4;
    record.fRegisterAccess = hw.SupportsRegisterAccess();
    record.fBodyCapabilityBits = camera.GetBodyCapabilityBits();
}

}  // namespace

// Needs the ready bit in fCaptureStatus as well as a device; when either is missing the record is
// left untouched. fValid is set last, after everything else is filled.
bool CCamera::GetCaptureCapabilities(sCaptureCapabilityRecord& record)
{
    if (!fHW || (fCaptureStatus & kCaptureReady) == 0)
        return false;
    FillCapabilityFlags(*this, *fHW, record);
    record.fBaseIso = fHW->GetBaseIso();
    record.fMaxIso = GetMaxIso();
    // The list is appended to, so a record used before would otherwise keep its old values ahead
    // of the new ones.
    record.fIsoValues.clear();
    for (double iso : fHW->GetIsoList())
        record.fIsoValues.push_back(int32_t(std::lround(iso)));
    record.fValid = true;
    return true;
}

// The word 0x2 gives 0x4 and 0xB gives 0xD; bits above 3 are dropped. An unreadable record gives
// 0.
uint32_t CCamera::GetBodyCapabilityBits()
{
    uint32_t words[kBodyRecordWords];
    if (!ReadBodyRecord(fHW.get(), words))
        return 0;
    const uint32_t word = words[kFlagWord];
    // Bits 0 and 3 as they are, bits 1 and 2 exchanged.
    return (word & 0x9u) | (word & 0x2u) << 1 | (word & 0x4u) >> 1;
}

// The status is built from fixed words and not read from the body. In `flags` only the capability
// flags are set; its ISO fields and fValid stay as the caller passed them.
bool CCamera::GetExposureCapabilities(sBodyStatusRecord& status, sCaptureCapabilityRecord& flags)
{
    if (!fHW)
        return false;
    status = sBodyStatusRecord();
    const uint32_t defaults[4] = {0, 0, 0x00010008u, 0x00020001u};
    std::memcpy(status.fWords, defaults, sizeof status.fWords);
    FillCapabilityFlags(*this, *fHW, flags);
    return true;
}

// ---- The body clock ----

void CCamera::SynchronizeClock(int32_t seconds)
{
    uint32_t flags = 0;
    if (!fHW || fHW->ReadCaptureStateFlags(&flags, kStatusInterval) != 0 || (flags & kStatusReady) == 0)
        return;
    CDateTime camera;
    // The result can be ignored: when the read fails, the call fills in the host's time, the
    // difference below is then close to zero, and the clock is normally left alone.
    GetCameraDateTime(camera);
    int16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    GetHostDateTime(year, month, day, hour, minute, second);
    const CDateTime host(uint16_t(year), uint8_t(month), uint8_t(day), uint8_t(hour), uint8_t(minute),
                         uint8_t(second), CDateTime::kUnknownGMTOffset);
    // The limit itself is still tolerated: with 60 allowed, a difference of 60 seconds changes
    // nothing and 61 sets the clock to the host's time.
    if (std::fabs(ClockValue(camera) - ClockValue(host)) > double(seconds))
        SetCameraDateTime(host);
}

// `dateTime` is filled either way, with the host's time on a failure, so the result is the only
// sign that it did not come from the camera.
int32_t CCamera::GetCameraDateTime(CDateTime& dateTime)
{
    const int32_t result = fHW ? fHW->GetCameraDateTime(dateTime) : kNoDevice;
    if (result != 0) {
        int16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        GetHostDateTime(year, month, day, hour, minute, second);
        dateTime.Set(uint16_t(year), uint8_t(month), uint8_t(day), uint8_t(hour), uint8_t(minute), uint8_t(second),
                     CDateTime::kUnknownGMTOffset);
    }
    return result;
}

int32_t CCamera::SetCameraDateTime(const CDateTime& dateTime)
{
    return fHW ? fHW->SetCameraDateTime(dateTime) : kNoDevice;
}

// ---- Preview bounding box ----

CXRect CCamera::GetPreviewBoundingBox(CImageFileDirectory* directory)
{
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    if (!CCameraImage::GetPreviewBoundingBox(directory, top, left, bottom, right))
        return CXRect();
    // The values arrive as top, left, bottom, right, but CXRect takes left, top, right, bottom.
    return CXRect(left, top, right, bottom);
}

// A box that cannot be read comes back as a default CXRect, so this one test covers both a missing
// and an empty box.
bool CCamera::HasPreviewBoundingBox(CImageFileDirectory* directory)
{
    return !GetPreviewBoundingBox(directory).IsEmpty();
}
