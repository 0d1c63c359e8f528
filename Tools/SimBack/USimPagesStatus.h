#pragma once
// The status pages of the simulated back: page 0x21 (the short 8-byte form with the status word,
// or the long form with the camera's clock, temperatures, level byte, angle and readings), page
// 0x22 (the image slot table) and page 0x33 (the system status: event flags, the camera body's
// values and the slot table). Tests set the values through CSimBack::StatusPages(); the camera's
// clock runs on with the process clock from the date it was last given. The form of page 0x21
// follows its length (CSimBack::SetPageLength): 8 bytes the short form, 39 the long one, 43 and
// more with the camera log length; pages 0x22 and 0x33 are as long as their slot list unless a
// length is set.

#include <cstdint>
#include <memory>
#include <vector>

class CSimBack;

// One image slot as pages 0x22 and 0x33 report it (20 bytes on the wire).
struct sSimSlot {
    uint32_t fState = 2;            // 1 being stored, 2 complete
    uint32_t fTotalSize = 0;
    uint32_t fCurrentSize = 0;
    uint32_t fImageId = 0;
    uint8_t fValue = 0;
    uint8_t fFlags = 0;             // bit 0 finished, bit 1 preview

    bool operator==(const sSimSlot& other) const = default;
};

// A calendar date and time of day, as the status page carries it.
struct sSimDate {
    int32_t fYear = 2026;
    uint8_t fMonth = 3;
    uint8_t fDay = 14;
    uint8_t fHour = 9;
    uint8_t fMinute = 30;
    uint8_t fSecond = 0;

    bool operator==(const sSimDate& other) const = default;
};

// The camera body's values of the system status page.
struct sSimBodyValues {
    uint8_t fTethered = 1;
    uint8_t fSymbols = 0;           // byte 7 bits 1-5
    int16_t fShutterCode = 0;       // 9-bit two's complement over byte 8 and byte 7 bit 0
    uint8_t fApertureCode = 0;
    uint32_t fFieldWord = 0;        // bytes 10-12
    int16_t fErrorNumber = 0;
    uint8_t fButton = 0;
    uint16_t fIso = 100;
    uint16_t fColorTemperature = 5500;
    int16_t fTint = 0;
    uint8_t fBattery = 100;
    uint16_t fTemperature = 0;
};

// Everything the three pages report. Changes take the back's lock; the pages read under it.
struct sSimStatusValues {
    // Page 0x21.
    uint8_t fStatusVersion = 1;
    uint8_t fStatusByte4 = 0;
    uint8_t fStatusByte5 = 0;
    uint16_t fStatusWord = 0;
    int16_t fOrientation = 0;       // degrees
    uint8_t fLevel = 0;             // byte 17
    uint16_t fTemperatures[2] = {0, 0};     // 1/256 units
    uint16_t fMeasurements[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // thousandths
    uint32_t fCameraLogLength = 0;  // sent when the page is 43 bytes or longer
    // Page 0x33.
    uint8_t fSystemVersion = 2;
    uint16_t fEventFlags = 0;
    sSimBodyValues fBody;
    int16_t fValueAfterSlots = 0;   // sent from layout version 2
    // Page 0x22.
    uint8_t fMemoryVersion = 1;
    // Pages 0x22 and 0x33: the slot model's slots (USimSlots.h) as read; a list set that differs
    // from them replaces the model's slots with fixed entries.
    std::vector<sSimSlot> fSlots;
};

class CSimStatusPages {
public:
    // The default page lengths: 0x21 in the long form; 0x22 and 0x33 follow the slot list.
    static constexpr uint32_t kStatusLength = 39;
    static constexpr uint32_t kShortStatusLength = 8;
    // A back of the first page layouts (USimCameraBody.h) sends the first long form.
    static constexpr uint32_t kFirstStatusLength = 28;

    explicit CSimStatusPages(CSimBack& back);

    // Registers pages 0x21 and 0x22 and, when the back has one, page 0x33.
    void Register();

    sSimStatusValues Values() const;
    void SetValues(const sSimStatusValues& values);
    // Fixed entries for the slot model (CSimSlots::SetSlots).
    void SetSlots(const std::vector<sSimSlot>& slots);

    // The camera's clock now, and setting it (the host's MODE SELECT of page 0x21 does the same).
    sSimDate Date() const;
    void SetDate(const sSimDate& date);

    // The lengths the pages have now (with their 3-byte header).
    uint32_t StatusLength() const;
    uint32_t MemoryLength() const;
    uint32_t SystemStatusLength() const;

    // The page bytes (page byte 0 = the code) of each page, `length` of them.
    void FillStatus(uint8_t* bytes, uint32_t length) const;
    void FillMemory(uint8_t* bytes, uint32_t length) const;
    void FillSystemStatus(uint8_t* bytes, uint32_t length) const;

private:
    CSimBack& fBack;
    sSimStatusValues fValues;
    int64_t fDateSeconds = 0;       // the date last set, in seconds of the proleptic calendar
    int64_t fDateSetAt = 0;         // the clock's milliseconds when it was set
};

// A page sent with a slot count larger than its entries (`count`); pages other than 0x22 and 0x33
// stay as they are.
void OverstateSlotCount(uint8_t code, uint8_t* bytes, uint32_t length, uint32_t count);

// Seconds since 1970-01-01 00:00:00 of a date and back (days of the Gregorian calendar throughout).
int64_t SimDateToSeconds(const sSimDate& date);
sSimDate SimSecondsToDate(int64_t seconds);
