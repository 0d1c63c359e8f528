/*
 * Drives a camera back mostly by reading a mode page, changing some fields and writing the page
 * back, and by reading data with vendor selectors. A host capture runs from TakePicture, which
 * fills the capture page, sends the slot command and routes reads to the image path, through
 * PictureReady, which refreshes the slot table, to repeated ReadData calls that end when the last
 * flag comes back set. Flush mode, vertical clock scale and readout mode are kept in members by
 * their setters and applied again with each host capture. Slot table, status text and read trace
 * are shared between these calls and touched under fStateMutex.
 */
#include "UProtocolR36HW.h"

#include "UCamera.h"
#include "UCameraUtility.h"
#include "UCaptureTimingLog.h"
#include "UDebugManager.h"
#include "UModePagesAux.h"
#include "UModePagesCapture.h"
#include "UModePagesIdentity.h"
#include "UModePagesStatus.h"
#include "USensorArea.h"
#include "USensorTables.h"
#include "UVideoCamera.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

// The second generation of backs. Everything not replaced here is the first generation's
// behaviour (UQuellmarinHW*.cpp): the slot table, status polling, body settings and the reads of
// headers, calibration and live-video frames.

namespace {

using tStateLock = std::lock_guard<std::recursive_mutex>;

constexpr uint8_t kSelectorImage = 9;
constexpr uint8_t kSelectorLogData = 'G';
constexpr uint8_t kSelectorCameraLog = 0x5A;
constexpr int32_t kMaxReadLength = 0xFFFFFF;       // the 24-bit length field
constexpr uint32_t kRemotePollMs = 800;
// Compared with the time since the previous status text, logged or not, so blocks that follow each
// other faster than this stay out of the log unless logging is forced.
constexpr uint32_t kStatusLogMs = 126;
constexpr uint32_t kRemoteWaitMs = 50000;
// Pause between two polls while TakePicture waits for a remote picture, so at most about 2500
// polls fit into kRemoteWaitMs.
constexpr uint32_t kRemoteWaitStepMs = 20;
constexpr uint32_t kFieldWriteSettleMs = 150;
constexpr uint32_t kRebootMs = 6500;
constexpr uint32_t kFeatureCameraLog = 0x800;
// Has the value of kFeatureCameraLog but belongs to another word: this bit is cleared in the
// capture page's flags, the other is asked of SupportsFeature.
constexpr uint32_t kClearedCaptureFlag = 0x800;
constexpr uint16_t kAbsentWord = 0xFFFF;
constexpr uint16_t kResetGainWordA = 200;
constexpr uint32_t kMaxLogBytes = 16u << 20;
constexpr int32_t kSerialNameCapacity = 17;         // 16 characters and the terminator
constexpr uint32_t kLogAlignment = 512;
constexpr uint32_t kLogOffset = 4;

// One value for the whole process: the last time an image read's status text could be logged.
std::atomic<uint32_t> gLastReadLog{0};

// Gives 0 for a missing key, for a key set to 0 and when there is no debug manager; callers cannot
// tell these apart.
int32_t KeyInt(const char* key)
{
    int32_t value = 0;
    if (gDebugManager && gDebugManager->GetKeyInt(key, value))
        return value;
    return 0;
}

char Flag(bool on)
{
    return on ? 'T' : 'F';
}

// The first number of a service keyword's line; false when the keyword is absent.
bool KeywordNumber(const char* keyword, double& value)
{
    double values[1] = {0};
    if (ReadServiceNumbers(keyword, values, 1) < 1)
        return false;
    // Written only on success, so a caller that reuses one variable for several keywords must look
    // at the return value first.
    value = values[0];
    return true;
}

bool KeywordPresent(const char* keyword)
{
    return ReadServiceKeyword(keyword, nullptr, 0, nullptr, true);
}

// A keyword's number rounded half away from zero into 16 bits.
uint16_t RoundedWord(double value)
{
    // Out-of-range numbers stop at the limits, so 70000 gives 65535. Going through int32_t gives a
    // negative number its two's complement word, so -1 becomes 0xFFFF, where a direct conversion
    // from a negative double would be undefined.
    return uint16_t(int32_t(std::clamp(std::round(value), -32768.0, 65535.0)));
}

// The sensor dimensions a set-up writes for the sensor types it knows; false for the others.
bool SetupDimensions(int32_t sensorType, uint16_t& rows, uint16_t& second)
{
    // For a type that is not in this table WriteBackEEPROM leaves both dimensions in the page as
    // they were read.
    constexpr struct {
        int32_t fType;
        uint16_t fRows, fSecond;
    } kDimensions[] = {{4, 4192, 4160}, {6, 4192, 5520}, {8, 6960, 4964},
                       {9, 7680, 5504}, {11, 8704, 6272}, {13, 7936, 5820}};
    for (const auto& known : kDimensions)
        if (known.fType == sensorType) {
            rows = known.fRows;
            second = known.fSecond;
            return true;
        }
    return false;
}

// The remainder of a modulo s, from 0 to s - 1 also for a negative a.
int32_t PositiveMod(int32_t a, int32_t s)
{
    // The % operator takes the sign of the dividend: -3 % 5 is -3, which becomes 2 here. s must be
    // positive.
    const int32_t r = a % s;
    return r < 0 ? r + s : r;
}

// Appends printf-style text to a fixed status text; what does not fit is dropped.
void AppendText(char* text, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void AppendText(char* text, size_t size, const char* format, ...)
{
    // A text with room left for the terminator alone is already full: 9 characters in a 10-byte
    // buffer make 9 + 1 >= 10, and nothing more is added.
    const size_t used = strnlen(text, size);
    if (used + 1 >= size)
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(text + used, size - used, format, args);
    va_end(args);
}

}  // namespace

// Four bytes are copied, the three letters and their terminator; SetAlternateSensorType compares
// the same four before it changes anything.
CProtocolR36HW::CProtocolR36HW(CCameraHW& predecessor)
    : CQuellmarinHW(predecessor)
{
    // The identifier field of the base names this generation; the members above start cleared.
    std::memcpy(&fDeviceId, "R36", 4);
}

CProtocolR36HW::~CProtocolR36HW() = default;

// ---- Identity and feature answers ----

bool CProtocolR36HW::GetReadStatusText(char* text, int32_t capacity)
{
    if (!text || capacity <= 0)
        return false;
    // ReadImageData replaces the text under the same mutex, so a caller on another thread gets one
    // whole text and never a mix of two. A text longer than the capacity is cut.
    tStateLock lock(fStateMutex);
    snprintf(text, size_t(capacity), "%s", fReadStatusText);
    return true;
}

int32_t CProtocolR36HW::GetLinkSpeed()
{
    // Bits 1 to 3 of inquiry byte 38 are an exponent: a byte of 0x04 gives 2 and so 400, and the
    // largest exponent, 7, gives 12800.
    return 100 << ((GetInquiryData()[38] >> 1) & 7);
}

int32_t CProtocolR36HW::GetInquiryCode(bool flag)
{
    const uint8_t* inquiry = GetInquiryData();
    // Byte 45 counts only behind this pair of marker bytes. Without them the answer is 7 when the
    // flag is set, the sensor type is 11 or 13 and both device values lie above their limits, and
    // -1 otherwise.
    if (inquiry[43] == 0x83 && inquiry[44] == 0x13)
        return inquiry[45];
    const int32_t type = GetSensorType();
    if (flag && (type == 11 || type == 13) && GetDeviceValue(19) > 360)
        return GetDeviceValue(26) > 33 ? 7 : -1;
    return -1;
}

int32_t CProtocolR36HW::GetSensorFamily()
{
    return GetSensorType() == 15 ? 6 : 5;
}

double CProtocolR36HW::GetSensorTypeFactor()
{
    switch (GetSensorType()) {
    case 8: return 0.553;
    case 9: return 0.556;
    case 10: return 1.0;
    case 11: return 0.7;
    case 12: return 0.6676737160120846;
    case 13: return 0.7;
    case 14: return 0.6676737160120846;
    default: return 1.0;
    }
}

int32_t CProtocolR36HW::GetLiveVideoSupport()
{
    // fValid is cleared at the start of ReadBackInfo and set again at its end, so after a failed
    // EEPROM read the answer is 0 even with a live video body.
    return HasLiveVideoBody() && fBackInfo.fValid ? 2 : 0;
}

bool CProtocolR36HW::CheckBackTypeClass(int32_t)
{
    return false;
}

bool CProtocolR36HW::GetPendingMessage(char* text, int32_t size)
{
    tStateLock lock(fStateMutex);
    if (fReadTrace[0] == 0)
        return false;
    if (text && size > 0)
        snprintf(text, size_t(size), "%s", fReadTrace);
    // Asking empties the trace, also when the caller passed no buffer or one too small for the
    // whole text. A second call returns false until AppendReadTrace has added something.
    fReadTrace[0] = 0;
    return true;
}

bool CProtocolR36HW::SupportsPreviewStream()
{
    const int32_t type = GetSensorType();
    return type != 12 && type != 14;
}

// ---- CCD readout options ----

int32_t CProtocolR36HW::SetFlushMode(int32_t mode)
{
    // Kept before the page is reached, so GetFlushMode reports it and TakePicture applies it
    // whatever this call returns.
    fFlushMode = uint16_t(mode);
    CModePageCapture2 page(true);
    if (!PrepareCapturePage(page))
        return -3;
    // Each supported mode is a bit of the mask and the mode value is that bit. Mode 0 therefore
    // matches nothing and always ends in -4.
    if ((page.GetSupportedFlushModes() & uint16_t(mode)) == 0)
        return -4;
    const uint16_t before = page.GetFlushMode();
    page.SetFlushMode(uint16_t(mode));
    const int32_t result = WriteModePage(page, kModePageCapture);
    // Changing over to mode 1 moves the noted capture start so that start plus minimum interval
    // falls 2000 ms from now. With Now() at 10000 and an interval of 500 the start becomes 11500,
    // and 11500 + 500 is 12000.
    if (result == 0 && mode == 1 && before != 1)
        fCaptureRecord.fLastCaptureStart = Now() + 2000 - fCaptureRecord.fMinimumInterval;
    return result;
}

int32_t CProtocolR36HW::GetFlushMode()
{
    return fFlushMode;
}

int32_t CProtocolR36HW::SetVerticalClockScale(double ratio)
{
    CModePageCapture2 page(true);
    // The page reports 0xFFFF when it has no vertical clock scale, which is refused like an
    // unreachable page.
    if (!PrepareCapturePage(page) || page.GetVerticalClockScale() == kAbsentWord)
        return -3;
    uint16_t scale = 0;
    if (!CModePageCapture2::ClockScaleFraction(ratio, scale))
        return -4;
    // Kept only once the ratio has been converted, so a refused ratio leaves the earlier scale for
    // the next capture.
    fVerticalClockScale = scale;
    page.SetVerticalClockScale(scale);
    return WriteModePage(page, kModePageCapture);
}

int32_t CProtocolR36HW::SetHorizontalClockScale(int32_t scale)
{
    const int32_t type = GetSensorType();
    if (type != 12 && type != 14)
        return -3;
    CModePageCapture2 page(true);
    if (!PrepareCapturePage(page))
        return -3;
    const uint16_t current = page.GetHorizontalClockScale();
    // The page's present value is tested as well as the argument: a back that reports a scale
    // outside 1 to 6 is not written to at all.
    if (current < 1 || current > 6 || scale < 1 || scale > 6)
        return -3;
    page.SetHorizontalClockScale(uint16_t(scale));
    return WriteModePage(page, kModePageCapture);
}

int32_t CProtocolR36HW::SetReadoutMode(int32_t mode)
{
    const int32_t type = GetSensorType();
    if (type != 12 && type != 14)
        return -3;
    CModePageCapture2 page(true);
    // A page with a used length of 103 or less is refused before fReadoutMode is touched, so the
    // earlier mode stays in force.
    if (!PrepareCapturePage(page) || page.GetUsedLength() <= 103)
        return -3;
    fReadoutMode = uint16_t(mode);
    uint8_t b = uint8_t(mode);
    // The high bits of mode choose the limit for its low byte. With 0x2000 the byte stops at 12;
    // with neither 0x2000 nor 0x8000 a high nibble above 10 gives 0xAF, so 0x00C3 becomes 0x00AF;
    // with 0x8000 alone the byte passes unchanged.
    if ((mode & 0x2000) && b > 12)
        b = 12;
    else if (!(mode & 0x2000) && !(mode & 0x8000) && (b >> 4) > 10)
        b = 0xAF;
    // The member keeps the high byte beside the limited low one, while the page gets the low byte
    // alone: 0x2014 is kept as 0x200C and written as 0x0C.
    fReadoutMode = uint16_t((fReadoutMode & 0xFF00) | b);
    page.SetReadoutMode(b);
    return WriteModePage(page, kModePageCapture);
}

int32_t CProtocolR36HW::GetReadoutMode()
{
    return fReadoutMode;
}

// ---- Back EEPROM ----

int32_t CProtocolR36HW::WriteBackSetting(int32_t value)
{
    CModePageEEPROM page(0);
    int32_t result = -3;
    // The page is read first so that its other fields go back unchanged; if that read fails
    // nothing is written and -3 is returned.
    if (ReadModePage(page, kModePageEEPROM) == 0) {
        page.SetBackSetting(uint16_t(value));
        result = WriteModePage(page, kModePageEEPROM);
        if (result == 0)
            fEEPROMChanged = true;
        Delay(kFieldWriteSettleMs);
    }
    // Reset after a failure too, since a write that reported an error may still have changed the
    // EEPROM.
    fEEPROMCacheTime = 0;
    return result;
}

int32_t CProtocolR36HW::WriteGainSettings(uint16_t gainWordB, uint16_t gainWordA)
{
    uint16_t sets[3][4] = {};
    // All three sets are read although only two change, because Write4ADCs takes the three
    // together and the third must go back as it was.
    int32_t result = Read4ADCs(sets[0], sets[1], sets[2]);
    if (result == 0) {
        // Mind the order: the first ADC set takes word B and the second takes word A, whereas
        // fGainWords holds A at index 0 and B at index 1.
        std::fill(std::begin(sets[0]), std::end(sets[0]), gainWordB);
        std::fill(std::begin(sets[1]), std::end(sets[1]), gainWordA);
        result = Write4ADCs(sets[0], sets[1], sets[2]);
    }
    CModePageEEPROM page(0);
    if (ReadModePage(page, kModePageEEPROM) == 0) {
        fBackInfo.fGainWords[0] = gainWordA;
        fBackInfo.fGainWords[1] = gainWordB;
        page.SetGainWordA(gainWordA);
        page.SetGainWordB(gainWordB);
        // result still holds the outcome of the ADC calls here. When they failed, the EEPROM write
        // replaces it, so the method returns 0 if either place took the words.
        if (result != 0) {
            // The ADCs did not take the words: the EEPROM keeps them for the next start.
            result = WriteModePage(page, kModePageEEPROM);
            if (result == 0)
                fEEPROMChanged = true;
        } else {
            fEEPROMChanged = true;
        }
        Delay(kFieldWriteSettleMs);
    }
    fEEPROMCacheTime = 0;
    return result;
}

int32_t CProtocolR36HW::WriteSerialNumber(const char* text, const sUnitName* identification)
{
    CModePageDeviceID2 page;
    if (ReadModePage(page, kModePageDeviceID) != 0)
        return -1;
    // The first run of decimal digits; a number too large for the field keeps its last value
    // that fits.
    uint32_t serial = 0;
    if (text) {
        const char* p = text;
        while (*p && !(*p >= '0' && *p <= '9'))
            ++p;
        // Scanning stops at the first character after the run, so "AB12C34" gives 12. A null text,
        // or one without digits, writes serial number 0.
        for (; *p >= '0' && *p <= '9'; ++p) {
            const uint64_t next = uint64_t(serial) * 10 + uint32_t(*p - '0');
            // The test is made in 64 bits before the value is taken over: for 4294967296 the last
            // digit would pass INT32_MAX, so 429496729 is kept.
            if (next > INT32_MAX)
                break;
            serial = uint32_t(next);
        }
    }
    page.SetSerialNumber(serial);
    if (identification) {
        char name[CModePageDeviceID2::kTextLength] = {};
        std::memcpy(name, identification->fName, sizeof(identification->fName));
        // The low byte of fWord goes directly behind the name, and the rest of the field stays
        // zero. kTextLength must therefore be larger than fName.
        name[sizeof(identification->fName)] = char(uint8_t(identification->fWord));
        page.SetBytes(12, name, sizeof(name));
    }
    const int32_t result = WriteModePage(page, kModePageDeviceID);
    fBackInfo.fBackSerial = int32_t(serial);
    fDeviceInfo.fControllerSerial = int32_t(serial);
    fBackInfo.fBackFirmware = int32_t(fDeviceInfo.fFirmwareRevision);
    return result;
}

int32_t CProtocolR36HW::WriteBackEEPROM(const uint64_t* date, int32_t backType, int32_t sensorType, int32_t variant,
                                        const sUnitName* unitName, uint8_t reset, const uint32_t* counters,
                                        const sEEPROMShiftTable* shiftTable, uint16_t closingValue)
{
    // The serial name in the identity page first.
    char name[kSerialNameCapacity] = {};
    // The name is made from fBackSerial, and WriteSerialNumber takes its first run of digits as
    // the number to store. A failure there ends the method before the EEPROM is touched.
    MakeImageNamePrefix(name, sizeof name, backType, sensorType, uint32_t(fBackInfo.fBackSerial), -1);
    if (const int32_t result = WriteSerialNumber(name, unitName); result != 0) {
        fEEPROMCacheTime = 0;
        return result;
    }

    bool changed = fEEPROMWritePending != 0;
    // An EEPROM that cannot be read is left as it is: the failure is reported, the write stays
    // pending and the back is not restarted.
    CModePageEEPROM page(0);
    if (const int32_t result = ReadModePage(page, kModePageEEPROM); result != 0) {
        if (gDebugManager)
            gDebugManager->Log("CProtocolR36HW::WriteBackEEPROM() ReadModePage(eeprom) returned %d", result);
        fEEPROMCacheTime = 0;
        return -1;
    }

    const uint8_t newBackType = uint8_t(backType);
    // Must be compared before the setters below overwrite the page. A new sensor type, a new back
    // type or a write left pending earlier leads to a restart; other changed fields alone do not.
    if (page.GetSensorType() != uint8_t(sensorType) || page.GetBackType() != newBackType)
        changed = true;
    if (date)
        page.SetEEPROMDate(*date);
    page.SetBackType(newBackType);
    fBackInfo.fBackProductCode = newBackType;
    // The page's back serial field carries fCalibrationIndex, not fBackSerial; ReadBackInfo reads
    // it back into the same member.
    page.SetBackSerial(fBackInfo.fCalibrationIndex);
    page.SetBackFlags(fBackInfo.fBackFlags);
    page.SetSensorType(uint8_t(sensorType));
    page.SetSensorVariant(uint8_t(variant));
    fBackInfo.fSensorVariant = variant;
    uint16_t rows = 0, second = 0;
    if (SetupDimensions(sensorType, rows, second)) {
        page.SetSensorRows(rows);
        page.SetSecondDimension(second);
    }

    // A reset wins over the optional arguments: counters and shiftTable are ignored, the counters
    // are cleared, gain word A returns to 200 and gain word B keeps the value in fBackInfo.
    if (reset) {
        page.ClearCounters();
        fBackInfo.fGainWords[0] = kResetGainWordA;
        page.SetGainWordA(kResetGainWordA);
        page.SetGainWordB(fBackInfo.fGainWords[1]);
    } else {
        // Null leaves the stored counters alone; otherwise the caller must supply three values.
        if (counters)
            for (int32_t i = 0; i < 3; ++i)
                page.SetCounter(i, counters[i]);
        if (shiftTable)
            ApplyEEPROMShiftTable(page, *shiftTable);
    }
    // Values from 0x8000 up are negative as int16_t and mean that the stored back setting stays,
    // so a caller passes 0xFFFF, for example, to keep it.
    if (int16_t(closingValue) >= 0)
        page.SetBackSetting(closingValue);

    // Only a written EEPROM counts as programmed, and only then is the back restarted.
    const int32_t result = WriteModePage(page, kModePageEEPROM);
    fEEPROMCacheTime = 0;
    if (result != 0) {
        if (gDebugManager)
            gDebugManager->Log("CProtocolR36HW::WriteBackEEPROM() WriteModePage(eeprom) returned %d", result);
        return result;
    }
    fEEPROMChanged = true;
    fEEPROMWritePending = 0;
    if (changed) {
        // Taken before the reset is sent, so the 6500 ms are counted from the command and not from
        // its return. The body is reconnected only after that wait.
        const uint32_t start = Now();
        SendResetCommand(0);
        WaitUntil(start, kRebootMs, nullptr);
        ReconnectCameraBody();
    }
    return 0;
}

int32_t CProtocolR36HW::ReadBackInfo()
{
    // Marked invalid first and valid only at the very end, so a failed read leaves the old fields
    // in place but unusable to code that checks fValid.
    fBackInfo.fValid = 0;
    CModePageEEPROM page(0);
    if (ReadModePage(page, kModePageEEPROM) != 0)
        return -1;
    sQlmBackInfo& info = fBackInfo;
    info.fBackProductCode = page.GetBackType();
    info.fBackSerial = fDeviceInfo.fControllerSerial;
    info.fBackFirmware = int32_t(fDeviceInfo.fFirmwareRevision);
    info.fOrientation = 1;
    info.fBackFlags = page.GetBackFlags();
    // The counterpart of WriteBackEEPROM: the page's back serial field holds the calibration
    // index, here cut to 16 bits.
    info.fCalibrationIndex = uint16_t(page.GetBackSerial());
    info.fSensorVariant = page.GetSensorVariant();
    int32_t simulated = 0;
    if (gDebugManager && gDebugManager->GetKeyInt("VideoSimulate", simulated) && simulated > 0)
        info.fSensorType = simulated;
    else
        info.fSensorType = page.GetSensorType();
    // Applied after the simulated type has been chosen, so a simulated 12 turns into 14 as well
    // while the alternate type is switched on.
    if (info.fSensorType == 12 && info.fType12As14)
        info.fSensorType = 14;
    info.fSensorRows = page.GetSensorRows();
    info.fGainWords[0] = page.GetGainWordA();
    info.fGainWords[1] = page.GetGainWordB();
    page.GetShiftTable(info.fShift);
    // GetShiftTable has already filled the table; for a product code not listed here it is marked
    // absent, so that its contents are not applied.
    switch (info.fBackProductCode) {
    case 17: case 24: case 27: case 29: case 31: case 32: case 51: case 52: break;
    default: info.fShift.fPresent = 0; break;
    }
    // For these types the fixed row count replaces the one stored in the EEPROM and the
    // orientation becomes 0. The others keep the stored rows and orientation 1.
    switch (info.fSensorType) {
    case 9: info.fSensorRows = 7680; info.fOrientation = 0; break;
    case 11: info.fSensorRows = 8704; info.fOrientation = 0; break;
    case 12: case 14: info.fSensorRows = 9216; info.fOrientation = 0; break;
    case 13: info.fSensorRows = 7936; info.fOrientation = 0; break;
    default: break;
    }
    info.fValid = 1;
    return 0;
}

int32_t CProtocolR36HW::SetAlternateSensorType(bool flag)
{
    // For another device identifier the raw memcmp difference is returned. It may have either
    // sign, so callers can only test it against 0.
    if (const int32_t differs = std::memcmp(GetDeviceId(), "R36", 4); differs != 0)
        return differs;
    const bool previous = fBackInfo.fType12As14 != 0;
    // The type known now is changed at once, and the flag kept below makes the next ReadBackInfo
    // do the same. Switching off turns 14 back into 12 only if the flag was on, so a sensor that
    // is a 14 by itself is left alone.
    if (flag && fBackInfo.fSensorType == 12)
        fBackInfo.fSensorType = 14;
    else if (!flag && previous && fBackInfo.fSensorType == 14)
        fBackInfo.fSensorType = 12;
    fBackInfo.fType12As14 = flag ? 1 : 0;
    return 0;
}

// ---- Pictures ----

int32_t CProtocolR36HW::TakePicture(int32_t type, int32_t hostValue, int32_t shotParameter, int32_t shotCount,
                                    int32_t interval, bool skipWait)
{
    // 1. A linear capture replaces what the caller asked for.
    if (IsDebugKeySet("linearcapture"))
        type = 14;

    // 2. Clock scales: a service keyword wins over the value kept.
    uint16_t vcs = fVerticalClockScale;
    // Used unless HCLOCKSCALE gives another value; unlike the vertical scale it does not start
    // from a member.
    uint16_t hcs = 5;
    double number = 0;
    // The scale is a fixed-point word with 8 fraction bits: a keyword value of 1.5 gives 384,
    // which the log line below prints as 1/128.
    if (KeywordNumber("VCLOCKSCALE", number))
        vcs = RoundedWord(number * 256);
    if (KeywordNumber("HCLOCKSCALE", number))
        hcs = RoundedWord(number);

    // 3. Output selection: by sensor type, else by service keyword.
    const int32_t sensor = GetSensorType();
    // The first match in this chain wins, and sensor types alternate with keywords. Sensor 9 takes
    // 2 whatever keywords exist, while sensor 12 with WOUTPUT also takes 2, because that keyword
    // is tested before its own type.
    uint16_t output = 0;
    bool fromKeyword = false;
    if (sensor == 9)
        output = 2;
    else if (KeywordPresent("WOUTPUT"))
        output = 2, fromKeyword = true;
    else if (sensor == 10)
        output = 1;
    else if (KeywordPresent("XOUTPUT"))
        output = 1, fromKeyword = true;
    else if (sensor == 11)
        output = 4;
    else if (KeywordPresent("YOUTPUT"))
        output = 4, fromKeyword = true;
    else if (sensor == 12)
        output = 8;
    else if (KeywordPresent("ZOUTPUT"))
        output = 8, fromKeyword = true;
    bool singleRow = false;
    bool dualOutput = false;
    bool skipVShift = false;
    bool waitSkipped = skipWait;
    int32_t kind = type;
    // Type 8 becomes a single-row capture only when the output came from a keyword or none was
    // chosen. On sensor 11 without a keyword the output is 4, so type 8 goes through the switch
    // below unchanged.
    if ((fromKeyword || output == 0) && type == 8) {
        singleRow = true;
        kind = 2;
    } else {
        dualOutput = KeywordPresent("DUALOUTPUT");
        skipVShift = type == 13 || type == 7;
        // Type 3 skips the wait even if the caller did not ask for that.
        waitSkipped = skipWait || type == 3;
        switch (type) {
        case 3: case 7: case 9: case 10: case 11: case 12: kind = 2; break;
        case 13: kind = 6; break;
        default: kind = type; break;
        }
    }
    fReadoutMarkers = 0;

    int32_t result = 0;
    if (kind == 5) {
        // 4. A picture taken on the camera: wait for entry 0 to be done, then take it over.
        const bool timing = IsDebugKeySet("capturetiming");
        // This is a copy, so it has to be fetched again after each poll to see the back's
        // progress.
        sImageSlotTable table = GetImageTable();
        if (timing)
            gDebugManager->Log("TakePicture( ) remote, slot: %d%c", table.fEntries[0].fSlot,
                               table.fEntries[0].fDone ? 'P' : 'p');
        // Waiting makes sense only for an entry that exists: an empty table falls straight through
        // to the -2 below.
        if (table.fCount > 0 && !table.fEntries[0].fDone) {
            const uint32_t start = Now();
            while (true) {
                PollForRemoteExposures(true, nullptr);
                table = GetImageTable();
                if (table.fCount > 0 && table.fEntries[0].fDone)
                    break;
                // Without a time source the elapsed time could not be relied on to end this loop,
                // so it gives up at once.
                if (uint32_t(Now() - start) >= kRemoteWaitMs || !GetTimeSource())
                    break;
                Delay(kRemoteWaitStepMs);
            }
            if (timing)
                gDebugManager->Log("TakePicture( ) remote retry, slot: %d%c", table.fEntries[0].fSlot,
                                   table.fEntries[0].fDone ? 'P' : 'p');
        }
        if (table.fCount == 0 || !table.fEntries[0].fDone) {
            // This return bypasses the common end of the method, so the flag has to be cleared
            // here too. The capture times and the data source stay as they were.
            tStateLock lock(fStateMutex);
            fSingleFrameLiveVideo = 0;
            return -2;
        }
        const sImageSlotEntry first = table.fEntries[0];
        result = SendSlotCommand(true, first.fSlot);
        // With fPartialRead an unfinished picture gets length 0, which makes ReadImageData follow
        // the size as it grows instead of relying on the announced total.
        uint32_t size = first.fTotalSize;
        if (fPartialRead)
            size = first.fFinished ? first.fCurrentSize : 0;
        fCaptureRecord.fDataLength = size;
    } else {
        // 5. A capture released by the host.
        if (IsDebugKeySet("SynchCamera"))
            gDebugManager->Log("TakePicture");
        CModePageCapture2 page(true);
        if (!PrepareCapturePage(page)) {
            result = -1;
        } else {
            if (IsDebugKeySet("capturetiming")) {
                const char* flush = "?";
                switch (fFlushMode) {
                case 0: flush = "Undef"; break;
                case 1: flush = "Cont"; break;
                case 2: flush = "Puls"; break;
                default: break;
                }
                gDebugManager->Log(
                    "TakePicture() host skipVShift=%d singleRowOutput=%d cornerOutput=%d flush=%s vcs=%d/%d",
                    skipVShift ? 1 : 0, singleRow ? 1 : 0, dualOutput ? 1 : 0, flush, vcs >> 8, vcs & 0xFF);
            }
            page.SetExposureTime(fCaptureRecord.fBackExposure);
            int64_t shotInterval = 0;
            if (shotCount >= 2 && interval >= 0) {
                const int32_t slots = GetImageSlotCount();
                int64_t spread = 0;
                // With more shots than slots the interval is spread so that the later shots find a
                // free slot: 16 shots, 4 slots and an interval of 1000 give 13 * 1000 / 16 = 812.
                // The minimum interval is the lower bound, and 64 bits keep the product from
                // overflowing.
                if (slots < shotCount)
                    spread = int64_t(shotCount - slots + 1) * interval / shotCount;
                shotInterval = std::max<int64_t>(fCaptureRecord.fMinimumInterval, spread);
            }
            page.SetShotInterval(uint16_t(std::clamp<int64_t>(shotInterval, 0, 0xFFFF)));
            // The caller's host value counts for kinds 0 and 15 alone; for the others 0 is written
            // so that no value from an earlier capture remains.
            page.SetHostValue(kind == 0 || kind == 15 ? uint16_t(hostValue) : 0);
            page.SetSkipVerticalShift(skipVShift ? 1 : 0);
            // A single-row capture has its own output bit, 16. Without a chosen output the bits
            // 0x20 and 0x40 are taken as far as the back supports them, which may give 0.
            const uint16_t selected = singleRow ? 16 : output != 0 ? output : (page.GetSupportedOutputs() & 0x60);
            // An unsupported output leaves the page's present selection in place and the capture
            // goes on. A single row has no such substitute: it ends with -4, and the page is not
            // written.
            if (selected == 0 || (page.GetSupportedOutputs() & selected) != 0) {
                page.SetSelectedOutput(selected);
                fCaptureRecord.fFurtherValue = selected;
            } else if (singleRow) {
                result = -4;
            }
            // 0 means that SetFlushMode was never given a mode, so the back's own setting is kept.
            if (fFlushMode != 0)
                page.SetFlushMode(fFlushMode);
            if (page.GetVerticalClockScale() != vcs)
                page.SetVerticalClockScale(vcs);
            if (page.GetHorizontalClockScale() != hcs)
                page.SetHorizontalClockScale(hcs);
            if (page.GetReadoutMode() != fReadoutMode)
                page.SetReadoutMode(uint8_t(fReadoutMode));
            // Becomes 0 only for a series of four or more shots with an interval of 0 or more. A
            // later remote picture uses it to decide which length to report.
            fPartialRead = interval < 0 || shotCount < 4 ? 1 : 0;
            // The kind decides only for shot counts other than 4, 6 and 16, which have their own
            // codes, one for a negative interval and one for the rest: 16 shots give 4 at interval
            // -1 and 7 at interval 0.
            uint8_t shotKind = kind == 0 || kind == 15 ? 2 : 1;
            if (shotCount == 16)
                shotKind = interval < 0 ? 4 : 7;
            else if (shotCount == 6)
                shotKind = interval < 0 ? 8 : 9;
            else if (shotCount == 4)
                shotKind = interval < 0 ? 3 : 6;
            page.SetShotKind(shotKind);
            page.SetShotParameter(shotCount > 1 ? uint8_t(shotParameter) : 0);
            const uint16_t iso = fCamera ? RoundedWord(fCamera->GetISO()) : 0;
            // Kind 0 keeps the capture mode found in the page. The ISO value is written for kind 6
            // and in the default branch; the other kinds leave it as read.
            switch (kind) {
            case 0: break;
            case 2: case 15: page.SetCaptureMode(0); break;
            case 4: page.SetCaptureMode(0x8001); break;
            case 6: page.SetCaptureMode(2); page.SetIso(iso); break;
            case 14: page.SetCaptureMode(3); break;
            default: page.SetCaptureMode(1); page.SetIso(iso); break;
            }
            page.SetCaptureFlags(page.GetCaptureFlags() & ~kClearedCaptureFlag);
            if (result == 0) {
                result = WriteModePage(page, kModePageCapture);
                // Sent only once the page has been accepted, as the command starts the capture
                // with whatever the page holds. Its own error code is replaced by -2.
                if (result == 0 && SendSlotCommand(waitSkipped, -1) != 0)
                    result = -2;
            }
        }
        SetProgress(nullptr, 0);
    }

    // 6.
    {
        tStateLock lock(fStateMutex);
        fSingleFrameLiveVideo = 0;
    }
    if (result < 2) {
        const uint32_t now = Now();
        fCaptureRecord.fLastCaptureStart = now;
        fCaptureRecord.fReadyTime = now + 1000;
        // Sends the following ReadData calls to ReadImageData.
        fDataSource = 1;
    }
    return result;
}

bool CProtocolR36HW::PictureReady(int32_t& status, int32_t& percent)
{
    // The first generation's answer is a precondition: only when it says ready with status 0 is
    // the slot table consulted, which may still turn the answer into false.
    bool ready = CQuellmarinHW::PictureReady(status, percent);
    if (!ready || status != 0)
        return ready;
    PollForRemoteExposures(true, nullptr);
    if (GetSystemStatusState() <= 0) {
        CModePageMemory2 page{int32_t(fImageSlotCount)};
        if (ReadModePage(page, kModePageMemory) == 0) {
            std::vector<sSlotRecord> records(size_t(std::max(page.GetSlotCount(), 0)));
            for (size_t i = 0; i < records.size(); ++i)
                page.GetSlot(int32_t(i), records[i]);
            // Worked out before the lock is taken, so that the mutex is held just for copying the
            // results into the table.
            std::vector<bool> done(records.size());
            for (size_t i = 0; i < records.size(); ++i)
                done[i] = SlotDone(records[i]);
            tStateLock lock(fStateMutex);
            for (int32_t i = 0; i < fSlots.fCount; ++i) {
                sImageSlotEntry& entry = fSlots.fEntries[i];
                // An entry without a slot, or with a slot beyond the records the page delivered,
                // keeps its earlier state instead of indexing past the vector.
                if (entry.fSlot < 0 || size_t(entry.fSlot) >= records.size())
                    continue;
                const sSlotRecord& record = records[size_t(entry.fSlot)];
                entry.fFinished = record.fFinished ? 1 : 0;
                entry.fCurrentSize = record.fCurrentSize;
                entry.fDone = done[size_t(entry.fSlot)] ? 1 : 0;
            }
        }
    } else {
        PollStatus(1, 500, nullptr);
    }
    tStateLock lock(fStateMutex);
    // Entry 0, the picture to be read next, decides: done or finished is enough. An empty table
    // leaves the first generation's answer standing. With image id 7 in front the lowest valid id
    // becomes 8.
    if (fSlots.fCount > 0) {
        ready = fSlots.fEntries[0].fDone || fSlots.fEntries[0].fFinished;
        fSlots.fLowestValidId = fSlots.fEntries[0].fImageId + 1;
    }
    // ReadImageData looks for headers of other pictures only while this is set.
    if (ready)
        fRemotePolling = 0;
    return ready;
}

// ---- Data ----

void CProtocolR36HW::AppendReadTrace(const char* text)
{
    tStateLock lock(fStateMutex);
    AppendKeepingRecent(fReadTrace, sizeof fReadTrace, text);
}

// On entry length is the number of bytes wanted and on return the number delivered; last works
// both ways too. Returns 0 for a finished read, 1 for an asynchronous one still under way and -2
// for a failure. -16 and -9 come from the image path and mean that length holds the id of another
// picture.
int32_t CProtocolR36HW::ReadData(void* buffer, int32_t* length, bool first, bool* last, bool async, bool preview)
{
    if (!length || !last)
        return -2;
    *length = std::clamp(*length, 0, kMaxReadLength);
    // Without a buffer only a read of no bytes is taken: it moves nothing (with the last flag set
    // it ends the picture and gives its slot back, as the image's end below does).
    if (!buffer && *length != 0)
        return -2;
    switch (fDataSource) {
    case 4: return ReadLogData(buffer, length, async);
    case 2: return ReadVideoData(buffer, length, first, last, async);
    case 1: return ReadImageData(buffer, length, first, last, async, preview);
    default: return -2;
    }
}

int32_t CProtocolR36HW::ReadLogData(void* buffer, int32_t* length, bool async)
{
    const uint32_t location = GetReadLocation();
    const uint32_t size = fCaptureRecord.fDataLength;
    // This path has no last flag, so a length of 0 with result 0 tells the caller that the log is
    // through.
    if (location >= size) {
        *length = 0;
        return 0;
    }
    uint32_t n = uint32_t(*length);
    const uint32_t remaining = size - location;
    // Up to 511 bytes past the end stay allowed, so a request rounded up to whole 512-byte units
    // is not cut short: with 1000 bytes left, 2048 becomes 1511 and 1200 stays 1200.
    if (n > remaining)
        n = std::min(n, remaining + 511);
    *length = int32_t(n);
    if (n == 0)
        return 0;
    const int32_t status = ReadVendorData(kSelectorLogData, location, n, buffer, async);
    if (status < 0)
        return -2;
    AdvanceReadLocation(n);
    return async ? 1 : 0;
}

int32_t CProtocolR36HW::ReadVideoData(void* buffer, int32_t* length, bool first, bool* last, bool async)
{
    // The frame's location and size come from page 0x26 on its first block; the frame is read
    // with selector 'S', as the first generation does.
    return ReadLiveVideoData(buffer, length, first, last, async);
}

// Delivers the picture in slot table entry 0, one block per call. Each call works out how much of
// the picture is available, may hand over another picture's header instead, then reads a block or
// finds the picture ended and gives its slot back. Both outcomes can take more than one call,
// because the back may still be storing while the host reads.
int32_t CProtocolR36HW::ReadImageData(void* buffer, int32_t* length, bool first, bool* last, bool async,
                                      bool preview)
{
    const uint32_t capacity = uint32_t(*length);
    uint32_t n = capacity;
    char status[kTextSize] = {};
    char piece[64];
    char finalSize = 'N';
    const uint32_t now = Now();
    const bool timing = IsDebugKeySet("capturetiming");
    // Returns a copy taken under the lock, and a default entry when the table is shorter than
    // index, so the code below needs no check for an empty table.
    auto entryAt = [this](int32_t index) {
        tStateLock lock(fStateMutex);
        return index < fSlots.fCount ? fSlots.fEntries[index] : sImageSlotEntry();
    };
    auto logStatus = [&](bool force) {
        {
            tStateLock lock(fStateMutex);
            std::memcpy(fReadStatusText, status, sizeof fReadStatusText);
        }
        // The time is exchanged on every call, not just when something is logged, so a steady run
        // of quick reads keeps itself out of the log.
        const uint32_t previous = gLastReadLog.exchange(Now());
        if (timing && (force || uint32_t(Now() - previous) >= kStatusLogMs))
            gDebugManager->Log("%s", status);
    };

    // 1. The read trace.
    snprintf(piece, sizeof piece, "RD(%d %c %c)", int32_t(n), Flag(first), Flag(*last));
    AppendReadTrace(piece);

    // 2. The status text.
    snprintf(status, sizeof status, "ReadData(%d %s %c)", int32_t(n), async ? "async" : "sync", Flag(preview));
    if (first) {
        fFirstReadTime = now;
        AppendText(status, sizeof status, " F=%.3f", now / 1000.0);
    }
    sImageSlotEntry head = entryAt(0);
    AppendText(status, sizeof status, " Loc=%d dSz=%d Cur=%d Fin=%c", int32_t(GetReadLocation()),
               int32_t(fCaptureRecord.fDataLength), int32_t(head.fCurrentSize), Flag(head.fFinished));
    bool forced = KeyInt("capturetiming") > 0;

    // 3. How much of the image there is to read.
    uint32_t d = fCaptureRecord.fDataLength;
    // d is the final size and stays 0 while that is unknown; m is how many bytes can be read now.
    // A known d also sets m.
    uint32_t m = 0;
    bool previewPending = false;
    // The slot record was read and the picture's size is not final yet: the back may still be
    // storing it.
    bool unfinished = false;
    if (d != 0) {
        m = d;
        // With the size known, a look at other pictures is due if the caller wants previews and no
        // remote poll was made within the last 800 ms.
        previewPending = preview && (fLastRemotePoll == 0 || uint32_t(now - fLastRemotePoll) >= kRemotePollMs);
        AppendText(status, sizeof status, " - lfP=%c", Flag(previewPending));
    } else {
        m = head.fCurrentSize;
        // Where this request would end. A first block counts from 0 because the stored read
        // location is reset only further down. 64 bits keep the sum from wrapping.
        const uint64_t end = uint64_t(n) + (first ? 0 : GetReadLocation());
        if (m < end) {
            sSlotRecord record;
            bool more = false;
            if (!ReadFirstSlotRecord(&record, &more)) {
                *length = 0;
                // A back that never answers for the slot again would keep the read waiting for
                // ever: it gets as long as a picture whose storing stops, then the read fails and
                // the picture stays in its slot.
                if (StoringStalled(head.fImageId, m)) {
                    if (gDebugManager)
                        gDebugManager->Log("CProtocolR36HW::ReadData() image %d: its slot record unreadable for %u ms",
                                           head.fImageId, Now() - fStoringSince);
                    AppendText(status, sizeof status, " - Unreadable");
                    logStatus(true);
                    return -2;
                }
                logStatus(true);
                return 0;
            }
            m = record.fCurrentSize;
            unfinished = !record.fFinished;
            const char* mark = "";
            if (record.fFinished) {
                // Storing the final size makes the next calls take the short branch above, without
                // asking the back for the slot record again.
                d = m;
                fCaptureRecord.fDataLength = m;
                mark = "+";
            } else if (preview) {
                previewPending = more;
            } else {
                mark = "-";
            }
            AppendText(status, sizeof status, " - (%s) dSz=%d Fin=%c lfP=%c", mark, int32_t(m), Flag(record.fFinished),
                       Flag(previewPending));
        } else if (m == end && head.fFinished) {
            // The request ends exactly at the size of a finished picture, so the table alone
            // settles the final size and the back need not be asked.
            d = m;
            fCaptureRecord.fDataLength = m;
            finalSize = 'Y';
        }
    }

    if (first && !previewPending) {
        // 4. The first block of an image.
        fReadPending = 0;
        {
            tStateLock lock(fStateMutex);
            if (fSlots.fCount > 0)
                fSlots.fEntries[0].fPreviewRead = 1;
            fPollRecord.fReadLocation = 0;
        }
        // The block cannot reach beyond what is stored: asking for 4096 with 3000 bytes there cuts
        // n to 3000, which the read below rounds up to 3072.
        if (n > m) {
            n = m;
            snprintf(piece, sizeof piece, "m%d", int32_t(n));
            AppendReadTrace(piece);
        }
    } else {
        // 5. A later block, or a preview of another image first.
        AppendText(status, sizeof status, " - lP=%c pM=%c", Flag(previewPending), Flag(fRemotePolling != 0));
        if (previewPending && fRemotePolling) {
            // The time is tested again because previewPending may have come from the slot record,
            // where the 800 ms were not considered.
            if (fLastRemotePoll != 0 && uint32_t(now - fLastRemotePoll) < kRemotePollMs) {
                AppendText(status, sizeof status, " - NotYet");
            } else {
                fLastRemotePoll = now;
                PollForRemoteExposures(true, nullptr);
                const sImageSlotTable table = GetImageTable();
                AppendText(status, sizeof status, " - Rem %d", int32_t(table.fCount));
                // Entry 0 is the picture being read, so the search starts at 1. It takes the
                // lowest image id among the done entries not yet previewed: ids 12, 9 and 11 in
                // entries 1 to 3 choose entry 2.
                int32_t chosen = -1;
                for (int32_t i = 1; i < table.fCount; ++i) {
                    const sImageSlotEntry& e = table.fEntries[i];
                    if (e.fDone && !e.fPreviewRead && (chosen < 0 || e.fImageId < table.fEntries[chosen].fImageId))
                        chosen = i;
                }
                const uint32_t headerSize = fStorage.fHeaderSize;
                // The header goes into the caller's buffer: only when it fits there.
                if (buffer && table.fCount > 1 && chosen >= 0 && headerSize <= capacity) {
                    const sImageSlotEntry entry = table.fEntries[chosen];
                    {
                        // Marked before the header is read, so the same picture is not chosen
                        // again even if the read fails. The table may have shrunk since the copy
                        // was taken, hence the test of the index.
                        tStateLock lock(fStateMutex);
                        if (chosen < fSlots.fCount) {
                            fSlots.fEntries[chosen].fHeader = 1;
                            fSlots.fEntries[chosen].fPreviewRead = 1;
                        }
                    }
                    AppendText(status, sizeof status, " - %s slot%d %d bytes", "Prv", entry.fSlot, int32_t(headerSize));
                    const int32_t read = ReadImageHeader(buffer, headerSize, chosen, 'R');
                    // Another picture's id goes back in place of a byte count, with result -16 or
                    // -9. The read location has not moved, so the next call carries on with the
                    // present picture.
                    if (read == 0 || read == -9) {
                        *length = entry.fImageId;
                        snprintf(piece, sizeof piece, "p%d", entry.fImageId);
                        AppendReadTrace(piece);
                        const int32_t result = read == 0 ? -16 : -9;
                        AppendText(status, sizeof status, " - %c Time=%.3f", read == 0 ? 'H' : 'P',
                                   uint32_t(Now() - fFirstReadTime) / 1000.0);
                        {
                            tStateLock lock(fStateMutex);
                            std::memcpy(fReadStatusText, status, sizeof fReadStatusText);
                        }
                        if (timing)
                            gDebugManager->Log("%s", status);
                        gLastReadLog.store(Now());
                        return result;
                    }
                    // Any other result is a failed header read: the call goes on with a normal
                    // block and its status text is logged in any case.
                    forced = true;
                }
            }
        }
        const uint32_t location = GetReadLocation();
        if (location >= m) {
            n = 0;
            snprintf(piece, sizeof piece, "z%d", int32_t(n));
            AppendReadTrace(piece);
        } else if (uint64_t(location) + n > m) {
            // With 10000 bytes available, location 8192 and 4096 wanted, 1808 bytes remain.
            n = m - location;
            snprintf(piece, sizeof piece, "n%d", int32_t(n));
            AppendReadTrace(piece);
        }
    }

    // 6.
    snprintf(piece, sizeof piece, " %c", Flag(*last));
    AppendReadTrace(piece);

    int32_t result = 0;
    const uint32_t location = GetReadLocation();
    // Reached in the call after an asynchronous final block, which left fReadPending set, or by a
    // request for no bytes that either carries the last flag or finds nothing left to read.
    if (fReadPending || (capacity == 0 && (*last || location >= m))) {
        // 7. The image is through: its slot is given back.
        const bool released = EndPictureRead(capacity == 0 && *last);
        AppendText(status, sizeof status, released ? " - cSlot %c %c %d %d" : " - kSlot %c %c %d %d",
                   Flag(fReadPending != 0), Flag(*last), 0, int32_t(location));
        n = 0;
        *last = true;
        if (gDebugManager)
            gDebugManager->Log("ReadData() lastBlock0 %c", finalSize);
    } else if (n == 0 && unfinished && StoringStalled(head.fImageId, m)) {
        // Every byte stored so far was read and the size is not final: a back that stopped
        // storing the picture partway would keep the read waiting for ever. Once the stored size
        // has not grown for as long as the back is given after 0xE1, the read fails; the picture
        // stays in its slot on the back.
        if (gDebugManager)
            gDebugManager->Log("CProtocolR36HW::ReadData() image %d stopped at %u bytes, nothing more for %u ms",
                               head.fImageId, m, Now() - fStoringSince);
        AppendText(status, sizeof status, " - Stalled");
        result = -2;
    } else if (n != 0) {
        // 8. One block.
        n = RoundUp(n, 512);
        bool lastBlock = false;
        // n is now a multiple of 512, so 1808 has become 2048 and may reach past the final size.
        // While d is 0 the end is unknown, and no block counts as the last unless the caller set
        // the flag.
        if ((d == 0 || uint64_t(location) + n < d) && !*last) {
            AppendText(status, sizeof status, " - Read %d L=F", int32_t(n));
        } else {
            *last = false;
            if (d >= head.fTotalSize || !async) {
                lastBlock = true;
                *last = true;
                if (gDebugManager)
                    gDebugManager->Log("ReadData() lastBlock1 %c", finalSize);
                finalSize = 0;
                AppendText(status, sizeof status, " - Read %d L=T", int32_t(n));
            } else {
                // An asynchronous final block of a picture shorter than its announced total is not
                // reported as last yet. The next call sees this mark, gives the slot back and sets
                // the flag.
                fReadPending = 1;
                finalSize = 0;
                AppendText(status, sizeof status, " - Read %d L=F", int32_t(n));
            }
        }
        if (first)
            RestartTransferTiming();
        const uint32_t started = Now();
        if (async)
            StartAsyncBlockTiming(started);
        // A synchronous block rounded up past the caller's buffer goes through a scratch block;
        // an asynchronous one lands in the caller's buffer later, which must hold the block
        // rounded up to 512 bytes (as for the first generation's reads).
        std::unique_ptr<uint8_t[]> scratch;
        void* target = buffer;
        if (!async && n > capacity) {
            scratch = std::make_unique<uint8_t[]>(n);
            target = scratch.get();
        }
        const int32_t read = ReadDataBlock(kSelectorImage, target, int32_t(n), async ? 1 : 0, location);
        // The read location is not advanced on an error, so it still points at the block that
        // failed.
        if (read < 0) {
            AppendText(status, sizeof status, " - Error");
            result = -2;
        } else if (async) {
            // Moved on as soon as the read has been started, not when the data arrives, so the
            // next call asks for the following block.
            AdvanceReadLocation(n);
            AppendText(status, sizeof status, " - Pending");
            result = 1;
        } else {
            // Only as much as the caller's buffer holds is copied: for a capacity of 1000 the back
            // delivers 1024 bytes and the last 24 are dropped.
            if (scratch)
                std::memcpy(buffer, scratch.get(), capacity);
            CountBlockRead(n, Now() - started);
            // The call inside the argument does the real work: it gives the slot back after a
            // synchronous final block. Removing the status text must not remove it.
            if (lastBlock)
                AppendText(status, sizeof status, EndPictureRead(false) ? " - LastClearSlot" : " - LastKeepSlot");
        }
    } else {
        // 9. Nothing to read.
        AppendText(status, sizeof status, " - Nothing %d", int32_t(location));
        // Catches a synchronous caller that has read every byte without being told so, for
        // instance because the final size became known only after the last block. The picture is
        // ended here instead.
        if (!async && d != 0 && location >= d) {
            if (gDebugManager)
                gDebugManager->Log("ReadData(): Missed FinalSizeFlag at %d %c", int32_t(location), finalSize);
            *last = true;
            EndPictureRead(false);
        }
    }

    // 10.
    if (finalSize == 'Y' && gDebugManager)
        gDebugManager->Log("ReadData() final size = %d %d", int32_t(m), int32_t(n));

    // 11.
    if (double rate = 0.0; *last && UpdateTransferRate(rate)) {
        AppendText(status, sizeof status, " %d/sec", int32_t(rate));
        // The time stays until the next picture's first block: the last block may still be on
        // its way, and the rate asked after the read counts it.
    }
    AppendText(status, sizeof status, " Time=%.3f", uint32_t(Now() - fFirstReadTime) / 1000.0);
    if (*last && fTimingLog)
        fTimingLog->MarkRead(-entryAt(0).fSlot, int32_t(fFirstReadTime));
    logStatus(forced || first || *last || result == -2);
    snprintf(piece, sizeof piece, "%d %c", int32_t(n), Flag(*last));
    AppendReadTrace(piece);
    *length = int32_t(n);
    return result;
}

std::unique_ptr<char[]> CProtocolR36HW::ReadCameraLog(int32_t* length)
{
    // On entry length is the smallest log the caller accepts, and null or a negative value sets no
    // limit. It is zeroed at once, so it reads 0 on every path that returns null.
    const uint32_t wanted = length ? uint32_t(std::max(*length, 0)) : 0;
    if (length)
        *length = 0;
    if (!SupportsFeature(kFeatureCameraLog))
        return nullptr;
    CModePageStatus2 page(true);
    if (ReadStatusPage(page) != 0)
        return nullptr;
    // Only whole 512-byte units are read: a length of 1300 gives 1024, and one below 512 gives no
    // log.
    uint32_t size = RoundDown(page.GetCameraLogLength(), 512);
    // The length comes from the device: never allocate more than a log can sensibly hold.
    if (size > kMaxLogBytes) {
        if (gDebugManager)
            gDebugManager->Log("CProtocolR36HW::ReadCameraLog() log length %u cut to %u", size, kMaxLogBytes);
        size = kMaxLogBytes;
    }
    if (size == 0 || size < wanted)
        return nullptr;
    // Enough for the worst shift: 4 bytes of offset, up to 511 of alignment and one for the
    // terminator make 516.
    auto memory = std::make_unique<char[]>(size + 520);
    const uintptr_t at = reinterpret_cast<uintptr_t>(memory.get()) + kLogOffset;
    // For a block that starts 16 bytes past a 512 boundary, at % 512 is 20 and the shift 492, so
    // the data begins 4 + 492 = 496 bytes in, on the next boundary. The outer remainder turns a
    // shift of 512 into 0 when the place is already aligned.
    char* aligned = memory.get() + kLogOffset + (kLogAlignment - at % kLogAlignment) % kLogAlignment;
    if (ReadVendorData(kSelectorCameraLog, 0, size, aligned, false) != 0)
        return nullptr;
    // The terminator is set first and moved along with the text. The regions overlap, which calls
    // for memmove, and the returned pointer must be the start of the allocation so that its owner
    // can free it.
    aligned[size] = 0;
    std::memmove(memory.get(), aligned, size + 1);
    if (length)
        *length = int32_t(size);
    return memory;
}

// ---- Live video ----

int32_t CProtocolR36HW::WriteLiveVideoParameters(sLiveVideoParameters& parameters)
{
    // Type 15 has no stitch row but is set up by the same method, in a branch of its own; the
    // remaining types keep the first generation's set-up.
    const int32_t type = GetSensorType();
    if (type != 12 && type != 14 && type != 15)
        return CQuellmarinHW::WriteLiveVideoParameters(parameters);
    return WriteStitchedLiveVideo(parameters);
}

// Takes the sampling factor, the windows and the interval from p and overwrites p with the windows
// really used, the sensor geometry and the frame size. Returns -8 without a live video body, -4
// for windows that cannot be read out, or the error of the page transfer.
int32_t CProtocolR36HW::WriteStitchedLiveVideo(sLiveVideoParameters& p)
{
    const int32_t t = GetSensorType();
    const int32_t s = p.fSamplingFactor;
    // 1.
    if (!HasLiveVideoBody())
        return -8;
    {
        tStateLock lock(fStateMutex);
        fSingleFrameLiveVideo = 0;
    }
    CModePageLiveVideoCF page;
    if (const int32_t result = ReadModePage(page, kModePageLiveVideo); result != 0)
        return result;
    // When live video is stopped or its row step is about to change, a pending picture or latched
    // frame belongs to the old set-up and is forgotten.
    if (page.GetRunning() == 0 || page.GetRowStep() != s) {
        tStateLock lock(fStateMutex);
        fLiveVideoPicturePending = 0;
        fLiveVideoFrameLatched = 0;
    }

    // 2. The whole sensor.
    const int32_t top = GetWindowTop(1);
    const int32_t bottom = GetWindowBottom(true);
    p.fSensorGeometry[0] = top;
    p.fSensorGeometry[1] = GetWindowLeft(1);
    p.fSensorGeometry[2] = bottom;
    p.fSensorGeometry[3] = GetWindowRight(1);
    p.fSensorGeometry5 = GetLineLength();
    p.fSplitPosition = 0;
    p.fQuadrantSplitRow = 0;
    p.fReserved2 = 0;
    p.fVerticalTrim = 0;
    p.fDeviceValue = 16;
    const int32_t step = CSensorArea::GetStitchMode(t);

    int32_t first = 0;
    int32_t last = 0;
    int32_t pending = 0;
    if (t == 15) {
        // 3. One window, no stitch row.
        p.fWindowCount = 1;
        // Unsampled, the caller's window gives the range. With any other factor the window moves
        // to the origin and the range is fixed at 0 to 6300.
        if (s == 1) {
            first = p.fWindowTops[0];
            last = first + p.fWindowHeights[0];
        } else {
            p.fWindowTops[0] = 0;
            p.fWindowLefts[0] = 0;
            first = 0;
            last = 6300;
        }
        p.fZoneCount = 1;
        p.fZoneStarts[0] = first;
        p.fZoneEnds[0] = first + p.fWindowHeights[0];
    } else {
        // 4. Sensors with a stitch row: the rows above it are read mirrored.
        p.fDeviceFlags = CSensorArea::HasPartialStitch(t) ? 1 : 0;
        p.fSplitPosition = CSensorArea::GetFirstStitchColumn(t);
        p.fReadoutPattern = 7;
        const int32_t h = CSensorArea::GetFirstStitchRow(t);
        p.fQuadrantSplitRow = h;
        if (s <= 1) {
            // At most three windows are used. v is a window's first row and w the row after its
            // last; a negative top means the sensor's top.
            const int32_t windows = std::clamp(p.fWindowCount, 0, 3);
            bool any = false;
            for (int32_t i = 0; i < windows; ++i) {
                const int32_t height = p.fWindowHeights[i];
                int32_t v = p.fWindowTops[i] < 0 ? top : top + p.fWindowTops[i];
                int32_t w = v + (height - 1) * s + 1;
                // A window that runs past the bottom slides up with its height unchanged: for
                // bottom 1000, v = 900 and w = 1100 become 800 and 1000.
                if (w > bottom) {
                    v -= w - bottom;
                    w = bottom;
                }
                const bool straddles = v < h && h < w;
                // A window across the stitch row grows to equal halves and one more row on each
                // side, because both halves are read with the same row range. For h = 1000, rows
                // 900 to 1200 give d = 200, so v = 799 and w = 1201.
                if (straddles) {
                    const int32_t d = std::max(h - v, w - h);
                    v = h - d - 1;
                    w = h + d + 1;
                    p.fVerticalTrim = 1;
                }
                // The caller's window is replaced by the adjusted one, with its top counted from
                // the sensor's top again. In the example above the height becomes 402.
                p.fWindowTops[i] = v - top;
                p.fWindowHeights[i] = (w - v - 1) / std::max(s, 1) + 1;
                int32_t from = 0, to = 0;
                // A window at or past h is mirrored to the other side: for h = 1000, 1100 to 1300
                // becomes 700 to 900. A straddling window needs only its part up to h, as the
                // other half mirrors onto the same rows.
                if (v >= h) {
                    from = 2 * h - w;
                    to = 2 * h - v;
                } else {
                    from = v;
                    to = straddles ? h : w;
                }
                first = any ? std::min(first, from) : from;
                // The page holds a single range, so it has to span the mirrored ranges of all the
                // windows.
                last = any ? std::max(last, to) : to;
                any = true;
            }
        } else {
            // The window is split into equal halves at the stitch row, which needs an even number
            // of rows.
            if (p.fWindowHeights[0] % 2 != 0)
                p.fWindowHeights[0] -= 1;
            const int32_t height = p.fWindowHeights[0];
            if (s % 2 != 0 && height >= 2) {
                // The sampled window is centred on the stitch row, whatever top the caller gave.
                // For h = 1000, s = 3 and height 200 this gives 1000 - 1 - 297 - 1 = 701; the last
                // sampled row is then 998, the middle of the three rows just before h.
                int32_t f = h - s / 2 - (height / 2 - 1) * s - 1;
                if (f < top)
                    f = s + top - 1 - PositiveMod(s + top - 1 - f, s);
                p.fWindowTops[0] = f - top;
                first = f;
                last = h;
            } else {
                first = top + p.fWindowTops[0];
                last = h;
                // An even sampling factor or a height below 2 is refused, but only after the
                // windows have been merged below; the page is not written.
                pending = -4;
            }
        }
        // Carries the parity of the first row: 701 gives 2 and 800 gives 0.
        p.fPhaseFlags = 2 * PositiveMod(first, 2);
    }

    // 5.
    page.SetReadoutRange(uint16_t(first), uint16_t(last), uint8_t(step * s));
    page.SetFrameInterval(uint32_t(p.fInterval));
    // The merge stands first in the condition, so it runs on p even when the set-up is going to be
    // refused.
    if (!MergeReadoutWindows(p) || pending != 0)
        return -4;

    // 6.
    int32_t result = WriteModePage(page, kModePageLiveVideo);
    // The page is read back because the frame's bytes, width and rows are taken from the back's
    // own answer to the set-up just written.
    if (result == 0)
        result = ReadModePage(page, kModePageLiveVideo);
    if (result != 0)
        return result;
    p.fFrameBytes = int32_t(page.GetFrameBytes());
    p.fRowWidth = page.GetFrameWidth();
    p.fRowCount = page.GetFrameRows();
    // The same page field has two meanings: the first image row when every row is read, otherwise
    // the number of reference rows. The member that does not apply is set to 0.
    if (s == 1) {
        p.fFirstImageRow = page.GetFirstImageRow();
        p.fReferenceRowCount = 0;
    } else {
        p.fReferenceRowCount = page.GetFirstImageRow();
        p.fFirstImageRow = 0;
    }

    // 7.
    if (IsDebugKeySet("livevideotimer"))
        gDebugManager->Log(
            "CProtocolR36HW::WriteLiveVideoParameters(%d x %d bytes=%d ms=%d sample=%d) Time=%.3f", p.fRowWidth,
            p.fRowCount, p.fFrameBytes, p.fInterval, s, Now() / 1000.0);
    return 0;
}
