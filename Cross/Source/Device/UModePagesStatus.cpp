/*
 * Decodes the mode pages 0x21, 0x22 and 0x33 from the buffer CModePage holds, and writes a few
 * fields back. The getters read their bytes at call time and nothing decoded is kept, so a new
 * read of the page changes the answers at once. Codes 0x21 and 0x22 each cover several layouts,
 * and the class a caller constructs decides which one applies. GetSlot and SetSlotState check
 * their index against GetSlotCount, which takes the smaller of the count sent and the whole
 * entries EntriesHeld finds.
 */
#include "UModePagesStatus.h"

#include "UX12_ImageData.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t kStatusCode = 0x21;
constexpr uint8_t kMemoryCode = 0x22;
constexpr uint8_t kSystemStatusCode = 0x33;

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

// Whole entries of `entryBytes` from page byte `at` in the part of the page the back sent.
int32_t EntriesHeld(const CModePage& page, int32_t at, int32_t entryBytes)
{
    // The subtraction is signed so that a page ending before `at` gives a negative number,
    // answered as 0 below. A system status page of 70 bytes has 70 - 27 = 43 bytes of slots, which
    // is 2 whole entries; the 3 bytes left over are ignored.
    const int32_t bytes = int32_t(page.PageBytes()) - at;
    return bytes <= 0 ? 0 : bytes / entryBytes;
}

CX12_Date ReadDate(const CModePage& page)
{
    return CX12_Date(int16_t(page.Get16(kDateAt)), page.GetByte(kDateAt + 2), page.GetByte(kDateAt + 3),
                     page.GetByte(kDateAt + 4), page.GetByte(kDateAt + 5), page.GetByte(kDateAt + 6));
}

void WriteDate(CModePage& page, const CX12_Date& date)
{
    // Bytes 8-14 must stay in step with ReadDate. The year passes through uint16_t here and
    // int16_t there, so its sign survives.
    page.Set16(kDateAt, uint16_t(date.fYear));
    page.SetByte(kDateAt + 2, date.fMonth);
    page.SetByte(kDateAt + 3, date.fDay);
    page.SetByte(kDateAt + 4, date.fHour);
    page.SetByte(kDateAt + 5, date.fMinute);
    page.SetByte(kDateAt + 6, date.fSecond);
}

// Both the system status page and CModePageMemory2 use this 20-byte entry, so a change here
// reaches both. Entry bytes 18 and 19 are not decoded.
sSlotRecord ReadSlot(const CModePage& page, int32_t at)
{
    sSlotRecord slot;
    slot.fState = page.Get32(at);
    slot.fTotalSize = page.Get32(at + 4);
    slot.fCurrentSize = page.Get32(at + 8);
    slot.fImageId = page.Get32(at + 12);
    slot.fValue = page.GetByte(at + 16);
    const uint32_t flags = page.GetByte(at + 17);
    slot.fFinished = (flags & 1) != 0;
    slot.fPreview = (flags & 2) != 0;
    return slot;
}

} // namespace

// ---------------------------------------------------------------------------------------------

CModePageShortStatus::CModePageShortStatus(uint32_t pageLength) : CModePage(kStatusCode, pageLength) {}

uint8_t CModePageShortStatus::GetLayoutVersion() const { return GetByte(3); }
uint8_t CModePageShortStatus::GetStatusByte1() const { return GetByte(4); }
uint8_t CModePageShortStatus::GetStatusByte2() const { return GetByte(5); }
uint16_t CModePageShortStatus::GetStatusBits() const { return Get16(6); }

void CModePageShortStatus::CopyFrom(const CModePageShortStatus& other)
{
    // The raw memcpy bypasses the checked accessors, so both buffers must hold the header and
    // seven page bytes; otherwise the target stays as it was.
    const uint32_t bytes = kParameterHeaderLength + 7;
    if (!HasBuffer() || !other.HasBuffer() || std::min(GetCapacity(), other.GetCapacity()) < bytes)
        return;
    memcpy(GetData(), other.GetData(), bytes);
}

void CModePageShortStatus::ClearStatus()
{
    Set32(4, 0);
}

// ---------------------------------------------------------------------------------------------

CModePageStatus::CModePageStatus(bool longLayout)
    : CModePageShortStatus(longLayout ? kLongLength : kShortLength), fLongLayout(longLayout)
{
}

CX12_Date CModePageStatus::GetDate() const { return ReadDate(*this); }
void CModePageStatus::SetDate(const CX12_Date& date) { WriteDate(*this, date); }

int32_t CModePageStatus::GetAngle() const
{
    // -23040 is -360 degrees in 1/64 degree. Adding 42496 (65536 - 23040) reads a lower value as
    // unsigned and takes one turn off: 0x8000 is 512 degrees unsigned, and -32768 + 42496 = 9728
    // is 152 degrees.
    const int32_t angle = int16_t(Get16(15));
    return angle >= -23040 ? angle : angle + 42496;
}

uint8_t CModePageStatus::GetStatusValue() const { return GetByte(17); }

uint16_t CModePageStatus::GetReading(int32_t index) const
{
    // Index 2 has no case because byte 23, between readings 1 and 3, is a single byte that
    // GetValue answers.
    switch (index) {
    case 0: return Get16(19);
    case 1: return Get16(21);
    case 3: return Get16(24);
    default: return 0;
    }
}

uint8_t CModePageStatus::GetValue() const
{
    return GetLayoutVersion() == 0 ? 4 : GetByte(23);
}

double CModePageStatus::GetThousandthsReading() const
{
    // The layout chosen at construction decides, not the bytes received. A raw 12500 gives 12.5.
    return fLongLayout ? Get16(26) * 0.001 : 0.0;
}

// ---------------------------------------------------------------------------------------------

CModePageStatus2::CModePageStatus2(bool lengthFromDevice) : CModePage(kStatusCode, lengthFromDevice ? 0 : kLength) {}

uint8_t CModePageStatus2::GetLayoutVersion() const { return GetByte(3); }
uint8_t CModePageStatus2::GetStatusValue() const { return GetByte(4); }
uint16_t CModePageStatus2::GetStatusBits() const { return Get16(6); }
CX12_Date CModePageStatus2::GetDate() const { return ReadDate(*this); }
void CModePageStatus2::SetDate(const CX12_Date& date) { WriteDate(*this, date); }

int16_t CModePageStatus2::GetOrientation() const
{
    const int32_t degrees = int16_t(Get16(15));
    return int16_t(uint16_t(degrees * 64));     // kept to 16 bits: 600 degrees read -27136
}

uint8_t CModePageStatus2::GetKeptStatusValue() const { return GetByte(17); }

uint16_t CModePageStatus2::GetTemperature(int32_t index) const
{
    // The raw value is returned without scaling, so the caller divides by 256: 6528 stands for
    // 25.5.
    return index == 0 || index == 1 ? Get16(19 + 2 * index) : 0;
}

double CModePageStatus2::GetMeasurement(int32_t index) const
{
    // Reading 7 takes bytes 37-38, the last two of the fixed 39-byte page. The camera log length
    // follows at 39, so only a page built with the device's length can carry it.
    return index >= 0 && index <= 7 ? Get16(23 + 2 * index) * 0.001 : 0.0;
}

uint32_t CModePageStatus2::GetCameraLogLength() const { return Get32(kCameraLogAt); }

// ---------------------------------------------------------------------------------------------

CModePageSystemStatus::CModePageSystemStatus() : CModePage(kSystemStatusCode, 0) {}

uint8_t CModePageSystemStatus::GetLayoutVersion() const { return GetByte(3); }
uint16_t CModePageSystemStatus::GetEventFlags() const { return Get16(4); }
uint8_t CModePageSystemStatus::GetTetheredState() const { return GetByte(6); }

int32_t CModePageSystemStatus::CopyChangeBlock(uint8_t* out, int32_t requested) const
{
    // The clamp turns a negative request into 0 and a request of 40 into 17. Bytes the back did
    // not send are copied as 0 and still counted.
    const int32_t count = out ? std::clamp(requested, 0, kChangeBlockBytes) : 0;
    for (int32_t i = 0; i < count; ++i)
        out[i] = GetByte(6 + i);
    return count;
}

uint32_t CModePageSystemStatus::GetSymbolsAndCodes() const { return Get24(7); }
uint8_t CModePageSystemStatus::GetSymbolByte() const { return GetByte(7); }

int16_t CModePageSystemStatus::GetShutterCode() const
{
    // Bit 8 is the sign, so codes from 256 on stand for code - 512. Byte 7 with bit 0 set and byte
    // 8 at 0xFE give 510, which is -2.
    const int32_t code = int32_t(GetByte(8)) | int32_t(GetByte(7) & 1) << 8;
    return int16_t(code >= 256 ? code - 512 : code);
}

uint8_t CModePageSystemStatus::GetApertureCode() const { return GetByte(9); }

uint32_t CModePageSystemStatus::GetBodyFields() const
{
    const uint32_t bits = Get24(10);
    uint32_t value = 0;
    int32_t shift = 0;
    for (int32_t width : kBodyFieldBits) {
        // Each field is masked out and put back at its own position, not packed down. The widths
        // add up to 24, so the result equals the three bytes as sent; a changed width moves the
        // start of each later field.
        value |= (bits >> shift & ((1u << width) - 1)) << shift;
        shift += width;
    }
    return value;
}

int16_t CModePageSystemStatus::GetErrorNumber() const { return int16_t(Get16(13)); }
uint8_t CModePageSystemStatus::GetButtonState() const { return GetByte(15); }
uint16_t CModePageSystemStatus::GetIso() const { return Get16(16); }
uint16_t CModePageSystemStatus::GetColorTemperature() const { return Get16(18); }
int16_t CModePageSystemStatus::GetTint() const { return int16_t(Get16(20)); }
uint8_t CModePageSystemStatus::GetBatteryState() const { return GetByte(22); }
uint16_t CModePageSystemStatus::GetBodyTemperature() const { return Get16(23); }

int32_t CModePageSystemStatus::GetSlotCount() const
{
    // A back may count more entries than it sends: only those the page carries are read.
    return std::min<int32_t>(int32_t(Get16(25)), EntriesHeld(*this, kSystemSlotsAt, kSlotBytes));
}

bool CModePageSystemStatus::GetSlot(int32_t index, sSlotRecord& slot) const
{
    // The record is emptied first so that a refused index leaves no data of an earlier slot in it.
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
    // The position depends on how many entries the page holds: with 3 slots the value is at 27 +
    // 60 = 87.
    return int16_t(Get16(kSystemSlotsAt + kSlotBytes * GetSlotCount()));
}

// ---------------------------------------------------------------------------------------------

CModePageMemory2::CModePageMemory2() : CModePage(kMemoryCode, 0) {}

// A negative count is taken as 0, and 3 slots give 66 bytes. No count is written here, so
// SetSlotState refuses an index until bytes 4-5 hold one.
CModePageMemory2::CModePageMemory2(int32_t slotCount)
    : CModePage(kMemoryCode, uint32_t(std::max(slotCount, 0)) * kSlotBytes + kMemory2SlotsAt)
{
}

uint8_t CModePageMemory2::GetLayoutVersion() const { return GetByte(3); }

int32_t CModePageMemory2::GetSlotCount() const
{
    // The mask is needed because the slots start at byte 6, so the upper half of this read is
    // already the first entry's state. Three slots with a first state of 2 read 0x00020003, and
    // the mask leaves 3.
    const int32_t count = int32_t(Get32(4) & 0xFFFF);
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
    Set32(kMemory2SlotsAt + kSlotBytes * index, state);
    return true;
}

void CModePageMemory2::Dump(char* text, size_t capacity) const
{
    if (text == nullptr || capacity == 0)
        return;
    size_t used = 0;
    auto append = [&](int written) {
        // snprintf answers the length it wanted, not what fitted. Holding `used` to capacity - 1
        // keeps it on the terminating zero: 16 characters into a capacity of 16 leave 15, and the
        // loop ends.
        if (written > 0)
            used = std::min(capacity - 1, used + size_t(written));
    };
    append(snprintf(text, capacity, "ModePage(%d %d):", GetPageCode(), int32_t(GetUsedLength())));
    // Entries are listed by what the page carries, even beyond the count it reports. The last word
    // printed packs the value and flag bytes: value 5 with flag bit 0 prints 261 when bytes 18 and
    // 19 are 0.
    const int32_t entries = EntriesHeld(*this, kMemory2SlotsAt, kSlotBytes);
    for (int32_t i = 0; i < entries && used + 1 < capacity; ++i) {
        const int32_t at = kMemory2SlotsAt + kSlotBytes * i;
        append(snprintf(text + used, capacity - used, " %d:%d,%d,%d,%d,%d", i, int32_t(Get32(at)),
                        int32_t(Get32(at + 4)), int32_t(Get32(at + 8)), int32_t(Get32(at + 12)),
                        int32_t(Get32(at + 16))));
    }
}

// ---------------------------------------------------------------------------------------------

CModePageMemory::CModePageMemory() : CModePage(kMemoryCode, 0) {}

CModePageMemory::CModePageMemory(int32_t slotCount)
    : CModePage(kMemoryCode, uint32_t(std::max(slotCount, 0)) * kMemorySlotBytes + kMemorySlotsAt)
{
}

uint8_t CModePageMemory::GetLayoutVersion() const { return GetByte(3); }

uint32_t CModePageMemory::GetValue(int32_t index) const
{
    return index >= 0 && index <= 2 ? Get32(4 + 4 * index) : 0;
}

int32_t CModePageMemory::GetSlotCount() const
{
    return std::min(int32_t(GetByte(16)), EntriesHeld(*this, kMemorySlotsAt, kMemorySlotBytes));
}

uint64_t CModePageMemory::GetSlot(int32_t index, uint32_t* second) const
{
    if (second)
        *second = 0;
    // A missing slot answers 0, just as a slot with state 0 and first value 0 does, so callers
    // that must tell them apart check GetSlotCount first.
    if (index < 0 || index >= GetSlotCount())
        return 0;
    const int32_t at = kMemorySlotsAt + kMemorySlotBytes * index;
    if (second)
        *second = Get32(at + 5);
    // The first value is widened before the shift, as shifting 32 bits by 32 is undefined. State 2
    // and value 16 give 0x0000001000000002.
    return uint64_t(GetByte(at)) | uint64_t(Get32(at + 1)) << 32;
}

bool CModePageMemory::SetSlotState(int32_t index, uint8_t state)
{
    if (index < 0 || index >= GetSlotCount())
        return false;
    SetByte(kMemorySlotsAt + kMemorySlotBytes * index, state);
    return true;
}
