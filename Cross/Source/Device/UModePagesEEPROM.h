#pragma once
// The back's EEPROM as mode page 0x24, in the layout the drivers read and write, the older layout
// of the first camera-body link and that of another camera system; and the small calibration page
// 0x29 of an earlier generation. Positions are page bytes (page code = byte 0), little-endian.
#include "UModePage.h"

#include <cstdint>

// One position of the sensor-shift table of a multi-shot back.
struct sShiftEntry {
    int16_t fX = 0;
    int16_t fY = 0;
    int16_t fThird = 0;   // 8 bits in the EEPROM, signed
};

// The sensor-shift table as the back information keeps it: sixteen positions, three further
// calibration values and whether the EEPROM held a table.
struct sShiftTable {
    static constexpr int kEntries = 16;
    sShiftEntry fEntries[kEntries];
    int16_t fClosing[3] = {0, 0, 0};
    uint8_t fPresent = 0;
};

// Page 0x24 as the drivers use it: 64 bytes per block, or the device's length for block count 0.
//   4-5 back flags, 6 sensor variant, 7-14 EEPROM date (a 32-bit word, the year in 16 bits, the
//   month and the day in 8 bits each), 15 back type, 16-19 back serial, 20 sensor type, 21-22 and
//   23-24 the sensor dimensions, 25-26 and 27-28 the gain settings, 46 a value, 48-49 a word,
//   52-63 three counters, 64-149 the shift table, 150-151 a back setting.
class CModePageEEPROM : public CModePage {
public:
    static constexpr uint32_t kBlockLength = 64;
    // A shift table needs page bytes 64 to 149.
    static constexpr uint32_t kShiftTableEnd = 150;

    // blockCount 0: the length comes from the device. A back with feature 512 is read with one
    // block and has no shift table.
    explicit CModePageEEPROM(uint32_t blockCount);

    uint32_t GetBlockCount() const { return fBlockCount; }
    uint8_t GetLayoutVersion() const { return GetByte(3); }
    // The page from byte 3 on: `count` = used length - 11 (0 for a page holding no field).
    const uint8_t* GetContents(uint32_t& count) const;

    uint16_t GetBackFlags() const { return Get16(4); }
    void SetBackFlags(uint16_t flags) { Set16(4, flags); }
    // An unprogrammed variant (0xFF) reads as 0.
    uint8_t GetSensorVariant() const;
    void SetSensorVariant(uint8_t variant) { SetByte(6, variant); }
    uint64_t GetEEPROMDate() const { return Get64(7); }
    void SetEEPROMDate(uint64_t date) { Set64(7, date); }
    uint8_t GetBackType() const { return GetByte(15); }
    void SetBackType(uint8_t type) { SetByte(15, type); }
    uint32_t GetBackSerial() const { return Get32(16); }
    void SetBackSerial(uint32_t serial) { Set32(16, serial); }
    uint8_t GetSensorType() const { return GetByte(20); }
    void SetSensorType(uint8_t type) { SetByte(20, type); }
    uint16_t GetSensorRows() const { return Get16(21); }
    void SetSensorRows(uint16_t rows) { Set16(21, rows); }
    uint16_t GetSecondDimension() const { return Get16(23); }
    void SetSecondDimension(uint16_t value) { Set16(23, value); }
    uint16_t GetGainWordA() const { return Get16(25); }
    void SetGainWordA(uint16_t value) { Set16(25, value); }
    uint16_t GetGainWordB() const { return Get16(27); }
    void SetGainWordB(uint16_t value) { Set16(27, value); }
    uint8_t GetEEPROMValue() const { return GetByte(46); }
    void SetEEPROMValue(uint8_t value) { SetByte(46, value); }
    uint16_t GetEEPROMWord() const { return Get16(48); }
    void SetEEPROMWord(uint16_t value) { Set16(48, value); }
    // Counters 0 to 2 at 52, 56 and 60; another index reads 0 and writes nothing.
    uint32_t GetCounter(int32_t index) const;
    void SetCounter(int32_t index, uint32_t value);
    void ClearCounters();
    uint16_t GetBackSetting() const { return Get16(150); }
    void SetBackSetting(uint16_t value) { Set16(150, value); }

    // Fills the table and returns true when the page was built with block count 0 and holds page
    // bytes up to 149; otherwise the table is only marked absent and false is returned.
    bool GetShiftTable(sShiftTable& table) const;
    // Writes the sixteen entries (x and y in 16 bits, the third value in 8) and the three closing
    // values from the low 48 bits of `closing` (value i in bits 16 i to 16 i + 15). Nothing is
    // written on a page that does not hold bytes 64 to 149.
    void SetShiftTable(const sShiftEntry (&entries)[sShiftTable::kEntries], uint64_t closing);

private:
    uint32_t fBlockCount = 0;
};

// The shift table of the older layout, with the third values and the closing values as the
// fractions they encode.
struct sBackShiftTable {
    static constexpr int kEntries = 16;
    struct sEntry {
        uint16_t fX = 0;
        uint16_t fY = 0;
        float fThird = 0.0f;
    } fEntries[kEntries];
    float fClosing[2] = {0.0f, 0.0f};
    bool fFirstFlag = false;
    bool fSecondFlag = false;
};

// Page 0x24 in the older layout (166 bytes) the first camera-body link holds.
//   4-35 and 36-67 the shift table's x and y values, 68-83 its third values (entry 0 unsigned in
//   quarters, the others sign and magnitude in 1/64), 84-87 two closing values (sign and
//   magnitude in 1/256), 125 the table flags, 140-141 a checksum of bytes 3 to 139, 142-161 five
//   values, and further values whose meaning lies with the back.
class CModePageBackEEPROM : public CModePage {
public:
    static constexpr uint32_t kLength = 166;

    CModePageBackEEPROM();

    uint8_t GetLayoutVersion() const { return GetByte(3); }

    void GetShiftTable(sBackShiftTable& table) const;
    // Rounds each fraction to the nearest step; magnitudes beyond the field's width are held at
    // its largest value. Byte 126 is written 0.
    void SetShiftTable(const sBackShiftTable& table);

    uint32_t GetValue88() const { return Get32(88); }
    void SetValue88(uint32_t value) { Set32(88, value); }
    uint16_t GetValue92() const { return Get16(92); }
    void SetValue92(uint16_t value) { Set16(92, value); }
    uint8_t GetValue94() const { return GetByte(94); }
    void SetValue94(uint8_t value) { SetByte(94, value); }
    uint64_t GetValue95() const { return Get64(95); }
    void SetValue95(uint64_t value) { Set64(95, value); }
    uint8_t GetValue103() const { return GetByte(103); }
    void SetValue103(uint8_t value) { SetByte(103, value); }
    uint32_t GetValue104() const { return Get32(104); }
    void SetValue104(uint32_t value) { Set32(104, value); }
    uint8_t GetValue108() const { return GetByte(108); }
    void SetValue108(uint8_t value) { SetByte(108, value); }
    uint16_t GetValue109() const { return Get16(109); }
    void SetValue109(uint16_t value) { Set16(109, value); }
    uint16_t GetValue111() const { return Get16(111); }
    void SetValue111(uint16_t value) { Set16(111, value); }
    uint16_t GetValue113() const { return Get16(113); }
    void SetValue113(uint16_t value) { Set16(113, value); }
    uint16_t GetValue115() const { return Get16(115); }
    void SetValue115(uint16_t value) { Set16(115, value); }
    uint8_t GetValue117() const { return GetByte(117); }
    void SetValue117(uint8_t value) { SetByte(117, value); }
    uint8_t GetValue118() const { return GetByte(118); }
    void SetValue118(uint8_t value) { SetByte(118, value); }
    // Words 0 to 2 at 119 + 2 index; another index reads 0 and writes nothing.
    static constexpr int32_t kIndexedWords = 3;
    uint16_t GetIndexedWord(int32_t index) const;
    void SetIndexedWord(int32_t index, uint16_t value);
    uint32_t GetValue162() const { return Get32(162); }
    void SetValue162(uint32_t value) { Set32(162, value); }

    // The 16-bit checksum as stored (140-141) and as the page's bytes 3 to 139 sum up now.
    uint16_t GetChecksum() const { return Get16(140); }
    uint16_t ComputeChecksum() const;
    // The five values at 142-161; setting them with a first value of 0 also clears bytes 127-139.
    void GetFiveValues(uint32_t (&values)[5]) const;
    void SetFiveValues(const uint32_t (&values)[5]);
    // True when any of page bytes 8 to 102 is not 0xFF (an erased EEPROM reads all 0xFF).
    bool HoldsData() const;
};

// Page 0x24 of another camera system (64 bytes), with its own checksum over bytes 4 to 48.
class CModePageLeicaEEPROM : public CModePage {
public:
    static constexpr uint32_t kLength = 64;

    CModePageLeicaEEPROM();

    uint8_t GetLayoutVersion() const { return GetByte(3); }
    // Fills bytes 3 to 63 with 0xFF.
    void Erase();
    // True when the 16-bit sum of bytes 4 to 48 equals the word at 49-50.
    bool IsValid() const;

    uint16_t GetValue4() const { return Get16(4); }
    void SetValue4(uint16_t value) { Set16(4, value); }
    uint64_t GetValue7() const { return Get64(7); }
    void SetValue7(uint64_t value) { Set64(7, value); }
    uint8_t GetValue15() const { return GetByte(15); }
    void SetValue15(uint8_t value) { SetByte(15, value); }
    uint32_t GetValue16() const { return Get32(16); }
    void SetValue16(uint32_t value) { Set32(16, value); }
    uint8_t GetValue20() const { return GetByte(20); }
    void SetValue20(uint8_t value) { SetByte(20, value); }
    uint16_t GetValue21() const { return Get16(21); }
    void SetValue21(uint16_t value) { Set16(21, value); }
    uint16_t GetValue23() const { return Get16(23); }
    void SetValue23(uint16_t value) { Set16(23, value); }
    uint16_t GetValue25() const { return Get16(25); }
    void SetValue25(uint16_t value) { Set16(25, value); }
    uint16_t GetValue27() const { return Get16(27); }
    void SetValue27(uint16_t value) { Set16(27, value); }
    // Its first byte is also the high byte of the checksum.
    uint16_t GetValue50() const { return Get16(50); }
    // The two counters at 52 and 56 as the first two of five values; the other three are 0.
    void GetCounters(uint32_t (&values)[5]) const;
    // Zeroes the three counters at 52-63.
    void ClearCounters();
};

// Page 0x29 (18 bytes): calibration values of an earlier generation.
class CModePageCalibration : public CModePage {
public:
    static constexpr uint32_t kLength = 18;

    CModePageCalibration();

    uint8_t GetLayoutVersion() const { return GetByte(3); }
    uint16_t GetValue4() const { return Get16(4); }
    void SetValue4(uint16_t value) { Set16(4, value); }
    uint16_t GetValue6() const { return Get16(6); }
    void SetValue6(uint16_t value) { Set16(6, value); }
    uint16_t GetValue8() const { return Get16(8); }
    void SetValue8(uint16_t value) { Set16(8, value); }
    uint32_t GetValue10() const { return Get32(10); }
    void SetValue10(uint32_t value) { Set32(10, value); }
    uint32_t GetValue14() const { return Get32(14); }
    void SetValue14(uint32_t value) { Set32(14, value); }
};
