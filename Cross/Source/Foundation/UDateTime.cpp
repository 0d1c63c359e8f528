#include "UDateTime.h"

#include "UKeyCoder.h"
#include "UStream.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {
constexpr int32_t kSecondsPerDay = 86400;

// Offsets from -12:00 to +15:00 inclusive are accepted. The sum is unsigned so that a value
// below -12:00 wraps to a large number and fails the same test.
bool IsValidOffset(int32_t seconds)
{
    return static_cast<uint32_t>(seconds) + 43200u <= 97200u;
}

// GMT day number and second of day, for ordering only: a day number such as the 0th of a month
// is fine here, because both sides of a comparison are shifted by the same rule.
struct sMoment {
    int64_t fDay;
    int64_t fSecond;
};

sMoment GMTMoment(const CDateTime& value)
{
    sMoment moment{value.GetDateNumber(), value.GetSecondsOfDay()};
    if (value.GetGMTOffset() != CDateTime::kUnknownGMTOffset) {
        moment.fSecond -= value.GetGMTOffset();
        if (moment.fSecond < 0) {
            moment.fSecond += kSecondsPerDay;
            moment.fDay -= 1;
        } else if (moment.fSecond >= kSecondsPerDay) {
            moment.fSecond -= kSecondsPerDay;
            moment.fDay += 1;
        }
    }
    return moment;
}
}   // namespace

CDateTime::CDateTime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second,
                     int32_t gmtOffset)
{
    Set(year, month, day, hour, minute, second, gmtOffset);
}

CDateTime::~CDateTime() = default;

void CDateTime::Set(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second,
                    int32_t gmtOffset)
{
    fYear = year;
    fMonth = month;
    fDay = day;
    fHour = hour;
    fMinute = minute;
    fSecond = second;
    fMilliseconds = 0;
    fGMTOffset = CheckedOffset(gmtOffset);
}

int32_t CDateTime::CheckedOffset(int32_t seconds)
{
    return IsValidOffset(seconds) ? seconds : kUnknownGMTOffset;
}

void CDateTime::SetGMTOffset(int32_t seconds)
{
    fGMTOffset = CheckedOffset(seconds);
}

int32_t CDateTime::GetDateNumber() const
{
    return fYear * 10000 + fMonth * 100 + fDay;
}

int32_t CDateTime::GetSecondsOfDay() const
{
    return fHour * 3600 + fMinute * 60 + fSecond;
}

bool CDateTime::operator==(const CDateTime& other) const
{
    return GetDateNumber() == other.GetDateNumber() && GetSecondsOfDay() == other.GetSecondsOfDay() &&
           fGMTOffset == other.fGMTOffset;
}

bool CDateTime::IsLaterThan(const CDateTime& other) const
{
    const sMoment mine = GMTMoment(*this);
    const sMoment theirs = GMTMoment(other);
    return mine.fDay > theirs.fDay || (mine.fDay == theirs.fDay && mine.fSecond > theirs.fSecond);
}

void CDateTime::GetExifString(char* buffer, size_t size) const
{
    if (!buffer || size == 0)
        return;
    std::snprintf(buffer, size, "%4d:%02d:%02d %02d:%02d:%02d", fYear, fMonth, fDay, fHour, fMinute, fSecond);
}

bool CDateTime::ParseExifString(const char* text)
{
    static constexpr char kPattern[] = "0000:00:00 00:00:00";
    if (!text)
        return false;
    // A NUL matches neither a digit nor a separator, so a short text stops here.
    for (size_t i = 0; i + 1 < sizeof kPattern; ++i) {
        const bool ok = kPattern[i] == '0' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                           : text[i] == kPattern[i];
        if (!ok)
            return false;
    }
    const auto number = [text](size_t at, size_t digits) {
        int value = 0;
        for (size_t i = at; i < at + digits; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    fYear = uint16_t(number(0, 4));
    fMonth = uint8_t(number(5, 2));
    fDay = uint8_t(number(8, 2));
    fHour = uint8_t(number(11, 2));
    fMinute = uint8_t(number(14, 2));
    fSecond = uint8_t(number(17, 2));
    fGMTOffset = kUnknownGMTOffset;
    return true;
}

std::string CDateTime::GetDateTimeString(bool readable, bool withoutSeconds) const
{
    char text[64];
    if (!readable)
        std::snprintf(text, sizeof text, "%4d-%02d-%02dT%02d:%02d:%02d", fYear, fMonth, fDay, fHour, fMinute, fSecond);
    else if (withoutSeconds)
        std::snprintf(text, sizeof text, "%4d-%02d-%02d %02d:%02d", fYear, fMonth, fDay, fHour, fMinute);
    else
        std::snprintf(text, sizeof text, "%4d-%02d-%02d %02d:%02d:%02d", fYear, fMonth, fDay, fHour, fMinute, fSecond);
    std::string result = text;

    const bool known = fGMTOffset != kUnknownGMTOffset;
    if (withoutSeconds || !(readable || known))
        return result;
    // The readable form always carries an offset, +0000 when none is known.
    const int32_t magnitude = known ? std::abs(fGMTOffset) : 0;
    const char sign = known && fGMTOffset < 0 ? '-' : '+';
    std::snprintf(text, sizeof text, readable ? " %c%02d%02d" : " %c%02d:%02d", sign, magnitude / 3600,
                  magnitude % 3600 / 60);
    return result + text;
}

std::string CDateTime::GetCompactString() const
{
    char text[32];
    std::snprintf(text, sizeof text, "%02d%02d%02dT%02d%02d%02d", fYear % 100, fMonth, fDay, fHour, fMinute, fSecond);
    return text;
}

std::string CDateTime::GetLogString() const
{
    char text[48];
    std::snprintf(text, sizeof text, "%4d-%02d-%02d %02d:%02d:%02d:%03u", fYear, fMonth, fDay, fHour, fMinute, fSecond,
                  fMilliseconds);
    return text;
}

// Stream form: version 1, the year in the stream's byte order, month, day, hour, minute,
// second, and one zero byte. Milliseconds and the offset are not stored.
void CDateTime::WriteTo(CStream& stream) const
{
    CStreamable::WriteTo(stream);
    stream.WriteUInt16(fYear);
    stream.WriteUInt8(fMonth);
    stream.WriteUInt8(fDay);
    stream.WriteUInt8(fHour);
    stream.WriteUInt8(fMinute);
    stream.WriteUInt8(fSecond);
    stream.WriteUInt8(0);
}

// Version 1 is written with nine bytes, but a version-1 record may also hold only eight: the
// holders frame it with its length, and the frame decides where the next field starts. So the
// ninth byte is taken whenever the stream still holds one: an unframed date-time then leaves
// the stream at the next field, a framed one is right either way, and an eight-byte record
// that ends its stream is not read past.
bool CDateTime::ReadFrom(CStream& stream)
{
    CStreamable::ReadFrom(stream);
    fYear = stream.ReadUInt16();
    fMonth = stream.ReadUInt8();
    fDay = stream.ReadUInt8();
    fHour = stream.ReadUInt8();
    fMinute = stream.ReadUInt8();
    fSecond = stream.ReadUInt8();
    if (stream.GetPosition() < stream.GetSize())
        stream.ReadUInt8();
    fGMTOffset = kUnknownGMTOffset;
    return true;
}

int16_t CDateTime::Encode(CKeyCoder& coder) const
{
    coder.PutInt("Year", fYear);
    coder.PutInt("Month", fMonth);
    coder.PutInt("Day", fDay);
    coder.PutInt("Hour", fHour);
    coder.PutInt("Minute", fMinute);
    coder.PutInt("Second", fSecond);
    coder.PutInt("GMT", fGMTOffset);
    return 0;
}

int16_t CDateTime::Decode(CKeyCoder& coder)
{
    fYear = uint16_t(coder.GetInt("Year"));
    fMonth = uint8_t(coder.GetInt("Month"));
    fDay = uint8_t(coder.GetInt("Day"));
    fHour = uint8_t(coder.GetInt("Hour"));
    fMinute = uint8_t(coder.GetInt("Minute"));
    fSecond = uint8_t(coder.GetInt("Second"));
    fGMTOffset = CheckedOffset(coder.HasKey("GMT") ? coder.GetInt("GMT") : kUnknownGMTOffset);
    return 0;
}
