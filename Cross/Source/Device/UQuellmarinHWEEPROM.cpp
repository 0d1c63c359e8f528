// The first-generation driver's service operations on the back's EEPROM (page 0x24): a cached
// read of the whole EEPROM into a record, the complete set-up of a back and the single-field
// writes. Each operation builds its own page object, reads it, changes fields and writes it back.
#include "UQuellmarinHW.h"

#include "UDebugManager.h"
#include "UModePagesIdentity.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// A record younger than this many milliseconds is handed out again without reading the back.
constexpr uint32_t kEEPROMCacheMs = 25000;
constexpr uint32_t kEEPROMRecordVersion = 2;
// The back takes a moment to store a single field in its EEPROM.
constexpr uint32_t kFieldWriteSettleMs = 150;
// A restarted back answers again this long after the reset command.
constexpr uint32_t kRebootMs = 6500;
// The gain words a set-up gives a back of a known sensor type.
constexpr uint16_t kResetGainWordA = 0;
constexpr uint16_t kResetGainWordB = 194;

// The sensor dimensions a set-up writes for the sensor types it knows; false for the others.
bool ResetDimensions(int32_t sensorType, uint16_t& rows, uint16_t& second)
{
    constexpr struct {
        int32_t fType;
        uint16_t fRows, fSecond;
    } kDimensions[] = {{4, 4192, 4160}, {6, 4192, 5520}, {8, 6960, 4964}, {9, 7680, 5504}};
    for (const auto& known : kDimensions)
        if (known.fType == sensorType) {
            rows = known.fRows;
            second = known.fSecond;
            return true;
        }
    return false;
}

// A fraction's whole part, truncated toward zero; a value no 32-bit integer holds is held at the
// nearest end, and NaN counts as 0. The caller keeps the low bits its field has room for.
int32_t WholePart(float value)
{
    if (std::isnan(value))
        return 0;
    const double whole = std::trunc(double(value));
    if (whole <= double(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    if (whole >= double(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return int32_t(whole);
}

// The sensor-shift table of the page with the caller's values put in; the third further value
// stays as the page holds it. Nothing changes on a page without the table.
void ApplyShiftTable(CModePageEEPROM& page, const sEEPROMShiftTable& shift)
{
    sShiftTable table;
    page.GetShiftTable(table);
    for (int i = 0; i < sShiftTable::kEntries; ++i) {
        table.fEntries[i].fX = int16_t(shift.fX[i]);
        table.fEntries[i].fY = int16_t(shift.fY[i]);
        table.fEntries[i].fThird = int8_t(WholePart(shift.fThird[i]));
    }
    const uint64_t closing = uint64_t(uint16_t(WholePart(shift.fClosing[0]))) |
                             uint64_t(uint16_t(WholePart(shift.fClosing[1]))) << 16 |
                             uint64_t(uint16_t(table.fClosing[2])) << 32;
    page.SetShiftTable(table.fEntries, closing);
}

}  // namespace

int32_t CQuellmarinHW::ReadEEPROM(sEEPROMRecord* record)
{
    if (!record)
        return -4;
    const uint32_t now = Now();
    if (fEEPROMCacheTime != 0 && now - fEEPROMCacheTime < kEEPROMCacheMs + 1) {
        *record = fEEPROMCache;
        return 0;
    }
    fEEPROMCacheTime = 0;
    *record = sEEPROMRecord();
    record->fVersion = kEEPROMRecordVersion;

    // The unit's serial number and name: from the generation's own source, else the identity page.
    int32_t serial = 0;
    if (ReadSerialNumbers(&serial, &record->fUnitName) == 0) {
        record->fSerialNumber = uint32_t(serial);
    } else {
        CModePageDeviceID2 identity;
        if (const int32_t result = ReadModePage(identity, kModePageDeviceID); result != 0) {
            if (gDebugManager)
                gDebugManager->Log("CQuellmarinHW::ReadEEPROM() ReadModePage(devId) returned %d", result);
            return result;
        }
        record->fSerialNumber = identity.GetSerialNumber();
        char text[CModePageDeviceID2::kTextLength + 1] = {};
        identity.GetIdentification(text);
        std::memcpy(record->fUnitName.fName, text, sizeof(record->fUnitName.fName));
        record->fUnitName.fWord = uint8_t(text[sizeof(record->fUnitName.fName)]);
    }

    std::unique_ptr<CModePageEEPROM> page = MakeEEPROMPage();
    if (const int32_t result = ReadModePage(*page, kModePageEEPROM); result != 0) {
        if (gDebugManager)
            gDebugManager->Log("CQuellmarinHW::ReadEEPROM() ReadModePage(eeprom) returned %d", result);
        return result;
    }
    uint32_t count = 0;
    if (const uint8_t* contents = page->GetContents(count))
        std::memcpy(record->fContents, contents, std::min(count, sEEPROMRecord::kContentsSize));
    record->fDate = page->GetEEPROMDate();
    record->fBackType = page->GetBackType();
    record->fCalibrationIndex = page->GetBackSerial();
    record->fBackFlags = page->GetBackFlags();
    int32_t simulated = 0;
    if (gDebugManager && gDebugManager->GetKeyInt("VideoSimulate", simulated) && simulated > 0)
        record->fSensorType = simulated;
    else
        record->fSensorType = page->GetSensorType();
    record->fSensorRows = page->GetSensorRows();
    record->fSecondDimension = page->GetSecondDimension();
    record->fGainWordA = page->GetGainWordA();
    record->fGainWordB = page->GetGainWordB();
    record->fEEPROMValue = page->GetEEPROMValue();
    // Only a whole device page reaches bytes 150-151; a shorter one reads 0.
    record->fClosingValue = page->GetBackSetting();

    fEEPROMCacheTime = Now();
    fEEPROMCache = *record;
    return 0;
}

void CQuellmarinHW::ApplyEEPROMShiftTable(CModePageEEPROM& page, const sEEPROMShiftTable& shift)
{
    ApplyShiftTable(page, shift);
}

int32_t CQuellmarinHW::WriteBackEEPROM(const uint64_t* date, int32_t backType, int32_t sensorType, int32_t variant,
                                       const sUnitName* unitName, uint8_t reset, const uint32_t* counters,
                                       const sEEPROMShiftTable* shiftTable, uint16_t)
{
    // A back whose identity was never programmed is restarted after its set-up.
    bool changed = fEEPROMWritePending != 0;

    // The unit serial number and name go into the identity page first.
    CModePageDeviceID2 identity;
    if (ReadModePage(identity, kModePageDeviceID) != 0) {
        fEEPROMCacheTime = 0;
        return -1;
    }
    identity.SetSerialNumber(uint32_t(fBackInfo.fBackSerial));
    if (unitName) {
        char text[CModePageDeviceID2::kTextLength] = {};
        std::memcpy(text, unitName->fName, sizeof(unitName->fName));
        text[sizeof(unitName->fName)] = char(uint8_t(unitName->fWord));
        identity.SetBytes(12, text, sizeof(text));
    }
    const int32_t identityResult = WriteModePage(identity, kModePageDeviceID);
    fDeviceInfo.fControllerSerial = fBackInfo.fBackSerial;
    fBackInfo.fBackFirmware = int32_t(fDeviceInfo.fFirmwareRevision);
    if (identityResult != 0) {
        fEEPROMCacheTime = 0;
        return identityResult;
    }
    fEEPROMChanged = true;

    // An EEPROM that cannot be read is left as it is: the failure is reported, the write stays
    // pending and the back is not restarted.
    std::unique_ptr<CModePageEEPROM> page = MakeEEPROMPage();
    if (const int32_t result = ReadModePage(*page, kModePageEEPROM); result != 0) {
        if (gDebugManager)
            gDebugManager->Log("CQuellmarinHW::WriteBackEEPROM() ReadModePage(eeprom) returned %d", result);
        fEEPROMCacheTime = 0;
        return -1;
    }

    const uint8_t newBackType = uint8_t(backType);
    if (page->GetSensorType() != uint8_t(sensorType) || page->GetBackType() != newBackType)
        changed = true;
    if (date)
        page->SetEEPROMDate(*date);
    page->SetBackType(newBackType);
    fBackInfo.fBackProductCode = newBackType;
    page->SetBackSerial(fBackInfo.fCalibrationIndex);
    page->SetBackFlags(fBackInfo.fBackFlags);
    page->SetSensorType(uint8_t(sensorType));
    page->SetSensorVariant(uint8_t(variant));
    fBackInfo.fSensorVariant = variant;

    if (reset) {
        page->ClearCounters();
        uint16_t rows = 0, second = 0;
        if (ResetDimensions(sensorType, rows, second)) {
            page->SetSensorRows(rows);
            page->SetSecondDimension(second);
            fBackInfo.fGainWords[0] = kResetGainWordA;
            fBackInfo.fGainWords[1] = kResetGainWordB;
        }
        page->SetGainWordA(fBackInfo.fGainWords[0]);
        page->SetGainWordB(fBackInfo.fGainWords[1]);
    } else {
        if (counters)
            for (int32_t i = 0; i < 3; ++i)
                page->SetCounter(i, counters[i]);
        if (shiftTable)
            ApplyShiftTable(*page, *shiftTable);
    }

    // Only a written EEPROM counts as programmed.
    const int32_t result = WriteModePage(*page, kModePageEEPROM);
    fEEPROMCacheTime = 0;
    if (result != 0) {
        if (gDebugManager)
            gDebugManager->Log("CQuellmarinHW::WriteBackEEPROM() WriteModePage(eeprom) returned %d", result);
        return result;
    }
    fEEPROMWritePending = 0;

    if (changed) {
        const uint32_t start = Now();
        SendResetCommand(0);
        WaitUntil(start, kRebootMs, nullptr);
        ReconnectCameraBody();
    }
    return 0;
}

int32_t CQuellmarinHW::WriteGainSettings(uint16_t gainWordB, uint16_t gainWordA)
{
    fEEPROMCacheTime = 0;
    std::unique_ptr<CModePageEEPROM> page = MakeEEPROMPage();
    if (ReadModePage(*page, kModePageEEPROM) != 0)
        return -3;
    fBackInfo.fGainWords[0] = gainWordA;
    fBackInfo.fGainWords[1] = gainWordB;
    page->SetGainWordA(gainWordA);
    page->SetGainWordB(gainWordB);
    // Sensor type 9 backs were once programmed with the dimensions of another sensor.
    if (page->GetSensorType() == 9 && page->GetSensorRows() == 6814 && page->GetSecondDimension() == 4960) {
        page->SetSensorRows(7680);
        page->SetSecondDimension(5504);
    }
    const int32_t result = WriteModePage(*page, kModePageEEPROM);
    if (result == 0)
        fEEPROMChanged = true;
    Delay(kFieldWriteSettleMs);
    fEEPROMCacheTime = 0;
    return result;
}

int32_t CQuellmarinHW::WriteEEPROMValue(uint8_t value)
{
    fEEPROMCacheTime = 0;
    std::unique_ptr<CModePageEEPROM> page = MakeEEPROMPage();
    if (ReadModePage(*page, kModePageEEPROM) != 0)
        return -3;
    page->SetEEPROMValue(value);
    const int32_t result = WriteModePage(*page, kModePageEEPROM);
    if (result == 0)
        fEEPROMChanged = true;
    Delay(kFieldWriteSettleMs);
    fEEPROMCacheTime = 0;
    return result;
}

int32_t CQuellmarinHW::WriteBackFlags(uint16_t flags, uint8_t write)
{
    fEEPROMCacheTime = 0;
    if (!write) {
        // Kept for the next set-up of the back.
        fBackInfo.fBackFlags = flags;
        return -8;
    }
    std::unique_ptr<CModePageEEPROM> page = MakeEEPROMPage();
    if (ReadModePage(*page, kModePageEEPROM) != 0)
        return -8;
    page->SetBackFlags(flags);
    const int32_t result = WriteModePage(*page, kModePageEEPROM);
    fEEPROMCacheTime = 0;
    if (result != 0)
        return result;
    fEEPROMChanged = true;
    fBackInfo.fBackFlags = flags;
    return 0;
}

int32_t CQuellmarinHW::WriteBackType(uint8_t backType)
{
    fEEPROMCacheTime = 0;
    std::unique_ptr<CModePageEEPROM> page = MakeEEPROMPage();
    if (const int32_t result = ReadModePage(*page, kModePageEEPROM); result != 0)
        return result;
    page->SetBackType(backType);
    fBackInfo.fBackProductCode = backType;
    const int32_t result = WriteModePage(*page, kModePageEEPROM);
    if (result == 0)
        fEEPROMChanged = true;
    fEEPROMCacheTime = 0;
    return result;
}
