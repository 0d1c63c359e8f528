/*
 * Reads a camera back's identity and calibration from its mode pages, caches them in fDeviceInfo
 * and fBackInfo, and derives sensor family, gain, shift pattern and naming from the cache.
 * InitCameraLevel1 leads to ResetCameraState, which clears the run-time state and reads first the
 * device and then the back information, because the second copies serial and firmware from the
 * first. Getters mostly answer without traffic and fall back to defaults while the fValid flag of
 * their record is 0. CheckDevice later compares the connected unit with the cache and drops or
 * rereads what no longer matches. fEEPROMWritePending links both reads: either can set it, and
 * only ReadDeviceInfo clears it.
 */
#include "UQuellmarinHW.h"

#include "UCamera.h"
#include "UCameraUtility.h"
#include "UDebugManager.h"
#include "UHWInterface.h"
#include "UModePagesCapture.h"
#include "UModePagesIdentity.h"
#include "UModePagesStatus.h"
#include "UPlaceholderConstants.h"
#include "USensorTables.h"
#include "UX12_ImageDirectory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint16_t kUnprogrammed16 = 0xFFFF;
// A serial number a back reports before its identity was ever programmed.
constexpr int32_t kUnprogrammedSerial = 1234567;

// The upper half of the packed date holds the year in bits 32 to 47, the month in bits 48 to 55
// and the day in bits 56 to 63. With an upper half of 0x0F0307D9 the three helpers give day 15,
// month 3, year 2009.
uint16_t DateYear(uint64_t date) { return uint16_t(date >> 32); }
uint8_t DateMonth(uint64_t date) { return uint8_t(date >> 48); }
uint8_t DateDay(uint64_t date) { return uint8_t(date >> 56); }

// Integer division of the shift classification, as signed 32-bit arithmetic does it.
uint8_t ShiftCode(int32_t value, int32_t minimum, int32_t maximum)
{
    // Sorts a value into four classes around the middle of the range. With limits -6 and 6, mid is
    // 0 and third is 4: -6 gives 0, -3 gives 1, 0 gives 2 and 4 gives 3. When all values are
    // equal, third is 0 and the result is 3.
    const int32_t mid = (minimum + maximum) / 2;
    const int32_t third = (maximum - minimum) / 3;
    if (value < mid - third)
        return 0;
    if (value < mid)
        return 1;
    if (value < mid + third)
        return 2;
    return 3;
}

}  // namespace

CQuellmarinHW::CQuellmarinHW(CCameraHW& predecessor)
    : CCameraHW(predecessor, "Qlm")
{
    // The base part came over from the predecessor, which now releases nothing of it. Every record
    // and flag below starts from its declared value: information invalid, no pending message, no
    // host name, no timing, read location 0, SS -1, pM clear and pS set, partial reads allowed.
    fIsBaseDriver = 0;
    fPartialRead = 1;
    ClearImageTable();
    ClearBodySettings();
    // ClearBodySettings does not touch the body status, so its type is set separately.
    fBodyStatus.SetType(CCameraBodyStatus::kNoBody);
    fShortStatusPage = std::make_unique<CModePageShortStatus>(8);
    fSystemStatusPage = std::make_unique<CModePageSystemStatus>();
    fCaptureRecord.fMinimumInterval = 3000;
    fCaptureRecord.fFlag = 1;
    fCaptureRecord.fReleaseDelay = 80;
    SetBackExposure(125);
}

CQuellmarinHW::~CQuellmarinHW()
{
    // The directory is owned through a raw pointer and must be freed by hand. GetStorageInfo and
    // GetStorageRecord hand out the record that holds it, so their results must not outlive the
    // driver.
    delete fStorage.fDirectory;
    fStorage.fDirectory = nullptr;
}

// ---- Identity getters ----

int32_t CQuellmarinHW::GetSensorFamily()
{
    // Types 8, 9 and 10 form family 4, type 11 is family 5 and any other type is family 3. Without
    // valid back information GetSensorType answers 4, hence family 3.
    const int32_t type = GetSensorType();
    if (type == 8 || type == 9 || type == 10)
        return 4;
    return type == 11 ? 5 : 3;
}

double CQuellmarinHW::GetSensorTypeFactor()
{
    // A scale for GetGainFactor. Without valid back information the type is 4, so the result is
    // then 0.558 and not the default 1.0.
    switch (GetSensorType()) {
    case 4:
    case 6: return 0.558;
    case 8: return 0.553;
    case 9: return 0.556;
    default: return 1.0;
    }
}

int32_t CQuellmarinHW::GetSampleBits()
{
    // Feature 16 lowers the depth to 13 bits only in family 4; in other families it has no
    // influence here.
    if (GetSensorFamily() == 4)
        return SupportsFeature(16) ? 13 : 14;
    return 14;
}

bool CQuellmarinHW::HasPendingEEPROMWrite()
{
    return fEEPROMWritePending != 0;
}

int32_t CQuellmarinHW::GetBackSerial()
{
    // The back is known by the controller's serial; ReadBackInfo fills fBackSerial from the same
    // number.
    return GetControllerSerial();
}

bool CQuellmarinHW::GetImageNamePrefix(char* text, int32_t size)
{
    if (!text || size <= 0)
        return false;
    // Terminated before the remaining checks, so a false result leaves an empty string in a usable
    // buffer.
    text[0] = 0;
    if (!fIdentified || !fDeviceInfo.fValid || !fBackInfo.fValid)
        return false;
    const int32_t backType = GetBackType();
    const int32_t sensorType = GetSensorType();
    if (UsesDeviceImagePrefix(backType, sensorType)) {
        sUnitName name;
        if (GetUnitName(&name) != 0)
            return false;
        // The name may fill its whole field without a terminating zero, so the search is bounded.
        // Longer names are cut: with size 8, a 10-character name yields 7 characters and the
        // terminator.
        const size_t n = strnlen(name.fName, sizeof(name.fName));
        const size_t copied = std::min(n, size_t(size - 1));
        std::memcpy(text, name.fName, copied);
        text[copied] = 0;
        return true;
    }
    MakeBackSerialName(text, size_t(size), uint32_t(GetControllerSerial()), uint32_t(GetBackSerial()), backType,
                       sensorType);
    return true;
}

int32_t CQuellmarinHW::GetBackType()
{
    if (!fBackInfo.fValid)
        return 0;
    const int32_t type = fBackInfo.fBackProductCode;
    // Product code 15 covers two back types, told apart by the flag bit with value 4: set gives
    // 17, clear gives 15.
    if (type == 15)
        return (GetBackFlags() & 4) != 0 ? 17 : 15;
    // Lower codes are raised to 15. The code 0 that ReadBackInfo stores for an unprogrammed EEPROM
    // therefore also reads as 15, while 0 is returned only for invalid back information.
    return type < 15 ? 15 : type;
}

uint32_t CQuellmarinHW::GetBackLevelWord()
{
    // Multiplying by 257 repeats a byte in both halves of a 16-bit word: 0x12 becomes 0x1212.
    return uint32_t(fLevelByte) * 257u;
}

void CQuellmarinHW::GetDeviceValueMap(std::map<int32_t, int32_t>& values)
{
    // Only nonzero values are entered, and entries already in the map are not removed. With
    // invalid device information nothing is added.
    for (int32_t number : {19, 20, 21, 22, 23, 24, 26}) {
        const int32_t value = GetDeviceValue(number);
        if (value != 0)
            values[number] = value;
    }
}

int32_t CQuellmarinHW::GetDeviceValue(int32_t kind)
{
    if (!fDeviceInfo.fValid)
        return 0;
    const sQlmDeviceInfo& info = fDeviceInfo;
    // Most values answer to two numbers, for instance 20 and 27. A result of 0 can mean an unknown
    // number, invalid device information or a value that is really 0.
    switch (kind) {
    case 19:
    case 33: return int32_t(info.fFirmwareRevision);
    case 20:
    case 27: return int32_t(info.fValue20);
    case 21:
    case 28: return int32_t(info.fValue21);
    case 22:
    case 29: return int32_t(info.fValue22);
    case 23:
    case 30: return int32_t(info.fValue23);
    case 24:
    case 31: return int32_t(info.fValue24);
    case 26:
    case 32: return int32_t(info.fValue26);
    case 34: return int32_t(info.fValue34);
    // The numbers 35 to 39 index the array from 0, so 37 reads element 2. A new case here needs a
    // matching array element.
    case 35:
    case 36:
    case 37:
    case 38:
    case 39: return info.fValues35[kind - 35];
    default: return 0;
    }
}

int32_t CQuellmarinHW::GetSensorVariant()
{
    return fBackInfo.fValid ? fBackInfo.fSensorVariant : 0;
}

int32_t CQuellmarinHW::GetSensorType()
{
    // Type 4 stands in while nothing valid was read, which also steers the family, type factor and
    // gain formulas.
    return fBackInfo.fValid ? fBackInfo.fSensorType : 4;
}

int32_t CQuellmarinHW::GetSensorRows()
{
    return fBackInfo.fSensorRows;
}

uint16_t CQuellmarinHW::GetBackFlags()
{
    return fBackInfo.fValid ? fBackInfo.fBackFlags : 0;
}

bool CQuellmarinHW::GetBackCalibrationRecord(sBackCalibrationRecord* record, bool fromEEPROM)
{
    if (!record || !fBackInfo.fValid)
        return false;
    // The result is built in a local copy and handed over only at the end, so a false return
    // leaves the caller's record untouched.
    sBackCalibrationRecord out;
    out.fCalibrationIndex = fBackInfo.fCalibrationIndex;
    out.fGainWordA = fBackInfo.fGainWords[0];
    out.fGainWordB = fBackInfo.fGainWords[1];
    out.fSensorType = uint16_t(fBackInfo.fSensorType);
    out.fSensorVariant = uint16_t(fBackInfo.fSensorVariant);
    out.fOrientation = fBackInfo.fOrientation;
    out.fBackFlags = fBackInfo.fBackFlags;
    out.fEEPROMWord = 0xFFFF;

    sShiftTable shift;
    // The cached path takes type, firmware and shift table from fBackInfo and costs no traffic.
    // The EEPROM path reads the page anew and adds the date, the EEPROM word and the counters; the
    // sensor and gain fields set above come from the cache either way.
    if (!fromEEPROM) {
        out.fBackType = uint16_t(fBackInfo.fBackProductCode);
        out.fFirmwareRevision = uint16_t(fBackInfo.fBackFirmware);
        if (fBackInfo.fShift.fPresent)
            shift = fBackInfo.fShift;
    } else {
        std::unique_ptr<CModePageEEPROM> page = MakeEEPROMPage();
        if (ReadModePage(*page, kModePageEEPROM) != 0)
            return false;
        out.fBackType = page->GetBackType();
        out.fFirmwareRevision = page->GetEEPROMValue();
        sShiftTable read;
        if (page->GetShiftTable(read) && read.fPresent)
            shift = read;
        out.fEEPROMWord = page->GetEEPROMWord();
        const uint64_t date = page->GetEEPROMDate();
        // The stored date counts only for a unit whose identity was programmed. Otherwise the
        // host's current date is used, provided there is a camera object to ask; without one the
        // stored date is taken after all.
        const bool programmed = !fEEPROMWritePending && fDeviceInfo.fControllerSerial != kUnprogrammedSerial;
        if (programmed || !fCamera) {
            // The date word is the low half of the packed date in reversed byte order; year, month
            // and day come from the upper half.
            out.fDateWord = __builtin_bswap32(uint32_t(date));
            out.fYear = DateYear(date);
            out.fMonth = DateMonth(date);
            out.fDay = DateDay(date);
        } else {
            int16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
            fCamera->GetHostDateTime(year, month, day, hour, minute, second);
            out.fDateWord = 0;
            out.fYear = uint16_t(year);
            out.fMonth = uint16_t(month);
            out.fDay = uint16_t(day);
        }
        // Counter 0 is divided by 3600 to give hours: 7200 becomes 2.
        out.fOperatingHours = page->GetCounter(0) / 3600;
        out.fFurtherValues[0] = page->GetCounter(1);
        out.fFurtherValues[1] = page->GetCounter(2);
    }
    // Version 9 marks a record with a shift table, 8 one without. In the second case the entries
    // below come from a default-constructed table.
    out.fVersion = shift.fPresent ? 9 : 8;
    for (int i = 0; i < sShiftTable::kEntries; ++i) {
        out.fShift[i][0] = uint8_t(shift.fEntries[i].fX);
        out.fShift[i][1] = uint8_t(shift.fEntries[i].fY);
        out.fShift[i][2] = uint8_t(shift.fEntries[i].fThird);
    }
    out.fFurther[0] = out.fFurther[2] = shift.fClosing[0];
    out.fFurther[1] = out.fFurther[3] = shift.fClosing[1];
    out.fFurther3 = shift.fClosing[2];
    for (int i = 0; i < 4; ++i)
        out.SetFirstTriple(i, shift.fEntries[i].fX, shift.fEntries[i].fY, int8_t(shift.fEntries[i].fThird));
    out.fZero = 0;
    *record = out;
    return true;
}

bool CQuellmarinHW::HasBackCalibration()
{
    return true;
}

bool CQuellmarinHW::IsCalibrationMode()
{
    // The two listed serials reverse the rule: such a unit is in calibration mode unless its
    // keyword is found, any other unit only if a different keyword is found.
    const int32_t serial = fDeviceInfo.fControllerSerial;
    const bool factoryUnit = serial == kFactoryUnitSerials[0] || serial == kFactoryUnitSerials[1];
    if (factoryUnit)
        return !ReadServiceKeyword("KEQXBKHQ");
    return ReadServiceKeyword("YFIMYY");
}

double CQuellmarinHW::GetAnalogGain()
{
    return double(fBackInfo.fGainWords[0]);
}

double CQuellmarinHW::GetGainFactor(bool current)
{
    // Callers that do not want the gain of the connected back get a fixed factor, whatever the
    // cached gain words hold.
    if (!current)
        return 2.85;
    const double f = GetSensorTypeFactor();
    const double b = fBackInfo.fGainWords[1];
    const uint32_t word = fBackInfo.fGainWords[1];
    const int32_t type = GetSensorType();
    switch (GetSensorFamily()) {
    case 2: return 6.0 / (((63.0 - b) / 63.0) * 5.0 + 1.0);
    case 3:
        // Types 4 and 6 use an exponential in the gain word, scaled by the type factor. The
        // defaults for an unprogrammed back, type 6 and word 194, give 10^0.3413 * 0.558 *
        // 1.46218, about 1.79.
        if (type == 4 || type == 6)
            return std::pow(10.0, b * 0.0017595) * f * 1.46218;
        // The exponent is a decibel value divided by 20. Gain word 95 cancels the first term and
        // leaves 5.3 dB, a factor of about 1.84.
        return std::pow(10.0, ((((b - 95.0) * 34.0) / 928.0) + 2.0 + 3.3) / 20.0);
    case 4:
        if (type == 8 || type == 9)
            return std::pow(10.0, b * 0.0017612) * f;
        return std::pow(10.0, (b * 0.035) / 20.0);
    case 5:
        // The gain word is packed: the low ten bits are a fine step of 0.0359 dB, the next two
        // bits a coarse step of 3 dB. Word 1124 splits into 100 and 1, giving 3.59 + 5.76 - 3 + 3
        // = 9.35 dB, a factor of about 2.93.
        return std::pow(10.0, (double(word & 0x3FF) * 0.0359 + 5.76 - 3.0 + double((word >> 10) & 3) * 3.0) / 20.0) *
               f;
    default: return 2.85;
    }
}

double CQuellmarinHW::GetExposureScale()
{
    // One part in 32768 divided by the current gain; a gain of 2 would give 2 to the power -16.
    return std::ldexp(1.0, -15) / GetGainFactor(true);
}

bool CQuellmarinHW::CheckBackTypeClass(int32_t backType)
{
    // The types 22 to 32, both ends included, are the ones refused.
    return backType < 22 || backType > 32;
}

bool CQuellmarinHW::HasCameraStorage()
{
    return true;
}

bool CQuellmarinHW::SupportsPreviewStream()
{
    return true;
}

bool CQuellmarinHW::IsReadyForCapture()
{
    return true;
}

void CQuellmarinHW::GetOutputFlags(bool* first, bool* second)
{
    if (first)
        *first = false;
    if (second)
        *second = false;
}

bool CQuellmarinHW::GetShiftPattern(uint8_t* first, uint8_t* second)
{
    // Both output arrays are optional, but one that is given needs room for sShiftTable::kEntries
    // bytes. They stay unwritten when the result is false.
    if (!HasShiftTable())
        return false;
    bool mirrorX = false, mirrorY = false;
    GetOutputFlags(&mirrorX, &mirrorY);
    int32_t x[sShiftTable::kEntries], y[sShiftTable::kEntries];
    int32_t minX = INT32_MAX, maxX = INT32_MIN, minY = INT32_MAX, maxY = INT32_MIN;
    for (int i = 0; i < sShiftTable::kEntries; ++i) {
        // The negation happens before the limits are collected, so that the classes are formed
        // from the mirrored values.
        x[i] = mirrorX ? -fBackInfo.fShift.fEntries[i].fX : fBackInfo.fShift.fEntries[i].fX;
        y[i] = mirrorY ? -fBackInfo.fShift.fEntries[i].fY : fBackInfo.fShift.fEntries[i].fY;
        minX = std::min(minX, x[i]);
        maxX = std::max(maxX, x[i]);
        minY = std::min(minY, y[i]);
        maxY = std::max(maxY, y[i]);
    }
    // A second pass is needed because an entry can be classified only when the limits over all
    // entries are known.
    for (int i = 0; i < sShiftTable::kEntries; ++i) {
        const uint8_t cx = ShiftCode(x[i], minX, maxX);
        const uint8_t cy = ShiftCode(y[i], minY, maxY);
        uint8_t a = 0, b = 0;
        // The orientation decides which axis feeds which output and which one runs backwards; XOR
        // with 3 turns the classes 0, 1, 2, 3 into 3, 2, 1, 0. For cx 0 and cy 1, orientation 0
        // gives a 1 and b 3, orientation 1 gives a 3 and b 2.
        switch (fBackInfo.fOrientation) {
        case 0: a = cy; b = cx ^ 3; break;
        case 1: a = cx ^ 3; b = cy ^ 3; break;
        case 2: a = cy ^ 3; b = cx; break;
        default: a = cx; b = cy; break;
        }
        if (first)
            first[i] = a;
        if (second)
            second[i] = b;
    }
    return true;
}

bool CQuellmarinHW::HasShiftTable()
{
    // A table found in the EEPROM is not enough: ReadBackInfo clears fPresent for a back type that
    // is not multi-shot, and feature 128 must be there too.
    return fBackInfo.fValid && fBackInfo.fShift.fPresent && SupportsFeature(128);
}

bool CQuellmarinHW::SupportsPreviewMode(int32_t)
{
    const int32_t type = GetSensorType();
    if (type == 4 || type == 8 || type == 9 || (type >= 11 && type <= 15))
        return true;
    // Type 6 needs feature 32, or feature 64 together with the long capture page that ReadBackInfo
    // detects. The requested mode itself plays no part.
    if (type == 6)
        return SupportsFeature(32) || (SupportsFeature(64) && fBackInfo.fLongCapturePage);
    return false;
}

sBackInfo* CQuellmarinHW::GetBackInfo()
{
    // This and the following record getters return the driver's live records, not copies. Their
    // contents change with later reads, so check fValid where the record has one.
    return &fBackInfo;
}

sDeviceInfo* CQuellmarinHW::GetDeviceInfo()
{
    return &fDeviceInfo;
}

sCaptureRecord* CQuellmarinHW::GetCaptureRecord()
{
    return &fCaptureRecord;
}

sPollRecord* CQuellmarinHW::GetPollRecord()
{
    return &fPollRecord;
}

const sStorageRecord* CQuellmarinHW::GetStorageInfo()
{
    return &fStorage;
}

const sStorageRecord* CQuellmarinHW::GetStorageRecord()
{
    return &fStorage;
}

int32_t CQuellmarinHW::GetUnitName(sUnitName* name)
{
    if (!name)
        return -4;
    *name = fDeviceInfo.fUnitName;
    return 0;
}

bool CQuellmarinHW::GetPendingMessage(char* text, int32_t size)
{
    // Testing, copying and clearing happen under one lock, so a message is delivered once. It is
    // cleared even when no buffer is given, and a short buffer receives a cut but terminated text.
    std::lock_guard<std::recursive_mutex> lock(fStateMutex);
    if (fPendingMessage[0] == 0)
        return false;
    if (text && size > 0)
        snprintf(text, size_t(size), "%s", fPendingMessage);
    fPendingMessage[0] = 0;
    return true;
}

// ---- Device and back information ----

int32_t CQuellmarinHW::ReadDeviceInfo()
{
    // Invalid until the required reads have succeeded, so an early return cannot leave old
    // information marked as valid.
    fDeviceInfo.fValid = 0;
    fStorage.fCapacity = 0;
    fStorage.fFileCount = 0;
    fCardInfo.fReadTime = 0;
    fCardInfo.fPresent = 0;
    fCardInfo.fRereadSoon = 0;
    // The one place where the flag is cleared; the serial check below and ReadBackInfo set it
    // again if needed.
    fEEPROMWritePending = 0;

    CModePageDeviceID2 page;
    if (ReadModePage(page, kModePageDeviceID) != 0)
        return -2;
    ClearDeviceValues();
    fDeviceInfo.fControllerProductCode = page.GetProductCode();
    fLevelByte = page.GetLayoutVersion();
    // The dedicated serial number read is preferred. If it fails, both serial and unit name come
    // from the device identification page, so the two have the same source.
    if (ReadSerialNumbers(&fDeviceInfo.fControllerSerial, &fDeviceInfo.fUnitName) != 0) {
        fDeviceInfo.fControllerSerial = int32_t(page.GetSerialNumber());
        fDeviceInfo.fUnitName = sUnitName();
        char text[CModePageDeviceID2::kTextLength + 1] = {};
        page.GetIdentification(text);
        std::memcpy(fDeviceInfo.fUnitName.fName, text, sizeof(fDeviceInfo.fUnitName.fName));
    }
    // A negative or unprogrammed serial is replaced by 1 and the EEPROM is marked as still to be
    // written. ReadDeviceId makes the same replacement; change both together, or such a unit would
    // no longer be recognised.
    if (fDeviceInfo.fControllerSerial < 0 || fDeviceInfo.fControllerSerial == kUnprogrammedSerial) {
        fDeviceInfo.fControllerSerial = 1;
        fEEPROMWritePending = 1;
    }
    fDeviceInfo.fFirmwareRevision = page.GetFirmwareRevision();
    if (const int32_t status = ReadDeviceValues(); status != 0)
        return status;
    fDeviceInfo.fValid = 1;
    // The storage record from the logical-disk page (no record given: the driver's own).
    ReadLogicalDisk(0, nullptr, 0);
    // Slots are asked for from firmware 133 on, and not on device type 4. This follows
    // ReadDeviceValues, which sets the same count without looking at the device type.
    fImageSlotCount = fDeviceInfo.fFirmwareRevision > 132 && fDeviceType != 4 ? uint16_t(GetImageSlotCount()) : 0;
    return 0;
}

int32_t CQuellmarinHW::ReadDeviceValues()
{
    CModePageDeviceID2 page;
    // A failed page read returns its status unchanged and leaves the stored values as they were.
    if (const int32_t status = ReadModePage(page, kModePageDeviceID); status != 0)
        return status;
    fDeviceInfo.fFirmwareRevision = page.GetFirmwareRevision();
    fDeviceInfo.fValue20 = page.GetDeviceValue(20);
    fDeviceInfo.fValue21 = page.GetDeviceValue(21);
    fDeviceInfo.fValue22 = page.GetDeviceValue(22);
    fDeviceInfo.fValue23 = page.GetDeviceValue(23);
    fDeviceInfo.fValue24 = page.GetDeviceValue(24);
    uint32_t word = 0;
    // The vendor word is read only when one of the low three tether mode bits is set. Otherwise,
    // or if that read fails, value 26 keeps the 0 from ClearDeviceValues, and the method still
    // succeeds.
    if ((fPollRecord.fTetherMode & 7) != 0 && ReadVendorWord(&word) == 0)
        fDeviceInfo.fValue26 = word;
    fImageSlotCount = fDeviceInfo.fFirmwareRevision > 132 ? uint16_t(GetImageSlotCount()) : 0;
    return 0;
}

int32_t CQuellmarinHW::RefreshDeviceInfo()
{
    if (!fDeviceInfo.fValid)
        return ReadDeviceInfo();
    // Cleared first because ReadDeviceValues does not fill every value, and an old one would
    // otherwise survive. Serial and unit name are not read again on this path.
    ClearDeviceValues();
    return ReadDeviceValues();
}

int32_t CQuellmarinHW::ReadBackInfo()
{
    // Needs ReadDeviceInfo beforehand, since serial and firmware are copied from the device
    // record. If the EEPROM page cannot be read the information stays invalid and the result is
    // -1.
    fBackInfo.fValid = 0;
    std::unique_ptr<CModePageEEPROM> page = MakeEEPROMPage();
    int32_t result = -1;
    if (ReadModePage(*page, kModePageEEPROM) == 0) {
        sQlmBackInfo& info = fBackInfo;
        info.fBackProductCode = page->GetBackType();
        info.fBackSerial = fDeviceInfo.fControllerSerial;
        info.fBackFirmware = int32_t(fDeviceInfo.fFirmwareRevision);
        // The general orientation; types 8, 9 and 11 and unprogrammed backs change it to 0 below.
        info.fOrientation = 1;
        info.fBackFlags = page->GetBackFlags();
        info.fCalibrationIndex = uint16_t(page->GetBackSerial());
        info.fSensorVariant = page->GetSensorVariant();

        int32_t simulated = 0;
        // A positive debug setting replaces the sensor type of the EEPROM. It is applied before
        // the step from 12 to 14, so a simulated 12 can become 14 as well.
        if (gDebugManager && gDebugManager->GetKeyInt("VideoSimulate", simulated) && simulated > 0)
            info.fSensorType = simulated;
        else
            info.fSensorType = page->GetSensorType();
        if (info.fSensorType == 12 && info.fType12As14)
            info.fSensorType = 14;

        info.fSensorRows = page->GetSensorRows();
        info.fGainWords[0] = page->GetGainWordA();
        info.fGainWords[1] = page->GetGainWordB();
        page->GetShiftTable(info.fShift);
        if (!IsMultiShotBackType(info.fBackProductCode))
            info.fShift.fPresent = 0;

        // For programmed backs of types 9 and 11 the row count from the page is replaced by a
        // fixed one; type 8 keeps the page's count.
        if (IsEEPROMProgrammed(*page)) {
            if (info.fSensorType == 8) {
                info.fOrientation = 0;
            } else if (info.fSensorType == 11) {
                info.fSensorRows = 8704;
                info.fOrientation = 0;
            } else if (info.fSensorType == 9) {
                info.fSensorRows = 7680;
                info.fOrientation = 0;
            }
        } else {
            // An unprogrammed EEPROM is no failure: a fixed set of values, with sensor type 6 and
            // 4192 rows, takes the place of the page contents, the record becomes valid and the
            // method returns 0.
            fEEPROMWritePending = 1;
            info.fBackProductCode = 0;
            info.fOrientation = 0;
            info.fBackFlags = 0;
            info.fCalibrationIndex = 0;
            info.fSensorType = 6;
            info.fSensorRows = 4192;
            info.fGainWords[0] = 0;
            info.fGainWords[1] = 194;
            info.fShift = sShiftTable();
        }
        info.fValid = 1;
        result = 0;
    }
    // Runs even when the EEPROM read failed and does not alter the result. The page counts as long
    // if it uses more than 75 bytes beyond the parameter header; if it cannot be read, the earlier
    // flag is kept.
    if (SupportsFeature(4096)) {
        CModePageCapture2 capture(true);
        if (ReadModePage(capture, kModePageCapture) == 0)
            fBackInfo.fLongCapturePage = capture.GetUsedLength() > 75 + CModePage::kParameterHeaderLength ? 1 : 0;
    }
    return result;
}

bool CQuellmarinHW::ReadDeviceId()
{
    // Reads into locals, so comparing the connected unit with the cached one does not disturb the
    // cache.
    int32_t serial = 0;
    sUnitName name;
    const int32_t names = ReadSerialNumbers(&serial, &name);
    CModePageDeviceID2 page;
    if (ReadModePage(page, kModePageDeviceID) != 0)
        return false;
    const int32_t product = page.GetProductCode();
    if (names != 0)
        serial = int32_t(page.GetSerialNumber());
    // A back whose serial was never programmed is known by the 1 it was given.
    if (serial < 0 || serial == kUnprogrammedSerial)
        serial = 1;
    return fDeviceInfo.fValid && product == fDeviceInfo.fControllerProductCode &&
           serial == fDeviceInfo.fControllerSerial;
}

bool CQuellmarinHW::IsEEPROMCurrent()
{
    std::unique_ptr<CModePageEEPROM> page = MakeEEPROMPage();
    // A failed read counts as not current, which makes CheckDevice discard the back information
    // and try to read it again.
    if (ReadModePage(*page, kModePageEEPROM) != 0)
        return false;
    return fBackInfo.fValid && fBackInfo.fBackProductCode == page->GetBackType();
}

bool CQuellmarinHW::CheckDevice(bool full)
{
    const bool identified = CCameraHW::CheckDevice(full);
    if (!full)
        return identified;
    // Lost contact or a different unit invalidates both records and the identification, so the
    // getters return to their defaults until a new initialisation.
    if (!identified || !ReadDeviceId()) {
        fBackInfo.fValid = 0;
        fDeviceInfo.fValid = 0;
        fIdentified = false;
        return false;
    }
    // Same controller but another back: only the back information is dropped, and the next step
    // reads it anew. If that read fails, fBackInfo stays invalid while the device still counts as
    // identified.
    if (fIdentified && fBackInfo.fValid && !IsEEPROMCurrent())
        fBackInfo.fValid = 0;
    if (fDeviceInfo.fValid && !fBackInfo.fValid)
        ReadBackInfo();
    return identified;
}

bool CQuellmarinHW::IsPlausibleEEPROMDate(uint64_t date)
{
    const uint16_t year = DateYear(date);
    const uint8_t month = DateMonth(date);
    const uint8_t day = DateDay(date);
    // A range check only: each field is tested by itself, so 31 February passes. A year of 0xFFFF
    // is rejected.
    return year >= 2005 && year <= 2050 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

bool CQuellmarinHW::IsEEPROMProgrammed(const CModePageEEPROM& page) const
{
    // All signs must agree: no write pending, flags and serial different from 0xFFFF, and a
    // plausible date. Because of the first, a unit whose controller serial was replaced by 1 gets
    // the default back values whatever its EEPROM holds.
    return !fEEPROMWritePending && page.GetBackFlags() != kUnprogrammed16 &&
           uint16_t(page.GetBackSerial()) != kUnprogrammed16 && IsPlausibleEEPROMDate(page.GetEEPROMDate());
}

std::unique_ptr<CModePageEEPROM> CQuellmarinHW::MakeEEPROMPage()
{
    // A back with feature 512 keeps the short page without the shift table.
    return std::make_unique<CModePageEEPROM>(SupportsFeature(512) ? 1 : 0);
}

void CQuellmarinHW::ClearDeviceValues()
{
    // The firmware revision is not part of this reset; ReadDeviceValues overwrites it directly.
    fDeviceInfo.fValue20 = fDeviceInfo.fValue21 = fDeviceInfo.fValue22 = 0;
    fDeviceInfo.fValue23 = fDeviceInfo.fValue24 = fDeviceInfo.fValue26 = 0;
    fDeviceInfo.fValue34 = 0;
    std::memset(fDeviceInfo.fValues35, 0, sizeof(fDeviceInfo.fValues35));
}

// ---- State and initialisation ----

int32_t CQuellmarinHW::ResetCameraState()
{
    {
        // The inner block ends this lock before the device is read, so the slow transfers below do
        // not hold the state mutex on its account.
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        fBodyStatus.SetType(CCameraBodyStatus::kNoBody);
        fBodyVariant = 0;
        ClearImageTable();
        fPictureReady = 0;
        fPollRecord.fSettingsChanged = 0;
        fStatusEvent = 0;
        fBusy = 0;
        fBodySettingsChanged = 0;
        fLiveVideoPicturePending = 0;
        fLiveVideoFrameLatched = 0;
        fLiveVideoRunning = 0;
        fStorageChanged = 0;
        fSingleFrameLiveVideo = 0;
        // While this is set, SetInterface does not synchronise after losing the identification.
        fBackNotInitialised = 1;
        fPartialRead = 1;
        fRemotePolling = 0;
        fShortPolling = 1;
        fStatusPageTime = 0;
        fCaptureFileType = 0;
        fStorageTarget = 0;
        fRemoteActivityTime = 0;
        fLastRemotePoll = 0;
        fTemperatureCount = 0;
        fTemperatureTime = 0;
        fEEPROMCacheTime = 0;
    }
    // The order matters: ReadBackInfo copies from the device record and relies on the pending flag
    // that ReadDeviceInfo has just renewed.
    if (const int32_t status = ReadDeviceInfo(); status != 0)
        return status;
    return ReadBackInfo();
}

int32_t CQuellmarinHW::InitCameraLevel1(uint32_t timeout, int32_t tetherMode, bool* outFlag)
{
    const int32_t result = CCameraHW::InitCameraLevel1(timeout, tetherMode, outFlag);
    // Only a successful call without outFlag resets the state and reads the device; its result
    // then replaces that of the base class. A caller that passes outFlag gets the base result
    // alone.
    if (result == 0 && !outFlag)
        return ResetCameraState();
    if (gDebugManager)
        gDebugManager->Log("InitCameraLevel1 failed %d", result);
    return result;
}

int32_t CQuellmarinHW::MaxBlockSize()
{
    if (!fIdentified || !fInterface) {
        if (gDebugManager)
            gDebugManager->Log("CQuellmarinHW::MaxBlockSize() %d %p", fIdentified ? 1 : 0,
                               static_cast<void*>(fInterface));
        return 0;
    }
    // The interface limit is capped at kMaxBlock and otherwise cut to whole units of 2048: 5000
    // becomes 4096, and anything below 2048 becomes 0. Callers must expect 0, also before
    // identification.
    const uint32_t allowed = fInterface->MaxTransferSize();
    if (allowed >= uint32_t(kMaxBlock))
        return kMaxBlock;
    return int32_t(RoundDown(allowed, 2048));
}

int32_t CQuellmarinHW::MaxBufferSize()
{
    const int32_t block = MaxBlockSize();
    // A buffer must hold the whole storage header even if that exceeds one transfer block. A
    // header of 5000 bytes is rounded up to 6144 and wins over a block of 4096.
    const uint32_t header = RoundUp(fStorage.fHeaderSize, 2048);
    return header > uint32_t(block) ? int32_t(header) : block;
}

void CQuellmarinHW::SetInterface(CHWInterface* hwInterface)
{
    if (!fIdentified) {
        CCameraHW::SetInterface(hwInterface);
        return;
    }
    // Noted before the switch. Only a driver that was identified and initialised, and loses its
    // identification through the new interface, synchronises with the camera; the status of that
    // attempt is not passed on.
    const bool wasInitialised = !fBackNotInitialised;
    CCameraHW::SetInterface(hwInterface);
    if (!fIdentified && wasInitialised) {
        int32_t status = 0;
        SynchronizeWithCamera(&status, 9);
    }
}

void CQuellmarinHW::ResetBodyState()
{
    fBodyStatus.SetType(CCameraBodyStatus::kNoBody);
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    // Less thorough than ClearBodySettings: the body variant, table and records survive.
    fBodyPresent = 0;
    fBody = sBackBodySettings();
}

void CQuellmarinHW::ClearBodySettings()
{
    // Table, record pointer and counts are cleared under one lock, so a reader holding the mutex
    // never finds a count without its table.
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    fBodyVariant = 0;
    fBodyPresent = 0;
    fBody = sBackBodySettings();
    fBodyTable.reset();
    fBodyRecords = nullptr;
    fBodyRecordCount = 0;
    fFamilyRecordCount = 0;
}

bool CQuellmarinHW::PrepareCapturePage(CModePageCapture2& page)
{
    // The current page is read first, so fields not changed here keep the back's own settings.
    // Nothing is written to the back; that is left to the caller. On failure the capture record
    // stays unchanged.
    if (ReadModePage(page, kModePageCapture) != 0)
        return false;
    uint16_t target = 0x1000;
    // The target numbers do not map in order: 2 gives 0x4000, 3 gives 0x2000, 4 gives 0x3000, and
    // any other value, including the 0 set by ResetCameraState, gives 0x1000.
    switch (fStorageTarget) {
    case 2: target = 0x4000; break;
    case 3: target = 0x2000; break;
    case 4: target = 0x3000; break;
    default: break;
    }
    page.SetStorageTarget(target);
    page.SetFileType(fCaptureFileType, 0, 0);
    fCaptureRecord.fBaseIso = page.GetBaseIso();
    fCaptureRecord.fIsoFactor = page.GetIsoFactor();
    fCaptureRecord.fFurtherValue = page.GetSelectedOutput();
    return true;
}

int8_t CQuellmarinHW::GetSystemStatusState() const
{
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    return fSystemStatusState;
}
