#include "UModePagesStatus.h"

#include "UX12_ImageData.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t kStatusCode = 0x21;
constexpr uint8_t kMemoryCode = 0x22;
constexpr uint8_t kSystemStatusCode = 0x33;

constexpr int32_t kParameterHeader = 8;     // transfer bytes before page byte 0
constexpr int32_t kDateAt = 8;
constexpr int32_t kSlotBytes = 20;
constexpr int32_t kSystemSlotsAt = 27;
constexpr int32_t kMemory2SlotsAt = 6;
constexpr int32_t kMemorySlotsAt = 17;
constexpr int32_t kMemorySlotBytes = 9;
constexpr int32_t kCameraLogAt = 39;

// The bit widths of the fields bytes 10-12 of the system status page hold, lowest first: three
// symbol fields (bits 0-1, 2-3, 4), bit 5, bits 6-7, exposure mode (8-10), light-meter mode
// (11-13), bits 14-15, focus code (16-19) and bits 20-23.
constexpr int32_t kBodyFieldBits[] = {2, 2, 1, 1, 2, 3, 3, 2, 4, 4};

// Page bytes [at, at + width) lie in the part of the buffer the back filled.
bool Holds(const CModePage& page, int32_t at, int32_t width)
{
    return page.GetData() != nullptr && at >= 0 && int64_t(at) + width + kParameterHeader <= page.GetUsedLength();
}

// The little-endian field of `width` bytes at page byte `at`; 0 when the page lacks it.
uint32_t Field(const CModePage& page, int32_t at, int32_t width)
{
    if (!Holds(page, at, width))
        return 0;
    const uint8_t* bytes = page.GetData() + kParameterHeader + at;
    uint32_t value = 0;
    for (int32_t i = width - 1; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

void SetField(CModePage& page, int32_t at, int32_t width, uint32_t value)
{
    if (!Holds(page, at, width))
        return;
    uint8_t* bytes = page.GetData() + kParameterHeader + at;
    for (int32_t i = 0; i < width; ++i)
        bytes[i] = uint8_t(value >> (8 * i));
}

// Whole entries of `entryBytes` from page byte `at` in the part of the page the back sent.
int32_t EntriesHeld(const CModePage& page, int32_t at, int32_t entryBytes)
{
    const int64_t bytes = int64_t(page.GetData() ? page.GetUsedLength() : 0) - kParameterHeader - at;
    return bytes <= 0 ? 0 : int32_t(bytes / entryBytes);
}

CX12_Date ReadDate(const CModePage& page)
{
    return CX12_Date(int16_t(Field(page, kDateAt, 2)), uint8_t(Field(page, kDateAt + 2, 1)),
                     uint8_t(Field(page, kDateAt + 3, 1)), uint8_t(Field(page, kDateAt + 4, 1)),
                     uint8_t(Field(page, kDateAt + 5, 1)), uint8_t(Field(page, kDateAt + 6, 1)));
}

void WriteDate(CModePage& page, const CX12_Date& date)
{
    SetField(page, kDateAt, 2, uint16_t(date.fYear));
    SetField(page, kDateAt + 2, 1, date.fMonth);
    SetField(page, kDateAt + 3, 1, date.fDay);
    SetField(page, kDateAt + 4, 1, date.fHour);
    SetField(page, kDateAt + 5, 1, date.fMinute);
    SetField(page, kDateAt + 6, 1, date.fSecond);
}

sSlotRecord ReadSlot(const CModePage& page, int32_t at)
{
    sSlotRecord slot;
    slot.fState = Field(page, at, 4);
    slot.fTotalSize = Field(page, at + 4, 4);
    slot.fCurrentSize = Field(page, at + 8, 4);
    slot.fImageId = Field(page, at + 12, 4);
    slot.fValue = uint8_t(Field(page, at + 16, 1));
    const uint32_t flags = Field(page, at + 17, 1);
    slot.fFinished = (flags & 1) != 0;
    slot.fPreview = (flags & 2) != 0;
    return slot;
}

} // namespace

// ---------------------------------------------------------------------------------------------

CModePageShortStatus::CModePageShortStatus(int32_t pageLength) : CModePage(kStatusCode, pageLength) {}

CModePageShortStatus::CModePageShortStatus(uint8_t code, int32_t pageLength) : CModePage(code, pageLength) {}

uint8_t CModePageShortStatus::GetLayoutVersion() const { return uint8_t(Field(*this, 3, 1)); }
uint8_t CModePageShortStatus::GetStatusByte1() const { return uint8_t(Field(*this, 4, 1)); }
uint8_t CModePageShortStatus::GetStatusByte2() const { return uint8_t(Field(*this, 5, 1)); }
uint16_t CModePageShortStatus::GetStatusBits() const { return uint16_t(Field(*this, 6, 2)); }

void CModePageShortStatus::CopyFrom(const CModePageShortStatus& other)
{
    const int32_t bytes = kParameterHeader + 7;
    if (other.GetData() == nullptr || GetData() == nullptr || std::min(GetCapacity(), other.GetCapacity()) < bytes)
        return;
    memcpy(GetData(), other.GetData(), size_t(bytes));
}

void CModePageShortStatus::ClearStatus()
{
    SetField(*this, 4, 4, 0);
}

// ---------------------------------------------------------------------------------------------

CModePageStatus::CModePageStatus(bool longLayout)
    : CModePageShortStatus(kStatusCode, longLayout ? kLongLength : kShortLength), fLongLayout(longLayout)
{
}

CX12_Date CModePageStatus::GetDate() const { return ReadDate(*this); }
void CModePageStatus::SetDate(const CX12_Date& date) { WriteDate(*this, date); }

int32_t CModePageStatus::GetAngle() const
{
    const int32_t angle = int16_t(Field(*this, 15, 2));
    return angle >= -23040 ? angle : angle + 42496;
}

uint8_t CModePageStatus::GetStatusValue() const { return uint8_t(Field(*this, 17, 1)); }

uint16_t CModePageStatus::GetReading(int32_t index) const
{
    switch (index) {
    case 0: return uint16_t(Field(*this, 19, 2));
    case 1: return uint16_t(Field(*this, 21, 2));
    case 3: return uint16_t(Field(*this, 24, 2));
    default: return 0;
    }
}

uint8_t CModePageStatus::GetValue() const
{
    return GetLayoutVersion() == 0 ? 4 : uint8_t(Field(*this, 23, 1));
}

double CModePageStatus::GetThousandthsReading() const
{
    return fLongLayout ? Field(*this, 26, 2) * 0.001 : 0.0;
}

// ---------------------------------------------------------------------------------------------

CModePageStatus2::CModePageStatus2(bool lengthFromDevice) : CModePage(kStatusCode, lengthFromDevice ? 0 : kLength) {}

uint8_t CModePageStatus2::GetLayoutVersion() const { return uint8_t(Field(*this, 3, 1)); }
uint8_t CModePageStatus2::GetStatusValue() const { return uint8_t(Field(*this, 4, 1)); }
uint16_t CModePageStatus2::GetStatusBits() const { return uint16_t(Field(*this, 6, 2)); }
CX12_Date CModePageStatus2::GetDate() const { return ReadDate(*this); }
void CModePageStatus2::SetDate(const CX12_Date& date) { WriteDate(*this, date); }

int16_t CModePageStatus2::GetOrientation() const
{
    const int32_t degrees = int16_t(Field(*this, 15, 2));
    return int16_t(uint16_t(degrees * 64));     // kept to 16 bits: 600 degrees read -27136
}

uint8_t CModePageStatus2::GetKeptStatusValue() const { return uint8_t(Field(*this, 17, 1)); }

uint16_t CModePageStatus2::GetTemperature(int32_t index) const
{
    return index == 0 || index == 1 ? uint16_t(Field(*this, 19 + 2 * index, 2)) : 0;
}

double CModePageStatus2::GetMeasurement(int32_t index) const
{
    return index >= 0 && index <= 7 ? Field(*this, 23 + 2 * index, 2) * 0.001 : 0.0;
}

uint32_t CModePageStatus2::GetCameraLogLength() const { return Field(*this, kCameraLogAt, 4); }

// ---------------------------------------------------------------------------------------------

CModePageSystemStatus::CModePageSystemStatus() : CModePage(kSystemStatusCode, 0) {}

uint8_t CModePageSystemStatus::GetLayoutVersion() const { return uint8_t(Field(*this, 3, 1)); }
uint16_t CModePageSystemStatus::GetEventFlags() const { return uint16_t(Field(*this, 4, 2)); }
uint8_t CModePageSystemStatus::GetTetheredState() const { return uint8_t(Field(*this, 6, 1)); }

int32_t CModePageSystemStatus::CopyChangeBlock(uint8_t* out, int32_t requested) const
{
    const int32_t count = std::clamp(requested, 0, kChangeBlockBytes);
    for (int32_t i = 0; i < count; ++i)
        out[i] = uint8_t(Field(*this, 6 + i, 1));
    return count;
}

uint32_t CModePageSystemStatus::GetSymbolsAndCodes() const { return Field(*this, 7, 3); }
uint8_t CModePageSystemStatus::GetSymbolByte() const { return uint8_t(Field(*this, 7, 1)); }

int16_t CModePageSystemStatus::GetShutterCode() const
{
    const int32_t code = int32_t(Field(*this, 8, 1)) | int32_t(Field(*this, 7, 1) & 1) << 8;
    return int16_t(code >= 256 ? code - 512 : code);
}

uint8_t CModePageSystemStatus::GetApertureCode() const { return uint8_t(Field(*this, 9, 1)); }

uint32_t CModePageSystemStatus::GetBodyFields() const
{
    const uint32_t bits = Field(*this, 10, 3);
    uint32_t value = 0;
    int32_t shift = 0;
    for (int32_t width : kBodyFieldBits) {
        value |= (bits >> shift & ((1u << width) - 1)) << shift;
        shift += width;
    }
    return value;
}

int16_t CModePageSystemStatus::GetErrorNumber() const { return int16_t(Field(*this, 13, 2)); }
uint8_t CModePageSystemStatus::GetButtonState() const { return uint8_t(Field(*this, 15, 1)); }
uint16_t CModePageSystemStatus::GetIso() const { return uint16_t(Field(*this, 16, 2)); }
uint16_t CModePageSystemStatus::GetColorTemperature() const { return uint16_t(Field(*this, 18, 2)); }
int16_t CModePageSystemStatus::GetTint() const { return int16_t(Field(*this, 20, 2)); }
uint8_t CModePageSystemStatus::GetBatteryState() const { return uint8_t(Field(*this, 22, 1)); }
uint16_t CModePageSystemStatus::GetBodyTemperature() const { return uint16_t(Field(*this, 23, 2)); }

int32_t CModePageSystemStatus::GetSlotCount() const
{
    // A back may count more entries than it sends: only those the page carries are read.
    return std::min<int32_t>(int32_t(Field(*this, 25, 2)), EntriesHeld(*this, kSystemSlotsAt, kSlotBytes));
}

bool CModePageSystemStatus::GetSlot(int32_t index, sSlotRecord& slot) const
{
    slot = sSlotRecord();
    if (index < 0 || index >= GetSlotCount())
        return false;
    slot = ReadSlot(*this, kSystemSlotsAt + kSlotBytes * index);
    return true;
}

int16_t CModePageSystemStatus::GetValueAfterSlots() const
{
    if (GetLayoutVersion() < 2)
        return 0;
    return int16_t(Field(*this, kSystemSlotsAt + kSlotBytes * GetSlotCount(), 2));
}

// ---------------------------------------------------------------------------------------------

CModePageMemory2::CModePageMemory2() : CModePage(kMemoryCode, 0) {}

CModePageMemory2::CModePageMemory2(int32_t slotCount)
    : CModePage(kMemoryCode, kSlotBytes * std::max(slotCount, 0) + kMemory2SlotsAt)
{
}

uint8_t CModePageMemory2::GetLayoutVersion() const { return uint8_t(Field(*this, 3, 1)); }

int32_t CModePageMemory2::GetSlotCount() const
{
    const int32_t count = int32_t(Field(*this, 4, 4) & 0xFFFF);
    return std::min(count, EntriesHeld(*this, kMemory2SlotsAt, kSlotBytes));
}

bool CModePageMemory2::GetSlot(int32_t index, sSlotRecord& slot) const
{
    slot = sSlotRecord();
    if (index < 0 || index >= GetSlotCount())
        return false;
    slot = ReadSlot(*this, kMemory2SlotsAt + kSlotBytes * index);
    return true;
}

bool CModePageMemory2::SetSlotState(int32_t index, uint32_t state)
{
    if (index < 0 || index >= GetSlotCount())
        return false;
    SetField(*this, kMemory2SlotsAt + kSlotBytes * index, 4, state);
    return true;
}

void CModePageMemory2::Dump(char* text, size_t capacity) const
{
    if (text == nullptr || capacity == 0)
        return;
    size_t used = 0;
    auto append = [&](int written) {
        if (written > 0)
            used = std::min(capacity - 1, used + size_t(written));
    };
    append(snprintf(text, capacity, "ModePage(%d %d):", GetPageCode(), GetUsedLength()));
    const int32_t entries = EntriesHeld(*this, kMemory2SlotsAt, kSlotBytes);
    for (int32_t i = 0; i < entries && used + 1 < capacity; ++i) {
        const int32_t at = kMemory2SlotsAt + kSlotBytes * i;
        append(snprintf(text + used, capacity - used, " %d:%d,%d,%d,%d,%d", i, int32_t(Field(*this, at, 4)),
                        int32_t(Field(*this, at + 4, 4)), int32_t(Field(*this, at + 8, 4)),
                        int32_t(Field(*this, at + 12, 4)), int32_t(Field(*this, at + 16, 4))));
    }
}

// ---------------------------------------------------------------------------------------------

CModePageMemory::CModePageMemory() : CModePage(kMemoryCode, 0) {}

CModePageMemory::CModePageMemory(int32_t slotCount)
    : CModePage(kMemoryCode, kMemorySlotBytes * std::max(slotCount, 0) + kMemorySlotsAt)
{
}

uint8_t CModePageMemory::GetLayoutVersion() const { return uint8_t(Field(*this, 3, 1)); }

uint32_t CModePageMemory::GetValue(int32_t index) const
{
    return index >= 0 && index <= 2 ? Field(*this, 4 + 4 * index, 4) : 0;
}

int32_t CModePageMemory::GetSlotCount() const
{
    return std::min(int32_t(Field(*this, 16, 1)), EntriesHeld(*this, kMemorySlotsAt, kMemorySlotBytes));
}

uint64_t CModePageMemory::GetSlot(int32_t index, uint32_t* second) const
{
    if (second)
        *second = 0;
    if (index < 0 || index >= GetSlotCount())
        return 0;
    const int32_t at = kMemorySlotsAt + kMemorySlotBytes * index;
    if (second)
        *second = Field(*this, at + 5, 4);
    return uint64_t(Field(*this, at, 1)) | uint64_t(Field(*this, at + 1, 4)) << 32;
}

bool CModePageMemory::SetSlotState(int32_t index, uint8_t state)
{
    if (index < 0 || index >= GetSlotCount())
        return false;
    SetField(*this, kMemorySlotsAt + kMemorySlotBytes * index, 1, state);
    return true;
}
