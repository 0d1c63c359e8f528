/*
 * Encodes and decodes EEPROM page fields at fixed byte positions through the accessors of
 * CModePage, which holds the buffer. The driver layout may take its length from the device, so its
 * shift table is moved only after a check that the whole span is there; the older layouts are
 * built with fixed lengths. Fractions in the older shift table pass through the sign-and-magnitude
 * helpers in both directions. Checksums are summed on demand from the current bytes, so they
 * follow whatever setters ran before.
 */
#include "UModePagesEEPROM.h"

#include <algorithm>
#include <cmath>

namespace {

// The drivers' shift table: x values from 64, y values from 96, third values from 128, the three
// closing values from 144.
constexpr uint32_t kShiftX = 64;
constexpr uint32_t kShiftY = 96;
constexpr uint32_t kShiftThird = 128;
constexpr uint32_t kShiftClosing = 144;

// The older layout's table.
constexpr uint32_t kBackShiftX = 4;
constexpr uint32_t kBackShiftY = 36;
constexpr uint32_t kBackShiftThird = 68;
constexpr uint32_t kBackShiftClosing = 84;
constexpr uint32_t kBackTableFlags = 125;
constexpr uint32_t kBackChecksumFirst = 3;
constexpr uint32_t kBackChecksumLast = 139;
constexpr uint32_t kBackFiveValues = 142;

// Rounds a non-negative step count to the nearest whole step, held at `largest`. The comparison
// comes first so that no value outside the integer's range is converted.
uint32_t RoundedSteps(double steps, uint32_t largest)
{
    const double rounded = steps + 0.5;
    if (!(rounded > 0.0))   // also a NaN
        return 0;
    // With `largest` 127, 126.6 steps become 127.1 and convert to 127, while 127.5 become 128.0
    // and are held here.
    if (rounded >= double(largest) + 1.0)
        return largest;
    return uint32_t(rounded);
}

// Sign and magnitude: the top bit of a `bits`-wide field is the sign, the rest counts steps of
// 1 / `scale`.
float FromSignMagnitude(uint32_t field, uint32_t bits, float scale)
{
    // For 8 bits and scale 64, 0xA0 has the sign bit and 32 steps, which gives -0.5. A field with
    // only the sign bit set reads as negative zero.
    const uint32_t sign = 1u << (bits - 1);
    const float magnitude = float(field & (sign - 1)) / scale;
    return (field & sign) ? -magnitude : magnitude;
}

uint32_t ToSignMagnitude(float value, uint32_t bits, float scale)
{
    const uint32_t sign = 1u << (bits - 1);
    // The largest step count is `sign - 1`, so a held magnitude cannot spill into the sign bit:
    // -3.0 in 8 bits at scale 64 is 192 steps, held at 127, and becomes 0xFF, which reads back as
    // -1.984375.
    const uint32_t magnitude = RoundedSteps(std::fabs(double(value)) * scale, sign - 1);
    return value < 0.0f ? (magnitude | sign) : magnitude;
}

}   // namespace

// ------------------------------------------------------------------------------------------------

CModePageEEPROM::CModePageEEPROM(uint32_t blockCount)
    : CModePage(kModePageEEPROM, kBlockLength * blockCount), fBlockCount(blockCount)
{
}

const uint8_t* CModePageEEPROM::GetContents(uint32_t& count) const
{
    // The used length counts the parameter header too, so 11 is that header plus bytes 0 to 2: a
    // 64-byte page has a used length of 72 and yields 61. Testing byte 3 first keeps the unsigned
    // subtraction from wrapping on a shorter page.
    count = HoldsField(3, 1) ? GetUsedLength() - 11 : 0;
    return count > 0 ? GetData() + kParameterHeaderLength + 3 : nullptr;
}

uint8_t CModePageEEPROM::GetSensorVariant() const
{
    const uint8_t variant = GetByte(6);
    return variant == 0xFF ? 0 : variant;
}

uint32_t CModePageEEPROM::GetCounter(int32_t index) const
{
    // Without the lower bound, index -1 would wrap to byte 48, which belongs to the EEPROM word.
    return index >= 0 && index < 3 ? Get32(52 + 4 * uint32_t(index)) : 0;
}

void CModePageEEPROM::SetCounter(int32_t index, uint32_t value)
{
    if (index >= 0 && index < 3)
        Set32(52 + 4 * uint32_t(index), value);
}

void CModePageEEPROM::ClearCounters()
{
    for (int32_t i = 0; i < 3; ++i)
        SetCounter(i, 0);
}

bool CModePageEEPROM::GetShiftTable(sShiftTable& table) const
{
    // Cleared first so that a refused read cannot leave an earlier table marked present; the
    // entries themselves keep their old contents then.
    table.fPresent = 0;
    if (fBlockCount != 0 || !HoldsField(kShiftX, kShiftTableEnd - kShiftX))
        return false;
    for (uint32_t i = 0; i < sShiftTable::kEntries; ++i) {
        table.fEntries[i].fX = int16_t(Get16(kShiftX + 2 * i));
        table.fEntries[i].fY = int16_t(Get16(kShiftY + 2 * i));
        table.fEntries[i].fThird = int8_t(GetByte(kShiftThird + i));
    }
    for (uint32_t i = 0; i < 3; ++i)
        table.fClosing[i] = int16_t(Get16(kShiftClosing + 2 * i));
    table.fPresent = 1;
    return true;
}

void CModePageEEPROM::SetShiftTable(const sShiftEntry (&entries)[sShiftTable::kEntries], uint64_t closing)
{
    if (!HoldsField(kShiftX, kShiftTableEnd - kShiftX))
        return;
    for (uint32_t i = 0; i < sShiftTable::kEntries; ++i) {
        Set16(kShiftX + 2 * i, uint16_t(entries[i].fX));
        Set16(kShiftY + 2 * i, uint16_t(entries[i].fY));
        // Only the low 8 bits are kept, so a third value outside -128 to 127 changes: 200 is
        // stored as 0xC8 and reads back as -56.
        SetByte(kShiftThird + i, uint8_t(entries[i].fThird));
    }
    // A `closing` of 0x000300020001 stores 1, 2 and 3; bits 48 to 63 are dropped.
    for (uint32_t i = 0; i < 3; ++i)
        Set16(kShiftClosing + 2 * i, uint16_t(closing >> (16 * i)));
}

// ------------------------------------------------------------------------------------------------

CModePageBackEEPROM::CModePageBackEEPROM() : CModePage(kModePageEEPROM, kLength)
{
}

void CModePageBackEEPROM::GetShiftTable(sBackShiftTable& table) const
{
    for (uint32_t i = 0; i < sBackShiftTable::kEntries; ++i) {
        sBackShiftTable::sEntry& entry = table.fEntries[i];
        entry.fX = Get16(kBackShiftX + 2 * i);
        entry.fY = Get16(kBackShiftY + 2 * i);
        const uint8_t third = GetByte(kBackShiftThird + i);
        // The first position is the base of the others and never negative: quarters, unsigned.
        entry.fThird = i == 0 ? float(third) * 0.25f : FromSignMagnitude(third, 8, 64.0f);
    }
    for (uint32_t i = 0; i < 2; ++i)
        table.fClosing[i] = FromSignMagnitude(Get16(kBackShiftClosing + 2 * i), 16, 256.0f);
    const uint8_t flags = GetByte(kBackTableFlags);
    table.fFirstFlag = (flags & 1) != 0;
    table.fSecondFlag = (flags & 2) != 0;
}

void CModePageBackEEPROM::SetShiftTable(const sBackShiftTable& table)
{
    for (uint32_t i = 0; i < sBackShiftTable::kEntries; ++i) {
        const sBackShiftTable::sEntry& entry = table.fEntries[i];
        Set16(kBackShiftX + 2 * i, entry.fX);
        Set16(kBackShiftY + 2 * i, entry.fY);
        // Mirrors the decoding in GetShiftTable: entry 0 at 1.25 is stored as 5 quarters, its
        // limit is 63.75, and a negative one becomes 0.
        const uint32_t third =
            i == 0 ? RoundedSteps(double(entry.fThird) * 4.0, 0xFF) : ToSignMagnitude(entry.fThird, 8, 64.0f);
        SetByte(kBackShiftThird + i, uint8_t(third));
    }
    for (uint32_t i = 0; i < 2; ++i)
        Set16(kBackShiftClosing + 2 * i, uint16_t(ToSignMagnitude(table.fClosing[i], 16, 256.0f)));
    // The byte is rebuilt whole, so bits 2 to 7 end up cleared.
    SetByte(kBackTableFlags, uint8_t((table.fFirstFlag ? 1 : 0) | (table.fSecondFlag ? 2 : 0)));
    SetByte(kBackTableFlags + 1, 0);
}

uint16_t CModePageBackEEPROM::GetIndexedWord(int32_t index) const
{
    return index >= 0 && index < kIndexedWords ? Get16(119 + 2 * uint32_t(index)) : 0;
}

void CModePageBackEEPROM::SetIndexedWord(int32_t index, uint16_t value)
{
    if (index >= 0 && index < kIndexedWords)
        Set16(119 + 2 * uint32_t(index), value);
}

uint16_t CModePageBackEEPROM::ComputeChecksum() const
{
    uint32_t sum = 0;
    for (uint32_t i = kBackChecksumFirst; i <= kBackChecksumLast; ++i)
        sum += GetByte(i);
    return uint16_t(sum);   // a 16-bit sum: it wraps on purpose
}

void CModePageBackEEPROM::GetFiveValues(uint32_t (&values)[5]) const
{
    for (uint32_t i = 0; i < 5; ++i)
        values[i] = Get32(kBackFiveValues + 4 * i);
}

void CModePageBackEEPROM::SetFiveValues(const uint32_t (&values)[5])
{
    for (uint32_t i = 0; i < 5; ++i)
        Set32(kBackFiveValues + 4 * i, values[i]);
    // These bytes are inside the checksum range while the five values are not, so this branch can
    // change what ComputeChecksum returns.
    if (values[0] == 0)
        for (uint32_t i = 127; i <= 139; ++i)
            SetByte(i, 0);
}

bool CModePageBackEEPROM::HoldsData() const
{
    for (uint32_t i = 8; i <= 102; ++i)
        if (GetByte(i) != 0xFF)
            return true;
    return false;
}

// ------------------------------------------------------------------------------------------------

CModePageLeicaEEPROM::CModePageLeicaEEPROM() : CModePage(kModePageEEPROM, kLength)
{
}

void CModePageLeicaEEPROM::Erase()
{
    // Starts at 3 to leave bytes 0 to 2, with the page code, in place. The page then fails
    // IsValid: 45 bytes of 0xFF sum to 11,475, while the stored word reads 65,535.
    for (uint32_t i = 3; i < kLength; ++i)
        SetByte(i, 0xFF);
}

bool CModePageLeicaEEPROM::IsValid() const
{
    uint32_t sum = 0;
    for (uint32_t i = 4; i <= 48; ++i)
        sum += GetByte(i);
    return uint16_t(sum) == Get16(49);
}

void CModePageLeicaEEPROM::GetCounters(uint32_t (&values)[5]) const
{
    values[0] = Get32(52);
    values[1] = Get32(56);
    values[2] = values[3] = values[4] = 0;
}

void CModePageLeicaEEPROM::ClearCounters()
{
    // The counters lie past the checksum range, so clearing them leaves the result of IsValid as
    // it was.
    for (uint32_t offset = 52; offset < 64; offset += 4)
        Set32(offset, 0);
}

// ------------------------------------------------------------------------------------------------

CModePageCalibration::CModePageCalibration() : CModePage(kModePageCalibration, kLength)
{
}
