/*
 * Builds three status pages of the simulated back as byte images and takes the one write they
 * allow, the camera's clock. Three small page classes registered on the back forward length, fill
 * and write requests to a shared CSimStatusPages, which keeps the values a test set and, under the
 * back's lock, merges in the live status word, relay bits and slot list. Each fill writes its
 * fields into a zeroed image big enough for them, then sends as many bytes as the page is long.
 * The date is kept as seconds plus the clock reading when it was set, so it advances without a
 * timer.
 */
#include "USimPagesStatus.h"

#include "UClock.h"
#include "USimBack.h"
#include "USimCameraBody.h"
#include "USimStatusModel.h"
#include "USimSlots.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

constexpr uint8_t kStatusCode = 0x21;
constexpr uint8_t kMemoryCode = 0x22;
constexpr uint8_t kSystemStatusCode = 0x33;

// PutSlots fills 18 of these bytes; the last two of each entry stay zero.
constexpr uint32_t kSlotBytes = 20;
// Both slot tables start right behind their two-byte count: bytes 4-5 on page 0x22, bytes 25-26 on
// page 0x33. Move a table and its count together, and OverstateSlotCount with them.
constexpr uint32_t kMemorySlotsAt = 6;
constexpr uint32_t kSystemSlotsAt = 27;
// Directly behind the eighth measurement (bytes 37-38), so the default 39-byte page ends just
// before it.
constexpr uint32_t kCameraLogAt = 39;

// Large enough for every field of every page; a page sends the first `length` bytes of it.
using Image = std::vector<uint8_t>;

// Low byte first, and without a bounds check: the caller must size the image to hold at + 2 bytes.
void Put16(Image& image, uint32_t at, uint32_t value)
{
    image[at] = uint8_t(value);
    image[at + 1] = uint8_t(value >> 8);
}

void Put32(Image& image, uint32_t at, uint32_t value)
{
    for (uint32_t i = 0; i < 4; ++i)
        image[at + i] = uint8_t(value >> (8 * i));
}

uint32_t Get16(const uint8_t* bytes) { return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8; }

void PutSlots(Image& image, uint32_t at, const std::vector<sSimSlot>& slots)
{
    for (const sSimSlot& slot : slots) {
        Put32(image, at, slot.fState);
        Put32(image, at + 4, slot.fTotalSize);
        Put32(image, at + 8, slot.fCurrentSize);
        Put32(image, at + 12, slot.fImageId);
        image[at + 16] = slot.fValue;
        image[at + 17] = slot.fFlags;
        at += kSlotBytes;
    }
}

// Copies the image from page byte 3 on: bytes 0-2 (code and page length) are the back's.
void Send(const Image& image, uint8_t* bytes, uint32_t length)
{
    // The subtraction cannot wrap, as length is above 3 here and the fill methods make images
    // longer than that. The smaller of the two sizes keeps the copy inside the image.
    if (length > 3)
        memcpy(bytes + 3, image.data() + 3, std::min<size_t>(length, image.size()) - 3);
}

// Holds no values of its own, only a reference, so the CSimStatusPages must outlive the back's
// registered pages.
class CSimStatusPage : public CSimPage {
public:
    explicit CSimStatusPage(CSimStatusPages& pages) : fPages(pages) {}
    uint8_t Code() const override { return kStatusCode; }
    uint32_t Length(const CSimBack&) const override { return fPages.StatusLength(); }
    void Fill(const CSimBack&, uint8_t, uint8_t* bytes) const override
    {
        fPages.FillStatus(bytes, fPages.StatusLength());
    }
    // The host sets the camera's clock (bytes 8-14); the rest of the page is the back's.
    bool Select(CSimBack&, const uint8_t* bytes, uint32_t length) override
    {
        // The clock's last byte is 14, so a shorter write is refused whole and the date stays as
        // it was.
        if (length < 15)
            return false;
        sSimDate date;
        date.fYear = int32_t(Get16(bytes + 8));
        date.fMonth = bytes[10];
        date.fDay = bytes[11];
        date.fHour = bytes[12];
        date.fMinute = bytes[13];
        date.fSecond = bytes[14];
        // All fields are checked before SetDate, so a refused write changes nothing. The year is
        // taken as sent.
        if (date.fMonth < 1 || date.fMonth > 12 || date.fDay < 1 || date.fDay > 31 || date.fHour > 23 ||
            date.fMinute > 59 || date.fSecond > 59)
            return false;
        fPages.SetDate(date);
        return true;
    }

private:
    CSimStatusPages& fPages;
};

class CSimMemoryPage : public CSimPage {
public:
    explicit CSimMemoryPage(CSimStatusPages& pages) : fPages(pages) {}
    uint8_t Code() const override { return kMemoryCode; }
    uint32_t Length(const CSimBack&) const override { return fPages.MemoryLength(); }
    void Fill(const CSimBack&, uint8_t, uint8_t* bytes) const override
    {
        fPages.FillMemory(bytes, fPages.MemoryLength());
    }
    // The slot table comes from the slot model, so a host write is refused.
    bool Select(CSimBack&, const uint8_t*, uint32_t) override { return false; }

private:
    CSimStatusPages& fPages;
};

class CSimSystemStatusPage : public CSimPage {
public:
    explicit CSimSystemStatusPage(CSimStatusPages& pages) : fPages(pages) {}
    uint8_t Code() const override { return kSystemStatusCode; }
    uint32_t Length(const CSimBack&) const override { return fPages.SystemStatusLength(); }
    void Fill(const CSimBack&, uint8_t, uint8_t* bytes) const override
    {
        fPages.FillSystemStatus(bytes, fPages.SystemStatusLength());
    }
    bool Select(CSimBack&, const uint8_t*, uint32_t) override { return false; }

private:
    CSimStatusPages& fPages;
};

// Days since 1970-01-01 of a Gregorian date, and back (the era arithmetic keeps every division on
// non-negative numbers).
int64_t DaysFromCivil(int64_t year, uint32_t month, uint32_t day)
{
    // Years are counted from March, which puts the leap day at the year's end: January and
    // February belong to the year before.
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const uint32_t yearOfEra = uint32_t(year - era * 400);
    // (153 * m + 2) / 5 gives the days before month m counted from March: April is m = 1, 155 / 5
    // = 31.
    const uint32_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const uint32_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era is 400 years or 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 2026-03-14: era 5, day of era 9509, so 730485 + 9509 - 719468 = 20526.
    return era * 146097 + int64_t(dayOfEra) - 719468;
}

void CivilFromDays(int64_t days, int64_t& year, uint32_t& month, uint32_t& day)
{
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const uint32_t dayOfEra = uint32_t(days - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters only on an era's final
    // day: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const uint32_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const uint32_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Inverts the month formula of DaysFromCivil: day of year 31 gives 157 / 153 = 1, April, and
    // the next line makes it day 31 - 31 + 1 = 1.
    const uint32_t shifted = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    month = shifted < 10 ? shifted + 3 : shifted - 9;
    year = int64_t(yearOfEra) + era * 400 + (month <= 2);
}

// Now on the process clock, without moving a virtual clock on: reading the camera's clock must
// not change the times of the exchanges around it.
int64_t ClockNow()
{
    CVirtualClock* virtualClock = CurrentVirtualClock();
    return virtualClock ? virtualClock->Peek() : CurrentClock().NowMilliseconds();
}

// Rounds towards minus infinity, where plain division rounds towards zero: -1 by 1000 gives -1.
// The divisor must be positive.
int64_t FloorDiv(int64_t value, int64_t by) { return value >= 0 ? value / by : -((-value + by - 1) / by); }

} // namespace

int64_t SimDateToSeconds(const sSimDate& date)
{
    return DaysFromCivil(date.fYear, date.fMonth, date.fDay) * 86400 + int64_t(date.fHour) * 3600 +
           int64_t(date.fMinute) * 60 + date.fSecond;
}

sSimDate SimSecondsToDate(int64_t seconds)
{
    // Flooring keeps the rest within 0 to 86399 before 1970 too: second -1 is day -1 with rest
    // 86399, 23:59:59 on 1969-12-31.
    const int64_t days = FloorDiv(seconds, 86400);
    const int64_t rest = seconds - days * 86400;
    int64_t year = 0;
    uint32_t month = 0, day = 0;
    CivilFromDays(days, year, month, day);
    sSimDate date;
    date.fYear = int32_t(year);
    date.fMonth = uint8_t(month);
    date.fDay = uint8_t(day);
    date.fHour = uint8_t(rest / 3600);
    date.fMinute = uint8_t(rest / 60 % 60);
    date.fSecond = uint8_t(rest % 60);
    return date;
}

void OverstateSlotCount(uint8_t code, uint8_t* bytes, uint32_t length, uint32_t count)
{
    // Offset 0 stands for a page without a slot count; byte 0 is the page code, so it can never be
    // a real count position.
    const uint32_t at = code == kMemoryCode ? 4 : code == kSystemStatusCode ? 25 : 0;
    if (at == 0 || length < at + 2)
        return;
    bytes[at] = uint8_t(count);
    bytes[at + 1] = uint8_t(count >> 8);
}

// ---------------------------------------------------------------------------------------------

CSimStatusPages::CSimStatusPages(CSimBack& back)
    : fBack(back), fDateSeconds(SimDateToSeconds(sSimDate())), fDateSetAt(ClockNow())
{
}

void CSimStatusPages::Register()
{
    fBack.RegisterPage(std::make_unique<CSimStatusPage>(*this));
    fBack.RegisterPage(std::make_unique<CSimMemoryPage>(*this));
    if (fBack.Config().fSystemStatusPage)
        fBack.RegisterPage(std::make_unique<CSimSystemStatusPage>(*this));
}

sSimStatusValues CSimStatusPages::Values() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    sSimStatusValues values = fValues;
    // The stored list is kept empty by SetValues, so the slots are read from the model on each
    // call.
    values.fSlots = fBack.Slots().Snapshot();
    return values;
}

void CSimStatusPages::SetValues(const sSimStatusValues& values)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fValues = values;
    // Keeps the slot model the only holder of slots. A caller that reads Values(), changes a field
    // and writes it back leaves the model alone, unless its slots changed in between: then the
    // older list differs and replaces them.
    fValues.fSlots.clear();
    // The slots are the slot model's: a list that differs from what it reports replaces them.
    if (values.fSlots != fBack.Slots().Snapshot())
        fBack.Slots().SetSlots(values.fSlots);
}

void CSimStatusPages::SetSlots(const std::vector<sSimSlot>& slots)
{
    fBack.Slots().SetSlots(slots);
}

sSimDate CSimStatusPages::Date() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    // Whole seconds are counted, so 1999 ms after SetDate the clock has moved on by one.
    const int64_t elapsed = ClockNow() - fDateSetAt;
    return SimSecondsToDate(fDateSeconds + FloorDiv(elapsed, 1000));
}

void CSimStatusPages::SetDate(const sSimDate& date)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fDateSeconds = SimDateToSeconds(date);
    fDateSetAt = ClockNow();
}

uint32_t CSimStatusPages::StatusLength() const
{
    return fBack.PageLength(kStatusCode, SimHasFirstLayouts(fBack.Config()) ? kFirstStatusLength : kStatusLength);
}

uint32_t CSimStatusPages::MemoryLength() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    // Three slots give 6 + 3 * 20 = 66 bytes when no length is configured.
    return fBack.PageLength(kMemoryCode, kMemorySlotsAt + kSlotBytes * fBack.Slots().SlotCount());
}

uint32_t CSimStatusPages::SystemStatusLength() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    // Must agree with FillSystemStatus, which writes the two bytes behind the slots from version 2
    // on. Two slots then give 27 + 40 + 2 = 69.
    const uint32_t after = fValues.fSystemVersion >= 2 ? 2 : 0;
    return fBack.PageLength(kSystemStatusCode,
                            kSystemSlotsAt + kSlotBytes * fBack.Slots().SlotCount() + after);
}

void CSimStatusPages::FillStatus(uint8_t* bytes, uint32_t length) const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    // At least 43 bytes whatever the page length, so every field below can be written
    // unconditionally; Send cuts off what the page does not reach.
    Image image(std::max<uint32_t>(length, kCameraLogAt + 4), 0);
    image[3] = fValues.fStatusVersion;
    image[4] = fValues.fStatusByte4;
    image[5] = fValues.fStatusByte5;
    // The parts are ORed, so a test can add bits to the live status word but not clear those the
    // status model or relay sets.
    Put16(image, 6, fValues.fStatusWord | fBack.Status().Word(uint64_t(ClockNow()), true) |
                        fBack.Relay().StatusBits(uint64_t(ClockNow())));
    // The short form ends with the status word.
    if (length > kShortStatusLength) {
        // Date() takes the back's lock again, which works because the mutex is recursive.
        const sSimDate date = Date();
        Put16(image, 8, uint32_t(date.fYear));
        image[10] = date.fMonth;
        image[11] = date.fDay;
        image[12] = date.fHour;
        image[13] = date.fMinute;
        image[14] = date.fSecond;
        Put16(image, 15, uint16_t(fValues.fOrientation));
        image[17] = fValues.fLevel;
        Put16(image, 19, fValues.fTemperatures[0]);
        Put16(image, 21, fValues.fTemperatures[1]);
        for (uint32_t i = 0; i < 8; ++i)
            Put16(image, 23 + 2 * i, fValues.fMeasurements[i]);
        Put32(image, kCameraLogAt, fValues.fCameraLogLength);
    }
    Send(image, bytes, length);
}

void CSimStatusPages::FillMemory(uint8_t* bytes, uint32_t length) const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    const std::vector<sSimSlot> list = fBack.Slots().Snapshot();
    const uint32_t slots = uint32_t(list.size());
    // A configured length may be shorter than the table. With 26 bytes and three slots the host
    // gets one entry, while the count still says 3.
    Image image(std::max(length, kMemorySlotsAt + kSlotBytes * slots), 0);
    image[3] = fValues.fMemoryVersion;
    PutSlots(image, kMemorySlotsAt, list);
    // The count is bytes 4-5; the first entry starts at byte 6.
    Put16(image, 4, slots);
    Send(image, bytes, length);
}

void CSimStatusPages::FillSystemStatus(uint8_t* bytes, uint32_t length) const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    const std::vector<sSimSlot> list = fBack.Slots().Snapshot();
    const uint32_t slots = uint32_t(list.size());
    // The trailing value moves with the number of slots: with two it sits at byte 67. The image
    // has room for it even when the version leaves it out.
    const uint32_t after = kSystemSlotsAt + kSlotBytes * slots;
    Image image(std::max(length, after + 2), 0);
    const sSimBodyValues& body = fValues.fBody;
    image[3] = fValues.fSystemVersion;
    Put16(image, 4, fValues.fEventFlags | CSimStatus::FlagsOf(fBack.Status().Word(uint64_t(ClockNow()), true)));
    image[6] = body.fTethered;
    // Bit 8 of the shutter code shares this byte with the symbols. Code -3 is 0xFFFD: byte 8 gets
    // 0xFD and bit 0 here is 1, so symbols 5 make 5 << 1 | 1 = 11.
    image[7] = uint8_t((body.fSymbols & 0x1F) << 1 | (uint16_t(body.fShutterCode) >> 8 & 1));
    image[8] = uint8_t(body.fShutterCode);
    image[9] = body.fApertureCode;
    image[10] = uint8_t(body.fFieldWord);
    image[11] = uint8_t(body.fFieldWord >> 8);
    image[12] = uint8_t(body.fFieldWord >> 16);
    Put16(image, 13, uint16_t(body.fErrorNumber));
    image[15] = body.fButton;
    Put16(image, 16, body.fIso);
    Put16(image, 18, body.fColorTemperature);
    Put16(image, 20, uint16_t(body.fTint));
    image[22] = body.fBattery;
    Put16(image, 23, body.fTemperature);
    Put16(image, 25, slots);
    PutSlots(image, kSystemSlotsAt, list);
    if (fValues.fSystemVersion >= 2)
        Put16(image, after, uint16_t(fValues.fValueAfterSlots));
    Send(image, bytes, length);
}
