#pragma once
// A calendar date and local time of day: capture and file dates, log time stamps, listing dates
// and names built from dates. It keeps the broken-down fields, milliseconds and the offset from
// GMT in seconds, with one value meaning that no offset is known.
#include "UStreamable.h"

#include <cstddef>
#include <cstdint>
#include <string>

class CDateTime : public CStreamable {
public:
    // The offset that means "not known"; any offset outside -12:00 .. +15:00 becomes this.
    static constexpr int32_t kUnknownGMTOffset = 90000;

    CDateTime() = default;
    CDateTime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second,
              int32_t gmtOffset);
    CDateTime(const CDateTime&) = default;
    CDateTime& operator=(const CDateTime&) = default;
    ~CDateTime() override;

    // Milliseconds become 0.
    void Set(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second,
             int32_t gmtOffset);

    // Single fields, stored as given: no range checks.
    uint16_t GetYear() const { return fYear; }
    uint8_t GetMonth() const { return fMonth; }
    uint8_t GetDay() const { return fDay; }
    uint8_t GetHour() const { return fHour; }
    uint8_t GetMinute() const { return fMinute; }
    uint8_t GetSecond() const { return fSecond; }
    uint32_t GetMilliseconds() const { return fMilliseconds; }
    void SetYear(uint16_t year) { fYear = year; }
    void SetMonth(uint8_t month) { fMonth = month; }
    void SetDay(uint8_t day) { fDay = day; }
    void SetHour(uint8_t hour) { fHour = hour; }
    void SetMinute(uint8_t minute) { fMinute = minute; }
    void SetSecond(uint8_t second) { fSecond = second; }
    void SetMilliseconds(uint32_t milliseconds) { fMilliseconds = milliseconds; }

    int32_t GetGMTOffset() const { return fGMTOffset; }
    void SetGMTOffset(int32_t seconds);

    // YYYYMMDD as a number.
    int32_t GetDateNumber() const;
    int32_t GetSecondsOfDay() const;

    // Equal dates, times of day and offsets; milliseconds do not take part.
    bool operator==(const CDateTime& other) const;
    // Compares the two moments in GMT; a value without offset counts as GMT.
    bool IsLaterThan(const CDateTime& other) const;

    // "YYYY:MM:DD HH:MM:SS", cut to the buffer's size (always terminated when size > 0).
    void GetExifString(char* buffer, size_t size) const;
    // Accepts exactly "0000:00:00 00:00:00" with digits in place of the zeros; the offset becomes
    // unknown. False leaves the value unchanged. Values are not range-checked.
    bool ParseExifString(const char* text);
    // "YYYY-MM-DDTHH:MM:SS" with " +hh:mm" when the offset is known; readable:
    // "YYYY-MM-DD HH:MM:SS +hhmm" (+0000 when not known), or "YYYY-MM-DD HH:MM" without seconds.
    std::string GetDateTimeString(bool readable, bool withoutSeconds) const;
    // "YYMMDDTHHMMSS", for file names.
    std::string GetCompactString() const;
    // "YYYY-MM-DD HH:MM:SS:mmm", the log's time stamp.
    std::string GetLogString() const;

    bool ReadFrom(CStream& stream) override;
    void WriteTo(CStream& stream) const override;
    int8_t GetVersion() const override { return 1; }
    // "Year" ... "Second" and "GMT", without the base's "streamableVersion".
    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;

private:
    static int32_t CheckedOffset(int32_t seconds);

    uint16_t fYear = 0;
    uint8_t fMonth = 0;
    uint8_t fDay = 0;
    uint8_t fHour = 0;
    uint8_t fMinute = 0;
    uint8_t fSecond = 0;
    uint32_t fMilliseconds = 0;
    int32_t fGMTOffset = kUnknownGMTOffset;
};
